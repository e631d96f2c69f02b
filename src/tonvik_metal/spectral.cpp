// The spectral statistics of _metal: one value per spectrum row (centroid,
// bandwidth, flatness, rolloff) from a magnitude plane or from a signal, and
// the statistics' gradient with respect to the plane.
#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/pyutil.h"
#include "cpu/spectral.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/features/emit_spectral.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/plan.h"
#include "metal/stft/stft_staged.h"
#include "metal/stft/window.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/spectral.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;

namespace {

// One 256-thread group per row, two trees of 256 floats.
constexpr uint64_t kReduceBytes = 2048;

// Binding convention for every spectral kernel: the buffers first, then bins as a 64-bit value,
// then each parameter as a float. For the forward statistic that is 0 plane, 1 out, 2 bins, 3-6
// fstep, p, amin, roll.
void encode_rows(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, std::initializer_list<BufView> bufs,
                 int64_t rows, int64_t bins, std::initializer_list<double> params) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    uint32_t i = 0;
    for (const BufView& b : bufs) enc->setBuffer(b.buffer, b.offset, i++);
    enc->setBytes(&bins, sizeof bins, i++);
    for (double v : params) {
        // The kernels take float parameters, so each double is narrowed here; an amin below
        // float's range becomes 0.
        const float f = static_cast<float>(v);
        enc->setBytes(&f, sizeof f, i++);
    }
    // The two reduction trees share one threadgroup allocation at index 0: 2 * 256 floats = 2048
    // bytes.
    enc->setThreadgroupMemoryLength(kReduceBytes, 0);
    // One group per row; callers return on zero rows before this point, because a grid of no
    // groups is never dispatched.
    enc->dispatchThreadgroups(MTL::Size(uint64_t(rows), 1, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

}  // namespace


// The pipeline is keyed on the statistic and on whether the plane is half precision. The kernel
// reads the plane in that type and always computes in float.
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

// The gradient takes a float32 plane and the same parameters except roll; the binding is 0 plane,
// 1 gy, 2 gM, 3 bins, 4-6 fstep, p, amin.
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

// Magnitudes of a frame, then the contrast's sort slots or the statistics'
// two rows of partial sums.
int64_t feature_bytes(const codegen::Spec& s) {
    // Feature 4 reserves band_work slots per frame; every other feature reserves two rows of tpf
    // partial sums. Example: 2 frames per block with 513 bins and tpf 128 add 2 * (513 + 256) * 4
    // = 6152 bytes to the transform's own.
    const int work = s.feature == 4 ? s.band_work : 2 * s.tpf;
    return int64_t(s.transform_shared_bytes()) + int64_t(s.fpb) * (s.n_fft / 2 + 1 + work) * 4;
}

}  // namespace

bool plan_fused_feature(FusedFeature& f, long long samples, const py::object& window, int n_fft, int hop,
                        bool center, int feature, int n_bands, int band_work) {
    // Only power-of-two lengths have a fused feature kernel; a false return sends the caller to
    // the row-by-row road.
    if (!codegen::pow2_kernel(n_fft)) return false;
    const int pad = center ? n_fft / 2 : 0;
    // The frame count is checked before planning, so bad geometry throws instead of declining.
    f.frames = stft_frames_checked(samples, n_fft, hop, center, "stft");
    const int reported = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    // A device that reports no threadgroup limit is planned against the fixed fallback budget.
    const int budget = reported <= 0 ? 0x18000 : reported;
    codegen::Spec& s = f.spec;
    s = codegen::plan(Dtype{1}, n_fft, hop, pad, static_cast<int>(samples), f.frames, 0, 0,
                      codegen::OutMode::magnitude, 1e-10, 0, 0, Dtype{1}, budget);
    // The fused kernel needs the half transform inside one threadgroup; a four-step split or
    // staging declines it.
    if (codegen::four_step_split(n_fft / 2, Dtype{1}, budget) != 0 || needs_staging(n_fft)) return false;
    const WinArg w(window);
    s.feature = feature;
    s.n_bands = n_bands;
    s.band_work = band_work;
    s.win_code = codegen::window_code(w.kind);
    while (s.fpb > 1 && feature_bytes(s) > budget) --s.fpb;
    if (feature_bytes(s) > budget) return false;
    f.win = cached_window_buffer(cached_window_samples(w, n_fft), false);
    return true;
}

void submit_fused_feature(const FusedFeature& f, const std::string& prefix, std::initializer_list<int> head,
                          StftCommand cmd, BufView in, BufView out, long long batch, long long samples, bool torch) {
    const codegen::Spec& s = f.spec;
    // Nothing is dispatched, and no pipeline is built, for an empty batch or zero frames.
    if (batch == 0 || f.frames == 0) return;
    // Key, e.g. "spectral_fused_1024_256_2_" followed by pad, window code, fpb, ept, tpf and core.
    // pop_back drops the final underscore.
    std::string key = prefix;
    for (int v : head) key += std::to_string(v) + "_";
    for (int v : {s.pad, s.win_code, s.fpb, s.ept, s.tpf, s.core}) key += std::to_string(v) + "_";
    key.pop_back();
    cmd.pipeline = cached_pipeline(key, [&] { return codegen::emit_stft(s, codegen::metal_be()); }, "tonvik_stft");
    cmd.in = in;
    cmd.out = out;
    cmd.tw = tw_dummy_buffer();
    cmd.win = f.win;
    cmd.frames = f.frames;
    cmd.sig_len = encoder_int(samples);
    cmd.groups = stft_groups(s, f.frames);
    cmd.threads = uint64_t(s.fpb) * s.tpf;
    cmd.batch = uint64_t(batch);
    // Threadgroup bytes rounded up to a multiple of 16: 6152 becomes 6160.
    cmd.tg_bytes = uint64_t(feature_bytes(s) + 15) / 16 * 16;
    submit(torch, [&cmd](MTL::CommandBuffer* cb) { cmd(cb); });
}

// The four parameters live on this stack frame; cmd.feature points at them and is read during the
// submit inside submit_fused_feature. A false return means nothing was encoded.
bool spectral_stft_encode(MTL::Buffer* in, uint64_t in_off, MTL::Buffer* out, uint64_t out_off, long long batch,
                          long long samples, const py::object& window, int n_fft, int hop, bool center, int stat,
                          double fstep, double p, double amin, double roll, bool torch) {
    FusedFeature f;
    if (!plan_fused_feature(f, samples, window, n_fft, hop, center, stat, 0, 0)) return false;
    const float params[4] = {float(fstep), float(p), float(amin), float(roll)};
    StftCommand cmd;
    cmd.feature = params;
    submit_fused_feature(f, "spectral_fused_", {n_fft, hop, stat}, cmd, BufView{in, in_off}, BufView{out, out_off},
                         batch, samples, torch);
    return true;
}

namespace {

// Each code builds its own kernel (the signal routes carry it as the fused
// kernel's feature code, where other codes build other features): one past the
// four statistics would build a kernel of none.
void check_stat(int stat) {
    // Only codes 0 to 3 are accepted here.
    if (stat < 0 || stat > 3) throw std::invalid_argument("spectral: stat must be in [0,3]");
}

// Staged numpy entry. The signal is copied into a shared buffer, the fused kernel is tried, and
// otherwise magnitude rows are produced in chunks and each chunk is reduced. The result is copied
// into a pooled (batch, frames) array.
py::array spectral_np(const py::object& y, const py::object& window, int n_fft, int hop, bool center, int stat,
                      double fstep, double p, double amin, double roll) {
    require_device();
    check_stft_geometry("spectral", n_fft, hop);
    check_frame_fft(n_fft);
    checked_window("spectral", window, n_fft);
    check_stat(stat);
    const auto a = staged_array<float>(y, 2, "spectral: expected a 2-D (batch, samples) array");
    const int64_t batch = a.shape(0), n = a.shape(1);
    const int frames = stft_frames_checked(n, n_fft, hop, center, "spectral");
    const int64_t bins = n_fft / 2 + 1;
    const uint64_t values = count_of(batch, frames);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), count_of(batch, n) * 4));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, values * 4));
    if (!spectral_stft_encode(in, 0, out, 0, batch, n, window, n_fft, hop, center, stat, fstep, p, amin, roll,
                              false)) {
        // Each chunk's values land at row r0 of out, a byte offset of r0 * 4, so the chunks fill
        // the frames in order.
        stft_rows_encode(in, batch, n, window, n_fft, hop, center, codegen::OutMode::magnitude, false,
                         [&](BufView rows, int64_t r0, int64_t count) {
                             spectral_encode(rows.buffer, rows.offset, out, uint64_t(r0) * 4, count, bins, stat,
                                             fstep, p, amin, roll, false, false);
                         });
    }
    auto result = cpu::pooled_array<float>({batch, frames});
    // The copy is skipped when there are no values, e.g. a batch of 0.
    if (values) std::memcpy(result.mutable_data(), out->contents(), values * 4);
    return std::move(result);
}

// The plane may be float32 or float16, and out must have the same type; a float16 plane selects
// the half-precision pipeline.
void spectral_reduce_resident(const py::object& m_cap, const py::object& out_cap, int stat, double fstep, double p,
                              double amin, double roll) {
    require_device();
    check_stat(stat);
    const DlView m = dl_borrow(m_cap, "spectral_reduce: m"), out = dl_borrow(out_cap, "spectral_reduce: out");
    if (m.code != kDLFloat || (m.bits != 32 && m.bits != 16))
        throw std::invalid_argument("spectral: M must be float32 or float16");
    if (m.ndim != 2) throw std::invalid_argument("spectral: expected a 2-D (rows, bins) plane");
    const int64_t rows = m.shape[0], bins = m.shape[1];
    require_elements(m.buf(), count_of(rows, bins), m.bits / 8);
    require_output(out, m.code, m.bits, {rows}, "spectral: out");
    refuse_overlap("spectral_reduce", {{"out", out}}, {{"m", m}});
    spectral_encode(m.data, m.byte_offset, out.data, out.byte_offset, rows, bins, stat, fstep, p, amin, roll,
                    m.bits == 16, true);
}

// Returns false when the device refuses the frame transform or the fused plan declines; in both
// cases nothing is written and the caller takes another road.
bool spectral_signal_resident(const py::object& x_cap, const py::object& out_cap, const py::object& window,
                              int n_fft, int hop, bool center, int stat, double fstep, double p, double amin,
                              double roll) {
    require_device();
    check_stft_geometry("spectral", n_fft, hop);
    // A frame transform the device refuses is declined before the window or a tensor is read.
    if (frame_fft_refused(n_fft)) return false;
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("spectral", window, n_fft);
    check_stat(stat);
    const DlView x = dl_borrow(x_cap, "spectral_signal: x"), out = dl_borrow(out_cap, "spectral_signal: out");
    if (x.code != kDLFloat || x.bits != 32) throw std::invalid_argument("spectral_signal: x must be float32");
    if (x.ndim != 2) throw std::invalid_argument("spectral_signal: expected a 2-D (batch, samples) array");
    const int64_t batch = x.shape[0], n = x.shape[1];
    require_elements(x.buf(), count_of(batch, n), 4);
    // The frame count comes from x's own length, so out must be (batch, frames) for exactly that
    // geometry.
    const int frames = stft_frames_checked(n, n_fft, hop, center, "spectral_signal");
    require_output(out, kDLFloat, 32, {batch, frames}, "spectral_signal: out");
    refuse_overlap("spectral_signal", {{"out", out}}, {{"x", x}});
    return spectral_stft_encode(x.data, x.byte_offset, out.data, out.byte_offset, batch, n, win, n_fft, hop,
                                center, stat, fstep, p, amin, roll, true);
}

// The gradient accepts float32 only, and its statistic is checked by the CPU module's own check,
// not by check_stat.
void spectral_adjoint_resident(const py::object& m_cap, const py::object& gy_cap, const py::object& gm_cap, int stat,
                               double fstep, double p, double amin) {
    require_device();
    cpu::check_spectral_adjoint_stat(stat);
    const DlView m = dl_borrow(m_cap, "spectral_adjoint: m"), gy = dl_borrow(gy_cap, "spectral_adjoint: gy"),
                 gm = dl_borrow(gm_cap, "spectral_adjoint: gm");
    if (m.code != kDLFloat || m.bits != 32) throw std::invalid_argument("spectral_adjoint: M must be float32");
    if (m.ndim != 2) throw std::invalid_argument("spectral_adjoint: expected a 2-D (rows, bins) plane");
    const int64_t rows = m.shape[0], bins = m.shape[1];
    require_elements(m.buf(), count_of(rows, bins), 4);
    // A half tensor read as float32 would be read past its end.
    require_shape(gy, kDLFloat, 32, {rows}, "spectral_adjoint: gy");
    require_output(gm, kDLFloat, 32, {rows, bins}, "spectral_adjoint: gM");
    // gm is written while m and gy are read, so it may overlap neither.
    refuse_overlap("spectral_adjoint", {{"gm", gm}}, {{"m", m}, {"gy", gy}});
    spectral_adjoint_encode(m.data, m.byte_offset, gy.data, gy.byte_offset, gm.data, gm.byte_offset, rows, bins, stat,
                            fstep, p, amin, true);
}

}  // namespace

// Registers the four spectral entries under their Python names, then the contrast entries.
void bind_spectral(py::module_& m) {
    m.def("spectral_staged", &spectral_np, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"));
    m.def("spectral_reduce_resident", &spectral_reduce_resident, py::arg("m_cap"), py::arg("out_cap"),
          py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"));
    m.def("spectral_signal_resident", &spectral_signal_resident, py::arg("x_cap"), py::arg("out_cap"),
          py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("stat"), py::arg("fstep"),
          py::arg("p"), py::arg("amin"), py::arg("roll"));
    m.def("spectral_adjoint_resident", &spectral_adjoint_resident, py::arg("m_cap"), py::arg("gy_cap"),
          py::arg("gm_cap"), py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"));
    bind_contrast(m);
}

}  // namespace tonvik::metal
