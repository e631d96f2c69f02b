#pragma once
// Recycled 64-byte aligned host blocks: outputs and big scratch buffers come
// from here and go back on release; up to 1 GiB of released blocks stays cached.
#include <cstddef>
#include <cstdint>

namespace tonvik {

// Released blocks up to this many bytes in all stay cached for reuse.
constexpr uint64_t kHostPoolMaxCached = uint64_t{1} << 30;

// At least max(bytes, 64) bytes, 64-byte aligned; when the system refuses
// them, tried once more after release_idle_memory().
void* host_alloc(size_t bytes);
void host_release(void* ptr) noexcept; // null is ignored; foreign pointers are free()d
void host_pool_drain();           // frees every cached block, then return_free_pages()

// Hands the pages the C library's heap holds free back to the system: freed
// memory otherwise stays with the process, counted in its resident size.
void return_free_pages();

namespace detail {
uint64_t host_pool_cached_bytes();
void host_pool_free_idle();  // host_pool_drain() without return_free_pages()
}  // namespace detail

}  // namespace tonvik
