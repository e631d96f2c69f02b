// Binders of the operation groups whose GPU kernels are not in this build yet.
#include "tonvik_metal/binders.h"

namespace tonvik::metal {

void bind_mel(pybind11::module_&) {}
void bind_spectral(pybind11::module_&) {}
void bind_rms_onset_tonnetz(pybind11::module_&) {}
void bind_db(pybind11::module_&) {}
void bind_cepstra(pybind11::module_&) {}
void bind_cqt(pybind11::module_&) {}

}  // namespace tonvik::metal
