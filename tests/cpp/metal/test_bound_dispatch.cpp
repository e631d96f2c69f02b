// The per-thread dispatch caches, driven by a stub user: what is recorded,
// when a record is replayed, and what failures and colliding keys leave.
#include <gtest/gtest.h>

#include <stdexcept>

#include "metal/fft/bound_dispatch.h"

namespace {

namespace tm = tonvik::metal;

// A user that counts its full paths and replays; the recorded dispatch
// carries the full path's number in int_arg.
struct Stub {
    tm::DispatchCache fast;
    int full_calls = 0;
    int replays = 0;
    int last_replayed = -1;
    bool fail = false;
    bool staged = false;

    void call(const tm::KeyValues& k) {
        tm::dispatch_bound(
            fast, k,
            [&] {
                ++full_calls;
                if (fail) throw std::runtime_error("compile failed");
                tm::BoundDispatch d{};
                d.int_arg = full_calls;
                d.staged = staged;
                return d;
            },
            [&](const tm::BoundDispatch& d) {
                ++replays;
                last_replayed = d.int_arg;
            });
    }
};

tm::KeyValues key(uint64_t n, uint64_t inverse) { return tm::KeyValues(0xf17f).fold(n).fold(inverse); }

TEST(BoundDispatch, KeyMixingOfTheHalfFft) {
    EXPECT_EQ(key(512, 0).key, 0xcd94bf3ebea0a2ecull);
    EXPECT_EQ(key(512, 1).key, 0xcd94bf3ebea0a2e3ull);
    EXPECT_EQ(tm::hash_combine(tm::hash_combine(0xf17f, 512), 1), 0xcd94bf3ebea0a2e3ull);
}

TEST(BoundDispatch, FirstCallRecordsLaterCallsReplayIt) {
    Stub s;
    s.call(key(512, 0));
    s.call(key(512, 0));
    s.call(key(512, 1));
    EXPECT_EQ(s.full_calls, 2);
    EXPECT_EQ(s.replays, 3);
    EXPECT_EQ(s.fast.size(), 2u);
    s.call(key(512, 0));
    EXPECT_EQ(s.last_replayed, 1);  // the first record, never refreshed
}

TEST(BoundDispatch, AFailingFirstCallLeavesNoEntry) {
    Stub s;
    s.fail = true;
    EXPECT_THROW(s.call(key(1024, 0)), std::runtime_error);
    EXPECT_EQ(s.fast.size(), 0u);
    s.fail = false;
    s.call(key(1024, 0));
    EXPECT_EQ(s.full_calls, 2);
    EXPECT_EQ(s.replays, 1);
}

TEST(BoundDispatch, ACollidingKeyTakesTheFullPathAndLeavesTheEntry) {
    Stub s;
    tm::KeyValues a = key(512, 0), b = key(8192, 1);
    b.key = a.key;  // forced: equal keys, other values
    s.call(a);
    s.call(b);
    s.call(b);
    EXPECT_EQ(s.full_calls, 3);  // b never hits a's entry, nor records over it
    EXPECT_EQ(s.last_replayed, 3);
    s.call(a);
    EXPECT_EQ(s.full_calls, 3);
    EXPECT_EQ(s.last_replayed, 1);
    EXPECT_EQ(s.fast.size(), 1u);
}

TEST(BoundDispatch, NarrowedHashesStillReplayOnlyEqualValues) {
    Stub s;
    tm::set_cache_hash_bits(0);  // one slot for every key
    s.call(key(512, 0));
    s.call(key(512, 1));
    s.call(key(512, 0));
    tm::set_cache_hash_bits(64);
    EXPECT_EQ(s.full_calls, 2);
    EXPECT_EQ(s.last_replayed, 1);
    EXPECT_EQ(s.fast.size(), 1u);
}

TEST(BoundDispatch, MoreValuesThanTheEntryKeepsAreNeverReplayed) {
    Stub s;
    auto many = [](uint64_t last) {
        tm::KeyValues k(1);
        for (int i = 0; i < tm::KeyValues::capacity; ++i) k.fold(i);
        k.fold(last);
        return k;
    };
    s.call(many(7));
    s.call(many(7));
    EXPECT_EQ(s.full_calls, 2);
    EXPECT_EQ(s.fast.size(), 0u);
}

TEST(BoundDispatch, StagedEntriesAreNeverReplayed) {
    Stub s;
    s.staged = true;
    s.call(key(4096, 0));
    s.call(key(4096, 0));
    EXPECT_EQ(s.full_calls, 2);
    EXPECT_EQ(s.replays, 0);
    EXPECT_EQ(s.fast.size(), 1u);
}

TEST(BoundDispatch, ARecordMadeBeforeATableWasDroppedIsNeverReplayed) {
    Stub s;
    tm::KeyValues a = key(512, 0), b = key(8192, 1);
    b.key = a.key;
    s.call(a);
    tm::note_table_release();  // a cache dropped a table the record may bind
    s.call(a);
    EXPECT_EQ(s.full_calls, 2);
    s.call(a);
    EXPECT_EQ(s.last_replayed, 2);
    // Stale, the entry of other values under the key gives way.
    tm::note_table_release();
    s.call(b);
    s.call(b);
    EXPECT_EQ(s.full_calls, 3);
    EXPECT_EQ(s.last_replayed, 3);
    EXPECT_EQ(s.fast.size(), 1u);
}

TEST(BoundDispatch, TheTableHoldsABoundedNumberOfRecords) {
    Stub s;
    const uint64_t n = tm::DispatchCache::kDispatchRecords;
    for (uint64_t i = 0; i <= n; ++i) s.call(key(i, 0));
    EXPECT_LE(s.fast.size(), n);
    s.call(key(n, 0));  // the newest stays
    EXPECT_EQ(s.full_calls, int(n) + 1);
    EXPECT_EQ(s.last_replayed, int(n) + 1);
}

}  // namespace
