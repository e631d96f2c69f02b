#pragma once
// Bluestein's chirp-z transform: a DFT of any length n as a cyclic convolution
// of length m (a multiple of 4 with no prime factor above 7), which the row
// path runs in two transforms of length m.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu_engine/first_pass_input.h"
#include "cpu_engine/row_fft.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/simd.h"
#include "cpu_engine/table_cache.h"

namespace tonvik::cpu_engine {

// One length and direction (s = +1 inverse, -1 forward). Immutable once built.
// A long convolution (n1 nonzero) runs in four steps over the pool and reads
// the interleaved arrays alone; the split ones are then left empty.
template <class T>
struct BluesteinPlan {
    int n = 0;
    int m = 0;
    int n1 = 0;                 // four_step_n1 of m for one row, or 0: the convolution runs on the row path
    std::vector<T> chirp;       // w_j = exp(s pi i (j^2 mod 2n) / n), j < n, interleaved
    std::vector<T> kernel_fft;  // forward m-point DFT of b (b_l = b_{m-l} = conj w_l), interleaved
    // The same two arrays split, each value twice (re0, re0, re1, re1, ...):
    // the layout of cmul_split and of FirstPassInput.
    std::vector<T> chirp_re;
    std::vector<T> chirp_im;
    std::vector<T> kernel_fft_re;
    std::vector<T> kernel_fft_im;
};

// The convolution length of n points: the smallest multiple of 4 that is at
// least 2n - 1 and has no prime factor above 7 (so m >= 2n). In 64 bits, since
// for n near 2^31 it exceeds an int; bluestein_plan refuses such lengths.
int64_t bluestein_length(int64_t n);

// n1 of the four-step split when the convolution of length m runs in four
// steps over the pool, else 0 (it then runs on the row path, in one job).
int bluestein_four_step_n1(int m, bool is_double);

// Built once per length and direction. Throws std::length_error when the
// convolution length does not fit an int.
template <class T>
TableRef<BluesteinPlan<T>> bluestein_plan(int n, bool inverse);

namespace detail {

// y[j] = scale * (x[j] * w_j), j < n, with w split as in the plan. The tail
// rounds like the vector body (fused real and imaginary parts), so a value
// does not depend on where the vector loop stops.
template <class T>
inline void chirp_product(const T* x, const T* wr, const T* wi, T* y, size_t n, T scale) {
    using V = cvec<T>;
    constexpr size_t B = V::slots;
    size_t j = 0;
    for (; j + B <= n; j += B) {
        const V z = simd::cmul_split(V::load(x + 2 * j), V::load(wr + 2 * j), V::load(wi + 2 * j));
        (z * scale).store(y + 2 * j);
    }
    for (; j < n; ++j) {
        const T xr = x[2 * j], xi = x[2 * j + 1], c = wr[2 * j], s = wi[2 * j];
        const T re = std::fma(xr, c, -(xi * s));
        const T im = std::fma(xi, c, xr * s);
        y[2 * j] = re * scale;
        y[2 * j + 1] = im * scale;
    }
}

}  // namespace detail

// bluestein_row for a plan with a four-step convolution (plan.n1 nonzero): the
// products spread over the pool and each transform runs in four steps. work
// holds m complex values. in, out and work may be the same row: every step
// reads a value before it writes the same one.
template <class T>
void bluestein_long_row(const T* in, T* out, const BluesteinPlan<T>& plan, T scale, T* work);

extern template void bluestein_long_row<float>(const float*, float*, const BluesteinPlan<float>&, float, float*);
extern template void bluestein_long_row<double>(const double*, double*, const BluesteinPlan<double>&, double,
                                                double*);

// One row of n = k * plan.n points whose long prime factor plan.n alone takes
// Bluestein: k such transforms, one after another over the pool, between
// the two outer steps of a Cooley-Tukey split, all in out. Beyond out only
// the convolution of plan.n (work: plan.m complex values), less than half
// that of the whole row. inverse must match the plan's direction; in and out
// must not overlap.
template <class T>
void bluestein_factored_row(const T* in, T* out, int k, const BluesteinPlan<T>& plan, bool inverse, T scale, T* work);

extern template void bluestein_factored_row<float>(const float*, float*, int, const BluesteinPlan<float>&, bool, float,
                                                   float*);
extern template void bluestein_factored_row<double>(const double*, double*, int, const BluesteinPlan<double>&, bool,
                                                    double, double*);

// out[k] = scale * sum_{j<n} in[j] exp(s 2 pi i jk/n), s from the plan's
// direction. fwd and inv must be row_plan(m, false) and row_plan(m, true).
// The work rows hold m complex values each, are distinct from each other and
// from in and out, and need no initial contents. in is read before out is
// written, so in == out is allowed. Allocates nothing.
template <class T>
void bluestein_row(const T* in, T* out, const BluesteinPlan<T>& plan, const RowPlan<T>& fwd, const RowPlan<T>& inv,
                   T scale, T* work_a, T* work_b, T* scratch_a, T* scratch_b) {
    const size_t n = static_cast<size_t>(plan.n);
    const size_t m = static_cast<size_t>(plan.m);

    detail::chirp_product(in, plan.chirp_re.data(), plan.chirp_im.data(), work_a, n, T(1));
    std::fill(work_a + 2 * n, work_a + 2 * m, T(0));
    row_fft(work_a, work_b, plan.m, fwd, false, T(1), scratch_a, scratch_b);
    // The product with the kernel's spectrum rides on the inverse transform's
    // first pass; m has the factor 4, so that pass is one that takes it.
    const T inv_m = static_cast<T>(1.0 / static_cast<double>(plan.m));
    row_fft(work_b, work_a, plan.m, inv, true, inv_m, scratch_a, scratch_b,
            FirstPassInput<T>{plan.kernel_fft_re.data(), plan.kernel_fft_im.data()});
    detail::chirp_product(work_a, plan.chirp_re.data(), plan.chirp_im.data(), out, n, scale);
}

}  // namespace tonvik::cpu_engine
