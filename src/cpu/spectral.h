#pragma once
// Spectral centroid, bandwidth, flatness and rolloff, one value per frame:
// streamed from signals without storing the spectrogram, reduced from
// frame-major and band-major magnitude planes, and differentiated with respect
// to a frame-major plane. No Python here: _graph_ffi shares these kernels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/feature_grain.h"
#include "cpu/log10_x4.h"
#include "cpu/rfft_stream.h"

namespace tonvik::cpu {

// The `stat` codes; every value other than the first three is the rolloff.
enum SpectralStat : int { StatCentroid = 0, StatBandwidth = 1, StatFlatness = 2, StatRolloff = 3 };

namespace detail {

// The floor of a row's total in the centroid and bandwidth denominators.
template <class T>
constexpr T spectral_floor() {
    return static_cast<T>(1e-10);
}

// Independent partial sums, so that the row sums vectorise without reordering
// licences: 8 lanes, folded pairwise at the end. The order is fixed, so the
// bits do not depend on the caller.
constexpr int kLanes = 8;

template <class T>
T fold_lanes(const T (&a)[kLanes]) {
    return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

// sum S[k] and sum k S[k] over one row.
template <class T>
void row_moments(const T* S, long long n, T& total, T& weighted) {
    T s[kLanes] = {}, w[kLanes] = {};
    long long k = 0;
    for (; k + kLanes <= n; k += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            s[l] += S[k + l];
            w[l] += static_cast<T>(k + l) * S[k + l];
        }
    for (; k < n; ++k) {
        s[k % kLanes] += S[k];
        w[k % kLanes] += static_cast<T>(k) * S[k];
    }
    total = fold_lanes(s);
    weighted = fold_lanes(w);
}

// u = max(v^2, amin) (Square) or max(v, amin) of one row: sum u and sum log u.
// Float takes its logarithms a register row of bins at a time, then four at a
// time; bin k always adds into partial sum k mod 4, whatever the block.
template <bool Square, class T>
void floored_log_sums(const T* v, long long n, T amin, T& sum_u, T& sum_log) {
    const auto floored = [amin](T x) { return std::max(Square ? x * x : x, amin); };
    T su[4] = {}, sl[4] = {};
    long long k = 0;
    if constexpr (std::is_same_v<T, float>) {
        // The four partial sums in one register: the compiler keeps an array
        // of them in scalars, one add at a time.
        using V4 = simd::Vec<float, 4>;
        V4 su4 = V4::zero(), sl4 = V4::zero();
        for_log_blocks(k, n, [&]<int W>(std::integral_constant<int, W>) {
            float u[W], lg[W];
            for (int l = 0; l < W; ++l) u[l] = floored(v[k + l]);
            log_block<W>(u, lg);
            for (int l = 0; l < W; l += 4) {
                su4 += V4::load(u + l);
                sl4 += V4::load(lg + l);
            }
        });
        su4.store(su);
        sl4.store(sl);
    }
    for (; k < n; ++k) {
        const T u = floored(v[k]);
        su[k % 4] += u;
        sl[k % 4] += std::log(u);
    }
    sum_u = (su[0] + su[2]) + (su[1] + su[3]);
    sum_log = (sl[0] + sl[2]) + (sl[1] + sl[3]);
}

// Geometric over arithmetic mean of the floored values: NaN for n = 0.
template <bool Square, class T>
T flatness_row(const T* v, long long n, T amin) {
    T sum_u, sum_log;
    floored_log_sums<Square>(v, n, amin, sum_u, sum_log);
    const T count = static_cast<T>(n);
    return std::exp(sum_log / count) / (sum_u / count);
}

// sum S[k] |k fstep - c|^p, squared differences when p is exactly 2.
template <class T>
T row_spread(const T* S, long long n, T fstep, T c, T p) {
    T b[kLanes] = {};
    long long k = 0;
    if (p == T(2)) {
        for (; k + kLanes <= n; k += kLanes)
            for (int l = 0; l < kLanes; ++l) {
                const T d = static_cast<T>(k + l) * fstep - c;
                b[l] += S[k + l] * (d * d);
            }
        for (; k < n; ++k) {
            const T d = static_cast<T>(k) * fstep - c;
            b[k % kLanes] += S[k] * (d * d);
        }
    } else {
        for (; k < n; ++k) b[k % kLanes] += S[k] * std::pow(std::abs(static_cast<T>(k) * fstep - c), p);
    }
    return fold_lanes(b);
}

// fstep times the first k whose running sum reaches roll times the total;
// fstep (n - 1) when none does.
template <class T>
T rolloff_row(const T* S, long long n, T total, T fstep, T roll) {
    const T threshold = roll * total;
    T run = 0;
    for (long long k = 0; k < n; ++k) {
        run += S[k];
        if (run >= threshold) return fstep * static_cast<T>(k);
    }
    return fstep * static_cast<T>(n - 1);
}

// Statistic of one row that holds |X| (Power false) or |X|^2 (Power true);
// only flatness reads powers.
template <bool Power, class T>
T stat_row(const T* S, long long n, int stat, T fstep, T p, T amin, T roll) {
    if (stat == StatFlatness) return flatness_row<!Power>(S, n, amin);
    if (stat == StatCentroid || stat == StatBandwidth) {
        T total, weighted;
        row_moments(S, n, total, weighted);
        const T D = std::max(total, spectral_floor<T>());
        const T c = (fstep * weighted) / D;
        if (stat == StatCentroid) return c;
        const T B = row_spread(S, n, fstep, c, p);
        return p == T(2) ? std::sqrt(B / D) : std::pow(B / D, T(1) / p);
    }
    // Summed in the scan's own order, so that roll = 1 stops at the last
    // non-zero bin rather than missing the total by a rounding.
    T total_in_order = 0;
    for (long long k = 0; k < n; ++k) total_in_order += S[k];
    return rolloff_row(S, n, total_in_order, fstep, roll);
}

}  // namespace detail

// The statistic of one magnitude row of n values.
template <class T>
T spectral_stat_row(const T* row, long long n, int stat, T fstep, T p, T amin, T roll) {
    return detail::stat_row<false>(row, n, stat, fstep, p, amin, roll);
}

// Frames every row of a C-order (batch, samples) signal as the STFT does
// (n_fft / 2 samples of padding per side with center) and hands each group of
// |X| or |X|^2 rows, still in the worker's scratch, to a consumer that sink()
// makes once per parallel range: consumer(first_frame, count, rows, bins).
// n_fft >= 1, hop >= 1 and a window of n_fft samples are the caller's part.
template <RfftOutput Out, class T, class Sink>
void stream_spectra(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop,
                    bool center, PadMode pad_mode, const Sink& sink) {
    static_assert(Out != RfftOutput::Complex);
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    const long long pad = center ? n_fft / 2 : 0;
    rfft_stream<Out, T>(y, batch, samples, window, n_fft, hop, pad, pad_mode, frames, sink, nullptr);
}

namespace detail {

template <RfftOutput Out, class T>
void stream_stat(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop, bool center,
                 PadMode pad_mode, int stat, T fstep, T p, T amin, T roll, T* out) {
    constexpr bool power = Out == RfftOutput::Power;
    const auto sink = [=] {
        return [=](long long first, int count, const T* rows, int bins) {
            for (int i = 0; i < count; ++i)
                out[first + i] =
                    stat_row<power>(rows + static_cast<long long>(i) * bins, bins, stat, fstep, p, amin, roll);
        };
    };
    stream_spectra<Out, T>(y, batch, samples, window, n_fft, hop, center, pad_mode, sink);
}

}  // namespace detail

// out[b][t] = statistic of frame t of row b; out holds batch x frames values,
// frames from stft_frame_count. Flatness streams powers, so that no square
// root is taken and undone; the rest stream magnitudes.
template <class T>
void spectral_stream_signal(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop,
                            bool center, PadMode pad_mode, int stat, T fstep, T p, T amin, T roll, T* out) {
    if (stat == StatFlatness)
        detail::stream_stat<RfftOutput::Power>(y, batch, samples, window, n_fft, hop, center, pad_mode, stat, fstep,
                                               p, amin, roll, out);
    else
        detail::stream_stat<RfftOutput::Magnitude>(y, batch, samples, window, n_fft, hop, center, pad_mode, stat,
                                                   fstep, p, amin, roll, out);
}

// out[r] = statistic of row r of a C-order (rows, bins) plane.
template <class T>
void spectral_reduce(const T* M, long long rows, long long bins, int stat, T fstep, T p, T amin, T roll, T* out) {
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) out[r] = spectral_stat_row(M + r * bins, bins, stat, fstep, p, amin, roll);
    });
}

// out[b][t] = statistic of M[b][.][t] of a C-order (batch, bins, frames)
// plane, walked along the contiguous frames in tiles of up to 128 with the
// per-frame sums on the worker's stack.
template <class T>
void spectral_reduce_band_major(const T* M, long long batch, long long bins, long long frames, int stat, T fstep,
                                T p, T amin, T roll, T* out) {
    constexpr long long kTile = 128;
    const long long tiles = (frames + kTile - 1) / kTile;
    const T floor = detail::spectral_floor<T>();
    parallel_for(batch * tiles, 1, [&](int64_t lo, int64_t hi) {
        T acc0[kTile], acc1[kTile], acc2[kTile];
        for (int64_t j = lo; j < hi; ++j) {
            const long long b = j / tiles;
            const long long t0 = (j % tiles) * kTile;
            const int w = static_cast<int>(std::min(kTile, frames - t0));
            const T* plane = M + b * bins * frames + t0;
            T* o = out + b * frames + t0;
            std::fill(acc0, acc0 + w, T(0));
            std::fill(acc1, acc1 + w, T(0));
            if (stat == StatFlatness) {
                for (long long k = 0; k < bins; ++k) {
                    const T* m = plane + k * frames;
                    int t = 0;
                    if constexpr (std::is_same_v<T, float>) {
                        for_log_blocks(t, w, [&]<int W>(std::integral_constant<int, W>) {
                            float u[W], lg[W];
                            for (int l = 0; l < W; ++l) u[l] = std::max(m[t + l] * m[t + l], amin);
                            log_block<W>(u, lg);
                            for (int l = 0; l < W; ++l) {
                                acc0[t + l] += u[l];
                                acc1[t + l] += lg[l];
                            }
                        });
                    }
                    for (; t < w; ++t) {
                        const T u = std::max(m[t] * m[t], amin);
                        acc0[t] += u;
                        acc1[t] += std::log(u);
                    }
                }
                const T inv = T(1) / static_cast<T>(bins);
                for (int t = 0; t < w; ++t) o[t] = std::exp(acc1[t] * inv) / (acc0[t] * inv);
                continue;
            }
            for (long long k = 0; k < bins; ++k) {
                const T* m = plane + k * frames;
                const T f = static_cast<T>(k) * fstep;
                for (int t = 0; t < w; ++t) {
                    acc0[t] += m[t];
                    acc1[t] += f * m[t];
                }
            }
            if (stat == StatCentroid) {
                for (int t = 0; t < w; ++t) o[t] = acc1[t] / std::max(acc0[t], floor);
            } else if (stat == StatBandwidth) {
                for (int t = 0; t < w; ++t) o[t] = acc1[t] / std::max(acc0[t], floor);
                std::fill(acc2, acc2 + w, T(0));
                for (long long k = 0; k < bins; ++k) {
                    const T* m = plane + k * frames;
                    const T f = static_cast<T>(k) * fstep;
                    if (p == T(2)) {
                        for (int t = 0; t < w; ++t) {
                            const T d = f - o[t];
                            acc2[t] += m[t] * (d * d);
                        }
                    } else {
                        for (int t = 0; t < w; ++t) acc2[t] += m[t] * std::pow(std::abs(f - o[t]), p);
                    }
                }
                for (int t = 0; t < w; ++t) {
                    const T v = acc2[t] / std::max(acc0[t], floor);
                    o[t] = p == T(2) ? std::sqrt(v) : std::pow(v, T(1) / p);
                }
            } else {
                // Rolloff: a second pass keeps running sums and a found flag.
                for (int t = 0; t < w; ++t) {
                    acc1[t] = roll * acc0[t];
                    acc0[t] = 0;
                    acc2[t] = 0;
                    o[t] = fstep * static_cast<T>(bins - 1);
                }
                for (long long k = 0; k < bins; ++k) {
                    const T* m = plane + k * frames;
                    const T f = static_cast<T>(k) * fstep;
                    for (int t = 0; t < w; ++t) {
                        acc0[t] += m[t];
                        if (acc2[t] == T(0) && acc0[t] >= acc1[t]) {
                            o[t] = f;
                            acc2[t] = 1;
                        }
                    }
                }
            }
        }
    });
}

// gM[r][k] = gy[r] d(statistic of row r)/dM[r][k] for the codes 0, 1 and 2
// (callers pass no other), the floors max(total, 1e-10) and max(S^2, amin)
// differentiated as selectors that count ties as unfloored.
template <class T>
void spectral_adjoint_reduce(const T* M, const T* gy, T* gM, long long rows, long long bins, int stat, T fstep, T p,
                             T amin) {
    const T floor = detail::spectral_floor<T>();
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            if (bins < 1) continue;
            const T* S = M + r * bins;
            T* G = gM + r * bins;
            const T g = gy[r];
            if (stat == StatFlatness) {
                T sum_u, sum_log;
                detail::floored_log_sums<true>(S, bins, amin, sum_u, sum_log);
                const T n = static_cast<T>(bins);
                const T A = sum_u / n;
                const T W = g * std::exp(sum_log / n) / (A * n);
                for (long long k = 0; k < bins; ++k) {
                    const T sq = S[k] * S[k];
                    G[k] = sq < amin ? T(0) : S[k] * T(2) * W * (T(1) / std::max(sq, amin) - T(1) / A);
                }
                continue;
            }
            T total, weighted;
            detail::row_moments(S, bins, total, weighted);
            const T D = std::max(total, floor);
            const T m = total >= floor ? T(1) : T(0);
            const T N = fstep * weighted;
            if (stat == StatCentroid) {
                const T c = m * N / D;
                for (long long k = 0; k < bins; ++k) G[k] = g * (static_cast<T>(k) * fstep - c) / D;
                continue;
            }
            const T C = N / D;
            T B = 0, H = 0;
            for (long long k = 0; k < bins; ++k) {
                const T d = static_cast<T>(k) * fstep - C;
                if (p == T(2)) {
                    B += S[k] * (d * d);
                    H += T(2) * S[k] * d;
                } else {
                    const T a = std::abs(d);
                    const T sign = d > T(0) ? T(1) : (d < T(0) ? T(-1) : T(0));
                    B += S[k] * std::pow(a, p);
                    H += p * S[k] * std::pow(a, p - T(1)) * sign;
                }
            }
            const T V = B / D;
            // A silent frame, or all weight at the centroid: the spread has no
            // finite slope for p > 1; zeros keep one such frame from turning a
            // whole signal's gradient into inf and NaN.
            if (V == T(0) && p > T(1)) {
                std::fill(G, G + bins, T(0));
                continue;
            }
            const T t = p == T(2) ? T(1) / std::sqrt(V) : std::pow(V, (T(1) - p) / p);
            const T scale = (g / p) * t / D;
            for (long long k = 0; k < bins; ++k) {
                const T f = static_cast<T>(k) * fstep;
                const T d = f - C;
                const T wk = p == T(2) ? d * d : std::pow(std::abs(d), p);
                G[k] = scale * (wk - H * (f - m * C) / D - m * V);
            }
        }
    });
}

}  // namespace tonvik::cpu
