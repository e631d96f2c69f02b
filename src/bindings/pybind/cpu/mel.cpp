// mel_cpu and mel_adjoint_cpu: mel spectrograms of (batch, samples) arrays as
// frame-major (batch, n_mels, frames) arrays in power or dB, and their
// gradient with respect to the signal.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/mel.h"
#include "cpu/mel_plan.h"
#include "cpu/pyutil.h"
#include "cpu/stft_adjoint.h"
#include "cpu/window.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// Wraps fb as a TableArg under op's name. Being a function, it can be the last operand of the
// comma expression in MelArgs.
TableArg filterbank(const py::object& fb_obj, const char* op) { return TableArg(fb_obj, op); }

template <class T>
py::object mel_typed(const py::object& y_obj, const WindowSpec& spec, const TableArg& fb, int n_fft, int hop,
                     bool center, double power, Output form, PadMode mode, double eps, const std::string& plan_key) {
    const ArrayArg<T> y(y_obj, 2, "mel: expected a 2-D (batch, samples) array");
    const long long batch = y.shape(0);
    const long long samples = y.shape(1);
    // The band count is the filterbank's row count; its columns must match the bin count.
    const long long n_mels = fb.shape(0);
    // The framing and n_fft before the filterbank they size.
    check_mel_framing(hop, samples, center ? n_fft / 2 : 0, mode);
    check_window(spec, n_fft, plan_key, "mel");
    // For example, n_fft=2048 gives 1025 bins, so fb must have 1025 columns.
    const long long bins = n_fft / 2 + 1;
    if (fb.shape(1) != bins) throw std::invalid_argument(filterbank_bins_text("mel", fb.shape(1), n_fft));
    const long long frames = stft_frame_count(samples, n_fft, hop, center, "mel");
    const T* src = y.array().data();
    // The output is (batch, n_mels, frames), one value per band and frame.
    auto out = pooled_array_fmajor<T>({batch, n_mels, frames});
    // The plan is built from the window and the filterbank table under plan_key, after every check
    // has passed.
    const auto plan = mel_plan<T>(spec, fb.table().data(), n_mels, n_fft, plan_key);
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // form, power and eps go to the kernel, which produces the power or dB values chosen by
        // output.
        mel_forward<T>(src, batch, samples, plan->window->data(), plan->bands, n_fft, hop, center, mode, form, power,
                       eps, dst);
    }
    return std::move(out);
}

// The arguments the forward and its adjoint share, read and checked in the
// name of op; single: the data is float32.
struct MelArgs {
    // Members initialise in declaration order: spec, form, mode, fb. fb's initialiser runs the
    // output and eps checks, which read form. Moving fb above form would run those checks on an
    // unset value.
    WindowSpec spec;
    Output form;
    PadMode mode;
    TableArg fb;

    // The comma expression runs check_mel_output and check_db_eps before the filterbank is read,
    // so a bad output or eps is refused without converting fb.
    MelArgs(const char* op, const py::object& window, const py::object& fb_obj, const std::string& output,
            const std::string& pad_mode, double eps, bool single)
        : spec(window_arg(window, op)),
          form(parse_output(output, op)),
          mode(parse_pad_mode(pad_mode, op)),
          fb((check_mel_output(form, op), check_db_eps(op, form, eps, single), filterbank(fb_obj, op))) {}
};

py::object mel_cpu(py::object y, py::object window, py::object fb_obj, int n_fft, int hop, bool center, double power,
                   const std::string& output, const std::string& pad_mode, double eps, const std::string& plan_key) {
    // single is true unless y is double, so eps is checked against float32 whenever the data will
    // be float.
    const MelArgs a("mel", window, fb_obj, output, pad_mode, eps, !wants_double(y));
    if (wants_double(y))
        return mel_typed<double>(y, a.spec, a.fb, n_fft, hop, center, power, a.form, a.mode, eps, plan_key);
    return mel_typed<float>(y, a.spec, a.fb, n_fft, hop, center, power, a.form, a.mode, eps, plan_key);
}

template <class T>
py::object mel_adjoint_typed(const py::object& gm_obj, const py::object& x_obj, const WindowSpec& spec,
                             const TableArg& fb, int n_fft, int hop, bool center, double power, Output form,
                             double eps, PadMode mode, bool band_major, const std::string& plan_key) {
    const char* const shape_msg = "mel_adjoint: expected gM (batch, frames, mels) and x (batch, samples)";
    const ArrayArg<T> gM(gm_obj, 3, shape_msg);
    const ArrayArg<T> x(x_obj, 2, "mel_adjoint: expected a 2-D (batch, samples) array");
    const long long bins = n_fft / 2 + 1;
    // With band_major, gM is (batch, mels, frames); otherwise it is (batch, frames, mels).
    const long long frames = band_major ? gM.shape(2) : gM.shape(1);
    const long long mels = band_major ? gM.shape(1) : gM.shape(2);
    const long long batch = x.shape(0);
    const long long samples = x.shape(1);
    // The batch comes from x; gM must agree with it.
    if (gM.shape(0) != batch)
        throw std::invalid_argument("mel_adjoint: gM has a batch of " + std::to_string(gM.shape(0)) + ", x of " +
                                    std::to_string(batch));
    check_mel_framing(hop, samples, center ? n_fft / 2 : 0, mode, "mel_adjoint");
    check_window(spec, n_fft, plan_key, "mel_adjoint");
    if (fb.shape(1) != bins) throw std::invalid_argument(filterbank_bins_text("mel_adjoint", fb.shape(1), n_fft));
    // The filterbank sets the band count; a gradient of other bands is gM's fault.
    if (fb.shape(0) != mels)
        throw std::invalid_argument("mel_adjoint: gM must have the filterbank's " + std::to_string(fb.shape(0)) +
                                    " bands, got " + std::to_string(mels));
    // gM's frame count must equal the count stft_frame_count derives from x's samples.
    check_gradient_frames(frames, stft_frame_count(samples, n_fft, hop, center, "mel_adjoint"), "mel_adjoint");
    const T* g = gM.array().data();
    const T* src = x.array().data();
    // The gradient has x's shape, (batch, samples).
    auto out = pooled_array<T>({batch, samples});
    const auto plan = mel_plan<T>(spec, fb.table().data(), mels, n_fft, plan_key, "mel_adjoint");
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The kernel receives x's samples as well as gM, along with the same power, form and eps
        // as the forward.
        mel_adjoint<T>(g, band_major, batch, frames, src, batch, samples, plan->window->data(), plan->bands, n_fft,
                       hop, center, mode, form, power, eps, dst);
    }
    return std::move(out);
}

py::object mel_adjoint_cpu(py::object gM, py::object x, py::object window, py::object fb_obj, int n_fft, int hop,
                           bool center, double power, const std::string& output, double eps,
                           const std::string& pad_mode, bool band_major, const std::string& plan_key) {
    // Precision follows x, not gM; gM is converted to match.
    const MelArgs a("mel_adjoint", window, fb_obj, output, pad_mode, eps, !wants_double(x));
    if (wants_double(x))
        return mel_adjoint_typed<double>(gM, x, a.spec, a.fb, n_fft, hop, center, power, a.form, eps, a.mode,
                                         band_major, plan_key);
    return mel_adjoint_typed<float>(gM, x, a.spec, a.fb, n_fft, hop, center, power, a.form, eps, a.mode, band_major,
                                    plan_key);
}

}  // namespace

void bind_mel(py::module_& m) {
    // pad_mode defaults to "reflect" and eps to 1e-10 for both bindings.
    m.def("mel_cpu", &mel_cpu, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("power"), py::arg("output"), py::arg("pad_mode") = "reflect",
          py::arg("eps") = 1e-10, py::arg("plan_key") = "");
    m.def("mel_adjoint_cpu", &mel_adjoint_cpu, py::arg("gM"), py::arg("x"), py::arg("window"), py::arg("fb"),
          py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("power"), py::arg("output"),
          py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect", py::arg("band_major") = false,
          py::arg("plan_key") = "");
}

}  // namespace tonvik::cpu
