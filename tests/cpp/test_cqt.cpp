/*
 * Tests the constant-Q transform plan and its parts. The plan tests build CqtOctaveSource lists
 * through build_cqt_plan and check per-row supports, the views kept after a move, and the call and
 * registration checks with their messages. The half-band decimator is compared bit for bit with a
 * fixed order of fused multiply-adds. Its adjoint is compared with a long double scatter and with
 * the inner-product identity. The class-map adjoint of cqt_forward is checked against central
 * differences of a weighted magnitude loss.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threadpool.h"
#include "cpu/cqt.h"
#include "cpu/cqt_plan.h"
#include "cpu/halfband.h"

#include "fft_reference.h"

namespace {

using namespace tonvik::cpu;
using tonvik::testing::random_values;

CqtOctaveSource source(int level, int n_fft, int row_lo, const std::vector<double>& re,
                       const std::vector<double>& im, long long rows) {
    // width is the number of values per basis row. With no rows it is 0, which avoids dividing by
    // zero.
    const long long width = rows ? static_cast<long long>(re.size()) / rows : 0;
    // Fields are filled in aggregate order, with n_fft/4 in the second field.
    return {level, n_fft / 4, n_fft, row_lo, rows, width, re.data(), im.data()};
}

TEST(CqtPlan, RowSupportsComeFromTheStoredValues) {
    // n_fft 8: five columns. Row 0 all zero, row 1 imaginary only, row 2 has a
    // value that only the float plan flushes.
    const std::vector<double> re = {0, 0, 0, 0, 0,  //
                                    0, 0, 0, 0, 0,  //
                                    1e-40, 0, 2, 0, 0};
    const std::vector<double> im = {0, 0, 0, 0, 0,  //
                                    0, 3, 0, 4, 0,  //
                                    0, 0, 0, 0, 0};
    const std::vector<double> taps = {0.5, 0.25};
    const std::vector<CqtOctaveSource> list = {source(0, 8, 0, re, im, 3)};

    const CqtPlan<double> d = build_cqt_plan<double>(taps.data(), taps.size(), list);
    ASSERT_EQ(d.octaves.size(), 1u);
    const auto& od = d.octaves[0];
    EXPECT_EQ(od.rows, 3);
    // An all-zero row gets first = width (5) and last = -1. Row 1 has nonzero values in columns 1
    // and 3. In double, row 2 keeps 1e-40 in column 0 and 2 in column 2.
    EXPECT_EQ(std::vector<int>(od.first, od.first + 3), (std::vector<int>{5, 1, 0}));
    EXPECT_EQ(std::vector<int>(od.last, od.last + 3), (std::vector<int>{-1, 3, 2}));
    // Index 10 is row 2, column 0 (2*5 + 0). The double plan stores the value unchanged.
    EXPECT_EQ(od.basis_re[10], 1e-40);
    EXPECT_EQ(d.taps, taps);

    const CqtPlan<float> f = build_cqt_plan<float>(taps.data(), taps.size(), list);
    const auto& of = f.octaves[0];
    // In the float plan, 1e-40 is stored as 0, so row 2 now starts at column 2.
    EXPECT_EQ(std::vector<int>(of.first, of.first + 3), (std::vector<int>{5, 1, 2}));
    EXPECT_EQ(of.basis_re[10], 0.0f);
    // Index 8 is row 1, column 3.
    EXPECT_EQ(of.basis_im[8], 4.0f);
}

TEST(CqtPlan, ViewsSurviveAMove) {
    const std::vector<double> re(2 * 9, 1.0), im(2 * 9, 0.0);
    // Null taps with count 0, level 1, first row 3, and n_fft 16, which gives 9 columns per row.
    CqtPlan<double> a = build_cqt_plan<double>(nullptr, 0, {source(1, 16, 3, re, im, 2)});
    CqtPlan<double> b = std::move(a);
    // After the move, the octave views must point into the new plan's own storage.
    EXPECT_EQ(b.octaves[0].basis_re, b.storage[0].basis_re.data());
    EXPECT_EQ(b.octaves[0].first, b.storage[0].first.data());
    EXPECT_EQ(b.octaves[0].level, 1);
    EXPECT_EQ(b.octaves[0].row_lo, 3);
    EXPECT_TRUE(b.taps.empty());
}

TEST(CqtPlan, RefusesBasesOfAnotherWidth) {
    const std::vector<double> re(4 * 4, 1.0), im(4 * 4, 0.0);
    // n_fft 8 needs 5 columns, but 16 values over 4 rows give 4.
    EXPECT_THROW(build_cqt_plan<double>(nullptr, 0, {source(0, 8, 0, re, im, 4)}), std::invalid_argument);
    // A basis without rows addresses nothing, whatever its width.
    EXPECT_NO_THROW(build_cqt_plan<float>(nullptr, 0, {source(0, 8, 0, re, im, 0)}));
}

TEST(CqtPlan, CallChecks) {
    const std::vector<double> re(3 * 9, 1.0), im(3 * 9, 0.0);
    const CqtPlan<double> plan = build_cqt_plan<double>(nullptr, 0, {source(1, 16, 2, re, im, 3)});
    const auto& oct = plan.octaves;
    // Following the comments below: 64 taps, 2 levels, 5 bins and 10 frames. The octave covers
    // rows 2 to 4 on level 1.
    EXPECT_NO_THROW(check_cqt_call(oct, 64, 2, 5, 10));
    EXPECT_NO_THROW(check_cqt_call<double>({}, 0, 0, 0, 0));  // nothing to compute
    // The octave ends at row 2 + 3 = 5, which does not fit in 4 bins.
    EXPECT_THROW(check_cqt_call(oct, 64, 2, 4, 10), std::invalid_argument);   // rows beyond n_bins
    EXPECT_THROW(check_cqt_call(oct, 64, 1, 5, 10), std::invalid_argument);   // level outside
    EXPECT_THROW(check_cqt_call(oct, 64, 0, 5, 10), std::invalid_argument);   // no levels
    EXPECT_THROW(check_cqt_call(oct, 64, -1, 5, 10), std::invalid_argument);  // negative levels
    EXPECT_THROW(check_cqt_call(oct, 63, 2, 5, 10), std::invalid_argument);   // short taps
    EXPECT_THROW(check_cqt_call(oct, 64, 2, 5, -1), std::invalid_argument);   // negative frames
    EXPECT_THROW(check_cqt_call(oct, 64, 2, 5, std::numeric_limits<long long>::max() / 2),
                 std::invalid_argument);  // frame positions overflow
    // Each pass corrupts one field of a copy and leaves the plan itself untouched.
    for (int field = 0; field < 3; ++field) {
        auto bad = oct;
        if (field == 0) bad[0].hop = 0;
        if (field == 1) bad[0].n_fft = 0;
        if (field == 2) bad[0].row_lo = -1;
        EXPECT_THROW(check_cqt_call(bad, 64, 2, 5, 10), std::invalid_argument) << field;
    }
}

TEST(CqtPlan, RegistrationChecksNameNoBins) {
    const std::vector<double> re(3 * 9, 1.0), im(3 * 9, 0.0);
    const CqtPlan<double> plan = build_cqt_plan<double>(nullptr, 0, {source(1, 16, 2, re, im, 3)});
    auto oct = plan.octaves;
    EXPECT_NO_THROW(check_cqt_plan(oct, 64, 2));  // rows some n_bins holds
    EXPECT_THROW(check_cqt_plan(oct, 64, 1), std::invalid_argument);
    // The expected message computes row_lo + 3 in long double. The max-2 case names 2^31 as its
    // end without overflowing int.
    for (int row_lo : {-1, std::numeric_limits<int>::max() - 2}) {
        oct[0].row_lo = row_lo;
        try {
            check_cqt_plan(oct, 64, 2);
            ADD_FAILURE() << row_lo;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "cqt: octave 0: bins [" + std::to_string(row_lo) + ", " +
                                                 std::to_string(static_cast<long long>(row_lo) + 3) + ") " + kNoBins);
        }
    }
    // max-3 plus 3 rows ends at 2^31-1, the largest count an int can hold.
    oct[0].row_lo = std::numeric_limits<int>::max() - 3;  // ends at 2^31 - 1: n_bins 2^31 - 1 holds it
    EXPECT_NO_THROW(check_cqt_plan(oct, 64, 2));
}

// The decimator in the order the kernel promises (centre product, then the
// side taps in ascending order, one rounding each): every position, tested or
// not, must give these bits.
template <class T>
std::vector<T> decimate_in_order(const std::vector<T>& x, long long batch, long long len, const std::vector<T>& h) {
    // half is len/2 rounded up, so len 5 gives 3 outputs.
    const long long half = (len + 1) / 2;
    std::vector<T> y(batch * half);
    for (long long b = 0; b < batch; ++b)
        for (long long i = 0; i < half; ++i) {
            // Output i starts from the centre tap on x[2i]. It then adds the odd taps k = 1..63 at
            // offsets k-32 (-31..31) in ascending order, one fma each, skipping positions outside
            // the row.
            T acc = h[32] * x[b * len + 2 * i];
            for (int k = 1; k < 64; k += 2) {
                const long long s = 2 * i + k - 32;
                if (s >= 0 && s < len) acc = std::fma(h[k], x[b * len + s], acc);
            }
            y[b * half + i] = acc;
        }
    return y;
}

// The transpose written as a scatter of every coarse sample, in long double.
template <class T>
std::vector<long double> scatter_adjoint(const std::vector<T>& g, long long batch, long long len,
                                         const std::vector<T>& h) {
    const long long half = (len + 1) / 2;
    std::vector<long double> out(batch * len, 0.0L);
    for (long long b = 0; b < batch; ++b)
        for (long long i = 0; i < half; ++i)
            for (int k = 1; k <= 63; ++k) {
                // Only the odd taps and the centre tap 32 carry weight. The scatter adds each
                // coarse sample times its tap into every fine position it came from, accumulating
                // in long double.
                if (k % 2 == 0 && k != 32) continue;
                const long long s = 2 * i + k - 32;
                if (s >= 0 && s < len) out[b * len + s] += static_cast<long double>(h[k]) * g[b * half + i];
            }
    return out;
}

template <class T>
class Halfband : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Halfband, Precisions);

// Lengths around the joins of the tested head (16 positions), the untested
// middle and the tested tail, and one long enough to split rows across tasks.
const std::vector<long long> kLengths = {0, 1, 2, 5, 31, 32, 33, 34, 63, 64, 65, 66, 67, 96, 130, 257, 9001};

TYPED_TEST(Halfband, DecimateMatchesTheFormulaBitForBit) {
    using T = TypeParam;
    // 65 random taps: the even entries besides the centre must not count.
    const std::vector<T> h = random_values<T>(65, 7);
    for (long long len : kLengths) {
        const long long batch = 3, half = (len + 1) / 2;
        const std::vector<T> x = random_values<T>(batch * len, 100 + len);
        // One extra -7 slot after the output shows whether anything is written past it.
        std::vector<T> y(batch * half + 1, T(-7));
        hb_decimate<T>(x.data(), batch, len, h, y.data());
        EXPECT_EQ(y.back(), T(-7)) << len;  // nothing written past the end
        y.pop_back();
        // Vector equality compares exact values, so any change in order or rounding fails.
        EXPECT_EQ(y, decimate_in_order(x, batch, len, h)) << "len " << len;
    }
}

TYPED_TEST(Halfband, AdjointIsTheTranspose) {
    using T = TypeParam;
    // The kernel reads taps only up to index 63.
    const std::vector<T> h = random_values<T>(64, 8);  // 64 taps are enough
    // The tolerance is per element. In the inner-product check below it grows with the square root
    // of the length.
    const double tol = sizeof(T) == 8 ? 1e-14 : 1e-5;
    for (long long len : kLengths) {
        const long long batch = 2, half = (len + 1) / 2;
        const std::vector<T> g = random_values<T>(batch * half, 200 + len);
        // out starts at 123 so that any entry the adjoint leaves unwritten fails the comparison
        // with the scatter.
        std::vector<T> out(batch * len, T(123));
        hb_decimate_adj<T>(g.data(), batch, len, h, out.data());
        const std::vector<long double> want = scatter_adjoint(g, batch, len, h);
        for (size_t e = 0; e < out.size(); ++e)
            ASSERT_NEAR(static_cast<double>(out[e]), static_cast<double>(want[e]), tol) << len << " at " << e;

        // <D x, g> = <x, D^T g> on the kernels themselves.
        const std::vector<T> x = random_values<T>(batch * len, 300 + len);
        std::vector<T> y(batch * half);
        hb_decimate<T>(x.data(), batch, len, h, y.data());
        long double lhs = 0, rhs = 0;
        for (size_t i = 0; i < y.size(); ++i) lhs += static_cast<long double>(y[i]) * g[i];
        for (size_t e = 0; e < x.size(); ++e) rhs += static_cast<long double>(x[e]) * out[e];
        EXPECT_NEAR(static_cast<double>(lhs), static_cast<double>(rhs), tol * (1 + std::sqrt(double(len))))
            << len;
    }
}

// The class-map form of the adjoint (chroma's): the gradient of
// L = sum over (b, class, t) of w (sum of |c| over the class's bins) / scale(b, t)
// against central differences of L, with the bins of two octaves on two
// levels spread over three classes.
TEST(CqtAdjoint, ClassMapMatchesFiniteDifferences) {
    // bins is n_fft/2 + 1. The two octaves hold rows 0-3 and 4-7, giving n_bins 8, and classes
    // assigns these 8 bins to 3 classes.
    const int n_fft = 32, bins = 17, rows = 4, n_bins = 8, n_chroma = 3;
    const long long batch = 2, samples = 300, frames = 12;
    std::vector<double> re = random_values<double>(rows * bins, 1), im = random_values<double>(rows * bins, 2);
    std::vector<CqtOctaveSource> list = {{0, 25, n_fft, 0, rows, bins, re.data(), im.data()},
                                         {1, 13, n_fft, 4, rows, bins, im.data(), re.data()}};
    const std::vector<double> h = random_values<double>(64, 3);
    const CqtPlan<double> plan = build_cqt_plan<double>(h.data(), h.size(), list);
    const std::vector<int64_t> classes = {0, 1, 2, 0, 1, 1, 2, 0};
    const std::vector<double> w = random_values<double>(batch * n_chroma * frames, 4);
    std::vector<double> scale = random_values<double>(batch * frames, 5);
    for (double& s : scale) s = 1.5 + s;

    const auto loss = [&](const std::vector<double>& y) {
        std::vector<double> mag(batch * n_bins * frames);
        cqt_forward<double>(y.data(), batch, samples, 2, plan.octaves, plan.taps, n_bins, frames, Output::Magnitude,
                            0.0, mag.data());
        long double sum = 0;
        for (long long b = 0; b < batch; ++b)
            for (int bin = 0; bin < n_bins; ++bin)
                for (long long t = 0; t < frames; ++t)
                    sum += w[(b * n_chroma + classes[bin]) * frames + t] * mag[(b * n_bins + bin) * frames + t] /
                           scale[b * frames + t];
        return static_cast<double>(sum);
    };
    const std::vector<double> y = random_values<double>(batch * samples, 6);
    std::vector<double> grad(batch * samples);
    cqt_adjoint<double>(y.data(), w.data(), batch, samples, 2, plan.octaves, plan.taps, n_bins, frames,
                        Output::Magnitude, 0.0, grad.data(), classes.data(), n_chroma, scale.data());
    // For a random direction v, the central difference (L(y+hv) - L(y-hv))/2h must equal the
    // gradient dotted with v, up to an O(h^2) error.
    const std::vector<double> v = random_values<double>(y.size(), 7);
    const double step = 1e-6;
    std::vector<double> yp(y), ym(y);
    for (size_t i = 0; i < y.size(); ++i) yp[i] += step * v[i], ym[i] -= step * v[i];
    const double fd = (loss(yp) - loss(ym)) / (2 * step);
    double dir = 0;
    for (size_t i = 0; i < y.size(); ++i) dir += grad[i] * v[i];
    // The tolerance is relative to the size of the difference quotient, with a floor of 1e-7.
    EXPECT_NEAR(fd, dir, 1e-7 * (1 + std::fabs(fd)));
}

TEST(Halfband, ShortRows) {
    // Only taps 31, 32 and 33 are nonzero, and the even tap 31 is never read.
    std::vector<double> h(65, 0.0);
    h[32] = 0.5;
    h[31] = 0.25;
    h[33] = 0.125;
    const std::vector<double> x = {3.0, 5.0};
    std::vector<double> y(1);
    hb_decimate<double>(x.data(), 1, 2, h, y.data());
    // With len 2, half is 1. Tap 33 reaches x[1] (0 + 33 - 32), tap 31 falls at -1 and is skipped,
    // so y = 1.5 + 0.625.
    EXPECT_EQ(y[0], 0.5 * 3.0 + 0.125 * 5.0);
    hb_decimate<double>(x.data(), 1, 1, h, y.data());
    // With len 1, only the centre tap applies: 0.5 * 3 = 1.5.
    EXPECT_EQ(y[0], 1.5);
    std::vector<double> out(1);
    hb_decimate_adj<double>(x.data(), 1, 1, h, out.data());
    // The adjoint with len 1 sends the coarse value 3 back through the centre tap, giving 1.5.
    EXPECT_EQ(out[0], 1.5);
}

}  // namespace
