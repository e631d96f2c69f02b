/*
 * Tests how Metal kernel source is assembled. Kernel collects input, output and scalar arguments,
 * and open() writes the signature with buffer indices by position, an optional threadgroup buffer
 * and the thread builtins. emit_dialect_defs and emit_cplx_helpers write the shared type
 * definitions and complex helpers, and emit_elem_ids writes the per-thread index prologue. The
 * last test shows the order in which a complete source is put together.
 */
#include <gtest/gtest.h>

#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"

namespace {

using namespace tonvik::codegen;

const MetalBackend be;

const std::string kBuiltins =
    "uint tid_in_tg [[thread_index_in_threadgroup]], uint3 tg_pos [[threadgroup_position_in_grid]], "
    "uint3 tg_size [[threads_per_threadgroup]]";

// A three-argument kernel (input, output, scalar) that several tests reuse.
Kernel in_out_n() {
    Kernel k;
    k.name = "tonvik_copy";
    k.be = &be;
    k.in("cplx", "in").out("cplx", "out").scalar("I64", "n");
    return k;
}

TEST(Kernel, DeclarationsChainInBindingOrder) {
    const Kernel k = in_out_n();
    ASSERT_EQ(k.args.size(), 3u);
    // Kind 0 is an input, 1 an output and 2 a scalar. A fresh Kernel has launch_threads 0 and
    // launch_extra -1.
    EXPECT_EQ(k.args[0].kind, 0);
    EXPECT_EQ(k.args[1].kind, 1);
    EXPECT_EQ(k.args[2].kind, 2);
    EXPECT_EQ(k.args[2].type, "I64");
    EXPECT_EQ(k.args[2].name, "n");
    EXPECT_EQ(k.launch_threads, 0);
    EXPECT_EQ(k.launch_extra, -1);
}

TEST(Kernel, HeadWithoutThreadgroupMemory) {
    Kernel k = in_out_n();
    const std::string want =
        "kernel void tonvik_copy(const device cplx* in [[buffer(0)]], device cplx* out [[buffer(1)]], "
        "constant I64& n [[buffer(2)]], " +
        kBuiltins + ") {\n";
    EXPECT_EQ(k.open(), want);
    k.launch_threads = 256;  // Metal has no launch-bound text
    EXPECT_EQ(k.open(), want);
}

TEST(Kernel, HeadWithThreadgroupMemory) {
    Kernel k = in_out_n();
    k.tg_type = "cplx";
    k.tg_name = "shbuf";
    k.launch_threads = 128;
    // With both tg_type and tg_name set, the threadgroup pointer goes in before the builtins.
    // open() then adds one two-space line for the backend's shared_body, which is empty for Metal.
    EXPECT_EQ(k.open(),
              "kernel void tonvik_copy(const device cplx* in [[buffer(0)]], device cplx* out [[buffer(1)]], "
              "constant I64& n [[buffer(2)]], threadgroup cplx* shbuf [[threadgroup(0)]], " +
                  kBuiltins + ") {\n  \n");
    k.tg_type = "float";  // a type without a name asks for no threadgroup memory
    k.tg_name.clear();
    EXPECT_EQ(k.open(), in_out_n().open());
}

TEST(Kernel, BufferIndicesFollowPositionsPastTen) {
    Kernel k;
    k.name = "tonvik_many";
    k.be = &be;
    // Inputs a0…a10 take buffers 0–10, so the output gets 11 and the scalar 12, confirming that
    // the index counts every argument kind.
    for (int i = 0; i < 11; ++i) k.in("float", std::string("a").append(std::to_string(i)));
    k.out("float", "o").scalar("int", "m");
    const std::string head = k.open();
    EXPECT_NE(head.find("const device float* a10 [[buffer(10)]], device float* o [[buffer(11)]], "
                        "constant int& m [[buffer(12)]], uint tid_in_tg"),
              std::string::npos)
        << head;
}

TEST(Prelude, DialectDefinitions) {
    // Defines I64 as long, with TG and DEV as the Metal address-space qualifiers.
    EXPECT_EQ(emit_dialect_defs(be), "typedef long I64;\n#define TG threadgroup\n#define DEV device\n");
}

TEST(Prelude, ComplexHelpersForEachDtype) {
    const std::string defs = "typedef long I64;\n#define TG threadgroup\n#define DEV device\n";
    const std::string ops =
        "inline cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n"
        "inline cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n"
        "inline cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n";
    const std::string flt = defs +
                            "typedef float2 cplx;\n"
                            "inline cplx cmk(float r, float i){cplx z;z.x=r;z.y=i;return z;}\n" +
                            ops;
    // Dtypes 1 and 2 give identical float2 helpers and Dtype 0 gives half2. cadd, csub and cmul
    // are built on cmk, so they come after it.
    EXPECT_EQ(emit_cplx_helpers(be, Dtype{1}), flt);
    EXPECT_EQ(emit_cplx_helpers(be, Dtype{2}), flt);
    EXPECT_EQ(emit_cplx_helpers(be, Dtype{0}), defs +
                                                   "typedef half2 cplx;\n"
                                                   "inline cplx cmk(half r, half i){cplx z;z.x=r;z.y=i;return z;}\n" +
                                                   ops);
}

TEST(ElemIds, PrologueOfAnElementWiseKernel) {
    Builder b(Dtype{1}, be);
    // The global index is tg_pos.x × 256 + tid_in_tg, which assumes 256 threads per group. Threads
    // past len return early, and the row comes from tg_pos.y. An empty extra line writes nothing.
    emit_elem_ids(b, "j", "len", "row", "");
    EXPECT_EQ(b.str(),
              "  I64 j = (I64)tg_pos.x * 256 + tid_in_tg;\n"
              "  if (j >= len) return;\n"
              "  I64 row = tg_pos.y;\n");
}

TEST(ElemIds, ExtraLineIsWrittenVerbatim) {
    Builder b(Dtype{0}, be);
    // The extra line goes after the bounds check and before the row, with no $ substitution. It
    // takes no counter numbers either, so counter stays 0.
    emit_elem_ids(b, "i", "n", "r", "float $x = 1;  // {$}");
    EXPECT_EQ(b.str(),
              "  I64 i = (I64)tg_pos.x * 256 + tid_in_tg;\n"
              "  if (i >= n) return;\n"
              "  float $x = 1;  // {$}\n"
              "  I64 r = tg_pos.y;\n");
    EXPECT_EQ(b.counter, 0);
}

TEST(Source, AssembledInPrologueHeadBodyOrder) {
    Builder b(Dtype{1}, be);
    emit_elem_ids(b, "j", "n", "row", "");
    const Val x = b.load("a", "row * n + j");
    const Val y = b.load("b", "row * n + j");
    b.f("out[row * n + j] = $;", b.cmul(x, y));
    Kernel k;
    k.name = "tonvik_cmul";
    k.be = &be;
    k.in("cplx", "a").in("cplx", "b").out("cplx", "out").scalar("I64", "n");
    // The body is built before the Kernel exists because the pieces are only joined here. The
    // order is headers, then the complex helpers (which already contain the dialect defines), then
    // the head, then the body, then the closing brace.
    const std::string src = be.headers(Dtype{1}) + emit_cplx_helpers(be, Dtype{1}) + k.open() + b.str() + "}\n";
    EXPECT_EQ(src,
              "#include <metal_stdlib>\n"
              "using namespace metal;\n"
              "typedef long I64;\n"
              "#define TG threadgroup\n"
              "#define DEV device\n"
              "typedef float2 cplx;\n"
              "inline cplx cmk(float r, float i){cplx z;z.x=r;z.y=i;return z;}\n"
              "inline cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n"
              "inline cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n"
              "inline cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n"
              "kernel void tonvik_cmul(const device cplx* a [[buffer(0)]], const device cplx* b [[buffer(1)]], "
              "device cplx* out [[buffer(2)]], constant I64& n [[buffer(3)]], " +
                  kBuiltins +
                  ") {\n"
                  "  I64 j = (I64)tg_pos.x * 256 + tid_in_tg;\n"
                  "  if (j >= n) return;\n"
                  "  I64 row = tg_pos.y;\n"
                  "  cplx v0 = a[row * n + j];\n"
                  "  cplx v1 = b[row * n + j];\n"
                  "  cplx v2 = cmul(v0, v1);\n"
                  "  out[row * n + j] = v2;\n"
                  "}\n");
}

}  // namespace
