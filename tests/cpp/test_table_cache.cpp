#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <iterator>
#include <thread>
#include <memory>
#include <new>
#include <vector>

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
    const auto big = f.get(2, 1000);
    EXPECT_EQ(f.cache.bytes(), 1050u);  // 50 beyond the newest: within the budget
    f.get(3, 1000);
    EXPECT_EQ(f.cache.bytes(), 1000u);
    f.get(3, 1000);
    EXPECT_EQ(f.builds, 3);
}

TEST(TableCache, HeldTablesOutliveEvictionAndClear) {
    Fixture f(0);
    const auto held = f.get(1, 64);
    f.get(2, 64);  // evicts 1 from the cache, not from its holder
    EXPECT_EQ((*held)[63], 1);
    const auto second = f.get(2, 64);
    f.cache.clear();
    EXPECT_EQ(f.cache.bytes(), 0u);
    EXPECT_EQ(second->size(), 64u);
    EXPECT_EQ((*second)[0], 2);
    f.get(2, 64);
    EXPECT_EQ(f.builds, 3);  // cleared: built again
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
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        while (!done.load()) tonvik::cpu_engine::release_tables();
    });
    for (int round = 0; round < 50; ++round)
        for (size_t i = 0; i < std::size(cases); ++i) {
            std::vector<std::complex<float>> got(want[i].size());
            tonvik::cpu_engine::rfft<float>(inputs[i].data(), got.data(), cases[i].rows, cases[i].n);
            ASSERT_EQ(got, want[i]) << cases[i].n;
        }
    done = true;
    releaser.join();
}

}  // namespace
