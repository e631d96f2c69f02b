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

void IntTable::check_numbers(const std::string& at, const char* name) const {
    // A string or complex array would be cast into numbers.
    if (std::string("biuf").find(a_.dtype().kind()) == std::string::npos)
        throw std::invalid_argument(at + name + " must be integers, got an array of dtype " +
                                    py::str(a_.dtype()).cast<std::string>());
}

template <class Int>
std::vector<Int> IntTable::values(const std::string& at,
                                  const std::function<std::string(py::ssize_t, const std::string&)>& subject) const {
    const auto refuse = [&](py::ssize_t k, bool whole) {
        const py::object flat = a_.attr("flat");
        const std::string value = py::str(flat[py::int_(k)]);
        throw std::invalid_argument(at + subject(k, value) +
                                    (whole ? " is outside the int" + std::to_string(sizeof(Int) * 8) + " range"
                                           : " is not an integer"));
    };
    using Limits = std::numeric_limits<Int>;
    std::vector<Int> out(static_cast<size_t>(a_.size()));
    // Each kind is read in a type that holds all its values exactly.
    const char kind = a_.dtype().kind();
    if (kind == 'f') {
        // The range's ends as powers of two, which every float type holds.
        const long double end = std::ldexp(1.0L, Limits::digits);
        const auto v = to_carray<long double>(a_);
        for (py::ssize_t k = 0; k < v.size(); ++k) {
            const long double x = v.data()[k];
            if (!std::isfinite(x) || x != std::floor(x)) refuse(k, false);
            if (x < -end || x >= end) refuse(k, true);
            out[static_cast<size_t>(k)] = static_cast<Int>(x);
        }
    } else if (kind == 'u') {
        const auto v = to_carray<uint64_t>(a_);
        for (py::ssize_t k = 0; k < v.size(); ++k) {
            if (v.data()[k] > static_cast<uint64_t>(Limits::max())) refuse(k, true);
            out[static_cast<size_t>(k)] = static_cast<Int>(v.data()[k]);
        }
    } else {
        const auto v = to_carray<int64_t>(a_);
        for (py::ssize_t k = 0; k < v.size(); ++k) {
            if (v.data()[k] < Limits::min() || v.data()[k] > Limits::max()) refuse(k, true);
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
