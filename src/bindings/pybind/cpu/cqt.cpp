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
#include "cpu/cqt_plan.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// numpy's own error when the object does not convert.
template <class T>
carray<T> to_carray(py::handle obj) {
    return carray<T>(py::reinterpret_borrow<py::object>(obj));
}

// Reads the octave list entry by entry, failing on the first bad one; the
// converted bases stay alive in `keep` until the plan has copied them.
template <class T>
CqtPlan<T> build_from_list(const py::list& octaves, const carray<double>& taps) {
    const size_t count = octaves.size();
    std::vector<CqtOctaveSource> sources;
    std::vector<carray<double>> keep;
    sources.reserve(count);
    keep.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        const py::object item = octaves[i];
        const py::tuple entry = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                                : py::tuple(item);
        if (entry.size() < 6) throw py::index_error("tuple index out of range");
        CqtOctaveSource src{};
        src.level = entry[0].cast<int>();
        src.hop = entry[1].cast<int>();
        src.n_fft = entry[2].cast<int>();
        src.row_lo = entry[3].cast<int>();
        auto re = to_carray<double>(entry[4]);
        auto im = to_carray<double>(entry[5]);
        if (re.ndim() != 2 || im.ndim() != 2 || re.shape(0) != im.shape(0) || re.shape(1) != im.shape(1))
            throw std::invalid_argument("cqt: octave bases must be matching 2-D arrays");
        src.rows = re.shape(0);
        src.width = re.shape(1);
        src.basis_re = re.data();
        src.basis_im = im.data();
        sources.push_back(src);
        keep.push_back(std::move(re));
        keep.push_back(std::move(im));
    }
    return build_cqt_plan<T>(taps.data(), static_cast<size_t>(taps.size()), sources);
}

// With a key, a hit returns the cached plan without reading octaves or
// taps; the call's own checks (check_cqt_call) then hold it to this call.
template <class T>
std::shared_ptr<const CqtPlan<T>> cqt_plan(const py::list& octaves, const carray<double>& taps,
                                           const std::string& plan_key) {
    if (plan_key.empty()) return std::make_shared<const CqtPlan<T>>(build_from_list<T>(octaves, taps));
    return cqt_plan_cache<T>().get_or_create(plan_key, [&] { return build_from_list<T>(octaves, taps); });
}

}  // namespace

void bind_cqt(py::module_& m) {
    // Registration order: cqt_adjoint_cpu, cqt_cpu, icqt_cg_cpu,
    // icqt_direct_cpu, chroma_cpu, chroma_adjoint_cpu.
    bind_icqt(m, &cqt_plan<float>, &cqt_plan<double>);
}

}  // namespace tonvik::cpu
