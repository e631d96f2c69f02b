#pragma once
// The tile path: L rows transformed at once, one row per lane (L = 8 doubles or
// 16 floats, 64 bytes per element). A tile is a pair of split planes, element k
// of lane j at k L + j, so one element is one lane vector and every pass is
// vertical arithmetic with no shuffles. tile_fft is a Stockham autosort with
// decimation in time over the factor list of factorize_cpu, ping-ponging
// between two plane pairs.
//
// Every pass of radix p, span c over n points (m = n / p) does, for each
// butterfly i < m with t = i mod c and b = i div c: read elements i + q m,
// multiply input q >= 1 by W[(q t s) mod tw_n] (s = tw_n / (p c); conjugated
// for the inverse; nothing when t = 0), take the p-point DFT and write output k
// to element b p c + t + k c. Passes never work in place and write nothing when
// n < p. W is twiddle_cache's forward double table; float passes round each
// value where they use it.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "cpu_engine/row_plan.h"
#include "cpu_engine/rpass_first_odd.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu_engine {

// Lanes of a tile: one 64-byte vector per element.
template <class T>
inline constexpr int tile_lanes = static_cast<int>(64 / sizeof(T));

// Radices in pass order: 16s, 4s, at most one 2, 9s, 25s, the remaining odd
// primes ascending. Empty for n = 1.
std::vector<int> factorize_cpu(int n);

// Whether tile_fft runs radix p as a Rader pass: p > 16 prime with p - 1
// free of prime factors above 13.
bool tile_rader_radix(int p);

// The smallest generator of the multiplicative group mod p (2 when p is not prime).
int primitive_root(int p);

// Rader's p-point DFT as a cyclic convolution of length len = p - 1:
// a_k = x[perm_in[k]] convolved with b_k = exp(sigma 2 pi i perm_out[k] / p),
// whose forward len-point DFT is kernel_fft (sigma = +1 inverse, -1 forward).
template <class T>
struct RaderPlan {
    int p = 0;
    int len = 0;
    std::vector<int> perm_in;   // g^k mod p
    std::vector<int> perm_out;  // g^(-k) mod p
    std::vector<int> factors;   // factorize_cpu(len)
    std::vector<T> kernel_fft_re;
    std::vector<T> kernel_fft_im;
};

// Built once per prime and direction.
template <class T>
TableRef<RaderPlan<T>> rader_plan(int p, bool inverse);

namespace tile_detail {

// s in every lane, formed on the register type: compilers turn that into one
// broadcast, where a lane-by-lane build of the vector can survive inside hot
// loops as one masked insert per lane.
template <class V, class T>
inline V splat(T s) {
    using R = typename V::reg;
    R r;
    if constexpr (std::is_same_v<R, T>) {
        r = s;
    } else {
        r = s - R{};  // s - 0 keeps the sign of a zero
    }
    V v;
    for (int k = 0; k < V::regs; ++k) v.r[k] = r;
    return v;
}

}  // namespace tile_detail

// One complex lane vector: the real lanes, then the imaginary lanes.
template <class V, class T>
struct CplxV {
    V re, im;
};

template <class V, class T>
inline CplxV<V, T> operator+(CplxV<V, T> a, CplxV<V, T> b) {
    return {a.re + b.re, a.im + b.im};
}
template <class V, class T>
inline CplxV<V, T> operator-(CplxV<V, T> a, CplxV<V, T> b) {
    return {a.re - b.re, a.im - b.im};
}
template <class V, class T>
inline CplxV<V, T> operator*(CplxV<V, T> a, std::type_identity_t<T> s) {
    return {a.re * s, a.im * s};
}
// acc + c x, fused; with cadd_rot90 / cadd_rot270 what radix_prime_ct needs.
template <class V, class T>
inline CplxV<V, T> fma_real(CplxV<V, T> x, std::type_identity_t<T> c, CplxV<V, T> acc) {
    const V k = tile_detail::splat<V>(c);
    return {simd::fma(x.re, k, acc.re), simd::fma(x.im, k, acc.im)};
}
// a + i b
template <class V, class T>
inline CplxV<V, T> cadd_rot90(CplxV<V, T> a, CplxV<V, T> b) {
    return {a.re - b.im, a.im + b.re};
}
// a - i b
template <class V, class T>
inline CplxV<V, T> cadd_rot270(CplxV<V, T> a, CplxV<V, T> b) {
    return {a.re + b.im, a.im - b.re};
}

// Unscaled 7-point DFT of every lane by mirrored pairs; sign +1 forward, -1
// inverse. Outputs must not alias inputs.
template <class T, class V = typename simd::wide_of<T>::type>
inline void reg_dft7(const V* in_re, const V* in_im, V* out_re, V* out_im, T sign) {
    constexpr bool dbl = std::is_same_v<T, double>;
    const T c[3] = {dbl ? T(0.6234898018587336) : T(0.6234898f), dbl ? T(-0.2225209339563144) : T(-0.22252093f),
                    dbl ? T(-0.9009688679024191) : T(-0.90096885f)};
    const T s[3] = {dbl ? T(0.7818314824680298) : T(0.7818315f), dbl ? T(0.9749279121818236) : T(0.9749279f),
                    dbl ? T(0.4338837391175581) : T(0.43388373f)};
    V sr[3], si[3], dr[3], di[3];
#pragma GCC unroll 3
    for (int r = 1; r <= 3; ++r) {
        sr[r - 1] = in_re[r] + in_re[7 - r];
        si[r - 1] = in_im[r] + in_im[7 - r];
        dr[r - 1] = in_re[r] - in_re[7 - r];
        di[r - 1] = in_im[r] - in_im[7 - r];
    }
    out_re[0] = in_re[0] + sr[0] + sr[1] + sr[2];
    out_im[0] = in_im[0] + si[0] + si[1] + si[2];
#pragma GCC unroll 3
    for (int k = 1; k <= 3; ++k) {
        V ar = in_re[0], ai = in_im[0], er = V::zero(), ei = V::zero();
#pragma GCC unroll 3
        for (int r = 1; r <= 3; ++r) {
            // cos and sin of 2 pi j / 7 from the first octant's three values.
            const int j = k * r % 7, a = j <= 3 ? j : 7 - j;
            const V cv = tile_detail::splat<V>(c[a - 1]);
            const V sv = tile_detail::splat<V>(j <= 3 ? sign * s[a - 1] : -(sign * s[a - 1]));
            ar = simd::fma(sr[r - 1], cv, ar);
            ai = simd::fma(si[r - 1], cv, ai);
            er = simd::fma(dr[r - 1], sv, er);
            ei = simd::fma(di[r - 1], sv, ei);
        }
        out_re[k] = ar + ei;
        out_im[k] = ai - er;
        out_re[7 - k] = ar - ei;
        out_im[7 - k] = ai + er;
    }
}

namespace tile_detail {

using cd = std::complex<double>;

template <class T, int L>
using C = CplxV<simd::Vec<T, L>, T>;

template <class T, int L>
inline C<T, L> load(const T* re, const T* im, size_t at) {
    return {simd::Vec<T, L>::load(re + at), simd::Vec<T, L>::load(im + at)};
}
template <class T, int L>
inline void store(C<T, L> z, T* re, T* im, size_t at) {
    z.re.store(re + at);
    z.im.store(im + at);
}

// z (wr + i wi), the same factor in every lane.
template <class V, class T>
inline CplxV<V, T> mul_w(CplxV<V, T> z, T wr, T wi) {
    const V r = splat<V>(wr), i = splat<V>(wi);
    return {simd::fnma(z.im, i, z.re * r), simd::fma(z.re, i, z.im * r)};
}
// z times the table value w, rounded to T and conjugated when conj is -1.
template <class V, class T>
inline CplxV<V, T> mul_tw(CplxV<V, T> z, cd w, T conj) {
    return mul_w(z, static_cast<T>(w.real()), conj * static_cast<T>(w.imag()));
}
// acc + z (wr + i wi)
template <class V, class T>
inline CplxV<V, T> mla_w(CplxV<V, T> acc, CplxV<V, T> z, T wr, T wi) {
    const V r = splat<V>(wr), i = splat<V>(wi);
    return {simd::fnma(z.im, i, simd::fma(z.re, r, acc.re)), simd::fma(z.im, r, simd::fma(z.re, i, acc.im))};
}

// a + i sigma b and a - i sigma b, sigma = -1 forward, +1 inverse.
template <bool Inv, class Z>
inline Z add_rot(Z a, Z b) {
    if constexpr (Inv) return cadd_rot90(a, b);
    else return cadd_rot270(a, b);
}
template <bool Inv, class Z>
inline Z sub_rot(Z a, Z b) {
    if constexpr (Inv) return cadd_rot270(a, b);
    else return cadd_rot90(a, b);
}

// x[q] for q = 1 .. p-1 times W^(q t s), where step = (t s) mod tw_n.
template <bool Inv, class V, class T>
inline void twiddle(CplxV<V, T>* x, int p, int64_t step, const cd* W, int64_t tw_n) {
    int64_t at = 0;
#pragma GCC unroll 25
    for (int q = 1; q < p; ++q) {
        at += step;
        if (at >= tw_n) at -= tw_n;
        x[q] = mul_tw(x[q], W[at], Inv ? T(-1) : T(1));
    }
}

// Calls body(in, out, step) for every butterfly of a radix-p pass, groups
// outside, t inside: in and out are the offsets (in values) of its input 0 and
// output 0, step = (t s) mod tw_n, 0 for the untwiddled t = 0.
template <int L, class Body>
inline void for_each_butterfly(int n, int p, int c, int tw_n, Body body) {
    const size_t m = static_cast<size_t>(n / p), groups = m / static_cast<size_t>(c);
    const int64_t s = tw_n / (int64_t{p} * c);
    for (size_t b = 0; b < groups; ++b) {
        const size_t in = b * c * L, out = b * p * c * L;
        body(in, out, int64_t{0});
        for (int t = 1; t < c; ++t) body(in + size_t(t) * L, out + size_t(t) * L, int64_t{t} * s % tw_n);
    }
}

// Every butterfly of a pass of constant radix P; dft(inv, x, y) maps the P
// twiddled inputs to the outputs, inv being std::true_type for the inverse.
// With Extras, input q is element i + perm[q] m when perm is given, and is
// first multiplied by pre[q] when pre_re and pre_im are.
template <int P, bool Inv, bool Extras, class T, int L, class Dft>
inline void sweep(const T* sr, const T* si, T* dr, T* di, int n, int c, const cd* W, int tw_n, const T* pre_re,
                  const T* pre_im, const int* perm, Dft dft) {
    const size_t stride = static_cast<size_t>(n / P) * L, ostride = static_cast<size_t>(c) * L;
    size_t at[P] = {};
    if constexpr (Extras) {
        for (int q = 0; q < P; ++q) at[q] = static_cast<size_t>(perm ? perm[q] : q) * stride;
    }
    const bool pre = pre_re && pre_im;
    for_each_butterfly<L>(n, P, c, tw_n, [&](size_t in, size_t out, int64_t step) __attribute__((always_inline)) {
        C<T, L> x[P], y[P];
#pragma GCC unroll 25
        for (int q = 0; q < P; ++q) x[q] = load<T, L>(sr, si, in + (Extras ? at[q] : q * stride));
        if constexpr (Extras) {
            if (pre) {
#pragma GCC unroll 16
                for (int q = 0; q < P; ++q) x[q] = mul_w(x[q], pre_re[q], pre_im[q]);
            }
        }
        if (step != 0) twiddle<Inv>(x, P, step, W, tw_n);
        dft(std::bool_constant<Inv>{}, x, y);
#pragma GCC unroll 25
        for (int k = 0; k < P; ++k) store<T, L>(y[k], dr, di, out + k * ostride);
    });
}

// A pass of constant radix P; only tpass16 takes the extras, and only its
// calls that pass them get the copy of the loop that applies them.
template <int P, class T, int L, class Dft>
inline void run_pass(const T* sr, const T* si, T* dr, T* di, int n, int c, const cd* W, int tw_n, bool inverse,
                     Dft dft, const T* pre_re = nullptr, const T* pre_im = nullptr, const int* perm = nullptr) {
    if (n < P) return;
    auto go = [&](auto inv, auto extras) {
        sweep<P, decltype(inv)::value, decltype(extras)::value, T, L>(sr, si, dr, di, n, c, W, tw_n, pre_re, pre_im,
                                                                      perm, dft);
    };
    auto with_extras = [&](auto extras) {
        if (inverse) go(std::true_type{}, extras);
        else go(std::false_type{}, extras);
    };
    if constexpr (P == 16) {
        if (perm || (pre_re && pre_im)) {
            with_extras(std::true_type{});
            return;
        }
    }
    with_extras(std::false_type{});
}

template <bool Inv, class Z, class T = typename decltype(Z::re)::value_type>
inline void dft3(Z x0, Z x1, Z x2, Z& y0, Z& y1, Z& y2) {
    constexpr T sin60 = std::is_same_v<T, double> ? T(0.8660254037844386) : T(0.8660254f);
    const Z s = x1 + x2;
    const Z m = fma_real(s, T(-0.5), x0);
    const Z e = (x1 - x2) * sin60;
    y0 = x0 + s;
    y1 = add_rot<Inv>(m, e);
    y2 = sub_rot<Inv>(m, e);
}

template <bool Inv, class Z>
inline void dft4(Z x0, Z x1, Z x2, Z x3, Z& y0, Z& y1, Z& y2, Z& y3) {
    const Z a = x0 + x2, b = x0 - x2, s = x1 + x3, d = x1 - x3;
    y0 = a + s;
    y2 = a - s;
    y1 = add_rot<Inv>(b, d);
    y3 = sub_rot<Inv>(b, d);
}

template <bool Inv, class Z, class T = typename decltype(Z::re)::value_type>
inline void dft5(Z x0, Z x1, Z x2, Z x3, Z x4, Z& y0, Z& y1, Z& y2, Z& y3, Z& y4) {
    constexpr bool dbl = std::is_same_v<T, double>;
    constexpr T c1 = dbl ? T(0.30901699437494745) : T(0.309017f);
    constexpr T c2 = dbl ? T(-0.8090169943749475) : T(-0.809017f);
    constexpr T s1 = dbl ? T(0.9510565162951535) : T(0.95105654f);
    constexpr T s2 = dbl ? T(0.5877852522924731) : T(0.58778524f);
    const Z a1 = x1 + x4, a2 = x2 + x3, d1 = x1 - x4, d2 = x2 - x3;
    const Z m1 = fma_real(a2, c2, fma_real(a1, c1, x0));
    const Z m2 = fma_real(a2, c1, fma_real(a1, c2, x0));
    const Z e1 = fma_real(d2, s2, d1 * s1);
    const Z e2 = fma_real(d2, -s1, d1 * s2);
    y0 = x0 + a1 + a2;
    y1 = add_rot<Inv>(m1, e1);
    y4 = sub_rot<Inv>(m1, e1);
    y2 = add_rot<Inv>(m2, e2);
    y3 = sub_rot<Inv>(m2, e2);
}

// out[k os] = R-point DFT of in[0], in[is], ... in[(R-1) is].
template <int R, bool Inv, class Z>
inline void dft_small(const Z* in, int is, Z* out, int os) {
    if constexpr (R == 3) {
        dft3<Inv>(in[0], in[is], in[2 * is], out[0], out[os], out[2 * os]);
    } else if constexpr (R == 4) {
        dft4<Inv>(in[0], in[is], in[2 * is], in[3 * is], out[0], out[os], out[2 * os], out[3 * os]);
    } else {
        static_assert(R == 5);
        dft5<Inv>(in[0], in[is], in[2 * is], in[3 * is], in[4 * is], out[0], out[os], out[2 * os], out[3 * os],
                  out[4 * os]);
    }
}

// R R points: R-point DFTs down the columns x[g], x[g + R], ..., output a of
// column g times v^(g a), then R-point DFTs across the columns; output e of
// column a is y[a + R e]. vr, vi hold v^k, k <= (R-1)^2, with the sign of the direction.
template <int R, bool Inv, class Z, class T>
inline void dft_square(const Z* x, Z* y, const T* vr, const T* vi) {
    Z z[R * R];
#pragma GCC unroll 5
    for (int g = 0; g < R; ++g) dft_small<R, Inv>(x + g, R, z + R * g, 1);
#pragma GCC unroll 5
    for (int g = 1; g < R; ++g) {
#pragma GCC unroll 5
        for (int a = 1; a < R; ++a) z[R * g + a] = mul_w(z[R * g + a], vr[g * a], vi[g * a]);
    }
#pragma GCC unroll 5
    for (int a = 0; a < R; ++a) dft_small<R, Inv>(z + a, R, y + a, R);
}

// v^k = exp(-+2 pi i k / P), k < K, evaluated in double at every call.
template <int P, int K, class T>
inline void square_twiddles(bool inverse, T* vr, T* vi) {
    const double theta = inverse ? 6.283185307179586 : -6.283185307179586;
    for (int k = 0; k < K; ++k) {
        const double a = (k * theta) * (1.0 / P);
        vr[k] = static_cast<T>(std::cos(a));
        vi[k] = static_cast<T>(std::sin(a));
    }
}

}  // namespace tile_detail

namespace tile_detail {

// 4 x 4 transpose: lane u of out[i] is lane i of r[u]. Interleaves rows
// pairwise, then takes matching halves of the two pairs.
template <class Q>
inline void transpose4(const Q* r, Q* out) {
    const Q a_lo = simd::shuffle(r[0], r[1], [](int i) { return i / 2 + (i & 1) * 4; });
    const Q a_hi = simd::shuffle(r[0], r[1], [](int i) { return 2 + i / 2 + (i & 1) * 4; });
    const Q b_lo = simd::shuffle(r[2], r[3], [](int i) { return i / 2 + (i & 1) * 4; });
    const Q b_hi = simd::shuffle(r[2], r[3], [](int i) { return 2 + i / 2 + (i & 1) * 4; });
    out[0] = simd::shuffle(a_lo, b_lo, [](int i) { return i < 2 ? i : i + 2; });
    out[1] = simd::shuffle(a_lo, b_lo, [](int i) { return i < 2 ? i + 2 : i + 4; });
    out[2] = simd::shuffle(a_hi, b_hi, [](int i) { return i < 2 ? i : i + 2; });
    out[3] = simd::shuffle(a_hi, b_hi, [](int i) { return i < 2 ? i + 2 : i + 4; });
}

}  // namespace tile_detail

// Loads up to L rows of n complex values (row r at src + r n) into a tile's
// first plane pair; lanes from `valid` on repeat row first_row + valid - 1.
// Two elements of four rows per step, through a 4 x 4 transpose.
template <class T, int L = tile_lanes<T>>
void tile_in(const std::complex<T>* src, long long first_row, int valid, int n, T* re, T* im) {
    static_assert(L % 4 == 0);
    using Q = simd::Vec<T, 4>;
    const T* rows[L];
    for (int j = 0; j < L; ++j)
        rows[j] = reinterpret_cast<const T*>(src + (first_row + std::min(j, valid - 1)) * static_cast<long long>(n));
    const size_t pairs = static_cast<size_t>(n / 2);
    for (size_t e = 0; e < pairs; ++e) {
        T* r0 = re + 2 * e * L;
        T* i0 = im + 2 * e * L;
        for (int j = 0; j < L; j += 4) {
            // Row j + u holds (re, im) of elements 2e and 2e + 1.
            const Q r[4] = {Q::load(rows[j] + 4 * e), Q::load(rows[j + 1] + 4 * e), Q::load(rows[j + 2] + 4 * e),
                            Q::load(rows[j + 3] + 4 * e)};
            Q t[4];
            tile_detail::transpose4(r, t);
            t[0].store(r0 + j);
            t[1].store(i0 + j);
            t[2].store(r0 + L + j);
            t[3].store(i0 + L + j);
        }
    }
    if (n % 2 != 0) {
        const size_t k = static_cast<size_t>(n - 1);
        for (int j = 0; j < L; ++j) {
            re[k * L + j] = rows[j][2 * k];
            im[k * L + j] = rows[j][2 * k + 1];
        }
    }
}

// Samples [k0, k1) of L real rows into a tile's plane: sample k of rows[l]
// to plane[k L + l], zeros for a null row. Four samples of four rows per
// step, through the 4 x 4 transpose.
template <class T, int L = tile_lanes<T>>
void rows_to_plane(const T* const* rows, int k0, int k1, T* plane) {
    static_assert(L % 4 == 0);
    using Q = simd::Vec<T, 4>;
    int k = k0;
    for (; k + 4 <= k1; k += 4) {
        for (int j = 0; j < L; j += 4) {
            Q r[4], t[4];
            for (int u = 0; u < 4; ++u) r[u] = rows[j + u] ? Q::load(rows[j + u] + k) : Q::zero();
            tile_detail::transpose4(r, t);
            for (int i = 0; i < 4; ++i) t[i].store(plane + static_cast<size_t>(k + i) * L + j);
        }
    }
    for (; k < k1; ++k)
        for (int l = 0; l < L; ++l) plane[static_cast<size_t>(k) * L + l] = rows[l] ? rows[l][k] : T(0);
}

// The inverse of rows_to_plane for rows[l], l < count, each times scale:
// n samples of lane l from plane[k L + l]; null rows are skipped. Float takes
// four rows of a full group at a time through the transpose; double and the
// rest go lane by lane.
template <class T, int L = tile_lanes<T>>
void plane_to_rows(const T* plane, T* const* rows, int count, int n, T scale) {
    static_assert(L % 4 == 0);
    using Q = simd::Vec<T, 4>;
    const Q sc = Q::broadcast(scale);
    const auto lane = [&](int l) {
        if (rows[l])
            for (int k = 0; k < n; ++k) rows[l][k] = plane[static_cast<size_t>(k) * L + l] * scale;
    };
    int j = 0;
    if constexpr (std::is_same_v<T, float>) {
        for (; j + 4 <= count; j += 4) {
            if (!(rows[j] && rows[j + 1] && rows[j + 2] && rows[j + 3])) {
                for (int u = 0; u < 4; ++u) lane(j + u);
                continue;
            }
            int k = 0;
            for (; k + 4 <= n; k += 4) {
                Q r[4], t[4];
                for (int i = 0; i < 4; ++i) r[i] = Q::load(plane + static_cast<size_t>(k + i) * L + j) * sc;
                tile_detail::transpose4(r, t);
                for (int u = 0; u < 4; ++u) t[u].store(rows[j + u] + k);
            }
            for (; k < n; ++k)
                for (int u = 0; u < 4; ++u) rows[j + u][k] = plane[static_cast<size_t>(k) * L + j + u] * scale;
        }
    }
    for (; j < count; ++j) lane(j);
}

// The valid lanes of a tile's planes (re, im) as rows of n complex values,
// each times scale (row r at dst + r n, lane l to row first_row + l). With
// four_rows, the inverse of tile_in through the same transpose, four lanes at
// a time while four are valid, one by one after; else lane by lane.
template <class T, int L = tile_lanes<T>>
void tile_out(const T* re, const T* im, long long first_row, int valid, int n, T scale, std::complex<T>* dst,
              bool four_rows) {
    static_assert(L % 4 == 0);
    using Q = simd::Vec<T, 4>;
    const Q sc = Q::broadcast(scale);
    const size_t pairs = static_cast<size_t>(n / 2);
    const auto row = [&](int l) { return reinterpret_cast<T*>(dst + (first_row + l) * static_cast<long long>(n)); };
    const int full = four_rows ? valid - valid % 4 : 0;
    for (int j = 0; j < full; j += 4) {
        T* rows[4] = {row(j), row(j + 1), row(j + 2), row(j + 3)};
        for (size_t e = 0; e < pairs; ++e) {
            const T* r0 = re + 2 * e * L + j;
            const T* i0 = im + 2 * e * L + j;
            const Q r[4] = {Q::load(r0) * sc, Q::load(i0) * sc, Q::load(r0 + L) * sc, Q::load(i0 + L) * sc};
            Q t[4];
            tile_detail::transpose4(r, t);
            for (int u = 0; u < 4; ++u) t[u].store(rows[u] + 4 * e);
        }
        for (size_t k = 2 * pairs; k < static_cast<size_t>(n); ++k)
            for (int u = 0; u < 4; ++u) {
                rows[u][2 * k] = re[k * L + j + u] * scale;
                rows[u][2 * k + 1] = im[k * L + j + u] * scale;
            }
    }
    for (int j = full; j < valid; ++j) {
        T* r = row(j);
        for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
            r[2 * k] = re[k * L + j] * scale;
            r[2 * k + 1] = im[k * L + j] * scale;
        }
    }
}

// ---- Passes (source pair, destination pair, n, [radix,] span, W, tw_n, inverse) ----

template <class T, int L>
void tpass3(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
            bool inverse) {
    tile_detail::run_pass<3, T, L>(sr, si, dr, di, n, c, W, tw_n, inverse, [](auto inv, const auto* x, auto* y) {
        tile_detail::dft3<decltype(inv)::value>(x[0], x[1], x[2], y[0], y[1], y[2]);
    });
}

template <class T, int L>
void tpass4(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
            bool inverse) {
    tile_detail::run_pass<4, T, L>(sr, si, dr, di, n, c, W, tw_n, inverse, [](auto inv, const auto* x, auto* y) {
        tile_detail::dft4<decltype(inv)::value>(x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3]);
    });
}

template <class T, int L>
void tpass5(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
            bool inverse) {
    tile_detail::run_pass<5, T, L>(sr, si, dr, di, n, c, W, tw_n, inverse, [](auto inv, const auto* x, auto* y) {
        tile_detail::dft5<decltype(inv)::value>(x[0], x[1], x[2], x[3], x[4], y[0], y[1], y[2], y[3], y[4]);
    });
}

template <class T, int L>
void tpass7(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
            bool inverse) {
    using V = simd::Vec<T, L>;
    tile_detail::run_pass<7, T, L>(sr, si, dr, di, n, c, W, tw_n, inverse, [](auto inv, const auto* x, auto* y) {
        V xr[7], xi[7], yr[7], yi[7];
        for (int q = 0; q < 7; ++q) {
            xr[q] = x[q].re;
            xi[q] = x[q].im;
        }
        reg_dft7<T, V>(xr, xi, yr, yi, decltype(inv)::value ? T(-1) : T(1));
        for (int k = 0; k < 7; ++k) y[k] = {yr[k], yi[k]};
    });
}

template <class T, int L>
void tpass9(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
            bool inverse) {
    T vr[5], vi[5];
    tile_detail::square_twiddles<9, 5>(inverse, vr, vi);
    tile_detail::run_pass<9, T, L>(sr, si, dr, di, n, c, W, tw_n, inverse, [&](auto inv, const auto* x, auto* y) {
        tile_detail::dft_square<3, decltype(inv)::value>(x, y, vr, vi);
    });
}

namespace tile_detail {

// tpass16 with its internal twiddles v^k, k <= 9, given.
template <class T, int L>
inline void pass16(const T* vr, const T* vi, const T* sr, const T* si, T* dr, T* di, int n, int c, const cd* W,
                   int tw_n, bool inverse, const T* pre_re, const T* pre_im, const int* perm) {
    run_pass<16, T, L>(
        sr, si, dr, di, n, c, W, tw_n, inverse,
        [vr, vi](auto inv, const auto* x, auto* y) { dft_square<4, decltype(inv)::value>(x, y, vr, vi); }, pre_re,
        pre_im, perm);
}

}  // namespace tile_detail

// pre_re / pre_im (16 multipliers of the inputs, applied before the table
// twiddles) and perm (input q read from element i + perm[q] m) serve the
// 17-point Rader pass; null for the plain pass.
template <class T, int L>
void tpass16(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
             bool inverse, const T* pre_re = nullptr, const T* pre_im = nullptr, const int* perm = nullptr) {
    T vr[10], vi[10];
    tile_detail::square_twiddles<16, 10>(inverse, vr, vi);
    tile_detail::pass16<T, L>(vr, vi, sr, si, dr, di, n, c, W, tw_n, inverse, pre_re, pre_im, perm);
}

template <class T, int L>
void tpass25(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
             bool inverse) {
    T vr[17], vi[17];
    tile_detail::square_twiddles<25, 17>(inverse, vr, vi);
    tile_detail::run_pass<25, T, L>(sr, si, dr, di, n, c, W, tw_n, inverse, [&](auto inv, const auto* x, auto* y) {
        tile_detail::dft_square<5, decltype(inv)::value>(x, y, vr, vi);
    });
}

// P = 11 or 13, by radix_prime_ct's mirrored pairs and constant tables.
template <class T, int L, int P>
void tpass_prime_real(const T* sr, const T* si, T* dr, T* di, int n, int c, const std::complex<double>* W, int tw_n,
                      bool inverse) {
    static_assert(P == 11 || P == 13);
    tile_detail::run_pass<P, T, L>(sr, si, dr, di, n, c, W, tw_n, inverse, [](auto inv, const auto* x, auto* y) {
        radix_prime_ct<tile_detail::C<T, L>, T, P>(x, y, decltype(inv)::value ? T(-1) : T(1));
    });
}

// Any radix R <= 16 by direct summation over a local root table.
template <class T, int L>
void tpassR(const T* sr, const T* si, T* dr, T* di, int n, int R, int c, const std::complex<double>* W, int tw_n,
            bool inverse) {
    using Z = tile_detail::C<T, L>;
    if (R < 1 || R > 16 || n < R) return;
    T rc[16], rs[16];
    const double a = inverse ? 6.283185307179586 : -6.283185307179586;
    for (int k = 0; k < R; ++k) {
        rc[k] = static_cast<T>(std::cos((a * k) * (1.0 / R)));
        rs[k] = static_cast<T>(std::sin((a * k) * (1.0 / R)));
    }
    const size_t m = static_cast<size_t>(n / R), ostride = static_cast<size_t>(c) * L;
    tile_detail::for_each_butterfly<L>(n, R, c, tw_n, [&](size_t in, size_t out, int64_t step) {
        Z x[16];
        for (int q = 0; q < R; ++q) x[q] = tile_detail::load<T, L>(sr, si, in + q * m * L);
        if (step != 0) {
            if (inverse) tile_detail::twiddle<true>(x, R, step, W, tw_n);
            else tile_detail::twiddle<false>(x, R, step, W, tw_n);
        }
        for (int k = 0; k < R; ++k) {
            Z acc = x[0];
            for (int q = 1, at = k % R; q < R; ++q, at = (at + k) % R)
                acc = at == 0 ? acc + x[q] : tile_detail::mla_w(acc, x[q], rc[at], rs[at]);
            tile_detail::store<T, L>(acc, dr, di, out + k * ostride);
        }
    });
}

// Any radix p by direct summation, O(p^2) per butterfly. pass_scratch holds
// the p twiddled inputs (real planes, then imaginary) and the p roots.
template <class T, int L>
void tpass_prime(const T* sr, const T* si, T* dr, T* di, int n, int p, int c, const std::complex<double>* W,
                 int tw_n, bool inverse, std::vector<T>& pass_scratch) {
    using V = simd::Vec<T, L>;
    using Z = tile_detail::C<T, L>;
    if (p < 1 || n < p) return;
    const size_t P = static_cast<size_t>(p);
    pass_scratch.resize(2 * P * L + 2 * P);
    T* xr = pass_scratch.data();
    T* xi = xr + P * L;
    T* rc = xi + P * L;
    T* rs = rc + P;
    const double a = inverse ? 6.283185307179586 : -6.283185307179586;
    for (int k = 0; k < p; ++k) {
        rc[k] = static_cast<T>(std::cos((a * k) * (1.0 / p)));
        rs[k] = static_cast<T>(std::sin((a * k) * (1.0 / p)));
    }
    const size_t m = static_cast<size_t>(n / p), ostride = static_cast<size_t>(c) * L;
    const T conj = inverse ? T(-1) : T(1);
    tile_detail::for_each_butterfly<L>(n, p, c, tw_n, [&](size_t in, size_t out, int64_t step) {
        int64_t at = 0;
        for (size_t q = 0; q < P; ++q) {
            Z x = tile_detail::load<T, L>(sr, si, in + q * m * L);
            if (step != 0 && q > 0) {
                at += step;
                if (at >= tw_n) at -= tw_n;
                x = tile_detail::mul_tw(x, W[at], conj);
            }
            tile_detail::store<T, L>(x, xr, xi, q * L);
        }
        // Outputs k and k + 1 in one sweep, sharing the loads; each keeps its own
        // root index and order of terms. For odd p the last sweep forms k twice.
        for (int k = 0; k < p; k += 2) {
            const int k1 = k + 1 < p ? k + 1 : k;
            V ar0 = V::zero(), ai0 = V::zero(), ar1 = V::zero(), ai1 = V::zero();
            int64_t a0 = 0, a1 = 0;
            for (size_t r = 0; r < P; ++r) {
                const V zr = V::load(xr + r * L), zi = V::load(xi + r * L);
                const V c0 = tile_detail::splat<V>(rc[a0]), s0 = tile_detail::splat<V>(rs[a0]);
                const V c1 = tile_detail::splat<V>(rc[a1]), s1 = tile_detail::splat<V>(rs[a1]);
                ar0 = simd::fnma(zi, s0, simd::fma(zr, c0, ar0));
                ai0 = simd::fma(zi, c0, simd::fma(zr, s0, ai0));
                ar1 = simd::fnma(zi, s1, simd::fma(zr, c1, ar1));
                ai1 = simd::fma(zi, c1, simd::fma(zr, s1, ai1));
                a0 += k;
                if (a0 >= p) a0 -= p;
                a1 += k1;
                if (a1 >= p) a1 -= p;
            }
            tile_detail::store<T, L>(Z{ar0, ai0}, dr, di, out + k * ostride);
            tile_detail::store<T, L>(Z{ar1, ai1}, dr, di, out + k1 * ostride);
        }
    });
}

template <class T, int L>
int tile_fft(T* re0, T* im0, T* re1, T* im1, int n, const std::vector<int>& factors, const std::complex<double>* W,
             bool inverse, std::vector<T>& pass_scratch);

// Rader pass of prime radix p: per butterfly, the twiddled inputs go to the
// scratch, a_k = x[perm_in[k]] is convolved with the plan's kernel by a
// forward tile transform of length p - 1, a product with kernel_fft and an
// inverse one (two radix-16 passes for p = 17), and
// X[perm_out[k]] = x_0 + conv[k] / (p - 1), X[0] = the sum of the inputs.
template <class T, int L>
void tpass_rader(const T* sr, const T* si, T* dr, T* di, int n, int p, int c, const std::complex<double>* W,
                 int tw_n, bool inverse, const RaderPlan<T>& plan, std::vector<T>& pass_scratch) {
    using V = simd::Vec<T, L>;
    using Z = tile_detail::C<T, L>;
    // The inner transforms' own pass scratch: pass_scratch holds their planes.
    thread_local std::vector<T> inner;
    const int len = plan.len;
    const auto W2_table = twiddle_cache(len);
    const std::complex<double>* W2 = W2_table->data();
    const size_t P = static_cast<size_t>(p), N = static_cast<size_t>(len);
    pass_scratch.resize((2 * P + 4 * N) * L);
    if (n < p) return;
    T* xr = pass_scratch.data();
    T* xi = xr + P * L;
    T* ar = xi + P * L;
    T* ai = ar + N * L;
    T* br = ai + N * L;
    T* bi = br + N * L;
    const size_t m = static_cast<size_t>(n / p), ostride = static_cast<size_t>(c) * L;
    const T conj = inverse ? T(-1) : T(1);
    const T inv_len = static_cast<T>(1.0 / len);
    const T* kr = plan.kernel_fft_re.data();
    const T* ki = plan.kernel_fft_im.data();
    // The two radix-16 passes of p = 17 run once per butterfly: their internal
    // twiddles (the same values tpass16 computes) are evaluated once per call.
    T v16[4][10];
    if (len == 16) {
        tile_detail::square_twiddles<16, 10>(false, v16[0], v16[1]);
        tile_detail::square_twiddles<16, 10>(true, v16[2], v16[3]);
    }
    tile_detail::for_each_butterfly<L>(n, p, c, tw_n, [&](size_t in, size_t out, int64_t step) {
        const Z x0 = tile_detail::load<T, L>(sr, si, in);
        tile_detail::store<T, L>(x0, xr, xi, 0);
        Z sum = x0;
        int64_t at = 0;
        for (size_t q = 1; q < P; ++q) {
            Z x = tile_detail::load<T, L>(sr, si, in + q * m * L);
            if (step != 0) {
                at += step;
                if (at >= tw_n) at -= tw_n;
                x = tile_detail::mul_tw(x, W[at], conj);
            }
            tile_detail::store<T, L>(x, xr, xi, q * L);
            sum = sum + x;
        }
        const T* cr = ar;
        const T* ci = ai;
        if (len == 16) {
            tile_detail::pass16<T, L>(v16[0], v16[1], xr, xi, br, bi, 16, 1, W2, 16, false, nullptr, nullptr,
                                      plan.perm_in.data());
            tile_detail::pass16<T, L>(v16[2], v16[3], br, bi, ar, ai, 16, 1, W2, 16, true, kr, ki, nullptr);
        } else {
            for (size_t k = 0; k < N; ++k) {
                const size_t from = static_cast<size_t>(plan.perm_in[k]) * L;
                V::load(xr + from).store(ar + k * L);
                V::load(xi + from).store(ai + k * L);
            }
            const int first = tile_fft<T, L>(ar, ai, br, bi, len, plan.factors, W2, false, inner);
            T* fr = first ? br : ar;
            T* fi = first ? bi : ai;
            T* gr = first ? ar : br;
            T* gi = first ? ai : bi;
            for (size_t k = 0; k < N; ++k) {
                const Z f = tile_detail::load<T, L>(fr, fi, k * L);
                tile_detail::store<T, L>(tile_detail::mul_w(f, kr[k], ki[k]), gr, gi, k * L);
            }
            const int second = tile_fft<T, L>(gr, gi, fr, fi, len, plan.factors, W2, true, inner);
            cr = second ? fr : gr;
            ci = second ? fi : gi;
        }
        tile_detail::store<T, L>(sum, dr, di, out);
        const V s = tile_detail::splat<V>(inv_len);
        for (size_t k = 0; k < N; ++k) {
            const Z y{simd::fma(V::load(cr + k * L), s, x0.re), simd::fma(V::load(ci + k * L), s, x0.im)};
            tile_detail::store<T, L>(y, dr, di, out + static_cast<size_t>(plan.perm_out[k]) * ostride);
        }
    });
}

// Transforms every lane of (re0, im0) in natural order, unscaled; returns the
// pair that holds the result (0 or 1, the parity of the number of factors).
// The other pair's contents are of no meaning afterwards. W is
// twiddle_cache(n); factors multiply to n.
template <class T, int L>
int tile_fft(T* re0, T* im0, T* re1, T* im1, int n, const std::vector<int>& factors, const std::complex<double>* W,
             bool inverse, std::vector<T>& pass_scratch) {
    T* re[2] = {re0, re1};
    T* im[2] = {im0, im1};
    int cur = 0, c = 1;
    for (const int p : factors) {
        const T* sr = re[cur];
        const T* si = im[cur];
        T* dr = re[1 - cur];
        T* di = im[1 - cur];
        switch (p) {
            case 2: {
                // Inline radix 2: y0 = x0 + w x1, y1 = x0 - w x1.
                using Z = tile_detail::C<T, L>;
                const size_t half = static_cast<size_t>(n / 2) * L, ostride = static_cast<size_t>(c) * L;
                const T conj = inverse ? T(-1) : T(1);
                tile_detail::for_each_butterfly<L>(n, 2, c, n, [&](size_t in, size_t out, int64_t step) {
                    const Z x0 = tile_detail::load<T, L>(sr, si, in);
                    Z x1 = tile_detail::load<T, L>(sr, si, in + half);
                    if (step != 0) x1 = tile_detail::mul_tw(x1, W[step], conj);
                    tile_detail::store<T, L>(x0 + x1, dr, di, out);
                    tile_detail::store<T, L>(x0 - x1, dr, di, out + ostride);
                });
                break;
            }
            case 3: tpass3<T, L>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 4: tpass4<T, L>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 5: tpass5<T, L>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 7: tpass7<T, L>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 9: tpass9<T, L>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 11: tpass_prime_real<T, L, 11>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 13: tpass_prime_real<T, L, 13>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 16: tpass16<T, L>(sr, si, dr, di, n, c, W, n, inverse); break;
            case 25: tpass25<T, L>(sr, si, dr, di, n, c, W, n, inverse); break;
            default:
                if (p < 16) {
                    tpassR<T, L>(sr, si, dr, di, n, p, c, W, n, inverse);
                } else if (tile_rader_radix(p)) {
                    const auto plan = rader_plan<T>(p, inverse);
                    tpass_rader<T, L>(sr, si, dr, di, n, p, c, W, n, inverse, *plan, pass_scratch);
                } else {
                    tpass_prime<T, L>(sr, si, dr, di, n, p, c, W, n, inverse, pass_scratch);
                }
        }
        cur = 1 - cur;
        c *= p;
    }
    return cur;
}

}  // namespace tonvik::cpu_engine
