/*
 * Defines TONVIK_MODULE, which expands to a module init function, an exec function, and the
 * opening of a body function whose braces the caller writes. The init function compares the
 * running interpreter's version with the one compiled in and raises ImportError on a mismatch.
 * Otherwise it returns a static multi-phase definition whose exec slot declares multiple
 * interpreters not supported. The exec function runs the caller's body and only then
 * name_refused_integers, so every function defined in that body gets wrapped.
 */
#pragma once
// Init function of a tonvik extension module: refuse any interpreter but the
// one the module was built for, then hand CPython a multi-phase module
// definition whose exec slot runs the module body once per process, then
// names the argument of every integer refusal of its functions.
#include <pybind11/pybind11.h>

#include "bindings/pybind/index_args.h"
#include "core/python_version.h"

// The compiled-for version as one string literal, for example "3.12" from major 3 and minor 12. It
// is used both for the match and in the error text.
#define TONVIK_PYTHON_VERSION PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)

// slots and def are static because CPython keeps a pointer to the definition after
// PyModuleDef_Init returns. The macro ends on the body's signature, so the block written after
// TONVIK_MODULE(name, m) becomes tonvik_body_name.
#define TONVIK_MODULE(name, variable)                                                           \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                                \
    PYBIND11_PLUGIN_IMPL(name) {                                                                \
        const char* runtime_version = Py_GetVersion();                                          \
        if (!::tonvik::python_version_matches(runtime_version, TONVIK_PYTHON_VERSION)) {        \
            PyErr_Format(PyExc_ImportError,                                                     \
                         "Python version mismatch: module was compiled for Python %s, "         \
                         "but the interpreter version is incompatible: %s.",                    \
                         TONVIK_PYTHON_VERSION, runtime_version);                               \
            return nullptr;                                                                     \
        }                                                                                       \
        try {                                                                                   \
            pybind11::detail::ensure_internals();                                               \
            static ::pybind11::detail::slots_array slots = ::pybind11::detail::init_slots(      \
                &PYBIND11_CONCAT(pybind11_exec_, name),                                         \
                ::pybind11::multiple_interpreters::not_supported());                            \
            static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0,  \
                                   nullptr, slots.data(), nullptr, nullptr, nullptr};           \
            return PyModuleDef_Init(&def);                                                      \
        }                                                                                       \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                          \
        return nullptr;                                                                         \
    }                                                                                           \
    static void PYBIND11_CONCAT(tonvik_body_, name)(::pybind11::module_&);                      \
    PYBIND11_MODULE_EXEC(name, variable) {                                                      \
        PYBIND11_CONCAT(tonvik_body_, name)(variable);                                          \
        ::tonvik::name_refused_integers(variable);                                              \
    }                                                                                           \
    static void PYBIND11_CONCAT(tonvik_body_, name)(::pybind11::module_ & variable)
