// Mel spectrograms on the GPU: numpy arrays through shared buffers, DLPack
// tensors where they lie.
#include "tonvik_metal/mel.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/cepstra.h"
#include "cpu/pyutil.h"
#include "metal/fft/bound_dispatch.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/mel/emit_mel.h"
#include "metal/mel/mel_tables.h"
#include "metal/stft/plan.h"
#include "metal/stft/stft_staged.h"
#include "metal/stft/window.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// Copies the double's bits into a uint64_t for the dispatch key, so power and eps fold in exactly:
// two values share a key only when their bit patterns match.
uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The band reduction after a float spectrum of rows x NB values.
void encode_melred(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView spectrum, BufView out,
                   const MelTables& t, int32_t rows, int n_mels) {
    // The reduction always starts at row 0 of what it is given, because the caller has already
    // offset both the piece's spectrum and its destination.
    const int64_t row0 = 0;
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(spectrum.buffer, spectrum.offset, 0);
    enc->setBuffer(out.buffer, out.offset, 1);
    enc->setBuffer(t.lo, 0, 2);
    enc->setBuffer(t.off, 0, 3);
    enc->setBuffer(t.w, 0, 4);
    enc->setBytes(&row0, sizeof row0, 5);
    // One thread per band in groups of 256, and one group row per spectrum row. For example,
    // n_mels 128 gives one group across, and 300 gives two.
    enc->dispatchThreadgroups(MTL::Size((uint64_t(n_mels) + 255) / 256, uint64_t(rows), 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

// The staged road: the float magnitude or power spectrum (as the plan's
// power says) through the staged STFT, a piece of frames at a time, each
// piece reduced by "tonvik_melred".
void mel_staged_path(BufView in, BufView out, MTL::Buffer* win, const MelTables& t, long long batch,
                     long long samples, int frames, const Spec& plan, int n_mels, Dtype in_dtype, bool torch,
                     int budget) {
    // Called only for encoder_int's check on the whole batch x frames row count. The value is
    // discarded.
    encoder_int(batch * frames);
    Spec s = plan;
    // The staged STFT is asked for magnitude or power only. The dB step, when the plan's mode is
    // db, is left to the reduction kernel.
    s.mode = plan.power == 1 ? OutMode::magnitude : OutMode::power;
    const bool db = plan.mode == OutMode::db;
    const int nb = plan.n_fft / 2 + 1;
    // The key names what varies the reduction kernel: n_fft, hop, pad, input type and band count.
    // eps is added only for dB, so other modes share one pipeline whatever eps is.
    std::string key = "msgmelred_" + std::to_string(plan.n_fft) + "_" + std::to_string(plan.hop) + "_" +
                      std::to_string(plan.pad) + "_" + std::to_string(in_dtype) + "_" + std::to_string(n_mels);
    if (db) key += "_db" + codegen::eps_hex(plan.eps);
    MTL::ComputePipelineState* red = cached_pipeline(
        key,
        [&] { return codegen::emit_mel_reduce(nb, n_mels, 256, Dtype{1}, codegen::metal_be(), db, plan.eps, in_dtype); },
        "tonvik_melred");
    // The bytes of one output row in the input's type. For example, 128 float bands take 512
    // bytes, so a piece starting at r0 = 10 writes at offset 5120.
    const uint64_t out_row = uint64_t(n_mels) * codegen::real_bytes(in_dtype);
    stft_staged_pieces(in, win, batch, samples, frames, s, in_dtype, torch, budget, Dtype{1},
                       [&](BufView rows, int64_t r0, int64_t count) {
                           const BufView dest{out.buffer, out.offset + uint64_t(r0) * out_row};
                           submit(torch, [&](MTL::CommandBuffer* cb) {
                               encode_melred(cb, red, rows, dest, t, static_cast<int32_t>(count), n_mels);
                           });
                       });
}

// Holds one call's buffers and sizes. A BoundDispatch, fresh or replayed, supplies the pipeline,
// the window and twiddle tables, the threadgroup memory and the group count. Buffer slot 2 takes
// tables[1] and slot 3 takes tables[0].
struct MelCommand {
    BufView in, out;
    const MelTables* t = nullptr;
    int32_t frames = 0, sig_len = 0;
    uint64_t batch = 0;

    void operator()(MTL::CommandBuffer* cb, const BoundDispatch& d) const {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(d.pipeline);
        enc->setBuffer(in.buffer, in.offset, 0);
        enc->setBuffer(out.buffer, out.offset, 1);
        enc->setBuffer(d.tables[1], 0, 2);
        enc->setBuffer(d.tables[0], 0, 3);
        enc->setBuffer(t->lo, 0, 4);
        enc->setBuffer(t->off, 0, 5);
        enc->setBuffer(t->w, 0, 6);
        enc->setBytes(&frames, sizeof frames, 7);
        enc->setBytes(&sig_len, sizeof sig_len, 8);
        enc->setThreadgroupMemoryLength(d.tg_bytes, 0);
        // The plan's group count spans the frames and the grid's height gives one group row per
        // batch row.
        enc->dispatchThreadgroups(MTL::Size(d.groups.width, batch, 1), d.threads);
        enc->endEncoding();
    }
};

}  // namespace

// Parses the output name and refuses forms mel does not take. The cast carries the cpu
// enumeration's value over to OutMode unchanged.
OutMode mel_output_mode(const std::string& output, const char* op) {
    const cpu::Output form = cpu::parse_output(output, op);
    cpu::check_mel_output(form, op);
    return static_cast<OutMode>(form);
}

namespace {

// Requires rank 2 with n_fft/2 + 1 columns (257 for n_fft 512) and returns the row count through
// encoder_int.
int filterbank_rows(const std::vector<int64_t>& shape, int n_fft, const char* op) {
    if (shape.size() != 2) throw std::invalid_argument(cpu::filterbank_rank_text(op, (long long)shape.size()));
    const int rows = encoder_int(shape[0]);
    if (shape[1] != n_fft / 2 + 1) throw std::invalid_argument(cpu::filterbank_bins_text(op, shape[1], n_fft));
    return rows;
}

// The shape is checked before the float64 conversion, so a numpy array of the wrong shape is
// refused without a copy.
cpu::carray<double> staged_filterbank(const py::object& fb, int n_fft, const char* op) {
    check_given_filterbank(fb, n_fft, op);
    return staged_array<double>(fb);
}

}  // namespace

// An object with no readable shape passes here, and Filterbank checks its converted copy instead.
// n_out is checked against the rows under n_out_op's name when one is given.
void check_given_filterbank(const py::object& fb, int n_fft, const char* op, long long n_out, const char* n_out_op) {
    const auto shape = given_shape(fb);
    if (shape.empty()) return;
    const int rows = filterbank_rows(shape, n_fft, op);
    if (n_out >= 0) cpu::check_cepstra_n_out(n_out, rows, n_out_op ? n_out_op : op);
}

// The table is copied by its first two extents: no third may leave them
// naming values the array does not hold.
Filterbank::Filterbank(const py::object& fb, int n_fft, const char* op) : a(staged_filterbank(fb, n_fft, op)) {
    // The whole extent range is passed, so a 3-D copy fails the rank test.
    n_mels = filterbank_rows({a.shape(), a.shape() + a.ndim()}, n_fft, op);
}

void mel_encode(BufView in, BufView out, long long batch, long long samples, const double* fb, int n_mels,
                const py::object& window, int n_fft, int hop, bool center, double power, const std::string& output,
                double eps, bool torch, bool half_native, Dtype in_dtype) {
    check_stft_geometry("mel", n_fft, hop);
    // Centred frames pad n_fft/2 samples on each side, for example 256 for n_fft 512.
    const int pad = center ? n_fft / 2 : 0;
    const int frames = stft_frames_checked(samples, n_fft, hop, center, "mel");
    const OutMode mode = codegen::outmode_from(output);
    const int budget = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    const bool pow2 = codegen::pow2_kernel(n_fft);
    // Half compute is used only by the power-of-two kernel, for half input, when half_native is
    // asked for.
    const bool hc = pow2 && in_dtype == 0 && half_native;
    const int nb = n_fft / 2 + 1;
    const WinArg w(window);

    // Packs pad into bits 0–15, the mode from bit 16, hc at bit 20, half input at bit 21 and
    // n_mels from bit 32, so one word keys them all.
    const uint64_t packed = uint64_t(int64_t(pad)) | uint64_t(int64_t(static_cast<int>(mode))) << 16 |
                            uint64_t(hc) << 20 | uint64_t(in_dtype == 0) << 21 | uint64_t(n_mels) << 32;
    // The tables are looked up on every call: the lookup confirms the whole
    // filterbank, which the sampled hash in the key does not (a replay binds
    // no table of it).
    const MelTables& tf = mel_tables_for(fb, n_mels, nb, false);
    const uint64_t window_key = window_identity(w, n_fft);  // refuses an array of other than n_fft samples
    // An empty batch returns only after the filterbank tables and the window have been checked, so
    // bad arguments are still refused.
    if (batch == 0) return;
    // The limit is read at every call and a lower one plans another dispatch.
    KeyValues key(993);
    key.fold(uint64_t(int64_t(n_fft))).fold(uint64_t(int64_t(hop))).fold(packed).fold(window_key);
    key.fold(mel_fb_hash(fb, n_mels, nb)).fold(uint64_t(samples)).fold(bits_of(power));
    key.fold(mode == OutMode::db ? bits_of(eps) : 0).fold(uint64_t(int64_t(budget)));
    MelCommand cmd;
    cmd.in = in;
    cmd.out = out;
    cmd.frames = frames;
    cmd.sig_len = encoder_int(samples);
    cmd.batch = uint64_t(batch);
    // Kernels declare fb_w in the input's type.
    cmd.t = in_dtype == 0 ? &mel_tables_for(fb, n_mels, nb, true) : &tf;

    // The cache is per thread. full plans a dispatch, or runs the staged road and marks it staged,
    // and replay submits cmd with a BoundDispatch.
    thread_local DispatchCache fast;
    auto replay = [&](const BoundDispatch& d) { submit(torch, [&](MTL::CommandBuffer* cb) { cmd(cb, d); }); };
    auto full = [&] {
        BoundDispatch d{};
        Spec s = pow2 ? codegen::plan(hc ? Dtype{0} : Dtype{1}, n_fft, hop, pad, static_cast<int>(samples), frames, 0,
                                      0, mode, eps, 0, 0, in_dtype, budget)
                      : codegen::plan_mixed(Dtype{1}, n_fft, hop, pad, static_cast<int>(samples), frames, mode, eps,
                                            in_dtype, budget, 0);
        s.n_mels = n_mels;
        // Exactly 1 is the magnitude, any other power its square, on every road.
        s.power = power == 1.0 ? 1 : 2;
        s.in_dtype = in_dtype;
        s.win_code = codegen::window_code(w.kind);
        // Bytes per complex and per real value: 4 and 2 in half compute, 8 and 4 in float.
        const uint64_t cb = hc ? 4 : 8, rb = hc ? 2 : 4;
        bool refused = s.core == 4 || needs_staging(n_fft);
        uint64_t bytes = 0;
        if (pow2) {
            const int half = n_fft / 2;
            // Complex slots per frame: half, plus half >> shp_shift when that shift is positive,
            // plus one. For example, n_fft 1024 with shp_shift 4 gives 512 + 32 + 1 = 545.
            const uint64_t padded = uint64_t(half) + (s.shp_shift > 0 ? half >> s.shp_shift : 0) + 1;
            const uint64_t twn = s.wide_tw && !s.tw_device ? uint64_t(half) + n_fft / 4 : 0;
            // A block's bytes for f frames: shared twiddles, f padded transforms and f power rows
            // of nb values.
            auto size = [&](int f) { return (twn + uint64_t(f) * padded) * cb + uint64_t(f) * nb * rb; };
            while (s.fpb > 1 && size(s.fpb) > uint64_t(budget)) --s.fpb;
            bytes = size(s.fpb);
        } else {
            // The mixed-radix kernel needs its transform's shared bytes plus one power row.
            bytes = uint64_t(s.transform_shared_bytes()) + uint64_t(nb) * rb;
        }
        refused = refused || bytes > uint64_t(budget);
        // The staged road runs at once and gives no pipeline to replay. Half compute is dropped
        // there because the staged spectrum is requested in float.
        if (refused) {
            if (hc) s.dtype = Dtype{1};
            mel_staged_path(in, out, cached_window_buffer(cached_window_samples(w, n_fft), false), tf, batch, samples,
                            frames, s, n_mels, in_dtype, torch, budget);
            d.staged = true;
            return d;
        }
        d.tables[0] = cached_window_buffer(cached_window_samples(w, n_fft), hc);
        d.tables[1] = tw_dummy_buffer();
        // The name also carries fpb and hc, since the fitted frame count and the compute type
        // change the emitted kernel.
        std::string text = "np_mel_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                           std::to_string(static_cast<int>(mode)) + "_" + std::to_string(n_mels) + "_" +
                           std::to_string(s.power) + "_" + std::to_string(s.win_code) + "_" + std::to_string(pad) +
                           "_" + std::to_string(s.fpb) + "_c" + (hc ? "0" : "1");
        // The kernel reads and writes the input's type, which the text names.
        text += "_i" + std::to_string(in_dtype);
        if (mode == OutMode::db) text += "_e" + codegen::eps_hex(eps);
        d.pipeline = cached_pipeline(
            text,
            [&] { return pow2 ? codegen::emit_mel(s, codegen::metal_be()) : codegen::emit_mixed_mel(s, codegen::metal_be()); },
            "tonvik_mel");
        // Threadgroup memory is rounded up to 16 bytes, for example 32060 to 32064.
        d.tg_bytes = (bytes + 15) / 16 * 16;
        d.groups = MTL::Size(stft_groups(s, frames), 1, 1);
        d.threads = MTL::Size(uint64_t(s.fpb) * s.tpf, 1, 1);
        d.int_arg = frames;
        return d;
    };
    dispatch_bound(fast, key, full, replay);
}

namespace {

// Every argument check runs before the signal is staged. The staged entry always passes float
// input (Dtype{1}) and does not submit with torch.
py::array mel_np(const py::object& y, const py::object& window, const py::object& fb, int n_fft, int hop,
                 bool center, double power, const std::string& output, double eps) {
    require_device();
    check_stft_geometry("mel", n_fft, hop);
    check_frame_fft(n_fft);
    checked_window("mel", window, n_fft);
    check_db_eps("mel", mel_output_mode(output, "mel"), eps);
    check_given_filterbank(fb, n_fft, "mel");
    const auto a = staged_array<float>(y, 2, "mel: expected a 2-D (batch, samples) array");
    const int64_t batch = a.shape(0), n = a.shape(1);
    const int frames = stft_frames_checked(n, n_fft, hop, center, "mel");
    // Copied once the signal's frames are known: a refused signal costs no table.
    const Filterbank f(fb, n_fft);
    const uint64_t bytes = uint64_t(count_of(batch, frames)) * uint64_t(f.n_mels) * 4;
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), count_of(batch, n) * 4));
    // With no output values a 16-byte buffer is made instead, and nothing is copied back.
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, bytes ? bytes : 16));
    mel_encode(BufView{in, 0}, BufView{out, 0}, batch, n, f.a.data(), f.n_mels, window, n_fft, hop, center, power,
               output, eps, false, false, Dtype{1});
    // Shaped (batch, n_mels, frames) over the frame-major bytes the kernel writes, so the memcpy
    // needs no transpose.
    py::array result = cpu::pooled_array_fmajor<float>({batch, f.n_mels, frames});
    if (bytes) std::memcpy(result.mutable_data(), out->contents(), bytes);
    return result;
}

// The output takes the input's type: a float16 y selects Dtype 0, so the tables, kernels and out
// are all half.
void mel_resident(const py::object& in_cap, const py::object& out_cap, const py::object& window, const py::object& fb,
                  int n_fft, int hop, bool center, double power, const std::string& output, double eps,
                  bool half_native) {
    require_device();
    check_stft_geometry("mel", n_fft, hop);
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("mel", window, n_fft);
    check_db_eps("mel", mel_output_mode(output, "mel"), eps);
    const Filterbank f(fb, n_fft);
    const DlView in = dl_borrow(in_cap, "mel: in"), out = dl_borrow(out_cap, "mel: out");
    // Only float32 and float16 input pass. Other float widths are refused here.
    if (in.code != kDLFloat || (in.bits != 32 && in.bits != 16))
        throw std::invalid_argument("mel: y must be float32 or float16");
    if (in.ndim != 2) throw std::invalid_argument("mel: expected a 2-D (batch, samples) array");
    const int64_t batch = in.shape[0], n = in.shape[1];
    require_elements(in.buf(), count_of(batch, n), in.bits / 8);
    const int frames = stft_frames_checked(n, n_fft, hop, center, "mel");
    // The kernels write batch x frames x n_mels values of the input's type.
    require_output(out, kDLFloat, in.bits, {batch, frames, f.n_mels}, "mel: out");
    refuse_overlap("mel", {{"out", out}}, {{"in", in}});
    mel_encode(in.buf(), out.buf(), batch, n, f.a.data(), f.n_mels, win, n_fft, hop, center, power, output, eps,
               true, half_native, Dtype{in.bits == 16 ? 0 : 1});
}

}  // namespace

// The staged entry is bound under the name mel_staged, while the resident and adjoint entries take
// capsules.
void bind_mel(py::module_& m) {
    m.def("mel_staged", &mel_np, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("power"), py::arg("output"), py::arg("eps") = 1e-10);
    m.def("mel_resident", &mel_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("window"), py::arg("fb"),
          py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("power"), py::arg("output"),
          py::arg("eps") = 1e-10, py::arg("half_native") = false);
    m.def("mel_adjoint_resident", &mel_adjoint_resident, py::arg("gM_cap"), py::arg("x_cap"), py::arg("gx_cap"),
          py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("output"),
          py::arg("eps"), py::arg("power"), py::arg("length"));
}

}  // namespace tonvik::metal
