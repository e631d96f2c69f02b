// The spectral statistics of _metal: one value per spectrum row (centroid,
// bandwidth, flatness, rolloff) from a magnitude plane or from a signal, and
// the statistics' gradient with respect to the plane.
#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/pyutil.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/stft/emit_spectral.h"
#include "metal/stft/plan.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;

namespace {

// One 256-thread group per row, two trees of 256 floats.
constexpr uint64_t kReduceBytes = 2048;

void encode_rows(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, std::initializer_list<BufView> bufs,
                 int64_t rows, int64_t bins, std::initializer_list<double> params) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    uint32_t i = 0;
    for (const BufView& b : bufs) enc->setBuffer(b.buffer, b.offset, i++);
    enc->setBytes(&bins, sizeof bins, i++);
    for (double v : params) {
        const float f = static_cast<float>(v);
        enc->setBytes(&f, sizeof f, i++);
    }
    enc->setThreadgroupMemoryLength(kReduceBytes, 0);
    enc->dispatchThreadgroups(MTL::Size(uint64_t(rows), 1, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

}  // namespace

void spectral_encode(MTL::Buffer* plane, uint64_t plane_off, MTL::Buffer* out, uint64_t out_off, long long rows,
                     long long bins, int stat, double fstep, double p, double amin, double roll, bool half_plane,
                     bool torch) {
    if (rows == 0) return;
    const Dtype io{half_plane ? 0 : 1};
    MTL::ComputePipelineState* pipe = cached_pipeline(
        "mspectral_" + std::to_string(stat) + "_" + (half_plane ? "0" : "1"),
        [&] { return codegen::emit_spectral(stat, Dtype{1}, io, codegen::metal_be()); }, "tonvik_spectral");
    submit(torch, [&](MTL::CommandBuffer* cb) {
        encode_rows(cb, pipe, {BufView{plane, plane_off}, BufView{out, out_off}}, rows, bins, {fstep, p, amin, roll});
    });
}

void spectral_adjoint_encode(MTL::Buffer* plane, uint64_t plane_off, MTL::Buffer* gy, uint64_t gy_off,
                             MTL::Buffer* gM, uint64_t gM_off, long long rows, long long bins, int stat,
                             double fstep, double p, double amin, bool torch) {
    if (rows == 0) return;
    MTL::ComputePipelineState* pipe = cached_pipeline(
        "mspectral_adj_" + std::to_string(stat),
        [&] { return codegen::emit_spectral_adjoint(stat, Dtype{1}, codegen::metal_be()); }, "tonvik_spectral_adj");
    submit(torch, [&](MTL::CommandBuffer* cb) {
        encode_rows(cb, pipe, {BufView{plane, plane_off}, BufView{gy, gy_off}, BufView{gM, gM_off}}, rows, bins,
                    {fstep, p, amin});
    });
}

namespace {

// The signal routes carry the statistic as the fused kernel's feature code,
// where other codes build other kernels.
void check_signal_stat(int stat) {
    if (stat < 0 || stat > 3) throw std::invalid_argument("spectral: stat must be 0, 1, 2 or 3");
}

py::array spectral_np(const py::object& y, const py::object& window, int n_fft, int hop, bool center, int stat,
                      double fstep, double p, double amin, double roll) {
    require_device();
    check_stft_geometry("stft", n_fft, hop);
    check_signal_stat(stat);
    const auto a = cpu::carray_of<float>(y, 2, "expected a 2-D (batch, samples) array");
    const int64_t batch = a.shape(0), n = a.shape(1);
    const int frames = stft_frames_checked(n, n_fft, hop, center ? n_fft / 2 : 0, "stft");
    const int64_t bins = n_fft / 2 + 1;
    const uint64_t values = count_of(batch, frames);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), count_of(batch, n) * 4));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, values * 4));
    MTL::Buffer* plane = bufs.take(count_of(batch * frames, bins) * 4);
    stft_out_encode(in, plane, batch, n, window, n_fft, hop, center, codegen::OutMode::magnitude, false);
    spectral_encode(plane, 0, out, 0, batch * frames, bins, stat, fstep, p, amin, roll, false, false);
    auto result = cpu::pooled_array<float>({batch, frames});
    if (values) std::memcpy(result.mutable_data(), out->contents(), values * 4);
    return std::move(result);
}

void spectral_reduce_resident(const py::object& m_cap, const py::object& out_cap, int stat, double fstep, double p,
                              double amin, double roll) {
    require_device();
    const DlView m = dl_borrow(m_cap), out = dl_borrow(out_cap);
    if (m.code != kDLFloat || (m.bits != 32 && m.bits != 16))
        throw std::runtime_error("metal spectral: float32 or float16 planes only");
    if (m.ndim != 2) throw std::invalid_argument("spectral: expected a 2-D (rows, bins) plane");
    const int64_t rows = m.shape[0], bins = m.shape[1];
    require_elements(m.buf(), count_of(rows, bins), m.bits / 8);
    if (out.code != m.code || out.bits != m.bits)
        throw std::invalid_argument("spectral: out must hold rows values of the plane's type");
    require_elements(out.buf(), uint64_t(rows), m.bits / 8);
    spectral_encode(m.data, m.byte_offset, out.data, out.byte_offset, rows, bins, stat, fstep, p, amin, roll,
                    m.bits == 16, true);
}

void spectral_adjoint_resident(const py::object& m_cap, const py::object& gy_cap, const py::object& gm_cap, int stat,
                               double fstep, double p, double amin) {
    require_device();
    const DlView m = dl_borrow(m_cap), gy = dl_borrow(gy_cap), gm = dl_borrow(gm_cap);
    if (m.code != kDLFloat || m.bits != 32) throw std::runtime_error("metal spectral adjoint: float32 planes only");
    if (m.ndim != 2) throw std::invalid_argument("spectral: expected a 2-D (rows, bins) plane");
    const int64_t rows = m.shape[0], bins = m.shape[1];
    require_elements(m.buf(), count_of(rows, bins), 4);
    // A half tensor read as float32 would be read past its end.
    if (gy.code != kDLFloat || gy.bits != 32 || gm.code != kDLFloat || gm.bits != 32)
        throw std::invalid_argument("spectral adjoint: gy and gM must be float32");
    require_elements(gy.buf(), uint64_t(rows), 4);
    require_elements(gm.buf(), count_of(rows, bins), 4);
    spectral_adjoint_encode(m.data, m.byte_offset, gy.data, gy.byte_offset, gm.data, gm.byte_offset, rows, bins, stat,
                            fstep, p, amin, true);
}

}  // namespace

void bind_spectral(py::module_& m) {
    m.def("spectral_staged", &spectral_np, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"));
    m.def("spectral_reduce_resident", &spectral_reduce_resident, py::arg("m_cap"), py::arg("out_cap"),
          py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"));
    m.def("spectral_adjoint_resident", &spectral_adjoint_resident, py::arg("m_cap"), py::arg("gy_cap"),
          py::arg("gm_cap"), py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"));
}

}  // namespace tonvik::metal
