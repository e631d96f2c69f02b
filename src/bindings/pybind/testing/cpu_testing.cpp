// _cpu_testing: the runtime helpers that _cpu uses but does not expose, made
// callable from the Python tests. Built only for the test suite.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <string>

#include "bindings/pybind/cpu/binders.h"
#include "bindings/pybind/module_init.h"
#include "core/host_pool.h"
#include "core/plan_cache.h"
#include "cpu/args.h"
#include "cpu/dct.h"
#include "cpu/halfband.h"
#include "cpu/pyutil.h"
#include "cpu/window.h"
#include "cpu_engine/table_cache.h"

namespace py = pybind11;
using namespace tonvik::cpu;

namespace {

// Copies a vector into a new 1-D array taken from pooled_array.
template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    auto out = pooled_array<T>({static_cast<int64_t>(v.size())});
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// One decimation step of the CQT pyramid, or its transpose, over (batch, len)
// rows; the precision follows the data.
template <class T>
py::array halfband_step(py::handle data, const std::vector<double>& taps, long long len, bool adjoint) {
    // forcecast converts any numeric input to a C-contiguous array of T. ensure gives null if it
    // cannot, and the check below then reports the input as not 2-D.
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!a || a.ndim() != 2) throw std::invalid_argument("expected a 2-D array");
    if (taps.size() < 64) throw std::invalid_argument("need 64 taps");
    const long long batch = a.shape(0);
    // Halving rounds up: len 1001 gives 501, while 999 and 1000 both give 500. The adjoint
    // therefore cannot recover len from its input and must be told it.
    const long long half = (len + 1) / 2;
    // The forward step takes (batch, len) to (batch, half), and the adjoint takes (batch, half)
    // back to (batch, len).
    if (a.shape(1) != (adjoint ? half : len)) throw std::invalid_argument("length does not match");
    const std::vector<T> t(taps.begin(), taps.end());
    auto out = pooled_array<T>({batch, adjoint ? len : half});
    if (adjoint) hb_decimate_adj<T>(a.data(), batch, len, t, out.mutable_data());
    else hb_decimate<T>(a.data(), batch, len, t, out.mutable_data());
    return out;
}

// frame_major selects pooled_array_fmajor, the layout stft_cpu returns, in place of the row-major
// pooled_array.
template <class T>
py::array pooled_of(const std::vector<int64_t>& shape, bool frame_major) {
    return frame_major ? pooled_array_fmajor<T>(shape) : pooled_array<T>(shape);
}

}  // namespace

// Test-only module body. Because TONVIK_MODULE wraps every function defined here, a non-integer
// given for an integer argument raises a TypeError that names it.
TONVIK_MODULE(_cpu_testing, m) {
    m.def("wants_double", [](py::object obj) { return wants_double(obj); });
    m.def("window_spec", [](py::object obj) {
        WindowSpec spec = window_arg(obj);
        return py::make_tuple(spec.kind, spec.custom);
    });
    m.def("make_window", [](py::object window, int win_length, int n_fft, bool dbl) -> py::array {
        WindowSpec spec = window_arg(window);
        if (dbl) return to_array(make_window<double>(spec, win_length, n_fft));
        return to_array(make_window<float>(spec, win_length, n_fft));
    });
    // The table's address tells whether two calls share one cached table.
    m.def("typed_window", [](py::object window, int n_fft, bool dbl) -> py::tuple {
        WindowSpec spec = window_arg(window);
        if (dbl) {
            auto t = typed_window<double>(spec, n_fft);
            return py::make_tuple(to_array(*t), reinterpret_cast<uintptr_t>(t.get()));
        }
        auto t = typed_window<float>(spec, n_fft);
        return py::make_tuple(to_array(*t), reinterpret_cast<uintptr_t>(t.get()));
    });
    // Only the four float and complex names are accepted; any other raises ValueError through
    // pybind11's translation of invalid_argument.
    m.def("pooled_array", [](const std::vector<int64_t>& shape, const std::string& dtype, bool frame_major) {
        if (dtype == "float32") return pooled_of<float>(shape, frame_major);
        if (dtype == "float64") return pooled_of<double>(shape, frame_major);
        if (dtype == "complex64") return pooled_of<std::complex<float>>(shape, frame_major);
        if (dtype == "complex128") return pooled_of<std::complex<double>>(shape, frame_major);
        throw std::invalid_argument("unknown dtype " + dtype);
    });
    // This module holds its own runtime instances, apart from _cpu's.
    m.def("host_cached_bytes", &tonvik::detail::host_pool_cached_bytes);
    m.def("drain_pool", &tonvik::host_pool_drain);
    m.def("plan_cache_size", &tonvik::plan_cache_size);
    // The FFT functions over this module's own engine caches, and how many
    // tables those caches have built.
    bind_fft(m);
    m.def("table_builds", &tonvik::cpu_engine::table_builds);
    m.def("clear_plans", &tonvik::clear_plan_caches);
    // The parsed enums are returned as ints, so tests compare against their underlying values.
    m.def("parse_pad_mode", [](const std::string& s) { return static_cast<int>(parse_pad_mode(s)); });
    m.def("parse_output", [](const std::string& s) { return static_cast<int>(parse_output(s)); });
    m.def("stft_frame_count", [](long long samples, int n_fft, int hop, bool center) {
        return stft_frame_count(samples, n_fft, hop, center);
    });
    // In the forward direction len is overwritten by x's second axis, so it only needs to be given
    // for the adjoint. There its default of 0 gives half 0 and accepts only an input with zero
    // columns.
    m.def("hb_decimate", [](py::object x, const std::vector<double>& taps, bool adjoint, long long len) {
        // Precision is chosen from x before halfband_step converts it, and the double taps are
        // then cast to that same precision.
        const bool dbl = wants_double(x);
        if (!adjoint) len = py::array::ensure(x).shape(1);
        return dbl ? halfband_step<double>(x, taps, len, adjoint) : halfband_step<float>(x, taps, len, adjoint);
    }, py::arg("x"), py::arg("taps"), py::arg("adjoint") = false, py::arg("len") = 0);
    // Builds the DCT rows in the requested precision and returns them flat, as one 1-D array.
    m.def("dct_rows", [](int n_out, int n_in, double lifter, bool dbl) -> py::array {
        if (dbl) return to_array(tonvik::dct_rows<double>(n_out, n_in, lifter));
        return to_array(tonvik::dct_rows<float>(n_out, n_in, lifter));
    });
}
