#pragma once
// Delta (local slope) of feature trajectories along time, edges repeated:
// d[t] = sum_j j (x[t + j] - x[t - j]) / (2 sum_j j^2), j = 1..N, indices
// clamped to the row. Higher orders repeat the first-order pass.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/threadpool.h"
#include "cpu/feature_grain.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {

// One pass over one row of `time` samples with half-width N.
template <class T>
void delta_row(const T* src, long long time, int N, T inv_norm, T* dst) {
    const auto clamped = [&](long long t) {
        T acc = T(0);
        for (int j = 1; j <= N; ++j)
            acc = std::fma(static_cast<T>(j), src[std::min(t + j, time - 1)] - src[std::max(t - j, 0LL)], acc);
        return acc * inv_norm;
    };
    const long long lo = std::min<long long>(N, time);
    const long long hi = std::max(lo, time - N);  // [lo, hi) never reaches past the row
    long long t = 0;
    for (; t < lo; ++t) dst[t] = clamped(t);
    // Interior samples in independent lanes: the same fma chain per sample as
    // the clamped form, so the lane count does not change a single bit.
    using V = typename simd::wide_of<T>::type;
    const V scale = V::broadcast(inv_norm);
    for (; t + V::lanes <= hi; t += V::lanes) {
        V acc = V::zero();
        for (int j = 1; j <= N; ++j)
            acc = simd::fma(V::broadcast(static_cast<T>(j)), V::load(src + t + j) - V::load(src + t - j), acc);
        (acc * scale).store(dst + t);
    }
    for (; t < hi; ++t) {
        T acc = T(0);
        for (int j = 1; j <= N; ++j) acc = std::fma(static_cast<T>(j), src[t + j] - src[t - j], acc);
        dst[t] = acc * inv_norm;
    }
    for (; t < time; ++t) dst[t] = clamped(t);
}

// Applies the delta `order` times to rows x rows of `time` samples (odd
// width >= 3, order >= 1). Passes alternate between out and scratch (rows x
// time values, needed from order 2) so that the last pass lands in out.
template <class T>
void delta_rows(const T* x, long long rows, long long time, int width, int order, T* scratch, T* out) {
    const int N = (width - 1) / 2;
    T norm = T(0);
    for (int n = 1; n <= N; ++n) norm += static_cast<T>(2 * n) * static_cast<T>(n);
    const T inv_norm = T(1) / norm;
    const int64_t grain = feature_grain(rows, time);
    const T* src = x;
    for (int k = order; k >= 1; --k) {
        T* dst = (k & 1) ? out : scratch;
        parallel_for(rows, grain, [&](int64_t lo, int64_t hi) {
            for (int64_t r = lo; r < hi; ++r) delta_row(src + r * time, time, N, inv_norm, dst + r * time);
        });
        src = dst;
    }
}

}  // namespace tonvik::cpu
