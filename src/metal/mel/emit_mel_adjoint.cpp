/*
 * Generates kernel sources for the gradient of mel bands with respect to each frame's spectrum,
 * either fused into one threadgroup per frame (mel_adjoint) or as two row kernels. Per frame, the
 * bins are recomputed first. Each band's incoming gradient then becomes a coefficient, scaled by
 * the dB slope when the output is in decibels. Each bin then gets the weighted sum of its bands'
 * coefficients through the column tables col_off, col_band and col_w, scaled by the magnitude or
 * power derivative. In the row form, tonvik_meladjcoef writes coef per (row, band), and
 * tonvik_meladjpack reads it per bin and writes conjugate-scaled bins into bufA, zero-padded to
 * n_fft per row.
 */
#include "metal/mel/emit_mel_adjoint.h"

#include <sstream>

#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/tg_stages.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/stft_adjoint.h"

namespace tonvik::codegen {

namespace {

std::string eps_text(double eps) {
    std::ostringstream e;
    e << eps;
    return e.str();
}

// Dtype 2 takes the square root in its own type; the other types go through the backend's float
// square root.
std::string magnitude(const Builder& b, const std::string& X) {
    return b.dt == 2 ? "sqrt(" + X + ".x*" + X + ".x + " + X + ".y*" + X + ".y)"
                     : b.be->sqrtf_("(float)(" + X + ".x*" + X + ".x + " + X + ".y*" + X + ".y)");
}

std::string spectrum_value(const Builder& b, int power, const std::string& X) {
    // Any power other than 1 gives the squared magnitude.
    return power == 1 ? magnitude(b, X) : "(" + X + ".x*" + X + ".x + " + X + ".y*" + X + ".y)";
}

// The band's coefficient from its gradient g: g, or in dB kDbFactor g over
// the band sum of the recomputed spectrum, whose bin lo+i is load as name.
void band_coeff(Builder& b, bool db, int power, const std::string& m, const std::string& name,
                const std::string& load, const std::string& dest) {
    const std::string T = b.be->scalar(b.dt);
    if (!db) {
        b.f("$ = g;", dest);
        return;
    }
    // Only the band's gradient is given, so its sum is rebuilt here: bins lo through lo + len - 1,
    // weighted by fb_w from off.
    b.f("int off = fb_off[$], len = fb_off[$+1] - off, lo = fb_lo[$];", m, m, m);
    b.f("$ acc = ($)0;", T, T);
    b.f("for (int i = 0; i < len; ++i) { cplx $ = $; acc += fb_w[off+i] * $; }", name, load,
        spectrum_value(b, power, name));
    // Selected: a zero cotangent (a floored band) stays 0 where the slope is infinite (EPS 0).
    b.f("$ = g == ($)0 ? ($)0 : ($)$ * g / (acc + ($)EPS);", dest, T, T, T, kDbFactor, T);
}

// The bin's gradient through every band weighting it, in band order.
void bin_gradient(Builder& b, const std::string& k, const std::string& coef_row) {
    const std::string T = b.be->scalar(b.dt);
    b.f("$ gp = ($)0;", T, T);
    // Entries c in [col_off[k], col_off[k+1]) name a band col_band[c] and its weight col_w[c].
    // coef_row is pasted before the band index, so it is empty for a threadgroup row and a row
    // offset such as row*NMELS + for a device array.
    b.f("for (int c = col_off[$], e = col_off[$ + 1]; c < e; ++c) gp += col_w[c] * coef[$col_band[c]];", k, k,
        coef_row);
}

}  // namespace

void emit_melpow_coeff(Builder& b, int power, const std::string& X, const std::string& gp) {
    const std::string T = b.be->scalar(b.dt);
    if (power == 1) {
        b.f("$ mag = $;", T, magnitude(b, X));
        // The derivative of |X| is X/|X|; bins with a magnitude of 1e-12 or less get coefficient
        // 0, which avoids dividing by zero.
        b.f("$ c = (mag > ($)1e-12) ? $/mag : ($)0;", T, T, gp, T);
        emit_zero_without_direction(b, X);
    } else {
        // For |X|^2 the factor is 2, applied to gp, the bin's summed band gradient.
        b.f("$ c = ($)2 * $;", T, T, gp);
    }
}

std::string emit_mel_adjoint(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype), tp = be.tg_ptr(T);
    // TPF is defined from adjoint_tpf(n), not from the Spec's tpf.
    const int n = s.n_fft, tpf = metal::adjoint_tpf(n);
    int rest = 1;
    const std::vector<int> radices = factorize(n, rest, false);
    std::ostringstream head;
    head << be.headers(s.dtype) << emit_cplx_helpers(be, s.dtype) << emit_refl_macro(s.pad) << "#define NB "
         << n / 2 + 1 << "\n#define NMELS " << s.n_mels << "\n#define TPF " << tpf << "\n#define HOP " << s.hop
         << "\n#define EPS " << eps_text(s.eps) << "\n#define SHP(i) (i)\n";
    Kernel k;
    k.name = "mel_adjoint";
    k.be = &be;
    k.in(T, "gM").in(T, "y").out(T, "graw").in(T, "win");
    k.in("int", "fb_lo").in("int", "fb_off").in(T, "fb_w");
    k.in("int", "col_off").in("int", "col_band").in(T, "col_w").in("cplx", "twg");
    k.scalar("int", "NF").scalar("int", "SIG_LEN");
    Builder b(s.dtype, be);
    fused_adjoint_start(k, b, s, radices);
    // bufA (the transform and its Rader scratch) | Xs (NB bins) | coef (NMELS).
    b.f("$ Xs = sh_all + $;", be.tg_ptr("cplx"), n + rader_extra(n));
    b.f("$ coef = ($)(Xs + NB);", tp, tp);
    b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", T);
    emit_recompute_spectrum(b, s, radices, tpf);
    // The gradient plane is read through strides, sb per batch, st per frame and sk per band, so
    // gM is used in its own layout.
    b.f("const DEV $* gb = gM + (I64)batch*sb + (I64)frame*st;", T);
    const bool db = s.mode == OutMode::db;
    b.range("m", "tid", "NMELS", "TPF", [&](const std::string& m) {
        b.f("$ g = gb[(I64)$*sk];", T, m);
        band_coeff(b, db, s.power, m, "X", "Xs[lo+i]", "coef[" + m + "]");
    });
    // Every band's coefficient must be in coef before any thread sums them per bin.
    b.barrier();
    emit_scaled_bins_to_frame(b, s, radices, tpf, [&](const std::string& j) {
        // An empty row prefix reads the threadgroup coef; the generated code uses X as the bin's
        // value.
        bin_gradient(b, j, "");
        emit_melpow_coeff(b, s.power, "X", "gp");
    });
    return head.str() + k.open() + b.str() + "}\n";
}

std::string emit_mel_adjoint_coef(int n_mels, int nb, int threads, Dtype dt, const Backend& be, bool db, int power,
                                  double eps) {
    const std::string T = be.scalar(dt);
    const std::string head = be.headers(dt) + emit_cplx_helpers(be, dt) + "#define NMELS " + std::to_string(n_mels) +
                             "\n#define NB " + std::to_string(nb) + "\n#define TPF " + std::to_string(threads) +
                             "\n#define EPS " + eps_text(eps) + "\n";
    Kernel k;
    k.name = "tonvik_meladjcoef";
    k.be = &be;
    k.in(T, "gM").in("cplx", "X").in("int", "fb_lo").in("int", "fb_off").in(T, "fb_w").out(T, "coef");
    k.scalar("int", "NF").scalar("I64", "sb").scalar("I64", "sk").scalar("I64", "st").scalar("I64", "row0");
    Builder b(dt, be);
    // There is one thread per band, with rows counted from row0 by block y; for NF 100, row 250 is
    // batch 2, frame 50.
    emit_stage_ids(b, "m", "NMELS", true, false);
    b.f("I64 $ = row / NF, $ = row % NF;", "batch", "frame");
    b.f("$ g = gM[batch * sb + (I64)m * sk + frame * st];", T);
    // The bins are read straight from the device spectrum rows of NB, not recomputed.
    band_coeff(b, db, power, "m", "Xc", "X[row*NB + lo+i]", "coef[row*NMELS + m]");
    return head + k.open() + b.str() + "}\n";
}

std::string emit_mel_adjoint_pack(int n_fft, int n_mels, int nb, int threads, Dtype dt, const Backend& be, int power) {
    const std::string head = be.headers(dt) + emit_cplx_helpers(be, dt) + "#define NB " + std::to_string(nb) +
                             "\n#define NMELS " + std::to_string(n_mels) + "\n#define TPF " + std::to_string(threads) +
                             "\n";
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_meladjpack";
    k.be = &be;
    k.in("cplx", "X").in(T, "coef").in("int", "col_off").in("int", "col_band").in(T, "col_w");
    k.out("cplx", "bufA").scalar("I64", "row0");
    Builder b(dt, be);
    // Threads cover all n_fft positions of a row, not just NB. Those from NB up write 0, so each
    // bufA row is fully written; for example, nb 5 and n_fft 8 leave k 5 through 7 at zero.
    emit_stage_ids(b, "k", n_fft, true, false);
    b.f("cplx v = cmk(($)0, ($)0);", T, T);
    b.fraw("  if (k < NB) {\n");
    b.f("cplx Xk = X[row*NB + k];");
    bin_gradient(b, "k", "row*NMELS + ");
    emit_melpow_coeff(b, power, "Xk", "gp");
    // The bin becomes c times the conjugate of Xk.
    b.f("v = cmk(c*Xk.x, -(c*Xk.y));");
    b.fraw("  }\n");
    b.f("bufA[row*$ + k] = v;", n_fft);
    return head + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen
