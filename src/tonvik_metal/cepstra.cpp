// The inverse mel scale on the GPU: rows of mel bands times the transposed
// plane P, with its gradient; one product kernel for all three entries.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/pyutil.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/mel/emit_mel.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

using codegen::Dtype;

void inverse_mel_scale_encode(BufView in, BufView out, MTL::Buffer* table, BufView aux, int64_t rows, int nin,
                              int nout, int mode, bool torch) {
    const std::string key = "mpmatmul_" + std::to_string(nin) + "_" + std::to_string(nout) + "_" + std::to_string(mode);
    MTL::ComputePipelineState* p = cached_pipeline(
        key, [&] { return codegen::emit_plane_matmul(nin, nout, Dtype{1}, mode, codegen::metal_be()); },
        "tonvik_pmatmul");
    const uint64_t count = count_of(rows, nout);
    if (count == 0) return;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(in.buffer, in.offset, 0);
        enc->setBuffer(out.buffer, out.offset, 1);
        enc->setBuffer(table, 0, 2);
        enc->setBuffer(aux.buffer, aux.offset, 3);
        enc->setBytes(&rows, 8, 4);
        enc->dispatchThreadgroups(MTL::Size((count + 255) / 256, 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

// P as float32 (n_out, n_in); a one-dimensional P fails at its second axis.
struct Plane {
    cpu::carray<float> a;
    int nout, nin;
    explicit Plane(const py::object& P) : a(cpu::to_carray<float>(P)) {
        nin = encoder_int(a.shape(1));
        nout = encoder_int(a.shape(0));
    }
    MTL::Buffer* table() const {
        return cached_table_buffer(a.data(), count_of(nout, nin) * 4, "inverse_mel_p", "");
    }
};

void require_columns(const Plane& p, int64_t nin) {
    if (p.nin != nin) throw std::invalid_argument("inverse_mel_scale: P columns must match M's n_in");
}

void require_floats(const DlView& v, uint64_t count, const char* what) {
    if (!out_holds(v, kDLFloat, 32, count)) throw std::invalid_argument(what);
}

py::array inverse_mel_scale_np(const py::object& M, const py::object& P, bool clamp) {
    require_device();
    const auto m = cpu::carray_of<float>(M, 2, "expected a 2-D (rows, n_in) array");
    const int64_t rows = m.shape(0);
    const Plane p(P);
    require_columns(p, m.shape(1));
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(m.data(), count_of(rows, p.nin) * 4));
    const uint64_t out_bytes = count_of(rows, p.nout) * 4;
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, out_bytes ? out_bytes : 16));
    inverse_mel_scale_encode(BufView{in, 0}, BufView{out, 0}, p.table(), BufView{out, 0}, rows, p.nin, p.nout,
                             clamp ? 1 : 0, false);
    auto result = cpu::pooled_array<float>({rows, p.nout});
    if (out_bytes) std::memcpy(result.mutable_data(), out->contents(), out_bytes);
    return result;
}

void inverse_mel_scale_resident(const py::object& m_cap, const py::object& out_cap, const py::object& P, bool clamp) {
    require_device();
    const DlView m = dl_borrow(m_cap), out = dl_borrow(out_cap);
    if (m.code != kDLFloat || m.bits != 32) throw std::runtime_error("metal resident: float32 input only");
    if (m.ndim != 2) throw std::invalid_argument("expected a 2-D (rows, n_in) tensor");
    const Plane p(P);
    require_columns(p, m.shape[1]);
    const int64_t rows = m.shape[0];
    require_elements(m.buf(), count_of(rows, p.nin), 4);
    require_floats(out, count_of(rows, p.nout), "inverse_mel_scale: out must hold rows x n_out float32 values");
    inverse_mel_scale_encode(m.buf(), out.buf(), p.table(), out.buf(), rows, p.nin, p.nout, clamp ? 1 : 0, true);
}

void inverse_mel_scale_adjoint_resident(const py::object& m_cap, const py::object& g_cap, const py::object& gm_cap,
                                        const py::object& P, bool clamp) {
    require_device();
    const DlView m = dl_borrow(m_cap), g = dl_borrow(g_cap), gm = dl_borrow(gm_cap);
    if (m.code != kDLFloat || m.bits != 32 || g.code != kDLFloat || g.bits != 32)
        throw std::runtime_error("adjoint: half gradients compute in f32 - upcast the tensors");
    const Plane p(P);
    const int64_t rows = m.shape[0];
    // The kernels read m and g and write gm as whole rows.
    if (m.ndim != 2 || m.shape[1] != p.nin || g.ndim != 2 || g.shape[0] != rows || g.shape[1] != p.nout)
        throw std::invalid_argument("inverse_mel_scale_adjoint: m must be (rows, n_in) and g (rows, n_out) for P");
    require_elements(m.buf(), count_of(rows, p.nin), 4);
    require_elements(g.buf(), count_of(rows, p.nout), 4);
    require_floats(gm, count_of(rows, p.nin), "inverse_mel_scale_adjoint: gm must hold rows x n_in float32 values");
    MTL::Buffer* pt_table;
    {
        std::vector<float> pt(count_of(p.nout, p.nin));
        const float* src = p.a.data();
        for (int i = 0; i < p.nout; ++i)
            for (int j = 0; j < p.nin; ++j) pt[size_t(j) * p.nout + i] = src[size_t(i) * p.nin + j];
        pt_table = cached_table_buffer(pt.data(), pt.size() * 4, "inverse_mel_pt", "");
    }
    BufView src = g.buf();
    PoolBuffers bufs;
    if (clamp) {
        // g where the forward product is not negative, else 0.
        const uint64_t bytes = count_of(rows, p.nout) * 4;
        MTL::Buffer* scratch = bufs.hold(shared_buffer(nullptr, bytes ? bytes : 16));
        inverse_mel_scale_encode(m.buf(), BufView{scratch, 0}, p.table(), g.buf(), rows, p.nin, p.nout, 2, true);
        src = BufView{scratch, 0};
    }
    inverse_mel_scale_encode(src, gm.buf(), pt_table, gm.buf(), rows, p.nout, p.nin, 0, true);
}

}  // namespace

void bind_cepstra(py::module_& m) {
    m.def("inverse_mel_scale_staged", &inverse_mel_scale_np, py::arg("M"), py::arg("P"), py::arg("clamp"));
    m.def("inverse_mel_scale_resident", &inverse_mel_scale_resident, py::arg("m_cap"), py::arg("out_cap"),
          py::arg("P"), py::arg("clamp"));
    m.def("inverse_mel_scale_adjoint_resident", &inverse_mel_scale_adjoint_resident, py::arg("m_cap"),
          py::arg("g_cap"), py::arg("gm_cap"), py::arg("P"), py::arg("clamp"));
}

}  // namespace tonvik::metal
