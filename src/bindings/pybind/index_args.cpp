// The refusal of a non-integer given for an integer argument, named: which
// argument of which function, and the value as Python prints it.
#include "bindings/pybind/index_args.h"

#include <unordered_map>
#include <vector>

namespace tonvik {

namespace py = pybind11;
using pybind11::detail::function_call;
using pybind11::detail::function_record;

namespace {

using Impl = py::handle (*)(function_call&);

// A wrapped overload: its own dispatcher, and which of its arguments are
// integers or sequences of them, read off its signature.
struct Wrapped {
    Impl impl;
    std::vector<bool> integer;
};

// Filled at import, under the GIL, and only read after.
std::unordered_map<const function_record*, Wrapped>& wrapped() {
    static auto* all = new std::unordered_map<const function_record*, Wrapped>();
    return *all;
}

// Per argument of a signature "(a: T, b: U = d) -> R": whether its type
// names an integer. Defaults may hold brackets, commas and quotes.
std::vector<bool> integer_arguments(const char* signature) {
    std::vector<bool> integer;
    if (!signature || signature[0] != '(') return integer;
    std::string param;
    int depth = 0;
    char quote = 0;
    for (const char* c = signature + 1; *c; ++c) {
        if (quote) {
            if (*c == '\\' && c[1]) param += *c++;
            else if (*c == quote) quote = 0;
        } else if (*c == '\'' || *c == '"') {
            quote = *c;
        } else if (*c == '(' || *c == '[' || *c == '{') {
            ++depth;
        } else if ((*c == ')' || *c == ']' || *c == '}') && depth > 0) {
            --depth;
        } else if ((*c == ',' || *c == ')') && depth == 0) {
            const std::string type = param.substr(0, param.find(" = "));
            integer.push_back(type.find("typing.SupportsIndex") != std::string::npos &&
                              type.find("typing.SupportsFloat") == std::string::npos);
            param.clear();
            if (*c == ')') break;
            continue;
        }
        param += *c;
    }
    return integer;
}

// The argument's name as the function's signature shows it: arg0, arg1, ...
// where the binding gave none.
std::string argument_name(const function_record& f, size_t i) {
    if (i < f.args.size() && f.args[i].name) return f.args[i].name;
    return "arg" + std::to_string(i);
}

py::handle named_impl(function_call& call) {
    const Wrapped& w = wrapped().at(&call.func);
    refused_integer = nullptr;
    const py::handle result = w.impl(call);
    // The last overload only: an earlier one's refusal leaves the next its chance.
    if (result.ptr() != PYBIND11_TRY_NEXT_OVERLOAD || !refused_integer || call.func.next) return result;
    // Arguments load in order and stop at the first refusal, so the first
    // integer argument holding the refused object, or holding it as an item,
    // is the refused one.
    for (size_t i = 0; i < call.args.size() && i < w.integer.size(); ++i) {
        const py::handle given = call.args[i];
        if (!w.integer[i]) continue;
        std::string where = argument_name(call.func, i);
        if (given.ptr() != refused_integer) {
            if (!PyList_Check(given.ptr()) && !PyTuple_Check(given.ptr())) continue;
            const auto items = py::reinterpret_borrow<py::sequence>(given);
            size_t k = 0;
            while (k < items.size() && items[k].ptr() != refused_integer) ++k;
            if (k == items.size()) continue;
            where += "[" + std::to_string(k) + "]";
        }
        throw py::type_error(integer_refusal(call.func.name, where.c_str(), py::handle(refused_integer)));
    }
    return result;
}

void wrap(py::handle fn) {
    if (!PyCFunction_Check(fn.ptr())) return;
    PyObject* self = PyCFunction_GET_SELF(fn.ptr());
    for (function_record* rec = self ? pybind11::detail::function_record_ptr_from_PyObject(self) : nullptr; rec;
         rec = rec->next) {
        if (rec->impl == &named_impl) continue;
        wrapped().emplace(rec, Wrapped{rec->impl, integer_arguments(rec->signature)});
        rec->impl = &named_impl;
    }
}

}  // namespace

std::string integer_refusal(const char* fn, const char* arg, py::handle value) {
    std::string shown;
    try {
        shown = py::repr(value).cast<std::string>();
    } catch (const py::error_already_set&) {
        shown = std::string("a ") + Py_TYPE(value.ptr())->tp_name;
    }
    return std::string(fn) + ": " + arg + " must be an integer, got " + shown;
}

py::int_ index_arg(py::handle value, const char* fn, const char* arg) {
    // An __index__ that fails refuses the value, as the calls' caster does.
    if (PyIndex_Check(value.ptr())) {
        if (auto index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()))) return index;
        PyErr_Clear();
    }
    throw py::type_error(integer_refusal(fn, arg, value));
}

void name_refused_integers(py::module_ m) {
    for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (py::isinstance<py::module_>(item.second)) {
            py::module_ sub = py::reinterpret_borrow<py::module_>(item.second);
            // Only the submodules defined here (def_submodule names them under m).
            if (py::str(sub.attr("__name__")).cast<std::string>().rfind(
                    py::str(m.attr("__name__")).cast<std::string>() + ".", 0) == 0)
                name_refused_integers(sub);
            continue;
        }
        wrap(item.second);
    }
}

}  // namespace tonvik
