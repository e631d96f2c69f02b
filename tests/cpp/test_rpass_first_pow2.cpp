// Power-of-two first passes against the long-double Stockham reference: a
// first pass of radix R is reference_pass(R, m = 1), a fused one the first
// two passes of the plan, on the row after its multipliers.
#include <gtest/gtest.h>

#include "table_ref.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cpu_engine/row_plan.h"
#include "cpu_engine/rpass_first_pow2.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu_engine;
using tonvik::testing::cld;
using tonvik::testing::random_row;
using tonvik::testing::reference_pass;
using ld = long double;

enum class Mul { none, lanes, complex, im_only };
constexpr Mul all_muls[] = {Mul::none, Mul::lanes, Mul::complex, Mul::im_only};

const char* mul_name(Mul m) {
    switch (m) {
        case Mul::none: return "none";
        case Mul::lanes: return "lanes";
        case Mul::complex: return "complex";
        default: return "im_only";
    }
}

template <class T>
double tolerance() {
    return std::is_same_v<T, double> ? 1e-14 : 2e-6;
}

template <class T>
constexpr T nan_v = std::numeric_limits<T>::quiet_NaN();

constexpr int guard = 64;  // values past the row that no pass may touch

// Multiplier arrays for a mode. Values that must never be read are NaN, so
// reading one poisons the output.
template <class T>
struct Multipliers {
    std::vector<T> mul, mul_im;
    const T* mul_ptr() const { return mul.empty() ? nullptr : mul.data(); }
    const T* im_ptr() const { return mul_im.empty() ? nullptr : mul_im.data(); }
};

template <class T>
Multipliers<T> make_multipliers(Mul mode, int n, uint64_t seed) {
    Multipliers<T> f;
    if (mode == Mul::lanes) f.mul = random_row<T>(n, seed);
    if (mode == Mul::complex) {
        f.mul = random_row<T>(n, seed);
        f.mul_im = random_row<T>(n, seed + 1);
        for (int e = 0; e < n; ++e) f.mul[2 * e + 1] = f.mul_im[2 * e + 1] = nan_v<T>;
    }
    if (mode == Mul::im_only) f.mul_im.assign(2 * size_t(n), nan_v<T>);
    return f;
}

// The transform input after the multipliers, exactly.
template <class T>
std::vector<ld> premultiplied(const std::vector<T>& x, const Multipliers<T>& f, Mul mode) {
    std::vector<ld> y(x.begin(), x.end());
    if (mode == Mul::lanes)
        for (size_t i = 0; i < y.size(); ++i) y[i] *= f.mul[i];
    if (mode == Mul::complex)
        for (size_t e = 0; 2 * e < y.size(); ++e) {
            const cld z = cld(x[2 * e], x[2 * e + 1]) * cld(f.mul[2 * e], f.mul_im[2 * e]);
            y[2 * e] = z.real();
            y[2 * e + 1] = z.imag();
        }
    return y;
}

// Spans covered by the first pass of each radix in the plan's schedule.
int first_pass_radices(int radix) { return radix >= 16 ? 2 : 1; }

template <class T>
const T* pass1_tw(int radix, int n, bool inverse) {
    const auto plan_table = row_plan<T>(n, inverse);
    const RowPlan<T>& plan = *plan_table;
    EXPECT_GE(plan.radices.size(), 2u);
    EXPECT_EQ(plan.radices[0], radix == 32 ? 8 : 4) << "n = " << n;
    EXPECT_EQ(plan.radices[1], 4) << "n = " << n;
    return plan.tw.data() + plan.tw_offset[1];
}

// The pass under test; out must hold 2n + guard values.
template <class T>
void run_pass(int radix, const T* in, T* out, int n, bool inverse, T scale, const T* mul, const T* mul_im) {
    switch (radix) {
        case 2: rpass2_first(in, out, n); break;
        case 4: rpass4_first(in, out, n, inverse, mul, mul_im); break;
        case 8: rpass8_first(in, out, n, inverse, mul, mul_im); break;
        case 16: rpass16_first(in, out, n, pass1_tw<T>(16, n, inverse), inverse, scale, mul, mul_im); break;
        case 32: rpass32_first(in, out, n, pass1_tw<T>(32, n, inverse), inverse, scale, mul, mul_im); break;
    }
}

// What the pass should produce from x (already multiplied), in long double.
std::vector<ld> expected(int radix, const std::vector<ld>& x, int n, bool inverse, ld scale) {
    std::vector<ld> y(x.size());
    if (radix <= 8) {
        reference_pass(x.data(), y.data(), n, radix, 1, inverse);
    } else {
        std::vector<ld> t(x.size());
        const int r1 = radix / 4;
        reference_pass(x.data(), t.data(), n, r1, 1, inverse);
        reference_pass(t.data(), y.data(), n, 4, r1, inverse, scale);
    }
    return y;
}

// Max abs error relative to the max abs of the reference.
template <class T>
double max_rel_error(const T* got, const std::vector<ld>& want) {
    ld err = 0, top = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::fabs(got[i] - want[i]));
        top = std::max(top, std::fabs(want[i]));
        if (std::isnan(got[i])) return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(err / (top > 0 ? top : 1));
}

template <class T>
bool bits_equal(const T* a, const T* b, size_t count) {
    return std::memcmp(a, b, count * sizeof(T)) == 0;
}

// Runs the pass into a NaN-filled buffer and checks what every pass owes:
// input unchanged, nothing written past the row.
template <class T>
std::vector<T> checked_run(int radix, const std::vector<T>& x, int n, bool inverse, T scale,
                           const Multipliers<T>& f) {
    const std::vector<T> before = x;
    std::vector<T> out(2 * size_t(n) + guard, nan_v<T>);
    run_pass(radix, x.data(), out.data(), n, inverse, scale, f.mul_ptr(), f.im_ptr());
    EXPECT_TRUE(bits_equal(x.data(), before.data(), x.size())) << "input row changed";
    EXPECT_TRUE(std::all_of(out.begin() + 2 * n, out.end(), [](T v) { return std::isnan(v); }))
        << "wrote past the row";
    return out;
}

struct Case {
    int radix, n;
};

std::string case_label(Case c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "r%d_n%d", c.radix, c.n);
    return buf;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return case_label(info.param); }

class FirstPow2Pass : public ::testing::TestWithParam<Case> {
protected:
    template <class T>
    void check() {
        const auto [radix, n] = GetParam();
        const bool fused = radix >= 16;
        for (bool inverse : {false, true})
            for (Mul mode : all_muls) {
                if (radix == 2 && mode != Mul::none) continue;  // radix 2 takes no multipliers
                SCOPED_TRACE(std::string(std::is_same_v<T, double> ? "double" : "float") +
                             (inverse ? " inverse" : " forward") + " mul=" + mul_name(mode));
                const auto x = random_row<T>(n, 1000 + n);
                const auto f = make_multipliers<T>(mode, n, 77 + n);
                const auto xm = premultiplied(x, f, mode);
                const auto out = checked_run<T>(radix, x, n, inverse, T(1), f);
                EXPECT_LE(max_rel_error(out.data(), expected(radix, xm, n, inverse, 1)), tolerance<T>());
                if (!fused) continue;
                // Only the fused passes scale; 0.5 is exact, so the outputs differ by exactly that.
                const auto half = checked_run<T>(radix, x, n, inverse, T(0.5), f);
                EXPECT_LE(max_rel_error(half.data(), expected(radix, xm, n, inverse, 0.5L)), tolerance<T>());
                std::vector<T> halved(out.begin(), out.begin() + 2 * n);
                for (T& v : halved) v *= T(0.5);
                EXPECT_TRUE(bits_equal(half.data(), halved.data(), halved.size()));
            }
    }
};

TEST_P(FirstPow2Pass, MatchesReferenceDouble) { check<double>(); }
TEST_P(FirstPow2Pass, MatchesReferenceFloat) { check<float>(); }

// Column counts m = n / R: below, at and off the block sizes 2 and 4, and large.
INSTANTIATE_TEST_SUITE_P(
    FirstPow2, FirstPow2Pass,
    ::testing::Values(Case{2, 2}, Case{2, 6}, Case{2, 22}, Case{2, 1000},                                 //
                      Case{4, 4}, Case{4, 8}, Case{4, 12}, Case{4, 20}, Case{4, 28}, Case{4, 60},        //
                      Case{4, 64}, Case{4, 144}, Case{4, 768}, Case{4, 1024}, Case{4, 4100},            //
                      Case{8, 8}, Case{8, 24}, Case{8, 40}, Case{8, 88}, Case{8, 1000},                  //
                      Case{8, 32}, Case{8, 96}, Case{8, 128}, Case{8, 384}, Case{8, 2048}, Case{8, 8192},  //
                      Case{16, 16}, Case{16, 48}, Case{16, 80}, Case{16, 112}, Case{16, 176}, Case{16, 192},
                      Case{16, 256}, Case{16, 320}, Case{16, 4096},  //
                      Case{32, 128}, Case{32, 384}, Case{32, 512}, Case{32, 640}, Case{32, 2048}, Case{32, 8192}),
    case_name);

// A row whose columns all hold the same points (and the same multipliers):
// every column's output must be the same, whether it went through a vector
// block or the column path. Not bit for bit: the compiler may fuse a product
// into the following sum differently in the two paths.
template <class T>
void check_columns_alike(int radix, int m) {
    const int n = radix * m;
    const auto col = random_row<T>(radix, 5);
    const auto fcol = random_row<T>(radix, 6), fcol_im = random_row<T>(radix, 7);
    std::vector<T> x(2 * size_t(n));
    for (int c = 0; c < m; ++c)
        for (int r = 0; r < radix; ++r) {
            const size_t e = c + size_t(m) * r;
            x[2 * e] = col[2 * r];
            x[2 * e + 1] = col[2 * r + 1];
        }
    for (Mul mode : {Mul::none, Mul::lanes, Mul::complex})
        for (bool inverse : {false, true}) {
            SCOPED_TRACE(std::string(mul_name(mode)) + (inverse ? " inverse" : " forward"));
            Multipliers<T> f;
            if (mode != Mul::none) {
                f.mul.resize(x.size());
                if (mode == Mul::complex) f.mul_im.resize(x.size());
                for (int c = 0; c < m; ++c)
                    for (int r = 0; r < radix; ++r) {
                        const size_t e = c + size_t(m) * r;
                        f.mul[2 * e] = fcol[2 * r];
                        f.mul[2 * e + 1] = fcol[2 * r + 1];
                        if (mode == Mul::complex) f.mul_im[2 * e] = f.mul_im[2 * e + 1] = fcol_im[2 * r];
                    }
            }
            const auto out = checked_run<T>(radix, x, n, inverse, T(0.75), f);
            const std::vector<ld> first(out.begin(), out.begin() + 2 * radix);
            for (int c = 1; c < m; ++c)
                EXPECT_LE(max_rel_error(out.data() + 2 * size_t(radix) * c, first), tolerance<T>())
                    << "column " << c << " of " << m;
        }
}

TEST(FirstPow2Tail, LeftoverColumnsMatchVectorColumns) {
    for (int m : {3, 5, 7, 9}) {
        SCOPED_TRACE("m = " + std::to_string(m));
        check_columns_alike<double>(4, m);
        check_columns_alike<float>(4, m);
        check_columns_alike<double>(8, m);
        check_columns_alike<float>(8, m);
        check_columns_alike<double>(16, m);
        check_columns_alike<float>(16, m);
    }
}

// The column routine writes its own four points and nothing else.
template <class T>
void check_scalar_column() {
    const int m = 5, n = 4 * m;
    const auto x = random_row<T>(n, 11);
    const auto f = make_multipliers<T>(Mul::complex, n, 12);
    for (bool inverse : {false, true}) {
        const auto want = expected(4, premultiplied(x, f, Mul::complex), n, inverse, 1);
        for (int c = 0; c < m; ++c) {
            std::vector<T> out(2 * size_t(n), nan_v<T>);
            rpass4_first_scalar(x.data(), f.mul_ptr(), f.im_ptr(), out.data(), c, m, inverse ? T(1) : T(-1));
            const std::vector<ld> col(want.begin() + 8 * c, want.begin() + 8 * c + 8);
            EXPECT_LE(max_rel_error(out.data() + 8 * c, col), tolerance<T>()) << "column " << c;
            for (int i = 0; i < 2 * n; ++i) {
                if (i / 8 != c) {
                    EXPECT_TRUE(std::isnan(out[i])) << "column " << c << " wrote position " << i;
                }
            }
        }
    }
}

TEST(FirstPow2Tail, ScalarColumnWritesOnlyItsColumn) {
    check_scalar_column<double>();
    check_scalar_column<float>();
}

// mul all ones alone, and with mul_im all zeros, leave the row as it is.
template <class T>
void check_unit_multipliers(int radix, int n) {
    const auto x = random_row<T>(n, 21);
    Multipliers<T> none, ones, unit;
    ones.mul.assign(x.size(), T(1));
    unit.mul.assign(x.size(), T(1));
    unit.mul_im.assign(x.size(), T(0));
    for (bool inverse : {false, true}) {
        const auto plain = checked_run<T>(radix, x, n, inverse, T(1), none);
        EXPECT_TRUE(bits_equal(checked_run<T>(radix, x, n, inverse, T(1), ones).data(), plain.data(), 2 * size_t(n)));
        EXPECT_TRUE(bits_equal(checked_run<T>(radix, x, n, inverse, T(1), unit).data(), plain.data(), 2 * size_t(n)));
    }
}

TEST(FirstPow2Multipliers, UnitMultipliersChangeNothing) {
    for (Case c : {Case{4, 20}, Case{8, 96}, Case{16, 48}, Case{32, 512}}) {
        SCOPED_TRACE(case_label(c));
        check_unit_multipliers<double>(c.radix, c.n);
        check_unit_multipliers<float>(c.radix, c.n);
    }
}

// The first pass followed by the plan's remaining passes (in long double) is
// the DFT; complex multipliers exp(+2 pi i q e / n) shift it by q bins.
template <class T>
void check_shifted_dft(int radix, int n, int q) {
    const auto x = random_row<T>(n, 31);
    std::vector<T> tw_c(2 * size_t(n)), tw_s(2 * size_t(n));
    for (int e = 0; e < n; ++e) {
        const cld w = tonvik::testing::unit_root(1, int64_t(q) * e, n);
        tw_c[2 * e] = tw_c[2 * e + 1] = static_cast<T>(w.real());
        tw_s[2 * e] = tw_s[2 * e + 1] = static_cast<T>(w.imag());
    }
    const Multipliers<T> f{tw_c, tw_s};
    const auto& radices = deref(row_plan<T>(n, false)).radices;
    const int done = first_pass_radices(radix);
    const auto out = checked_run<T>(radix, x, n, false, T(1), f);
    std::vector<ld> a(out.begin(), out.begin() + 2 * n), b(a.size());
    int64_t span = 1;
    for (int i = 0; i < done; ++i) span *= radices[i];
    for (size_t i = done; i < radices.size(); ++i) {
        reference_pass(a.data(), b.data(), n, radices[i], span, false);
        span *= radices[i];
        a.swap(b);
    }
    const auto plain = tonvik::testing::naive_dft(x.data(), n, false);
    std::vector<ld> want(2 * size_t(n));
    for (int k = 0; k < n; ++k) {
        const cld v = plain[(k - q + n) % n];
        want[2 * k] = v.real();
        want[2 * k + 1] = v.imag();
    }
    EXPECT_LE(max_rel_error(a.data(), want), 4 * tolerance<T>());
}

TEST(FirstPow2Multipliers, ComplexMultipliersShiftTheSpectrum) {
    for (Case c : {Case{16, 16}, Case{4, 20}, Case{4, 64}, Case{8, 128}, Case{16, 256}, Case{32, 512}}) {
        SCOPED_TRACE(case_label(c));
        check_shifted_dft<double>(c.radix, c.n, 3);
        check_shifted_dft<float>(c.radix, c.n, 5);
    }
}

TEST(FirstPow2Edges, WritesNothingBelowItsRadix) {
    std::vector<double> x = random_row<double>(16, 41), out(32, nan_v<double>);
    rpass2_first(x.data(), out.data(), 1);
    const double* tw = deref(row_plan<double>(512, false)).tw.data() + deref(row_plan<double>(512, false)).tw_offset[1];
    rpass32_first(x.data(), out.data(), 16, tw, false, 1.0, nullptr, nullptr);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isnan(v); }));
}

}  // namespace
