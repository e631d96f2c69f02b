#pragma once
// Onset strength: per frame, the mean over bins of the positive increase from
// the previous frame (0 at the first frame of every item), on frame-major rows
// and on band-major planes, and its gradient on band-major planes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/threadpool.h"
#include "cpu/feature_grain.h"

namespace tonvik::cpu {

// A mean over no bins has no value: an empty bin axis is refused, as numpy
// refuses a transform of no points.
inline void check_onset_bins(long long bins, const char* op = "onset_strength") {
    if (bins < 1) throw std::invalid_argument(std::string(op) + ": bins must be positive, got " + std::to_string(bins));
}

// S: batch x frames rows of `bins` values (row b frames + t is frame t of
// item b); out: batch x frames.
template <class T>
void onset_strength_rows(const T* S, long long batch, long long frames, long long bins, T* out) {
    const int64_t n_out = batch * frames;
    constexpr int L = sizeof(T) == 8 ? 2 : 4;
    parallel_for(n_out, feature_grain(n_out, bins), [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            if (i % frames == 0) {
                out[i] = T(0);
                continue;
            }
            const T* cur = S + i * bins;
            const T* prev = cur - bins;
            T acc[L] = {};
            long long k = 0;
            for (; k + L <= bins; k += L)
                for (int l = 0; l < L; ++l) acc[l] += std::max(cur[k + l] - prev[k + l], T(0));
            T sum = T(0);
            for (int l = 0; l < L; ++l) sum += acc[l];
            for (; k < bins; ++k) sum += std::max(cur[k] - prev[k], T(0));
            out[i] = sum / static_cast<T>(bins);
        }
    });
}

// S: (batch, bins, frames) in C order; out: (batch, frames).
template <class T>
void onset_strength_band_major(const T* S, long long batch, long long bins, long long frames, T* out) {
    const T w = T(1) / static_cast<T>(bins);
    parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t b = lo; b < hi; ++b) {
            T* o = out + b * frames;
            std::fill(o, o + frames, T(0));
            for (long long k = 0; k < bins; ++k) {
                const T* s = S + (b * bins + k) * frames;
                for (long long t = 1; t < frames; ++t) o[t] += std::max(s[t] - s[t - 1], T(0));
            }
            for (long long t = 1; t < frames; ++t) o[t] *= w;
        }
    });
}

// The gradient of onset_strength_band_major for the upstream gradient gy
// (batch, frames): out (batch, bins, frames). A bin that does not strictly
// rise passes nothing; gy[b][0] never enters, the first onset being constant.
template <class T>
void onset_strength_adjoint_band_major(const T* S, const T* gy, long long batch, long long bins, long long frames,
                                       T* out) {
    if (frames < 1) return;
    const T w = T(1) / static_cast<T>(bins);
    const int64_t rows = batch * bins;
    parallel_for(rows, feature_grain(rows, frames), [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            const T* s = S + r * frames;
            const T* g = gy + (r / bins) * frames;
            T* o = out + r * frames;
            if (frames == 1) {
                o[0] = T(0);
                continue;
            }
            o[0] = s[1] > s[0] ? -w * g[1] : T(0);
            // Interior frames: the rise into t and the rise out of t.
            for (long long t = 1; t + 1 < frames; ++t) {
                const T u = s[t] > s[t - 1] ? g[t] : T(0);
                const T v = s[t + 1] > s[t] ? g[t + 1] : T(0);
                o[t] = w * (u - v);
            }
            const long long t = frames - 1;
            o[t] = w * (s[t] > s[t - 1] ? g[t] : T(0));
        }
    });
}

// The same gradient on frame-major rows: S is batch x frames rows of `bins`
// values, gy (batch, frames), gS like S. Each frame row takes the rise into it
// and the rise out of it, each term scaled by 1/bins before they meet, so the
// last bits may differ from the band-major kernel, which scales the difference.
template <class T>
void onset_strength_adjoint_rows(const T* S, const T* gy, int64_t batch, int64_t bins, int64_t frames, T* gS) {
    if (bins < 1 || frames < 1) return;
    const T w = T(1) / static_cast<T>(bins);
    // Grain 1: every worker gets frame rows even when the plane is small.
    parallel_for(batch * frames, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t n = lo; n < hi; ++n) {
            const int64_t t = n % frames;
            const T* s = S + n * bins;
            T* o = gS + n * bins;
            if (frames == 1) {
                std::fill(o, o + bins, T(0));
                continue;
            }
            const bool has_prev = t >= 1, has_next = t + 1 < frames;
            const T g_in = gy[n], g_out = has_next ? gy[n + 1] : T(0);
            for (int64_t k = 0; k < bins; ++k) {
                const bool rise = has_prev && s[k] > s[k - bins];
                const bool fall = has_next && s[k + bins] > s[k];
                if (!has_prev) {
                    o[k] = fall ? -g_out * w : T(0);
                    continue;
                }
                T v = rise ? g_in * w : T(0);
                if (fall) v = std::fma(-g_out, w, v);
                o[k] = v;
            }
        }
    });
}

}  // namespace tonvik::cpu
