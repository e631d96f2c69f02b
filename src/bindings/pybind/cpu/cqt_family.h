#pragma once
// The inverse CQTs and chroma, registered by bind_cqt after cqt_cpu. They
// share the CQT plans, which bind_cqt hands over as its plan getters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/cqt_plan.h"
#include "cpu/icqt.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {

using TapsArray = carray<double>;

// A cached plan whose build reads Python objects. The GIL is let go while the
// cache is asked: a thread that waits there for another thread's build of the
// same key must not hold it, since that build takes it back (and Python code
// run while reading the list lets other threads in mid-build).
template <class Cache, class Build>
auto cached_with_gil(Cache& cache, const std::string& key, const Build& build) {
    pybind11::gil_scoped_release nogil;
    return cache.get_or_create(key, [&] {
        pybind11::gil_scoped_acquire gil;
        return build();
    });
}

// The plan of a call. A plan is built, and cached under a non-empty key,
// only once the call's checks pass, so a refused call leaves none behind; a
// plan found under the key must first pass `hit` (the call's list has its
// shapes: the kernels would run the call's sizes on its tables). A call of an
// empty list gives zeros and caches nothing: it uses the key's plan when
// there is one, and leaves a free key free for the tables of later calls.
template <class Plan, class Build, class Hit, class Check>
std::shared_ptr<const Plan> keyed_plan(PlanCache<std::string, Plan>& cache, const std::string& key, bool empty,
                                       const Build& build, const Hit& hit, const Check& check) {
    bool built = false;
    const auto checked = [&] {
        Plan plan = build();
        check(plan);
        built = true;
        return plan;
    };
    std::shared_ptr<const Plan> plan;
    if (!key.empty()) plan = empty ? cache.find(key) : cached_with_gil(cache, key, checked);
    if (!plan) return std::make_shared<const Plan>(checked());
    if (!built) {
        hit(*plan);
        check(*plan);
    }
    return plan;
}

// One entry of an octave list, read with messages that name the entry and
// the field at fault ("cqt: octaves[2] item 1 (hop) ...").
class OctaveEntry {
public:
    // Entry i as a tuple (another iterable is converted) of at least
    // `count` items, named by `fields`.
    OctaveEntry(const char* op, const pybind11::list& octaves, size_t i, const char* const* fields, size_t count)
        : op_(op), where_(std::string(op) + ": octaves[" + std::to_string(i) + "]"), fields_(fields) {
        const pybind11::object item = octaves[i];
        PyObject* t = PySequence_Tuple(item.ptr());
        if (!t) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw pybind11::error_already_set();
            PyErr_Clear();
            throw pybind11::type_error(where_ + " must be a sequence of " + std::to_string(count) + " items, got " +
                                       type_name(item.ptr()));
        }
        items_ = pybind11::reinterpret_steal<pybind11::tuple>(t);
        const size_t have = items_.size();
        if (have < count)
            throw std::invalid_argument(where_ + " has " + std::to_string(have) + " items, needs " +
                                        std::to_string(count) + ": item " + std::to_string(have) + " (" +
                                        fields_[have] + ") is missing");
    }

    // Item k as an int: TypeError unless operator.index takes it (a float
    // is refused, named as any integer argument is), ValueError outside the
    // int range.
    int integer(size_t k) const {
        PyObject* v = PyTuple_GET_ITEM(items_.ptr(), static_cast<Py_ssize_t>(k));
        const auto index = pybind11::reinterpret_steal<pybind11::object>(PyIndex_Check(v) ? PyNumber_Index(v) : nullptr);
        if (!index) {
            PyErr_Clear();
            const std::string item = field(k).substr(op_.size() + 2);
            throw pybind11::type_error(integer_refusal(op_.c_str(), item.c_str(), pybind11::handle(v)));
        }
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
        if (overflow || x < INT_MIN || x > INT_MAX)
            throw std::invalid_argument(field(k) + " is out of the int range");
        return static_cast<int>(x);
    }

    pybind11::handle operator[](size_t k) const { return PyTuple_GET_ITEM(items_.ptr(), static_cast<Py_ssize_t>(k)); }

private:
    std::string field(size_t k) const { return where_ + " item " + std::to_string(k) + " (" + fields_[k] + ")"; }
    static std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

    std::string op_;
    std::string where_;
    const char* const* fields_;
    pybind11::tuple items_;
};

// Entry i of a list of (level, hop, n_fft, row_lo, basis_re, basis_im)
// entries. With keep, its bases are converted to float64 and appended to
// keep, which must outlive the result; without, only their shapes are read
// (a numpy array is not converted) and the basis pointers stay null.
inline CqtOctaveSource read_cqt_entry(const pybind11::list& octaves, size_t i, std::vector<carray<double>>* keep) {
    static const char* const fields[] = {"level", "hop", "n_fft", "row_lo", "basis_re", "basis_im"};
    const OctaveEntry entry("cqt", octaves, i, fields, 6);
    CqtOctaveSource src{};
    src.level = entry.integer(0);
    src.hop = entry.integer(1);
    src.n_fft = entry.integer(2);
    src.row_lo = entry.integer(3);
    std::vector<pybind11::ssize_t> shape[2];
    const double* data[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
        const pybind11::handle item = entry[4 + k];
        if (!keep && pybind11::isinstance<pybind11::array>(item)) {
            const auto a = pybind11::reinterpret_borrow<pybind11::array>(item);
            shape[k].assign(a.shape(), a.shape() + a.ndim());
            continue;
        }
        auto a = to_carray<double>(item);
        shape[k].assign(a.shape(), a.shape() + a.ndim());
        if (!keep) continue;
        data[k] = a.data();
        keep->push_back(std::move(a));
    }
    if (shape[0].size() != 2 || shape[0] != shape[1])
        throw std::invalid_argument("cqt: octave bases must be matching 2-D arrays");
    src.rows = shape[0][0];
    src.width = shape[0][1];
    src.basis_re = data[0];
    src.basis_im = data[1];
    return src;
}

inline CqtOctaveSource read_cqt_octave(const pybind11::list& octaves, size_t i, std::vector<carray<double>>& keep) {
    return read_cqt_entry(octaves, i, &keep);
}

// The shapes of every entry of a list, checked as a plan build checks them,
// without copying a basis.
inline std::vector<CqtOctaveSource> cqt_list_shapes(const pybind11::list& octaves) {
    std::vector<CqtOctaveSource> shapes;
    shapes.reserve(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        shapes.push_back(read_cqt_entry(octaves, i, nullptr));
        check_cqt_source(i, shapes.back());
    }
    return shapes;
}

// The CQT plan of a list of (level, hop, n_fft, row_lo, basis_re, basis_im)
// entries, read entry by entry and failing on the first bad one; the
// converted bases stay alive in `keep` until the plan has copied them.
template <class T>
CqtPlan<T> cqt_plan_from_list(const pybind11::list& octaves, const TapsArray& taps) {
    const size_t count = octaves.size();
    std::vector<CqtOctaveSource> sources;
    std::vector<carray<double>> keep;
    sources.reserve(count);
    keep.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) sources.push_back(read_cqt_octave(octaves, i, keep));
    return build_cqt_plan<T>(taps.data(), static_cast<size_t>(taps.size()), sources);
}

// Entry i of a direct list of (level, n_fft, row_lo, rows, basis) entries;
// op names the caller in the texts. With keep, the basis is converted to
// complex128 and appended to keep; without, only its size is read (a numpy
// array is not converted) and the basis pointer stays null.
inline IcqtOctaveSource read_icqt_entry(const char* op, const pybind11::list& octaves, size_t i,
                                        std::vector<carray<std::complex<double>>>* keep) {
    static const char* const fields[] = {"level", "n_fft", "row_lo", "rows", "basis"};
    const OctaveEntry entry(op, octaves, i, fields, 5);
    IcqtOctaveSource src{};
    src.level = entry.integer(0);
    src.n_fft = entry.integer(1);
    src.row_lo = entry.integer(2);
    src.rows = entry.integer(3);
    if (!keep && pybind11::isinstance<pybind11::array>(entry[4])) {
        src.count = pybind11::reinterpret_borrow<pybind11::array>(entry[4]).size();
        return src;
    }
    auto basis = to_carray<std::complex<double>>(entry[4]);
    src.count = basis.size();
    if (keep) {
        src.basis = basis.data();
        keep->push_back(std::move(basis));
    }
    return src;
}

// The direct inverse-CQT plan of a list of (level, n_fft, row_lo, rows,
// basis) entries; op names the caller in the texts.
template <class T>
IcqtPlan<T> icqt_plan_from_list(const char* op, const pybind11::list& octaves) {
    const size_t count = octaves.size();
    std::vector<IcqtOctaveSource> sources;
    std::vector<carray<std::complex<double>>> keep;
    sources.reserve(count);
    keep.reserve(count);
    for (size_t i = 0; i < count; ++i) sources.push_back(read_icqt_entry(op, octaves, i, &keep));
    return build_icqt_plan<T>(sources);
}

// The shapes of every entry of a direct list, checked as a plan build checks
// them, without copying a basis.
inline std::vector<IcqtOctaveSource> icqt_list_shapes(const char* op, const pybind11::list& octaves) {
    std::vector<IcqtOctaveSource> shapes;
    shapes.reserve(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        shapes.push_back(read_icqt_entry(op, octaves, i, nullptr));
        check_icqt_source(i, shapes.back());
    }
    return shapes;
}

// The checks a call makes of its plan. They run before a plan built for the
// call is cached, so a refused call leaves no plan behind.
template <class T>
using CqtPlanCheck = std::function<void(const CqtPlan<T>&)>;

// (octaves, taps converted to float64, plan_key, op, the call's checks) ->
// the plan of that precision. A plan found under the key must have the
// shapes of the call's list and taps (check_cqt_hit, in the name of op).
template <class T>
using CqtPlanGetter = std::shared_ptr<const CqtPlan<T>> (*)(const pybind11::list&, const TapsArray&,
                                                            const std::string&, const char*,
                                                            const CqtPlanCheck<T>&);

// icqt_cg_cpu, then icqt_direct_cpu.
void bind_icqt(pybind11::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d);
// chroma_cpu, then chroma_adjoint_cpu.
void bind_chroma(pybind11::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d);

}  // namespace tonvik::cpu
