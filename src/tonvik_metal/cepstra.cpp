// Cepstra on the GPU (the dB power mel spectrum through an orthonormal
// DCT-II over the bands, optionally floored at each item's peak) with their
// gradient, and the inverse mel scale: rows of mel bands times the
// transposed plane P, with its gradient.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/cepstra.h"
#include "cpu/dct.h"
#include "cpu/pyutil.h"
#include "metal/mel/emit_cepstra.h"
#include "metal/mel/emit_mel.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/stft/stft_staged.h"
#include "metal/stft/window.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/cepstra.h"
#include "tonvik_metal/mel.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// The pipeline is cached under (nin, nout, mode), so each combination compiles once and is built
// even when count is 0. One thread per output element, 256 to a group: 1000 elements make 4
// groups. rows goes in as 8 bytes, so it must stay an int64_t.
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
// The table is copied by those two extents: a third would leave them naming
// values a (n_out, n_in, 0) array does not hold.
struct Plane {
    // P as read, row-major (n_out, n_in); the adjoint entry transposes it from this data.
    cpu::carray<float> a;
    int nout, nin;
    // op: the forward or its adjoint, which a refusal names.
    explicit Plane(const py::object& P, const char* op = "inverse_mel_scale") : a(staged_array<float>(P)) {
        if (a.ndim() != 2) throw std::invalid_argument(std::string(op) + ": P must be 2-D (n_out, n_in)");
        nin = encoder_int(a.shape(1));
        nout = encoder_int(a.shape(0));
    }
    MTL::Buffer* table() const {
        // The table holds nout * nin floats, that is nout * nin * 4 bytes.
        return cached_table_buffer(a.data(), count_of(nout, nin) * 4, "inverse_mel_p", "");
    }
};

void require_columns(const Plane& p, int64_t nin) {
    if (p.nin != nin) throw std::invalid_argument("inverse_mel_scale: P columns must match M's n_in");
}



// Copies M into a shared buffer, runs one product and copies the rows back into a new numpy array.
py::array inverse_mel_scale_np(const py::object& M, const py::object& P, bool clamp) {
    require_device();
    const auto m = staged_array<float>(M, 2, "inverse_mel_scale: expected a 2-D (rows, n_in) array");
    const int64_t rows = m.shape(0);
    const Plane p(P);
    require_columns(p, m.shape(1));
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(m.data(), count_of(rows, p.nin) * 4));
    const uint64_t out_bytes = count_of(rows, p.nout) * 4;
    // The 16-byte floor applies only when rows or n_out is 0; the memcpy below is then skipped.
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, out_bytes ? out_bytes : 16));
    // out is also bound as the fourth buffer; clamp selects mode 1, else mode 0.
    inverse_mel_scale_encode(BufView{in, 0}, BufView{out, 0}, p.table(), BufView{out, 0}, rows, p.nin, p.nout,
                             clamp ? 1 : 0, false);
    auto result = cpu::pooled_array<float>({rows, p.nout});
    if (out_bytes) std::memcpy(result.mutable_data(), out->contents(), out_bytes);
    return result;
}

void inverse_mel_scale_resident(const py::object& m_cap, const py::object& out_cap, const py::object& P, bool clamp) {
    require_device();
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const Plane p(P);
    const DlView m = dl_borrow(m_cap, "inverse_mel_scale: m"), out = dl_borrow(out_cap, "inverse_mel_scale: out");
    if (m.code != kDLFloat || m.bits != 32) throw std::invalid_argument("inverse_mel_scale: M must be float32");
    if (m.ndim != 2) throw std::invalid_argument("inverse_mel_scale: expected a 2-D (rows, n_in) tensor");
    require_columns(p, m.shape[1]);
    const int64_t rows = m.shape[0];
    require_elements(m.buf(), count_of(rows, p.nin), 4);
    require_output(out, kDLFloat, 32, {rows, p.nout}, "inverse_mel_scale: out");
    refuse_overlap("inverse_mel_scale", {{"out", out}}, {{"m", m}});
    // Submitted with torch true, unlike the staged entry.
    inverse_mel_scale_encode(m.buf(), out.buf(), p.table(), out.buf(), rows, p.nin, p.nout, clamp ? 1 : 0, true);
}

void inverse_mel_scale_adjoint_resident(const py::object& m_cap, const py::object& g_cap, const py::object& gm_cap,
                                        const py::object& P, bool clamp) {
    require_device();
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const Plane p(P, "inverse_mel_scale_adjoint");
    const DlView m = dl_borrow(m_cap, "inverse_mel_scale_adjoint: m"),
                 g = dl_borrow(g_cap, "inverse_mel_scale_adjoint: g"),
                 gm = dl_borrow(gm_cap, "inverse_mel_scale_adjoint: gm");
    if (m.code != kDLFloat || m.bits != 32 || g.code != kDLFloat || g.bits != 32)
        throw std::invalid_argument("inverse_mel_scale_adjoint: m and g must be float32 (half gradients compute in f32 - upcast the tensors)");
    const int64_t rows = m.shape[0];
    // The kernels read m and g and write gm as whole rows.
    if (m.ndim != 2 || m.shape[1] != p.nin || g.ndim != 2 || g.shape[0] != rows || g.shape[1] != p.nout)
        throw std::invalid_argument("inverse_mel_scale_adjoint: m must be (rows, n_in) and g (rows, n_out) for P");
    require_elements(m.buf(), count_of(rows, p.nin), 4);
    require_elements(g.buf(), count_of(rows, p.nout), 4);
    require_output(gm, kDLFloat, 32, {rows, p.nin}, "inverse_mel_scale_adjoint: gm");
    refuse_overlap("inverse_mel_scale_adjoint", {{"gm", gm}}, {{"m", m}, {"g", g}});
    MTL::Buffer* pt_table;
    {
        // pt[j * n_out + i] = P[i][j], so pt is (n_in, n_out): a 2 x 3 P gives a 3 x 2 pt, and the
        // product below maps rows of n_out gradients to rows of n_in.
        std::vector<float> pt(count_of(p.nout, p.nin));
        const float* src = p.a.data();
        for (int i = 0; i < p.nout; ++i)
            for (int j = 0; j < p.nin; ++j) pt[size_t(j) * p.nout + i] = src[size_t(i) * p.nin + j];
        pt_table = cached_table_buffer(pt.data(), pt.size() * 4, "inverse_mel_pt", "");
    }
    BufView src = g.buf();
    PoolBuffers bufs;
    if (clamp) {
        // g where the forward product is 0 or more (not NaN), else 0.
        const uint64_t bytes = count_of(rows, p.nout) * 4;
        MTL::Buffer* scratch = bufs.hold(shared_buffer(nullptr, bytes ? bytes : 16));
        // Mode 2 recomputes the forward product from m and writes the masked g into scratch, g
        // being bound as the fourth buffer.
        inverse_mel_scale_encode(m.buf(), BufView{scratch, 0}, p.table(), g.buf(), rows, p.nin, p.nout, 2, true);
        src = BufView{scratch, 0};
    }
    // Sizes swapped (n_out in, n_in out) with the transposed table; mode 0, so no mask.
    inverse_mel_scale_encode(src, gm.buf(), pt_table, gm.buf(), rows, p.nout, p.nin, 0, true);
}

// The first n_out liftered DCT-II rows over n_mels bands, as a cached table.
MTL::Buffer* dct_table(int n_out, int n_mels, double lifter, const char* name) {
    // dct_rows gives n_out rows of n_mels values each; the table is n_out * n_mels * 4 bytes.
    const std::vector<float> d = dct_rows<float>(n_out, n_mels, lifter);
    return cached_table_buffer(d.data(), d.size() * 4, name, "");
}

void check_n_out(int n_out, const char* op = "cepstra") {
    if (n_out < 0) throw std::invalid_argument(std::string(op) + ": n_out must not be negative, got " + std::to_string(n_out));
}

// One shared buffer of count float32 values (16 bytes when empty).
MTL::Buffer* floats(PoolBuffers& bufs, uint64_t count) { return bufs.hold(shared_buffer(nullptr, count * 4)); }

}  // namespace

// Returns false, before any work is submitted, when the fused kernel does not fit, so the caller
// takes the unfused route. True with batch 0 still builds the pipeline.
bool cepstra_fused_pow2_encode(BufView in, BufView out, long long batch, long long samples, const double* fb,
                               int n_mels, int n_fft, int hop, bool center, int n_out, double lifter, double eps,
                               const py::object& window, bool torch) {
    if (!codegen::pow2_kernel(n_fft)) return false;
    // n_fft 512 gives 257 bins and, centered, a pad of 256.
    const int nb = n_fft / 2 + 1;
    const int pad = center ? n_fft / 2 : 0;
    const int frames = stft_frames_checked(samples, n_fft, hop, center, "mel");
    const int budget = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    Spec s = codegen::plan(Dtype{1}, n_fft, hop, pad, static_cast<int>(samples), frames, 0, 0, OutMode::db, eps, 0,
                           0, Dtype{1}, budget);
    // Plans using core 4 or a four-step split are left to the unfused route.
    if (s.core == 4 || codegen::four_step_split(n_fft / 2, Dtype{1}, budget) != 0) return false;
    const WinArg w(window);
    s.n_mels = n_mels;
    s.n_cep = n_out;
    s.power = 2;
    s.in_dtype = Dtype{1};
    s.out_dtype = Dtype{1};
    s.win_code = codegen::window_code(w.kind);
    // F frames of padded complex slots, F power rows and F band rows.
    const int half = n_fft / 2;
    // Complex slots per frame, with one extra slot every 2^shp_shift when shp_shift is positive.
    const uint64_t padded = uint64_t(half) + (s.shp_shift > 0 ? half >> s.shp_shift : 0) + 1;
    const uint64_t twn = s.wide_tw && !s.tw_device ? uint64_t(half) + n_fft / 4 : 0;
    // Twiddles (8 bytes each, when kept in threadgroup memory), then per frame the complex slots
    // at 8 bytes and the power and band rows at 4. For n_fft 512, 128 bands, no extra slots and no
    // twiddles, a frame takes 257 * 8 + 385 * 4 = 3596 bytes, so a 32768-byte budget holds at most
    // 9 frames.
    auto bytes = [&](int f) { return twn * 8 + uint64_t(f) * padded * 8 + uint64_t(f) * (nb + n_mels) * 4; };
    while (s.fpb > 1 && bytes(s.fpb) > uint64_t(budget)) --s.fpb;
    if (bytes(s.fpb) > uint64_t(budget) || needs_staging(n_fft)) return false;
    // Rounded up to a multiple of 16 bytes: 32364 becomes 32368.
    const uint64_t tg = (bytes(s.fpb) + 15) / 16 * 16;
    const MelTables& t = mel_tables_for(fb, n_mels, nb, false);
    MTL::Buffer* win = cached_window_buffer(cached_window_samples(w, n_fft), false);
    MTL::Buffer* D = dct_table(n_out, n_mels, lifter, "cepstra_fused_dct");
    // Every value written into the kernel text is in the key; eps and lifter go in as hex text.
    const std::string key = "np_cepf_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                            std::to_string(n_mels) + "_" + std::to_string(n_out) + "_" + std::to_string(s.win_code) +
                            "_" + std::to_string(pad) + "_" + std::to_string(s.fpb) + "_e" + codegen::eps_hex(eps) +
                            "_l" + codegen::eps_hex(lifter);
    MTL::ComputePipelineState* p =
        cached_pipeline(key, [&] { return codegen::emit_mel(s, codegen::metal_be()); }, "tonvik_mel");
    if (batch == 0) return true;
    const int32_t nf = frames, sig_len = encoder_int(samples);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(in.buffer, in.offset, 0);
        enc->setBuffer(out.buffer, out.offset, 1);
        enc->setBuffer(tw_dummy_buffer(), 0, 2);
        enc->setBuffer(win, 0, 3);
        enc->setBuffer(t.lo, 0, 4);
        enc->setBuffer(t.off, 0, 5);
        enc->setBuffer(t.w, 0, 6);
        enc->setBytes(&nf, sizeof nf, 7);
        enc->setBytes(&sig_len, sizeof sig_len, 8);
        enc->setBuffer(D, 0, 9);
        enc->setThreadgroupMemoryLength(tg, 0);
        // The x axis covers the frames in groups of fpb, y the batch items; each group has tpf
        // threads per frame.
        enc->dispatchThreadgroups(MTL::Size(stft_groups(s, frames), uint64_t(batch), 1),
                                  MTL::Size(uint64_t(s.fpb) * s.tpf, 1, 1));
        enc->endEncoding();
    });
    return true;
}

void cepstra_encode(BufView mel, BufView out, long long batch, long long frames, int n_mels, int n_out,
                    double lifter, double top_db, bool mel_is_half, bool torch) {
    // Dtype 0 reads the mel plane as half, 1 as float.
    const Dtype dt{mel_is_half ? 0 : 1};
    // A negative or NaN top_db fails this test and means no floor.
    const bool floor = top_db >= 0;
    const int64_t nt = batch * frames;
    if (nt == 0 || n_out == 0) return;
    MTL::Buffer* D = dct_table(n_out, n_mels, lifter, "cepstra_dct");
    PoolBuffers bufs;
    // One peak per batch item, bound to the DCT pass even when no floor pass fills it.
    MTL::Buffer* peak = floats(bufs, uint64_t(batch));
    const std::string d = std::to_string(dt);
    if (floor) {
        MTL::ComputePipelineState* pm = cached_pipeline(
            "chain_cepmax_" + d, [&] { return codegen::emit_cepstra_max(Dtype{1}, dt, codegen::metal_be()); },
            "tonvik_cepmax");
        // The floor pass reduces each item's frames * n_mels values in one group of 256 threads.
        const int64_t n = frames * n_mels;
        submit(torch, [&](MTL::CommandBuffer* cb) {
            MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
            enc->setComputePipelineState(pm);
            enc->setBuffer(mel.buffer, mel.offset, 0);
            enc->setBuffer(peak, 0, 1);
            enc->setBytes(&n, sizeof n, 2);
            enc->setThreadgroupMemoryLength(1024, 0);
            enc->dispatchThreadgroups(MTL::Size(uint64_t(batch), 1, 1), MTL::Size(256, 1, 1));
            enc->endEncoding();
        });
    }
    const std::string key = "chain_cepstra_" + std::to_string(n_mels) + "_" + std::to_string(n_out) + "_" + d +
                            (floor ? "_c" : "") + "_l" + codegen::eps_hex(lifter);
    MTL::ComputePipelineState* pc = cached_pipeline(
        key, [&] { return codegen::emit_cepstra(n_mels, n_out, Dtype{1}, dt, floor, codegen::metal_be()); },
        "tonvik_cepstra");
    const int32_t nf = static_cast<int32_t>(frames);
    const float topdb = floor ? static_cast<float>(top_db) : 0.0f;
    // One thread per output value: 10 frames of 20 coefficients make 200 values, one group.
    const uint64_t count = uint64_t(nt) * uint64_t(n_out);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pc);
        enc->setBuffer(mel.buffer, mel.offset, 0);
        enc->setBuffer(out.buffer, out.offset, 1);
        enc->setBuffer(D, 0, 2);
        enc->setBuffer(peak, 0, 3);
        enc->setBytes(&nt, sizeof nt, 4);
        enc->setBytes(&nf, sizeof nf, 5);
        enc->setBytes(&topdb, sizeof topdb, 6);
        enc->dispatchThreadgroups(MTL::Size((count + 255) / 256, 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

namespace {

// Both forward entries after their checks: the fused kernel without a
// floor where it applies, else the dB mel plane, then floor and DCT.
void cepstra_run(BufView in, BufView out, long long batch, long long samples, int frames, const Filterbank& f,
                 const py::object& window, int n_fft, int hop, bool center, int n_out, double lifter, double top_db,
                 double eps, bool torch) {
    // A NaN top_db is no floor, as a negative one: the same fused route.
    if (!(top_db >= 0) && cepstra_fused_pow2_encode(in, out, batch, samples, f.a.data(), f.n_mels, n_fft, hop, center,
                                                   n_out, lifter, eps, window, torch))
        return;
    PoolBuffers bufs;
    // The dB power mel plane, batch * frames * n_mels floats, made first and then passed through
    // floor and DCT.
    MTL::Buffer* mel = floats(bufs, count_of(count_of(batch, frames), f.n_mels));
    mel_encode(in, BufView{mel, 0}, batch, samples, f.a.data(), f.n_mels, window, n_fft, hop, center, 2.0, "db", eps,
               torch, false, Dtype{1});
    cepstra_encode(BufView{mel, 0}, out, batch, frames, f.n_mels, n_out, lifter, top_db, false, torch);
}

// Every argument check, the signal's frame count included, runs before the filterbank is copied or
// any buffer is made.
py::array cepstra_np(const py::object& y, const py::object& window, const py::object& fb, int n_fft, int hop,
                     bool center, int n_out, double lifter, double top_db, double eps) {
    require_device();
    check_stft_geometry("cepstra", n_fft, hop);
    check_frame_fft(n_fft);
    checked_window("cepstra", window, n_fft);
    check_n_out(n_out);
    check_db_eps("cepstra", OutMode::db, eps);
    check_given_filterbank(fb, n_fft, "cepstra", n_out);
    const auto a = staged_array<float>(y, 2, "cepstra: expected a 2-D (batch, samples) array");
    const int64_t batch = a.shape(0), n = a.shape(1);
    const int frames = stft_frames_checked(n, n_fft, hop, center, "cepstra");
    // Copied once the signal's frames are known: a refused signal costs no table.
    const Filterbank f(fb, n_fft, "cepstra");
    cpu::check_cepstra_n_out(n_out, f.n_mels);
    const uint64_t count = count_of(count_of(batch, frames), n_out);
    // Made before the empty check, so an empty call still returns an array of the right shape.
    py::array result = cpu::pooled_array_fmajor<float>({batch, n_out, frames});
    if (count == 0) return result;
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), count_of(batch, n) * 4));
    MTL::Buffer* out = floats(bufs, count);
    cepstra_run(BufView{in, 0}, BufView{out, 0}, batch, n, frames, f, window, n_fft, hop, center, n_out, lifter,
                top_db, eps, false);
    // The kernel's output is copied byte for byte, count floats.
    std::memcpy(result.mutable_data(), out->contents(), count * 4);
    return result;
}

void cepstra_resident(const py::object& y_cap, const py::object& out_cap, const py::object& window,
                      const py::object& fb, int n_fft, int hop, bool center, int n_out, double lifter, double top_db,
                      double eps) {
    require_device();
    check_stft_geometry("cepstra", n_fft, hop);
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("cepstra", window, n_fft);
    check_n_out(n_out);
    check_db_eps("cepstra", OutMode::db, eps);
    check_given_filterbank(fb, n_fft, "cepstra", n_out);
    const Filterbank f(fb, n_fft, "cepstra");
    const DlView y = dl_borrow(y_cap, "cepstra: y"), out = dl_borrow(out_cap, "cepstra: out");
    if (y.code != kDLFloat || y.bits != 32) throw std::invalid_argument("cepstra: y must be float32");
    if (y.ndim != 2) throw std::invalid_argument("cepstra: expected a 2-D (batch, samples) array");
    cpu::check_cepstra_n_out(n_out, f.n_mels);
    const int64_t batch = y.shape[0], n = y.shape[1];
    require_elements(y.buf(), count_of(batch, n), 4);
    const int frames = stft_frames_checked(n, n_fft, hop, center, "cepstra");
    const uint64_t count = count_of(count_of(batch, frames), n_out);
    // The resident output is (batch, frames, n_out).
    require_output(out, kDLFloat, 32, {batch, frames, n_out}, "cepstra: out");
    refuse_overlap("cepstra", {{"out", out}}, {{"y", y}});
    if (count == 0) return;
    cepstra_run(y.buf(), out.buf(), batch, n, frames, f, win, n_fft, hop, center, n_out, lifter, top_db, eps, true);
}

// Recomputes the dB mel plane M from x, then runs the passes in order on the torch queue: peak and
// its index per item when floored, the transposed DCT into gM, the peak's share added into gM, and
// the mel adjoint from gM into gx.
void cepstra_adjoint_resident(const py::object& gc_cap, const py::object& x_cap, const py::object& gx_cap,
                              const py::object& window, const py::object& fb, int n_fft, int hop, bool center,
                              int n_out, double lifter, double top_db, double eps) {
    require_device();
    check_stft_geometry("cepstra_adjoint", n_fft, hop);
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("cepstra_adjoint", window, n_fft);
    check_n_out(n_out, "cepstra_adjoint");
    check_db_eps("cepstra_adjoint", OutMode::db, eps);
    check_given_filterbank(fb, n_fft, "cepstra_adjoint", n_out);
    const Filterbank f(fb, n_fft, "cepstra_adjoint");
    const DlView gc = dl_borrow(gc_cap, "cepstra_adjoint: gc"), x = dl_borrow(x_cap, "cepstra_adjoint: x"),
                 gx = dl_borrow(gx_cap, "cepstra_adjoint: gx");
    if (gc.code != kDLFloat || gc.bits != 32 || x.code != kDLFloat || x.bits != 32)
        throw std::invalid_argument("cepstra_adjoint: gc and x must be float32 (half gradients compute in f32 - upcast the tensors)");
    if (x.ndim != 2) throw std::invalid_argument("cepstra_adjoint: expected a 2-D (batch, samples) array");
    cpu::check_cepstra_n_out(n_out, f.n_mels, "cepstra_adjoint");
    const int n_mels = f.n_mels;
    const int64_t batch = x.shape[0], samples = x.shape[1];
    const int frames = stft_frames_checked(samples, n_fft, hop, center, "cepstra_adjoint");
    // gc is (batch, n_out, frames), with frames taken from x's length.
    if (gc.ndim != 3 || gc.shape[0] != batch || gc.shape[1] != n_out || gc.shape[2] != frames)
        throw std::invalid_argument("cepstra_adjoint: gc must be (batch, n_out, frames of x)");
    require_elements(gc.buf(), count_of(count_of(batch, n_out), frames), 4);
    require_elements(x.buf(), count_of(batch, samples), 4);
    require_output(gx, kDLFloat, 32, {batch, samples}, "cepstra_adjoint: gx");
    refuse_overlap("cepstra_adjoint", {{"gx", gx}}, {{"gc", gc}, {"x", x}});
    if (batch == 0 || samples == 0) return;
    // With no coefficients the gradient is zero everywhere; gx is still written.
    if (n_out == 0) return zero_floats(gx.buf(), count_of(batch, samples));
    const bool floor = top_db >= 0;
    const BufView gcv = gc.buf();
    const uint64_t plane = count_of(count_of(batch, frames), n_mels);
    PoolBuffers bufs;
    MTL::Buffer* M = floats(bufs, plane);
    mel_encode(x.buf(), BufView{M, 0}, batch, samples, f.a.data(), n_mels, win, n_fft, hop, center, 2.0, "db", eps,
               true, false, Dtype{1});
    MTL::Buffer* D = dct_table(n_out, n_mels, lifter, "cepstra_adjoint_dct");
    MTL::Buffer* peak = floats(bufs, uint64_t(batch));
    // Two floats of space per batch item for the peak's index.
    MTL::Buffer* idx = floats(bufs, uint64_t(batch) * 2);
    const int64_t nf = frames;
    const float topdb = floor ? static_cast<float>(top_db) : 0.0f;
    const codegen::Backend& be = codegen::metal_be();
    const std::string sizes = std::to_string(n_mels) + "_" + std::to_string(n_out);
    if (floor) {
        MTL::ComputePipelineState* p = cached_pipeline(
            "chain_cepmaxi", [&] { return codegen::emit_cepstra_maxidx(Dtype{1}, be); }, "tonvik_cepmaxi");
        const int64_t n = nf * n_mels;
        submit(true, [&](MTL::CommandBuffer* cb) {
            MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
            enc->setComputePipelineState(p);
            enc->setBuffer(M, 0, 0);
            enc->setBuffer(peak, 0, 1);
            enc->setBuffer(idx, 0, 2);
            enc->setBytes(&n, sizeof n, 3);
            // 4096 bytes here against 1024 for the forward peak, which reduces values only.
            enc->setThreadgroupMemoryLength(4096, 0);
            enc->dispatchThreadgroups(MTL::Size(uint64_t(batch), 1, 1), MTL::Size(256, 1, 1));
            enc->endEncoding();
        });
    }
    MTL::Buffer* gM = floats(bufs, plane);
    MTL::ComputePipelineState* adj = cached_pipeline(
        "chain_cepadj_" + sizes + (floor ? "_c" : ""),
        [&] { return codegen::emit_cepstra_adj(n_mels, n_out, Dtype{1}, floor, be); }, "tonvik_cepadj");
    submit(true, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(adj);
        enc->setBuffer(M, 0, 0);
        enc->setBuffer(gM, 0, 1);
        enc->setBuffer(gcv.buffer, gcv.offset, 2);
        enc->setBuffer(D, 0, 3);
        enc->setBuffer(peak, 0, 4);
        enc->setBytes(&nf, sizeof nf, 5);
        enc->setBytes(&topdb, sizeof topdb, 6);
        // One thread per mel value of an item on x, one row of groups per item on y.
        enc->dispatchThreadgroups(MTL::Size((uint64_t(nf) * n_mels + 255) / 256, uint64_t(batch), 1),
                                  MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
    if (floor) {
        // After the transposed DCT: it adds into gM.
        MTL::ComputePipelineState* p = cached_pipeline(
            "chain_cepcsum_" + sizes, [&] { return codegen::emit_cepstra_csum(n_mels, n_out, Dtype{1}, be); },
            "tonvik_cepcsum");
        submit(true, [&](MTL::CommandBuffer* cb) {
            MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
            enc->setComputePipelineState(p);
            enc->setBuffer(M, 0, 0);
            enc->setBuffer(gM, 0, 1);
            enc->setBuffer(gcv.buffer, gcv.offset, 2);
            enc->setBuffer(D, 0, 3);
            enc->setBuffer(peak, 0, 4);
            enc->setBuffer(idx, 0, 5);
            enc->setBytes(&nf, sizeof nf, 6);
            enc->setBytes(&topdb, sizeof topdb, 7);
            enc->setThreadgroupMemoryLength(1024, 0);
            enc->dispatchThreadgroups(MTL::Size(uint64_t(batch), 1, 1), MTL::Size(256, 1, 1));
            enc->endEncoding();
        });
    }
    // Maps gM back through the dB mel chain to a gradient per sample of x.
    mel_adjoint_encode(BufView{gM, 0}, x.buf(), gx.buf(), batch, samples, f.a.data(), n_mels, win, n_fft, hop,
                       center, eps, true);
}

}  // namespace

void bind_cepstra(py::module_& m) {
    // The numpy entry is named _staged; the DLPack entries are named _resident.
    m.def("inverse_mel_scale_staged", &inverse_mel_scale_np, py::arg("M"), py::arg("P"), py::arg("clamp"));
    m.def("inverse_mel_scale_resident", &inverse_mel_scale_resident, py::arg("m_cap"), py::arg("out_cap"),
          py::arg("P"), py::arg("clamp"));
    m.def("inverse_mel_scale_adjoint_resident", &inverse_mel_scale_adjoint_resident, py::arg("m_cap"),
          py::arg("g_cap"), py::arg("gm_cap"), py::arg("P"), py::arg("clamp"));
    // eps defaults to 1e-10 in every cepstra entry; the inverse mel entries take none.
    m.def("cepstra_staged", &cepstra_np, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"),
          py::arg("hop"), py::arg("center"), py::arg("n_out"), py::arg("lifter"), py::arg("top_db"),
          py::arg("eps") = 1e-10);
    m.def("cepstra_resident", &cepstra_resident, py::arg("y_cap"), py::arg("out_cap"), py::arg("window"),
          py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"), py::arg("lifter"),
          py::arg("top_db"), py::arg("eps") = 1e-10);
    m.def("cepstra_adjoint_resident", &cepstra_adjoint_resident, py::arg("gc_cap"), py::arg("x_cap"),
          py::arg("gx_cap"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
          py::arg("n_out"), py::arg("lifter"), py::arg("top_db"), py::arg("eps") = 1e-10);
}

}  // namespace tonvik::metal
