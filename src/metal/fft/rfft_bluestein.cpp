/*
 * Generates the three elementwise kernels of Bluestein's method for real FFTs and encodes them
 * around two factored complex FFTs of padded length M. tonvik_bgpre multiplies each row,
 * zero-padded to M points, by the chirp. tonvik_bgmul multiplies the transformed row by the
 * filter. tonvik_bgpost multiplies the convolution by the chirp again, scales it and stores the
 * requested bins. rfft_bluestein_encode checks that a padded length exists, fetches the chirp
 * tables, builds or fetches the pipelines, and encodes all five passes in one submission over pool
 * buffers A and B.
 */
#include "metal/fft/rfft_bluestein.h"

#include <stdexcept>

#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_factor.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"

namespace tonvik::codegen {

namespace {

// Only the name and backend are set; each emitter adds its own bindings.
Kernel named(const char* name, const Backend& be) {
    Kernel k;
    k.name = name;
    k.be = &be;
    return k;
}

// The complete source is the headers, the cplx helpers, the kernel's opening and body, then the
// brace that closes the kernel.
std::string finish(const Backend& be, Dtype dt, const Kernel& k, const Builder& b) {
    return be.headers(dt) + emit_cplx_helpers(be, dt) + k.open() + b.str() + "}\n";
}

// Both the arithmetic and the storage Dtype must be 1.
void require_float(Dtype dt, Dtype io) {
    if (dt != 1 || io != 1) throw std::logic_error("bluestein rfft: float only");
}

}  // namespace

std::string emit_bluestein_gpre(int n, int M, Dtype dt, int mode, const Backend& be, Dtype io) {
    require_float(dt, io);
    // Mode 1 reads rows of n scalars; otherwise rows are n/2 + 1 cplx values. For n = 9 that is a
    // stride of 9 or 5.
    const std::string F = be.scalar(dt), in_type = mode == 1 ? F : "cplx";
    Kernel k = named("tonvik_bgpre", be);
    k.in(in_type, "x").out("cplx", "out").in("cplx", "bch");
    Builder b(dt, be);
    emit_elem_ids(b, "i", std::to_string(M), "row", "");
    b.f("const DEV $* xb = x + row * $;", in_type, mode == 1 ? n : n / 2 + 1);
    b.f("cplx zz = cmk(($)0, ($)0);", F, F);
    // Indices from n to M - 1 keep zz at zero, which is the zero padding up to M.
    b.fraw("  if (i < $) {\n", n);
    if (mode == 1) {
        b.f("zz = cmul(cmk(($)xb[i], ($)0), bch[i]);", F, F);
    } else {
        // Bins 0 .. n/2 as stored, higher indices the conjugate of bin n - i.
        b.f("cplx xi;");
        // For n = 9, i = 0 .. 4 read xb[i], and i = 5 .. 8 read the conjugate of xb[9 - i]; so i =
        // 5 reads conj(xb[4]).
        b.f("if (i <= $) { $ v = xb[i]; xi = cmk($v.x, $v.y); } else { $ c = xb[$ - i]; xi = cmk($c.x, -$c.y); }",
            n / 2, "cplx", "(float)", "(float)", "cplx", n, "(float)", "(float)");
        // Bins 0 and n/2 of a real row are real: their imaginary parts are not read.
        b.f("if (i == 0 || 2 * i == $) xi.y = 0;", n);
        b.f("zz = cmul(xi, bch[i]);");
    }
    b.fraw("  }\n");
    b.f("out[row * $ + i] = zz;", M);
    return finish(be, dt, k, b);
}

std::string emit_bluestein_gmul(int M, Dtype dt, const Backend& be) {
    Kernel k = named("tonvik_bgmul", be);
    k.in("cplx", "filt").out("cplx", "z");
    Builder b(dt, be);
    emit_elem_ids(b, "i", std::to_string(M), "row", "");
    // Each row's M points are multiplied in place by the same filter.
    b.f("z[row * $ + i] = cmul(z[row * $ + i], filt[i]);", M, M);
    return finish(be, dt, k, b);
}

std::string emit_bluestein_gpost(int n, int M, Dtype dt, int mode, const Backend& be, Dtype io) {
    require_float(dt, io);
    // Only the first bins points of the M-point convolution are read. For n = 9 that is 5 forward
    // and 9 inverse.
    const int bins = mode == 1 ? n / 2 + 1 : n;
    Kernel k = named("tonvik_bgpost", be);
    k.in("cplx", "z").out(mode == 1 ? "cplx" : be.scalar(dt), "out").in("cplx", "bch").scalar("float", "scale");
    Builder b(dt, be);
    emit_elem_ids(b, "i", std::to_string(bins), "row", "");
    b.f("cplx r = cmul(z[row * $ + i], bch[i]);", M);
    b.f("out[row * $ + i] = $;", bins,
        mode == 1 ? be.pack_complex(io, "r.x * scale", "r.y * scale") : be.pack_real(io, "r.x * scale"));
    return finish(be, dt, k, b);
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

bool rfft_bluestein_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch) {
    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    // No padded length past the longest that splits: decline, so the caller's fallback runs.
    try {
        bluestein_length(n, limit);
    } catch (const std::runtime_error&) {
        return false;
    }
    // Zero rows report success so that the caller does not fall back.
    if (rows == 0) return true;
    const ChirpTables& T = chirp_tables(n, inverse, limit);
    // The record's M, not one searched under today's limit: the tables have its length.
    const int M = T.M;
    // Even with the tables in hand, the method declines when M does not split under the current
    // limit.
    if ((factor_split(M, limit) & 0xffffffffu) == 0) return false;
    const int mode = inverse ? 2 : 1;
    // For example, n 9 with M 32 forward gives the stem "9_32_f". The multiply kernel is keyed by
    // M alone because its source does not depend on n or the direction.
    const std::string stem = std::to_string(n) + "_" + std::to_string(M) + (inverse ? "_i" : "_f");
    static const codegen::MetalBackend be;
    const codegen::Dtype f{1};
    MTL::ComputePipelineState* pre = cached_pipeline(
        "mbgpre_" + stem, [&] { return codegen::emit_bluestein_gpre(n, M, f, mode, be, f); }, "tonvik_bgpre");
    MTL::ComputePipelineState* mul = cached_pipeline(
        "mbgmul_" + std::to_string(M), [&] { return codegen::emit_bluestein_gmul(M, f, be); }, "tonvik_bgmul");
    MTL::ComputePipelineState* post = cached_pipeline(
        "mbgpost_" + stem, [&] { return codegen::emit_bluestein_gpost(n, M, f, mode, be, f); }, "tonvik_bgpost");
    PoolBuffers bufs;
    // Both buffers hold rows × M complex64 values. A is transformed in place, and B serves only as
    // scratch for the factored FFTs.
    MTL::Buffer* A = bufs.take(uint64_t(rows) * 8 * M);
    MTL::Buffer* B = bufs.take(uint64_t(rows) * 8 * M);
    const float scale = inverse ? 1.0f / static_cast<float>(n) : 1.0f;
    // G groups of 256 threads cover the M points of a row, with one grid row per data row. For
    // example, M = 1000 gives G = 4.
    const int64_t G = (M + 255) / 256, bins = inverse ? n : n / 2 + 1;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pre);
        enc->setBuffer(in.buffer, in.offset, 0);
        enc->setBuffer(A, 0, 1);
        enc->setBuffer(T.chirp, 0, 2);
        enc->dispatchThreadgroups(MTL::Size(G, rows, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
        // The forward FFT of the chirped rows must come before the filter product, which
        // multiplies in the frequency domain.
        fft_factor_encode(cb, BufView{A, 0}, BufView{A, 0}, B, rows, M, false);
        enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(mul);
        enc->setBuffer(T.filter, 0, 0);
        enc->setBuffer(A, 0, 1);
        enc->dispatchThreadgroups(MTL::Size(G, rows, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
        // The inverse factored FFT includes 1/M: A then holds the circular convolution.
        fft_factor_encode(cb, BufView{A, 0}, BufView{A, 0}, B, rows, M, true);
        enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(post);
        enc->setBuffer(A, 0, 0);
        enc->setBuffer(out.buffer, out.offset, 1);
        enc->setBuffer(T.chirp, 0, 2);
        enc->setBytes(&scale, sizeof scale, 3);
        // The final grid covers only the bins that are stored, not all M points.
        enc->dispatchThreadgroups(MTL::Size((bins + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
    return true;
}

}  // namespace tonvik::metal
