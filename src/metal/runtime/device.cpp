#include "metal/runtime/device.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace tonvik::metal {

namespace {

constexpr uint64_t min_pooled = 256;
constexpr uint64_t max_cached = uint64_t(1) << 30;

[[noreturn]] void allocation_failed() { throw std::runtime_error("metal: buffer allocation failed"); }

struct Pool {
    std::mutex mu;
    // Idle buffers by size; equal sizes in the order they were filed.
    std::multimap<uint64_t, MTL::Buffer*> free;
    // Every buffer the pool made and still owns, with its size and whether
    // it is idle (in free).
    struct Known {
        uint64_t size;
        bool idle;
    };
    std::unordered_map<MTL::Buffer*, Known> known;
    uint64_t cached = 0;
    Pool() { known.max_load_factor(1.0f); }
};

Pool& dev_pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

MTL::Device* device() {
    static MTL::Device* d = MTL::CreateSystemDefaultDevice();
    return d;
}

bool metal_available() { return device() != nullptr; }

MTL::Device* require_device() {
    MTL::Device* d = device();
    if (!d) throw std::runtime_error("no Metal device available");
    return d;
}

MTL::Buffer* pool_alloc(uint64_t n) {
    const uint64_t r = n > min_pooled ? n : min_pooled;
    Pool& p = dev_pool();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        // Only the smallest fitting buffer is a candidate, so large idle
        // buffers are not spent on small requests.
        auto it = p.free.lower_bound(r);
        if (it != p.free.end() && it->first - r <= r) {  // at most twice the request
            MTL::Buffer* b = it->second;
            p.cached -= it->first;
            p.free.erase(it);
            p.known.find(b)->second.idle = false;
            return b;
        }
    }
    MTL::Device* d = device();
    MTL::Buffer* b = d ? d->newBuffer(r, MTL::ResourceStorageModeShared) : nullptr;
    if (!b) allocation_failed();
    try {
        std::lock_guard<std::mutex> lock(p.mu);
        p.known.emplace(b, Pool::Known{r, false});
    } catch (...) {
        b->release();
        throw;
    }
    return b;
}

void pool_release(MTL::Buffer* b) noexcept {
    if (!b) return;
    Pool& p = dev_pool();
    std::lock_guard<std::mutex> lock(p.mu);
    auto k = p.known.find(b);
    if (k == p.known.end()) {
        b->release();
        return;
    }
    // A second release of an idle buffer would file it twice, and two
    // requests would then share it.
    if (k->second.idle) return;
    try {
        p.free.emplace(k->second.size, b);  // after any of equal size
    } catch (...) {
        p.known.erase(k);
        b->release();
        return;
    }
    k->second.idle = true;
    p.cached += k->second.size;
    while (p.cached > max_cached && !p.free.empty()) {
        auto smallest = p.free.begin();
        p.cached -= smallest->first;
        p.known.erase(smallest->second);
        smallest->second->release();
        p.free.erase(smallest);
    }
}

MTL::Buffer* PoolBuffers::take(uint64_t n) { return hold(pool_alloc(n)); }

MTL::Buffer* PoolBuffers::hold(MTL::Buffer* b) {
    try {
        held.push_back(b);
    } catch (...) {
        pool_release(b);
        throw;
    }
    return b;
}

PoolBuffers::~PoolBuffers() {
    for (auto it = held.rbegin(); it != held.rend(); ++it) pool_release(*it);
}

void dev_pool_drain() noexcept {
    Pool& p = dev_pool();
    std::lock_guard<std::mutex> lock(p.mu);
    for (auto& [size, b] : p.free) {
        p.known.erase(b);
        b->release();
    }
    p.free.clear();
    p.cached = 0;
}

uint64_t pool_cached_bytes() noexcept {
    Pool& p = dev_pool();
    std::lock_guard<std::mutex> lock(p.mu);
    return p.cached;
}

MTL::Buffer* shared_buffer(const void* data, uint64_t len) {
    MTL::Device* d = device();
    MTL::Buffer* b = nullptr;
    if (d && data && len > 0)
        b = d->newBuffer(data, len, MTL::ResourceStorageModeShared);
    else if (d)
        b = d->newBuffer(len ? len : 16, MTL::ResourceStorageModeShared);
    if (!b) allocation_failed();
    return b;
}

MTL::Buffer* tw_dummy_buffer() {
    static MTL::Buffer* b = [] {
        const uint64_t zero = 0;
        return shared_buffer(&zero, sizeof(zero));
    }();
    return b;
}

bool& deterministic_ola_flag() {
    static bool flag = false;
    return flag;
}

void set_deterministic_ola(int on) { deterministic_ola_flag() = on != 0; }

}  // namespace tonvik::metal
