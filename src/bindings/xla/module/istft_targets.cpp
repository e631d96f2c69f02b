// The inverse STFT targets: weighted overlap-add of a band-major spectrum, its
// transpose into a frame-major spectrum gradient, and Griffin-Lim from
// frame-major magnitudes and phases. The window comes as a buffer; every
// target refuses a window/hop that leaves output samples uncovered (NOLA), as
// `_cpu` does.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>

#include "bindings/xla/module/buffers.h"
#include "bindings/xla/module/entry.h"
#include "bindings/xla/module/targets.h"
#include "cpu/istft.h"

namespace tonvik::xla {
namespace {

using ffi::AnyBuffer;
using ffi::DataType;
using ffi::Result;
using ffi::Error;

// Each target's name, passed to refuse_arg, framing and output_length so that a refusal names the
// target it came from.
constexpr const char* kIstft = "istft";
constexpr const char* kIstftAdjoint = "istft_adjoint";
constexpr const char* kGriffinlim = "griffinlim";

// The samples of the result: `length`, or where it is negative the natural
// length, the samples that `frames` frames make once the centre padding is
// cut, as in `_cpu`. Centred, no frames have none: a length is needed.
int64_t output_length(const char* op, int64_t frames, const Framing& f, int64_t length) {
    // A non-negative length is taken as given, zero included, without being checked against the
    // frame count.
    if (length >= 0) return length;
    // The hop is widened to 64 bits before the multiply. For example, hop 256, n_fft 1024 and 10
    // frames give 256*9 + 0 = 2304 samples when centred, and 256*9 + 1024 = 3328 when not.
    const int64_t natural = static_cast<int64_t>(f.hop) * (frames - 1) + (f.center ? f.n_fft % 2 : f.n_fft);
    // Only an empty spectrum can land here. Centred, hop 256, n_fft 1024 and 0 frames give -256 +
    // 0 = -256.
    if (natural < 0) refuse_arg(op, "a spectrum without frames needs a length");
    return natural;
}

// ---- tonvik_istft ----

template <class T>
void istft_cpu_t(const AnyBuffer& Z, const AnyBuffer& window, Result<AnyBuffer>& result, const Framing& f,
                 int64_t out_len) {
    // nb * frames, frames and 1 are the row-major steps between items, bins and frames of a
    // band-major (batch, bins, frames) Z.
    const int64_t nb = dim(Z, 1), frames = dim(Z, 2);
    // The window is copied into the kernel's precision T, so a float32 window can drive a float64
    // transform.
    const auto w = window_copy<T>(window, f.n_fft);
    // NOLA is checked before the empty-output return below, so a bad window/hop pair is refused
    // even when nothing would be written.
    check_nola(w, f.n_fft, f.hop);
    if (out_len == 0) return;  // no output length asked for: nothing to write
    cpu::istft_forward<T>(in<std::complex<T>>(Z), dim(Z, 0), frames, w, f.n_fft, f.hop, f.center, out<T>(result),
                          out_len, nb * frames, frames, 1, nullptr, nullptr);
}

Error istft_cpu(AnyBuffer Z, AnyBuffer window, Result<AnyBuffer> result, int64_t n_fft, int64_t hop, int64_t center,
                int64_t out_len) {
    // Ranks are tested before dims are read, so the bin and batch dims used below exist.
    if (rank(Z) != 3 || rank(window) != 1) refuse_arg(kIstft, "expected Z (batch, bins, frames) and a 1-D window");
    const DataType t = Z.element_type();
    // Z's complex type alone fixes the precision. The window may be float32 or float64 whatever Z
    // is.
    if ((t != DataType::C64 && t != DataType::C128) || !is_real(window.element_type()))
        refuse_arg(kIstft, "expected complex64 or complex128 Z and a float32 or float64 window");
    const Framing f = framing(kIstft, n_fft, hop, center, window, true);
    // The bin count must match a one-sided spectrum of n_fft samples. For example, n_fft 1024
    // needs 513 bins and n_fft 1023 needs 512.
    if (dim(Z, 1) != f.n_fft / 2 + 1)
        refuse_arg(kIstft, "spectrum has " + std::to_string(dim(Z, 1)) + " bins; expected n_fft/2+1 = " +
                               std::to_string(f.n_fft / 2 + 1));
    // A negative out_len asks for the natural length.
    const int64_t length = output_length(kIstft, dim(Z, 2), f, out_len);
    // complex128 gives a float64 signal and complex64 a float32 one.
    const DataType real = t == DataType::C128 ? DataType::F64 : DataType::F32;
    // The result must be (batch, length) in the real type matching Z.
    check_result_shape(kIstft, *result, {dim(Z, 0), length}, real);
    if (real == DataType::F64) istft_cpu_t<double>(Z, window, result, f, length);
    else istft_cpu_t<float>(Z, window, result, f, length);
    return Error::Success();
}

// ---- tonvik_istft_adjoint ----

template <class T>
void istft_adjoint_cpu_t(const AnyBuffer& gy, const AnyBuffer& window, Result<AnyBuffer>& result, const Framing& f,
                         int64_t nf) {
    const auto w = window_copy<T>(window, f.n_fft);
    check_nola(w, f.n_fft, f.hop, kIstftAdjoint);
    // gy's sample count goes to the kernel with nf. The result is the frame-major spectrum
    // gradient (batch, nf, bins), the transpose of istft's band-major layout.
    cpu::istft_adjoint<T>(in<T>(gy), dim(gy, 0), nf, w, f.n_fft, f.hop, f.center, dim(gy, 1),
                          out<std::complex<T>>(result), nullptr);
}

Error istft_adjoint_cpu(AnyBuffer gy, AnyBuffer window, Result<AnyBuffer> result, int64_t n_fft, int64_t hop,
                        int64_t center, int64_t nf) {
    if (rank(gy) != 2) refuse_arg(kIstftAdjoint, "expected a 2-D (batch, samples) array");
    if (rank(window) != 1) refuse_arg(kIstftAdjoint, "expected gy (batch, samples) and a 1-D window");
    const DataType t = gy.element_type();
    // gy's type sets the precision; the window's precision is free, as in istft.
    if (!is_real(t) || !is_real(window.element_type()))
        refuse_arg(kIstftAdjoint, "expected float32 or float64 gy and window");
    const Framing f = framing(kIstftAdjoint, n_fft, hop, center, window, true);
    // A zero nf is accepted and asks for an empty gradient.
    if (nf < 0) refuse_arg(kIstftAdjoint, "nf must be non-negative, got " + std::to_string(nf));
    // The result must be the complex type of gy's precision, laid out (batch, nf, n_fft/2+1).
    check_result_shape(kIstftAdjoint, *result, {dim(gy, 0), nf, f.n_fft / 2 + 1}, complex_of(t));
    if (t == DataType::F64) istft_adjoint_cpu_t<double>(gy, window, result, f, nf);
    else istft_adjoint_cpu_t<float>(gy, window, result, f, nf);
    return Error::Success();
}

// ---- tonvik_griffinlim ----

template <class T>
void griffinlim_cpu_t(const AnyBuffer& S, const AnyBuffer& ang, const AnyBuffer& window, Result<AnyBuffer>& result,
                      const Framing& f, int n_iter, double momentum, int64_t length) {
    const auto w = window_copy<T>(window, f.n_fft);
    check_nola(w, f.n_fft, f.hop, kGriffinlim);
    cpu::griffinlim_run<T>(in<T>(S), in<std::complex<T>>(ang), w, dim(S, 0), dim(S, 1), f.n_fft, f.hop, f.center,
                           n_iter, momentum, length, out<T>(result));
}

Error griffinlim_cpu(AnyBuffer S, AnyBuffer ang, AnyBuffer window, Result<AnyBuffer> result, int64_t n_fft,
                     int64_t hop, int64_t center, int64_t n_iter, double momentum, int64_t length) {
    if (rank(S) != 3 || rank(ang) != 3 || rank(window) != 1)
        refuse_arg(kGriffinlim, "expected S (batch, frames, bins), ang (batch, frames, bins) and a 1-D window");
    const DataType t = S.element_type();
    // ang must be the complex type of S's precision: float32 with complex64, or float64 with
    // complex128.
    if (!is_real(t) || ang.element_type() != complex_of(t) || !is_real(window.element_type()))
        refuse_arg(kGriffinlim,
                   "expected float32 S with complex64 ang or float64 S with complex128 ang, and a float32 or "
                   "float64 window");
    const Framing f = framing(kGriffinlim, n_fft, hop, center, window, true);
    // S and ang are frame-major (batch, frames, bins), unlike istft's band-major Z.
    const int64_t batch = dim(S, 0), frames = dim(S, 1), bins = f.n_fft / 2 + 1;
    if (dim(S, 2) != bins)
        refuse_arg(kGriffinlim, "S has " + std::to_string(dim(S, 2)) + " bins; expected n_fft/2+1 = " +
                                    std::to_string(bins));
    if (!(ang.dimensions() == S.dimensions()))
        refuse_arg(kGriffinlim, "ang must have S's shape " + shape_text(S) + ", got " + shape_text(ang));
    // Counts above INT_MAX are refused here, so the narrowing cast below cannot lose bits.
    if (n_iter > INT_MAX) refuse_arg(kGriffinlim, "n_iter must be at most 2147483647, got " + std::to_string(n_iter));
    // Any count below one runs no iteration; a wide negative one must not wrap into a positive int.
    const int iters = static_cast<int>(std::max<int64_t>(n_iter, 0));
    // The kernel's own argument checks see the clamped count, so a negative n_iter reaches them as
    // 0.
    cpu::check_griffinlim_args(frames, f.n_fft, f.hop, f.center, iters, momentum);
    const int64_t L = output_length(kGriffinlim, frames, f, length);
    // The result is (batch, L) in S's real type.
    check_result_shape(kGriffinlim, *result, {batch, L}, t);
    if (t == DataType::F64) griffinlim_cpu_t<double>(S, ang, window, result, f, iters, momentum, L);
    else griffinlim_cpu_t<float>(S, ang, window, result, f, iters, momentum, L);
    return Error::Success();
}

// ---- bindings ----

auto bind_istft() {
    // Args, the result and attributes are bound in the same order as istft_cpu's parameters.
    // Attribute names must match the names the caller sends.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("n_fft")
        .Attr<int64_t>("hop")
        .Attr<int64_t>("center")
        .Attr<int64_t>("out_len")
        .To(istft_cpu);
}

auto bind_istft_adjoint() {
    // The last attribute here is nf, the frame count of the gradient, where istft has out_len.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("n_fft")
        .Attr<int64_t>("hop")
        .Attr<int64_t>("center")
        .Attr<int64_t>("nf")
        .To(istft_adjoint_cpu);
}

auto bind_griffinlim() {
    // momentum is the only double attribute; the rest arrive as int64.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("n_fft")
        .Attr<int64_t>("hop")
        .Attr<int64_t>("center")
        .Attr<int64_t>("n_iter")
        .Attr<double>("momentum")
        .Attr<int64_t>("length")
        .To(griffinlim_cpu);
}

}  // namespace

// Each entry turns an XLA call frame into a call of the bound handler; the module's target table
// refers to these.
XLA_FFI_Error* istft_entry(XLA_FFI_CallFrame* frame) { return entry<bind_istft>(frame); }
XLA_FFI_Error* istft_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_istft_adjoint>(frame); }
XLA_FFI_Error* griffinlim_entry(XLA_FFI_CallFrame* frame) { return entry<bind_griffinlim>(frame); }

}  // namespace tonvik::xla
