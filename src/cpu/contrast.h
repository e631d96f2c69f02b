#pragma once
// Spectral contrast: per band of bins, the mean of the k largest magnitudes
// (peak) minus the mean of the k smallest (valley), linear or in dB; from
// signals without storing the spectrogram, from frame-major and band-major
// planes, and its gradient with respect to a frame-major plane. No Python
// here: _graph_ffi shares these kernels.
//
// Band tables: bt holds n_bands + 1 bin edges (band i is [bt[i], bt[i+1])),
// bq the k of each band. Every kernel indexes rows with them, so each entry
// point checks them first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/threadpool.h"
#include "cpu/feature_grain.h"
#include "cpu/log10_x4.h"
#include "cpu/rfft_stream.h"
#include "cpu/spectral.h"

namespace tonvik::cpu {

// Throws std::invalid_argument unless 0 <= bt[i] <= bt[i+1] <= bins and
// 1 <= bq[i] <= bt[i+1] - bt[i] for every band.
inline void check_contrast_tables(const int32_t* bt, const int32_t* bq, int n_bands, long long bins) {
    for (int i = 0; i < n_bands; ++i)
        if (bt[i] < 0 || bt[i] > bt[i + 1] || bt[i + 1] > bins)
            throw std::invalid_argument("contrast: band edges must rise within [0, bins]");
    for (int i = 0; i < n_bands; ++i)
        if (bq[i] < 1 || bq[i] > bt[i + 1] - bt[i])
            throw std::invalid_argument("contrast: band k must be in [1, band width]");
}

namespace detail {

// Ascending order with NaN above every number: a strict weak order whatever
// the data, so that the selections and insertions of the row kernels and the
// adjoint stay defined.
template <class T>
inline bool contrast_less(T a, T b) {
    return a < b || (b != b && a == a);
}

template <class T>
T contrast_value(T peak, T valley, T amin, bool linear) {
    if (linear) return peak - valley;
    return T(10) * (std::log10(std::max(peak, amin)) - std::log10(std::max(valley, amin)));
}

// Sums of the k smallest and the k largest of v[0..w), reordering v: the
// valley first, then the peak among what is left when the sets cannot
// overlap. A band of width k is both sets: one sum, so its contrast is 0
// exactly.
template <class T>
void select_sums(T* v, int w, int k, T& valley_sum, T& peak_sum) {
    // Without NaN, plain < is the same order at a fraction of the cost.
    bool nan = false;
    for (int j = 0; j < w; ++j) nan |= v[j] != v[j];
    const auto select = [nan](T* first, T* nth, T* last) {
        if (nan) std::nth_element(first, nth, last, contrast_less<T>);
        else std::nth_element(first, nth, last);
    };
    if (w > k) select(v, v + (k - 1), v + w);
    valley_sum = 0;
    for (int j = 0; j < k; ++j) valley_sum += v[j];
    if (w == k) {
        peak_sum = valley_sum;
        return;
    }
    select(w >= 2 * k ? v + k : v, v + (w - k), v + w);
    peak_sum = 0;
    for (int j = w - k; j < w; ++j) peak_sum += v[j];
}

// The k <= 8 path: the k smallest ascending and the k largest descending,
// kept by insertion as the band is read (x[j * stride], j < w); a value equal
// to the current k-th does not enter.
template <class T>
void insertion_sums(const T* x, long long stride, int w, int k, T& valley_sum, T& peak_sum) {
    T lo[8], hi[8];
    const auto insert = [k](T* a, int n, T v, auto before) {
        int p = n < k ? n : k - 1;
        while (p > 0 && before(v, a[p - 1])) {
            a[p] = a[p - 1];
            --p;
        }
        a[p] = v;
    };
    const auto asc = [](T a, T b) { return contrast_less(a, b); };
    const auto desc = [](T a, T b) { return contrast_less(b, a); };
    for (int j = 0; j < k; ++j) {
        insert(lo, j, x[j * stride], asc);
        insert(hi, j, x[j * stride], desc);
    }
    for (int j = k; j < w; ++j) {
        const T v = x[j * stride];
        if (asc(v, lo[k - 1])) insert(lo, k, v, asc);
        if (desc(v, hi[k - 1])) insert(hi, k, v, desc);
    }
    valley_sum = 0;
    peak_sum = 0;
    for (int j = 0; j < k; ++j) valley_sum += lo[j];
    for (int j = 0; j < k; ++j) peak_sum += hi[j];
    if (w == k) peak_sum = valley_sum;  // one set, summed once: 0 exactly
}

// The largest k whose sets are kept by insertion.
constexpr int kInsertionK = 8;

// 128 frames of one band at once: k low and k high slot rows that every bin
// of the band passes through with a min/max exchange per slot, the same
// operation over the whole block so that it vectorises. Slots start at +-inf,
// so that any value ties with or displaces them. Plain min/max keep this the
// cheap path; NaN is ordered as min/max leave it, not as contrast_less does.
template <class T>
void contrast_band_block(const T* base, long long frames, int w, int k, T amin, bool linear, T* o) {
    constexpr int kBlock = 128;
    T low[kInsertionK][kBlock], high[kInsertionK][kBlock], u[kBlock], v[kBlock];
    const T kk = static_cast<T>(k);
    for (long long t0 = 0; t0 < frames; t0 += kBlock) {
        const int B = static_cast<int>(std::min<long long>(kBlock, frames - t0));
        for (int s = 0; s < k; ++s) {
            std::fill(low[s], low[s] + B, std::numeric_limits<T>::infinity());
            std::fill(high[s], high[s] + B, -std::numeric_limits<T>::infinity());
        }
        for (int c = 0; c < w; ++c) {
            const T* x = base + c * frames + t0;
            std::copy(x, x + B, u);
            std::copy(x, x + B, v);
            for (int s = 0; s < k; ++s) {
                T* ls = low[s];
                T* hs = high[s];
                for (int t = 0; t < B; ++t) {
                    const T a = ls[t], b = u[t];
                    ls[t] = std::min(a, b);
                    u[t] = std::max(a, b);
                }
                for (int t = 0; t < B; ++t) {
                    const T a = hs[t], b = v[t];
                    hs[t] = std::max(a, b);
                    v[t] = std::min(a, b);
                }
            }
        }
        T* out = o + t0;
        for (int t = 0; t < B; ++t) {
            T p = 0, q = 0;
            for (int s = 0; s < k; ++s) p += high[s][t];
            for (int s = 0; s < k; ++s) q += low[s][t];
            out[t] = (w == k ? q : p) / kk;  // w = k: one set, 0 exactly
            u[t] = q / kk;
        }
        if (linear) {
            for (int t = 0; t < B; ++t) out[t] = out[t] - u[t];
            continue;
        }
        int t = 0;
        if constexpr (std::is_same_v<T, float>) {
            for (; t + 4 <= B; t += 4) {
                float pk[4], vl[4], lp[4], lv[4];
                for (int l = 0; l < 4; ++l) {
                    pk[l] = std::max(out[t + l], amin);
                    vl[l] = std::max(u[t + l], amin);
                }
                log10_x4(pk, lp);
                log10_x4(vl, lv);
                for (int l = 0; l < 4; ++l) out[t + l] = (lp[l] - lv[l]) * 10.0f;
            }
        }
        for (; t < B; ++t) out[t] = (std::log10(std::max(out[t], amin)) - std::log10(std::max(u[t], amin))) * T(10);
    }
}

}  // namespace detail

// out[i] = contrast of band i of one magnitude row, for tables that passed
// check_contrast_tables against the row's length. scratch holds the band
// copies of the k > 8 path.
template <class T>
void contrast_stat_row(const T* row, const int32_t* bt, const int32_t* bq, int n_bands, T amin, bool linear,
                       std::vector<T>& scratch, T* out) {
    for (int i = 0; i < n_bands; ++i) {
        const T* x = row + bt[i];
        const int w = bt[i + 1] - bt[i];
        const int k = bq[i];
        T valley_sum, peak_sum;
        if (k > detail::kInsertionK) {
            scratch.resize(static_cast<size_t>(w));
            std::copy(x, x + w, scratch.data());
            detail::select_sums(scratch.data(), w, k, valley_sum, peak_sum);
        } else {
            detail::insertion_sums(x, 1, w, k, valley_sum, peak_sum);
        }
        const T kk = static_cast<T>(k);
        out[i] = detail::contrast_value(peak_sum / kk, valley_sum / kk, amin, linear);
    }
}

// out[r * n_bands + i] = contrast of band i of row r of a C-order (rows, bins)
// plane.
template <class T>
void contrast_reduce(const T* M, long long rows, long long bins, const int32_t* bt, const int32_t* bq, int n_bands,
                     T amin, bool linear, T* out) {
    check_contrast_tables(bt, bq, n_bands, bins);
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        std::vector<T> scratch;
        for (int64_t r = lo; r < hi; ++r)
            contrast_stat_row(M + r * bins, bt, bq, n_bands, amin, linear, scratch, out + r * n_bands);
    });
}

// out[(b * n_bands + i) * frames + t] = contrast of band i of M[b][.][t] of a
// C-order (batch, bins, frames) plane; one job per (item, band), reading
// along the contiguous frames.
template <class T>
void contrast_reduce_band_major(const T* M, long long batch, long long bins, long long frames, const int32_t* bt,
                                const int32_t* bq, int n_bands, T amin, bool linear, T* out) {
    check_contrast_tables(bt, bq, n_bands, bins);
    if (n_bands < 1) return;
    parallel_for(batch * n_bands, 1, [&](int64_t lo, int64_t hi) {
        std::vector<T> scratch;
        for (int64_t j = lo; j < hi; ++j) {
            const long long b = j / n_bands;
            const int i = static_cast<int>(j % n_bands);
            const int w = bt[i + 1] - bt[i];
            const int k = bq[i];
            const T* base = M + (b * bins + bt[i]) * frames;
            T* o = out + j * frames;
            if (k <= detail::kInsertionK) {
                detail::contrast_band_block(base, frames, w, k, amin, linear, o);
                continue;
            }
            scratch.resize(static_cast<size_t>(w));
            const T kk = static_cast<T>(k);
            for (long long t = 0; t < frames; ++t) {
                for (int c = 0; c < w; ++c) scratch[c] = base[c * frames + t];
                T valley_sum, peak_sum;
                detail::select_sums(scratch.data(), w, k, valley_sum, peak_sum);
                o[t] = detail::contrast_value(peak_sum / kk, valley_sum / kk, amin, linear);
            }
        }
    });
}

// out[(b * frames + t) * n_bands + i] = contrast of band i of frame t of row b
// of a C-order (batch, samples) signal, framed as the STFT does; each
// magnitude row is reduced while it is still in the worker's scratch.
// n_fft >= 1, hop >= 1 and a window of n_fft samples are the caller's part.
template <class T>
void contrast_stream_signal(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop,
                            bool center, PadMode pad_mode, const int32_t* bt, const int32_t* bq, int n_bands, T amin,
                            bool linear, T* out) {
    const long long bins = n_fft / 2 + 1;
    check_contrast_tables(bt, bq, n_bands, bins);
    if (n_bands < 1) return;
    const auto sink = [=] {
        std::vector<T>& scratch = worker_scratch<T, ScratchSlot::ContrastBand>(static_cast<unsigned long>(bins));
        return [=, &scratch](long long first, int count, const T* rows, int row_bins) {
            for (int i = 0; i < count; ++i)
                contrast_stat_row(rows + static_cast<long long>(i) * row_bins, bt, bq, n_bands, amin, linear, scratch,
                                  out + (first + i) * n_bands);
        };
    };
    stream_spectra<RfftOutput::Magnitude, T>(y, batch, samples, window, n_fft, hop, center, pad_mode, sink);
}

// gM = gradient of sum_{r,i} gy[r][i] contrast(M)[r][i] with respect to the
// C-order (rows, bins) plane M. Within a band the bins are ordered by value,
// then by index: the valley set is the first k, the peak set the last k, so
// ties always pick the same bins. A mean that the dB form clamps to amin
// passes no gradient; bins in no set get 0.
template <class T>
void contrast_adjoint_reduce(const T* M, const T* gy, T* gM, long long rows, long long bins, const int32_t* bt,
                             const int32_t* bq, int n_bands, T amin, bool linear) {
    check_contrast_tables(bt, bq, n_bands, bins);
    const T db = static_cast<T>(4.342944819032518);  // 10 / ln 10
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        std::vector<int32_t> idx, valley;
        for (int64_t r = lo; r < hi; ++r) {
            T* G = gM + r * bins;
            std::fill(G, G + bins, T(0));
            for (int i = 0; i < n_bands; ++i) {
                const T* x = M + r * bins + bt[i];
                const int w = bt[i + 1] - bt[i];
                const int k = bq[i];
                const T g = gy[r * n_bands + i];
                const auto before = [x](int32_t a, int32_t b) {
                    return detail::contrast_less(x[a], x[b]) || (!detail::contrast_less(x[b], x[a]) && a < b);
                };
                idx.resize(static_cast<size_t>(w));
                std::iota(idx.begin(), idx.end(), 0);
                T valley_sum = 0, peak_sum = 0;
                if (k < w) {
                    std::nth_element(idx.begin(), idx.begin() + k, idx.end(), before);
                    valley.assign(idx.begin(), idx.begin() + k);
                    for (const int32_t j : valley) valley_sum += x[j];
                    std::nth_element(idx.begin(), idx.begin() + (w - k), idx.end(), before);
                    for (int j = w - k; j < w; ++j) peak_sum += x[idx[j]];
                } else {
                    valley = idx;
                    for (const int32_t j : valley) valley_sum += x[j];
                    peak_sum = valley_sum;
                }
                const T kk = static_cast<T>(k);
                T valley_share = -g, peak_share = g;
                if (!linear) {
                    const T peak = peak_sum / kk, low = valley_sum / kk;
                    peak_share = peak >= amin ? g * db / peak : T(0);
                    valley_share = low >= amin ? -g * db / low : T(0);
                }
                T* Gb = G + bt[i];
                for (const int32_t j : valley) Gb[j] += valley_share / kk;
                for (int j = w - k; j < w; ++j) Gb[idx[j]] += peak_share / kk;
            }
        }
    });
}

}  // namespace tonvik::cpu
