#pragma once
// Helpers of the Python wrappers: dtype choice, window arguments and numpy
// outputs over host-pool memory. Call with the GIL held.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host_pool.h"
#include "cpu/args.h"
#include "cpu/window.h"

namespace tonvik::cpu {

namespace py = pybind11;

// The numpy view every wrapper reads its arrays through: C order, aligned,
// native byte order, in T; numpy copies (and casts) a caller's array that is
// not all of these, so the kernels never see a misaligned element.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// numpy's own conversion error propagates (a string array's ValueError, the
// MemoryError of a copy that cannot be allocated).
template <class T>
carray<T> to_carray(py::handle obj) {
    return carray<T>(py::reinterpret_borrow<py::object>(obj));
}

// operator.index(n) as a Python int (TypeError else).
inline py::int_ python_int(py::handle n) {
    auto v = py::reinterpret_steal<py::int_>(PyNumber_Index(n.ptr()));
    if (!v) throw py::error_already_set();
    return v;
}

// route_explain's n_fft (an int, from index_arg): its parity and its value
// clamped to int64, route_explain answering for every int, its report
// keeping the caller's own value.
inline bool odd_int(const py::int_& v) { return v.attr("__and__")(1).cast<int>() == 1; }
// route_explain's "refused" for an STFT-family n_fft outside the C int
// range: the entries take n_fft as an int, so pybind11 refuses the call with
// its TypeError of incompatible arguments before any check of theirs runs.
inline std::string n_fft_outside_int(const std::string& op) {
    return op + ": n_fft outside the 32-bit int range (the call raises TypeError: incompatible function arguments)";
}
inline int64_t saturating_int64(const py::int_& v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return overflow > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return x;
}

// An integer table as the caller gives it (contrast's band tables, chroma
// classes): any array-like, converted to an array once, whose values are read
// as whole numbers that the table's integer type holds before anything is
// cast. numpy's cast would read an edge of 2.9 as 2 and wrap 2**32 + 2 to 2.
// A float holding a whole number counts as that number, a bool as 0 or 1; an
// object array's values are read one by one the same way (Fraction and
// Decimal as floats are). A masked array is read as its data, as np.asarray
// reads it.
class IntTable {
public:
    // numpy's own error for what it cannot take as an array.
    explicit IntTable(py::handle obj) : a_(plain_array(obj)) {}

    const py::array& array() const { return a_; }

    // invalid_argument "<at><name> must be integers, got an array of dtype
    // <dtype>" unless the array holds bools, integers, floats or objects.
    void check_numbers(const std::string& at, const char* name) const;

    // The values in order, as Int (int32_t or int64_t). The first one that is
    // not a whole number in Int's range is refused: "<at><subject> is not an
    // integer" or "... is outside the int32 range" (int64), subject(index,
    // the value as Python prints it, numpy's scalars without their type)
    // naming the table and the entry.
    template <class Int>
    std::vector<Int> values(const std::string& at,
                            const std::function<std::string(py::ssize_t, const std::string&)>& subject) const;

private:
    static py::array plain_array(py::handle obj);
    py::array a_;
};

// Contrast's band tables bt (n_bands + 1 bin edges) and bq (the k of each
// band) as int32 values, read in the name of op.
struct BandTables {
    std::vector<int32_t> bt, bq;
    int n_bands = 0;
};

// The tables as the caller gives them, converted to arrays on construction:
// an entry that borrows tensors makes them first, since a conversion may run
// the caller's code.
class BandTableArgs {
public:
    BandTableArgs(py::handle bt, py::handle bq) : bt_(bt), bq_(bq) {}

    // The length of bq, once both tables hold numbers ("<op>: bt must be
    // integers, ...") and are 1-D ("<op>: band tables must be 1-D").
    py::ssize_t n_bands(const char* op) const;

    // Both tables, checked as n_bands checks them, then for n_bands + 1
    // edges ("<op>: band table must hold n_bands + 1 edges") and for whole
    // numbers in the int32 range ("<op>: bt[1] = 2.9 is not an integer").
    // Their contents against a row length are check_contrast_tables'.
    BandTables read(const char* op) const;

private:
    IntTable bt_, bq_;
};

// Chroma classes: a 1-D array of whole numbers that int64 holds. A fractional
// or NaN value is refused by name rather than truncated ("<op>: class 1.5 of
// bin 23 is not an integer").
std::vector<int64_t> chroma_class_values(py::handle obj, const char* op = "chroma");

// An array's shape as Python prints it, for refusal texts.
inline std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}
inline std::string shape_text(const py::array& a) {
    return shape_text(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
}

// The array with `ndim` dimensions; invalid_argument `what` when it has
// another count, numpy's error when it cannot be converted at all.
template <class T>
carray<T> carray_of(py::handle obj, int ndim, const char* what) {
    auto a = to_carray<T>(obj);
    if (a.ndim() != ndim) throw std::invalid_argument(what);
    return a;
}

// A caller's array whose shape the checks read before it is converted: a
// numpy array of numbers keeps its own shape, so that a call refused on its
// shape or on another argument copies nothing. Any other object (a list, an
// array of strings or objects) is converted at once: its shape is known only
// then, and a conversion that fails reports what it could not read rather
// than a shape. invalid_argument `what` for a rank other than ndim (any rank
// where ndim is negative). array() gives the values in T, converted on
// first use.
template <class T>
class ArrayArg {
public:
    ArrayArg(py::handle obj, int ndim, const char* what)
        : obj_(py::reinterpret_borrow<py::object>(obj)), what_(what) {
        const auto numbers = [](const py::array& a) {
            return std::string("biufc").find(a.dtype().kind()) != std::string::npos;
        };
        if (py::isinstance<py::array>(obj) && numbers(py::reinterpret_borrow<py::array>(obj))) {
            const auto a = py::reinterpret_borrow<py::array>(obj);
            shape_.assign(a.shape(), a.shape() + a.ndim());
        } else {
            converted_ = to_carray<T>(obj);
            has_ = true;
            shape_.assign(converted_.shape(), converted_.shape() + converted_.ndim());
        }
        if (ndim >= 0 && this->ndim() != ndim) throw std::invalid_argument(what_);
    }
    int ndim() const { return static_cast<int>(shape_.size()); }
    long long shape(int d) const { return shape_[static_cast<size_t>(d)]; }
    const std::vector<py::ssize_t>& shape() const { return shape_; }
    // The element count, as numpy counts it (1 for rank 0).
    long long size() const {
        long long n = 1;
        for (const auto e : shape_) n *= e;
        return n;
    }
    const carray<T>& array() const {
        if (!has_) {
            auto a = to_carray<T>(obj_);
            // The checks passed on this shape: an array resized since is refused.
            if (!std::equal(shape_.begin(), shape_.end(), a.shape(), a.shape() + a.ndim()))
                throw std::invalid_argument(what_);
            converted_ = std::move(a);
            has_ = true;
        }
        return converted_;
    }

private:
    py::object obj_;
    std::string what_;
    std::vector<py::ssize_t> shape_;
    mutable carray<T> converted_;
    mutable bool has_ = false;
};

// A 2-D float64 table (a filterbank) whose shape the checks read before it
// is converted, refused in the name of op. table() gives the values.
class TableArg : public ArrayArg<double> {
public:
    TableArg(py::handle obj, const char* op)
        : ArrayArg<double>(obj, -1, (std::string(op) + ": filterbank changed shape during the call").c_str()) {
        if (ndim() != 2) throw std::invalid_argument(filterbank_rank_text(op, ndim()));
    }
    const carray<double>& table() const { return array(); }
};

// True for values held in double precision or wider (float64, complex128,
// long double), whatever the byte order.
bool double_precision(const py::dtype& dt);

// True when the input selects the double kernels (double_precision of the
// dtype numpy infers). float16 raises TypeError; objects numpy cannot convert
// select float, where their conversion reports the cause.
bool wants_double(py::handle obj);

// A window name, or a 1-D array of samples (anything numpy casts to float64).
WindowSpec window_arg(py::handle obj, const char* op = nullptr);

namespace detail {

template <class T>
py::array_t<T> pooled_over(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    const int64_t count = checked_count(shape);
    if (count > 0 && static_cast<uint64_t>(count) > std::numeric_limits<uint64_t>::max() / sizeof(T))
        throw std::overflow_error("array size overflows");
    void* block = host_alloc(static_cast<size_t>(count) * sizeof(T));
    py::capsule owner;
    try {
        owner = py::capsule(block, [](void* p) { host_release(p); });
    } catch (...) {
        host_release(block);
        throw;
    }
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    if (strides.empty()) return py::array_t<T>(dims, static_cast<T*>(block), owner);
    std::vector<py::ssize_t> steps(strides.begin(), strides.end());
    return py::array_t<T>(dims, steps, static_cast<T*>(block), owner);
}

}  // namespace detail

// A new, writeable C-order array whose memory returns to the host pool when
// numpy frees it. Contents are uninitialised.
template <class T>
py::array_t<T> pooled_array(const std::vector<int64_t>& shape) {
    return detail::pooled_over<T>(shape, {});
}

// Logical shape (a, b, c) stored as [a][c][b]: for a spectrogram (batch, bins,
// frames), each frame's bins are contiguous.
template <class T>
py::array_t<T> pooled_array_fmajor(const std::vector<int64_t>& shape) {
    if (shape.size() != 3) throw std::invalid_argument("frame-major arrays have three dimensions");
    checked_count(shape);
    const int64_t e = sizeof(T);
    const int64_t frame_stride = checked_count({shape[1], e});
    const int64_t item_stride = checked_count({shape[1], shape[2], e});
    return detail::pooled_over<T>(shape, {item_stride, e, frame_stride});
}

}  // namespace tonvik::cpu
