#pragma once
// The engine's vector layer. Every pass is written once against Vec and the
// functions below; the machine shows only in the register type of Vec and in
// the few intrinsics of detail:: (fused multiply-add and its alternating-sign
// form), so a new instruction set touches this file and no pass.
//
// Vec<T, N> holds N lanes of T as an array of the target's widest registers:
// the 256-bit cvec of the row passes is one AVX register or two NEON
// registers, the 512-bit v8d / v16f of the tile path one AVX-512 register, two
// AVX2 registers or four NEON registers. Shuffles are resolved per register at
// compile time, because compilers lower a vector wider than the machine's
// registers lane by lane. With TONVIK_SIMD_SCALAR a register is a single lane:
// the storage is a plain array and every operation a loop over it; fma rounds
// once there too, so the complex products give the same bits in both builds.
//
// Complex data are interleaved: lanes 2s and 2s + 1 are slot s (real part first).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if !defined(TONVIK_SIMD_SCALAR)
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#endif

// A Vec wider than the target's registers is only passed between inline
// functions; GCC's notes on how such arguments are passed are noise here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tonvik::simd {

// The unsigned integer of a lane's size: the lane type of sign masks.
template <class T>
using bits_t = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;

namespace detail {

#if defined(TONVIK_SIMD_SCALAR)
inline constexpr size_t max_reg_bytes = 0;
#elif defined(__AVX512F__)
inline constexpr size_t max_reg_bytes = 64;
#elif defined(__AVX__)
inline constexpr size_t max_reg_bytes = 32;
#else
inline constexpr size_t max_reg_bytes = 16;  // SSE2, NEON, or left to the compiler
#endif

// A register of `Bytes` bytes of T; one lane of T is the scalar build's register.
template <class T, size_t Bytes>
struct Reg {
    typedef T type __attribute__((vector_size(Bytes)));
};
template <class T>
struct Reg<T, sizeof(T)> {
    using type = T;
};

template <class T, int N>
using reg_t = typename Reg<T, max_reg_bytes == 0 ? sizeof(T)
                              : N * sizeof(T) < max_reg_bytes ? N * sizeof(T)
                                                               : max_reg_bytes>::type;

}  // namespace detail

template <class T, int N>
struct Vec {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "lane count must be a power of two");
    using value_type = T;
    using mask_t = Vec<bits_t<T>, N>;
    using reg = detail::reg_t<T, N>;
    static constexpr int lanes = N;
    static constexpr int slots = N / 2;
    static constexpr int reg_lanes = sizeof(reg) / sizeof(T);
    static constexpr int regs = N / reg_lanes;

    reg r[regs];

    T operator[](int i) const {
        if constexpr (reg_lanes == 1) {
            return r[i];
        } else {
            return r[i / reg_lanes][i % reg_lanes];
        }
    }
    // Lane i is f(i); with a constant f the compiler folds this to a constant.
    template <class F>
    static Vec generate(F f) {
        Vec v{};
        for (int i = 0; i < N; ++i) {
            if constexpr (reg_lanes == 1) {
                v.r[i] = f(i);
            } else {
                v.r[i / reg_lanes][i % reg_lanes] = f(i);
            }
        }
        return v;
    }
    static Vec broadcast(T x) {
        Vec v;
        if constexpr (reg_lanes == 1) {
            for (auto& r : v.r) r = x;
        } else {
            // Scalar minus vector is one broadcast; filling lanes one by one is
            // not folded for run-time values. Subtracting +0 keeps a -0.
            const reg b = x - reg{};
            for (auto& r : v.r) r = b;
        }
        return v;
    }
    static Vec zero() { return Vec{}; }
    // Unaligned: rows and plan tables are only element aligned.
    static Vec load(const T* p) {
        Vec v;
        for (int k = 0; k < regs; ++k) std::memcpy(&v.r[k], p + k * reg_lanes, sizeof(reg));
        return v;
    }
    void store(T* p) const {
        for (int k = 0; k < regs; ++k) std::memcpy(p + k * reg_lanes, &r[k], sizeof(reg));
    }
};

using v8d = Vec<double, 8>;
using v16f = Vec<float, 16>;

// The lane vector of the tile path for an element type.
template <class T>
struct wide_of;
template <>
struct wide_of<double> {
    using type = v8d;
};
template <>
struct wide_of<float> {
    using type = v16f;
};

namespace detail {

// f applied register by register (lane by lane in the scalar build).
template <class F, class V, class... Vs>
inline V map(F f, V a, Vs... b) {
    V out;
    for (int k = 0; k < V::regs; ++k) out.r[k] = f(a.r[k], b.r[k]...);
    return out;
}

// a * b + c with one rounding, on one register.
template <class T, class R>
inline R fma_reg(R a, R b, R c) {
    [[maybe_unused]] constexpr bool dbl = std::is_same_v<T, double>;
    if constexpr (std::is_same_v<R, T>) {
        return std::fma(a, b, c);
    }
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX512F__)
    else if constexpr (sizeof(R) == 64 && dbl) {
        return (R)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c);
    } else if constexpr (sizeof(R) == 64) {
        return (R)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c);
    }
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__FMA__)
    else if constexpr (sizeof(R) == 32 && dbl) {
        return (R)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c);
    } else if constexpr (sizeof(R) == 32) {
        return (R)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
    }
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__aarch64__) && defined(__ARM_NEON)
    else if constexpr (sizeof(R) == 16 && dbl) {
        return (R)vfmaq_f64((float64x2_t)c, (float64x2_t)a, (float64x2_t)b);
    } else if constexpr (sizeof(R) == 16) {
        return (R)vfmaq_f32((float32x4_t)c, (float32x4_t)a, (float32x4_t)b);
    }
#endif
    else {
        R out{};
        for (size_t i = 0; i < sizeof(R) / sizeof(T); ++i) out[i] = std::fma(a[i], b[i], c[i]);
        return out;
    }
}

// The (at most two) registers of the concatenation (a, b) that output
// register j of shuffle F reads: the one of its first lane and any other.
template <class F, int RL>
constexpr std::pair<int, int> sources(int j) {
    const int first = F{}(j * RL) / RL;
    int other = first;
    for (int l = 1; l < RL; ++l) {
        const int s = F{}(j * RL + l) / RL;
        if (s != first && other != first && s != other) return {-1, -1};
        if (s != first) other = s;
    }
    return {first, other};
}

template <class F, int RL, int J, class R, size_t... L>
inline R shuffle_reg(const R* ab, std::index_sequence<L...>) {
    constexpr std::pair<int, int> s = sources<F, RL>(J);
    static_assert(s.first >= 0, "an output register may read at most two input registers");
    return __builtin_shufflevector(
        ab[s.first], ab[s.second],
        (F{}(J * RL + L) / RL == s.first ? 0 : RL) + F{}(J * RL + L) % RL...);
}

}  // namespace detail

// Lane i of the result is lane f(i) of the concatenation (a, b); f is a
// captureless lambda giving indices below 2N.
template <class T, int N, class F>
inline Vec<T, N> shuffle(Vec<T, N> a, Vec<T, N> b, F) {
    using V = Vec<T, N>;
    typename V::reg ab[2 * V::regs];
    for (int k = 0; k < V::regs; ++k) {
        ab[k] = a.r[k];
        ab[V::regs + k] = b.r[k];
    }
    V out;
    if constexpr (V::reg_lanes == 1) {
        for (int i = 0; i < N; ++i) out.r[i] = ab[F{}(i)];
    } else {
        [&]<size_t... J>(std::index_sequence<J...>) {
            ((out.r[J] = detail::shuffle_reg<F, V::reg_lanes, J>(
                  ab, std::make_index_sequence<V::reg_lanes>{})),
             ...);
        }(std::make_index_sequence<V::regs>{});
    }
    return out;
}

// ---- Lane arithmetic (every Vec) ----

template <class T, int N>
inline Vec<T, N> operator+(Vec<T, N> a, Vec<T, N> b) {
    return detail::map([](auto x, auto y) { return x + y; }, a, b);
}
template <class T, int N>
inline Vec<T, N> operator-(Vec<T, N> a, Vec<T, N> b) {
    return detail::map([](auto x, auto y) { return x - y; }, a, b);
}
template <class T, int N>
inline Vec<T, N> operator*(Vec<T, N> a, Vec<T, N> b) {
    return detail::map([](auto x, auto y) { return x * y; }, a, b);
}
template <class T, int N>
inline Vec<T, N> operator-(Vec<T, N> a) {
    return detail::map([](auto x) { return -x; }, a);
}
template <class T, int N>
inline Vec<T, N> operator*(Vec<T, N> a, std::type_identity_t<T> s) {
    return detail::map([s](auto x) { return x * s; }, a);
}
template <class T, int N>
inline Vec<T, N> operator*(std::type_identity_t<T> s, Vec<T, N> a) {
    return a * s;
}
template <class T, int N>
inline Vec<T, N>& operator+=(Vec<T, N>& a, Vec<T, N> b) {
    return a = a + b;
}
template <class T, int N>
inline Vec<T, N>& operator-=(Vec<T, N>& a, Vec<T, N> b) {
    return a = a - b;
}
template <class T, int N>
inline Vec<T, N>& operator*=(Vec<T, N>& a, std::type_identity_t<T> s) {
    return a = a * s;
}

// a * b + c, fused (one rounding) on every build.
template <class T, int N>
inline Vec<T, N> fma(Vec<T, N> a, Vec<T, N> b, Vec<T, N> c) {
    return detail::map([](auto x, auto y, auto z) { return detail::fma_reg<T>(x, y, z); }, a, b, c);
}

// c - a * b, fused.
template <class T, int N>
inline Vec<T, N> fnma(Vec<T, N> a, Vec<T, N> b, Vec<T, N> c) {
    return fma(-a, b, c);
}

// Flips the bits that are set in m: with sign-bit masks, a sign change per lane.
template <class T, int N>
inline Vec<T, N> xor_mask(Vec<T, N> a, typename Vec<T, N>::mask_t m) {
    using R = typename Vec<T, N>::reg;
    using U = typename Vec<T, N>::mask_t::reg;
    Vec<T, N> out;
    for (int k = 0; k < Vec<T, N>::regs; ++k) {
        if constexpr (std::is_same_v<R, T>) {
            out.r[k] = std::bit_cast<T>(std::bit_cast<U>(a.r[k]) ^ m.r[k]);
        } else {
            out.r[k] = (R)((U)a.r[k] ^ m.r[k]);
        }
    }
    return out;
}

// Sign bit set on the real lane and/or the imaginary lane of every slot.
template <class V>
inline typename V::mask_t sign_mask(bool re, bool im) {
    using U = bits_t<typename V::value_type>;
    const U sign = U(1) << (8 * sizeof(U) - 1);
    const U on_re = re ? sign : 0, on_im = im ? sign : 0;
    return V::mask_t::generate([=](int i) { return i & 1 ? on_im : on_re; });
}

// (a0, b0, a1, b1, ...): lo from the first halves of a and b, hi from the second.
template <class T, int N>
inline std::pair<Vec<T, N>, Vec<T, N>> interleave_lanes(Vec<T, N> a, Vec<T, N> b) {
    return {shuffle(a, b, [](int i) { return i / 2 + (i & 1) * N; }),
            shuffle(a, b, [](int i) { return N / 2 + i / 2 + (i & 1) * N; })};
}

// Inverse of interleave_lanes: the even lanes of (lo, hi), then the odd ones.
template <class T, int N>
inline std::pair<Vec<T, N>, Vec<T, N>> deinterleave_lanes(Vec<T, N> lo, Vec<T, N> hi) {
    return {shuffle(lo, hi, [](int i) { return 2 * i; }),
            shuffle(lo, hi, [](int i) { return 2 * i + 1; })};
}

// The complex value (of the N / 2 in lo, then the N / 2 in hi) whose parts
// split_pairs puts into lane i: each 16-byte group of lanes takes its values
// from the same group of lo and of hi, so that no shuffle crosses one (on
// x86 the cheaper kind).
template <class T, int N>
constexpr int pair_column(int i) {
    constexpr int group = 16 / static_cast<int>(sizeof(T));
    constexpr int q = group < N ? group : N;
    return (i % q < q / 2 ? 0 : N / 2) + i / q * (q / 2) + i % (q / 2);
}

template <class T, int N>
constexpr int pair_lane(int column) {
    int i = 0;
    while (pair_column<T, N>(i) != column) ++i;
    return i;
}

// Real and imaginary parts of N interleaved complex values, lane i holding
// value pair_column(i); join_pairs undoes it. Like deinterleave_lanes in a
// lane order of their own.
template <class T, int N>
inline std::pair<Vec<T, N>, Vec<T, N>> split_pairs(Vec<T, N> lo, Vec<T, N> hi) {
    return {shuffle(lo, hi, [](int i) { return 2 * pair_column<T, N>(i); }),
            shuffle(lo, hi, [](int i) { return 2 * pair_column<T, N>(i) + 1; })};
}

template <class T, int N>
inline std::pair<Vec<T, N>, Vec<T, N>> join_pairs(Vec<T, N> re, Vec<T, N> im) {
    return {shuffle(re, im, [](int d) { return (d & 1) * N + pair_lane<T, N>(d / 2); }),
            shuffle(re, im, [](int d) { return (d & 1) * N + pair_lane<T, N>(N / 2 + d / 2); })};
}

// sqrt in every lane, one instruction per register where the machine has it.
template <class T, int N>
inline Vec<T, N> sqrt_lanes(Vec<T, N> v) {
    using V = Vec<T, N>;
    using R = typename V::reg;
    [[maybe_unused]] constexpr bool dbl = std::is_same_v<T, double>;
    V out;
    for (int k = 0; k < V::regs; ++k) {
        const R x = v.r[k];
        if constexpr (std::is_same_v<R, T>) {
            out.r[k] = std::sqrt(x);
        }
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX512F__)
        else if constexpr (sizeof(R) == 64 && dbl) {
            out.r[k] = (R)_mm512_sqrt_pd((__m512d)x);
        } else if constexpr (sizeof(R) == 64) {
            out.r[k] = (R)_mm512_sqrt_ps((__m512)x);
        }
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX__)
        else if constexpr (sizeof(R) == 32 && dbl) {
            out.r[k] = (R)_mm256_sqrt_pd((__m256d)x);
        } else if constexpr (sizeof(R) == 32) {
            out.r[k] = (R)_mm256_sqrt_ps((__m256)x);
        }
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__SSE2__)
        else if constexpr (sizeof(R) == 16 && dbl) {
            out.r[k] = (R)_mm_sqrt_pd((__m128d)x);
        } else if constexpr (sizeof(R) == 16) {
            out.r[k] = (R)_mm_sqrt_ps((__m128)x);
        }
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__aarch64__) && defined(__ARM_NEON)
        else if constexpr (sizeof(R) == 16 && dbl) {
            out.r[k] = (R)vsqrtq_f64((float64x2_t)x);
        } else if constexpr (sizeof(R) == 16) {
            out.r[k] = (R)vsqrtq_f32((float32x4_t)x);
        }
#endif
        else {
            R y{};
            for (size_t i = 0; i < sizeof(R) / sizeof(T); ++i) y[i] = std::sqrt(x[i]);
            out.r[k] = y;
        }
    }
    return out;
}

// v as computed, kept from fusing with a later add or subtract: where one
// caller's inlining lets the compiler contract a product and another's does
// not, the same pass would round differently in the two. The scalar build
// leaves fusing to the compiler throughout.
template <class V>
inline V unfused(V v) {
#if !defined(TONVIK_SIMD_SCALAR) && (defined(__x86_64__) || defined(__i386__))
    if constexpr (requires { v.r; }) {
        for (auto& r : v.r) asm("" : "+v"(r));
    } else {
        asm("" : "+v"(v));
    }
#elif !defined(TONVIK_SIMD_SCALAR) && defined(__aarch64__)
    if constexpr (requires { v.r; }) {
        for (auto& r : v.r) asm("" : "+w"(r));
    } else {
        asm("" : "+w"(v));
    }
#endif
    return v;
}

// ---- Interleaved complex values (cvec) ----

// (re, im) -> (im, re) in every slot.
template <class T, int N>
inline Vec<T, N> swap_re_im(Vec<T, N> z) {
    return shuffle(z, z, [](int i) { return i ^ 1; });
}

// (re, re) and (im, im) in every slot: the split form of an interleaved twiddle.
template <class T, int N>
inline Vec<T, N> dup_re(Vec<T, N> z) {
    return shuffle(z, z, [](int i) { return i & ~1; });
}
template <class T, int N>
inline Vec<T, N> dup_im(Vec<T, N> z) {
    return shuffle(z, z, [](int i) { return i | 1; });
}

namespace detail {

// dup_re of the register at p by the memory form of movddup (double) or
// movsldup (float); R is 32 or 64 bytes.
template <class T, class R>
inline R load_dup_re_reg(const T* p) {
    constexpr bool dbl = std::is_same_v<T, double>;
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX512F__)
    if constexpr (sizeof(R) == 64) {
        if constexpr (dbl) return (R)_mm512_movedup_pd(_mm512_loadu_pd(p));
        else return (R)_mm512_moveldup_ps(_mm512_loadu_ps(p));
    } else
#endif
    {
        static_assert(sizeof(R) == 32);
        if constexpr (dbl) return (R)_mm256_movedup_pd(_mm256_loadu_pd(p));
        else return (R)_mm256_moveldup_ps(_mm256_loadu_ps(p));
    }
}

}  // namespace detail

// dup_re of the lanes at p as one load: on x86 a load that needs no shuffle
// port, where dup_re of a loaded register takes one. load_dup_re(p + 1) is
// the dup_im of the lanes at p; it reads one element past them.
template <class V>
inline V load_dup_re(const typename V::value_type* p) {
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX__)
    using T = typename V::value_type;
    using R = typename V::reg;
    if constexpr (sizeof(R) >= 32) {
        V v;
        for (int k = 0; k < V::regs; ++k) v.r[k] = detail::load_dup_re_reg<T, R>(p + k * V::reg_lanes);
        return v;
    }
#endif
    return dup_re(V::load(p));
}

template <class T, int N>
inline Vec<T, N> conj(Vec<T, N> z) {
    return xor_mask(z, sign_mask<Vec<T, N>>(false, true));
}

// z times -i under the forward direction mask, times +i under the inverse one.
template <class T, int N>
inline Vec<T, N> rotate(Vec<T, N> z, typename Vec<T, N>::mask_t dir) {
    return xor_mask(swap_re_im(z), dir);
}

// a - b on real lanes, a + b on imaginary lanes (one instruction on x86).
template <class T, int N>
inline Vec<T, N> addsub(Vec<T, N> a, Vec<T, N> b) {
    return shuffle(a - b, a + b, [](int i) { return i + (i & 1) * N; });
}

// a + b on real lanes, a - b on imaginary lanes: addsub's mirror, on x86 one
// fused multiply by 1 (exact, so the bits of the plain adds).
template <class T, int N>
inline Vec<T, N> subadd(Vec<T, N> a, Vec<T, N> b) {
#if !defined(TONVIK_SIMD_SCALAR) && defined(__FMA__)
    using R = typename Vec<T, N>::reg;
    constexpr bool dbl = std::is_same_v<T, double>;
    if constexpr (sizeof(R) == 32) {
        return detail::map(
            [](R x, R y) {
                if constexpr (dbl) return (R)_mm256_fmsubadd_pd((__m256d)x, _mm256_set1_pd(1.0), (__m256d)y);
                else return (R)_mm256_fmsubadd_ps((__m256)x, _mm256_set1_ps(1.0f), (__m256)y);
            },
            a, b);
    }
#endif
    return shuffle(a + b, a - b, [](int i) { return i + (i & 1) * N; });
}

// a * b - c on real lanes, a * b + c on imaginary lanes, each fused.
template <class T, int N>
inline Vec<T, N> fmaddsub(Vec<T, N> a, Vec<T, N> b, Vec<T, N> c) {
#if !defined(TONVIK_SIMD_SCALAR) && defined(__FMA__)
    using R = typename Vec<T, N>::reg;
    constexpr bool dbl = std::is_same_v<T, double>;
    if constexpr (sizeof(R) == 32) {
        return detail::map(
            [](R x, R y, R z) {
                if constexpr (dbl) return (R)_mm256_fmaddsub_pd((__m256d)x, (__m256d)y, (__m256d)z);
                else return (R)_mm256_fmaddsub_ps((__m256)x, (__m256)y, (__m256)z);
            },
            a, b, c);
    }
#if defined(__AVX512F__)
    if constexpr (sizeof(R) == 64) {
        return detail::map(
            [](R x, R y, R z) {
                if constexpr (dbl) return (R)_mm512_fmaddsub_pd((__m512d)x, (__m512d)y, (__m512d)z);
                else return (R)_mm512_fmaddsub_ps((__m512)x, (__m512)y, (__m512)z);
            },
            a, b, c);
    }
#endif
#endif
    return fma(a, b, xor_mask(c, sign_mask<Vec<T, N>>(true, false)));
}

// z times the twiddle with cosines wr = (c0, c0, c1, c1, ...) and sines
// wi = (s0, s0, s1, s1, ...): the layout of the plans' split tables.
template <class T, int N>
inline Vec<T, N> cmul_split(Vec<T, N> z, Vec<T, N> wr, Vec<T, N> wi) {
    return fmaddsub(z, wr, swap_re_im(z) * wi);
}

// z times w, w interleaved (c0, s0, c1, s1, ...).
template <class T, int N>
inline Vec<T, N> cmul(Vec<T, N> z, Vec<T, N> w) {
    return cmul_split(z, dup_re(w), dup_im(w));
}

// z times the interleaved w at p, read as two duplicating loads: the bits of
// cmul(z, load(p)) without its two shuffles. Reads p[N] too.
template <class T, int N>
inline Vec<T, N> cmul_at(Vec<T, N> z, const T* p) {
    using V = Vec<T, N>;
    return cmul_split(z, load_dup_re<V>(p), load_dup_re<V>(p + 1));
}

// acc + z * w, w in split form: two fused steps, like the pair of complex
// multiply-accumulates with rotations 0 and 90.
template <class T, int N>
inline Vec<T, N> cmla_split(Vec<T, N> acc, Vec<T, N> z, Vec<T, N> wr, Vec<T, N> wi) {
    const Vec<T, N> t = fma(z, wr, acc);
    return fma(swap_re_im(z), xor_mask(wi, sign_mask<Vec<T, N>>(true, false)), t);
}

// acc + z * w, w interleaved.
template <class T, int N>
inline Vec<T, N> cmla(Vec<T, N> acc, Vec<T, N> z, Vec<T, N> w) {
    return cmla_split(acc, z, dup_re(w), dup_im(w));
}

// a + i*b and a - i*b: complex add with rotation 90 and 270.
template <class T, int N>
inline Vec<T, N> cadd_rot90(Vec<T, N> a, Vec<T, N> b) {
    return addsub(a, swap_re_im(b));
}
template <class T, int N>
inline Vec<T, N> cadd_rot270(Vec<T, N> a, Vec<T, N> b) {
    return a + xor_mask(swap_re_im(b), sign_mask<Vec<T, N>>(false, true));
}

// |z|^2 in both lanes of every slot. The explicit fma leaves the compiler
// nothing to contract, so both lanes and both builds round alike.
template <class T, int N>
inline Vec<T, N> norm(Vec<T, N> z) {
    const Vec<T, N> re = dup_re(z), im = dup_im(z);
    return fma(re, re, im * im);
}

// Slots in reverse order; each slot keeps (re, im).
template <class T, int N>
inline Vec<T, N> reverse_slots(Vec<T, N> z) {
    return shuffle(z, z, [](int i) { return (N - 2 - (i & ~1)) | (i & 1); });
}

// Slots (a0, b0, a1, b1, ...): lo from the first halves of a and b, hi from
// the second. log2(slots) rounds transpose a square block of complex columns.
template <class T, int N>
inline std::pair<Vec<T, N>, Vec<T, N>> interleave_slots(Vec<T, N> a, Vec<T, N> b) {
    return {shuffle(a, b, [](int i) { return (i / 4) * 2 + (i & 1) + ((i >> 1) & 1) * N; }),
            shuffle(a, b, [](int i) { return N / 2 + (i / 4) * 2 + (i & 1) + ((i >> 1) & 1) * N; })};
}

// The first half of v's lanes to lo, the second half to hi: on x86 two
// 16-byte stores of a 256-bit register, which take no shuffle port.
template <class T, int N>
inline void store_halves(Vec<T, N> v, T* lo, T* hi) {
    using V = Vec<T, N>;
    if constexpr (V::regs >= 2) {
        constexpr int h = V::regs / 2;
        for (int k = 0; k < h; ++k) {
            std::memcpy(lo + k * V::reg_lanes, &v.r[k], sizeof(typename V::reg));
            std::memcpy(hi + k * V::reg_lanes, &v.r[h + k], sizeof(typename V::reg));
        }
    }
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX__)
    // GCC extracts a high half by a lane-crossing permute; the store form
    // of vextractf128 needs none.
    else if constexpr (sizeof(typename V::reg) == 32 && std::is_same_v<T, double>) {
        _mm_storeu_pd(lo, _mm256_castpd256_pd128((__m256d)v.r[0]));
        _mm_storeu_pd(hi, _mm256_extractf128_pd((__m256d)v.r[0], 1));
    } else if constexpr (sizeof(typename V::reg) == 32) {
        _mm_storeu_ps(lo, _mm256_castps256_ps128((__m256)v.r[0]));
        _mm_storeu_ps(hi, _mm256_extractf128_ps((__m256)v.r[0], 1));
    }
#endif
    else {
        typedef T half __attribute__((vector_size(sizeof(typename V::reg) / 2)));
        [&]<size_t... I>(std::index_sequence<I...>) {
            const half a = __builtin_shufflevector(v.r[0], v.r[0], I...);
            const half b = __builtin_shufflevector(v.r[0], v.r[0], (I + N / 2)...);
            std::memcpy(lo, &a, sizeof(half));
            std::memcpy(hi, &b, sizeof(half));
        }(std::make_index_sequence<N / 2>{});
    }
}

// Inverse of interleave_slots: the even slots of (lo, hi), then the odd ones.
template <class T, int N>
inline std::pair<Vec<T, N>, Vec<T, N>> deinterleave_slots(Vec<T, N> lo, Vec<T, N> hi) {
    return {shuffle(lo, hi, [](int i) { return (i & ~1) * 2 + (i & 1); }),
            shuffle(lo, hi, [](int i) { return (i & ~1) * 2 + 2 + (i & 1); })};
}

}  // namespace tonvik::simd

namespace tonvik::cpu_engine {

// B = cvec<T>::slots adjacent complex columns: 2 for double, 4 for float.
template <class T>
using cvec = simd::Vec<T, 32 / sizeof(T)>;

// Sign bit on the imaginary lanes (forward) or the real lanes (inverse):
// rotate(z, direction_mask<T>(inverse)) is -i*z forward and +i*z inverse.
template <class T>
inline typename cvec<T>::mask_t direction_mask(bool inverse) {
    return simd::sign_mask<cvec<T>>(inverse, !inverse);
}

}  // namespace tonvik::cpu_engine

#pragma GCC diagnostic pop
