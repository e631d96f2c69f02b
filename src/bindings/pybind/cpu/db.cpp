// db_cpu, db_adjoint_cpu, db_inv_cpu: decibels of (items, n) arrays with an
// optional per-row top-dB floor, the floor's gradient, and back to linear.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/db.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// Converts S to a 2-D array of T, validates the scalars and fills a new (items, n) array of
// decibels; the dispatchers below choose T.
template <class T>
py::object db_typed(const py::object& s_obj, double mul, double amin, double cref, double topdb, bool hastop) {
    // Anything that does not convert to a 2-D (items, n) view is rejected with this message.
    const ArrayArg<T> S(s_obj, 2, "db: expected a 2-D (items, n) view");
    // The last argument tells the check whether it is working in single precision, so the scalar
    // limits can depend on T.
    check_db_args("db", mul, amin, &cref, topdb, hastop, sizeof(T) == 4);
    const long long items = S.shape(0), n = S.shape(1);
    const T* src = S.array().data();
    // The result is allocated while the GIL is still held, because building a numpy array needs
    // it.
    auto out = pooled_array<T>({items, n});
    T* dst = out.mutable_data();
    {
        // The kernel touches only raw pointers, and S and out outlive this block, so no Python
        // object is used without the GIL.
        py::gil_scoped_release release;
        // The scalars are narrowed to T only after they have been checked, so a float run computes
        // with the float-rounded values.
        db_forward<T>(src, dst, items, n, static_cast<T>(mul), static_cast<T>(amin), static_cast<T>(cref),
                      static_cast<T>(topdb), hastop);
    }
    return std::move(out);
}

template <class T>
py::object db_adjoint_typed(const py::object& s_obj, const py::object& g_obj, double mul, double amin, double topdb,
                            bool hastop) {
    const char* const shape_msg = "db_adjoint: S and g must be 2-D (items, n) arrays of one shape";
    // Neither conversion fixes the rank; the combined check below rejects a wrong rank or a shape
    // mismatch with the same message.
    const ArrayArg<T> S(s_obj, -1, shape_msg);
    const ArrayArg<T> g(g_obj, -1, shape_msg);
    // The adjoint takes no cref, so the reference pointer is null and is not checked.
    check_db_args("db_adjoint", mul, amin, nullptr, topdb, hastop, sizeof(T) == 4);
    // S and g must match in both axes, e.g. S (3, 513) needs g (3, 513).
    if (S.ndim() != 2 || g.ndim() != 2 || S.shape(0) != g.shape(0) || S.shape(1) != g.shape(1))
        throw std::invalid_argument(shape_msg);
    const long long items = S.shape(0), n = S.shape(1);
    const T* src = S.array().data();
    const T* gp = g.array().data();
    auto out = pooled_array<T>({items, n});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        db_adjoint<T>(src, gp, dst, items, n, static_cast<T>(mul), static_cast<T>(amin),
                      static_cast<T>(topdb), hastop);
    }
    return std::move(out);
}

// Maps decibels back to linear values with mul and ref and returns an array of D's shape.
template <class T>
py::object db_inv_typed(const py::object& d_obj, double mul, double ref) {
    const ArrayArg<T> D(d_obj, 2, "db_inv: expected a 2-D (items, n) view");
    // Only mul and ref exist here, so they are checked one at a time rather than through
    // check_db_args.
    check_db_arg("db_inv", "mul", mul, sizeof(T) == 4);
    check_db_arg("db_inv", "ref", ref, sizeof(T) == 4);
    const long long items = D.shape(0), n = D.shape(1);
    const T* src = D.array().data();
    auto out = pooled_array<T>({items, n});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The map is elementwise, so the kernel sees items * n values as one flat run, e.g. (4,
        // 100) gives 400.
        db_inv<T>(src, dst, items * n, static_cast<T>(mul), static_cast<T>(ref));
    }
    return std::move(out);
}

// The top-dB check runs once, before dtype dispatch, so both precisions reject the same values;
// inputs for which wants_double holds run in double, all others in float.
py::object db_cpu(py::object S, double mul, double amin, double cref, double topdb, bool hastop) {
    check_topdb("db", topdb, hastop);
    if (wants_double(S)) return db_typed<double>(S, mul, amin, cref, topdb, hastop);
    return db_typed<float>(S, mul, amin, cref, topdb, hastop);
}

py::object db_adjoint_cpu(py::object S, py::object g, double mul, double amin, double topdb, bool hastop) {
    check_topdb("db_adjoint", topdb, hastop);
    if (wants_double(S)) return db_adjoint_typed<double>(S, g, mul, amin, topdb, hastop);
    return db_adjoint_typed<float>(S, g, mul, amin, topdb, hastop);
}

py::object db_inv_cpu(py::object D, double mul, double ref) {
    if (wants_double(D)) return db_inv_typed<double>(D, mul, ref);
    return db_inv_typed<float>(D, mul, ref);
}

}  // namespace

// Every argument is named and none has a default, so Python callers may pass any of them by
// keyword but must pass all of them.
void bind_db(py::module_& m) {
    m.def("db_cpu", &db_cpu, py::arg("S"), py::arg("mul"), py::arg("amin"), py::arg("cref"), py::arg("topdb"),
          py::arg("hastop"));
    m.def("db_adjoint_cpu", &db_adjoint_cpu, py::arg("S"), py::arg("g"), py::arg("mul"), py::arg("amin"),
          py::arg("topdb"), py::arg("hastop"));
    m.def("db_inv_cpu", &db_inv_cpu, py::arg("D"), py::arg("mul"), py::arg("ref"));
}

}  // namespace tonvik::cpu
