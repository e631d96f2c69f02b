/*
 * Generates the kernels of the CQT signal gradient. emit_cqt_gc turns output gradients into
 * complex gradients of an octave's CQT values. emit_cqt_reduce_adj carries those through the
 * conjugated, transposed basis to spectrum gradients. emit_hbdec_adj transposes the half-band
 * decimation, and emit_cqt_add_slice adds a padded row's gradient into its level. The first two
 * share the parameter layout of the forward reduction.
 */
#include "metal/cqt/cqt_adjoint.h"

#include "metal/codegen/kernel.h"
#include "metal/cqt/cqt_forward.h"
#include "metal/cqt/octave.h"

namespace tonvik::codegen {

std::string emit_cqt_gc(Dtype value, OutMode mode, const Backend& be) {
    const std::string T = be.scalar(value);
    const bool cplx = mode == OutMode::complex;
    Kernel k;
    k.name = "tonvik_cqtgc";
    k.be = &be;
    // g is complex only in complex mode; otherwise it holds the real output's gradient.
    k.in("cplx", "S").out("cplx", "gc").in(cplx ? std::string("cplx") : T, "g").in(T, "br").in(T, "bi");
    k.scalar("I64", "nfl").scalar("int", "nb").scalar("int", "rows").scalar("I64", "nf");
    k.scalar("int", "n_bins").scalar("int", "row_lo").scalar("float", "eps");
    k.in("int", "blo").in("int", "bhi");
    Builder b(value, be);
    // q runs over rows * nf. For example, with nf = 100, q = 250 gives basis row k = 2 and frame t
    // = 50.
    emit_elem_ids(b, "q", "(I64)rows * nf", "batch", "I64 k = q / nf, t = q % nf;");
    // gi indexes the full (batch, n_bins, nf) gradient at global row row_lo + k; ci indexes this
    // octave's own rows.
    b.f("I64 gi = ((I64)batch * n_bins + row_lo + k) * nf + t;");
    b.f("I64 ci = ((I64)batch * rows + k) * nf + t;");
    if (cplx) {
        b.f("gc[ci] = g[gi];");
    } else {
        // The forward re and im are recomputed because every real output form's derivative depends
        // on them.
        emit_cqt_basis_dot(b, T);
        b.f("$ gv = g[gi], s = ($)0;", T, T);
        if (mode == OutMode::power) {
            // p = re² + im² has gradient (2re, 2im), so scaling (re, im) by 2·gv gives it.
            b.f("s = ($)2 * gv;", T);
        } else if (mode == OutMode::magnitude) {
            b.f("$ p = re * re + im * im;", T);
            b.f("$ y = $;", T, be.sqrtf_("p"));
            // y is sqrt(p), with slope re / y; where y is 0, s stays 0 and the gradient is zero.
            b.f("if (y > ($)0) s = gv / y;", T);
        } else {
            b.f("$ p = re * re + im * im;", T);
            // Selected: a zero gradient stays 0 where the slope is infinite (eps 0).
            b.f("s = gv == ($)0 ? ($)0 : gv * ($)8.685889638065036 / (p + eps);", T, T, T);
        }
        b.f("gc[ci] = cmk(s * re, s * im);");
    }
    return be.headers(value) + emit_cplx_helpers(be, value) + k.open() + b.str() + "}\n";
}

std::string emit_cqt_reduce_adj(Dtype value, const Backend& be) {
    const std::string T = be.scalar(value);
    Kernel k;
    k.name = "tonvik_cqtradj";
    k.be = &be;
    k.in("cplx", "gc").out("cplx", "gS").in(T, "br").in(T, "bi");
    k.scalar("I64", "nfl").scalar("int", "nb").scalar("int", "rows").scalar("I64", "nf");
    k.in("int", "klo").in("int", "khi");
    Builder b(value, be);
    // q runs over nf * nb with the bin fastest: t = q / nb and column i = q % nb.
    emit_elem_ids(b, "q", "nf * nb", "batch", "I64 t = q / nb, i = q % nb;");
    b.f("$ ar = ($)0, ai = ($)0;", T, T, T);
    // klo[i] .. khi[i] are the basis rows whose support contains column i, so only those
    // contribute.
    b.f("for (int k = klo[i]; k <= khi[i]; ++k) {");
    b.f("  $ wr = br[(I64)k * nb + i], wi = bi[(I64)k * nb + i];", T);
    b.f("  cplx c = gc[((I64)batch * rows + k) * nf + t];");
    // conj(w) · c = (wr·cx + wi·cy) + i(wr·cy − wi·cx), the transpose of the unconjugated forward
    // product.
    b.f("  ar += wr * c.x + wi * c.y;");
    b.f("  ai += wr * c.y - wi * c.x;");
    b.f("}");
    // Only the first nf of an item's nfl spectrum frames are written.
    b.f("gS[(batch * nfl + t) * nb + i] = cmk(ar, ai);");
    return be.headers(value) + emit_cplx_helpers(be, value) + k.open() + b.str() + "}\n";
}

std::string emit_hbdec_adj(Dtype value, const Backend& be) {
    const std::string T = be.scalar(value);
    Kernel k;
    k.name = "tonvik_hbadj";
    k.be = &be;
    k.in(T, "gout").out(T, "gin").in(T, "taps").scalar("I64", "n").scalar("I64", "on");
    Builder b(value, be);
    emit_elem_ids(b, "i", "n", "row", "");
    b.f("const DEV $* gb = gout + row * on;", T);
    b.f("$ acc = ($)0;", T, T);
    // Input i reaches output j through tap t when 2j = i + 32 − t. The center tap 32 needs i even,
    // and the loop covers the odd taps.
    b.f("if (!(i & 1) && (i >> 1) < on) acc = taps[32] * gb[i >> 1];");
    b.f("for (int t = 1; t < 65; t += 2) {");
    b.f("  I64 num = i + 32 - t;");
    b.f("  if (num >= 0 && !(num & 1) && (num >> 1) < on) acc += taps[t] * gb[num >> 1];");
    b.f("}");
    // gin is overwritten, not accumulated; octave shares are added afterwards by tonvik_cqtaddsl.
    b.f("gin[row * n + i] = acc;");
    return level_source(k, b, be);
}

std::string emit_cqt_add_slice(Dtype value, const Backend& be) {
    const std::string T = be.scalar(value);
    Kernel k;
    k.name = "tonvik_cqtaddsl";
    k.be = &be;
    k.in(T, "gx").out(T, "glev").scalar("I64", "plen").scalar("int", "pad").scalar("I64", "n");
    Builder b(value, be);
    emit_elem_ids(b, "j", "n", "row", "");
    // Each thread owns one (row, j) element, so += needs no atomics within a dispatch; separate
    // dispatches accumulate into glev.
    b.f("glev[row * n + j] += gx[row * plen + pad + j];");
    return level_source(k, b, be);
}

}  // namespace tonvik::codegen
