#pragma once
// Integer arguments of every tonvik module take what Python's operator.index
// takes (int, bool, numpy integers, any __index__) and nothing else: pybind11's
// own caster also takes anything with __int__, which reads np.float32(512.9)
// or Fraction(1025, 2) as 512. This header is included ahead of every source
// file of the Python modules (see CMakeLists.txt), so that every use of an
// integer caster in them is this one.
#include <pybind11/pybind11.h>

#include <limits>
#include <string>
#include <type_traits>

namespace tonvik {

// The last object an integer argument refused on this thread, for
// name_refused_integers to find among a call's arguments. Compared by
// identity only, never dereferenced.
inline thread_local PyObject* refused_integer = nullptr;

// "<fn>: <arg> must be an integer, got <repr(value)>", the text of every such
// refusal, route_explain's too.
std::string integer_refusal(const char* fn, const char* arg, pybind11::handle value);

// operator.index(value) as a Python int, else TypeError integer_refusal.
pybind11::int_ index_arg(pybind11::handle value, const char* fn, const char* arg);

// Makes every function of m (and of its submodules) refuse a non-integer
// given for an integer argument with TypeError integer_refusal instead of
// pybind11's list of supported signatures. Call once, after the last def.
void name_refused_integers(pybind11::module_ m);

}  // namespace tonvik

namespace pybind11::detail {

template <class T>
struct index_caster {
    // Out of T's range stays pybind11's refusal of incompatible arguments.
    bool load(handle src, bool /*convert*/) {
        if (!src) return false;
        if (!PyIndex_Check(src.ptr())) {
            ::tonvik::refused_integer = src.ptr();
            return false;
        }
        const auto index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            ::tonvik::refused_integer = src.ptr();
            return false;
        }
        if constexpr (std::is_signed_v<T>) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
            value = static_cast<T>(v);
        } else {
            const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (v > std::numeric_limits<T>::max()) return false;
            value = static_cast<T>(v);
        }
        return true;
    }

    static handle cast(T src, return_value_policy /*policy*/, handle /*parent*/) {
        if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(src));
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }

    PYBIND11_TYPE_CASTER(T, io_name("typing.SupportsIndex", "int"));
};

#define TONVIK_INDEX_CASTER(T) \
    template <>                \
    class type_caster<T> : public index_caster<T> {}
TONVIK_INDEX_CASTER(signed char);
TONVIK_INDEX_CASTER(unsigned char);
TONVIK_INDEX_CASTER(short);
TONVIK_INDEX_CASTER(unsigned short);
TONVIK_INDEX_CASTER(int);
TONVIK_INDEX_CASTER(unsigned int);
TONVIK_INDEX_CASTER(long);
TONVIK_INDEX_CASTER(unsigned long);
TONVIK_INDEX_CASTER(long long);
TONVIK_INDEX_CASTER(unsigned long long);
#undef TONVIK_INDEX_CASTER

}  // namespace pybind11::detail
