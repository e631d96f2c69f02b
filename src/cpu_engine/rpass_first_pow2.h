#pragma once
// First passes of the row path for the power-of-two radices. A first pass
// reads the transform's input row itself, so it needs no twiddles of its own;
// it is where the optional input multipliers are applied, in registers right
// after the loads. Column c of R is the points x[c + m r], r < R, m = n / R;
// its R-point DFT goes to out[R c + k]. A vector step takes B = cvec<T>::slots
// adjacent columns, which makes every load contiguous and leaves the
// transposition to the store. Its units (see PassRange) are these blocks; the
// range that reaches the last one also takes the leftover columns.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "cpu_engine/first_pass_input.h"
#include "cpu_engine/rpass_first_odd.h"
#include "cpu_engine/rpass_square_prime.h"
#include "cpu_engine/rpass_twiddled.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu_engine {

namespace first_pass_detail {

enum class MulKind { none, lanes, complex };

template <MulKind K>
using mul_kind_t = std::integral_constant<MulKind, K>;

// Runs body with the multiplier mode as a compile-time constant, so the
// column loops inside it carry no test of the pointers.
template <class T, class Body>
inline void with_mul_kind(const T* mul, const T* mul_im, Body body) {
    if (mul == nullptr) {
        body(mul_kind_t<MulKind::none>{});
    } else if (mul_im == nullptr) {
        body(mul_kind_t<MulKind::lanes>{});
    } else {
        body(mul_kind_t<MulKind::complex>{});
    }
}

// B adjacent points from e on, times their multipliers. The complex factor
// takes only the even positions of mul and mul_im (the odd ones may hold
// anything), duplicated into the split form of cmul_split.
template <MulKind K, class T, class V = cvec<T>>
inline V load_points(const T* in, const T* mul, const T* mul_im, size_t e) {
    const V x = V::load(in + 2 * e);
    if constexpr (K == MulKind::lanes) {
        // Not fused into the DFT's first adds: every caller rounds alike.
        return simd::unfused(x * V::load(mul + 2 * e));
    } else if constexpr (K == MulKind::complex) {
        return simd::cmul_split(x, simd::dup_re(V::load(mul + 2 * e)), simd::dup_re(V::load(mul_im + 2 * e)));
    } else {
        return x;
    }
}

// One complex value of the column paths; the operations mirror the lane
// operations of the vector path step for step, fused where those are fused,
// so a leftover column gets the results of a column of a vector block.
template <class T>
struct Cx {
    using value_type = T;
    T re, im;
};
template <class T>
inline Cx<T> operator+(Cx<T> a, Cx<T> b) {
    return {a.re + b.re, a.im + b.im};
}
template <class T>
inline Cx<T> operator-(Cx<T> a, Cx<T> b) {
    return {a.re - b.re, a.im - b.im};
}
template <class T>
inline Cx<T> operator*(Cx<T> a, T s) {
    return {a.re * s, a.im * s};
}
// z (c + i s), as cmul_split forms it.
template <class T>
inline Cx<T> cmul(Cx<T> z, T c, T s) {
    return {std::fma(z.re, c, -(z.im * s)), std::fma(z.im, c, z.re * s)};
}

template <class T>
inline Cx<T> load_point(const T* in, const T* mul, const T* mul_im, size_t e) {
    const Cx<T> x{in[2 * e], in[2 * e + 1]};
    if (mul == nullptr) return x;
    if (mul_im == nullptr) return {simd::unfused(x.re * mul[2 * e]), simd::unfused(x.im * mul[2 * e + 1])};
    return cmul(x, mul[2 * e], mul_im[2 * e]);
}

// sigma i z with sigma = -1 forward, +1 inverse; in the vector path the
// direction mask does the same with one swap and one sign flip.
template <class T>
struct ScalarRot {
    T sign;
    Cx<T> operator()(Cx<T> z) const { return {-(sign * z.im), sign * z.re}; }
};
template <class T>
struct VecRot {
    typename cvec<T>::mask_t dir;
    cvec<T> operator()(cvec<T> z) const { return simd::rotate(z, dir); }
};

// 4-point DFT in place; rot multiplies by sigma i.
template <class V, class Rot>
inline void dft4(V& x0, V& x1, V& x2, V& x3, Rot rot) {
    const V a = x0 + x2, b = x0 - x2, c = x1 + x3, d = rot(x1 - x3);
    x0 = a + c;
    x2 = a - c;
    x1 = b + d;
    x3 = b - d;
}

// 8-point DFT in place as two 4-point DFTs over the even and odd points.
// With w = exp(-+2 pi i / 8): w z = sqrt(1/2) (z + sigma i z), w^2 z = sigma i z
// and w^3 z = sqrt(1/2) (sigma i z - z), in either direction.
template <class V, class Rot>
inline void dft8(V* x, Rot rot) {
    using T = typename V::value_type;
    dft4(x[0], x[2], x[4], x[6], rot);
    dft4(x[1], x[3], x[5], x[7], rot);
    const T h = std::is_same_v<T, double> ? T(0.7071067811865476) : T(0.70710677f);
    const V o[4] = {x[1], (x[3] + rot(x[3])) * h, rot(x[5]), (rot(x[7]) - x[7]) * h};
    const V e[4] = {x[0], x[2], x[4], x[6]};
    for (int k = 0; k < 4; ++k) {
        x[k] = e[k] + o[k];
        x[k + 4] = e[k] - o[k];
    }
}

// B x B complex transpose: slot l of v[j] goes to slot j of v[l]. Four slots
// (float) go through transpose4, in-lane pairs, then 128-bit halves: half of
// its shuffles cross lanes, where each of the rounds' two-register ones does
// (x86: one port takes those); rows of 256 and 512 points ran 7% faster in cache.
template <class T>
inline void transpose_slots(cvec<T>* v) {
    constexpr int b = cvec<T>::slots;
    if constexpr (b == 4) {
        const cvec<T> y[4] = {v[0], v[1], v[2], v[3]};
        first_detail::transpose4<T>(y, v);
        return;
    }
    for (int round = 1; round < b; round *= 2) {
        cvec<T> w[b];
        for (int i = 0; i < b / 2; ++i) {
            auto [lo, hi] = simd::interleave_slots(v[i], v[i + b / 2]);
            w[2 * i] = lo;
            w[2 * i + 1] = hi;
        }
        for (int i = 0; i < b; ++i) v[i] = w[i];
    }
}

// y[k] holds output k of B adjacent columns; column l's R outputs go to
// out[R l + k], out pointing at the block's first column. The fused radix-16
// pass in double stores each 16-byte half of a register by itself, which
// takes no shuffle: rows of 256 run 12% faster in cache, 2-4% in batches.
// Elsewhere halves measured slower: double radix 4 and 8 first passes 2-7%
// (twice the stores for one shuffle saved), radix 32 2%, and float (pair
// interleaves in lane, then halves) 3-4% slower in batches of 1000 rows,
// whose first pass waits on its input behind twice the stores.
template <int R, class T>
inline void store_columns(T* out, const cvec<T>* y) {
    constexpr int b = cvec<T>::slots;
    static_assert(R % b == 0, "a radix covers whole transposition blocks");
    if constexpr (b == 2 && R == 16) {
#pragma GCC unroll 16
        for (int k = 0; k < R; ++k) simd::store_halves(y[k], out + 2 * k, out + 2 * (R + k));
    } else {
        for (int k0 = 0; k0 < R; k0 += b) {
            cvec<T> v[b];
            for (int l = 0; l < b; ++l) v[l] = y[k0 + l];
            transpose_slots<T>(v);
            for (int l = 0; l < b; ++l) v[l].store(out + 2 * (R * l + k0));
        }
    }
}

// The R = 4 L outputs of one column (V = Cx) or of one block of columns
// (V = cvec) into a, with radices L and 4 fused; load(r) is input point r of
// the column after its multipliers. First level: for each r1 the L-point DFT
// of the points r1 + 4 r2 gives a[r1 L + k1]. Each is multiplied by the
// pass-1 twiddle of j = r1, k = k1 (cos at (r1-1) 4L + 2k1, sin 2L further;
// k1 = 0 is exactly 1 and skipped); the 4-point DFT over r1 then gives output
// k1 + L k2.
template <int L, class V, class T, class Load, class Mul, class Rot>
inline void fused_dft(V* a, Load load, const T* tw, Mul cmul_by, Rot rot) {
    for (int r1 = 0; r1 < 4; ++r1) {
        V x[L];
        for (int r2 = 0; r2 < L; ++r2) x[r2] = load(r1 + 4 * r2);
        if constexpr (L == 4) {
            dft4(x[0], x[1], x[2], x[3], rot);
        } else {
            dft8(x, rot);
        }
        for (int k1 = 0; k1 < L; ++k1) a[r1 * L + k1] = x[k1];
    }
    for (int r1 = 1; r1 < 4; ++r1)
        for (int k1 = 1; k1 < L; ++k1) {
            const T* w = tw + (r1 - 1) * 4 * L + 2 * k1;
            a[r1 * L + k1] = cmul_by(a[r1 * L + k1], w[0], w[2 * L]);
        }
    for (int k1 = 0; k1 < L; ++k1) dft4(a[k1], a[L + k1], a[2 * L + k1], a[3 * L + k1], rot);
}

// The first and one past the last column of the blocks of range r, m
// columns in blocks of b; the columns past the last block go with it.
inline std::pair<int, int> block_columns(int m, int, WholePass) { return {0, m}; }
inline std::pair<int, int> block_columns(int m, int, FedPass) { return {0, m}; }

inline std::pair<int, int> block_columns(int m, int b, PassRange r) {
    const std::ptrdiff_t blocks = m / b;
    const auto lo = static_cast<int>(std::clamp<std::ptrdiff_t>(r.lo, 0, blocks));
    const auto hi = static_cast<int>(std::clamp<std::ptrdiff_t>(r.hi, lo, blocks));
    return {lo * b, hi == blocks ? m : hi * b};
}

// Vector blocks while B columns remain, then one column at a time when
// with_tail is set.
// n is an int, or a std::integral_constant for a row of fixed length (see
// with_fixed_span): then every load of a block is one pointer plus a constant.
template <int L, bool with_tail, class T, class Range, class N>
inline void fused_first(const T* in, T* out, N n, const T* tw, bool inverse, T scale, const T* mul,
                        const T* mul_im, Range r) {
    constexpr int R = 4 * L;
    constexpr int b = cvec<T>::slots;
    const int m = n / R;
    const auto [c_lo, c_hi] = block_columns(m, b, r);
    const bool scaled = scale != T(1);
    const VecRot<T> vrot{direction_mask<T>(inverse)};
    const auto vmul = [](cvec<T> z, T c, T s) {
        return simd::cmul_split(z, cvec<T>::broadcast(c), cvec<T>::broadcast(s));
    };
    int c0 = c_lo;
    with_mul_kind(mul, mul_im, [&](auto kind) {
        for (; c0 + b <= c_hi; c0 += b) {
            // The block's R B intermediate points stay here, not in a row.
            cvec<T> a[R];
            tick_feed(r);
            const auto load = [&](int r) {
                return load_points<decltype(kind)::value>(in, mul, mul_im, c0 + size_t(m) * r);
            };
            fused_dft<L>(a, load, tw, vmul, vrot);
            if (scaled)
                for (auto& v : a) v *= scale;
            store_columns<R>(out + 2 * size_t(R) * c0, a);
        }
    });
    if constexpr (with_tail) {
        const ScalarRot<T> srot{inverse ? T(1) : T(-1)};
        const auto smul = [](Cx<T> z, T c, T s) { return cmul(z, c, s); };
        for (; c0 < c_hi; ++c0) {
            Cx<T> a[R];
            const auto load = [&](int r) { return load_point(in, mul, mul_im, c0 + size_t(m) * r); };
            fused_dft<L>(a, load, tw, smul, srot);
            if (scaled)
                for (auto& v : a) v = v * scale;
            T* o = out + 2 * size_t(R) * c0;
            for (int k = 0; k < R; ++k) {
                o[2 * k] = a[k].re;
                o[2 * k + 1] = a[k].im;
            }
        }
    }
}

// Radix-R first pass (R = 4 or 8) of column c of m alone; sign = -1 forward, +1 inverse.
template <int R, class T>
inline void first_column(const T* in, const T* mul, const T* mul_im, T* out, int c, int m, T sign) {
    Cx<T> x[R];
    for (int r = 0; r < R; ++r) x[r] = load_point(in, mul, mul_im, c + size_t(m) * r);
    if constexpr (R == 4) {
        dft4(x[0], x[1], x[2], x[3], ScalarRot<T>{sign});
    } else {
        dft8(x, ScalarRot<T>{sign});
    }
    T* o = out + 2 * R * size_t(c);
    for (int k = 0; k < R; ++k) {
        o[2 * k] = x[k].re;
        o[2 * k + 1] = x[k].im;
    }
}

}  // namespace first_pass_detail

// Radix-4 first pass of column c of m alone; sign = -1 forward, +1 inverse.
template <class T>
inline void rpass4_first_scalar(const T* in, std::type_identity_t<const T*> mul, std::type_identity_t<const T*> mul_im,
                                T* out, int c, int m, std::type_identity_t<T> sign) {
    first_pass_detail::first_column<4>(in, mul, mul_im, out, c, m, sign);
}

namespace first_pass_detail {

template <class T, class Range>
inline void rpass4_first_blocks(const T* in, T* out, int n, bool inverse, const T* mul, const T* mul_im,
                                Range r) {
    constexpr int b = cvec<T>::slots;
    const int m = n / 4;
    const auto [c_lo, c_hi] = block_columns(m, b, r);
    const VecRot<T> rot{direction_mask<T>(inverse)};
    with_mul_kind(mul, mul_im, [&](auto kind) {
        for (int c0 = c_lo; c0 + b <= c_hi; c0 += b) {
            cvec<T> x[4];
            tick_feed(r);
            for (int r = 0; r < 4; ++r) x[r] = load_points<decltype(kind)::value>(in, mul, mul_im, c0 + size_t(m) * r);
            dft4(x[0], x[1], x[2], x[3], rot);
            store_columns<4>(out + 8 * size_t(c0), x);
        }
    });
    for (int c = std::max(c_lo, m - m % b); c < c_hi; ++c)
        first_column<4>(in, mul, mul_im, out, c, m, inverse ? T(1) : T(-1));
}

// m = n / 8 is odd where the schedule starts with 4, 2 (run as one radix-8
// pass): the last m mod B columns go one at a time.
template <class T, class Range>
inline void rpass8_first_blocks(const T* in, T* out, int n, bool inverse, const T* mul, const T* mul_im,
                                Range r) {
    constexpr int b = cvec<T>::slots;
    const int m = n / 8;
    const auto [c_lo, c_hi] = block_columns(m, b, r);
    const VecRot<T> rot{direction_mask<T>(inverse)};
    with_mul_kind(mul, mul_im, [&](auto kind) {
        for (int c0 = c_lo; c0 + b <= c_hi; c0 += b) {
            cvec<T> x[8];
            tick_feed(r);
            for (int r = 0; r < 8; ++r) x[r] = load_points<decltype(kind)::value>(in, mul, mul_im, c0 + size_t(m) * r);
            dft8(x, rot);
            store_columns<8>(out + 16 * size_t(c0), x);
        }
    });
    for (int c = std::max(c_lo, m - m % b); c < c_hi; ++c)
        first_column<8>(in, mul, mul_im, out, c, m, inverse ? T(1) : T(-1));
}

// Columns c0 .. c0 + N/2 - 1 of the fused radix-4-then-5 first pass, as
// lanes of V = Vec<T, N>: for each q the 4-point DFT of the points q + 5 r2,
// times the pass-1 twiddle of j = q, k = k1 (radix 5, span 4: cos at
// (q-1) 16 + 2 k1, sin 8 further), then for each k1 the 5-point DFT over q,
// whose output q' is output k1 + 4 q' of the column.
template <MulKind K, class V, class T>
inline void fused20_columns(const T* in, T* out, size_t c0, int m, const T* tw, const T* mul, const T* mul_im,
                            typename V::mask_t dir) {
    const auto rot = [dir](V z) { return simd::rotate(z, dir); };
    V a[20];
    for (int q = 0; q < 5; ++q) {
        V x[4];
        for (int r2 = 0; r2 < 4; ++r2) x[r2] = load_points<K, T, V>(in, mul, mul_im, c0 + size_t(m) * (q + 5 * r2));
        dft4(x[0], x[1], x[2], x[3], rot);
        for (int k1 = 0; k1 < 4; ++k1) a[4 * q + k1] = x[k1];
    }
    for (int q = 1; q < 5; ++q)
        for (int k1 = 1; k1 < 4; ++k1) {
            const T* w = tw + (q - 1) * 16 + 2 * k1;
            a[4 * q + k1] = simd::cmul_split(a[4 * q + k1], V::broadcast(w[0]), V::broadcast(w[8]));
        }
    V y[20];
    for (int k1 = 0; k1 < 4; ++k1) {
        V t[5];
        for (int q = 0; q < 5; ++q) t[q] = a[4 * q + k1];
        sqp_detail::dft_odd<5>(t, dir);
        for (int q = 0; q < 5; ++q) y[k1 + 4 * q] = t[q];
    }
    if constexpr (V::slots == cvec<T>::slots) {
        store_columns<20>(out + 40 * c0, y);
    } else {
        for (int k = 0; k < 20; ++k) y[k].store(out + 40 * c0 + 2 * k);
    }
}

template <class T, class Range>
inline void rpass20_first_blocks(const T* in, T* out, int n, const T* tw, bool inverse, const T* mul,
                                 const T* mul_im, Range r) {
    constexpr int b = cvec<T>::slots;
    using One = simd::Vec<T, 2>;  // a lone column
    const int m = n / 20;
    const auto [c_lo, c_hi] = block_columns(m, b, r);
    const auto dir = direction_mask<T>(inverse);
    const auto dir1 = simd::sign_mask<One>(inverse, !inverse);
    with_mul_kind(mul, mul_im, [&](auto kind) {
        constexpr MulKind K = decltype(kind)::value;
        int c = c_lo;
        for (; c + b <= c_hi; c += b) fused20_columns<K, cvec<T>>(in, out, c, m, tw, mul, mul_im, dir);
        for (; c < c_hi; ++c) fused20_columns<K, One>(in, out, c, m, tw, mul, mul_im, dir1);
    });
}

}  // namespace first_pass_detail

// Radix-2 first pass; never on the row path for n >= 16, so kept plain.
template <class T>
inline void rpass2_first(const T* in, T* out, int n) {
    const int m = n / 2;
    for (int c = 0; c < m; ++c) {
        const T* a = in + 2 * size_t(c);
        const T* b = in + 2 * (size_t(c) + m);
        T* o = out + 4 * size_t(c);
        o[0] = a[0] + b[0];
        o[1] = a[1] + b[1];
        o[2] = a[0] - b[0];
        o[3] = a[1] - b[1];
    }
}

template <class Range = WholePass>
inline void rpass4_first(const double* in, double* out, int n, bool inverse, const double* mul,
                         const double* mul_im, Range r = {}) {
    first_pass_detail::rpass4_first_blocks(in, out, n, inverse, mul, mul_im, r);
}
template <class Range = WholePass>
inline void rpass4_first(const float* in, float* out, int n, bool inverse, const float* mul, const float* mul_im,
                         Range r = {}) {
    first_pass_detail::rpass4_first_blocks(in, out, n, inverse, mul, mul_im, r);
}

template <class Range = WholePass>
inline void rpass8_first(const double* in, double* out, int n, bool inverse, const double* mul,
                         const double* mul_im, Range r = {}) {
    first_pass_detail::rpass8_first_blocks(in, out, n, inverse, mul, mul_im, r);
}
template <class Range = WholePass>
inline void rpass8_first(const float* in, float* out, int n, bool inverse, const float* mul, const float* mul_im,
                         Range r = {}) {
    first_pass_detail::rpass8_first_blocks(in, out, n, inverse, mul, mul_im, r);
}

// Radices 4 and 5 in one sweep, without a scale; tw is the plan's tw block of
// pass 1 (radix 5, span 4). The last m mod B columns run one at a time.
template <class T, class Range = WholePass>
inline void rpass20_first(const T* in, T* out, int n, const T* tw, bool inverse, std::type_identity_t<const T*> mul,
                          std::type_identity_t<const T*> mul_im, Range r = {}) {
    first_pass_detail::rpass20_first_blocks(in, out, n, tw, inverse, mul, mul_im, r);
}

// Radices 4 and 4 in one sweep; tw is the plan's tw block of pass 1 (span 4).
// Leftover columns (all of n = 16) take the column path.
template <class T, class Range = WholePass, class N = int>
inline void rpass16_first(const T* in, T* out, N n, const T* tw, bool inverse, std::type_identity_t<T> scale,
                          std::type_identity_t<const T*> mul, std::type_identity_t<const T*> mul_im,
                          Range r = {}) {
    first_pass_detail::fused_first<4, true>(in, out, n, tw, inverse, scale, mul, mul_im, r);
}

// Radices 8 and 4 in one sweep; tw is the plan's tw block of pass 1 (span 8).
// Whole blocks only: its one length, 512, has 16 columns.
template <class T, class Range = WholePass, class N = int>
inline void rpass32_first(const T* in, T* out, N n, const T* tw, bool inverse, std::type_identity_t<T> scale,
                          std::type_identity_t<const T*> mul, std::type_identity_t<const T*> mul_im, Range r = {}) {
    first_pass_detail::fused_first<8, false>(in, out, n, tw, inverse, scale, mul, mul_im, r);
}

}  // namespace tonvik::cpu_engine
