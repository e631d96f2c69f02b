// The STFT targets: the forward transform in its four output forms, the
// signal gradient of the complex form and that of the magnitude, power and dB
// forms. The window comes as a buffer; padding is always reflect; gradients
// are read band-major (batch, bins, frames) straight from XLA's buffers.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/xla/module/buffers.h"
#include "bindings/xla/module/entry.h"
#include "bindings/xla/module/targets.h"
#include "cpu/args.h"
#include "cpu/stft.h"
#include "cpu/stft_adjoint.h"

namespace tonvik::xla {
namespace {

using ffi::AnyBuffer;
using ffi::DataType;
using ffi::Result;
using cpu::Output;
using cpu::PadMode;
using ffi::Error;

// The names that refusals carry. Each target reports under its own name, even where two targets
// run the same checks.
constexpr const char* kOp = "stft";
constexpr const char* kAdjoint = "stft_adjoint";
constexpr const char* kAdjointMode = "stft_adjoint_mode";
// Padding is fixed: every kernel call and every padding check in this file passes this mode, so
// reflect's limits on short signals always apply.
constexpr PadMode kReflect = PadMode::Reflect;

// The readers copy n_fft/2 + 1 bins per frame into scratch of that size.
void check_bins(const char* op, const char* what, int64_t bins, int n_fft) {
    // Integer division makes an odd n_fft round down. For example, n_fft 1024 needs 513 bins, and
    // n_fft 5 needs 3.
    if (bins != n_fft / 2 + 1)
        refuse_arg(op, std::string(what) + " must have n_fft/2 + 1 (" + std::to_string(n_fft / 2 + 1) +
                            ") bins, got " + std::to_string(bins));
}

// ---- tonvik_stft ----

template <class T>
void stft_cpu_t(const AnyBuffer& y, const AnyBuffer& window, Result<AnyBuffer>& result, const Framing& f,
                Output form, double eps) {
    // The window buffer may be float32 or float64 whatever y's type is, so it is taken into a
    // T-typed vector of n_fft values first.
    const auto w = window_copy<T>(window, f.n_fft);
    // The output is written untyped because its element type depends on the form: complex for the
    // complex form, otherwise y's real type.
    cpu::stft_forward<T>(in<T>(y), dim(y, 0), dim(y, 1), w, f.n_fft, f.hop, f.center, kReflect, form, eps,
                         result->untyped_data());
}

// The window buffer alone decides the window, so win_kind is accepted only for the binding's
// attribute list. Every refusal comes before any buffer is read.
Error stft_cpu(AnyBuffer y, AnyBuffer window, Result<AnyBuffer> result, int64_t n_fft, int64_t hop, int64_t center,
               int64_t /*win_kind: the window buffer alone counts*/, std::string_view output, double eps) {
    if (rank(y) != 2) refuse_arg(kOp, "expected a 2-D (batch, samples) array");
    // The rank of y is checked first, so this message shows only when y is 2-D and the window is
    // not 1-D.
    if (rank(window) != 1) refuse_arg(kOp, "expected y (batch, samples) and a 1-D window");
    const DataType t = y.element_type();
    if (!is_real(t) || !is_real(window.element_type()))
        refuse_arg(kOp, "expected float32 or float64 y and window");
    const Output form = cpu::parse_output(std::string(output), kOp);
    // The last flag says whether the run is in single precision, since eps is checked against the
    // type that will run.
    cpu::check_db_eps(kOp, form, eps, t != DataType::F64);
    const Framing f = framing(kOp, n_fft, hop, center, window, false);
    const int64_t samples = dim(y, 1);
    // The frame count is needed here only for the result shape check below.
    const long long frames = frame_count(kOp, samples, f.n_fft, f.hop, f.center);
    // Only a centered transform pads, by n_fft/2 on each side. For example, n_fft 1024 pads 512
    // samples when centered and none otherwise.
    cpu::check_stft_reflect(samples, f.center ? f.n_fft / 2 : 0, kReflect);
    // The result must be (batch, n_fft/2 + 1, frames): complex of y's precision for the complex
    // form, y's own type for the others.
    check_frame_plane_result(kOp, *result, dim(y, 0), f.n_fft / 2 + 1, frames,
                             form == Output::Complex ? complex_of(t) : t);
    // Any accepted type other than float64 runs in float.
    if (t == DataType::F64) stft_cpu_t<double>(y, window, result, f, form, eps);
    else stft_cpu_t<float>(y, window, result, f, form, eps);
    return Error::Success();
}

// ---- tonvik_stft_adjoint ----

template <class T>
void stft_adjoint_cpu_t(const AnyBuffer& gX, const AnyBuffer& window, Result<AnyBuffer>& result, const Framing& f,
                        int64_t length) {
    const auto w = window_copy<T>(window, f.n_fft);
    cpu::stft_adjoint<T>(in<std::complex<T>>(gX), true, dim(gX, 0), dim(gX, 2), w.data(), f.n_fft, f.hop, f.center,
                         kReflect, length, out<T>(result));
}

Error stft_adjoint_cpu(AnyBuffer gX, AnyBuffer window, Result<AnyBuffer> result, int64_t n_fft, int64_t hop,
                       int64_t center, int64_t length) {
    if (rank(gX) != 3 || rank(window) != 1) refuse_arg(kAdjoint, "expected gX (batch, bins, frames) and a 1-D window");
    const DataType t = gX.element_type();
    // Only complex gradients are taken here; the precision of the signal result follows from gX,
    // not from the window.
    if ((t != DataType::C64 && t != DataType::C128) || !is_real(window.element_type()))
        refuse_arg(kAdjoint, "expected complex64 or complex128 gX and a float32 or float64 window");
    const Framing f = framing(kAdjoint, n_fft, hop, center, window, false);
    check_bins(kAdjoint, "gX", dim(gX, 1), f.n_fft);
    // A negative length is refused here before frame_count sees it.
    if (length < 0) refuse_arg(kAdjoint, "length must be non-negative, got " + std::to_string(length));
    // Called only for its refusals; the frame count it returns is not used.
    frame_count(kAdjoint, length, f.n_fft, f.hop, f.center);
    // The fold of the padding mirrors onto `length` samples: what the forward
    // refuses of such a signal is refused here.
    cpu::check_stft_adjoint_frames(dim(gX, 2), length, f.n_fft, f.hop, f.center, kReflect);
    // The signal's precision matches gX: complex128 gives float64, complex64 gives float32.
    const DataType real = t == DataType::C128 ? DataType::F64 : DataType::F32;
    // The result is one signal of `length` samples per batch item of gX.
    check_result_shape(kAdjoint, *result, {dim(gX, 0), length}, real);
    if (real == DataType::F64) stft_adjoint_cpu_t<double>(gX, window, result, f, length);
    else stft_adjoint_cpu_t<float>(gX, window, result, f, length);
    return Error::Success();
}

// ---- tonvik_stft_adjoint_mode ----

template <class T>
void stft_adjoint_mode_cpu_t(const AnyBuffer& gS, const AnyBuffer& x, const AnyBuffer& window,
                             Result<AnyBuffer>& result, const Framing& f, Output form, double eps) {
    // dst is obtained before the window copy; both are only handed to the kernel.
    T* dst = out<T>(result);
    const auto w = window_copy<T>(window, f.n_fft);
    cpu::stft_adjoint_mode<T>(in<T>(gS), true, dim(gS, 0), dim(gS, 2), in<T>(x), dim(x, 0), dim(x, 1), w.data(),
                              f.n_fft, f.hop, f.center, form, eps, kReflect, dst);
}

Error stft_adjoint_mode_cpu(AnyBuffer gS, AnyBuffer x, AnyBuffer window, Result<AnyBuffer> result, int64_t n_fft,
                            int64_t hop, int64_t center, std::string_view output, double eps) {
    if (rank(x) != 2) refuse_arg(kAdjointMode, "expected a 2-D (batch, samples) array");
    if (rank(gS) != 3 || rank(window) != 1)
        refuse_arg(kAdjointMode, "expected gS (batch, bins, frames), x (batch, samples) and a 1-D window");
    const DataType t = x.element_type();
    // gS must match x's type exactly, while the window may be either real type.
    if (!is_real(t) || gS.element_type() != t || !is_real(window.element_type()))
        refuse_arg(kAdjointMode, "expected gS and x of one type, float32 or float64, and a float32 or float64 window");
    const Output form = cpu::parse_output(std::string(output), kAdjointMode);
    // The complex form's gradient is complex: tonvik_stft_adjoint's.
    if (form == Output::Complex)
        refuse_arg(kAdjointMode,
                   "output 'complex' has no real-valued adjoint; use stft_adjoint for complex gradients");
    // The eps check runs after the complex form has been refused, so it sees only real forms.
    cpu::check_db_eps(kAdjointMode, form, eps, t != DataType::F64);
    const Framing f = framing(kAdjointMode, n_fft, hop, center, window, false);
    check_bins(kAdjointMode, "gS", dim(gS, 1), f.n_fft);
    // gS is read for every frame of every item of x's transform. The checks
    // are the kernel's own, in its order, with this target's name.
    frame_count(kAdjointMode, dim(x, 1), f.n_fft, f.hop, f.center);
    // The frame count that x's transform yields; gS must supply exactly one gradient column per
    // frame.
    const long long frames = cpu::check_stft_adjoint_signal(dim(x, 1), f.n_fft, f.hop, f.center, kReflect, kAdjointMode);
    // Batch and frame mismatches are refused before the result shape is checked.
    if (dim(gS, 0) != dim(x, 0))
        refuse_arg(kAdjointMode, "gradient batch must equal the batch of x (" + std::to_string(dim(x, 0)) + "), got " +
                            std::to_string(dim(gS, 0)));
    if (dim(gS, 2) != frames)
        refuse_arg(kAdjointMode, "gradient frames must equal the frame count of x (" + std::to_string(frames) + "), got " +
                            std::to_string(dim(gS, 2)));
    // The gradient has x's shape and type: one value per input sample.
    check_result_shape(kAdjointMode, *result, {dim(x, 0), dim(x, 1)}, t);
    if (t == DataType::F64) stft_adjoint_mode_cpu_t<double>(gS, x, window, result, f, form, eps);
    else stft_adjoint_mode_cpu_t<float>(gS, x, window, result, f, form, eps);
    return Error::Success();
}

// ---- bindings ----

auto bind_stft() {
    // The Arg, Ret and Attr calls must match stft_cpu's parameters in order and type. The
    // attribute names must match what the caller emits, including win_kind, which the handler
    // ignores.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("n_fft")
        .Attr<int64_t>("hop")
        .Attr<int64_t>("center")
        .Attr<int64_t>("win_kind")
        .Attr<std::string_view>("output")
        .Attr<double>("eps")
        .To(stft_cpu);
}

// The attribute order is n_fft, hop, center, length, as stft_adjoint_cpu's parameters expect.
auto bind_stft_adjoint() {
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("n_fft")
        .Attr<int64_t>("hop")
        .Attr<int64_t>("center")
        .Attr<int64_t>("length")
        .To(stft_adjoint_cpu);
}

// Three buffers in order: gS, x, window, then one result.
auto bind_stft_adjoint_mode() {
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("n_fft")
        .Attr<int64_t>("hop")
        .Attr<int64_t>("center")
        .Attr<std::string_view>("output")
        .Attr<double>("eps")
        .To(stft_adjoint_mode_cpu);
}

}  // namespace

// Each exported entry adapts the C call frame to its bound handler through entry<>; these are the
// symbols targets.h declares.
XLA_FFI_Error* stft_entry(XLA_FFI_CallFrame* frame) { return entry<bind_stft>(frame); }
XLA_FFI_Error* stft_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_stft_adjoint>(frame); }
XLA_FFI_Error* stft_adjoint_mode_entry(XLA_FFI_CallFrame* frame) { return entry<bind_stft_adjoint_mode>(frame); }

}  // namespace tonvik::xla
