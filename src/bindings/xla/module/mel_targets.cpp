// The mel and cepstra targets: plans from the registries by plan_key, the
// buffers checked against them, then the shared CPU kernels on XLA's buffers.
// Forward planes are written frame-major; the adjoints read their gradient
// band-major.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/xla/module/buffers.h"
#include "bindings/xla/module/entry.h"
#include "bindings/xla/module/registries.h"
#include "bindings/xla/module/targets.h"
#include "cpu/args.h"
#include "cpu/cepstra.h"
#include "cpu/mel.h"

namespace tonvik::xla {
namespace {

using cpu::Output;
using cpu::PadMode;
using ffi::AnyBuffer;
using ffi::DataType;
using ffi::Error;
using ffi::Result;

// The compressed filterbank rows of a mel or cepstra plan in precision T.
template <class T, class Plan>
const std::vector<cpu::Band<T>>& bands_of(const Plan& plan) {
    if constexpr (std::is_same_v<T, double>) return plan.bands_d;
    else return plan.bands_f;
}

template <class T>
const std::vector<T>& dct_of(const OwnedCepstraPlan& plan) {
    if constexpr (std::is_same_v<T, double>) return plan.dct_d;
    else return plan.dct_f;
}

bool valid_config(int64_t n_fft, int64_t hop) { return n_fft >= 1 && n_fft <= kIntMax && hop >= 1 && hop <= kIntMax; }

// ---- tonvik_mel, tonvik_mel_adjoint ----

// A mel plane is a band sum of powers or their dB (`power` chooses the
// spectrum's exponent): the other forms are refused, as `_cpu` refuses them.
Output mel_form(const char* op, std::string_view output) {
    const Output form = cpu::parse_output(std::string(output), op);
    if (form != Output::Power && form != Output::Db)
        refuse_arg(op, "output must be 'power' or 'db', got '" + std::string(output) + "'");
    return form;
}

// What both mel targets (op: mel or mel_adjoint) need of x, the window and
// the framing before the kernels run: shapes the registered filterbank can be
// applied to, and a signal that the framing can read.
void check_mel_call(const char* op, const AnyBuffer& x, const AnyBuffer& window, const OwnedMelPlan& plan,
                    int64_t n_fft, int64_t hop, int64_t center) {
    if (rank(x) != 2) refuse_arg(op, "expected a 2-D (batch, samples) array");
    if (!valid_config(n_fft, hop)) refuse_arg(op, "n_fft and hop must be in [1, 2^31-1]");
    // mel_register keeps no filterbank of 0 bands: the key has an entry but no plan.
    if (plan.n_mels == 0)
        refuse_arg(op, "no filterbank is registered under this plan_key (one of 0 bands registers none)");
    if (plan.n_bins != n_fft / 2 + 1)
        refuse_arg(op, cpu::filterbank_bins_text(nullptr, plan.n_bins, static_cast<int>(n_fft)));
    if (!is_real(x.element_type()) || !is_real(window.element_type()))
        refuse_arg(op, "x and window must be float32 or float64");
    // Read as one row of samples: the first row of a 2-D window would pass for it.
    if (rank(window) != 1) refuse_arg(op, "window must be 1-D");
    if (count(window) != n_fft)
        refuse_arg(op, "window must have n_fft (" + std::to_string(n_fft) + ") samples, got " +
                           std::to_string(count(window)));
    as_op(op, [&] {
        cpu::check_mel_framing(static_cast<int>(hop), dim(x, 1), center != 0 ? n_fft / 2 : 0, PadMode::Reflect);
    });
    frame_count(op, dim(x, 1), static_cast<int>(n_fft), static_cast<int>(hop), center != 0);
}

// The signal gradient of the mel plane whose gradient g is read band-major
// (batch, n_mels, frames) or frame-major (batch, frames, n_mels); each frame's
// spectrum is recomputed from x.
template <class T>
void mel_adjoint_cpu_raw(const T* g, bool band_major, const T* x, int64_t batch, int64_t samples,
                         const std::vector<T>& window, const std::vector<cpu::Band<T>>& bands, int n_fft, int hop,
                         bool center, int64_t frames, Output output, double power, double eps, T* out) {
    cpu::mel_adjoint<T>(g, band_major, batch, frames, x, batch, samples, window.data(), bands, n_fft, hop, center,
                        PadMode::Reflect, output, power, eps, out);
}

template <class T>
void mel_cpu_t(const AnyBuffer& x, const AnyBuffer& window, const OwnedMelPlan& plan, Result<AnyBuffer>& y,
               int n_fft, int hop, bool center, Output output, double power, double eps) {
    const auto w = window_copy<T>(window, n_fft);
    cpu::mel_forward<T>(in<T>(x), dim(x, 0), dim(x, 1), w.data(), bands_of<T>(plan), n_fft, hop, center,
                        PadMode::Reflect, output, power, eps, out<T>(y));
}

Error mel_cpu(AnyBuffer x, AnyBuffer window, Result<AnyBuffer> y, std::string_view plan_key, int64_t n_fft,
              int64_t hop, int64_t center, int64_t /*win_kind*/, std::string_view output, double power, double eps) {
    const Output form = mel_form("mel", output);
    cpu::check_db_eps("mel", form, eps, x.element_type() != DataType::F64);
    const OwnedMelPlan& plan = mel_plan("mel", plan_key);
    check_mel_call("mel", x, window, plan, n_fft, hop, center);
    const int64_t frames = cpu::stft_frame_count(dim(x, 1), static_cast<int>(n_fft), static_cast<int>(hop), center);
    check_frame_plane_result("mel", *y, dim(x, 0), plan.n_mels, frames, x.element_type());
    if (x.element_type() == DataType::F64)
        mel_cpu_t<double>(x, window, plan, y, n_fft, hop, center != 0, form, power, eps);
    else mel_cpu_t<float>(x, window, plan, y, n_fft, hop, center != 0, form, power, eps);
    return Error::Success();
}

template <class T>
void mel_adjoint_cpu_t(const AnyBuffer& g, const AnyBuffer& x, const AnyBuffer& window, const OwnedMelPlan& plan,
                       Result<AnyBuffer>& gx, int n_fft, int hop, bool center, Output output, double power,
                       double eps) {
    const auto w = window_copy<T>(window, n_fft);
    mel_adjoint_cpu_raw<T>(in<T>(g), true, in<T>(x), dim(x, 0), dim(x, 1), w, bands_of<T>(plan), n_fft, hop, center,
                           dim(g, 2), output, power, eps, out<T>(gx));
}

Error mel_adjoint_cpu(AnyBuffer g, AnyBuffer x, AnyBuffer window, Result<AnyBuffer> gx, std::string_view plan_key,
                      int64_t n_fft, int64_t hop, int64_t center, int64_t /*win_kind*/, std::string_view output,
                      double power, double eps) {
    constexpr const char* op = "mel_adjoint";
    const Output form = mel_form(op, output);
    cpu::check_db_eps(op, form, eps, x.element_type() != DataType::F64);
    const OwnedMelPlan& plan = mel_plan(op, plan_key);
    if (rank(g) != 3) refuse_arg(op, "g must be (batch, n_mels, frames)");
    check_mel_call(op, x, window, plan, n_fft, hop, center);
    const DataType t = x.element_type();
    if (g.element_type() != t || gx->element_type() != t) refuse_arg(op, "g, x and the result must share a type");
    // g is read for every band of the filterbank, every frame of x's framing
    // and every item of x.
    const int64_t frames = cpu::stft_frame_count(dim(x, 1), static_cast<int>(n_fft), static_cast<int>(hop), center);
    if (!has_dims(g, {dim(x, 0), plan.n_mels, frames}))
        refuse_arg(op, "g must have shape (batch, n_mels, frames) = " + shape_text({dim(x, 0), plan.n_mels, frames}) +
                           ", got " + shape_text(g));
    if (!(gx->dimensions() == x.dimensions())) refuse_arg(op, "the result must have x's shape (batch, samples)");
    if (t == DataType::F64)
        mel_adjoint_cpu_t<double>(g, x, window, plan, gx, n_fft, hop, center != 0, form, power, eps);
    else mel_adjoint_cpu_t<float>(g, x, window, plan, gx, n_fft, hop, center != 0, form, power, eps);
    return Error::Success();
}

// ---- tonvik_cepstra, tonvik_cepstra_adjoint ----

// First failing test wins; out is the forward result or the adjoint's gC, op
// the target's name ("cepstra" or "cepstra_adjoint").
Error validate_cepstra_buffers(const char* op, const AnyBuffer& x, const AnyBuffer& window, const AnyBuffer& out,
                               const OwnedCepstraPlan& plan, int64_t n_fft, int64_t hop, int64_t center) {
    const std::string at = std::string(op) + ": ";
    if (rank(x) != 2) return refuse(at + "expected a 2-D (batch, samples) array");
    if (rank(window) != 1) return refuse(at + "window must be 1-D");
    if (rank(out) != 3) return refuse(at + "the plane (result or gC) must be (batch, n_out, frames)");
    if (!valid_config(n_fft, hop)) return refuse(at + "n_fft and hop must be in [1, 2^31-1]");
    const int nf = static_cast<int>(n_fft), h = static_cast<int>(hop);
    cpu::check_cepstra_framing(h, dim(x, 1), center != 0 ? nf / 2 : 0, PadMode::Reflect, op);
    const int64_t frames = frame_count(op, dim(x, 1), nf, h, center != 0);
    if (dim(window, 0) != n_fft)
        refuse_arg(op, "window must have n_fft (" + std::to_string(n_fft) + ") samples, got " +
                                  std::to_string(dim(window, 0)));
    if (dim(out, 0) != dim(x, 0) || dim(out, 1) != plan.n_out || dim(out, 2) != frames)
        return refuse(at + "the plane (result or gC) must be (batch, n_out, frames of x)");
    // The bands index a spectrum row of n_fft/2 + 1 bins.
    if (const int bins = mel_plan(op, plan.mel_key).n_bins; bins != n_fft / 2 + 1)
        return refuse(cpu::filterbank_bins_text(op, bins, nf));
    const DataType t = x.element_type();
    // The window, as in the other framed targets, may be of either precision.
    if (!is_real(t) || !is_real(window.element_type()) || out.element_type() != t)
        return refuse(at + "expected float32 or float64 x and window, and a plane of x's type");
    return Error::Success();
}

template <class T>
void cepstra_cpu_t(const AnyBuffer& x, const AnyBuffer& window, const OwnedCepstraPlan& plan, Result<AnyBuffer>& y,
                   int n_fft, int hop, bool center, double top_db, double eps) {
    cpu::cepstra_forward<T>(in<T>(x), dim(x, 0), dim(x, 1), window_copy<T>(window, n_fft), bands_of<T>(plan), n_fft,
                            hop, center, PadMode::Reflect, dct_of<T>(plan), plan.n_out, top_db, eps, out<T>(y));
}

Error cepstra_cpu(AnyBuffer x, AnyBuffer window, Result<AnyBuffer> y, std::string_view plan_key, int64_t n_fft,
                  int64_t hop, int64_t center, int64_t /*win_kind*/, double top_db, double eps) {
    const OwnedCepstraPlan& plan = cepstra_plan("cepstra", plan_key);
    cpu::check_finite("cepstra", "eps", eps, x.element_type() != DataType::F64);
    if (Error e = validate_cepstra_buffers("cepstra", x, window, *y, plan, n_fft, hop, center); e.failure()) return e;
    if (x.element_type() == DataType::F64)
        cepstra_cpu_t<double>(x, window, plan, y, n_fft, hop, center != 0, top_db, eps);
    else cepstra_cpu_t<float>(x, window, plan, y, n_fft, hop, center != 0, top_db, eps);
    return Error::Success();
}

// Two stages: the cepstral gradient back to the band dB plane (frame-major,
// with the floor's rule), then the mel adjoint in dB form on |X|^2.
template <class T>
void cepstra_adjoint_cpu_t(const AnyBuffer& gC, const AnyBuffer& x, const AnyBuffer& window,
                           const OwnedCepstraPlan& plan, Result<AnyBuffer>& gx, int n_fft, int hop, bool center,
                           double top_db, double eps) {
    const int64_t batch = dim(x, 0), samples = dim(x, 1), frames = dim(gC, 2);
    const auto& bands = bands_of<T>(plan);
    const auto w = window_copy<T>(window, n_fft);
    std::vector<T> gm(static_cast<size_t>(cpu::checked_count({batch, frames, static_cast<int64_t>(bands.size())})));
    cpu::cepstra_adjoint_gm<T>(in<T>(gC), in<T>(x), batch, samples, w, bands, n_fft, hop, center, PadMode::Reflect,
                               dct_of<T>(plan), plan.n_out, top_db, eps, gm.data());
    mel_adjoint_cpu_raw<T>(gm.data(), false, in<T>(x), batch, samples, w, bands, n_fft, hop, center, frames,
                           Output::Db, 2.0, eps, out<T>(gx));
}

Error cepstra_adjoint_cpu(AnyBuffer gC, AnyBuffer x, AnyBuffer window, Result<AnyBuffer> gx,
                          std::string_view plan_key, int64_t n_fft, int64_t hop, int64_t center,
                          int64_t /*win_kind*/, double top_db, double eps) {
    constexpr const char* op = "cepstra_adjoint";
    const OwnedCepstraPlan& plan = cepstra_plan(op, plan_key);
    cpu::check_finite(op, "eps", eps, x.element_type() != DataType::F64);
    if (Error e = validate_cepstra_buffers(op, x, window, gC, plan, n_fft, hop, center); e.failure()) return e;
    if (!(gx->dimensions() == x.dimensions()) || gx->element_type() != x.element_type())
        return refuse("cepstra_adjoint: cepstra adjoint: output must match the signal");
    if (gx->element_type() == DataType::F64)
        cepstra_adjoint_cpu_t<double>(gC, x, window, plan, gx, n_fft, hop, center != 0, top_db, eps);
    else cepstra_adjoint_cpu_t<float>(gC, x, window, plan, gx, n_fft, hop, center != 0, top_db, eps);
    return Error::Success();
}

// ---- bindings ----

template <class Bind>
auto framed_attrs(Bind&& bind) {
    return std::move(bind).template Attr<std::string_view>("plan_key")
        .template Attr<int64_t>("n_fft")
        .template Attr<int64_t>("hop")
        .template Attr<int64_t>("center")
        .template Attr<int64_t>("win_kind");
}

template <class Bind>
auto mel_attrs(Bind&& bind) {
    return framed_attrs(std::move(bind))
        .template Attr<std::string_view>("output")
        .template Attr<double>("power")
        .template Attr<double>("eps");
}

template <class Bind>
auto cepstra_attrs(Bind&& bind) {
    return framed_attrs(std::move(bind)).template Attr<double>("top_db").template Attr<double>("eps");
}

auto bind_mel() {
    return mel_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>()).To(mel_cpu);
}

auto bind_mel_adjoint() {
    return mel_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>())
        .To(mel_adjoint_cpu);
}

auto bind_cepstra() {
    return cepstra_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>()).To(cepstra_cpu);
}

auto bind_cepstra_adjoint() {
    return cepstra_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>())
        .To(cepstra_adjoint_cpu);
}

}  // namespace

XLA_FFI_Error* mel_entry(XLA_FFI_CallFrame* frame) { return entry<bind_mel>(frame); }
XLA_FFI_Error* mel_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_mel_adjoint>(frame); }
XLA_FFI_Error* cepstra_entry(XLA_FFI_CallFrame* frame) { return entry<bind_cepstra>(frame); }
XLA_FFI_Error* cepstra_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_cepstra_adjoint>(frame); }

}  // namespace tonvik::xla
