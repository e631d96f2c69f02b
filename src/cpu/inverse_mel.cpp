/*
 * Builds inverse-mel plans and runs the two kernels declared in inverse_mel.h. inverse_mel_plan
 * turns the caller's float64 P into a plan holding P and its transpose, either fresh or from a
 * per-precision cache keyed by plan_key. The forward kernel takes P row-major (n_bins x n_mels)
 * and splits each batch item's bins into blocks of four rows spread over the thread pool. The
 * adjoint takes both P and P_t: with clamp it recomputes each row's forward output from P_t to
 * mask the gradient. Callers must pass arrays whose n_bins and n_mels match the plan's.
 */
#include "cpu/inverse_mel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/plan_cache.h"
#include "core/threadpool.h"
#include "cpu/plan_value.h"

namespace tonvik::cpu {
namespace {

using detail::axpy;
using detail::Lane;

// Fills p and p_t in one pass, converting each weight once so both layouts hold the same value;
// with n_bins = 3 and n_mels = 2, P[1][0] at index 2 lands in p[2] and p_t[0 * 3 + 1] = p_t[1].
template <class T>
InverseMelPlan<T> build_plan(const double* P, int n_bins, int n_mels) {
    InverseMelPlan<T> plan;
    plan.n_bins = n_bins;
    plan.n_mels = n_mels;
    // The product is taken in size_t, not int, so two int-range sizes do not overflow before the
    // resize.
    const size_t count = static_cast<size_t>(n_bins) * static_cast<size_t>(n_mels);
    plan.p.resize(count);
    plan.p_t.resize(count);
    for (int k = 0; k < n_bins; ++k) {
        for (int m = 0; m < n_mels; ++m) {
            const T w = plan_value<T>(P[static_cast<size_t>(k) * n_mels + m]);
            plan.p[static_cast<size_t>(k) * n_mels + m] = w;
            plan.p_t[static_cast<size_t>(m) * n_bins + k] = w;
        }
    }
    return plan;
}

// Rows k0 .. k0 + 3 of item b: four rows share every load of a mel row, one
// register of frames per row, the frames after the last full register one at
// a time.
template <class T>
void full_block(const T* Mb, const T* P, T* ob, int64_t frames, int n_mels, int k0) {
    using V = Lane<T>;
    // F is the register width: eight floats or four doubles.
    constexpr int F = V::lanes;
    const T* p0 = P + static_cast<int64_t>(k0) * n_mels;
    const T* p1 = p0 + n_mels;
    const T* p2 = p1 + n_mels;
    const T* p3 = p2 + n_mels;
    T* o0 = ob + static_cast<int64_t>(k0) * frames;
    T* o1 = o0 + frames;
    T* o2 = o1 + frames;
    T* o3 = o2 + frames;
    int64_t t = 0;
    // With frames = 19 and float (F = 8), registers cover t = 0..7 and 8..15, and the scalar loop
    // below does 16..18.
    for (; t + F <= frames; t += F) {
        V a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
        for (int m = 0; m < n_mels; ++m) {
            // Mb is (n_mels, frames): mel row m starts at m * frames, and one load of it feeds all
            // four output rows.
            const V x = V::load(Mb + m * frames + t);
            a0 = simd::fma(V::broadcast(p0[m]), x, a0);
            a1 = simd::fma(V::broadcast(p1[m]), x, a1);
            a2 = simd::fma(V::broadcast(p2[m]), x, a2);
            a3 = simd::fma(V::broadcast(p3[m]), x, a3);
        }
        a0.store(o0 + t);
        a1.store(o1 + t);
        a2.store(o2 + t);
        a3.store(o3 + t);
    }
    // The tail fuses over m in the same increasing order, so tail frames get the same sum as
    // register frames.
    for (; t < frames; ++t) {
        T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int m = 0; m < n_mels; ++m) {
            const T x = Mb[m * frames + t];
            s0 = std::fma(p0[m], x, s0);
            s1 = std::fma(p1[m], x, s1);
            s2 = std::fma(p2[m], x, s2);
            s3 = std::fma(p3[m], x, s3);
        }
        o0[t] = s0;
        o1[t] = s1;
        o2[t] = s2;
        o3[t] = s3;
    }
}

}  // namespace

template <class T>
std::shared_ptr<const InverseMelPlan<T>> inverse_mel_plan(const double* P, int64_t n_bins, int64_t n_mels,
                                                          const std::string& plan_key, const std::string& mismatch,
                                                          const char* op) {
    // Sizes are checked before narrowing to int, so a negative or oversized extent never becomes a
    // wrapped int.
    if (n_bins < 0 || n_mels < 0 || n_bins > INT_MAX || n_mels > INT_MAX) throw std::invalid_argument(mismatch);
    const int nb = static_cast<int>(n_bins);
    const int nm = static_cast<int>(n_mels);
    // With no key the plan is built per call and never shared.
    if (plan_key.empty()) return std::make_shared<const InverseMelPlan<T>>(build_plan<T>(P, nb, nm));
    // Built once per T on the first keyed call (a function-local static), and never destroyed.
    static auto* cache = new PlanCache<std::string, InverseMelPlan<T>>(32);
    const auto build = [&] { return build_plan<T>(P, nb, nm); };
    // An empty P gives zeros or nothing: no plan to hold the key to.
    auto plan = nb == 0 || nm == 0 ? cache->find_or_make(plan_key, build) : cache->get_or_create(plan_key, build);
    // A key first used with 513 x 128 and then called with 257 x 128 throws here, instead of
    // letting the kernels index with the wrong shape.
    if (plan->n_bins != nb || plan->n_mels != nm)
        throw std::invalid_argument(std::string(op) + ": plan_key '" + plan_key + "' holds a plan of " +
                                    std::to_string(plan->n_bins) + " bins and " + std::to_string(plan->n_mels) +
                                    " mels; this call has " + std::to_string(nb) + " bins and " +
                                    std::to_string(nm) + " mels");
    return plan;
}

template <class T>
void inverse_mel_scale_plane_forward(const T* M, const T* P, T* out, int64_t batch, int64_t frames, int n_mels,
                                     int n_bins, bool clamp) {
    // An empty output needs nothing written; n_mels = 0 still runs and writes zeros.
    if (batch < 1 || n_bins < 1 || frames < 1) return;
    // Four-row blocks rounded up: n_bins = 10 gives 3 blocks, rows 0–3, 4–7 and 8–9, the last one
    // taking the per-row path below.
    const int64_t blocks = (n_bins + 3) / 4;
    // Small planes do not need every worker.
    const int cap = batch >= 4 ? 32 : frames < 2 ? 8 : 16;
    // Each work item writes only its own block's rows of out, so no two items touch the same
    // element.
    parallel_for_dense(batch * blocks, 1, cap, [&](int64_t lo, int64_t hi) {
        for (int64_t a = lo; a < hi; ++a) {
            // Item a is block a % blocks of item a / blocks; with blocks = 3, a = 7 is item 2,
            // rows from k0 = 4.
            const int64_t b = a / blocks;
            const int k0 = static_cast<int>(4 * (a % blocks));
            const int rows = std::min(4, n_bins - k0);
            const T* Mb = M + b * n_mels * frames;
            T* ob = out + b * n_bins * frames;
            if (rows == 4) {
                full_block(Mb, P, ob, frames, n_mels, k0);
            } else {
                // Each row is zeroed first because axpy accumulates; the m order and fusing are
                // those of full_block, so results do not depend on which path a row takes.
                for (int k = k0; k < k0 + rows; ++k) {
                    T* o = ob + k * frames;
                    std::fill(o, o + frames, T(0));
                    const T* p = P + static_cast<int64_t>(k) * n_mels;
                    for (int m = 0; m < n_mels; ++m) axpy(p[m], Mb + m * frames, o, frames);
                }
            }
            if (clamp) {
                // Negatives to 0; NaN stays NaN, as numpy.maximum(x, 0) leaves it.
                T* o = ob + static_cast<int64_t>(k0) * frames;
                // The block's rows are contiguous in ob, so the clamp covers exactly rows x frames
                // values from row k0.
                for (int64_t i = 0; i < rows * frames; ++i) o[i] = o[i] < T(0) ? T(0) : o[i];
            }
        }
    });
}

template <class T>
void inverse_mel_scale_adjoint(const T* M, const T* g, const T* P, const T* P_t, T* out, int64_t frames, int n_mels,
                               int n_bins, bool clamp) {
    // Rows of M, g and out are one frame each, so frames split freely; scratch is allocated once
    // per chunk, not per row.
    parallel_for(frames, 64, [&](int64_t lo, int64_t hi) {
        std::vector<T> scratch(static_cast<size_t>(n_bins));
        for (int64_t r = lo; r < hi; ++r) {
            const T* gr = g + r * n_bins;
            const T* s = gr;
            if (clamp) {
                // y summed over m in increasing order, as the forward sums it,
                // so the mask sees the forward's own values.
                const T* Mr = M + r * n_mels;
                std::fill(scratch.begin(), scratch.end(), T(0));
                // Rebuilds y = P M[r] by adding each M[r][m] times row m of P_t, so every y[k] is
                // fused from 0 over m in increasing order.
                for (int m = 0; m < n_mels; ++m) axpy(Mr[m], P_t + static_cast<int64_t>(m) * n_bins, scratch.data(), n_bins);
                // Gradient passes where y >= 0, zero included; a NaN y fails the test and gets a
                // zero gradient.
                for (int k = 0; k < n_bins; ++k) scratch[k] = scratch[k] >= T(0) ? gr[k] : T(0);
                s = scratch.data();
            }
            // out[m] = sum_k P[k][m] s[k], k increasing: rows of P swept in turn.
            T* o = out + r * n_mels;
            std::fill(o, o + n_mels, T(0));
            // out is zeroed above because axpy accumulates into it.
            for (int k = 0; k < n_bins; ++k) axpy(s[k], P + static_cast<int64_t>(k) * n_mels, o, n_mels);
        }
    });
}

// Explicit instantiations: float and double are the only types these functions are built for.
template std::shared_ptr<const InverseMelPlan<float>> inverse_mel_plan<float>(const double*, int64_t, int64_t,
                                                                              const std::string&,
                                                                              const std::string&, const char*);
template std::shared_ptr<const InverseMelPlan<double>> inverse_mel_plan<double>(const double*, int64_t, int64_t,
                                                                                const std::string&,
                                                                                const std::string&, const char*);
template void inverse_mel_scale_plane_forward<float>(const float*, const float*, float*, int64_t, int64_t, int, int,
                                                     bool);
template void inverse_mel_scale_plane_forward<double>(const double*, const double*, double*, int64_t, int64_t, int,
                                                      int, bool);
template void inverse_mel_scale_adjoint<float>(const float*, const float*, const float*, const float*, float*,
                                               int64_t, int, int, bool);
template void inverse_mel_scale_adjoint<double>(const double*, const double*, const double*, const double*, double*,
                                                int64_t, int, int, bool);

}  // namespace tonvik::cpu
