// The fused features of the STFT kernel: each frame's magnitudes stay in
// threadgroup memory and leave the kernel as one statistic per frame, or as
// one contrast value per band and frame.
#include "metal/stft/emit_stft.h"

#include "metal/features/emit_contrast.h"
#include "metal/features/emit_spectral.h"

namespace tonvik::codegen {

namespace {

void tree(Builder& b, bool paired) {
    b.f("for (int rs = TPF / 2; rs > 0; rs >>= 1) {");
    b.f(paired ? "  if (tid < rs) { red0[tid] += red0[tid + rs]; red1[tid] += red1[tid + rs]; }"
               : "  if (tid < rs) red0[tid] += red0[tid + rs];");
    b.barrier();
    b.f("}");
}

// In bins, scaled by fstep (the bandwidth by |fstep|) once at the end, as on
// the CPU: a huge fstep overflows the result alone.
void statistic(Builder& b, const Spec& s, const std::string& T, const std::string& tiny) {
    const Backend& be = *b.be;
    const std::string store = "out[(I64)batch * NFRAMES + frame]";
    b.f("$ a0 = ($)0, a1 = ($)0;", T, T, T);
    b.f("for (int i = tid; i < NB; i += TPF) {");
    if (s.feature == 2) {
        b.f("  $ pw = mag[i] * mag[i]; if (pw < amin || amin != amin) pw = amin;", T);
        b.f("  a0 += pw; a1 += $;", be.logf_("pw"));
    } else {
        b.f("  $ v = mag[i];", T);
        b.f("  a0 += v; a1 += ($)i * v;", T);
    }
    b.f("}");
    b.f("red0[tid] = a0; red1[tid] = a1;");
    b.barrier();
    tree(b, true);
    auto put = [&](const std::string& v) { return store + " = " + be.pack_real(s.out_dtype, v) + ";"; };
    if (s.feature == 0) {
        b.f("if (frame < NFRAMES && tid == 0) { $ den = red0[0]; if (den < $) den = $; $ }", T, tiny, tiny,
            put("fstep * (red1[0] / den)"));
    } else if (s.feature == 2) {
        b.f("if (frame < NFRAMES && tid == 0) {");
        emit_flatness_mean(b, "red0[0]", "NB", [](const std::string& k) { return "mag[" + k + "] * mag[" + k + "]"; });
        b.f("  $", put(be.expf_("red1[0] / (" + T + ")NB - lm")));
        b.f("}");
    } else if (s.feature == 3) {
        b.f("if (frame < NFRAMES && tid == 0) {");
        // The threshold from the running sum's own last value, as on the CPU.
        b.f("  $ acc = ($)0;", T, T);
        b.f("  for (int kk = 0; kk < NB; ++kk) acc += mag[kk];");
        b.f("  $ thr = roll * acc;", T);
        b.f("  acc = ($)0;", T);
        b.f("  int kk = 0;");
        b.f("  for (; kk < NB; ++kk) { acc += mag[kk]; if (acc >= thr) break; }");
        b.f("  if (kk >= NB) kk = NB - 1;");
        b.f("  $", put("fstep * (" + T + ")kk"));
        b.f("}");
    } else {
        b.f("$ den = red0[0]; if (den < $) den = $;", T, tiny, tiny);
        b.f("$ cen = red1[0] / den;", T);
        b.f("bool sq = pp == ($)2;", T);
        b.barrier();
        b.f("$ a2 = ($)0;", T, T);
        b.f("for (int i = tid; i < NB; i += TPF) {");
        b.f("  $ d = ($)i - cen; if (d < ($)0) d = -d;", T, T, T);
        b.f("  a2 += mag[i] * (sq ? d * d : $);", be.powf_("d", "pp"));
        b.f("}");
        b.f("red0[tid] = a2;");
        b.barrier();
        tree(b, false);
        b.f("$ af = fstep < ($)0 ? -fstep : fstep;", T, T);
        b.f("if (frame < NFRAMES && tid == 0) $", put("af * (sq ? " + be.sqrtf_("red0[0] / den") + " : " +
                                                      be.powf_("red0[0] / den", "((" + T + ")1 / pp)") + ")"));
    }
}

void contrast(Builder& b, const Spec& s, const std::string& T) {
    const Backend& be = *b.be;
    b.f("for (int band = 0; band < $; ++band) {", s.n_bands);
    b.f("  int lo = bt[band], nin = bt[band + 1] - lo, q = bq[band];");
    b.f("  int pad = 1; while (pad < nin) pad <<= 1;");
    b.f("  for (int i = tid; i < pad; i += TPF) vals[i] = i < nin ? mag[lo + i] : $;",
        s.dtype == 2 ? "(double)as_type<float>(0x7f800000u)" : "as_type<float>(0x7f800000u)");
    b.barrier();
    // Ascending bitonic sort: the q smallest and largest sit at the ends; the
    // +inf filler ties with the band's infinities, never displaces them.
    emit_bitonic_sort(b, T, "TPF", "  ", false);
    b.f("  if (frame < NFRAMES && tid == 0) {");
    emit_band_means(b, T, "    ");
    b.f("    $ r;", T);
    b.f("    if (roll != ($)0) r = pv - vv;", T);
    b.f("    else { if (pv < amin || amin != amin) pv = amin; if (vv < amin || amin != amin) vv = amin;");
    b.f("           r = ($)$ * ($ - $); }", T, kDbFactor,
        be.logf_("pv"), be.logf_("vv"));
    b.f("    I64 oi = ((I64)batch * NFRAMES + frame) * $ + band;", s.n_bands);
    b.f("    out[oi] = $;", be.pack_real(s.out_dtype, "r"));
    b.f("  }");
    b.barrier();
    b.f("}");
}

}  // namespace

void emit_spectral_recombine(Builder& b, const Spec& s, const std::string& buf) {
    const Backend& be = *b.be;
    const std::string T = be.scalar(s.dtype);
    const std::string tiny = s.dtype == 2 ? "(double)1e-10" : "1e-10f";
    const bool bands = s.feature == 4;
    const int offset = s.transform_shared_bytes() / (s.dtype == 0 ? 4 : s.dtype == 2 ? 16 : 8);
    const std::string per_frame = bands ? "(NB + " + std::to_string(s.band_work) + ")" : "(NB + 2 * TPF)";
    // A scope of its own: the cores leave names such as a0 behind.
    b.fraw("  {\n");
    b.f("$ work = ($)(sh_all + $) + (I64)f_local * $;", be.tg_ptr(T), be.tg_ptr(T), offset, per_frame);
    b.f("TG $* mag = work;", T);
    if (bands) {
        b.f("TG $* vals = mag + NB;", T);
    } else {
        b.f("TG $* red0 = mag + NB;", T);
        b.f("TG $* red1 = red0 + TPF;", T);
    }
    // Frames past NFRAMES compute too, so that every thread meets every barrier.
    emit_recombine_bins(
        b, s, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
            b.f("mag[$] = $;", k, be.sqrtf_("(" + re + ")*(" + re + ") + (" + im + ")*(" + im + ")"));
        },
        [&](const std::string& re) { b.f("if (tid == 0) mag[NB - 1] = $;", be.sqrtf_("(" + re + ")*(" + re + ")")); });
    b.barrier();
    if (bands)
        contrast(b, s, T);
    else
        statistic(b, s, T, tiny);
    b.fraw("  }\n");
}

}  // namespace tonvik::codegen
