/*
 * Tests the row FFT planning layer. row_schedule chooses the radices and their order. RowPlan lays
 * out per-pass offsets into its tw, tw24 and root tables. Every twiddle and root is checked
 * against an independent long double evaluation and, bit for bit, against the order in which the
 * angle is formed. Forward and inverse plans are compared, as are float and double plans. row_plan
 * and twiddle_cache must return one shared object per key, including when many threads make their
 * first calls at once. spans and for_each_twiddle decode the table layout once, so the value tests
 * read each twiddle from the position where the plan stores it.
 */
#include <gtest/gtest.h>

#include "table_ref.h"

#include <barrier>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cpu_engine/row_plan.h"

namespace {

using tonvik::cpu_engine::row_plan;
using tonvik::cpu_engine::row_schedule;
using tonvik::cpu_engine::RowPlan;
using tonvik::cpu_engine::twiddle_cache;

// ---------------------------------------------------------------- schedules

struct ScheduleCase {
    // Row length to plan.
    int n;
    // Expected radices in pass order.
    std::vector<int> radices;
};

class RowSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(RowSchedule, MatchesTable) {
    EXPECT_EQ(row_schedule(GetParam().n), GetParam().radices);
}

// Examples of the dropping rule: 34 = 2 * 17 keeps only {2}, and 17 * 19 = 323 leaves an empty
// schedule, as does 1.
INSTANTIATE_TEST_SUITE_P(
    Lengths, RowSchedule,
    ::testing::Values(
        // Powers of two lead; odd primes follow in ascending order.
        ScheduleCase{16, {4, 4}}, ScheduleCase{24, {4, 2, 3}}, ScheduleCase{32, {8, 4}},
        ScheduleCase{48, {4, 4, 3}}, ScheduleCase{64, {4, 4, 4}}, ScheduleCase{96, {8, 4, 3}},
        ScheduleCase{128, {8, 4, 4}}, ScheduleCase{144, {4, 4, 3, 3}},
        ScheduleCase{200, {4, 2, 5, 5}}, ScheduleCase{384, {8, 4, 4, 3}},
        ScheduleCase{512, {8, 4, 4, 4}}, ScheduleCase{768, {4, 4, 4, 4, 3}},
        ScheduleCase{1000, {4, 2, 5, 5, 5}}, ScheduleCase{1024, {4, 4, 4, 4, 4}},
        ScheduleCase{2048, {8, 4, 4, 4, 4}},
        // Odd or twice odd: the largest first pass leads, a 2 goes last.
        ScheduleCase{50, {5, 5, 2}}, ScheduleCase{54, {3, 3, 3, 2}}, ScheduleCase{98, {7, 7, 2}},
        ScheduleCase{286, {13, 11, 2}}, ScheduleCase{525, {5, 5, 3, 7}},
        ScheduleCase{585, {13, 3, 3, 5}}, ScheduleCase{625, {5, 5, 5, 5}},
        ScheduleCase{693, {11, 3, 3, 7}}, ScheduleCase{729, {3, 3, 3, 3, 3, 3}},
        ScheduleCase{1125, {5, 5, 5, 3, 3}}, ScheduleCase{1155, {11, 3, 5, 7}},
        ScheduleCase{1331, {11, 11, 11}}, ScheduleCase{1715, {7, 7, 7, 5}},
        ScheduleCase{99, {11, 3, 3}}, ScheduleCase{63, {3, 3, 7}}, ScheduleCase{105, {7, 3, 5}},
        ScheduleCase{117, {13, 3, 3}}, ScheduleCase{175, {5, 5, 7}}, ScheduleCase{22, {11, 2}},
        ScheduleCase{66, {11, 3, 2}},
        // Odd part 1 or 3 keeps the 2 first; primes above 13 are dropped.
        ScheduleCase{6, {2, 3}}, ScheduleCase{3, {3}}, ScheduleCase{2, {2}},
        ScheduleCase{34, {2}}, ScheduleCase{17 * 19, {}}, ScheduleCase{1, {}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) {
        // Names each case n followed by its length, so a failure points at the length.
        return "n" + std::to_string(info.param.n);
    });

// ------------------------------------------------------- oracle and layout

// exp(s * 2 pi i * q * k / K) in long double, with q * k reduced mod K first:
// an evaluation independent of the plan's.
std::complex<double> expected_root(int sign, int64_t q, int64_t k, int64_t big_k) {
    // q * k is reduced mod K in integers before conversion, which keeps the angle within one turn;
    // for example q = 3, k = 7, K = 16 gives 21 mod 16 = 5.
    const long double a =
        sign * 2 * std::numbers::pi_v<long double> * static_cast<long double>((q * k) % big_k) /
        static_cast<long double>(big_k);
    return {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
}

// Spans m of each pass.
std::vector<size_t> spans(const std::vector<int>& radices) {
    // m[i] is the product of the radices before pass i: {4, 2, 5, 5, 5} gives {1, 4, 8, 40, 200}.
    std::vector<size_t> m(radices.size());
    size_t span = 1;
    for (size_t i = 0; i < radices.size(); ++i) {
        m[i] = span;
        span *= static_cast<size_t>(radices[i]);
    }
    return m;
}

// Calls f(pass, j, k, m, K, tw cosine, tw sine) for every twiddle of the
// plan read at the positions its layout gives, after checking that each tw
// value sits there twice and that tw24 (where present) holds the same pairs.
template <class T, class F>
void for_each_twiddle(const RowPlan<T>& p, F&& f) {
    const auto m = spans(p.radices);
    // Pass 0 has span 1, so its only k is 0 and it has no twiddle block; reading starts at pass 1.
    for (size_t i = 1; i < p.radices.size(); ++i) {
        const int r = p.radices[i];
        // Only passes of radix 2, 3, 4, 5 or 7 have a tw24 block.
        const bool has24 = r == 2 || r == 3 || r == 4 || r == 5 || r == 7;
        for (int j = 1; j < r; ++j) {
            // In tw, each j has a block of 4m values: 2m cosines, each stored twice in a row, then
            // 2m sines stored the same way. In tw24, each j has m (cos, sin) pairs.
            const size_t base = p.tw_offset[i] + (j - 1) * 4 * m[i];
            const size_t base24 = p.tw24_offset[i] + (j - 1) * 2 * m[i];
            for (size_t k = 0; k < m[i]; ++k) {
                const T c = p.tw[base + 2 * k];
                const T s = p.tw[base + 2 * m[i] + 2 * k];
                ASSERT_EQ(p.tw[base + 2 * k + 1], c) << "pass " << i << " j " << j << " k " << k;
                ASSERT_EQ(p.tw[base + 2 * m[i] + 2 * k + 1], s) << "pass " << i << " j " << j;
                if (has24) {
                    ASSERT_EQ(p.tw24[base24 + 2 * k], c) << "pass " << i << " j " << j << " k " << k;
                    ASSERT_EQ(p.tw24[base24 + 2 * k + 1], s) << "pass " << i << " j " << j;
                }
                // K = r * m is the length the pass spans, so this twiddle is exp(s 2 pi i j k /
                // K).
                f(i, j, k, m[i], static_cast<int64_t>(r) * m[i], c, s);
            }
        }
    }
}

// ------------------------------------------------------------------- plans

TEST(RowPlan, Forward16) {
    // 16 runs as {4, 4}: pass 1 has m = 4, so tw holds 3 * 4 * 4 = 48 values, tw24 holds 3 * 2 * 4
    // = 24 plus a pad, and the roots hold 4 + 4 = 8.
    const auto p_table = row_plan<double>(16, false);
    const auto& p = *p_table;
    EXPECT_EQ(p.radices, (std::vector<int>{4, 4}));
    EXPECT_EQ(p.tw_offset, (std::vector<size_t>{0, 0}));
    EXPECT_EQ(p.tw24_offset, (std::vector<size_t>{0, 0}));
    EXPECT_EQ(p.root_offset, (std::vector<size_t>{0, 4}));
    ASSERT_EQ(p.root_cos.size(), 8u);
    ASSERT_EQ(p.root_sin.size(), 8u);
    ASSERT_EQ(p.tw24.size(), 25u);  // with the pad
    ASSERT_EQ(p.tw.size(), 48u);

    // j = 1, k = 1: exp(-2 pi i / 16).
    EXPECT_EQ(p.tw24[2], 0.9238795325112867);
    // tw24 holds the j = 1, k = 1 pair at 2 and 3.
    EXPECT_EQ(p.tw24[3], -0.3826834323650898);
    EXPECT_EQ(p.tw[2], 0.9238795325112867);
    // The same cosine sits twice in tw, at 2k and 2k + 1.
    EXPECT_EQ(p.tw[3], 0.9238795325112867);
    // Sines start 2m = 8 values into the block, so the k = 1 sine sits twice, at 10 and 11.
    EXPECT_EQ(p.tw[10], -0.3826834323650898);
    EXPECT_EQ(p.tw[11], -0.3826834323650898);

    // Values are not snapped, and k = 0 sines of a forward plan are -0.
    EXPECT_EQ(p.root_cos[1], 6.123233995736766e-17);
    // root_cos[1] is cos(-pi/2) as computed, a tiny non-zero, not rounded to 0.
    EXPECT_EQ(p.root_sin[1], -1.0);
    // With L = -2 pi the angle L * 0 is -0.0, and its sine is -0.0; this holds for the first root
    // and for the k = 0 twiddle in both tables.
    EXPECT_TRUE(std::signbit(p.root_sin[0]));
    EXPECT_TRUE(std::signbit(p.tw24[1]));
    EXPECT_TRUE(std::signbit(p.tw[8]));
    EXPECT_EQ(p.root_cos, (std::vector<double>{1, 6.123233995736766e-17, -1, -1.8369701987210297e-16,
                                               1, 6.123233995736766e-17, -1, -1.8369701987210297e-16}));
}

TEST(RowPlan, OnePlanForOneIsEmpty) {
    // Length 1 has no passes, so every table and offset list is empty.
    const auto p_table = row_plan<double>(1, false);
    const auto& p = *p_table;
    EXPECT_TRUE(p.radices.empty() && p.tw_offset.empty() && p.tw.empty() && p.tw24_offset.empty() &&
                p.tw24.empty() && p.root_cos.empty() && p.root_sin.empty() && p.root_offset.empty());
}

// Offsets are the running table sizes; sizes follow the sum rules.
TEST(RowPlan, TableSizesAndOffsets) {
    // The lengths include a pure power of two, mixed lengths, odd lengths and 7, a single pass
    // with no twiddles at all.
    for (int n : {1000, 2048, 1155, 286, 512, 7}) {
        SCOPED_TRACE(n);
        const auto p_table = row_plan<double>(n, false);
        const auto& p = *p_table;
        ASSERT_EQ(p.radices, row_schedule(n));
        const size_t passes = p.radices.size();
        ASSERT_EQ(p.tw_offset.size(), passes);
        ASSERT_EQ(p.tw24_offset.size(), passes);
        ASSERT_EQ(p.root_offset.size(), passes);
        const auto m = spans(p.radices);
        size_t tw = 0, tw24 = 0, roots = 0;
        for (size_t i = 0; i < passes; ++i) {
            const size_t r = p.radices[i];
            EXPECT_EQ(p.tw_offset[i], tw) << "pass " << i;
            EXPECT_EQ(p.tw24_offset[i], tw24) << "pass " << i;
            EXPECT_EQ(p.root_offset[i], roots) << "pass " << i;
            // Every pass, including pass 0, adds r roots; only passes from 1 on add twiddles.
            roots += r;
            if (i >= 1) {
                tw += (r - 1) * 4 * m[i];
                if (r == 2 || r == 3 || r == 4 || r == 5 || r == 7) tw24 += (r - 1) * 2 * m[i];
            }
        }
        EXPECT_EQ(p.tw.size(), tw);
        // The pad follows the pairs only when there are pairs: length 7 has tw24 of size 0.
        EXPECT_EQ(p.tw24.size(), tw24 == 0 ? 0 : tw24 + 1);  // and a pad value after the pairs
        EXPECT_EQ(p.root_cos.size(), roots);
        EXPECT_EQ(p.root_sin.size(), roots);
    }
    // Spot values of the sums: 1000 = 4, 2, 5, 5, 5.
    const auto p_table = row_plan<double>(1000, false);
    const auto& p = *p_table;
    // Spans are {1, 4, 8, 40, 200}; pass 1 (radix 2) adds 1 * 4 * 4, and each radix-5 pass adds 4
    // * 4 * m.
    EXPECT_EQ(p.tw.size(), size_t{1 * 4 * 4 + 4 * 4 * 8 + 4 * 4 * 40 + 4 * 4 * 200});
    // All of 2 and 5 have tw24 blocks, at half the tw sizes, plus the pad.
    EXPECT_EQ(p.tw24.size(), size_t{1 * 2 * 4 + 4 * 2 * 8 + 4 * 2 * 40 + 4 * 2 * 200 + 1});
    // Roots total 4 + 2 + 5 + 5 + 5 = 21.
    EXPECT_EQ(p.root_cos.size(), size_t{21});
}

class RowPlanContent : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Every twiddle and root against exp(s 2 pi i q k / K) computed independently.
TEST_P(RowPlanContent, MatchesIndependentRoots) {
    const auto [n, inverse] = GetParam();
    const int sign = inverse ? 1 : -1;
    const auto p_table = row_plan<double>(n, inverse);
    const auto& p = *p_table;
    ASSERT_FALSE(p.radices.empty());
    double worst = 0;
    // For a twiddle, q is j and k is the position within the span.
    for_each_twiddle(p, [&](size_t, int j, size_t k, size_t, int64_t big_k, double c, double s) {
        const auto e = expected_root(sign, j, static_cast<int64_t>(k), big_k);
        worst = std::max({worst, std::abs(c - e.real()), std::abs(s - e.imag())});
    });
    const auto m = spans(p.radices);
    // Root j of pass i is exp(s 2 pi i j / r).
    for (size_t i = 0; i < p.radices.size(); ++i) {
        const int r = p.radices[i];
        for (int j = 0; j < r; ++j) {
            const auto e = expected_root(sign, j, 1, r);
            worst = std::max({worst, std::abs(p.root_cos[p.root_offset[i] + j] - e.real()),
                              std::abs(p.root_sin[p.root_offset[i] + j] - e.imag())});
        }
    }
    // Forming the angle in double costs a few ulp of 2 pi (8.9e-16 each).
    EXPECT_LE(worst, 2e-15);
}

// The angle is formed as ((L j) k) (1/K), with L = s * 2 pi in double, so
// that every caller that forms it the same way agrees bit for bit.
TEST_P(RowPlanContent, AnglesFormedInDocumentedOrder) {
    const auto [n, inverse] = GetParam();
    // L is formed in double exactly as the plan is required to form it, so exact equality is the
    // check.
    const double L = (inverse ? 2 : -2) * std::numbers::pi;
    const auto p_table = row_plan<double>(n, inverse);
    const auto& p = *p_table;
    for_each_twiddle(p, [&](size_t i, int j, size_t k, size_t, int64_t big_k, double c, double s) {
        // Multiplied in this order: (L j), then k, then the reciprocal of K; any other grouping
        // can change the last bit.
        const double theta = ((L * j) * static_cast<double>(k)) * (1.0 / static_cast<double>(big_k));
        ASSERT_EQ(c, std::cos(theta)) << "pass " << i << " j " << j << " k " << k;
        ASSERT_EQ(s, std::sin(theta)) << "pass " << i << " j " << j << " k " << k;
    });
    for (size_t i = 0; i < p.radices.size(); ++i) {
        const int r = p.radices[i];
        for (int j = 0; j < r; ++j) {
            // Roots follow the same order without k: (L j) times 1/r.
            const double a = (L * j) * (1.0 / r);
            ASSERT_EQ(p.root_cos[p.root_offset[i] + j], std::cos(a)) << "pass " << i << " j " << j;
            ASSERT_EQ(p.root_sin[p.root_offset[i] + j], std::sin(a)) << "pass " << i << " j " << j;
        }
    }
}

// Power-of-two, mixed and odd lengths, each in both directions, named as n<length>_forward or
// n<length>_inverse.
INSTANTIATE_TEST_SUITE_P(Plans, RowPlanContent,
                         ::testing::Combine(::testing::Values(16, 200, 286, 1155, 2048, 1125),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return "n" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_inverse" : "_forward");
                         });

TEST(RowPlan, InverseHasSameLayoutAndOppositeSines) {
    for (int n : {16, 200, 1155, 98}) {
        SCOPED_TRACE(n);
        const auto f_table = row_plan<double>(n, false);
        const auto& f = *f_table;
        const auto b_table = row_plan<double>(n, true);
        const auto& b = *b_table;
        // Direction changes only the sign of L, so the radices, offsets and table sizes must
        // match.
        ASSERT_EQ(b.radices, f.radices);
        ASSERT_EQ(b.tw_offset, f.tw_offset);
        ASSERT_EQ(b.tw24_offset, f.tw24_offset);
        ASSERT_EQ(b.root_offset, f.root_offset);
        ASSERT_EQ(b.tw.size(), f.tw.size());
        ASSERT_EQ(b.tw24.size(), f.tw24.size());
        for (size_t j = 0; j < f.root_cos.size(); ++j) {
            EXPECT_EQ(b.root_cos[j], f.root_cos[j]);
            // Negating L negates every angle exactly, so the cosines match and the sines change
            // sign bit for bit.
            EXPECT_EQ(b.root_sin[j], -f.root_sin[j]);
        }
        // tw24 is (cos, sin) pairs; tw alternates a 2m run of cosines and one of sines.
        for (size_t j = 0; j < f.tw24.size(); ++j)
            EXPECT_EQ(b.tw24[j], j % 2 ? -f.tw24[j] : f.tw24[j]) << "tw24 " << j;
        const auto m = spans(f.radices);
        for (size_t i = 1; i < f.radices.size(); ++i) {
            for (int j = 1; j < f.radices[i]; ++j) {
                const size_t base = f.tw_offset[i] + (j - 1) * 4 * m[i];
                // Within each block the first 2m values are cosines and must match; the next 2m
                // are sines and must be negated.
                for (size_t x = 0; x < 2 * m[i]; ++x) {
                    EXPECT_EQ(b.tw[base + x], f.tw[base + x]);
                    EXPECT_EQ(b.tw[base + 2 * m[i] + x], -f.tw[base + 2 * m[i] + x]);
                }
            }
        }
    }
}

TEST(RowPlan, FloatPlanIsTheDoublePlanRounded) {
    for (int n : {16, 200, 1155, 2048}) {
        for (bool inverse : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (inverse ? " inverse" : " forward"));
            const auto d_table = row_plan<double>(n, inverse);
            const auto& d = *d_table;
            const auto f_table = row_plan<float>(n, inverse);
            const auto& f = *f_table;
            EXPECT_EQ(f.radices, d.radices);
            EXPECT_EQ(f.tw_offset, d.tw_offset);
            EXPECT_EQ(f.tw24_offset, d.tw24_offset);
            EXPECT_EQ(f.root_offset, d.root_offset);
            auto rounded = [](const std::vector<double>& v) {
                return std::vector<float>(v.begin(), v.end());
            };
            // Float tables are the double values rounded one by one, not computed again in float,
            // so the two precisions share their angles.
            EXPECT_EQ(f.tw, rounded(d.tw));
            EXPECT_EQ(f.tw24, rounded(d.tw24));
            EXPECT_EQ(f.root_cos, rounded(d.root_cos));
            EXPECT_EQ(f.root_sin, rounded(d.root_sin));
        }
    }
}

TEST(RowPlan, OneObjectPerLengthDirectionAndPrecision) {
    // Four keys that differ only in length, direction or precision.
    const auto* fwd = table_addr(row_plan<double>(48, false));
    const auto* inv = table_addr(row_plan<double>(48, true));
    const auto* other = table_addr(row_plan<double>(50, false));
    const void* single = table_addr(row_plan<float>(48, false));
    // Alternating keys finds each plan again.
    EXPECT_EQ(table_addr(row_plan<double>(48, false)), fwd);
    EXPECT_EQ(table_addr(row_plan<double>(48, false)), fwd);
    EXPECT_EQ(table_addr(row_plan<double>(48, true)), inv);
    EXPECT_EQ(table_addr(row_plan<double>(50, false)), other);
    EXPECT_EQ(table_addr(row_plan<float>(48, false)), single);
    EXPECT_EQ(table_addr(row_plan<double>(48, false)), fwd);
    EXPECT_NE(fwd, inv);
    EXPECT_NE(fwd, other);
    // The float plan's address is cast to void * to compare it with a double plan.
    EXPECT_NE(static_cast<const void*>(fwd), single);
    // Another thread finds the same objects.
    const RowPlan<double>* seen = nullptr;
    // A thread started later must find the cached object, not build a second one.
    std::thread([&] { seen = table_addr(row_plan<double>(48, true)); }).join();
    EXPECT_EQ(seen, inv);
}

// ---------------------------------------------------------- twiddle tables

TEST(TwiddleCache, FourthRootsExact) {
    // twiddle_cache(n) holds exp(-2 pi i k / n) for k = 0..n-1.
    const auto t_table = twiddle_cache(4);
    const auto& t = *t_table;
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].real(), 1.0);
    EXPECT_EQ(t[0].imag(), 0.0);
    // The first entry has a -0.0 imaginary part, as the sine of the -0.0 angle.
    EXPECT_TRUE(std::signbit(t[0].imag()));
    EXPECT_EQ(t[1], std::complex<double>(6.123233995736766e-17, -1));
    // Values are kept as computed: the imaginary part of t[2] is a tiny non-zero, not 0.
    EXPECT_EQ(t[2], std::complex<double>(-1, -1.2246467991473532e-16));
    EXPECT_EQ(t[3], std::complex<double>(-1.8369701987210297e-16, 1));
    // A second call returns the same table object.
    EXPECT_EQ(table_addr(twiddle_cache(4)), &t);
}

TEST(TwiddleCache, MatchesIndependentRoots) {
    for (int n : {1000, 1155, 4096, 12}) {
        SCOPED_TRACE(n);
        const auto t_table = twiddle_cache(n);
        const auto& t = *t_table;
        ASSERT_EQ(t.size(), static_cast<size_t>(n));
        double worst = 0;
        // Every entry is checked against the long double root at q = k over n.
        for (int k = 0; k < n; ++k) {
            const auto e = expected_root(-1, k, 1, n);
            worst = std::max({worst, std::abs(t[k].real() - e.real()), std::abs(t[k].imag() - e.imag())});
        }
        EXPECT_LE(worst, 2e-15);
        EXPECT_EQ(table_addr(twiddle_cache(n)), &t);
    }
}

TEST(TwiddleCache, EmptyAndNegativeLengths) {
    const auto empty_table = twiddle_cache(0);
    const auto& empty = *empty_table;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(table_addr(twiddle_cache(0)), &empty);
    // A negative length throws std::length_error.
    EXPECT_THROW(twiddle_cache(-1), std::length_error);
    // The failure leaves the cache usable.
    EXPECT_EQ(table_addr(twiddle_cache(0)), &empty);
    EXPECT_EQ(deref(twiddle_cache(3)).size(), 3u);
}

// ------------------------------------------------------------- concurrency

// Many threads miss on the same fresh keys at once; every key ends up with one
// object that all of them see.
TEST(RowPlanCaches, ConcurrentFirstCallsShareOneObject) {
    // Sixteen threads and eight lengths, none used earlier in this file, so their first calls
    // really build.
    constexpr int kThreads = 16;
    const std::vector<int> lengths = {15015, 9216, 6750, 2310, 4374, 3584, 1960, 8192};
    const size_t keys = lengths.size();
    struct Seen {
        std::vector<const void*> dfwd, dinv, ffwd, tw;
    };
    std::vector<Seen> seen(kThreads);
    // The barrier releases every thread at once, so they miss on the same fresh keys together.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Seen& s = seen[t];
            s.dfwd.assign(keys, nullptr);
            s.dinv.assign(keys, nullptr);
            s.ffwd.assign(keys, nullptr);
            s.tw.assign(keys, nullptr);
            start.arrive_and_wait();
            // Round 0 records each object's address; rounds 1 and 2 must find the same addresses
            // again.
            for (int round = 0; round < 3; ++round) {
                for (size_t x = 0; x < keys; ++x) {
                    // Half the threads walk the keys in another order.
                    const size_t i = (t % 2 ? keys - 1 - x : x);
                    const int n = lengths[i];
                    const void* a = table_addr(row_plan<double>(n, false));
                    const void* b = table_addr(row_plan<double>(n, true));
                    const void* c = table_addr(row_plan<float>(n, false));
                    const void* d = table_addr(twiddle_cache(n));
                    if (round == 0) {
                        s.dfwd[i] = a;
                        s.dinv[i] = b;
                        s.ffwd[i] = c;
                        s.tw[i] = d;
                    } else if (a != s.dfwd[i] || b != s.dinv[i] || c != s.ffwd[i] || d != s.tw[i]) {
                        // A changed address is marked by setting dfwd to null, which then fails
                        // the checks against thread 0 below.
                        s.dfwd[i] = nullptr;  // reported below
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < keys; ++i) {
        SCOPED_TRACE(lengths[i]);
        EXPECT_NE(seen[0].dfwd[i], nullptr);
        EXPECT_NE(seen[0].dfwd[i], seen[0].dinv[i]);
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[t].dfwd[i], seen[0].dfwd[i]) << "thread " << t;
            EXPECT_EQ(seen[t].dinv[i], seen[0].dinv[i]) << "thread " << t;
            EXPECT_EQ(seen[t].ffwd[i], seen[0].ffwd[i]) << "thread " << t;
            EXPECT_EQ(seen[t].tw[i], seen[0].tw[i]) << "thread " << t;
        }
        // The shared objects are complete plans.
        const auto p_table = row_plan<double>(lengths[i], false);
        const auto& p = *p_table;
        // A call made after every thread has joined still returns the object the threads shared.
        EXPECT_EQ(static_cast<const void*>(&p), seen[0].dfwd[i]);
        EXPECT_EQ(p.radices, row_schedule(lengths[i]));
        EXPECT_EQ(deref(twiddle_cache(lengths[i])).size(), static_cast<size_t>(lengths[i]));
    }
}

}  // namespace
