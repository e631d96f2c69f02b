// The _cpu extension module: the runtime's own functions, then every
// operation group's binder.
#include <pybind11/pybind11.h>

#include "bindings/pybind/module_init.h"
#include "bindings/pybind/cpu/binders.h"
#include "core/host_pool.h"
#include "core/plan_cache.h"
#include "core/thread_memory.h"
#include "core/threadpool.h"
#include "cpu_engine/config.h"
#include "cpu_engine/table_cache.h"

namespace py = pybind11;

TONVIK_MODULE(_cpu, m) {
    // The importing thread's, while no limit set later can refuse them.
    tonvik::take_thread_locals();
    m.doc() = "tonvik CPU backend (SIMD transforms, numpy in/out)";

    m.def("abi_version", [] { return 3; });
    m.def("set_num_threads", &tonvik::set_num_threads, py::arg("n"));
    m.def("get_num_threads", &tonvik::get_num_threads);
    m.def("drain_pool", &tonvik::host_pool_drain);
    // The engine's own tables go too, and the threads' work memory: all are
    // rebuilt on demand like plans. The freed pages then go back to the system.
    m.def("clear_plans", [] {
        tonvik::clear_plan_caches();
        tonvik::cpu_engine::release_tables();
        tonvik::release_thread_memory();
        tonvik::return_free_pages();
    });
    m.def("plan_cache_size", &tonvik::plan_cache_size);
    m.def("set_blue_mult",
          [](double value) { tonvik::cpu_engine::bluestein_mult().store(value, std::memory_order_relaxed); },
          py::arg("value"));
    m.def("blue_mult", [] { return tonvik::cpu_engine::bluestein_mult().load(std::memory_order_relaxed); });

    tonvik::cpu::bind_fft(m);
    tonvik::cpu::bind_stft(m);
    tonvik::cpu::bind_istft(m);
    tonvik::cpu::bind_mel(m);
    tonvik::cpu::bind_spectral(m);
    tonvik::cpu::bind_features(m);
    tonvik::cpu::bind_db(m);
    tonvik::cpu::bind_cepstra(m);
    tonvik::cpu::bind_cqt(m);
    tonvik::cpu::bind_conv(m);
    tonvik::cpu::bind_lfilter(m);
}
