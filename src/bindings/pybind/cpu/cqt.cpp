// The constant-Q family: octave lists and half-band taps from the caller,
// turned into cached plans, and the CQT, its adjoint, the inverse CQTs and
// chroma over them.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/pybind/cpu/binders.h"
#include "bindings/pybind/cpu/cqt_family.h"
#include "cpu/cqt.h"
#include "cpu/cqt_plan.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// A hit keeps the key's tables and reads only the shapes of the call's list.
template <class T>
std::shared_ptr<const CqtPlan<T>> cqt_plan(const py::list& octaves, const carray<double>& taps,
                                           const std::string& plan_key, const char* op,
                                           const CqtPlanCheck<T>& check) {
    // With a non-empty key, the cache is asked and built under it. An empty octave list only looks
    // up an existing plan, and an empty key builds an uncached plan.
    return keyed_plan(
        cqt_plan_cache<T>(), plan_key, octaves.empty(), [&] { return cqt_plan_from_list<T>(octaves, taps); },
        [&](const CqtPlan<T>& plan) {
            // On a cache hit, the call's list is read for shapes only, with no basis copied, and
            // must match the stored plan and tap count.
            check_cqt_hit(plan, cqt_list_shapes(octaves), static_cast<size_t>(taps.size()), plan_key, op);
        },
        check);
}

// The (batch, samples) signal in T. It is converted as the plan's checks
// end, before a plan built for the call is cached: a refused call neither
// copies it nor leaves a plan.
template <class T>
ArrayArg<T> signal_arg(py::handle y, const char* op) {
    // Only the rank is enforced here. The signal's data is read later by array(), once the plan
    // checks pass.
    return ArrayArg<T>(y, 2, (std::string(op) + ": expected a 2-D (batch, samples) array").c_str());
}

template <class T>
py::object cqt_typed(py::handle y_obj, int n_levels, const py::list& octaves, const carray<double>& taps,
                     int n_bins, long long frames, Output mode, double eps, const std::string& plan_key) {
    const ArrayArg<T> y = signal_arg<T>(y_obj, "cqt");
    const long long batch = y.shape(0), samples = y.shape(1);
    // The tap count is checked against n_levels before any plan lookup, so a bad count neither
    // builds nor caches anything.
    check_cqt_taps(static_cast<size_t>(taps.size()), n_levels, "cqt");
    // This check runs before a newly built plan is cached. A refused call therefore leaves no plan
    // behind.
    const auto plan = cqt_plan<T>(octaves, taps, plan_key, "cqt", [&](const CqtPlan<T>& p) {
        check_cqt_call(p.octaves, p.taps.size(), n_levels, n_bins, frames);
        // The signal is converted last, after every check that could refuse the call.
        y.array();
    });

    // The element type of the output depends on the mode, so the kernel receives an untyped
    // destination.
    py::array out;
    void* dst;
    if (mode == Output::Complex) {
        // Complex output holds complex<T> per bin; any other mode holds one real T.
        auto a = pooled_array<std::complex<T>>({batch, n_bins, frames});
        dst = a.mutable_data();
        out = std::move(a);
    } else {
        auto a = pooled_array<T>({batch, n_bins, frames});
        dst = a.mutable_data();
        out = std::move(a);
    }
    const T* src = y.array().data();
    {
        py::gil_scoped_release release;
        // mode and eps tell the kernel how to write each bin into dst.
        cqt_forward<T>(src, batch, samples, n_levels, plan->octaves, plan->taps, n_bins, frames, mode, eps, dst);
    }
    return std::move(out);
}

template <class T>
py::object cqt_adjoint_typed(py::handle g_obj, py::handle y_obj, int n_levels, const py::list& octaves,
                             const carray<double>& taps, int n_bins, long long frames, Output mode, double eps,
                             const std::string& plan_key) {
    const ArrayArg<T> y = signal_arg<T>(y_obj, "cqt_adjoint");
    const long long batch = y.shape(0), samples = y.shape(1);
    check_cqt_taps(static_cast<size_t>(taps.size()), n_levels, "cqt_adjoint");
    // The message is built with the call's own sizes, so it names the exact shape expected.
    const std::string g_shape = "cqt_adjoint: g must have shape (" + std::to_string(batch) + ", " +
                                std::to_string(n_bins) + ", " + std::to_string(frames) + ")";
    py::array g;
    // The kernel reads g at every (item, bin, frame) of the plan's rows.
    const auto take_g = [&](const auto& given) {
        if (given.ndim() != 3 || given.shape(0) != batch || given.shape(1) != n_bins || given.shape(2) != frames)
            throw std::invalid_argument(g_shape);
        g = given.array();
    };
    const auto plan = cqt_plan<T>(octaves, taps, plan_key, "cqt_adjoint", [&](const CqtPlan<T>& p) {
        check_cqt_call(p.octaves, p.taps.size(), n_levels, n_bins, frames, "cqt_adjoint");
        // Complex mode reads g as complex<T>; other modes read it as real T.
        if (mode == Output::Complex) take_g(ArrayArg<std::complex<T>>(g_obj, -1, g_shape.c_str()));
        else take_g(ArrayArg<T>(g_obj, -1, g_shape.c_str()));
        y.array();
    });
    // The result is the gradient with respect to the signal, (batch, samples).
    auto out = pooled_array<T>({batch, samples});
    const T* src = y.array().data();
    {
        py::gil_scoped_release release;
        // g is passed as an untyped pointer, and the kernel interprets it by mode.
        cqt_adjoint<T>(src, g.data(), batch, samples, n_levels, plan->octaves, plan->taps, n_bins, frames,
                       mode, eps, out.mutable_data());
    }
    return std::move(out);
}

py::object cqt_adjoint_cpu(py::object g, py::object y, int n_levels, const py::list& octaves, py::object taps,
                           int n_bins, long long frames, const std::string& output, double eps,
                           const std::string& plan_key) {
    // The output mode is parsed first, since the eps check depends on it.
    const Output mode = parse_output(output, "cqt_adjoint");
    check_db_eps("cqt_adjoint", mode, eps, !wants_double(y));
    // The taps are converted to float64 once, before dispatch, and are used by both precisions.
    const auto tap_array = to_carray<double>(taps);
    if (wants_double(y))
        return cqt_adjoint_typed<double>(g, y, n_levels, octaves, tap_array, n_bins, frames, mode, eps, plan_key);
    return cqt_adjoint_typed<float>(g, y, n_levels, octaves, tap_array, n_bins, frames, mode, eps, plan_key);
}

py::object cqt_cpu(py::object y, int n_levels, const py::list& octaves, py::object taps, int n_bins,
                   long long frames, const std::string& output, double eps, const std::string& plan_key) {
    const Output mode = parse_output(output, "cqt");
    check_db_eps("cqt", mode, eps, !wants_double(y));
    const auto tap_array = to_carray<double>(taps);
    // Precision follows y alone.
    if (wants_double(y)) return cqt_typed<double>(y, n_levels, octaves, tap_array, n_bins, frames, mode, eps, plan_key);
    return cqt_typed<float>(y, n_levels, octaves, tap_array, n_bins, frames, mode, eps, plan_key);
}

}  // namespace

// Registers cqt_adjoint_cpu and cqt_cpu, then hands over the plan getters.
void bind_cqt(py::module_& m) {
    m.def("cqt_adjoint_cpu", &cqt_adjoint_cpu, py::arg("g"), py::arg("y"), py::arg("n_levels"), py::arg("octaves"),
          py::arg("taps"), py::arg("n_bins"), py::arg("frames"), py::arg("output"), py::arg("eps") = 1e-10,
          py::arg("plan_key") = "");
    m.def("cqt_cpu", &cqt_cpu, py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
          py::arg("n_bins"), py::arg("frames"), py::arg("output"), py::arg("eps") = 1e-10, py::arg("plan_key") = "");
    // icqt_cg_cpu, icqt_direct_cpu, chroma_cpu and chroma_adjoint_cpu follow here, in that order.
    bind_icqt(m, &cqt_plan<float>, &cqt_plan<double>);
    // The same cqt_plan instances are passed to both binders, so chroma and the inverse CQTs share
    // the CQT plan caches and hit checks.
    bind_chroma(m, &cqt_plan<float>, &cqt_plan<double>);
}

}  // namespace tonvik::cpu
