#include "cpu/halfband.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "core/threadpool.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {
namespace {

constexpr long long kGrain = 4096;

// Side tap m (m = 0 .. 31) is entry 2m + 1, at offset 2m - 31 from the centre.
template <class T>
std::array<T, 32> side_taps(const std::vector<T>& taps) {
    std::array<T, 32> side;
    for (int m = 0; m < 32; ++m) side[m] = taps[2 * m + 1];
    return side;
}

// Every output sums the centre product and then the side taps in ascending
// order with fused multiply-adds, tested or not, so the joins between the
// tested edges and the untested middle leave no seam.
template <class T>
T decimate_tested(const T* row, long long len, long long i, T centre, const std::array<T, 32>& side) {
    T acc = centre * row[2 * i];
    for (int m = 0; m < 32; ++m) {
        const long long s = 2 * i + 2 * m - 31;
        if (s >= 0 && s < len) acc = std::fma(side[m], row[s], acc);
    }
    return acc;
}

// Positions [i0, i1) whose 32 side samples all lie inside the row. The row is
// first split into strips of even and odd samples, so that the side taps
// become a plain 32-tap filter over the odd strip, a vector of outputs at once.
template <class T>
void decimate_middle(const T* row, long long i0, long long i1, T centre, const std::array<T, 32>& side, T* out) {
    using V = typename simd::wide_of<T>::type;
    constexpr int L = V::lanes;
    constexpr int C = 256;
    // even[q] = row[2 (i - 16 + q)], odd[q] = row[2 (i - 16 + q) + 1]: position
    // i + p has its centre at even[p + 16] and side tap m at odd[p + m].
    T even[C + 32], odd[C + 32];
    for (long long i = i0; i < i1; i += C) {
        const int n = static_cast<int>(std::min<long long>(C, i1 - i));
        const T* src = row + 2 * (i - 16);
        int q = 0;
        for (; q + L <= n + 31; q += L) {
            const auto [e, o] = simd::deinterleave_lanes(V::load(src + 2 * q), V::load(src + 2 * q + L));
            e.store(even + q);
            o.store(odd + q);
        }
        for (; q < n + 31; ++q) {
            even[q] = src[2 * q];
            odd[q] = src[2 * q + 1];
        }
        int p = 0;
        for (; p + L <= n; p += L) {
            V acc = V::broadcast(centre) * V::load(even + p + 16);
            for (int m = 0; m < 32; ++m) acc = simd::fma(V::broadcast(side[m]), V::load(odd + p + m), acc);
            acc.store(out + i + p);
        }
        for (; p < n; ++p) {
            T acc = centre * even[p + 16];
            for (int m = 0; m < 32; ++m) acc = std::fma(side[m], odd[p + m], acc);
            out[i + p] = acc;
        }
    }
}

// Fine position e of the transpose: the centre term for even e, the side
// terms in ascending tap order for odd e (coarse sample q + 16 - m for
// e = 2q + 1).
template <class T>
T adjoint_tested(const T* g, long long half, long long e, T centre, const std::array<T, 32>& side) {
    if (e % 2 == 0) return std::fma(centre, g[e / 2], T(0));
    const long long q = e / 2;
    T acc = T(0);
    for (int m = 0; m < 32; ++m) {
        const long long c = q + 16 - m;
        if (c >= 0 && c < half) acc = std::fma(side[m], g[c], acc);
    }
    return acc;
}

// Pairs (2q, 2q + 1) for q in [q0, q1), every coarse sample inside the row.
template <class T>
void adjoint_middle(const T* g, long long q0, long long q1, T centre, const std::array<T, 32>& side, T* out) {
    using V = typename simd::wide_of<T>::type;
    constexpr int L = V::lanes;
    long long q = q0;
    for (; q + L <= q1; q += L) {
        V acc = V::zero();
        for (int m = 0; m < 32; ++m) acc = simd::fma(V::broadcast(side[m]), V::load(g + q + 16 - m), acc);
        const V c = V::broadcast(centre) * V::load(g + q);
        const auto [lo, hi] = simd::interleave_lanes(c, acc);
        lo.store(out + 2 * q);
        hi.store(out + 2 * q + L);
    }
    for (; q < q1; ++q) {
        T acc = T(0);
        for (int m = 0; m < 32; ++m) acc = std::fma(side[m], g[q + 16 - m], acc);
        out[2 * q] = centre * g[q];
        out[2 * q + 1] = acc;
    }
}

}  // namespace

template <class T>
void hb_decimate(const T* x, long long batch, long long len, const std::vector<T>& taps, T* y) {
    const long long half = (len + 1) / 2;
    if (batch < 1 || half < 1) return;
    // Below head_end and from tail_start on, some side sample may lie outside.
    const long long head_end = std::min(half, 16LL);
    const long long tail_start = std::max(head_end, std::min((len - 32) / 2, half));
    const T centre = taps[32];
    const std::array<T, 32> side = side_taps(taps);

    parallel_for(batch * half, kGrain, [&](int64_t lo, int64_t hi) {
        for (long long idx = lo; idx < hi;) {
            const long long b = idx / half;
            const long long i0 = idx % half;
            const long long i1 = std::min(half, i0 + (hi - idx));
            const T* row = x + b * len;
            T* out = y + b * half;
            const long long m0 = std::clamp(head_end, i0, i1);
            const long long m1 = std::clamp(tail_start, m0, i1);
            for (long long i = i0; i < m0; ++i) out[i] = decimate_tested(row, len, i, centre, side);
            decimate_middle(row, m0, m1, centre, side, out);
            for (long long i = m1; i < i1; ++i) out[i] = decimate_tested(row, len, i, centre, side);
            idx += i1 - i0;
        }
    });
}

template <class T>
void hb_decimate_adj(const T* g, long long batch, long long len, const std::vector<T>& taps, T* out) {
    const long long half = (len + 1) / 2;
    if (batch < 1 || len < 1) return;
    const T centre = taps[32];
    const std::array<T, 32> side = side_taps(taps);

    parallel_for(batch * len, kGrain, [&](int64_t lo, int64_t hi) {
        for (long long idx = lo; idx < hi;) {
            const long long b = idx / len;
            const long long e0 = idx % len;
            const long long e1 = std::min(len, e0 + (hi - idx));
            const T* gb = g + b * half;
            T* ob = out + b * len;
            // Whole pairs (2q, 2q + 1) with 15 <= q < half - 16 need no tests.
            long long a = std::max(e0, 30LL);
            a = std::min(a + (a & 1), e1);
            long long z = std::max(a, std::min(e1, 2 * (half - 16)));
            z = a + ((z - a) & ~1LL);
            for (long long e = e0; e < a; ++e) ob[e] = adjoint_tested(gb, half, e, centre, side);
            adjoint_middle(gb, a / 2, z / 2, centre, side, ob);
            for (long long e = z; e < e1; ++e) ob[e] = adjoint_tested(gb, half, e, centre, side);
            idx += e1 - e0;
        }
    });
}

template void hb_decimate<float>(const float*, long long, long long, const std::vector<float>&, float*);
template void hb_decimate<double>(const double*, long long, long long, const std::vector<double>&, double*);
template void hb_decimate_adj<float>(const float*, long long, long long, const std::vector<float>&, float*);
template void hb_decimate_adj<double>(const double*, long long, long long, const std::vector<double>&, double*);

}  // namespace tonvik::cpu
