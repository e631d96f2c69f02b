/*
 * Generates and dispatches the Metal kernels for the gradient of an STFT with respect to its
 * signal, by two routes. The fused route runs one threadgroup per (frame, batch item). Each group
 * loads its frame's gradient bins, or recomputes the spectrum from the signal and scales each bin
 * for magnitude, power or dB. It transforms them in threadgroup memory, multiplies by the window,
 * then atomically overlap-adds into a zeroed padded row or, with det_ola, stores per-frame slots.
 * A crop kernel then folds the reflect padding back into gx. The staged route builds gradient rows
 * for all frames with a pack or chain kernel, runs one batched FFT, windows the real parts into
 * per-frame slots and reuses the deterministic crop. Each host dispatch binds buffers in the order
 * its kernel declares them.
 */
#include "metal/stft/stft_adjoint.h"

#include <cstring>
#include <sstream>

#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/tg_stages.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/submit.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/stft_staged.h"

namespace tonvik::codegen {

namespace {

// Radix list for the transform passes of an n-point frame; rest is an out parameter of factorize
// that is not read here.
std::vector<int> radices_of(int n) {
    int rest = 1;
    return factorize(n, rest, false);
}

// Prints eps with the stream's default formatting (six significant digits) for the EPS define in
// the generated source.
std::string stream_eps(double eps) {
    std::ostringstream e;
    e << eps;
    return e.str();
}

// For n_fft 512 these give NB 257 and TPF 256, plus the hop.
std::string adjoint_defines(const Spec& s) {
    return "#define NB " + std::to_string(s.n_fft / 2 + 1) + "\n#define TPF " +
           std::to_string(metal::adjoint_tpf(s.n_fft)) + "\n#define HOP " + std::to_string(s.hop) + "\n";
}

std::string tpf_define(int tpf) { return "#define TPF " + std::to_string(tpf) + "\n"; }

// One frame gather of the deterministic crop: the slots of the frames that
// cover padded position pp, in increasing frame order.
void gather_block(Builder& b, const Spec& s, const std::string& pos) {
    b.f("{ I64 pp = $;", pos);
    // Frame t covers padded positions t*hop to t*hop + n_fft - 1, so t0 is the ceiling of (pp -
    // n_fft + 1) / hop and t1 the floor of pp / hop, both clamped to the frames present. With
    // n_fft 8, hop 4, pp 10: t0 = 6/4 = 1 and t1 = 2, reading slot 6 of frame 1 and slot 2 of
    // frame 2. Past the last frame t0 exceeds t1 and nothing is added.
    b.f("  int t0 = (int)((pp - $ + $ - 1) / $); if (t0 < 0) t0 = 0;", s.n_fft - 1, s.hop, s.hop);
    b.f("  int t1 = (int)(pp / $); if (t1 > NF-1) t1 = NF-1;", s.hop);
    b.f("  for (int t=t0; t<=t1; ++t)");
    // The fixed loop order gives the same sum on every run, unlike the atomic overlap-add.
    b.f("    acc += graw[((I64)batch*NF + t)*$ + (pp - (I64)t*$)];", s.n_fft, s.hop);
    b.f("}");
}

// The staged gradient-row kernels: one thread per point k of row = frame tt
// of item bb, read through the strides of the upstream gradient; v is the
// point's value, zero above the Nyquist bin.
void gradient_rows_start(Kernel& k, Builder& b, int n) {
    // After the kernel's own buffers and NF, these follow the binding order of encode_rows: sb,
    // sk, st, then row0.
    k.scalar("I64", "sb").scalar("I64", "sk").scalar("I64", "st").scalar("I64", "row0");
    emit_stage_ids(b, "k", n, true, false);
    // Rows are items major: row = bb * NF + tt.
    b.f("I64 $ = row / NF, $ = row % NF;", "bb", "tt");
    b.f("cplx v = cmk(0, 0);");
}

}  // namespace

void fused_adjoint_start(Kernel& k, Builder& b, const Spec& s, const std::vector<int>& radices) {
    // These scalars come after the kernel's own buffers and scalars, so the host binds out_len and
    // the three strides last.
    k.scalar("I64", "out_len").scalar("I64", "sb").scalar("I64", "sk").scalar("I64", "st");
    k.tg_type = "cplx";
    k.tg_name = "sh_all";
    register_f64_luts(b, s.dtype, 2 * s.n_fft, "twg", radices);
    emit_frame_ids(b);
    // bufA starts the threadgroup array; the mode kernel places Xs after it and the Rader scratch.
    b.f("TG cplx* bufA = sh_all;");
}

void emit_frame_ids(Builder& b) {
    b.f("int tid = $;", b.be->tid_in_block());
    b.f("int frame = $;", b.be->block_x());
    b.f("int batch = $;", b.be->block_y());
    // frame comes from the threadgroup index, so all threads of a group return together and no
    // later barrier waits on part of a group.
    b.f("if (frame >= NF) return;");
}

void emit_adjoint_writeback(Builder& b, const Spec& s, const std::string& buffer, const char* index_name) {
    const std::string T = b.be->scalar(s.dtype);
    // With det_ola each frame owns n_fft slots of graw and plain stores suffice; otherwise frames
    // overlap at hop spacing in one padded row, hence the atomic add into a buffer zeroed
    // beforehand.
    if (s.det_ola)
        b.f("I64 ob = ((I64)batch*NF + frame) * $;", s.n_fft);
    else
        b.f("I64 ob = (I64)batch*out_len + (I64)frame*HOP;");
    b.range(index_name, "tid", std::to_string(s.n_fft), "TPF", [&](const std::string& v) {
        const std::string W = window_expr(s, *b.be, T, v);
        if (s.det_ola)
            b.f("graw[ob + $] = $[SHP($)].x * $;", v, buffer, v, W);
        else
            b.f("$", b.be->atomic_add("graw[ob + " + v + "]", buffer + "[SHP(" + v + ")].x * " + W));
    });
}

std::string emit_stft_adjoint(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    const int n = s.n_fft;
    const std::vector<int> radices = radices_of(n);
    const std::string head = be.headers(s.dtype) + emit_cplx_helpers(be, s.dtype) + adjoint_defines(s) +
                             "#define SHP(i) (i)\n";
    Kernel k;
    k.name = "stft_adjoint";
    k.be = &be;
    // gX, graw, win, twg, NF, then fused_adjoint_start's scalars: the order stft_adjoint_fused
    // binds without a mode.
    k.in("cplx", "gX").out(T, "graw").in(T, "win").in("cplx", "twg").scalar("int", "NF");
    Builder b(s.dtype, be);
    fused_adjoint_start(k, b, s, radices);
    b.f("const DEV cplx* gb = gX + (I64)batch*sb + (I64)frame*st;");
    b.range("k", "tid", std::to_string(n), "TPF", [&](const std::string& kk) {
        // Bins past Nyquist are zero. Storing the conjugate lets a forward transform replace the
        // inverse sum, since the real part of sum conj(g_k) e^{-i theta} equals that of sum g_k
        // e^{+i theta}.
        b.f("cplx gk = ($ < NB) ? gb[(I64)$*sk] : cmk(($)0,($)0);", kk, kk, T, T);
        b.f("bufA[SHP($)] = cmk(gk.x, -gk.y);", kk);
    });
    // Every bin must be in bufA before the passes, which read other threads' entries.
    b.barrier();
    emit_stockham_passes(b, "bufA", n, radices, metal::adjoint_tpf(n), false);
    emit_adjoint_writeback(b, s, "bufA", "k");
    return head + k.open() + b.str() + "}\n";
}

std::string emit_stft_adjoint_crop(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    Kernel k;
    k.name = "stft_adjoint_crop";
    k.be = &be;
    k.in(T, "graw").out(T, "gx").scalar("int", "L").scalar("int", "PAD").scalar("int", "NF");
    k.scalar("I64", "out_len");
    Builder b(s.dtype, be);
    // One thread per output sample j, 256 per group in x (see encode_crop), one batch item per
    // group in y.
    b.f("I64 j = (I64)$ * $ + $;", be.block_x(), be.block_dim(), be.tid_in_block());
    b.f("int batch = $;", be.block_y());
    b.f("if (j >= L) return;");
    b.f("$ acc = ($)0;", T, T);
    if (s.det_ola) {
        // Sample j sits at padded position PAD + j.
        gather_block(b, s, "PAD + j");
        b.fraw("  if (j >= 1 && j <= PAD) {\n");
        // The left reflect padding copied sample j (1 <= j <= PAD, sample 0 excluded) to position
        // PAD - j, so that gradient folds back too.
        gather_block(b, s, "PAD - j");
        b.fraw("  }\n");
        // The right padding copied sample L - 1 - m to PAD + L - 1 + m; for sample j that is 2L -
        // 2 + PAD - j. With L 10, PAD 4, j 8: rp 14, the first right-pad position. The test keeps
        // rp inside the right padding and the row.
        b.f("I64 rp = (I64)2*L - 2 + PAD - j;");
        b.fraw("  if (rp >= PAD + L && rp < out_len) {\n");
        gather_block(b, s, "rp");
        b.fraw("  }\n");
    } else {
        b.f("I64 base = (I64)batch*out_len;");
        // The guard covers rows where the frames end before PAD + j.
        b.f("acc = (I64)PAD + j < out_len ? graw[base + PAD + j] : ($)0;", T);
        b.f("if (j >= 1 && j <= PAD) acc += graw[base + PAD - j];");
        b.f("I64 rp = (I64)2*L - 2 + PAD - j;");
        b.f("if (rp >= PAD + L && rp < out_len) acc += graw[base + rp];");
    }
    b.f("gx[(I64)batch*L + j] = acc;");
    return be.headers(s.dtype) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

std::string emit_adjoint_pack(int n, int tpf, Dtype dt, const Backend& be) {
    Kernel k;
    k.name = "tonvik_gadjpack";
    k.be = &be;
    k.in("cplx", "gX").out("cplx", "z").scalar("int", "NF");
    Builder b(dt, be);
    gradient_rows_start(k, b, n);
    // gX holds only the one-sided bins 0..n/2; the rest stay 0 and each stored bin is conjugated,
    // as in the fused kernel.
    b.f("if (k < $) { cplx g = gX[bb * sb + (I64)k * sk + tt * st]; v = cmk(g.x, -g.y); }", n / 2 + 1);
    b.f("z[row * $ + k] = v;", n);
    return be.headers(dt) + emit_cplx_helpers(be, dt) + tpf_define(tpf) + k.open() + b.str() + "}\n";
}

std::string emit_adjoint_wreal(int n, int tpf, Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_gwreal";
    k.be = &be;
    k.in("cplx", "F").out(T, "frames").in(T, "win").scalar("int", "NF");
    Builder b(dt, be);
    // One threadgroup per (frame t, item bb). Re(F) times the window fills that frame's own n
    // slots, the layout the deterministic crop gathers.
    b.f("int tid = $;", be.tid_in_block());
    b.f("int t = $;", be.block_x());
    b.f("I64 bb = $;", be.block_y());
    b.f("const DEV cplx* fb = F + (bb * NF + t) * $;", n);
    b.f("DEV $* ob = frames + (bb * NF + t) * $;", T, n);
    b.range("j", "tid", std::to_string(n), "TPF",
            [&](const std::string& j) { b.f("ob[$] = fb[$].x * win[$];", j, j, j); });
    return be.headers(dt) + emit_cplx_helpers(be, dt) + tpf_define(tpf) + k.open() + b.str() + "}\n";
}

void emit_zero_without_direction(Builder& b, const std::string& X) {
    // The negated test is also true for a NaN magnitude, which mag <= 1e-12 would let through.
    b.f("if (!(mag > ($)1e-12)) $ = cmk(($)0, ($)0);", b.be->scalar(b.dt), X, b.be->scalar(b.dt),
        b.be->scalar(b.dt));
}

void emit_mode_coeff(Builder& b, OutMode mode, const std::string& X, const std::string& g,
                     const std::string& eps_text) {
    const std::string T = b.be->scalar(b.dt);
    b.f("$ pw = $.x*$.x + $.y*$.y;", T, X, X, X, X);
    if (mode == OutMode::magnitude) {
        // Only dtype 2 takes the square root in full precision; other dtypes use the backend's
        // float square root.
        b.f("$ mag = $;", T, b.dt == 2 ? std::string("sqrt(pw)") : b.be->sqrtf_("(float)pw"));
        // d|X|/dX is X/|X|, so the bin's gradient is c X with c = g/|X|; for a tiny |X|, c is 0
        // and X is cleared below.
        b.f("$ c = (mag > ($)1e-12) ? $/mag : ($)0;", T, T, g, T);
        emit_zero_without_direction(b, X);
    } else if (mode == OutMode::power) {
        // The derivative of |X|^2 gives 2X, so c = 2g.
        b.f("$ c = ($)2 * $;", T, T, g);
    } else {
        // Selected: a zero cotangent stays 0 where the slope is infinite (eps 0).
        b.f("$ c = $ == ($)0 ? ($)0 : ($)$ * $ / (pw + $);", T, g, T, T, T, 8.685889638065037, g, eps_text);
    }
}

std::string emit_recompute_spectrum(Builder& b, const Spec& s, const std::vector<int>& radices, int threads) {
    const std::string T = b.be->scalar(s.dtype);
    b.range("j", "tid", std::to_string(s.n_fft), "TPF", [&](const std::string& j) {
        // Samples are read through refl at padded position frame*HOP + j, windowed, and stored
        // with a zero imaginary part.
        b.f("bufA[SHP($)] = cmk(yb[refl(frame*HOP + $)] * $, ($)0);", j, j, window_expr(s, *b.be, T, j), T);
    });
    b.barrier();
    emit_stockham_passes(b, "bufA", s.n_fft, radices, threads, false);
    b.range("k", "tid", "NB", "TPF", [&](const std::string& k) { b.f("Xs[$] = $[SHP($)];", k, "bufA", k); });
    // Xs must be complete and every read of bufA done before bufA is overwritten with the scaled
    // bins.
    b.barrier();
    return "bufA";
}

std::string emit_stft_adjoint_mode(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    const int n = s.n_fft;
    const std::vector<int> radices = radices_of(n);
    const std::string head = be.headers(s.dtype) + emit_cplx_helpers(be, s.dtype) + emit_refl_macro(s.pad) +
                             adjoint_defines(s) + "#define EPS " + stream_eps(s.eps) + "\n#define SHP(i) (i)\n";
    Kernel k;
    k.name = "stft_adjoint_mode";
    k.be = &be;
    // With NF, SIG_LEN and fused_adjoint_start's scalars, this is the order stft_adjoint_fused
    // binds when a mode is set.
    k.in(T, "gS").in(T, "y").out(T, "graw").in(T, "win").in("cplx", "twg");
    k.scalar("int", "NF").scalar("int", "SIG_LEN");
    Builder b(s.dtype, be);
    fused_adjoint_start(k, b, s, radices);
    // Xs follows bufA's n values and the Rader scratch, so the threadgroup memory must hold n +
    // rader_extra(n) + NB complex values.
    b.f("TG cplx* Xs = sh_all + $;", n + rader_extra(n));
    b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", T);
    const int tpf = metal::adjoint_tpf(n);
    emit_recompute_spectrum(b, s, radices, tpf);
    b.f("const DEV $* gb = gS + (I64)batch*sb + (I64)frame*st;", T);
    emit_scaled_bins_to_frame(b, s, radices, tpf, [&](const std::string& j) {
        b.f("$ g = gb[(I64)$*sk];", T, j);
        emit_mode_coeff(b, s.mode, "X", "g", "(" + T + ")EPS");
    });
    return head + k.open() + b.str() + "}\n";
}

void emit_scaled_bins_to_frame(Builder& b, const Spec& s, const std::vector<int>& radices, int tpf,
                               const std::function<void(const std::string&)>& coeff) {
    const std::string T = b.be->scalar(s.dtype);
    b.range("j", "tid", std::to_string(s.n_fft), "TPF", [&](const std::string& j) {
        // coeff runs inside the j < NB branch, before the product, so the magnitude form can clear
        // X for that bin.
        b.fraw("  if ($ < NB) {\n", j);
        b.f("cplx X = Xs[$];", j);
        coeff(j);
        b.f("bufA[SHP($)] = cmk(c*X.x, -(c*X.y));", j);
        b.fraw("  }\n");
        b.f("if ($ >= NB) bufA[SHP($)] = cmk(($)0,($)0);", j, j, T, T);
    });
    // The passes read entries written by other threads.
    b.barrier();
    emit_stockham_passes(b, "bufA", s.n_fft, radices, tpf, false);
    emit_adjoint_writeback(b, s, "bufA", "j");
}

std::string emit_adjoint_chain(int n, int tpf, Dtype dt, const Backend& be, OutMode mode, double eps) {
    const std::string T = be.scalar(dt);
    std::string head = be.headers(dt) + emit_cplx_helpers(be, dt) + tpf_define(tpf);
    // Only the dB coefficient references EPS, so other modes leave it undefined.
    if (mode == OutMode::db) head += "#define EPS " + stream_eps(eps) + "\n";
    Kernel k;
    k.name = "tonvik_gchain";
    k.be = &be;
    k.in(T, "gS").in("cplx", "X").out("cplx", "z").scalar("int", "NF");
    Builder b(dt, be);
    gradient_rows_start(k, b, n);
    b.fraw("  if (k < $) {\n", n / 2 + 1);
    b.f("cplx Xk = X[row * $ + k];", n / 2 + 1);
    b.f("$ g = gS[bb * sb + (I64)k * sk + tt * st];", T);
    emit_mode_coeff(b, mode, "Xk", "g", "(" + T + ")EPS");
    b.f("v = cmk(c * Xk.x, -(c * Xk.y));");
    b.fraw("  }\n");
    b.f("z[row * $ + k] = v;", n);
    return head + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

namespace {

using codegen::Dtype;
using codegen::OutMode;

// Padded row length the frames cover: 3 frames, hop 4, n_fft 8 give 2*4 + 8 = 16.
uint64_t out_len_of(const codegen::Spec& s, int frames) { return uint64_t(frames - 1) * s.hop + s.n_fft; }

void encode_crop(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, MTL::Buffer* graw, BufView gx,
                 long long batch, long long length, int pad, int frames, int64_t out_len) {
    const int32_t L = static_cast<int32_t>(length), PAD = pad, NF = frames;
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    // Slots 0 to 5 follow the crop kernel's declaration: graw, gx, L, PAD, NF, out_len.
    enc->setBuffer(graw, 0, 0);
    enc->setBuffer(gx.buffer, gx.offset, 1);
    enc->setBytes(&L, sizeof L, 2);
    enc->setBytes(&PAD, sizeof PAD, 3);
    enc->setBytes(&NF, sizeof NF, 4);
    enc->setBytes(&out_len, sizeof out_len, 5);
    // Threads past L return in the kernel.
    enc->dispatchThreadgroups(MTL::Size((length + 255) / 256, batch, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

// The gradient rows z of all frames from g: conjugated bins, or the mode's
// coefficients times the conjugated recomputed spectrum.
void encode_rows(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView g, MTL::Buffer* X, MTL::Buffer* z,
                 int frames, const int64_t strides[3], int32_t rows, int n) {
    const int64_t row0 = 0;
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    // A running slot lets the chain kernel's extra X buffer shift later slots, matching both
    // kernels' parameter orders.
    int slot = 0;
    enc->setBuffer(g.buffer, g.offset, slot++);
    if (X) enc->setBuffer(X, 0, slot++);
    enc->setBuffer(z, 0, slot++);
    enc->setBytes(&frames, sizeof frames, slot++);
    for (int i = 0; i < 3; ++i) enc->setBytes(&strides[i], sizeof strides[i], slot++);
    // row0 is 0: one dispatch covers every row.
    enc->setBytes(&row0, sizeof row0, slot);
    // x covers a row's n points in groups of 256; y gives each row its own groups.
    enc->dispatchThreadgroups(MTL::Size((n + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

}  // namespace

std::string adj_key(const char* name, const codegen::Spec& s) {
    // eps enters the key by its bit pattern, so values that print alike still get distinct
    // pipelines.
    int64_t e = 0;
    std::memcpy(&e, &s.eps, sizeof e);
    return std::string(name) + "_" + std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" +
           std::to_string(s.pad) + "_" + std::to_string(s.win_code) + "_" + std::to_string(static_cast<int>(s.mode)) +
           "_" + std::to_string(e) + "_" + std::to_string(s.n_mels) + "_" + std::to_string(s.power) + "_" +
           (s.det_ola ? "1" : "0");
}

MTL::ComputePipelineState* adj_pipeline(const std::string& key, const codegen::Spec& s,
                                        std::string (*generator)(const codegen::Spec&, const codegen::Backend&),
                                        const char* entry) {
    return cached_pipeline(key, [&] { return generator(s, codegen::metal_be()); }, entry);
}

codegen::Spec adjoint_spec(int n_fft, int hop, int pad, int frames, int win_code, OutMode mode, double eps) {
    codegen::Spec s;
    // Dtype 1 has four-byte reals and eight-byte complex values per real_bytes and complex_bytes;
    // the host buffers are sized to match.
    s.dtype = Dtype{1};
    s.n_fft = n_fft;
    s.hop = hop;
    s.pad = pad;
    s.n_frames = frames;
    s.mode = mode;
    s.eps = eps;
    s.in_dtype = Dtype{1};
    s.out_dtype = Dtype{1};
    s.win_code = win_code;
    // The process flag chooses per-frame slots or atomic overlap-add.
    s.det_ola = deterministic_ola_flag();
    return s;
}

void stft_adjoint_core(BufView g, BufView x, BufView gx, long long batch, int frames, long long sb, long long sk,
                       long long st, const codegen::Spec& s, bool center, long long length, OutMode mode, double eps,
                       MTL::Buffer* win, bool torch) {
    const int n = s.n_fft;
    // Every (item, frame) pair is one row of the batched transform.
    const int32_t rows = encoder_int(batch * frames);
    const int64_t strides[3] = {sb, sk, st};
    PoolBuffers bufs;
    // Z and Y hold n complex values (8 bytes) per row, W n floats per row.
    MTL::Buffer* Z = bufs.take(uint64_t(rows) * n * 8);
    MTL::Buffer* Y = bufs.take(uint64_t(rows) * n * 8);
    MTL::Buffer* W = bufs.take(uint64_t(rows) * n * 4);
    const std::string geom = std::to_string(n) + "_" + std::to_string(s.hop);
    if (mode == OutMode::complex) {
        MTL::ComputePipelineState* p = cached_pipeline(
            "msadjpack_" + geom, [&] { return codegen::emit_adjoint_pack(n, 256, Dtype{1}, codegen::metal_be()); },
            "tonvik_gadjpack");
        submit(torch, [&](MTL::CommandBuffer* cb) { encode_rows(cb, p, g, nullptr, Z, frames, strides, rows, n); });
    } else {
        PoolBuffers spectra;
        MTL::Buffer* X = spectra.take(uint64_t(rows) * (n / 2 + 1) * 8);
        // The gradient needs the complex bins, so the forward pass runs with mode complex.
        codegen::Spec sc = s;
        sc.mode = OutMode::complex;
        stft_core(x, BufView{X, 0}, win, batch, length, frames, sc, Dtype{1}, torch);
        std::string key = "msadjchain_" + geom + "_m" + std::to_string(static_cast<int>(mode));
        // Only the dB kernel bakes eps into its source, so only its key carries it.
        if (mode == OutMode::db) key += "_e" + codegen::eps_hex(eps);
        MTL::ComputePipelineState* p = cached_pipeline(
            key, [&] { return codegen::emit_adjoint_chain(n, 256, Dtype{1}, codegen::metal_be(), mode, eps); },
            "tonvik_gchain");
        submit(torch, [&](MTL::CommandBuffer* cb) { encode_rows(cb, p, g, X, Z, frames, strides, rows, n); });
    }
    fft_encode(BufView{Z, 0}, BufView{Y, 0}, rows, n, false, torch);
    // The folded padding is n/2 with center and 0 otherwise; s.pad is not used on this route.
    adjoint_rows_to_signal(Y, W, win, gx, batch, frames, s, center ? n / 2 : 0, length, "msadjwreal_" + geom,
                           "msadjcrop_" + geom + "_" + std::to_string(s.win_code), torch);
}

void adjoint_rows_to_signal(MTL::Buffer* Y, MTL::Buffer* W, MTL::Buffer* win, BufView gx, long long batch,
                            int frames, const codegen::Spec& s, int pad, long long length, const std::string& wreal_key,
                            const std::string& crop_key, bool torch) {
    const int n = s.n_fft;
    codegen::Spec sd = s;
    // W holds n floats per frame, so the crop is generated for per-frame slots whatever the
    // process's det_ola flag.
    sd.det_ola = true;
    MTL::ComputePipelineState* wreal = cached_pipeline(
        wreal_key, [&] { return codegen::emit_adjoint_wreal(n, 256, Dtype{1}, codegen::metal_be()); },
        "tonvik_gwreal");
    MTL::ComputePipelineState* crop = cached_pipeline(
        crop_key, [&] { return codegen::emit_stft_adjoint_crop(sd, codegen::metal_be()); }, "stft_adjoint_crop");
    // wreal is encoded before the crop in one submission, so W is written before the crop reads
    // it.
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(wreal);
        enc->setBuffer(Y, 0, 0);
        enc->setBuffer(W, 0, 1);
        enc->setBuffer(win, 0, 2);
        enc->setBytes(&frames, sizeof frames, 3);
        enc->dispatchThreadgroups(MTL::Size(frames, batch, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
        encode_crop(cb, crop, W, gx, batch, length, pad, frames, static_cast<int64_t>(out_len_of(s, frames)));
    });
}

void submit_fused_adjoint(const codegen::Spec& s, long long batch, int frames, long long length, BufView gx,
                          MTL::ComputePipelineState* kern, MTL::ComputePipelineState* crop, uint64_t tg_bytes,
                          bool torch, const std::function<void(MTL::ComputeCommandEncoder*, MTL::Buffer*)>& bind) {
    const int64_t out_len = static_cast<int64_t>(out_len_of(s, frames));
    // batch 2, frames 3, n_fft 8, hop 4: 48 floats with det_ola, otherwise 2 * 16 = 32.
    const uint64_t graw_floats = s.det_ola ? uint64_t(batch) * frames * s.n_fft : uint64_t(batch) * out_len;
    PoolBuffers bufs;
    MTL::Buffer* graw = bufs.take(graw_floats * 4);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        // Only the atomic overlap-add accumulates into graw; det_ola kernels store every slot of
        // each frame.
        if (!s.det_ola) {
            MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
            blit->fillBuffer(graw, NS::Range(0, graw_floats * 4), 0);
            blit->endEncoding();
        }
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(kern);
        bind(enc, graw);
        enc->setThreadgroupMemoryLength(tg_bytes, 0);
        // adjoint_tpf(n_fft) is the TPF the kernels were generated with.
        enc->dispatchThreadgroups(MTL::Size(frames, batch, 1), MTL::Size(adjoint_tpf(s.n_fft), 1, 1));
        enc->endEncoding();
        // Encoded after the kernel in the same command buffer, so the crop reads the finished
        // graw.
        encode_crop(cb, crop, graw, gx, batch, length, s.pad, frames, out_len);
    });
}

void stft_adjoint_fused(BufView g, BufView x, BufView gx, long long batch, int frames, long long sb, long long sk,
                        long long st, const codegen::Spec& s, long long length, MTL::Buffer* win, uint64_t tg_bytes,
                        bool torch) {
    // Any mode but complex needs the forward signal x to recompute the spectrum.
    const bool with_mode = s.mode != OutMode::complex;
    const char* name = with_mode ? "np_smode" : "np_sadj";
    const std::string key = adj_key(name, s);
    MTL::ComputePipelineState* kern = with_mode
                                          ? adj_pipeline(key, s, codegen::emit_stft_adjoint_mode, "stft_adjoint_mode")
                                          : adj_pipeline(key, s, codegen::emit_stft_adjoint, "stft_adjoint");
    MTL::ComputePipelineState* crop =
        adj_pipeline(key + "_crop", s, codegen::emit_stft_adjoint_crop, "stft_adjoint_crop");
    const int64_t out_len = static_cast<int64_t>(out_len_of(s, frames));
    const int64_t strides[3] = {sb, sk, st};
    const int32_t NF = frames, L = static_cast<int32_t>(length);
    submit_fused_adjoint(s, batch, frames, length, gx, kern, crop, tg_bytes, torch,
                         [&](MTL::ComputeCommandEncoder* enc, MTL::Buffer* graw) {
                             int slot = 0;
                             enc->setBuffer(g.buffer, g.offset, slot++);
                             if (with_mode) enc->setBuffer(x.buffer, x.offset, slot++);
                             enc->setBuffer(graw, 0, slot++);
                             enc->setBuffer(win, 0, slot++);
                             enc->setBuffer(tw_dummy_buffer(), 0, slot++);
                             enc->setBytes(&NF, sizeof NF, slot++);
                             // SIG_LEN is bound only for the mode kernel; the running slot keeps
                             // out_len and the strides at their declared positions in both.
                             if (with_mode) enc->setBytes(&L, sizeof L, slot++);
                             enc->setBytes(&out_len, sizeof out_len, slot++);
                             for (const int64_t& v : strides) enc->setBytes(&v, sizeof v, slot++);
                         });
}

}  // namespace tonvik::metal
