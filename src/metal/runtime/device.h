#pragma once
// The one Metal device of the module, its pooled buffers and the views
// through which encoders receive device memory.
#include <cstdint>
#include <vector>

#include "platform/metal/metal.h"

namespace tonvik::metal {

// The system default device, made once; null without one (never retried).
MTL::Device* device();
bool metal_available();
// The GPU entry points' first step: runtime_error "no Metal device available".
MTL::Device* require_device();

// Device memory handed to an encoder: a buffer (not owned) and the byte
// offset at which the data begins.
struct BufView {
    MTL::Buffer* buffer = nullptr;
    uint64_t offset = 0;
};

// A buffer of at least max(n, 256) bytes, reused from the pool when a free
// one of at most twice the request exists. Throws runtime_error
// "metal: buffer allocation failed".
MTL::Buffer* pool_alloc(uint64_t n);
// Takes a buffer back: one the pool made is filed for reuse (the smallest idle
// ones are released past 1 GiB), unless it is idle already; any other is
// released at once.
void pool_release(MTL::Buffer* b) noexcept;
// Buffers handed to pool_release, the last taken first, however a call ends:
// pool buffers from take, and any other buffer given to hold.
struct PoolBuffers {
    std::vector<MTL::Buffer*> held;
    MTL::Buffer* take(uint64_t n);
    MTL::Buffer* hold(MTL::Buffer* b);
    PoolBuffers() = default;
    PoolBuffers(const PoolBuffers&) = delete;
    PoolBuffers& operator=(const PoolBuffers&) = delete;
    ~PoolBuffers();
};
// Releases every idle pooled buffer.
void dev_pool_drain() noexcept;
// Bytes held by idle pooled buffers.
uint64_t pool_cached_bytes() noexcept;

// A new buffer (+1, the caller's) holding len bytes of data, or len
// uninitialised bytes when data is null; 16 bytes when len is 0. Throws
// runtime_error "metal: buffer allocation failed".
MTL::Buffer* shared_buffer(const void* data, uint64_t len);
// The 8-byte zero buffer bound where a kernel declares an argument it does
// not read; owned by the module.
MTL::Buffer* tw_dummy_buffer();

// Whether the STFT-family encoders accumulate overlap-add deterministically.
bool& deterministic_ola_flag();
void set_deterministic_ola(int on);

}  // namespace tonvik::metal
