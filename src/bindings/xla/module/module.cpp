// The _graph_ffi extension module: the plan registries' Python functions and
// the table of XLA FFI targets that `handlers` hands out.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "bindings/pybind/module_init.h"
#include "bindings/xla/module/entry.h"
#include "bindings/xla/module/registries.h"
#include "bindings/xla/module/targets.h"

namespace py = pybind11;

namespace tonvik::xla {
namespace {

// In the order of the full target table; the rows of targets not built yet
// are left out, and each joins at its own place.
constexpr JaxOp kTargets[] = {
    {"tonvik_stft", stft_entry, nullptr, nullptr},
    {"tonvik_stft_adjoint", stft_adjoint_entry, nullptr, nullptr},
    {"tonvik_stft_adjoint_mode", stft_adjoint_mode_entry, nullptr, nullptr},
    {"tonvik_istft", istft_entry, nullptr, nullptr},
    {"tonvik_istft_adjoint", istft_adjoint_entry, nullptr, nullptr},
    {"tonvik_mel", mel_entry, nullptr, nullptr},
    {"tonvik_mel_adjoint", mel_adjoint_entry, nullptr, nullptr},
    {"tonvik_cepstra", cepstra_entry, nullptr, nullptr},
    {"tonvik_cepstra_adjoint", cepstra_adjoint_entry, nullptr, nullptr},
    {"tonvik_fft", fft_entry, nullptr, nullptr},
    {"tonvik_rfft", rfft_entry, nullptr, nullptr},
    {"tonvik_irfft", irfft_entry, nullptr, nullptr},
    {"tonvik_conv_direct", conv_direct_entry, nullptr, nullptr},
    {"tonvik_conv_fft", conv_fft_entry, nullptr, nullptr},
    {"tonvik_conv_adjoint", conv_adjoint_entry, nullptr, nullptr},
    {"tonvik_griffinlim", griffinlim_entry, nullptr, nullptr},
    {"tonvik_lfilter", lfilter_entry, nullptr, nullptr},
    {"tonvik_cqt", cqt_entry, nullptr, nullptr},
    {"tonvik_cqt_adjoint", cqt_adjoint_entry, nullptr, nullptr},
    {"tonvik_icqt_direct", icqt_direct_entry, nullptr, nullptr},
    {"tonvik_icqt_cg", icqt_cg_entry, nullptr, nullptr},
    {"tonvik_chroma", chroma_entry, nullptr, nullptr},
    {"tonvik_chroma_adjoint", chroma_adjoint_entry, nullptr, nullptr},
    {"tonvik_spectral_plane", spectral_plane_entry, nullptr, nullptr},
    {"tonvik_spectral_plane_adjoint", spectral_plane_adjoint_entry, nullptr, nullptr},
    {"tonvik_contrast_plane", contrast_plane_entry, nullptr, nullptr},
    {"tonvik_contrast_plane_adjoint", contrast_plane_adjoint_entry, nullptr, nullptr},
    {"tonvik_inverse_mel", inverse_mel_entry, nullptr, nullptr},
    {"tonvik_inverse_mel_adjoint", inverse_mel_adjoint_entry, nullptr, nullptr},
    {"tonvik_rms", rms_entry, nullptr, nullptr},
    {"tonvik_rms_adjoint", rms_adjoint_entry, nullptr, nullptr},
    {"tonvik_onset_strength", onset_strength_entry, nullptr, nullptr},
    {"tonvik_onset_strength_adjoint", onset_strength_adjoint_entry, nullptr, nullptr},
    {"tonvik_tonnetz", tonnetz_entry, nullptr, nullptr},
    {"tonvik_tonnetz_adjoint", tonnetz_adjoint_entry, nullptr, nullptr},
};

// A handler's address as a Python integer, the form in which handlers returns it.
py::int_ address(XLA_FFI_Handler* fn) { return py::int_(reinterpret_cast<uintptr_t>(fn)); }

// Builds a dict mapping each target name to a dict of platform to handler address.
py::dict handlers() {
    // The table is copied from kTargets once, on the first call, and reused afterwards.
    static const std::vector<JaxOp> table(std::begin(kTargets), std::end(kTargets));
    py::dict all;
    for (const JaxOp& op : table) {
        py::dict platforms;
        // cpu is always filled in. cuda and rocm appear only for non-null pointers, and every row
        // of kTargets leaves them null.
        platforms["cpu"] = address(op.cpu);
        if (op.cuda) platforms["cuda"] = address(op.cuda);
        if (op.rocm) platforms["rocm"] = address(op.rocm);
        // A later row with the same name would replace an earlier one; the names in kTargets are
        // all distinct.
        all[op.name] = platforms;
    }
    return all;
}

}  // namespace
}  // namespace tonvik::xla

TONVIK_MODULE(_graph_ffi, m) {
    namespace x = tonvik::xla;
    m.doc() = "tonvik typed XLA FFI bridge over the shared engine kernels";

    m.def("abi_version", [] { return 3; });
    // The registry functions are bound directly, with keyword names matching their parameters.
    m.def("cache_info", &x::cache_info);
    m.def("resolve_window", &x::resolve_window, py::arg("window"), py::arg("n_fft"));
    m.def("mel_register", &x::mel_register, py::arg("plan_key"), py::arg("filterbank"));
    m.def("cepstra_register", &x::cepstra_register, py::arg("plan_key"), py::arg("mel_key"), py::arg("n_out"),
          py::arg("lifter"));
    // Kept for callers written against backends where these mean something:
    // this one is always deterministic and needs no shape hints.
    m.def("set_deterministic", [](py::handle flag) {
        // Only the truth test is performed. A flag whose truth test raises surfaces that Python
        // error, and any other value is ignored.
        if (PyObject_IsTrue(flag.ptr()) < 0) throw py::error_already_set();
    });
    // Accepts any positional and keyword arguments and does nothing with them.
    m.def("set_shape_hint", [](const py::args&, const py::kwargs&) {});
    // Does nothing and returns None.
    m.def("shape_hint_clear", [] {});
    // classes defaults to None and n_chroma to 0, so both may be omitted.
    m.def("cqt_register", &x::cqt_register, py::arg("plan_key"), py::arg("n_levels"), py::arg("octaves"),
          py::arg("taps"), py::arg("classes") = py::none(), py::arg("n_chroma") = 0);
    m.def("icqt_register", &x::icqt_register, py::arg("plan_key"), py::arg("octaves"));
    // Python callers get the name-to-address dict described above.
    m.def("handlers", &x::handlers);
}
