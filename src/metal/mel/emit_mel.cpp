#include "metal/mel/emit_mel.h"

#include <sstream>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/tg_stages.h"
#include "metal/stft/emit_stft.h"

namespace tonvik::codegen {

namespace {

// Six significant digits, as the stream prints them by default.
std::string eps_define(double eps) {
    std::ostringstream e;
    e << eps;
    return "#define EPS " + e.str() + "\n";
}

std::string head(const Backend& be, Dtype dt) { return be.headers(dt) + emit_dialect_defs(be); }

// The max tree over red[0 .. 255]: a larger partner replaces.
void max_tree(Builder& b, const std::string& red) {
    b.f("for (int s = 128; s > 0; s >>= 1) {");
    b.f("  if (tid < s && $[tid + s] > $[tid]) $[tid] = $[tid + s];", red, red, red, red);
    b.f("  $", b.be->barrier());
    b.f("}");
}

const char* kInvLn10 = "0.43429448190325176";

}  // namespace

std::string emit_mel_reduce(int n_bins, int n_mels, int threads, Dtype dt, const Backend& be, bool db, double eps,
                            Dtype out_dtype) {
    const std::string T = be.scalar(dt), O = out_dtype == 0 ? be.scalar(Dtype{0}) : T;
    std::string src = head(be, out_dtype == 0 ? out_dtype : dt) + "#define TPF " + std::to_string(threads) + "\n";
    if (db) src += eps_define(eps);
    Kernel k;
    k.name = "tonvik_melred";
    k.be = &be;
    k.in(T, "P").out(O, "mel").in("int", "lo").in("int", "off").in(T, "w").scalar("I64", "row0");
    Builder b(dt, be);
    b.f("int $ = $ * TPF + $;", "m", be.block_x(), be.tid_in_block());
    b.f("if ($ >= $) return;", "m", n_mels);
    b.f("I64 row = row0 + $;", be.block_y());
    b.f("const DEV $* pb = P + row * $;", T, n_bins);
    b.f("int j0 = off[m], j1 = off[m + 1], l0 = lo[m];");
    b.f("$ acc = ($)0;", T, T);
    b.f("for (int j = j0; j < j1; ++j) acc += w[j] * pb[l0 + (j - j0)];");
    if (!db)
        b.f("mel[row * $ + m] = ($)acc;", n_mels, O);
    else
        b.f("mel[row * $ + m] = ($)(10.0f * $);", n_mels, O, be.log10f_("acc + (float)EPS"));
    return src + k.open() + b.str() + "}\n";
}

void mel_kernel_args(Kernel& k, const std::string& win_type, const std::string& in_type, const std::string& out_type) {
    k.in(in_type, "y").out(out_type, "mel").in("cplx", "tw").in(win_type, "win");
    k.in("int", "fb_lo").in("int", "fb_off").in(in_type, "fb_w");
    k.scalar("int", "NFRAMES").scalar("int", "SIG_LEN");
}

void emit_mel_power(Builder& b, const Spec& s, const std::string& dest, const std::string& re, const std::string& im) {
    const std::string T = b.be->scalar(s.dtype);
    const std::string v = s.power != 1 ? "xr*xr + xi*xi" : b.be->sqrtf_("(float)(xr*xr + xi*xi)");
    b.f("{ $ xr = $, xi = $; $ = $; }", T, re, im, dest, v);
}

void emit_mel_reduce(Builder& b, const Spec& s, const std::string& src, const std::string& row,
                     const std::string& dest) {
    const std::string T = b.be->scalar(s.dtype), O = b.be->scalar(s.in_dtype);
    // Float arithmetic over half weights converts each weight.
    const std::string cast = s.in_dtype == s.dtype ? "" : "(" + T + ")";
    b.range("m", "tid", "NMELS", "TPF", [&](const std::string& m) {
        b.f("int off = fb_off[$], len = fb_off[$+1] - off, lo = fb_lo[$];", m, m, m);
        b.f("$ acc = ($)0;", T, T);
        b.f("for (int i = 0; i < len; ++i) acc += $fb_w[off+i] * $[lo+i];", cast, src);
        const std::string v =
            s.mode == OutMode::db ? "((float)10*" + b.be->log10f_("(float)acc + (float)EPS") + ")" : "acc";
        if (dest.empty())
            b.f("mel[$ + $] = ($)($);", row, m, O, v);
        else
            b.f("$[$] = $;", dest, m, v);
    });
}

void emit_cepstra_dct(Builder& b, const Spec& s, const std::string& bands, const std::string& row) {
    // The kernel's output is declared in the input's type.
    const std::string T = b.be->scalar(s.dtype), O = b.be->scalar(s.in_dtype);
    b.range("k", "tid", "NCEP", "TPF", [&](const std::string& k) {
        b.f("$ acc = ($)0;", T, T);
        b.f("for (int m = 0; m < NMELS; ++m) acc += D[(I64)$ * NMELS + m] * $[m];", k, bands);
        b.f("mel[$ + $] = ($)acc;", row, k, O);
    });
}

namespace {

Kernel mel_kernel(const Spec& s, const Backend& be, const char* tg_type, const char* tg_name) {
    Kernel k;
    k.name = "tonvik_mel";
    k.be = &be;
    mel_kernel_args(k, be.scalar(s.dtype), be.scalar(s.in_dtype), be.scalar(s.in_dtype));
    if (s.n_cep > 0) k.in(be.scalar(s.dtype), "D");
    k.tg_type = tg_type;
    k.tg_name = tg_name;
    return k;
}

// Bins 0 .. n_fft/2 - 1 into the power row, the Nyquist bin by thread 0.
void emit_power_row(Builder& b, const Spec& s, const std::string& buf, const std::string& row) {
    const std::string T = b.be->scalar(s.dtype);
    const int half = s.n_fft / 2;
    emit_recombine_bins(
        b, s, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
            emit_mel_power(b, s, row + "[" + k + "]", re, im);
        },
        [&](const std::string& re) {
            if (s.power == 1)
                b.f("if (tid == 0) { $ nv = $; $[$] = (nv < ($)0) ? -nv : nv; }", T, re, row, half, T);
            else
                b.f("if (tid == 0) { $ nv = $; $[$] = nv*nv; }", T, re, row, half);
        });
}

// The power row of the frame from the transform in buf, then its bands.
// Every barrier is reached by all threads: the frame guards enclose only the
// work between them.
void emit_power_and_bands(Builder& b, const Spec& s, const std::string& buf) {
    b.fraw("  if (frame < NFRAMES) {\n");
    emit_power_row(b, s, buf, "powb");
    b.fraw("  }\n");
    b.barrier();
    b.fraw("  if (frame < NFRAMES) {\n");
    if (s.n_cep > 0) {
        // The dB bands stay in the threadgroup for the DCT.
        emit_mel_reduce(b, s, "powb", "", "bandb");
        b.fraw("  }\n");
        b.barrier();
        b.fraw("  if (frame < NFRAMES) {\n");
        b.f("I64 ob = ((I64)batch*NFRAMES + frame) * NCEP;");
        emit_cepstra_dct(b, s, "bandb", "ob");
    } else {
        b.f("I64 mb = ((I64)batch*NFRAMES + frame) * NMELS;");
        emit_mel_reduce(b, s, "powb", "mb");
    }
    b.fraw("  }\n");
}

}  // namespace

std::string emit_mel(const Spec& s, const Backend& be) {
    const int half = s.n_fft / 2;
    const int area = half + (s.shp_shift > 0 ? half >> s.shp_shift : 0) + 1;
    const int twn = s.wide_tw && !s.tw_device ? half + s.n_fft / 4 : 0;
    const std::string T = be.scalar(s.dtype);
    std::ostringstream os;
    os << emit_prelude(s, be);
    os << "#define NB " << half + 1 << "\n#define NMELS " << s.n_mels << "\n#define F " << s.fpb << "\n#define TPF "
       << s.tpf << "\n#define EPS " << s.eps << "\n#define TWN " << twn << "\n";
    os << shp_pow2_def(s.shp_shift);
    if (s.n_cep > 0) os << "#define NCEP " << s.n_cep << "\n";
    os << mel_kernel(s, be, "char", "smem").open();
    Builder b(s.dtype, be);
    const std::string cp = be.tg_ptr("cplx"), tp = be.tg_ptr(T);
    b.f("$ sh_all = ($)smem;", cp, cp);
    b.f("$ pow_all = ($)(sh_all + TWN + (long)F * $);", tp, tp, area);
    emit_fpb_frame_ids(b);
    b.f("TG cplx* sh = sh_all + TWN + (long)f_local * $;", area);
    b.f("TG $* powb = pow_all + (long)f_local * NB;", T);
    if (s.n_cep > 0) b.f("TG $* bandb = pow_all + (long)F * NB + (long)f_local * NMELS;", T);
    b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", be.scalar(s.in_dtype));
    emit_lut_stage(b, s);
    emit_pow2_core(b, s);
    emit_power_and_bands(b, s, "sh");
    os << b.str() << "}\n";
    return os.str();
}

void mixed_mel_prologue(std::ostringstream& os, const Spec& s, const Backend& be) {
    const bool half_any = s.dtype == 0 || s.in_dtype == 0;
    os << be.headers(half_any ? Dtype{0} : s.dtype) << emit_cplx_helpers(be, s.dtype) << emit_refl_macro(s.pad);
    os << "#define NB " << s.n_fft / 2 + 1 << "\n#define NMELS " << s.n_mels << "\n#define TPF " << s.tpf
       << "\n#define EPS " << s.eps << "\n";
    os << (s.bank_pad ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n");
    Kernel k = mel_kernel(s, be, "cplx", "sh_all");
    k.launch_threads = s.tpf;
    os << k.open();
}

namespace {

// The power rows follow the transform's work area.
std::string power_base(const Spec& s) {
    return std::to_string(s.transform_shared_bytes() / complex_bytes(s.dtype));
}

}  // namespace

std::string emit_mixed_mel(const Spec& s, const Backend& be) {
    const std::string tp = be.tg_ptr(be.scalar(s.dtype));
    std::ostringstream os;
    mixed_mel_prologue(os, s, be);
    Builder b(s.dtype, be);
    b.f("$ powb = ($)(sh_all + $);", tp, tp, power_base(s));
    emit_power_and_bands(b, s, emit_mixed_core(b, s));
    os << b.str() << "}\n";
    return os.str();
}

std::string emit_db_fwd(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_db";
    k.be = &be;
    k.in(T, "S").out(T, "out").scalar("I64", "n").scalar(T, "mul").scalar(T, "amin").scalar(T, "cref");
    k.scalar(T, "topdb").scalar("int", "hastop");
    k.tg_type = "char";
    k.tg_name = "smem";
    Builder b(dt, be);
    b.f("int tid = $;", be.tid_in_block());
    b.f("TG $* red = (TG $*)smem;", T, T);
    b.f("I64 base = (I64)$ * n;", be.block_x());
    // From -inf, so that a row of log10(0) stays -inf under its floor.
    b.f("$ pk = as_type<float>(0xff800000u);", T);
    b.f("for (I64 i = tid; i < n; i += 256) {");
    b.f("  $ v = ($)S[base + i];", T, T);
    b.f("  if (v < amin) v = amin;");
    // mul log10(e) first, as _cpu: mul ln(v) may overflow where the result does not.
    b.f("  $ d = fma($, ($)(mul * ($)$), -cref);", T, be.logf_("v"), T, T, kInvLn10);
    b.f("  out[base + i] = d;");
    b.f("  if (d > pk) pk = d;");
    b.f("}");
    // hastop is uniform over the threadgroup: no barrier is skipped by part of it.
    b.f("if (hastop == 0) return;");
    b.f("red[tid] = pk;");
    b.barrier();
    max_tree(b, "red");
    b.f("$ lo = red[0] - topdb;", T);
    b.f("for (I64 i = tid; i < n; i += 256) if (out[base + i] < lo) out[base + i] = lo;");
    return head(be, dt) + k.open() + b.str() + "}\n";
}

std::string emit_db_inv(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_db_inv";
    k.be = &be;
    k.in(T, "D").out(T, "out").scalar("I64", "total").scalar(T, "mul").scalar(T, "ref");
    Builder b(dt, be);
    b.f("I64 i = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
    b.f("if (i >= total) return;");
    b.f("$ x = (($)D[i] / mul) * ($)2.302585092994046;", T, T, T);
    b.f("$ p = $;", T, be.expf_("x"));
    // As _cpu: where e^x alone leaves the normal range, ref times e^(x/4)
    // four times, so nothing overflows or underflows before the result.
    b.f("if (p >= ($)$ && p <= ($)$) { out[i] = ref * p; return; }", T, Builder::fmt(0x1p-126), T,
        Builder::fmt(0x1.fffffep127));
    b.f("$ q = $;", T, be.expf_("x * (" + T + ")0.25"));
    b.f("out[i] = ref * q * q * q * q;");
    return head(be, dt) + k.open() + b.str() + "}\n";
}

namespace {

// g scale / s (scale = mul log10(e)) with no intermediate overflow where the
// result is finite, as _cpu's float64 form: when g scale overflows, the larger
// of g and scale is divided first.
std::string db_slope(const std::string& g, const std::string& s) {
    return "(isfinite(" + g + " * scale) ? " + g + " * scale / " + s + " : (fabs(" + g + ") >= fabs(scale) ? " + g +
           " / " + s + " * scale : scale / " + s + " * " + g + "))";
}

}  // namespace

std::string emit_db_adj(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_db_adj";
    k.be = &be;
    k.in(T, "S").in(T, "g").out(T, "gS").scalar("I64", "n").scalar(T, "mul").scalar(T, "amin").scalar(T, "topdb");
    k.scalar("int", "hastop");
    k.tg_type = "char";
    k.tg_name = "smem";
    Builder b(dt, be);
    const std::string u = be.logf_("((" + T + ")S[base + i] < amin ? amin : (" + T + ")S[base + i])") + " * scale";
    b.f("int tid = $;", be.tid_in_block());
    b.f("TG $* red0 = (TG $*)smem;", T, T);
    b.f("TG $* red1 = (TG $*)(smem + 256 * sizeof($));", T, T, T);
    b.f("I64 base = (I64)$ * n;", be.block_x());
    b.f("$ scale = mul * ($)$;", T, T, kInvLn10);
    b.f("if (hastop != 0) {");
    b.f("  $ pk = -$;", T, Builder::fmt(0x1.fffffep127));
    b.f("  for (I64 i = tid; i < n; i += 256) { $ u = $; if (u > pk) pk = u; }", T, u);
    b.f("  red0[tid] = pk;");
    b.f("  $", be.barrier());
    max_tree(b, "red0");
    b.f("  pk = red0[0];");
    b.f("  $", be.barrier());
    // The floor follows the peak: the gradient of every floored element, and
    // half that of an element on the floor, goes to the peak elements.
    b.f("  $ routed = 0, nmax = 0, lo = pk - topdb;", T);
    b.f("  for (I64 i = tid; i < n; i += 256) {");
    b.f("    $ u = $;", T, u);
    b.f("    if (u == pk) nmax += 1;");
    b.f("    if (u < lo) routed += g[base + i]; else if (u == lo) routed += ($)0.5 * g[base + i];", T);
    b.f("  }");
    b.f("  red0[tid] = routed;");
    b.f("  red1[tid] = nmax;");
    b.f("  $", be.barrier());
    b.f("  for (int s = 128; s > 0; s >>= 1) {");
    b.f("    if (tid < s) { red0[tid] += red0[tid + s]; red1[tid] += red1[tid + s]; }");
    b.f("    $", be.barrier());
    b.f("  }");
    b.f("  $ share = red0[0] / red1[0];", T);
    b.f("  for (I64 i = tid; i < n; i += 256) {");
    b.f("    $ s = ($)S[base + i];", T, T);
    b.f("    $ v = s < amin ? amin : s;", T);
    b.f("    $ u = $;", T, u);
    // With a floor a NaN element is neither below it nor on it: its gradient
    // passes whole (and comes out NaN), as in _cpu.
    b.f("    $ kept = u < lo ? ($)0 : (u == lo ? ($)0.5 : ($)1);", T, T, T, T);
    b.f("    $ gd = g[base + i] * kept + (u == pk ? share : ($)0);", T, T);
    // A floored element's own derivative is 0: selected, so that an infinite
    // slope at s = 0 (amin 0) cannot make it NaN.
    b.f("    gS[base + i] = s < amin || u < lo || gd == ($)0 ? ($)0 : $;", T, T, db_slope("gd", "v"));
    b.f("  }");
    b.f("  return;");
    b.f("}");
    b.f("for (I64 i = tid; i < n; i += 256) {");
    b.f("  $ s = ($)S[base + i];", T, T);
    b.f("  $ gd = g[base + i];", T);
    // Without a floor a NaN S passes nothing, as in _cpu.
    b.f("  gS[base + i] = !(s >= amin) || gd == ($)0 ? ($)0 : $;", T, T, db_slope("gd", "s"));
    b.f("}");
    return head(be, dt) + k.open() + b.str() + "}\n";
}

std::string emit_plane_matmul(int nin, int nout, Dtype dt, int mode, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_pmatmul";
    k.be = &be;
    k.in(T, "M").out(T, "out").in(T, "Tt").in(T, "aux").scalar("I64", "nt");
    Builder b(dt, be);
    b.f("I64 g = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
    b.f("if (g >= nt * NOUT) return;");
    b.f("I64 f = g / NOUT;");
    b.f("int k = (int)(g % NOUT);");
    b.f("$ acc = ($)0;", T, T);
    b.f("for (int m = 0; m < NIN; ++m) acc += Tt[(I64)k * NIN + m] * M[f * NIN + m];");
    if (mode == 0)
        b.f("out[g] = acc;");
    else if (mode == 1)
        b.f("out[g] = acc < ($)0 ? ($)0 : acc;", T, T);
    else  // a NaN product passes no gradient, as in _cpu
        b.f("out[g] = acc >= ($)0 ? aux[g] : ($)0;", T, T);
    return head(be, dt) + "#define NIN " + std::to_string(nin) + "\n#define NOUT " + std::to_string(nout) + "\n" +
           k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen
