// The spectral contrast of _metal: per band and spectrum row, the mean of the
// band's q largest magnitudes against the mean of its q smallest, from a
// magnitude plane or from a signal, and its gradient with respect to the
// plane. Bands up to 4096 bins (2048 for the gradient) are sorted exactly;
// wider ones go through a histogram search, band by band.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/contrast.h"
#include "cpu/pyutil.h"
#include "metal/features/emit_contrast.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/spectral.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;

namespace {

constexpr uint64_t kHistogramBytes = 9344;  // 8 x 256 floats, 256 counters, 20 + 12 broadcast slots

// The tables of rows of bins values, checked before any kernel reads them
// unchecked; op names the forward or its adjoint.
cpu::BandTables checked_bands(const cpu::BandTableArgs& tables, long long bins, const char* op = "contrast") {
    cpu::BandTables t = tables.read(op);
    cpu::check_contrast_tables(t.bt.data(), t.bq.data(), t.n_bands, bins, op);
    return t;
}

// Padded band length: the widest band up to limit bins rounded up to a power
// of two, at least 2 (any bins: every band).
int band_pad(const int32_t* bt, int n_bands, int64_t limit = INT64_MAX) {
    int64_t widest = 0, P = 2;
    for (int i = 0; i < n_bands; ++i) {
        const int64_t w = int64_t(bt[i + 1]) - bt[i];
        if (w <= limit) widest = std::max(widest, w);
    }
    while (P < widest) P <<= 1;
    return static_cast<int>(std::min<int64_t>(P, int64_t(1) << 30));  // past the sort limits either way
}

// Which routes a table's bands take: any band up to limit bins (sorted, in P
// slots) and any wider one (histogram).
struct Routes {
    bool sorted = false, wide = false;
    int P = 2;
};

Routes band_routes(const int32_t* bt, int n_bands, int64_t limit) {
    Routes r;
    for (int i = 0; i < n_bands; ++i) {
        const bool w = int64_t(bt[i + 1]) - bt[i] > limit;
        r.wide |= w;
        r.sorted |= !w;
    }
    r.P = band_pad(bt, n_bands, limit);
    return r;
}

// bt[0 .. n_bands] then bq[0 .. n_bands), shared by identical tables.
MTL::Buffer* band_buffer(const int32_t* bt, const int32_t* bq, int n_bands) {
    std::vector<int32_t> data(bt, bt + n_bands + 1);
    data.insert(data.end(), bq, bq + n_bands);
    return cached_table_buffer(data.data(), data.size() * 4, "contrast_bands", "");
}

uint64_t bq_offset(int n_bands) { return uint64_t(n_bands + 1) * 4; }

// One 256-thread group per (row, band): the buffers in order, the table as bt
// and bq, then n, nbands, amin and linear.
void encode_bands(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, std::initializer_list<BufView> bufs,
                  MTL::Buffer* table, long long rows, long long bins, int n_bands, double amin, bool linear,
                  uint64_t tg_bytes) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    uint32_t i = 0;
    for (const BufView& b : bufs) enc->setBuffer(b.buffer, b.offset, i++);
    enc->setBuffer(table, 0, i++);
    enc->setBuffer(table, bq_offset(n_bands), i++);
    const int64_t n = bins;
    const float a = static_cast<float>(amin);
    const int32_t lin = linear ? 1 : 0;
    enc->setBytes(&n, sizeof n, i++);
    enc->setBytes(&n_bands, sizeof n_bands, i++);
    enc->setBytes(&a, sizeof a, i++);
    enc->setBytes(&lin, sizeof lin, i++);
    enc->setThreadgroupMemoryLength(tg_bytes, 0);
    enc->dispatchThreadgroups(MTL::Size(uint64_t(rows), uint64_t(n_bands), 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

// The pipeline of a route, or none where no band of the table takes it.
MTL::ComputePipelineState* route_pipeline(bool used, const std::string& key, const SourceFn& source,
                                          const char* entry) {
    return used ? cached_pipeline(key, source, entry) : nullptr;
}

// The sort's dispatch for the bands it takes (sort_bytes of threadgroup
// memory), then the histogram's for the wider ones.
void encode_routes(MTL::CommandBuffer* cb, const Routes& route, MTL::ComputePipelineState* sorted,
                   MTL::ComputePipelineState* histogram, std::initializer_list<BufView> bufs, MTL::Buffer* table,
                   long long rows, long long bins, int n_bands, double amin, bool linear, uint64_t sort_bytes) {
    if (route.sorted) encode_bands(cb, sorted, bufs, table, rows, bins, n_bands, amin, linear, sort_bytes);
    if (route.wide) encode_bands(cb, histogram, bufs, table, rows, bins, n_bands, amin, linear, kHistogramBytes);
}

}  // namespace

void contrast_encode(MTL::Buffer* plane, uint64_t plane_off, MTL::Buffer* out, uint64_t out_off, MTL::Buffer* table,
                     long long rows, long long bins, const int32_t* bt, int n_bands, double amin, bool linear,
                     bool half_plane, bool torch) {
    if (rows == 0 || n_bands == 0) return;
    const Dtype io{half_plane ? 0 : 1};
    const std::string suffix = half_plane ? "0" : "1";
    // Each kernel writes the bands of its own route and leaves the others.
    const Routes route = band_routes(bt, n_bands, codegen::kContrastSortBins);
    MTL::ComputePipelineState* sorted = route_pipeline(
        route.sorted, "mcontrast_" + suffix,
        [&] { return codegen::emit_contrast(Dtype{1}, io, codegen::metal_be()); }, "tonvik_contrast");
    MTL::ComputePipelineState* histogram = route_pipeline(
        route.wide, "mcontrastg_" + suffix,
        [&] { return codegen::emit_contrast_global(Dtype{1}, io, codegen::metal_be()); }, "tonvik_contrastg");
    submit(torch, [&](MTL::CommandBuffer* cb) {
        // The sort keeps a NaN of the band after its P slots.
        encode_routes(cb, route, sorted, histogram, {BufView{plane, plane_off}, BufView{out, out_off}}, table, rows,
                      bins, n_bands, amin, linear, round16(uint64_t(route.P) * 4 + 4));
    });
}

void contrast_adjoint_encode(MTL::Buffer* plane, uint64_t plane_off, MTL::Buffer* gy, uint64_t gy_off,
                             MTL::Buffer* gM, uint64_t gM_off, MTL::Buffer* table, long long rows, long long bins,
                             const int32_t* bt, int n_bands, double amin, bool linear, bool torch) {
    const uint64_t clear = count_of(rows, bins) * 4;
    if (clear == 0) return;
    const Routes route = band_routes(bt, n_bands, codegen::kContrastAdjointSortBins);
    MTL::ComputePipelineState* sorted = route_pipeline(
        route.sorted, "mcontrast_adj", [&] { return codegen::emit_contrast_adjoint(Dtype{1}, codegen::metal_be()); },
        "tonvik_contrast_adj");
    MTL::ComputePipelineState* histogram = route_pipeline(
        route.wide, "mcontrastg_adj",
        [&] { return codegen::emit_contrast_global_adj(Dtype{1}, Dtype{1}, codegen::metal_be()); },
        "tonvik_contrastg_adj");
    submit(torch, [&](MTL::CommandBuffer* cb) {
        // Cleared first in the same command buffer: the kernels only add, each
        // to the bins of the bands of its own route.
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->fillBuffer(gM, NS::Range(gM_off, clear), 0);
        blit->endEncoding();
        if (n_bands == 0) return;
        encode_routes(cb, route, sorted, histogram,
                      {BufView{plane, plane_off}, BufView{gy, gy_off}, BufView{gM, gM_off}}, table, rows, bins,
                      n_bands, amin, linear, round16(uint64_t(route.P) * 8));
    });
}

bool contrast_stft_encode(MTL::Buffer* in, uint64_t in_off, MTL::Buffer* out, uint64_t out_off, long long batch,
                          long long samples, const py::object& window, int n_fft, int hop, bool center, const int* bt,
                          const int* bq, int n_bands, double amin, bool linear, bool torch) {
    const int P = band_pad(bt, n_bands);
    FusedFeature f;
    if (!plan_fused_feature(f, samples, window, n_fft, hop, center, 4, n_bands, P)) return false;
    if (n_bands == 0) return true;
    // The statistics' fstep and p slots go unused; roll carries the linear flag.
    const float params[4] = {0.0f, 0.0f, float(amin), linear ? 1.0f : 0.0f};
    StftCommand cmd;
    cmd.feature = params;
    cmd.bands = band_buffer(bt, bq, n_bands);
    cmd.bq_offset = bq_offset(n_bands);
    submit_fused_feature(f, "contrast_fused_", {n_fft, hop, n_bands, P}, cmd, BufView{in, in_off},
                         BufView{out, out_off}, batch, samples, torch);
    return true;
}

namespace {

py::array contrast_np(const py::object& y, const py::object& window, int n_fft, int hop, bool center,
                      const py::object& bt, const py::object& bq, double amin, bool linear) {
    const cpu::BandTableArgs tables(bt, bq);
    require_device();
    check_stft_geometry("contrast", n_fft, hop);
    check_frame_fft(n_fft);
    checked_window("contrast", window, n_fft);
    const auto a = staged_array<float>(y, 2, "contrast: expected a 2-D (batch, samples) array");
    const int64_t batch = a.shape(0), n = a.shape(1);
    const int frames = stft_frames_checked(n, n_fft, hop, center, "contrast");
    const int64_t bins = n_fft / 2 + 1;
    const cpu::BandTables t = checked_bands(tables, bins);
    const int32_t* tbt = t.bt.data();
    const int32_t* tbq = t.bq.data();
    const uint64_t values = count_of(batch * frames, t.n_bands);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), count_of(batch, n) * 4));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, values * 4));
    if (!contrast_stft_encode(in, 0, out, 0, batch, n, window, n_fft, hop, center, tbt, tbq, t.n_bands, amin, linear,
                              false) &&
        values != 0) {
        MTL::Buffer* table = band_buffer(tbt, tbq, t.n_bands);
        stft_rows_encode(in, batch, n, window, n_fft, hop, center, codegen::OutMode::magnitude, false,
                         [&](BufView rows, int64_t r0, int64_t count) {
                             contrast_encode(rows.buffer, rows.offset, out, uint64_t(r0) * t.n_bands * 4, table,
                                             count, bins, tbt, t.n_bands, amin, linear, false, false);
                         });
    }
    auto result = cpu::pooled_array_fmajor<float>({batch, t.n_bands, frames});
    if (values) std::memcpy(result.mutable_data(), out->contents(), values * 4);
    return std::move(result);
}

void contrast_reduce_resident(const py::object& m_cap, const py::object& out_cap, const py::object& bt,
                              const py::object& bq, double amin, bool linear) {
    const cpu::BandTableArgs tables(bt, bq);
    require_device();
    const DlView m = dl_borrow(m_cap, "contrast_reduce: m"), out = dl_borrow(out_cap, "contrast_reduce: out");
    if (m.code != kDLFloat || (m.bits != 32 && m.bits != 16))
        throw std::invalid_argument("contrast: M must be float32 or float16");
    if (m.ndim != 2) throw std::invalid_argument("contrast: expected a 2-D (rows, bins) plane");
    const int64_t rows = m.shape[0], bins = m.shape[1];
    const cpu::BandTables t = checked_bands(tables, bins);
    require_elements(m.buf(), count_of(rows, bins), m.bits / 8);
    require_output(out, m.code, m.bits, {rows, t.n_bands}, "contrast: out");
    refuse_overlap("contrast_reduce", {{"out", out}}, {{"m", m}});
    contrast_encode(m.data, m.byte_offset, out.data, out.byte_offset, band_buffer(t.bt.data(), t.bq.data(), t.n_bands),
                    rows, bins, t.bt.data(), t.n_bands, amin, linear, m.bits == 16, true);
}

bool contrast_signal_resident(const py::object& x_cap, const py::object& out_cap, const py::object& window,
                              int n_fft, int hop, bool center, const py::object& bt, const py::object& bq,
                              double amin, bool linear) {
    const cpu::BandTableArgs tables(bt, bq);
    require_device();
    check_stft_geometry("contrast", n_fft, hop);
    // A frame transform the device refuses is declined before the window or a tensor is read.
    if (frame_fft_refused(n_fft)) return false;
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("contrast", window, n_fft);
    const DlView x = dl_borrow(x_cap, "contrast_signal: x"), out = dl_borrow(out_cap, "contrast_signal: out");
    if (x.code != kDLFloat || x.bits != 32) throw std::invalid_argument("contrast_signal: x must be float32");
    if (x.ndim != 2) throw std::invalid_argument("contrast_signal: expected a 2-D (batch, samples) array");
    const int64_t batch = x.shape[0], n = x.shape[1];
    const cpu::BandTables t = checked_bands(tables, n_fft / 2 + 1);
    require_elements(x.buf(), count_of(batch, n), 4);
    const int frames = stft_frames_checked(n, n_fft, hop, center, "contrast_signal");
    require_output(out, kDLFloat, 32, {batch, frames, t.n_bands}, "contrast_signal: out");
    refuse_overlap("contrast_signal", {{"out", out}}, {{"x", x}});
    return contrast_stft_encode(x.data, x.byte_offset, out.data, out.byte_offset, batch, n, win, n_fft, hop,
                                center, t.bt.data(), t.bq.data(), t.n_bands, amin, linear, true);
}

void contrast_adjoint_resident(const py::object& m_cap, const py::object& gy_cap, const py::object& gm_cap,
                               const py::object& bt, const py::object& bq, double amin, bool linear) {
    const cpu::BandTableArgs tables(bt, bq);
    require_device();
    const DlView m = dl_borrow(m_cap, "contrast_adjoint: m"), gy = dl_borrow(gy_cap, "contrast_adjoint: gy"),
                 gm = dl_borrow(gm_cap, "contrast_adjoint: gm");
    if (m.code != kDLFloat || m.bits != 32) throw std::invalid_argument("contrast_adjoint: M must be float32");
    if (m.ndim != 2) throw std::invalid_argument("contrast_adjoint: expected a 2-D (rows, bins) plane");
    const int64_t rows = m.shape[0], bins = m.shape[1];
    const cpu::BandTables t = checked_bands(tables, bins, "contrast_adjoint");
    require_elements(m.buf(), count_of(rows, bins), 4);
    require_shape(gy, kDLFloat, 32, {rows, t.n_bands}, "contrast_adjoint: gy");
    // The gradient clears rows x bins values from gM's offset.
    require_output(gm, kDLFloat, 32, {rows, bins}, "contrast_adjoint: gM");
    refuse_overlap("contrast_adjoint", {{"gm", gm}}, {{"m", m}, {"gy", gy}});
    contrast_adjoint_encode(m.data, m.byte_offset, gy.data, gy.byte_offset, gm.data, gm.byte_offset,
                            band_buffer(t.bt.data(), t.bq.data(), t.n_bands), rows, bins, t.bt.data(), t.n_bands,
                            amin, linear, true);
}

}  // namespace

void bind_contrast(py::module_& m) {
    m.def("contrast_staged", &contrast_np, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("bt"), py::arg("bq"), py::arg("amin"), py::arg("linear"));
    m.def("contrast_reduce_resident", &contrast_reduce_resident, py::arg("m_cap"), py::arg("out_cap"), py::arg("bt"),
          py::arg("bq"), py::arg("amin"), py::arg("linear"));
    m.def("contrast_signal_resident", &contrast_signal_resident, py::arg("x_cap"), py::arg("out_cap"),
          py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("bt"), py::arg("bq"),
          py::arg("amin"), py::arg("linear"));
    m.def("contrast_adjoint_resident", &contrast_adjoint_resident, py::arg("m_cap"), py::arg("gy_cap"),
          py::arg("gm_cap"), py::arg("bt"), py::arg("bq"), py::arg("amin"), py::arg("linear"));
}

}  // namespace tonvik::metal
