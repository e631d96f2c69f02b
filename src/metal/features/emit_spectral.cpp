// The statistics recompute the same two sums in forward and gradient: the
// first pass and its tree are written once here.
#include "metal/features/emit_spectral.h"

#include "metal/codegen/kernel.h"

namespace tonvik::codegen {

namespace {

const char* kTiny = "1e-10f";

// Threadgroup views, the row's base and the first pass (sums of a0, a1 per
// thread, then the tree): Σ pw and Σ log pw for flatness, else Σ v and
// Σ k·v. The statistics are taken in bins and scaled by fstep (the bandwidth
// by |fstep|) once at the end, so that a huge fstep overflows the result
// alone, as on the CPU.
void first_pass(Builder& b, SpectralStat stat, const std::string& M, const std::string& io) {
    const Backend& be = *b.be;
    const std::string T = be.scalar(b.dt);
    b.f("$ red0 = ($)smem;", be.tg_ptr(T), be.tg_ptr(T));
    b.f("$ red1 = ($)(smem + 256 * sizeof($));", be.tg_ptr(T), be.tg_ptr(T), T);
    b.f("int tid = $;", be.tid_in_block());
    b.f("I64 base = (I64)$ * n;", be.block_x());
    b.f("$ a0 = ($)0, a1 = ($)0;", T, T, T);
    b.f("for (I64 i = tid; i < n; i += 256) {");
    b.f("  $ v = ($)$[base + i];", T, T, M);
    if (stat == 2) {
        b.f("  $ pw = v * v; if (pw < amin || amin != amin) pw = amin;", T);
        b.f("  a0 += pw; a1 += $;", be.logf_("pw"));
    } else {
        b.f("  a0 += v; a1 += ($)i * v;", T);
    }
    b.f("}");
    (void)io;
    emit_spectral_reduce2(b);
}

void single_reduce(Builder& b) {
    b.f("red0[tid] = a2;");
    b.barrier();
    b.f("for (int s = 128; s > 0; s >>= 1) {");
    b.f("  if (tid < s) red0[tid] += red0[tid + s];");
    b.barrier();
    b.f("}");
}

// s0, m and c (in bins) of the row: the total floored at tiny, 0 where it
// was.
void centre(Builder& b) {
    const std::string T = b.be->scalar(b.dt);
    b.f("$ D = red0[0];", T);
    b.f("$ s0 = D < $ ? $ : D;", T, kTiny, kTiny);
    b.f("$ m = D < $ ? ($)0 : ($)1;", T, kTiny, T, T);
    b.f("$ c = red1[0] / s0;", T);
}

}  // namespace

void emit_spectral_reduce2(Builder& b) {
    b.f("red0[tid] = a0; red1[tid] = a1;");
    b.barrier();
    b.f("for (int s = 128; s > 0; s >>= 1) {");
    b.f("  if (tid < s) { red0[tid] += red0[tid + s]; red1[tid] += red1[tid + s]; }");
    b.barrier();
    b.f("}");
}

void emit_flatness_mean(Builder& b, const std::string& sum, const std::string& n,
                        const std::function<std::string(const std::string&)>& power) {
    const std::string T = b.be->scalar(b.dt);
    // 2^-64, 2^64 and 64 ln 2 as literals of T.
    const auto lit = [&](const char* x) { return T == "float" ? std::string(x) + "f" : "(" + T + ")" + x; };
    b.f("$ su = $, am, lm;", T, sum);
    b.f("if (isinf(su) && su > ($)0) {", T);
    b.f("  $ sc = ($)0;", T, T);
    b.f("  for (I64 kk = 0; kk < $; ++kk) {", n);
    b.f("    $ pw = $; if (pw < amin || amin != amin) pw = amin;", T, power("kk"));
    b.f("    sc += pw * $;", lit("5.42101086242752217e-20"));
    b.f("  }");
    b.f("  am = sc / ($)$ * $;", T, n, lit("18446744073709551616.0"));
    b.f("  lm = $ + $;", b.be->logf_("sc / (" + T + ")" + n), lit("44.3614195558364998"));
    b.f("} else {");
    b.f("  am = su / ($)$;", T, n);
    b.f("  lm = $;", b.be->logf_("am"));
    b.f("}");
}

std::string emit_spectral(SpectralStat stat, Dtype arithmetic, Dtype io, const Backend& be) {
    const std::string T = be.scalar(arithmetic), IO = be.scalar(io);
    Kernel k;
    k.name = "tonvik_spectral";
    k.be = &be;
    k.in(IO, "M").out(IO, "out").scalar("I64", "n");
    k.scalar(T, "fstep").scalar(T, "pp").scalar(T, "amin").scalar(T, "roll");
    k.tg_type = "char";
    k.tg_name = "smem";
    Builder b(arithmetic, be);
    first_pass(b, stat, "M", IO);
    const std::string row = be.block_x();
    if (stat == 0) {
        b.f("if (tid == 0) { $ s0 = red0[0]; if (s0 < $) s0 = $; out[$] = $; }", T, kTiny, kTiny, row,
            be.pack_real(io, "fstep * (red1[0] / s0)"));
    } else if (stat == 2) {
        b.f("if (tid == 0) {");
        emit_flatness_mean(b, "red0[0]", "n", [&](const std::string& k) {
            const std::string v = "(" + T + ")M[base + " + k + "]";
            return v + " * " + v;
        });
        b.f("  out[$] = $;", row, be.pack_real(io, be.expf_("red1[0] / (" + T + ")n - lm")));
        b.f("}");
    } else if (stat == 1) {
        b.f("$ s0 = red0[0]; if (s0 < $) s0 = $;", T, kTiny, kTiny);
        b.f("$ c = red1[0] / s0;", T);
        b.f("$ af = fstep < ($)0 ? -fstep : fstep;", T, T);
        b.f("bool sq = pp == ($)2;", T);
        b.barrier();
        b.f("$ a2 = ($)0;", T, T);
        b.f("for (I64 i = tid; i < n; i += 256) {");
        b.f("  $ v = ($)M[base + i];", T, T);
        b.f("  $ d = ($)i - c; if (d < ($)0) d = -d;", T, T, T);
        b.f("  a2 += v * (sq ? d * d : $);", be.powf_("d", "pp"));
        b.f("}");
        single_reduce(b);
        b.f("if (tid == 0) out[$] = $;", row,
            be.pack_real(io, "af * (sq ? " + be.sqrtf_("red0[0] / s0") + " : " +
                                 be.powf_("red0[0] / s0", "((" + T + ")1 / pp)") + ")"));
    } else {
        // A serial scan: the running sum must be taken in bin order, and its
        // threshold from that sum's own last value (as on the CPU), so that
        // roll = 1 stops where the running sum first reaches it.
        b.f("if (tid == 0) {");
        b.f("  $ acc = ($)0;", T, T);
        b.f("  for (I64 kk = 0; kk < n; ++kk) acc += ($)M[base + kk];", T);
        b.f("  $ thr = roll * acc;", T);
        b.f("  acc = ($)0;", T);
        b.f("  I64 kk = 0;");
        b.f("  for (; kk < n; ++kk) { acc += ($)M[base + kk]; if (acc >= thr) break; }", T);
        b.f("  if (kk >= n) kk = n - 1;");
        b.f("  out[$] = $;", row, be.pack_real(io, "fstep * (" + T + ")kk"));
        b.f("}");
    }
    return be.headers(arithmetic) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

std::string emit_spectral_adjoint(SpectralStat stat, Dtype arithmetic, const Backend& be) {
    const std::string T = be.scalar(arithmetic);
    Kernel k;
    k.name = "tonvik_spectral_adj";
    k.be = &be;
    k.in(T, "M").in(T, "gy").out(T, "gM").scalar("I64", "n");
    k.scalar(T, "fstep").scalar(T, "pp").scalar(T, "amin");
    k.tg_type = "char";
    k.tg_name = "smem";
    Builder b(arithmetic, be);
    first_pass(b, stat, "M", T);
    b.f("$ g = ($)gy[$];", T, T, be.block_x());
    if (stat == 0) {
        centre(b);
        b.f("for (I64 i = tid; i < n; i += 256) gM[base + i] = g * (($)i - c * m) / s0 * fstep;", T);
    } else if (stat == 2) {
        // Thread 0 takes the mean (a serial pass where the sum overflowed)
        // and hands it and its log to the group in slots the tree left.
        b.f("if (tid == 0) {");
        emit_flatness_mean(b, "red0[0]", "n", [](const std::string& k) {
            return "M[base + " + k + "] * M[base + " + k + "]";
        });
        b.f("  red0[1] = am; red1[1] = lm;");
        b.f("}");
        b.barrier();
        b.f("$ a = red0[1];", T);
        b.f("$ w = g * $ / ($)n;", T, be.expf_("red1[0] / (" + T + ")n - red1[1]"), T);
        b.f("for (I64 i = tid; i < n; i += 256) {");
        b.f("  $ v = M[base + i];", T);
        b.f("  $ pw = v * v;", T);
        // A floored bin passes nothing, selected rather than multiplied by
        // 0: its 1 / pw may be inf (amin tiny or infinite), as on the CPU.
        b.f("  gM[base + i] = pw < amin ? ($)0 : w * ((($)1 / pw) - (($)1 / a)) * ($)2 * v;", T, T, T, T);
        b.f("}");
    } else {
        centre(b);
        b.f("$ af = fstep < ($)0 ? -fstep : fstep;", T, T);
        b.barrier();
        b.f("bool sq = pp == ($)2;", T);
        b.f("$ a2 = ($)0, a3 = ($)0;", T, T, T);
        b.f("for (I64 i = tid; i < n; i += 256) {");
        b.f("  $ v = M[base + i];", T);
        b.f("  $ d = ($)i - c;", T, T);
        b.f("  $ q = d < ($)0 ? -d : d;", T, T);
        b.f("  $ sg = d > ($)0 ? ($)1 : (d < ($)0 ? -($)1 : ($)0);", T, T, T, T, T, T);
        b.f("  a2 += v * (sq ? d * d : $);", be.powf_("q", "pp"));
        b.f("  a3 += sq ? v * ($)2 * d : v * pp * $ * sg;", T, be.powf_("q", "(pp - (" + T + ")1)"));
        b.f("}");
        b.f("red0[tid] = a2; red1[tid] = a3;");
        b.barrier();
        b.f("for (int s = 128; s > 0; s >>= 1) {");
        b.f("  if (tid < s) { red0[tid] += red0[tid + s]; red1[tid] += red1[tid + s]; }");
        b.barrier();
        b.f("}");
        b.f("$ bwp = red0[0] / s0;", T);
        b.f("$ R = red1[0];", T);
        // All weight at the centroid (or a silent row): the spread has no
        // finite slope for p > 1, and the row passes no gradient; nor at
        // p = 0, where the bandwidth is 1^inf = 1 bin whatever the row.
        b.f("bool flat = (bwp == ($)0 && pp > ($)1) || pp == ($)0;", T, T, T);
        b.f("$ w = g * (($)1 / pp) * (sq ? ($)1 / $ : $);", T, T, T, be.sqrtf_("bwp"),
            be.powf_("bwp", "(((" + T + ")1 - pp) / pp)"));
        b.f("for (I64 i = tid; i < n; i += 256) {");
        b.f("  $ d = ($)i - c;", T, T);
        b.f("  $ q = d < ($)0 ? -d : d;", T, T);
        b.f("  $ dc = (($)i - c * m) / s0;", T, T);
        b.f("  gM[base + i] = flat ? ($)0 : w * ((sq ? d * d : $) - R * dc - bwp * m) / s0 * af;", T,
            be.powf_("q", "pp"));
        b.f("}");
    }
    return be.headers(arithmetic) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen
