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

std::vector<int64_t> chroma_class_values(py::handle given, const char* op) {
    // Converted once: a second conversion could run the caller's code again
    // and give other values than the ones checked.
    const py::array any = py::array::ensure(given);
    if (!any) PyErr_Clear();
    const py::handle obj = any ? py::handle(any) : given;
    const std::string at = std::string(op) + ": ";
    const auto flat = [&](const py::array& a) {
        if (a.ndim() != 1) throw std::invalid_argument(at + "classes must be a 1-D array, got shape " + shape_text(a));
    };
    // Numbers only: a string or complex array would be cast into classes.
    if (any && std::string("biuf").find(any.dtype().kind()) == std::string::npos)
        throw std::invalid_argument(at + "classes must be integers, got an array of dtype " +
                                    py::str(any.dtype()).cast<std::string>());
    if (!any || any.dtype().kind() != 'f') {
        const auto c = to_carray<int64_t>(obj);
        flat(c);
        return {c.data(), c.data() + c.size()};
    }
    const auto c = to_carray<double>(obj);
    flat(c);
    std::vector<int64_t> out(static_cast<size_t>(c.size()));
    for (py::ssize_t k = 0; k < c.size(); ++k) {
        const double v = c.data()[k];
        if (!std::isfinite(v) || v != std::floor(v))
            throw std::invalid_argument(at + "class " + number_text(v) + " of bin " + std::to_string(k) +
                                        " is not an integer");
        // Far out of range either way: the range check names it.
        out[static_cast<size_t>(k)] = static_cast<int64_t>(std::clamp(v, -0x1p62, 0x1p62));
    }
    return out;
}

}  // namespace tonvik::cpu
