// The FFT, convolution and IIR targets: checks in a fixed order, then the CPU
// kernels on XLA's buffers, in place.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/xla/module/buffers.h"
#include "bindings/xla/module/entry.h"
#include "bindings/xla/module/targets.h"
#include "cpu/args.h"
#include "cpu/conv.h"
#include "cpu/conv_adjoint.h"
#include "cpu/lfilter.h"
#include "cpu_engine/drivers.h"

namespace tonvik::xla {
namespace {

using ffi::AnyBuffer;
using ffi::DataType;
using ffi::Error;
using ffi::Result;

// Callers test rank >= 1 first, since an empty dimension list has no last element.
int64_t last_dim(const AnyBuffer& x) { return x.dimensions().back(); }

// Product of all dimensions but the last.
int64_t leading_rows(const AnyBuffer& x) {
    // Rows of a (4, 3, 256) buffer: 12 rows of 256; rank 1 gives 1 row, and a zero extent gives 0
    // rows.
    const auto dims = x.dimensions();
    int64_t rows = 1;
    for (size_t i = 0; i + 1 < dims.size(); ++i) rows *= dims[i];
    return rows;
}

bool same_leading(const AnyBuffer& x, const AnyBuffer& y) {
    const auto dx = x.dimensions(), dy = y.dimensions();
    // Only the rank and the leading dimensions are compared; callers check the last dimension
    // themselves, because rfft and irfft change it.
    if (dx.size() != dy.size()) return false;
    for (size_t i = 0; i + 1 < dx.size(); ++i)
        if (dx[i] != dy[i]) return false;
    return true;
}

bool rank2(const AnyBuffer& a, const AnyBuffer& b, const AnyBuffer& y) {
    return rank(a) == 2 && rank(b) == 2 && rank(y) == 2;
}

// ---- tonvik_fft, tonvik_rfft, tonvik_irfft ----

template <class T>
void fft_cpu_t(const AnyBuffer& x, Result<AnyBuffer>& y, bool inverse) {
    using C = std::complex<T>;
    // The length narrows exactly because fft_cpu bounded it by kIntMax; both buffers are read as
    // complex T.
    cpu_engine::fft<T>(in<C>(x), out<C>(y), leading_rows(x), static_cast<int>(last_dim(x)), inverse);
}

Error fft_cpu(AnyBuffer x, Result<AnyBuffer> y, int64_t inverse) {
    // The ranks come first because last_dim and same_leading read dimensions.
    if (rank(x) == 0 || rank(*y) == 0) return refuse("fft: buffers must have rank >= 1");
    const int64_t n = last_dim(x);
    // A zero-length transform is refused along with lengths above int range.
    if (n < 1 || n > kIntMax) return refuse("fft: transform length is outside the native engine range");
    if (!same_leading(x, *y) || last_dim(*y) != n) return refuse("fft: input and output shapes must match");
    const DataType tx = x.element_type(), ty = y->element_type();
    // Both sides must carry the same complex type; C128 selects double and C64 selects float.
    if (tx != ty || (tx != DataType::C64 && tx != DataType::C128))
        return refuse("fft: expected matching complex64 or complex128 buffers");
    if (tx == DataType::C128) fft_cpu_t<double>(x, y, inverse != 0);
    else fft_cpu_t<float>(x, y, inverse != 0);
    return Error::Success();
}

template <class T>
void rfft_cpu_t(const AnyBuffer& x, Result<AnyBuffer>& y) {
    // Each of leading_rows(x) real rows of n samples yields n/2 + 1 complex bins.
    cpu_engine::rfft<T>(in<T>(x), out<std::complex<T>>(y), leading_rows(x), static_cast<int>(last_dim(x)));
}

Error rfft_cpu(AnyBuffer x, Result<AnyBuffer> y) {
    if (rank(x) == 0 || rank(*y) == 0) return refuse("rfft: buffers must have rank >= 1");
    const int64_t n = last_dim(x);
    if (n < 1 || n > kIntMax) return refuse("rfft: transform length is outside the native engine range");
    // n = 512 gives 257 bins, and n = 7 gives 4.
    if (!same_leading(x, *y) || last_dim(*y) != n / 2 + 1) return refuse("rfft: output shape must be [..., n/2+1]");
    const DataType tx = x.element_type(), ty = y->element_type();
    // Only two type pairs are accepted; any other pairing is refused before any kernel runs.
    if (tx == DataType::F64 && ty == DataType::C128) rfft_cpu_t<double>(x, y);
    else if (tx == DataType::F32 && ty == DataType::C64) rfft_cpu_t<float>(x, y);
    else return refuse("rfft: expected float32/complex64 or float64/complex128 buffers");
    return Error::Success();
}

template <class T>
void irfft_cpu_t(const AnyBuffer& x, Result<AnyBuffer>& y, int n) {
    // n is passed separately because the spectrum's width does not fix it.
    cpu_engine::irfft<T>(in<std::complex<T>>(x), out<T>(y), leading_rows(x), n);
}

// n arrives as an attribute because n = 256 and n = 257 both give 129 bins.
Error irfft_cpu(AnyBuffer x, Result<AnyBuffer> y, int64_t n) {
    if (rank(x) == 0 || rank(*y) == 0) return refuse("irfft: buffers must have rank >= 1");
    if (n < 1 || n > kIntMax) refuse_arg("irfft", "n must be in [1, 2147483647], got " + std::to_string(n));
    // For n = 256 the input must end in 129 and the output in 256.
    if (!same_leading(x, *y) || last_dim(x) != n / 2 + 1 || last_dim(*y) != n)
        return refuse("irfft: input/output shapes must be [..., n/2+1] and [..., n]");
    const DataType tx = x.element_type(), ty = y->element_type();
    // The casts are exact after the range test on n.
    if (tx == DataType::C128 && ty == DataType::F64) irfft_cpu_t<double>(x, y, static_cast<int>(n));
    else if (tx == DataType::C64 && ty == DataType::F32) irfft_cpu_t<float>(x, y, static_cast<int>(n));
    else return refuse("irfft: expected complex64/float32 or complex128/float64 buffers");
    return Error::Success();
}

// ---- tonvik_conv_direct, tonvik_conv_fft, tonvik_conv_adjoint ----

template <class T>
void conv_direct_cpu_t(const AnyBuffer& a, const AnyBuffer& b, Result<AnyBuffer>& y, int64_t start) {
    // The kernel receives both row counts, so a one-row b can serve every row of a; y is given its
    // own width dim(*y, 1).
    cpu::fir_convolve_rows<T>(in<T>(a), in<T>(b), dim(a, 0), dim(b, 0), dim(a, 1), dim(b, 1), start, dim(*y, 1),
                              out<T>(y));
}

Error conv_direct_cpu(AnyBuffer a, AnyBuffer b, Result<AnyBuffer> y, int64_t start) {
    if (!rank2(a, b, *y)) return refuse("conv_direct: buffers must be rank-2 rows");
    const int64_t rows_a = dim(a, 0), la = dim(a, 1), lb = dim(b, 1), outlen = dim(*y, 1);
    // Empty operand rows convolve to zeros, as in the other modules.
    if (dim(b, 0) != 1 && dim(b, 0) != rows_a) return refuse("conv_direct: kernel rows must be one or match the signal rows");
    if (dim(*y, 0) != rows_a) return refuse("conv_direct: the result must have a row per signal row");
    // Any window of the response: samples outside the convolution are 0.
    cpu::check_direct_window(start, outlen);
    const DataType t = a.element_type();
    // All three buffers must share one real type.
    if (t != b.element_type() || t != y->element_type() || !is_real(t))
        return refuse("conv_direct: expected matching float32 or float64 buffers");
    if (t == DataType::F64) conv_direct_cpu_t<double>(a, b, y, start);
    else conv_direct_cpu_t<float>(a, b, y, start);
    return Error::Success();
}

// The kernels of `_cpu`'s convolution: a one-row kernel's spectrum comes from
// the module's cache of spectra by value (a model calls with the same filter
// again and again), per-row kernels are transformed for the call.
template <class E>
void conv_fft_typed(const AnyBuffer& a, const AnyBuffer& b, Result<AnyBuffer>& y, int64_t nf, int64_t start) {
    // The FFT size nf and the window start go to the kernel unchanged; row counts and lengths are
    // read from the buffers.
    cpu::conv_fft_rows<E>(in<E>(a), in<E>(b), dim(a, 0), dim(b, 0), dim(a, 1), dim(b, 1), nf, start, dim(*y, 1),
                          out<E>(y));
}

// The element type shared by a, b and y when it is one of the four the
// convolution kernels take; UNKNOWN otherwise.
DataType conv_type(const AnyBuffer& a, const AnyBuffer& b, const AnyBuffer& y) {
    const DataType t = a.element_type();
    const bool known = t == DataType::F32 || t == DataType::F64 || t == DataType::C64 || t == DataType::C128;
    // A type outside the four, or any mismatch among a, b and y, yields DataType::INVALID, which
    // callers test before dispatching.
    return known && b.element_type() == t && y.element_type() == t ? t : DataType::INVALID;
}

// Runs f.template operator()<E> for the convolution element type t.
template <class F>
void with_conv_type(DataType t, F&& f) {
    // The default branch is complex<double>; callers reach it only after refusing INVALID, so C128
    // is the only value left for it.
    switch (t) {
        case DataType::F32: f.template operator()<float>(); break;
        case DataType::F64: f.template operator()<double>(); break;
        case DataType::C64: f.template operator()<std::complex<float>>(); break;
        default: f.template operator()<std::complex<double>>(); break;
    }
}

Error conv_fft_cpu(AnyBuffer a, AnyBuffer b, Result<AnyBuffer> y, int64_t nf, int64_t start) {
    // The rank test precedes the dimension reads on the next line.
    if (!rank2(a, b, *y)) return refuse("conv_fft: buffers must be rank-2 rows");
    const int64_t rows_a = dim(a, 0), la = dim(a, 1), lb = dim(b, 1), outlen = dim(*y, 1);
    // The rows and the window within nf, as `_cpu` takes them: a shorter nf
    // wraps the tail of the convolution onto its start; empty operand rows
    // convolve to zeros, as in the other modules.
    cpu::check_transform_rows("conv_fft", nf, 0, la, lb, start, outlen, "a", "b", "[start, start + outlen)");
    if (dim(b, 0) != 1 && dim(b, 0) != rows_a) return refuse("conv_fft: b rows must be one or match a rows");
    if (dim(*y, 0) != rows_a) return refuse("conv_fft: the result must have a row per row of a");
    const DataType t = conv_type(a, b, *y);
    if (t == DataType::INVALID) return refuse("conv_fft: expected matching float32/64 or complex64/128 buffers");
    // The generic lambda instantiates conv_fft_typed for whichever of the four element types t
    // names.
    with_conv_type(t, [&]<class E>() { conv_fft_typed<E>(a, b, y, nf, start); });
    return Error::Success();
}

Error conv_adjoint_cpu(AnyBuffer gy, AnyBuffer w, Result<AnyBuffer> g, int64_t nf, int64_t off, int64_t sl_start,
                       int64_t sum_rows) {
    // Rank 2 is required for gy, w and the result before their dimensions are read.
    if (!rank2(gy, w, *g)) return refuse("conv_adjoint: buffers must be rank-2 rows");
    const int64_t rows_g = dim(gy, 0), lg = dim(gy, 1), rows_w = dim(w, 0), lw = dim(w, 1), sl_len = dim(*g, 1);
    // `_cpu`'s rules for the rows and the window within nf; empty operand rows
    // correlate to zeros, as in the other modules.
    cpu::check_conv_adjoint_call(rows_g, rows_w, lg, lw, nf, off, sl_start, sl_len);
    // With sum_rows set the result is a single row; otherwise it has one row per gy row, so 8 gy
    // rows need 8 result rows, or 1.
    if (dim(*g, 0) != (sum_rows != 0 ? 1 : rows_g))
        refuse_arg("conv_adjoint", "the result must have " + std::string(sum_rows != 0 ? "one row" : "gy's rows") +
                                       ", got " + std::to_string(dim(*g, 0)));
    const DataType t = conv_type(gy, w, *g);
    if (t == DataType::INVALID) return refuse("conv_adjoint: expected matching float32/64 or complex64/128 buffers");
    with_conv_type(t, [&]<class E>() {
        const E* gp = in<E>(gy);
        const E* wp = in<E>(w);
        // For real E, real_t<E> is E itself, so conv_adjoint is chosen; complex E goes to
        // conv_cplx_adjoint instantiated with its real component type.
        if constexpr (std::is_same_v<E, cpu::real_t<E>>)
            cpu::conv_adjoint<E>(gp, wp, rows_g, rows_w, lg, lw, nf, off, sl_start, sl_len, sum_rows != 0, out<E>(g));
        else
            cpu::conv_cplx_adjoint<cpu::real_t<E>>(gp, wp, rows_g, rows_w, lg, lw, nf, off, sl_start, sl_len,
                                                   sum_rows != 0, out<E>(g));
    });
    return Error::Success();
}

// ---- tonvik_lfilter ----

// True when buf holds `rows` runs of `per_row` values (no product formed).
bool holds(const AnyBuffer& buf, int64_t rows, int64_t per_row) {
    // Dividing avoids forming rows × per_row: 4 rows of 3 need at least 12 elements (12 / 3 = 4 ≥
    // 4); a per_row of 0, as when nb is 1, always holds.
    return per_row <= 0 || rows <= 0 || static_cast<int64_t>(buf.element_count()) / per_row >= rows;
}

// yh rows come most recent first; the kernel takes every history row in time
// order, so each row is reversed into scratch.
template <class T>
void lfilter_cpu_t(const AnyBuffer& x, const AnyBuffer& b, const AnyBuffer& a, const AnyBuffer& xh,
                   const AnyBuffer& yh, Result<AnyBuffer>& y, bool hzi) {
    const int64_t rows = leading_rows(x), samples = last_dim(x);
    // These counts narrow exactly because lfilter_cpu capped both at kIntMax.
    const int nb = static_cast<int>(b.element_count()), na = static_cast<int>(a.element_count());
    // Without history, xh and yh are never read.
    if (!hzi) {
        cpu::lfilter_forward<T>(in<T>(x), in<T>(b), nb, in<T>(a), na, rows, samples, out<T>(y));
        return;
    }
    // The scratch buffer holds one row of na values per signal row, starting at zero.
    std::vector<T> past(static_cast<size_t>(rows) * static_cast<size_t>(na), T(0));
    const T* yp = in<T>(yh);
    for (int64_t i = 0; i < rows; ++i)
        for (int k = 0; k < na; ++k) past[i * na + k] = yp[i * na + na - 1 - k];
    // xh is passed as it stands; only yh is reordered.
    cpu::lfilter_forward_zi<T>(in<T>(x), in<T>(b), nb, in<T>(a), na, in<T>(xh), past.data(), rows, samples,
                               out<T>(y));
}

Error lfilter_cpu(AnyBuffer x, AnyBuffer b, AnyBuffer a, AnyBuffer /*unused*/, AnyBuffer xh, AnyBuffer yh,
                  Result<AnyBuffer> y, int64_t hzi) {
    // The rank test precedes leading_rows and last_dim, which need at least one dimension.
    if (rank(x) == 0) return refuse("lfilter: x must have rank >= 1");
    // One filter serves every row: coefficients with a batch axis (as a
    // batching transform hands them over) would be read as one long filter.
    if (rank(b) != 1 || rank(a) != 1)
        refuse_arg("lfilter", "coefficients must be 1-D, got b of rank " + std::to_string(rank(b)) + " and a of rank " +
                                  std::to_string(rank(a)));
    // x's type is the reference that every other buffer must match.
    const DataType t = x.element_type();
    if (!is_real(t)) return refuse("lfilter: x must be float32 or float64");
    // The history buffers' types are tested only when hzi is set, because only then are they read.
    if (b.element_type() != t || a.element_type() != t || y->element_type() != t ||
        (hzi != 0 && (xh.element_type() != t || yh.element_type() != t)))
        return refuse("lfilter: every buffer must have the element type of x");
    // y must match x's full dimension list, rank included.
    if (!(x.dimensions() == y->dimensions())) return refuse("lfilter: y must have the shape of x");
    const int64_t nb = static_cast<int64_t>(b.element_count()), na = static_cast<int64_t>(a.element_count());
    // This cap must come before lfilter_cpu_t narrows both counts to int.
    if (nb > kIntMax || na > kIntMax) return refuse("lfilter: coefficient counts must fit an int");
    // The feedback taps in a are checked with the matched element type before any filtering.
    if (t == DataType::F64) cpu::check_feedback_taps(in<double>(a), na);
    else cpu::check_feedback_taps(in<float>(a), na);
    const int64_t rows = leading_rows(x);
    // xh needs nb - 1 values per row, and yh na per row; with hzi unset neither size is tested.
    if (hzi != 0 && !holds(xh, rows, nb - 1)) return refuse("lfilter: xh must hold rows x (nb - 1) values");
    if (hzi != 0 && !holds(yh, rows, na)) return refuse("lfilter: yh must hold rows x na values");
    if (t == DataType::F64) lfilter_cpu_t<double>(x, b, a, xh, yh, y, hzi != 0);
    else lfilter_cpu_t<float>(x, b, a, xh, yh, y, hzi != 0);
    return Error::Success();
}

// ---- bindings ----

auto bind_fft() {
    // inverse arrives as int64; nonzero runs the inverse transform.
    return ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>().Attr<int64_t>("inverse").To(fft_cpu);
}

auto bind_rfft() { return ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>().To(rfft_cpu); }

// n is the attribute irfft_cpu checks the buffer widths against.
auto bind_irfft() { return ffi::Ffi::Bind().Arg<AnyBuffer>().Ret<AnyBuffer>().Attr<int64_t>("n").To(irfft_cpu); }

auto bind_conv_direct() {
    // start is the offset of the window that y holds within the convolution.
    return ffi::Ffi::Bind().Arg<AnyBuffer>().Arg<AnyBuffer>().Ret<AnyBuffer>().Attr<int64_t>("start").To(
        conv_direct_cpu);
}

auto bind_conv_fft() {
    // Buffers a and b, then the result, then nf and start, in conv_fft_cpu's parameter order.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("nf")
        .Attr<int64_t>("start")
        .To(conv_fft_cpu);
}

auto bind_conv_adjoint() {
    // The arguments are gy and w, then the result g, then nf, off, sl_start and sum_rows.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("nf")
        .Attr<int64_t>("off")
        .Attr<int64_t>("sl_start")
        .Attr<int64_t>("sum_rows")
        .To(conv_adjoint_cpu);
}

auto bind_lfilter() {
    // Six buffers in order: x, b, a, one not read, xh, yh; then y and hzi.
    return ffi::Ffi::Bind()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Arg<AnyBuffer>()
        .Ret<AnyBuffer>()
        .Attr<int64_t>("hzi")
        .To(lfilter_cpu);
}

}  // namespace

// Each exported function forwards XLA's call frame to entry, instantiated with its target's
// binder.
XLA_FFI_Error* fft_entry(XLA_FFI_CallFrame* frame) { return entry<bind_fft>(frame); }
XLA_FFI_Error* rfft_entry(XLA_FFI_CallFrame* frame) { return entry<bind_rfft>(frame); }
XLA_FFI_Error* irfft_entry(XLA_FFI_CallFrame* frame) { return entry<bind_irfft>(frame); }
XLA_FFI_Error* conv_direct_entry(XLA_FFI_CallFrame* frame) { return entry<bind_conv_direct>(frame); }
XLA_FFI_Error* conv_fft_entry(XLA_FFI_CallFrame* frame) { return entry<bind_conv_fft>(frame); }
XLA_FFI_Error* conv_adjoint_entry(XLA_FFI_CallFrame* frame) { return entry<bind_conv_adjoint>(frame); }
XLA_FFI_Error* lfilter_entry(XLA_FFI_CallFrame* frame) { return entry<bind_lfilter>(frame); }

}  // namespace tonvik::xla
