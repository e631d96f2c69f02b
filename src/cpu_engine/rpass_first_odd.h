#pragma once
// First passes of the row path for odd radices. Pass 0 reads the input row
// itself: with m = n / r columns, column c is x[c + m j], j < r, and the pass
// writes the r-point DFT of every column contiguously, out[r c + k]. Blocks of
// B adjacent columns (one cvec per element) run in vector code; the last
// m mod B columns run in the scalar tails. No plan data: the only factors are
// the radix's own, from constants in the code and the FirstTw statics.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <type_traits>
#include <utility>

#include "cpu_engine/prime_kernels.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu_engine {

// cos and sin of 2 pi k / R, k < R, evaluated in double once per process.
template <class T, int R>
struct FirstTw {
    T c[R];
    T s[R];
    FirstTw() {
        for (int k = 0; k < R; ++k) {
            const double a = (k * (2.0 * std::numbers::pi)) * (1.0 / R);
            c[k] = static_cast<T>(std::cos(a));
            s[k] = static_cast<T>(std::sin(a));
        }
    }
};

// The constants of the 3-, 5- and 7-point kernels in the layout of PrimeCoef:
// c[k-1][j-1] = cos(2 pi ((k j) mod p) / p), s likewise with sin.
template <int P>
struct SmallPrimeCoef;

template <>
struct SmallPrimeCoef<3> {
    static constexpr int h = 1;
    static constexpr double c[1][1] = {{-0.49999999999999983}};
    static constexpr double s[1][1] = {{0.8660254037844387}};
};

template <>
struct SmallPrimeCoef<5> {
    static constexpr int h = 2;
    static constexpr double c[2][2] = {
        {0.30901699437494745, -0.8090169943749473},
        {-0.8090169943749473, 0.30901699437494723},
    };
    static constexpr double s[2][2] = {
        {0.9510565162951535, 0.5877852522924732},
        {0.5877852522924732, -0.9510565162951536},
    };
};

template <>
struct SmallPrimeCoef<7> {
    static constexpr int h = 3;
    static constexpr double c[3][3] = {
        {0.6234898018587336, -0.22252093395631434, -0.900968867902419},
        {-0.22252093395631434, -0.9009688679024191, 0.6234898018587334},
        {-0.900968867902419, 0.6234898018587334, -0.22252093395631434},
    };
    static constexpr double s[3][3] = {
        {0.7818314824680298, 0.9749279121818236, 0.43388373911755823},
        {0.9749279121818236, -0.433883739117558, -0.7818314824680299},
        {0.43388373911755823, -0.7818314824680299, 0.9749279121818236},
    };
};

template <int P>
using OddPrimeCoef = std::conditional_t<(P > 7), PrimeCoef<P>, SmallPrimeCoef<P>>;

// acc + c x for a real c, fused. Besides + and -, radix_prime_ct needs this and
// cadd_rot90 / cadd_rot270 of its vector type; other layouts overload the three.
template <class T, int N>
inline simd::Vec<T, N> fma_real(simd::Vec<T, N> x, std::type_identity_t<T> c, simd::Vec<T, N> acc) {
    return simd::fma(x, simd::Vec<T, N>::broadcast(c), acc);
}

// One P-point DFT per lane (P = 3, 5, 7, 11, 13) by sums and differences of
// mirrored inputs: out[k] = E_k - i sigma O_k, out[P-k] = E_k + i sigma O_k,
// sigma = +1 forward, -1 inverse. Sigma scales the differences (exactly), so
// the coefficients stay compile-time constants. Unscaled; out must not alias in.
template <class V, class T, int P>
inline void radix_prime_ct(const V* in, V* out, T sigma) {
    using Coef = OddPrimeCoef<P>;
    constexpr int h = (P - 1) / 2;
    V sum[h], dif[h];
    V y0 = in[0];
#pragma GCC unroll 8
    for (int j = 1; j <= h; ++j) {
        sum[j - 1] = in[j] + in[P - j];
        dif[j - 1] = (in[j] - in[P - j]) * sigma;
        y0 = y0 + sum[j - 1];
    }
    out[0] = y0;
#pragma GCC unroll 8
    for (int k = 1; k <= h; ++k) {
        V e = fma_real(sum[0], static_cast<T>(Coef::c[k - 1][0]), in[0]);
        V o = dif[0] * static_cast<T>(Coef::s[k - 1][0]);
#pragma GCC unroll 8
        for (int j = 2; j <= h; ++j) {
            e = fma_real(sum[j - 1], static_cast<T>(Coef::c[k - 1][j - 1]), e);
            o = fma_real(dif[j - 1], static_cast<T>(Coef::s[k - 1][j - 1]), o);
        }
        out[k] = cadd_rot270(e, o);
        out[P - k] = cadd_rot90(e, o);
    }
}

namespace first_detail {

// Slot u of the result is slot s / N of y[s % N], s = S + u: one output vector
// of a block's transpose. Float gathers two slot pairs and joins them.
template <class T, int N, int S>
inline cvec<T> gather_slots(const cvec<T>* y) {
    using V = cvec<T>;
    constexpr int L = V::lanes;
    auto pair = [y]<int U>() {
        return simd::shuffle(y[(S + U) % N], y[(S + U + 1) % N], [](int i) {
            const int u = i / 2, part = i & 1;
            if (u == U) return 2 * ((S + U) / N) + part;
            if (u == U + 1) return L + 2 * ((S + U + 1) / N) + part;
            return i;
        });
    };
    if constexpr (V::slots == 2) {
        return pair.template operator()<0>();
    } else {
        static_assert(V::slots == 4);
        return simd::shuffle(pair.template operator()<0>(), pair.template operator()<2>(),
                             [](int i) { return i < L / 2 ? i : L + i; });
    }
}

// z[l] = slot l of y[0], y[1], y[2], y[3]: a 4 x 4 transpose of complex slots
// (float), in-lane pairs first, then 128-bit halves.
template <class T>
inline void transpose4(const cvec<T>* y, cvec<T>* z) {
    constexpr int L = cvec<T>::lanes;
    static_assert(L == 8);
    const auto even = [](int i) { return (i / 4) * 4 + (i & 1) + ((i >> 1) & 1) * L; };
    const auto odd = [](int i) { return (i / 4) * 4 + 2 + (i & 1) + ((i >> 1) & 1) * L; };
    const auto low = [](int i) { return i < 4 ? i : L + i - 4; };
    const auto high = [](int i) { return i < 4 ? 4 + i : L + i; };
    const cvec<T> u0 = simd::shuffle(y[0], y[1], even), u1 = simd::shuffle(y[0], y[1], odd);
    const cvec<T> v0 = simd::shuffle(y[2], y[3], even), v1 = simd::shuffle(y[2], y[3], odd);
    z[0] = simd::shuffle(u0, v0, low);
    z[1] = simd::shuffle(u1, v1, low);
    z[2] = simd::shuffle(u0, v0, high);
    z[3] = simd::shuffle(u1, v1, high);
}

// Complex lanes a[l] + i b[l], l < B, from B real values of each row. The
// full-width loads read B values more of each row; load_pair_exact does not.
template <class T>
inline cvec<T> load_pair(const T* a, const T* b) {
    return simd::interleave_lanes(cvec<T>::load(a), cvec<T>::load(b)).first;
}
template <class T>
inline cvec<T> load_pair_exact(const T* a, const T* b) {
    // Not (i & 1 ? b : a)[i / 2]: GCC 12 miscompiles that form under -fsanitize=undefined.
    return cvec<T>::generate([a, b](int i) { return i & 1 ? b[i / 2] : a[i / 2]; });
}

// Element j of the columns c0 .. c0+B-1 of a complex row with m columns.
template <class T>
inline auto column_loader(const T* in, int m) {
    return [in, m](int c0, int j) { return cvec<T>::load(in + 2 * (c0 + size_t(m) * j)); };
}

}  // namespace first_detail

// Writes lane l of y[k] to out[N (c0 + l) + k], k < N, l < B. By default the
// block's N B values go out as N consecutive vectors, one or (float) three
// shuffles each. Float with N >= 7 transposes 4 x 4 tiles instead, two
// shuffles per vector; when 4 does not divide N the last tile overlaps the one
// before it, rewriting the same values.
template <class T, int N>
inline void first_store(const cvec<T>* y, T* out, int c0) {
    constexpr int B = cvec<T>::slots;
    T* dst = out + 2 * size_t(N) * c0;
    if constexpr (B == 4 && N >= 7) {
#pragma GCC unroll 16
        for (int k0 = 0; k0 < N; k0 += 4) {
            const int k = k0 + 4 <= N ? k0 : N - 4;
            cvec<T> z[4];
            first_detail::transpose4<T>(y + k, z);
            for (int l = 0; l < 4; ++l) z[l].store(dst + 2 * (N * l + k));
        }
    } else {
        [&]<int... t>(std::integer_sequence<int, t...>) {
            (first_detail::gather_slots<T, N, t * B>(y).store(dst + 2 * B * t), ...);
        }(std::make_integer_sequence<int, N>{});
    }
}

// The radix-R first pass for columns first .. m-1, one at a time.
template <class T, int R>
void odd_first_tail(const T* in, T* out, int m, int first, T sigma, T scale, bool apply_scale) {
    for (int c = first; c < m; ++c) {
        T* dst = out + 2 * size_t(R) * c;
        if constexpr (R > 7) {
            T re[R], im[R], yr[R], yi[R];
            for (int j = 0; j < R; ++j) {
                const size_t at = c + size_t(m) * j;
                re[j] = in[2 * at];
                im[j] = in[2 * at + 1];
            }
            prime_dft_scalar_ct<T, R>(re, im, yr, yi, sigma);
            for (int k = 0; k < R; ++k) {
                dst[2 * k] = apply_scale ? yr[k] * scale : yr[k];
                dst[2 * k + 1] = apply_scale ? yi[k] * scale : yi[k];
            }
        } else {
            // One complex value per vector: the block kernel on a single column.
            using V1 = simd::Vec<T, 2>;
            V1 x[R], y[R];
            for (int j = 0; j < R; ++j) x[j] = V1::load(in + 2 * (c + size_t(m) * j));
            radix_prime_ct<V1, T, R>(x, y, sigma);
            for (int k = 0; k < R; ++k) (apply_scale ? y[k] * scale : y[k]).store(dst + 2 * k);
        }
    }
}

// Radix-R first pass over the whole row, R = 3, 5, 7, 11, 13.
template <class T, int R>
void rpassR_first(const T* in, T* out, int n, bool inverse, T scale) {
    using V = cvec<T>;
    const int m = n / R, full = m & ~(V::slots - 1);
    const T sigma = inverse ? T(-1) : T(1);
    const bool scaled = scale != T(1);
    for (int c0 = 0; c0 < full; c0 += V::slots) {
        V x[R], y[R];
        for (int j = 0; j < R; ++j) x[j] = V::load(in + 2 * (c0 + size_t(m) * j));
        radix_prime_ct<V, T, R>(x, y, sigma);
        if (scaled) {
            for (V& v : y) v *= scale;
        }
        first_store<T, R>(y, out, c0);
    }
    odd_first_tail<T, R>(in, out, m, full, sigma, scale, scaled);
}

namespace first_detail {

// In-place R-point butterflies of the square passes on a[0], a[S], ...
// a[(R-1) S]. rotate(z, dir) is -i sigma z, so the direction costs no branch.
template <int R, int S, class V>
inline void sq_bfly(V* a, typename V::mask_t dir) {
    using T = typename V::value_type;
    if constexpr (R == 3) {
        const V t = a[S] + a[2 * S];
        const V u = fma_real(t, T(-0.5), a[0]);
        const V d = rotate(a[S] - a[2 * S], dir);
        a[0] = a[0] + t;
        a[S] = fma_real(d, T(0.8660254037844386), u);
        a[2 * S] = fma_real(d, T(-0.8660254037844386), u);
    } else if constexpr (R == 5) {
        const V t1 = a[S] + a[4 * S], t2 = a[2 * S] + a[3 * S];
        const V d1 = rotate(a[S] - a[4 * S], dir), d2 = rotate(a[2 * S] - a[3 * S], dir);
        const V t = t1 + t2;
        const V u = fma_real(t, T(-0.25), a[0]);
        const V v = (t1 - t2) * T(0.5590169943749475);
        const V p = fma_real(d2, T(0.5877852522924731), d1 * T(0.9510565162951535));
        const V q = fma_real(d2, T(-0.9510565162951535), d1 * T(0.5877852522924731));
        a[0] = a[0] + t;
        a[S] = (u + v) + p;
        a[4 * S] = (u + v) - p;
        a[2 * S] = (u - v) + q;
        a[3 * S] = (u - v) - q;
    } else {
        static_assert(R == 7);
        constexpr double c1 = 0.6234898018587336, c2 = -0.2225209339563144, c3 = -0.9009688679024191;
        constexpr double s1 = 0.7818314824680298, s2 = 0.9749279121818236, s3 = 0.4338837391175581;
        const V t1 = a[S] + a[6 * S], t2 = a[2 * S] + a[5 * S], t3 = a[3 * S] + a[4 * S];
        const V d1 = rotate(a[S] - a[6 * S], dir), d2 = rotate(a[2 * S] - a[5 * S], dir),
                d3 = rotate(a[3 * S] - a[4 * S], dir);
        const V a0 = a[0];
        const V e1 = fma_real(t3, T(c3), fma_real(t2, T(c2), fma_real(t1, T(c1), a0)));
        const V e2 = fma_real(t3, T(c1), fma_real(t2, T(c3), fma_real(t1, T(c2), a0)));
        const V e3 = fma_real(t3, T(c2), fma_real(t2, T(c1), fma_real(t1, T(c3), a0)));
        const V o1 = fma_real(d3, T(s3), fma_real(d2, T(s2), d1 * T(s1)));
        const V o2 = fma_real(d3, T(-s1), fma_real(d2, T(-s3), d1 * T(s2)));
        const V o3 = fma_real(d3, T(s2), fma_real(d2, T(-s1), d1 * T(s3)));
        a[0] = a0 + t1 + t2 + t3;
        a[S] = e1 + o1;
        a[6 * S] = e1 - o1;
        a[2 * S] = e2 + o2;
        a[5 * S] = e2 - o2;
        a[3 * S] = e3 + o3;
        a[4 * S] = e3 - o3;
    }
}

// The radix-R^2 first pass for the column blocks from c_begin to c_end;
// load(c0, j) gives element j of columns c0 .. c0+B-1. Element j = j1 + R j2,
// output k = k1 + R k2.
template <class T, int R, class Load>
inline void sq_first_blocks(Load load, T* out, int c_begin, int c_end, const FirstTw<T, R * R>& W,
                            bool inverse, T scale) {
    using V = cvec<T>;
    constexpr int N = R * R;
    const auto dir = direction_mask<T>(inverse);
    // Local copies, tau = -sigma folded into the sines: the stores to out
    // cannot alias them, so they stay put across blocks.
    const T tau = inverse ? T(1) : T(-1);
    T wc[N], ws[N];
    for (int k = 0; k < N; ++k) {
        wc[k] = W.c[k];
        ws[k] = tau * W.s[k];
    }
    const bool scaled = scale != T(1);
    for (int c0 = c_begin; c0 < c_end; c0 += V::slots) {
        // z[j1 R + k1] after the inner DFTs; z[k2 R + k1] = y[k1 + R k2] after the outer ones.
        V z[N];
#pragma GCC unroll 8
        for (int j1 = 0; j1 < R; ++j1) {
#pragma GCC unroll 8
            for (int j2 = 0; j2 < R; ++j2) z[j1 * R + j2] = load(c0, j1 + R * j2);
            sq_bfly<R, 1>(z + j1 * R, dir);
        }
#pragma GCC unroll 8
        for (int j1 = 1; j1 < R; ++j1) {
#pragma GCC unroll 8
            for (int k1 = 1; k1 < R; ++k1) {
                V& v = z[j1 * R + k1];
                v = simd::cmul_split(v, V::broadcast(wc[j1 * k1]), V::broadcast(ws[j1 * k1]));
            }
        }
#pragma GCC unroll 8
        for (int k1 = 0; k1 < R; ++k1) sq_bfly<R, R>(z + k1, dir);
        if (scaled) {
            for (V& v : z) v *= scale;
        }
        first_store<T, N>(z, out, c0);
    }
}

// y[k os] = sum_j a[j is] (cos + i tau sin)(2 pi ((j k) mod R) / R), split arrays.
template <class T, int R>
inline void dft_direct(const T* ar, const T* ai, int is, T* yr, T* yi, int os, const FirstTw<T, R>& w,
                       T tau) {
    for (int k = 0; k < R; ++k) {
        T re = ar[0], im = ai[0];
        for (int j = 1, q = k; j < R; ++j, q = (q + k) % R) {
            const T c = w.c[q], s = tau * w.s[q];
            re = std::fma(ar[j * is], c, std::fma(-ai[j * is], s, re));
            im = std::fma(ai[j * is], c, std::fma(ar[j * is], s, im));
        }
        yr[k * os] = re;
        yi[k * os] = im;
    }
}

}  // namespace first_detail

// The radix-R^2 first pass for columns first .. m-1, one at a time, in T.
// With a second row, in and second are real rows: element j is
// in[c + m j] + i second[c + m j].
template <class T, int R>
void sq_first_tail(const T* in, T* out, int m, int first, T tau, T scale, bool apply_scale,
                   const T* second) {
    static const FirstTw<T, R> Wr;
    static const FirstTw<T, R * R> Wr2;
    constexpr int N = R * R;
    for (int c = first; c < m; ++c) {
        T xr[N], xi[N], zr[N], zi[N];
        for (int j = 0; j < N; ++j) {
            const size_t at = c + size_t(m) * j;
            xr[j] = second ? in[at] : in[2 * at];
            xi[j] = second ? second[at] : in[2 * at + 1];
        }
        for (int j1 = 0; j1 < R; ++j1)
            first_detail::dft_direct<T, R>(xr + j1, xi + j1, R, zr + j1 * R, zi + j1 * R, 1, Wr, tau);
        for (int j1 = 1; j1 < R; ++j1) {
            for (int k1 = 1; k1 < R; ++k1) {
                const int q = j1 * k1;
                const T c = Wr2.c[q], s = tau * Wr2.s[q], re = zr[j1 * R + k1], im = zi[j1 * R + k1];
                zr[j1 * R + k1] = std::fma(re, c, -im * s);
                zi[j1 * R + k1] = std::fma(im, c, re * s);
            }
        }
        // y[k1 + R k2] lands at x[k2 R + k1], natural order.
        for (int k1 = 0; k1 < R; ++k1)
            first_detail::dft_direct<T, R>(zr + k1, zi + k1, R, xr + k1, xi + k1, R, Wr, tau);
        T* dst = out + 2 * size_t(N) * c;
        for (int k = 0; k < N; ++k) {
            dst[2 * k] = apply_scale ? xr[k] * scale : xr[k];
            dst[2 * k + 1] = apply_scale ? xi[k] * scale : xi[k];
        }
    }
}

// Radix-9 first pass (3 and 3) over the whole row.
template <class T>
void rpass9_first(const T* in, T* out, int n, bool inverse, T scale) {
    static const FirstTw<T, 9> W;
    const int m = n / 9, full = m & ~(cvec<T>::slots - 1);
    first_detail::sq_first_blocks<T, 3>(first_detail::column_loader(in, m), out, 0, full, W, inverse,
                                        scale);
    sq_first_tail<T, 3>(in, out, m, full, inverse ? T(1) : T(-1), scale, scale != T(1), nullptr);
}

// Radix-25 first pass (5 and 5) over the whole row. With a second row, in and
// second are real rows of n values and the pass transforms in + i second.
template <class T>
void rpass25_first(const T* in, T* out, int n, bool inverse, T scale, const T* second = nullptr) {
    static const FirstTw<T, 25> W;
    const int m = n / 25, full = m & ~(cvec<T>::slots - 1);
    const auto pair = [in, second, m](int c0, int j) {
        const size_t at = c0 + size_t(m) * j;
        return first_detail::load_pair(in + at, second + at);
    };
    const auto pair_exact = [in, second, m](int c0, int j) {
        const size_t at = c0 + size_t(m) * j;
        return first_detail::load_pair_exact(in + at, second + at);
    };
    if (!second) {
        first_detail::sq_first_blocks<T, 5>(first_detail::column_loader(in, m), out, 0, full, W, inverse,
                                            scale);
    } else {
        // Only the last block's wide loads would run past the end of the rows.
        const int last = full > 0 ? full - cvec<T>::slots : 0;
        first_detail::sq_first_blocks<T, 5>(pair, out, 0, last, W, inverse, scale);
        first_detail::sq_first_blocks<T, 5>(pair_exact, out, last, full, W, inverse, scale);
    }
    sq_first_tail<T, 5>(in, out, m, full, inverse ? T(1) : T(-1), scale, scale != T(1), second);
}

// Radix-49 first pass (7 and 7) over the whole row.
template <class T>
void rpass49_first(const T* in, T* out, int n, bool inverse, T scale) {
    static const FirstTw<T, 49> W;
    const int m = n / 49, full = m & ~(cvec<T>::slots - 1);
    first_detail::sq_first_blocks<T, 7>(first_detail::column_loader(in, m), out, 0, full, W, inverse,
                                        scale);
    sq_first_tail<T, 7>(in, out, m, full, inverse ? T(1) : T(-1), scale, scale != T(1), nullptr);
}

}  // namespace tonvik::cpu_engine
