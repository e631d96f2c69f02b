// The two-pass factored FFT: launch geometry, cache keys, refusals, and one
// transform against a long double DFT. The Python tests cover the lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fft_reference.h"
#include "metal/codegen/builder.h"
#include "metal/fft/fft_factor.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/submit.h"

namespace {

namespace tm = tonvik::metal;

// Tests that need a GPU derive from this fixture and are skipped when tm::device() returns null.
// The text and plan tests use plain TEST and run without a device.
class FftFactor : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tm::device()) GTEST_SKIP() << "no Metal device";
    }
};

// Exact match against the pipeline cache's key list, read at call time.
bool has_key(const std::string& key) {
    const auto keys = tm::pipeline_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// rfind(prefix, 0) == 0 is a starts-with test. Any cached key that begins with the prefix counts.
bool has_key_with(const std::string& prefix) {
    for (const auto& k : tm::pipeline_keys())
        if (k.rfind(prefix, 0) == 0) return true;
    return false;
}

namespace cg = tonvik::codegen;

// Without a table the kernel computes one angle and one cos/sin pair. v3 is the unit rotation, v5
// its square and v7 its cube, so a_k is multiplied by the k-th power of v3.
TEST(FftFactorText, PassTwiddlesArePowersOfOneRotationOrTableReads) {
    // Without a table: one rotation in the kernel, its powers by products.
    cg::Builder f(cg::Dtype{1}, cg::metal_be());
    std::vector<std::string> v{"a0", "a1", "a2", "a3"};
    cg::emit_pass_twiddles(f, v, "j", 16, 4, false);
    EXPECT_EQ(f.str(),
              "  float a0 = (float)(-0.39269908169872414) * (float)(j);\n"
              "  float c1, s2; c1 = cos(a0); s2 = sin(a0);\n"
              "  cplx v3 = cmk((float)c1, (float)s2);\n"
              "  cplx v4 = cmul(v3, a1);\n"
              "  cplx v5 = cmul(v3, v3);\n  cplx v6 = cmul(v5, a2);\n"
              "  cplx v7 = cmul(v5, v3);\n  cplx v8 = cmul(v7, a3);\n");
    // The name vector is rewritten in place. Entry 0 keeps its name because it gets no twiddle,
    // and entries 1 to 3 become the product names.
    EXPECT_EQ(v, (std::vector<std::string>{"a0", "v4", "v6", "v8"}));

    // Dtype 2 with a registered table of 64: every factor its own read, no
    // angle computed in the kernel.
    cg::Builder d(cg::Dtype{2}, cg::metal_be());
    // With the table registered, factor k reads tw at index (k*j)*4 and conjugates it (negated y)
    // before the product. Only two factors are requested here, so only a1 and a2 change.
    cg::register_f64_luts(d, cg::Dtype{2}, 64, "tw", {4, 4, 4});
    std::vector<std::string> w{"a0", "a1", "a2"};
    cg::emit_pass_twiddles(d, w, "j", 16, 3, true);
    EXPECT_EQ(d.str(),
              "  cplx v0 = tw[(1 * j) * 4];\n  cplx v1 = cmk(v0.x, -v0.y);\n  cplx v2 = cmul(v1, a1);\n"
              "  cplx v3 = tw[(2 * j) * 4];\n  cplx v4 = cmk(v3.x, -v3.y);\n  cplx v5 = cmul(v4, a2);\n");
    // Even with Dtype{2}, the table path emits no "double" text.
    EXPECT_EQ(d.str().find("double"), std::string::npos);
}

TEST(FftFactorText, StockhamStagesFollowTheRadixList) {
    cg::Builder b(cg::Dtype{1}, cg::metal_be());
    // The expected heads show 40 split as radix 8 then radix 5. Ls is the product of the radices
    // already applied: 1 before the first stage and 8 before the second.
    cg::emit_batched_stockham(b, "scb", 2, 40, 128);
    std::vector<std::string> heads;
    const std::string text = b.str();
    // Each stage opens with a "  {  // " comment line, and the loop collects those lines in
    // emission order.
    for (size_t at = text.find("  {  // "); at != std::string::npos; at = text.find("  {  // ", at + 1))
        heads.push_back(text.substr(at, text.find('\n', at) - at));
    EXPECT_EQ(heads, (std::vector<std::string>{"  {  // batched radix-8 (L=40, Ls=1)",
                                               "  {  // batched radix-5 (L=40, Ls=8)"}));
}

TEST(FftFactorPlan, WorkedGeometries) {
    struct Case {
        int n;
        int n1, n2, b1, t1, b2, t2;
        uint64_t tg1, tg2;
    };
    // tg: (b*L + (b*L - 1)/16 + 1) * 8, up to a multiple of 16.
    const Case cases[] = {
        {1024, 32, 32, 16, 128, 16, 128, 4352, 4352},
        {1000, 25, 40, 1, 128, 8, 128, 352, 1712},
        {4, 2, 2, 2, 128, 2, 128, 48, 48},
        {65536, 256, 256, 16, 256, 16, 256, 34816, 34816},  // with 64 KiB
    };
    // Worked from the formula above for 1000. Pass 1 uses b1 = 1 and L = 40, giving (40 + 2 + 1) *
    // 8 = 344, rounded up to 352. Pass 2 uses b2 = 8 and L = 25, giving (200 + 12 + 1) * 8 = 1704,
    // rounded up to 1712.
    for (const Case& c : cases) {
        tm::FactorPlan p;
        // Only 65536 is planned against a 65536-byte limit. Its tg of 34816 is above the 32768
        // used for the other rows.
        const int limit = c.n == 65536 ? 65536 : 32768;
        ASSERT_TRUE(tm::factor_plan(c.n, limit, p)) << c.n;
        EXPECT_EQ(p.n1, c.n1) << c.n;
        EXPECT_EQ(p.n2, c.n2) << c.n;
        EXPECT_EQ(p.b1, c.b1) << c.n;
        EXPECT_EQ(p.t1, c.t1) << c.n;
        EXPECT_EQ(p.b2, c.b2) << c.n;
        EXPECT_EQ(p.t2, c.t2) << c.n;
        EXPECT_EQ(p.tg1, c.tg1) << c.n;
        EXPECT_EQ(p.tg2, c.tg2) << c.n;
    }
    tm::FactorPlan p;
    // A prime length has no two-factor split, so factor_plan returns false.
    EXPECT_FALSE(tm::factor_plan(17, 32768, p));
}

TEST_F(FftFactor, ThousandTwentyFourForwardMatchesTheDftUnderItsKeys) {
    // Three rows of 1024 interleaved complex values, two floats per value, from a fixed seed.
    const int n = 1024, rows = 3;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(2 * n * rows);
    for (float& v : x) v = u(rng);
    const uint64_t bytes = x.size() * sizeof(float);
    // in and out get 64 spare bytes so the offset views at 64 and 32 still hold a full payload.
    // scratch gets exactly the payload size.
    MTL::Buffer* in = tm::pool_alloc(bytes + 64);
    MTL::Buffer* out = tm::pool_alloc(bytes + 64);
    MTL::Buffer* scratch = tm::pool_alloc(bytes);
    // Views at an offset: the encoder binds them there.
    std::memcpy(static_cast<char*>(in->contents()) + 64, x.data(), bytes);
    tm::submit(false, [&](MTL::CommandBuffer* cb) {
        // The last argument is false, selecting the forward direction, which the "_f_" in the
        // expected keys reflects.
        tm::fft_factor_encode(cb, tm::BufView{in, 64}, tm::BufView{out, 32}, scratch, rows, n, false);
    });
    std::vector<float> got(x.size());
    std::memcpy(got.data(), static_cast<char*>(out->contents()) + 32, bytes);
    for (int r = 0; r < rows; ++r) {
        const auto want = tonvik::testing::naive_dft(x.data() + 2 * n * r, n, false);
        // The error is the relative L2 norm per row against a long double DFT, with a bound of
        // 3e-6 * 10 = 3e-5.
        long double err = 0, norm = 0;
        for (int k = 0; k < n; ++k) {
            const tonvik::testing::cld g(got[2 * (n * r + k)], got[2 * (n * r + k) + 1]);
            err += std::norm(g - want[k]);
            norm += std::norm(want[k]);
        }
        EXPECT_LT(std::sqrt(err / norm), 3e-6 * 10) << r;
    }
    tm::pool_release(in);
    tm::pool_release(out);
    tm::pool_release(scratch);
    // The 16x128 in both keys matches b1 = 16, t1 = 128 and b2 = 16, t2 = 128 from the 1024 row of
    // WorkedGeometries.
    EXPECT_TRUE(has_key("mfs1_1024_f_16x128#tonvik_fft"));
    EXPECT_TRUE(has_key("mfs2_1024_f_16x128#tonvik_fft"));
}

TEST_F(FftFactor, LengthsWithoutASplitEncodeNothing) {
    // Null views: the refusal comes before any buffer is touched.
    for (int n : {17, 1 << 24}) {
        NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
        // The command buffer is created before the call, so committing it afterwards shows whether
        // the refusal left anything encoded.
        MTL::CommandBuffer* cb = tm::queue()->commandBuffer();
        try {
            tm::fft_factor_encode(cb, tm::BufView{}, tm::BufView{}, nullptr, 1, n, false);
            ADD_FAILURE() << n << ": nothing thrown";
        } catch (const std::runtime_error& e) {
            // The exact message is part of the contract, not just the exception type.
            EXPECT_STREQ(e.what(), "metal fft: n exceeds the threadgroup limit");
        }
        cb->commit();  // an encoder left open would fail the buffer
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), MTL::CommandBufferStatusCompleted) << n;
        // No pass-one pipeline may have been cached under the refused length.
        EXPECT_FALSE(has_key_with("mfs1_" + std::to_string(n) + "_"));
        pool->release();
    }
}

}  // namespace
