/*
 * Tests the process-wide host block pool through its public calls. host_alloc hands out blocks
 * aligned to 64 bytes, host_release puts recorded blocks into a cache whose byte total the detail
 * counter reports, and host_pool_drain empties that cache. The tests fix the reuse rule: a cached
 * block of s bytes serves a request r when r <= s <= 2r, the smallest fitting block is taken
 * first, and equal sizes come back in the order they were released. They also fix the 1 GiB cache
 * cap with smallest-first eviction, and what happens to null, foreign and drained pointers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/host_pool.h"

namespace {

using tonvik::host_alloc;
using tonvik::host_release;

// Every test starts from an empty cache; the pool itself is process-wide.
class HostPool : public ::testing::Test {
protected:
    // Draining in both SetUp and TearDown keeps blocks cached by one test from being reused or
    // counted by the next, because the pool is shared by the whole process.
    void SetUp() override { tonvik::host_pool_drain(); }
    void TearDown() override { tonvik::host_pool_drain(); }
    // The count is by recorded block size, not by the size that was asked for.
    static uint64_t cached() { return tonvik::detail::host_pool_cached_bytes(); }
};

TEST_F(HostPool, BlocksAreAlignedAndAtLeast64Bytes) {
    // Requests below 64 bytes are recorded as 64, so 0 or 63 leave 64 bytes cached. 65 leaves 65
    // and 4103 leaves 4103, so sizes are not rounded up to a multiple of 64.
    for (size_t bytes : {0, 1, 63, 64, 65, 1000, 4096 + 7}) {
        void* p = host_alloc(bytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << bytes;
        host_release(p);
        EXPECT_EQ(cached(), bytes < 64 ? 64 : bytes) << bytes;
        // Draining after each size restarts the count from zero for the next one.
        tonvik::host_pool_drain();
    }
}

TEST_F(HostPool, SmallBlockReuseFollowsTheRecordedSize) {
    void* small = host_alloc(1);
    host_release(small);
    void* p100 = host_alloc(100);  // 64 < 100: a fresh block
    EXPECT_NE(p100, small);
    EXPECT_EQ(cached(), 64u);
    void* p40 = host_alloc(40);  // 64 <= 2 * 40: reused
    EXPECT_EQ(p40, small);
    EXPECT_EQ(cached(), 0u);
    host_release(p100);
    host_release(p40);
}

struct ReuseCase {
    size_t request;
    bool reused;
};

class HostPoolReuse : public HostPool, public ::testing::WithParamInterface<ReuseCase> {};

// The cases bracket the 4096-byte block. 2048 is exactly half and 4096 is exact, and both are
// reused. 2047 is below half and 4097 does not fit, so both get fresh blocks.
TEST_P(HostPoolReuse, CachedBlockServesRequestsUpToTwiceSmaller) {
    void* block = host_alloc(4096);
    host_release(block);
    void* p = host_alloc(GetParam().request);
    EXPECT_EQ(p == block, GetParam().reused) << GetParam().request;
    host_release(p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostPoolReuse,
                         ::testing::Values(ReuseCase{2048, true}, ReuseCase{3000, true},
                                           ReuseCase{4096, true}, ReuseCase{2047, false},
                                           ReuseCase{4097, false}));

// A 900-byte request fits both cached blocks (1000 <= 1800 and 1500 <= 1800). Best fit takes the
// 1000-byte block, leaving only the 1500 block cached.
TEST_F(HostPool, BestFitTakesTheSmallestLargeEnoughBlock) {
    void* a = host_alloc(1500);
    void* b = host_alloc(1000);
    host_release(a);
    host_release(b);
    EXPECT_EQ(host_alloc(900), b);
    EXPECT_EQ(cached(), 1500u);
    host_release(b);
}

// b is released before a, so the first 512-byte request gets b back.
TEST_F(HostPool, EqualSizesAreReusedInOrderOfRelease) {
    void* a = host_alloc(512);
    void* b = host_alloc(512);
    host_release(b);
    host_release(a);
    EXPECT_EQ(host_alloc(512), b);
    EXPECT_EQ(host_alloc(512), a);
    host_release(a);
    host_release(b);
}

TEST_F(HostPool, CacheIsCappedAtOneGibEvictingSmallestFirst) {
    constexpr size_t kMiB = size_t{1} << 20;
    void* small = host_alloc(kMiB);
    void* big = host_alloc(600 * kMiB);
    void* big2 = host_alloc(500 * kMiB);
    host_release(small);
    host_release(big);
    // 601 MiB is still under the 1024 MiB cap, so nothing is evicted yet.
    EXPECT_EQ(cached(), 601 * kMiB);
    // 1101 MiB > 1 GiB: evict the 1 MiB block, then the 500 MiB one (the
    // smallest now), leaving 600 MiB.
    host_release(big2);
    EXPECT_EQ(cached(), 600 * kMiB);
    // The one surviving block is big itself, reused for an exact request.
    EXPECT_EQ(host_alloc(600 * kMiB), big);
    host_release(big);
}

// A block of 1 GiB + 64 bytes exceeds the cap on its own, so releasing it leaves nothing cached.
TEST_F(HostPool, LoneBlockAboveOneGibIsFreedOnRelease) {
    void* huge = host_alloc((size_t{1} << 30) + 64);
    host_release(huge);
    EXPECT_EQ(cached(), 0u);
}

TEST_F(HostPool, NullAndForeignPointers) {
    // A null release is ignored and caches nothing.
    host_release(nullptr);
    EXPECT_EQ(cached(), 0u);
    host_release(std::malloc(100));  // freed, not cached (checked by ASan)
    EXPECT_EQ(cached(), 0u);
}

// held stays recorded through the drain; only the 3000-byte block that was sitting in the cache is
// freed.
TEST_F(HostPool, DrainFreesCachedBlocksOnly) {
    void* held = host_alloc(2000);
    void* cached_block = host_alloc(3000);
    host_release(cached_block);
    tonvik::host_pool_drain();
    EXPECT_EQ(cached(), 0u);
    host_release(held);  // still recorded: cached again
    EXPECT_EQ(cached(), 2000u);
}

TEST_F(HostPool, ConcurrentUseKeepsAccountsStraight) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread cycles through seven sizes, from 64 to 448 bytes, starting at a
                // different offset.
                void* p = host_alloc(64 * (1 + (i + t) % 7));
                // Writing one byte makes each block actually used, not only passed back.
                static_cast<char*>(p)[0] = 1;
                host_release(p);
            }
        });
    for (auto& th : threads) th.join();
    // 4 threads x 7 sizes x 448 bytes (the largest size) = 12544 bytes.
    EXPECT_LE(cached(), 4u * 7 * 448);  // at most a few blocks per size class
}

}  // namespace
