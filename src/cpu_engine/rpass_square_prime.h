#pragma once
// Later row passes of radix 9, 25 and 49 (two radix-3, 5 or 7 entries in one
// sweep) and of the primes 11 and 13. Every DFT here is taken in real-coefficient
// form: sums and differences of mirrored inputs weighted by fixed cosines and
// sines. Groups form the outer loop and blocks of B columns the inner one; the
// last span mod B columns of a group are done one at a time.
#include <cmath>
#include <cstddef>

#include "cpu_engine/prime_kernels.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu_engine {

namespace sqp_detail {

// cos and sin of 2 pi m / R, m = 1 .. R-1, fixed here so that every build
// uses the same bits (a run-time evaluation may differ in the last one).
template <int R>
struct OddRoots;

template <>
struct OddRoots<3> {
    // Not -0.5 in double; float rounds it to exactly -0.5.
    static constexpr double c[2] = {-0.49999999999999983, -0.49999999999999983};
    static constexpr double s[2] = {0.8660254037844387, -0.8660254037844387};
};

template <>
struct OddRoots<5> {
    static constexpr double c[4] = {0.30901699437494745, -0.8090169943749473, -0.8090169943749476,
                                    0.30901699437494723};
    static constexpr double s[4] = {0.9510565162951535, 0.5877852522924732, -0.587785252292473,
                                    -0.9510565162951536};
};

template <>
struct OddRoots<7> {
    static constexpr double c[6] = {0.6234898018587336,  -0.22252093395631434, -0.900968867902419,
                                    -0.9009688679024191, -0.2225209339563146,  0.6234898018587334};
    static constexpr double s[6] = {0.7818314824680298,  0.9749279121818236,  0.43388373911755823,
                                    -0.433883739117558, -0.9749279121818236, -0.7818314824680299};
};

// Weights of pair j in output s (s, j = 1 .. (R-1)/2).
template <int R>
constexpr double coef_c(int s, int j) {
    if constexpr (R >= 11) {
        return PrimeCoef<R>::c[s - 1][j - 1];
    } else {
        return OddRoots<R>::c[(s * j) % R - 1];
    }
}
template <int R>
constexpr double coef_s(int s, int j) {
    if constexpr (R >= 11) {
        return PrimeCoef<R>::s[s - 1][j - 1];
    } else {
        return OddRoots<R>::s[(s * j) % R - 1];
    }
}

// In place, x_s <- sum_r x_r exp(-+2 pi i rs/R). The sines keep one sign in
// both directions: dir turns the odd part by -i (forward) or +i (inverse).
// From R = 5 the turn is taken before the sums, on the differences, with its
// signs carried by the sine weights: one sign flip per weight, outside the
// column loops, instead of one per output pair. Exchanging lanes and flipping
// signs round nothing, so the bits are those of turning each sum. At R = 3
// the lone product would meet the sum e and could be fused with it.
template <int R, class V>
[[gnu::always_inline]] inline void dft_odd(V* x, typename V::mask_t dir) {
    using T = typename V::value_type;
    constexpr int h = (R - 1) / 2;
    constexpr bool turn_first = h >= 2;
    V a[h], b[h];
    V y0 = x[0];
#pragma GCC unroll 8
    for (int j = 1; j <= h; ++j) {
        a[j - 1] = x[j] + x[R - j];
        b[j - 1] = x[j] - x[R - j];
        if constexpr (turn_first) b[j - 1] = simd::swap_re_im(b[j - 1]);
        y0 += a[j - 1];
    }
    const auto sine = [&](int s, int j) {
        const V w = V::broadcast(T(coef_s<R>(s, j)));
        if constexpr (turn_first) {
            return simd::xor_mask(w, dir);
        } else {
            return w;
        }
    };
    // Unrolled in full, so that every weight is a constant of the code.
#pragma GCC unroll 8
    for (int s = 1; s <= h; ++s) {
        V e = simd::fma(a[0], V::broadcast(T(coef_c<R>(s, 1))), x[0]);
        V o = b[0] * sine(s, 1);
#pragma GCC unroll 8
        for (int j = 2; j <= h; ++j) {
            e = simd::fma(a[j - 1], V::broadcast(T(coef_c<R>(s, j))), e);
            o = simd::fma(b[j - 1], sine(s, j), o);
        }
        V t = o;
        if constexpr (!turn_first) t = simd::rotate(o, dir);
        x[s] = e + t;
        x[R - s] = e - t;
    }
    x[0] = y0;
}

// z times the split twiddle at w: cosines (c, c, ...) at w, sines `half` further.
template <class V>
[[gnu::always_inline]] inline V twiddle(V z, const typename V::value_type* w, ptrdiff_t half) {
    return simd::cmul_split(z, V::load(w), V::load(w + half));
}

// The scale is decided once per pass: exactly 1 multiplies nothing.
struct Unscaled {
    template <class X>
    X operator()(X x) const {
        return x;
    }
};
template <class T>
struct Scaled {
    T scale;
    template <class X>
    X operator()(X x) const {
        return x * scale;
    }
};
template <class T, class F>
inline void with_scale(T scale, F f) {
    if (scale == T(1)) {
        f(Unscaled{});
    } else {
        f(Scaled<T>{scale});
    }
}

// f(g, k, block) for every block of B columns of every group, then
// f(g, k, single) for each remaining column.
template <class T, class F, class Block, class Single>
inline void sweep(ptrdiff_t stride, ptrdiff_t span, F f, Block block, Single single) {
    constexpr ptrdiff_t B = cvec<T>::slots;
    const ptrdiff_t groups = stride / span, body = span - span % B;
    for (ptrdiff_t g = 0; g < groups; ++g) {
        ptrdiff_t k = 0;
        for (; k < body; k += B) f(g, k, block);
        for (; k < span; ++k) f(g, k, single);
    }
}

// One block of columns of a radix R*R pass; src, dst and both twiddle blocks
// already point at its first column, and the lane count follows from dir.
// Input q + R*u lies at stride (q + R*u); output s1 + R*s2 at (s1 + R*s2)*L.
template <int R, class T, int N, class Scale>
inline void sq_columns(const T* src, T* dst, ptrdiff_t stride, ptrdiff_t L, const T* tw1, const T* tw2,
                       simd::Vec<simd::bits_t<T>, N> dir, Scale sc) {
    using V = simd::Vec<T, N>;
    V z[R][R];  // z[s1][q]
    for (int q = 0; q < R; ++q) {
        V x[R];
        x[0] = V::load(src + 2 * q * stride);
        for (int u = 1; u < R; ++u) {
            x[u] = twiddle(V::load(src + 2 * (q + R * u) * stride), tw1 + (u - 1) * 4 * L, 2 * L);
        }
        dft_odd<R>(x, dir);
        // Row q, column s1*L + k of the second block also carries the
        // inter-stage factor exp(-+2 pi i q s1 / R^2).
        for (int s1 = 0; s1 < R; ++s1) {
            z[s1][q] = q == 0 ? x[s1] : twiddle(x[s1], tw2 + (q - 1) * 4 * R * L + 2 * s1 * L, 2 * R * L);
        }
    }
    for (int s1 = 0; s1 < R; ++s1) {
        V y[R];  // a copy the compiler keeps in registers: no stores back into z
        for (int q = 0; q < R; ++q) y[q] = z[s1][q];
        dft_odd<R>(y, dir);
        for (int s2 = 0; s2 < R; ++s2) sc(y[s2]).store(dst + 2 * (s1 + R * s2) * L);
    }
}

// One block of columns of a prime pass.
template <int P, class T, int N, class Scale>
inline void prime_columns(const T* src, T* dst, ptrdiff_t stride, ptrdiff_t L, const T* tw,
                          simd::Vec<simd::bits_t<T>, N> dir, Scale sc) {
    using V = simd::Vec<T, N>;
    V x[P];
    x[0] = V::load(src);
    for (int r = 1; r < P; ++r) x[r] = twiddle(V::load(src + 2 * r * stride), tw + (r - 1) * 4 * L, 2 * L);
    dft_odd<P>(x, dir);
    for (int s = 0; s < P; ++s) sc(x[s]).store(dst + 2 * s * L);
}

// One column of a prime pass in scalar arithmetic; sigma is +1 forward, -1 inverse.
template <int P, class T, class Scale>
inline void prime_columns(const T* src, T* dst, ptrdiff_t stride, ptrdiff_t L, const T* tw, T sigma,
                          Scale sc) {
    T re[P], im[P], y_re[P], y_im[P];
    re[0] = src[0];
    im[0] = src[1];
    for (int r = 1; r < P; ++r) {
        const T xr = src[2 * r * stride], xi = src[2 * r * stride + 1];
        const T c = tw[(r - 1) * 4 * L], s = tw[(r - 1) * 4 * L + 2 * L];
        re[r] = std::fma(xr, c, -(xi * s));
        im[r] = std::fma(xr, s, xi * c);
    }
    prime_dft_scalar_ct<T, P>(re, im, y_re, y_im, sigma);
    for (int s = 0; s < P; ++s) {
        dst[2 * s * L] = sc(y_re[s]);
        dst[2 * s * L + 1] = sc(y_im[s]);
    }
}

}  // namespace sqp_detail

// Two radix-R entries (spans L and R*L) in one radix R*R pass, each column's two
// stages kept in registers. tw1, tw2: the plan's blocks of those two entries.
template <class T, int R>
void rpass_sq(const T* in, T* out, int n, int span, const T* tw1, const T* tw2, bool inverse, T scale) {
    static_assert(R == 3 || R == 5 || R == 7);
    using namespace sqp_detail;
    constexpr ptrdiff_t Q = R * R;
    const ptrdiff_t L = span, stride = n / Q;
    const auto dir = direction_mask<T>(inverse);
    // A lone column runs the same code on one complex value.
    const auto dir1 = simd::sign_mask<simd::Vec<T, 2>>(inverse, !inverse);
    with_scale(scale, [&](auto sc) {
        sweep<T>(
            stride, L,
            [&](ptrdiff_t g, ptrdiff_t k, auto d) {
                sq_columns<R>(in + 2 * (g * L + k), out + 2 * (g * Q * L + k), stride, L, tw1 + 2 * k,
                              tw2 + 2 * k, d, sc);
            },
            dir, dir1);
    });
}

// One radix-P pass, P = 11 or 13; tw is the plan's block of this entry.
template <class T, int P>
void rpass_prime_real(const T* in, T* out, int n, int span, const T* tw, bool inverse, T scale) {
    static_assert(P == 11 || P == 13);
    using namespace sqp_detail;
    const ptrdiff_t L = span, stride = n / P;
    const auto dir = direction_mask<T>(inverse);
    const T sigma = inverse ? T(-1) : T(1);
    with_scale(scale, [&](auto sc) {
        sweep<T>(
            stride, L,
            [&](ptrdiff_t g, ptrdiff_t k, auto d) {
                prime_columns<P>(in + 2 * (g * L + k), out + 2 * (g * P * L + k), stride, L, tw + 2 * k, d, sc);
            },
            dir, sigma);
    });
}

}  // namespace tonvik::cpu_engine
