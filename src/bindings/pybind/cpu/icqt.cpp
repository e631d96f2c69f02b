// icqt_direct_cpu: the one-pass inverse CQT from per-octave synthesis bases,
// whose plans (copied bases and their views) are cached by plan_key.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/pybind/cpu/cqt_family.h"
#include "cpu/icqt.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

py::tuple entry_tuple(py::handle item) {
    if (py::isinstance<py::tuple>(item)) return py::reinterpret_borrow<py::tuple>(item);
    return py::tuple(py::reinterpret_borrow<py::object>(item));
}

// The converted bases stay alive in `keep` until the plan has copied them.
template <class T>
IcqtPlan<T> build_from_list(const py::list& list) {
    const size_t count = list.size();
    std::vector<IcqtOctaveSource> sources;
    std::vector<carray<std::complex<double>>> keep;
    sources.reserve(count);
    keep.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const py::tuple entry = entry_tuple(list[i]);
        IcqtOctaveSource src{};
        src.level = entry[0].cast<int>();
        src.n_fft = entry[1].cast<int>();
        src.row_lo = entry[2].cast<int>();
        src.rows = entry[3].cast<int>();
        carray<std::complex<double>> basis(py::reinterpret_borrow<py::object>(entry[4]));
        src.basis = basis.data();
        src.count = basis.size();
        sources.push_back(src);
        keep.push_back(std::move(basis));
    }
    return build_icqt_plan<T>(sources);
}

template <class T>
std::shared_ptr<const IcqtPlan<T>> icqt_plan(const py::list& octaves, const std::string& plan_key) {
    if (plan_key.empty()) return std::make_shared<const IcqtPlan<T>>(build_from_list<T>(octaves));
    return icqt_plan_cache<T>().get_or_create(plan_key, [&] { return build_from_list<T>(octaves); });
}

template <class T>
py::object icqt_direct_typed(py::handle C_obj, int64_t length, int n_bins, int64_t frames, int hop,
                             const py::list& octaves, const std::string& plan_key) {
    const carray<std::complex<T>> C(py::reinterpret_borrow<py::object>(C_obj));
    const int64_t batch = C.shape(0);
    const auto plan = icqt_plan<T>(octaves, plan_key);
    auto out = pooled_array<T>({batch, length});
    if (C.size() != checked_count({batch, n_bins, frames}))
        throw std::invalid_argument("icqt_direct: C must hold batch x n_bins x frames = " +
                                    std::to_string(batch) + " x " + std::to_string(n_bins) + " x " +
                                    std::to_string(frames) + " values, got " + std::to_string(C.size()));
    check_icqt_direct<T>(batch, n_bins, frames, hop, length, plan->octaves);
    const std::complex<T>* src = C.data();
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        icqt_direct<T>(src, dst, batch, n_bins, frames, hop, length, plan->octaves);
    }
    return std::move(out);
}

py::object icqt_direct_cpu(py::object C, int64_t length, int n_bins, int64_t frames, int hop,
                           const py::list& octaves, const std::string& plan_key) {
    if (wants_double(C)) return icqt_direct_typed<double>(C, length, n_bins, frames, hop, octaves, plan_key);
    return icqt_direct_typed<float>(C, length, n_bins, frames, hop, octaves, plan_key);
}

}  // namespace

void bind_icqt(py::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d) {
    m.def("icqt_direct_cpu", &icqt_direct_cpu, py::arg("C"), py::arg("length"), py::arg("n_bins"),
          py::arg("frames"), py::arg("hop"), py::arg("octaves"), py::arg("plan_key") = "");
}

}  // namespace tonvik::cpu
