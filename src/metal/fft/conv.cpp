/*
 * Convolves or correlates rows on Metal, either by a direct kernel or by a product of spectra that
 * zero-pads both operands to nf, transforms them, multiplies bin by bin, transforms back and
 * slices the wanted window. conv_encode and conv_adjoint_encode both build a SpectralProduct, call
 * take to draw pool buffers, then run with a tail that encodes the slice (and, for a row sum, one
 * more kernel). run puts the whole product in one command buffer when the factored transforms take
 * nf; otherwise it submits placement, each transform, the product and the tail in order. Generated
 * kernels are built once per key through cached_pipeline.
 */
#include "metal/fft/conv.h"

#include <algorithm>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_factor.h"
#include "metal/fft/rfft.h"
#include "metal/fft/rfft_rows.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"

namespace tonvik::codegen {

// One thread per output sample i of row r (blocks of 256 in x, rows in y). t = i + start indexes
// the full convolution, and the sum is accumulated in the compute type whatever the storage type.
std::string emit_conv_direct(Dtype compute, Dtype storage, const Backend& be) {
    const std::string st = be.scalar(storage), acc = be.scalar(compute);
    Kernel k;
    k.name = "tonvik_convdir";
    k.be = &be;
    k.in(st, "a").in(st, "b").out(st, "y");
    k.scalar("I64", "n").scalar("I64", "m").scalar("I64", "L").scalar("I64", "start").scalar("int", "bshare");
    Builder b(compute, be);
    b.f("I64 i = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
    b.f("if (i >= L) return;");
    b.f("I64 r = (I64)$;", be.block_y());
    // With bshare every row of a uses b's row 0; otherwise b's rows are m apart.
    b.f("I64 abase = r * n, bbase = bshare ? (I64)0 : r * m;");
    b.f("I64 t = i + start;");
    // j runs over the taps whose signal sample t - j lies in the row, so any
    // window reads only inside both rows.
    b.f("I64 jlo = t - (n - 1); if (jlo < 0) jlo = 0;");
    // With n = 4, m = 3 and t = 5, jlo = 2 and jhi = 2, giving the single term b[2]·a[3]; for t =
    // 6 (past n + m - 2), jlo = 3 exceeds jhi and y gets 0.
    b.f("I64 jhi = t < m - 1 ? t : m - 1;");
    b.f("$ acc = ($)0;", acc, acc);
    b.f("for (I64 j = jlo; j <= jhi; ++j) acc += ($)b[bbase + j] * ($)a[abase + t - j];", acc, acc);
    // Output rows are dense, L samples apart.
    b.f("y[r * L + i] = $;", be.pack_real(storage, "acc"));
    return be.headers(compute) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

// Sums the rows of a rows × len plane into one row, one thread per column, adding real and
// imaginary parts apart for complex elements.
std::string emit_conv_rowsum(Dtype compute, Dtype storage, bool complex, const Backend& be) {
    const std::string acc = be.scalar(compute), elem = complex ? "cplx" : be.scalar(storage);
    Kernel k;
    k.name = "tonvik_convrowsum";
    k.be = &be;
    k.in(elem, "x").out(elem, "y").scalar("I64", "rows").scalar("I64", "len");
    Builder b(compute, be);
    b.f("I64 j = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
    b.f("if (j >= len) return;");
    if (complex) {
        b.f("$ ar = ($)0, ai = ($)0;", acc, acc, acc);
        b.f("for (I64 r = 0; r < rows; ++r) {");
        b.f("  cplx v = x[r * len + j];");
        b.f("  ar += v.x; ai += v.y;");
        b.f("}");
        b.f("y[j] = cmk(ar, ai);");
    } else {
        b.f("$ acc = ($)0;", acc, acc);
        b.f("for (I64 r = 0; r < rows; ++r) acc += x[r * len + j];");
        b.f("y[j] = $;", be.pack_real(storage, "acc"));
    }
    // The complex kernel uses cplx and cmk, which only the complex helpers define.
    const std::string defs = complex ? emit_cplx_helpers(be, compute) : emit_dialect_defs(be);
    return be.headers(compute) + defs + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

namespace {

// The Dtype codes as this file uses them: 1 for float, 0 for half.
constexpr codegen::Dtype f32{1}, f16{0};

// Built on first use and shared by every kernel emitted here.
const codegen::MetalBackend& backend() {
    static const codegen::MetalBackend be;
    return be;
}

// Fills from the buffer's start, not from a view's offset.
void zero_fill(MTL::CommandBuffer* cb, MTL::Buffer* b, uint64_t bytes) {
    MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
    blit->fillBuffer(b, NS::Range(0, bytes), 0);
    blit->endEncoding();
}

// One product of spectra: x's rows placed at off in zero rows of nf, k's rows
// at 0 (reversed and conjugated for the correlation), both transformed,
// multiplied bin by bin and transformed back into the padded x rows (px),
// from which the callers slice. take draws the work buffers; run encodes the
// product and then the caller's tail.
struct SpectralProduct {
    // nf is the padded transform length of each row; off is where x's samples start in its padded
    // row.
    int64_t rows_x, rows_k, len_x, len_k, nf, off;
    bool complex, correlate;

    // px and pk are the padded rows (nf elements each), sx and sk their spectra (8 bytes per bin);
    // s1 and s2 are scratch, drawn only for the factored route.
    MTL::Buffer *px = nullptr, *pk = nullptr, *sx = nullptr, *sk = nullptr, *s1 = nullptr, *s2 = nullptr;
    // Whether the two-pass factored transforms take nf (n/2 for real rows),
    // so that the whole product goes into one command buffer.
    bool factored = true;

    // For real rows the spectra hold nf/2 + 1 bins and the factored route works on a half-length
    // complex transform h: nf = 1000 gives h = 500 and 501 bins. An odd real nf never takes the
    // factored route.
    void take(PoolBuffers& bufs) {
        const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
        const int64_t h = complex ? nf : nf / 2, bins = complex ? nf : nf / 2 + 1;
        factored = (complex || nf % 2 == 0) && (factor_split(static_cast<int>(h), limit) & 0xffffffffu) != 0;
        // Other lengths take the whole-length transforms, which need the chirp
        // when nf itself does not split: refused here, before anything is
        // encoded, when no padded length splits either.
        if (!factored && (factor_split(static_cast<int>(nf), limit) & 0xffffffffu) == 0)
            bluestein_length(static_cast<int>(nf), limit);
        // The scratch is shared by both operands' transforms, so it is sized for the larger row
        // count.
        const uint64_t esz = complex ? 8 : 4, widest = uint64_t(std::max(rows_x, rows_k));
        px = bufs.take(uint64_t(nf) * rows_x * esz);
        pk = bufs.take(uint64_t(nf) * rows_k * esz);
        sx = bufs.take(uint64_t(rows_x) * bins * 8);
        sk = bufs.take(uint64_t(rows_k) * bins * 8);
        if (!factored) return;
        s1 = bufs.take(uint64_t(h) * widest * 8);
        // The complex transforms need one scratch, the real rows' two.
        if (!complex) s2 = bufs.take(uint64_t(h) * widest * 8);
    }

    template <class Tail>
    void run(bool torch, BufView x, BufView k, Tail&& tail) const {
        if (factored) {
            submit(torch, [&](MTL::CommandBuffer* cb) {
                encode(cb, x, k);
                tail(cb);
            });
            return;
        }
        // The whole-length transforms submit on their own: the stages, each
        // transform, the product and the tail go in order.
        submit(torch, [&](MTL::CommandBuffer* cb) { place(cb, x, k); });
        const int n = static_cast<int>(nf);
        if (complex) {
            fft_encode(BufView{px, 0}, BufView{sx, 0}, rows_x, n, false, torch);
            fft_encode(BufView{pk, 0}, BufView{sk, 0}, rows_k, n, false, torch);
        } else {
            rfft_encode(BufView{px, 0}, BufView{sx, 0}, rows_x, n, torch);
            rfft_encode(BufView{pk, 0}, BufView{sk, 0}, rows_k, n, torch);
        }
        submit(torch, [&](MTL::CommandBuffer* cb) {
            // The product is left in sx, which the inverse then reads.
            conv_detail::encode_mul(cb, sx, sk, rows_x, complex ? nf : nf / 2 + 1, rows_k == rows_x);
        });
        // The inverse lands back in px, the buffer every tail slices from.
        if (complex) fft_encode(BufView{sx, 0}, BufView{px, 0}, rows_x, n, true, torch);
        else irfft_encode(BufView{sx, 0}, BufView{px, 0}, rows_x, n, torch);
        submit(torch, tail);
    }

private:
    // The zero fills come first in the command buffer, so whatever the staging kernels leave
    // unwritten stays zero padding.
    void place(MTL::CommandBuffer* cb, BufView x, BufView k) const {
        const uint64_t esz = complex ? 8 : 4;
        zero_fill(cb, px, uint64_t(rows_x) * nf * esz);
        zero_fill(cb, pk, uint64_t(rows_k) * nf * esz);
        conv_detail::encode_stage(cb, x, px, rows_x, len_x, nf, off, complex, false, false);
        // k is placed at 0, reversed for a correlation and also conjugated when complex.
        conv_detail::encode_stage(cb, k, pk, rows_k, len_k, nf, 0, complex, correlate, complex && correlate);
    }

    // All complex transforms reuse the one scratch s1 one after another; real rows use s2 and s1.
    void encode(MTL::CommandBuffer* cb, BufView x, BufView k) const {
        place(cb, x, k);
        const int n = static_cast<int>(nf);
        const bool bstride = rows_k == rows_x;
        if (complex) {
            fft_factor_encode(cb, BufView{px, 0}, BufView{sx, 0}, s1, rows_x, n, false);
            fft_factor_encode(cb, BufView{pk, 0}, BufView{sk, 0}, s1, rows_k, n, false);
            conv_detail::encode_mul(cb, sx, sk, rows_x, nf, bstride);
            fft_factor_encode(cb, BufView{sx, 0}, BufView{px, 0}, s1, rows_x, n, true);
        } else {
            conv_detail::encode_rfft_rows(cb, px, sx, s2, s1, rows_x, n);
            conv_detail::encode_rfft_rows(cb, pk, sk, s2, s1, rows_k, n);
            conv_detail::encode_mul(cb, sx, sk, rows_x, nf / 2 + 1, bstride);
            conv_detail::encode_irfft_rows(cb, sx, px, s2, s1, rows_x, n);
        }
    }
};

}  // namespace

// Nothing is encoded for no rows or an empty output; a plain convolution places a at 0 with no
// reversal.
void conv_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a, int64_t len_b,
                 int64_t nf, int64_t start, int64_t outlen, bool complex, bool torch) {
    if (rows_a == 0 || outlen == 0) return;
    PoolBuffers bufs;
    SpectralProduct sp{rows_a, rows_b, len_a, len_b, nf, 0, complex, false};
    sp.take(bufs);
    sp.run(torch, a, b,
           [&](MTL::CommandBuffer* cb) { conv_detail::encode_slice(cb, sp.px, y, rows_a, nf, start, outlen, complex); });
}

// The real-valued convolution.
void conv_fft_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a, int64_t len_b,
                     int64_t nf, int64_t start, int64_t outlen, bool torch) {
    conv_encode(a, b, y, rows_a, rows_b, len_a, len_b, nf, start, outlen, false, torch);
}

// The complex-valued convolution.
void conv_cplx_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a, int64_t len_b,
                      int64_t nf, int64_t start, int64_t outlen, bool torch) {
    conv_encode(a, b, y, rows_a, rows_b, len_a, len_b, nf, start, outlen, true, torch);
}

// Always accumulates in float; only storage follows half, and the pipeline key carries that
// choice.
void conv_direct_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a,
                        int64_t len_b, int64_t start, int64_t outlen, bool half, bool torch) {
    if (rows_a == 0 || outlen == 0) return;
    const codegen::Dtype storage = half ? f16 : f32;
    MTL::ComputePipelineState* p =
        cached_pipeline(std::string("mconvdir_") + (half ? "0" : "1"),
                        [=] { return codegen::emit_conv_direct(f32, storage, backend()); }, "tonvik_convdir");
    // A single row of b serves every row of a.
    const int bshare = rows_b == 1 ? 1 : 0;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(a.buffer, a.offset, 0);
        enc->setBuffer(b.buffer, b.offset, 1);
        enc->setBuffer(y.buffer, y.offset, 2);
        enc->setBytes(&len_a, sizeof len_a, 3);
        enc->setBytes(&len_b, sizeof len_b, 4);
        enc->setBytes(&outlen, sizeof outlen, 5);
        enc->setBytes(&start, sizeof start, 6);
        enc->setBytes(&bshare, sizeof bshare, 7);
        // outlen = 1000 gives 4 groups per row, the last 24 threads returning at the kernel's
        // bound check; len_a, len_b and outlen bind to its n, m and L.
        enc->dispatchThreadgroups(MTL::Size((outlen + 255) / 256, rows_a, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

// The gradient correlates gy with w (w reversed, and conjugated when complex), gy placed at off;
// the slice sl_start..sl_start + sl_len is then written to out, or with sum_rows its rows are
// summed into one out row.
void conv_adjoint_encode(BufView gy, BufView w, BufView out, int64_t rows_gy, int64_t rows_w, int64_t len_gy,
                         int64_t len_w, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows,
                         bool complex, bool torch) {
    // An empty slice writes nothing.
    if (sl_len == 0) return;
    if (rows_gy == 0) {
        // The sum over no rows: a row of zeros.
        if (sum_rows)
            submit(torch, [&](MTL::CommandBuffer* cb) {
                MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
                blit->fillBuffer(out.buffer, NS::Range(out.offset, uint64_t(sl_len) * (complex ? 8 : 4)), 0);
                blit->endEncoding();
            });
        return;
    }
    PoolBuffers bufs;
    SpectralProduct sp{rows_gy, rows_w, len_gy, len_w, nf, off, complex, true};
    sp.take(bufs);
    // Holds the rows_gy sliced rows that the row sum then reads.
    MTL::Buffer* window = sum_rows ? bufs.take(uint64_t(sl_len) * rows_gy * (complex ? 8 : 4)) : nullptr;
    MTL::ComputePipelineState* rowsum = nullptr;
    if (sum_rows)
        rowsum = cached_pipeline(complex ? "mconvrowsum_x" : "mconvrowsum",
                                 [=] { return codegen::emit_conv_rowsum(f32, f32, complex, backend()); },
                                 "tonvik_convrowsum");
    sp.run(torch, gy, w, [&](MTL::CommandBuffer* cb) {
        if (!sum_rows) {
            conv_detail::encode_slice(cb, sp.px, out, rows_gy, nf, sl_start, sl_len, complex);
            return;
        }
        conv_detail::encode_slice(cb, sp.px, BufView{window, 0}, rows_gy, nf, sl_start, sl_len, complex);
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(rowsum);
        enc->setBuffer(window, 0, 0);
        enc->setBuffer(out.buffer, out.offset, 1);
        enc->setBytes(&rows_gy, sizeof rows_gy, 2);
        enc->setBytes(&sl_len, sizeof sl_len, 3);
        // One thread per slice column, each looping over all rows_gy rows.
        enc->dispatchThreadgroups(MTL::Size((sl_len + 255) / 256, 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

}  // namespace tonvik::metal
