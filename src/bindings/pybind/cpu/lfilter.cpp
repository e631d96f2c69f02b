// lfilter_cpu: IIR filtering of (rows, samples) arrays from rest or from
// input and output history; pinv_fat and companion_pack: the dense helpers of
// block-wise filtering, computed in double on the calling thread.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/companion.h"
#include "cpu/lfilter.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// True when an array of `size` values holds `rows` runs of `per_row` values
// (no product formed).
bool holds(long long size, long long rows, long long per_row) {
    // Compares by division, so the product rows*per_row is never formed and cannot overflow. A
    // non-positive per_row or rows needs nothing. Example: size 7, rows 3, per_row 2 gives 7/2 = 3
    // >= 3, so true; size 5 gives 2 < 3, so false. Extra values beyond what is needed are
    // accepted.
    return per_row <= 0 || rows <= 0 || size / per_row >= rows;
}

template <class T>
py::object lfilter_typed(py::handle x_obj, py::handle b_obj, py::handle a_obj, py::handle xh_obj,
                         py::handle yh_obj) {
    // x is accepted at any rank. Its rank is tested only after b and a are converted, using the
    // same message.
    const ArrayArg<T> x(x_obj, -1, "lfilter: expected a 2-D (rows, samples) array");
    const auto b = to_carray<T>(b_obj);
    const auto a = to_carray<T>(a_obj);
    if (x.ndim() != 2) throw std::invalid_argument("lfilter: expected a 2-D (rows, samples) array");
    if (b.ndim() != 1 || a.ndim() != 1) throw std::invalid_argument("lfilter: coefficients must be 1-D");
    const long long rows = x.shape(0), samples = x.shape(1);
    // The coefficient counts are narrowed to int for the kernels.
    const int nb = static_cast<int>(b.shape(0)), na = static_cast<int>(a.shape(0));
    // The feedback taps are checked on a's values before any history is looked at.
    check_feedback_taps(a.data(), na);

    // The kernel reads whole history rows without knowing their length.
    const bool history = !xh_obj.is_none();
    // History is signalled by xh alone. yh is read only when xh is given, so a yh without an xh
    // goes unused, and the call takes the from-rest path.
    const bool has_yh = history && !yh_obj.is_none();
    std::optional<ArrayArg<T>> xh, yh;
    if (history) {
        xh.emplace(xh_obj, -1, "lfilter: xh must hold rows x (nb - 1) values");
        if (has_yh) yh.emplace(yh_obj, -1, "lfilter: yh must hold rows x na values");
        // xh must hold rows*(nb-1) values. With nb = 1, per_row is 0 and any xh passes.
        if (!holds(xh->size(), rows, nb - 1LL))
            throw std::invalid_argument("lfilter: xh must hold rows x (nb - 1) values");
        // With na > 0, yh is required and must hold rows*na values. With na = 0, no yh is needed.
        if (na > 0 && (!has_yh || !holds(yh->size(), rows, na)))
            throw std::invalid_argument("lfilter: yh must hold rows x na values");
    }

    const T* xp = x.array().data();
    const T* xhp = history ? xh->array().data() : nullptr;
    const T* yhp = has_yh ? yh->array().data() : nullptr;
    auto out = pooled_array<T>({rows, samples});
    const T* bp = b.data();
    const T* ap = a.data();
    T* y = out.mutable_data();
    {
        py::gil_scoped_release release;
        if (history) lfilter_forward_zi<T>(xp, bp, nb, ap, na, xhp, yhp, rows, samples, y);
        else lfilter_forward<T>(xp, bp, nb, ap, na, rows, samples, y);
    }
    return out;
}

py::object lfilter_cpu(py::object x, py::object b, py::object a, py::object xh, py::object yh) {
    if (wants_double(x)) return lfilter_typed<double>(x, b, a, xh, yh);
    return lfilter_typed<float>(x, b, a, xh, yh);
}

template <class T>
py::object pinv_fat_t(const py::array& given) {
    const char* const rank_msg = "pinv_fat: expected a 2-D matrix";
    carray<T> B;
    // Only py::error_already_set raised during conversion is turned into the rank message. The
    // rows-above-cols invalid_argument passes through unchanged.
    try {
        // The shape before numpy copies or casts the matrix.
        const ArrayArg<T> arg(given, 2, rank_msg);
        if (arg.shape(1) < arg.shape(0)) throw std::invalid_argument("pinv_fat: expected rows <= cols (short-fat)");
        B = arg.array();
    } catch (py::error_already_set&) {
        throw std::invalid_argument(rank_msg);
    }
    const py::ssize_t m = B.shape(0), n = B.shape(1);
    py::array_t<T> X({n, m});
    // Without rows there is nothing to solve, however many columns.
    if (m > 0 && !pinv_fat<T>(B.data(), static_cast<int>(m), static_cast<int>(n), X.mutable_data()))
        return py::none();
    return X;
}

py::object pinv_fat_py(py::object B) {
    const py::array arr(B);  // numpy's own conversion error propagates
    // A complex dtype goes to the complex-double instantiation; every other kind is converted to
    // double.
    if (arr.dtype().kind() == 'c') return pinv_fat_t<std::complex<double>>(arr);
    return pinv_fat_t<double>(arr);
}

py::object companion_pack_py(py::object b_obj, py::object a_obj, int seq, int levels) {
    carray<double> b, a;
    // Conversion failures of either coefficient array are reported as the same 1-D message as a
    // wrong rank.
    try {
        b = to_carray<double>(b_obj);
        a = to_carray<double>(a_obj);
    } catch (py::error_already_set&) {
        throw std::invalid_argument("companion_pack: coefficients must be 1-D");
    }
    if (b.ndim() != 1 || a.ndim() != 1) throw std::invalid_argument("companion_pack: coefficients must be 1-D");
    // seq and levels are passed to companion_pack as given. The packed vector is copied into a new
    // 1-D double array.
    const std::vector<double> packed = companion_pack(b.data(), static_cast<int>(b.shape(0)), a.data(),
                                                      static_cast<int>(a.shape(0)), seq, levels);
    py::array_t<double> out(static_cast<py::ssize_t>(packed.size()));
    std::copy(packed.begin(), packed.end(), out.mutable_data());
    return out;
}

}  // namespace

void bind_lfilter(py::module_& m) {
    m.def("pinv_fat", &pinv_fat_py, py::arg("B"));
    m.def("companion_pack", &companion_pack_py, py::arg("b"), py::arg("a"), py::arg("seq"), py::arg("levels"));
    // xh and yh default to None, which selects lfilter_forward from rest.
    m.def("lfilter_cpu", &lfilter_cpu, py::arg("x"), py::arg("b"), py::arg("a"), py::arg("xh") = py::none(),
          py::arg("yh") = py::none());
}

}  // namespace tonvik::cpu
