#include "core/host_pool.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/fork_guard.h"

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
    void* p = nullptr;
    if (posix_memalign(&p, 64, size) != 0 || !p) throw std::bad_alloc();
    advise_huge_pages(p, size);
    try {
        std::lock_guard<std::mutex> lock(hp.mu);
        hp.owned.emplace(p, size);
    } catch (...) {
        std::free(p);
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
        std::free(ptr);
        return;
    }
    hp.cached_bytes += size;
    while (hp.cached_bytes > kHostPoolMaxCached && !hp.free_list.empty()) {
        auto smallest = hp.free_list.begin();
        hp.cached_bytes -= smallest->first;
        hp.owned.erase(smallest->second);
        std::free(smallest->second);
        hp.free_list.erase(smallest);
    }
}

void host_pool_drain() {
    HostPool& hp = pool();
    std::lock_guard<std::mutex> lock(hp.mu);
    for (auto& [size, p] : hp.free_list) {
        hp.owned.erase(p);
        std::free(p);
    }
    hp.free_list.clear();
    hp.cached_bytes = 0;
}

namespace detail {
uint64_t host_pool_cached_bytes() {
    HostPool& hp = pool();
    std::lock_guard<std::mutex> lock(hp.mu);
    return hp.cached_bytes;
}
}  // namespace detail

}  // namespace tonvik
