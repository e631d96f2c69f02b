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

// Orders the streaming stores of this thread before its later stores (the
// pool's completion count among them).
inline void stream_fence() {
#if defined(__AVX__)
    _mm_sfence();
#endif
}

}  // namespace tonvik
