#include "bindings/pybind/cpu/binders.h"

namespace tonvik::cpu {

void bind_features(pybind11::module_&) {}

}  // namespace tonvik::cpu
