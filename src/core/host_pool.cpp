#include "core/host_pool.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

#include "core/fork_guard.h"
#include "core/idle_memory.h"

namespace tonvik {
namespace {

constexpr size_t kMinBlock = 64;

// Fresh blocks this large ask for transparent huge pages, as numpy does for
// its arrays: first touch of a 2 MiB page is one fault instead of 512 (on a
// virtual machine each 4 KiB fault costs microseconds), and a pass over a
// large output or plane needs 512 times fewer TLB entries. A hint only: the
// kernel may refuse it, and the block is freed as any other.
constexpr size_t kHugeHintMin = size_t{4} << 20;

void advise_huge_pages(void* p, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size < kHugeHintMin) return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

// Blocks this large are mapped from the system and unmapped when freed, so
// that draining or evicting them gives their pages back. From the C library's
// heap, a freed block of a few MiB stays with the process: the allocator
// raises its own mapping threshold past every block it has unmapped, and
// keeps what it freed below it for later use.
constexpr size_t kMapMin = size_t{1} << 20;

void* allocate_block(size_t size) {
    if (size >= kMapMin) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;  // page aligned, so 64-byte aligned
    }
    void* p = nullptr;
    return posix_memalign(&p, 64, size) == 0 ? p : nullptr;
}

void free_block(void* p, size_t size) {
    if (size >= kMapMin) munmap(p, size);
    else std::free(p);
}

struct HostPool {
    std::mutex mu;
    std::multimap<size_t, void*> free_list;  // by size, then by order of release
    std::unordered_map<void*, size_t> owned;  // handed out or cached
    uint64_t cached_bytes = 0;
};

HostPool& pool() {
    static HostPool* p = [] {
        auto* hp = new HostPool;
        register_fork_lock(&hp->mu);
        return hp;
    }();
    return *p;
}

}  // namespace

void* host_alloc(size_t bytes) {
    const size_t size = bytes < kMinBlock ? kMinBlock : bytes;
    HostPool& hp = pool();
    {
        std::lock_guard<std::mutex> lock(hp.mu);
        auto it = hp.free_list.lower_bound(size);
        // Best fit, but never a block more than twice the request.
        if (it != hp.free_list.end() && it->first - size <= size) {
            void* p = it->second;
            hp.cached_bytes -= it->first;
            hp.free_list.erase(it);
            return p;
        }
    }
    void* p = retry_after_release([size] {
        void* block = allocate_block(size);
        if (!block) throw std::bad_alloc();
        return block;
    });
    advise_huge_pages(p, size);
    try {
        std::lock_guard<std::mutex> lock(hp.mu);
        hp.owned.emplace(p, size);
    } catch (...) {
        free_block(p, size);
        throw;
    }
    return p;
}

void host_release(void* ptr) noexcept {
    if (!ptr) return;
    HostPool& hp = pool();
    std::lock_guard<std::mutex> lock(hp.mu);
    auto owned = hp.owned.find(ptr);
    if (owned == hp.owned.end()) {
        std::free(ptr);
        return;
    }
    const size_t size = owned->second;
    try {
        hp.free_list.emplace(size, ptr);
    } catch (...) {
        hp.owned.erase(owned);
        free_block(ptr, size);
        return;
    }
    hp.cached_bytes += size;
    while (hp.cached_bytes > kHostPoolMaxCached && !hp.free_list.empty()) {
        auto smallest = hp.free_list.begin();
        hp.cached_bytes -= smallest->first;
        hp.owned.erase(smallest->second);
        free_block(smallest->second, smallest->first);
        hp.free_list.erase(smallest);
    }
}

void host_pool_drain() {
    detail::host_pool_free_idle();
    return_free_pages();
}

void return_free_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#elif defined(__APPLE__)
    malloc_zone_pressure_relief(nullptr, 0);
#endif
}

namespace detail {
uint64_t host_pool_cached_bytes() {
    HostPool& hp = pool();
    std::lock_guard<std::mutex> lock(hp.mu);
    return hp.cached_bytes;
}

void host_pool_free_idle() {
    HostPool& hp = pool();
    std::lock_guard<std::mutex> lock(hp.mu);
    for (auto& [size, p] : hp.free_list) {
        hp.owned.erase(p);
        free_block(p, size);
    }
    hp.free_list.clear();
    hp.cached_bytes = 0;
}
}  // namespace detail

}  // namespace tonvik
