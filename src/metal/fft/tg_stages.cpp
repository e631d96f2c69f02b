/*
 * Emits the threadgroup-memory FFT stages for the shared-memory kernels. emit_stockham_passes
 * walks the radix list, emitting an in-place butterfly stage for each radix up to 13 (and each
 * composite) and a cooperative Rader stage for each prime above 13, with Ls the product of the
 * radices already done. rader_maps gives the index permutations that both the generated code and
 * f64_lut_values' host table use. Each stage separates its reads from its writes with barriers, so
 * every thread of the group has to reach them.
 */
#include "metal/fft/tg_stages.h"

#include <cmath>
#include <cstdint>
#include <functional>

#include "metal/fft/fft_factor.h"
#include "metal/fft/radix.h"

namespace tonvik::codegen {

bool prime_above_13(int r) {
    // Below 14 no value counts, primes included: 13 gives false, 17 true.
    if (r < 14) return false;
    // d * d in 64 bits: near INT_MAX a 32-bit square would overflow.
    for (int64_t d = 2; d * d <= r; ++d)
        if (r % d == 0) return false;
    // No divisor up to sqrt(r) means r is prime: 15 stops at d = 3, 169 at d = 13.
    return true;
}

namespace {

// The index maps of Rader's convolution for p: L (discrete log base g, by
// value 1 .. p-1) and q (output index of convolution element w).
struct RaderMaps {
    // g is prim_root(p); L and q are built from its powers.
    int g = 0;
    std::vector<int> L, q;
};

RaderMaps rader_maps(int p) {
    RaderMaps m;
    m.g = prim_root(p);
    const int M = p - 1;
    // L has p entries so any value 1..p-1 can index it; L[0] is never set and stays 0.
    m.L.assign(p, 0);
    // When g is a primitive root, g^0..g^(p-2) visit each of 1..p-1 once, so every L entry gets
    // its exponent.
    for (int k = 0; k < M; ++k) m.L[pow_mod(m.g, k, p)] = k;
    // For prime p, g^(p-2) mod p is g's inverse, so q[w] = g^-w mod p.
    const int64_t gi = pow_mod(m.g, p - 2, p);
    m.q.resize(M);
    for (int w = 0; w < M; ++w) m.q[w] = static_cast<int>(pow_mod(gi, w, p));
    return m;
}

// The Rader table registered for p (length p - 1), or an empty string.
std::string rader_table(const Builder& b, int p) {
    // Entry 0 is skipped; the first later table of length p-1 is taken, by its name.
    for (size_t i = 1; i < b.luts.size(); ++i)
        if (b.luts[i].first == p - 1) return b.luts[i].second;
    return {};
}

}  // namespace

std::string emit_stockham_passes(Builder& b, std::string buf, int n, const std::vector<int>& radices, int T,
                                 bool inverse) {
    // Radices {3, 5} for n = 15 run radix 3 with Ls = 1, then radix 5 with Ls = 3.
    int Ls = 1;
    for (int r : radices) {
        if (prime_above_13(r))
            emit_coop_rader(b, buf, n, r, Ls, T);
        else
            emit_inplace_stage(b, buf, n, r, Ls, T,
                               "in-place radix-" + std::to_string(r) + " (Ls=" + std::to_string(Ls) + ")", inverse);
        Ls *= r;
    }
    // The passes work in place, so the result stays in the buffer passed in.
    return buf;
}

void emit_inplace_stage(Builder& b, const std::string& buf, int n, int r, int Ls, int T, const std::string& label,
                        bool inverse) {
    const int B = n / r;
    const int I = (B + T - 1) / T;
    b.fraw("  {  // $\n", label);
    // Names are made per butterfly outside the guards so the write loop after the barrier can use
    // the loaded values.
    std::vector<std::string> t(I), ii(I), jj(I);
    std::vector<std::vector<std::string>> g(I, std::vector<std::string>(r));
    // Every read before the first barrier, every write after it: safe in place.
    for (int i = 0; i < I; ++i) {
        t[i] = b.fresh("t");
        ii[i] = b.fresh("ii");
        jj[i] = b.fresh("jj");
        for (auto& v : g[i]) v = b.fresh("g");
        b.f("int $ = tid + $;", t[i], i * T);
        b.f("int $ = 0, $ = 0;", ii[i], jj[i]);
        for (const auto& v : g[i]) b.f("cplx $;", v);
        b.fraw("  if ($ < $) {\n", t[i], B);
        // ii is the position within the current Ls-long block and jj the block; the inputs are
        // read at stride B.
        b.f("$ = $ % $; $ = $ / $;", ii[i], t[i], Ls, jj[i], t[i], Ls);
        for (int k = 0; k < r; ++k) b.f("$ = $[SHP($ + $)];", g[i][k], buf, t[i], k * B);
        b.fraw("  }\n");
    }
    b.barrier();
    for (int i = 0; i < I; ++i) {
        b.fraw("  if ($ < $) {\n", t[i], B);
        // With Ls = 1 every twiddle is 1, so the first stage skips them.
        if (Ls > 1) emit_pass_twiddles(b, g[i], ii[i], Ls * r, r, inverse);
        const std::vector<std::string> y = emit_radix_dft(b, std::vector<std::string>(g[i]), r, inverse);
        // Trace n = 15, r = 5, Ls = 3, t = 2: ii = 2, jj = 0, and the outputs go to 2, 5, 8, 11,
        // 14.
        for (int k = 0; k < r; ++k) b.f("$[SHP($*$ + $ + $)] = $;", buf, jj[i], Ls * r, k * Ls, ii[i], y[k]);
        b.fraw("  }\n");
    }
    // The closing barrier lets the next stage read what every thread wrote.
    b.barrier();
    b.fraw("  }\n");
}

void emit_coop_rader(Builder& b, const std::string& buf, int n, int p, int Ls, int T) {
    // B sub-transforms of length p; each becomes a cyclic convolution of length M = p-1, done with
    // two batched FFTs of length M.
    const int B = n / p;
    const int M = p - 1;
    const RaderMaps maps = rader_maps(p);
    std::vector<double> bre, bim;
    host_bhat(p, maps.g, bre, bim);
    const std::string S = b.be->scalar(b.dt);
    const double inv_m = 1.0 / M;

    b.fraw("  {  // === cooperative Rader P=$ (B=$ x FFT-$) ===\n", p, B, M);
    b.fraw("#ifndef RSP\n#define RSP(i) (i)\n#endif\n");
    // Scratch follows the n-element row: M*B permuted values in rsc, then B first inputs in g0sh
    // and B DC sums in dcsh.
    b.f("TG cplx* rsc = $ + $;", buf, n);
    b.f("TG cplx* g0sh = rsc + $;", M * B);
    b.f("TG cplx* dcsh = g0sh + $;", B);

    const std::string RT = rader_table(b, p);
    // Without a registered Rader table, or with lut_buf(Ls * p) empty, the maps and b-hat go into
    // the source as constants and each of B threads does a whole sub-transform.
    if (RT.empty() || b.lut_buf(Ls * p).empty()) {
        b.fraw("  if (tid < $) {\n", B);
        b.f("int t = tid;");
        b.f("cplx g0 = $[SHP(t)];", buf);
        b.f("cplx dc = g0;");
        const Val W = b.twiddle("t", Ls * p, false, false);
        b.f("cplx rw = $;", W);
        // rw runs through W^1..W^M by repeated multiplication; input i goes to row L[i] of rsc,
        // which orders the inputs by discrete log.
        for (int i = 1; i <= M; ++i) {
            const std::string gk = "gk" + std::to_string(i);
            if (i >= 2) b.f("rw = cmul(rw, " + W.name + ");");
            b.f("cplx $ = cmul(rw, $[SHP(t + $)]);", gk, buf, i * B);
            b.f("dc = cadd(dc, $);", gk);
            b.f("rsc[RSP($*$ + t)] = $;", maps.L[i % p], B, gk);
        }
        // dc, g0 plus every twiddled input, is output 0 of the sub-transform.
        b.f("g0sh[t] = g0; dcsh[t] = dc;");
        b.fraw("  }\n");
        b.barrier();
        emit_batched_stockham(b, "rsc", B, M, T);
        // One guarded block per m with no barrier between them, since each thread touches only
        // column tid of rsc.
        for (int m = 0; m < M; ++m) {
            b.fraw("  if (tid < $) {\n", B);
            b.f("cplx aq = rsc[RSP($*$ + tid)];", m, B);
            const Val v = b.cmul_const(Val{"aq"}, bre[m], bim[m]);
            // Storing the conjugated product lets the second forward FFT act as an inverse; the
            // conjugation and 1/M scale below complete it.
            b.f("rsc[RSP($*$ + tid)] = cmk($.x, -$.y);", m, B, v, v);
            b.fraw("  }\n");
        }
        b.barrier();
        emit_batched_stockham(b, "rsc", B, M, T);
        b.fraw("  if (tid < $) {\n", B);
        b.f("int t = tid;");
        b.f("$[SHP(t)] = dcsh[t];", buf);
        for (int w = 0; w < M; ++w) {
            const std::string fq = "fq" + std::to_string(w);
            b.f("cplx $ = rsc[RSP($*$ + t)];", fq, w, B);
            // Conjugate and scale by 1/M, e.g. 1/16 for p = 17.
            b.f("cplx c$ = cmk($.x*($)$, -$.y*($)$);", fq, fq, S, inv_m, fq, S, inv_m);
            b.f("$[SHP($ + t)] = cadd(g0sh[t], c$);", buf, maps.q[w] * Ls, fq);
        }
        b.fraw("  }\n");
        b.barrier();
        b.fraw("  }\n");
        return;
    }

    // Table variant: the index maps and b-hat come from the host table RT,
    // and every loop spreads its M*B items over all T threads.
    const int R = (M * B + T - 1) / T;
    const auto each = [&](const std::function<void(const std::string&)>& body) {
        for (int it = 0; it < R; ++it) {
            const std::string rx = b.fresh("rx");
            b.f("int $ = tid + $;", rx, it * T);
            b.fraw("  if ($ < $) {\n", rx, M * B);
            body(rx);
            b.fraw("  }\n");
        }
    };
    // g0sh is read only after the next barrier, so this write needs none of its own.
    b.fraw("  if (tid < $) g0sh[tid] = $[SHP(tid)];\n", B, buf);
    each([&](const std::string& rx) {
        // rx = (rk-1)*B + rt: the item is input rk (1..M) of sub-transform rt.
        b.f("int rk = $ / $ + 1; int rt = $ % $;", rx, B, rx, B);
        const Val W = b.twiddle("(rt * rk) % " + std::to_string(Ls * p), Ls * p, false, false);
        b.f("cplx gk = cmul($, $[SHP(rt + rk * $)]);", W, buf, B);
        // RT holds b-hat from offset M and (L, q) pairs from offset 2M, as f64_lut_values lays
        // them out; .x of pair rk-1 is L[rk], stored as a float.
        b.f("int pi = (int)($[$ + rk - 1].x);", RT, 2 * M);
        b.f("rsc[RSP(pi * $ + rt)] = gk;", B);
    });
    // The DC sums read rsc values other threads wrote, hence the barrier first.
    b.barrier();
    b.fraw("  if (tid < $) {\n", B);
    b.f("cplx dc = g0sh[tid];");
    for (int m = 0; m < M; ++m) b.f("dc = cadd(dc, rsc[RSP($ + tid)]);", m * B);
    b.f("dcsh[tid] = dc;");
    b.fraw("  }\n");
    b.barrier();
    emit_batched_stockham(b, "rsc", B, M, T);
    each([&](const std::string& rx) {
        // Row rx / B of rsc is convolution element m, multiplied by b-hat m.
        b.f("cplx bh = $[$ + $ / $];", RT, M, rx, B);
        b.f("cplx aq = rsc[RSP($)];", rx);
        b.f("cplx pr = cmul(aq, bh);");
        b.f("rsc[RSP($)] = cmk(pr.x, -pr.y);", rx);
    });
    b.barrier();
    emit_batched_stockham(b, "rsc", B, M, T);
    b.fraw("  if (tid < $) $[SHP(tid)] = dcsh[tid];\n", B, buf);
    each([&](const std::string& rx) {
        b.f("int rq = $ / $; int rt = $ % $;", rx, B, rx, B);
        b.f("cplx fq = rsc[RSP($)];", rx);
        b.f("cplx cq = cmk(fq.x*($)$, -fq.y*($)$);", S, inv_m, S, inv_m);
        // po = q[rq], the output index of convolution element rq, taken from .y of the pair.
        b.f("int po = (int)($[$ + rq].y);", RT, 2 * M);
        b.f("$[SHP(po * $ + rt)] = cadd(g0sh[rt], cq);", buf, Ls);
    });
    b.barrier();
    b.fraw("  }\n");
}

std::vector<std::complex<float>> f64_lut_values(int n, const std::vector<int>& radices) {
    std::vector<std::complex<float>> t;
    // Twiddles e^(-2πik/span) for k = 0..span-1, computed in double and narrowed to float.
    const auto twiddles = [&t](int span) {
        for (int k = 0; k < span; ++k) {
            const double a = -6.283185307179586 * k / span;
            t.emplace_back(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
    };
    // Layout: n twiddles, then for the first prime radix above 13 only, M twiddles, M b-hat values
    // and M (L[j+1], q[j]) pairs; n = 51 = 3 x 17 gives 51 + 3*16 = 99 entries.
    twiddles(n);
    for (int p : radices) {
        if (!prime_above_13(p)) continue;
        const int M = p - 1;
        twiddles(M);
        const RaderMaps maps = rader_maps(p);
        std::vector<double> re, im;
        host_bhat(p, maps.g, re, im);
        for (int m = 0; m < M; ++m) t.emplace_back(static_cast<float>(re[m]), static_cast<float>(im[m]));
        for (int j = 0; j < M; ++j)
            t.emplace_back(static_cast<float>(maps.L[j + 1]), static_cast<float>(maps.q[j]));
        // Only the first such prime gets entries; any later one adds none.
        break;
    }
    return t;
}

}  // namespace tonvik::codegen
