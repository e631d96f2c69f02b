/*
 * Pins the exact Metal source text that MetalBackend produces: type names per Dtype, math and
 * atomic snippets, kernel argument heads and launch-bounds text, plus the single shared instance
 * from metal_be(). Dtype 0 maps to half, and Dtypes 1 and 2 both map to float.
 */
#include <gtest/gtest.h>

#include <string>

#include "metal/codegen/backend.h"

namespace {

using namespace tonvik::codegen;

// One const backend object is shared by every test in this file.
const MetalBackend be;

TEST(MetalBackend, TypeNamesFollowDtypeWithTwoAsFloat) {
    EXPECT_EQ(be.scalar(Dtype{0}), "half");
    EXPECT_EQ(be.vec2(Dtype{0}), "half2");
    for (int d : {1, 2}) {
        EXPECT_EQ(be.scalar(Dtype{d}), "float") << d;
        EXPECT_EQ(be.vec2(Dtype{d}), "float2") << d;
    }
    // Each part is cast to float before being packed, even when the packed type is half2.
    EXPECT_EQ(be.pack_complex(Dtype{0}, "a", "b"), "half2((float)(a),(float)(b))");
    EXPECT_EQ(be.pack_complex(Dtype{1}, "a", "b"), "float2((float)(a),(float)(b))");
    EXPECT_EQ(be.pack_complex(Dtype{2}, "a", "b"), "float2((float)(a),(float)(b))");
    EXPECT_EQ(be.pack_real(Dtype{0}, "x"), "(half)(x)");
    EXPECT_EQ(be.pack_real(Dtype{2}, "x"), "(float)(x)");
}

TEST(MetalBackend, DtypeIndependentTexts) {
    for (int d : {0, 1, 2}) {
        const Dtype dt{d};
        EXPECT_EQ(be.headers(dt), "#include <metal_stdlib>\nusing namespace metal;\n");
        EXPECT_EQ(be.sincos(dt, "a0", "c1", "s2"), "c1 = cos(a0); s2 = sin(a0);");
        EXPECT_EQ(be.cos_(dt, "x"), "cos(x)");
    }
    // Each pair holds the text produced and the text expected, for methods whose output never
    // depends on Dtype.
    const std::pair<std::string, std::string> cases[] = {
        {be.kernel_prefix(), "kernel void"},
        {be.tid_in_block(), "tid_in_tg"},
        {be.block_x(), "tg_pos.x"},
        {be.block_y(), "tg_pos.y"},
        {be.block_dim(), "tg_size.x"},
        {be.barrier(), "threadgroup_barrier(mem_flags::mem_threadgroup);"},
        {be.shuffle_xor("v", "4"), "simd_shuffle_xor(v, 4)"},
        {be.log10f_("x"), "log10(x)"},
        {be.sqrtf_("x"), "sqrt(x)"},
        {be.logf_("x"), "log(x)"},
        {be.expf_("x"), "exp(x)"},
        {be.powf_("a", "b"), "pow(a, b)"},
        {be.atomic_add("out[i]", "v"),
         "atomic_fetch_add_explicit((device atomic_float*)&(out[i]), v, memory_order_relaxed);"},
        {be.atomic_add_int("cnt[k]", "1"),
         "atomic_fetch_add_explicit((threadgroup atomic_int*)&(cnt[k]), 1, memory_order_relaxed);"},
        {be.func_qual(), "inline "},
        {be.u32(), "uint"},
        {be.i64(), "long"},
        {be.bit_reverse("x"), "reverse_bits(x)"},
        {be.tg_ptr("cplx"), "threadgroup cplx*"},
        {be.tg_qual(), "threadgroup"},
        {be.dev_qual(), "device"},
        {be.shared_body("cplx", "sh"), ""},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    EXPECT_EQ(be.warp_size(), 32);
    EXPECT_FALSE(be.vector_loads());
}

TEST(MetalBackend, KernelHeadPieces) {
    EXPECT_EQ(be.arg_ptr(true, "float2", "in", 0), "const device float2* in [[buffer(0)]]");
    EXPECT_EQ(be.arg_ptr(false, "float", "out", 11), "device float* out [[buffer(11)]]");
    // A negative index is passed into the buffer attribute as is.
    EXPECT_EQ(be.arg_ptr(false, "float", "out", -3), "device float* out [[buffer(-3)]]");
    EXPECT_EQ(be.arg_scalar("int", "n", 2), "constant int& n [[buffer(2)]]");
    const std::string builtins =
        ", uint tid_in_tg [[thread_index_in_threadgroup]], uint3 tg_pos [[threadgroup_position_in_grid]], "
        "uint3 tg_size [[threads_per_threadgroup]]";
    EXPECT_EQ(be.kernel_builtins(), builtins);
    // The threadgroup buffer is bound at threadgroup(0) and comes before the builtins. The
    // builtins text itself begins with a comma, so it can follow any parameter.
    EXPECT_EQ(be.kernel_extra_params("cplx", "sh"), ", threadgroup cplx* sh [[threadgroup(0)]]" + builtins);
}

TEST(MetalBackend, LaunchBoundsIsTheEmptyBaseText) {
    // Called through the Backend base reference, launch_bounds returns empty text for every
    // argument pair tried.
    const Backend& b = be;
    EXPECT_EQ(b.launch_bounds(256, -1), "");
    EXPECT_EQ(b.launch_bounds(0, 0), "");
    EXPECT_EQ(b.launch_bounds(1024, 7), "");
}

TEST(MetalBackend, SharedInstanceIsOneObjectWritingTheSameTexts) {
    const Backend& a = metal_be();
    // Each call returns the same object, and its dynamic type is MetalBackend.
    EXPECT_EQ(&a, &metal_be());
    EXPECT_NE(dynamic_cast<const MetalBackend*>(&a), nullptr);
    EXPECT_EQ(a.vec2(Dtype{0}), be.vec2(Dtype{0}));
    EXPECT_EQ(a.kernel_builtins(), be.kernel_builtins());
}

}  // namespace
