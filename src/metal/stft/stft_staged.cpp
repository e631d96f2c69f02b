/*
 * Runs the STFT through device memory in pieces. pieces() sizes a piece from the per-row work
 * bytes against kStagedPieceBytes, and for_each_piece cuts batch x frames into runs of frame-major
 * rows. A StagedRoute, built once, then encodes each run in three steps: windowed frames into its
 * work buffers, an FFT over them, and the bins into that run's place in out or into a buffer
 * handed to the sink. The kernel texts come from emit_stft_frames and from emit_spectrum_mode or
 * emit_rfft_split, and are cached under keys built from the inputs their text depends on. The
 * slots that encode_frames and encode_bins bind follow the parameter order those emitters declare,
 * and their 256-thread groups match the tpf the texts are built with.
 */
#include "metal/stft/stft_staged.h"

#include <algorithm>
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
    // The raw bits, not a decimal rendering, so two eps values that print alike still give
    // different cache keys.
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
    // Parameter order y, frames, win, NFRAMES, SIG_LEN, T0 is the slot order 0..5 that
    // encode_frames binds; changing one means changing the other.
    k.in(Y, "y").out(complex_out ? "cplx" : T, "frames").in(T, "win").scalar("int", "NFRAMES").scalar("int", "SIG_LEN");
    k.scalar("int", "T0");
    Builder b(dtype, be);
    const std::string cast = in_dtype == dtype ? "" : "(" + T + ")";
    // One threadgroup per frame (x) and batch row (y); its threads split the n_fft samples, each
    // starting at its tid and stepping by TPF.
    b.f("int tid = $;", be.tid_in_block());
    b.f("int t = $;", be.block_x());
    b.f("I64 batch = $;", be.block_y());
    // Both bases are relative to the buffers as bound: encode_frames offsets y to the piece's
    // first batch row and frames starts at the piece's first row, so batch and t count within the
    // piece.
    b.f("const DEV $* yb = y + batch * SIG_LEN;", Y);
    b.f("DEV $* fb = frames + (batch * NFRAMES + t) * $;", complex_out ? "cplx" : T, n_fft);
    // T0 shifts t to the frame's number in the whole signal: with hop 128, t 2 and T0 10 the frame
    // starts at sample 1536. refl folds indices through the macro built from pad.
    b.f("int start = (t + T0) * $;", hop);
    b.range("j", "tid", std::to_string(n_fft), "TPF", [&](const std::string& j) {
        // The complex form gives each windowed sample a zero imaginary part; StagedRoute asks for
        // it only for odd lengths, which take a full complex FFT.
        if (complex_out)
            b.f("fb[$] = cmk(win[$] * $yb[refl(start + $)], ($)0);", j, j, cast, j, T);
        else
            b.f("fb[$] = win[$] * $yb[refl(start + $)];", j, j, cast, j);
    });
    return head + k.open() + b.str() + "}\n";
}

std::string emit_spectrum_mode(int n_fft, int tpf, Dtype dtype, const Backend& be, OutMode mode, Dtype out_dtype,
                               double eps, int row_stride) {
    const int nb = n_fft / 2 + 1;
    // Input rows may hold more than the nb bins kept: StagedRoute passes n_fft, since its complex
    // FFT leaves n_fft bins per row, while out is always packed nb apart. For n_fft 9, row 2 reads
    // z from 18 and writes out from 10.
    if (row_stride < 1) row_stride = nb;
    std::string head = be.headers(out_dtype == 0 ? out_dtype : dtype) + emit_cplx_helpers(be, dtype);
    head += "#define TPF " + std::to_string(tpf) + "\n";
    // EPS enters the text only in dB mode, and mode_key adds the eps bits to the key only then
    // too.
    if (mode == OutMode::db) {
        std::ostringstream e;
        e << eps;
        head += "#define EPS " + e.str() + "\n";
    }
    Kernel k;
    k.name = "tonvik_smode";
    k.be = &be;
    // Slots z, out, nrows are 0, 1 and 2: what encode_bins binds when split is false.
    k.in("cplx", "z").out(mode == OutMode::complex ? be.vec2(out_dtype) : be.scalar(out_dtype), "out");
    k.scalar("int", "nrows");
    Builder b(dtype, be);
    // Declares the row and bin index k that the next lines read, over nb bins.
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

// Every input that shapes the frames text, besides the fixed tpf and dtype that frames_pipeline
// passes; the caller's prefix and suffixes tell the kernels apart.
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
    // The 256 here must equal the 256-thread groups that encode_frames dispatches; "_c" keeps the
    // complex-output text apart from the real one.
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

// Frames t0 .. t0 + frames of batch rows b0 .. b0 + batch.
struct StagedPiece {
    int64_t b0 = 0;
    int64_t batch = 0;
    int t0 = 0;
    int frames = 0;
};

// Rows of a piece whose rows take row_bytes each, at most total.
int64_t staged_piece_rows(uint64_t row_bytes, int64_t total) {
    // The count of rows of row_bytes that fit in kStagedPieceBytes, clamped to the range 1 to
    // total: at 12288 bytes a row, 32 MiB holds 2730 rows, and a row larger than the budget still
    // gives 1.
    const int64_t fit = static_cast<int64_t>(kStagedPieceBytes / std::max<uint64_t>(row_bytes, 1));
    return std::max<int64_t>(std::min(fit, std::max<int64_t>(total, 1)), 1);
}

// The pieces of batch x frames rows in frame-major order, at most rows_max
// rows each: whole batch rows while one fits, else frame ranges of one.
template <class Fn>
void for_each_piece(long long batch, int frames, int64_t rows_max, Fn fn) {
    if (batch == 0 || frames == 0) return;
    if (frames <= rows_max) {
        // per is at least 1 here, since frames <= rows_max. With frames 300 and rows_max 819, per
        // is 2: pieces cover batch rows 0-1, 2-3 and so on, and the last may hold 1.
        const int64_t per = rows_max / frames;
        for (int64_t b = 0; b < batch; b += per) fn(StagedPiece{b, std::min<int64_t>(per, batch - b), 0, frames});
        return;
    }
    // A batch row longer than rows_max is cut into frame ranges: frames 2000 and rows_max 819 give
    // t0 0, 819 and 1638, with 819, 819 and 362 frames. Either way each piece's rows are
    // contiguous in frame-major order.
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t t = 0; t < frames; t += rows_max)
            fn(StagedPiece{b, 1, static_cast<int>(t), static_cast<int>(std::min<int64_t>(rows_max, frames - t))});
}

// The piece's frames of the signal (rows of n samples of in_bytes each),
// windowed, piece.frames per batch row.
void encode_frames(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView in, MTL::Buffer* frames_buf,
                   MTL::Buffer* win, const StagedPiece& piece, int32_t n, int in_bytes) {
    const int32_t nt = piece.frames, t0 = piece.t0;
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    // Offsets the signal to the piece's first batch row, so the kernel's batch index counts from
    // the piece; the frames and window buffers start at 0.
    enc->setBuffer(in.buffer, in.offset + uint64_t(piece.b0) * uint64_t(n) * in_bytes, 0);
    enc->setBuffer(frames_buf, 0, 1);
    enc->setBuffer(win, 0, 2);
    // NFRAMES is the piece's frame count, so the frames pack densely as batch x piece.frames rows.
    enc->setBytes(&nt, sizeof nt, 3);
    enc->setBytes(&n, sizeof n, 4);
    enc->setBytes(&t0, sizeof t0, 5);
    // One threadgroup per frame and batch row of the piece, of 256 threads: the tpf the frames
    // text was emitted with.
    enc->dispatchThreadgroups(MTL::Size(uint64_t(nt), uint64_t(piece.batch), 1), MTL::Size(256, 1, 1));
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
    // Enough 256-thread groups along x to cover the nb bins, and one row per y: n_fft 1024 has 513
    // bins, so 3 groups.
    enc->dispatchThreadgroups(MTL::Size((n_fft / 2 + 1 + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

// Whether the plan takes the factored route: an even n_fft whose half splits under budget.
bool factored(const codegen::Spec& s, int budget) { return s.n_fft % 2 == 0 && factor_split(s.n_fft / 2, budget) != 0; }

// Bytes of one bin in the output form.
uint64_t bin_bytes(OutMode mode, Dtype out_dtype) {
    return uint64_t(codegen::real_bytes(out_dtype)) * (mode == OutMode::complex ? 2 : 1);
}

// Work bytes of one spectrum row: the windowed frame and the transform's
// buffers (a Bluestein transform's padded rows among them).
uint64_t row_work_bytes(const codegen::Spec& s, bool factor, int budget) {
    // Matches the factored StagedRoute buffers: n_fft*4 for A plus half*8 each for B and C. For
    // n_fft 1024 that is 4096 + 8192 = 12288 bytes.
    if (factor) return uint64_t(s.n_fft) * 4 + uint64_t(s.n_fft / 2) * 16;
    // Otherwise J*16 covers A and B at J*8 each, and fft adds the FFT's own per-row work, which is
    // larger when J does not split under budget.
    const int J = s.n_fft % 2 != 0 ? s.n_fft : s.n_fft / 2;
    const uint64_t fft = factor_split(J, budget) != 0 ? uint64_t(J) * 8 : uint64_t(bluestein_length(J, budget)) * 24;
    return uint64_t(J) * 16 + fft;
}

// The staged transform of the rows of one piece: frames, FFT, bins into out.
class StagedRoute {
public:
    // Picks the pipelines and takes work buffers for rows_max rows once; every piece reuses them,
    // so no piece may exceed rows_max rows.
    StagedRoute(const codegen::Spec& s, Dtype in_dtype, Dtype out_dtype, bool factor, int64_t rows_max)
        : s_(s), in_dtype_(in_dtype), factor_(factor) {
        const bool odd = s.n_fft % 2 != 0;
        const int half = s.n_fft / 2;
        // J is the complex FFT length. An odd n_fft transforms all n_fft complex frames; an even
        // n_fft takes a transform of length n_fft/2 over the real frames, which the split kernel
        // turns into the bins.
        J_ = odd ? s.n_fft : half;
        if (factor_) {
            fp_ = frames_pipeline("mfsframes_", s, in_dtype, false);
            bp_ = split_pipeline("mfssplit_", s, in_dtype, out_dtype);
            A_ = bufs_.take(uint64_t(rows_max) * s.n_fft * 4);
            B_ = bufs_.take(uint64_t(rows_max) * half * 8);
            C_ = bufs_.take(uint64_t(rows_max) * half * 8);
            return;
        }
        fp_ = frames_pipeline("msgframes_", s, in_dtype, odd);
        // Odd lengths read full spectra through emit_spectrum_mode with row stride n_fft; even
        // ones use the split kernel.
        bp_ = odd ? cached_pipeline(
                        "msgsmode_" + frame_key(s, in_dtype) + mode_key(s, out_dtype),
                        [&] {
                            return codegen::emit_spectrum_mode(s.n_fft, 256, Dtype{1}, codegen::metal_be(), s.mode,
                                                               out_dtype, s.eps, s.n_fft);
                        },
                        "tonvik_smode")
                  : split_pipeline("msgsplit_", s, in_dtype, out_dtype);
        A_ = bufs_.take(uint64_t(rows_max) * J_ * 8);
        B_ = bufs_.take(uint64_t(rows_max) * J_ * 8);
    }

    void operator()(BufView in, BufView out, MTL::Buffer* win, int32_t n, const StagedPiece& piece, bool torch) {
        const int32_t rows = encoder_int(piece.batch * piece.frames);
        const int in_bytes = codegen::real_bytes(in_dtype_);
        const bool odd = s_.n_fft % 2 != 0;
        if (factor_) {
            // The factored route encodes frames, FFT and bins in one command buffer, in that
            // order, each stage reading what the one before wrote.
            submit(torch, [&](MTL::CommandBuffer* cb) {
                encode_frames(cb, fp_, in, A_, win, piece, n, in_bytes);
                // Reads the frames from A and leaves the spectrum in C, which encode_bins then
                // reads; B goes along as the third buffer.
                fft_factor_encode(cb, BufView{A_, 0}, BufView{C_, 0}, B_, rows, J_, false);
                encode_bins(cb, bp_, C_, out, rows, s_.n_fft, true);
            });
            return;
        }
        // The other route submits three times: fft_encode makes its own submission, so the frames
        // and bins go in separate command buffers around it.
        submit(torch, [&](MTL::CommandBuffer* cb) { encode_frames(cb, fp_, in, A_, win, piece, n, in_bytes); });
        fft_encode(BufView{A_, 0}, BufView{B_, 0}, rows, J_, false, torch);
        // split is true only for even lengths, whose bins come from tonvik_rsplit and its twiddle
        // slot.
        submit(torch, [&](MTL::CommandBuffer* cb) { encode_bins(cb, bp_, B_, out, rows, s_.n_fft, !odd); });
    }

private:
    // A reference: the Spec must outlive the route, as it does inside pieces.
    const codegen::Spec& s_;
    Dtype in_dtype_;
    bool factor_;
    int J_ = 0;
    MTL::ComputePipelineState* fp_ = nullptr;
    MTL::ComputePipelineState* bp_ = nullptr;
    PoolBuffers bufs_;
    MTL::Buffer* A_ = nullptr;
    MTL::Buffer* B_ = nullptr;
    MTL::Buffer* C_ = nullptr;
};

// The staged STFT a piece at a time through work buffers sized for one
// piece: each piece's rows go to their place in out, or, with a sink, into a
// piece buffer handed to it.
void pieces(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
            const codegen::Spec& spec, Dtype in_dtype, bool torch, bool factor, int budget, Dtype out_dtype,
            const PieceSink& sink) {
    // A negative out_dtype means the input's precision.
    if (out_dtype < 0) out_dtype = in_dtype;
    const int32_t sig = encoder_int(n);
    encoder_int(batch * frames);
    if (batch == 0 || frames == 0) return;
    // Bytes of one output row of nb bins; this places each piece in out and sizes the sink's
    // buffer.
    const uint64_t row_bins = uint64_t(spec.n_fft / 2 + 1) * bin_bytes(spec.mode, out_dtype);
    // With a sink, each row also costs its output bytes in rows_buf, so pieces shrink to make
    // room.
    const int64_t rows_max = staged_piece_rows(row_work_bytes(spec, factor, budget) + (sink ? row_bins : 0),
                                               int64_t(batch) * frames);
    StagedRoute route(spec, in_dtype, out_dtype, factor, rows_max);
    PoolBuffers bufs;
    MTL::Buffer* rows_buf = sink ? bufs.take(uint64_t(rows_max) * row_bins) : nullptr;
    for_each_piece(batch, frames, rows_max, [&](const StagedPiece& piece) {
        // r0 is the piece's first frame-major row (batch row b0, frame t0). Its rows are
        // contiguous, so without a sink they land directly at r0 * row_bins in out.
        const int64_t r0 = piece.b0 * frames + piece.t0;
        const BufView dest = sink ? BufView{rows_buf, 0} : BufView{out.buffer, out.offset + uint64_t(r0) * row_bins};
        route(in, dest, win, sig, piece, torch);
        // With a sink every piece reuses rows_buf from offset 0; the sink gets those rows with
        // their place r0 and their count.
        if (sink) sink(dest, r0, piece.batch * piece.frames);
    });
}

}  // namespace

void stft_core(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
               const codegen::Spec& spec, Dtype in_dtype, bool torch, Dtype out_dtype) {
    // stft_core never takes the factored route, and gives its FFTs the device's threadgroup memory
    // size as the budget.
    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    pieces(in, out, win, batch, n, frames, spec, in_dtype, torch, false, limit, out_dtype, nullptr);
}

void stft_staged_pieces(BufView in, MTL::Buffer* win, long long batch, long long n, int frames,
                        const codegen::Spec& spec, Dtype in_dtype, bool torch, int budget, Dtype out_dtype,
                        const PieceSink& sink) {
    // out is empty here: with a sink, pieces writes only to its own buffer.
    pieces(in, BufView{}, win, batch, n, frames, spec, in_dtype, torch, factored(spec, budget), budget, out_dtype,
           sink);
}

void stft_staged_route(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
                       const codegen::Spec& spec, Dtype in_dtype, bool torch, int budget, Dtype out_dtype) {
    pieces(in, out, win, batch, n, frames, spec, in_dtype, torch, factored(spec, budget), budget, out_dtype,
           nullptr);
}

uint64_t stft_groups(const codegen::Spec& s, int frames) {
    // Ceiling division: 100 frames at fpb 8 give 13 groups.
    return (uint64_t(frames) + s.fpb - 1) / s.fpb;
}

void StftCommand::operator()(MTL::CommandBuffer* cb) const {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(pipeline);
    enc->setBuffer(in.buffer, in.offset, 0);
    enc->setBuffer(out.buffer, out.offset, 1);
    enc->setBuffer(tw, 0, 2);
    enc->setBuffer(win, 0, 3);
    // The slots after the four buffers depend on which extras are set, so the bands, the two ints
    // and the feature values shift together with the kernel's parameter list.
    uint32_t i = 4;
    if (bands) {
        // Both band tables come from one buffer, bt at offset 0 and bq at bq_offset, in
        // consecutive slots.
        enc->setBuffer(bands, 0, i++);
        enc->setBuffer(bands, bq_offset, i++);
    }
    enc->setBytes(&frames, sizeof frames, i++);
    enc->setBytes(&sig_len, sizeof sig_len, i++);
    if (feature)
        for (int k = 0; k < 4; ++k) enc->setBytes(feature + k, sizeof(float), i++);
    // Threadgroup memory is set at index 0 only when the plan asks for some.
    if (tg_bytes != 0) enc->setThreadgroupMemoryLength(tg_bytes, 0);
    enc->dispatchThreadgroups(MTL::Size(groups, batch, 1), MTL::Size(threads, 1, 1));
    enc->endEncoding();
}

}  // namespace tonvik::metal
