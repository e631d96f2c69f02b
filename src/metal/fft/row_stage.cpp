/*
 * Builds and encodes the element-wise glue kernels. Each emit_ function declares a Kernel's
 * parameters, and that order fixes the buffer and argument slots; row_kernel wraps a one-line body
 * with the element and row ids. Each encode_ function takes a float pipeline from cached_pipeline
 * under a fixed key and dispatches it through dispatch_rows, one row per y group, binding
 * arguments in the declared order. Sizes go in as int64_t to match I64 parameters, and flags
 * declared int go in as int.
 */
#include "metal/fft/row_stage.h"

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/runtime/cache.h"

namespace tonvik::codegen {

namespace {

// headers, prelude, head, the element ids (col past count returns), body, "}".
template <class Body>
std::string row_kernel(const Backend& be, Dtype dt, bool complex, const Kernel& k, const char* col, const char* count,
                       Body body) {
    Builder b(dt, be);
    emit_elem_ids(b, col, count, "row", "");
    body(b);
    // Complex bodies use cmul and cmk, so they get the complex helpers; real ones get only the
    // dialect definitions.
    return be.headers(dt) + (complex ? emit_cplx_helpers(be, dt) : emit_dialect_defs(be)) + k.open() + b.str() +
           "}\n";
}

// A kernel with only its name and backend set; callers add parameters in binding order.
Kernel named(const char* name, const Backend& be) {
    Kernel k;
    k.name = name;
    k.be = &be;
    return k;
}

}  // namespace

std::string emit_conv_mul(Dtype dt, const Backend& be) {
    Kernel k = named("tonvik_convmul", be);
    // Parameter order fixes the slots encode_mul binds: w 0, z 1, nb 2, bstride 3.
    k.in("cplx", "w").out("cplx", "z").scalar("I64", "nb").scalar("int", "bstride");
    // z is read and written by the one thread that owns the element.
    return row_kernel(be, dt, true, k, "i", "nb", [](Builder& b) {
        // bstride 0 applies row 0 of w to every row; nonzero gives each row its own. Trace nb = 4,
        // row 2, i = 1: z[9] times w[9], or times w[1] when bstride is 0.
        b.f("z[row * nb + i] = cmul(z[row * nb + i], w[(bstride ? row : 0) * nb + i]);");
    });
}

std::string emit_conv_slice_cplx(Dtype dt, const Backend& be) {
    Kernel k = named("tonvik_convslicex", be);
    k.in("cplx", "x").out("cplx", "y").scalar("I64", "nf").scalar("I64", "start").scalar("I64", "outlen");
    // Trace nf = 10, start = 3, outlen = 4: row 1 copies x[13..16] into y[4..7].
    return row_kernel(be, dt, true, k, "j", "outlen",
                      [](Builder& b) { b.f("y[row * outlen + j] = x[row * nf + start + j];"); });
}

std::string emit_conv_slice(Dtype src, Dtype dst, const Backend& be) {
    // Dtype 0 is half: a half destination gets half, any other keeps the source type, and
    // pack_real converts each value.
    const Dtype out = dst == 0 ? dst : src;
    Kernel k = named("tonvik_convslice", be);
    k.in(be.scalar(src), "x").out(be.scalar(out), "y");
    k.scalar("I64", "nf").scalar("I64", "start").scalar("I64", "outlen");
    return row_kernel(be, src, false, k, "j", "outlen", [&](Builder& b) {
        b.f("y[row * outlen + j] = $;", be.pack_real(out, "x[row * nf + start + j]"));
    });
}

std::string emit_conv_stage(Dtype dst, Dtype src, bool complex, bool reverse, bool conjugate, const Backend& be) {
    const std::string scalar = be.scalar(dst);
    // Real input may be half while the output uses dst's scalar; the cast in the body converts it.
    // Complex input is always cplx.
    const std::string in_type = complex ? "cplx" : src == 0 ? "half" : scalar;
    Kernel k = named("tonvik_convstage", be);
    k.in(in_type, "x").out(complex ? "cplx" : scalar, "out");
    k.scalar("I64", "len").scalar("I64", "nf").scalar("I64", "off");
    // Reverse reads the row back to front: len = 4, j = 0 reads x[row*4 + 3].
    const std::string from = std::string("x[row * len + ") + (reverse ? "(len - 1 - j)" : "j") + "]";
    return row_kernel(be, dst, complex, k, "j", "len", [&](Builder& b) {
        // Conjugate acts only on complex rows. Elements of out outside off..off+len-1 in each row
        // keep what they held.
        if (!complex)
            b.f("out[row * nf + off + j] = ($)$;", scalar, from);
        else if (conjugate)
            b.f("cplx v = $; out[row * nf + off + j] = cmk(v.x, -v.y);", from);
        else
            b.f("out[row * nf + off + j] = $;", from);
    });
}

std::string emit_fft_widen(Dtype dt, const Backend& be) {
    const std::string s = be.scalar(dt);
    Kernel k = named("tonvik_fftwiden", be);
    k.in(s, "x").out("cplx", "y").scalar("I64", "n");
    return row_kernel(be, dt, true, k, "j", "n",
                      [&](Builder& b) { b.f("y[row * n + j] = cmk(x[row * n + j], ($)0);", s); });
}

std::string emit_fft_hermitian(Dtype dt, const Backend& be) {
    Kernel k = named("tonvik_fftherm", be);
    k.in("cplx", "x").out("cplx", "y").scalar("I64", "n").scalar("I64", "nb");
    return row_kernel(be, dt, true, k, "j", "n", [](Builder& b) {
        // Bins past nb mirror: n = 8, nb = 5, j = 6 reads x[row*5 + 2] and stores its conjugate.
        b.f("cplx v = (j < nb) ? x[row * nb + j] : x[row * nb + (n - j)];");
        // Bins 0 and n/2 of a real row are real: their imaginary parts are not read.
        b.f("if (j == 0 || 2 * j == n) v.y = 0;");
        b.f("y[row * n + j] = (j < nb) ? v : cmk(v.x, -v.y);");
    });
}

std::string emit_fft_take_real(Dtype dt, const Backend& be) {
    Kernel k = named("tonvik_fftreal", be);
    k.in("cplx", "x").out(be.scalar(dt), "y").scalar("I64", "n");
    return row_kernel(be, dt, true, k, "j", "n", [](Builder& b) { b.f("y[row * n + j] = x[row * n + j].x;"); });
}

}  // namespace tonvik::codegen

namespace tonvik::metal::conv_detail {

namespace {

// Every pipeline here is built for Dtype 1, float.
constexpr codegen::Dtype f32{1};

}  // namespace

void encode_mul(MTL::CommandBuffer* cb, MTL::Buffer* z, MTL::Buffer* w, int64_t rows, int64_t nb, bool bstride) {
    static const codegen::MetalBackend be;
    MTL::ComputePipelineState* p =
        cached_pipeline("mconvmul", [] { return codegen::emit_conv_mul(f32, be); }, "tonvik_convmul");
    // The kernel's bstride is int, so the flag goes in as a 4-byte 0 or 1.
    const int per_row = bstride ? 1 : 0;
    // The dispatch covers nb columns per row; w binds before z, as emit_conv_mul declares them.
    dispatch_rows(cb, p, nb, rows, [&](MTL::ComputeCommandEncoder* enc) {
        enc->setBuffer(w, 0, 0);
        enc->setBuffer(z, 0, 1);
        enc->setBytes(&nb, sizeof nb, 2);
        enc->setBytes(&per_row, sizeof per_row, 3);
    });
}

void encode_slice(MTL::CommandBuffer* cb, MTL::Buffer* x, BufView y, int64_t rows, int64_t nf, int64_t start,
                  int64_t outlen, bool complex) {
    static const codegen::MetalBackend be;
    // Both variants have the same parameters, so one bind lambda serves either; x binds from
    // offset 0, y at its view offset.
    MTL::ComputePipelineState* p =
        complex ? cached_pipeline("mconvslicex", [] { return codegen::emit_conv_slice_cplx(f32, be); },
                                  "tonvik_convslicex")
                : cached_pipeline("mconvslice", [] { return codegen::emit_conv_slice(f32, f32, be); },
                                  "tonvik_convslice");
    dispatch_rows(cb, p, outlen, rows, [&](MTL::ComputeCommandEncoder* enc) {
        enc->setBuffer(x, 0, 0);
        enc->setBuffer(y.buffer, y.offset, 1);
        enc->setBytes(&nf, sizeof nf, 2);
        enc->setBytes(&start, sizeof start, 3);
        enc->setBytes(&outlen, sizeof outlen, 4);
    });
}

MTL::ComputePipelineState* stage_pso(bool complex, bool reverse, bool conjugate) {
    static const codegen::MetalBackend be;
    // Each flag adds its own suffix, so all eight combinations cache apart: complex with conjugate
    // gives "mconvstage_x_c".
    std::string key = "mconvstage";
    if (complex) key += "_x";
    if (reverse) key += "_r";
    if (conjugate) key += "_c";
    return cached_pipeline(
        key, [=] { return codegen::emit_conv_stage(f32, f32, complex, reverse, conjugate, be); }, "tonvik_convstage");
}

void encode_stage(MTL::CommandBuffer* cb, BufView x, MTL::Buffer* out, int64_t rows, int64_t len, int64_t nf,
                  int64_t off, bool complex, bool reverse, bool conjugate) {
    // With no rows or len 0 there is nothing to copy, so no encoder is opened.
    if (rows == 0 || len == 0) return;
    MTL::ComputePipelineState* p = stage_pso(complex, reverse, conjugate);
    dispatch_rows(cb, p, len, rows, [&](MTL::ComputeCommandEncoder* enc) {
        enc->setBuffer(x.buffer, x.offset, 0);
        enc->setBuffer(out, 0, 1);
        enc->setBytes(&len, sizeof len, 2);
        enc->setBytes(&nf, sizeof nf, 3);
        enc->setBytes(&off, sizeof off, 4);
    });
}

namespace {

// The three Hermitian-glue kernels share one binding: x, y, then n (and nb).
void encode_glue(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView x, BufView y, int64_t rows, int n,
                 bool with_bins) {
    // len is 64-bit to match the kernels' I64 n. The dispatch spans n output columns per row, even
    // for the Hermitian kernel whose input rows hold only nb.
    const int64_t len = n, nb = n / 2 + 1;
    dispatch_rows(cb, p, len, rows, [&](MTL::ComputeCommandEncoder* enc) {
        enc->setBuffer(x.buffer, x.offset, 0);
        enc->setBuffer(y.buffer, y.offset, 1);
        enc->setBytes(&len, sizeof len, 2);
        // Only the Hermitian kernel declares nb, so slot 3 is bound for it alone.
        if (with_bins) enc->setBytes(&nb, sizeof nb, 3);
    });
}

}  // namespace

void encode_fft_widen(MTL::CommandBuffer* cb, BufView x, MTL::Buffer* y, int64_t rows, int n) {
    static const codegen::MetalBackend be;
    MTL::ComputePipelineState* p =
        cached_pipeline("mfftwiden", [] { return codegen::emit_fft_widen(f32, be); }, "tonvik_fftwiden");
    // y binds from offset 0, x at its view offset.
    encode_glue(cb, p, x, BufView{y, 0}, rows, n, false);
}

void encode_fft_hermitian(MTL::CommandBuffer* cb, BufView x, MTL::Buffer* y, int64_t rows, int n) {
    static const codegen::MetalBackend be;
    MTL::ComputePipelineState* p =
        cached_pipeline("mfftherm", [] { return codegen::emit_fft_hermitian(f32, be); }, "tonvik_fftherm");
    encode_glue(cb, p, x, BufView{y, 0}, rows, n, true);
}

void encode_fft_take_real(MTL::CommandBuffer* cb, MTL::Buffer* x, BufView y, int64_t rows, int n) {
    static const codegen::MetalBackend be;
    MTL::ComputePipelineState* p =
        cached_pipeline("mfftreal", [] { return codegen::emit_fft_take_real(f32, be); }, "tonvik_fftreal");
    // Here x binds from offset 0 and y at its view offset.
    encode_glue(cb, p, BufView{x, 0}, y, rows, n, false);
}

}  // namespace tonvik::metal::conv_detail
