// chroma_cpu and chroma_adjoint_cpu: pitch-class sums of CQT magnitudes over
// the CQT plans, and their signal gradient.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "bindings/pybind/cpu/cqt_family.h"
#include "cpu/chroma.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

struct Getters {
    CqtPlanGetter<float> f;
    CqtPlanGetter<double> d;
};

template <class T>
CqtPlanGetter<T> getter_of(const Getters& get) {
    if constexpr (std::is_same_v<T, double>) {
        return get.d;
    } else {
        return get.f;
    }
}

// The signal, and the plan once the checks every chroma kernel needs before
// it reads have passed: the plan may have been cached for another call. The
// signal is converted as those checks end, before a plan built for the call
// is cached: a refused call neither copies it nor leaves a plan.
template <class T>
struct ChromaCall {
    ArrayArg<T> y;
    int64_t batch, samples;
    std::shared_ptr<const CqtPlan<T>> plan;
    const char* op;  // the forward or its adjoint, which the checks name

    ChromaCall(py::handle y_obj, const char* op)
        : y(y_obj, 2, (std::string(op) + ": expected a 2-D (batch, samples) array").c_str()), op(op) {
        batch = y.shape(0);
        samples = y.shape(1);
    }

    // n_bins bounds the octaves' rows and the classes read, as in _metal;
    // `more` holds the caller's own checks, which run last.
    void get_plan(const Getters& get, const py::list& octaves, const TapsArray& taps, const std::string& plan_key,
                  int n_levels, int n_bins, int64_t frames, const std::vector<int64_t>& classes, int n_chroma,
                  const std::function<void()>& more = {}) {
        check_cqt_taps(static_cast<size_t>(taps.size()), n_levels, op);
        plan = getter_of<T>(get)(octaves, taps, plan_key, op, [&](const CqtPlan<T>& p) {
            check_chroma_classes(p.octaves, classes.data(), classes.size(), n_chroma, op);
            check_chroma_bins(classes.data(), classes.size(), n_bins, n_chroma, op);
            check_cqt_call(p.octaves, p.taps.size(), n_levels, n_bins, frames, op);
            if (more) more();
            y.array();
        });
    }
};

template <class T>
py::object chroma_typed(const Getters& get, py::handle y_obj, int n_levels, const py::list& octaves,
                        const TapsArray& taps, const std::vector<int64_t>& classes, int n_bins, int n_chroma,
                        int64_t frames, const std::string& plan_key) {
    ChromaCall<T> call(y_obj, "chroma");
    call.get_plan(get, octaves, taps, plan_key, n_levels, n_bins, frames, classes, n_chroma);
    auto out = pooled_array<T>({call.batch, n_chroma, frames});
    const auto& p = *call.plan;
    const T* src = call.y.array().data();
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        chroma_forward<T>(src, call.batch, call.samples, n_levels, p.octaves, p.taps, n_bins, frames,
                          classes.data(), n_chroma, dst);
    }
    return std::move(out);
}

template <class T>
py::object chroma_adjoint_typed(const Getters& get, py::handle g_obj, py::handle y_obj, int n_levels,
                                const py::list& octaves, const TapsArray& taps, const std::vector<int64_t>& classes,
                                int n_bins, int n_chroma, int64_t frames, const std::string& plan_key) {
    ChromaCall<T> call(y_obj, "chroma_adjoint");
    const ArrayArg<T> g(g_obj, -1, "chroma_adjoint: g must have shape (batch, n_chroma, frames)");
    // g is read at the strides of (batch, n_chroma, frames): as many values
    // in another shape would be read in the wrong places.
    const auto check_g = [&] {
        checked_count({call.batch, n_chroma, frames});
        if (g.ndim() != 3 || g.shape(0) != call.batch || g.shape(1) != n_chroma || g.shape(2) != frames)
            throw std::invalid_argument("chroma_adjoint: g must have shape (" + std::to_string(call.batch) + ", " +
                                        std::to_string(n_chroma) + ", " + std::to_string(frames) + ")");
        g.array();
    };
    call.get_plan(get, octaves, taps, plan_key, n_levels, n_bins, frames, classes, n_chroma, check_g);
    auto out = pooled_array<T>({call.batch, call.samples});
    const auto& p = *call.plan;
    const T* gp = g.array().data();
    const T* src = call.y.array().data();
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        chroma_adjoint<T>(gp, src, call.batch, call.samples, n_levels, p.octaves, p.taps, n_bins,
                          frames, classes.data(), n_chroma, dst);
    }
    return std::move(out);
}

}  // namespace

void bind_chroma(py::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d) {
    const Getters get{plan_f, plan_d};
    m.def(
        "chroma_cpu",
        [get](py::object y, int n_levels, const py::list& octaves, py::object taps, py::object classes, int n_bins,
              int n_chroma, int64_t frames, const std::string& plan_key) {
            const TapsArray t(taps);
            const std::vector<int64_t> c = chroma_class_values(classes);
            if (wants_double(y))
                return chroma_typed<double>(get, y, n_levels, octaves, t, c, n_bins, n_chroma, frames, plan_key);
            return chroma_typed<float>(get, y, n_levels, octaves, t, c, n_bins, n_chroma, frames, plan_key);
        },
        py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"), py::arg("n_bins"),
        py::arg("n_chroma"), py::arg("frames"), py::arg("plan_key") = "");
    m.def(
        "chroma_adjoint_cpu",
        [get](py::object g, py::object y, int n_levels, const py::list& octaves, py::object taps, py::object classes,
              int n_bins, int n_chroma, int64_t frames, const std::string& plan_key) {
            const TapsArray t(taps);
            const std::vector<int64_t> c = chroma_class_values(classes, "chroma_adjoint");
            if (wants_double(y))
                return chroma_adjoint_typed<double>(get, g, y, n_levels, octaves, t, c, n_bins, n_chroma, frames,
                                                    plan_key);
            return chroma_adjoint_typed<float>(get, g, y, n_levels, octaves, t, c, n_bins, n_chroma, frames,
                                               plan_key);
        },
        py::arg("g"), py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"),
        py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"), py::arg("plan_key") = "");
}

}  // namespace tonvik::cpu
