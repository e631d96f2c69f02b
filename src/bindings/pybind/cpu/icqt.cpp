// icqt_cg_cpu, the inverse CQT by conjugate gradient over the CQT plans, and
// icqt_direct_cpu, the one-pass inverse from per-octave synthesis bases, whose
// plans (copied bases and their views) are cached by plan_key apart.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/pybind/cpu/cqt_family.h"
#include "cpu/icqt.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// Returns the shared plan for plan_key from the per-precision icqt plan cache through keyed_plan.
// The first lambda builds a plan by copying the octave list. The second compares a cached plan
// against the shapes read from the given list. check is the caller's argument test, run against
// the plan. octaves.empty() tells keyed_plan whether a list was given at all.
template <class T, class Check>
std::shared_ptr<const IcqtPlan<T>> icqt_plan(const py::list& octaves, const std::string& plan_key,
                                             const Check& check) {
    return keyed_plan(
        icqt_plan_cache<T>(), plan_key, octaves.empty(),
        [&] { return icqt_plan_from_list<T>("icqt_direct", octaves); },
        [&](const IcqtPlan<T>& plan) { check_icqt_hit(plan, icqt_list_shapes("icqt_direct", octaves), plan_key); },
        check);
}

template <class T>
py::object icqt_direct_typed(py::handle C_obj, int64_t length, int n_bins, int64_t frames, int hop,
                             const py::list& octaves, const std::string& plan_key) {
    // C is converted as the plan's checks end: a refused call does not copy it.
    const ArrayArg<std::complex<T>> C(C_obj, 3, "icqt_direct: C must be 3-D (batch, n_bins, frames)");
    // batch is read from C's shape before any conversion, so the plan checks can compare it
    // without copying C.
    const int64_t batch = C.shape(0);
    // The checks use the plan's octaves, not the list argument, so a cached plan is judged by what
    // it actually holds. C.array() is the last step of the callback, so it runs only after every
    // check has passed.
    const auto plan = icqt_plan<T>(octaves, plan_key, [&](const IcqtPlan<T>& p) {
        check_icqt_direct<T>(batch, n_bins, frames, hop, length, p.octaves);
        check_icqt_direct_shape(batch, C.shape(1), C.shape(2), n_bins, frames);
        C.array();
    });
    // The output is (batch, length) real samples. length is taken as given and is not derived from
    // frames and hop; check_icqt_direct is where it is tested against the rest.
    auto out = pooled_array<T>({batch, length});
    // C.array() already ran inside the callback, so this reads the converted array. Both pointers
    // are taken while the GIL is still held.
    const std::complex<T>* src = C.array().data();
    T* dst = out.mutable_data();
    {
        // Only the kernel runs without the GIL, and it sees raw pointers and plan->octaves. plan
        // is a shared_ptr held in this frame, so the octaves stay alive for the whole run.
        py::gil_scoped_release release;
        icqt_direct<T>(src, dst, batch, n_bins, frames, hop, length, plan->octaves);
    }
    return std::move(out);
}

// batch and samples come from y0, not C. y0 sets the output's size, and C's batch is only compared
// against it.
template <class T>
py::object icqt_cg_typed(CqtPlanGetter<T> get_plan, py::handle C_obj, py::handle y0_obj, int n_levels,
                         const py::list& octaves, const TapsArray& taps, int n_bins, int64_t frames, int n_iter,
                         const std::string& plan_key) {
    // C and y0 are converted as the plan's checks end: a refused call copies neither.
    const ArrayArg<std::complex<T>> C(C_obj, -1, "icqt_cg: C must have shape (batch, n_bins, frames)");
    const ArrayArg<T> y0(y0_obj, 2, "icqt_cg: expected a 2-D (batch, samples) array");
    const int64_t batch = y0.shape(0), samples = y0.shape(1);
    // The tap count is checked against n_levels before get_plan is called, so a mismatched taps
    // array is refused before any plan lookup.
    check_cqt_taps(static_cast<size_t>(taps.size()), n_levels, "cqt");
    const auto plan = get_plan(octaves, taps, plan_key, "icqt_cg", [&](const CqtPlan<T>& p) {
        if (n_levels < 1)
            throw std::invalid_argument("icqt_cg: n_levels must be positive, got " + std::to_string(n_levels));
        // When C is 3-D, its batch is compared with y0's first, so a batch mismatch gets its own
        // message before the combined shape test.
        if (C.ndim() == 3) check_icqt_cg_batch(C.shape(0), batch);
        if (C.ndim() != 3 || C.shape(1) != n_bins || C.shape(2) != frames)
            throw std::invalid_argument("icqt_cg: C must have shape (batch, n_bins, frames) = (" +
                                        std::to_string(batch) + ", " + std::to_string(n_bins) + ", " +
                                        std::to_string(frames) + ")");
        // The remaining geometry is checked against the plan's octaves and taps rather than the
        // call's arguments.
        check_cqt_call(p.octaves, p.taps.size(), n_levels, n_bins, frames);
        C.array();
        y0.array();
    });
    // out is filled with y0's values before the kernel, so dst already holds them when icqt_cg
    // starts, and n_iter iterations begin from there.
    auto out = pooled_array<T>({batch, samples});
    const T* start = y0.array().data();
    std::copy(start, start + y0.size(), out.mutable_data());
    const std::complex<T>* src = C.array().data();
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        icqt_cg<T>(src, dst, batch, samples, n_levels, plan->octaves, plan->taps, n_bins, frames, n_iter);
    }
    return std::move(out);
}

py::object icqt_direct_cpu(py::object C, int64_t length, int n_bins, int64_t frames, int hop,
                           const py::list& octaves, const std::string& plan_key) {
    // wants_double(C) selects the double instantiation; every other input goes through float.
    if (wants_double(C)) return icqt_direct_typed<double>(C, length, n_bins, frames, hop, octaves, plan_key);
    return icqt_direct_typed<float>(C, length, n_bins, frames, hop, octaves, plan_key);
}

}  // namespace

// Both plan getters are captured by value, so each call uses the getter matching the precision it
// picks.
void bind_icqt(py::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d) {
    m.def(
        "icqt_cg_cpu",
        [plan_f, plan_d](py::object C, py::object y0, int n_levels, const py::list& octaves, py::object taps,
                         int n_bins, int64_t frames, int n_iter, const std::string& plan_key) {
            // taps is read once into a TapsArray before the precision is chosen, and the same
            // object is shared by both branches.
            const TapsArray t(taps);
            // icqt_cg's precision follows y0, not C. C is then converted to complex values of that
            // precision.
            if (wants_double(y0))
                return icqt_cg_typed<double>(plan_d, C, y0, n_levels, octaves, t, n_bins, frames, n_iter, plan_key);
            return icqt_cg_typed<float>(plan_f, C, y0, n_levels, octaves, t, n_bins, frames, n_iter, plan_key);
        },
        py::arg("C"), py::arg("y0"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("n_bins"),
        py::arg("frames"), py::arg("n_iter"), py::arg("plan_key") = "");
    m.def("icqt_direct_cpu", &icqt_direct_cpu, py::arg("C"), py::arg("length"), py::arg("n_bins"),
          py::arg("frames"), py::arg("hop"), py::arg("octaves"), py::arg("plan_key") = "");
}

}  // namespace tonvik::cpu
