#include "cpu/pyutil.h"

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

}  // namespace tonvik::cpu
