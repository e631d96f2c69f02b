// conv_direct_cpu, conv_fft_cpu, conv_cplx_cpu: windows of the convolution of
// (rows, samples) arrays with one kernel row or one per row, directly or
// through transforms of length nf; conv_adjoint_cpu: its gradient with
// respect to either operand.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <stdexcept>
#include <utility>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/conv.h"
#include "cpu/conv_adjoint.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// True when numpy reads the object as complex; objects it cannot convert are
// not complex (the conversion's error is cleared).
bool is_complex(py::handle obj) {
    // This tries numpy's own conversion, so lists of Python complex numbers count as complex.
    py::array arr = py::array::ensure(obj);
    if (!arr) {
        // Any pending Python error is cleared, so a failed conversion reads as "not complex" and
        // the typed path reports its own message later.
        PyErr_Clear();
        return false;
    }
    // Kind 'c' covers both complex64 and complex128.
    return arr.dtype().kind() == 'c';
}

// a and b in E, both 2-D (else `dims_text`), b with one row or one per row
// of a; converted once the call's checks have read their shapes.
template <class E>
std::pair<ArrayArg<E>, ArrayArg<E>> conv_operands(py::handle a_obj, py::handle b_obj, const char* dims_text) {
    // The ranks are checked explicitly on the next line, with the shared message.
    ArrayArg<E> a(a_obj, -1, dims_text);
    ArrayArg<E> b(b_obj, -1, dims_text);
    if (a.ndim() != 2 || b.ndim() != 2) throw std::invalid_argument(dims_text);
    // b must have one row for all of a or one per row of a. For example, a (4, 1000) takes b (1,
    // 64) or (4, 64).
    check_conv_kernel_rows(a.shape(0), b.shape(0));
    // The operands are moved out, so the caller owns them unconverted until it reads their data.
    return {std::move(a), std::move(b)};
}

template <class T>
py::object conv_direct_typed(py::handle a_obj, py::handle b_obj, long long start, long long outlen) {
    auto [a, b] = conv_operands<T>(a_obj, b_obj, "conv_direct: expected 2-D (rows, samples) arrays");
    // The sign of outlen is tested before the window check sees it.
    if (outlen < 0)
        throw std::invalid_argument("conv_direct: outlen must be non-negative, got " + std::to_string(outlen));
    check_direct_window(start, outlen);
    const long long rows_a = a.shape(0), rows_b = b.shape(0), len_a = a.shape(1), len_b = b.shape(1);
    const T* x = a.array().data();
    const T* h = b.array().data();
    // One output row per row of a, even when b has a single row.
    auto out = pooled_array<T>({rows_a, outlen});
    T* y = out.mutable_data();
    {
        py::gil_scoped_release release;
        // rows_b is passed along, so the kernel broadcasts a one-row kernel over all rows.
        fir_convolve_rows<T>(x, h, rows_a, rows_b, len_a, len_b, start, outlen, y);
    }
    return std::move(out);
}

// Precision follows a; b is converted to the same type.
py::object conv_direct_cpu(py::object a, py::object b, long long start, long long outlen) {
    if (wants_double(a)) return conv_direct_typed<double>(a, b, start, outlen);
    return conv_direct_typed<float>(a, b, start, outlen);
}

// E: float or double for conv_fft_cpu, their complex forms for conv_cplx_cpu.
template <class E>
py::object conv_fft_typed(py::handle a_obj, py::handle b_obj, long long nf, long long start, long long outlen) {
    auto [a, b] = conv_operands<E>(a_obj, b_obj, "conv: expected 2-D (rows, samples) arrays");
    if (outlen < 0) throw std::invalid_argument("conv: outlen must be non-negative, got " + std::to_string(outlen));
    const long long rows_a = a.shape(0), rows_b = b.shape(0), len_a = a.shape(1), len_b = b.shape(1);
    // nf and the window [start, start + outlen) are checked against both lengths before any data
    // is read.
    check_transform_rows("conv", nf, 0, len_a, len_b, start, outlen, "a", "b", "[start, start + outlen)");
    const E* x = a.array().data();
    const E* h = b.array().data();
    auto out = pooled_array<E>({rows_a, outlen});
    E* y = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The kernel convolves through transforms of length nf and writes only the requested
        // window.
        conv_fft_rows<E>(x, h, rows_a, rows_b, len_a, len_b, nf, start, outlen, y);
    }
    return std::move(out);
}

py::object conv_fft_cpu(py::object a, py::object b, long long nf, long long start, long long outlen) {
    if (wants_double(a)) return conv_fft_typed<double>(a, b, nf, start, outlen);
    return conv_fft_typed<float>(a, b, nf, start, outlen);
}

// Same path with complex elements; the precision is chosen by wants_double on a.
py::object conv_cplx_cpu(py::object a, py::object b, long long nf, long long start, long long outlen) {
    if (wants_double(a)) return conv_fft_typed<std::complex<double>>(a, b, nf, start, outlen);
    return conv_fft_typed<std::complex<float>>(a, b, nf, start, outlen);
}

// E may be real or complex. It returns the gradient window [sl_start, sl_start + sl_len) with
// respect to whichever operand w is paired with.
template <class E>
py::object conv_adjoint_typed(py::handle gy_obj, py::handle w_obj, long long nf, long long off, long long sl_start,
                              long long sl_len, bool sum_rows) {
    const char* const dims_text = "conv_adjoint: expected 2-D (rows, samples) arrays";
    const ArrayArg<E> gy(gy_obj, -1, dims_text);
    const ArrayArg<E> w(w_obj, -1, dims_text);
    if (gy.ndim() != 2 || w.ndim() != 2) throw std::invalid_argument(dims_text);
    if (sl_len < 0)
        throw std::invalid_argument("conv_adjoint: sl_len must be non-negative, got " + std::to_string(sl_len));
    const long long rows_gy = gy.shape(0), rows_w = w.shape(0);
    const long long len_gy = gy.shape(1), len_w = w.shape(1);
    // Row counts, lengths, nf, the offset and the slice are checked together before conversion.
    check_conv_adjoint_call(rows_gy, rows_w, len_gy, len_w, nf, off, sl_start, sl_len);
    const E* g = gy.array().data();
    const E* v = w.array().data();
    // With sum_rows the row gradients are summed into one row. For example, gy (4, n) with sl_len
    // 64 gives (1, 64) instead of (4, 64).
    auto out = pooled_array<E>({sum_rows ? 1 : rows_gy, sl_len});
    E* y = out.mutable_data();
    {
        py::gil_scoped_release release;
        // A real E equals its real_t, and a complex E sends the call to the complex kernel, which
        // is instantiated on the real component type.
        if constexpr (std::is_same_v<E, real_t<E>>)
            conv_adjoint<E>(g, v, rows_gy, rows_w, len_gy, len_w, nf, off, sl_start, sl_len, sum_rows, y);
        else
            conv_cplx_adjoint<real_t<E>>(g, v, rows_gy, rows_w, len_gy, len_w, nf, off, sl_start, sl_len, sum_rows,
                                         y);
    }
    return std::move(out);
}

py::object conv_adjoint_cpu(py::object gy, py::object w, long long nf, long long off, long long sl_start,
                            long long sl_len, bool sum_rows) {
    // Both flags come from gy; w is converted to whatever type they select.
    const bool cplx = is_complex(gy);
    const bool dbl = wants_double(gy);
    // Complex is tested before real, so a complex128 gy takes the complex<double> path.
    if (cplx && dbl) return conv_adjoint_typed<std::complex<double>>(gy, w, nf, off, sl_start, sl_len, sum_rows);
    if (cplx) return conv_adjoint_typed<std::complex<float>>(gy, w, nf, off, sl_start, sl_len, sum_rows);
    if (dbl) return conv_adjoint_typed<double>(gy, w, nf, off, sl_start, sl_len, sum_rows);
    return conv_adjoint_typed<float>(gy, w, nf, off, sl_start, sl_len, sum_rows);
}

}  // namespace

// None of the convolution arguments has a default.
void bind_conv(py::module_& m) {
    m.def("conv_direct_cpu", &conv_direct_cpu, py::arg("a"), py::arg("b"), py::arg("start"), py::arg("outlen"));
    m.def("conv_fft_cpu", &conv_fft_cpu, py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
          py::arg("outlen"));
    m.def("conv_cplx_cpu", &conv_cplx_cpu, py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
          py::arg("outlen"));
    m.def("conv_adjoint_cpu", &conv_adjoint_cpu, py::arg("gy"), py::arg("w"), py::arg("nf"), py::arg("off"),
          py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
}

}  // namespace tonvik::cpu
