// Binders of the operation groups whose GPU kernels are not in this build yet.
#include "tonvik_metal/binders.h"

namespace tonvik::metal {

void bind_cqt(pybind11::module_&) {}

}  // namespace tonvik::metal
