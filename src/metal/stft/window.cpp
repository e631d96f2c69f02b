#include "metal/stft/window.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "metal/fft/bound_dispatch.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"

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
    int kind;
    int n;
    std::vector<double> values;
    std::vector<float> samples;
};

struct SamplesCache {
    std::mutex mu;
    std::unordered_map<uint64_t, std::vector<std::unique_ptr<Samples>>> map;
};

struct WindowBuffer {
    std::vector<float> samples;
    bool half;
    MTL::Buffer* buffer;
};

struct BufferCache {
    std::mutex mu;
    std::unordered_map<uint64_t, std::vector<WindowBuffer>> map;
    ~BufferCache() {
        for (auto& slot : map)
            for (auto& e : slot.second) e.buffer->release();
    }
};

SamplesCache& samples_cache() {
    static SamplesCache c;
    return c;
}

BufferCache& buffer_cache() {
    static BufferCache c;
    return c;
}

}  // namespace

const std::vector<float>& cached_window_samples(const WinArg& w, int n) {
    const uint64_t key =
        narrow_hash(hash_combine(hash_combine(0x57, w.id), static_cast<uint64_t>(static_cast<int64_t>(n))));
    SamplesCache& c = samples_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    auto& slot = c.map[key];
    for (const auto& e : slot)
        if (e->kind == w.kind && e->n == n && same_bits(e->values, w.values)) return e->samples;
    const cpu::WindowSpec spec = w.kind < 0 ? cpu::WindowSpec{0, w.values} : cpu::WindowSpec{w.kind, {}};
    auto e = std::make_unique<Samples>(Samples{w.kind, n, w.values, cpu::make_window<float>(spec, n, n)});
    slot.push_back(std::move(e));
    return slot.back()->samples;
}

uint64_t window_identity(const WinArg& w, int n) {
    if (w.kind >= 0) return w.id;
    return reinterpret_cast<uintptr_t>(&cached_window_samples(w, n));
}

MTL::Buffer* cached_window_buffer(const std::vector<float>& samples, bool half) {
    const uint64_t key =
        narrow_hash(hash_combine(table_hash(samples.data(), samples.size() * sizeof(float)), half ? 1 : 0));
    BufferCache& c = buffer_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    auto& slot = c.map[key];
    for (const WindowBuffer& e : slot)
        if (e.half == half && same_bits(e.samples, samples)) return e.buffer;
    std::vector<float> copy = samples;
    MTL::Buffer* b;
    if (half) {
        std::vector<_Float16> h(samples.begin(), samples.end());
        b = shared_buffer(h.data(), h.size() * sizeof(_Float16));
    } else {
        b = shared_buffer(samples.data(), samples.size() * sizeof(float));
    }
    try {
        slot.push_back(WindowBuffer{std::move(copy), half, b});
    } catch (...) {
        b->release();
        throw;
    }
    return b;
}

std::pair<size_t, size_t> window_cache_sizes() {
    size_t s, b;
    {
        std::lock_guard<std::mutex> lock(samples_cache().mu);
        s = 0;
        for (const auto& slot : samples_cache().map) s += slot.second.size();
    }
    {
        std::lock_guard<std::mutex> lock(buffer_cache().mu);
        b = 0;
        for (const auto& slot : buffer_cache().map) b += slot.second.size();
    }
    return {s, b};
}

}  // namespace tonvik::metal
