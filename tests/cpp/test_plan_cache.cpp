#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/plan_cache.h"

namespace {

using tonvik::PlanCache;

// Caches register themselves with the process-wide registry and must outlive
// it: tests leak them as production code does.
template <class K, class V>
PlanCache<K, V>& new_cache(size_t capacity) {
    return *new PlanCache<K, V>(capacity);
}

TEST(PlanCache, EvictsTheLeastRecentlyUsed) {
    auto& cache = new_cache<std::string, int>(2);
    int builds = 0;
    auto make = [&](int v) {
        return [&builds, v] {
            ++builds;
            return v;
        };
    };
    auto a = cache.get_or_create("A", make(1));
    cache.get_or_create("B", make(2));
    EXPECT_EQ(cache.get_or_create("A", make(99)), a);  // touch A: a hit
    cache.get_or_create("C", make(3));                 // evicts B
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(*cache.get_or_create("B", make(20)), 20);  // rebuilt, evicts A
    EXPECT_EQ(builds, 4);
    EXPECT_EQ(*a, 1);  // an evicted plan stays usable by its holder
    EXPECT_EQ(*cache.get_or_create("C", make(30)), 3);
}

TEST(PlanCache, FactoryFailureLeavesTheCacheUnchanged) {
    auto& cache = new_cache<uint64_t, int>(4);
    cache.get_or_create(1, [] { return 1; });
    EXPECT_THROW(cache.get_or_create(2, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(cache.size(), 1u);
    int calls = 0;
    cache.get_or_create(2, [&] {
        ++calls;
        return 2;
    });
    EXPECT_EQ(calls, 1);
}

TEST(PlanCache, FindOrMakeStoresNothing) {
    auto& cache = new_cache<std::string, int>(4);
    EXPECT_EQ(cache.find("A"), nullptr);
    EXPECT_EQ(*cache.find_or_make("A", [] { return 1; }), 1);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(*cache.get_or_create("A", [] { return 2; }), 2);  // the key was still free
    EXPECT_EQ(*cache.find_or_make("A", [] { return 3; }), 2);  // a cached plan is found
    EXPECT_EQ(cache.find("A"), cache.get_or_create("A", [] { return 4; }));
}

TEST(PlanCache, ThreadsMissingTheSameKeyTogetherBuildItOnce) {
    auto& cache = new_cache<uint64_t, int>(4);
    constexpr int threads = 8;
    std::atomic<int> builds{0}, asking{0};
    std::shared_ptr<const int> got[threads];
    auto request = [&](int t) {
        ++asking;
        got[t] = cache.get_or_create(7, [&, t] {
            ++builds;
            // Long enough for every other thread to miss the key meanwhile.
            while (asking.load() < threads) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return t;
        });
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(request, t);
    for (auto& th : pool) th.join();
    EXPECT_EQ(builds.load(), 1);
    for (int t = 1; t < threads; ++t) EXPECT_EQ(got[t], got[0]);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(PlanCache, FactoryMayUseAnotherCache) {
    auto& outer = new_cache<uint64_t, int>(4);
    auto& inner = new_cache<uint64_t, int>(4);
    auto p = outer.get_or_create(1, [&] { return *inner.get_or_create(1, [] { return 5; }) + 1; });
    EXPECT_EQ(*p, 6);
}

TEST(PlanCacheRegistry, ClearsAndCountsEveryInstance) {
    tonvik::clear_plan_caches();
    EXPECT_EQ(tonvik::plan_cache_size(), 0u);
    auto& c1 = new_cache<uint64_t, int>(8);
    auto& c2 = new_cache<std::string, double>(8);
    auto held = c1.get_or_create(1, [] { return 11; });
    c1.get_or_create(2, [] { return 12; });
    c2.get_or_create("x", [] { return 1.5; });
    EXPECT_EQ(tonvik::plan_cache_size(), 3u);
    tonvik::clear_plan_caches();
    EXPECT_EQ(tonvik::plan_cache_size(), 0u);
    EXPECT_EQ(*held, 11);  // plans held by running kernels stay valid
}

// Short of memory, the plans nobody holds go; a held one stays cached, so
// that its holder finds it again rather than build a second copy.
TEST(PlanCacheRegistry, ReleaseUnheldKeepsTheHeldPlansCached) {
    tonvik::clear_plan_caches();
    auto& cache = new_cache<uint64_t, int>(8);
    auto held = cache.get_or_create(1, [] { return 11; });
    cache.get_or_create(2, [] { return 12; });
    tonvik::release_unheld_plans();
    EXPECT_EQ(tonvik::plan_cache_size(), 1u);
    int builds = 0;
    EXPECT_EQ(cache.get_or_create(1, [&] { return ++builds; }), held);
    EXPECT_EQ(builds, 0);
}

TEST(PlanCacheRegistry, CacheCreatedInsideAClearCallbackCanRegister) {
    auto& cache = new_cache<uint64_t, int>(2);
    tonvik::PlanCacheRegistry::instance().add({[] { new_cache<uint64_t, int>(2); }, [] {}, [] { return size_t{0}; }});
    cache.get_or_create(1, [] { return 1; });
    tonvik::clear_plan_caches();  // would deadlock if callbacks ran under the registry lock
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
