// stft_cpu: the STFT of a (batch, samples) array as a frame-major
// (batch, bins, frames) array of complex bins, magnitudes, powers or dB;
// stft_adjoint_cpu and stft_adjoint_mode_cpu: the signal gradients of its
// complex and of its real-valued forms.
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
#include "cpu/stft_adjoint.h"
#include "cpu/window.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// Validates a (batch, samples) signal and writes its transform into a new frame-major (batch,
// bins, frames) array. Every check runs before anything is allocated, so a bad argument raises
// before memory is taken. T is float or double, as stft_cpu chose.
template <class T>
py::object stft_typed(py::handle y_obj, const WindowSpec& spec, int n_fft, int hop, bool center, Output form,
                      PadMode mode, double eps) {
    const ArrayArg<T> y(y_obj, 2, "stft: expected a 2-D (batch, samples) array");
    const long long batch = y.shape(0);
    const long long samples = y.shape(1);
    check_stft_hop(hop);
    check_window(spec, n_fft, "", "stft");
    const long long frames = stft_frame_count(samples, n_fft, hop, center, "stft");
    // The pad passed is n_fft/2 when center is set (256 for n_fft 512) and 0 otherwise.
    // check_stft_reflect judges mode against that pad and the sample count.
    check_stft_reflect(samples, center ? n_fft / 2 : 0, mode);
    // Only the non-negative frequencies are kept: n_fft 512 gives 257 bins, and n_fft 511 gives
    // 256 through integer division.
    const int64_t bins = n_fft / 2 + 1;
    const T* src = y.array().data();

    py::array out;
    void* dst;
    // Complex output holds std::complex<T> bins and every other form holds real T, so what dst
    // points at depends on form; stft_forward is given the same form to match.
    if (form == Output::Complex) {
        auto a = pooled_array_fmajor<std::complex<T>>({batch, bins, frames});
        dst = a.mutable_data();
        out = std::move(a);
    } else {
        auto a = pooled_array_fmajor<T>({batch, bins, frames});
        dst = a.mutable_data();
        out = std::move(a);
    }
    // The window (n_fft values) only once every argument has passed.
    const auto win = typed_window<T>(spec, n_fft);
    {
        // From here on only raw buffers are used (src, the window, dst), so other Python threads
        // may run during the transform.
        py::gil_scoped_release release;
        stft_forward<T>(src, batch, samples, *win, n_fft, hop, center, mode, form, eps, dst);
    }
    return std::move(out);
}

// Parses the window, output form and pad mode once, then dispatches on the input's precision.
// check_db_eps is told whether the float path will be taken, so the eps check sees the precision
// the transform will use.
py::object stft_cpu(py::object y, py::object window, int n_fft, int hop, bool center, const std::string& output,
                    const std::string& pad_mode, double eps) {
    const WindowSpec spec = window_arg(window, "stft");
    const Output form = parse_output(output, "stft");
    const PadMode mode = parse_pad_mode(pad_mode, "stft");
    check_db_eps("stft", form, eps, !wants_double(y));
    if (wants_double(y)) return stft_typed<double>(y, spec, n_fft, hop, center, form, mode, eps);
    return stft_typed<float>(y, spec, n_fft, hop, center, form, mode, eps);
}

// Maps a complex gradient of the STFT back to a real (batch, length) signal gradient. band_major
// reads gX as (batch, bins, frames) instead of (batch, frames, bins). For example, with n_fft 512
// and band_major false, gX of shape (2, 100, 257) reads as 100 frames of 257 bins.
template <class T>
py::object stft_adjoint_run_t(py::handle gX_obj, const WindowSpec& spec, int n_fft, int hop, bool center,
                              long long length, PadMode mode, bool band_major) {
    const ArrayArg<std::complex<T>> gX(gX_obj, 3, "stft_adjoint: expected a 3-D (batch, frames, bins) array");
    const long long batch = gX.shape(0);
    const long long frames = band_major ? gX.shape(2) : gX.shape(1);
    const long long bins = band_major ? gX.shape(1) : gX.shape(2);
    if (bins != n_fft / 2 + 1) throw std::invalid_argument("stft_adjoint: gradient bins must be n_fft/2+1");
    check_window(spec, n_fft, "", "stft_adjoint");
    // length comes from the caller rather than from frames, and this check requires the two to
    // agree under n_fft, hop, center and mode.
    check_stft_adjoint_frames(frames, length, n_fft, hop, center, mode);
    const std::complex<T>* g = gX.array().data();
    auto out = pooled_array<T>({batch, length});
    const auto win = typed_window<T>(spec, n_fft);
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        stft_adjoint<T>(g, band_major, batch, frames, win->data(), n_fft, hop, center, mode, length, dst);
    }
    return std::move(out);
}

py::object stft_adjoint_cpu(py::object gX, py::object window, int n_fft, int hop, bool center, long long length,
                            const std::string& pad_mode, bool band_major) {
    const WindowSpec spec = window_arg(window, "stft_adjoint");
    const PadMode mode = parse_pad_mode(pad_mode, "stft_adjoint");
    if (wants_double(gX)) return stft_adjoint_run_t<double>(gX, spec, n_fft, hop, center, length, mode, band_major);
    return stft_adjoint_run_t<float>(gX, spec, n_fft, hop, center, length, mode, band_major);
}

// Signal gradient of a real-valued form (magnitude, power or dB). These forms are not linear in
// the signal, so the forward input x is needed beside gS. The result has x's (batch, samples)
// shape, and gS is read in x's precision T.
template <class T>
py::object stft_adjoint_mode_run_t(py::handle gS_obj, py::handle x_obj, const WindowSpec& spec, int n_fft, int hop,
                                   bool center, Output form, double eps, PadMode mode, bool band_major) {
    const char* const shape_msg = "stft_adjoint_mode: expected gS (batch, frames, bins) and x (batch, samples)";
    const ArrayArg<T> gS(gS_obj, 3, shape_msg);
    const ArrayArg<T> x(x_obj, 2, "stft_adjoint_mode: expected a 2-D (batch, samples) array");
    // Batch and samples come from x. gS's own batch is passed separately, so
    // check_stft_adjoint_mode can compare it with x's.
    const long long batch = x.shape(0);
    const long long samples = x.shape(1);
    const long long frames = band_major ? gS.shape(2) : gS.shape(1);
    const long long bins = band_major ? gS.shape(1) : gS.shape(2);
    if (bins != n_fft / 2 + 1)
        throw std::invalid_argument("stft_adjoint_mode: gradient bins must be n_fft/2+1 (" + std::to_string(n_fft / 2 + 1) +
                                    "), got " + std::to_string(bins));
    check_window(spec, n_fft, "", "stft_adjoint_mode");
    check_stft_adjoint_mode(form, gS.shape(0), frames, batch, samples, n_fft, hop, center, mode);
    const T* g = gS.array().data();
    const T* src = x.array().data();
    auto out = pooled_array<T>({batch, samples});
    const auto win = typed_window<T>(spec, n_fft);
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        stft_adjoint_mode<T>(g, band_major, gS.shape(0), frames, src, batch, samples, win->data(), n_fft, hop, center,
                             form, eps, mode, dst);
    }
    return std::move(out);
}

py::object stft_adjoint_mode_cpu(py::object gS, py::object x, py::object window, int n_fft, int hop, bool center,
                                 const std::string& output, double eps, const std::string& pad_mode,
                                 bool band_major) {
    const WindowSpec spec = window_arg(window, "stft_adjoint_mode");
    const Output form = parse_output(output, "stft_adjoint_mode");
    const PadMode mode = parse_pad_mode(pad_mode, "stft_adjoint_mode");
    // Both refusals, of a bad eps and of the complex form, come before either array is converted.
    check_db_eps("stft_adjoint_mode", form, eps, !wants_double(x));
    if (form == Output::Complex)
        throw std::invalid_argument(
            "stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint for complex gradients");
    if (wants_double(x))
        return stft_adjoint_mode_run_t<double>(gS, x, spec, n_fft, hop, center, form, eps, mode, band_major);
    return stft_adjoint_mode_run_t<float>(gS, x, spec, n_fft, hop, center, form, eps, mode, band_major);
}

}  // namespace

// pad_mode defaults to reflect, eps to 1e-10 and band_major to false; every other argument must be
// given.
void bind_stft(py::module_& m) {
    m.def("stft_cpu", &stft_cpu, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("output"), py::arg("pad_mode") = "reflect", py::arg("eps") = 1e-10);
    m.def("stft_adjoint_cpu", &stft_adjoint_cpu, py::arg("gX"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("length"), py::arg("pad_mode") = "reflect", py::arg("band_major") = false);
    m.def("stft_adjoint_mode_cpu", &stft_adjoint_mode_cpu, py::arg("gS"), py::arg("x"), py::arg("window"),
          py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("output"), py::arg("eps") = 1e-10,
          py::arg("pad_mode") = "reflect", py::arg("band_major") = false);
}

}  // namespace tonvik::cpu
