#include "bindings/pybind/cpu/binders.h"

namespace tonvik::cpu {

void bind_db(pybind11::module_&) {}

}  // namespace tonvik::cpu
