/*
 * Generates and encodes the batched vector kernels of a conjugate-gradient solve: a per-item dot
 * product, y = a·x + c·y with per-item coefficients, and the steps turning residual norms and p·Ap
 * into those coefficients. A coefficient buffer holds batch a values followed by batch c values.
 * The encoders only record into the given command buffer; they do not submit it.
 */
#include "metal/cqt/icqt_cg.h"

#include <initializer_list>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"

namespace tonvik::metal {
namespace {

MTL::ComputePipelineState* pipeline(const char* key, std::string (*emit)(codegen::Dtype, const codegen::Backend&),
                                    const char* entry) {
    // Each key's pipeline is generated and compiled through cached_pipeline.
    return cached_pipeline(key, [emit] { return emit(codegen::Dtype{1}, codegen::metal_be()); }, entry);
}

// The per-row scalar kernels: the buffers in parameter order, then nb =
// batch; ceil(batch / 256) groups of 256 threads.
void encode_per_row(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, std::initializer_list<MTL::Buffer*> bufs,
                    int batch) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    unsigned long at = 0;
    for (MTL::Buffer* b : bufs) enc->setBuffer(b, 0, at++);
    // nb is bound right after the buffers, matching each kernel's trailing int parameter.
    enc->setBytes(&batch, sizeof batch, at);
    // For example, batch 300 gives 2 groups; the kernels skip i >= nb.
    enc->dispatchThreadgroups(MTL::Size((batch + 255) / 256, 1, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

}  // namespace

void vec_dot_encode(MTL::CommandBuffer* cb, MTL::Buffer* u, MTL::Buffer* v, MTL::Buffer* out, long long batch,
                    long long n) {
    // One group of 256 threads per item, as the kernel's fixed stride and reduction require.
    MTL::ComputePipelineState* p = pipeline("mvdot", codegen::emit_vec_dot, "tonvik_vdot");
    const int64_t n64 = n;
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(u, 0, 0);
    enc->setBuffer(v, 0, 1);
    enc->setBuffer(out, 0, 2);
    enc->setBytes(&n64, sizeof n64, 3);
    // 1024 bytes hold the 256 partial sums at four bytes each.
    enc->setThreadgroupMemoryLength(1024, 0);
    enc->dispatchThreadgroups(MTL::Size(batch, 1, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

void vec_axpby_encode(MTL::CommandBuffer* cb, MTL::Buffer* x, BufView y, MTL::Buffer* pair, long long batch,
                      long long n) {
    MTL::ComputePipelineState* p = pipeline("mvaxpby", codegen::emit_vec_axpby, "tonvik_vaxpby");
    const int64_t n64 = n;
    dispatch_rows(cb, p, n, batch, [&](MTL::ComputeCommandEncoder* enc) {
        enc->setBuffer(x, 0, 0);
        enc->setBuffer(y.buffer, y.offset, 1);
        enc->setBuffer(pair, 0, 2);
        // The c coefficients start batch values into pair, at four bytes per value.
        enc->setBuffer(pair, uint64_t(batch) * 4, 3);
        enc->setBytes(&n64, sizeof n64, 4);
    });
}

void cg_alpha_encode(MTL::CommandBuffer* cb, MTL::Buffer* rs, MTL::Buffer* pap, MTL::Buffer* ab_y,
                     MTL::Buffer* ab_r, int batch) {
    // ab_y = (al, 1) and ab_r = (−al, 1), so axpby gives y += al·p and r −= al·Ap.
    encode_per_row(cb, pipeline("mcgalpha", codegen::emit_cg_alpha, "tonvik_cgalpha"), {rs, pap, ab_y, ab_r}, batch);
}

void cg_beta_encode(MTL::CommandBuffer* cb, MTL::Buffer* rs_new, MTL::Buffer* rs, MTL::Buffer* ab_p, int batch) {
    // ab_p = (1, beta), so axpby makes p = r + beta·p.
    encode_per_row(cb, pipeline("mcgbeta", codegen::emit_cg_beta, "tonvik_cgbeta"), {rs_new, rs, ab_p}, batch);
}

}  // namespace tonvik::metal

namespace tonvik::codegen {
namespace {

std::string source(const Backend& be, Dtype dt, const Kernel& k, const Builder& b) {
    // No complex helpers are included; these kernels use only real scalars.
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

// "int i = ...": one per-row scalar per thread.
void row_index(Builder& b) { b.f("int i = (int)$ * 256 + $;", b.be->block_x(), b.be->tid_in_block()); }

}  // namespace

std::string emit_vec_dot(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k{"tonvik_vdot", &be};
    k.in(T, "u").in(T, "v").out(T, "out").scalar("I64", "n");
    k.tg_type = "char";
    k.tg_name = "smem";
    Builder b(dt, be);
    b.f("TG $* red = (TG $*)smem;", T, T);
    b.f("int tid = $;", be.tid_in_block());
    b.f("int batch = $;", be.block_x());
    b.f("I64 base = (I64)batch * n;");
    b.f("$ a = ($)0;", T, T);
    // Each thread sums every 256th element of its item.
    b.f("for (I64 i = tid; i < n; i += 256) a += u[base + i] * v[base + i];");
    b.f("red[tid] = a;");
    b.barrier();
    // Halving from 128 needs exactly 256 threads. The barrier stays outside the if so every thread
    // reaches it.
    b.f("for (int s = 128; s > 0; s >>= 1) {");
    b.f("  if (tid < s) red[tid] += red[tid + s];");
    b.barrier();
    b.f("}");
    b.f("if (tid == 0) out[batch] = red[0];");
    return source(be, dt, k, b);
}

std::string emit_vec_axpby(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k{"tonvik_vaxpby", &be};
    k.in(T, "x").out(T, "y").in(T, "a").in(T, "c").scalar("I64", "n");
    Builder b(dt, be);
    b.f("I64 i = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
    b.f("int batch = $;", be.block_y());
    b.f("if (i < n) {");
    b.f("  I64 o = (I64)batch * n + i;");
    // y is read and rewritten in place; each element belongs to one thread.
    b.f("  y[o] = a[batch] * x[o] + c[batch] * y[o];");
    b.f("}");
    return source(be, dt, k, b);
}

std::string emit_cg_alpha(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k{"tonvik_cgalpha", &be};
    k.in(T, "rs").in(T, "pap").out(T, "ab_y").out(T, "ab_r").scalar("int", "nb");
    Builder b(dt, be);
    row_index(b);
    b.f("if (i < nb) {");
    b.f("  $ pd = pap[i];", T);
    // A p·Ap at or below 1e-30, including a negative one, is replaced by 1e-30.
    b.f("  $ al = rs[i] / (pd > ($)1e-30 ? pd : ($)1e-30);", T, T, T);
    b.f("  ab_y[i] = al; ab_y[nb + i] = ($)1;", T);
    b.f("  ab_r[i] = -al; ab_r[nb + i] = ($)1;", T);
    b.f("}");
    return source(be, dt, k, b);
}

std::string emit_cg_beta(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k{"tonvik_cgbeta", &be};
    k.in(T, "rs_new").out(T, "rs").out(T, "ab_p").scalar("int", "nb");
    Builder b(dt, be);
    row_index(b);
    b.f("if (i < nb) {");
    b.f("  $ old = rs[i];", T);
    b.f("  ab_p[i] = ($)1;", T);
    // beta = rs_new / old is computed before rs is overwritten, so the next step divides by the
    // new norm.
    b.f("  ab_p[nb + i] = rs_new[i] / (old > ($)1e-30 ? old : ($)1e-30);", T, T);
    b.f("  rs[i] = rs_new[i];");
    b.f("}");
    return source(be, dt, k, b);
}

}  // namespace tonvik::codegen
