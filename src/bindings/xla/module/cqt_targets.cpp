// The constant-Q targets: the CQT, its adjoint, the two inverses and chroma,
// on the plans that Python registered by plan_key. Every buffer and the plan
// are checked against the call before a kernel runs, since the kernels index
// them unchecked. Planes are (batch, bins, frames) row-major.
#include <algorithm>
#include <complex>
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
#include "cpu/chroma.h"
#include "cpu/cqt.h"
#include "cpu/icqt.h"

namespace tonvik::xla {
namespace {

using cpu::Output;
using ffi::AnyBuffer;
using ffi::DataType;
using ffi::Error;
using ffi::Result;

// Both plan types carry double and float tables side by side. The T of the kernel instantiation
// picks one: double gives the _d tables, and any other T gives the _f tables.
template <class T>
const cpu::CqtPlan<T>& tables(const OwnedCqtPlan& plan) {
    if constexpr (std::is_same_v<T, double>) return plan.cqt_d;
    else return plan.cqt_f;
}

template <class T>
const cpu::IcqtPlan<T>& tables(const OwnedIcqtPlan& plan) {
    if constexpr (std::is_same_v<T, double>) return plan.icqt_d;
    else return plan.icqt_f;
}

// Only reached after the type is checked as complex. C128 gives F64, and anything else gives F32,
// so complex64 coefficients give a float32 signal.
DataType real_of(DataType complex) { return complex == DataType::C128 ? DataType::F64 : DataType::F32; }
// Hides the complex_of of buffers.h inside this namespace. Unlike that one, it never yields
// INVALID: F64 gives C128 and every other type gives C64. Callers pass it only a type already
// checked as float32 or float64.
DataType complex_of(DataType real) { return real == DataType::F64 ? DataType::C128 : DataType::C64; }

bool is_complex(DataType t) { return t == DataType::C64 || t == DataType::C128; }

// The checks shared by every target that runs the forward CQT (cqt, its
// adjoint, chroma and its adjoint), `op` naming the target family in texts:
// a registered forward part, a (batch, samples) signal y of float32 or
// float64, and a plan that fits n_bins and frames.
Error check_forward_call(const char* op, const OwnedCqtPlan& plan, const AnyBuffer& y, int64_t n_bins,
                         int64_t frames) {
    // Some problems come back as a returned Error with this prefix. The cpu checks instead throw
    // with op in the text, and entry turns the thrown exception into the same INVALID_ARGUMENT.
    const std::string at = std::string(op) + ": ";
    if (plan.n_levels == 0) return refuse((at + "no forward part is registered under this plan_key").c_str());
    if (rank(y) != 2) return refuse((at + "expected a 2-D (batch, samples) array").c_str());
    if (!is_real(y.element_type()))
        return refuse((at + "y must be a float32 or float64 (batch, samples) array").c_str());
    // The bound makes the int narrowing below keep the value.
    if (n_bins < 0 || n_bins > kIntMax) return refuse((at + "n_bins must be in [0, 2^31-1]").c_str());
    const int bins = static_cast<int>(n_bins);
    // The plan is checked in the precision that will run, the one chosen by y's element type.
    if (y.element_type() == DataType::F64)
        cpu::check_cqt_call(plan.cqt_d.octaves, plan.cqt_d.taps.size(), plan.n_levels, bins, frames, op);
    else cpu::check_cqt_call(plan.cqt_f.octaves, plan.cqt_f.taps.size(), plan.n_levels, bins, frames, op);
    return Error::Success();
}

// A signal gradient result: y's shape and type.
bool is_signal_of(const AnyBuffer& out, const AnyBuffer& y) {
    // Same element type and the same dimensions in the same order, not merely the same element
    // count.
    return out.element_type() == y.element_type() && out.dimensions() == y.dimensions();
}

// A plane of shape (batch, rows, frames) and type t.
bool is_plane(const AnyBuffer& p, DataType t, int64_t batch, int64_t rows, int64_t frames) {
    // Rank 3 with exactly these sizes. For example, a float32 signal of shape (2, 22050) with 84
    // bins and 44 frames needs a float32 (2, 84, 44) plane.
    return p.element_type() == t && has_dims(p, {batch, rows, frames});
}

// A gradient plane g is read at the strides of (batch, rows, frames): as many
// values in another shape would be read in the wrong places.
void check_gradient_plane(const char* op, const AnyBuffer& g, DataType t, int64_t batch, int64_t rows,
                          int64_t frames) {
    // Both failures throw rather than return; entry reports them as INVALID_ARGUMENT with the
    // text.
    if (g.element_type() != t) refuse_arg(op, "g must be " + type_name(t) + ", got " + type_name(g.element_type()));
    if (!has_dims(g, {batch, rows, frames}))
        refuse_arg(op, "g must have shape " + shape_text({batch, rows, frames}) + ", got " + shape_text(g));
}

// The element type of the CQT plane in form `mode` over a signal of type t.
DataType cqt_plane_type(Output mode, DataType t) { return mode == Output::Complex ? complex_of(t) : t; }

// ---- tonvik_cqt, tonvik_cqt_adjoint ----

template <class T>
void cqt_cpu_t(const AnyBuffer& y, const OwnedCqtPlan& plan, Result<AnyBuffer>& Y, int n_bins, int64_t frames,
               Output mode, double eps) {
    const auto& p = tables<T>(plan);
    // The result goes in untyped because its element type depends on mode: complex for
    // Output::Complex, real otherwise.
    cpu::cqt_forward<T>(in<T>(y), dim(y, 0), dim(y, 1), plan.n_levels, p.octaves, p.taps, n_bins, frames, mode, eps,
                        Y->untyped_data());
}

Error cqt_cpu(AnyBuffer y, Result<AnyBuffer> Y, std::string_view plan_key, int64_t n_bins, int64_t frames,
              std::string_view output, double eps) {
    // Parsing, eps, the plan lookup and the forward checks all run before the result shape is
    // tested. The shape test needs frames and n_bins to be already checked against the plan.
    const Output mode = cpu::parse_output(std::string(output), "cqt");
    // Runs before check_forward_call has checked y's type, so the flag is true for float32 and for
    // any other type that is not float64.
    cpu::check_db_eps("cqt", mode, eps, y.element_type() != DataType::F64);
    const OwnedCqtPlan& plan = cqt_plan("cqt", plan_key);
    if (Error e = check_forward_call("cqt", plan, y, n_bins, frames); e.failure()) return e;
    // The plane type follows mode. For example, a float64 y in complex form needs complex128
    // (batch, n_bins, frames); in a real form it needs float64.
    if (!is_plane(*Y, cqt_plane_type(mode, y.element_type()), dim(y, 0), n_bins, frames))
        return refuse("cqt: the result must hold batch x n_bins x frames values of the output form's type");
    // n_bins narrows to int here, already bounded by check_forward_call.
    if (y.element_type() == DataType::F64) cqt_cpu_t<double>(y, plan, Y, n_bins, frames, mode, eps);
    else cqt_cpu_t<float>(y, plan, Y, n_bins, frames, mode, eps);
    return Error::Success();
}

template <class T>
void cqt_adjoint_cpu_t(const AnyBuffer& g, const AnyBuffer& y, const OwnedCqtPlan& plan, Result<AnyBuffer>& gy,
                       int n_bins, int64_t frames, Output mode, double eps) {
    const auto& p = tables<T>(plan);
    cpu::cqt_adjoint<T>(in<T>(y), g.untyped_data(), dim(y, 0), dim(y, 1), plan.n_levels, p.octaves, p.taps, n_bins,
                        frames, mode, eps, out<T>(gy));
}

Error cqt_adjoint_cpu(AnyBuffer g, AnyBuffer y, Result<AnyBuffer> gy, std::string_view plan_key, int64_t n_bins,
                      int64_t frames, std::string_view output, double eps) {
    const Output mode = cpu::parse_output(std::string(output), "cqt_adjoint");
    cpu::check_db_eps("cqt_adjoint", mode, eps, y.element_type() != DataType::F64);
    const OwnedCqtPlan& plan = cqt_plan("cqt_adjoint", plan_key);
    if (Error e = check_forward_call("cqt_adjoint", plan, y, n_bins, frames); e.failure()) return e;
    // g is checked against the forward plane's type and shape, so a gradient for the wrong output
    // form is refused before the kernel reads it.
    check_gradient_plane("cqt_adjoint", g, cqt_plane_type(mode, y.element_type()), dim(y, 0), n_bins, frames);
    // The gradient with respect to y must match y exactly, whatever the output form.
    if (!is_signal_of(*gy, y)) return refuse("cqt_adjoint: the result must hold batch x samples values of y's type");
    if (y.element_type() == DataType::F64) cqt_adjoint_cpu_t<double>(g, y, plan, gy, n_bins, frames, mode, eps);
    else cqt_adjoint_cpu_t<float>(g, y, plan, gy, n_bins, frames, mode, eps);
    return Error::Success();
}

// ---- tonvik_icqt_direct, tonvik_icqt_cg ----

// C: a complex (batch, n_bins, frames) plane whose bin count fits an int.
void check_coefficients(const char* op, const AnyBuffer& C) {
    // Only the rank, the element type and the bin bound are checked here; each caller checks batch
    // and frames against its own operands.
    if (rank(C) != 3 || !is_complex(C.element_type()))
        refuse_arg(op, "C must be a complex64 or complex128 (batch, n_bins, frames) array");
    // This bound lets the callers narrow dim(C, 1) to int.
    if (dim(C, 1) > kIntMax) refuse_arg(op, "n_bins must be in [0, 2^31-1]");
}

template <class T>
void icqt_direct_cpu_t(const AnyBuffer& C, const OwnedIcqtPlan& plan, Result<AnyBuffer>& x, int hop,
                       int64_t length) {
    const int n_bins = static_cast<int>(dim(C, 1));
    const auto& octaves = tables<T>(plan).octaves;
    // The direct kernel's own check runs on the same values just before the kernel itself.
    cpu::check_icqt_direct<T>(dim(C, 0), n_bins, dim(C, 2), hop, length, octaves);
    cpu::icqt_direct<T>(in<std::complex<T>>(C), out<T>(x), dim(C, 0), n_bins, dim(C, 2), hop, length, octaves);
}

// A key without an inverse part has no octaves to synthesise: all zeros.
Error icqt_direct_cpu(AnyBuffer C, Result<AnyBuffer> x, std::string_view plan_key, int64_t hop, int64_t length) {
    const OwnedIcqtPlan& plan = icqt_plan("icqt_direct", plan_key);
    check_coefficients("icqt_direct", C);
    // The refusals on this line and the next take different routes, a returned Error and a thrown
    // one, and both end as INVALID_ARGUMENT.
    if (hop < 1 || hop > kIntMax) return refuse("icqt_direct: hop must be in [1, 2^31-1]");
    if (length < 0) refuse_arg("icqt_direct", "length must be non-negative, got " + std::to_string(length));
    // x must be real in C's precision, shaped (batch, length). For example, complex64 C of (2, 84,
    // 100) with length 22050 needs float32 (2, 22050).
    if (x->element_type() != real_of(C.element_type()) || !has_dims(*x, {dim(C, 0), length}))
        return refuse("icqt_direct: the result must hold batch x length real values of C's precision");
    // The hop bound checked above keeps this narrowing exact.
    if (C.element_type() == DataType::C128) icqt_direct_cpu_t<double>(C, plan, x, static_cast<int>(hop), length);
    else icqt_direct_cpu_t<float>(C, plan, x, static_cast<int>(hop), length);
    return Error::Success();
}

template <class T>
void icqt_cg_cpu_t(const AnyBuffer& C, const AnyBuffer& y0, const OwnedCqtPlan& plan, Result<AnyBuffer>& x,
                   int n_iter) {
    const auto& p = tables<T>(plan);
    const int n_bins = static_cast<int>(dim(C, 1));
    // check_cqt_call gets no op here, so as_op renames its refusal to icqt_cg. The frame count
    // comes from C, since there is no frames attribute.
    as_op("icqt_cg", [&] { cpu::check_cqt_call(p.octaves, p.taps.size(), plan.n_levels, n_bins, dim(C, 2)); });
    const int64_t batch = dim(y0, 0), samples = dim(y0, 1);
    std::copy_n(in<T>(y0), batch * samples, out<T>(x));
    cpu::icqt_cg<T>(in<std::complex<T>>(C), out<T>(x), batch, samples, plan.n_levels, p.octaves, p.taps, n_bins,
                    dim(C, 2), n_iter);
}

Error icqt_cg_cpu(AnyBuffer C, AnyBuffer y0, Result<AnyBuffer> x, std::string_view plan_key, int64_t n_iter) {
    const OwnedCqtPlan& plan = cqt_plan("icqt_cg", plan_key);
    // This is checked directly because the call has no signal for check_forward_call; C and y0
    // take its place.
    if (plan.n_levels == 0) return refuse("icqt_cg: no forward part is registered under this plan_key");
    check_coefficients("icqt_cg", C);
    const DataType t = real_of(C.element_type());
    if (rank(y0) != 2) return refuse("icqt_cg: expected a 2-D (batch, samples) array");
    // y0 may have any sample count, but its batch must match C's.
    if (y0.element_type() != t || dim(y0, 0) != dim(C, 0))
        return refuse("icqt_cg: y0 must be (batch, samples) of C's batch and precision");
    if (!(x->dimensions() == y0.dimensions()) || x->element_type() != t)
        return refuse("icqt_cg: the result must have the shape and type of y0");
    if (n_iter > kIntMax) return refuse("icqt_cg: n_iter must be at most 2^31-1");
    // A negative n_iter becomes zero steps. For example, n_iter = -3 calls icqt_cg with 0.
    const int steps = static_cast<int>(std::max<int64_t>(n_iter, 0));
    if (t == DataType::F64) icqt_cg_cpu_t<double>(C, y0, plan, x, steps);
    else icqt_cg_cpu_t<float>(C, y0, plan, x, steps);
    return Error::Success();
}

// ---- tonvik_chroma, tonvik_chroma_adjoint ----

// The forward checks, then the registered class map against the octaves, in
// the name of op (chroma or its adjoint). The class count is always the
// registered one; the call's n_chroma is not read.
Error check_chroma_call(const char* op, const OwnedCqtPlan& plan, const OwnedChroma& chroma, const AnyBuffer& y,
                        int64_t n_bins, int64_t frames) {
    if (Error e = check_forward_call(op, plan, y, n_bins, frames); e.failure()) return e;
    // Throws; entry reports it as INVALID_ARGUMENT.
    if (chroma.classes.empty())
        refuse_arg(op, "no chroma classes are registered under this plan_key");
    const int64_t n = static_cast<int64_t>(chroma.classes.size());
    // The class map is checked against the octave tables of the precision that will run.
    if (y.element_type() == DataType::F64)
        cpu::check_chroma_classes(plan.cqt_d.octaves, chroma.classes.data(), n, chroma.n_chroma, op);
    else cpu::check_chroma_classes(plan.cqt_f.octaves, chroma.classes.data(), n, chroma.n_chroma, op);
    // n_bins is already bounded by check_forward_call, so the narrowing keeps it.
    cpu::check_chroma_bins(chroma.classes.data(), n, static_cast<int>(n_bins), chroma.n_chroma, op);
    return Error::Success();
}

template <class T>
void chroma_cpu_t(const AnyBuffer& y, const OwnedCqtPlan& plan, const OwnedChroma& chroma, Result<AnyBuffer>& Z,
                  int n_bins, int64_t frames) {
    const auto& p = tables<T>(plan);
    cpu::chroma_forward<T>(in<T>(y), dim(y, 0), dim(y, 1), plan.n_levels, p.octaves, p.taps, n_bins, frames,
                           chroma.classes.data(), chroma.n_chroma, out<T>(Z));
}

Error chroma_cpu(AnyBuffer y, Result<AnyBuffer> Z, std::string_view plan_key, int64_t n_bins, int64_t /*n_chroma*/,
                 int64_t frames) {
    const OwnedCqtPlan& plan = cqt_plan("chroma", plan_key);
    const OwnedChroma& chroma = chroma_classes("chroma", plan_key);
    if (Error e = check_chroma_call("chroma", plan, chroma, y, n_bins, frames); e.failure()) return e;
    // The plane's second dimension is the registered n_chroma, not the attribute.
    if (!is_plane(*Z, y.element_type(), dim(y, 0), chroma.n_chroma, frames))
        return refuse("chroma: the result must hold batch x n_chroma x frames values of y's type");
    if (y.element_type() == DataType::F64) chroma_cpu_t<double>(y, plan, chroma, Z, n_bins, frames);
    else chroma_cpu_t<float>(y, plan, chroma, Z, n_bins, frames);
    return Error::Success();
}

template <class T>
void chroma_adjoint_cpu_t(const AnyBuffer& g, const AnyBuffer& y, const OwnedCqtPlan& plan, const OwnedChroma& chroma,
                          Result<AnyBuffer>& gy, int n_bins, int64_t frames) {
    const auto& p = tables<T>(plan);
    // Chroma planes are real, so g is read as T, unlike the CQT adjoint.
    cpu::chroma_adjoint<T>(in<T>(g), in<T>(y), dim(y, 0), dim(y, 1), plan.n_levels, p.octaves, p.taps, n_bins, frames,
                           chroma.classes.data(), chroma.n_chroma, out<T>(gy));
}

Error chroma_adjoint_cpu(AnyBuffer g, AnyBuffer y, Result<AnyBuffer> gy, std::string_view plan_key, int64_t n_bins,
                         int64_t /*n_chroma*/, int64_t frames) {
    constexpr const char* op = "chroma_adjoint";
    const OwnedCqtPlan& plan = cqt_plan(op, plan_key);
    const OwnedChroma& chroma = chroma_classes(op, plan_key);
    if (Error e = check_chroma_call(op, plan, chroma, y, n_bins, frames); e.failure()) return e;
    check_gradient_plane(op, g, y.element_type(), dim(y, 0), chroma.n_chroma, frames);
    if (!is_signal_of(*gy, y)) return refuse("chroma_adjoint: the result must hold batch x samples values of y's type");
    if (y.element_type() == DataType::F64) chroma_adjoint_cpu_t<double>(g, y, plan, chroma, gy, n_bins, frames);
    else chroma_adjoint_cpu_t<float>(g, y, plan, chroma, gy, n_bins, frames);
    return Error::Success();
}

// ---- bindings ----

template <class Bind>
auto cqt_attrs(Bind&& bind) {
    // The attribute names must match those the caller sends. Their order must follow the handler's
    // parameters after the buffers: plan_key, n_bins, frames, output, eps.
    return std::move(bind).template Attr<std::string_view>("plan_key")
        .template Attr<int64_t>("n_bins")
        .template Attr<int64_t>("frames")
        .template Attr<std::string_view>("output")
        .template Attr<double>("eps");
}

template <class Bind>
auto chroma_attrs(Bind&& bind) {
    // n_chroma is bound so the call's attribute set decodes, even though the handlers leave it
    // unread.
    return std::move(bind).template Attr<std::string_view>("plan_key")
        .template Attr<int64_t>("n_bins")
        .template Attr<int64_t>("n_chroma")
        .template Attr<int64_t>("frames");
}

// One operand y and one result Y, then the shared CQT attributes.
auto bind_cqt() { return cqt_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>()).To(cqt_cpu); }

auto bind_cqt_adjoint() {
    return cqt_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>()).To(cqt_adjoint_cpu);
}

auto bind_icqt_direct() {
    // Attributes bind in icqt_direct_cpu's parameter order: plan_key, hop, length.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<std::string_view>("plan_key")
        .Attr<int64_t>("hop")
        .Attr<int64_t>("length")
        .To(icqt_direct_cpu);
}

auto bind_icqt_cg() {
    // Two operands, C then y0, in the order icqt_cg_cpu takes them.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<std::string_view>("plan_key")
        .Attr<int64_t>("n_iter")
        .To(icqt_cg_cpu);
}

auto bind_chroma() { return chroma_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>()).To(chroma_cpu); }

auto bind_chroma_adjoint() {
    return chroma_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>()).To(chroma_adjoint_cpu);
}

}  // namespace

// Each entry binds its handler on first use and keeps it. It clears subnormal flushing, copies
// aliased operands aside, and turns any exception into an FFI error.
XLA_FFI_Error* cqt_entry(XLA_FFI_CallFrame* frame) { return entry<bind_cqt>(frame); }
XLA_FFI_Error* cqt_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_cqt_adjoint>(frame); }
XLA_FFI_Error* icqt_direct_entry(XLA_FFI_CallFrame* frame) { return entry<bind_icqt_direct>(frame); }
XLA_FFI_Error* icqt_cg_entry(XLA_FFI_CallFrame* frame) { return entry<bind_icqt_cg>(frame); }
XLA_FFI_Error* chroma_entry(XLA_FFI_CallFrame* frame) { return entry<bind_chroma>(frame); }
XLA_FFI_Error* chroma_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_chroma_adjoint>(frame); }

}  // namespace tonvik::xla
