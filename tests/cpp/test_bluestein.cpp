#include <gtest/gtest.h>

#include "table_ref.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpu_engine/bluestein.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu_engine;
using tonvik::testing::cld;
using tonvik::testing::random_row;
using tonvik::testing::reference_fft;
using tonvik::testing::relative_error;
using tonvik::testing::unit_root;

template <class T>
double tolerance(int n) {
    return (sizeof(T) == 8 ? 5e-15 : 2e-6) * std::max(1.0, std::log2(static_cast<double>(n)));
}

// Runs bluestein_row (or bluestein_long_row, for a four-step convolution)
// with its own plans. The work rows and the output start as NaN, so a value
// read before it is written shows in the result.
template <class T>
void run(const T* in, T* out, int n, bool inverse, T scale) {
    const auto plan_table = bluestein_plan<T>(n, inverse);
    const BluesteinPlan<T>& plan = *plan_table;
    const size_t row = 2 * static_cast<size_t>(plan.m);
    std::vector<T> work(4 * row, std::numeric_limits<T>::quiet_NaN());
    T* w = work.data();
    if (plan.n1) return bluestein_long_row(in, out, plan, scale, w);
    bluestein_row(in, out, plan, deref(row_plan<T>(plan.m, false)), deref(row_plan<T>(plan.m, true)), scale, w, w + row,
                  w + 2 * row, w + 3 * row);
}

template <class T>
std::vector<T> transform(const std::vector<T>& x, int n, bool inverse, T scale) {
    std::vector<T> out(2 * static_cast<size_t>(n), std::numeric_limits<T>::quiet_NaN());
    run(x.data(), out.data(), n, inverse, scale);
    return out;
}

// The rows the full reference handles quickly; longer prime rows are checked
// on a sample of bins, each a direct sum in long double.
constexpr int kFullReferenceMax = 3100;

template <class T>
double error_vs_reference(const std::vector<T>& x, const std::vector<T>& got, int n, bool inverse,
                          long double scale) {
    if (n <= kFullReferenceMax) return relative_error(got.data(), reference_fft(x.data(), n, inverse, scale));

    std::vector<cld> root(n);
    for (int t = 0; t < n; ++t) root[t] = unit_root(inverse ? 1.0L : -1.0L, t, n);
    // The ends of the row (where the vector loops leave their tails) and a spread between.
    std::vector<int64_t> bins = {0, 1, 2, 3, n / 2, n - 4, n - 3, n - 2, n - 1};
    for (int64_t k = 7; k < n; k += n / 37) bins.push_back(k);
    long double num = 0, den = 0;
    for (int64_t k : bins) {
        cld acc = 0;
        int64_t idx = 0;  // j*k mod n, kept exact by stepping
        for (int64_t j = 0; j < n; ++j) {
            acc += cld(x[2 * j], x[2 * j + 1]) * root[idx];
            idx += k;
            if (idx >= n) idx -= n;
        }
        acc *= scale;
        num += std::norm(cld(got[2 * k], got[2 * k + 1]) - acc);
        den += std::norm(acc);
    }
    return static_cast<double>(std::sqrt(num / den));
}

std::vector<int> bluestein_lengths() {
    std::vector<int> lengths;
    for (int n = 1; n <= 20; ++n) lengths.push_back(n);  // m = 4, 8 and 12 up to n = 6
    for (int n : {101, 127, 257, 1000, 1009, 3 * 1009, 4099, 2 * 4099, 8191, 65537}) lengths.push_back(n);
    return lengths;
}

class BluesteinRowReference : public ::testing::TestWithParam<int> {};

template <class T>
void check_against_reference(int n) {
    const auto x = random_row<T>(n, 1000 + n);
    for (bool inverse : {false, true})
        for (long double scale : {1.0L, 1.0L / n}) {
            const auto got = transform<T>(x, n, inverse, static_cast<T>(scale));
            EXPECT_LE(error_vs_reference(x, got, n, inverse, scale), tolerance<T>(n))
                << (sizeof(T) == 8 ? "double" : "float") << ", inverse " << inverse << ", scale " << double(scale);
        }
}

TEST_P(BluesteinRowReference, MatchesLongDoubleReference) {
    check_against_reference<double>(GetParam());
    check_against_reference<float>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(BluesteinLengths, BluesteinRowReference, ::testing::ValuesIn(bluestein_lengths()));

// The same computation with out == in gives the same bits as out of place.
TEST(BluesteinRow, InPlaceEqualsOutOfPlace) {
    for (int n : {3, 5, 17, 101, 1009}) {
        for (bool inverse : {false, true}) {
            auto x = random_row<double>(n, 77 * n);
            const auto separate = transform<double>(x, n, inverse, 1.0 / n);
            run(x.data(), x.data(), n, inverse, 1.0 / n);
            EXPECT_EQ(x, separate) << "n " << n << ", inverse " << inverse;

            auto xf = random_row<float>(n, 77 * n);
            const auto separate_f = transform<float>(xf, n, inverse, 1.0f);
            run(xf.data(), xf.data(), n, inverse, 1.0f);
            EXPECT_EQ(xf, separate_f) << "float, n " << n << ", inverse " << inverse;
        }
    }
}

bool smooth7(int64_t v) {
    for (int64_t p : {2, 3, 5, 7})
        while (v % p == 0) v /= p;
    return v == 1;
}

// Oracle: scan the multiples of 4 upwards and test each for a prime factor above 7.
int64_t smallest_smooth_multiple_of_4(int64_t n) {
    int64_t v = std::max<int64_t>(4, (2 * n - 1 + 3) / 4 * 4);
    while (!smooth7(v)) v += 4;
    return v;
}

TEST(BluesteinLength, Examples) {
    const std::pair<int, int> table[] = {{1, 4},    {2, 4},     {3, 8},      {4, 8},      {5, 12},
                                         {6, 12},   {7, 16},    {8, 16},     {9, 20},     {10, 20},
                                         {17, 36},  {23, 48},   {101, 216},  {127, 256},  {257, 540},
                                         {1000, 2000}, {1009, 2048}, {4097, 8232}};
    for (auto [n, m] : table) EXPECT_EQ(bluestein_length(n), m) << "n " << n;
}

TEST(BluesteinLength, SmallestSmoothMultipleOfFourUpToTheIntLimit) {
    for (int64_t n = 1; n <= 5000; ++n) ASSERT_EQ(bluestein_length(n), smallest_smooth_multiple_of_4(n)) << n;

    // The largest length whose convolution still fits an int, and the lengths above it.
    int64_t top = INT_MAX / 4 * 4;
    while (!smooth7(top)) top -= 4;
    const int64_t n_fit = (top + 1) / 2;
    for (int64_t n : {int64_t{65537}, int64_t{1} << 29, (int64_t{1} << 29) + 1, int64_t{1000000007}, n_fit,
                      n_fit + 1, int64_t{1} << 30, int64_t{INT_MAX}}) {
        const int64_t m = bluestein_length(n);
        EXPECT_EQ(m, smallest_smooth_multiple_of_4(n)) << "n " << n;
        EXPECT_EQ(m <= INT_MAX, n <= n_fit) << "n " << n;
    }
}

TEST(BluesteinPlan, RefusesLengthsWhoseConvolutionExceedsAnInt) {
    const auto before_table = bluestein_plan<double>(17, false);
    const BluesteinPlan<double>& before = *before_table;
    for (int n : {1 << 30, INT_MAX}) {
        EXPECT_THROW(bluestein_plan<double>(n, false), std::length_error) << n;
        EXPECT_THROW(bluestein_plan<float>(n, true), std::length_error) << n;
    }
    // The failure leaves the cache intact.
    EXPECT_EQ(table_addr(bluestein_plan<double>(17, false)), &before);
    EXPECT_EQ(before.m, 36);
    EXPECT_EQ(before.n, 17);
}

TEST(BluesteinPlan, OnePlanPerLengthAndDirection) {
    constexpr int n = 211;  // asked for nowhere else: the threads race to build it
    constexpr int threads = 8;
    std::vector<const BluesteinPlan<double>*> fwd(threads), inv(threads);
    std::vector<const BluesteinPlan<float>*> fwd_f(threads);
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                fwd[t] = table_addr(bluestein_plan<double>(n, false));
                inv[t] = table_addr(bluestein_plan<double>(n, true));
                fwd_f[t] = table_addr(bluestein_plan<float>(n, false));
                EXPECT_EQ(fwd[t], table_addr(bluestein_plan<double>(n, false)));  // found again
            });
        for (auto& th : pool) th.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(fwd[t], fwd[0]);
        EXPECT_EQ(inv[t], inv[0]);
        EXPECT_EQ(fwd_f[t], fwd_f[0]);
    }
    EXPECT_NE(fwd[0], inv[0]);
    EXPECT_EQ(fwd[0], table_addr(bluestein_plan<double>(n, false)));
    EXPECT_EQ(fwd[0]->n, n);
    EXPECT_EQ(fwd[0]->m, bluestein_length(n));
    EXPECT_EQ(fwd_f[0]->m, fwd[0]->m);
}

}  // namespace
