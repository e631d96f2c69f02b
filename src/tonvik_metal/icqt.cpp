// The inverse constant-Q entries of _metal: the direct inverse from
// per-octave synthesis rows, its octave list read and checked as
// icqt_direct_cpu reads it before any GPU work.
#include <pybind11/numpy.h>

#include <complex>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/pybind/cpu/cqt_family.h"
#include "cpu/icqt.h"
#include "cpu/pyutil.h"
#include "metal/cqt/icqt_direct.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/cqt.h"

namespace py = pybind11;

namespace tonvik::metal {
namespace {

// The parsed list with icqt_direct_cpu's checks and texts, and one of the
// GPU's own: the inverse real FFT needs an even frame length.
struct DirectPlan {
    cpu::IcqtPlan<float> plan;
    std::vector<IcqtDirectOctave> octaves;
};

DirectPlan direct_plan(const py::list& octaves, long long batch, int n_bins, long long frames, int hop,
                       long long length) {
    DirectPlan d{cpu::icqt_plan_from_list<float>("icqt_direct", octaves), {}};
    cpu::check_icqt_direct<float>(batch, n_bins, frames, hop, length, d.plan.octaves);
    for (size_t i = 0; i < d.plan.octaves.size(); ++i) {
        const cpu::IcqtOctaveHost<float>& o = d.plan.octaves[i];
        const int span = o.n_fft << o.level;
        if (span % 2)
            throw std::invalid_argument("icqt_direct: octave " + std::to_string(i) +
                                        ": n_fft * 2^level must be even on the GPU, got " + std::to_string(span));
        d.octaves.push_back({o.level, o.n_fft, o.row_lo, o.rows, o.basis});
    }
    return d;
}

void require_coefficients(uint64_t have, long long batch, int n_bins, long long frames) {
    if (have != cpu::checked_count({batch, n_bins, frames}))
        throw std::invalid_argument("icqt_direct: C must hold batch x n_bins x frames = " + std::to_string(batch) +
                                    " x " + std::to_string(n_bins) + " x " + std::to_string(frames) +
                                    " values, got " + std::to_string(have));
}

py::array icqt_direct_np(const py::object& C_obj, long long length, int n_bins, long long frames, int hop,
                         const py::list& octaves, const std::string& plan_key) {
    require_device();
    const cpu::carray<std::complex<float>> C(C_obj);
    if (C.ndim() != 3) throw std::invalid_argument("icqt: expected C (batch, n_bins, frames)");
    const long long batch = C.shape(0);
    require_coefficients(uint64_t(C.size()), batch, n_bins, frames);
    const DirectPlan d = direct_plan(octaves, batch, n_bins, frames, hop, length);
    const uint64_t out_bytes = cpu::checked_count({batch, length}) * 4;
    PoolBuffers bufs;
    MTL::Buffer* cb = bufs.hold(shared_buffer(C.data(), uint64_t(C.size()) * 8));
    MTL::Buffer* y = bufs.hold(shared_buffer(nullptr, out_bytes));
    {
        BatchScope scope;
        icqt_direct_encode({cb, 0}, y, 0, batch, n_bins, frames, hop, length, d.octaves, false, plan_key);
    }
    auto result = cpu::pooled_array<float>({batch, length});
    if (!result.writeable()) throw std::domain_error("array is not writeable");
    if (out_bytes) std::memcpy(result.mutable_data(), y->contents(), out_bytes);
    return std::move(result);
}

void icqt_direct_resident(const py::object& c_cap, const py::object& y_cap, int n_bins, int hop, long long length,
                          const py::list& octaves, const std::string& plan_key) {
    require_device();
    const DlView C = dl_borrow(c_cap), y = dl_borrow(y_cap);
    if (C.code != kDLComplex || C.bits != 64)
        throw std::runtime_error("metal icqt: complex64 coefficients only (Python upcasts)");
    if (y.code != kDLFloat || y.bits != 32)
        throw std::runtime_error("metal icqt: float32 output only (Python upcasts half)");
    if (C.ndim != 3) throw std::invalid_argument("icqt: expected C (batch, n_bins, frames)");
    const long long batch = C.shape[0], frames = C.shape[2];
    require_coefficients(uint64_t(C.shape[1]) * uint64_t(batch) * uint64_t(frames), batch, n_bins, frames);
    require_elements(C.buf(), cpu::checked_count({batch, n_bins, frames}), 8);
    const DirectPlan d = direct_plan(octaves, batch, n_bins, frames, hop, length);
    require_room(y, kDLFloat, 32, cpu::checked_count({batch, length}),
                 "icqt_direct: y must hold batch x length float32 values");
    icqt_direct_encode(C.buf(), y.buf().buffer, y.buf().offset, batch, n_bins, frames, hop, length, d.octaves, true,
                       plan_key);
}

}  // namespace

void bind_icqt(py::module_& m) {
    m.def("icqt_direct_resident", &icqt_direct_resident, py::arg("c_cap"), py::arg("y_cap"), py::arg("n_bins"),
          py::arg("hop"), py::arg("length"), py::arg("octaves"), py::arg("plan_key") = "");
    m.def("icqt_direct_staged", &icqt_direct_np, py::arg("C"), py::arg("length"), py::arg("n_bins"),
          py::arg("frames"), py::arg("hop"), py::arg("octaves"), py::arg("plan_key") = "");
}

}  // namespace tonvik::metal
