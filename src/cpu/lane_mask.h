#pragma once
// Compare results of the SIMD layer's registers (-1 or 0 per lane) read as
// plain integers: whether any lane is set, and which.
#include <cstddef>
#include <cstdint>

#include "cpu_engine/simd.h"

namespace tonvik::cpu::detail {

// Whether any lane of a compare result, of any lane width, is set.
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

// Bit l set where lane l of a compare result is set.
template <class I>
inline uint32_t lane_bits(I m) {
    [[maybe_unused]] constexpr bool wide = sizeof(m[0]) == 8;
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX512F__)
    if constexpr (sizeof(I) == 64)
        return wide ? _mm512_test_epi64_mask((__m512i)m, (__m512i)m) : _mm512_test_epi32_mask((__m512i)m, (__m512i)m);
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__AVX__)
    if constexpr (sizeof(I) == 32)
        return static_cast<uint32_t>(wide ? _mm256_movemask_pd((__m256d)m) : _mm256_movemask_ps((__m256)m));
#endif
#if !defined(TONVIK_SIMD_SCALAR) && defined(__SSE2__)
    if constexpr (sizeof(I) == 16)
        return static_cast<uint32_t>(wide ? _mm_movemask_pd((__m128d)m) : _mm_movemask_ps((__m128)m));
#endif
    uint32_t bits = 0;
    for (size_t l = 0; l < sizeof(I) / sizeof(m[0]); ++l) bits |= static_cast<uint32_t>(m[l] != 0) << l;
    return bits;
}

}  // namespace tonvik::cpu::detail
