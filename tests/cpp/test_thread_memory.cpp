#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/idle_memory.h"
#include "core/thread_memory.h"
#include "core/threadpool.h"
#include "cpu_engine/tile_scratch.h"

namespace {

using tonvik::cpu_engine::scratch_planes;
using tonvik::cpu_engine::tile_scratch;

void wait_for(const std::atomic<int>& stage, int value) {
    while (stage.load() != value) std::this_thread::yield();
}

// A thread outside the pool may be in the middle of a job: its planes stay
// as they are until it takes planes again. The caller's own go at once.
TEST(ThreadMemory, ReleaseSparesAnotherThreadsPlanesUntilItsNextJob) {
    constexpr size_t size = size_t{1} << 20;
    std::atomic<int> stage{0};
    bool intact = false;
    size_t capacity_after = 0;
    std::thread other([&] {
        double* p = scratch_planes(tile_scratch<double>(), size);
        std::fill(p, p + size, 3.0);
        stage = 1;
        wait_for(stage, 2);
        intact = std::all_of(p, p + size, [](double v) { return v == 3.0; });
        scratch_planes(tile_scratch<double>(), 16);
        capacity_after = tile_scratch<double>().planes.capacity();
    });
    wait_for(stage, 1);
    scratch_planes(tile_scratch<double>(), size);
    tonvik::release_thread_memory();
    EXPECT_EQ(tile_scratch<double>().planes.capacity(), 0u);
    stage = 2;
    other.join();
    EXPECT_TRUE(intact);
    EXPECT_LT(capacity_after, size_t{1024});
}

// The pool's workers run jobs only inside regions: between regions their
// planes are freed at once.
TEST(ThreadMemory, ReleaseFreesThePoolWorkersPlanes) {
    tonvik::set_num_threads(4);
    const auto body = [](int) {
        scratch_planes(tile_scratch<float>(), size_t{1} << 16);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // every worker gets a share
    };
    tonvik::parallel_for_jobs(64, body);
    tonvik::release_thread_memory();
    std::atomic<bool> kept{false};
    tonvik::parallel_for_jobs(64, [&](int) {
        if (tile_scratch<float>().planes.capacity() > 0) kept = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    tonvik::set_num_threads(0);
    EXPECT_FALSE(kept.load());
}

// For an allocation that failed inside a transform: the idle workers' planes
// go at once, the caller's own, which its transform may be using, only at its
// next job.
TEST(ThreadMemory, IdleReleaseFreesTheWorkersAndAsksTheCaller) {
    tonvik::set_num_threads(4);
    const auto body = [](int) {
        scratch_planes(tile_scratch<float>(), size_t{1} << 16);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    tonvik::parallel_for_jobs(64, body);
    scratch_planes(tile_scratch<float>(), size_t{1} << 16);
    const float* mine = tile_scratch<float>().planes.data();
    tonvik::release_idle_thread_memory();
    EXPECT_EQ(tile_scratch<float>().planes.data(), mine);
    std::atomic<bool> kept{false};
    tonvik::parallel_for_jobs(64, [&](int) {
        if (tonvik::on_pool_worker() && tile_scratch<float>().planes.capacity() > 0) kept = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    tonvik::set_num_threads(0);
    EXPECT_FALSE(kept.load());
    scratch_planes(tile_scratch<float>(), 16);
    EXPECT_LT(tile_scratch<float>().planes.capacity(), size_t{1024});
}

// A forked child has the thread that forked and no other: the records of the
// parent's other threads, a pool worker's and a sleeping thread's, leave the
// child's registry. A walk that still listed them would free the worker's
// planes and ask the sleeper, in memory that the child's own threads take over.
TEST(ThreadMemory, ForkedChildListsOnlyTheForkingThread) {
    using Scratch = tonvik::cpu_engine::TileScratch<double>;
    constexpr size_t size = 4096;
    tonvik::set_num_threads(4);
    std::atomic<Scratch*> worker{nullptr};
    // On a busy machine the pool may leave its workers out for a while: ask until one takes a job.
    for (int round = 0; round < 200 && !worker.load(); ++round) {
        tonvik::parallel_for_jobs(64, [&](int) {
            Scratch& s = tile_scratch<double>();
            scratch_planes(s, size);
            if (tonvik::on_pool_worker()) worker = &s;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        if (!worker.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(worker.load(), nullptr);
    std::atomic<int> stage{0};
    std::atomic<Scratch*> sleeper{nullptr};
    std::thread other([&] {
        scratch_planes(tile_scratch<double>(), size);
        sleeper = &tile_scratch<double>();
        stage = 1;
        wait_for(stage, 2);
    });
    wait_for(stage, 1);
    int failures = 0;
    for (int round = 0; round < 10; ++round) {
        scratch_planes(tile_scratch<double>(), size);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a deadlock ends the child by signal
            // Read before a thread of the child can take over the parent's threads' memory.
            tonvik::release_thread_memory();
            const bool own_freed = tile_scratch<double>().planes.capacity() == 0;
            const auto untouched = [&](const Scratch* s) {
                return s->planes.capacity() >= size && !s->memory.asked.load();
            };
            const bool others_untouched = untouched(worker.load()) && untouched(sleeper.load());
            // The child's own threads, some with records, and its own pool: every walk finds only them.
            std::vector<std::thread> mine;
            for (int t = 0; t < 8; ++t)
                mine.emplace_back([t] {
                    if (t % 2) scratch_planes(tile_scratch<double>(), size);
                });
            for (auto& t : mine) t.join();
            tonvik::parallel_for_jobs(64, [](int) { scratch_planes(tile_scratch<double>(), size); });
            tonvik::release_idle_memory();
            tonvik::release_thread_memory();
            _exit(own_freed && others_untouched ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    stage = 2;
    other.join();
    tonvik::set_num_threads(0);
    EXPECT_EQ(failures, 0);
}

}  // namespace
