#pragma once
// The inverse mel scale: linear bins from mel bands through a caller's matrix
// P (n_bins, n_mels), out[k] = sum_m P[k][m] M[m] per frame, optionally
// clamped at zero, and its vector-Jacobian product with respect to M.
// Shared by _cpu and _graph_ffi; no Python here.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cpu_engine/simd.h"

namespace tonvik::cpu {

namespace detail {

// One 256-bit lane group: four doubles or eight floats.
template <class T>
using Lane = simd::Vec<T, 32 / sizeof(T)>;

// y[i] = a x[i] + y[i], fused, for i in [0, n).
template <class T>
inline void axpy(T a, const T* x, T* y, int64_t n) {
    using V = Lane<T>;
    int64_t i = 0;
    const V va = V::broadcast(a);
    for (; i + V::lanes <= n; i += V::lanes) simd::fma(va, V::load(x + i), V::load(y + i)).store(y + i);
    for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

}  // namespace detail

// P in the kernel's type, row-major and transposed. The float plan flushes
// weights below the smallest normal float to zero.
template <class T>
struct InverseMelPlan {
    int n_mels = 0;
    int n_bins = 0;
    std::vector<T> p;    // n_bins x n_mels
    std::vector<T> p_t;  // n_mels x n_bins
};

// The plan of P (n_bins x n_mels float64 values, row-major). A non-empty key
// caches it under the key alone (one P per key); a cached plan whose shape is
// not (n_bins, n_mels) is refused ("<op>: plan_key 'k' holds a plan of ..."),
// since the kernels would index the caller's arrays with the plan's shape.
// Sizes past the int range are refused with invalid_argument(mismatch).
template <class T>
std::shared_ptr<const InverseMelPlan<T>> inverse_mel_plan(const double* P, int64_t n_bins, int64_t n_mels,
                                                          const std::string& plan_key, const std::string& mismatch,
                                                          const char* op);

// out (batch, n_bins, frames) = P @ M[b] for M (batch, n_mels, frames); with
// clamp, negative results become 0. Every element is the sum over m in
// increasing order, fused multiply-adds from 0.
template <class T>
void inverse_mel_scale_plane_forward(const T* M, const T* P, T* out, int64_t batch, int64_t frames, int n_mels,
                                     int n_bins, bool clamp);

// out (frames, n_mels) = (g masked by y >= 0 when clamp) @ P, for the row
// forward y[r] = P @ M[r] with M (frames, n_mels) and g (frames, n_bins).
template <class T>
void inverse_mel_scale_adjoint(const T* M, const T* g, const T* P, const T* P_t, T* out, int64_t frames, int n_mels,
                               int n_bins, bool clamp);

}  // namespace tonvik::cpu
