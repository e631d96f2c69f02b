#pragma once
// Logarithms a vector register at a time. Float: single-precision Cephes logf
// on the bits; base 10 for the spectrogram dB outputs, natural for the dB
// conversions and the flatness. Double: Cephes log's rational form, natural
// only, for the double flatness. log_lanes / log10_lanes take a whole
// simd::Vec (wide_of<T> at the hot call sites); log_x4 / log10_x4 are the
// same arithmetic on four floats, and every width gives the same bits.
// Lanes that are not positive normal numbers (zero, subnormal, negative,
// infinite, NaN) take the library's log10f / logf / log, so the results are
// -inf, NaN and +inf exactly where the library's are.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cpu_engine/simd.h"

namespace tonvik::cpu {

namespace detail {

// Outside [smallest normal, largest finite]; negatives wrap above.
inline bool outside_normal(float x) { return std::bit_cast<uint32_t>(x) - 0x00800000u >= 0x7f000000u; }
inline bool outside_normal(double x) {
    return std::bit_cast<uint64_t>(x) - 0x0010000000000000u >= 0x7fe0000000000000u;
}

// in = 2^e (1 + z) with 1 + z in [sqrt(1/2), sqrt(2)), and
// y = z^3 P(z) - z^2 / 2, so that ln(in) = z + y + e ln 2.
struct LogParts {
    float z, y, fe;
    bool special;
};

inline LogParts log_parts(float in) {
    const uint32_t bits = std::bit_cast<uint32_t>(in);
    LogParts r;
    r.special = outside_normal(in);
    // in = m 2^e with m in [0.5, 1), then m in [sqrt(1/2), sqrt(2)).
    int e = static_cast<int>(bits >> 23) - 126;
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);
    if (m < 0.70710677f) {
        e -= 1;
        m = m + m;
    }
    const float z = m - 1.0f;
    float p = 7.0376836292e-2f;
    p = std::fma(p, z, -1.1514610310e-1f);
    p = std::fma(p, z, 1.1676998740e-1f);
    p = std::fma(p, z, -1.2420140846e-1f);
    p = std::fma(p, z, 1.4249322787e-1f);
    p = std::fma(p, z, -1.6668057665e-1f);
    p = std::fma(p, z, 2.0000714765e-1f);
    p = std::fma(p, z, -2.4999993993e-1f);
    p = std::fma(p, z, 3.3333331174e-1f);
    const float z2 = z * z;
    r.z = z;
    r.y = std::fma(-0.5f, z2, z2 * z * p);
    r.fe = static_cast<float>(e);
    return r;
}

// log10 from the parts: log10(2) and log10(e) in two parts, the large parts
// exact in few bits.
template <class R>
inline R log10_from_parts(R z, R y, R fe) {
    const auto fma = [](R a, auto b, R c) { return simd::detail::fma_reg<float>(a, R{} + b, c); };
    R acc = (z + y) * 7.00731903251827651129e-4f;
    acc = fma(y, 0.43359375f, acc);
    acc = fma(z, 0.43359375f, acc);
    acc = fma(fe, 2.48745663981195213739e-4f, acc);
    return fma(fe, 0.30078125f, acc);
}

// ln from the parts; ln 2 in two parts, 0.693359375 exact in few bits.
template <class R>
inline R log_from_parts(R z, R y, R fe) {
    const auto fma = [](R a, auto b, R c) { return simd::detail::fma_reg<float>(a, R{} + b, c); };
    const R t = fma(fe, -2.12194440e-4f, y) + z;
    return fma(fe, 0.693359375f, t);
}

// The library's logarithm in the lanes outside the polynomial's domain; kept
// out of line so that the vector loops around it stay free of calls.
// T is the lane type of the register R.
template <bool Base10, class T, class R>
[[gnu::noinline, gnu::cold]] inline void patch_special(const R& x, R& r) {
    constexpr int L = sizeof(R) / sizeof(T);
    T xs[L], rs[L];
    std::memcpy(xs, &x, sizeof(R));
    std::memcpy(rs, &r, sizeof(R));
    for (int l = 0; l < L; ++l)
        if (outside_normal(xs[l])) rs[l] = Base10 ? std::log10(xs[l]) : std::log(xs[l]);
    std::memcpy(&r, rs, sizeof(R));
}

// Whether any lane of a compare result (-1 or 0 per lane, 32 or 64 bits) is set.
template <class I>
inline bool any_lane(I m) {
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX512F__)
    if constexpr (sizeof(I) == 64) return _mm512_test_epi32_mask((__m512i)m, (__m512i)m) != 0;
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX__)
    if constexpr (sizeof(I) == 32) return _mm256_movemask_ps((__m256)m) != 0;
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__SSE2__)
    if constexpr (sizeof(I) == 16) return _mm_movemask_ps((__m128)m) != 0;
#endif
    bool any = false;
    for (size_t l = 0; l < sizeof(I) / sizeof(m[0]); ++l) any |= m[l] != 0;
    return any;
}

// Whether any lane of a is at or above b, unsigned. AVX-512 compares into a
// mask register; turning that into a vector of -1 and 0 for any_lane costs
// the log loops two more instructions a register.
template <class U, class L>
inline bool any_outside(U a, L b) {
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX512F__)
    if constexpr (sizeof(U) == 64 && sizeof(L) == 8)
        return _mm512_cmpge_epu64_mask((__m512i)a, _mm512_set1_epi64(static_cast<long long>(b))) != 0;
    if constexpr (sizeof(U) == 64) return _mm512_cmpge_epu32_mask((__m512i)a, _mm512_set1_epi32(int(b))) != 0;
#endif
    using I = typename simd::detail::Reg<std::make_signed_t<L>, sizeof(U)>::type;
    return any_lane((I)(a >= b));
}

// ln of the lanes of one register of doubles (a double in the scalar build),
// those outside the normal range not treated: in = 2^e m with m in
// [sqrt(1/2), sqrt(2)), x = m - 1 exact, and
// ln(in) = e ln 2 + x - x^2 / 2 + x^3 P(x) / Q(x) with Cephes' P and Q.
template <class R>
inline R log_f64_parts(R in) {
    constexpr bool scalar = std::is_same_v<R, double>;
    using U = std::conditional_t<scalar, uint64_t, typename simd::detail::Reg<uint64_t, sizeof(R)>::type>;
    const auto as_bits = [](R v) {
        if constexpr (scalar) return std::bit_cast<uint64_t>(v);
        else return (U)v;
    };
    const auto of_bits = [](U b) {
        if constexpr (scalar) return std::bit_cast<double>(b);
        else return (R)b;
    };
    const auto fma = [](R a, R b, R c) { return simd::detail::fma_reg<double>(a, b, c); };
    const auto k = [](double c) { return R{} + c; };
    const U bits = as_bits(in);
    R m = of_bits((bits & 0x000fffffffffffffu) | 0x3fe0000000000000u);
    // The exponent field E read as the double 2^52 + E, exact; in = m 2^e
    // with m in [0.5, 1) and e = E - 1022.
    R fe = of_bits((bits >> 52) | 0x4330000000000000u) - 4503599627371518.0;
    const auto low = m < 0.70710678118654752440;
    fe = low ? fe - 1.0 : fe;
    m = low ? m + m : m;
    const R x = m - 1.0;
    R p = k(1.01875663804580931796e-4);
    p = fma(p, x, k(4.97494994976747001425e-1));
    p = fma(p, x, k(4.70579119878881725854e0));
    p = fma(p, x, k(1.44989225341610930846e1));
    p = fma(p, x, k(1.79368678507819816313e1));
    p = fma(p, x, k(7.70838733755885391666e0));
    R q = x + 1.12873587189167450590e1;
    q = fma(q, x, k(4.52279145837532221105e1));
    q = fma(q, x, k(8.29875266912776603211e1));
    q = fma(q, x, k(7.11544750618563894466e1));
    q = fma(q, x, k(2.31251620126765340583e1));
    const R z = x * x;
    R y = x * (z * p / q);
    // ln 2 in two parts, 0.693359375 exact in few bits; -x^2 / 2 as an exact
    // product inside the fused step.
    y = fma(fe, k(-2.121944400546905827679e-4), y);
    y = fma(x * -0.5, x, y);
    // a is exact (e has at most 11 bits), so a compiler's fusing of a + x
    // changes no bit. a + x is exact for |e| <= 1, where the terms cancel
    // most; beyond, its rounding error (recovered exactly, |a| >= |x|) joins
    // the small terms.
    const R a = fe * 0.693359375;
    const R s = a + x;
    return s + ((x - (s - a)) + y);
}

// One register of log_lanes: the steps of log_parts on every lane at once,
// the exceptional lanes patched afterwards (rare in spectra, so the test for
// any is the common exit).
template <bool Base10, class R>
inline R log_reg(R x) {
    if constexpr (std::is_same_v<R, float>) {
        // The scalar build: one lane per register.
        if (outside_normal(x)) return Base10 ? std::log10(x) : std::log(x);
        const LogParts q = log_parts(x);
        return Base10 ? log10_from_parts(q.z, q.y, q.fe) : log_from_parts(q.z, q.y, q.fe);
    } else if constexpr (std::is_same_v<R, double>) {
        static_assert(!Base10, "no base-10 logarithm of doubles");
        return outside_normal(x) ? std::log(x) : log_f64_parts(x);
    } else if constexpr (sizeof(x[0]) == sizeof(double)) {
        static_assert(!Base10, "no base-10 logarithm of doubles");
        using U = typename simd::detail::Reg<uint64_t, sizeof(R)>::type;
        R r = log_f64_parts(x);
        if (any_outside((U)x - 0x0010000000000000u, uint64_t{0x7fe0000000000000u})) [[unlikely]]
            patch_special<false, double>(x, r);
        return r;
    } else {
        using U = typename simd::detail::Reg<uint32_t, sizeof(R)>::type;
        using I = typename simd::detail::Reg<int32_t, sizeof(R)>::type;
        const U bits = (U)x;
        I e = (I)(bits >> 23) - 126;
        R m = (R)((bits & 0x007fffffu) | 0x3f000000u);
        // m doubles and e drops by one where m < sqrt(1/2); a select, which
        // AVX-512 does under the compare's mask.
        const I low = m < 0.70710677f;
        e = low ? e - 1 : e;
        m = low ? m + m : m;
        const R z = m - 1.0f;
        const auto fma = [](R a, R b, float c) { return simd::detail::fma_reg<float>(a, b, R{} + c); };
        R p = R{} + 7.0376836292e-2f;
        p = fma(p, z, -1.1514610310e-1f);
        p = fma(p, z, 1.1676998740e-1f);
        p = fma(p, z, -1.2420140846e-1f);
        p = fma(p, z, 1.4249322787e-1f);
        p = fma(p, z, -1.6668057665e-1f);
        p = fma(p, z, 2.0000714765e-1f);
        p = fma(p, z, -2.4999993993e-1f);
        p = fma(p, z, 3.3333331174e-1f);
        const R z2 = z * z;
        const R y = simd::detail::fma_reg<float>(R{} - 0.5f, z2, z2 * z * p);
        const R fe = __builtin_convertvector(e, R);
        R r = Base10 ? log10_from_parts(z, y, fe) : log_from_parts(z, y, fe);
        // Lanes outside [smallest normal, largest finite]; negatives wrap above.
        if (any_outside(bits - 0x00800000u, 0x7f000000u)) [[unlikely]] patch_special<Base10, float>(x, r);
        return r;
    }
}

}  // namespace detail

// ln of every lane, float or double.
template <class T, int N>
inline simd::Vec<T, N> log_lanes(simd::Vec<T, N> v) {
    return simd::detail::map([](auto x) { return detail::log_reg<false>(x); }, v);
}

// log10 of every lane.
template <int N>
inline simd::Vec<float, N> log10_lanes(simd::Vec<float, N> v) {
    return simd::detail::map([](auto x) { return detail::log_reg<true>(x); }, v);
}

// The widest block the hot loops hand over at once: one engine register row.
template <class T = float>
inline constexpr int kLogBlock = simd::wide_of<T>::type::lanes;

// out[0..W) = log10 / ln of in[0..W); in and out may be the same array.
template <int W>
inline void log10_block(const float* in, float* out) {
    log10_lanes(simd::Vec<float, W>::load(in)).store(out);
}
template <int W, class T>
inline void log_block(const T* in, T* out) {
    log_lanes(simd::Vec<T, W>::load(in)).store(out);
}

// Walks [k, n) in blocks of kLogBlock<T>, then of four, calling
// f(std::integral_constant<int, W>) with k at each block's start; leaves k at
// the first of the last n mod 4 values, which callers take one by one.
template <class T = float, class Index, class F>
inline void for_log_blocks(Index& k, Index n, F f) {
    for (; k + kLogBlock<T> <= n; k += kLogBlock<T>) f(std::integral_constant<int, kLogBlock<T>>{});
    for (; k + 4 <= n; k += 4) f(std::integral_constant<int, 4>{});
}

inline void log10_x4(const float* in, float* out) { log10_block<4>(in, out); }
inline void log_x4(const float* in, float* out) { log_block<4>(in, out); }

}  // namespace tonvik::cpu
