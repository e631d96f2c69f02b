#pragma once
// Tonnetz (tonal centroid): chroma normalised by its sum and projected on the
// circles of fifths, minor thirds and major thirds, a sine and a cosine row
// each; on frame-major rows and band-major planes, with the band-major
// gradient. A chroma vector whose sum is not > 0 gives zeros.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/threadpool.h"

namespace tonvik::cpu {

namespace detail {
inline constexpr double kA = 0.8660254037844386;  // sqrt(3) / 2
inline constexpr double kB = 0.4330127018922193;  // sqrt(3) / 4
}  // namespace detail

// Rows 2i, 2i + 1: r sin(phi c), r cos(phi c) for (r, phi) = (1, 7 pi / 6),
// (1, 3 pi / 2), (1/2, 2 pi / 3). Written out rather than evaluated, so that
// the zeros are exact and a single class lands exactly on the circles.
inline constexpr double kTonnetz[6][12] = {
    {0, -0.5, detail::kA, -1, detail::kA, -0.5, 0, 0.5, -detail::kA, 1, -detail::kA, 0.5},
    {1, -detail::kA, 0.5, 0, -0.5, detail::kA, -1, detail::kA, -0.5, 0, 0.5, -detail::kA},
    {0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0, 1},
    {1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0},
    {0, detail::kB, -detail::kB, 0, detail::kB, -detail::kB, 0, detail::kB, -detail::kB, 0, detail::kB, -detail::kB},
    {0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25},
};

// chroma: rows x 12; out: rows x 6.
template <class T>
void tonnetz_rows(const T* chroma, long long rows, T* out) {
    parallel_for(rows, 3641, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            const T* x = chroma + r * 12;
            T* y = out + r * 6;
            T s = T(0);
            for (int c = 0; c < 12; ++c) s += x[c];
            for (int p = 0; p < 6; ++p) {
                if (!(s > T(0))) {
                    y[p] = T(0);
                    continue;
                }
                T dot = T(0);
                for (int c = 0; c < 12; ++c) dot += static_cast<T>(kTonnetz[p][c]) * x[c];
                y[p] = dot / s;
            }
        }
    });
}

namespace detail {

// y = (T[p] . x) / s over one item's frames; x: 12 rows, s: the sums.
template <class T>
void tonnetz_project(const T* x, const T* s, long long frames, int p, T* y) {
    std::fill(y, y + frames, T(0));
    for (int c = 0; c < 12; ++c) {
        const T coef = static_cast<T>(kTonnetz[p][c]);
        const T* xc = x + c * frames;
        for (long long t = 0; t < frames; ++t) y[t] += coef * xc[t];
    }
    for (long long t = 0; t < frames; ++t) y[t] = s[t] > T(0) ? y[t] / s[t] : T(0);
}

inline int64_t tonnetz_item_grain(long long frames, long long bytes_per_frame) {
    const int64_t per_item = std::max<int64_t>(1, frames * bytes_per_frame);
    return (262144 + per_item - 1) / per_item;
}

}  // namespace detail

// chroma: (batch, 12, frames); out: (batch, 6, frames), C order. Row 0 of the
// output holds the sums until it is written last.
template <class T>
void tonnetz_band_major(const T* chroma, long long batch, long long frames, T* out) {
    parallel_for(batch, detail::tonnetz_item_grain(frames, 72), [&](int64_t lo, int64_t hi) {
        for (int64_t b = lo; b < hi; ++b) {
            const T* x = chroma + b * 12 * frames;
            T* y = out + b * 6 * frames;
            std::copy(x, x + frames, y);
            for (int c = 1; c < 12; ++c)
                for (long long t = 0; t < frames; ++t) y[t] += x[c * frames + t];
            for (int p = 1; p < 6; ++p) detail::tonnetz_project(x, y, frames, p, y + p * frames);
            for (long long t = 0; t < frames; ++t) {
                const T s = y[t];
                T dot = T(0);
                for (int c = 0; c < 12; ++c) dot += static_cast<T>(kTonnetz[0][c]) * x[c * frames + t];
                y[t] = s > T(0) ? dot / s : T(0);
            }
        }
    });
}

// The gradient with respect to the chroma of tonnetz_band_major for the
// upstream gradient gy (batch, 6, frames): gx[c] = (sum_p T[p][c] gy[p] -
// sum_p gy[p] y[p]) / s. scratch: 2 batch frames values (sums and dot
// products per item); out: (batch, 12, frames).
template <class T>
void tonnetz_adjoint_band_major(const T* chroma, const T* gy, long long batch, long long frames, T* scratch, T* out) {
    parallel_for(batch, detail::tonnetz_item_grain(frames, 144), [&](int64_t lo, int64_t hi) {
        for (int64_t b = lo; b < hi; ++b) {
            const T* x = chroma + b * 12 * frames;
            const T* g = gy + b * 6 * frames;
            T* gx = out + b * 12 * frames;
            T* s = scratch + 2 * b * frames;
            T* d = s + frames;
            std::copy(x, x + frames, s);
            for (int c = 1; c < 12; ++c)
                for (long long t = 0; t < frames; ++t) s[t] += x[c * frames + t];
            std::fill(d, d + frames, T(0));
            // Output row 0 holds each recomputed forward row in turn.
            for (int p = 0; p < 6; ++p) {
                detail::tonnetz_project(x, s, frames, p, gx);
                for (long long t = 0; t < frames; ++t) d[t] += g[p * frames + t] * gx[t];
            }
            for (int c = 0; c < 12; ++c) {
                T* o = gx + c * frames;
                std::fill(o, o + frames, T(0));
                for (int p = 0; p < 6; ++p) {
                    const T coef = static_cast<T>(kTonnetz[p][c]);
                    for (long long t = 0; t < frames; ++t) o[t] += coef * g[p * frames + t];
                }
                for (long long t = 0; t < frames; ++t) o[t] = s[t] > T(0) ? (o[t] - d[t]) / s[t] : T(0);
            }
        }
    });
}

// The same gradient on frame-major rows: chroma rows x 12, gy rows x 6, gx
// rows x 12. Multiplies by 1/s where the band-major kernel divides by s, so
// the two agree to rounding. Each row's order of operations is fixed (the
// first two products fused, the rest plain), so its bits do not depend on
// the build's contraction of products.
template <class T>
void tonnetz_adjoint_rows(const T* chroma, const T* gy, int64_t rows, T* gx) {
    parallel_for(rows, 1821, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            const T* x = chroma + r * 12;
            const T* g = gy + r * 6;
            T* o = gx + r * 12;
            T s = T(0);
            for (int c = 0; c < 12; ++c) s += x[c];
            if (!(s > T(0))) {
                std::fill(o, o + 12, T(0));
                continue;
            }
            const T inv = T(1) / s;
            T dot = T(0);
            for (int p = 0; p < 6; ++p) {
                T acc = std::fma(x[1], static_cast<T>(kTonnetz[p][1]), x[0] * static_cast<T>(kTonnetz[p][0]));
                for (int c = 2; c < 12; ++c) {
                    const T term = x[c] * static_cast<T>(kTonnetz[p][c]);
                    acc += term;
                }
                dot = std::fma(g[p], acc * inv, dot);
            }
            for (int c = 0; c < 12; ++c) {
                T h = T(0);
                for (int p = 0; p < 6; ++p) h = std::fma(g[p], static_cast<T>(kTonnetz[p][c]), h);
                o[c] = (h - dot) * inv;
            }
        }
    });
}

}  // namespace tonvik::cpu
