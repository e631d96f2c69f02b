// stft_cpu: the STFT of a (batch, samples) array as a frame-major
// (batch, bins, frames) array of complex bins, magnitudes, powers or dB.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/pyutil.h"
#include "cpu/stft.h"
#include "cpu/window.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
py::object stft_typed(py::handle y_obj, const WindowSpec& spec, int n_fft, int hop, bool center, Output form,
                      PadMode mode, double eps) {
    auto y = carray<T>::ensure(y_obj);
    if (!y) PyErr_Clear();
    if (!y || y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
    const long long batch = y.shape(0);
    const long long samples = y.shape(1);
    check_stft_hop(hop);
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    const auto win = typed_window<T>(spec, n_fft);
    check_stft_reflect(samples, center ? n_fft / 2 : 0, mode);
    const int64_t bins = n_fft / 2 + 1;

    py::array out;
    void* dst;
    if (form == Output::Complex) {
        auto a = pooled_array_fmajor<std::complex<T>>({batch, bins, frames});
        dst = a.mutable_data();
        out = std::move(a);
    } else {
        auto a = pooled_array_fmajor<T>({batch, bins, frames});
        dst = a.mutable_data();
        out = std::move(a);
    }
    const T* src = y.data();
    {
        py::gil_scoped_release release;
        stft_forward<T>(src, batch, samples, *win, n_fft, hop, center, mode, form, eps, dst);
    }
    return std::move(out);
}

py::object stft_cpu(py::object y, py::object window, int n_fft, int hop, bool center, const std::string& output,
                    const std::string& pad_mode, double eps) {
    const WindowSpec spec = window_arg(window);
    const Output form = parse_output(output);
    const PadMode mode = parse_pad_mode(pad_mode);
    if (wants_double(y)) return stft_typed<double>(y, spec, n_fft, hop, center, form, mode, eps);
    return stft_typed<float>(y, spec, n_fft, hop, center, form, mode, eps);
}

}  // namespace

void bind_stft(py::module_& m) {
    m.def("stft_cpu", &stft_cpu, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("output"), py::arg("pad_mode") = "reflect", py::arg("eps") = 1e-10);
    // stft_adjoint_cpu and stft_adjoint_mode_cpu follow here, in that order.
}

}  // namespace tonvik::cpu
