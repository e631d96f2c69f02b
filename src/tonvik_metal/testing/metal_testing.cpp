// _metal._testing: the runtime's inner services made callable from the Python
// tests. Built only for the test suite, inside _metal to share its state.
#include <dlfcn.h>
#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

uint64_t addr_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A buffer given by address: only a live one is touched.
MTL::Buffer* live(uint64_t addr) {
    MTL::Buffer* b = MTL::findLiveBuffer(reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)));
    if (!b) throw std::invalid_argument("not a live Metal buffer");
    return b;
}

unsigned char* span(uint64_t addr, uint64_t off, uint64_t n) {
    MTL::Buffer* b = live(addr);
    if (off > b->length() || n > b->length() - off) throw std::out_of_range("beyond the buffer");
    return static_cast<unsigned char*>(b->contents()) + off;
}

// Buffers made by buffer(), kept until free().
std::map<uint64_t, MTL::Buffer*>& test_buffers() {
    static auto* m = new std::map<uint64_t, MTL::Buffer*>;
    return *m;
}

// A managed tensor with any strides and device, for the refusals.
struct TestTensor {
    DLManagedTensor m{};
    std::vector<int64_t> shape, strides;
};

PyObject* test_capsule(uint64_t addr, uint64_t off, const std::vector<int64_t>& shape, uint8_t code, uint8_t bits,
                       const std::optional<std::vector<int64_t>>& strides, int device_type) {
    auto* t = new TestTensor;
    t->shape = shape;
    t->m.dl_tensor.data = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
    t->m.dl_tensor.device = {static_cast<DLDeviceType>(device_type), 0};
    t->m.dl_tensor.ndim = static_cast<int>(shape.size());
    t->m.dl_tensor.dtype = {code, bits, 1};
    t->m.dl_tensor.shape = t->shape.data();
    if (strides) {
        t->strides = *strides;
        t->m.dl_tensor.strides = t->strides.data();
    }
    t->m.dl_tensor.byte_offset = off;
    t->m.manager_ctx = t;
    t->m.deleter = [](DLManagedTensor* m) { delete static_cast<TestTensor*>(m->manager_ctx); };
    return PyCapsule_New(&t->m, "dltensor", [](PyObject* cap) {
        if (!PyCapsule_IsValid(cap, "dltensor")) return;
        auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(cap, "dltensor"));
        m->deleter(m);
    });
}

const char* const probe_source =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "kernel void tonvik_probe(device uint* out [[buffer(0)]], uint tid [[thread_index_in_threadgroup]]) {\n"
    "  out[tid] = 0x70b3u + tid;\n"
    "}\n";

// One dispatch of tonvik_probe through submit; true when it wrote its values.
bool submit_probe(bool torch) {
    require_device();
    MTL::ComputePipelineState* p = cached_pipeline("tonvik_probe", [] { return std::string(probe_source); },
                                                   "tonvik_probe");
    constexpr unsigned n = 4;
    MTL::Buffer* out = pool_alloc(n * sizeof(uint32_t));
    std::memset(out->contents(), 0, n * sizeof(uint32_t));
    try {
        submit(torch, [&](MTL::CommandBuffer* cb) {
            MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
            enc->setComputePipelineState(p);
            enc->setBuffer(out, 0, 0);
            enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(n, 1, 1));
            enc->endEncoding();
        });
    } catch (...) {
        pool_release(out);
        throw;
    }
    bool ran = true;
    const auto* got = static_cast<const uint32_t*>(out->contents());
    for (unsigned i = 0; i < n; ++i) ran = ran && got[i] == 0x70b3u + i;
    pool_release(out);
    return ran;
}

// What the bridge hooks saw, and how they answer.
struct BridgeState {
    std::string mode;
    int queue = 0, command_buffer = 0, commit = 0;
    MTL::CommandBuffer* pending = nullptr;
};
BridgeState g_bridge;
char g_fake_queue;  // any non-null address serves: dispatch_sync runs work in place

void* hook_queue() {
    g_bridge.queue++;
    if (g_bridge.mode == "no_stream" && g_bridge.queue >= 2) return nullptr;
    return &g_fake_queue;
}

void* hook_command_buffer() {
    g_bridge.command_buffer++;
    if (g_bridge.mode == "null_cb") return nullptr;
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    g_bridge.pending = queue()->commandBuffer()->retain();
    pool->release();
    return g_bridge.pending;
}

void hook_commit() {
    g_bridge.commit++;
    if (MTL::CommandBuffer* cb = g_bridge.pending) {
        g_bridge.pending = nullptr;
        cb->commit();
        cb->waitUntilCompleted();
        cb->release();
    }
}

py::dict bridge_probe(const std::string& mode) {
    if (mode != "stream" && mode != "no_stream" && mode != "null_cb")
        throw std::invalid_argument("mode must be stream, no_stream or null_cb");
    g_bridge = BridgeState{mode};
    using SetFn = void (*)(void* (*)(), void* (*)(), void (*)());
    if (void* h = torch_bridge())
        if (auto set = reinterpret_cast<SetFn>(dlsym(h, "tonvik_test_bridge_set")))
            set(hook_queue, hook_command_buffer, hook_commit);
    bool ok = submit_probe(true);
    py::dict d;
    d["queue"] = g_bridge.queue;
    d["command_buffer"] = g_bridge.command_buffer;
    d["commit"] = g_bridge.commit;
    d["ok"] = ok;
    return d;
}

}  // namespace

void bind_testing(py::module_& parent) {
    py::module_ m = parent.def_submodule("_testing", "the runtime's inner services, for the tests");

    m.def("buffer", [](uint64_t nbytes) {
        MTL::Buffer* b = require_device()->newBuffer(nbytes, MTL::ResourceStorageModeShared);
        if (!b) throw std::runtime_error("metal: buffer allocation failed");
        test_buffers()[addr_of(b)] = b;
        return addr_of(b);
    });
    m.def("free", [](uint64_t addr) {
        auto it = test_buffers().find(addr);
        if (it == test_buffers().end()) throw std::invalid_argument("not a buffer of buffer()");
        it->second->release();
        test_buffers().erase(it);
    });
    m.def("write", [](uint64_t addr, uint64_t off, const py::bytes& data) {
        std::string s = data;
        std::memcpy(span(addr, off, s.size()), s.data(), s.size());
    });
    m.def("read", [](uint64_t addr, uint64_t off, uint64_t n) {
        return py::bytes(reinterpret_cast<const char*>(span(addr, off, n)), n);
    });
    m.def("length", [](uint64_t addr) { return live(addr)->length(); });
    m.def(
        "capsule",
        [](uint64_t addr, uint64_t off, const std::vector<int64_t>& shape, uint8_t code, uint8_t bits,
           const std::optional<std::vector<int64_t>>& strides, int device) {
            PyObject* cap = test_capsule(addr, off, shape, code, bits, strides, device);
            if (!cap) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(cap);
        },
        py::arg("addr"), py::arg("off"), py::arg("shape"), py::arg("code"), py::arg("bits"),
        py::arg("strides") = py::none(), py::arg("device") = 8);
    m.def("borrow", [](const py::object& cap) {
        DlView v = dl_borrow(cap);
        return py::make_tuple(addr_of(v.data), v.byte_offset, py::make_tuple(v.shape[0], v.shape[1], v.shape[2]),
                              v.ndim, v.code, v.bits);
    });
    m.def("pool_alloc", [](uint64_t n) { return addr_of(pool_alloc(n)); });
    m.def("pool_release", [](uint64_t addr) { pool_release(live(addr)); });
    m.def("pool_cached_bytes", &pool_cached_bytes);
    m.def("table_key", [](const py::bytes& data, const std::string& name, const std::string& tag) {
        std::string s = data;
        return table_key(s.data(), s.size(), name.c_str(), tag);
    });
    m.def("table_buffer", [](const py::bytes& data, const std::string& name, const std::string& tag) {
        std::string s = data;
        return addr_of(cached_table_buffer(s.data(), s.size(), name.c_str(), tag));
    });
    // source: the text, or a callable returning it (to count the calls).
    m.def("pipeline", [](const std::string& key, const py::object& source, const std::string& entry) {
        auto text = [&] { return py::str(PyCallable_Check(source.ptr()) ? source() : source).cast<std::string>(); };
        return addr_of(cached_pipeline(key, text, entry.c_str()));
    });
    m.def("pipeline_keys", &pipeline_keys);
    m.def("submit_probe", &submit_probe, py::arg("torch") = false);
    m.def("fail_dispatches", [](const std::string& kernel) { MTL::failDispatchesOf(kernel.c_str()); });
    m.def("bridge_probe", &bridge_probe, py::arg("mode"));
}

}  // namespace tonvik::metal
