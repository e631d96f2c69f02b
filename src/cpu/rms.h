#pragma once
// Root mean square of the frames of an STFT grid and its vector-Jacobian
// product. Centred frames read the signal through periodic reflection (no
// repeated edge sample, period 2 samples - 2), so a signal shorter than the
// padding keeps folding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/feature_grain.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {

// Frames of the grid, refusals named for op (rms or rms_adjoint). hop 0
// stands for a single frame; the frame counter divides by hop and never sees it.
inline long long rms_frame_count(long long samples, int frame_length, int hop, bool center,
                                 const char* op = "rms") {
    const auto refuse = [op](const std::string& what) { throw std::invalid_argument(std::string(op) + ": " + what); };
    if (frame_length < 1) refuse("frame_length must be positive");
    if (hop < 0) refuse("hop must not be negative");
    if (!center && samples < frame_length)
        refuse("input of " + std::to_string(samples) + " samples is shorter than frame_length with center=False");
    if (hop == 0) return stft_frame_count(samples, frame_length, 1, center, op) > 0 ? 1 : 0;
    return stft_frame_count(samples, frame_length, hop, center, op);
}

namespace detail {

// The sample that padded-signal position p (relative to sample 0) reads.
inline long long reflect_index(long long p, long long samples) {
    if (samples == 1) return 0;
    const long long period = 2 * samples - 2;
    long long u = p % period;
    if (u < 0) u += period;
    return u < samples ? u : period - u;
}

}  // namespace detail

template <class T>
void rms_frames(const T* y, long long batch, long long samples, int frame_length, int hop, bool center, T* out) {
    const long long frames = rms_frame_count(samples, frame_length, hop, center);
    const long long N = frame_length;
    const long long pad = center ? N / 2 : 0;
    const T inv_n = T(1) / static_cast<T>(N);
    using V = typename simd::wide_of<T>::type;
    const int64_t n_out = batch * frames;
    parallel_for(n_out, feature_grain(n_out, N), [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            const T* row = y + (i / frames) * samples;
            const long long start = (i % frames) * hop - pad;
            T sum = T(0);
            long long k = 0;
            if (start >= 0 && start + N <= samples) {
                if (N >= V::lanes) {
                    // Two vectors of lanes hide the fma latency.
                    V a0 = V::zero(), a1 = V::zero();
                    for (; k + 2 * V::lanes <= N; k += 2 * V::lanes) {
                        const V u = V::load(row + start + k), w = V::load(row + start + k + V::lanes);
                        a0 = simd::fma(u, u, a0);
                        a1 = simd::fma(w, w, a1);
                    }
                    if (k + V::lanes <= N) {
                        const V u = V::load(row + start + k);
                        a0 = simd::fma(u, u, a0);
                        k += V::lanes;
                    }
                    const V a = a0 + a1;
                    for (int l = 0; l < V::lanes; ++l) sum += a[l];
                }
                for (; k < N; ++k) sum = std::fma(row[start + k], row[start + k], sum);
            } else if (samples > 0) {
                for (; k < N; ++k) {
                    const T v = row[detail::reflect_index(start + k, samples)];
                    sum = std::fma(v, v, sum);
                }
            }
            out[i] = std::sqrt(sum * inv_n);
        }
    });
}

// gx[r][l] = sum over every (frame t, position of t reading sample l) of
// x[r][l] gy[r][t] / (rms[r][t] N); frames with rms not > 0 pass nothing.
// Gathered per sample, over every padded position whose reflection reads it,
// so this is the exact transpose of rms_frames at any signal length.
template <class T>
void rms_adjoint(const T* x, const T* rms, const T* gy, long long batch, long long samples, int frame_length, int hop,
                 bool center, T* gx) {
    const long long frames = rms_frame_count(samples, frame_length, hop, center);
    const long long N = frame_length;
    const long long pad = center ? N / 2 : 0;
    const long long span = samples + 2 * pad;  // padded positions [0, span)
    const T tn = static_cast<T>(N);
    parallel_for(batch * samples, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            const long long r = i / samples, l = i % samples;
            const T xv = x[i];
            const T* rr = rms + r * frames;
            const T* gr = gy + r * frames;
            T acc = T(0);
            // Frames covering padded position q: q - N < t hop <= q.
            const auto gather = [&](long long q) {
                long long t0 = 0, t1 = 0;
                if (hop > 0) {
                    t0 = std::max(0LL, (q - N + hop) / hop);
                    t1 = std::min(q / hop, frames - 1);
                } else if (q >= N) {
                    return;
                }
                for (long long t = t0; t <= t1; ++t)
                    if (rr[t] > T(0)) acc += xv * gr[t] / (rr[t] * tn);
            };
            if (samples == 1) {
                for (long long q = 0; q < span; ++q) gather(q);
            } else {
                // Positions p = l + k P and p = -l + k P read sample l; for the
                // two edge samples both families are one.
                const long long period = 2 * samples - 2;
                const bool edge = l == 0 || l == samples - 1;
                for (int family = 0; family < (edge ? 1 : 2); ++family) {
                    const long long base = family == 0 ? l : period - l;
                    // First p = base + k P with p >= -pad.
                    long long p = base - ((base + pad) / period) * period;
                    for (; p + pad < span; p += period) gather(p + pad);
                }
            }
            gx[i] = acc;
        }
    });
}

}  // namespace tonvik::cpu
