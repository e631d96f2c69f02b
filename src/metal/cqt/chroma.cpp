/*
 * Generates the chroma kernels. Both start from the element-wise prologue with one thread per
 * frame t and item batch, then reuse emit_chroma_classsum for the class sums and their peak. The
 * forward kernel writes each sum divided by the peak. The adjoint sends g of a bin's class, over
 * the peak, back to every bin.
 */
#include "metal/cqt/chroma.h"

#include "metal/codegen/kernel.h"
#include "metal/cqt/octave.h"

namespace tonvik::codegen {

namespace {

std::string chroma_source(const Kernel& k, const Builder& b, int n_chroma, const Backend& be) {
    // NCHROMA is compiled in so that acc can be a fixed-size local array.
    return level_source(k, b, be, "#define NCHROMA " + std::to_string(n_chroma) + "\n");
}

}  // namespace

void emit_chroma_classsum(Builder& b, const std::string& type) {
    b.f("$ acc[NCHROMA];", type);
    b.f("for (int c = 0; c < NCHROMA; ++c) acc[c] = ($)0;", type);
    // Magnitudes are laid out as (batch, n_bins, nf). Every cls[i] must lie in 0 .. NCHROMA - 1,
    // or the write leaves acc.
    b.f("for (int i = 0; i < n_bins; ++i) acc[cls[i]] += mag[((I64)batch * n_bins + i) * nf + t];");
    // The 1e-30 floor keeps an all-zero frame from dividing by zero, so its outputs are 0.
    b.f("$ peak = ($)1e-30;", type, type);
    b.f("for (int c = 0; c < NCHROMA; ++c) if (acc[c] > peak) peak = acc[c];");
}

std::string emit_chroma_fold(Dtype value, int n_chroma, Dtype out, const Backend& be) {
    const std::string T = be.scalar(value), O = be.scalar(out);
    Kernel k;
    k.name = "tonvik_chroma";
    k.be = &be;
    k.in(T, "mag").out(O, "out").in("int", "cls").scalar("int", "n_bins").scalar("I64", "nf");
    Builder b(value, be);
    emit_elem_ids(b, "t", "nf", "batch", "");
    emit_chroma_classsum(b, T);
    b.f("for (int c = 0; c < NCHROMA; ++c) out[((I64)batch * NCHROMA + c) * nf + t] = ($)(acc[c] / peak);", O);
    return chroma_source(k, b, n_chroma, be);
}

std::string emit_chroma_adj(Dtype value, int n_chroma, const Backend& be) {
    const std::string T = be.scalar(value);
    Kernel k;
    k.name = "tonvik_chradj";
    k.be = &be;
    k.in(T, "mag").out(T, "gmag").in(T, "g").in("int", "cls").scalar("int", "n_bins").scalar("I64", "nf");
    Builder b(value, be);
    emit_elem_ids(b, "t", "nf", "batch", "");
    emit_chroma_classsum(b, T);
    b.f("for (int i = 0; i < n_bins; ++i)");
    // Each bin gets only its own class's gradient, since the peak is treated as a constant.
    b.f("  gmag[((I64)batch * n_bins + i) * nf + t] = g[((I64)batch * NCHROMA + cls[i]) * nf + t] / peak;");
    return chroma_source(k, b, n_chroma, be);
}

}  // namespace tonvik::codegen
