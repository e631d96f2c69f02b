/*
 * Lets an even-length real FFT of n run as a complex FFT of h = n/2 points. Forward, each row is
 * transformed by a factored FFT of h points; tonvik_rsplit then separates the even and odd halves
 * of each bin and combines them with a twiddle into bins 0 .. h. Inverse, tonvik_zpack folds bins
 * 0 .. h into h complex values, and the inverse factored FFT of h points writes them out as n
 * reals. Both kernels share even_odd_twiddled and bind a twiddle table at index 2: the given table
 * for Dtype 2, or the dummy buffer for float.
 */
#include "metal/fft/rfft_rows.h"

#include <sstream>

#include "metal/codegen/kernel.h"
#include "metal/fft/fft_factor.h"
#include "metal/fft/reg_stages.h"
#include "metal/fft/tg_stages.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/dlpack.h"

namespace tonvik::codegen {

namespace {

std::string prelude(const Backend& be, Dtype dt, Dtype io, int threads) {
    // When storage is Dtype 0 the headers are chosen by it; otherwise they follow the arithmetic
    // type. TPF carries the thread count.
    return be.headers(io == 0 ? Dtype{0} : dt) + emit_cplx_helpers(be, dt) + "#define TPF " +
           std::to_string(threads) + "\n";
}

// The lines both kernels share: the even and odd halves of bin k from the
// values a (bin k) and c (bin h - k), and their product with the twiddle of k.
void even_odd_twiddled(Builder& b, const std::string& a, const std::string& c, int n, bool inverse) {
    // With a = Z[k] and c = Z[h - k], (er, ei) is half of a + conj(c), the even half, and (or_,
    // oi) is half of a - conj(c), the odd half. (tr, ti) is that odd half times the twiddle of k
    // over n.
    const std::string S = b.be->scalar(b.dt);
    b.f("$ er = ($)0.5 * ($.x + $.x), ei = ($)0.5 * ($.y - $.y);", S, S, a, c, S, a, c);
    b.f("$ or_ = ($)0.5 * ($.x - $.x), oi = ($)0.5 * ($.y + $.y);", S, S, a, c, S, a, c);
    const Val w = b.twiddle("k", n, false, inverse);
    b.f("$ tr = $.x * or_ - $.y * oi;", S, w, w);
    b.f("$ ti = $.x * oi + $.y * or_;", S, w, w);
}

}  // namespace

std::string emit_rfft_split(int n, int threads, Dtype dt, const Backend& be, OutMode mode, Dtype out, double eps) {
    const int h = n / 2;
    std::string head = prelude(be, dt, out, threads);
    if (mode == OutMode::db) {
        std::ostringstream e;
        e << eps;
        head += "#define EPS " + e.str() + "\n";
    }
    const std::string ot = mode == OutMode::complex ? be.vec2(out) : be.scalar(out);
    Kernel k;
    k.name = "tonvik_rsplit";
    k.be = &be;
    k.launch_threads = threads;
    k.in("cplx", "z").out(ot, "out").in("cplx", "tw").scalar("int", "nrows");
    Builder b(dt, be);
    register_f64_luts(b, dt, n, "tw", {});
    emit_stage_ids(b, "k", h, false, true);
    b.f("const DEV cplx* zb = z + row * $;", h);
    b.f("DEV $* ob = out + row * $;", ot, h + 1);
    // Index k == h wraps to zb[0], because Z[h] equals Z[0].
    b.f("cplx zk = zb[k < $ ? k : 0];", h);
    // For h = 4, k = 1 pairs zb[1] with zb[3], while k = 0 and k = 4 pair zb[0] with itself.
    b.f("cplx zn = zb[k == 0 ? 0 : $ - (k < $ ? k : $)];", h, h, h);
    even_odd_twiddled(b, "zk", "zn", n, false);
    // The stored bin is E - i·W·O: its real part is er + ti and its imaginary part ei - tr.
    b.f(store_stmt(be, mode, out, be.scalar(dt), "ob[k]", "er + ti", "ei - tr"));
    return head + k.open() + b.str() + "}\n";
}

std::string emit_istft_pack(int n, int threads, Dtype dt, const Backend& be, Dtype in) {
    const int h = n / 2;
    const std::string head = prelude(be, dt, in, threads);
    // Dtype 0 input is read as the storage vec2 and cast to the arithmetic scalar.
    const std::string it = in == 0 ? be.vec2(Dtype{0}) : "cplx";
    const std::string C = in == 0 ? "(" + be.scalar(dt) + ")" : "";
    Kernel k;
    k.name = "tonvik_zpack";
    k.be = &be;
    k.launch_threads = threads;
    k.in(it, "Z").out("cplx", "z").in("cplx", "tw").scalar("int", "NF");
    k.scalar("I64", "sb").scalar("I64", "sk").scalar("I64", "st").scalar("I64", "row0");
    Builder b(dt, be);
    register_f64_luts(b, dt, n, "tw", {});
    emit_stage_ids(b, "k", h, true, false);
    // The row index splits into bb and tt by NF. sb, st and sk are element strides of Z, so
    // spectra can be read in place.
    b.f("I64 $ = row / NF, $ = row % NF;", "bb", "tt");
    b.f("const DEV $* xb = Z + bb * sb + tt * st;", it);
    b.f("DEV cplx* zb = z + row * $;", h);
    b.f("cplx xk; { $ v = xb[(I64)k * sk]; xk = cmk($v.x, $v.y); }", it, C, C);
    // For k = 0 this reads bin h, so thread 0 pairs bins 0 and h.
    b.f("cplx xn; { $ v = xb[(I64)($ - k) * sk]; xn = cmk($v.x, $v.y); }", it, h, C, C);
    // Bins 0 and n/2 of a real row are real: their imaginary parts are not read.
    b.f("if (k == 0) { xk.y = 0; xn.y = 0; }");
    even_odd_twiddled(b, "xk", "xn", n, true);
    // The inverse combines as E + i·W·O, with W being the inverse twiddle of k.
    b.f("zb[k] = cmk(er - ti, ei + tr);");
    return head + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal::conv_detail {

namespace {

const codegen::MetalBackend& rows_be() {
    static const codegen::MetalBackend be;
    return be;
}

// Dtype 2 (a table bound) or float kernels get distinct keys.
std::string rows_key(const char* base, int n, const MTL::Buffer* table) {
    // For example, "mconvsplit_1024" is the float key and "mconvsplit_1024_d2" the key with a
    // table bound.
    return base + std::to_string(n) + (table ? "_d2" : "");
}

}  // namespace

void encode_rfft_rows(MTL::CommandBuffer* cb, MTL::Buffer* x, MTL::Buffer* spec, MTL::Buffer* half,
                      MTL::Buffer* scratch, int64_t rows, int n, MTL::Buffer* table) {
    const int h = n / 2;
    const int nrows = encoder_int(rows);
    fft_factor_encode(cb, BufView{x, 0}, BufView{half, 0}, scratch, rows, h, false);
    const codegen::Dtype dt{table ? 2 : 1};
    MTL::ComputePipelineState* p = cached_pipeline(
        rows_key("mconvsplit_", n, table),
        [&] { return codegen::emit_rfft_split(n, 256, dt, rows_be(), codegen::OutMode::complex, codegen::Dtype{1}, 0.0); },
        "tonvik_rsplit");
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(half, 0, 0);
    enc->setBuffer(spec, 0, 1);
    enc->setBuffer(table ? table : tw_dummy_buffer(), 0, 2);
    enc->setBytes(&nrows, sizeof nrows, 3);
    // (h + 256) / 256 groups cover the h + 1 bins k = 0 .. h. For h = 256 that is 2 groups, 512
    // threads for 257 bins.
    enc->dispatchThreadgroups(MTL::Size((h + 256) / 256, rows, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

void encode_irfft_rows(MTL::CommandBuffer* cb, MTL::Buffer* spec, MTL::Buffer* x, MTL::Buffer* half,
                       MTL::Buffer* scratch, int64_t rows, int n, MTL::Buffer* table) {
    const int h = n / 2;
    // Only the range check matters here; the returned value is dropped.
    encoder_int(rows);  // the factored passes take the row count as a 32-bit int
    const codegen::Dtype dt{table ? 2 : 1};
    MTL::ComputePipelineState* p = cached_pipeline(
        rows_key("mconvpack_", n, table),
        [&] { return codegen::emit_istft_pack(n, 256, dt, rows_be(), codegen::Dtype{1}); }, "tonvik_zpack");
    const int nf = 1;
    // With nf = 1, bb is the row and tt is 0, so st is never used. sb = h + 1 steps one spectrum
    // row, and sk = 1 reads bins contiguously.
    const int64_t sb = h + 1, sk = 1, st = 0, row0 = 0;
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(spec, 0, 0);
    enc->setBuffer(half, 0, 1);
    enc->setBuffer(table ? table : tw_dummy_buffer(), 0, 2);
    enc->setBytes(&nf, sizeof nf, 3);
    enc->setBytes(&sb, sizeof sb, 4);
    enc->setBytes(&sk, sizeof sk, 5);
    enc->setBytes(&st, sizeof st, 6);
    enc->setBytes(&row0, sizeof row0, 7);
    // Here h threads per row suffice, since each k folds bins k and h - k into one value.
    enc->dispatchThreadgroups(MTL::Size((h + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
    // The h packed values are written to x as n interleaved reals.
    fft_factor_encode(cb, BufView{half, 0}, BufView{x, 0}, scratch, rows, h, true);
}

}  // namespace tonvik::metal::conv_detail
