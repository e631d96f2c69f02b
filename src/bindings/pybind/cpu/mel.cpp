// mel_cpu and mel_adjoint_cpu: mel spectrograms of (batch, samples) arrays as
// frame-major (batch, n_mels, frames) arrays in power or dB, and their
// gradient with respect to the signal.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/mel.h"
#include "cpu/mel_plan.h"
#include "cpu/pyutil.h"
#include "cpu/window.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

carray<double> filterbank(const py::object& fb_obj) {
    auto fb = carray<double>(fb_obj);
    if (fb.ndim() != 2) throw std::invalid_argument("filterbank must be 2-D (n_mels, bins)");
    return fb;
}

template <class T>
py::object mel_typed(const py::object& y_obj, const WindowSpec& spec, const carray<double>& fb, int n_fft, int hop,
                     bool center, double power, Output form, PadMode mode, double eps, const std::string& plan_key) {
    auto y = carray<T>::ensure(y_obj);
    if (!y) PyErr_Clear();
    if (!y || y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
    const long long batch = y.shape(0);
    const long long samples = y.shape(1);
    const long long n_mels = fb.shape(0);
    const long long bins = n_fft / 2 + 1;
    if (fb.shape(1) != bins)
        throw std::invalid_argument("filterbank has " + std::to_string(fb.shape(1)) +
                                    " bins; expected n_fft/2+1 = " + std::to_string(bins));
    check_mel_framing(hop, samples, center ? n_fft / 2 : 0, mode);
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    const auto plan = mel_plan<T>(spec, fb.data(), n_mels, n_fft, plan_key);
    auto out = pooled_array_fmajor<T>({batch, n_mels, frames});
    T* dst = out.mutable_data();
    const T* src = y.data();
    {
        py::gil_scoped_release release;
        mel_forward<T>(src, batch, samples, plan->window->data(), plan->bands, n_fft, hop, center, mode, form, power,
                       eps, dst);
    }
    return std::move(out);
}

py::object mel_cpu(py::object y, py::object window, py::object fb_obj, int n_fft, int hop, bool center, double power,
                   const std::string& output, const std::string& pad_mode, double eps, const std::string& plan_key) {
    const WindowSpec spec = window_arg(window);
    const Output form = parse_output(output);
    const PadMode mode = parse_pad_mode(pad_mode);
    if (form != Output::Power && form != Output::Db) throw std::invalid_argument("mel output must be 'power' or 'db'");
    const auto fb = filterbank(fb_obj);
    if (wants_double(y)) return mel_typed<double>(y, spec, fb, n_fft, hop, center, power, form, mode, eps, plan_key);
    return mel_typed<float>(y, spec, fb, n_fft, hop, center, power, form, mode, eps, plan_key);
}

}  // namespace

void bind_mel(py::module_& m) {
    m.def("mel_cpu", &mel_cpu, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("power"), py::arg("output"), py::arg("pad_mode") = "reflect",
          py::arg("eps") = 1e-10, py::arg("plan_key") = "");
}

}  // namespace tonvik::cpu
