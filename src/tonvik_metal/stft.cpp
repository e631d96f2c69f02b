// The STFT entries of _metal: numpy arrays through shared buffers, DLPack
// tensors where they lie, and the two gradients with respect to the signal.
#include "tonvik_metal/stft.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <stdexcept>

#include "cpu/pyutil.h"
#include "cpu/stft_adjoint.h"
#include "cpu/window.h"
#include "metal/fft/bound_dispatch.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/stft_adjoint.h"
#include "metal/stft/plan.h"
#include "metal/stft/stft_staged.h"
#include "metal/stft/window.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {


// The device's threadgroup memory limit in bytes, read afresh at every call; it is the budget
// every plan in this file is made against, and stft_encode folds it into its dispatch key.
int tg_limit() { return static_cast<int>(require_device()->maxThreadgroupMemoryLength()); }

// Product of the extents, saturating: no buffer holds a count that overflows.
uint64_t count_of(std::initializer_list<int64_t> dims) {
    // Starts at 1, so an empty list gives 1 and any zero extent gives 0, which callers take as
    // nothing to do; e.g. {2, 257, 100} gives 51400, and the first overflowing step returns
    // UINT64_MAX at once.
    uint64_t c = 1;
    for (int64_t d : dims)
        if (__builtin_mul_overflow(c, static_cast<uint64_t>(d), &c)) return UINT64_MAX;
    return c;
}

// Two cache lookups: the window's samples for this n_fft, then a device buffer of them in float32,
// or in half when half is set.
MTL::Buffer* window_table(const WinArg& w, int n_fft, bool half) {
    return cached_window_buffer(cached_window_samples(w, n_fft), half);
}

// Power-of-two lengths take codegen::plan in the requested compute dtype; every other length takes
// the mixed-radix plan, which is asked for Dtype 1 whatever dt is. in_dtype is then overwritten
// with out_dtype, which the callers here set to the signal's dtype.
Spec forward_plan(Dtype dt, int n_fft, int hop, int pad, long long n, int frames, OutMode mode, double eps,
                  Dtype out_dtype, int budget, const WinArg& w) {
    Spec s = codegen::pow2_kernel(n_fft)
                 ? codegen::plan(dt, n_fft, hop, pad, static_cast<int>(n), frames, 0, 0, mode, eps, 0, 0, out_dtype,
                                 budget)
                 : codegen::plan_mixed(Dtype{1}, n_fft, hop, pad, static_cast<int>(n), frames, mode, eps, out_dtype,
                                       budget, 0);
    s.win_code = codegen::window_code(w.kind);
    s.in_dtype = out_dtype;
    return s;
}

// A plan whose core is 4, or an n_fft that needs staging, goes down the staged frames-and-FFT
// route; anything else is one fused dispatch.
bool staged_plan(const Spec& s) { return s.core == 4 || needs_staging(s.n_fft); }

// The fused plan's threadgroup bytes, refused past the device's limit.
uint64_t fused_bytes(const Spec& s, int budget) {
    // The budget check is made on the plan's own byte count, before rounding; a plan over the
    // limit throws instead of reaching the encoder.
    const int bytes = s.transform_shared_bytes();
    if (bytes > budget) throw std::runtime_error("metal: threadgroup memory exceeds device limit (large n_fft)");
    return round16(static_cast<uint64_t>(bytes));
}

}  // namespace

// One blit fill of count * 4 zero bytes from gx's offset, always submitted with torch true; the
// adjoint uses it when gX has no frames to scatter back.
void zero_floats(BufView gx, uint64_t count) {
    submit(true, [&](MTL::CommandBuffer* cb) {
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->fillBuffer(gx.buffer, NS::Range(gx.offset, count * 4), 0);
        blit->endEncoding();
    });
}

void check_n_fft(const char* op, int n_fft) {
    if (n_fft < 1) throw std::invalid_argument(std::string(op) + ": n_fft must be positive, got " + std::to_string(n_fft));
}

void check_stft_geometry(const char* op, int n_fft, int hop) {
    // The texts and their order are _cpu's: hop first, then n_fft.
    if (hop < 1) throw std::invalid_argument(std::string(op) + ": hop must be positive");
    check_n_fft(op, n_fft);
}

// Uses the same live device limit as the plans, so the refusal follows whatever tg_limit reads
// now.
bool frame_fft_refused(int n_fft) { return frame_fft_refuses(n_fft, tg_limit()); }

void check_frame_fft(int n_fft) {
    if (frame_fft_refused(n_fft)) throw std::runtime_error(kFftTooLong);
}

// window_arg refuses a bad window form first; the length check runs only for n_fft >= 1, so a
// non-positive n_fft is left to the caller's own n_fft check and its message.
py::object checked_window(const char* op, const py::object& window, int n_fft) {
    const cpu::WindowSpec spec = cpu::window_arg(window, op);
    if (n_fft >= 1) cpu::check_window(spec, n_fft, "", op);
    // A name comes back as a new str; an array comes back as a fresh float64 array of the parsed
    // samples, not as the caller's object.
    if (py::isinstance<py::str>(window)) return py::str(window.cast<std::string>());
    py::array_t<double> samples(py::ssize_t(spec.custom.size()));
    std::copy(spec.custom.begin(), spec.custom.end(), samples.mutable_data());
    return std::move(samples);
}

// The integer parse_output returns is taken directly as the OutMode value.
OutMode output_mode(const std::string& output, const char* op) {
    return static_cast<OutMode>(cpu::parse_output(output, op));
}

// eps is checked only in db mode; the other modes ignore it.
void check_db_eps(const char* op, OutMode mode, double eps) {
    if (mode == OutMode::db) cpu::check_finite(op, "eps", eps, true);
}

void stft_encode(BufView in, BufView out, const py::object& window, long long batch, long long n, int n_fft, int hop,
                 int pad, int frames, OutMode mode, double eps, Dtype in_dtype, bool torch, bool half_native) {
    // Checked again here because this encoder is also reached from other encoders, not only from
    // the Python entries that check first.
    check_stft_geometry("stft", n_fft, hop);
    const int budget = tg_limit();
    const WinArg w(window);
    // Half arithmetic only when the input itself is half, the caller asked for it and n_fft takes
    // the power-of-two kernel; every other case computes in float.
    const bool native = in_dtype == 0 && half_native && codegen::pow2_kernel(n_fft);
    uint64_t e = 0;
    // eps enters the key only in db mode, so magnitude or power calls with different eps share one
    // cached dispatch.
    if (mode == OutMode::db) std::memcpy(&e, &eps, sizeof e);
    // One word of flags: pad in the low bits, the mode shifted to bit 16, bit 20 for half compute
    // and bit 21 for half input.
    const uint64_t packed = uint64_t(pad) | uint64_t(static_cast<int>(mode)) << 16 | (native ? 0x100000u : 0u) |
                            (in_dtype == 0 ? 0x200000u : 0u);
    // Computed before the empty-batch return, so a wrong-length window array is refused even when
    // batch is 0.
    const uint64_t window_key = window_identity(w, n_fft);  // refuses an array of other than n_fft samples
    // After every check, an empty batch encodes nothing.
    if (batch == 0) return;
    // The limit is read at every call and a lower one plans another dispatch.
    KeyValues key(0xB57F);
    // The key covers n_fft, hop, the packed flags, the window's identity, the signal length with
    // eps, and the device budget.
    key.fold(uint64_t(int64_t(n_fft))).fold(uint64_t(int64_t(hop))).fold(packed).fold(window_key);
    key.fold(hash_combine(uint64_t(n), e)).fold(uint64_t(int64_t(budget)));
    // The signal length and eps themselves stand beside the key: the value
    // folded from the two could be the same for another pair.
    key.keep(uint64_t(n));
    key.keep(e);

    // Each thread keeps its own cache of bound dispatches, so no two threads share one.
    thread_local DispatchCache fast;
    // Only the per-call fields are set here: the buffers, the signal length and the batch; the
    // pipeline, tables, frame count, grid and threadgroup bytes come from the bound dispatch in
    // replay.
    StftCommand cmd;
    cmd.in = in;
    cmd.out = out;
    cmd.sig_len = static_cast<int32_t>(n);
    cmd.batch = uint64_t(batch);
    // The submit callback captures this pointer by value and calls the command through it, so it
    // encodes whatever replay has just written into cmd.
    const StftCommand* c = &cmd;
    auto replay = [&cmd, c, torch](const BoundDispatch& d) {
        cmd.pipeline = d.pipeline;
        cmd.win = d.tables[0];
        cmd.tw = d.tables[1];
        cmd.frames = d.int_arg;
        cmd.groups = d.groups.width;
        cmd.threads = d.threads.width;
        cmd.tg_bytes = d.tg_bytes;
        submit(torch, [c](MTL::CommandBuffer* cb) { (*c)(cb); });
    };
    auto full = [&] {
        BoundDispatch d{};
        // The first plan computes in half only when native is set; everything else asks for float.
        Spec s = forward_plan(native ? Dtype{0} : Dtype{1}, n_fft, hop, pad, n, frames, mode, eps, in_dtype, budget, w);
        // The staged route encodes and submits right here, re-planned in float with a float window
        // table when the first plan was half; d.staged marks that nothing is bound for replay.
        if (staged_plan(s)) {
            // The staged path never computes in half.
            if (native) s = forward_plan(Dtype{1}, n_fft, hop, pad, n, frames, mode, eps, in_dtype, budget, w);
            stft_staged_route(in, out, window_table(w, n_fft, false), batch, n, frames, s, in_dtype, torch, budget);
            d.staged = true;
            return d;
        }
        // Throws when the fused plan needs more threadgroup memory than the budget.
        d.tg_bytes = fused_bytes(s, budget);
        // A kernel computing in half declares its window table in half.
        d.tables[0] = window_table(w, n_fft, s.dtype == 0);
        d.tables[1] = tw_dummy_buffer();
        // e.g. n_fft 512, hop 128, mode 1, window code 2, pad 256, 4 frames per group, float input
        // and float compute give np_stft_512_128_1_2_256_4_0_c1.
        std::string text = "np_stft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                           std::to_string(static_cast<int>(mode)) + "_" + std::to_string(s.win_code) + "_" +
                           std::to_string(pad) + "_" + std::to_string(s.fpb) + "_" + (in_dtype == 0 ? "1" : "0") +
                           "_c" + (native ? "0" : "1");
        // eps appears in the text as hex, so in db mode each distinct eps compiles its own
        // pipeline.
        if (mode == OutMode::db) text += "_e" + codegen::eps_hex(eps);
        d.pipeline = cached_pipeline(text, [&] { return codegen::emit_stft(s, codegen::metal_be()); }, "tonvik_stft");
        d.groups = MTL::Size(stft_groups(s, frames), 1, 1);
        // One thread group size of frames-per-group times threads-per-frame: e.g. 4 frames of 64
        // threads give 256 threads.
        d.threads = MTL::Size(uint64_t(s.fpb) * s.tpf, 1, 1);
        // The frame count recorded here is the one replay writes into cmd.frames on later calls
        // with the same key.
        d.int_arg = frames;
        return d;
    };
    dispatch_bound(fast, key, full, replay);
}

namespace {

// The plan of a float STFT from a signal buffer at offset 0 (reflect padding
// when center), its frames, the device's limit and the window table.
struct OutPlan {
    Spec s;
    int frames = 0;
    int limit = 0;
    MTL::Buffer* win = nullptr;

    // Validates the geometry and the frame count (which throws for a signal the forward cannot
    // frame), then plans a float-in, float-compute transform with eps 0; e.g. n_fft 1024 with
    // center gives pad 512.
    OutPlan(int64_t length, const py::object& window, int n_fft, int hop, bool center, OutMode mode) {
        check_stft_geometry("stft", n_fft, hop);
        const int pad = center ? n_fft / 2 : 0;
        frames = stft_frames_checked(length, n_fft, hop, center, "stft");
        limit = tg_limit();
        const WinArg w(window);
        s = forward_plan(Dtype{1}, n_fft, hop, pad, length, frames, mode, 0.0, Dtype{1},
                         codegen::pow2_kernel(n_fft) && limit <= 0 ? 0x18000 : limit, w);
        // A float table, matching the float compute of the plan.
        win = window_table(w, n_fft, false);
    }

    // One fused "tonvik_stft" dispatch of every row into spectrum.
    void fused(MTL::Buffer* signal, BufView spectrum, int64_t batch, int64_t length, bool torch) const {
        StftCommand cmd;
        // The threadgroup bytes are computed before the empty-batch return, so an oversized plan
        // throws even for batch 0.
        cmd.tg_bytes = fused_bytes(s, limit);
        // Prefixed spectral_stft_ rather than np_stft_ and without dtype flags, since this plan is
        // always float in and float out.
        const std::string key = "spectral_stft_" + std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" +
                                std::to_string(s.pad) + "_" + std::to_string(s.win_code) + "_" +
                                std::to_string(s.fpb) + "_m" + std::to_string(static_cast<int>(s.mode));
        cmd.pipeline = cached_pipeline(key, [&] { return codegen::emit_stft(s, codegen::metal_be()); }, "tonvik_stft");
        cmd.in = BufView{signal, 0};
        cmd.out = spectrum;
        cmd.tw = tw_dummy_buffer();
        cmd.win = win;
        cmd.frames = frames;
        cmd.sig_len = encoder_int(length);
        cmd.groups = stft_groups(s, frames);
        cmd.threads = uint64_t(s.tpf) * s.fpb;
        cmd.batch = uint64_t(batch);
        // An empty batch returns here, after the pipeline has been built, with nothing submitted.
        if (batch == 0) return;
        submit(torch, [&cmd](MTL::CommandBuffer* cb) { cmd(cb); });
    }
};

}  // namespace

void stft_out_encode(MTL::Buffer* signal, MTL::Buffer* spectrum, int64_t batch, int64_t length,
                     const py::object& window, int n_fft, int hop, bool center, OutMode mode, bool torch) {
    const OutPlan p(length, window, n_fft, hop, center, mode);
    // Same routing rule as stft_encode: the staged route when staged_plan holds, else the one
    // fused dispatch.
    if (staged_plan(p.s))
        return stft_staged_route(BufView{signal, 0}, BufView{spectrum, 0}, p.win, batch, length, p.frames, p.s,
                                 Dtype{1}, torch, p.limit);
    p.fused(signal, BufView{spectrum, 0}, batch, length, torch);
}

void stft_rows_encode(MTL::Buffer* signal, int64_t batch, int64_t length, const py::object& window, int n_fft,
                      int hop, bool center, OutMode mode, bool torch, const PieceSink& sink) {
    const OutPlan p(length, window, n_fft, hop, center, mode);
    if (staged_plan(p.s))
        return stft_staged_pieces(BufView{signal, 0}, p.win, batch, length, p.frames, p.s, Dtype{1}, torch, p.limit,
                                  Dtype{1}, sink);
    // rows counts every frame of every signal: e.g. batch 2 with 100 frames gives 200 rows; none
    // means the sink is never called.
    const uint64_t rows = count_of({batch, p.frames});
    if (rows == 0) return;
    PoolBuffers bufs;
    // e.g. 200 rows of a 512-point float spectrum: 200 x 257 x 4 = 205600 bytes; complex doubles
    // the element size to 8.
    MTL::Buffer* plane = bufs.take(count_of({int64_t(rows), n_fft / 2 + 1}) * (mode == OutMode::complex ? 8 : 4));
    p.fused(signal, BufView{plane, 0}, batch, length, torch);
    // The sink receives the whole plane as one piece starting at row 0.
    sink(BufView{plane, 0}, 0, static_cast<int64_t>(rows));
}

namespace {

py::array stft_np(const py::object& y, const py::object& window, int n_fft, int hop, bool center,
                  const std::string& output, double eps) {
    require_device();
    check_stft_geometry("stft", n_fft, hop);
    // The length refusal runs before the window is read or the array is copied.
    check_frame_fft(n_fft);
    checked_window("stft", window, n_fft);
    const OutMode mode = output_mode(output, "stft");
    check_db_eps("stft", mode, eps);
    const auto a = staged_array<float>(y, 2, "stft: expected a 2-D (batch, samples) array");
    const int64_t batch = a.shape(0), n = a.shape(1);
    const int pad = center ? n_fft / 2 : 0;
    const int frames = stft_frames_checked(n, n_fft, hop, center, "stft");
    const int64_t bins = n_fft / 2 + 1;
    // Bytes of a batch x bins x frames result, 8 per complex value and 4 otherwise; zero for an
    // empty batch or no frames.
    const uint64_t bytes = count_of({batch, bins, frames}) * (mode == OutMode::complex ? 8 : 4);
    PoolBuffers bufs;
    // The input array's data is wrapped as a shared buffer of batch x n floats.
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), count_of({batch, n}) * 4));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, bytes));
    // The host path always reads float32, never computes in half and submits outside the torch
    // stream.
    stft_encode(BufView{in, 0}, BufView{out, 0}, window, batch, n, n_fft, hop, pad, frames, mode, eps, Dtype{1}, false,
                false);
    py::array result = mode == OutMode::complex
                           ? py::array(cpu::pooled_array_fmajor<std::complex<float>>({batch, bins, frames}))
                           : py::array(cpu::pooled_array_fmajor<float>({batch, bins, frames}));
    // Skipped when the result is empty; otherwise the spectrum's bytes are copied unchanged into
    // the pooled array.
    if (bytes) std::memcpy(result.mutable_data(), out->contents(), bytes);
    return result;
}

void stft_resident(const py::object& in_cap, const py::object& out_cap, const py::object& window, int n_fft, int hop,
                   bool center, const std::string& output, double eps, bool half_native) {
    require_device();
    check_stft_geometry("stft", n_fft, hop);
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("stft", window, n_fft);
    const DlView in = dl_borrow(in_cap, "stft: in"), out = dl_borrow(out_cap, "stft: out");
    // Only float32 or float16 signals; any other DLPack code or width is refused.
    if (in.code != kDLFloat || (in.bits != 32 && in.bits != 16))
        throw std::invalid_argument("stft: y must be float32 or float16");
    if (in.ndim != 2) throw std::invalid_argument("stft: expected a 2-D (batch, samples) array");
    const int64_t batch = in.shape[0], n = in.shape[1];
    // The tensor must hold at least batch x n elements of its own width.
    require_elements(in.buf(), count_of({batch, n}), in.bits / 8);
    const int pad = center ? n_fft / 2 : 0;
    const int frames = stft_frames_checked(n, n_fft, hop, center, "stft");
    // Dtype 0 marks a half signal, 1 a float one.
    const Dtype in_dtype{in.bits == 16 ? 0 : 1};
    const OutMode mode = output_mode(output, "stft");
    check_db_eps("stft", mode, eps);
    const bool cplx = mode == OutMode::complex;
    // Complex output doubles the input width: float16 input gives 32-bit complex pairs, float32
    // gives complex64.
    const uint8_t bits = static_cast<uint8_t>((cplx ? 2 : 1) * in.bits);
    require_output(out, cplx ? kDLComplex : kDLFloat, bits, {batch, frames, n_fft / 2 + 1}, "stft: out");
    // The output may not overlap the signal it is computed from.
    refuse_overlap("stft", {{"out", out}}, {{"in", in}});
    // The window converted above is passed on, not the caller's original object.
    stft_encode(in.buf(), out.buf(), win, batch, n, n_fft, hop, pad, frames, mode, eps, in_dtype, true, half_native);
}

void stft_adjoint_resident(const py::object& gX_cap, const py::object& gx_cap, const py::object& window, int n_fft,
                           int hop, bool center, long long length) {
    require_device();
    check_stft_geometry("stft_adjoint", n_fft, hop);
    check_frame_fft(n_fft);
    const py::object checked = checked_window("stft_adjoint", window, n_fft);
    const WinArg w(checked);
    const DlView gX = dl_borrow(gX_cap, "stft_adjoint: gX"), gx = dl_borrow(gx_cap, "stft_adjoint: gx");
    // Only a complex64 spectrum gradient and a float32 signal gradient.
    if (gX.code != kDLComplex || gX.bits != 64 || gx.code != kDLFloat || gx.bits != 32)
        throw std::invalid_argument("stft_adjoint: expected complex64 gradient and float32 output");
    const int bins = n_fft / 2 + 1;
    if (gX.ndim != 3 || gX.shape[1] != bins)
        throw std::invalid_argument("stft_adjoint: gX must be (batch, n_fft/2 + 1, frames)");
    if (length < 0) throw std::invalid_argument("stft_adjoint: length must be non-negative");
    const int pad = center ? n_fft / 2 : 0;
    // A signal that the forward would not frame has no gradient here either:
    // the crop folds a centred signal's padding back once, and an uncentred
    // one shorter than n_fft has no frame to take one from.
    stft_frames_checked(length, n_fft, hop, center, "stft_adjoint");
    const int64_t batch = gX.shape[0];
    // The frame count comes from gX itself, not from the length, and is checked against it next.
    const int frames = encoder_int(gX.shape[2]);
    // Fewer frames are the adjoint of the forward cut to them; more are the
    // cotangent of no forward of this length.
    cpu::check_stft_adjoint_frames(frames, length, n_fft, hop, center, cpu::PadMode::Reflect);
    // gX must hold at least batch x bins x frames complex64 values.
    require_elements(gX.buf(), count_of({batch, bins, frames}), 8);
    require_output(gx, kDLFloat, 32, {batch, length}, "stft_adjoint: gx");
    refuse_overlap("stft_adjoint", {{"gx", gx}}, {{"gX", gX}});
    encoder_int(length);
    // An empty batch or an empty signal writes nothing.
    if (batch == 0 || length == 0) return;
    // With no frames, no sample receives any gradient, so gx is zeroed over batch x length.
    if (frames == 0) return zero_floats(gx.buf(), count_of({batch, length}));
    const Spec s = adjoint_spec(n_fft, hop, pad, frames, codegen::window_code(w.kind), OutMode::complex, 1e-10);
    MTL::Buffer* win = window_table(w, n_fft, false);
    if (needs_staging(n_fft)) {
        // The three steps after the batch size, bins x frames, frames and 1, match a contiguous
        // (batch, bins, frames) layout of gX.
        stft_adjoint_core(gX.buf(), BufView{}, gx.buf(), batch, frames, int64_t(bins) * frames, frames, 1, s, center,
                          length, OutMode::complex, 0.0, win, true);
        return;
    }
    // The fused adjoint's threadgroup bytes for this n_fft.
    const uint64_t tg = adjoint_transform_bytes(n_fft);
    stft_adjoint_fused(gX.buf(), BufView{}, gx.buf(), batch, frames, s, length, win, tg);
}

void stft_adjoint_mode_resident(const py::object& gS_cap, const py::object& x_cap, const py::object& gx_cap,
                                const py::object& window, int n_fft, int hop, bool center, const std::string& output,
                                double eps, long long length) {
    require_device();
    check_stft_geometry("stft_adjoint_mode", n_fft, hop);
    check_frame_fft(n_fft);
    const py::object checked = checked_window("stft_adjoint_mode", window, n_fft);
    const WinArg w(checked);
    // Parsed with outmode_from rather than output_mode, so the op name does not appear in the
    // parse error.
    const OutMode mode = codegen::outmode_from(output);
    if (mode == OutMode::complex)
        throw std::invalid_argument(
            "stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint for complex gradients");
    check_db_eps("stft_adjoint_mode", mode, eps);
    const DlView gS = dl_borrow(gS_cap, "stft_adjoint_mode: gS"), x = dl_borrow(x_cap, "stft_adjoint_mode: x"),
                 gx = dl_borrow(gx_cap, "stft_adjoint_mode: gx");
    // gS, x and gx must all be float32.
    for (const DlView* v : {&gS, &x, &gx})
        if (v->code != kDLFloat || v->bits != 32) throw std::invalid_argument("stft_adjoint_mode: expected float32 tensors");
    if (length < 0) throw std::invalid_argument("stft_adjoint_mode: length must be non-negative");
    const int bins = n_fft / 2 + 1;
    const int pad = center ? n_fft / 2 : 0;
    // Here the frame count follows from the length, and gS must match it exactly.
    const int frames = stft_frames_checked(length, n_fft, hop, center, "stft_adjoint_mode");
    if (gS.ndim != 3 || gS.shape[1] != bins || gS.shape[2] != frames)
        throw std::invalid_argument("stft_adjoint_mode: gS must be (batch, n_fft/2 + 1, frames of x)");
    // The batch is derived from x, the length and gS's leading extent, then checked against gS.
    const int64_t batch = signal_batch(x, length, gS.shape[0]);
    require_shape(x, kDLFloat, 32, {batch, length}, "stft_adjoint_mode: x");
    if (gS.shape[0] != batch)
        throw std::invalid_argument("stft_adjoint_mode: gradient gS batch must equal the batch of x (" +
                                    std::to_string(batch) + "), got " + std::to_string(gS.shape[0]));
    require_shape(gS, kDLFloat, 32, {batch, bins, frames}, "stft_adjoint_mode: gS");
    require_output(gx, kDLFloat, 32, {batch, length}, "stft_adjoint_mode: gx");
    // gx may overlap neither gS nor x.
    refuse_overlap("stft_adjoint_mode", {{"gx", gx}}, {{"gS", gS}, {"x", x}});
    encoder_int(length);
    if (batch == 0) return;
    const Spec s = adjoint_spec(n_fft, hop, pad, frames, codegen::window_code(w.kind), mode, eps);
    MTL::Buffer* win = window_table(w, n_fft, false);
    // The fused kernel keeps the bins beside the transform.
    const uint64_t tg = round16((uint64_t(bins) + uint64_t(n_fft) + uint64_t(codegen::rader_extra(n_fft))) * 8);
    // Falls back to the general adjoint core when n_fft needs staging or those bytes exceed the
    // device limit.
    if (needs_staging(n_fft) || tg > uint64_t(tg_limit())) {
        stft_adjoint_core(gS.buf(), x.buf(), gx.buf(), batch, frames, int64_t(bins) * frames, frames, 1, s, center,
                          length, mode, eps, win, true);
        return;
    }
    stft_adjoint_fused(gS.buf(), x.buf(), gx.buf(), batch, frames, s, length, win, tg);
}

}  // namespace

void bind_stft(py::module_& m) {
    // Exposed as stft_staged, with eps defaulting to 1e-10.
    m.def("stft_staged", &stft_np, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("output"), py::arg("eps") = 1e-10);
    m.def("stft_resident", &stft_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("window"), py::arg("n_fft"),
          py::arg("hop"), py::arg("center"), py::arg("output"), py::arg("eps") = 1e-10,
          py::arg("half_native") = false);
    m.def("stft_adjoint_resident", &stft_adjoint_resident, py::arg("gX_cap"), py::arg("gx_cap"), py::arg("window"),
          py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("length"));
    // This entry has no default for eps; the caller always passes one.
    m.def("stft_adjoint_mode_resident", &stft_adjoint_mode_resident, py::arg("gS_cap"), py::arg("x_cap"),
          py::arg("gx_cap"), py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
          py::arg("output"), py::arg("eps"), py::arg("length"));
}

}  // namespace tonvik::metal
