/*
 * Tests the CPU cepstra and inverse-mel kernels against plain reference sums. The areas covered
 * are the projection that splits DCT columns into active and empty bands, the blocked DCT row
 * product, the argument checks of the forward and adjoint kernels, the adjoint as a transposed
 * DCT, and the inverse mel forward and adjoint. Most checks fill one extra output slot with -7 and
 * then assert that it is unchanged, to catch writes past the expected length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <random>
#include <vector>

#include "cpu/cepstra.h"
#include "cpu/dct.h"
#include "cpu/inverse_mel.h"

namespace {

using namespace tonvik::cpu;

// Builds one band per width, with band j starting at bin j and holding width weights of 1. A width
// of 0 gives an empty band. For example, {2, 0, 1} gives band 0 on bins 0–1, an empty band 1, and
// band 2 on bin 2.
template <class T>
std::vector<Band<T>> bands_of(const std::vector<int>& widths) {
    std::vector<Band<T>> bands(widths.size());
    for (size_t j = 0; j < widths.size(); ++j) {
        bands[j].start = static_cast<int>(j);
        bands[j].weights.assign(static_cast<size_t>(widths[j]), T(1));
    }
    return bands;
}

// Active bands keep their order. Each of the n_out DCT rows contributes its columns 0, 2 and 5 to
// dct_active, so dct_active holds n_out × 3 entries, and the sum of its columns 1, 3 and 4 goes to
// empty_sum.
TEST(CepstraProjection, EveryDctEntryIsUsedOnce) {
    // Bands 1, 3 and 4 are empty.
    const auto bands = bands_of<double>({2, 0, 1, 0, 0, 3});
    const int n_bands = 6, n_out = 9;  // more rows than bands
    const auto dct = tonvik::dct_rows<double>(n_out, n_bands, 22.0);
    const auto p = make_cepstra_projection(bands, dct, n_out);
    ASSERT_EQ(p.active, (std::vector<int>{0, 2, 5}));
    ASSERT_EQ(p.dct_active.size(), size_t(n_out * 3));
    ASSERT_EQ(p.empty_sum.size(), size_t(n_out));
    for (int k = 0; k < n_out; ++k) {
        const double* row = dct.data() + k * n_bands;
        EXPECT_EQ(p.dct_active[k * 3 + 0], row[0]);
        EXPECT_EQ(p.dct_active[k * 3 + 1], row[2]);
        EXPECT_EQ(p.dct_active[k * 3 + 2], row[5]);
        // The sum starts from 0.0 and adds left to right in the same order as the projection, so
        // EXPECT_EQ can demand bit-exact equality.
        EXPECT_EQ(p.empty_sum[k], (0.0 + row[1]) + row[3] + row[4]);
    }
}

// When every band is empty, each empty_sum entry is the whole DCT row summed. With no bands and an
// empty DCT, empty_sum still holds n_out zeros.
TEST(CepstraProjection, AllEmptyAndNoBands) {
    const auto dct = tonvik::dct_rows<float>(4, 3, 0.0);
    const auto p = make_cepstra_projection(bands_of<float>({0, 0, 0}), dct, 4);
    EXPECT_TRUE(p.active.empty());
    EXPECT_TRUE(p.dct_active.empty());
    for (int k = 0; k < 4; ++k) EXPECT_EQ(p.empty_sum[k], (dct[k * 3] + dct[k * 3 + 1]) + dct[k * 3 + 2]);

    const auto none = make_cepstra_projection<float>({}, {}, 5);
    EXPECT_EQ(none.empty_sum, std::vector<float>(5, 0.0f));
}

// Compares cepstra_dct_row with long double dot products of each row of d (n_out × n_active,
// row-major) against v. The tolerance grows with the sum of absolute products plus one, because
// rounding error tracks the magnitudes rather than the result.
template <class T>
void check_dct_row() {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Row counts around the four-row blocking, lengths around the lanes.
    for (int n_out : {0, 1, 3, 4, 5, 8, 13}) {
        for (int n_active : {0, 1, 2, 3, 4, 5, 7, 8, 9, 40, 129}) {
            std::vector<T> d(static_cast<size_t>(n_out * n_active)), v(static_cast<size_t>(n_active));
            for (auto& x : d) x = static_cast<T>(dist(gen));
            for (auto& x : v) x = static_cast<T>(dist(gen));
            // The single extra slot holding -7 is checked after the call to detect a write at
            // index n_out.
            std::vector<T> out(static_cast<size_t>(n_out) + 1, T(-7));
            cepstra_dct_row(d.data(), v.data(), n_active, n_out, out.data());
            for (int k = 0; k < n_out; ++k) {
                long double want = 0, scale = 0;
                for (int i = 0; i < n_active; ++i) {
                    want += static_cast<long double>(d[k * n_active + i]) * v[i];
                    scale += std::fabs(static_cast<long double>(d[k * n_active + i]) * v[i]);
                }
                // The relative bound is 1e-15 for double and 1e-6 for float.
                EXPECT_LE(std::fabs(static_cast<long double>(out[k]) - want),
                          (sizeof(T) == 8 ? 1e-15 : 1e-6) * (scale + 1))
                    << "n_out " << n_out << " n_active " << n_active << " k " << k;
            }
            EXPECT_EQ(out[n_out], T(-7)) << "wrote past n_out";
        }
    }
}

TEST(CepstraDctRow, MatchesLongDoubleDotProducts) {
    check_dct_row<double>();
    check_dct_row<float>();
}

// The kernels are also reached from raw buffers that no wrapper has seen.
TEST(CepstraKernels, RefuseWhatTheyCannotRead) {
    // Fixes one batch of 1000 samples and n_fft 256, which gives 129 bins. The lambda varies only
    // the window, bands, DCT, n_out and hop, so each EXPECT_THROW isolates one bad argument.
    const std::vector<double> y(1000, 0.5), window(256, 1.0);
    std::vector<Band<double>> bands = bands_of<double>({3, 0, 2});
    const auto dct = tonvik::dct_rows<double>(4, 3, 0.0);
    std::vector<double> out(4 * 9 * 3);
    const auto forward = [&](const std::vector<double>& w, const std::vector<Band<double>>& b,
                             const std::vector<double>& d, int n_out, int hop) {
        cepstra_forward<double>(y.data(), 1, 1000, w, b, 256, hop, true, PadMode::Reflect, d, n_out, -1.0, 1e-10,
                                out.data());
    };
    EXPECT_NO_THROW(forward(window, bands, dct, 4, 128));
    EXPECT_THROW(forward(window, bands, dct, 5, 128), std::invalid_argument);  // DCT of another n_out
    // A hop of 0 is rejected.
    EXPECT_THROW(forward(window, bands, dct, 4, 0), std::invalid_argument);
    // A window of 255 samples does not match n_fft 256.
    EXPECT_THROW(forward(std::vector<double>(255, 1.0), bands, dct, 4, 128), std::invalid_argument);
    bands[2].start = 128;  // 128 + 2 > 129 bins
    EXPECT_THROW(forward(window, bands, dct, 4, 128), std::invalid_argument);
    // The adjoint kernel runs the same checks, and still throws here because band 2 now reaches
    // past the last bin.
    EXPECT_THROW(cepstra_adjoint_gm<double>(out.data(), y.data(), 1, 1000, window, bands, 256, 128, true,
                                            PadMode::Reflect, dct, 4, -1.0, 1e-10, out.data()),
                 std::invalid_argument);
}

// Expects each output frame to equal the transposed DCT applied to that frame's gC column,
// whatever the signal y holds. The frame count is 1500 / 100 + 1 = 16.
TEST(CepstraKernels, AdjointWithoutFloorIsTheTransposedDct) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const long long batch = 2, samples = 1500, frames = samples / 100 + 1;
    const int n_fft = 200, n_out = 7;
    std::vector<float> y(batch * samples), window(n_fft, 0.5f);
    for (auto& v : y) v = dist(gen);
    // n_fft 200 gives 101 bins. The bands start at bins 0–4, and the furthest one ends at bin 2 +
    // 9 = 11.
    const auto bands = bands_of<float>({4, 0, 9, 1, 5});  // 5 bands within 101 bins
    const int n_bands = 5;
    const auto dct = tonvik::dct_rows<float>(n_out, n_bands, 22.0);
    // gC is laid out as (batch, n_out, frames) and out as (batch, frames, n_bands). Because out is
    // prefilled with -7, any entry left unwritten, including those of the empty band 1, fails the
    // check.
    std::vector<float> gC(batch * n_out * frames), out(batch * frames * n_bands, -7.0f);
    for (auto& v : gC) v = dist(gen);
    cepstra_adjoint_gm<float>(gC.data(), y.data(), batch, samples, window, bands, n_fft, 100, true,
                              PadMode::Constant, dct, n_out, -1.0, 1e-10, out.data());
    for (long long b = 0; b < batch; ++b)
        for (long long t = 0; t < frames; ++t)
            for (int j = 0; j < n_bands; ++j) {
                double want = 0;
                // want[b][t][j] = Σ_k dct[k][j] · gC[b][k][t].
                for (int k = 0; k < n_out; ++k) want += double(dct[k * n_bands + j]) * gC[(b * n_out + k) * frames + t];
                EXPECT_NEAR(out[(b * frames + t) * n_bands + j], want, 1e-5);
            }
}

// Builds a plan from a random n_bins × n_mels double matrix. The forward output must match,
// exactly, an fma sum clamped at zero. The adjoint must match a sum that lets gradient through
// only where the recomputed forward value is non-negative.
template <class T>
void check_inverse_mel(long long batch, long long frames, int n_mels, int n_bins) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> P64(static_cast<size_t>(n_bins) * n_mels);
    for (auto& v : P64) v = dist(gen);
    const auto plan = inverse_mel_plan<T>(P64.data(), n_bins, n_mels, "", "shape", "inverse_mel_scale");
    std::vector<T> M(batch * n_mels * frames), out(batch * n_bins * frames + 1, T(-7));
    for (auto& v : M) v = static_cast<T>(dist(gen));
    // M is read as planes (batch, n_mels, frames) and written as (batch, n_bins, frames).
    inverse_mel_scale_plane_forward<T>(M.data(), plan->p.data(), out.data(), batch, frames, n_mels, n_bins, true);
    for (long long b = 0; b < batch; ++b)
        for (int k = 0; k < n_bins; ++k)
            for (long long t = 0; t < frames; ++t) {
                T want = 0;  // the forward's own order: m increasing, fused from 0
                for (int m = 0; m < n_mels; ++m)
                    want = std::fma(plan->p[k * n_mels + m], M[(b * n_mels + m) * frames + t], want);
                // A negative sum is expected to come out as exactly 0.
                EXPECT_EQ(out[(b * n_bins + k) * frames + t], want < 0 ? T(0) : want);
            }
    EXPECT_EQ(out.back(), T(-7)) << "wrote past the plane";

    // Rows of the adjoint: M (rows, n_mels), g (rows, n_bins).
    const long long rows = batch * frames;
    std::vector<T> g(rows * n_bins), gM(rows * n_mels + 1, T(-7));
    for (auto& v : g) v = static_cast<T>(dist(gen));
    // The same random M buffer is now read as row-major (rows, n_mels). Only its layout changes,
    // and the reference below uses that layout too.
    inverse_mel_scale_adjoint<T>(M.data(), g.data(), plan->p.data(), plan->p_t.data(), gM.data(), rows, n_mels,
                                 n_bins, true);
    for (long long r = 0; r < rows; ++r)
        for (int m = 0; m < n_mels; ++m) {
            double want = 0;
            for (int k = 0; k < n_bins; ++k) {
                T y = 0;
                for (int i = 0; i < n_mels; ++i) y = std::fma(plan->p[k * n_mels + i], M[r * n_mels + i], y);
                // Gradient passes when y is 0 as well, because the test is y >= 0, not y > 0.
                if (y >= 0) want += double(plan->p[k * n_mels + m]) * g[r * n_bins + k];
            }
            EXPECT_NEAR(gM[r * n_mels + m], want, sizeof(T) == 8 ? 1e-12 : 1e-4);
        }
    EXPECT_EQ(gM.back(), T(-7)) << "wrote past the gradient";
}

TEST(InverseMelKernels, MatchPlainSumsOnEveryBlockShape) {
    // Bin and frame counts such as 4/5 bins and 7/9 frames sit on both sides of the blocking, so
    // every block-tail path runs.
    for (int n_bins : {1, 4, 5, 11}) {
        for (long long frames : {1, 3, 7, 9, 20}) {
            check_inverse_mel<double>(2, frames, 6, n_bins);
            check_inverse_mel<float>(5, frames, 13, n_bins);
        }
    }
    // With n_mels 0 every forward sum is 0. The gradient buffer then holds only its sentinel.
    check_inverse_mel<double>(1, 4, 0, 5);
}

}  // namespace
