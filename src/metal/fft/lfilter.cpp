#include "metal/fft/lfilter.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/bound_dispatch.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/lru.h"
#include "metal/runtime/submit.h"

namespace tonvik::codegen {

namespace {

std::string defines(int p, int m1) { return "#define PP " + std::to_string(p) + "\n#define MT " + std::to_string(m1); }

// f = the numerator taps at sample n, zero past T; xh supplies the inputs
// before 0. Without history there is no input before 0: its taps are left
// out rather than multiplied by 0, which an infinite tap would make NaN.
void input_sum(Builder& b, const std::string& s) {
    b.f("$ f = ($)0;", s, s);
    b.f("for (int m = 0; m < MT && n < T; ++m) {");
    b.f("  I64 ix = n - m;");
    b.f("  if (ix >= 0) f += cf[m] * x[xb + ix];");
    b.f("  else if (hzi && MT - 1 + ix >= 0) f += cf[m] * xh[xhb + MT - 1 + ix];");
    b.f("}");
}

// acc += a * x as the two-float sum (acc, err): the product split exactly by
// fma, the addition's rounding kept in err, extra added to err as it is.
void two_float_madd(Builder& b, const std::string& s, const char* acc, const char* err, const char* a,
                    const char* x, const char* extra) {
    b.f("{");
    b.f("$ ph = $ * $;", s, a, x);
    b.f("$ t = $ + ph;", s, acc);
    b.f("$ v = t - $;", s, acc);
    b.f("$ += (($ - (t - v)) + (ph - v)) + fma($, $, -ph)$;", err, acc, a, x, extra);
    b.f("$ = t;", acc);
    b.f("}");
}

// (h, l) = the state (newest output first) as two floats, one step on with
// no input: the new output summed two-float from the negated a, coef(k).
// compensated: the additions' roundings themselves summed in two floats (sl,
// sll) and the low parts' products' roundings kept too. The plain error sum
// rounds about n eps^2 sum |c h| a step, which the powers of crowded poles
// then multiply by their growth (off by 3.5e-6 of a row at A^2048 of
// cheby1(10, 0.1, 0.14) in float32, against 9e-7 compensated).
void two_float_step(Builder& b, const std::string& s, const std::string& coef, bool compensated) {
    b.f("{");
    b.f("$ sh = ($)0, sl = ($)0;", s, s, s);
    if (compensated) b.f("$ sll = ($)0;", s, s);
    b.f("for (int k = PP - 1; k >= 0; --k) {");
    b.f("$ c = $;", s, coef);
    if (compensated) {
        b.f("$ ph = c * h[k];", s);
        b.f("$ t = sh + ph, v = t - sh;", s);
        b.f("$ terms[3] = {(sh - (t - v)) + (ph - v), fma(c, h[k], -ph), c * l[k]};", s);
        b.f("sll = fma(c, l[k], -terms[2]) + sll;");
        b.f("sh = t;");
        b.f("for (int q = 0; q < 3; ++q) {");
        b.f("$ u = sl + terms[q], w = u - sl;", s);
        b.f("sll += (sl - (u - w)) + (terms[q] - w);");
        b.f("sl = u;");
        b.f("}");
    } else {
        two_float_madd(b, s, "sh", "sl", "c", "h[k]", " + c * l[k]");
    }
    b.f("}");
    if (compensated) b.f("sl += sll;");
    b.f("$ hi = sh + sl;", s);
    b.f("$ lo = sl - (hi - sh);", s);
    b.f("for (int k = PP - 1; k > 0; --k) { h[k] = h[k - 1]; l[k] = l[k - 1]; }");
    b.f("h[0] = hi;");
    b.f("l[0] = lo;");
    b.f("}");
}

// One step of the recursion from the state st (newest output first), the
// input sum being fq[i]; products fused, oldest first, as the serial filter
// does. When the feedback terms may nearly cancel (comp) they are summed
// compensated: each product split exactly by fma, each addition's rounding
// kept in e, y rounded once at the end. sl is the low part of the state the
// chunk started from: at step i its component k sits at k + i, so it is spent
// after PP steps.
void feedback_step(Builder& b, const std::string& s, bool store) {
    b.f("{");
    b.f("$ yn = fq[i], e = ($)0;", s, s);
    b.f("if (low)");
    b.f("  for (int j = PP - 1; j >= i; --j) e = fma(na[j], sl[j - i], e);");
    b.f("if (comp)");
    b.f("  for (int j = PP - 1; j >= 0; --j)");
    two_float_madd(b, s, "yn", "e", "na[j]", "st[j]", "");
    b.f("else");
    b.f("  for (int j = PP - 1; j >= 0; --j) yn = fma(na[j], st[j], yn);");
    b.f("yn += e;");
    if (store) b.f("y[xb + n] = yn;");
    b.f("for (int k = PP - 1; k > 0; --k) st[k] = st[k - 1];");
    b.f("st[0] = yn;");
    b.f("}");
}

// Hillis-Steele over the columns of sv: column t becomes the state at the end
// of chunk t, joined to chunk t - stride by the level's power. In two floats
// the columns' low parts are in svl and the powers' in pwl, and each product
// and sum is two-float, so that neither the powers' rounding nor the states'
// is multiplied by the powers' size.
void scan(Builder& b, const std::string& s, const std::string& bar, bool two) {
    b.f("for (int j = 0, stride = 1; stride < NTH; ++j, stride <<= 1) {");
    b.f("int act = tid >= stride;");
    b.f(two ? "$ p[PP], pl[PP];" : "$ p[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("p[k] = act ? sv[k * NTH + tid - stride] : ($)0;", s);
    if (two) b.f("pl[k] = act ? svl[k * NTH + tid - stride] : ($)0;", s);
    b.f("}");
    b.f("$", bar);
    b.f("for (int r = 0; r < PP; ++r) {");
    if (two) {
        b.f("$ sh = sv[r * NTH + tid], sl = svl[r * NTH + tid];", s);
        b.f("if (j <= top) {");
        b.f("for (int q = 0; q < PP; ++q) {");
        b.f("$ wh = cf[LEV0 + (j * PP + r) * PP + q], wl = pwl[(j * PP + r) * PP + q];", s);
        two_float_madd(b, s, "sh", "sl", "wh", "p[q]", " + (wh * pl[q] + wl * p[q])");
        b.f("}");
        b.f("} else {");
        // Row sums at most 1: the product's rounding is no more than the
        // state's own, and only the sum into the state is two-float.
        b.f("$ acc = ($)0, al = ($)0;", s, s, s);
        b.f("for (int q = 0; q < PP; ++q) {");
        b.f("$ wh = cf[LEV0 + (j * PP + r) * PP + q];", s);
        b.f("acc = fma(wh, p[q], acc);");
        b.f("al = fma(wh, pl[q], al);");
        b.f("}");
        b.f("$ t = sh + acc, v = t - sh;", s);
        b.f("sl += ((sh - (t - v)) + (acc - v)) + al;");
        b.f("sh = t;");
        b.f("}");
        b.f("$ th = sh + sl;", s);
        b.f("sv[r * NTH + tid] = th;");
        b.f("svl[r * NTH + tid] = sl - (th - sh);");
    } else {
        b.f("$ acc = ($)0;", s, s);
        b.f("for (int q = 0; q < PP; ++q) acc += cf[LEV0 + (j * PP + r) * PP + q] * p[q];");
        b.f("sv[r * NTH + tid] += acc;");
    }
    b.f("}");
    b.f("$", bar);
    b.f("}");
}

// pwl = the powers of the float32 a less the block's entries, so that entry +
// pwl is the power to two-float precision whatever the block was built from
// (float64 or float32 a): column j stepped from e_j by thread j, as the pack
// does, up to level top. Squaring instead would multiply each level's error
// by the power's size, past use at row sums of 10^4. Beyond top every row
// sum is at most 1: there the entry's own rounding costs no more than the
// states' and the low part stays 0.
void power_lows(Builder& b, const std::string& s, const std::string& bar) {
    b.f("if (tid < PP) {");
    b.f("$ h[PP], l[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) { h[k] = (k == tid) ? ($)1 : ($)0; l[k] = ($)0; }", s, s, s);
    b.f("for (int n = 1, lev = 0; lev <= top; ++n) {");
    two_float_step(b, s, "na[k]", false);
    b.f("if (n == (NSEQ << lev)) {");
    b.f("for (int i = 0; i < PP; ++i) {");
    b.f("int e = (lev * PP + i) * PP + tid;");
    b.f("pwl[e] = (h[i] - cf[LEV0 + e]) + l[i];");
    b.f("}");
    b.f("++lev;");
    b.f("}");
    b.f("}");
    b.f("for (int e = (top + 1) * PP * PP + tid; e < 8 * PP * PP; e += PP) pwl[e] = ($)0;", s);
    b.f("}");
    b.f("$", bar);
}

// st, sl = the state entering this thread's chunk (the tile's carry c, cl for
// thread 0), from the columns hi in sv and the private lo. With carry, c and
// cl become the state at the tile's end.
void incoming(Builder& b, const std::string& s, const std::string& bar, bool carry) {
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("st[k] = (tid == 0) ? c[k] : sv[k * NTH + tid - 1];");
    b.f("sl[k] = (tid == 0) ? cl[k] : (tf ? svl[k * NTH + tid - 1] : ($)0);", s);
    if (carry) {
        b.f("c[k] = sv[k * NTH + NTH - 1];");
        b.f("if (tf) cl[k] = svl[k * NTH + NTH - 1];");
    }
    b.f("}");
    b.f("if (rounds > 0) {");
    b.f("$", bar);
    b.f("for (int k = 0; k < PP; ++k) sv[k * NTH + tid] = lo[k];");
    b.f("$", bar);
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("if (tid > 0) sl[k] = sv[k * NTH + tid - 1];");
    if (carry) b.f("cl[k] = sv[k * NTH + NTH - 1];");
    b.f("}");
    b.f("}");
}

// The pack's body over PP columns (one thread each), the arrays of a column
// sized cols: b and a copied by thread 0, the powers stepped.
void pack_columns(Builder& b, const std::string& s, const Backend& be, const std::string& cols) {
    // Column j of A^k is the state k steps after e_j with no input, one
    // thread per column. Stepping keeps each power's error at the
    // recursion's own, where repeated squaring compounds it level by level;
    // the sums are two-float (hi + lo, products split by fma) so that hi is
    // the power rounded once.
    b.f("int j = (int)$;", be.tid_in_block());
    b.f("if (j >= PP) return;");
    b.f("if (j == 0) {");
    b.f("for (int i = 0; i < MT; ++i) cf[i] = b[i];");
    b.f("for (int i = 0; i < PP; ++i) cf[MT + i] = a[i];");
    b.f("}");
    b.f("$ h[$], l[$];", s, cols, cols);
    b.f("for (int k = 0; k < PP; ++k) { h[k] = (k == j) ? ($)1 : ($)0; l[k] = ($)0; }", s, s, s);
    b.f("int sc = 0;");
    // A growing state (an unstable filter) is scaled down by 2^60 while its
    // products with a could overflow, so that its powers overflow only when
    // stored, each to the infinity of its sign, where stepping them would
    // meet inf - inf. lim is 2^60 / max |a|: a state below it keeps every
    // product below 2^60.
    b.f("$ amax = ($)0;", s, s);
    b.f("for (int k = 0; k < PP; ++k) amax = fabs(a[k]) > amax ? fabs(a[k]) : amax;");
    b.f("$ lim = (amax > ($)0 && amax <= ($)$) ? ($)$ / amax : ($)$;", s, s, s, Builder::fmt(0x1.fffffep127), s,
        Builder::fmt(0x1p60), s, Builder::fmt(0x1.fffffep127));
    b.f("for (int n = 1, lev = 0; lev < 8; ++n) {");
    two_float_step(b, s, "-a[k]", true);
    // A decaying state is kept in range by exact scalings of 2^60 too, so
    // that the low parts never go subnormal and the powers' subnormal or zero
    // entries are rounded once, when stored.
    b.f("$ m = ($)0;", s, s);
    b.f("for (int k = 0; k < PP; ++k) m = fabs(h[k]) > m ? fabs(h[k]) : m;");
    b.f("if (m > ($)0 && m < ($)$ && m * ($)$ <= lim) {", s, s, Builder::fmt(0x1p-60), s, Builder::fmt(0x1p60));
    b.f("for (int k = 0; k < PP; ++k) { h[k] *= ($)$; l[k] *= ($)$; }", s, Builder::fmt(0x1p60), s,
        Builder::fmt(0x1p60));
    b.f("++sc;");
    b.f("}");
    b.f("while (m > lim && m <= ($)$) {", s, Builder::fmt(0x1.fffffep127));
    b.f("for (int k = 0; k < PP; ++k) { h[k] *= ($)$; l[k] *= ($)$; }", s, Builder::fmt(0x1p-60), s,
        Builder::fmt(0x1p-60));
    b.f("m *= ($)$;", s, Builder::fmt(0x1p-60));
    b.f("--sc;");
    b.f("}");
    b.f("if (n == (16 << lev)) {");
    b.f("for (int i = 0; i < PP; ++i) {");
    b.f("$ v = h[i];", s);
    b.f("for (int t = 0; t < sc; ++t) v *= ($)$;", s, Builder::fmt(0x1p-60));
    b.f("for (int t = 0; t > sc; --t) v *= ($)$;", s, Builder::fmt(0x1p60));
    b.f("cf[MT + PP + (lev * PP + i) * PP + j] = v;");
    b.f("}");
    b.f("++lev;");
    b.f("}");
    b.f("}");
}

// One step of the route kernel's recursion (order np, the block's a at nm)
// on the state st, newest first: v = input less a's sum, pushed in front.
void route_step(Builder& b, const std::string& s, const char* st, const char* input) {
    b.f("$ v = $;", s, Builder::subst(input, {s}));
    b.f("for (int j = np - 1; j >= 0; --j) v = fma(-cf[nm + j], $[j], v);", st);
    b.f("for (int j = np - 1; j > 0; --j) $[j] = $[j - 1];", st, st);
    b.f("$[0] = v;", st);
}

}  // namespace

std::string emit_lfilter_pack(int p, int m1, Dtype dt, const Backend& be) {
    const std::string s = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_lfilter_pack";
    k.be = &be;
    k.in(s, "b").in(s, "a").out(s, "cf");
    Builder b(dt, be);
    pack_columns(b, s, be, "PP");
    return be.headers(dt) + emit_dialect_defs(be) + defines(p, m1) + "\n" + k.open() + b.str() + "}\n";
}

std::string emit_lfilter_repack(Dtype dt, const Backend& be) {
    const std::string s = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_lfilter_repack";
    k.be = &be;
    k.in(s, "b").in(s, "a").out(s, "cf").scalar("int", "np").scalar("int", "nm");
    Builder b(dt, be);
    pack_columns(b, s, be, "32");
    // The order and the taps as arguments, so that one kernel serves them all.
    return be.headers(dt) + emit_dialect_defs(be) + "#define PP np\n#define MT nm\n" + k.open() + b.str() + "}\n";
}

std::string emit_lfilter_route(Dtype dt, const Backend& be) {
    const std::string s = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_lfilter_route";
    k.be = &be;
    k.in(s, "cf").out(s, "rt").scalar("int", "np").scalar("int", "nm");
    Builder b(dt, be);
    b.f("if ((int)$ != 0) return;", be.tid_in_block());
    // Orders past 32 (a device with more than 32 KB of threadgroup memory)
    // are not measured here: the serial route.
    b.f("if (np > 32) {");
    b.f("rt[0] = ($)1;", s);
    b.f("return;");
    b.f("}");
    b.f("const int lev0 = nm + np;");
    // G: the largest row sum of |entries| over the eight powers (NaN and
    // infinity included).
    b.f("$ G = ($)0;", s, s);
    b.f("int bad = 0;");
    b.f("for (int r = 0; r < 8 * np; ++r) {");
    b.f("$ rs = ($)0;", s, s);
    b.f("for (int q = 0; q < np; ++q) rs += fabs(cf[lev0 + r * np + q]);");
    b.f("if (!(rs <= ($)3.0e38)) bad = 1;", s);
    b.f("G = rs > G ? rs : G;");
    b.f("}");
    // Slow decay: the free recursion from a state with weight on every mode,
    // 16384 steps on, still above e^(-16384 / tau) of its start (its largest
    // value over the last 4096 steps, so that slow oscillations are seen at
    // their peaks) means a pole whose time constant is past tau samples. The
    // scan's rounding then piles up over the poles' long memory, where G (the
    // powers up to A^2048) does not see it. A transient's growth reads as
    // slower, so more filters take the serial route, never fewer.
    b.f("$ z[32], zm = ($)0;", s, s);
    // A fixed pseudo-random start (multiples of 1/16 in -1.875 .. 1.875): a
    // regular one (1, 2, 3, ...) can be an eigenvector of the fast modes and
    // leave a slow pole unexcited (poles 0.5 and 1 - 2^-18 from 1, 2).
    b.f("for (int j = 0; j < 32; ++j) z[j] = ($)((j * j * 7 + j * 13 + 5) % 61 - 30) * ($)0.0625;", s, s);
    b.f("for (int n = 0; n < 16384; ++n) {");
    route_step(b, s, "z", "($)0");
    b.f("if (n >= 12288) zm = fabs(v) > zm ? fabs(v) : zm;");
    b.f("}");
    b.f("int slow = !(zm <= ($)$);", s, Builder::fmt(std::exp(-16384.0 / metal::lfilter_scan_time_constant)));
    // The chunk's growth: the rms of the state over a chunk's 16 steps from
    // rest (the numerator's sum through the recursion's impulse response ha)
    // per unit rms of the filter's output, for white input.
    b.f("$ ha[16];", s);
    b.f("for (int n = 0; n < 16; ++n) {");
    b.f("$ v = n == 0 ? ($)1 : ($)0;", s, s, s);
    b.f("for (int j = 0; j < np && j < n; ++j) v = fma(-cf[nm + j], ha[n - 1 - j], v);");
    b.f("ha[n] = v;");
    b.f("}");
    b.f("$ chunk = ($)0;", s, s);
    b.f("for (int n = 0; n < 16; ++n) {");
    b.f("$ e = ($)0;", s, s);
    b.f("for (int i = 0; i <= n + nm - 1; ++i) {");
    b.f("$ c = ($)0;", s, s);
    b.f("for (int q = max(0, i - nm + 1); q <= min(n, i); ++q) c = fma(ha[q], cf[i - q], c);");
    b.f("e = fma(c, c, e);");
    b.f("}");
    b.f("chunk = e > chunk ? e : chunk;");
    b.f("}");
    // The output's energy: the impulse response summed in blocks of 4096
    // until a block adds less than 1e-7 of it (2^17 samples at most, 4M
    // steps at order 32: a slower filter reads as smaller, so more of them
    // take the serial route).
    b.f("$ y[32], energy = ($)0, blk = ($)0;", s, s, s);
    b.f("for (int j = 0; j < 32; ++j) y[j] = ($)0;", s);
    b.f("for (int n = 0; n < (1 << 17); ++n) {");
    route_step(b, s, "y", "n < nm ? cf[n] : ($)0");
    b.f("blk = fma(v, v, blk);");
    b.f("if ((n & 4095) == 4095) {");
    b.f("int done = n >= nm && !(blk > ($)1.0e-7 * energy);", s);
    b.f("energy += blk;");
    b.f("blk = ($)0;", s);
    b.f("if (done || !(energy <= ($)3.0e38)) break;", s);
    b.f("}");
    b.f("}");
    b.f("energy += blk;");
    b.f("$ w = energy > ($)0 ? sqrt(chunk / energy) : ($)0;", s, s, s);
    b.f("int tf = 2048 * np + 32 * np * np <= 32768;");
    b.f("$ limit = tf ? ($)$ : ($)$;", s, s, std::to_string(metal::lfilter_two_float_limit), s,
        std::to_string(metal::lfilter_float_scan_limit));
    b.f("int serial = bad || slow || G > limit || (np > 16 && G > ($)4) || !(w <= ($)$);", s, s,
        Builder::fmt(metal::lfilter_chunk_growth_max));
    b.f("rt[0] = serial ? ($)1 : ($)0;", s, s);
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

std::string emit_lfilter(int p, int m1, Dtype dt, const Backend& be, int threads, int per_thread) {
    const std::string s = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_lfilter";
    k.be = &be;
    k.in(s, "x").out(s, "y").in(s, "cf").in(s, "xh").in(s, "zy").scalar("I64", "T").scalar("int", "hzi").in(s, "rt");
    k.tg_type = "char";
    k.tg_name = "smem";
    const std::string bar = be.barrier();
    Builder b(dt, be);
    b.f("$ sv = ($)smem;", be.tg_ptr(s), be.tg_ptr(s));
    // Beyond the p columns of sv: their low parts, then the powers' (used
    // only where the order leaves room for them, TF).
    b.f("$ svl = sv + PP * NTH;", be.tg_ptr(s));
    b.f("$ pwl = sv + 2 * PP * NTH;", be.tg_ptr(s));
    b.f("int tid = (int)$;", be.tid_in_block());
    b.f("I64 row = (I64)$;", be.block_x());
    b.f("I64 xb = row * T, xhb = row * (MT - 1);");
    b.f("$ na[PP];", s);
    b.f("for (int j = 0; j < PP; ++j) na[j] = -cf[MT + j];");
    // A fused chain rounds about eps sum |a| |y| per step against eps |y| for
    // a compensated sum; below sum |a| = 8 that stays near the serial
    // filter's own error and the plain chain is kept for its speed.
    b.f("$ sa = ($)0;", s, s);
    b.f("for (int j = 0; j < PP; ++j) sa += fabs(na[j]);");
    b.f("int comp = sa > ($)8;", s);
    // No feedback (every a zero, p = 0 included): each output is its taps'
    // sum alone, so that a NaN or infinity reaches only the outputs whose taps
    // read it (a scan would carry it through the zero powers to the row's end).
    b.f("int fir = 1;");
    b.f("for (int j = 0; j < PP; ++j) fir = fir && na[j] == ($)0;", s);
    b.f("if (fir) {");
    b.f("for (I64 n = tid; n < T; n += NTH) {");
    input_sum(b, s);
    b.f("y[xb + n] = f;");
    b.f("}");
    b.f("return;");
    b.f("}");
    // The serial route, for filters the scan cannot keep accurate (as
    // "tonvik_lfilter_route" found): thread 0 runs the whole row, its state
    // kept as two floats (st, sl) and each output summed two-float from the
    // inputs and that state, so that only the stored output is rounded to
    // float32. The float32 rounding of the input sum alone, amplified by
    // what the poles amplify, left high-pass rows 3 to 7 times further from
    // the float64 filter than _cpu's.
    b.f("if (rt[0] != ($)0) {", s);
    b.f("if (tid == 0) {");
    b.f("$ st[PP], sl[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) { st[k] = hzi ? zy[row * PP + k] : ($)0; sl[k] = ($)0; }", s, s);
    b.f("for (I64 n = 0; n < T; ++n) {");
    b.f("$ yn = ($)0, e = ($)0;", s, s, s);
    b.f("for (int m = MT - 1; m >= 0; --m) {");
    b.f("I64 ix = n - m;");
    b.f("if (ix < 0 && !(hzi && MT - 1 + ix >= 0)) continue;");
    b.f("$ xv = ix >= 0 ? x[xb + ix] : xh[xhb + MT - 1 + ix];", s);
    two_float_madd(b, s, "yn", "e", "cf[m]", "xv", "");
    b.f("}");
    b.f("for (int j = PP - 1; j >= 0; --j)");
    two_float_madd(b, s, "yn", "e", "na[j]", "st[j]", " + na[j] * sl[j]");
    b.f("$ hi = yn + e;", s);
    b.f("$ lo = e - (hi - yn);", s);
    b.f("y[xb + n] = hi;");
    b.f("for (int k = PP - 1; k > 0; --k) { st[k] = st[k - 1]; sl[k] = sl[k - 1]; }");
    b.f("st[0] = hi;");
    b.f("sl[0] = lo;");
    b.f("}");
    b.f("}");
    b.f("return;");
    b.f("}");
    // The scan's float32 powers and products leave an error of about eps g^2
    // in the states, g being the infinity norm of A^NSEQ (the growth between
    // neighbouring chunks): beside the recursion's own error that is nothing
    // up to g = 4 and dominates soon after. So the scan is corrected in
    // rounds: each chunk is run again from its scanned incoming state, and
    // the gap to its scanned end state is scanned like a local pass and added
    // to a low part kept beside the state. Each round multiplies the error by
    // about the same factor again; the round counts are measured ones, and
    // past g = 8192 (eps g^2 near 1) even three fall short.
    // The rounds keep the serial filter's accuracy while no power of the
    // block has a row sum above TFG (crowded poles pass it at lower g, their
    // powers growing on after A^16). Past it the orders with room for them
    // (TF) scan in two floats instead, with powers stepped to two-float
    // precision; top is the last level with a row sum above 1.
    b.f("$ g = ($)0, gm = ($)0;", s, s, s);
    b.f("int top = -1;");
    b.f("for (int r = 0; r < 8 * PP; ++r) {");
    b.f("$ rs = ($)0;", s, s);
    b.f("for (int q = 0; q < PP; ++q) rs += fabs(cf[LEV0 + r * PP + q]);");
    b.f("if (r < PP) g = rs > g ? rs : g;");
    b.f("gm = rs > gm ? rs : gm;");
    b.f("if (rs > ($)1) top = r / PP;", s);
    b.f("}");
    b.f("int tf = TF && gm > ($)TFG;", s);
    b.f("int rounds = tf || g <= ($)4 ? 0 : (g <= ($)2048 ? 1 : (g <= ($)8192 ? 2 : 3));", s, s, s);
    b.f("int low = tf || rounds > 0;");
    b.f("if (tf) {");
    power_lows(b, s, bar);
    b.f("}");
    // The carry between tiles, with its low part.
    b.f("$ c[PP], cl[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) { c[k] = hzi ? zy[(I64)$ * PP + k] : ($)0; cl[k] = ($)0; }", "row", s, s);
    b.f("for (I64 base = 0; base < T; base += NTH * NSEQ) {");
    b.f("I64 off = base + (I64)tid * NSEQ;");
    b.f("$ fq[NSEQ], st[PP], sl[PP], hi[PP], lo[PP];", s);
    // The local pass runs all NSEQ steps, with zero input past T, so that
    // every chunk joins its neighbour through the same A^NSEQ.
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("st[k] = (tid == 0) ? c[k] : ($)0;", s);
    b.f("sl[k] = (tid == 0) ? cl[k] : ($)0;", s);
    b.f("}");
    b.f("for (int i = 0; i < NSEQ; ++i) {");
    b.f("I64 n = off + i;");
    input_sum(b, s);
    b.f("fq[i] = f;");
    feedback_step(b, s, false);
    b.f("}");
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("sv[k * NTH + tid] = st[k];");
    b.f("if (tf) svl[k * NTH + tid] = ($)0;", s);
    b.f("}");
    b.f("$", bar);
    b.f("if (tf) {");
    scan(b, s, bar, true);
    b.f("} else {");
    scan(b, s, bar, false);
    b.f("}");
    b.f("$ dprev = ($)3.0e38, lp[PP];", s, s);
    b.f("for (int k = 0; k < PP; ++k) { hi[k] = sv[k * NTH + tid]; lo[k] = lp[k] = ($)0; }", s);
    b.f("for (int round = 0; round < rounds; ++round) {");
    incoming(b, s, bar, false);
    b.f("for (int i = 0; i < NSEQ; ++i)");
    feedback_step(b, s, false);
    // st = the chunk's end state run from its scanned incoming state, minus
    // its scanned end state (near equal: the difference loses nothing); dm =
    // the largest over the group, written once every neighbour has read lo.
    b.f("$ dm = ($)0;", s, s);
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("st[k] = (st[k] - hi[k]) + ((k >= NSEQ ? sl[k - NSEQ] : ($)0) - lo[k]);", s);
    b.f("dm = fabs(st[k]) > dm ? fabs(st[k]) : dm;");
    b.f("}");
    b.f("$", bar);
    b.f("sv[tid] = dm;");
    b.f("$", bar);
    b.f("for (int t = 0; t < NTH; ++t) dm = sv[t] > dm ? sv[t] : dm;");
    b.f("$", bar);
    // A gap that no longer shrinks means the rounds diverge (g past their
    // reach): the last correction is taken back and the rounds end.
    b.f("if (!(dm < dprev)) {");
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("lo[k] = lp[k];");
    b.f("sv[k * NTH + tid] = hi[k];");
    b.f("}");
    b.f("$", bar);
    b.f("break;");
    b.f("}");
    b.f("dprev = dm;");
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("lp[k] = lo[k];");
    b.f("sv[k * NTH + tid] = st[k];");
    b.f("}");
    b.f("$", bar);
    scan(b, s, bar, false);
    b.f("for (int k = 0; k < PP; ++k) {");
    b.f("lo[k] += sv[k * NTH + tid];");
    b.f("sv[k * NTH + tid] = hi[k];");
    b.f("}");
    b.f("$", bar);
    b.f("}");
    incoming(b, s, bar, true);
    b.f("for (int i = 0; i < NSEQ; ++i) {");
    b.f("I64 n = off + i;");
    b.f("if (n >= T) break;");
    feedback_step(b, s, true);
    b.f("}");
    b.f("$", bar);
    b.f("}");
    const std::string defs = defines(p, m1) + "\n#define NSEQ " + std::to_string(per_thread) + "\n#define NTH " +
                             std::to_string(threads) + "\n#define LEV0 (MT + PP)\n#define TF " +
                             (metal::lfilter_two_float(p) ? "1" : "0") + "\n#define TFG " +
                             std::to_string(metal::lfilter_float_scan_max) + "\n";
    return be.headers(dt) + emit_dialect_defs(be) + defs + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

namespace {

constexpr codegen::Dtype f32{1};

const codegen::MetalBackend& backend() {
    static const codegen::MetalBackend be;
    return be;
}

std::string key_of(const char* prefix, int p, int m1) {
    return prefix + std::to_string(p) + "_" + std::to_string(m1);
}

MTL::ComputePipelineState* pack_pipeline(int p, int m1) {
    return cached_pipeline(key_of("mlfilter_pack_", p, m1),
                           [=] { return codegen::emit_lfilter_pack(p, m1, f32, backend()); }, "tonvik_lfilter_pack");
}

}  // namespace

void lfilter_pack_encode(BufView b, BufView a, BufView cf, int p, int m1, bool torch) {
    MTL::ComputePipelineState* pso = pack_pipeline(p, m1);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pso);
        enc->setBuffer(b.buffer, b.offset, 0);
        enc->setBuffer(a.buffer, a.offset, 1);
        enc->setBuffer(cf.buffer, cf.offset, 2);
        enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(p, 1, 1));
        enc->endEncoding();
    });
}

namespace {

// The pack and route pipelines: one kernel for every order up to 32 (its
// columns' arrays hold 32); past it (devices with more threadgroup memory)
// the pack of the order.
struct Prepare {
    MTL::ComputePipelineState* pack;
    MTL::ComputePipelineState* route;
    bool shared_pack;
};

Prepare prepare_pipelines(int p, int m1) {
    const bool shared_pack = p <= 32;
    MTL::ComputePipelineState* pack =
        shared_pack ? cached_pipeline("mlfilter_repack", [] { return codegen::emit_lfilter_repack(f32, backend()); },
                                      "tonvik_lfilter_repack")
                    : pack_pipeline(p, m1);
    MTL::ComputePipelineState* route =
        cached_pipeline("mlfilter_route", [] { return codegen::emit_lfilter_route(f32, backend()); },
                        "tonvik_lfilter_route");
    return {pack, route, shared_pack};
}

uint64_t block_bytes(int p, int m1) { return (uint64_t(m1) + p + 8 * uint64_t(p) * p) * 4; }

// The filter runs with powers stepped again from the block's own float32
// a, as the pack kernel steps them: a block built from float64 taps holds
// the powers of another filter (a row of G = 512 came out 15x further from
// the float64 filter, crowded ones off by the row's size). So b and a of cf
// go to own with the powers stepped, and the route kernel reads own into rt.
void encode_prepare(MTL::ComputeCommandEncoder* enc, const Prepare& pre, BufView cf, LfilterBlock out, int p,
                    int m1) {
    enc->setComputePipelineState(pre.pack);
    enc->setBuffer(cf.buffer, cf.offset, 0);
    enc->setBuffer(cf.buffer, cf.offset + uint64_t(m1) * 4, 1);
    enc->setBuffer(out.block, 0, 2);
    if (pre.shared_pack) {
        enc->setBytes(&p, sizeof p, 3);
        enc->setBytes(&m1, sizeof m1, 4);
    }
    enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(p, 1, 1));
    enc->setComputePipelineState(pre.route);
    enc->setBuffer(out.block, 0, 0);
    enc->setBuffer(out.route, 0, 1);
    enc->setBytes(&p, sizeof p, 2);
    enc->setBytes(&m1, sizeof m1, 3);
    enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
}

MTL::ComputePipelineState* filter_pipeline(int p, int m1) {
    return cached_pipeline(key_of("mlfilter2_", p, m1),
                           [=] { return codegen::emit_lfilter(p, m1, f32, backend(), 256, 16); }, "tonvik_lfilter");
}

// The route of every row of at most lfilter_serial_row_max samples: the
// serial one (owned by the module, never written).
MTL::Buffer* serial_route() {
    static MTL::Buffer* b = [] {
        const float one[4] = {1.0f, 0.0f, 0.0f, 0.0f};
        return shared_buffer(one, sizeof one);
    }();
    return b;
}

// Never read without history; the slots only need a buffer.
void encode_filter(MTL::ComputeCommandEncoder* enc, MTL::ComputePipelineState* pso, BufView x, BufView y,
                   LfilterBlock blk, int64_t rows, int64_t T, int p, MTL::Buffer* xh, MTL::Buffer* zy) {
    const int hzi = xh != nullptr ? 1 : 0;
    enc->setComputePipelineState(pso);
    enc->setBuffer(x.buffer, x.offset, 0);
    enc->setBuffer(y.buffer, y.offset, 1);
    enc->setBuffer(blk.block, 0, 2);
    enc->setBuffer(xh ? xh : blk.block, 0, 3);
    enc->setBuffer(zy ? zy : blk.block, 0, 4);
    enc->setBytes(&T, sizeof T, 5);
    enc->setBytes(&hzi, sizeof hzi, 6);
    enc->setBuffer(T <= lfilter_serial_row_max ? serial_route() : blk.route, 0, 7);
    const uint64_t tg = lfilter_tg_bytes(p);
    if (tg != 0) enc->setThreadgroupMemoryLength(tg, 0);
    enc->dispatchThreadgroups(MTL::Size(rows, 1, 1), MTL::Size(256, 1, 1));
}

// A rebuilt block and its route, filed by the values they were made from
// (b then a, float32 bits), compared on every hit.
struct BlockEntry {
    static constexpr size_t kMaxEntries = 64, kMaxBytes = size_t(64) << 20, kKeep = 4;
    static constexpr bool kFreesTables = false;
    int p, m1;
    std::vector<float> taps;
    LfilterBlock blk;
    BlockEntry(int p_, int m1_, std::vector<float> t, LfilterBlock b) : p(p_), m1(m1_), taps(std::move(t)), blk(b) {}
    BlockEntry(const BlockEntry&) = delete;
    BlockEntry& operator=(const BlockEntry&) = delete;
    ~BlockEntry() {
        blk.block->release();
        blk.route->release();
    }
};

}  // namespace

LfilterBlock lfilter_block(PoolBuffers& scratch, const std::vector<float>& taps, int p, int m1,
                           const std::function<void()>& check) {
    const uint64_t len = uint64_t(taps.size()) * 4;
    const uint64_t key =
        narrow_hash(hash_combine(hash_combine(table_hash(taps.data(), len), uint64_t(p)), uint64_t(m1)));
    LockedStore<BlockEntry>& c = module_store<BlockEntry>();
    const auto same = [&](const BlockEntry& e) {
        return e.p == p && e.m1 == m1 && e.taps.size() == taps.size() &&
               (len == 0 || std::memcmp(e.taps.data(), taps.data(), len) == 0);
    };
    {
        std::lock_guard<std::mutex> lock(c.mu);
        if (const BlockEntry* e = c.store.find(key, same)) return e->blk;
    }
    check();
    const Prepare pre = prepare_pipelines(p, m1);
    MTL::Buffer* src = scratch.hold(shared_buffer(taps.data(), len));
    // Inside a batch the work runs only when the batch commits (or never, if
    // it is dropped): such a block serves this call alone.
    const bool filed = g_batch_cb == nullptr;
    PoolBuffers built;  // handed back unless the entry takes them
    const uint64_t bytes = block_bytes(p, m1);
    PoolBuffers& owner = filed ? built : scratch;
    const LfilterBlock blk{owner.hold(shared_buffer(nullptr, bytes)), owner.hold(shared_buffer(nullptr, 16))};
    submit(false, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        encode_prepare(enc, pre, BufView{src, 0}, blk, p, m1);
        enc->endEncoding();
    });
    if (!filed) return blk;
    auto e = std::make_unique<BlockEntry>(p, m1, taps, blk);
    built.held.clear();  // the entry owns them now
    std::lock_guard<std::mutex> lock(c.mu);
    return c.store.insert(key, std::move(e), sizeof(BlockEntry) + len + bytes + 16).blk;
}

void lfilter_encode(BufView x, BufView y, BufView cf, int64_t rows, int64_t T, int p, int m1, bool torch,
                    MTL::Buffer* xh, MTL::Buffer* zy) {
    if (rows == 0 || T == 0) return;
    const Prepare pre = prepare_pipelines(p, m1);
    PoolBuffers scratch;
    const LfilterBlock own{scratch.take(block_bytes(p, m1)), scratch.take(16)};
    MTL::ComputePipelineState* pso = filter_pipeline(p, m1);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        encode_prepare(enc, pre, cf, own, p, m1);
        encode_filter(enc, pso, x, y, own, rows, T, p, xh, zy);
        enc->endEncoding();
    });
}

void lfilter_encode(BufView x, BufView y, LfilterBlock blk, int64_t rows, int64_t T, int p, int m1, bool torch,
                    MTL::Buffer* xh, MTL::Buffer* zy) {
    if (rows == 0 || T == 0) return;
    MTL::ComputePipelineState* pso = filter_pipeline(p, m1);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        encode_filter(enc, pso, x, y, blk, rows, T, p, xh, zy);
        enc->endEncoding();
    });
}

}  // namespace tonvik::metal
