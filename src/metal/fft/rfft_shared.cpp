/*
 * Generates and dispatches Metal kernels for real FFTs of odd length, where each threadgroup
 * transforms one row in threadgroup memory. open_shared emits the defines, the parameter list and
 * the thread and row indices. emit_rfft and emit_irfft add the load, the in-place passes from
 * emit_stockham_passes and the store. rfft_shared_encode checks the length, fetches a pipeline
 * cached by length and thread count, and hands it to submit_row_kernel. submit_row_kernel's
 * binding slots (input 0, output 1, tw 2, nrows 3) must match the parameter order open_shared
 * declares.
 */
#include "metal/fft/rfft_shared.h"

#include <algorithm>
#include <stdexcept>

#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_half.h"
#include "metal/fft/reg_stages.h"
#include "metal/fft/tg_stages.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/submit.h"

namespace tonvik::codegen {

namespace {

// Everything up to the row: defines, signature, thread and row indices.
Builder& open_shared(Builder& b, std::string& head, int n, const std::vector<int>& radices, Dtype dt,
                     const Backend& be, int T, int rows_per_group, Dtype io, bool padding, bool inverse) {
    // Only float storage and arithmetic, one row per threadgroup and no padding are generated;
    // anything else throws logic_error before head is written.
    if (dt != 1 || io != 1 || rows_per_group != 1 || padding)
        throw std::logic_error("rfft shared: only float, one row per group, unpadded");
    const std::string S = be.scalar(dt);
    // TPF, the threads per row, turns the group's thread index into tid and into the row within
    // the group; iot is the complex element type of the half spectrum.
    head = be.headers(dt) + emit_cplx_helpers(be, dt) + "typedef cplx iot;\n" + "#define TPF " + std::to_string(T) +
           "\n";
    // The forward passes give n times the signal, so the inverse multiplies by INVSC; n = 15 gives
    // 1/15.
    if (inverse) head += "#define INVSC ((" + S + ")(1.0 / " + std::to_string(n) + "))\n";
    // SHP is the identity here, so element i of a row sits in shared slot i.
    head += "#define SHP(i) (i)\n";
    Kernel k;
    k.name = inverse ? "tonvik_irfft" : "tonvik_rfft";
    k.be = &be;
    if (inverse)
        k.in("iot", "X").out(S, "out");
    else
        k.in(S, "x").out("iot", "out");
    // tw and nrows follow in and out, matching submit_row_kernel's slots 2 and 3.
    k.in("cplx", "tw").scalar("int", "nrows");
    k.tg_type = "cplx";
    k.tg_name = "shbuf";
    head += k.open();
    register_f64_luts(b, dt, n, "tw", radices);
    b.f("int tid = $ % TPF;", be.tid_in_block());
    // With one row per group and TPF equal to the group size, tid / TPF is 0 and batch is the
    // threadgroup index.
    b.f("I64 batch = (I64)$ * $ + $ / TPF;", be.block_x(), rows_per_group, be.tid_in_block());
    emit_row_clamp(b);
    return b;
}

}  // namespace

std::string emit_rfft(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int T, int rows_per_group,
                      Dtype io, bool padding) {
    Builder b(dt, be);
    std::string head;
    open_shared(b, head, n, radices, dt, be, T, rows_per_group, io, padding, false);
    const std::string S = be.scalar(dt);
    // A row is n real samples starting at r0c * n; each becomes a complex value with zero
    // imaginary part.
    b.f("const DEV $* xa = x + r0c * $;", S, n);
    b.f("TG cplx* bufA = shbuf + ($ / TPF) * $;", be.tid_in_block(), n);
    b.range("j", "tid", std::to_string(n), "TPF",
            [&](const std::string& j) { b.f("bufA[SHP($)] = cmk(($)xa[$], ($)0);", j, S, j, S); });
    b.barrier();
    // The passes work in place, so buf names bufA again; they hold barriers for the whole group,
    // which is why no thread returns before them.
    const std::string buf = emit_stockham_passes(b, "bufA", n, radices, T, false);
    // After the last barrier: every thread has passed them all.
    b.f("if (row0 >= nrows) return;");
    // n is odd, so n/2+1 = (n+1)/2 bins: n = 15 stores k = 0..7, and the other bins are their
    // conjugate mirror.
    const int nb = n / 2 + 1;
    // Bin 0 of a real row is real.
    b.range("k", "tid", std::to_string(nb), "TPF", [&](const std::string& k) {
        b.f("cplx Zk = $[SHP($)];", buf, k);
        // Bin 0 gets an exact zero imaginary part instead of the rounding left by the sum.
        b.f(store_stmt(be, OutMode::complex, dt, S, "out[row0 * " + std::to_string(nb) + " + " + k + "]", "Zk.x",
                       "(" + k + " == 0 ? (" + S + ")0 : Zk.y)"));
    });
    return head + b.str() + "}\n";
}

std::string emit_irfft(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int T, int rows_per_group,
                       Dtype io, bool padding) {
    Builder b(dt, be);
    std::string head;
    open_shared(b, head, n, radices, dt, be, T, rows_per_group, io, padding, true);
    const std::string S = be.scalar(dt);
    // Input rows hold n/2+1 bins, so row r0c starts at r0c * (n/2+1).
    b.f("const DEV iot* Xa = X + r0c * $;", n / 2 + 1);
    b.f("TG cplx* bufA = shbuf + ($ / TPF) * $;", be.tid_in_block(), n);
    // conj(A[j]) over the Hermitian extension; the DC imaginary part counts as zero.
    b.range("j", "tid", std::to_string(n), "TPF", [&](const std::string& j) {
        b.f("cplx u;");
        // Trace n = 5: j = 0..2 read Xa[j] conjugated, j = 3 reads Xa[2] and j = 4 reads Xa[1] as
        // stored, since conj(conj(X[n-j])) is X[n-j].
        b.f("if ($ <= $) {", j, n / 2);
        b.f("iot ta = Xa[$];", j);
        b.f("u = cmk(($)ta.x, $ == 0 ? ($)0 : -($)ta.y);", S, j, S, S);
        b.f("} else {");
        b.f("iot ta = Xa[$ - $];", n, j);
        b.f("u = cmk(($)ta.x, ($)ta.y);", S, S);
        b.f("}");
        b.f("bufA[SHP($)] = u;", j);
    });
    b.barrier();
    // The forward transform of the conjugated spectrum is n conj(a).
    const std::string buf = emit_stockham_passes(b, "bufA", n, radices, T, false);
    b.f("if (row0 >= nrows) return;");
    b.range("j", "tid", std::to_string(n), "TPF",
            [&](const std::string& j) { b.f("out[row0 * $ + $] = ($)($[SHP($)].x * INVSC);", n, j, S, buf, j); });
    return head + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

// n = 105 gives 16 threads, n = 1001 gives 125 and n = 4095 is capped at 256.
int rfft_shared_threads(int n) { return n <= 135 ? 16 : std::min(n / 8, 256); }

bool rfft_shared_encode(BufView in, BufView out, long long rows, int n, bool inverse, bool torch) {
    // Even lengths and n < 1 return false with nothing encoded.
    if (n < 1 || n % 2 == 0) return false;
    int rest = 0;
    const std::vector<int> radices = codegen::factorize(n, rest, false);
    // rest != 1 means factorize left a factor it did not split into radices.
    if (rest != 1) return false;
    for (int r : radices)
        if (codegen::prime_above_13(r)) return false;
    static MTL::Device* const dev = require_device();
    const int T = rfft_shared_threads(n);
    // n complex floats of 8 bytes each: n = 1001 needs 8008 bytes.
    const uint32_t bytes = static_cast<uint32_t>(n) * 8u;
    if (bytes > dev->maxThreadgroupMemoryLength() || T > 1024) return false;
    // The kernel's row count and its clamp to the last row are 32-bit.
    const int nrows = encoder_int(rows);
    // Zero rows encode and submit nothing, yet still count as handled.
    if (nrows == 0) return true;
    static const codegen::MetalBackend be;
    // n and T are both written into the source (loop bounds, TPF), so both go into the cache key.
    const std::string key = std::string(inverse ? "mirfftsh_" : "mrfftsh_") + std::to_string(n) + "t" +
                            std::to_string(T);
    MTL::ComputePipelineState* p = cached_pipeline(
        key,
        [&] {
            return inverse ? codegen::emit_irfft(n, radices, codegen::Dtype{1}, be, T, 1, codegen::Dtype{1}, false)
                           : codegen::emit_rfft(n, radices, codegen::Dtype{1}, be, T, 1, codegen::Dtype{1}, false);
        },
        inverse ? "tonvik_irfft" : "tonvik_rfft");
    // One threadgroup of T threads per row.
    submit_row_kernel(p, in, out, nrows, bytes, rows, T, torch);
    return true;
}

void submit_row_kernel(MTL::ComputePipelineState* p, BufView in, BufView out, int nrows, uint64_t tg_bytes,
                        int64_t groups, int threads, bool torch) {
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(in.buffer, in.offset, 0);
        enc->setBuffer(out.buffer, out.offset, 1);
        enc->setBuffer(tw_dummy_buffer(), 0, 2);
        enc->setBytes(&nrows, sizeof nrows, 3);
        // Zero tg_bytes leaves the threadgroup memory length unset.
        if (tg_bytes != 0) enc->setThreadgroupMemoryLength(tg_bytes, 0);
        enc->dispatchThreadgroups(MTL::Size(groups, 1, 1), MTL::Size(threads, 1, 1));
        enc->endEncoding();
    });
}

}  // namespace tonvik::metal
