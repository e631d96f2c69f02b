/*
 * Checks the CPU feature kernels (frame RMS, clamped-edge delta, onset strength and tonnetz)
 * against plain loop references written here. `reflect_pad` and `rms_reference` rebuild centred
 * framing independently of the library. `frame_major` transposes band-major planes so that the
 * frame-major and band-major gradients can be compared entry by entry. Each adjoint is checked by
 * comparing a closed-form directional derivative with the inner product of the direction and the
 * kernel's gradient.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "cpu/delta.h"
#include "cpu/onset.h"
#include "cpu/rms.h"
#include "cpu/tonnetz.h"

namespace {

using namespace tonvik::cpu;

// Padding by repeated mirroring, one reflection at a time, as numpy's
// np.pad(mode="reflect") does: an independent route to the periodic fold.
std::vector<double> reflect_pad(const std::vector<double>& x, long long pad) {
    // v grows by the same amount on both sides on each pass, so the loop ends exactly at x.size()
    // + 2 * pad. For x = {a, b} and pad 3 it goes {a, b} → {b, a, b, a} → {b, a, b, a, b, a, b,
    // a}.
    std::vector<double> v = x;
    while (static_cast<long long>(v.size()) < static_cast<long long>(x.size()) + 2 * pad) {
        // have is the padding already added to each side, because every pass pads both ends
        // equally.
        const long long have = (static_cast<long long>(v.size()) - static_cast<long long>(x.size())) / 2;
        const long long n = static_cast<long long>(v.size());
        // A reflection that leaves out the edge sample can reach at most n - 1 samples, which caps
        // each pass. A one-sample signal still takes a step of 1 so that the loop keeps moving.
        const long long step = std::min(pad - have, std::max(n - 1, 1LL));
        std::vector<double> w;
        // The front mirror copies v[step..1] in reverse and skips v[0]. With n == 1 it can only
        // repeat v[0].
        for (long long k = step; k >= 1; --k) w.push_back(v[n > 1 ? k : 0]);
        w.insert(w.end(), v.begin(), v.end());
        for (long long k = 1; k <= step; ++k) w.push_back(v[n > 1 ? n - 1 - k : 0]);
        v = w;
    }
    return v;
}

// Frame t takes N samples starting at t * hop in the padded signal and returns sqrt(mean square).
// With hop 0 every frame reads the same first N samples. The caller passes the library's frame
// count, so each frame fits in v.
std::vector<double> rms_reference(const std::vector<double>& x, int N, int hop, bool center, long long frames) {
    const std::vector<double> v = center ? reflect_pad(x, N / 2) : x;
    std::vector<double> out;
    for (long long t = 0; t < frames; ++t) {
        double s = 0;
        for (int k = 0; k < N; ++k) s += v[t * hop + k] * v[t * hop + k];
        out.push_back(std::sqrt(s / N));
    }
    return out;
}

// Signals shorter than the padding, where the mirror folds several times; the
// kernels also run in the sanitized build here, on exactly sized buffers.
TEST(Rms, ShortCentredSignalsFoldAndTheAdjointIsTheirTranspose) {
    // Lengths as small as one sample under pads up to 20 force several folds in reflect_pad. Hop 0
    // puts every frame at the start of the signal.
    for (long long samples : {1, 2, 3, 5, 12, 150}) {
        for (int N : {7, 8, 16, 40}) {
            for (int hop : {0, 1, 3}) {
                std::vector<double> x(samples);
                for (long long i = 0; i < samples; ++i) x[i] = std::sin(1.7 * i + 0.3) + 0.1 * i;
                // Output buffers are sized from the library's own count, so any write past that
                // count is an overrun.
                const long long frames = rms_frame_count(samples, N, hop, true);
                std::vector<double> r(frames);
                rms_frames<double>(x.data(), 1, samples, N, hop, true, r.data());
                const std::vector<double> ref = rms_reference(x, N, hop, true, frames);
                for (long long t = 0; t < frames; ++t) EXPECT_NEAR(r[t], ref[t], 1e-14) << samples << " " << N;
                // sum(gy rms) is differentiated along the direction v in closed
                // form: d rms_t = sum_k v_k x_k over frame t's positions / (N rms_t).
                std::vector<double> gy(frames), gx(samples), v(samples);
                for (long long t = 0; t < frames; ++t) gy[t] = std::cos(0.9 * t) + 0.2;
                for (long long i = 0; i < samples; ++i) v[i] = std::cos(2.3 * i);
                // The adjoint is given the forward output r, so the per-frame RMS it divides by is
                // exactly the one the check below uses.
                rms_adjoint<double>(x.data(), r.data(), gy.data(), 1, samples, N, hop, true, gx.data());
                std::vector<double> xv(samples);
                for (long long i = 0; i < samples; ++i) xv[i] = x[i] * v[i];
                // Reflection is the same index map for every signal, so padding x * v equals
                // multiplying padded x by padded v. Summing pv over a frame therefore gives sum
                // v_k x_k over that frame's padded positions.
                const std::vector<double> pv = reflect_pad(xv, N / 2);
                double jv = 0, vg = 0;
                for (long long t = 0; t < frames; ++t) {
                    double s = 0;
                    for (int k = 0; k < N; ++k) s += pv[t * hop + k];
                    // jv accumulates gy_t times the directional derivative of rms_t, using the
                    // closed form given above.
                    jv += gy[t] * s / (N * r[t]);
                }
                // By the adjoint identity, <v, gx> must equal jv.
                for (long long i = 0; i < samples; ++i) vg += v[i] * gx[i];
                EXPECT_NEAR(jv, vg, 1e-12 * std::max(1.0, std::abs(jv))) << samples << " " << N << " " << hop;
            }
        }
    }
}

// Zero or negative N and negative hop must be rejected by both kernels. Without centring, 3
// samples cannot hold a 4-sample frame.
TEST(Rms, KernelsRefuseBadFraming) {
    std::vector<float> x(8, 1.0f), r(8), g(8, 1.0f), gx(8);
    for (auto [N, hop] : {std::pair{0, 2}, std::pair{-4, 2}, std::pair{4, -1}}) {
        EXPECT_THROW(rms_frames<float>(x.data(), 1, 8, N, hop, true, r.data()), std::invalid_argument);
        EXPECT_THROW(rms_adjoint<float>(x.data(), r.data(), g.data(), 1, 8, N, hop, true, gx.data()),
                     std::invalid_argument);
    }
    EXPECT_THROW(rms_frames<float>(x.data(), 1, 3, 4, 2, false, r.data()), std::invalid_argument);
    // Hop 0 yields exactly one frame, with or without centring.
    EXPECT_EQ(rms_frame_count(8, 4, 0, false), 1);
    EXPECT_EQ(rms_frame_count(8, 4, 0, true), 1);
}

// The clamped edge samples and the lane interior of short and odd rows.
TEST(Delta, RowsOfEveryShortLength) {
    for (int width : {3, 5, 9}) {
        // The normaliser is 2 * sum j^2 over j = 1..N: width 3 gives 2, width 5 gives 10 and width
        // 9 gives 60.
        const int N = (width - 1) / 2;
        for (long long time = 1; time <= 13; ++time) {
            // Two rows of time samples are stored row after row, so clamping must stay inside each
            // row.
            std::vector<float> x(2 * time), out(2 * time), scratch(2 * time);
            for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.77 * i) * 3);
            delta_rows<float>(x.data(), 2, time, width, 1, scratch.data(), out.data());
            double norm = 0;
            for (int j = 1; j <= N; ++j) norm += 2.0 * j * j;
            for (long long r = 0; r < 2; ++r) {
                for (long long t = 0; t < time; ++t) {
                    double d = 0;
                    // Neighbours are clamped to the row ends. With time == 1 every difference is
                    // therefore zero and the expected output is 0.
                    for (int j = 1; j <= N; ++j)
                        d += j * (static_cast<double>(x[r * time + std::min(t + j, time - 1)]) -
                                  x[r * time + std::max(t - j, 0LL)]);
                    EXPECT_NEAR(out[r * time + t], d / norm, 2e-6) << width << " " << time << " " << t;
                }
            }
        }
    }
}

TEST(Onset, EdgeSizesAndTheGradientOfTwoFrames) {
    // bins 1..9 cover the lane remainder of the frame-major sum.
    for (long long bins = 1; bins <= 9; ++bins) {
        const long long frames = 3;
        // S is frame-major, laid out as (frames, bins), with one output per frame.
        std::vector<float> S(frames * bins), out(frames);
        for (size_t i = 0; i < S.size(); ++i) S[i] = static_cast<float>((i * 7) % 5);
        onset_strength_rows<float>(S.data(), 1, frames, bins, out.data());
        // Frame 0 has no predecessor, so its value must be exactly zero.
        EXPECT_EQ(out[0], 0.0f);
        for (long long t = 1; t < frames; ++t) {
            double s = 0;
            // The reference is the positive part of each bin's rise from the previous frame,
            // averaged over the bins.
            for (long long k = 0; k < bins; ++k) s += std::max(0.0f, S[t * bins + k] - S[(t - 1) * bins + k]);
            EXPECT_NEAR(out[t], s / bins, 1e-6);
        }
    }
    const std::vector<double> S = {1, 2, 3, 3};  // (1, 2 bins, 2 frames)
    const std::vector<double> gy = {5, 7};
    std::vector<double> gS(4);
    // S holds band 0 = {1, 2} and band 1 = {3, 3}. Only band 0 rises, so frame 1 passes gy[1] / 2
    // = 3.5 to band 0 frame 1 and -3.5 to band 0 frame 0. Band 1 has a zero difference and gets no
    // gradient, and the constant frame 0 makes gy[0] contribute nothing.
    onset_strength_adjoint_band_major<double>(S.data(), gy.data(), 1, 2, 2, gS.data());
    EXPECT_EQ(gS, (std::vector<double>{-3.5, 3.5, 0, 0}));
}

// Frame-major (batch, frames, n) copy of a band-major (batch, n, frames) plane.
std::vector<double> frame_major(const std::vector<double>& x, long long batch, long long n, long long frames) {
    // Element (b, k, t) moves from (b * n + k) * frames + t to (b * frames + t) * n + k. With n =
    // 2 and frames = 3, index k * 3 + t becomes t * 2 + k.
    std::vector<double> out(x.size());
    for (long long b = 0; b < batch; ++b)
        for (long long k = 0; k < n; ++k)
            for (long long t = 0; t < frames; ++t) out[(b * frames + t) * n + k] = x[(b * n + k) * frames + t];
    return out;
}

// The frame-major onset gradient is the band-major one on the transposed
// plane, at every small size (frame 0, the last frame, a single frame); the
// buffers are exactly sized, so the sanitized build sees any read past a row.
TEST(Onset, FrameMajorGradientIsTheBandMajorOneTransposed) {
    const long long batch = 2;
    for (long long bins = 1; bins <= 4; ++bins)
        for (long long frames = 1; frames <= 4; ++frames) {
            std::vector<double> S(batch * bins * frames), gy(batch * frames), want(S.size());
            for (size_t i = 0; i < S.size(); ++i) S[i] = static_cast<double>((i * 7) % 5);
            for (size_t i = 0; i < gy.size(); ++i) gy[i] = 1.5 + static_cast<double>(i);
            onset_strength_adjoint_band_major<double>(S.data(), gy.data(), batch, bins, frames, want.data());
            const std::vector<double> Sf = frame_major(S, batch, bins, frames);
            // Filling with -1 makes any entry the kernel leaves unwritten fail the comparison.
            std::vector<double> got(S.size(), -1.0);
            onset_strength_adjoint_rows<double>(Sf.data(), gy.data(), batch, bins, frames, got.data());
            const std::vector<double> wf = frame_major(want, batch, bins, frames);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], wf[i], 1e-12) << bins << " " << frames;
        }
}

// Rows whose chroma sums to 0, to a negative value or to NaN give zeros; the
// rest match the band-major gradient to rounding.
TEST(Tonnetz, FrameMajorGradientIsTheBandMajorOneTransposed) {
    // x is (batch, 12, frames) band-major and gy is (batch, 6, frames).
    const long long batch = 2, frames = 5;
    std::vector<double> x(batch * 12 * frames), gy(batch * 6 * frames), scratch(2 * batch * frames);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1 + static_cast<double>((i * 13) % 7);
    for (size_t i = 0; i < gy.size(); ++i) gy[i] = static_cast<double>((i * 5) % 9) - 4.0;
    // In batch 0, frame 0 is all zero and frame 1 is all negative, because every x starts at 0.1
    // or above.
    for (int c = 0; c < 12; ++c) {
        x[c * frames + 0] = 0;
        x[c * frames + 1] = -x[c * frames + 1];
    }
    // One NaN chroma in batch 0 frame 2 makes that frame's sum NaN.
    x[3 * frames + 2] = NAN;
    std::vector<double> want(x.size());
    tonnetz_adjoint_band_major<double>(x.data(), gy.data(), batch, frames, scratch.data(), want.data());
    const std::vector<double> xf = frame_major(x, batch, 12, frames), gf = frame_major(gy, batch, 6, frames);
    std::vector<double> got(x.size(), -1.0);
    // In frame-major layout each frame is an independent row, so the kernel is given batch *
    // frames rows.
    tonnetz_adjoint_rows<double>(xf.data(), gf.data(), batch * frames, got.data());
    const std::vector<double> wf = frame_major(want, batch, 12, frames);
    // The three special frames are the first three frame-major rows, which span 36 entries.
    for (long long t = 0; t < 3; ++t)
        for (int c = 0; c < 12; ++c) EXPECT_EQ(got[t * 12 + c], 0.0) << t << " " << c;
    // Every row after those 36 entries must match the transposed band-major gradient within a
    // relative tolerance.
    for (size_t i = 36; i < got.size(); ++i) EXPECT_NEAR(got[i], wf[i], 1e-12 * std::max(1.0, std::abs(wf[i]))) << i;
}

// Each of the six rows sums to zero across the 12 chroma. Row pairs (0, 1), (2, 3) and (4, 5)
// place every chroma on a circle of radius 1, 1 and 0.5.
TEST(Tonnetz, TableRowsSumToZeroAndLieOnTheirCircles) {
    const double radius[3] = {1, 1, 0.5};
    for (int p = 0; p < 6; ++p) {
        double s = 0;
        for (int c = 0; c < 12; ++c) s += kTonnetz[p][c];
        EXPECT_NEAR(s, 0.0, 1e-15) << p;
    }
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 12; ++c)
            EXPECT_NEAR(std::hypot(kTonnetz[2 * i][c], kTonnetz[2 * i + 1][c]), radius[i], 1e-15);
}

}  // namespace
