/*
 * Generates the inverse-STFT kernels and encodes them on Metal. Per-frame kernels invert each
 * frame's bins with one complex Stockham transform, window the samples and overlap-add them into
 * yraw, either into per-frame slots or by atomic addition. istft_normalize then sums the frames
 * covering each sample and divides by the summed squared window. The adjoint kernels run those
 * steps backwards, and two elementwise kernels combine magnitudes with unit phase factors. On the
 * host, istft_core and istft_factor pack the spectrum into rows, run a batched FFT, apply the
 * window and normalize. istft_adjoint_core divides by the envelope, gathers windowed frames,
 * transforms them and stores doubled bins.
 */
#include "metal/stft/istft.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_factor.h"
#include "metal/fft/rfft_rows.h"
#include "metal/fft/tg_stages.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/submit.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/stft_adjoint.h"

namespace tonvik::codegen {

namespace {

std::vector<int> radices_of(int n) {
    int rest = 1;
    // Only the radix list is used; the leftover factor written to rest is discarded.
    return factorize(n, rest, false);
}

// Example: 8 gives 32, 1024 gives 256, and 100 stays 100.
int clamp_threads(int n) { return std::clamp(n, 32, 256); }

std::string tpf_define(int tpf) { return "#define TPF " + std::to_string(tpf) + "\n"; }

// The frame's base in yraw: its own slot, or its place in the shared sum.
void frame_base(Builder& b, const Spec& s, const std::string& name, const std::string& frame) {
    // With det_ola each frame owns n_fft values at (batch*NF + frame)*n_fft, and nothing overlaps.
    // Otherwise the frame starts at frame*HOP inside its batch item's out_len samples.
    if (s.det_ola)
        b.f("I64 $ = ((I64)batch*NF + $) * $;", name, frame, s.n_fft);
    else
        b.f("I64 $ = (I64)batch*out_len + (I64)$*HOP;", name, frame);
}

// yraw[index] = value, or its atomic addition into the shared sum.
void ola_store(Builder& b, const Spec& s, const std::string& index, const std::string& value,
               const std::string& prefix = "") {
    // Overlapping frames write the same shared positions, so the shared-sum layout needs atomic
    // addition. The per-frame slots are written exactly once, so a plain store is enough.
    if (s.det_ola)
        b.f("$yraw[$] = $;", prefix, index, value);
    else
        b.f("$$", prefix, b.be->atomic_add("yraw[" + index + "]", value));
}

// The padded position p's covering frames t0..t1 (env starts at 0).
void covering_frames(Builder& b, const Spec& s) {
    const std::string T = b.be->scalar(s.dtype);
    // Frame t covers padded positions t*hop .. t*hop + n_fft - 1. With n_fft 8, hop 2 and p 5: t0
    // is 0 (clamped), t1 is 5/2 = 2, so frames 0, 1 and 2 cover p.
    b.f("int t0 = (int)((p - $ + $ - 1) / $); if (t0 < 0) t0 = 0;", s.n_fft - 1, s.hop, s.hop);
    b.f("int t1 = (int)(p / $); if (t1 > NF-1) t1 = NF-1;", s.hop);
    b.f("$ env = ($)0;", T, T);
}

}  // namespace

void istft_frame_prelude(std::ostream& os, const Spec& s, const Backend& be, int NB, int TPF) {
    // icplx is the spectrum's own element type, so each component is cast to the arithmetic type
    // on read.
    os << be.headers(s.dtype) << emit_cplx_helpers(be, s.dtype) << "typedef " << be.vec2(s.in_dtype) << " icplx;\n"
       << "#define NB " << NB << "\n#define TPF " << TPF << "\n#define HOP " << s.hop << "\n"
       << "#define SHP(i) (i)\n";
    const std::string T = be.scalar(s.dtype);
    Kernel k;
    k.name = "istft_frames";
    k.be = &be;
    // The strides sb, st and sk are in icplx elements: bin k of frame f in batch item b sits at
    // b*sb + f*st + k*sk. The host binding follows this parameter order.
    k.in("icplx", "Z").out(T, "yraw").in(T, "win").in("cplx", "twg").scalar("int", "NF");
    k.scalar("I64", "out_len").scalar("I64", "sb").scalar("I64", "sk").scalar("I64", "st");
    k.tg_type = "cplx";
    k.tg_name = "sh_all";
    os << k.open();
}

namespace {

int frame_threads(const Spec& s) {
    const int I = s.odd ? s.n_fft : s.n_fft / 2;
    return s.ist_threads > 0 ? s.ist_threads : clamp_threads(I);
}

std::string frames_head(const Spec& s, const Backend& be) {
    std::ostringstream os;
    istft_frame_prelude(os, s, be, s.n_fft / 2 + 1, frame_threads(s));
    return os.str();
}

}  // namespace

std::string emit_istft_frames(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    const int N = s.n_fft, H = N / 2, tpf = frame_threads(s);
    Builder b(s.dtype, be);
    emit_frame_ids(b);
    b.f("TG cplx* bufA = sh_all;");
    b.f("const DEV icplx* Zb = Z + (I64)batch*sb + (I64)frame*st;");
    b.range("k", "tid", std::to_string(H), "TPF", [&](const std::string& k) {
        b.f("icplx Xk = Zb[(I64)$*sk];", k);
        // Bin k is paired with bin H-k, and k 0 pairs with the Nyquist bin H. The imaginary parts
        // of bins 0 and H are dropped, because a real frame has none.
        b.f("icplx Xnk = Zb[(I64)($ == 0 ? $ : $ - $)*sk];", k, H, H, k);
        b.f("$ xkr = ($)Xk.x, xki = $ == 0 ? ($)0 : ($)Xk.y;", T, T, k, T, T);
        b.f("$ cnr = ($)Xnk.x, cni = $ == 0 ? ($)0 : -($)Xnk.y;", T, T, k, T, T);
        // e is the transform of the even samples and d, once rotated, that of the odd ones. This
        // undoes the forward split in emit_recombine_bins.
        b.f("$ er = ($)0.5*(xkr + cnr), ei = ($)0.5*(xki + cni);", T, T, T);
        b.f("$ dr = ($)0.5*(xkr - cnr), di = ($)0.5*(xki - cni);", T, T, T);
        // The rotation is exp(i*pi*k/H) = exp(2*pi*i*k/N), and its angle is computed in float.
        b.f("float a = (float)$ * (float)$;", 3.141592653589793 / H, k);
        b.f("float wr, wi; $", be.sincos(s.dtype, "a", "wr", "wi"));
        b.f("$ or_ = wr*dr - wi*di, oi = wr*di + wi*dr;", T);
        // Stores conj(e + i*o). A forward transform of the conjugate, conjugated again and divided
        // by H, is the inverse, which is why the output below negates .y and scales by 1/H.
        b.f("bufA[SHP($)] = cmk(er - oi, -(ei + or_));", k);
    });
    b.barrier();
    const std::string res = emit_stockham_passes(b, "bufA", H, radices_of(H), tpf, false);
    frame_base(b, s, "ob", "frame");
    b.range("k", "tid", std::to_string(H), "TPF", [&](const std::string& k) {
        b.f("cplx ck = $[SHP($)];", res, k);
        b.f("$ re = ck.x * ($)$, im = -ck.y * ($)$;", T, T, 1.0 / H, T, 1.0 / H);
        // Each complex output value k unpacks to samples 2k (real part) and 2k+1 (imaginary part),
        // and each is windowed at its own position.
        ola_store(b, s, "ob + 2*" + k, "re * " + window_expr(s, be, T, "(2*" + k + ")"));
        ola_store(b, s, "ob + 2*" + k + "+1", "im * " + window_expr(s, be, T, "(2*" + k + "+1)"));
    });
    return frames_head(s, be) + b.str() + "}\n";
}

std::string emit_istft_frames_odd(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    const int N = s.n_fft, tpf = frame_threads(s);
    Builder b(s.dtype, be);
    emit_frame_ids(b);
    b.f("TG cplx* bufA = sh_all;");
    b.f("const DEV icplx* Zb = Z + (I64)batch*sb + (I64)frame*st;");
    // The conjugated Hermitian extension of the frame's bins, the imaginary
    // part of bin 0 dropped: its forward transform is N conj(x), one
    // transform per frame so that no frame's rounding or NaN reaches another.
    b.range("i", "tid", std::to_string(N), "TPF", [&](const std::string& i) {
        // With N 5 and NB 3, positions 0-2 read bins 0-2, and positions 3 and 4 read bins 2 and 1.
        b.f("icplx A = Zb[($ < NB) ? (I64)$*sk : (I64)($ - $)*sk];", i, i, N, i);
        b.f("$ ai = $ == 0 ? ($)0 : ($)A.y;", T, i, T, T);
        b.f("bufA[SHP($)] = cmk(($)A.x, ($ < NB) ? -ai : ai);", i, T, i);
    });
    b.barrier();
    const std::string res = emit_stockham_passes(b, "bufA", N, radices_of(N), tpf, false);
    frame_base(b, s, "ob", "frame");
    b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
        // Only the real part is kept: it is N*x, so the 1/N scale recovers the sample.
        b.f("$ g = $[SHP($)].x * ($)$;", T, res, k, T, 1.0 / N);
        ola_store(b, s, "ob + " + k, "g * " + window_expr(s, be, T, k));
    });
    return frames_head(s, be) + b.str() + "}\n";
}

void emit_env_sum(Builder& b, const Spec& s, const std::function<void(Builder&)>& acc) {
    const std::string T = b.be->scalar(s.dtype);
    b.fraw("  for (int t=t0; t<=t1; ++t) {\n");
    // j is p's offset inside frame t, so w is the window value that frame applied to p.
    b.f("  int j = (int)(p - (I64)t*$);", s.hop);
    b.f("  $ w = $;", T, window_expr(s, *b.be, T, "j"));
    // env accumulates the squared window, because each covering frame applied the window twice:
    // once in the analysis and once here.
    b.f("  env += w*w;");
    if (acc) acc(b);
    b.fraw("  }\n");
}

std::string emit_istft_normalize(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    Kernel k;
    k.name = "istft_normalize";
    k.be = &be;
    k.in(T, "yraw").out(be.scalar(s.out_dtype), "y").in(T, "win").scalar("int", "L").scalar("int", "pad");
    k.scalar("int", "NF").scalar("I64", "out_len");
    Builder b(s.dtype, be);
    // One thread per output sample i of batch item block_y; threads past L return.
    b.f("I64 i = (I64)$ * $ + $;", be.block_x(), be.block_dim(), be.tid_in_block());
    b.f("int batch = $;", be.block_y());
    b.f("if (i >= L) return;");
    // p is the sample's position in the padded signal, where frame t starts at t*hop.
    b.f("I64 p = (I64)pad + i;");
    covering_frames(b, s);
    b.f("$ acc = ($)0;", T, T);
    if (s.det_ola)
        emit_env_sum(b, s, [&](Builder& bb) { bb.f("  acc += yraw[((I64)batch*NF + t)*$ + j];", s.n_fft); });
    else {
        emit_env_sum(b, s, nullptr);
        // With atomic overlap-add the sum already sits at p, and only the envelope is still
        // needed.
        b.f("acc = yraw[(I64)batch*out_len + p];");
    }
    // Positions whose envelope is at most 1e-8 give 0 instead of a division by a near-zero sum.
    b.f("y[(I64)batch*L + i] = ($)((env > ($)1e-8) ? acc/env : ($)0);", be.scalar(s.out_dtype), T, T);
    return be.headers(s.dtype) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

std::string emit_istft_gather_full(int n, int TPF, Dtype dt, const Backend& be, Dtype spectrum) {
    // A Dtype 0 spectrum is read as its own two-element vector and cast to float component by
    // component; any other spectrum is read as cplx.
    const std::string it = spectrum == 0 ? be.vec2(Dtype{0}) : "cplx";
    const std::string C = spectrum == 0 ? "(float)" : "";
    Kernel k;
    k.name = "tonvik_zgfull";
    k.be = &be;
    k.in(it, "Z").out("cplx", "z").in("cplx", "tw").scalar("int", "NF");
    k.scalar("I64", "sb").scalar("I64", "sk").scalar("I64", "st").scalar("I64", "row0");
    Builder b(dt, be);
    emit_stage_ids(b, "k", n, true, false);
    b.f("I64 bb = row / NF, tt = row % NF;");
    b.f("const DEV $* xb = Z + bb * sb + tt * st;", it);
    b.f("DEV cplx* zb = z + row * $;", n);
    // The upper half mirrors the lower bins. With n 8, k 5 reads bin 3 and stores its conjugate.
    b.f("int kk = k <= $ ? k : $ - k;", n / 2, n);
    b.f("$ v = xb[(I64)kk * sk];", it);
    // Bins 0 and n/2 of a real row are real: their imaginary parts are not read.
    b.f("$ vy = (kk == 0 || 2 * kk == $) ? 0 : $v.y;", be.scalar(dt), n, C);
    b.f("zb[k] = k <= $ ? cmk($v.x, vy) : cmk($v.x, -vy);", n / 2, C, C);
    return be.headers(dt) + emit_cplx_helpers(be, dt) + tpf_define(TPF) + k.open() + b.str() + "}\n";
}

namespace {

// One threadgroup per frame row t of item bb: fb points at the row's n floats.
void window_row_start(Builder& b, int n) {
    b.f("int tid = $;", b.be->tid_in_block());
    b.f("I64 t = $;", b.be->block_x());
    b.f("I64 bb = $;", b.be->block_y());
    // One threadgroup per frame row: t from the grid's x and batch item bb from its y, with rows
    // of n floats.
    b.f("DEV float* fb = frames + (bb * NF + t) * $;", n);
}

}  // namespace

std::string emit_win_extract(int n, int TPF, Dtype dt, const Backend& be) {
    Kernel k;
    k.name = "tonvik_wextract";
    k.be = &be;
    k.in("cplx", "zframes").out("float", "frames").in("float", "win").scalar("int", "NF");
    Builder b(dt, be);
    window_row_start(b, n);
    b.f("const DEV cplx* zb = zframes + (bb * NF + t) * $;", n);
    b.range("j", "tid", std::to_string(n), "TPF",
            [&](const std::string& j) { b.f("fb[$] = zb[$].x * win[$];", j, j, j); });
    return be.headers(dt) + emit_cplx_helpers(be, dt) + tpf_define(TPF) + k.open() + b.str() + "}\n";
}

std::string emit_win_scale(int n, int TPF, Dtype dt, const Backend& be) {
    Kernel k;
    k.name = "tonvik_wscale";
    k.be = &be;
    k.out("float", "frames").in("float", "win").scalar("int", "NF");
    Builder b(dt, be);
    window_row_start(b, n);
    b.range("j", "tid", std::to_string(n), "TPF",
            [&](const std::string& j) { b.f("fb[$] = fb[$] * win[$];", j, j, j); });
    return be.headers(dt) + emit_dialect_defs(be) + tpf_define(TPF) + k.open() + b.str() + "}\n";
}

std::string emit_istft_adjoint_pre(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    Kernel k;
    k.name = "istft_adjoint_pre";
    k.be = &be;
    k.in(T, "gy").out(T, "g").in(T, "win").scalar("int", "L").scalar("int", "pad").scalar("int", "NF");
    k.scalar("I64", "out_len");
    Builder b(s.dtype, be);
    b.f("I64 p = (I64)$ * $ + $;", be.block_x(), be.block_dim(), be.tid_in_block());
    b.f("int batch = $;", be.block_y());
    // One thread per position of the padded signal, which is out_len long.
    b.f("if (p >= out_len) return;");
    b.f("I64 i = p - pad;");
    // Padded positions outside [pad, pad+L) never reach the output, so their gradient is zero.
    b.f("if (i < 0 || i >= L) { g[(I64)batch*out_len + p] = ($)0; return; }", T);
    covering_frames(b, s);
    emit_env_sum(b, s, nullptr);
    b.f("$ gv = gy[(I64)batch*L + i];", T);
    // The same 1e-8 threshold as istft_normalize, so this is the transpose of that division.
    b.f("g[(I64)batch*out_len + p] = (env > ($)1e-8) ? gv/env : ($)0;", T, T);
    return be.headers(s.dtype) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

namespace {

// gZ[ob + k] from c: the edge bins undoubled and real, the others doubled.
void store_doubled(Builder& b, int n, const std::string& k, const std::string& c, const std::string& dst) {
    // Interior bins occur twice in the full spectrum, at k and n-k, so their gradient is doubled.
    // Bin 0, and for even n bin n/2, occur once and keep only their real part.
    if (n % 2 == 0)
        b.f("int edge = ($ == 0) || ($ == NB-1);", k, k);
    else
        b.f("int edge = ($ == 0);", k);
    b.f("$ = edge ? cmk($.x, 0) : cmk(2*$.x, 2*$.y);", dst, c, c, c);
}

}  // namespace

std::string emit_istft_adjoint(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    const int N = s.n_fft, tpf = clamp_threads(N);
    const std::string head = be.headers(s.dtype) + emit_cplx_helpers(be, s.dtype) + "#define NB " +
                             std::to_string(N / 2 + 1) + "\n#define TPF " + std::to_string(tpf) + "\n#define HOP " +
                             std::to_string(s.hop) + "\n#define SHP(i) (i)\n";
    Kernel k;
    k.name = "istft_adjoint";
    k.be = &be;
    k.in(T, "g").out("cplx", "gZ").in(T, "win").in("cplx", "twg").scalar("int", "NF").scalar("I64", "out_len");
    k.tg_type = "cplx";
    k.tg_name = "sh_all";
    Builder b(s.dtype, be);
    emit_frame_ids(b);
    b.f("TG cplx* bufA = sh_all;");
    // The frame's samples start at frame*HOP in its batch item's padded gradient.
    b.f("I64 ib = (I64)batch*out_len + (I64)frame*HOP;");
    b.range("j", "tid", std::to_string(N), "TPF", [&](const std::string& j) {
        // Window times 1/N on a real input: the transpose of the windowed, 1/N-scaled inverse
        // transform of the frame kernels.
        b.f("bufA[SHP($)] = cmk(g[ib + $] * $ * ($)$, ($)0);", j, j, window_expr(s, be, T, j), T, 1.0 / N, T);
    });
    b.barrier();
    const std::string res = emit_stockham_passes(b, "bufA", N, radices_of(N), tpf, false);
    // Each frame writes NB gradient bins in frame-major order.
    b.f("I64 ob = ((I64)batch*NF + frame) * NB;");
    b.range("k", "tid", "NB", "TPF", [&](const std::string& kk) {
        b.f("cplx c = $[SHP($)];", res, kk);
        store_doubled(b, N, kk, "c", "gZ[ob + " + kk + "]");
    });
    return head + k.open() + b.str() + "}\n";
}

std::string emit_istft_adjoint_gather(int n, int TPF, Dtype dt, const Backend& be, bool complex_out) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_giadjgather";
    k.be = &be;
    k.in(T, "gpad").out(complex_out ? "cplx" : T, "frames").in(T, "win").scalar("int", "NF").scalar("int", "HOPv");
    k.scalar("I64", "out_len").scalar("I64", "row0");
    Builder b(dt, be);
    emit_stage_ids(b, "j", n, true, false);
    b.f("I64 batch = row / NF, frame = row % NF;");
    // Row r is frame r mod NF of batch item r / NF; its sample j is taken from the padded gradient
    // at frame*HOPv + j.
    b.f("$ v = gpad[batch * out_len + frame * HOPv + j] * win[j] * ($)$;", T, T, 1.0 / n);
    b.f(complex_out ? "frames[row * $ + j] = cmk(v, 0);" : "frames[row * $ + j] = v;", n);
    const std::string defs = complex_out ? emit_cplx_helpers(be, dt) : emit_dialect_defs(be);
    return be.headers(dt) + defs + tpf_define(TPF) + k.open() + b.str() + "}\n";
}

std::string emit_istft_adjoint_store(int n, int TPF, Dtype dt, const Backend& be, int row_stride) {
    const int NB = n / 2 + 1;
    Kernel k;
    k.name = "tonvik_giadjstore";
    k.be = &be;
    k.in("cplx", "spec").out("cplx", "gZ").scalar("I64", "row0");
    Builder b(dt, be);
    emit_stage_ids(b, "k", NB, true, false);
    // A row_stride below 1 means rows are NB long. Otherwise only the first NB of each row's
    // row_stride values are read.
    b.f("cplx c = spec[row * $ + k];", row_stride < 1 ? NB : row_stride);
    store_doubled(b, n, "k", "c", "gZ[row * NB + k]");
    return be.headers(dt) + emit_cplx_helpers(be, dt) + tpf_define(TPF) + "#define NB " + std::to_string(NB) + "\n" +
           k.open() + b.str() + "}\n";
}

namespace {

void flat_ids(Builder& b) {
    // The 256 here must match the 256-thread groups of the dispatch. The if is left open, and each
    // caller closes it with "}".
    b.f("I64 i = (I64)$ * 256 + $;", b.be->block_x(), b.be->tid_in_block());
    b.fraw("  if (i < total) {\n");
}

}  // namespace

std::string emit_gl_mul(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_gl_mul";
    k.be = &be;
    k.in(T, "S").in(T, "ang").out(T, "Zc").scalar("I64", "total");
    Builder b(dt, be);
    flat_ids(b);
    // Zc holds interleaved complex values: magnitude S[i] times the unit factor (ang[2i],
    // ang[2i+1]).
    b.f("  Zc[2 * i] = S[i] * ang[2 * i];");
    b.f("  Zc[2 * i + 1] = S[i] * ang[2 * i + 1];");
    b.f("}");
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

std::string emit_gl_step(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_gl_step";
    k.be = &be;
    k.in(T, "Z").out(T, "prev").out(T, "ang").scalar(T, "alpha").scalar(T, "tiny").scalar("I64", "total");
    Builder b(dt, be);
    flat_ids(b);
    b.f("  $ zr = Z[2 * i], zi = Z[2 * i + 1];", T);
    // u extrapolates from the previous Z by alpha before its phase is taken.
    b.f("  $ ur = zr - alpha * prev[2 * i], ui = zi - alpha * prev[2 * i + 1];", T);
    // tiny keeps the division finite. With ur 3, ui 4 and tiny 0, m is 5 and ang is (0.6, 0.8); a
    // zero u gives ang 0.
    b.f("  $ m = $ + tiny;", T, "sqrt(ur * ur + ui * ui)");
    b.f("  ang[2 * i] = ur / m;");
    b.f("  ang[2 * i + 1] = ui / m;");
    // prev keeps this step's Z for the next extrapolation.
    b.f("  prev[2 * i] = zr;");
    b.f("  prev[2 * i + 1] = zi;");
    b.f("}");
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

using codegen::Dtype;
using codegen::Spec;

namespace {

const codegen::Backend& be() { return codegen::metal_be(); }

}  // namespace

namespace istft_detail {

void fill_zero(MTL::CommandBuffer* cb, BufView b, uint64_t bytes) {
    // A zero-length fill encodes nothing, so no blit encoder is opened.
    if (bytes == 0) return;
    MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
    blit->fillBuffer(b.buffer, NS::Range(b.offset, bytes), 0);
    blit->endEncoding();
}

void encode_envelope(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView src, BufView dst,
                     MTL::Buffer* win, int64_t batch, int64_t threads, int64_t L, int pad, int frames,
                     int64_t out_len) {
    MTL::ComputeCommandEncoder* enc = start(cb, p);
    // The slots 0-6 follow the parameter order of istft_normalize and istft_adjoint_pre: input,
    // output, win, L, pad, NF, out_len.
    enc->setBuffer(src.buffer, src.offset, 0);
    enc->setBuffer(dst.buffer, dst.offset, 1);
    enc->setBuffer(win, 0, 2);
    bytes_at(enc, int32_t(L), 3);
    bytes_at(enc, int32_t(pad), 4);
    bytes_at(enc, int32_t(frames), 5);
    bytes_at(enc, out_len, 6);
    // One thread per index: ceil(threads/256) groups per batch item. For example, 1000 threads
    // gives 4 groups of 256.
    enc->dispatchThreadgroups(MTL::Size(uint64_t(threads + 255) >> 8, batch, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

void encode_normalize(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, MTL::Buffer* yraw, BufView out,
                      MTL::Buffer* win, int64_t batch, int64_t L, int pad, int frames, int64_t out_len) {
    // Normalization has one thread per output sample, so the grid covers L.
    encode_envelope(cb, p, BufView{yraw, 0}, out, win, batch, L, L, pad, frames, out_len);
}

void encode_adjoint_pre(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView gy, MTL::Buffer* g,
                        MTL::Buffer* win, int64_t batch, int64_t L, int pad, int nf, int64_t out_len) {
    // The adjoint's first step has one thread per padded position, so the grid covers out_len.
    encode_envelope(cb, p, gy, BufView{g, 0}, win, batch, out_len, L, pad, nf, out_len);
}

}  // namespace istft_detail

using namespace istft_detail;

namespace {

// A pack kernel (zpack, zgfull) from the spectrum into rows of A.
void encode_pack(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView in, MTL::Buffer* A, int frames,
                 int64_t sb, int64_t sk, int64_t st, int I, int64_t rows) {
    MTL::ComputeCommandEncoder* enc = start(cb, p);
    enc->setBuffer(in.buffer, in.offset, 0);
    enc->setBuffer(A, 0, 1);
    // Slot 2 fills the kernel's tw parameter. row0 is 0, so rows start at the first frame of the
    // first batch item.
    enc->setBuffer(tw_dummy_buffer(), 0, 2);
    bytes_at(enc, int32_t(frames), 3);
    bytes_at(enc, sb, 4);
    bytes_at(enc, sk, 5);
    bytes_at(enc, st, 6);
    bytes_at(enc, int64_t(0), 7);
    // ceil(I/256) groups per row; for example, I 257 gives 2 groups for each of the rows.
    enc->dispatchThreadgroups(MTL::Size((I + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

// "tonvik_wscale" in place over B's frame rows.
void encode_wscale(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, MTL::Buffer* B, MTL::Buffer* win,
                   int frames, int64_t batch) {
    MTL::ComputeCommandEncoder* enc = start(cb, p);
    enc->setBuffer(B, 0, 0);
    enc->setBuffer(win, 0, 1);
    bytes_at(enc, int32_t(frames), 2);
    // One 256-thread group per frame row and batch item, matching the TPF 256 the row kernels are
    // built with.
    enc->dispatchThreadgroups(MTL::Size(frames, batch, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

std::string geom_key(const Spec& s, Dtype precision) {
    // Example: n_fft 512, hop 128 and precision 1 give "512_128_1".
    return std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" + (precision == 0 ? "0" : "1");
}

MTL::ComputePipelineState* normalize_pipeline(const std::string& key, const Spec& s) {
    Spec plan = s;
    // Normalization always reads per-frame slots of n_fft values, which are the rows the host
    // paths below leave in B or C.
    plan.det_ola = true;
    return cached_pipeline(key, [&] { return codegen::emit_istft_normalize(plan, be()); }, "istft_normalize");
}

MTL::ComputePipelineState* row_pipeline(const std::string& key, const char* entry,
                                        std::string (*gen)(int, int, Dtype, const codegen::Backend&), int n) {
    // The row kernels are always built with 256 threads and Dtype 1, so their keys need only n.
    return cached_pipeline(key, [&] { return gen(n, 256, Dtype{1}, be()); }, entry);
}

MTL::ComputePipelineState* pack_pipeline(const std::string& key, const char* entry,
                                         std::string (*gen)(int, int, Dtype, const codegen::Backend&, Dtype), int n,
                                         Dtype precision) {
    return cached_pipeline(key, [&] { return gen(n, 256, Dtype{1}, be(), precision); }, entry);
}

}  // namespace

IstftLengths istft_lengths(int64_t frames, int n_fft, int hop, bool center, int64_t length) {
    IstftLengths r;
    r.out_len = (frames - 1) * int64_t(hop) + n_fft;
    r.pad = center ? n_fft / 2 : 0;
    // Example: 10 frames, n_fft 8, hop 2, centered: out_len 26, pad 4, default L 18. A request of
    // 30 is limited to 26 - 4 = 22.
    r.L = std::min(length >= 0 ? length : r.out_len - 2 * int64_t(r.pad), r.out_len - r.pad);
    return r;
}

void istft_core(BufView in, BufView out, MTL::Buffer* win, int64_t batch, int frames, int64_t sb, int64_t sk,
                int64_t st, const Spec& s, bool center, int64_t L, Dtype precision, bool torch) {
    const int n = s.n_fft;
    const bool odd = n % 2 == 1;
    const int I = odd ? n : n / 2;
    const IstftLengths len = istft_lengths(frames, n, s.hop, center, L);
    const int64_t rows = int64_t(frames) * batch;
    const std::string S = geom_key(s, precision);
    // Odd lengths build the full Hermitian row of n points; even lengths pack n/2 points for a
    // half-length transform.
    MTL::ComputePipelineState* pack =
        odd ? pack_pipeline("misgfull_" + S, "tonvik_zgfull", codegen::emit_istft_gather_full, n, precision)
            : pack_pipeline("mispack_" + S, "tonvik_zpack", codegen::emit_istft_pack, n, precision);
    // The key includes win_code, because the normalize kernel's source embeds the window
    // expression.
    MTL::ComputePipelineState* norm = normalize_pipeline("misnorm_" + S + "_" + std::to_string(s.win_code), s);
    MTL::ComputePipelineState* wstep =
        odd ? row_pipeline("miswext_" + std::to_string(n), "tonvik_wextract", codegen::emit_win_extract, n)
            : row_pipeline("miswscale_" + std::to_string(n), "tonvik_wscale", codegen::emit_win_scale, n);
    PoolBuffers bufs;
    MTL::Buffer* A = bufs.take(uint64_t(rows) * I * 8);
    MTL::Buffer* B = bufs.take(uint64_t(rows) * I * 8);
    // C holds the odd path's real windowed frames; even lengths allocate 0 bytes for it.
    MTL::Buffer* C = bufs.take(odd ? uint64_t(rows) * n * 4 : 0);
    // The pack, transform, window and normalize steps run in this order, each as its own
    // submission.
    submit(torch, [&](MTL::CommandBuffer* cb) { encode_pack(cb, pack, in, A, frames, sb, sk, st, I, rows); });
    fft_encode(BufView{A, 0}, BufView{B, 0}, rows, I, true, torch);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        // The even path's inverse output already interleaves the real samples 2k and 2k+1, so the
        // window is applied in place in B.
        if (!odd) return encode_wscale(cb, wstep, B, win, frames, batch);
        MTL::ComputeCommandEncoder* enc = start(cb, wstep);
        enc->setBuffer(B, 0, 0);
        enc->setBuffer(C, 0, 1);
        enc->setBuffer(win, 0, 2);
        bytes_at(enc, int32_t(frames), 3);
        enc->dispatchThreadgroups(MTL::Size(frames, batch, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
    submit(torch, [&](MTL::CommandBuffer* cb) {
        // Normalization reads the per-frame slots from C for odd lengths and from B for even ones.
        encode_normalize(cb, norm, odd ? C : B, out, win, batch, len.L, len.pad, frames, len.out_len);
    });
}

void istft_factor(BufView in, BufView out, MTL::Buffer* win, int64_t batch, int frames, int64_t sb, int64_t sk,
                  int64_t st, const Spec& s, bool center, int64_t L, Dtype precision, bool torch) {
    // This path handles even lengths only and transforms n/2 packed points per row.
    const int n = s.n_fft, h = n / 2;
    const IstftLengths len = istft_lengths(frames, n, s.hop, center, L);
    const int64_t rows = int64_t(frames) * batch;
    const std::string S = geom_key(s, precision);
    MTL::ComputePipelineState* pack =
        pack_pipeline("mizpack_" + S, "tonvik_zpack", codegen::emit_istft_pack, n, precision);
    MTL::ComputePipelineState* wscale =
        row_pipeline("miwscale_" + std::to_string(n), "tonvik_wscale", codegen::emit_win_scale, n);
    MTL::ComputePipelineState* norm = normalize_pipeline("minorm_" + S + "_" + std::to_string(s.win_code), s);
    PoolBuffers bufs;
    MTL::Buffer* A = bufs.take(uint64_t(rows) * h * 8);
    MTL::Buffer* Sc = bufs.take(uint64_t(rows) * h * 8);
    MTL::Buffer* B = bufs.take(uint64_t(rows) * h * 8);
    // All four steps are encoded into one command buffer, with Sc as the factor transform's
    // scratch.
    submit(torch, [&](MTL::CommandBuffer* cb) {
        encode_pack(cb, pack, in, A, frames, sb, sk, st, h, rows);
        fft_factor_encode(cb, BufView{A, 0}, BufView{B, 0}, Sc, rows, h, true);
        encode_wscale(cb, wscale, B, win, frames, batch);
        encode_normalize(cb, norm, B, out, win, batch, len.L, len.pad, frames, len.out_len);
    });
}

namespace istft_detail {

Spec iadj_spec(int n_fft, int hop, int pad, int nf, int win_code) {
    Spec s = adjoint_spec(n_fft, hop, pad, nf, win_code, codegen::OutMode::complex, 1e-10);
    s.det_ola = false;  // one writer per value: the flag has nothing to choose
    return s;
}

}  // namespace istft_detail

void istft_adjoint_core(BufView gy, BufView gZ, int64_t batch, int64_t L, int n_fft, int hop, bool center, int nf,
                        const Spec& s, MTL::Buffer* win, bool torch) {
    static const codegen::MetalBackend mb;
    const int pad = center ? n_fft / 2 : 0;
    const int64_t out_len = int64_t(nf - 1) * hop + n_fft;
    const int64_t rows = int64_t(nf) * batch;
    // Only the pre kernel embeds the window expression, so only its key carries win_code. That
    // kernel takes n_fft and hop from s, and these must agree with the arguments.
    const std::string S = std::to_string(n_fft) + "_" + std::to_string(hop) + "_" + std::to_string(s.win_code);
    MTL::ComputePipelineState* pre = cached_pipeline(
        "miadjpre_" + S, [&] { return codegen::emit_istft_adjoint_pre(s, mb); }, "istft_adjoint_pre");
    MTL::ComputePipelineState* gather = cached_pipeline(
        "miadjgather_" + std::to_string(n_fft),
        [&] { return codegen::emit_istft_adjoint_gather(n_fft, 256, Dtype{1}, mb, true); }, "tonvik_giadjgather");
    MTL::ComputePipelineState* store = cached_pipeline(
        "miadjstore_" + std::to_string(n_fft),
        [&] { return codegen::emit_istft_adjoint_store(n_fft, 256, Dtype{1}, mb, n_fft); }, "tonvik_giadjstore");
    PoolBuffers bufs;
    // g is the padded gradient of out_len floats per batch item; F1 and F2 hold nf*batch rows of
    // n_fft complex values.
    MTL::Buffer* g = bufs.take(uint64_t(batch) * out_len * 4);
    MTL::Buffer* F1 = bufs.take(uint64_t(rows) * n_fft * 8);
    MTL::Buffer* F2 = bufs.take(uint64_t(rows) * n_fft * 8);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        encode_adjoint_pre(cb, pre, gy, g, win, batch, L, pad, nf, out_len);
        MTL::ComputeCommandEncoder* enc = start(cb, gather);
        enc->setBuffer(g, 0, 0);
        enc->setBuffer(F1, 0, 1);
        enc->setBuffer(win, 0, 2);
        bytes_at(enc, int32_t(nf), 3);
        bytes_at(enc, int32_t(hop), 4);
        bytes_at(enc, out_len, 5);
        bytes_at(enc, int64_t(0), 6);
        // ceil(n_fft/256) groups per frame row.
        enc->dispatchThreadgroups(MTL::Size((n_fft + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
    // Transforms the full n_fft-point rows from F1 into F2, with the flag false where istft_core
    // passes true.
    fft_encode(BufView{F1, 0}, BufView{F2, 0}, rows, n_fft, false, torch);
    const int bins = n_fft / 2 + 1;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = start(cb, store);
        enc->setBuffer(F2, 0, 0);
        enc->setBuffer(gZ.buffer, gZ.offset, 1);
        // The store kernel was built with row_stride n_fft, matching F2's row length, and keeps
        // the first n_fft/2 + 1 bins of each row.
        bytes_at(enc, int64_t(0), 2);
        enc->dispatchThreadgroups(MTL::Size((bins + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

}  // namespace tonvik::metal
