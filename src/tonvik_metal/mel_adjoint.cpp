// The mel spectrogram's gradient with respect to the signal on the GPU: one
// fused kernel per (frame, signal) that recomputes the frame's spectrum, or
// the staged road through device memory for long transforms.
#include <stdexcept>
#include <string>

#include "cpu/stft_adjoint.h"
#include "metal/fft/fft_complex.h"
#include "metal/mel/emit_mel_adjoint.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/stft/stft_adjoint.h"
#include "metal/stft/stft_staged.h"
#include "metal/stft/window.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/mel.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// Binds the six mel tables to consecutive slots from first in this fixed order (lo, off, w,
// col_off, col_band, col_w); mel_adjoint_run passes 4, so they fill slots 4 to 9 and slot 10 is
// left for the twiddle buffer.
void set_tables(MTL::ComputeCommandEncoder* enc, const MelTables& t, int first) {
    for (MTL::Buffer* b : {t.lo, t.off, t.w, t.col_off, t.col_band, t.col_w}) enc->setBuffer(b, 0, first++);
}

// Both entries after their checks: gM read with strides (sb, sk, st) =
// (frames n_mels, band stride, frame stride).
void mel_adjoint_run(BufView gM, BufView x, BufView gx, long long batch, long long length, int frames,
                     const double* fb, int n_mels, const py::object& window, int n_fft, int hop, bool center,
                     OutMode mode, double eps, int power, bool band_major, const char* name, bool torch) {
    // A centred frame starts half a frame before the signal: n_fft 1024 pads 512 samples on each
    // side, and an uncentred call pads nothing.
    const int pad = center ? n_fft / 2 : 0;
    // Bins of a real transform: n_fft 1024 gives 513.
    const int nb = n_fft / 2 + 1;
    const WinArg w(window);
    // The spec carries the geometry, the window code, the output mode and eps; the band count and
    // power are set just after because both the fused and the staged kernels read them from the
    // spec.
    Spec s = adjoint_spec(n_fft, hop, pad, frames, codegen::window_code(w.kind), mode, eps);
    s.n_mels = n_mels;
    s.power = power;
    MTL::Buffer* win = cached_window_buffer(cached_window_samples(w, n_fft), false);
    const MelTables& t = mel_tables_for(fb, n_mels, nb, false, true);
    // Strides of gM in elements. For frames 100 and n_mels 128, each signal spans 12800.
    // Band-major (band, frame) layout gives a band step of 100 and a frame step of 1. Frame-major
    // layout gives a band step of 1 and a frame step of 128.
    const int64_t sb = int64_t(frames) * n_mels, sk = band_major ? frames : 1, st = band_major ? 1 : n_mels;
    // bufA with the Rader scratch, the bins, the band coefficients.
    const uint64_t tg = round16((uint64_t(n_fft) + uint64_t(codegen::rader_extra(n_fft))) * 8 + uint64_t(nb) * 8 +
                                uint64_t(n_mels) * 4);
    // The fused kernel keeps a whole frame's transform, bins and band coefficients in one
    // threadgroup. For example, if rader_extra gives 0 for n_fft 1024 with 128 bands, that is 8192
    // + 4104 + 512 = 12808 bytes, rounded to 12816. When that exceeds the device's limit, or the
    // length needs staging, the staged road runs instead.
    if (needs_staging(n_fft) || tg > require_device()->maxThreadgroupMemoryLength()) {
        // The staged road receives the finished spec, so it keeps this call's mode, eps, power and
        // band count.
        mel_adjoint_core(gM, x, gx, batch, n_mels, frames, sb, sk, st, s, length, center, win, t, torch);
        return;
    }
    const std::string key = adj_key(name, s);
    // The fused kernel and its crop share one key stem, so a spec that changes one of them also
    // changes the other.
    MTL::ComputePipelineState* kern = adj_pipeline(key, s, codegen::emit_mel_adjoint, "mel_adjoint");
    MTL::ComputePipelineState* crop = adj_pipeline(key + "_crop", s, codegen::emit_stft_adjoint_crop, "stft_adjoint_crop");
    const int32_t NF = frames, L = encoder_int(length);
    // Length of the overlap-added frames before the crop: 5 frames at hop 256 and n_fft 1024 span
    // 4 * 256 + 1024 = 2048 samples.
    const int64_t out_len = int64_t(frames - 1) * hop + n_fft;
    // The callback binds the fused kernel's inputs; graw is the raw overlap-add buffer that
    // submit_fused_adjoint supplies and later crops into gx.
    submit_fused_adjoint(s, batch, frames, length, gx, kern, crop, tg, torch,
                         [&](MTL::ComputeCommandEncoder* enc, MTL::Buffer* graw) {
                             // The slot order here (0 gM, 1 x, 2 raw output, 3 window, 4-9 tables,
                             // 10 twiddles, 11-16 scalars) must match the argument order of the
                             // kernel that emit_mel_adjoint writes.
                             enc->setBuffer(gM.buffer, gM.offset, 0);
                             enc->setBuffer(x.buffer, x.offset, 1);
                             enc->setBuffer(graw, 0, 2);
                             enc->setBuffer(win, 0, 3);
                             set_tables(enc, t, 4);
                             enc->setBuffer(tw_dummy_buffer(), 0, 10);
                             enc->setBytes(&NF, sizeof NF, 11);
                             enc->setBytes(&L, sizeof L, 12);
                             int slot = 13;
                             // Four 64-bit values go to slots 13 to 16 in this order: output
                             // length, then the signal, band and frame strides.
                             for (const int64_t* v : {&out_len, &sb, &sk, &st}) enc->setBytes(v, sizeof *v, slot++);
                         });
}

}  // namespace

// Staged road, with four passes through device memory. The frame spectra are recomputed as complex
// bins, each (frame, band) gets a coefficient from gM, the coefficients are packed back into full
// n-point rows through the column tables, and an n-point FFT follows. The rows are then windowed
// and overlap-added into gx.
void mel_adjoint_core(BufView gM, BufView x, BufView gx, long long batch, int n_mels, int frames, long long sb,
                      long long sk, long long st, const Spec& plan, long long length, bool center,
                      MTL::Buffer* window, const MelTables& tables, bool torch) {
    const int n = plan.n_fft, nb = n / 2 + 1;
    const bool db = plan.mode == OutMode::db;
    // Key of the coefficient and pack kernels, holding every plan value they read. eps is written
    // in hex, so two values that print alike in decimal still get different kernels.
    const std::string K = std::to_string(n) + "_" + std::to_string(plan.hop) + "_m" +
                          std::to_string(static_cast<int>(plan.mode)) + "_" + std::to_string(n_mels) + "_e" +
                          codegen::eps_hex(plan.eps) + "_p" + std::to_string(plan.power);
    const int32_t rows = encoder_int(batch * frames);
    PoolBuffers bufs;
    // One complex float (8 bytes) per bin per row: 2 signals of 100 frames at n 1024 take 200 *
    // 513 * 8 = 820800 bytes.
    MTL::Buffer* X = bufs.take(uint64_t(rows) * nb * 8);
    Spec sc = plan;
    // The coefficients need the raw complex bins, not the caller's dB or magnitude output, so the
    // copy of the plan is switched to complex.
    sc.mode = OutMode::complex;
    stft_core(x, BufView{X, 0}, window, batch, length, frames, sc, Dtype{1}, torch);
    MTL::Buffer* coef = bufs.take(uint64_t(rows) * n_mels * 4);
    // A and B each hold one complex row of n points per frame, as the FFT's input and output; C
    // holds one real row per frame for the overlap-add.
    MTL::Buffer* A = bufs.take(uint64_t(rows) * n * 8);
    MTL::Buffer* B = bufs.take(uint64_t(rows) * n * 8);
    MTL::Buffer* C = bufs.take(uint64_t(rows) * n * 4);
    MTL::ComputePipelineState* pc = cached_pipeline(
        "mmadjcoef_" + K,
        [&] {
            return codegen::emit_mel_adjoint_coef(n_mels, nb, 256, Dtype{1}, codegen::metal_be(), db, plan.power,
                                                  plan.eps);
        },
        "tonvik_meladjcoef");
    MTL::ComputePipelineState* pp = cached_pipeline(
        "mmadjpack_" + K,
        [&] { return codegen::emit_mel_adjoint_pack(n, n_mels, nb, 256, Dtype{1}, codegen::metal_be(), plan.power); },
        "tonvik_meladjpack");
    const int64_t row0 = 0;
    const int64_t strides[3] = {sb, sk, st};
    // Both passes go into one command buffer, with the coefficient pass encoded first, because the
    // pack pass reads coef and X.
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pc);
        enc->setBuffer(gM.buffer, gM.offset, 0);
        enc->setBuffer(X, 0, 1);
        enc->setBuffer(tables.lo, 0, 2);
        enc->setBuffer(tables.off, 0, 3);
        enc->setBuffer(tables.w, 0, 4);
        enc->setBuffer(coef, 0, 5);
        enc->setBytes(&frames, sizeof frames, 6);
        for (int i = 0; i < 3; ++i) enc->setBytes(&strides[i], sizeof strides[i], 7 + i);
        enc->setBytes(&row0, sizeof row0, 10);
        // One 256-thread group covers up to 256 bands of one row: 128 bands need 1 group per row,
        // 300 need 2.
        enc->dispatchThreadgroups(MTL::Size((uint64_t(n_mels) + 255) / 256, uint64_t(rows), 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
        enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pp);
        enc->setBuffer(X, 0, 0);
        enc->setBuffer(coef, 0, 1);
        enc->setBuffer(tables.col_off, 0, 2);
        enc->setBuffer(tables.col_band, 0, 3);
        enc->setBuffer(tables.col_w, 0, 4);
        enc->setBuffer(A, 0, 5);
        enc->setBytes(&row0, sizeof row0, 6);
        // One 256-thread group per 256 points of a packed row: n 1024 gives 4 groups per row.
        enc->dispatchThreadgroups(MTL::Size((uint64_t(n) + 255) / 256, uint64_t(rows), 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
    fft_encode(BufView{A, 0}, BufView{B, 0}, rows, n, false, torch);
    // The crop writes hop into its text.
    adjoint_rows_to_signal(B, C, window, gx, batch, frames, plan, center ? n / 2 : 0, length,
                           "mmadjwreal_" + std::to_string(n),
                           "mmadjcrop_" + std::to_string(n) + "_" + std::to_string(plan.hop) + "_" +
                               std::to_string(plan.win_code),
                           torch);
}

// Chain entry: always dB output with power 2 and frame-major gM (band stride 1).
void mel_adjoint_encode(BufView gM, BufView x, BufView gx, long long batch, long long samples, const double* fb,
                        int n_mels, const py::object& window, int n_fft, int hop, bool center, double eps,
                        bool torch) {
    const int frames = stft_frames_checked(samples, n_fft, hop, center, "mel");
    // The frame count is checked first, so bad geometry still throws when the batch is empty.
    if (batch == 0) return;
    mel_adjoint_run(gM, x, gx, batch, samples, frames, fb, n_mels, window, n_fft, hop, center, OutMode::db, eps, 2,
                    false, "chain_meladj", torch);
}

void mel_adjoint_resident(const py::object& gM_cap, const py::object& x_cap, const py::object& gx_cap,
                          const py::object& window, const py::object& fb, int n_fft, int hop, bool center,
                          const std::string& output, double eps, double power, long long length) {
    // Every check below runs before any tensor is borrowed or any work is encoded, so a refused
    // call leaves gx untouched.
    require_device();
    check_stft_geometry("mel_adjoint", n_fft, hop);
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("mel_adjoint", window, n_fft);
    const OutMode mode = mel_output_mode(output, "mel_adjoint");
    check_db_eps("mel_adjoint", mode, eps);
    // A numpy table's shape is refused before its float64 copy is made.
    check_given_filterbank(fb, n_fft, "mel_adjoint");
    // A float64 copy of the filterbank; its rank is checked after the copy because a non-numpy
    // table is only refused here.
    const cpu::carray<double> f = staged_array<double>(fb);
    if (f.ndim() != 2) throw std::invalid_argument(cpu::filterbank_rank_text("mel_adjoint", f.ndim()));
    const DlView gM = dl_borrow(gM_cap, "mel_adjoint: gM"), x = dl_borrow(x_cap, "mel_adjoint: x"),
                 gx = dl_borrow(gx_cap, "mel_adjoint: gx");
    for (const DlView* v : {&gM, &x, &gx})
        if (v->code != kDLFloat || v->bits != 32) throw std::invalid_argument("mel_adjoint: expected float32 tensors");
    // The band count is the filterbank's row count; gM's second dimension must match it.
    const int n_mels = encoder_int(f.shape(0));
    const int nb = n_fft / 2 + 1;
    if (gM.ndim != 3) throw std::invalid_argument("mel_adjoint: gM must be (batch, n_mels, frames of x)");
    if (f.shape(1) != nb) throw std::invalid_argument(cpu::filterbank_bins_text("mel_adjoint", f.shape(1), n_fft));
    if (gM.shape[1] != n_mels)
        throw std::invalid_argument("mel_adjoint: gM must have the filterbank's " + std::to_string(n_mels) +
                                    " bands, got " + std::to_string(gM.shape[1]));
    if (length < 0) throw std::invalid_argument("mel_adjoint: length must be non-negative");
    const int pad = center ? n_fft / 2 : 0;
    // The kernels reflect frame positions inside x: gM must have x's frames.
    const int frames = stft_frames_checked(length, n_fft, hop, center, "mel_adjoint");
    // gM's frame dimension must equal the frame count that x's length gives, because the kernels
    // recompute those frames from x.
    cpu::check_gradient_frames(gM.shape[2], frames, "mel_adjoint");
    const int64_t batch = signal_batch(x, length, gM.shape[0]);
    require_shape(x, kDLFloat, 32, {batch, length}, "mel_adjoint: x");
    if (gM.shape[0] != batch)
        throw std::invalid_argument("mel_adjoint: gM has a batch of " + std::to_string(gM.shape[0]) + ", x of " +
                                    std::to_string(batch));
    require_shape(gM, kDLFloat, 32, {batch, n_mels, frames}, "mel_adjoint: gM");
    require_output(gx, kDLFloat, 32, {batch, length}, "mel_adjoint: gx");
    // gx may not overlap gM or x; it is written while both are still being read.
    refuse_overlap("mel_adjoint", {{"gx", gx}}, {{"gM", gM}, {"x", x}});
    if (batch == 0) return;
    // Any power other than exactly 1.0, such as 1.5, runs as power 2. gM here is (batch, band,
    // frame), hence band-major.
    mel_adjoint_run(gM.buf(), x.buf(), gx.buf(), batch, length, frames, f.data(), n_mels, win, n_fft, hop, center,
                    mode, eps, power == 1.0 ? 1 : 2, true, "np_meladj", true);
}

}  // namespace tonvik::metal
