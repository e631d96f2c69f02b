#pragma once
// Stores that bypass the caches, for big outputs written once: an ordinary
// store first reads each line it fills (read for ownership), which on such an
// output costs about as much again as the write itself. The price is that the
// data then sit in memory rather than in cache, so only outputs of at least
// kStreamBytes take this road. x86 only; elsewhere, and in the scalar SIMD
// build, a plain store.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cpu_engine/simd.h"

#if !defined(TONVIK_SIMD_SCALAR) && (defined(__x86_64__) || defined(__i386__))
#define TONVIK_STREAM_STORES 1
#include <immintrin.h>
#endif

namespace tonvik::cpu {

inline constexpr size_t kStreamBytes = size_t{16} << 20;

// Where stream_store's address must lie: on a 64-byte line boundary.
inline constexpr size_t kStreamAlign = 64;

// Values of T before p's next line boundary (0 when p is on one).
template <class T>
long long stream_lead_in(const T* p) {
    return static_cast<long long>((kStreamAlign - (reinterpret_cast<uintptr_t>(p) & (kStreamAlign - 1))) &
                                  (kStreamAlign - 1)) /
           static_cast<long long>(sizeof(T));
}

// v to p (kStreamAlign-aligned), past the caches where the machine allows.
template <class V>
inline void stream_store(const V& v, typename V::value_type* p) {
#if defined(TONVIK_STREAM_STORES)
    using T = typename V::value_type;
    using R = typename V::reg;
    constexpr bool f32 = std::is_same_v<T, float>;
    for (int k = 0; k < V::regs; ++k) {
        T* q = p + k * V::reg_lanes;
        if constexpr (sizeof(R) == 64) {
#if defined(__AVX512F__)
            if constexpr (f32) _mm512_stream_ps(q, (__m512)v.r[k]);
            else _mm512_stream_pd(q, (__m512d)v.r[k]);
#endif
        } else if constexpr (sizeof(R) == 32) {
            if constexpr (f32) _mm256_stream_ps(q, (__m256)v.r[k]);
            else _mm256_stream_pd(q, (__m256d)v.r[k]);
        } else if constexpr (sizeof(R) == 16) {
            if constexpr (f32) _mm_stream_ps(q, (__m128)v.r[k]);
            else _mm_stream_pd(q, (__m128d)v.r[k]);
        } else {
            *q = v.r[k];
        }
    }
#else
    v.store(p);
#endif
}

// Streaming stores are weakly ordered: a job that made them calls this before
// it counts as done, so that whoever waits on the job sees them.
inline void stream_fence() {
#if defined(TONVIK_STREAM_STORES)
    _mm_sfence();
#endif
}

}  // namespace tonvik::cpu
