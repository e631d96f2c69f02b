#pragma once
// Float logarithms a vector register at a time: single-precision Cephes logf
// on the bits; base 10 for the spectrogram dB outputs, natural for the dB
// conversions and the flatness. log_lanes / log10_lanes take a whole
// simd::Vec (wide_of<float> at the hot call sites); log_x4 / log10_x4 are the
// same arithmetic on four floats, and every width gives the same bits.
// Lanes that are not positive normal numbers (zero, subnormal, negative,
// infinite, NaN) take the library's log10f or logf, so the float results are
// -inf, NaN and +inf exactly where the double ones are.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cpu_engine/simd.h"

namespace tonvik::cpu {

namespace detail {

// in = 2^e (1 + z) with 1 + z in [sqrt(1/2), sqrt(2)), and
// y = z^3 P(z) - z^2 / 2, so that ln(in) = z + y + e ln 2.
struct LogParts {
    float z, y, fe;
    bool special;
};

inline LogParts log_parts(float in) {
    const uint32_t bits = std::bit_cast<uint32_t>(in);
    LogParts r;
    // Outside [smallest normal, largest finite]; negatives wrap above.
    r.special = bits - 0x00800000u >= 0x7f000000u;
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
template <bool Base10>
[[gnu::noinline, gnu::cold]] inline void patch_special(const float* x, float* r, int n) {
    for (int l = 0; l < n; ++l)
        if (std::bit_cast<uint32_t>(x[l]) - 0x00800000u >= 0x7f000000u)
            r[l] = Base10 ? std::log10(x[l]) : std::log(x[l]);
}

// Whether any lane of a compare result (-1 or 0 per lane) is set.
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
    int32_t any = 0;
    for (size_t l = 0; l < sizeof(I) / sizeof(int32_t); ++l) any |= m[l];
    return any != 0;
}

// Whether any lane of a is at or above b, unsigned. AVX-512 compares into a
// mask register; turning that into a vector of -1 and 0 for any_lane costs
// the log loops two more instructions a register.
template <class U>
inline bool any_outside(U a, uint32_t b) {
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX512F__)
    if constexpr (sizeof(U) == 64) return _mm512_cmpge_epu32_mask((__m512i)a, _mm512_set1_epi32(int(b))) != 0;
#endif
    using I = typename simd::detail::Reg<int32_t, sizeof(U)>::type;
    return any_lane((I)(a >= b));
}

// One register of log_lanes: the steps of log_parts on every lane at once,
// the exceptional lanes patched afterwards (rare in spectra, so the test for
// any is the common exit).
template <bool Base10, class R>
inline R log_reg(R x) {
    if constexpr (std::is_same_v<R, float>) {
        // The scalar build: one lane per register.
        if (std::bit_cast<uint32_t>(x) - 0x00800000u >= 0x7f000000u) return Base10 ? std::log10(x) : std::log(x);
        const LogParts q = log_parts(x);
        return Base10 ? log10_from_parts(q.z, q.y, q.fe) : log_from_parts(q.z, q.y, q.fe);
    } else {
        constexpr int L = sizeof(R) / sizeof(float);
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
        if (any_outside(bits - 0x00800000u, 0x7f000000u)) [[unlikely]] {
            float xs[L], rs[L];
            std::memcpy(xs, &x, sizeof(R));
            std::memcpy(rs, &r, sizeof(R));
            patch_special<Base10>(xs, rs, L);
            std::memcpy(&r, rs, sizeof(R));
        }
        return r;
    }
}

}  // namespace detail

// ln of every lane.
template <int N>
inline simd::Vec<float, N> log_lanes(simd::Vec<float, N> v) {
    return simd::detail::map([](auto x) { return detail::log_reg<false>(x); }, v);
}

// log10 of every lane.
template <int N>
inline simd::Vec<float, N> log10_lanes(simd::Vec<float, N> v) {
    return simd::detail::map([](auto x) { return detail::log_reg<true>(x); }, v);
}

// The widest block the hot loops hand over at once: one engine register row.
inline constexpr int kLogBlock = simd::wide_of<float>::type::lanes;

// out[0..W) = log10 / ln of in[0..W); in and out may be the same array.
template <int W>
inline void log10_block(const float* in, float* out) {
    log10_lanes(simd::Vec<float, W>::load(in)).store(out);
}
template <int W>
inline void log_block(const float* in, float* out) {
    log_lanes(simd::Vec<float, W>::load(in)).store(out);
}

// Walks [k, n) in blocks of kLogBlock, then of four, calling
// f(std::integral_constant<int, W>) with k at each block's start; leaves k at
// the first of the last n mod 4 values, which callers take one by one.
template <class Index, class F>
inline void for_log_blocks(Index& k, Index n, F f) {
    for (; k + kLogBlock <= n; k += kLogBlock) f(std::integral_constant<int, kLogBlock>{});
    for (; k + 4 <= n; k += 4) f(std::integral_constant<int, 4>{});
}

inline void log10_x4(const float* in, float* out) { log10_block<4>(in, out); }
inline void log_x4(const float* in, float* out) { log_block<4>(in, out); }

}  // namespace tonvik::cpu
