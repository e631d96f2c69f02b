#include <gtest/gtest.h>

#include "table_ref.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_engine/row_fft.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/rpass_twiddled.h"
#include "fft_reference.h"

namespace {

using tonvik::cpu_engine::cvec;
using tonvik::cpu_engine::direction_mask;
using tonvik::cpu_engine::row_plan;
using tonvik::cpu_engine::row_schedule;
using tonvik::cpu_engine::RowPlan;
using tonvik::testing::random_row;
using tonvik::testing::reference_pass;

template <class T>
constexpr double kTol = sizeof(T) == 8 ? 1e-14 : 2e-6;

// Written into every destination first: a pass that should not touch a
// value leaves exactly this.
constexpr double kSentinel = -1234.5;

// One pass's blocks of the twiddle and root tables.
template <class T>
struct Blocks {
    const T* tw;
    const T* tw24;
    const T* root_cos;
    const T* root_sin;
};

template <class T>
Blocks<T> plan_blocks(const RowPlan<T>& p, size_t i) {
    return {p.tw.data() + p.tw_offset[i], p.tw24.data() + p.tw24_offset[i], p.root_cos.data() + p.root_offset[i],
            p.root_sin.data() + p.root_offset[i]};
}

// A length whose schedule has a later pass i of radix r at span m (followed by
// a second radix r when `pair`): its tables are the blocks the sequencer hands
// to that pass. Pass tables depend on r, m and the direction only, so they
// serve a pass over any number of groups.
struct PlanPass {
    int n = -1;
    size_t i = 0;
};

PlanPass find_pass(int r, int m, bool pair) {
    for (int t = 1; t <= 256; ++t) {
        const int n = r * m * (pair ? r : 1) * t;
        const std::vector<int> radices = row_schedule(n);
        int span = 1;
        for (size_t i = 0; i < radices.size(); span *= radices[i], ++i) {
            if (i == 0 || span != m || radices[i] != r) continue;
            if (pair && (i + 1 >= radices.size() || radices[i + 1] != r)) continue;
            return {n, i};
        }
    }
    return {};
}

// Tables for any radix and span, laid out like the plan's.
template <class T>
struct OwnTables {
    std::vector<T> tw, tw24, root_cos, root_sin;

    OwnTables(int r, int m, bool inverse) {
        const long double sign = inverse ? 1.0L : -1.0L;
        for (int q = 1; q < r; ++q) {
            std::vector<tonvik::testing::cld> w(m);
            for (int k = 0; k < m; ++k) w[k] = tonvik::testing::unit_root(sign, int64_t{q} * k, int64_t{r} * m);
            for (int k = 0; k < m; ++k) tw.insert(tw.end(), 2, static_cast<T>(w[k].real()));
            for (int k = 0; k < m; ++k) tw.insert(tw.end(), 2, static_cast<T>(w[k].imag()));
            for (int k = 0; k < m; ++k) {
                tw24.push_back(static_cast<T>(w[k].real()));
                tw24.push_back(static_cast<T>(w[k].imag()));
            }
        }
        tw24.push_back(T(0));  // the plan's pad: cmul_at reads one value past the last sine
        for (int j = 0; j < r; ++j) {
            const auto w = tonvik::testing::unit_root(sign, j, r);
            root_cos.push_back(static_cast<T>(w.real()));
            root_sin.push_back(static_cast<T>(w.imag()));
        }
    }
    Blocks<T> blocks() const { return {tw.data(), tw24.data(), root_cos.data(), root_sin.data()}; }
};

// The vector pass of radix r, with the arguments the sequencer gives it.
template <class T, class Range = tonvik::cpu_engine::WholePass>
void simd_pass(int r, const T* src, T* dst, int n, int m, Blocks<T> b, bool inverse, T sc, Range range = {}) {
    using namespace tonvik::cpu_engine;
    switch (r) {
        case 2: rpass2(src, dst, n, m, b.tw24, sc, range); break;
        case 3: rpass3(src, dst, n, m, b.tw24, inverse, sc, range); break;
        case 4: rpass4(src, dst, n, m, b.tw24, direction_mask<T>(inverse), sc, range); break;
        case 5: rpass5(src, dst, n, m, b.tw24, inverse, sc, range); break;
        case 7: rpass7(src, dst, n, m, b.tw24, inverse, sc, range); break;
        default: FAIL() << "no vector pass of radix " << r;
    }
}

template <class T>
void tail_pass(int r, const T* src, T* dst, int n, int m, Blocks<T> b, T sc, int k0) {
    tonvik::cpu_engine::rpass_odd_tail(src, dst, n, r, m, b.tw, b.root_cos, b.root_sin, sc, k0);
}

// Calls f(index of a point) for the columns [k0, k1) of every destination group.
template <class F>
void for_columns(int n, int r, int m, int k0, int k1, F f) {
    for (int g = 0; g < n / (r * m); ++g)
        for (int q = 0; q < r; ++q)
            for (int k = k0; k < k1; ++k) f(static_cast<size_t>(g) * r * m + q * m + k);
}

// Max |got - want| over those columns, relative to max |want| there; a NaN
// anywhere gives infinity (std::max would drop it).
template <class T>
double column_error(const std::vector<T>& got, const std::vector<T>& want, int n, int r, int m, int k0, int k1) {
    double err = 0, ref = 0;
    bool nan = false;
    for_columns(n, r, m, k0, k1, [&](size_t j) {
        const std::complex<double> g(got[2 * j], got[2 * j + 1]), w(want[2 * j], want[2 * j + 1]);
        const double e = std::abs(g - w);
        nan = nan || std::isnan(e);
        err = std::max(err, e);
        ref = std::max(ref, std::abs(w));
    });
    if (nan) return INFINITY;
    return ref > 0 ? err / ref : err;
}

template <class T>
double row_error(const std::vector<T>& got, const std::vector<T>& want) {
    const int n = static_cast<int>(got.size() / 2);
    return column_error(got, want, n, 1, n, 0, n);
}

// Values in those columns that no longer hold the sentinel.
template <class T>
int touched(const std::vector<T>& dst, int n, int r, int m, int k0, int k1) {
    int count = 0;
    for_columns(n, r, m, k0, k1, [&](size_t j) {
        count += (dst[2 * j] != T(kSentinel)) + (dst[2 * j + 1] != T(kSentinel));
    });
    return count;
}

template <class T>
int touched(const std::vector<T>& dst) {
    return static_cast<int>(std::count_if(dst.begin(), dst.end(), [](T v) { return v != T(kSentinel); }));
}

template <class... A>
std::string cat(const A&... a) {
    std::ostringstream s;
    (s << ... << a);
    return s.str();
}

std::string label(bool dbl, bool inverse, double sc) {
    return cat(dbl ? "double" : "float", inverse ? "_inv" : "_fwd", sc == 1.0 ? "_sc1" : "_sc05");
}

// ------------------------------------------------------- single-radix passes

struct PassCase {
    int r, m, groups;
};

using PassParam = std::tuple<PassCase, bool, bool, double>;  // case, double?, inverse, sc

class TwiddledPass : public ::testing::TestWithParam<PassParam> {
  protected:
    template <class T>
    void check(const PassCase& c, bool inverse, T sc) {
        const PlanPass at = find_pass(c.r, c.m, false);
        ASSERT_GT(at.n, 0) << "no schedule has a pass of radix " << c.r << " at span " << c.m;
        const Blocks<T> b = plan_blocks(deref(row_plan<T>(at.n, inverse)), at.i);
        const int r = c.r, m = c.m, n = r * m * c.groups, cols = m - m % cvec<T>::slots;
        const auto src = random_row<T>(n, 7919u * r + 31u * m + c.groups);
        std::vector<T> want(2 * n);
        reference_pass(src.data(), want.data(), n, r, m, inverse, sc);

        // The vector pass alone: its column blocks, and nothing of the rest.
        std::vector<T> dst(2 * n, T(kSentinel));
        simd_pass(r, src.data(), dst.data(), n, m, b, inverse, sc);
        EXPECT_LE(column_error(dst, want, n, r, m, 0, cols), kTol<T>);
        EXPECT_EQ(touched(dst, n, r, m, cols, m), 0);
        const std::vector<T> blocks_only = dst;

        // The tail alone: the leftover columns, and nothing of the rest ...
        std::vector<T> tail(2 * n, T(kSentinel));
        tail_pass(r, src.data(), tail.data(), n, m, b, sc, cols);
        EXPECT_LE(column_error(tail, want, n, r, m, cols, m), kTol<T>);
        EXPECT_EQ(touched(tail, n, r, m, 0, cols), 0);

        // ... so the two together are the whole pass.
        tail_pass(r, src.data(), dst.data(), n, m, b, sc, cols);
        EXPECT_LE(row_error(dst, want), kTol<T>);

        // From column 0 the tail does the whole pass by itself.
        std::vector<T> whole(2 * n, T(kSentinel));
        tail_pass(r, src.data(), whole.data(), n, m, b, sc, 0);
        EXPECT_LE(row_error(whole, want), kTol<T>);

        // Ending on an overlapping block, a span of a block or more is the
        // whole pass, the block columns with the plain vector pass's bits.
        if (m < cvec<T>::slots) return;
        std::vector<T> over(2 * n, T(kSentinel));
        simd_pass(r, src.data(), over.data(), n, m, b, inverse, sc, tonvik::cpu_engine::OverlapPass{});
        EXPECT_LE(row_error(over, want), kTol<T>);
#if !defined(TONVIK_SIMD_SCALAR)  // one-lane registers leave fusing to the compiler, per instance
        for_columns(n, r, m, 0, cols, [&](size_t j) {
            ASSERT_EQ(over[2 * j], blocks_only[2 * j]) << "at " << j;
            ASSERT_EQ(over[2 * j + 1], blocks_only[2 * j + 1]) << "at " << j;
        });
#endif
    }
};

std::string pass_name(const ::testing::TestParamInfo<PassParam>& info) {
    const auto& [c, dbl, inverse, sc] = info.param;
    return cat("r", c.r, "_m", c.m, "_G", c.groups, "_", label(dbl, inverse, sc));
}

TEST_P(TwiddledPass, MatchesReference) {
    const auto& [c, dbl, inverse, sc] = GetParam();
    if (dbl) check<double>(c, inverse, sc);
    else check<float>(c, inverse, static_cast<float>(sc));
}

INSTANTIATE_TEST_SUITE_P(
    Twiddled, TwiddledPass,
    ::testing::Combine(
        ::testing::Values(
            // Radix 2: span 4 after a first radix 4, odd spans as the last pass.
            PassCase{2, 4, 1}, PassCase{2, 4, 3}, PassCase{2, 4, 500}, PassCase{2, 5, 1}, PassCase{2, 5, 3},
            PassCase{2, 9, 4}, PassCase{2, 11, 1}, PassCase{2, 13, 2}, PassCase{2, 25, 1}, PassCase{2, 27, 2},
            // Radix 3: spans below, at and above both column blocks.
            PassCase{3, 2, 5}, PassCase{3, 3, 4}, PassCase{3, 4, 1}, PassCase{3, 5, 2}, PassCase{3, 8, 2},
            PassCase{3, 11, 35}, PassCase{3, 13, 3}, PassCase{3, 25, 7}, PassCase{3, 256, 5},
            // Radix 4: power-of-two spans only.
            PassCase{4, 4, 1}, PassCase{4, 4, 6}, PassCase{4, 8, 2}, PassCase{4, 16, 3}, PassCase{4, 64, 12},
            // Radix 5.
            PassCase{5, 5, 1}, PassCase{5, 5, 4}, PassCase{5, 7, 2}, PassCase{5, 9, 3}, PassCase{5, 12, 2},
            PassCase{5, 16, 1}, PassCase{5, 33, 7}, PassCase{5, 117, 5},
            // Radix 7.
            PassCase{7, 7, 1}, PassCase{7, 7, 3}, PassCase{7, 9, 2}, PassCase{7, 16, 2}, PassCase{7, 25, 2},
            PassCase{7, 75, 1}, PassCase{7, 165, 3}),
        ::testing::Bool(), ::testing::Bool(), ::testing::Values(1.0, 0.5)),
    pass_name);

// ------------------------------------------------- spans below a column block

// No plan has a later pass at span 1, nor float spans 2 and 3 for most radices:
// tables of the plan's layout stand in. The vector pass must leave dst alone
// and the tail from column 0 must do the whole pass.
using NarrowParam = std::tuple<int, bool>;  // radix, double?

class TwiddledNarrow : public ::testing::TestWithParam<NarrowParam> {
  protected:
    template <class T>
    void check(int r) {
        for (int m = 1; m < cvec<T>::slots; ++m)
            for (bool inverse : {false, true}) {
                SCOPED_TRACE(cat("m ", m, inverse ? " inverse" : " forward"));
                const int n = r * m * 3;
                const OwnTables<T> tables(r, m, inverse);
                const auto src = random_row<T>(n, 101u * r + m);
                std::vector<T> want(2 * n), dst(2 * n, T(kSentinel));
                reference_pass(src.data(), want.data(), n, r, m, inverse, 0.5L);
                simd_pass(r, src.data(), dst.data(), n, m, tables.blocks(), inverse, T(0.5));
                EXPECT_EQ(touched(dst), 0);
                tail_pass(r, src.data(), dst.data(), n, m, tables.blocks(), T(0.5), 0);
                EXPECT_LE(row_error(dst, want), kTol<T>);
            }
    }
};

std::string narrow_name(const ::testing::TestParamInfo<NarrowParam>& info) {
    const auto& [r, dbl] = info.param;
    return cat("r", r, dbl ? "_double" : "_float");
}

TEST_P(TwiddledNarrow, TailDoesWholePass) {
    const auto& [r, dbl] = GetParam();
    if (dbl) check<double>(r);
    else check<float>(r);
}

INSTANTIATE_TEST_SUITE_P(Twiddled, TwiddledNarrow,
                         ::testing::Combine(::testing::Values(2, 3, 4, 5, 7), ::testing::Bool()),
                         narrow_name);

// --------------------------------------------------------- fused radix 16

struct Pass16Case {
    int m, groups;
};

using Pass16Param = std::tuple<Pass16Case, bool, bool, double>;  // case, double?, inverse, sc

class TwiddledPass16 : public ::testing::TestWithParam<Pass16Param> {
  protected:
    template <class T>
    void check(const Pass16Case& c, bool inverse, T sc) {
        const PlanPass at = find_pass(4, c.m, true);
        ASSERT_GT(at.n, 0) << "no schedule has two radix-4 passes from span " << c.m;
        const auto plan_table = row_plan<T>(at.n, inverse);
        const RowPlan<T>& plan = *plan_table;
        const T* tw_a = plan.tw24.data() + plan.tw24_offset[at.i];
        const T* tw_b = plan.tw24.data() + plan.tw24_offset[at.i + 1];
        const auto mask = direction_mask<T>(inverse);
        const int m = c.m, n = 16 * m * c.groups;
        const auto src = random_row<T>(n, 613u * m + c.groups);

        std::vector<T> mid(2 * n), want(2 * n);
        reference_pass(src.data(), mid.data(), n, 4, m, inverse);
        reference_pass(mid.data(), want.data(), n, 4, 4 * m, inverse, sc);

        std::vector<T> got(2 * n, T(kSentinel));
        tonvik::cpu_engine::rpass16(src.data(), got.data(), n, m, tw_a, tw_b, mask, sc);
        EXPECT_LE(row_error(got, want), kTol<T>);

        // With n and m as constants where row_fft takes them so (n 64, 128,
        // 512, 2048 here): the same bits.
        std::vector<T> fixed(2 * n, T(kSentinel));
        tonvik::cpu_engine::with_fixed_span(n, m, [&](auto nn, auto mm) {
            tonvik::cpu_engine::rpass16(src.data(), fixed.data(), nn, mm, tw_a, tw_b, mask, sc);
        });
        EXPECT_EQ(fixed, got);

        // The same two steps one sweep each.
        std::vector<T> step(2 * n, T(kSentinel)), two(2 * n, T(kSentinel));
        tonvik::cpu_engine::rpass4(src.data(), step.data(), n, m, tw_a, mask, T(1));
        tonvik::cpu_engine::rpass4(step.data(), two.data(), n, 4 * m, tw_b, mask, sc);
        EXPECT_LE(row_error(got, two), kTol<T>);

        // One radix-16 step from a table of its twiddles (long double, the
        // plan's layout): against the reference of the whole 16-point step,
        // with n and m as constants, and over ranges that tile the pass.
        {
            constexpr int B = cvec<T>::slots;
            std::vector<T> r16;
            for (int c0 = 0; c0 < m; c0 += B)
                for (int q = 1; q < 16; ++q)
                    for (int col = c0; col < c0 + B; ++col) {
                        const auto w = tonvik::testing::unit_root(inverse ? 1.0L : -1.0L, int64_t{q} * col, 16 * m);
                        r16.push_back(static_cast<T>(w.real()));
                        r16.push_back(static_cast<T>(w.imag()));
                    }
            r16.push_back(T(0));
            std::vector<T> want16(2 * n);
            reference_pass(src.data(), want16.data(), n, 16, m, inverse, sc);
            std::vector<T> radix(2 * n, T(kSentinel));
            tonvik::cpu_engine::rpass16_radix(src.data(), radix.data(), n, m, r16.data(), inverse, sc);
            EXPECT_LE(row_error(radix, want16), kTol<T>) << "radix 16";
            EXPECT_LE(row_error(radix, want), kTol<T>) << "radix 16 against two radix-4 steps";
            std::vector<T> fixed16(2 * n, T(kSentinel));
            tonvik::cpu_engine::with_fixed_span(n, m, [&](auto nn, auto mm) {
                tonvik::cpu_engine::rpass16_radix(src.data(), fixed16.data(), nn, mm, r16.data(), inverse, sc);
            });
            EXPECT_EQ(fixed16, radix) << "radix 16, fixed spans";
            const auto units = tonvik::cpu_engine::twiddled::pass_units<T>(16, n, m);
            for (std::ptrdiff_t parts : {2, 3, 7}) {
                std::vector<T> ranged(2 * n, T(kSentinel));
                for (std::ptrdiff_t p = 0; p < parts; ++p)
                    tonvik::cpu_engine::rpass16_radix(src.data(), ranged.data(), n, m, r16.data(), inverse, sc,
                                                      tonvik::cpu_engine::PassRange{units * p / parts,
                                                                                    units * (p + 1) / parts});
                EXPECT_EQ(ranged, radix) << "radix 16 in " << parts << " ranges";
            }
            // The plan's own table where it has one at this span.
            if (plan.r16_offset[at.i] != tonvik::cpu_engine::kNoTable) {
                std::vector<T> planned(2 * n, T(kSentinel));
                tonvik::cpu_engine::rpass16_radix(src.data(), planned.data(), n, m,
                                                  plan.r16.data() + plan.r16_offset[at.i], inverse, sc);
                EXPECT_LE(row_error(planned, want16), kTol<T>) << "radix 16, plan table of row " << at.n;
            }
        }

        // A long row's plan packs both steps' tables for the spans it runs
        // the pass at: the same bits from them, over the whole pass and in ranges.
        for (int len : {16384, 32768, 65536}) {
            const auto long_table = row_plan<T>(len, inverse);
            const RowPlan<T>& lp = *long_table;
            size_t span = 1, i = 0;
            while (i < lp.radices.size() && span < size_t(m)) span *= lp.radices[i++];
            if (span != size_t(m) || i >= lp.tw16_offset.size() || lp.tw16_offset[i] == tonvik::cpu_engine::kNoTable)
                continue;
            const T* tw16 = lp.tw16.data() + lp.tw16_offset[i];
            std::vector<T> packed(2 * n, T(kSentinel));
            tonvik::cpu_engine::rpass16_packed(src.data(), packed.data(), n, m, tw16, mask, sc);
            EXPECT_LE(row_error(packed, want), kTol<T>) << "packed, from row " << len;
            const auto units = tonvik::cpu_engine::twiddled::pass_units<T>(16, n, m);
            std::vector<T> ranged(2 * n, T(kSentinel));
            for (std::ptrdiff_t p = 0; p < 3; ++p)
                tonvik::cpu_engine::rpass16_packed(src.data(), ranged.data(), n, m, tw16, mask, sc,
                                                   tonvik::cpu_engine::PassRange{units * p / 3, units * (p + 1) / 3});
            EXPECT_EQ(ranged, packed) << "packed in ranges, from row " << len;
#if !defined(TONVIK_SIMD_SCALAR)  // one-lane registers leave fusing to the compiler, per instance
            std::vector<T> plain(2 * n, T(kSentinel));
            tonvik::cpu_engine::rpass16(src.data(), plain.data(), n, m, lp.tw24.data() + lp.tw24_offset[i],
                                        lp.tw24.data() + lp.tw24_offset[i + 1], mask, sc);
            EXPECT_EQ(packed, plain) << "packed against interleaved tables, from row " << len;
#endif
        }
    }
};

std::string pass16_name(const ::testing::TestParamInfo<Pass16Param>& info) {
    const auto& [c, dbl, inverse, sc] = info.param;
    return cat("m", c.m, "_G", c.groups, "_", label(dbl, inverse, sc));
}

TEST_P(TwiddledPass16, EqualsTwoRadix4Steps) {
    const auto& [c, dbl, inverse, sc] = GetParam();
    if (dbl) check<double>(c, inverse, sc);
    else check<float>(c, inverse, static_cast<float>(sc));
}

// Spans 256 and 512 put the output rows a multiple of 4 KiB apart (double at
// both, float at 512), where the stores go through a staging buffer. Rows of
// 2^14 to 2^16 points run the pass at spans 4, 8, 16, 64, 128 and 256 from
// packed tables.
INSTANTIATE_TEST_SUITE_P(
    Twiddled, TwiddledPass16,
    ::testing::Combine(::testing::Values(Pass16Case{4, 1}, Pass16Case{4, 3}, Pass16Case{8, 1}, Pass16Case{8, 5},
                                         Pass16Case{16, 4}, Pass16Case{32, 1}, Pass16Case{64, 4},
                                         Pass16Case{128, 1}, Pass16Case{256, 2}, Pass16Case{512, 1}),
                       ::testing::Bool(), ::testing::Bool(), ::testing::Values(1.0, 0.5)),
    pass16_name);

// ------------------------------------------------ scalar pass, any radix

struct TailShape {
    int m, groups, k0;
    double sc;
};

using TailParam = std::tuple<int, TailShape, bool, bool>;  // radix, shape, double?, inverse

class TwiddledTail : public ::testing::TestWithParam<TailParam> {
  protected:
    template <class T>
    void check(int r, const TailShape& s, bool inverse) {
        const OwnTables<T> tables(r, s.m, inverse);
        const int n = r * s.m * s.groups;
        const auto src = random_row<T>(n, 37u * r + s.m);
        std::vector<T> want(2 * n), dst(2 * n, T(kSentinel));
        reference_pass(src.data(), want.data(), n, r, s.m, inverse, s.sc);
        tail_pass(r, src.data(), dst.data(), n, s.m, tables.blocks(), T(s.sc), s.k0);
        EXPECT_LE(column_error(dst, want, n, r, s.m, s.k0, s.m), kTol<T>);
        EXPECT_EQ(touched(dst, n, r, s.m, 0, s.k0), 0);
    }
};

std::string tail_name(const ::testing::TestParamInfo<TailParam>& info) {
    const auto& [r, s, dbl, inverse] = info.param;
    return cat("r", r, "_m", s.m, "_G", s.groups, "_k", s.k0, "_", label(dbl, inverse, s.sc));
}

TEST_P(TwiddledTail, MatchesReference) {
    const auto& [r, s, dbl, inverse] = GetParam();
    if (dbl) check<double>(r, s, inverse);
    else check<float>(r, s, inverse);
}

INSTANTIATE_TEST_SUITE_P(
    Twiddled, TwiddledTail,
    ::testing::Combine(::testing::Range(1, 17),
                       ::testing::Values(TailShape{1, 2, 0, 0.5}, TailShape{3, 1, 0, 1.0}, TailShape{5, 3, 4, 0.5},
                                         TailShape{6, 2, 5, 1.0}, TailShape{7, 2, 4, 0.5}),
                       ::testing::Bool(), ::testing::Bool()),
    tail_name);

// Degenerate geometry writes nothing (and reads no table it lacks).
TEST(TwiddledEdges, NothingToDo) {
    using namespace tonvik::cpu_engine;
    const OwnTables<double> t(3, 4, false);
    const double* none = nullptr;
    const auto src = random_row<double>(64, 5);
    auto writes = [&](auto pass) {
        std::vector<double> dst(128, kSentinel);
        pass(src.data(), dst.data());
        return touched(dst);
    };
    const auto mask = direction_mask<double>(false);
    // No whole group: n below r m, or below 16 m.
    EXPECT_EQ(writes([&](auto s, auto d) { rpass3(s, d, 11, 4, t.tw24.data(), false, 1.0); }), 0);
    EXPECT_EQ(writes([&](auto s, auto d) { rpass16(s, d, 32, 4, t.tw24.data(), t.tw24.data(), mask, 1.0); }), 0);
    EXPECT_EQ(writes([&](auto s, auto d) { rpass16_radix(s, d, 32, 4, t.tw24.data(), false, 1.0); }), 0);
    EXPECT_EQ(writes([&](auto s, auto d) {
                  rpass_odd_tail(s, d, 11, 3, 4, t.tw.data(), t.root_cos.data(), t.root_sin.data(), 1.0, 0);
              }),
              0);
    // First column at the span; radix outside 1 .. 16; empty span.
    EXPECT_EQ(writes([&](auto s, auto d) {
                  rpass_odd_tail(s, d, 12, 3, 4, t.tw.data(), t.root_cos.data(), t.root_sin.data(), 1.0, 4);
              }),
              0);
    EXPECT_EQ(writes([&](auto s, auto d) { rpass_odd_tail(s, d, 12, 0, 4, none, none, none, 1.0, 0); }), 0);
    EXPECT_EQ(writes([&](auto s, auto d) { rpass_odd_tail(s, d, 34, 17, 2, none, none, none, 1.0, 0); }), 0);
    EXPECT_EQ(writes([&](auto s, auto d) { rpass_odd_tail(s, d, 12, 3, 0, none, none, none, 1.0, 0); }), 0);
}

}  // namespace
