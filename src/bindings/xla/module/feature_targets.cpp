// The feature targets: spectral statistics, contrast, RMS, onset strength and
// tonnetz, each with its gradient. Planes are frame-major: a (B, bins, frames)
// plane is stored as B x frames rows of bins values, so the row kernels run on
// it in place. Every buffer is checked before a kernel runs, since the kernels
// index them unchecked.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "bindings/xla/module/buffers.h"
#include "bindings/xla/module/entry.h"
#include "bindings/xla/module/targets.h"
#include "cpu/args.h"
#include "cpu/contrast.h"
#include "cpu/onset.h"
#include "cpu/rms.h"
#include "cpu/spectral.h"
#include "cpu/tonnetz.h"

namespace tonvik::xla {
namespace {

using ffi::AnyBuffer;
using ffi::DataType;
using ffi::Error;
using ffi::Result;

// x has the dimensions and the element type of ref.
bool is_like(const AnyBuffer& x, const AnyBuffer& ref) {
    // The element type and the full dimension list must both match, so rank and every extent must
    // be equal; the adjoints use this to make each gradient output exactly the shape of the input
    // it differentiates, because the kernels write it with the input's sizes.
    return x.element_type() == ref.element_type() && x.dimensions() == ref.dimensions();
}

// Rows of a frame-major (B, bins, frames) plane.
int64_t frame_rows(const AnyBuffer& plane) { return dim(plane, 0) * dim(plane, 2); }

// ---- tonvik_spectral_plane, tonvik_spectral_plane_adjoint ----

// The statistic rows (B, frames) of the plane M, named y_name (the result or
// the adjoint's gy), both of one float type; op names the forward or its adjoint.
Error check_spectral_call(const char* op, const AnyBuffer& M, const AnyBuffer& y, const char* y_name) {
    // Every message is prefixed with op, so the forward and the adjoint, which share this check,
    // report under their own names.
    const std::string at = std::string(op) + ": ";
    // The rank test comes first because the shape test below reads dimensions 0 and 2 of M.
    if (rank(M) != 3) return refuse(at + "M must be (batch, bins, frames)");
    // The statistic has one value per frame of each batch item: an M of (2, 513, 100) needs a y of
    // (2, 100).
    if (!has_dims(y, {dim(M, 0), dim(M, 2)}))
        refuse_arg(op, std::string(y_name) + " must have shape (batch, frames) = " +
                                   shape_text({dim(M, 0), dim(M, 2)}) + ", got " + shape_text(y));
    // M's type must pass is_real and y must carry exactly that type, so a single template instance
    // reads M and writes y.
    if (!is_real(M.element_type()) || y.element_type() != M.element_type())
        return refuse(at + "expected matching float32 or float64 buffers");
    return Error::Success();
}

// The double attributes are cast to T so the kernel works entirely in the plane's precision, over
// frame_rows(M) rows of dim(M, 1) bins each.
template <class T>
void spectral_plane_cpu_t(const AnyBuffer& M, Result<AnyBuffer>& y, int stat, double fstep, double p, double amin,
                          double roll) {
    cpu::spectral_reduce<T>(in<T>(M), frame_rows(M), dim(M, 1), stat, static_cast<T>(fstep), static_cast<T>(p),
                            static_cast<T>(amin), static_cast<T>(roll), out<T>(y));
}

// The buffers are checked before stat, and only then is the type dispatched; once the checks pass,
// anything that is not F64 takes the float branch.
Error spectral_plane_cpu(AnyBuffer M, Result<AnyBuffer> y, int64_t stat, double fstep, double p, double amin,
                         double roll) {
    if (Error e = check_spectral_call("spectral", M, *y, "the result"); e.failure()) return e;
    // stat must lie between cpu::StatCentroid and cpu::StatRolloff inclusive, which the message
    // gives as [0,3].
    if (stat < cpu::StatCentroid || stat > cpu::StatRolloff) return refuse("spectral: stat must be in [0,3]");
    if (M.element_type() == DataType::F64) spectral_plane_cpu_t<double>(M, y, stat, fstep, p, amin, roll);
    else spectral_plane_cpu_t<float>(M, y, stat, fstep, p, amin, roll);
    return Error::Success();
}

// Same row layout as the forward: gy holds one value per row, and gM holds one value per bin of M.
template <class T>
void spectral_plane_adjoint_cpu_t(const AnyBuffer& gy, const AnyBuffer& M, Result<AnyBuffer>& gM, int stat,
                                  double fstep, double p, double amin) {
    cpu::spectral_adjoint_reduce<T>(in<T>(M), in<T>(gy), out<T>(gM), frame_rows(M), dim(M, 1), stat,
                                    static_cast<T>(fstep), static_cast<T>(p), static_cast<T>(amin));
}

// The adjoint takes no roll attribute; its binder stops after amin.
Error spectral_plane_adjoint_cpu(AnyBuffer gy, AnyBuffer M, Result<AnyBuffer> gM, int64_t stat, double fstep,
                                 double p, double amin) {
    if (Error e = check_spectral_call("spectral_adjoint", M, gy, "gy"); e.failure()) return e;
    // gM gets one gradient per magnitude bin, so it must match M in both type and shape.
    if (!is_like(*gM, M)) return refuse("spectral_adjoint: output must match the magnitude plane");
    // The adjoint leaves its stat test to cpu::check_spectral_adjoint_stat rather than to the
    // fixed range the forward tests.
    cpu::check_spectral_adjoint_stat(stat);
    if (M.element_type() == DataType::F64) spectral_plane_adjoint_cpu_t<double>(gy, M, gM, stat, fstep, p, amin);
    else spectral_plane_adjoint_cpu_t<float>(gy, M, gM, stat, fstep, p, amin);
    return Error::Success();
}

// ---- tonvik_contrast_plane, tonvik_contrast_plane_adjoint ----

// M with its band tables and a contrast plane Y, named y_name (the forward
// result or the adjoint's gradient gy): the shapes, the types, and the
// tables' contents against M's bins, which the kernels index rows with. op
// names the forward or its adjoint.
Error validate_contrast_plane(const char* op, const AnyBuffer& M, const AnyBuffer& bt, const AnyBuffer& bq,
                              const AnyBuffer& Y, const char* y_name) {
    const std::string at = std::string(op) + ": ";
    // The rank comes first, since the band and result checks below read dimensions 0, 1 and 2 of
    // M.
    if (rank(M) != 3) return refuse(at + "M must be (batch, bins, frames)");
    // n bands need n + 1 edges: bq of 6 entries needs bt of 7.
    if (rank(bt) != 1 || rank(bq) != 1 || dim(bt, 0) != dim(bq, 0) + 1)
        return refuse(at + "the band tables bt and bq must be 1-D, bt one edge longer than bq");
    // Y holds one value per band per frame: M of (2, 1025, 50) with bq of 6 entries requires Y of
    // (2, 6, 50).
    if (!has_dims(Y, {dim(M, 0), dim(bq, 0), dim(M, 2)}))
        refuse_arg(op, std::string(y_name) + " must have shape (batch, n_bands, frames) = " +
                                   shape_text({dim(M, 0), dim(bq, 0), dim(M, 2)}) + ", got " + shape_text(Y));
    // The tables must be S32 because the kernels and the table check read them through int32_t
    // pointers.
    if (!is_real(M.element_type()) || Y.element_type() != M.element_type() || bt.element_type() != DataType::S32 ||
        bq.element_type() != DataType::S32)
        return refuse(at + "expected float32/64 planes and int32 band tables");
    if (dim(bq, 0) > kIntMax) return refuse(at + "n_bands must be at most 2^31-1");
    // This content check runs last because it reads the tables as int32_t, which is only
    // meaningful once the type test above has passed.
    cpu::check_contrast_tables(in<int32_t>(bt), in<int32_t>(bq), static_cast<int>(dim(bq, 0)), dim(M, 1), op);
    return Error::Success();
}

// n_bands is narrowed exactly because validate_contrast_plane capped it, and amin is cast to the
// plane's type.
template <class T>
void contrast_plane_cpu_t(const AnyBuffer& M, const AnyBuffer& bt, const AnyBuffer& bq, Result<AnyBuffer>& Y,
                          double amin, bool linear) {
    cpu::contrast_reduce<T>(in<T>(M), frame_rows(M), dim(M, 1), in<int32_t>(bt), in<int32_t>(bq),
                            static_cast<int>(dim(bq, 0)), static_cast<T>(amin), linear, out<T>(Y));
}

// maxpad is part of the call's signature only: the tables say everything.
Error contrast_plane_cpu(AnyBuffer M, AnyBuffer bt, AnyBuffer bq, Result<AnyBuffer> Y, int64_t /*maxpad*/,
                         double amin, int64_t linear) {
    if (Error e = validate_contrast_plane("contrast", M, bt, bq, *Y, "the result"); e.failure()) return e;
    if (M.element_type() == DataType::F64) contrast_plane_cpu_t<double>(M, bt, bq, Y, amin, linear != 0);
    else contrast_plane_cpu_t<float>(M, bt, bq, Y, amin, linear != 0);
    return Error::Success();
}

// gy comes in with the contrast plane's (B, n_bands, frames) shape, and gM is written with M's
// layout.
template <class T>
void contrast_plane_adjoint_cpu_t(const AnyBuffer& gy, const AnyBuffer& M, const AnyBuffer& bt, const AnyBuffer& bq,
                                  Result<AnyBuffer>& gM, double amin, bool linear) {
    cpu::contrast_adjoint_reduce<T>(in<T>(M), in<T>(gy), out<T>(gM), frame_rows(M), dim(M, 1), in<int32_t>(bt),
                                    in<int32_t>(bq), static_cast<int>(dim(bq, 0)), static_cast<T>(amin), linear);
}

// gy takes the forward result's place in the shared validation, since it has that shape; gM is
// then held to M's shape.
Error contrast_plane_adjoint_cpu(AnyBuffer gy, AnyBuffer M, AnyBuffer bt, AnyBuffer bq, Result<AnyBuffer> gM,
                                 int64_t /*maxpad*/, double amin, int64_t linear) {
    if (Error e = validate_contrast_plane("contrast_adjoint", M, bt, bq, gy, "gy"); e.failure()) return e;
    if (!is_like(*gM, M)) return refuse("contrast_adjoint: output must match the magnitude plane");
    if (M.element_type() == DataType::F64) contrast_plane_adjoint_cpu_t<double>(gy, M, bt, bq, gM, amin, linear != 0);
    else contrast_plane_adjoint_cpu_t<float>(gy, M, bt, bq, gM, amin, linear != 0);
    return Error::Success();
}

// ---- tonvik_rms, tonvik_rms_adjoint ----

// The framing attributes, which reach the kernels as ints (op names the
// target in the text). hop 0 is the grid of one frame, as in `_cpu`.
Error check_rms_attrs(const std::string& op, int64_t frame_length, int64_t hop, int64_t center) {
    // Both limits are kIntMax because the callers static_cast these values to int: frame_length
    // 2048 with hop 512 passes, while frame_length 0 does not.
    if (frame_length < 1 || frame_length > kIntMax)
        refuse_arg(op.c_str(), "frame_length must be in [1, 2147483647], got " + std::to_string(frame_length));
    if (hop < 0 || hop > kIntMax) refuse_arg(op.c_str(), "hop must be in [0, 2147483647], got " + std::to_string(hop));
    return Error::Success();
}

// A signal of `samples` that the framing can read, and rows of `frames`
// values that hold the grid's frame count. Centred frames read any signal
// through reflection, folding as often as it takes; uncentred ones need a
// whole frame.
Error check_rms_grid(const std::string& op, int64_t samples, int64_t frames, int64_t frame_length, int64_t hop,
                     int64_t center, const char* frames_text) {
    // These narrowings are exact because check_rms_attrs has already bounded both values by
    // kIntMax in every caller.
    const int n = static_cast<int>(frame_length), h = static_cast<int>(hop);
    // The expected count comes from cpu::rms_frame_count, which is handed op for its own messages;
    // a row with more or fewer frames than that count is refused with frames_text.
    if (frames != cpu::rms_frame_count(samples, n, h, center != 0, op.c_str())) return refuse((op + ": " + frames_text).c_str());
    return Error::Success();
}

template <class T>
void rms_cpu_t(const AnyBuffer& y, Result<AnyBuffer>& z, int frame_length, int hop, bool center) {
    // Rows are batch items of dim(y, 1) samples; z receives the kernel's frames for each item.
    cpu::rms_frames<T>(in<T>(y), dim(y, 0), dim(y, 1), frame_length, hop, center, out<T>(z));
}

Error rms_cpu(AnyBuffer y, Result<AnyBuffer> z, int64_t frame_length, int64_t hop, int64_t center) {
    // The attributes come first so that the int casts inside the grid check and below are exact.
    if (Error e = check_rms_attrs("rms", frame_length, hop, center); e.failure()) return e;
    // The rank test precedes the dimension reads in the next check.
    if (rank(y) != 2) return refuse("rms: expected a 2-D (batch, samples) array");
    // Only z's batch and type are tested here; its frame count is held to the framing by
    // check_rms_grid.
    if (rank(*z) != 2 || dim(*z, 0) != dim(y, 0) || !is_real(y.element_type()) ||
        z->element_type() != y.element_type())
        return refuse("rms: y must be (batch, samples) of float32 or float64, the result (batch, frames) of its type");
    if (Error e = check_rms_grid("rms", dim(y, 1), dim(*z, 1), frame_length, hop, center,
                                 "output frame count does not match framing");
        e.failure())
        return e;
    // Exact narrowing: both values were bounded at the start of the call.
    const int n = static_cast<int>(frame_length), h = static_cast<int>(hop);
    if (y.element_type() == DataType::F64) rms_cpu_t<double>(y, z, n, h, center != 0);
    else rms_cpu_t<float>(y, z, n, h, center != 0);
    return Error::Success();
}

template <class T>
void rms_adjoint_cpu_t(const AnyBuffer& x, const AnyBuffer& rms, const AnyBuffer& gy, Result<AnyBuffer>& gx,
                       int frame_length, int hop, bool center) {
    // The forward's rms values come in alongside x and gy, and gx is written with x's shape.
    cpu::rms_adjoint<T>(in<T>(x), in<T>(rms), in<T>(gy), dim(x, 0), dim(x, 1), frame_length, hop, center, out<T>(gx));
}

// The kernel reads rms and gy for every item of x and every frame of the
// grid, so both are checked against them, as the forward target checks its
// result.
Error rms_adjoint_cpu(AnyBuffer x, AnyBuffer rms, AnyBuffer gy, Result<AnyBuffer> gx, int64_t frame_length,
                      int64_t hop, int64_t center) {
    if (Error e = check_rms_attrs("rms_adjoint", frame_length, hop, center); e.failure()) return e;
    // x's type is the reference: rms must equal it, gy matches it through is_like(gy, rms), and gx
    // through is_like(*gx, x).
    const DataType t = x.element_type();
    if (rank(x) != 2) return refuse("rms_adjoint: expected a 2-D (batch, samples) array");
    // gy is held to rms's shape and type, and the result to x's, so checking rms's batch and type
    // against x covers all four buffers.
    if (rank(rms) != 2 || dim(rms, 0) != dim(x, 0) || !is_like(gy, rms) || !is_like(*gx, x) ||
        !is_real(t) || rms.element_type() != t)
        return refuse(
            "rms_adjoint: x must be (batch, samples), rms and gy (batch, frames) and the result x's shape, all of "
            "one float type");
    // The frame count is taken from rms; gy already equals rms in shape, so it is covered by the
    // same test.
    if (Error e = check_rms_grid("rms_adjoint", dim(x, 1), dim(rms, 1), frame_length, hop, center,
                                 "rms and gy frame count does not match framing");
        e.failure())
        return e;
    const int n = static_cast<int>(frame_length), h = static_cast<int>(hop);
    if (t == DataType::F64) rms_adjoint_cpu_t<double>(x, rms, gy, gx, n, h, center != 0);
    else rms_adjoint_cpu_t<float>(x, rms, gy, gx, n, h, center != 0);
    return Error::Success();
}

// ---- tonvik_onset_strength, tonvik_onset_strength_adjoint ----

// A plane S with at least one bin (no frame is an empty result), and rows o
// (B, frames) of its type.
bool is_onset_call(const AnyBuffer& S, const AnyBuffer& o) {
    // S of (4, 128, 300) requires o of (4, 300); the bin count must be at least 1, while a frame
    // count of 0 passes.
    return rank(S) == 3 && dim(S, 1) >= 1 && has_dims(o, {dim(S, 0), dim(S, 2)}) &&
           is_real(S.element_type()) && o.element_type() == S.element_type();
}

template <class T>
void onset_cpu_t(const AnyBuffer& S, Result<AnyBuffer>& o) {
    // The sizes go to the kernel separately as batch, frames and bins, rather than as a frame_rows
    // count.
    cpu::onset_strength_rows<T>(in<T>(S), dim(S, 0), dim(S, 2), dim(S, 1), out<T>(o));
}

Error onset_cpu(AnyBuffer S, Result<AnyBuffer> o) {
    // When this fails nothing is written to o.
    if (!is_onset_call(S, *o))
        return refuse(
            "onset_strength: S must be (batch, bins, frames), bins >= 1, the result (batch, frames)");
    if (S.element_type() == DataType::F64) onset_cpu_t<double>(S, o);
    else onset_cpu_t<float>(S, o);
    return Error::Success();
}

template <class T>
void onset_adjoint_cpu_t(const AnyBuffer& gy, const AnyBuffer& S, Result<AnyBuffer>& gS) {
    // gS is written with S's layout, from S and the per-frame gradient gy.
    cpu::onset_strength_adjoint_rows<T>(in<T>(S), in<T>(gy), dim(S, 0), dim(S, 1), dim(S, 2), out<T>(gS));
}

Error onset_adjoint_cpu(AnyBuffer gy, AnyBuffer S, Result<AnyBuffer> gS) {
    // gy has the forward result's shape, so it is checked in o's place; the result must match S
    // exactly.
    if (!is_onset_call(S, gy) || !is_like(*gS, S))
        return refuse("onset_strength_adjoint: S must be (batch, bins, frames), bins >= 1, gy (batch, frames) and the result "
                      "S's shape, "
                      "all of one float type");
    if (S.element_type() == DataType::F64) onset_adjoint_cpu_t<double>(gy, S, gS);
    else onset_adjoint_cpu_t<float>(gy, S, gS);
    return Error::Success();
}

// ---- tonvik_tonnetz, tonvik_tonnetz_adjoint ----

// A (B, 12, frames) chroma plane, and p a plane of `rows` rows per frame of
// its batch, frames and type.
bool is_tonnetz_plane(const AnyBuffer& chroma, const AnyBuffer& p, int64_t rows) {
    // The rows parameter lets this one predicate check the 6-row forward result, the 6-row gy and
    // the 12-row gradient against a chroma of (B, 12, frames).
    return rank(chroma) == 3 && dim(chroma, 1) == 12 &&
           has_dims(p, {dim(chroma, 0), rows, dim(chroma, 2)}) && is_real(chroma.element_type()) &&
           p.element_type() == chroma.element_type();
}

template <class T>
void tonnetz_cpu_t(const AnyBuffer& chroma, Result<AnyBuffer>& z) {
    // Only the row count is passed: 12 chroma values per row in and 6 out per row are fixed by the
    // shape checks.
    cpu::tonnetz_rows<T>(in<T>(chroma), frame_rows(chroma), out<T>(z));
}

Error tonnetz_cpu(AnyBuffer chroma, Result<AnyBuffer> z) {
    if (!is_tonnetz_plane(chroma, *z, 6))
        return refuse("tonnetz: chroma must be (batch, 12, frames), the result (batch, 6, frames)");
    if (chroma.element_type() == DataType::F64) tonnetz_cpu_t<double>(chroma, z);
    else tonnetz_cpu_t<float>(chroma, z);
    return Error::Success();
}

template <class T>
void tonnetz_adjoint_cpu_t(const AnyBuffer& gy, const AnyBuffer& chroma, Result<AnyBuffer>& gx) {
    cpu::tonnetz_adjoint_rows<T>(in<T>(chroma), in<T>(gy), frame_rows(chroma), out<T>(gx));
}

Error tonnetz_adjoint_cpu(AnyBuffer gy, AnyBuffer chroma, Result<AnyBuffer> gx) {
    // Two checks: gy needs 6 rows per frame, and gx needs 12, which is chroma's own shape.
    if (!is_tonnetz_plane(chroma, gy, 6) || !is_tonnetz_plane(chroma, *gx, 12))
        return refuse("tonnetz_adjoint: chroma must be (batch, 12, frames), gy (batch, 6, frames) and the result "
                      "chroma's shape, all of one float type");
    if (chroma.element_type() == DataType::F64) tonnetz_adjoint_cpu_t<double>(gy, chroma, gx);
    else tonnetz_adjoint_cpu_t<float>(gy, chroma, gx);
    return Error::Success();
}

// ---- bindings ----

template <class Bind>
auto spectral_attrs(Bind&& bind) {
    // The Attr calls must follow the order of the handlers' trailing parameters stat, fstep, p,
    // amin; the forward then appends roll.
    return std::move(bind)
        .template Attr<int64_t>("stat")
        .template Attr<double>("fstep")
        .template Attr<double>("p")
        .template Attr<double>("amin");
}

template <class Bind>
auto contrast_attrs(Bind&& bind) {
    // The attribute order matches the handlers' maxpad, amin, linear parameters.
    return std::move(bind).template Attr<int64_t>("maxpad").template Attr<double>("amin").template Attr<int64_t>(
        "linear");
}

template <class Bind>
auto rms_attrs(Bind&& bind) {
    // The attribute order matches frame_length, hop, center in rms_cpu and rms_adjoint_cpu.
    return std::move(bind).template Attr<int64_t>("frame_length").template Attr<int64_t>("hop").template Attr<int64_t>(
        "center");
}

auto bind_spectral_plane() {
    // One argument M and one result y, then the shared attributes and roll, in
    // spectral_plane_cpu's parameter order.
    return spectral_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>())
        .Attr<double>("roll")
        .To(spectral_plane_cpu);
}

auto bind_spectral_plane_adjoint() {
    // The arguments are gy then M, as in spectral_plane_adjoint_cpu; no roll is bound.
    return spectral_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>())
        .To(spectral_plane_adjoint_cpu);
}

auto bind_contrast_plane() {
    // The arguments are M, bt and bq, then the result Y.
    return contrast_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>())
        .To(contrast_plane_cpu);
}

auto bind_contrast_plane_adjoint() {
    // The arguments are gy, M, bt and bq, then the result gM.
    return contrast_attrs(
               ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>())
        .To(contrast_plane_adjoint_cpu);
}

auto bind_rms() { return rms_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>()).To(rms_cpu); }

auto bind_rms_adjoint() {
    // The arguments are x, rms and gy, then the result gx.
    return rms_attrs(ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>())
        .To(rms_adjoint_cpu);
}

// Onset strength and tonnetz take no attributes, only buffers.
auto bind_onset() { return ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>().To(onset_cpu); }

auto bind_onset_adjoint() {
    return ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>().To(onset_adjoint_cpu);
}

auto bind_tonnetz() { return ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>().To(tonnetz_cpu); }

auto bind_tonnetz_adjoint() {
    return ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>().To(tonnetz_adjoint_cpu);
}

}  // namespace

// Each exported function passes XLA's call frame to entry, instantiated with the binder of its
// target.
XLA_FFI_Error* spectral_plane_entry(XLA_FFI_CallFrame* frame) { return entry<bind_spectral_plane>(frame); }
XLA_FFI_Error* spectral_plane_adjoint_entry(XLA_FFI_CallFrame* frame) {
    return entry<bind_spectral_plane_adjoint>(frame);
}
XLA_FFI_Error* contrast_plane_entry(XLA_FFI_CallFrame* frame) { return entry<bind_contrast_plane>(frame); }
XLA_FFI_Error* contrast_plane_adjoint_entry(XLA_FFI_CallFrame* frame) {
    return entry<bind_contrast_plane_adjoint>(frame);
}
XLA_FFI_Error* rms_entry(XLA_FFI_CallFrame* frame) { return entry<bind_rms>(frame); }
XLA_FFI_Error* rms_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_rms_adjoint>(frame); }
XLA_FFI_Error* onset_strength_entry(XLA_FFI_CallFrame* frame) { return entry<bind_onset>(frame); }
XLA_FFI_Error* onset_strength_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_onset_adjoint>(frame); }
XLA_FFI_Error* tonnetz_entry(XLA_FFI_CallFrame* frame) { return entry<bind_tonnetz>(frame); }
XLA_FFI_Error* tonnetz_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_tonnetz_adjoint>(frame); }

}  // namespace tonvik::xla
