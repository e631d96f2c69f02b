/*
 * Tests row_fft, the single-row complex FFT that follows a cached row_plan, on rows of n points
 * stored as interleaved real and imaginary values. Results are compared with a long double
 * reference_fft. transform wraps each call with a fresh output row and two fresh scratch rows, so
 * every check starts from the same state. Accuracy is checked over every length from 16 to 8192
 * that smooth13 accepts, plus larger ones. Further checks cover per-point multipliers applied as
 * the first pass loads, exact scaling, round trips, in-place runs and which scratch rows a length
 * writes. They also cover bit-identical results when passes are shared out among a team of pool
 * jobs, short rows, and agreement between float and double.
 */
#include <gtest/gtest.h>

#include "table_ref.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "cpu_engine/row_fft.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu_engine;
using tonvik::testing::cld;
using tonvik::testing::smooth13;
using tonvik::testing::Threads;
using tonvik::testing::random_row;
using tonvik::testing::reference_fft;
using tonvik::testing::relative_error;

// Every length in 16..8192 that smooth13 accepts, then a fixed set of longer lengths up to 65536.
std::vector<int> row_lengths() {
    std::vector<int> lengths;
    for (int n = 16; n <= 8192; ++n)
        if (smooth13(n)) lengths.push_back(n);
    for (int n : {9216, 10000, 12288, 15625, 16384, 19683, 21970, 28561, 30030, 32768, 65536}) lengths.push_back(n);
    return lengths;
}

template <class T>
double tolerance(int n) {
    // Relative error allowance growing with log2 n: n = 1024 allows 2e-14 in double and 1e-5 in
    // float.
    return (sizeof(T) == 8 ? 2e-15 : 1e-6) * std::log2(static_cast<double>(n));
}

// Runs row_fft with separate rows for in, out and the two scratch rows.
template <class T>
std::vector<T> transform(const std::vector<T>& x, int n, bool inverse, T scale, FirstPassInput<T> first = {}) {
    // Each row holds 2n values, n complex points as real and imaginary pairs.
    std::vector<T> out(2 * n), a(2 * n), b(2 * n);
    // deref turns the table handle from row_plan into the plan; scale multiplies the output, and
    // first carries the optional multipliers, empty by default.
    row_fft(x.data(), out.data(), n, deref(row_plan<T>(n, inverse)), inverse, scale, a.data(), b.data(), first);
    return out;
}

class RowFft : public ::testing::TestWithParam<int> {};

TEST_P(RowFft, MatchesLongDoubleReference) {
    const int n = GetParam();
    const auto xd = random_row<double>(n, n);
    const auto xf = random_row<float>(n, n);
    for (bool inverse : {false, true}) {
        // The inverse is scaled by 1/n in long double for the reference and by that value rounded
        // to each precision for row_fft.
        const long double scale = inverse ? 1.0L / n : 1.0L;
        EXPECT_LE(relative_error(transform<double>(xd, n, inverse, double(scale)).data(),
                                 reference_fft(xd.data(), n, inverse, scale)),
                  tolerance<double>(n))
            << "double, inverse " << inverse;
        EXPECT_LE(relative_error(transform<float>(xf, n, inverse, float(scale)).data(),
                                 reference_fft(xf.data(), n, inverse, scale)),
                  tolerance<float>(n))
            << "float, inverse " << inverse;
    }
}

// Each length becomes its own test case, so a failure names its length.
INSTANTIATE_TEST_SUITE_P(Smooth, RowFft, ::testing::ValuesIn(row_lengths()));

// Multipliers are honoured by the power-of-two first passes: lengths divisible by 4.
template <class T>
void check_multipliers(int n, bool inverse) {
    // Different second arguments (7n, 11n, 13n) give three unrelated rows for the frame and the
    // two multiplier rows.
    const auto x = random_row<T>(n, 7 * n);
    const auto w = random_row<T>(n, 11 * n);
    auto w_im = random_row<T>(n, 13 * n);
    // Lane-wise: a real window over a real frame packed as complex points.
    std::vector<T> windowed(2 * n);
    // With only the first multiplier pointer set, every real and imaginary value is scaled by the
    // w entry at its own position, so the reference is the element-wise product.
    for (int j = 0; j < 2 * n; ++j) windowed[j] = x[j] * w[j];
    EXPECT_LE(relative_error(transform<T>(x, n, inverse, T(1), {w.data(), nullptr}).data(),
                             reference_fft(windowed.data(), n, inverse)),
              tolerance<T>(n));
    // Complex: point j times w[2j] + i w_im[2j]; the odd positions are not read.
    std::vector<T> product(2 * n);
    for (int j = 0; j < n; ++j) {
        const std::complex<T> v = std::complex<T>(x[2 * j], x[2 * j + 1]) * std::complex<T>(w[2 * j], w_im[2 * j]);
        product[2 * j] = v.real();
        product[2 * j + 1] = v.imag();
    }
    auto poisoned = w;
    // The odd entries of both multiplier rows are set to NaN: if the complex form read them, NaN
    // would spread through the whole transform and break the tolerance.
    for (int j = 0; j < n; ++j) poisoned[2 * j + 1] = w_im[2 * j + 1] = NAN;
    EXPECT_LE(relative_error(transform<T>(x, n, inverse, T(1), {poisoned.data(), w_im.data()}).data(),
                             reference_fft(product.data(), n, inverse)),
              tolerance<T>(n));
    // All ones is no multiplier at all.
    const std::vector<T> ones(2 * n, T(1)), zeros(2 * n, T(0));
    // All-ones multipliers used element-wise must give exactly the bits of the plain transform,
    // since multiplying by 1 is exact.
    const auto plain = transform<T>(x, n, inverse, T(1));
    EXPECT_EQ(transform<T>(x, n, inverse, T(1), {ones.data(), nullptr}), plain);
    // A complex multiplier of 1 + 0i is only held to the tolerance against the reference, not to
    // the plain transform's bits.
    EXPECT_LE(relative_error(transform<T>(x, n, inverse, T(1), {ones.data(), zeros.data()}).data(),
                             reference_fft(x.data(), n, inverse)),
              tolerance<T>(n));
}

class RowFftMultipliers : public ::testing::TestWithParam<int> {};

TEST_P(RowFftMultipliers, AppliedOnLoad) {
    for (bool inverse : {false, true}) {
        check_multipliers<double>(GetParam(), inverse);
        check_multipliers<float>(GetParam(), inverse);
    }
}

// Each listed length is divisible by 4; they mix pure powers of two with lengths that have factors
// 3, 5, 7 and 11.
INSTANTIATE_TEST_SUITE_P(FirstRadix4Or8, RowFftMultipliers,
                         ::testing::Values(16, 20, 24, 32, 48, 64, 96, 128, 160, 200, 220, 256, 384, 500, 512, 768,
                                           1000, 1024, 1100, 2048, 4096, 4116, 6144, 8192));

TEST(RowFftLayout, ScaleIsAppliedOnceAndExactly) {
    // Multiplying by 0.5 is exact in binary floating point, so half must equal one * 0.5 bit for
    // bit. Any other result shows the scale applied more than once, skipped, or mixed into the
    // arithmetic.
    for (int n : {16, 32, 50, 144, 512, 525, 1155, 2048}) {
        const auto x = random_row<double>(n, n);
        const auto one = transform<double>(x, n, false, 1.0);
        const auto half = transform<double>(x, n, false, 0.5);
        for (int j = 0; j < 2 * n; ++j) ASSERT_EQ(half[j], one[j] * 0.5) << n << " at " << j;
    }
}

TEST(RowFftLayout, RoundTripRestoresTheInput) {
    for (int n : {16, 24, 50, 98, 144, 286, 384, 585, 729, 1000, 1331, 1715}) {
        const auto x = random_row<double>(n, n);
        // A forward transform followed by an inverse scaled by 1/n must bring back every input
        // value to within 1e-14.
        const auto back = transform<double>(transform<double>(x, n, false, 1.0), n, true, 1.0 / n);
        double err = 0;
        for (int j = 0; j < 2 * n; ++j) err = std::max(err, std::abs(back[j] - x[j]));
        EXPECT_LT(err, 1e-14) << n;
    }
}

TEST(RowFftLayout, InPlaceWhenThereAreTwoPassesOrMore) {
    // The input row is also the output row; the result must be bit-equal to the out-of-place run
    // with the same plan.
    for (int n : {32, 64, 128, 256, 384, 512, 525, 1024, 2048}) {
        auto x = random_row<double>(n, n);
        const auto want = transform<double>(x, n, false, 1.0);
        std::vector<double> a(2 * n), b(2 * n);
        row_fft(x.data(), x.data(), n, deref(row_plan<double>(n, false)), false, 1.0, a.data(), b.data());
        EXPECT_EQ(x, want) << n;
    }
}

// Which scratch rows a length touches: none for 16, only the first for the
// fixed sequences of 32, 64 and 128.
TEST(RowFftLayout, ScratchRowsUsed) {
    // Both scratch rows start filled with 7 so that any write shows.
    for (int n : {16, 32, 64, 128, 256}) {
        const auto x = random_row<double>(n, n);
        std::vector<double> out(2 * n), a(2 * n, 7.0), b(2 * n, 7.0);
        row_fft(x.data(), out.data(), n, deref(row_plan<double>(n, false)), false, 1.0, a.data(), b.data());
        const bool a_untouched = a == std::vector<double>(2 * n, 7.0);
        const bool b_untouched = b == std::vector<double>(2 * n, 7.0);
        // Taken together: 16 writes neither row, 32, 64 and 128 write only a, and 256 writes only
        // b.
        EXPECT_EQ(a_untouched, n == 16 || n == 256) << n;
        EXPECT_EQ(b_untouched, n <= 128) << n;
    }
}

// Passes shared out in ranges of their units by a team of pool jobs give the
// bits of the whole passes, in place or not, with the output row as the first
// scratch row, with multipliers on the first pass: every kind of pass, odd and
// even pass counts, leftover columns, staged passes, and range counts from a
// few to more than a pass has groups.
TEST(RowFftLayout, PassRangesGiveTheWholePassesBits) {
#if defined(TONVIK_SIMD_SCALAR)
    // Skipped in the scalar build, where no team is formed.
    GTEST_SKIP() << "the scalar fallback leaves fusing to the compiler; no team runs there";
#endif
    const Threads four(4);
    for (int n : {16, 20, 48, 96, 160, 256, 384, 500, 512, 625, 1000, 1100, 1155, 2048, 4096, 4116, 6144, 8192, 15625,
                  16384, 19683, 21970, 28561, 30030, 32768, 65536}) {
        const auto x = random_row<double>(n, n);
        const std::vector<float> xf(x.begin(), x.end());
        const auto w = random_row<double>(n, 3 * n);
        const std::vector<float> wf(w.begin(), w.end());
        // Multipliers are passed only for lengths divisible by 4, the lengths whose first passes
        // apply them.
        const bool mul = n % 4 == 0;
        for (bool inverse : {false, true}) {
            const double scale = inverse ? 1.0 / n : 1.0;
            // The single-call result for the same inputs is the bit-exact target for every team
            // run below.
            const auto want = transform<double>(x, n, inverse, scale, {mul ? w.data() : nullptr, nullptr});
            const auto want_f = transform<float>(xf, n, inverse, float(scale), {mul ? wf.data() : nullptr, nullptr});
            // Job counts from two to 64; the largest exceeds the group count of a pass for the
            // short lengths.
            for (int jobs : {2, 3, 7, 64}) {
                std::vector<double> out(2 * n), a(2 * n), b(2 * n);
                // run_team calls the lambda once per job with a TeamPasses value giving that job's
                // share; all jobs write into the same out, a and b rows.
                run_team(jobs, [&](const TeamPasses& spread) {
                    row_fft(x.data(), out.data(), n, deref(row_plan<double>(n, inverse)), inverse, scale, a.data(),
                            b.data(), {mul ? w.data() : nullptr, nullptr}, spread);
                });
                EXPECT_EQ(out, want) << n << " inverse " << inverse << " jobs " << jobs;
                std::vector<float> out_f(2 * n), af(2 * n), bf(2 * n);
                run_team(jobs, [&](const TeamPasses& spread) {
                    row_fft(xf.data(), out_f.data(), n, deref(row_plan<float>(n, inverse)), inverse, float(scale),
                            af.data(), bf.data(), {mul ? wf.data() : nullptr, nullptr}, spread);
                });
                EXPECT_EQ(out_f, want_f) << "float " << n << " inverse " << inverse << " jobs " << jobs;
                // For lengths above 128 the first scratch pointer is null, so the output row
                // serves as the first scratch row, and b is filled with NaN.
                if (n > 128) {
                    // b starts as garbage: a pass that read it would show.
                    std::vector<double> own(2 * n), bb(2 * n, std::nan(""));
                    run_team(jobs, [&](const TeamPasses& spread) {
                        row_fft(x.data(), own.data(), n, deref(row_plan<double>(n, inverse)), inverse, scale,
                                static_cast<double*>(nullptr), bb.data(), {mul ? w.data() : nullptr, nullptr}, spread);
                    });
                    EXPECT_EQ(own, want) << "out as scratch " << n << " inverse " << inverse << " jobs " << jobs;
                    std::vector<float> own_f(2 * n), bf2(2 * n, std::nanf(""));
                    run_team(jobs, [&](const TeamPasses& spread) {
                        row_fft(xf.data(), own_f.data(), n, deref(row_plan<float>(n, inverse)), inverse, float(scale),
                                static_cast<float*>(nullptr), bf2.data(), {mul ? wf.data() : nullptr, nullptr}, spread);
                    });
                    EXPECT_EQ(own_f, want_f) << "float out as scratch " << n << " inverse " << inverse << " jobs "
                                             << jobs;
                }
                // In-place team runs are tried only for plans with three or more passes.
                if (deref(row_plan<double>(n, inverse)).radices.size() < 3) continue;
                auto io = x;
                run_team(jobs, [&](const TeamPasses& spread) {
                    row_fft(io.data(), io.data(), n, deref(row_plan<double>(n, inverse)), inverse, scale, a.data(),
                            b.data(), {mul ? w.data() : nullptr, nullptr}, spread);
                });
                EXPECT_EQ(io, want) << "in place " << n << " inverse " << inverse << " jobs " << jobs;
            }
        }
    }
}

// Bluestein may ask for a few lengths below 16, with a scale.
TEST(RowFftLayout, ShortRowsCarryTheirScale) {
    // Lengths 2 to 15 with scale 0.25; each must match the scaled reference within 8e-15.
    for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
        const auto x = random_row<double>(n, n);
        for (bool inverse : {false, true}) {
            const auto got = transform<double>(x, n, inverse, 0.25);
            EXPECT_LE(relative_error(got.data(), reference_fft(x.data(), n, inverse, 0.25L)), 1e-15 * 8)
                << n << " inverse " << inverse;
        }
    }
}

TEST(RowFftLayout, OddLengthsAgreeAcrossPrecisions) {
    // Odd lengths, all with mixed odd radices.
    for (int n : {1155, 525, 2025, 3003}) {
        const auto x = random_row<double>(n, n);
        std::vector<float> xf(x.begin(), x.end());
        const auto d = transform<double>(x, n, false, 1.0);
        const auto f = transform<float>(xf, n, false, 1.0f);
        double num = 0, den = 0;
        for (int j = 0; j < 2 * n; ++j) {
            num += (f[j] - d[j]) * (f[j] - d[j]);
            den += d[j] * d[j];
        }
        // The float result's relative RMS difference from the double result must stay under the
        // float allowance, about 1.02e-5 for n = 1155.
        EXPECT_LT(std::sqrt(num / den), tolerance<float>(n)) << n;
    }
}

}  // namespace
