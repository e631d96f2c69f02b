#include "metal/fft/rfft_regs.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "metal/codegen/kernel.h"
#include "metal/fft/fft_half.h"
#include "metal/fft/radix.h"
#include "metal/fft/reg_stages.h"
#include "metal/fft/rfft_shared.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/dlpack.h"

namespace {

// Floats per slot, even: the exchange area of n + Q (each lane's P values and
// a spare float behind them).
int slot_floats(int n, int Q) {
    const int S = n + Q + 32;
    return S + S % 2;
}

}  // namespace

namespace tonvik::codegen {

bool np_regs_schedule(int n, int lo, int hi, std::vector<int>& radices, int& P) {
    for (int p = std::min(n, hi); p >= lo; --p) {
        if (n % p != 0) continue;
        std::vector<int> list{p};
        int rest = n / p;
        while (rest > 1) {
            int r = std::min(p, 16);
            while (r >= 2 && (p % r != 0 || rest % r != 0)) --r;
            if (r < 2) break;
            list.push_back(r);
            rest /= r;
        }
        if (rest != 1) continue;
        radices = std::move(list);
        P = p;
        return true;
    }
    return false;
}

namespace {

// Header, signature and prologue up to the slot's exchange area; then the
// load of value m of the lane (element tid + m*Q) by load(c, m), the radix-P
// DFT and every stage. Returns the last stage's groups.
Groups open_regs(std::string& head, Builder& b, int n, const std::vector<int>& radices, Dtype dt, const Backend& be,
                 int t, Dtype io, int P, bool inverse, const std::function<std::string(const std::string&)>& load) {
    if (dt != 1 || io != 1) throw std::logic_error("rfft regs: only float rows");
    const std::string F = be.scalar(dt);
    const int Q = n / P;
    const int S = slot_floats(n, Q);
    head = be.headers(dt) + emit_cplx_helpers(be, dt) + "typedef cplx iot;\n";
    if (inverse) head += "#define INVSC ((" + F + ")(1.0 / " + std::to_string(n) + "))\n";
    head += "#define SHP(i) (i)\n";
    Kernel k;
    k.name = inverse ? "tonvik_irfft" : "tonvik_rfft";
    k.be = &be;
    k.launch_threads = t * Q;
    k.launch_extra = 0;
    if (inverse)
        k.in("iot", "X").out(F, "out");
    else
        k.in(F, "x").out("iot", "out");
    k.in("cplx", "tw").scalar("int", "nrows");
    k.tg_type = F;
    k.tg_name = "shbuf";
    head += k.open();

    register_f64_luts(b, dt, n, "tw", {});  // float: no table, tw keeps the binding indexes only
    b.f("int tid = $ % $;", be.tid_in_block(), Q);
    b.f("I64 batch = (I64)$ * $ + $ / $;", be.block_x(), t, be.tid_in_block(), Q);
    emit_row_clamp(b);
    if (inverse)
        b.f("const DEV iot* Xa = X + r0c * $;", n / 2 + 1);
    else
        b.f("const DEV $* xa = x + r0c * $;", F, n);
    b.f("TG $* v = shbuf + ($ / $) * $;", F, be.tid_in_block(), Q, S);
    b.f("int wb = tid * $;", P + 1);

    std::vector<int> prefixes{1};
    for (int p : radices) prefixes.push_back(prefixes.back() * p);
    Groups groups(1);
    std::vector<std::string> js{b.fresh("j")};
    b.f("int $ = tid + $;", js[0], 0);
    for (int m = 0; m < P; ++m) {
        const std::string c = b.fresh("c");
        b.f("int $ = $ + $;", c, js[0], m * Q);
        groups[0].push_back(load(c));
    }
    groups[0] = emit_radix_dft(b, groups[0], P, false);
    return emit_reg_stages(b, std::move(groups), std::move(js), n, radices, prefixes, Q, P, false);
}

}  // namespace

std::string emit_rfft_regs(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int t, Dtype io,
                           int P) {
    Builder b(dt, be);
    std::string head;
    const std::string F = be.scalar(dt);
    const Groups groups = open_regs(head, b, n, radices, dt, be, t, io, P, false, [&](const std::string& c) {
        const std::string u = b.fresh("u");
        b.f("cplx $ = cmk(($)xa[$], ($)0);", u, F, c, F);
        return u;
    });
    // Value z of group i is bin tid + Q i + L z: the lanes store bins 0 .. n/2
    // from their registers. Bin 0 of a real row is real.
    const int Q = n / P, rk = radices.back(), L = n / rk, nb = n / 2 + 1;
    for (int i = 0; i < P / rk; ++i)
        for (int z = 0; z < rk; ++z) {
            const int off = Q * i + L * z;
            if (off > n / 2) continue;
            const std::string& u = groups[i][z];
            const std::string im = off == 0 ? "(tid == 0 ? (" + F + ")0 : " + u + ".y)" : u + ".y";
            b.f("if (row0 < nrows && tid + $ <= $) { $ }", off, n / 2,
                store_stmt(be, OutMode::complex, io, F, "out[row0 * " + std::to_string(nb) + " + tid + " +
                           std::to_string(off) + "]", u + ".x", im));
        }
    return head + b.str() + "}\n";
}

std::string emit_irfft_regs(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int t, Dtype io,
                            int P) {
    Builder b(dt, be);
    std::string head;
    const std::string F = be.scalar(dt);
    // u = conj(A[c]) over the Hermitian extension; the DC imaginary part counts as zero.
    const Groups groups = open_regs(head, b, n, radices, dt, be, t, io, P, true, [&](const std::string& c) {
        const std::string u = b.fresh("u");
        b.f("cplx $;", u);
        b.f("if ($ <= $) {", c, n / 2);
        b.f("iot ta = Xa[$];", c);
        b.f("$ = cmk(($)ta.x, $ == 0 ? ($)0 : -($)ta.y);", u, F, c, F, F);
        b.f("} else {");
        b.f("iot ta = Xa[$ - $];", n, c);
        b.f("$ = cmk(($)ta.x, ($)ta.y);", u, F, F);
        b.f("}");
        return u;
    });
    // The forward transform of the conjugated spectrum is n conj(a).
    const int Q = n / P, rk = radices.back(), L = n / rk;
    b.f("if (row0 < nrows) {");
    for (int i = 0; i < P / rk; ++i)
        for (int z = 0; z < rk; ++z)
            b.f("out[row0 * $ + tid + $] = ($)($.x * INVSC);", n, Q * i + L * z, F, groups[i][z]);
    b.f("}");
    return head + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

bool rfft_regs_geometry(int n, RegsGeometry& g) {
    if (n % 2 == 0 || !codegen::np_regs_schedule(n, 5, 25, g.radices, g.P)) return false;
    g.Q = n / g.P;
    g.t = 64 / g.Q >= 2 ? 64 / g.Q : 1;
    g.S = slot_floats(n, g.Q);
    g.bytes = 4 * uint64_t(g.t) * uint64_t(g.S);
    return true;
}

bool rfft_regs_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch) {
    RegsGeometry g;
    if (!rfft_regs_geometry(n, g)) return false;
    // Asked at every call: the limit can change under a cached pipeline.
    if (g.bytes > require_device()->maxThreadgroupMemoryLength() || g.t * g.Q > 1024) return false;
    // The kernel's row count and its clamp to the last row are 32-bit.
    const int nrows = encoder_int(rows);
    if (nrows == 0) return true;
    static const codegen::MetalBackend be;
    const std::string key = std::string(inverse ? "mirfftregs_" : "mrfftregs_") + std::to_string(n) + "e" +
                            std::to_string(g.P) + "r" + std::to_string(g.t);
    MTL::ComputePipelineState* p = cached_pipeline(
        key,
        [&] {
            const codegen::Dtype f{1};
            return inverse ? codegen::emit_irfft_regs(n, g.radices, f, be, g.t, f, g.P)
                           : codegen::emit_rfft_regs(n, g.radices, f, be, g.t, f, g.P);
        },
        inverse ? "tonvik_irfft" : "tonvik_rfft");
    submit_row_kernel(p, in, out, nrows, g.bytes, (rows + g.t - 1) / g.t, g.t * g.Q, torch);
    return true;
}

}  // namespace tonvik::metal
