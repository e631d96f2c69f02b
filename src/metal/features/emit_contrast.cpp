// Spectral contrast of a plane, per (row, band) group: peak and valley are
// the means of the band's q largest and q smallest values. Narrow bands are
// sorted exactly; wide ones are searched through two 256-bin histograms,
// each mean within rng / 131072 (exact where the values at the threshold tie).
#include "metal/features/emit_contrast.h"

#include <array>

#include "metal/codegen/kernel.h"

namespace tonvik::codegen {

namespace {

// +inf: sorts behind the band's numbers and ties with its infinities, so the
// band's first nin sorted slots hold its own values.
constexpr const char* kFiller = "as_type<float>(0x7f800000u)";
// NaN for the adjoint's sort, which orders NaN above every number and ties by
// bin: the slots past the band sort behind its NaN too.
constexpr const char* kAdjFiller = "as_type<float>(0x7fc00000u)";

Kernel contrast_kernel(const char* name, const Backend& be, const std::string& M, const std::string& out,
                       const std::string& T, bool adjoint) {
    Kernel k;
    k.name = name;
    k.be = &be;
    k.in(M, "M");
    if (adjoint)
        k.in(out, "gy").out(out, "gM");
    else
        k.out(out, "out");
    k.in("int", "bt").in("int", "bq").scalar("I64", "n").scalar("int", "nbands").scalar(T, "amin");
    k.scalar("int", "linear");
    k.tg_type = "char";
    k.tg_name = "smem";
    return k;
}

std::string source(const Backend& be, Dtype dt, const Kernel& k, const Builder& b) {
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

// tid, band (group y), base (group x is the row) and the band's lo, nin, q.
void band_ids(Builder& b) {
    const Backend& be = *b.be;
    b.f("int tid = $;", be.tid_in_block());
    b.f("int band = $;", be.block_y());
    b.f("I64 base = (I64)$ * n;", be.block_x());
    b.f("int lo = bt[band], nin = bt[band + 1] - lo, q = bq[band];");
}

// r from pv and vv: linear, or decibels of the means raised to amin (a NaN
// amin gives NaN, as numpy's maximum does).
void contrast_value(Builder& b, const std::string& T, const std::string& indent) {
    b.f(indent + "$ r;", T);
    b.f(indent + "if (linear) { r = pv - vv; } else {");
    b.f(indent + "  if (pv < amin || amin != amin) pv = amin;");
    b.f(indent + "  if (vv < amin || amin != amin) vv = amin;");
    b.f(indent + "  r = ($)$ * ($ - $);", T, kDbFactor, b.be->logf_("pv"), b.be->logf_("vv"));
    b.f(indent + "}");
}

// The slope of the contrast with respect to each mean: gp for the peak, gv
// for the valley; a mean below amin was floored and passes nothing, nor does
// a NaN mean.
// Names: {gp, gv, pv, vv}.
void mean_slopes(Builder& b, const std::string& in, const std::string& T, const std::array<const char*, 4>& v,
                 const std::string& zero, const std::string& K) {
    b.f(in + "if (linear) { $ = g; $ = -g; } else {", v[0], v[1]);
    b.f(in + "  $ = $ >= ($)amin ? $ * g / $ : $;", v[0], v[2], T, K, v[2], zero);
    b.f(in + "  $ = $ >= ($)amin ? -$ * g / $ : $;", v[1], v[3], T, K, v[3], zero);
    b.f(in + "}");
}

// A value's distance from the band's low end (side 0) or high end (side 1),
// scaled: w = (v pre - lo_s) post, pre and post powers of two that put the
// scaled range in [1, 2). So no sum of distances overflows, nor a range past
// the float maximum (pre halves both ends far enough first), and a tiny
// range keeps its precision.
void emit_distance(Builder& b, const std::string& indent, const std::string& w, const std::string& v,
                   const std::string& side) {
    b.f(indent + "float $ = ($ == 0 ? $ * pre - lo_s : hi_s - $ * pre) * post;", w, side, v, v);
}

// The histogram key of a scaled distance w, in [0, 65536): the coarse bin is
// key >> 8, the fine bin key & 255. Every pass takes a value's key from these
// same lines, so the counts, the sums and the gradient's shares see each
// value in the same bin; key grows with w, so the values below a key are the
// nearest the end. The clamps compare in float, as converting a huge value
// to int is undefined.
void emit_key(Builder& b, const std::string& indent, const std::string& key, const std::string& w) {
    b.f(indent + "float $x = $ * inv;", key, w);
    b.f(indent + "int $ = $x > 0.0f ? ($x < 65535.0f ? (int)$x : 65535) : 0;", key, key, key, key);
}

void min_max_tree(Builder& b, const char* cmp) {
    b.f("for (int s2 = 128; s2 > 0; s2 >>= 1) {");
    b.f("  if (tid < s2 && red[tid + s2] $ red[tid]) red[tid] = red[tid + s2];", cmp);
    b.barrier();
    b.f("}");
}

void sum_tree(Builder& b) {
    b.f("for (int s2 = 128; s2 > 0; s2 >>= 1) {");
    b.f("  if (tid < s2) red[tid] += red[tid + s2];");
    b.barrier();
    b.f("}");
}

// Four reductions at once over red's four 256-slot lanes: lane j by ops[j]
// ("<" for a minimum, ">" for a maximum); thread 0 then stores lane j's
// result in shf[at + j].
void lane_trees(Builder& b, const std::array<const char*, 4>& ops, int at) {
    b.barrier();
    b.f("for (int s2 = 128; s2 > 0; s2 >>= 1) {");
    b.f("  if (tid < s2) {");
    for (int j = 0; j < 4; ++j) {
        const std::string x = "red[" + std::to_string(256 * j) + " + tid]";
        const std::string y = "red[" + std::to_string(256 * j) + " + tid + s2]";
        b.f("    if ($ $ $) $ = $;", y, ops[j], x, x, y);
    }
    b.f("  }");
    b.barrier();
    b.f("}");
    b.f("if (tid == 0) for (int j = 0; j < 4; ++j) shf[$ + j] = red[256 * j];", at);
    b.barrier();
}

// h += u as the two-float sum (h, l): the addition's rounding kept in l.
void two_sum_add(Builder& b, const std::string& indent, const std::string& h, const std::string& l,
                 const std::string& u) {
    b.f(indent + "{ float t = $ + $, w = t - $; $ += ($ - (t - w)) + ($ - w); $ = t; }", h, u, h, l, h, u, h);
}

// Counts enter the float arithmetic exactly: a float holds every integer up
// to 2^24 only, and a band may hold more values than that.
//
// float h, l = c * x as the two-float h + l, for an int count c >= 0: c
// rounds to the float c_h, the rest c - c_h (under 128) is exact, and fma
// keeps each product's rounding. A product that is not finite stays the plain
// c * x.
void count_product(Builder& b, const std::string& in, const std::string& c, const std::string& x,
                   const std::string& h, const std::string& l) {
    b.f(in + "float $, $;", h, l);
    b.f(in + "{");
    b.f(in + "  float c_h = (float)($), c_l = (float)((I64)($) - (I64)c_h), c_p = c_h * ($);", c, c, x);
    b.f(in + "  if (!isfinite(c_p)) { $ = c_p; $ = 0.0f; } else {", h, l);
    b.f(in + "    float c_e = fma(c_h, ($), -c_p), c_p2 = c_l * ($), c_e2 = fma(c_l, ($), -c_p2);", x, x, x);
    b.f(in + "    $ = c_p + c_p2;", h);
    b.f(in + "    float c_w = $ - c_p;", h);
    b.f(in + "    $ = ((c_p - ($ - c_w)) + (c_p2 - c_w)) + (c_e + c_e2);", l, h);
    b.f(in + "  }");
    b.f(in + "}");
}

// float h, l = (xh + xl) / c as a two-float, for an int count c >= 1: the
// quotient by the rounded count, corrected by its remainder against the exact
// count (xh - c h is exact: c h is within a rounding of xh). A quotient
// that is not finite stays the plain one.
void count_quotient(Builder& b, const std::string& in, const std::string& xh, const std::string& xl,
                    const std::string& c, const std::string& h, const std::string& l) {
    b.f(in + "float $, $;", h, l);
    b.f(in + "{");
    b.f(in + "  float q_c = (float)($);", c);
    b.f(in + "  $ = $ / q_c;", h, xh);
    count_product(b, in + "  ", c, h, "q_h", "q_l");
    b.f(in + "  $ = isfinite($) ? (((($ - q_h) - q_l) + $) / q_c) : 0.0f;", l, h, xh, xl);
    b.f(in + "}");
}

// float h, l = (ah + al) + (bh + bl) as a two-float, renormalised (l within
// a rounding of h: the highs may cancel, leaving the lows the larger); a sum
// that is not finite stays the plain ah + bh.
void two_float_add(Builder& b, const std::string& in, const std::string& ah, const std::string& al,
                   const std::string& bh, const std::string& bl, const std::string& h, const std::string& l) {
    b.f(in + "float $ = $ + $, $ = 0.0f;", h, ah, bh, l);
    b.f(in + "if (isfinite($)) {", h);
    b.f(in + "  float a_w = $ - $, a_l = (($ - ($ - a_w)) + ($ - a_w)) + ($ + $), a_s = $ + a_l;", h, ah, ah, h, bh,
        al, bl, h);
    b.f(in + "  $ = a_l - (a_s - $);", l, h);
    b.f(in + "  $ = a_s;", h);
    b.f(in + "}");
}

// Four two-float sums at once: lane j of red (256 slots each) holds sum j's
// high parts, lane j + 4 its low parts; thread 0 then stores sum j's high
// part in shf[at + j] and its low part in shf[at + 4 + j].
void two_float_trees(Builder& b, int at) {
    b.barrier();
    b.f("for (int s2 = 128; s2 > 0; s2 >>= 1) {");
    b.f("  if (tid < s2) {");
    b.f("    for (int j = 0; j < 4; ++j) {");
    b.f("      int x = 256 * j + tid;");
    b.f("      red[1024 + x] += red[1024 + x + s2];");
    two_sum_add(b, "      ", "red[x]", "red[1024 + x]", "red[x + s2]");
    b.f("    }");
    b.f("  }");
    b.barrier();
    b.f("}");
    b.f("if (tid == 0) for (int j = 0; j < 4; ++j) { shf[$ + j] = red[256 * j]; shf[$ + j] = red[1024 + 256 * j]; }",
        at, at + 4);
    b.barrier();
}

// The selection of the histogram kernels up to the two means: views, ids, and
// the band's values that are not finite set aside: their counts nneg (-inf),
// npos (+inf) and nnan, and nfin, and, for the forward, a NaN of the band or 0
// in shf[2]. A sort puts -inf first, then the finite values, +inf, NaN: of its
// q smallest, qs[0] are finite, of its q largest qs[1]. The range of the
// finite values (mn, mx, rng) and the selection of qs[side] among them
// follow: the flat-band branch written by flat, then per side, in scaled distance u
// from the band's end, the threshold key thr of the qs-th smallest u, the
// count cnt of values below it and the count tie of values at it. The values
// at the threshold key fill the places left between what they must and what
// they can add: all of them equal (ties, zeros) or all taken, exactly; else
// within half their spread, under half a fine bin, rng / 131072. The sums
// are two-float and the counts enter them exactly, so their rounding is that
// of the means, however many values a bin holds. Ends with every thread
// holding the means of the finite values of each side, vvf and pvf (finite
// values only: a side holding an infinity takes it in its caller).
template <class Flat>
void histogram_selection(Builder& b, bool adjoint, Flat flat) {
    const Backend& be = *b.be;
    b.f("TG float* red = (TG float*)smem;");
    b.f("TG int* hist = (TG int*)(smem + 2048 * 4);");
    b.f("TG float* shf = (TG float*)(smem + 2304 * 4);");
    b.f("TG int* shi = (TG int*)(smem + 2324 * 4);");
    band_ids(b);
    b.f("if (nin <= $) return;", adjoint ? kContrastAdjointSortBins : kContrastSortBins);
    if (adjoint) b.f("float g = (float)gy[(I64)$ * nbands + band];", be.block_x());
    const std::string load = "  float v = (float)M[base + lo + i]; if (!isfinite(v)) continue;";
    b.f("float mn = 3.0e38f, mx = -3.0e38f, nv = 0.0f;");
    b.f("if (tid == 0) { shi[6] = 0; shi[7] = 0; shi[8] = 0; }");
    b.barrier();
    b.f("int cneg = 0, cpos = 0, cnan = 0;");
    b.f("for (int i = tid; i < nin; i += 256) {");
    b.f("  float v = (float)M[base + lo + i];");
    b.f("  if (!isfinite(v)) { if (v != v) { nv = v; ++cnan; } else if (v > 0.0f) ++cpos; else ++cneg; continue; }");
    b.f("  if (v < mn) mn = v; if (v > mx) mx = v;");
    b.f("}");
    b.f("$", be.atomic_add_int("shi[6]", "cneg"));
    b.f("$", be.atomic_add_int("shi[7]", "cpos"));
    b.f("$", be.atomic_add_int("shi[8]", "cnan"));
    if (!adjoint) {
        // NaN survives the sums.
        b.f("red[tid] = nv;");
        b.barrier();
        sum_tree(b);
        b.f("if (tid == 0) shf[2] = red[0];");
        b.barrier();
    }
    b.f("red[tid] = mn;");
    b.barrier();
    min_max_tree(b, "<");
    b.f("if (tid == 0) shf[0] = red[0];");
    b.barrier();
    b.f("red[tid] = mx;");
    b.barrier();
    min_max_tree(b, ">");
    b.f("if (tid == 0) shf[1] = red[0];");
    b.barrier();
    b.f("mn = shf[0]; mx = shf[1];");
    b.f("int nneg = shi[6], npos = shi[7], nnan = shi[8], nfin = nin - nneg - npos - nnan;");
    b.f("int qs[2] = {clamp(q - nneg, 0, nfin), clamp(q - npos - nnan, 0, nfin)};");
    b.f("float rng = mx - mn;");
    b.f("if (rng <= 0.0f) {");
    flat();
    b.f("  return;");
    b.f("}");
    // rng may be +inf here (finite ends further apart than the float maximum).
    b.f("float pre = rng < 1.0e-30f ? 18446744073709551616.0f : rng > 1.0e30f ? 5.42101086e-20f : 1.0f;");
    b.f("float lo_s = mn * pre, hi_s = mx * pre, r1 = hi_s - lo_s;");
    b.f("uint e1 = (as_type<uint>(r1) >> 23) & 255u;");
    b.f("float post = as_type<float>((254u - e1) << 23), ipost = as_type<float>(e1 << 23);");
    b.f("float inv = 65536.0f / (r1 * post);");
    b.f("int thr[2], cnt[2], tie[2];");
    b.f("for (int side = 0; side < 2; ++side) {");
    b.f("  hist[tid] = 0;");
    b.barrier();
    b.f("  for (int i = tid; i < nin; i += 256) {");
    b.f("  " + load);
    emit_distance(b, "    ", "u", "v", "side");
    emit_key(b, "    ", "key", "u");
    b.f("    $", be.atomic_add_int("hist[key >> 8]", "1"));
    b.f("  }");
    b.barrier();
    b.f("  if (tid == 0) {");
    b.f("    int c = 0, bb = 0;");
    b.f("    for (; bb < 255; ++bb) { if (c + hist[bb] > qs[side] - 1) break; c += hist[bb]; }");
    b.f("    shi[0] = bb; shi[1] = c;");
    b.f("  }");
    b.barrier();
    b.f("  int bb = shi[0], cb = shi[1];");
    b.f("  hist[tid] = 0;");
    b.barrier();
    b.f("  for (int i = tid; i < nin; i += 256) {");
    b.f("  " + load);
    emit_distance(b, "    ", "u", "v", "side");
    emit_key(b, "    ", "key", "u");
    b.f("    if ((key >> 8) == bb) $", be.atomic_add_int("hist[key & 255]", "1"));
    b.f("  }");
    b.barrier();
    // The coarse bin holds the qs-th value, so the fine search stops inside
    // it (at fine bin 0 when qs is 0: nothing below, nothing to fill).
    b.f("  if (tid == 0) {");
    b.f("    int c = cb, fb = 0;");
    b.f("    for (; fb < 255; ++fb) { if (c + hist[fb] > qs[side] - 1) break; c += hist[fb]; }");
    b.f("    shi[2] = bb * 256 + fb;   // selection threshold (key)");
    b.f("    shi[3] = c;               // count strictly below it");
    b.f("    shi[4] = hist[fb];        // count at it");
    b.f("  }");
    b.barrier();
    b.f("  thr[side] = shi[2]; cnt[side] = shi[3]; tie[side] = shi[4];");
    b.barrier();
    b.f("}");
    // Per side, in u: the sum below the threshold, and the sum, least and
    // greatest of the values at it; the sums in two floats (sums 0, 1 below,
    // 2, 3 at the thresholds).
    b.f("float sh[4] = {0.0f, 0.0f, 0.0f, 0.0f}, sl[4] = {0.0f, 0.0f, 0.0f, 0.0f};");
    b.f("float ta[2] = {3.0e38f, 3.0e38f}, tb[2] = {0.0f, 0.0f};");
    b.f("for (int i = tid; i < nin; i += 256) {");
    b.f(load);
    b.f("  for (int side = 0; side < 2; ++side) {");
    emit_distance(b, "    ", "u", "v", "side");
    emit_key(b, "    ", "key", "u");
    b.f("    int j = key < thr[side] ? side : key == thr[side] ? 2 + side : -1;");
    b.f("    if (j < 0) continue;");
    two_sum_add(b, "    ", "sh[j]", "sl[j]", "u");
    b.f("    if (j > 1) { ta[side] = min(ta[side], u); tb[side] = max(tb[side], u); }");
    b.f("  }");
    b.f("}");
    b.f("for (int j = 0; j < 4; ++j) { red[256 * j + tid] = sh[j]; red[1024 + 256 * j + tid] = sl[j]; }");
    two_float_trees(b, 3);
    b.f("red[tid] = ta[0]; red[256 + tid] = ta[1]; red[512 + tid] = tb[0]; red[768 + tid] = tb[1];");
    lane_trees(b, {"<", "<", ">", ">"}, 11);
    // The r = qs - cnt values taken of the tie at the threshold add between
    // max(r * least, sum - (tie - r) * greatest) and r * their mean. Where the
    // tie is large and r small, sum and (tie - r) * greatest nearly cancel:
    // the difference is taken in two floats, the product split exactly, so
    // that no rounding of the large sum or of a count survives in the small
    // fill.
    b.f("if (tid == 0) {");
    b.f("  for (int side = 0; side < 2; ++side) {");
    b.f("    int r = qs[side] - cnt[side], t = tie[side];");
    b.f("    float Sh = shf[5 + side], Sl = shf[9 + side], a = shf[11 + side], z = shf[13 + side];");
    b.f("    float fh = 0.0f, fl = 0.0f;");
    b.f("    if (r >= t) { fh = Sh; fl = Sl; }");
    b.f("    else if (r > 0) {");
    count_product(b, "      ", "r", "a", "ah", "al");
    b.f("      if (a == z) { fh = ah; fl = al; }");
    b.f("      else {");
    count_product(b, "        ", "t - r", "z", "ph", "pl");
    b.f("        float d = Sh - ph, w = d - Sh, de = (Sh - (d - w)) + (-ph - w);");
    count_quotient(b, "        ", "Sh", "Sl", "t", "mh", "ml");
    count_product(b, "        ", "r", "mh + ml", "rh", "rl");
    b.f("        fh = 0.5f * (max(ah + al, d + ((de - pl) + Sl)) + (rh + rl));");
    b.f("      }");
    b.f("    }");
    two_float_add(b, "    ", "shf[3 + side]", "shf[7 + side]", "fh", "fl", "xh", "xl");
    count_quotient(b, "    ", "xh", "xl", "q", "mh", "ml");
    b.f("    shf[15 + side] = mh + ml;");
    b.f("  }");
    b.f("}");
    b.barrier();
    // Back from the scaled form; sides that both take every finite value
    // hold the same values, and the same mean.
    b.f("float vvf = (lo_s + shf[15] * ipost) / pre;");
    b.f("float pvf = qs[0] == nfin && qs[1] == nfin ? vvf : (hi_s - shf[16] * ipost) / pre;");
}

}  // namespace

void emit_bitonic_sort(Builder& b, const std::string& T, const std::string& threads, const std::string& indent,
                       bool idx) {
    const std::string& in = indent;
    b.f(in + "for (int kk = 2; kk <= pad; kk <<= 1) {");
    b.f(in + "  for (int j = kk >> 1; j > 0; j >>= 1) {");
    b.f(in + "    for (int i = tid; i < pad; i += $) {", threads);
    b.f(in + "      int ix = i ^ j;");
    b.f(in + "      if (ix > i) {");
    b.f(in + "        $ a = vals[i], c = vals[ix];", T);
    if (idx) {
        b.f(in + "        int ia = idx[i], ic = idx[ix];");
        // NaN above every number, as a sort places it; ties by bin.
        b.f(in + "        bool after = c < a || (a != a && c == c), before = a < c || (c != c && a == a);");
        b.f(in + "        bool gtr = after || (!before && ia > ic);");
        b.f(in + "        bool sw = (i & kk) != 0 ? !gtr : gtr;");
        b.f(in + "        if (sw) { vals[i] = c; vals[ix] = a; idx[i] = ic; idx[ix] = ia; }");
    } else {
        b.f(in + "        bool sw = (i & kk) != 0 ? (a < c) : (a > c);");
        b.f(in + "        if (sw) { vals[i] = c; vals[ix] = a; }");
    }
    b.f(in + "      }");
    b.f(in + "    }");
    b.barrier();
    b.f(in + "  }");
    b.f(in + "}");
}

void emit_band_means(Builder& b, const std::string& T, const std::string& indent) {
    b.f(indent + "$ pv = ($)0, vv = ($)0;", T, T, T);
    b.f(indent + "for (int i = 0; i < q; ++i) vv += vals[i];");
    b.f(indent + "for (int i = nin - q; i < nin; ++i) pv += vals[i];");
    b.f(indent + "pv /= ($)q; vv /= ($)q;", T, T);
}

std::string emit_contrast(Dtype arithmetic, Dtype io, const Backend& be) {
    const std::string T = be.scalar(arithmetic), IO = be.scalar(io);
    const Kernel k = contrast_kernel("tonvik_contrast", be, IO, IO, T, false);
    Builder b(arithmetic, be);
    b.f("$ vals = ($)smem;", be.tg_ptr(T), be.tg_ptr(T));
    band_ids(b);
    b.f("if (nin > $) return;", kContrastSortBins);
    b.f("int pad = 1; while (pad < nin) pad <<= 1;");
    // A NaN of the band (or 0) after the sort's slots: the sort does not order
    // NaN, and a band with one has a NaN contrast.
    b.f("TG float* nanv = (TG float*)(smem + (I64)pad * sizeof($));", T);
    b.f("if (tid == 0) nanv[0] = 0.0f;");
    b.barrier();
    b.f("for (int i = tid; i < pad; i += 256) {");
    b.f("  $ v = i < nin ? ($)M[base + lo + i] : $;", T, T, kFiller);
    b.f("  if (v != v) nanv[0] = (float)v;");
    b.f("  vals[i] = v;");
    b.f("}");
    b.barrier();
    // Equal values need no further order: they add the same to either sum.
    emit_bitonic_sort(b, T, "256", "", false);
    b.f("if (tid == 0) {");
    emit_band_means(b, T, "  ");
    contrast_value(b, T, "  ");
    b.f("  r += ($)nanv[0];", T);
    b.f("  out[(I64)$ * nbands + band] = $;", be.block_x(), be.pack_real(io, "r"));
    b.f("}");
    return source(be, arithmetic, k, b);
}

std::string emit_contrast_global(Dtype arithmetic, Dtype io, const Backend& be) {
    const std::string T = be.scalar(arithmetic), IO = be.scalar(io);
    const Kernel k = contrast_kernel("tonvik_contrastg", be, IO, IO, T, false);
    Builder b(arithmetic, be);
    // The means of the finite values of each side, vvf and pvf, with the
    // band's infinities added where a sort puts them among the q of a side
    // (-inf and +inf both there: NaN, as their sum).
    const auto finish = [&](const std::string& in) {
        b.f(in + "const float inf = $;", kFiller);
        b.f(in + "float vlo = vvf + (nneg > 0 ? -inf : 0.0f) + (q > nneg + nfin ? inf : 0.0f);");
        b.f(in + "float phi = pvf + (npos > 0 ? inf : 0.0f) + (q > npos + nfin ? -inf : 0.0f);");
        b.f(in + "$ vv = ($)vlo, pv = ($)phi;", T, T, T);
        contrast_value(b, T, in);
        b.f(in + "r += ($)shf[2];", T);
        b.f(in + "out[(I64)$ * nbands + band] = $;", be.block_x(), be.pack_real(io, "r"));
    };
    histogram_selection(b, false, [&] {
        // Finite values all equal (or none): the means of a side's finite part are that value.
        b.f("  if (tid == 0) {");
        b.f("    float vvf = nfin > 0 ? mn : 0.0f, pvf = vvf;");
        finish("    ");
        b.f("  }");
    });
    b.f("if (tid == 0) {");
    finish("  ");
    b.f("}");
    return source(be, arithmetic, k, b);
}

std::string emit_contrast_adjoint(Dtype arithmetic, const Backend& be) {
    const std::string T = be.scalar(arithmetic);
    const Kernel k = contrast_kernel("tonvik_contrast_adj", be, T, T, T, true);
    Builder b(arithmetic, be);
    b.f("$ vals = ($)smem;", be.tg_ptr(T), be.tg_ptr(T));
    band_ids(b);
    b.f("if (nin > $) return;", kContrastAdjointSortBins);
    b.f("int pad = 1; while (pad < nin) pad <<= 1;");
    b.f("$ idx = ($)(smem + (I64)pad * sizeof($));", be.tg_ptr("int"), be.tg_ptr("int"), T);
    b.f("for (int i = tid; i < pad; i += 256) { vals[i] = i < nin ? ($)M[base + lo + i] : $; idx[i] = i; }", T,
        kAdjFiller);
    b.barrier();
    // Ties go by bin position, so that the same bins are picked every time.
    emit_bitonic_sort(b, T, "256", "", true);
    b.f("if (tid == 0) {");
    emit_band_means(b, T, "  ");
    b.f("  $ g = ($)gy[(I64)$ * nbands + band];", T, T, be.block_x());
    b.f("  $ gp, gv;", T);
    mean_slopes(b, "  ", T, {"gp", "gv", "pv", "vv"}, "(" + T + ")0", "(" + T + ")" + Builder::fmt(kDbFactor));
    b.f("  for (int i = 0; i < q; ++i) gM[base + lo + idx[i]] += gv / ($)q;", T);
    b.f("  for (int i = nin - q; i < nin; ++i) gM[base + lo + idx[i]] += gp / ($)q;", T);
    b.f("}");
    return source(be, arithmetic, k, b);
}

std::string emit_contrast_global_adj(Dtype arithmetic, Dtype io, const Backend& be) {
    const std::string IO = be.scalar(io);
    const Kernel k = contrast_kernel("tonvik_contrastg_adj", be, IO, IO, be.scalar(arithmetic), true);
    Builder b(arithmetic, be);
    const std::string K = "(float)" + Builder::fmt(kDbFactor);
    // A side holding a value that is not finite has a mean of +-inf or NaN:
    // no dB slope. Those values take their places by bin, as the sort ties
    // them: the valley's the lowest bins of each kind, the peak's the highest.
    const auto not_finite = [&](const std::string& in, const std::string& gv, const std::string& gp) {
        b.f(in + "if (!linear && qs[0] < q) $ = 0.0f;", gv);
        b.f(in + "if (!linear && qs[1] < q) $ = 0.0f;", gp);
        b.f(in + "if (tid == 0 && nfin < nin) {");
        b.f(in + "  int seen[3] = {0, 0, 0}, all[3] = {nneg, npos, nnan};");
        b.f(in + "  int lows[3] = {min(q, nneg), clamp(q - nneg - nfin, 0, npos),");
        b.f(in + "                 clamp(q - nneg - nfin - npos, 0, nnan)};");
        b.f(in + "  int highs[3] = {clamp(q - nnan - npos - nfin, 0, nneg), clamp(q - nnan, 0, npos), min(q, nnan)};");
        b.f(in + "  for (int i = 0; i < nin; ++i) {");
        b.f(in + "    float v = (float)M[base + lo + i];");
        b.f(in + "    if (isfinite(v)) continue;");
        b.f(in + "    int c = v != v ? 2 : v > 0.0f ? 1 : 0, s = seen[c]++;");
        b.f(in + "    float acc = (s < lows[c] ? $ : 0.0f) + (s >= all[c] - highs[c] ? $ : 0.0f);", gv, gp);
        b.f(in + "    if (acc == 0.0f) continue;");
        count_quotient(b, in + "    ", "acc", "0.0f", "q", "nf_h", "nf_l");
        b.f(in + "    gM[base + lo + i] += ($)(nf_h + nf_l);", IO);
        b.f(in + "  }");
        b.f(in + "}");
    };
    histogram_selection(b, true, [&] {
        // Equal finite values share what each side takes of them: pv0 = vv0,
        // so the two slopes cancel where both take q.
        b.f("  float pv0 = mn, vv0 = mn, gp0, gv0;");
        mean_slopes(b, "  ", "float", {"gp0", "gv0", "pv0", "vv0"}, "0.0f", K);
        not_finite("  ", "gv0", "gp0");
        // Each finite value: (gp0 qs[1] + gv0 qs[0]) / (nfin q), where the
        // two products nearly cancel when the sides take nearly as many.
        count_product(b, "  ", "qs[1]", "gp0", "f1_h", "f1_l");
        count_product(b, "  ", "qs[0]", "gv0", "f0_h", "f0_l");
        two_float_add(b, "  ", "f1_h", "f1_l", "f0_h", "f0_l", "fs_h", "fs_l");
        count_quotient(b, "  ", "fs_h", "fs_l", "q", "fq_h", "fq_l");
        count_quotient(b, "  ", "fq_h", "fq_l", "nfin", "fn_h", "fn_l");
        b.f("  float share = fn_h + fn_l;");
        b.f("  for (int i = tid; i < nin; i += 256) {");
        b.f("    float v = (float)M[base + lo + i]; if (!isfinite(v)) continue;");
        b.f("    gM[base + lo + i] += ($)share;", IO);
        b.f("  }");
    });
    b.f("float gp, gv;");
    mean_slopes(b, "", "float", {"gp", "gv", "pvf", "vvf"}, "0.0f", K);
    not_finite("", "gv", "gp");
    // Values below a threshold key take 1 / q of their side's slope (wv, wp);
    // those at it share what the qs[side] - cnt places take (rw0, rw1).
    count_quotient(b, "", "gv", "0.0f", "q", "wv_h", "wv_l");
    count_quotient(b, "", "gp", "0.0f", "q", "wp_h", "wp_l");
    b.f("float wv = wv_h + wv_l, wp = wp_h + wp_l;");
    for (const char* side : {"0", "1"}) {
        const std::string j = side, r = "r" + j;
        count_product(b, "", "qs[" + j + "] - cnt[" + j + "]", j == "0" ? "gv" : "gp", r + "_h", r + "_l");
        count_quotient(b, "", r + "_h", r + "_l", "q", r + "q_h", r + "q_l");
        count_quotient(b, "", r + "q_h", r + "q_l", "max(tie[" + j + "], 1)", r + "t_h", r + "t_l");
        b.f("float rw$ = $t_h + $t_l;", j, r, r);
    }
    b.f("for (int i = tid; i < nin; i += 256) {");
    b.f("  float v = (float)M[base + lo + i]; if (!isfinite(v)) continue;");
    emit_distance(b, "  ", "u0", "v", "0");
    emit_distance(b, "  ", "u1", "v", "1");
    emit_key(b, "  ", "k0", "u0");
    emit_key(b, "  ", "k1", "u1");
    b.f("  float acc = 0.0f;");
    b.f("  if (k0 < thr[0]) acc += wv; else if (k0 == thr[0]) acc += rw0;");
    b.f("  if (k1 < thr[1]) acc += wp; else if (k1 == thr[1]) acc += rw1;");
    b.f("  if (acc != 0.0f) gM[base + lo + i] += ($)acc;", IO);
    b.f("}");
    return source(be, arithmetic, k, b);
}

}  // namespace tonvik::codegen
