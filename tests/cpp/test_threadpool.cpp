#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/threadpool.h"

namespace {

using Range = std::pair<int64_t, int64_t>;

// Restores the automatic setting after each test.
class ThreadPool : public ::testing::Test {
protected:
    void TearDown() override { tonvik::set_num_threads(0); }
};

struct Recorder {
    std::mutex mu;
    std::vector<Range> ranges;
    std::set<std::thread::id> threads;
    tonvik::RangeBody body() {
        return [this](int64_t lo, int64_t hi) {
            std::lock_guard<std::mutex> lock(mu);
            ranges.emplace_back(lo, hi);
            threads.insert(std::this_thread::get_id());
        };
    }
    // The recorded ranges, sorted, must tile [0, n) exactly.
    void expect_tiles(int64_t n) {
        std::sort(ranges.begin(), ranges.end());
        int64_t next = 0;
        for (auto [lo, hi] : ranges) {
            EXPECT_EQ(lo, next);
            EXPECT_LT(lo, hi);
            next = hi;
        }
        EXPECT_EQ(next, n);
    }
};

TEST_F(ThreadPool, SettingIsClampedAtZeroAndNotTheEffectiveCount) {
    tonvik::set_num_threads(-5);
    EXPECT_EQ(tonvik::get_num_threads(), 0);
    EXPECT_GE(tonvik::max_parallelism(), 1);
    tonvik::set_num_threads(3);
    EXPECT_EQ(tonvik::get_num_threads(), 3);
    EXPECT_EQ(tonvik::max_parallelism(), 3);
}

TEST_F(ThreadPool, EmptyAndNegativeRangesNeverCallTheBody) {
    Recorder r;
    tonvik::parallel_for(0, 1, r.body());
    tonvik::parallel_for(-3, 1, r.body());
    tonvik::parallel_for_jobs(0, [&](int) { r.ranges.emplace_back(0, 0); });
    EXPECT_TRUE(r.ranges.empty());
}

TEST_F(ThreadPool, GrainAboveNRunsOnceOnTheCaller) {
    tonvik::set_num_threads(4);
    Recorder r;
    tonvik::parallel_for(10, 100, r.body());
    ASSERT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.ranges[0], Range(0, 10));
    EXPECT_EQ(*r.threads.begin(), std::this_thread::get_id());
}

struct SplitCase {
    int threads;
    int64_t n, grain;
    size_t jobs;  // non-empty jobs
    int64_t span;
};

class ThreadPoolSplit : public ThreadPool, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(ThreadPoolSplit, JobsFollowSixteenPerThread) {
    const SplitCase c = GetParam();
    tonvik::set_num_threads(c.threads);
    Recorder r;
    tonvik::parallel_for(c.n, c.grain, r.body());
    r.expect_tiles(c.n);
    EXPECT_EQ(r.ranges.size(), c.jobs);
    for (auto [lo, hi] : r.ranges)
        if (hi != c.n) {
            EXPECT_EQ(hi - lo, c.span);
        }
    EXPECT_LE(r.threads.size(), std::min<size_t>(c.threads, std::thread::hardware_concurrency()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadPoolSplit,
    ::testing::Values(SplitCase{4, 10, 0, 10, 1},     // grain 0: one index per chunk
                      SplitCase{4, 10, -2, 10, 1},    // negative grain too
                      SplitCase{4, 9, 1, 9, 1},       // J = min(64, 9)
                      SplitCase{4, 100, 1, 50, 2},    // J = 64, s = 2: 14 empty jobs skipped
                      SplitCase{4, 100, 10, 10, 10},  // c = 10 chunks
                      SplitCase{64, 5000, 1, 1000, 5}));  // T above H: jobs follow the setting

TEST_F(ThreadPool, SettingOfOneRunsEverythingOnTheCaller) {
    tonvik::set_num_threads(1);
    Recorder r;
    tonvik::parallel_for(1000, 1, r.body());
    tonvik::parallel_for_capped(1000, 1, 8, r.body());
    tonvik::parallel_for_dense(1000, 1, 8, r.body());
    tonvik::parallel_for_jobs(50, [&](int) { r.body()(0, 1); });
    EXPECT_EQ(r.threads.size(), 1u);
    EXPECT_EQ(*r.threads.begin(), std::this_thread::get_id());
}

TEST_F(ThreadPool, CapLimitsAutomaticSizingButNotAnExplicitSetting) {
    Recorder capped;
    tonvik::parallel_for_capped(1000, 1, 2, capped.body());  // T = 2: J = 32, s = 32
    capped.expect_tiles(1000);
    EXPECT_EQ(capped.ranges.size(), 32u);
    EXPECT_LE(capped.threads.size(), 2u);

    tonvik::set_num_threads(6);
    Recorder set;
    tonvik::parallel_for_dense(1000, 1, 2, set.body());  // T = 6: J = 96, s = 11
    set.expect_tiles(1000);
    EXPECT_EQ(set.ranges.size(), 91u);
}

TEST_F(ThreadPool, JobsRunEveryIndexOnce) {
    tonvik::set_num_threads(4);
    std::vector<std::atomic<int>> hits(200);
    tonvik::parallel_for_jobs(200, [&](int i) { hits[i]++; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    std::vector<std::thread::id> one;
    tonvik::parallel_for_jobs(1, [&](int) { one.push_back(std::this_thread::get_id()); });
    EXPECT_EQ(one, std::vector<std::thread::id>{std::this_thread::get_id()});
}

// Back-to-back regions of changing size and width, some with a slow job (which
// makes the pool wake fewer workers for a while) and some that throw: every
// job of every region runs exactly once, and no worker runs a job of a region
// that has already returned (its counters live on this stack frame only).
TEST_F(ThreadPool, BackToBackRegionsRunEachJobOnceWhateverTheStragglers) {
    for (int rep = 0; rep < 600; ++rep) {
        tonvik::set_num_threads(2 + rep % 7);
        const int jobs = 1 + (rep * 7) % 40;
        const bool slow = rep % 50 == 0, throws = rep % 97 == 0;
        std::vector<std::atomic<int>> hits(jobs);
        auto body = [&](int i) {
            hits[i]++;
            if (slow && i == jobs - 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (throws && i == jobs / 2) throw std::runtime_error("job");
        };
        if (throws) {
            EXPECT_THROW(tonvik::parallel_for_jobs(jobs, body), std::runtime_error);
            for (auto& h : hits) EXPECT_LE(h.load(), 1);
        } else {
            tonvik::parallel_for_jobs(jobs, body);
            for (int i = 0; i < jobs; ++i) ASSERT_EQ(hits[i].load(), 1) << "region " << rep << " job " << i;
        }
    }
}

// Regions whose workers do not pay (a worker that takes a job sleeps, so the
// caller waits for it or does every job alone) narrow the width that work is
// sized for, down to the caller alone. A child forked meanwhile starts at the
// full width, and work sized to the narrowed width (one job, run inline on the
// caller, while the width is one) still lets the pool try more threads again.
TEST_F(ThreadPool, WidthNarrowsWhenWorkersDoNotPayAndGrowsAgain) {
    tonvik::set_num_threads(4);
    const auto caller = std::this_thread::get_id();
    int narrowed = 4;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (narrowed > 1 && std::chrono::steady_clock::now() < give_up) {
        tonvik::parallel_for_jobs(8, [&](int) {
            if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        narrowed = tonvik::effective_parallelism();
    }
    ASSERT_EQ(narrowed, 1);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(tonvik::effective_parallelism() == 4 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::atomic<int> count{0};
    bool wider = false;
    while (!wider && std::chrono::steady_clock::now() < give_up + std::chrono::seconds(10)) {
        const int width = tonvik::effective_parallelism();
        wider = width > 1;
        const int jobs = width < 2 ? 1 : 4 * width;
        count = 0;
        tonvik::parallel_for_jobs(jobs, [&](int) { count++; });
        ASSERT_EQ(count.load(), jobs);
    }
    EXPECT_TRUE(wider);
}

TEST_F(ThreadPool, NestedRegionsRunInlineWithTheWholeRange) {
    tonvik::set_num_threads(4);
    std::atomic<int> inner_calls{0}, bad{0};
    tonvik::parallel_for_jobs(16, [&](int) {
        const auto me = std::this_thread::get_id();
        tonvik::parallel_for(1000, 1, [&](int64_t lo, int64_t hi) {
            inner_calls++;
            if (lo != 0 || hi != 1000 || std::this_thread::get_id() != me) bad++;
        });
        tonvik::parallel_for_jobs(3, [&](int) {
            if (std::this_thread::get_id() != me) bad++;
        });
    });
    EXPECT_EQ(inner_calls.load(), 16);
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ThreadPool, FirstExceptionReachesTheCaller) {
    tonvik::set_num_threads(4);
    try {
        tonvik::parallel_for(1000, 1, [](int64_t lo, int64_t) {
            if (lo >= 500) throw std::out_of_range("index " + std::to_string(lo));
        });
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()).rfind("index ", 0), 0u);
    }
    // Exactly one exception, and the pool still works afterwards.
    EXPECT_THROW(tonvik::parallel_for_jobs(64, [](int) { throw std::runtime_error("every job"); }),
                 std::runtime_error);
    std::atomic<int> count{0};
    tonvik::parallel_for_jobs(64, [&](int) { count++; });
    EXPECT_EQ(count.load(), 64);
}

TEST_F(ThreadPool, SerialPathsPropagateAtOnce) {
    tonvik::set_num_threads(1);
    int calls = 0;
    EXPECT_THROW(tonvik::parallel_for_jobs(5,
                                           [&](int) {
                                               ++calls;
                                               throw std::logic_error("x");
                                           }),
                 std::logic_error);
    EXPECT_EQ(calls, 1);
}

TEST_F(ThreadPool, EmptyBodyRaisesBadFunctionCall) {
    tonvik::set_num_threads(4);
    EXPECT_THROW(tonvik::parallel_for(100, 1, tonvik::RangeBody()), std::bad_function_call);
    EXPECT_THROW(tonvik::parallel_for_jobs(8, tonvik::JobBody()), std::bad_function_call);
}

TEST_F(ThreadPool, RegionsFromSeveralThreadsAreSerialised) {
    tonvik::set_num_threads(4);
    constexpr int kStarters = 3;
    std::atomic<int> in_flight[kStarters] = {};
    std::atomic<int> overlap{0}, total{0};
    auto starter = [&](int me) {
        for (int rep = 0; rep < 30; ++rep)
            tonvik::parallel_for_jobs(8, [&](int) {
                in_flight[me]++;
                for (int other = 0; other < kStarters; ++other)
                    if (other != me && in_flight[other].load() > 0) overlap++;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                total++;
                in_flight[me]--;
            });
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < kStarters; ++t) ts.emplace_back(starter, t);
    for (auto& t : ts) t.join();
    EXPECT_EQ(total.load(), kStarters * 30 * 8);
    EXPECT_EQ(overlap.load(), 0);
}

// The try never waits: it runs only while no region runs, also from a table
// build (inline regions); inside a region, on the caller or on a worker, it
// declines, and on the caller never tries the run lock the caller holds.
TEST_F(ThreadPool, TryIdleRunsOnlyWhileNoRegionRuns) {
    tonvik::set_num_threads(4);
    int ran = 0;
    EXPECT_TRUE(tonvik::try_with_pool_idle([&] { ++ran; }));
    {
        const tonvik::InlineRegions build;
        EXPECT_FALSE(tonvik::with_pool_idle([&] { ++ran; }));
        EXPECT_TRUE(tonvik::try_with_pool_idle([&] { ++ran; }));
    }
    EXPECT_EQ(ran, 2);
    std::atomic<int> inside{0};
    tonvik::parallel_for_jobs(16, [&](int) {
        if (tonvik::try_with_pool_idle([] {})) ++inside;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    EXPECT_EQ(inside.load(), 0);
}

TEST_F(ThreadPool, WorkersAreCreatedOnDemandUpToHardwareMinusOne) {
    tonvik::set_num_threads(1024);
    tonvik::parallel_for_jobs(4096, [](int) {});
    const int h = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_LE(tonvik::detail::pool_worker_count(), h - 1);
}

// The child builds a fresh pool: its first region must start new workers and
// finish, even though the parent's workers do not exist there.
TEST_F(ThreadPool, WorksAfterFork) {
    tonvik::set_num_threads(4);
    std::atomic<int> warm{0};
    tonvik::parallel_for_jobs(64, [&](int) { warm++; });
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<int> count{0};
        tonvik::parallel_for_jobs(64, [&](int) { count++; });
        const bool fresh_pool = tonvik::detail::pool_worker_count() <= 3;
        _exit(count.load() == 64 && fresh_pool ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ThreadPool, ForkedChildWithSettingOneStartsNoWorker) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tonvik::set_num_threads(1);
        tonvik::parallel_for(10000, 1, [](int64_t, int64_t) {});
        tonvik::parallel_for_jobs(100, [](int) {});
        _exit(tonvik::detail::pool_worker_count() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct EnvCase {
    const char* tonvik;
    const char* omp;
    int expected;
};

class ThreadEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ThreadEnv, SettingFromEnvironment) {
    const EnvCase c = GetParam();
    EXPECT_EQ(tonvik::detail::thread_setting_from_env(c.tonvik, c.omp), c.expected)
        << (c.tonvik ? c.tonvik : "(unset)") << " / " << (c.omp ? c.omp : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadEnv,
    ::testing::Values(EnvCase{nullptr, nullptr, 0}, EnvCase{"4", nullptr, 4},
                      EnvCase{"0", "3", 0},        // automatic, and hides OMP
                      EnvCase{"8abc", nullptr, 8}, EnvCase{"  +6", nullptr, 6},
                      EnvCase{"4096", nullptr, 4096}, EnvCase{"4097", "3", 3},
                      EnvCase{"-1", "3", 3}, EnvCase{"abc", "3", 3}, EnvCase{"", "2", 2},
                      EnvCase{"99999999999999999999", "5", 5}, EnvCase{nullptr, "0", 0},
                      EnvCase{nullptr, "4,2", 4}, EnvCase{nullptr, "4097", 0},
                      EnvCase{nullptr, "-2", 0}));

}  // namespace
