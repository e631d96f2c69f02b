// The convolution entries: numpy rows convolved through the GPU, and DLPack
// tensors convolved where they lie, with the correlation that serves as
// their adjoint.
#include <complex>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/conv.h"
#include "cpu/conv_adjoint.h"
#include "cpu/pyutil.h"
#include "metal/fft/conv.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

using cfloat = std::complex<float>;

std::string num(int64_t v) { return std::to_string(v); }

// The limits of the FFT forms and the adjoint: rows of len_x samples enter
// zero rows of nf at offset, kernel rows of len_k at 0, and a window of
// outlen samples at start is read out of nf; past them the staging and the
// slice would reach outside their rows. The kernel rows are refused as _cpu
// refuses them.
void check_conv(int64_t rows_a, int64_t rows_b, int64_t len_a, int64_t len_b, int64_t nf, int64_t start,
                int64_t outlen) {
    // The offset argument is 0 here, so the rows of a and of b both sit at the start of their
    // nf-sample rows; only the adjoint takes a non-zero offset.
    cpu::check_transform_rows("conv", nf, 0, len_a, len_b, start, outlen, "a", "b", "[start, start + outlen)");
    // A negative outlen would turn huge once cast to uint64_t in the byte counts of staged, so it
    // is refused before any buffer is sized.
    if (outlen < 0) throw std::invalid_argument("conv: outlen must be non-negative, got " + num(outlen));
    cpu::check_conv_kernel_rows(rows_a, rows_b);
}

// The direct form has no nf, so the operand lengths are not checked here: only the output window
// and the kernel row count.
void check_direct(int64_t rows_a, int64_t rows_b, int64_t start, int64_t outlen) {
    if (outlen < 0) throw std::invalid_argument("conv_direct: outlen must be non-negative, got " + num(outlen));
    cpu::check_direct_window(start, outlen);
    cpu::check_conv_kernel_rows(rows_a, rows_b);
}

// Staged forms: a and b copied into shared buffers, y copied out.
template <class E, class Check, class Encode>
py::array staged(const py::object& a_obj, const py::object& b_obj, int64_t outlen, const char* dims, Check check,
                 Encode encode) {
    require_device();
    // Sizes first: numpy would copy a non-contiguous or other-typed operand.
    const auto sa = given_shape(a_obj), sb = given_shape(b_obj);
    // When either operand is not 2-D this early check is skipped, and the dims error at the ndim
    // test reports it after staging.
    if (sa.size() == 2 && sb.size() == 2) check(sa[0], sb[0], sa[1], sb[1]);
    const auto a = staged_array<E>(a_obj);
    const auto b = staged_array<E>(b_obj);
    if (a.ndim() != 2 || b.ndim() != 2) throw std::invalid_argument(dims);
    const int64_t rows_a = a.shape(0), rows_b = b.shape(0), len_a = a.shape(1), len_b = b.shape(1);
    // Checked again on the staged arrays, because their shapes, not the given ones, size the
    // buffers and the kernel launch.
    check(rows_a, rows_b, len_a, len_b);
    // The result is made before the empty test, so zero rows or a zero outlen still return a
    // (rows_a, outlen) array without touching the device.
    auto result = cpu::pooled_array<E>({rows_a, outlen});
    if (rows_a == 0 || outlen == 0) return result;
    // The raw pointers from hold stay valid only while bufs lives, so the read back from my must
    // happen inside this function.
    PoolBuffers bufs;
    // The byte count is multiplied in uint64_t, for example 4 rows of 1000 float samples give
    // 16000 bytes.
    MTL::Buffer* ma = bufs.hold(shared_buffer(a.data(), uint64_t(rows_a) * len_a * sizeof(E)));
    MTL::Buffer* mb = bufs.hold(shared_buffer(b.data(), uint64_t(rows_b) * len_b * sizeof(E)));
    const uint64_t bytes = uint64_t(rows_a) * outlen * sizeof(E);
    // A null source gives an output buffer of bytes with no contents copied in.
    MTL::Buffer* my = bufs.hold(shared_buffer(nullptr, bytes));
    // Every view starts at offset 0, since each staged operand has a buffer of its own.
    encode(BufView{ma, 0}, BufView{mb, 0}, BufView{my, 0}, rows_a, rows_b, len_a, len_b);
    std::memcpy(result.mutable_data(), my->contents(), bytes);
    return result;
}

template <class E>
py::array conv_staged(const py::object& a, const py::object& b, long long nf, long long start, long long outlen) {
    // For cfloat this is true and for float false; it is passed on to conv_encode as the complex
    // flag.
    constexpr bool complex = !std::is_same_v<E, float>;
    return staged<E>(
        a, b, outlen, "conv: expected 2-D (rows, samples) arrays",
        [&](int64_t ra, int64_t rb, int64_t la, int64_t lb) { check_conv(ra, rb, la, lb, nf, start, outlen); },
        [&](BufView va, BufView vb, BufView vy, int64_t ra, int64_t rb, int64_t la, int64_t lb) {
            // The last argument is false on this staged path, while the resident entries below
            // pass true.
            conv_encode(va, vb, vy, ra, rb, la, lb, nf, start, outlen, complex, false);
        });
}

// A resident operand beside the one that sets the type: the same element
// type, extents that fit its buffer from its offset.
void require_like(const DlView& v, const DlView& like, const char* what) {
    // The type check compares both the DLPack type code and the bit width, so float32 and
    // complex64 differ even where only one of the two fields would.
    if (v.code != like.code || v.bits != like.bits)
        throw std::invalid_argument(std::string(what) + " (" + type_text(like.code, like.bits) + "), got " +
                                    type_text(v.code, v.bits));
    // The operand must hold shape[0] × shape[1] elements of bits/8 bytes from its offset, e.g. a
    // (3, 100) complex64 operand needs 2400 bytes.
    require_elements(v.buf(), count_of(v.shape[0], v.shape[1]), v.bits / 8);
}



}  // namespace

py::array conv_fft_np(const py::object& a, const py::object& b, long long nf, long long start, long long outlen) {
    return conv_staged<float>(a, b, nf, start, outlen);
}

py::array conv_cplx_np(const py::object& a, const py::object& b, long long nf, long long start, long long outlen) {
    return conv_staged<cfloat>(a, b, nf, start, outlen);
}

// The direct form has only a float path; its staged entry takes no nf.
py::array conv_direct_np(const py::object& a, const py::object& b, long long start, long long outlen) {
    return staged<float>(
        a, b, outlen, "conv_direct: expected 2-D (rows, samples) arrays",
        [&](int64_t ra, int64_t rb, int64_t, int64_t) { check_direct(ra, rb, start, outlen); },
        [&](BufView va, BufView vb, BufView vy, int64_t ra, int64_t rb, int64_t la, int64_t lb) {
            // The two false flags are half precision off, since staged operands are float here,
            // and the staged, non-resident call.
            conv_direct_encode(va, vb, vy, ra, rb, la, lb, start, outlen, false, false);
        });
}

void conv_resident_impl(const py::object& a_cap, const py::object& b_cap, const py::object& y_cap, long long nf,
                        long long start, long long outlen, bool complex) {
    require_device();
    // a's DLPack type decides the element type; b is matched to it by require_like and y by
    // require_output.
    const DlView a = dl_borrow(a_cap, "conv: a"), b = dl_borrow(b_cap, "conv: b"), y = dl_borrow(y_cap, "conv: y");
    if (complex && (a.code != kDLComplex || a.bits != 64))
        throw std::invalid_argument("conv: a must be complex64");
    if (!complex && (a.code != kDLFloat || a.bits != 32)) throw std::invalid_argument("conv: a must be float32");
    if (a.ndim != 2 || b.ndim != 2) throw std::invalid_argument("conv: expected 2-D (rows, samples) arrays");
    // The shapes are checked before any buffer extent, so a shape error is reported ahead of a
    // size error.
    check_conv(a.shape[0], b.shape[0], a.shape[1], b.shape[1], nf, start, outlen);
    require_elements(a.buf(), count_of(a.shape[0], a.shape[1]), a.bits / 8);
    require_like(b, a, "conv: b must have a's element type");
    require_output(y, a.code, a.bits, {a.shape[0], outlen}, "conv: y");
    // y may not share memory with a or b, as it is written while they are read.
    refuse_overlap("conv", {{"y", y}}, {{"a", a}, {"b", b}});
    // The last argument, true, marks the resident call.
    conv_encode(a.buf(), b.buf(), y.buf(), a.shape[0], b.shape[0], a.shape[1], b.shape[1], nf, start, outlen,
                complex, true);
}

void conv_fft_resident(const py::object& a_cap, const py::object& b_cap, const py::object& y_cap, long long nf,
                       long long start, long long outlen) {
    conv_resident_impl(a_cap, b_cap, y_cap, nf, start, outlen, false);
}

void conv_cplx_resident(const py::object& a_cap, const py::object& b_cap, const py::object& y_cap, long long nf,
                        long long start, long long outlen) {
    conv_resident_impl(a_cap, b_cap, y_cap, nf, start, outlen, true);
}

void conv_direct_resident(const py::object& a_cap, const py::object& b_cap, const py::object& y_cap,
                          long long start, long long outlen) {
    require_device();
    const DlView a = dl_borrow(a_cap, "conv_direct: a"), b = dl_borrow(b_cap, "conv_direct: b"),
                 y = dl_borrow(y_cap, "conv_direct: y");
    // Unlike the FFT forms, the direct form also accepts float16.
    if (a.code != kDLFloat || (a.bits != 32 && a.bits != 16))
        throw std::invalid_argument("conv_direct: a must be float32 or float16");
    if (a.ndim != 2 || b.ndim != 2) throw std::invalid_argument("conv_direct: expected 2-D (rows, samples) arrays");
    check_direct(a.shape[0], b.shape[0], start, outlen);
    require_elements(a.buf(), count_of(a.shape[0], a.shape[1]), a.bits / 8);
    require_like(b, a, "conv_direct: b must have a's element type");
    require_output(y, a.code, a.bits, {a.shape[0], outlen}, "conv_direct: y");
    refuse_overlap("conv_direct", {{"y", y}}, {{"a", a}, {"b", b}});
    // A 16-bit a selects the half-precision kernel; b and y were already held to the same width.
    conv_direct_encode(a.buf(), b.buf(), y.buf(), a.shape[0], b.shape[0], a.shape[1], b.shape[1], start, outlen,
                       a.bits == 16, true);
}

void conv_adjoint_resident(const py::object& gy_cap, const py::object& w_cap, const py::object& out_cap,
                           long long nf, long long off, long long sl_start, long long sl_len, bool sum_rows) {
    require_device();
    const DlView gy = dl_borrow(gy_cap, "conv_adjoint: gy"), w = dl_borrow(w_cap, "conv_adjoint: w"),
                 out = dl_borrow(out_cap, "conv_adjoint: out");
    // The form is read from gy's type rather than passed in: complex64 selects the complex path
    // and float32 the real one.
    const bool complex = gy.code == kDLComplex && gy.bits == 64;
    if (!complex && !(gy.code == kDLFloat && gy.bits == 32))
        throw std::invalid_argument("conv_adjoint: gy must be float32 or complex64");
    if (gy.ndim != 2 || w.ndim != 2) throw std::invalid_argument("conv_adjoint: expected 2-D (rows, samples) arrays");
    const int64_t rows_gy = gy.shape[0];
    // The shape checks run before the negative sl_len test, so their message comes first when both
    // fail.
    cpu::check_conv_adjoint_call(rows_gy, w.shape[0], gy.shape[1], w.shape[1], nf, off, sl_start, sl_len);
    if (sl_len < 0) throw std::invalid_argument("conv_adjoint: sl_len must be non-negative, got " + num(sl_len));
    require_elements(gy.buf(), count_of(rows_gy, gy.shape[1]), gy.bits / 8);
    require_like(w, gy, "conv_adjoint: w must have gy's element type");
    // With sum_rows the rows are summed into one, e.g. 8 gy rows and sl_len 512 need an out of (1,
    // 512); without it (8, 512).
    require_output(out, gy.code, gy.bits, {sum_rows ? 1 : rows_gy, sl_len}, "conv_adjoint: out");
    refuse_overlap("conv_adjoint", {{"out", out}}, {{"gy", gy}, {"w", w}});
    conv_adjoint_encode(gy.buf(), w.buf(), out.buf(), rows_gy, w.shape[0], gy.shape[1], w.shape[1], nf, off,
                        sl_start, sl_len, sum_rows, complex, true);
}

// The staged entries take numpy arrays and return a new array, while the resident ones take DLPack
// capsules and write into y or out.
void bind_conv(py::module_& m) {
    m.def("conv_fft_staged", &conv_fft_np, py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
          py::arg("outlen"));
    m.def("conv_fft_resident", &conv_fft_resident, py::arg("a_cap"), py::arg("b_cap"), py::arg("y_cap"),
          py::arg("nf"), py::arg("start"), py::arg("outlen"));
    m.def("conv_cplx_resident", &conv_cplx_resident, py::arg("a_cap"), py::arg("b_cap"), py::arg("y_cap"),
          py::arg("nf"), py::arg("start"), py::arg("outlen"));
    m.def("conv_cplx_staged", &conv_cplx_np, py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
          py::arg("outlen"));
    m.def("conv_direct_staged", &conv_direct_np, py::arg("a"), py::arg("b"), py::arg("start"), py::arg("outlen"));
    m.def("conv_direct_resident", &conv_direct_resident, py::arg("a_cap"), py::arg("b_cap"), py::arg("y_cap"),
          py::arg("start"), py::arg("outlen"));
    m.def("conv_adjoint_resident", &conv_adjoint_resident, py::arg("gy_cap"), py::arg("w_cap"), py::arg("out_cap"),
          py::arg("nf"), py::arg("off"), py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
}

}  // namespace tonvik::metal
