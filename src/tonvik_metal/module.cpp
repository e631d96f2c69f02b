// The _metal extension module: device queries and process-wide switches,
// then every operation group's binder. Nothing touches the GPU at import.
#include <pybind11/pybind11.h>

#include "bindings/pybind/module_init.h"
#include "core/host_pool.h"
#include "core/threadpool.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;
using namespace tonvik::metal;

namespace {

std::string device_name() {
    MTL::Device* d = device();
    NS::String* name = d ? d->name() : nullptr;
    const char* s = name ? name->utf8String() : nullptr;
    return s ? s : "";
}

// Apple 8 down to Apple 1: the newest family the device supports.
std::string device_arch() {
    MTL::Device* d = device();
    if (!d) return "";
    for (int code = 1008; code >= 1001; --code)
        if (d->supportsFamily(static_cast<MTL::GPUFamily>(code))) return "apple" + std::to_string(code - 1000);
    return "";
}

}  // namespace

TONVIK_MODULE(_metal, m) {
    // The importing thread's, while no limit set later can refuse them.
    tonvik::take_thread_locals();
    m.doc() = "tonvik Metal runtime for numpy arrays (metal-cpp + runtime MSL compile)";

    m.def("abi_version", [] { return 3; });
    m.def("available", &metal_available);
    m.def("set_deterministic", &set_deterministic_ola, py::arg("on"));
    // Both pools: the idle device buffers, and the idle host blocks that the
    // staged entries' results gave back when they died. The host drain then
    // returns the freed pages, small device buffers' among them, to the system.
    m.def("drain_pool", []() noexcept {
        dev_pool_drain();
        tonvik::host_pool_drain();
    });
    m.def("clear_tables", &clear_table_cache);
    m.def("device_count", [] { return metal_available() ? 1 : 0; });
    m.def("device_name", [](int) { return device_name(); }, py::arg("dev") = 0);
    m.def("device_arch", [](int) { return device_arch(); }, py::arg("dev") = 0);

    bind_fft(m);
    bind_stft(m);
    bind_istft(m);
    bind_mel(m);
    bind_spectral(m);
    bind_rms_onset_tonnetz(m);
    bind_db(m);
    bind_cepstra(m);
    bind_cqt(m);
    bind_conv(m);
    bind_lfilter(m);
    bind_dlpack(m);
    m.def("route_explain", &route_explain, py::arg("op"), py::arg("n_fft"), py::arg("prec") = 1);
#ifdef TONVIK_METAL_TESTING
    bind_testing(m);
#endif
}
