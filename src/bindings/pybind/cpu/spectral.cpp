#include "bindings/pybind/cpu/binders.h"

namespace tonvik::cpu {

void bind_spectral(pybind11::module_&) {}

}  // namespace tonvik::cpu
