// DLPack capsules: borrowing a GPU tensor for one call, and wrapping a Metal
// buffer for a consumer such as torch.
#include <pybind11/stl.h>

#include "cpu/args.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

constexpr const char* capsule_name = "dltensor";

// A capsule never consumed still owns its tensor; a consumer renames it and
// becomes the owner.
void capsule_destructor(PyObject* capsule) {
    if (!PyCapsule_IsValid(capsule, capsule_name)) return;
    auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (m && m->deleter) m->deleter(m);
}

}  // namespace

DlView dl_borrow(const py::object& capsule, const char* what) {
    void* p = PyCapsule_GetPointer(capsule.ptr(), capsule_name);
    if (!p) {
        PyErr_Clear();
        throw std::invalid_argument(cpu::op_text(what, "expected a DLPack 'dltensor' capsule"));
    }
    try {
        return dl_view_of(*static_cast<const DLManagedTensor*>(p));
    } catch (const std::invalid_argument& e) {
        if (!what) throw;
        throw std::invalid_argument(cpu::op_text(what, e.what()));
    }
}

void bind_dlpack(py::module_& m) {
    m.def(
        "make_mps_dlpack",
        [](uint64_t data, uint64_t byte_offset, const std::vector<int64_t>& shape, uint8_t code, uint8_t bits) {
            DLManagedTensor* t = new_mps_tensor(data, byte_offset, shape, code, bits);
            PyObject* cap = PyCapsule_New(t, capsule_name, capsule_destructor);
            if (!cap) {
                t->deleter(t);
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(cap);
        },
        py::arg("data"), py::arg("byte_offset"), py::arg("shape"), py::arg("code"), py::arg("bits"));
}

}  // namespace tonvik::metal
