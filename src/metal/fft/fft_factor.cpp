/*
 * Builds and dispatches the two-pass factored complex FFT of rows of length n = n1 * n2. The first
 * kernel loads strided columns into threadgroup memory, runs n2-point transforms through the
 * batched Stockham stages, multiplies by twiddles over n and writes a scratch buffer. The second
 * kernel runs n1-point transforms across that scratch and writes frequency k1 * n2 + k2. The
 * inverse conjugates the input in pass one and the output in pass two, scaling by 1/n. factor_plan
 * sizes both passes; fft_factor_encode caches both pipelines by key and encodes them in order on
 * one command buffer.
 */
#include "metal/fft/fft_factor.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/radix.h"
#include "metal/runtime/cache.h"

namespace tonvik::codegen {

std::string emit_fft_factor(int n, int n1, int n2, bool pass, int b, int threads, Dtype dt, const Backend& be,
                            bool inverse, Dtype io) {
    (void)io;  // float in and out is the one form written
    // L is this pass's transform length and O is the stride between its samples in a row.
    const int L = pass ? n1 : n2;
    const int O = pass ? n2 : n1;
    std::string src = be.headers(dt) + emit_cplx_helpers(be, dt) + "#define TPF " + std::to_string(threads) +
                      "\n#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n";
    // Only the second pass of an inverse scales, so the 1/n is applied once.
    if (pass && inverse) src += "#define INVSC ((float)(1.0 / " + std::to_string(n) + "))\n";
    Kernel k;
    k.name = "tonvik_fft";
    k.be = &be;
    k.in("cplx", "x").out("cplx", "out").in("cplx", "tw").scalar("int", "nrows");
    k.tg_type = "cplx";
    k.tg_name = "shbuf";

    Builder bd(dt, be);
    bd.f("int tid = $;", be.tid_in_block());
    bd.f("int t0 = $ * $;", be.block_x(), b);
    bd.f("I64 row = $;", be.block_y());
    bd.f("TG cplx* scb = shbuf;");
    bd.f("const DEV $* xb = x + row * $;", "cplx", n);
    bd.f("DEV $* ob = out + row * $;", "cplx", n);
    // Thread i reads position i / b of transform t0 + i % b: consecutive
    // threads read consecutive columns.
    const std::string conj = !pass && inverse ? "-" : "";
    bd.range("i", "tid", std::to_string(b * L), "TPF", [&](const std::string& i) {
        // Element position is i / b and transform is t0 + i % b, read at stride O. Threadgroup
        // slot i therefore holds position * b + transform, the layout the Stockham stages expect.
        bd.f("$ g = xb[(I64)($ / $) * $ + t0 + ($ % $)];", "cplx", i, b, O, i, b);
        bd.f("scb[RSP($)] = cmk(($)g.x, " + conj + "($)g.y);", i, "float", "float");
    });
    bd.barrier();
    emit_batched_stockham(bd, "scb", b, L, threads);
    bd.range("i", "tid", std::to_string(b * L), "TPF", [&](const std::string& i) {
        if (!pass) {
            // First pass: k2 is the n2-point frequency and t the transform. The result gets the
            // twiddle of (t0 + t) * k2 over n and lands in scratch row t0 + t.
            bd.f("int k2 = $ % $; int t = $ / $;", i, L, i, L);
            bd.f("cplx v = scb[RSP(k2 * $ + t)];", b);
            const Val w = bd.twiddle("((t0 + t) * k2)", n, false, false);
            const Val u = bd.cmul(w, Val{"v"});
            bd.f("ob[(I64)(t0 + t) * $ + k2] = $;", L, u);
        } else {
            // Second pass: i / b is the frequency k1, so consecutive threads write consecutive
            // columns t0 + t (that is, k2) of output index k1 * n2 + k2.
            bd.f("int k1 = $ / $; int t = $ % $;", i, b, i, b);
            bd.f("cplx v = scb[RSP(k1 * $ + t)];", b);
            bd.f("ob[(I64)k1 * $ + t0 + t] = $;", O,
                 inverse ? be.pack_complex(dt, "v.x * INVSC", "-v.y * INVSC") : be.pack_complex(dt, "v.x", "v.y"));
        }
    });
    return src + k.open() + bd.str() + "}\n";
}

void emit_batched_stockham(Builder& b, const std::string& buf, int B, int L, int T) {
    int rem = 0;
    // L comes from a 13-smooth factor of factor_split, so the remainder is 1 and the list holds
    // only radices.
    const std::vector<int> radices = factorize(L, rem, false);
    int Ls = 1;
    for (int r : radices) {
        const int v = L / r;
        const int C = B * v;
        const int span = r * Ls;
        // Each thread handles H of the C = B * L / r butterflies of this radix. Example: B = 16, L
        // = 32, r = 16, T = 128 gives C = 32 and H = 1.
        const int H = (C + T - 1) / T;
        b.fraw("  {  // batched radix-$ (L=$, Ls=$)\n", r, L, Ls);
        std::vector<std::string> bi(H);
        std::vector<std::vector<std::string>> ro(H, std::vector<std::string>(r));
        for (int s = 0; s < H; ++s) {
            bi[s] = b.fresh("bi");
            b.f("int $ = tid + $;", bi[s], T * s);
            for (auto& o : ro[s]) {
                o = b.fresh("ro");
                b.f("cplx $;", o);
            }
            b.fraw("  if ($ < $) {\n", bi[s], C);
            const std::string rbf = b.fresh("rbf"), rtt = b.fresh("rtt");
            b.f("int $ = $ / $;", rbf, bi[s], B);
            b.f("int $ = $ % $;", rtt, bi[s], B);
            std::vector<std::string> rg(r);
            for (int k = 0; k < r; ++k) {
                rg[k] = b.fresh("rg");
                // Inputs of one butterfly sit v positions apart in the same transform, with the
                // transform index rtt as the fastest-moving part of the address.
                b.f("cplx $ = $[RSP(($ + $)*$ + $)];", rg[k], buf, rbf, k * v, B, rtt);
            }
            if (Ls > 1) {
                const std::string rii = b.fresh("rii");
                b.f("int $ = $ % $;", rii, rbf, Ls);
                emit_pass_twiddles(b, rg, rii, span, r, false);
            }
            const std::vector<std::string> out = emit_radix_dft(b, rg, r, false);
            // Results wait in registers until the barrier: the buffer is updated in place, and
            // writing before every thread has read would overwrite unread inputs.
            for (int j = 0; j < r; ++j) b.f("$ = $;", ro[s][j], out[j]);
            b.f("}");
        }
        b.barrier();
        for (int s = 0; s < H; ++s) {
            b.fraw("  if ($ < $) {\n", bi[s], C);
            const std::string rbf = b.fresh("rbf"), rtt = b.fresh("rtt"), rii = b.fresh("rii"),
                              rjj = b.fresh("rjj");
            b.f("int $ = $ / $;", rbf, bi[s], B);
            b.f("int $ = $ % $;", rtt, bi[s], B);
            b.f("int $ = $ % $;", rii, rbf, Ls);
            b.f("int $ = $ / $;", rjj, rbf, Ls);
            for (int j = 0; j < r; ++j)
                b.f("$[RSP(($*$ + $ + $)*$ + $)] = $;", buf, rjj, span, Ls * j, rii, B, rtt, ro[s][j]);
            b.f("}");
        }
        b.barrier();
        b.f("}");
        Ls *= r;
    }
}

void emit_pass_twiddles(Builder& b, std::vector<std::string>& values, const std::string& idx, int span, int r,
                        bool inverse) {
    // With a lookup table, each factor m reads entry m * idx. Without one, w^m is built by
    // repeated complex multiplication, which compounds float rounding.
    if (!b.lut_buf(span).empty()) {
        // A table read per factor: no powers formed in float.
        for (int m = 1; m < r; ++m) {
            const Val w = b.twiddle(std::to_string(m) + " * " + idx, span, false, inverse);
            values[m] = b.cmul(w, Val{values[m]}).name;
        }
        return;
    }
    if (r < 2) return;
    const Val w = b.twiddle(idx, span, false, inverse);
    values[1] = b.cmul(w, Val{values[1]}).name;
    Val p = w;
    for (int m = 2; m < r; ++m) {
        p = b.cmul(p, w);
        values[m] = b.cmul(p, Val{values[m]}).name;
    }
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

namespace {

// The first of 16, 8, 4, 2 that divides the transform count and keeps the
// group's rows of length L within the limit, else 1.
int rows_per_group(int count, int L, int limit) {
    // Example: for n = 1024 split 32 x 32 under a 32768-byte limit, b = 16 needs split_bytes(512)
    // = 4352 bytes, so 16 rows per group.
    for (int b : {16, 8, 4, 2})
        if (count >= b && count % b == 0 && split_bytes(int64_t(b) * L) <= limit) return b;
    return 1;
}

// About 16 elements per thread, 128 to 1024 threads.
int threads_for(int elems) { return std::max(std::min(elems / 16, 1024), 128); }

// key := "mfs1_1024_f_16x128": pass, length, direction, rows x threads per
// group. Written into a reused string: the encoder runs at every call.
void factor_key(std::string& key, int pass, int n, bool inverse, int b, int t) {
    char text[64] = "mfs1_";
    // Index 3 holds the '1' of "mfs1_", so it becomes the pass digit. Each int written takes at
    // most 11 characters, well inside 64.
    text[3] = static_cast<char>('0' + pass);
    char* end = text + sizeof text;
    char* at = std::to_chars(text + 5, end, n).ptr;
    *at++ = '_';
    *at++ = inverse ? 'i' : 'f';
    *at++ = '_';
    at = std::to_chars(at, end, b).ptr;
    *at++ = 'x';
    at = std::to_chars(at, end, t).ptr;
    key.assign(text, at);
}

// Rounded up to a multiple of 16 bytes, as setThreadgroupMemoryLength is passed this size.
uint64_t tg_bytes(int b, int L) { return (split_bytes(int64_t(b) * L) + 15) / 16 * 16; }

}  // namespace

bool factor_plan(int n, int tg_limit, FactorPlan& plan) {
    const uint64_t split = factor_split(n, tg_limit);
    if ((split & 0xffffffffu) == 0) return false;
    plan.n1 = static_cast<int>(split & 0xffffffffu);
    plan.n2 = static_cast<int>(split >> 32);
    plan.b1 = rows_per_group(plan.n1, plan.n2, tg_limit);
    plan.b2 = rows_per_group(plan.n2, plan.n1, tg_limit);
    plan.t1 = threads_for(plan.b1 * plan.n2);
    plan.t2 = threads_for(plan.b2 * plan.n1);
    plan.tg1 = tg_bytes(plan.b1, plan.n2);
    plan.tg2 = tg_bytes(plan.b2, plan.n1);
    return true;
}

void fft_factor_encode(MTL::CommandBuffer* cb, BufView in, BufView out, MTL::Buffer* scratch, int64_t rows, int n,
                       bool inverse) {
    // Static backend: it is captured by the generator callbacks without being rebuilt per call.
    static const codegen::MetalBackend be;
    FactorPlan pl;
    if (!factor_plan(n, static_cast<int>(require_device()->maxThreadgroupMemoryLength()), pl))
        throw std::runtime_error("metal fft: n exceeds the threadgroup limit");
    // One pointer captured: the source callbacks stay within std::function's
    // inline storage, as the encoder runs at every call.
    struct Gen {
        int n;
        bool inverse;
        FactorPlan pl;
    } gen{n, inverse, pl};
    const Gen* g = &gen;
    // thread_local keys reuse their storage across calls on a thread without sharing it between
    // threads.
    thread_local std::string key1, key2;
    factor_key(key1, 1, n, inverse, pl.b1, pl.t1);
    factor_key(key2, 2, n, inverse, pl.b2, pl.t2);
    MTL::ComputePipelineState* p1 = cached_pipeline(
        key1,
        [g] { return codegen::emit_fft_factor(g->n, g->pl.n1, g->pl.n2, false, g->pl.b1, g->pl.t1, codegen::Dtype{1},
                                              be, g->inverse, codegen::Dtype{1}); },
        "tonvik_fft");
    MTL::ComputePipelineState* p2 = cached_pipeline(
        key2,
        [g] { return codegen::emit_fft_factor(g->n, g->pl.n1, g->pl.n2, true, g->pl.b2, g->pl.t2, codegen::Dtype{1},
                                              be, g->inverse, codegen::Dtype{1}); },
        "tonvik_fft");
    // The grid height is rows; the kernel itself does not read nrows.
    const int nrows = static_cast<int>(rows);
    auto pass = [&](MTL::ComputePipelineState* p, BufView src, BufView dst, uint64_t tg, int groups, int threads) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(src.buffer, src.offset, 0);
        enc->setBuffer(dst.buffer, dst.offset, 1);
        // The kernel declares a tw input at index 2, so a buffer is bound there even though
        // twiddles come from the builder.
        enc->setBuffer(tw_dummy_buffer(), 0, 2);
        enc->setBytes(&nrows, sizeof nrows, 3);
        enc->setThreadgroupMemoryLength(tg, 0);
        // Grid x covers the transforms of a row in groups of b and grid y covers rows; the kernel
        // takes the row from block_y.
        enc->dispatchThreadgroups(MTL::Size(groups, rows, 1), MTL::Size(threads, 1, 1));
        enc->endEncoding();
    };
    // Pass one reads in and writes scratch, and pass two reads scratch and writes out. Scratch
    // therefore needs rows * n float2 and must differ from both views.
    pass(p1, in, BufView{scratch, 0}, pl.tg1, pl.n1 / pl.b1, pl.t1);
    pass(p2, BufView{scratch, 0}, out, pl.tg2, pl.n2 / pl.b2, pl.t2);
}

}  // namespace tonvik::metal
