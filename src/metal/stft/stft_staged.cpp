#include "metal/stft/stft_staged.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_factor.h"
#include "metal/fft/reg_stages.h"
#include "metal/fft/rfft_rows.h"
#include "metal/fft/tg_stages.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/submit.h"
#include "metal/stft/emit_stft.h"

namespace tonvik::codegen {

std::string eps_hex(double eps) {
    uint64_t bits = 0;
    std::memcpy(&bits, &eps, sizeof bits);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

std::string emit_stft_frames(int n_fft, int hop, int pad, int tpf, Dtype dtype, const Backend& be, Dtype in_dtype,
                             bool complex_out) {
    const std::string T = be.scalar(dtype), Y = be.scalar(in_dtype);
    std::string head = be.headers(in_dtype == 0 ? in_dtype : dtype);
    head += complex_out ? emit_cplx_helpers(be, dtype) : emit_dialect_defs(be);
    head += "#define TPF " + std::to_string(tpf) + "\n" + emit_refl_macro(pad);
    Kernel k;
    k.name = "tonvik_frames";
    k.be = &be;
    k.in(Y, "y").out(complex_out ? "cplx" : T, "frames").in(T, "win").scalar("int", "NFRAMES").scalar("int", "SIG_LEN");
    Builder b(dtype, be);
    const std::string cast = in_dtype == dtype ? "" : "(" + T + ")";
    b.f("int tid = $;", be.tid_in_block());
    b.f("int t = $;", be.block_x());
    b.f("I64 batch = $;", be.block_y());
    b.f("const DEV $* yb = y + batch * SIG_LEN;", Y);
    b.f("DEV $* fb = frames + (batch * NFRAMES + t) * $;", complex_out ? "cplx" : T, n_fft);
    b.range("j", "tid", std::to_string(n_fft), "TPF", [&](const std::string& j) {
        if (complex_out)
            b.f("fb[$] = cmk(win[$] * $yb[refl(t * $ + $)], ($)0);", j, j, cast, hop, j, T);
        else
            b.f("fb[$] = win[$] * $yb[refl(t * $ + $)];", j, j, cast, hop, j);
    });
    return head + k.open() + b.str() + "}\n";
}

std::string emit_spectrum_mode(int n_fft, int tpf, Dtype dtype, const Backend& be, OutMode mode, Dtype out_dtype,
                               double eps, int row_stride) {
    const int nb = n_fft / 2 + 1;
    if (row_stride < 1) row_stride = nb;
    std::string head = be.headers(out_dtype == 0 ? out_dtype : dtype) + emit_cplx_helpers(be, dtype);
    head += "#define TPF " + std::to_string(tpf) + "\n";
    if (mode == OutMode::db) {
        std::ostringstream e;
        e << eps;
        head += "#define EPS " + e.str() + "\n";
    }
    Kernel k;
    k.name = "tonvik_smode";
    k.be = &be;
    k.in("cplx", "z").out(mode == OutMode::complex ? be.vec2(out_dtype) : be.scalar(out_dtype), "out");
    k.scalar("int", "nrows");
    Builder b(dtype, be);
    emit_stage_ids(b, "k", nb, false, false);
    b.f("cplx zk = z[row * $ + k];", row_stride);
    b.f(store_stmt(be, mode, out_dtype, be.scalar(dtype), "out[row * " + std::to_string(nb) + " + k]", "zk.x", "zk.y"));
    return head + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

namespace {

using codegen::Dtype;
using codegen::OutMode;

std::string frame_key(const codegen::Spec& s, Dtype in_dtype) {
    return std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" + std::to_string(s.pad) + "_" +
           std::to_string(in_dtype);
}

// "_m" mode, the eps bits for dB, and the output element type, which the
// text depends on as much as on the rest.
std::string mode_key(const codegen::Spec& s, Dtype out_dtype) {
    std::string key = "_m" + std::to_string(static_cast<int>(s.mode));
    if (s.mode == OutMode::db) key += "_e" + codegen::eps_hex(s.eps);
    return key + "_o" + std::to_string(out_dtype);
}

MTL::ComputePipelineState* frames_pipeline(const std::string& prefix, const codegen::Spec& s, Dtype in_dtype,
                                           bool complex_out) {
    return cached_pipeline(
        prefix + frame_key(s, in_dtype) + (complex_out ? "_c" : ""),
        [&] {
            return codegen::emit_stft_frames(s.n_fft, s.hop, s.pad, 256, Dtype{1}, codegen::metal_be(), in_dtype,
                                             complex_out);
        },
        "tonvik_frames");
}

MTL::ComputePipelineState* split_pipeline(const std::string& prefix, const codegen::Spec& s, Dtype in_dtype,
                                          Dtype out_dtype) {
    return cached_pipeline(
        prefix + frame_key(s, in_dtype) + mode_key(s, out_dtype),
        [&] { return codegen::emit_rfft_split(s.n_fft, 256, Dtype{1}, codegen::metal_be(), s.mode, out_dtype, s.eps); },
        "tonvik_rsplit");
}

void encode_frames(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView in, MTL::Buffer* frames_buf,
                   MTL::Buffer* win, int batch_frames[2], int32_t n) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(in.buffer, in.offset, 0);
    enc->setBuffer(frames_buf, 0, 1);
    enc->setBuffer(win, 0, 2);
    enc->setBytes(&batch_frames[1], sizeof(int32_t), 3);
    enc->setBytes(&n, sizeof n, 4);
    enc->dispatchThreadgroups(MTL::Size(batch_frames[1], batch_frames[0], 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

// The bins of every row from its transform; "tonvik_rsplit" takes the twiddle
// placeholder before the row count, "tonvik_smode" does not.
void encode_bins(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, MTL::Buffer* spectra, BufView out,
                 int32_t rows, int n_fft, bool split) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(spectra, 0, 0);
    enc->setBuffer(out.buffer, out.offset, 1);
    int slot = 2;
    if (split) enc->setBuffer(tw_dummy_buffer(), 0, slot++);
    enc->setBytes(&rows, sizeof rows, slot);
    enc->dispatchThreadgroups(MTL::Size((n_fft / 2 + 1 + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

}  // namespace

void stft_core(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
               const codegen::Spec& spec, Dtype in_dtype, bool torch, Dtype out_dtype) {
    if (out_dtype < 0) out_dtype = in_dtype;
    const bool odd = spec.n_fft % 2 != 0;
    const int32_t rows = encoder_int(batch * frames), sig = encoder_int(n);
    if (rows == 0) return;
    MTL::ComputePipelineState* fp = frames_pipeline("msgframes_", spec, in_dtype, odd);
    MTL::ComputePipelineState* bp =
        odd ? cached_pipeline(
                  "msgsmode_" + frame_key(spec, in_dtype) + mode_key(spec, out_dtype),
                  [&] {
                      return codegen::emit_spectrum_mode(spec.n_fft, 256, Dtype{1}, codegen::metal_be(), spec.mode, out_dtype,
                                                         spec.eps, spec.n_fft);
                  },
                  "tonvik_smode")
            : split_pipeline("msgsplit_", spec, in_dtype, out_dtype);
    const int J = odd ? spec.n_fft : spec.n_fft / 2;
    PoolBuffers bufs;
    MTL::Buffer* A = bufs.take(uint64_t(rows) * J * 8);
    MTL::Buffer* B = bufs.take(uint64_t(rows) * J * 8);
    int bf[2] = {static_cast<int>(batch), frames};
    submit(torch, [&](MTL::CommandBuffer* cb) { encode_frames(cb, fp, in, A, win, bf, sig); });
    fft_encode(BufView{A, 0}, BufView{B, 0}, rows, J, false, torch);
    submit(torch, [&](MTL::CommandBuffer* cb) { encode_bins(cb, bp, B, out, rows, spec.n_fft, !odd); });
}

void stft_factor(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
                 const codegen::Spec& spec, Dtype in_dtype, bool torch, Dtype out_dtype) {
    if (out_dtype < 0) out_dtype = in_dtype;
    const int half = spec.n_fft / 2;
    const int32_t rows = encoder_int(batch * frames), sig = encoder_int(n);
    if (rows == 0) return;
    MTL::ComputePipelineState* fp = frames_pipeline("mfsframes_", spec, in_dtype, false);
    MTL::ComputePipelineState* sp = split_pipeline("mfssplit_", spec, in_dtype, out_dtype);
    PoolBuffers bufs;
    MTL::Buffer* A = bufs.take(uint64_t(rows) * spec.n_fft * 4);
    MTL::Buffer* B = bufs.take(uint64_t(rows) * half * 8);
    MTL::Buffer* C = bufs.take(uint64_t(rows) * half * 8);
    int bf[2] = {static_cast<int>(batch), frames};
    submit(torch, [&](MTL::CommandBuffer* cb) {
        encode_frames(cb, fp, in, A, win, bf, sig);
        fft_factor_encode(cb, BufView{A, 0}, BufView{C, 0}, B, rows, half, false);
        encode_bins(cb, sp, C, out, rows, spec.n_fft, true);
    });
}

void stft_staged_route(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
                       const codegen::Spec& spec, Dtype in_dtype, bool torch, int budget, Dtype out_dtype) {
    if (spec.n_fft % 2 != 0 || factor_split(spec.n_fft / 2, budget) == 0)
        stft_core(in, out, win, batch, n, frames, spec, in_dtype, torch, out_dtype);
    else
        stft_factor(in, out, win, batch, n, frames, spec, in_dtype, torch, out_dtype);
}

uint64_t stft_groups(const codegen::Spec& s, int frames) {
    if (s.core == 2 && s.odd) return (uint64_t(frames) + 1) / 2;
    return (uint64_t(frames) + s.fpb - 1) / s.fpb;
}

void StftCommand::operator()(MTL::CommandBuffer* cb) const {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(pipeline);
    enc->setBuffer(in.buffer, in.offset, 0);
    enc->setBuffer(out.buffer, out.offset, 1);
    enc->setBuffer(tw, 0, 2);
    enc->setBuffer(win, 0, 3);
    uint32_t i = 4;
    if (bands) {
        enc->setBuffer(bands, 0, i++);
        enc->setBuffer(bands, bq_offset, i++);
    }
    enc->setBytes(&frames, sizeof frames, i++);
    enc->setBytes(&sig_len, sizeof sig_len, i++);
    if (feature)
        for (int k = 0; k < 4; ++k) enc->setBytes(feature + k, sizeof(float), i++);
    if (tg_bytes != 0) enc->setThreadgroupMemoryLength(tg_bytes, 0);
    enc->dispatchThreadgroups(MTL::Size(groups, batch, 1), MTL::Size(threads, 1, 1));
    enc->endEncoding();
}

}  // namespace tonvik::metal
