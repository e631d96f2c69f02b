// The inverse mel targets: linear planes from mel planes through a table P
// (n_bins, n_mels) given as a buffer, optionally clamped at zero, and the
// gradient with respect to the mel plane. Every plane is row-major
// (batch, rows, frames).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/xla/module/buffers.h"
#include "bindings/xla/module/entry.h"
#include "bindings/xla/module/targets.h"
#include "core/threadpool.h"
#include "cpu/inverse_mel.h"

namespace tonvik::xla {
namespace {

using ffi::AnyBuffer;
using ffi::DataType;
using ffi::Result;
using ffi::Error;

// Jobs take whole plane rows; past this many workers they only contend for
// memory bandwidth.
constexpr int kWorkerCap = 32;

// M (B, n_mels, frames), P (n_bins, n_mels) and out (B, n_bins, frames), or
// with `adjoint` out shaped like M; one float type throughout. Refused in the
// name of the forward or the adjoint.
Error validate_inverse_mel(const AnyBuffer& M, const AnyBuffer& P, const AnyBuffer& out, bool adjoint) {
    const char* op = adjoint ? "inverse_mel_scale_adjoint" : "inverse_mel_scale";
    const std::string at = std::string(op) + ": ";
    if (rank(M) != 3 || rank(P) != 2 || rank(out) != 3)
        return refuse(at + "expected rank-3 plane and rank-2 table");
    if (dim(P, 1) != dim(M, 1))
        refuse_arg(op, "P must have a column per mel band of M (" + std::to_string(dim(M, 1)) +
                                            "), got " + std::to_string(dim(P, 1)));
    const int64_t rows = adjoint ? dim(M, 1) : dim(P, 0);
    if (!has_dims(out, {dim(M, 0), rows, dim(M, 2)}))
        refuse_arg(op, "the result must have shape " + shape_text({dim(M, 0), rows, dim(M, 2)}) +
                                            ", got " + shape_text(out));
    const DataType t = M.element_type();
    if (!is_real(t) || P.element_type() != t || out.element_type() != t)
        return refuse(at + "expected matching float32 or float64 buffers");
    // The kernels index bands and bins with ints.
    if (!fits_int(dim(M, 1)) || !fits_int(dim(P, 0)))
        return refuse(at + "n_mels and n_bins must fit a 32-bit int");
    return Error::Success();
}

Error inverse_mel_cpu(AnyBuffer M, AnyBuffer P, Result<AnyBuffer> result, int64_t clamp) {
    if (Error e = validate_inverse_mel(M, P, *result, false); e.failure()) return e;
    const int64_t batch = dim(M, 0), frames = dim(M, 2);
    const int n_mels = static_cast<int>(dim(M, 1)), n_bins = static_cast<int>(dim(P, 0));
    if (M.element_type() == DataType::F64)
        cpu::inverse_mel_scale_plane_forward<double>(in<double>(M), in<double>(P), out<double>(result), batch, frames,
                                                     n_mels, n_bins, clamp != 0);
    else
        cpu::inverse_mel_scale_plane_forward<float>(in<float>(M), in<float>(P), out<float>(result), batch, frames,
                                                    n_mels, n_bins, clamp != 0);
    return Error::Success();
}

// gM[b][m] = sum over k of P[k][m] Z[b][k], rows of frames values, where Z is
// g or, with clamp, g masked to where the unclamped forward is >= 0.
template <class T>
void inverse_mel_adjoint_cpu_t(const AnyBuffer& g, const AnyBuffer& M, const AnyBuffer& P,
                               Result<AnyBuffer>& result, bool clamp) {
    const int64_t batch = dim(M, 0), frames = dim(M, 2);
    const int n_mels = static_cast<int>(dim(M, 1)), n_bins = static_cast<int>(dim(P, 0));
    const T* p = in<T>(P);
    const T* gp = in<T>(g);
    const T* z = gp;
    std::vector<T> masked;
    if (clamp && count(g) > 0) {
        // The sign of each unclamped value decides, by the forward's own
        // comparison: NaN positions pass no gradient, exact zeros pass it whole.
        masked.resize(static_cast<size_t>(count(g)));
        T* zp = masked.data();
        cpu::inverse_mel_scale_plane_forward<T>(in<T>(M), p, zp, batch, frames, n_mels, n_bins, false);
        parallel_for_dense(batch * n_bins, 1, kWorkerCap, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo * frames; i < hi * frames; ++i) zp[i] = zp[i] >= T(0) ? gp[i] : T(0);
        });
        z = zp;
    }
    T* gm = out<T>(result);
    parallel_for_dense(batch * n_mels, 1, kWorkerCap, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            const int64_t b = r / n_mels, m = r % n_mels;
            T* row = gm + r * frames;
            std::fill(row, row + frames, T(0));
            const T* zb = z + b * n_bins * frames;
            for (int64_t k = 0; k < n_bins; ++k) cpu::detail::axpy(p[k * n_mels + m], zb + k * frames, row, frames);
        }
    });
}

Error inverse_mel_adjoint_cpu(AnyBuffer g, AnyBuffer M, AnyBuffer P, Result<AnyBuffer> result, int64_t clamp) {
    if (Error e = validate_inverse_mel(M, P, *result, true); e.failure()) return e;
    if (!has_dims(g, {dim(M, 0), dim(P, 0), dim(M, 2)}) || g.element_type() != M.element_type())
        refuse_arg("inverse_mel_scale_adjoint", "g must have shape (batch, n_bins, frames) = " +
                                                    shape_text({dim(M, 0), dim(P, 0), dim(M, 2)}) +
                                                    " and M's type, got " + shape_text(g));
    if (g.element_type() == DataType::F64) inverse_mel_adjoint_cpu_t<double>(g, M, P, result, clamp != 0);
    else inverse_mel_adjoint_cpu_t<float>(g, M, P, result, clamp != 0);
    return Error::Success();
}

auto bind_inverse_mel() {
    return ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>().Attr<int64_t>("clamp").To(
        inverse_mel_cpu);
}

auto bind_inverse_mel_adjoint() {
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("clamp")
        .To(inverse_mel_adjoint_cpu);
}

}  // namespace

XLA_FFI_Error* inverse_mel_entry(XLA_FFI_CallFrame* frame) { return entry<bind_inverse_mel>(frame); }
XLA_FFI_Error* inverse_mel_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_inverse_mel_adjoint>(frame); }

}  // namespace tonvik::xla
