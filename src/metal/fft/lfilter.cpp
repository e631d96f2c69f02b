#include "metal/fft/lfilter.h"

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"

namespace tonvik::codegen {

namespace {

std::string defines(int p, int m1) { return "#define PP " + std::to_string(p) + "\n#define MT " + std::to_string(m1); }

// M = M * M through tmp, sums over z ascending.
void square(Builder& b, const std::string& s) {
    b.f("for (int i = 0; i < PP; ++i)");
    b.f("  for (int j = 0; j < PP; ++j) {");
    b.f("    $ acc = ($)0;", s, s);
    b.f("    for (int z = 0; z < PP; ++z) acc += M[i * PP + z] * M[z * PP + j];");
    b.f("    tmp[i * PP + j] = acc;");
    b.f("  }");
    b.f("for (int i = 0; i < PP * PP; ++i) M[i] = tmp[i];");
}

// f += the numerator taps at sample n; xh supplies the inputs before 0.
// Without bound checks on n (the replay stops at T itself).
void input_sum(Builder& b, const std::string& s, bool bounded) {
    b.f("$ f = ($)0;", s, s);
    b.f("for (int m = 0; m < MT; ++m) {");
    b.f("  I64 ix = n - m;");
    if (bounded)
        b.f("  f += cf[m] * ((n < T && ix >= 0) ? x[xb + ix] : ((hzi && n < T && MT - 1 + ix >= 0) ? "
            "xh[xhb + MT - 1 + ix] : ($)0));",
            s);
    else
        b.f("  f += cf[m] * ((ix >= 0) ? x[xb + ix] : ((hzi && MT - 1 + ix >= 0) ? xh[xhb + MT - 1 + ix] : ($)0));",
            s);
    b.f("}");
}

// One step of the recursion from the state vector vec (newest output first):
// yn from the input sum f, optionally stored, then shifted into vec.
void feedback_step(Builder& b, const std::string& s, const char* vec, bool store) {
    b.f("$ yn = f;", s);
    b.f("for (int j = 0; j < PP; ++j) yn -= cf[MT + j] * $[j];", vec);
    if (store) b.f("y[xb + n] = yn;");
    b.f("for (int k = PP - 1; k > 0; --k) $[k] = $[k - 1];", vec, vec);
    b.f("$[0] = yn;", vec);
}

}  // namespace

std::string emit_lfilter_pack(int p, int m1, Dtype dt, const Backend& be) {
    const std::string s = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_lfilter_pack";
    k.be = &be;
    k.in(s, "b").in(s, "a").out(s, "cf");
    Builder b(dt, be);
    b.f("if ($ != 0) return;", be.tid_in_block());
    b.f("$ M[PP * PP], tmp[PP * PP];", s);
    b.f("for (int i = 0; i < PP * PP; ++i) M[i] = ($)0;", s);
    b.f("for (int j = 0; j < PP; ++j) M[j] = -a[j];");
    b.f("for (int i = 1; i < PP; ++i) M[i * PP + i - 1] = ($)1;", s);
    b.f("for (int s = 0; s < 4; ++s) {              // M = A^16");
    square(b, s);
    b.f("}");
    b.f("for (int i = 0; i < MT; ++i) cf[i] = b[i];");
    b.f("for (int i = 0; i < PP; ++i) cf[MT + i] = a[i];");
    b.f("for (int l = 0; l < 8; ++l) {");
    b.f("for (int i = 0; i < PP * PP; ++i) cf[MT + PP + l * PP * PP + i] = M[i];");
    square(b, s);
    b.f("}");
    return be.headers(dt) + emit_dialect_defs(be) + defines(p, m1) + "\n" + k.open() + b.str() + "}\n";
}

std::string emit_lfilter(int p, int m1, Dtype dt, const Backend& be, int threads, int per_thread) {
    const std::string s = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_lfilter";
    k.be = &be;
    k.in(s, "x").out(s, "y").in(s, "cf").in(s, "xh").in(s, "zy").scalar("I64", "T").scalar("int", "hzi");
    k.tg_type = "char";
    k.tg_name = "smem";
    const std::string bar = be.barrier();
    Builder b(dt, be);
    b.f("$ sv = ($)smem;", be.tg_ptr(s), be.tg_ptr(s));
    b.f("int tid = (int)$;", be.tid_in_block());
    b.f("I64 row = (I64)$;", be.block_x());
    b.f("I64 xb = row * T, xhb = row * (MT - 1);");
    b.f("$ c[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) c[k] = hzi ? zy[(I64)$ * PP + k] : ($)0;", "row", s);
    b.f("for (I64 base = 0; base < T; base += NTH * NSEQ) {");
    b.f("I64 off = base + (I64)tid * NSEQ;");
    // The local pass runs all NSEQ steps, with zero input past T, so that
    // every chunk joins its neighbour through the same A^NSEQ.
    b.f("$ st[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) st[k] = (tid == 0) ? c[k] : ($)0;", s);
    b.f("for (int i = 0; i < NSEQ; ++i) {");
    b.f("I64 n = off + i;");
    input_sum(b, s, true);
    feedback_step(b, s, "st", false);
    b.f("}");
    b.f("for (int k = 0; k < PP; ++k) sv[k * NTH + tid] = st[k];");
    b.f("$", bar);
    b.f("for (int j = 0, stride = 1; stride < NTH; ++j, stride <<= 1) {");
    b.f("int act = tid >= stride;");
    b.f("$ p[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) p[k] = act ? sv[k * NTH + tid - stride] : ($)0;", s);
    b.f("$", bar);
    b.f("for (int r = 0; r < PP; ++r) {");
    b.f("$ acc = ($)0;", s, s);
    b.f("for (int q = 0; q < PP; ++q) acc += cf[LEV0 + (j * PP + r) * PP + q] * p[q];");
    b.f("sv[r * NTH + tid] += acc;");
    b.f("}");
    b.f("$", bar);
    b.f("}");
    b.f("$ si[PP];", s);
    b.f("for (int k = 0; k < PP; ++k) si[k] = (tid == 0) ? c[k] : sv[k * NTH + tid - 1];");
    b.f("for (int i = 0; i < NSEQ; ++i) {");
    b.f("I64 n = off + i;");
    b.f("if (n >= T) break;");
    input_sum(b, s, false);
    feedback_step(b, s, "si", true);
    b.f("}");
    b.f("for (int k = 0; k < PP; ++k) c[k] = sv[k * NTH + NTH - 1];");
    b.f("$", bar);
    b.f("}");
    const std::string defs = defines(p, m1) + "\n#define NSEQ " + std::to_string(per_thread) + "\n#define NTH " +
                             std::to_string(threads) + "\n#define LEV0 (MT + PP)\n";
    return be.headers(dt) + emit_dialect_defs(be) + defs + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

namespace {

constexpr codegen::Dtype f32{1};

const codegen::MetalBackend& backend() {
    static const codegen::MetalBackend be;
    return be;
}

std::string key_of(const char* prefix, int p, int m1) {
    return prefix + std::to_string(p) + "_" + std::to_string(m1);
}

}  // namespace

void lfilter_pack_encode(BufView b, BufView a, BufView cf, int p, int m1, bool torch) {
    MTL::ComputePipelineState* pso =
        cached_pipeline(key_of("mlfilter_pack_", p, m1),
                        [=] { return codegen::emit_lfilter_pack(p, m1, f32, backend()); }, "tonvik_lfilter_pack");
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pso);
        enc->setBuffer(b.buffer, b.offset, 0);
        enc->setBuffer(a.buffer, a.offset, 1);
        enc->setBuffer(cf.buffer, cf.offset, 2);
        enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
        enc->endEncoding();
    });
}

void lfilter_encode(BufView x, BufView y, BufView cf, int64_t rows, int64_t T, int p, int m1, bool torch,
                    MTL::Buffer* xh, MTL::Buffer* zy) {
    if (rows == 0 || T == 0) return;
    const int hzi = xh != nullptr ? 1 : 0;
    // Never read without history; the slots only need a buffer.
    if (xh == nullptr) xh = cf.buffer;
    if (zy == nullptr) zy = cf.buffer;
    MTL::ComputePipelineState* pso =
        cached_pipeline(key_of("mlfilter2_", p, m1),
                        [=] { return codegen::emit_lfilter(p, m1, f32, backend(), 256, 16); }, "tonvik_lfilter");
    const uint64_t tg = lfilter_tg_bytes(p);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pso);
        enc->setBuffer(x.buffer, x.offset, 0);
        enc->setBuffer(y.buffer, y.offset, 1);
        enc->setBuffer(cf.buffer, cf.offset, 2);
        enc->setBuffer(xh, 0, 3);
        enc->setBuffer(zy, 0, 4);
        enc->setBytes(&T, sizeof T, 5);
        enc->setBytes(&hzi, sizeof hzi, 6);
        if (tg != 0) enc->setThreadgroupMemoryLength(tg, 0);
        enc->dispatchThreadgroups(MTL::Size(rows, 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

}  // namespace tonvik::metal
