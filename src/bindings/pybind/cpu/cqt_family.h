#pragma once
// The inverse CQTs and chroma, registered by bind_cqt after cqt_cpu. They
// share the CQT plans, which bind_cqt hands over as its plan getters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <complex>
#include <cstddef>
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

// One entry of an octave list, read with messages that name the entry and
// the field at fault ("cqt: octaves[2] item 1 (hop) ...").
class OctaveEntry {
public:
    // Entry i as a tuple (another iterable is converted) of at least
    // `count` items, named by `fields`.
    OctaveEntry(const char* op, const pybind11::list& octaves, size_t i, const char* const* fields, size_t count)
        : where_(std::string(op) + ": octaves[" + std::to_string(i) + "]"), fields_(fields) {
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

    // Item k as an int: TypeError unless it is an integer (a float is not),
    // ValueError outside the int range.
    int integer(size_t k) const {
        PyObject* v = PyTuple_GET_ITEM(items_.ptr(), static_cast<Py_ssize_t>(k));
        if (!PyIndex_Check(v)) throw pybind11::type_error(field(k) + " must be an int, got " + type_name(v));
        const auto index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(v));
        if (!index) throw pybind11::error_already_set();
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

    std::string where_;
    const char* const* fields_;
    pybind11::tuple items_;
};

// Entry i of a list of (level, hop, n_fft, row_lo, basis_re, basis_im)
// entries; its bases, converted to float64, are appended to keep, which must
// outlive the result.
inline CqtOctaveSource read_cqt_octave(const pybind11::list& octaves, size_t i, std::vector<carray<double>>& keep) {
    static const char* const fields[] = {"level", "hop", "n_fft", "row_lo", "basis_re", "basis_im"};
    const OctaveEntry entry("cqt", octaves, i, fields, 6);
    CqtOctaveSource src{};
    src.level = entry.integer(0);
    src.hop = entry.integer(1);
    src.n_fft = entry.integer(2);
    src.row_lo = entry.integer(3);
    auto re = to_carray<double>(entry[4]);
    auto im = to_carray<double>(entry[5]);
    if (re.ndim() != 2 || im.ndim() != 2 || re.shape(0) != im.shape(0) || re.shape(1) != im.shape(1))
        throw std::invalid_argument("cqt: octave bases must be matching 2-D arrays");
    src.rows = re.shape(0);
    src.width = re.shape(1);
    src.basis_re = re.data();
    src.basis_im = im.data();
    keep.push_back(std::move(re));
    keep.push_back(std::move(im));
    return src;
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

// The direct inverse-CQT plan of a list of (level, n_fft, row_lo, rows,
// basis) entries; op names the caller in the texts.
template <class T>
IcqtPlan<T> icqt_plan_from_list(const char* op, const pybind11::list& octaves) {
    const size_t count = octaves.size();
    std::vector<IcqtOctaveSource> sources;
    std::vector<carray<std::complex<double>>> keep;
    sources.reserve(count);
    keep.reserve(count);
    static const char* const fields[] = {"level", "n_fft", "row_lo", "rows", "basis"};
    for (size_t i = 0; i < count; ++i) {
        const OctaveEntry entry(op, octaves, i, fields, 5);
        IcqtOctaveSource src{};
        src.level = entry.integer(0);
        src.n_fft = entry.integer(1);
        src.row_lo = entry.integer(2);
        src.rows = entry.integer(3);
        auto basis = to_carray<std::complex<double>>(entry[4]);
        src.basis = basis.data();
        src.count = basis.size();
        sources.push_back(src);
        keep.push_back(std::move(basis));
    }
    return build_icqt_plan<T>(sources);
}

// (octaves, taps converted to float64, plan_key) -> the plan of that precision.
template <class T>
using CqtPlanGetter = std::shared_ptr<const CqtPlan<T>> (*)(const pybind11::list&, const TapsArray&,
                                                            const std::string&);

// icqt_cg_cpu, then icqt_direct_cpu.
void bind_icqt(pybind11::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d);
// chroma_cpu, then chroma_adjoint_cpu.
void bind_chroma(pybind11::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d);

}  // namespace tonvik::cpu
