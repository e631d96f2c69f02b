/*
 * Turns a window argument into a WinArg, either a name's parsed kind or an array's float64 samples
 * with a content hash. It then serves the window's float samples at a given length, and a device
 * buffer of them, from two locked caches. Both caches confirm every hash hit against what the
 * entry was built from. cached_window_samples and window_identity share the samples cache, whose
 * entries each carry a serial no other entry gets; cached_window_buffer keys its buffers by the
 * float samples' bytes and the half flag alone.
 */
#include "metal/stft/window.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "metal/fft/bound_dispatch.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/lru.h"

namespace tonvik {

namespace py = pybind11;

uint64_t window_id(const py::object& window) { return metal::WinArg(window).id; }

}  // namespace tonvik

namespace tonvik::metal {

namespace py = pybind11;

WinArg::WinArg(const py::object& window) : obj(window) {
    if (py::isinstance<py::str>(window)) {
        kind = cpu::parse_window(window.cast<std::string>());
        id = uint64_t(kind) + 1000;
        return;
    }
    values = window_arg(window).custom;
    // Equal contents give equal ids, but different contents may collide; the caches compare the
    // values themselves.
    id = table_hash(values.data(), values.size() * sizeof(double));
}

namespace {

// Equal bits, so that NaN samples still hit and signed zeros stay apart.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// What an entry was made from, compared on every hit: the hashed key
// alone coincides for other windows and lengths.
struct Samples {
    static constexpr size_t kMaxEntries = kWindowEntries, kMaxBytes = kWindowBytes, kKeep = 4;
    static constexpr bool kFreesTables = false;
    int kind;
    int n;
    std::vector<double> values;
    std::vector<float> samples;
    uint64_t serial;  // never given to another entry
};

// Serials count from 2^32, above every name's identity; under the samples lock.
uint64_t g_next_serial = uint64_t(1) << 32;

struct WindowBuffer {
    static constexpr size_t kMaxEntries = kWindowEntries, kMaxBytes = kWindowBytes, kKeep = 4;
    static constexpr bool kFreesTables = true;
    std::vector<float> samples;
    bool half;
    MTL::Buffer* buffer;
    WindowBuffer(std::vector<float> s, bool h, MTL::Buffer* b) : samples(std::move(s)), half(h), buffer(b) {}
    WindowBuffer(const WindowBuffer&) = delete;
    WindowBuffer& operator=(const WindowBuffer&) = delete;
    // The entry holds its buffer's reference and drops it when the cache lets the entry go; copies
    // are deleted so that this happens once.
    ~WindowBuffer() { buffer->release(); }
};

const Samples& samples_entry(const WinArg& w, int n) {
    const uint64_t key =
        narrow_hash(hash_combine(hash_combine(0x57, w.id), static_cast<uint64_t>(static_cast<int64_t>(n))));
    LockedStore<Samples>& c = module_store<Samples>();
    std::lock_guard<std::mutex> lock(c.mu);
    // A hit needs the same kind, length and exact sample bits, since the key alone may collide.
    const auto same = [&](const Samples& e) { return e.kind == w.kind && e.n == n && same_bits(e.values, w.values); };
    if (const Samples* e = c.store.find(key, same)) return *e;
    // kind < 0 marks an array, whose samples go in as the spec's values.
    const cpu::WindowSpec spec = w.kind < 0 ? cpu::WindowSpec{0, w.values} : cpu::WindowSpec{w.kind, {}};
    auto e = std::make_unique<Samples>(Samples{w.kind, n, w.values, cpu::make_window<float>(spec, n, n), g_next_serial});
    // The serial is taken and advanced under the lock, so each entry gets its own.
    ++g_next_serial;
    const size_t bytes = sizeof(Samples) + e->values.size() * sizeof(double) + e->samples.size() * sizeof(float);
    // The reference is to the stored entry and outlives the lock; it stays valid only while the
    // store keeps that entry.
    return c.store.insert(key, std::move(e), bytes);
}

}  // namespace

const std::vector<float>& cached_window_samples(const WinArg& w, int n) { return samples_entry(w, n).samples; }

uint64_t window_identity(const WinArg& w, int n) {
    if (w.kind >= 0) return w.id;
    // Arrays are named by serial rather than content hash: a serial at or above 2^32 never equals
    // a name's 1000 + kind, and an evicted entry's serial is never handed out again.
    return samples_entry(w, n).serial;
}

MTL::Buffer* cached_window_buffer(const std::vector<float>& samples, bool half) {
    const uint64_t key =
        narrow_hash(hash_combine(table_hash(samples.data(), samples.size() * sizeof(float)), half ? 1 : 0));
    LockedStore<WindowBuffer>& c = module_store<WindowBuffer>();
    std::lock_guard<std::mutex> lock(c.mu);
    const auto same = [&](const WindowBuffer& e) { return e.half == half && same_bits(e.samples, samples); };
    if (const WindowBuffer* e = c.store.find(key, same)) return e->buffer;
    MTL::Buffer* b;
    if (half) {
        // Only the buffer holds half values; the key and the comparison still use the float
        // samples.
        std::vector<_Float16> h(samples.begin(), samples.end());
        b = shared_buffer(h.data(), h.size() * sizeof(_Float16));
    } else {
        b = shared_buffer(samples.data(), samples.size() * sizeof(float));
    }
    std::unique_ptr<WindowBuffer> e;
    // If the entry cannot be made, the new buffer is released before the exception leaves; after
    // that, the entry's destructor releases it.
    try {
        e = std::make_unique<WindowBuffer>(samples, half, b);
    } catch (...) {
        b->release();
        throw;
    }
    // The bytes charged include the device buffer's length as well as the float copy.
    const size_t bytes = sizeof(WindowBuffer) + samples.size() * sizeof(float) + b->length();
    return c.store.insert(key, std::move(e), bytes).buffer;
}

namespace {

template <class E>
size_t entries() {
    LockedStore<E>& c = module_store<E>();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.store.size();
}

}  // namespace

std::pair<size_t, size_t> window_cache_sizes() { return {entries<Samples>(), entries<WindowBuffer>()}; }

}  // namespace tonvik::metal
