#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/host_pool.h"
#include "core/stream_store.h"
#include "cpu_engine/simd.h"

// Every destination offset within a 32-byte line and every length around the
// unaligned head, a few whole lines and the tail: the bytes land exactly,
// and the bytes around them are untouched.
TEST(StreamStore, CopyEqualsMemcpyAtEveryAlignment) {
    std::vector<unsigned char> src(512);
    std::iota(src.begin(), src.end(), 1);
    alignas(64) unsigned char dst[640];
    for (int offset = 0; offset < 32; ++offset)
        for (size_t bytes : {size_t{0}, size_t{1}, size_t{7}, size_t{31}, size_t{32}, size_t{33}, size_t{95},
                             size_t{96}, size_t{97}, size_t{500}}) {
            std::memset(dst, 0xEE, sizeof dst);
            tonvik::stream_copy(dst + 64 + offset, src.data(), bytes);
            tonvik::stream_fence();
            ASSERT_EQ(std::memcmp(dst + 64 + offset, src.data(), bytes), 0) << offset << " " << bytes;
            for (size_t i = 0; i < sizeof dst; ++i) {
                if (i < size_t(64 + offset) || i >= 64 + offset + bytes) {
                    ASSERT_EQ(dst[i], 0xEE) << i;
                }
            }
        }
}

TEST(StreamStore, OnlyLargeOutputsTheHostPoolRecyclesAreStreamed) {
    EXPECT_FALSE(tonvik::stream_output(double(32 << 20)));
    EXPECT_FALSE(tonvik::stream_output(2.0 * double(tonvik::kHostPoolMaxCached)));
#if defined(__AVX__)
    EXPECT_TRUE(tonvik::stream_output(double(64 << 20)));
    EXPECT_TRUE(tonvik::stream_output(double(tonvik::kHostPoolMaxCached)));
#endif
}

// A vector's registers land at a 64-byte aligned address exactly, whatever the
// register width of the build, and nothing around them is touched.
template <class V>
void check_stream_store() {
    using T = typename V::value_type;
    alignas(64) T buf[3 * V::lanes];
    std::fill(buf, buf + 3 * V::lanes, T(-7));
    const V v = V::generate([](int l) { return static_cast<T>(l) + T(0.5); });
    EXPECT_EQ(tonvik::stream_lead_in(buf + 1), static_cast<long long>(64 / sizeof(T) - 1));
    EXPECT_EQ(tonvik::stream_lead_in(buf + 64 / sizeof(T)), 0);
    tonvik::stream_store(v, buf + V::lanes);
    tonvik::stream_fence();
    for (int i = 0; i < 3 * V::lanes; ++i)
        EXPECT_EQ(buf[i], i >= V::lanes && i < 2 * V::lanes ? static_cast<T>(i - V::lanes) + T(0.5) : T(-7)) << i;
}

TEST(StreamStore, VectorStoreWritesItsLanes) {
    check_stream_store<tonvik::simd::v16f>();
    check_stream_store<tonvik::simd::v8d>();
}
