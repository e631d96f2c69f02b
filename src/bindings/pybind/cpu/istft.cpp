// istft_cpu: weighted overlap-add of one-sided spectra back into signals;
// istft_adjoint_cpu: its transpose, a frame-major spectrum gradient;
// griffinlim_cpu: signals from magnitudes by iterated synthesis and analysis.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/istft.h"
#include "cpu/pyutil.h"
#include "cpu/window.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// What ola_window_plan would refuse about the geometry, before it builds
// the window tables.
void check_ola_call(const WindowSpec& spec, int n_fft, int hop, const std::string& plan_key, const char* op) {
    // The window is checked first, so hop's range is only tested against an n_fft the window
    // already accepted. A hop above n_fft would leave samples that no frame covers.
    check_window(spec, n_fft, plan_key, op);
    if (hop < 1 || hop > n_fft) throw std::invalid_argument(std::string(op) + ": hop must be in [1, n_fft]");
}

// Gives the signal length when the caller gives none. Uncentred, it is the end of the last frame:
// hop*(frames-1) + n_fft. Centred, n_fft/2 is trimmed from each end, leaving hop*(frames-1) +
// n_fft%2. Example: frames=10, hop=256, n_fft=1024 gives 2304 + 1024 = 3328, or 2304 when centred.
// With frames=0 and hop <= n_fft, only the centred form can go negative, for example -256 + 0.
long long natural_length(long long frames, int n_fft, int hop, bool center) {
    return static_cast<long long>(hop) * (frames - 1) + (center ? n_fft % 2 : n_fft);
}

template <class T>
py::object istft_typed(py::handle Z_obj, const WindowSpec& spec, int n_fft, int hop, bool center, long long length,
                       bool band_major, const std::string& plan_key) {
    using C = std::complex<T>;
    // Z is rank 3: (batch, frames, bins), or (batch, bins, frames) when band_major is set.
    const ArrayArg<C> Z(Z_obj, 3, "istft: expected a 3-D (batch, frames, bins) array");
    // n_fft before the bins it sizes: no spectrum has n_fft/2 + 1 bins below 1.
    check_window(spec, n_fft, plan_key, "istft");
    // The bins axis depends on the layout, so it is read from axis 1 or axis 2 accordingly.
    const long long bins = Z.shape(band_major ? 1 : 2);
    // A one-sided spectrum has n_fft/2 + 1 bins: n_fft=1024 gives 513, and n_fft=1025 gives 513
    // too.
    const long long want = n_fft / 2 + 1;
    if (bins != want)
        throw std::invalid_argument("istft: spectrum has " + std::to_string(bins) + " bins; expected n_fft/2+1 = " +
                                    std::to_string(want));
    const long long batch = Z.shape(0);
    const long long frames = Z.shape(band_major ? 2 : 1);
    check_ola_call(spec, n_fft, hop, plan_key, "istft");
    // A negative length is the binding's default of -1 and means the length is to be derived.
    if (length < 0) length = natural_length(frames, n_fft, hop, center);
    // Centred, no frames reach past the pad.
    if (length < 0) throw std::invalid_argument("istft: a spectrum without frames needs a length");
    const C* src = Z.array().data();
    // The plan is built only after every check has passed. It supplies both the window and the
    // window_sq table that the kernel receives.
    const auto plan = ola_window_plan<T>(spec, n_fft, hop, plan_key);
    auto out = pooled_array<T>({batch, length});

    // (item, frame, bin) strides in elements of the C-order array.
    const long long item_stride = band_major ? frames * bins : -1;
    const long long frame_stride = band_major ? 1 : -1;
    const long long bin_stride = band_major ? frames : 1;
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        istft_forward<T>(src, batch, frames, *plan->window, n_fft, hop, center, dst, length, item_stride, bin_stride,
                         frame_stride, &plan->window_sq, nullptr);
    }
    return std::move(out);
}

py::object istft_cpu(py::object Z, py::object window, int n_fft, int hop, bool center, long long length,
                     bool band_major, const std::string& plan_key) {
    // The window argument is parsed once, before the dtype choice. Precision follows Z.
    const WindowSpec spec = window_arg(window, "istft");
    if (wants_double(Z)) return istft_typed<double>(Z, spec, n_fft, hop, center, length, band_major, plan_key);
    return istft_typed<float>(Z, spec, n_fft, hop, center, length, band_major, plan_key);
}

template <class T>
py::object istft_adjoint_typed(py::handle gy_obj, const WindowSpec& spec, int n_fft, int hop, bool center,
                               long long n_frames, const std::string& plan_key) {
    // gy is a gradient over the synthesized signal, shaped (batch, samples). samples is passed on
    // to the kernel as the signal length.
    const ArrayArg<T> gy(gy_obj, 2, "istft_adjoint: expected a 2-D (batch, samples) array");
    const long long batch = gy.shape(0);
    const long long samples = gy.shape(1);
    check_ola_call(spec, n_fft, hop, plan_key, "istft_adjoint");
    // n_frames comes from the caller rather than from samples. Zero is allowed and gives an empty
    // frames axis.
    if (n_frames < 0)
        throw std::invalid_argument("istft_adjoint: n_frames must be non-negative, got " + std::to_string(n_frames));
    const T* src = gy.array().data();
    const auto plan = ola_window_plan<T>(spec, n_fft, hop, plan_key, "istft_adjoint");
    // The output has n_fft/2 + 1 bins, the same count istft requires of its input.
    auto out = pooled_array_fmajor<std::complex<T>>({batch, n_fft / 2 + 1, n_frames});
    std::complex<T>* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        istft_adjoint<T>(src, batch, n_frames, *plan->window, n_fft, hop, center, samples, dst, &plan->window_sq);
    }
    return std::move(out);
}

py::object istft_adjoint_cpu(py::object gy, py::object window, int n_fft, int hop, bool center, long long n_frames,
                             const std::string& plan_key) {
    const WindowSpec spec = window_arg(window, "istft_adjoint");
    if (wants_double(gy)) return istft_adjoint_typed<double>(gy, spec, n_fft, hop, center, n_frames, plan_key);
    return istft_adjoint_typed<float>(gy, spec, n_fft, hop, center, n_frames, plan_key);
}

// S holds magnitudes shaped (batch, frames, bins), and ang holds phase factors of the same shape.
template <class T>
py::object griffinlim_typed(py::handle S_obj, py::handle ang_obj, const WindowSpec& spec, int n_fft, int hop,
                            bool center, int n_iter, double momentum, long long length, const std::string& plan_key) {
    using C = std::complex<T>;
    const ArrayArg<T> S(S_obj, 3, "griffinlim: expected a 3-D (batch, frames, bins) plane");
    const long long bins = S.shape(2);
    // The bin count of S is checked before ang is converted, so a wrong n_fft is refused without
    // copying ang.
    if (bins != n_fft / 2 + 1)
        throw std::invalid_argument("griffinlim: S has " + std::to_string(bins) + " bins; expected n_fft/2+1 = " +
                                    std::to_string(n_fft / 2 + 1));
    // The kernel reads batch x frames x bins phase factors in S's layout.
    const ArrayArg<C> ang(ang_obj, -1, "griffinlim: ang must have S's shape");
    if (ang.ndim() != 3 || ang.shape(0) != S.shape(0) || ang.shape(1) != S.shape(1) || ang.shape(2) != S.shape(2))
        throw std::invalid_argument("griffinlim: ang must have S's shape " + shape_text(S.shape()) + ", got " +
                                    shape_text(ang.shape()));
    const long long batch = S.shape(0);
    const long long frames = S.shape(1);
    check_ola_call(spec, n_fft, hop, plan_key, "griffinlim");
    // The iteration arguments are checked only after the window and hop have passed.
    check_griffinlim_args(frames, n_fft, hop, center, n_iter, momentum);
    // The length default follows the same rule as istft: -1 derives it, and a centred empty
    // spectrum is refused.
    if (length < 0) length = natural_length(frames, n_fft, hop, center);
    if (length < 0) throw std::invalid_argument("griffinlim: a spectrum without frames needs a length");
    const T* s = S.array().data();
    const C* a = ang.array().data();
    // Only the plan's window reaches this kernel; window_sq is not passed here.
    const auto plan = ola_window_plan<T>(spec, n_fft, hop, plan_key, "griffinlim");
    auto out = pooled_array<T>({batch, length});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        griffinlim_run<T>(s, a, *plan->window, batch, frames, n_fft, hop, center, n_iter, momentum, length, dst);
    }
    return std::move(out);
}

py::object griffinlim_cpu(py::object S, py::object ang, py::object window, int n_fft, int hop, bool center,
                          int n_iter, double momentum, long long length, const std::string& plan_key) {
    const WindowSpec spec = window_arg(window, "griffinlim");
    if (wants_double(S))
        return griffinlim_typed<double>(S, ang, spec, n_fft, hop, center, n_iter, momentum, length, plan_key);
    return griffinlim_typed<float>(S, ang, spec, n_fft, hop, center, n_iter, momentum, length, plan_key);
}

}  // namespace

void bind_istft(py::module_& m) {
    // length = -1 selects natural_length, and band_major = false selects the (batch, frames, bins)
    // layout.
    m.def("istft_cpu", &istft_cpu, py::arg("Z"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("length") = -1, py::arg("band_major") = false, py::arg("plan_key") = "");
    m.def("istft_adjoint_cpu", &istft_adjoint_cpu, py::arg("gy"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("n_frames"), py::arg("plan_key") = "");
    m.def("griffinlim_cpu", &griffinlim_cpu, py::arg("S"), py::arg("ang"), py::arg("window"), py::arg("n_fft"),
          py::arg("hop"), py::arg("center"), py::arg("n_iter"), py::arg("momentum"), py::arg("length") = -1,
          py::arg("plan_key") = "");
}

}  // namespace tonvik::cpu
