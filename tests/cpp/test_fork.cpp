#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/host_pool.h"
#include "core/plan_cache.h"
#include "core/threadpool.h"

namespace {

// Forks while other threads keep taking the host-pool and plan-cache locks:
// every child must still be able to use both, and the pool, at once.
TEST(Fork, ChildNeverInheritsAHeldLock) {
    auto* cache = new tonvik::PlanCache<uint64_t, int>(4);
    // Lazily built statics are created first: a fork in the middle of their
    // one-time initialisation is a different matter.
    tonvik::host_release(tonvik::host_alloc(64));
    tonvik::plan_cache_size();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&, t] {
            for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                tonvik::host_release(tonvik::host_alloc(64 + 64 * ((i + t) % 5)));
                cache->get_or_create(i % 8, [i] { return static_cast<int>(i); });
                tonvik::plan_cache_size();
            }
        });
    int failures = 0;
    for (int round = 0; round < 40; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a deadlock ends the child by signal
            tonvik::host_release(tonvik::host_alloc(256));
            cache->get_or_create(1000, [] { return 1; });
            tonvik::clear_plan_caches();
            std::atomic<int> count{0};
            tonvik::set_num_threads(2);
            tonvik::parallel_for_jobs(8, [&](int) { count++; });
            _exit(count.load() == 8 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(failures, 0);
}

// A plan whose build was under way on another thread when fork() ran has no
// builder in the child: a child that asks for it builds it itself instead of
// waiting for ever.
TEST(Fork, ChildBuildsAPlanWhoseBuildWasUnderWay) {
    auto* cache = new tonvik::PlanCache<uint64_t, int>(4);
    std::atomic<bool> building{false}, finish{false};
    std::thread builder([&] {
        cache->get_or_create(42, [&] {
            building = true;
            while (!finish.load()) std::this_thread::yield();
            return 1;
        });
    });
    while (!building.load()) std::this_thread::yield();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);  // a wait for the lost build ends the child by signal
        _exit(*cache->get_or_create(42, [] { return 2; }) == 2 ? 0 : 1);
    }
    finish = true;
    builder.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(*cache->get_or_create(42, [] { return 3; }), 1);
}

}  // namespace
