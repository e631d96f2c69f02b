#include "metal/stft/window.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "metal/fft/bound_dispatch.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"

namespace tonvik {

namespace py = pybind11;

uint64_t window_id(const py::object& window) {
    if (py::isinstance<py::str>(window)) return uint64_t(cpu::parse_window(window.cast<std::string>())) + 1000;
    auto arr = cpu::carray<double>::ensure(window);
    if (!arr) PyErr_Clear();
    if (!arr || arr.ndim() != 1) throw std::invalid_argument("window must be a name or a 1-D float array");
    return metal::table_hash(arr.data(), uint64_t(arr.shape(0)) * sizeof(double));
}

}  // namespace tonvik

namespace tonvik::metal {

namespace py = pybind11;

WinArg::WinArg(const py::object& window) : id(window_id(window)), obj(window) {
    if (py::isinstance<py::str>(window)) kind = cpu::parse_window(window.cast<std::string>());
}

namespace {

struct SamplesCache {
    std::mutex mu;
    std::unordered_map<uint64_t, std::unique_ptr<std::vector<float>>> map;
};

struct BufferCache {
    std::mutex mu;
    std::unordered_map<std::string, MTL::Buffer*> map;
    ~BufferCache() {
        for (auto& e : map) e.second->release();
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
    const uint64_t key = hash_combine(hash_combine(0x57, w.id), static_cast<uint64_t>(static_cast<int64_t>(n)));
    SamplesCache& c = samples_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.map.find(key); it != c.map.end()) return *it->second;
    const cpu::WindowSpec spec = w.kind < 0 ? window_arg(w.obj) : cpu::WindowSpec{w.kind, {}};
    auto v = std::make_unique<std::vector<float>>(cpu::make_window<float>(spec, n, n));
    return *c.map.emplace(key, std::move(v)).first->second;
}

MTL::Buffer* cached_window_buffer(const std::vector<float>& samples, bool half) {
    const std::string key = std::string(half ? "h" : "f") +
                            std::to_string(table_hash(samples.data(), samples.size() * sizeof(float))) + "_" +
                            std::to_string(samples.size());
    BufferCache& c = buffer_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.map.find(key); it != c.map.end()) return it->second;
    MTL::Buffer* b;
    if (half) {
        std::vector<_Float16> h(samples.begin(), samples.end());
        b = shared_buffer(h.data(), h.size() * sizeof(_Float16));
    } else {
        b = shared_buffer(samples.data(), samples.size() * sizeof(float));
    }
    c.map.emplace(key, b);
    return b;
}

std::pair<size_t, size_t> window_cache_sizes() {
    size_t s, b;
    {
        std::lock_guard<std::mutex> lock(samples_cache().mu);
        s = samples_cache().map.size();
    }
    {
        std::lock_guard<std::mutex> lock(buffer_cache().mu);
        b = buffer_cache().map.size();
    }
    return {s, b};
}

}  // namespace tonvik::metal
