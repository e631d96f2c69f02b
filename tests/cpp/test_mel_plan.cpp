/*
 * Checks four pieces of the CPU mel path. compress_bands trims each row of a dense, row-major
 * double filterbank to the span from its first non-zero weight to its last. mel_plan caches a plan
 * by key and precision and rejects a call whose shape disagrees with the cached plan. band_sum
 * takes the dot product of a band's weights with a spectrum slice. mel_adjoint refuses a gradient
 * whose frame count does not match the signal's. The plan test clears the plan caches before and
 * after it runs, so its first call builds a fresh plan and leaves nothing keyed behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/plan_cache.h"
#include "cpu/mel.h"
#include "cpu/mel_plan.h"

namespace {

using namespace tonvik::cpu;

// A quiet NaN used as a weight, to show that NaN counts as non-zero and is carried into the band
// unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
class CompressBands : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
// Every typed case runs once with float weights and once with double weights, both built from the
// same double filterbank.
TYPED_TEST_SUITE(CompressBands, Types);

TYPED_TEST(CompressBands, SpansFirstThroughLastNonZero) {
    using T = TypeParam;
    // Six rows of six bins, each row showing one rule: a band runs from its first non-zero bin to
    // its last, zeros inside the span are kept, both signed zeros count as zero, and NaN counts as
    // non-zero.
    const std::vector<double> fb = {
        0, 0, 0, 0, 0, 0,           // all zero
        0, 0, 0.5, 0, 0, 0,         // one weight
        0, 1, 0, 0, 2, 0,           // inner zeros kept
        -0.0, -0.0, 0, -0.0, 0, 0,  // -0.0 is zero
        0, 0, 0, kNaN, 0, 3,        // NaN is non-zero
        1, 1, 1, 1, 1, 1,           // every bin
    };
    const auto bands = compress_bands<T>(fb.data(), 6, 6);
    ASSERT_EQ(bands.size(), 6u);
    // expect(m, start, w) checks row m's first bin and its whole weight run; NaN weights are
    // checked with isnan because NaN never compares equal.
    const auto expect = [&](int m, int start, std::vector<double> w) {
        EXPECT_EQ(bands[m].start, start) << "row " << m;
        ASSERT_EQ(bands[m].weights.size(), w.size()) << "row " << m;
        for (size_t j = 0; j < w.size(); ++j) {
            if (std::isnan(w[j])) EXPECT_TRUE(std::isnan(bands[m].weights[j]));
            else EXPECT_EQ(bands[m].weights[j], static_cast<T>(w[j])) << "row " << m << " weight " << j;
        }
    };
    expect(0, 0, {});
    // Row 1 has only bin 2 non-zero, so the band starts at 2 and holds one weight.
    expect(1, 2, {0.5});
    // Row 2 is bounded by bin 1 (1) and bin 4 (2); the zeros at bins 2 and 3 are stored, not
    // dropped.
    expect(2, 1, {1, 0, 0, 2});
    // A row of only zeros and -0.0 gives the same empty band at 0 as the all-zero row 0.
    expect(3, 0, {});
    // Row 4: the NaN at bin 3 opens the span and the 3 at bin 5 closes it, giving three weights.
    expect(4, 3, {kNaN, 0, 3});
    expect(5, 0, {1, 1, 1, 1, 1, 1});
}

// With zero rows no band is returned; with one row of zero bins the one band is empty and starts
// at 0.
TYPED_TEST(CompressBands, EmptyShapes) {
    const double one = 1.0;
    EXPECT_TRUE(compress_bands<TypeParam>(&one, 0, 1).empty());
    const auto bands = compress_bands<TypeParam>(&one, 1, 0);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].start, 0);
    EXPECT_TRUE(bands[0].weights.empty());
}

TEST(CompressBandsFloat, TinyEndWeightFixesTheSpanAndIsStoredAsZero) {
    const std::vector<double> fb = {0, 2, 0.25, 1e-300, 0, 1e-40, -1e-42, 0};
    // The span is found from the double values before narrowing. Bin 1 (2) is the first non-zero
    // and bin 6 (-1e-42) the last, so the band starts at 1 with six weights, even though three of
    // them round to zero in float.
    const auto f = compress_bands<float>(fb.data(), 1, 8);
    ASSERT_EQ(f[0].start, 1);
    ASSERT_EQ(f[0].weights.size(), 6u);
    EXPECT_EQ(f[0].weights[0], 2.0f);
    EXPECT_EQ(f[0].weights[1], 0.25f);
    // 1e-300, 1e-40 (subnormal in float) and -1e-42 all become +0.0.
    for (int j : {2, 4, 5}) {
        EXPECT_EQ(f[0].weights[j], 0.0f);
        EXPECT_FALSE(std::signbit(f[0].weights[j]));
    }
    const auto d = compress_bands<double>(fb.data(), 1, 8);
    // Weights 2 and 5 are bins 3 and 6; in the double band they keep their exact values.
    EXPECT_EQ(d[0].weights[2], 1e-300);  // double copies bit for bit
    EXPECT_EQ(d[0].weights[5], -1e-42);
}

TEST(MelPlan, KeyedPlansAreSharedAndCheckedAgainstTheCall) {
    tonvik::clear_plan_caches();
    // Three rows of nine bins; nine is n_fft / 2 + 1 for n_fft 16.
    const std::vector<double> fb(3 * 9, 1.0);
    WindowSpec hann;
    const auto a = mel_plan<double>(hann, fb.data(), 3, 16, "mel-test");
    const auto b = mel_plan<double>(hann, fb.data(), 3, 16, "mel-test");
    // A second call with the same key, precision and shape returns the very same plan object.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(mel_plan<float>(hann, fb.data(), 3, 16, "mel-test").get(), nullptr);  // one cache per precision
    // An empty key gives an object distinct from the keyed plan.
    EXPECT_NE(mel_plan<double>(hann, fb.data(), 3, 16, "").get(), a.get());
    // The key already names a plan with 3 mels and n_fft 16, so a call with 2 mels, or with n_fft
    // 17, is rejected rather than handed the wrong plan.
    EXPECT_THROW(mel_plan<double>(hann, fb.data(), 2, 16, "mel-test"), std::invalid_argument);
    EXPECT_THROW(mel_plan<double>(hann, fb.data(), 3, 17, "mel-test"), std::invalid_argument);
    tonvik::clear_plan_caches();
}

TEST(BandSum, PartialSumsMatchALongDoubleSum) {
    // Lengths below, at and just past 4, 8 and 16, including 0, so leftover elements after any
    // grouping are summed too.
    for (int len : {0, 1, 3, 4, 7, 8, 9, 17, 31}) {
        std::vector<double> w(len), s(len);
        std::vector<float> wf(len), sf(len);
        long double want = 0;
        for (int j = 0; j < len; ++j) {
            w[j] = std::sin(1.0 + j);
            s[j] = std::cos(0.3 * j) + 1.5;
            wf[j] = static_cast<float>(w[j]);
            sf[j] = static_cast<float>(s[j]);
            want += static_cast<long double>(w[j]) * s[j];
        }
        // The allowance grows with length: for len 31 it is 3.2e-13 in double and 3.2e-4 in float,
        // both measured against the long double sum of the double inputs.
        EXPECT_NEAR(band_sum(w.data(), s.data(), len), static_cast<double>(want), 1e-14 * (len + 1)) << len;
        EXPECT_NEAR(band_sum(wf.data(), sf.data(), len), static_cast<double>(want), 1e-5 * (len + 1)) << len;
    }
}

TEST(MelAdjoint, GradientFramesMustBeTheSignals) {
    // Every frame of x is read from gM: another frame count is refused before
    // anything is read or written.
    const int n_fft = 32, hop = 8, n_mels = 6;
    const long long batch = 2, samples = 70;
    // Frame count with centred framing; the tried counts are one below it, one above it and zero.
    const long long frames = stft_frame_count(samples, n_fft, hop, true);
    std::vector<double> x(batch * samples, 1.0), fb(n_mels * (n_fft / 2 + 1), 1.0);
    const auto plan = mel_plan<double>(WindowSpec{}, fb.data(), n_mels, n_fft, "");
    // g is sized for frames + 1 so that every tried count stays inside the buffer; out is filled
    // with 7 so that any write shows.
    std::vector<double> g(batch * (frames + 1) * n_mels, 1.0), out(batch * samples, 7.0);
    for (long long f : {frames - 1, frames + 1, 0LL}) {
        EXPECT_THROW(mel_adjoint<double>(g.data(), false, batch, f, x.data(), batch, samples, plan->window->data(),
                                         plan->bands, n_fft, hop, true, PadMode::Reflect, Output::Power, 2.0, 1e-10,
                                         out.data()),
                     std::invalid_argument) << f;
    }
    // Every throw came before out was touched.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 7.0; }));
}

}  // namespace
