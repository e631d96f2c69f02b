#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <iterator>
#include <thread>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/host_pool.h"
#include "core/idle_memory.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/table_cache.h"

namespace {

using tonvik::cpu_engine::TableCache;
using tonvik::cpu_engine::TableRef;
using Table = std::vector<char>;

// A cache of tables of `size` bytes; builds counts the builds.
struct Fixture {
    TableCache<int, Table> cache;
    int builds = 0;
    explicit Fixture(size_t budget) : cache(budget) {}
    TableRef<Table> get(int key, size_t size) {
        return cache.get(key, [&] {
            ++builds;
            return std::make_unique<Table>(size, static_cast<char>(key));
        }, [](const Table& t) { return t.size(); });
    }
};

TEST(TableCache, EvictsLeastRecentlyUsedBeyondItsBudget) {
    Fixture f(250);
    f.get(1, 100);
    f.get(2, 100);
    f.get(3, 100);
    f.get(1, 100);  // 1 is now the most recent
    EXPECT_EQ(f.builds, 3);
    f.get(4, 100);  // 300 bytes beyond the newest: 2 goes
    EXPECT_EQ(f.cache.bytes(), 300u);
    f.get(1, 100);
    f.get(3, 100);
    EXPECT_EQ(f.builds, 4);
    f.get(2, 100);
    EXPECT_EQ(f.builds, 5);
}

TEST(TableCache, KeepsTheNewestTableWhateverItsSize) {
    Fixture f(100);
    f.get(1, 50);
    f.get(2, 1000);
    EXPECT_EQ(f.cache.bytes(), 1050u);  // 50 beyond the newest: within the budget
    f.get(3, 1000);
    EXPECT_EQ(f.cache.bytes(), 1000u);
    f.get(3, 1000);
    EXPECT_EQ(f.builds, 3);
}

TEST(TableCache, HeldTablesStayAndOutliveClear) {
    Fixture f(0);
    {
        const auto held = f.get(1, 64);
        f.get(2, 64);  // past the budget, but 1 is held: it stays
        EXPECT_EQ(f.cache.bytes(), 128u);
        f.get(1, 64);
        EXPECT_EQ(f.builds, 2);
    }
    f.get(3, 64);  // 1 and 2 no longer held: out
    EXPECT_EQ(f.cache.bytes(), 64u);
    const auto second = f.get(2, 64);
    f.cache.clear();
    EXPECT_EQ(f.cache.bytes(), 0u);
    EXPECT_EQ(second->size(), 64u);
    EXPECT_EQ((*second)[0], 2);
    f.get(2, 64);
    EXPECT_EQ(f.builds, 5);  // cleared: built again
}

// A transform holds its tables while it fetches the next: however far they
// pass the budget together, none of them pushes another out, within the
// call or (with nothing else asked for between) across calls.
TEST(TableCache, TablesOfOneTransformNeverEvictEachOther) {
    Fixture f(100);
    for (int call = 0; call < 3; ++call) {
        std::vector<TableRef<Table>> held;
        for (int key : {1, 2, 3}) held.push_back(f.get(key, 1000));
        for (int key : {1, 2, 3}) {
            const auto again = f.get(key, 1000);
            EXPECT_EQ((*again)[0], key);
        }
    }
    EXPECT_EQ(f.builds, 3);
    EXPECT_EQ(f.cache.bytes(), 3000u);
    f.get(4, 10);  // none held any more: back within the budget
    EXPECT_EQ(f.cache.bytes(), 10u);
}

// The threads of a concurrent-first-calls test: each calls ask(t) once all
// have started.
template <class Ask>
void all_at_once(int threads, const Ask& ask) {
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            ask(t);
        });
    for (auto& th : pool) th.join();
}

TEST(TableCache, ConcurrentMissesOfOneKeyBuildOnce) {
    TableCache<int, Table> cache(1 << 20);
    constexpr int threads = 8;
    std::atomic<int> builds{0}, asking{0};
    std::vector<const Table*> got(threads);
    all_at_once(threads, [&](int t) {
        ++asking;
        const auto table = cache.get(5, [&] {
            ++builds;
            while (asking.load() < threads) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others miss meanwhile
            return std::make_unique<Table>(16, 'x');
        }, [](const Table& v) { return v.size(); });
        got[t] = &*table;
    });
    EXPECT_EQ(builds.load(), 1);
    for (int t = 1; t < threads; ++t) EXPECT_EQ(got[t], got[0]);
}

// A build that throws leaves the key missing, and one of the threads that
// waited for it builds it. (Not for want of memory: that build is retried.)
TEST(TableCache, WaitersBuildAfterAFailedBuild) {
    TableCache<int, Table> cache(1 << 20);
    constexpr int threads = 4;
    std::atomic<int> builds{0}, asking{0}, failures{0};
    all_at_once(threads, [&](int) {
        ++asking;
        try {
            cache.get(6, [&] {
                if (builds++ == 0) {
                    while (asking.load() < threads) std::this_thread::yield();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    throw std::runtime_error("no table");
                }
                return std::make_unique<Table>(8, 'y');
            }, [](const Table& v) { return v.size(); });
        } catch (const std::runtime_error&) {
            ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(builds.load(), 2);
    EXPECT_EQ(cache.bytes(), 8u);
}

// Builds of different keys run side by side: a long build does not hold up
// the others. Each build here waits for the other one to start.
TEST(TableCache, DifferentKeysBuildSideBySide) {
    TableCache<int, Table> cache(1 << 20);
    std::atomic<int> started{0};
    std::atomic<bool> overlapped[2] = {false, false};
    all_at_once(2, [&](int t) {
        cache.get(10 + t, [&] {
            ++started;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            overlapped[t] = started.load() == 2;
            return std::make_unique<Table>(4, 'z');
        }, [](const Table& v) { return v.size(); });
    });
    EXPECT_TRUE(overlapped[0] && overlapped[1]);
}

// Eight threads ask for the same new long Bluestein length at once: each of
// its tables is built once, and every thread gets the same result.
TEST(TableCache, ConcurrentFirstTransformsBuildEachTableOnce) {
    constexpr int n = 2 * 100003, threads = 8;  // a length asked for nowhere else
    std::vector<float> x(n);
    for (int j = 0; j < n; ++j) x[j] = static_cast<float>((j * 7919) % 101) - 50;
    std::vector<std::vector<std::complex<float>>> got(threads, std::vector<std::complex<float>>(n / 2 + 1));
    tonvik::cpu_engine::release_tables();  // the plans of the split's lengths may be cached already
    const size_t before = tonvik::cpu_engine::table_builds();
    all_at_once(threads, [&](int t) { tonvik::cpu_engine::rfft<float>(x.data(), got[t].data(), 1, n); });
    const size_t built = tonvik::cpu_engine::table_builds() - before;
    for (int t = 1; t < threads; ++t) EXPECT_EQ(got[t], got[0]);
    // Once more, alone, from the cache: none built again.
    std::vector<std::complex<float>> again(n / 2 + 1);
    tonvik::cpu_engine::rfft<float>(x.data(), again.data(), 1, n);
    EXPECT_EQ(tonvik::cpu_engine::table_builds() - before, built);
    EXPECT_EQ(again, got[0]);
    // And from empty caches, alone: as many builds as the eight threads made.
    tonvik::cpu_engine::release_tables();
    const size_t alone_before = tonvik::cpu_engine::table_builds();
    tonvik::cpu_engine::rfft<float>(x.data(), again.data(), 1, n);
    EXPECT_EQ(tonvik::cpu_engine::table_builds() - alone_before, built);
    EXPECT_GE(built, 3u);  // the plan, the four-step twiddles, the plans of the split's lengths
}

TEST(TableCache, FailedBuildLeavesTheCacheAsItWas) {
    Fixture f(1000);
    f.get(1, 10);
    EXPECT_THROW(f.cache.get(2, []() -> std::unique_ptr<Table> { throw std::bad_alloc(); },
                             [](const Table& t) { return t.size(); }),
                 std::bad_alloc);
    EXPECT_EQ(f.cache.bytes(), 10u);
    f.get(1, 10);
    EXPECT_EQ(f.builds, 1);
}

// A build that runs out of memory runs once more after the memory nothing
// holds is let go: the pool's idle blocks and the unheld tables, not the
// tables a transform holds. A second failure is raised.
TEST(TableCache, BuildOutOfMemoryRetriesOnceAfterReleasingIdleMemory) {
    tonvik::cpu_engine::release_tables();
    const auto held = tonvik::cpu_engine::row_plan<double>(1024, false);
    const size_t held_bytes = tonvik::cpu_engine::table_bytes();
    std::vector<double> x(2 * 1031, 1.0);  // a Bluestein length: unheld tables of several kinds
    std::vector<std::complex<double>> y(2 * 516);
    tonvik::cpu_engine::rfft<double>(x.data(), y.data(), 2, 1031);
    ASSERT_GT(tonvik::cpu_engine::table_bytes(), held_bytes);
    tonvik::host_release(tonvik::host_alloc(size_t{3} << 20));  // an idle block
    Fixture f(1000);
    int tries = 0;
    const auto got = f.cache.get(1, [&] {
        if (++tries == 1) throw std::bad_alloc();
        EXPECT_EQ(tonvik::detail::host_pool_cached_bytes(), 0u);
        EXPECT_EQ(tonvik::cpu_engine::table_bytes(), held_bytes);
        return std::make_unique<Table>(5, 'r');
    }, [](const Table& t) { return t.size(); });
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(*got, Table(5, 'r'));
    // The held plan stayed cached: fetched again, it is not built twice.
    const size_t builds = tonvik::cpu_engine::table_builds();
    const auto again = tonvik::cpu_engine::row_plan<double>(1024, false);
    EXPECT_EQ(&*again, &*held);
    EXPECT_EQ(tonvik::cpu_engine::table_builds(), builds);
    EXPECT_THROW(f.cache.get(2, [&]() -> std::unique_ptr<Table> {
        ++tries;
        throw std::bad_alloc();
    }, [](const Table& t) { return t.size(); }), std::bad_alloc);
    EXPECT_EQ(tries, 4);
    EXPECT_EQ(f.cache.bytes(), 5u);
}

TEST(TableCache, ReleaseEmptiesTheEngineCachesButNotRunningTransforms) {
    std::vector<double> x(2 * 1031, 1.0);  // a Bluestein length: plans of several kinds
    std::vector<std::complex<double>> before(2 * 516), after(2 * 516);
    tonvik::cpu_engine::rfft<double>(x.data(), before.data(), 2, 1031);
    EXPECT_GT(tonvik::cpu_engine::table_bytes(), 0u);
    const auto plan = tonvik::cpu_engine::row_plan<double>(1024, false);
    tonvik::cpu_engine::release_tables();
    EXPECT_EQ(tonvik::cpu_engine::table_bytes(), 0u);
    EXPECT_EQ(plan->radices, (std::vector<int>{4, 4, 4, 4, 4}));  // still whole for its holder
    tonvik::cpu_engine::rfft<double>(x.data(), after.data(), 2, 1031);
    EXPECT_EQ(before, after);  // rebuilt alike
}

TEST(TableCache, TransformsRunWhileAnotherThreadReleasesTheTables) {
    // A Bluestein length, a Rader prime on the tile path, the row path, the
    // even path: every kind of table, dropped by the cache again and again
    // under the transforms that hold it.
    struct Case {
        int n;
        long long rows;
    };
    const Case cases[] = {{1031, 2}, {41, 40}, {1155, 6}, {1024, 3}};
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<std::complex<float>>> want;
    for (const Case& c : cases) {
        inputs.emplace_back(static_cast<size_t>(c.rows * c.n));
        for (size_t j = 0; j < inputs.back().size(); ++j) inputs.back()[j] = static_cast<float>((j * 7919) % 101) - 50;
        want.emplace_back(static_cast<size_t>(c.rows * (c.n / 2 + 1)));
        tonvik::cpu_engine::rfft<float>(inputs.back().data(), want.back().data(), c.rows, c.n);
    }
    // Also what an allocation short of memory lets go of: idle blocks, unheld
    // tables and plans, the idle workers' memory, between the transforms' regions.
    for (void (*release)() : {&tonvik::cpu_engine::release_tables, &tonvik::release_idle_memory}) {
        std::atomic<bool> done{false};
        std::thread releaser([&] {
            while (!done.load()) release();
        });
        for (int round = 0; round < 50; ++round)
            for (size_t i = 0; i < std::size(cases); ++i) {
                std::vector<std::complex<float>> got(want[i].size());
                tonvik::cpu_engine::rfft<float>(inputs[i].data(), got.data(), cases[i].rows, cases[i].n);
                EXPECT_EQ(got, want[i]) << cases[i].n;
            }
        done = true;
        releaser.join();
    }
}

}  // namespace
