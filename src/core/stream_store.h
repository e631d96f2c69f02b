#pragma once
// Copies into outputs far larger than the caches, with stores that bypass
// them. A cached store first reads the line it is about to write (a read for
// ownership) and evicts other data to hold it: for an output of hundreds of
// MiB, written once, that doubles the memory traffic and flushes the caches
// for nothing. Kernels with such outputs finish their rows in a small staging
// block, which stays in cache, and stream it out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "core/host_pool.h"

namespace tonvik {

// From this size on an output is streamed: below it, it may well still be in
// cache when the caller reads it back (measured: a 23 MiB spectrogram summed
// right after it was streamed took longer than after cached stores, 113 MiB
// and up less). Above the host pool's cache the block is mapped afresh for
// every call: the kernel zeroes its pages through the cache, where cached
// stores find them and streaming stores would have to evict them again.
constexpr double kStreamOutputMin = double(size_t{64} << 20);

inline bool stream_output(double bytes) {
#if defined(__AVX__)
    return bytes >= kStreamOutputMin && bytes <= double(kHostPoolMaxCached);
#else
    (void)bytes;
    return false;
#endif
}

// dst[0, bytes) = src[0, bytes); the 32-byte aligned middle of dst with
// streaming stores. Call stream_fence before anything else relies on dst.
inline void stream_copy(void* dst, const void* src, size_t bytes) {
#if defined(__AVX__)
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    const size_t head = std::min<size_t>((32 - (reinterpret_cast<uintptr_t>(d) & 31)) & 31, bytes);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 32; bytes -= 32, d += 32, s += 32)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    std::memcpy(d, s, bytes);
#else
    std::memcpy(dst, src, bytes);
#endif
}

// Values of T before p's next 64-byte boundary (0 when p lies on one): where
// a row's stream_store writes may begin.
template <class T>
long long stream_lead_in(const T* p) {
    return static_cast<long long>(((64 - (reinterpret_cast<uintptr_t>(p) & 63)) & 63) / sizeof(T));
}

// The registers of a vector (a simd::Vec: its registers r[0 .. regs), each
// reg_lanes values of value_type) to p, 64-byte aligned, with streaming stores
// where the machine has them for the register's width. Kernels that compute an
// output row in registers stream it out this way without staging it.
template <class V>
inline void stream_store(const V& v, typename V::value_type* p) {
    using T = typename V::value_type;
    using R = typename V::reg;
    for (int k = 0; k < V::regs; ++k) {
        T* q = p + k * V::reg_lanes;
#if defined(__AVX512F__)
        if constexpr (sizeof(R) == 64) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(q), reinterpret_cast<__m512i>(v.r[k]));
            continue;
        }
#endif
#if defined(__AVX__)
        if constexpr (sizeof(R) == 32) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(q), reinterpret_cast<__m256i>(v.r[k]));
            continue;
        }
#endif
        std::memcpy(q, &v.r[k], sizeof(R));
    }
}

// Orders the streaming stores of this thread before its later stores (the
// pool's completion count among them).
inline void stream_fence() {
#if defined(__AVX__)
    _mm_sfence();
#endif
}

}  // namespace tonvik
