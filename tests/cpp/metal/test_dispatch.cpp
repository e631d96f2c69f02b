#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "metal_test_util.h"

namespace {

using namespace metal_test;

TEST(Dispatch, EveryArgumentKindBindsAtItsIndex) {
    // Buffers at non-zero offsets, 4- and 8-byte scalars, threadgroup memory,
    // the three built-ins, and a 2-D grid.
    std::string src = head() +
        "kernel void tonvik_bind(const device float* a [[buffer(0)]], device float* out [[buffer(1)]], "
        "constant int& n [[buffer(2)]], constant I64& big [[buffer(3)]], threadgroup float* sh [[threadgroup(0)]]" +
        builtins() +
        "  I64 i = (I64)tg_pos.x * tg_size.x + tid_in_tg;\n"
        "  sh[tid_in_tg] = (float)tg_pos.y;\n"
        "  if (i >= n) return;\n"
        "  I64 row = tg_pos.y;\n"
        "  out[row * n + i] = a[row * n + i] + (float)(big >> 33) + 100.0f * sh[tid_in_tg];\n"
        "}\n";
    auto p = pipeline(src, "tonvik_bind");
    const int n = 1000, rows = 3;
    std::vector<float> a(4 + rows * n);
    std::iota(a.begin(), a.end(), -4.0f);
    MTL::Buffer* in = buffer_of(a);
    MTL::Buffer* out = device()->newBuffer(8 + rows * n * 4, MTL::ResourceStorageModeShared);
    int64_t big = int64_t(5) << 33;
    auto status = run([&](MTL::CommandBuffer* cb) {
        encode(cb, p, {{in, 16, {}}, {out, 8, {}}, bytes<int>(n), bytes<int64_t>(big)},
               MTL::Size(4, rows, 1), MTL::Size(256, 1, 1), 256 * 4);
    });
    EXPECT_EQ(status, MTL::CommandBufferStatusCompleted);
    auto got = read<float>(out, rows * n, 8);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(got[r * n + i], float(r * n + i) + 5.0f + 100.0f * r) << r << " " << i;
    EXPECT_EQ(read<float>(out, 2)[0], 0.0f);  // below the offset: untouched, and new buffers hold zeros
    in->release();
    out->release();
}

}  // namespace
