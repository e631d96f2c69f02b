/*
 * Generates the source text of the fused STFT kernel. emit_stft writes the defines and the
 * parameter list first. A Builder then collects the body: frame ids, each frame's sh work area, an
 * optional twiddle copy, and a power-of-two FFT core over sample pairs packed as complex values. A
 * recombination step follows, turning the half-length transform into real-spectrum bins or a fused
 * feature. Core 2 goes instead to emit_mixed_stft, which gives each frame its own threadgroup and
 * runs Stockham passes. The emitted body uses the macros written before it (PAD, refl, SHP, NB, F,
 * TPF, TWN), so the prelude text must come first.
 */
#include "metal/stft/emit_stft.h"

#include <cmath>
#include <stdexcept>

#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/radix.h"
#include "metal/fft/reg_stages.h"
#include "metal/fft/tg_stages.h"

namespace tonvik::codegen {

namespace {

// Ceiling log2: the smallest l with 2^l >= x. So 8 gives 3, 5 also gives 3, and 1 or anything
// below gives 0; the result is exact only for powers of two.
int log2_of(int x) {
    int l = 0;
    while ((1 << l) < x) ++l;
    return l;
}

// True when any of the three element types is Dtype 0. In that case the prelude asks the backend
// for the Dtype 0 headers instead of those of the arithmetic type.
bool any_half(const Spec& s) { return s.dtype == 0 || s.in_dtype == 0 || s.out_dtype == 0; }

// The parameters every "tonvik_stft" kernel shares: y, out, tw, win, [bt,
// bq], NFRAMES, SIG_LEN, [feature scalars], then sh_all.
Kernel stft_kernel(const Spec& s, const Backend& be) {
    const std::string T = be.scalar(s.dtype);
    Kernel k;
    k.name = "tonvik_stft";
    k.be = &be;
    k.in(be.scalar(s.in_dtype), "y");
    // Complex output mode writes one two-element vector per bin; every other mode writes one
    // scalar per bin.
    k.out(s.mode == OutMode::complex ? be.vec2(s.out_dtype) : be.scalar(s.out_dtype), "out");
    k.in("cplx", "tw").in(T, "win");
    // Feature 4 adds the band tables bt and bq, and any feature >= 0 adds four scalars, so the
    // parameter order changes with the feature and the host binding must follow it.
    if (s.feature == 4) k.in("int", "bt").in("int", "bq");
    k.scalar("int", "NFRAMES").scalar("int", "SIG_LEN");
    if (s.feature >= 0) k.scalar(T, "fstep").scalar(T, "pp").scalar(T, "amin").scalar(T, "roll");
    // The optional twiddle copy and every per-frame work area share this one threadgroup array.
    k.tg_type = "cplx";
    k.tg_name = "sh_all";
    return k;
}

}  // namespace

// refl maps a position in the padded frame stream to a signal index by mirroring without repeating
// the edge sample. With PAD 4 and SIG_LEN 10: pos 1 gives 3, pos 13 gives 9, and pos 14 gives
// 20-2+4-14 = 8.
std::string emit_refl_macro(int pad) {
    return "#define PAD " + std::to_string(pad) +
           "\n#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + SIG_LEN ? (2*SIG_LEN - 2 + PAD) - (pos) "
           ": (pos) - PAD))\n";
}

// Inserts one spare slot every 2^shift entries; with shift 4, index 16 maps to 17 and index 32
// maps to 34. A shift of 0 or less leaves indices unchanged.
std::string shp_pow2_def(int shift) {
    if (shift <= 0) return "#define SHP(i) (i)\n";
    return "#define SHP(i) ((i) + ((i)>>" + std::to_string(shift) + "))\n";
}

std::string emit_prelude(const Spec& s, const Backend& be) {
    const int L = log2_of(s.n_fft / 2);
    std::string out = be.headers(any_half(s) ? Dtype{0} : s.dtype) + emit_cplx_helpers(be, s.dtype);
    // A one-point sequence has no bits to reverse (and a shift by 32 is undefined).
    const std::string body = L > 0 ? be.bit_reverse("x") + " >> (32 - " + std::to_string(L) + ")" : "0u";
    // brev reverses all 32 bits and keeps the top L. With n_fft 16 (half 8, L 3), brev(1) is
    // 0x80000000 >> 29 = 4 and brev(3) is 6.
    out += be.func_qual() + be.u32() + " brev(" + be.u32() + " x){return " + body + ";}\n";
    return out + emit_refl_macro(s.pad);
}

void emit_fpb_frame_ids(Builder& b) {
    // With TPF 64, thread 130 of a group gets f_local 2 and tid 2, and works on frame block_x*F +
    // 2.
    b.f("int f_local = $ / TPF;", b.be->tid_in_block());
    b.f("int tid = $ % TPF;", b.be->tid_in_block());
    b.f("int frame = $ * F + f_local;", b.be->block_x());
    b.f("int batch = $;", b.be->block_y());
}

void emit_lut_stage(Builder& b, const Spec& s) {
    // Without wide twiddles nothing is emitted and twsh is never declared. With tw_device the
    // table is read in place from device memory.
    if (!s.wide_tw) return;
    if (s.tw_device) {
        b.f("const DEV cplx* twsh = tw;");
        return;
    }
    // The copy fills the first TWN entries of sh_all, which is why emit_stft offsets every frame
    // area by TWN. All threads of the group share the copy loop, strided by the group size.
    b.f("TG cplx* twsh = sh_all;");
    b.range("i", b.be->tid_in_block(), "TWN", b.be->block_dim(), [&](const std::string& i) {
        b.f("twsh[$] = tw[$];", i, i);
    });
}

std::string window_expr(const Spec& s, const Backend& be, const std::string& T, const std::string& j) {
    // Code 0 reads the host-supplied window table; the other codes are computed inline from j.
    if (s.win_code == 0) return "win[" + j + "]";
    // One sample: 1 for every name (as the window tables hold it), not the cosine sum at 0.
    if (s.win_code == 4 || s.n_fft == 1) return "(" + T + ")1";
    // The cosine is evaluated in double only for dtype 2; otherwise it is evaluated in float with
    // f-suffixed constants.
    const bool wide = s.dtype == 2;
    const std::string F = wide ? "double" : "float";
    const std::string sfx = wide ? "" : "f";
    const auto cosine = [&](double w) {
        return be.cos_(s.dtype, "(" + F + ")(" + Builder::fmt(w) + ")*(" + F + ")(" + j + ")");
    };
    // c1 is cos(2*pi*j/n_fft), the periodic form. Codes 1 and 2 give the Hann and Hamming sums;
    // any other code gives the three-term Blackman sum, with c2 at twice the frequency. Example:
    // Hann with n_fft 4 at j 2 gives 0.5 - 0.5*cos(pi) = 1.
    const std::string c1 = cosine(6.283185307179586 / s.n_fft);
    if (s.win_code == 1) return "(" + T + ")(0.5" + sfx + " - 0.5" + sfx + "*" + c1 + ")";
    if (s.win_code == 2) return "(" + T + ")(0.54" + sfx + " - 0.46" + sfx + "*" + c1 + ")";
    const std::string c2 = cosine(12.566370614359172 / s.n_fft);
    return "(" + T + ")(0.42" + sfx + " - 0.5" + sfx + "*" + c1 + " + 0.08" + sfx + "*" + c2 + ")";
}

std::string sample_cast(const Spec& s, const Backend& be) {
    return s.in_dtype == s.dtype ? std::string() : "(" + be.scalar(s.dtype) + ")";
}

void emit_load(Builder& b, const Spec& s) {
    const std::string T = b.be->scalar(s.dtype);
    const std::string cast = sample_cast(s, *b.be);
    // Each thread packs samples 2i and 2i+1 of the frame as the real and imaginary parts of one
    // complex value. This yields half complex points per frame.
    b.range("i", "tid", std::to_string(s.n_fft / 2), "TPF", [&](const std::string& i) {
        b.f("int s0 = 2*$, s1 = 2*$ + 1;", i, i);
        b.f("$ v0 = ($)0, v1 = ($)0;", T, T, T);
        // Frames at or past NFRAMES load zeros but still write sh, so every frame runs the same
        // passes and barriers.
        b.fraw("  if (frame < NFRAMES) {\n");
        b.f("v0 = $yb[refl(frame*$ + s0)] * $;", cast, s.hop, window_expr(s, *b.be, T, "s0"));
        b.f("v1 = $yb[refl(frame*$ + s1)] * $;", cast, s.hop, window_expr(s, *b.be, T, "s1"));
        b.fraw("  }\n");
        // Storing at the bit-reversed index lets the in-order radix-2 passes produce the transform
        // in natural order.
        b.f("sh[SHP(brev($))] = cmk(v0, v1);", i);
    });
    b.barrier();
}

void emit_pass_ct(Builder& b, const Spec& s, int a, int c) {
    const int half = s.n_fft / 2;
    const int L = log2_of(half);
    // Fuses c radix-2 stages, starting at stage a, into one radix-2^c butterfly held in registers.
    // Example: half 16, a 1, c 2 gives S 2 and R 4. Then j 3 has grp 1 and pos 1, so base_i is 9
    // and the thread owns elements 9, 11, 13 and 15.
    const int R = 1 << c, S = 1 << a;
    b.fraw("  {  // CT pass: stages $..$ (radix-$)\n", a, a + c - 1, R);
    b.range("j", "tid", std::to_string(half) + "/" + std::to_string(R), "TPF", [&](const std::string& j) {
        b.f("int grp = $ / $, pos = $ % $;", j, S, j, S);
        b.f("int base_i = grp*$ + pos;", S * R);
        std::vector<Val> r(R);
        for (int t = 0; t < R; ++t) {
            r[t] = Val{b.fresh("r")};
            b.f("cplx $ = sh[SHP(base_i + $)];", r[t], S * t);
        }
        for (int i = 0; i < c; ++i) {
            const int g = 1 << i;
            const int shift = L - 1 - a - i;
            for (int t = 0; t < R; ++t) {
                if (t & g) continue;
                Val B = r[t + g];
                if (s.dtype == 2 && a == 0) {
                    // First pass of the wide kernel: exact host constants.
                    const int m = (t & (g - 1)) << (L - 1 - i);
                    // m is the twiddle exponent over half points (pos is always 0 when a is 0). 4m
                    // == half is the -pi/2 rotation, done exactly as (x, y) -> (y, -x); m 0 needs
                    // no multiply.
                    if (4 * m == half) {
                        B = b.cmk(B.name + ".y", "-" + B.name + ".x");
                    } else if (m != 0) {
                        const double ang = -6.283185307179586 * m / half;
                        B = b.cmul_const(B, std::cos(ang), std::sin(ang));
                    }
                } else {
                    // At global stage a+i the butterfly span is S*g. The exponent is the offset
                    // within the span, pos + S*(t mod g), scaled by half/(2*S*g), which is a left
                    // shift by L-1-a-i.
                    const int off = S * (t & (g - 1));
                    std::string idx = off == 0 ? "pos" : "(pos + " + std::to_string(off) + ")";
                    if (shift > 0) idx = "(" + idx + " << " + std::to_string(shift) + ")";
                    B = b.cmul(b.twiddle(idx, half, s.wide_tw, false), B);
                }
                // csub must run before cadd, because both read the old r[t].
                r[t + g] = b.csub(r[t], B);
                r[t] = b.cadd(r[t], B);
            }
        }
        for (int t = 0; t < R; ++t) b.f("sh[SHP(base_i + $)] = $;", S * t, r[t]);
    });
    b.fraw("  }\n");
    // The barrier keeps the next pass from reading sh before every thread has stored its group.
    b.barrier();
}

void emit_recombine_bins(Builder& b, const Spec& s, const std::string& buf,
                         const std::function<void(const std::string&, const std::string&, const std::string&)>& store_bin,
                         const std::function<void(const std::string&)>& store_nyq) {
    const int half = s.n_fft / 2;
    const std::string T = b.be->scalar(s.dtype);
    // An odd n_fft has no half-length packing, so buf already holds the full transform.
    if (s.odd) {
        // The frame's own n_fft-point transform: bins 0 .. NB-1 as they are,
        // bin 0 real.
        b.range("k", "tid", "NB", "TPF", [&](const std::string& k) {
            b.f("cplx Zk = $[SHP($)];", buf, k);
            store_bin(k, "(" + T + ")Zk.x", "(" + T + ")(" + k + " == 0 ? (" + T + ")0 : Zk.y)");
        });
        return;
    }
    // The wide table's entries from offset half/2 supply wr and wi for bin k.
    if (s.wide_tw) b.f(s.tw_device ? "const DEV cplx* twr = twsh + ($/2);" : "TG cplx* twr = twsh + ($/2);", half);
    b.range("k", "tid", std::to_string(half), "TPF", [&](const std::string& k) {
        b.f("cplx Zk = $[SHP($)];", buf, k);
        // Pairs Z[k] with Z[half-k], where k 0 wraps to Z[0]. With half 8, k 3 pairs with Z[5].
        b.f("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, buf, buf, half, k);
        b.f("$ zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;", T);
        // xe and xo are the transforms of the even and odd samples: (Z[k] + conj Z[half-k])/2 and
        // (Z[k] - conj Z[half-k])/(2i). The bin is xe + W^k*xo, with W = exp(-2*pi*i/n_fft).
        b.f("$ xer = ($)0.5*(zkr + znr), xei = ($)0.5*(zki - zni);", T, T, T);
        b.f("$ dr = zkr - znr, di = zki + zni;", T);
        b.f("$ xo_r = ($)0.5*di, xo_i = ($)(-0.5)*dr;", T, T, T);
        if (s.wide_tw) {
            b.f("$ wr = twr[$].x, wi = twr[$].y;", T, k, k);
        } else if (const std::string& lut = b.lut_buf(s.n_fft); !lut.empty()) {
            int len = 0;
            for (const auto& l : b.luts)
                if (l.second == lut) len = l.first;
            const std::string w = b.fresh("v");
            // The registered table has len entries over a full turn, so bin k reads entry
            // k*len/n_fft. For example, len 2048 and n_fft 512 step by 4.
            b.f("cplx $ = $[($) * $];", w, lut, k, len / s.n_fft);
            b.f("$ wr = $.x, wi = $.y;", T, w, w);
        } else {
            const std::string F = s.dtype == 2 ? "double" : "float";
            const std::string a = b.fresh("a"), c = b.fresh("c"), sn = b.fresh("s");
            // Without a table, W^k is computed per bin from the angle -2*pi*k/n_fft.
            b.f("$ $ = ($)($) * ($)$;", F, a, F, -6.283185307179586 / s.n_fft, F, k);
            b.f("$ $, $; $", F, c, sn, b.be->sincos(s.dtype, a, c, sn));
            b.f("$ wr = ($)$, wi = ($)$;", T, T, c, T, sn);
        }
        store_bin(k, "(" + T + ")(xer + wr*xo_r - wi*xo_i)", "(" + T + ")(xei + wr*xo_i + wi*xo_r)");
    });
    // The Nyquist bin is xe[0] - xo[0], which reduces to the real value Z[0].x - Z[0].y.
    store_nyq("(" + T + ")(" + buf + "[0].x - " + buf + "[0].y)");
}

void emit_recombine(Builder& b, const Spec& s, const std::string& buf) {
    const std::string T = b.be->scalar(s.dtype);
    const int half = s.n_fft / 2;
    b.fraw("  if (frame < NFRAMES) {\n");
    // Bins are frame-major: frame f of batch item b starts at (b*NFRAMES + f)*NB.
    b.f("I64 ob = ((I64)batch*NFRAMES + frame) * NB;");
    emit_recombine_bins(
        b, s, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
            b.f("$", store_stmt(*b.be, s.mode, s.out_dtype, T, "out[ob + " + k + "]", re, im));
        },
        [&](const std::string& re) {
            // Only thread 0 stores the single Nyquist value, at bin half, with a zero imaginary
            // part.
            b.f("if (tid == 0) $",
                store_stmt(*b.be, s.mode, s.out_dtype, T, "out[ob + " + std::to_string(half) + "]", re,
                           "(" + T + ")0"));
        });
    b.fraw("  }\n");
}

int frame_area(const Spec& s) {
    const int half = s.n_fft / 2;
    // Example: n_fft 512 with shp_shift 4 gives 256 + 16 + 1 = 273 complex values per frame.
    return half + (s.shp_shift > 0 ? half >> s.shp_shift : 0) + 1;
}

// Example: n_fft 512 with wide threadgroup twiddles gives 256 + 128 = 384 entries. Otherwise the
// count is 0, so TWN is 0.
int tg_twiddles(const Spec& s) { return s.wide_tw && !s.tw_device ? s.n_fft / 2 + s.n_fft / 4 : 0; }

std::string emit_stft(const Spec& s, const Backend& be) {
    // Core 2 writes its own kernel, core 4 is refused, and 1, 3 and any other value select the
    // warp, ept16 and Cooley-Tukey cores.
    if (s.core == 2) return emit_mixed_stft(s, be);
    if (s.core == 4)
        throw std::invalid_argument("stft: FourStep core must route to the staged path (n1=" + std::to_string(s.n1) +
                                    " n2=" + std::to_string(s.n2) + ")");
    const int half = s.n_fft / 2;
    const int area = frame_area(s);
    const int twn = tg_twiddles(s);

    std::ostringstream os;
    os << "// tonvik rfft<" << s.n_fft << ", EPT<" << s.ept << ">, TPF<" << s.tpf << ">, FPB<" << s.fpb
       << ">> core=" << (s.core == 1 ? "warp" : s.core == 3 ? "ept16" : "ct") << "\n";
    os << emit_prelude(s, be);
    os << "#define NB " << half + 1 << "\n#define F " << s.fpb << "\n#define TPF " << s.tpf << "\n#define EPS "
       << s.eps << "\n#define TWN " << twn << "\n";
    os << shp_pow2_def(s.shp_shift);
    os << stft_kernel(s, be).open();

    Builder b(s.dtype, be);
    emit_fpb_frame_ids(b);
    // Frame f_local's area starts after the TWN twiddles plus f_local areas of frame_area values
    // each.
    b.f("TG cplx* sh = sh_all + TWN + (long)f_local * $;", area);
    b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", be.scalar(s.in_dtype));
    emit_lut_stage(b, s);
    emit_pow2_core(b, s);
    // A negative feature code stores plain bins; any other code fuses the feature into the
    // recombination.
    if (s.feature < 0)
        emit_recombine(b, s, "sh");
    else
        emit_spectral_recombine(b, s, "sh");
    os << b.str() << "}\n";
    return os.str();
}

void emit_pow2_core(Builder& b, const Spec& s) {
    if (s.core == 1) {
        emit_core_warp(b, s);
    } else if (s.core == 3) {
        // For dtype 2 the ept16 core registers the device table tw as a lookup of half entries
        // before its stages are emitted.
        if (s.dtype == 2) b.luts.emplace_back(s.n_fft / 2, "tw");
        emit_core_ept16(b, s);
    } else {
        emit_load(b, s);
        int first = 0;
        // The passes run consecutive stage ranges. If passes() is {4, 4}, the first pass covers
        // stages 0-3 and the second covers stages 4-7.
        for (int c : s.passes()) {
            emit_pass_ct(b, s, first, c);
            first += c;
        }
    }
}

// ---- warp and ept16 cores ----

void emit_inner_fft(Builder& b, std::vector<std::string>& names, int count) {
    // Permutes the inputs into bit-reversed order, then applies lg decimation-in-time stages with
    // compile-time twiddles. With count 4 the starting order is names[0], names[2], names[1],
    // names[3].
    const int lg = log2_of(count);
    std::vector<Val> x(count);
    for (int i = 0; i < count; ++i) {
        int r = 0;
        for (int bit = 0; bit < lg; ++bit)
            if (i & (1 << bit)) r |= 1 << (lg - 1 - bit);
        x[i] = Val{names[r]};
    }
    for (int h = 0; h < lg; ++h) {
        const int g = 1 << h;
        for (int base = 0; base < count; base += 2 * g) {
            for (int t = 0; t < g; ++t) {
                // The twiddle is exp(-2*pi*i*u/count) with u = t*count/(2g). Because u 0 skips the
                // multiply, the first stage has no multiplies.
                const int u = t << (lg - 1 - h);
                Val B = x[base + t + g];
                if (u != 0) {
                    const double ang = -6.283185307179586 * u / count;
                    B = b.cmul(b.cconst(std::cos(ang), std::sin(ang)), B);
                }
                x[base + t + g] = b.csub(x[base + t], B);
                x[base + t] = b.cadd(x[base + t], B);
            }
        }
    }
    for (int i = 0; i < count; ++i) names[i] = x[i].name;
}

void emit_core_warp(Builder& b, const Spec& s) {
    const Backend& be = *b.be;
    const std::string T = be.scalar(s.dtype);
    const std::string cast = sample_cast(s, be);
    const int half = s.n_fft / 2;
    const int W = s.tpf;
    // Each of the W lanes holds E points, at indices tid + W*h. With half 256 and W 32, E is 8 and
    // lane 5 holds 5, 37, ..., 229.
    const int E = half / W;
    for (int h = 0; h < E; ++h) {
        b.f("int ie$ = $ + tid;", h, W * h);
        b.f("$ a$=($)0, b$=($)0;", T, h, T, h, T);
    }
    // Only the loads are guarded. Every lane, including those of frames past NFRAMES, must reach
    // the shuffles below.
    b.fraw("  if (frame < NFRAMES) {\n");
    for (int h = 0; h < E; ++h) {
        const std::string e = "ie" + std::to_string(h);
        b.f("a$ = $yb[refl(frame*$ + 2*$)] * $;", h, cast, s.hop, e, window_expr(s, be, T, "2*" + e));
        b.f("b$ = $yb[refl(frame*$ + 2*$+1)] * $;", h, cast, s.hop, e, window_expr(s, be, T, "2*" + e + "+1"));
    }
    b.fraw("  }\n");
    std::vector<std::string> z(E);
    for (int h = 0; h < E; ++h) {
        z[h] = b.fresh("z");
        b.f("cplx $ = cmk(a$, b$);", z[h], h, h);
    }
    // An E-point transform over each lane's own points, followed by multiplication by w^k (w is
    // the half-point twiddle of tid), completes the first factor. Powers of w are built by
    // repeated multiplication.
    emit_inner_fft(b, z, E);
    if (E > 1) {
        const Val w = b.twiddle("tid", half, s.wide_tw, false);
        Val wk = w;
        z[1] = b.cmul(w, Val{z[1]}).name;
        for (int k = 2; k < E; ++k) {
            wk = b.cmul(wk, w);
            z[k] = b.cmul(wk, Val{z[k]}).name;
        }
    }
    // A W-point decimation-in-frequency transform across lanes via shuffle_xor. Its output leaves
    // lane tid holding the W-point bin brev(tid).
    const int lw = log2_of(W);
    b.f("$ brev = $ >> (32 - $);", be.u32(), be.bit_reverse("(" + be.u32() + ")tid"), lw);
    for (int D = 0; D < lw; ++D) {
        const int H = W >> (D + 1);
        const Val wD = b.twiddle("((tid & " + std::to_string(H - 1) + ") << " + std::to_string(D) + ")", W, false,
                                 false);
        // At step D the lanes with bit H clear take the sum. The others take (partner - own) times
        // the W-point twiddle of (tid mod H) << D; for W 32 and D 0, lanes 16-31 use twiddles
        // 0-15.
        const std::string cond = "((tid & " + std::to_string(H) + ") == 0)";
        for (auto& v : z) {
            const std::string p = b.fresh("p");
            b.f("cplx $ = cmk($, $);", p, be.shuffle_xor(v + ".x", std::to_string(H)),
                be.shuffle_xor(v + ".y", std::to_string(H)));
            const std::string nv = b.fresh("z");
            b.f("cplx $ = $ ? cadd($, $) : cmul(csub($, $), $);", nv, cond, v, p, p, v, wD);
            v = nv;
        }
    }
    // Point k of lane tid is bin k + E*brev(tid). With E 8 and W 32, lane 1 (brev 16) stores bins
    // 128 to 135.
    for (int k = 0; k < E; ++k) b.f("sh[SHP($ + $*brev)] = $;", k, E, z[k]);
    b.barrier();
}

void emit_core_ept16(Builder& b, const Spec& s) {
    const Backend& be = *b.be;
    const std::string T = be.scalar(s.dtype);
    const std::string cast = sample_cast(s, be);
    const int half = s.n_fft / 2;
    // Each thread owns one first-stage group: R0 points at stride half/R0, with no loop over tid.
    // With half 256 and R0 16, tid 3 loads points 3, 19, ..., 243 and stores sh[48..63].
    const std::vector<int> radices = pow2_schedule(log2_of(half), 4);
    const int R0 = radices.front();
    b.fraw("  {  // EPT16 stage 0: fused load + radix-$\n", R0);
    for (int l = 0; l < R0; ++l) {
        b.f("int k$ = tid + $;", l, l * (half / R0));
        b.f("$ ar$=($)0, ai$=($)0;", T, l, T, l, T);
    }
    b.fraw("  if (frame < NFRAMES) {\n");
    for (int l = 0; l < R0; ++l) {
        const std::string k = "k" + std::to_string(l);
        b.f("ar$ = $yb[refl(frame*$ + 2*$)] * $;", l, cast, s.hop, k, window_expr(s, be, T, "2*" + k));
        b.f("ai$ = $yb[refl(frame*$ + 2*$+1)] * $;", l, cast, s.hop, k, window_expr(s, be, T, "2*" + k + "+1"));
    }
    b.fraw("  }\n");
    std::vector<std::string> z(R0);
    for (int l = 0; l < R0; ++l) {
        z[l] = b.fresh("z");
        b.f("cplx $ = cmk(ar$, ai$);", z[l], l, l);
    }
    const std::vector<std::string> y = emit_radix_dft(b, z, R0, false);
    for (int t = 0; t < R0; ++t) b.f("sh[SHP(tid*$ + $)] = $;", R0, t, y[t]);
    b.fraw("  }\n");
    b.barrier();
    // Ls is the span already transformed. It grows by each stage's radix, so every later stage
    // knows its sub-transform length.
    int Ls = R0;
    for (size_t i = 1; i < radices.size(); ++i) {
        const int r = radices[i];
        emit_inplace_stage(b, "sh", half, r, Ls, s.tpf,
                           "EPT16 stage " + std::to_string(i) + ": radix-" + std::to_string(r) + " (Ls=" +
                               std::to_string(Ls) + ")",
                           false);
        Ls *= r;
    }
}

// ---- mixed-radix kernel ----

void mixed_stft_prologue(std::ostringstream& os, const Spec& s, const Backend& be) {
    os << be.headers(any_half(s) ? Dtype{0} : s.dtype) << emit_cplx_helpers(be, s.dtype) << emit_refl_macro(s.pad);
    os << "#define NB " << s.n_fft / 2 + 1 << "\n#define TPF " << s.tpf << "\n#define EPS " << s.eps << "\n";
    // Bank padding here is fixed at one spare slot every 16 entries.
    os << (s.bank_pad ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n");
    // The mixed plan has no fused feature: the shared parameter list without one.
    Kernel k = stft_kernel(s, be);
    // The mixed kernel runs one frame per threadgroup with exactly tpf threads.
    k.launch_threads = s.tpf;
    os << k.open();
}

void emit_mixed_load_even(Builder& b, const Spec& s, int m) {
    const std::string T = b.be->scalar(s.dtype);
    const std::string cast = sample_cast(s, *b.be);
    // The even plan packs sample pairs into m = n_fft/2 complex points, as emit_load does but in
    // natural order, since the Stockham passes need no reversal.
    b.range("i", "tid", std::to_string(m), "TPF", [&](const std::string& i) {
        b.f("$ v0=($)0, v1=($)0;", T, T, T);
        b.fraw("  if (frame < NFRAMES) {\n");
        b.f("v0 = $yb[refl(frame*$ + 2*$)] * $;", cast, s.hop, i, window_expr(s, *b.be, T, "2*" + i));
        b.f("v1 = $yb[refl(frame*$ + 2*$+1)] * $;", cast, s.hop, i, window_expr(s, *b.be, T, "2*" + i + "+1"));
        b.fraw("  }\n");
        b.f("bufA[SHP($)] = cmk(v0, v1);", i);
    });
    b.barrier();
}

void emit_mixed_load_odd(Builder& b, const Spec& s, int n) {
    const std::string T = b.be->scalar(s.dtype);
    const std::string cast = sample_cast(s, *b.be);
    // The odd plan loads n real samples with zero imaginary parts, so the full n-point transform
    // follows.
    b.range("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
        b.f("$ v=($)0;", T, T);
        b.f("if (frame < NFRAMES) v = $yb[refl(frame*$ + $)] * $;", cast, s.hop, k, window_expr(s, *b.be, T, k));
        b.f("bufA[SHP($)] = cmk(v, ($)0);", k, T);
    });
    b.barrier();
}

std::string emit_mixed_even_core(Builder& b, const Spec& s, int m, const std::vector<int>& radices) {
    register_f64_luts(b, s.dtype, s.n_fft, "tw", radices);
    b.f("int tid = $;", b.be->tid_in_block());
    // Frame and batch come straight from the grid, which gives one frame per group.
    b.f("int frame = $;", b.be->block_x());
    b.f("int batch = $;", b.be->block_y());
    b.f("TG cplx* bufA = sh_all;");
    b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", b.be->scalar(s.in_dtype));
    emit_mixed_load_even(b, s, m);
    // Returns the name of the buffer in which the Stockham passes leave the result.
    return emit_stockham_passes(b, "bufA", m, radices, s.tpf, false);
}

std::string emit_mixed_odd_core(Builder& b, const Spec& s, int n, const std::vector<int>& radices) {
    register_f64_luts(b, s.dtype, 2 * n, "tw", radices);
    b.f("int tid = $;", b.be->tid_in_block());
    b.f("int frame = $;", b.be->block_x());
    b.f("int batch = $;", b.be->block_y());
    b.f("TG cplx* bufA = sh_all;");
    b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", b.be->scalar(s.in_dtype));
    emit_mixed_load_odd(b, s, n);
    return emit_stockham_passes(b, "bufA", n, radices, s.tpf, false);
}

std::string emit_mixed_stft(const Spec& s, const Backend& be) {
    std::ostringstream os;
    mixed_stft_prologue(os, s, be);
    Builder b(s.dtype, be);
    // The core runs first, and the recombination then reads whichever buffer the core reports.
    emit_recombine(b, s, emit_mixed_core(b, s));
    os << b.str() << "}\n";
    return os.str();
}

std::string emit_mixed_core(Builder& b, const Spec& s) {
    // An odd n_fft transforms all n_fft points; an even one transforms the n_fft/2 packed pairs.
    const int m = s.odd ? s.n_fft : s.n_fft / 2;
    int rest = 1;
    const std::vector<int> radices = factorize(m, rest, false);
    return s.odd ? emit_mixed_odd_core(b, s, m, radices) : emit_mixed_even_core(b, s, m, radices);
}

}  // namespace tonvik::codegen
