/*
 * Generates and launches half-precision FFT kernels of 512 to 8192 points whose radix stages run
 * in registers. fft_half_encode checks the length and the device's threadgroup memory. A
 * per-thread dispatch cache then replays a bound dispatch or builds one, its pipeline coming from
 * emit_fft_regs with the radices of half_fft_radices and R from half_fft_values. Each row gets a
 * slice of n + n/R + 32 halves of threadgroup memory; the first radix is done in registers, the
 * rest by emit_reg_stages, and the results are stored in natural order. The inverse is the forward
 * transform of the conjugate, conjugated and scaled by 1/n on the way out.
 */
#include "metal/fft/fft_half.h"

#include <stdexcept>

#include "metal/codegen/kernel.h"
#include "metal/fft/bound_dispatch.h"
#include "metal/fft/radix.h"
#include "metal/fft/reg_stages.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"

namespace tonvik::codegen {

std::string emit_fft_regs(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, bool inverse,
                          int rows_per_group, int n_again, Dtype io, int values_per_thread, bool plane,
                          bool shuffle, bool tables) {
    (void)n_again;
    (void)io;  // storage is the arithmetic's complex type
    if (!plane || shuffle || tables) throw std::logic_error("codegen fft_regs: only the plane exchange is written");
    // T threads hold R values each; n = 512 gives R = 16, T = 32 and radices {16, 16, 2}, so S =
    // 3.
    const int R = values_per_thread, T = n / R, S = static_cast<int>(radices.size());
    const std::string H = be.scalar(dt);
    std::string src = be.headers(dt) + emit_cplx_helpers(be, dt) + "typedef cplx iot;\n";
    // 1/n is a power of two: exact in half.
    if (inverse) src += "#define INVSC ((" + H + ")(1.0 / " + std::to_string(n) + "))\n";
    src += "#define SHP(i) (i)\n";

    Kernel k;
    k.name = "tonvik_fft";
    k.be = &be;
    k.launch_threads = T;
    k.in("iot", "x").out("iot", "out").in("cplx", "tw").scalar("int", "nrows");
    k.tg_type = H;
    k.tg_name = "shbuf";

    Builder b(dt, be);
    register_f64_luts(b, dt, n, "tw", {});  // half: no table, tw keeps the binding indexes only
    b.f("int tid = $ % $;", be.tid_in_block(), T);
    b.f("I64 batch = (I64)$ * $ + $ / $;", be.block_x(), rows_per_group, be.tid_in_block(), T);
    // A slot past the last row still loads from the clamped row brow, so its reads stay in bounds;
    // only its stores are dropped by the batch < nrows guard.
    b.f("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
    b.f("const DEV iot* xb = x + brow * $;", n);
    // Each row of the group gets its own slice of n + n/R + 32 halves, the same count that
    // half_fft_tg_bytes reserves.
    b.f("TG $* v = shbuf + ($ / $) * $;", H, be.tid_in_block(), T, n + n / R + 32);
    b.f("int wb = tid * $;", R + 1);

    // prefixes[s] is the product of the first s radices; for n = 512 it is {1, 16, 256, 512}.
    std::vector<int> prefixes{1};
    for (int p : radices) prefixes.push_back(prefixes.back() * p);

    // Thread tid loads elements tid + r*T, conjugated for the inverse.
    Groups groups(1);
    std::vector<std::string> js{b.fresh("j")};
    b.f("int $ = tid + $;", js[0], 0);
    const char* sign = inverse ? "-" : "";
    // The stride n / radices[0] equals T for every supported length, because radices[0] equals R,
    // so one thread combines elements tid, tid + T, and so on.
    for (int r = 0; r < radices[0]; ++r) {
        const std::string u = b.fresh("u");
        b.f(std::string("iot t$ = xb[$ + $]; cplx $ = cmk(($)t$.x, ") + sign + "($)t$.y);", u, js[0],
            r * (n / radices[0]), u, H, u, H, u);
        groups[0].push_back(u);
    }
    groups[0] = emit_radix_dft(b, groups[0], radices[0], false);

    groups = emit_reg_stages(b, std::move(groups), std::move(js), n, radices, prefixes, T, R, true);
    // Value y of group i is bin tid + T*i + L*y.
    const int p = radices[S - 1], L = prefixes[S - 1], G = n / p / T;
    for (int i = 0; i < G; ++i) {
        for (int y = 0; y < p; ++y) {
            const std::string& u = groups[i][y];
            const std::string dst =
                "out[batch * " + std::to_string(n) + " + tid + " + std::to_string(T * i + L * y) + "]";
            const std::string st =
                inverse ? store_stmt(be, OutMode::complex, dt, H, dst, u + ".x * INVSC", "-(" + u + ".y * INVSC)")
                        : store_stmt(be, OutMode::complex, dt, H, dst, u + ".x", u + ".y");
            b.f("if (batch < nrows) { $ }", st);
        }
    }
    return src + k.open() + b.str() + "}\n";
}

void emit_row_clamp(Builder& b) {
    b.f("I64 row0 = batch;");
    b.f("I64 r0c = row0 < nrows - 1 ? row0 : nrows - 1;");
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

int half_fft_values(int n) { return n == 8192 ? 32 : 16; }

// 8192 gives {32, 16, 16} and 1024 gives {16, 16, 4}; the last radix is whatever remains below 16.
std::vector<int> half_fft_radices(int n) {
    std::vector<int> radices;
    int m = n;
    if (n == 8192) {
        radices.push_back(32);
        m /= 32;
    }
    while (m > 1) {
        const int c = m < 16 ? m : 16;
        radices.push_back(c);
        m /= c;
    }
    return radices;
}

uint64_t half_fft_tg_bytes(int n) {
    // Two bytes per half, rounded up to 16: n = 512 gives 2 * (512 + 32 + 32) = 1152 bytes.
    const uint64_t bytes = 2 * (uint64_t(n) + uint64_t(n / half_fft_values(n)) + 32);
    return (bytes + 15) / 16 * 16;
}

bool fft_half_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch) {
    if (!half_fft_length(n)) return false;
    const int R = half_fft_values(n), T = n / R;
    // Asked at every call, before the cache: the limit can change under a live entry.
    const uint64_t tg = half_fft_tg_bytes(n);
    if (tg > require_device()->maxThreadgroupMemoryLength()) return false;
    // Zero rows return true only after the length and memory checks, so the answer about whether n
    // is supported never depends on rows.
    if (rows == 0) return true;

    thread_local DispatchCache fast;
    KeyValues key(0xf17f);
    // The generated kernel varies only with n and the direction; rows reach it as nrows when the
    // dispatch is encoded.
    key.fold(static_cast<uint64_t>(static_cast<int64_t>(n))).fold(inverse ? 1 : 0);

    struct Call {
        BufView in, out;
        int nrows;
        const BoundDispatch* d;
    } call{in, out, static_cast<int>(rows), nullptr};
    const Call* c = &call;  // one pointer captured: the callback stays within std::function's own storage
    // replay points call.d at the bound dispatch; the encoding closure then reads the pipeline,
    // the views and the row count through c.
    auto replay = [&call, c, torch](const BoundDispatch& d) {
        call.d = &d;
        submit(torch, [c](MTL::CommandBuffer* cb) {
            MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
            enc->setComputePipelineState(c->d->pipeline);
            enc->setBuffer(c->in.buffer, c->in.offset, 0);
            enc->setBuffer(c->out.buffer, c->out.offset, 1);
            enc->setBuffer(c->d->tables[0], 0, 2);
            enc->setBytes(&c->nrows, sizeof c->nrows, 3);
            if (c->d->tg_bytes != 0) enc->setThreadgroupMemoryLength(c->d->tg_bytes, 0);
            // One threadgroup per row, because the kernel is generated with rows_per_group 1, each
            // group having T threads.
            enc->dispatchThreadgroups(MTL::Size(c->nrows, 1, 1), c->d->threads);
            enc->endEncoding();
        });
    };
    auto full = [&] {
        static const codegen::MetalBackend be;
        const std::string name = "mffthalf_" + std::to_string(n) + (inverse ? "_i" : "_f");
        const std::vector<int> radices = half_fft_radices(n);
        BoundDispatch d{};
        d.pipeline = cached_pipeline(
            name,
            [&] {
                return codegen::emit_fft_regs(n, radices, codegen::Dtype{0}, be, inverse, 1, n, codegen::Dtype{0}, R,
                                              true, false, false);
            },
            "tonvik_fft");
        d.threads = MTL::Size(T, 1, 1);
        d.tg_bytes = tg;
        // Binding 2 still needs a buffer, although the half kernel reads no table.
        d.tables[0] = tw_dummy_buffer();
        return d;
    };
    dispatch_bound(fast, key, full, replay);
    return true;
}

}  // namespace tonvik::metal
