#pragma once
// Per-thread memory of ready dispatches: the first call with a parameter set
// does the full work (planning, the pipeline-cache lookup under its lock,
// table uploads) and records what the dispatch needs; later calls on the same
// thread with the same parameters mix one 64-bit key, probe one table and
// encode from the record.
#include <cstdint>
#include <unordered_map>

#include "metal/runtime/cache.h"
#include "platform/metal/metal.h"

namespace tonvik::metal {

// Everything a replay binds beside the call's own buffers and counts. Owns
// nothing: the pipeline belongs to the pipeline cache, which keeps it for the
// process; a table is a buffer of the module's own (tw_dummy_buffer) or of a
// cache that counts each table it drops (table_releases; the window buffers),
// and a record made before a drop is never replayed.
struct BoundDispatch {
    MTL::ComputePipelineState* pipeline;
    MTL::Size groups;  // grid width (STFT and mel users); the half FFT takes its grid from each call
    MTL::Size threads;
    uint64_t tg_bytes;  // threadgroup memory at index 0, a multiple of 16
    MTL::Buffer* tables[5];
    int32_t int_arg;
    bool staged;  // the parameters take a multi-kernel route: never replayed
};

// seed ^ (v + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2)), wrapping.
constexpr uint64_t hash_combine(uint64_t seed, uint64_t v) {
    return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// The values a user folds into its key, kept beside the entry: a 64-bit key
// can coincide for two parameter sets, and a replay of another set's
// kernel would compute with the wrong sizes.
struct KeyValues {
    static constexpr int capacity = 16;  // above every user's list
    uint64_t v[capacity] = {};
    int count = 0;
    bool overflow = false;  // more values than capacity: never found, never recorded
    uint64_t key = 0;

    KeyValues(uint64_t seed) : key(seed) {}  // NOLINT: a user's key starts as its seed
    // Folds x into the key and keeps it beside.
    KeyValues& fold(uint64_t x) {
        key = hash_combine(key, x);
        keep(x);
        return *this;
    }
    // Keeps x beside the key without folding it.
    void keep(uint64_t x) {
        if (count < capacity)
            v[count++] = x;
        else
            overflow = true;
    }
    bool operator==(const KeyValues& o) const {
        if (overflow || o.overflow || count != o.count) return false;
        for (int i = 0; i < count; ++i)
            if (v[i] != o.v[i]) return false;
        return true;
    }
};

// One user's per-thread table (a function-local thread_local named fast).
// The key is its own hash. Emptied when a record would make it hold more than
// kDispatchRecords: keys fold sizes and window identities, which a caller can
// vary at every call.
class DispatchCache {
public:
    static constexpr size_t kDispatchRecords = 1024;

    DispatchCache() { map_.max_load_factor(1.0f); }

    // The replayable entry for these values, or null (absent, staged, recorded
    // for other values under the same key, or before a table was dropped).
    const BoundDispatch* find(const KeyValues& k) const {
        auto it = map_.find(narrow_hash(k.key));
        if (it == map_.end() || it->second.dispatch.staged || !(it->second.values == k) ||
            it->second.releases != table_releases())
            return nullptr;
        return &it->second.dispatch;
    }
    // Records d once the full path has succeeded; releases is table_releases()
    // as it was before that path looked up its tables. A live entry that
    // another value set holds under this key stays as it is.
    void record(const KeyValues& k, const BoundDispatch& d, uint64_t releases) {
        if (k.overflow) return;
        const uint64_t at = narrow_hash(k.key);
        if (map_.size() >= kDispatchRecords && map_.find(at) == map_.end()) map_.clear();
        auto [it, fresh] = map_.try_emplace(at, Entry{BoundDispatch{}, k, releases});
        if (fresh || it->second.values == k || it->second.releases != table_releases())
            it->second = Entry{d, k, releases};
    }
    size_t size() const { return map_.size(); }

private:
    struct Identity {
        size_t operator()(uint64_t x) const noexcept { return static_cast<size_t>(x); }
    };
    struct Entry {
        BoundDispatch dispatch;
        KeyValues values;
        uint64_t releases;
    };
    std::unordered_map<uint64_t, Entry, Identity> map_;
};

// The protocol every user follows: a usable entry is replayed; otherwise
// full() does the whole work and returns the fresh record (throwing leaves
// nothing behind), which is recorded and, unless staged, replayed.
template <class Full, class Replay>
void dispatch_bound(DispatchCache& fast, const KeyValues& k, Full&& full, Replay&& replay) {
    if (const BoundDispatch* hit = fast.find(k)) {
        replay(*hit);
        return;
    }
    const uint64_t releases = table_releases();
    const BoundDispatch d = full();
    fast.record(k, d, releases);
    if (!d.staged) replay(d);
}

}  // namespace tonvik::metal
