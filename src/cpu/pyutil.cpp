#include "cpu/pyutil.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "cpu/args.h"

namespace tonvik::cpu {

bool double_precision(const py::dtype& dt) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    return (kind == 'f' && size >= 8) || (kind == 'c' && size >= 16);
}

bool wants_double(py::handle obj) {
    py::array arr = py::array::ensure(obj);
    if (!arr) {
        PyErr_Clear();
        return false;
    }
    const py::dtype dt = arr.dtype();
    if (dt.kind() == 'f' && dt.itemsize() == 2)
        throw py::type_error("float16 input is not supported here; cast to float32");
    return double_precision(dt);
}

WindowSpec window_arg(py::handle obj, const char* op) {
    if (py::isinstance<py::str>(obj)) return {parse_window(obj.cast<std::string>(), op), {}};
    auto arr = carray<double>::ensure(obj);
    if (!arr) PyErr_Clear();
    if (!arr || arr.ndim() != 1) throw std::invalid_argument(op_text(op, "window must be a name or a 1-D float array"));
    const double* p = arr.data();
    return {0, std::vector<double>(p, p + arr.shape(0))};
}

py::array IntTable::plain_array(py::handle obj) {
    // numpy's conversion as np.asarray makes it: an ndarray subclass (a
    // masked array) is viewed as its plain data, which is what is checked and
    // named.
    auto* a = py::detail::npy_api::get().PyArray_FromAny_(obj.ptr(), nullptr, 0, 0,
                                                          py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(a);
}

void IntTable::check_numbers(const std::string& at, const char* name) const {
    // A string or complex array would be cast into numbers; an object
    // array's values are each read by values().
    if (std::string("biufO").find(a_.dtype().kind()) == std::string::npos)
        throw std::invalid_argument(at + name + " must be integers, got an array of dtype " +
                                    py::str(a_.dtype()).cast<std::string>());
}

namespace {

// Why a value is refused, or that it is read.
enum class Read { whole, not_integer, outside };

template <class Int>
Read from_float(long double x, Int& out) {
    // The range's ends as powers of two, which every float type holds.
    const long double end = std::ldexp(1.0L, std::numeric_limits<Int>::digits);
    if (!std::isfinite(x) || x != std::floor(x)) return Read::not_integer;
    if (x < -end || x >= end) return Read::outside;
    out = static_cast<Int>(x);
    return Read::whole;
}

template <class Int>
Read from_int(const py::int_& v, Int& out) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max()) return Read::outside;
    out = static_cast<Int>(x);
    return Read::whole;
}

// The values of an object array: whatever holds a whole number, as the
// numeric dtypes are read. Integers (Python's, numpy's, anything with
// __index__) and bools as themselves, floats when whole, and the exact
// numbers Fraction and Decimal when they hold a whole number.
class ObjectValues {
public:
    ObjectValues() {
        const auto np = py::module_::import("numpy");
        bool_ = np.attr("bool_");
        floating_ = np.attr("floating");
        rational_ = py::module_::import("numbers").attr("Rational");
        decimal_ = py::module_::import("decimal").attr("Decimal");
    }

    template <class Int>
    Read read(py::handle x, Int& out) const {
        if (py::isinstance(x, bool_)) {
            out = PyObject_IsTrue(x.ptr()) == 1 ? 1 : 0;
            return Read::whole;
        }
        if (PyIndex_Check(x.ptr())) {
            // An __index__ that fails makes no integer of the value.
            auto index = py::reinterpret_steal<py::int_>(PyNumber_Index(x.ptr()));
            if (!index) {
                PyErr_Clear();
                return Read::not_integer;
            }
            return from_int<Int>(index, out);
        }
        if (PyFloat_Check(x.ptr()) || py::isinstance(x, floating_))
            return from_float<Int>(to_carray<long double>(x).data()[0], out);
        if (py::isinstance(x, rational_)) {
            if (!python_int(x.attr("denominator")).equal(py::int_(1))) return Read::not_integer;
            return from_int<Int>(python_int(x.attr("numerator")), out);
        }
        if (py::isinstance(x, decimal_)) {
            if (!x.attr("is_finite")().cast<bool>() || !x.equal(x.attr("to_integral_value")()))
                return Read::not_integer;
            // Compared before int() is taken: a Decimal of a vast exponent
            // would make an int of as many digits.
            if (x < decimal_(std::numeric_limits<Int>::min()) || x > decimal_(std::numeric_limits<Int>::max()))
                return Read::outside;
            return from_int<Int>(python_int(x.attr("__int__")()), out);
        }
        return Read::not_integer;
    }

private:
    py::object bool_, floating_, rational_, decimal_;
};

// A value as the caller wrote it: numpy's scalars as numpy prints them (2.9,
// not np.float64(2.9)), other objects by repr ('a', None, Fraction(7, 2)).
std::string value_text(py::handle x) {
    const auto np = py::module_::import("numpy");
    if (py::isinstance(x, np.attr("character"))) return py::repr(x.attr("item")());
    if (py::isinstance(x, np.attr("generic"))) return py::str(x);
    try {
        return py::repr(x);
    } catch (py::error_already_set&) {
        // An int past Python's digit limit for str, or a repr that fails.
        if (!PyLong_Check(x.ptr())) throw;
        return "<an int of " + py::str(x.attr("bit_length")()).cast<std::string>() + " bits>";
    }
}

}  // namespace

template <class Int>
std::vector<Int> IntTable::values(const std::string& at,
                                  const std::function<std::string(py::ssize_t, const std::string&)>& subject) const {
    const auto refuse = [&](py::ssize_t k, py::handle value, Read why) {
        throw std::invalid_argument(at + subject(k, value_text(value)) +
                                    (why == Read::outside
                                         ? " is outside the int" + std::to_string(sizeof(Int) * 8) + " range"
                                         : " is not an integer"));
    };
    const auto entry = [&](py::ssize_t k) { return py::object(a_.attr("flat")[py::int_(k)]); };
    std::vector<Int> out(static_cast<size_t>(a_.size()));
    // Each kind is read in a type that holds all its values exactly.
    const char kind = a_.dtype().kind();
    if (kind == 'O') {
        const ObjectValues objects;
        py::ssize_t k = 0;
        for (const py::handle x : a_.attr("flat")) {
            const Read r = objects.read<Int>(x, out[static_cast<size_t>(k)]);
            if (r != Read::whole) refuse(k, x, r);
            ++k;
        }
    } else if (kind == 'f') {
        const auto v = to_carray<long double>(a_);
        for (py::ssize_t k = 0; k < v.size(); ++k) {
            const Read r = from_float<Int>(v.data()[k], out[static_cast<size_t>(k)]);
            if (r != Read::whole) refuse(k, entry(k), r);
        }
    } else if (kind == 'u') {
        const auto v = to_carray<uint64_t>(a_);
        for (py::ssize_t k = 0; k < v.size(); ++k) {
            if (v.data()[k] > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
                refuse(k, entry(k), Read::outside);
            out[static_cast<size_t>(k)] = static_cast<Int>(v.data()[k]);
        }
    } else {
        const auto v = to_carray<int64_t>(a_);
        for (py::ssize_t k = 0; k < v.size(); ++k) {
            if (v.data()[k] < std::numeric_limits<Int>::min() || v.data()[k] > std::numeric_limits<Int>::max())
                refuse(k, entry(k), Read::outside);
            out[static_cast<size_t>(k)] = static_cast<Int>(v.data()[k]);
        }
    }
    return out;
}

template std::vector<int32_t> IntTable::values<int32_t>(
    const std::string&, const std::function<std::string(py::ssize_t, const std::string&)>&) const;
template std::vector<int64_t> IntTable::values<int64_t>(
    const std::string&, const std::function<std::string(py::ssize_t, const std::string&)>&) const;

py::ssize_t BandTableArgs::n_bands(const char* op) const {
    const std::string at = std::string(op) + ": ";
    bt_.check_numbers(at, "bt");
    bq_.check_numbers(at, "bq");
    if (bt_.array().ndim() != 1 || bq_.array().ndim() != 1)
        throw std::invalid_argument(at + "band tables must be 1-D");
    return bq_.array().shape(0);
}

BandTables BandTableArgs::read(const char* op) const {
    const std::string at = std::string(op) + ": ";
    const py::ssize_t n = n_bands(op);
    if (bt_.array().shape(0) != n + 1) throw std::invalid_argument(at + "band table must hold n_bands + 1 edges");
    if (n > std::numeric_limits<int32_t>::max() - 1) throw std::invalid_argument(at + "too many bands");
    const auto entry = [](const char* name) {
        return [name](py::ssize_t k, const std::string& v) {
            return std::string(name) + "[" + std::to_string(k) + "] = " + v;
        };
    };
    return {bt_.values<int32_t>(at, entry("bt")), bq_.values<int32_t>(at, entry("bq")), static_cast<int>(n)};
}

std::vector<int64_t> chroma_class_values(py::handle given, const char* op) {
    // Converted once: a second conversion could run the caller's code again
    // and give other values than the ones checked.
    const IntTable table(given);
    const std::string at = std::string(op) + ": ";
    table.check_numbers(at, "classes");
    if (table.array().ndim() != 1)
        throw std::invalid_argument(at + "classes must be a 1-D array, got shape " + shape_text(table.array()));
    return table.values<int64_t>(
        at, [](py::ssize_t k, const std::string& v) { return "class " + v + " of bin " + std::to_string(k); });
}

}  // namespace tonvik::cpu
