// The sparse forms of a mel filterbank and their cached device tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "metal/mel/mel_tables.h"
#include "metal/runtime/cache.h"

namespace {

using tonvik::build_mel_columns;
using tonvik::build_mel_csr;
using tonvik::MelColumns;
using tonvik::MelCsr;

std::vector<int32_t> ints(MTL::Buffer* b, size_t n) {
    std::vector<int32_t> v(n);
    std::memcpy(v.data(), b->contents(), n * 4);
    return v;
}

TEST(MelCsr, RunsKeepInnerZerosAndEmptyRowsStartAtZero) {
    // Row 0 weights bins 1 and 3 (zero between), row 1 is empty, row 2 bin 4.
    const std::vector<double> fb = {0, .5, 0, .25, 0,  //
                                    0, 0,  0, 0,   0,  //
                                    0, 0,  0, 0,   2};
    const MelCsr<float> c = build_mel_csr<float>(fb.data(), 3, 5);
    EXPECT_EQ(c.lo, (std::vector<int32_t>{1, 0, 4}));
    EXPECT_EQ(c.off, (std::vector<int32_t>{0, 3, 3, 4}));
    EXPECT_EQ(c.w, (std::vector<float>{.5f, 0.f, .25f, 2.f}));
    // The inner zero is in no column.
    const MelColumns<float> k = build_mel_columns<float>(fb.data(), 3, 5);
    EXPECT_EQ(k.off, (std::vector<int32_t>{0, 0, 1, 1, 2, 3}));
    EXPECT_EQ(k.band, (std::vector<int32_t>{0, 0, 2}));
    EXPECT_EQ(k.w, (std::vector<float>{.5f, .25f, 2.f}));
}

TEST(MelColumns, EveryBandOfABinInBandOrder) {
    // 4 rows x 3 bins: bin 0 in rows 0..3, bin 1 in rows 1 and 3, bin 2 in none.
    const std::vector<double> fb = {1, 0, 0,  //
                                    2, 5, 0,  //
                                    3, 0, 0,  //
                                    4, 6, 0};
    const MelColumns<float> k = build_mel_columns<float>(fb.data(), 4, 3);
    EXPECT_EQ(k.off, (std::vector<int32_t>{0, 4, 6, 6}));
    EXPECT_EQ(k.band, (std::vector<int32_t>{0, 1, 2, 3, 1, 3}));
    EXPECT_EQ(k.w, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(MelCsr, NanCountsAsNonZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> fb = {0, 1, nan, 1, 0};
    const MelCsr<float> c = build_mel_csr<float>(fb.data(), 1, 5);
    EXPECT_EQ(c.lo[0], 1);
    ASSERT_EQ(c.w.size(), 3u);
    EXPECT_TRUE(std::isnan(c.w[1]));
    const MelColumns<float> k = build_mel_columns<float>(fb.data(), 1, 5);
    EXPECT_EQ(k.off, (std::vector<int32_t>{0, 0, 1, 2, 3, 3}));
    EXPECT_TRUE(std::isnan(k.w[1]));
}

TEST(MelTables, AllZeroFilterbankInBothPrecisions) {
    const std::vector<double> fb(4 * 9, 0.0);
    for (bool half : {false, true}) {
        const tonvik::metal::MelTables& t = tonvik::metal::mel_tables_for(fb.data(), 4, 9, half);
        EXPECT_EQ(ints(t.lo, 4), std::vector<int32_t>(4, 0));
        EXPECT_EQ(ints(t.off, 5), std::vector<int32_t>(5, 0));
        EXPECT_EQ(t.col_off, nullptr);  // the forward's set has no columns
        // A gradient's call adds them to the same set.
        EXPECT_EQ(&tonvik::metal::mel_tables_for(fb.data(), 4, 9, half, true), &t);
        EXPECT_EQ(ints(t.col_off, 10), std::vector<int32_t>(10, 0));
        EXPECT_NE(t.col_band, nullptr);
        EXPECT_NE(t.col_w, nullptr);
    }
}

TEST(MelTables, ColumnsOnTheDeviceInBothOrdersAndPrecisions) {
    // As EveryBandOfABinInBandOrder: built with the set (a gradient first) or
    // added to a forward's set, the weights in float or half.
    const std::vector<double> fb = {1, 0, 0, 2, 5, 0, 3, 0, 0, 4, 6, 0.1};
    for (bool half : {false, true})
        for (bool forward_first : {false, true}) {
            tonvik::metal::clear_table_cache();
            if (forward_first) EXPECT_EQ(tonvik::metal::mel_tables_for(fb.data(), 4, 3, half).col_off, nullptr);
            const tonvik::metal::MelTables& t = tonvik::metal::mel_tables_for(fb.data(), 4, 3, half, true);
            EXPECT_EQ(ints(t.col_off, 4), (std::vector<int32_t>{0, 4, 6, 7}));
            EXPECT_EQ(ints(t.col_band, 7), (std::vector<int32_t>{0, 1, 2, 3, 1, 3, 3}));
            std::vector<float> w(7);
            for (size_t i = 0; i < w.size(); ++i)
                w[i] = half ? float(static_cast<const _Float16*>(t.col_w->contents())[i])
                            : static_cast<const float*>(t.col_w->contents())[i];
            // 0.1 rounded once to float, then to half: the forward's rounding.
            const float last = half ? float(_Float16(0.1f)) : 0.1f;
            EXPECT_EQ(w, (std::vector<float>{1, 2, 3, 4, 5, 6, last}));
        }
    tonvik::metal::clear_table_cache();
}

TEST(MelTables, FilterbanksDifferingWhereTheHashDoesNotLookDoNotShare) {
    // 40 x 257 values: the hash reads the first 512 and every 20th after.
    std::vector<double> a(40 * 257);
    for (size_t i = 0; i < a.size(); ++i) a[i] = double(i % 7);
    std::vector<double> b = a;
    b[20 * 257 + 3] += 1.0;  // index 5143, neither in the first 4096 bytes nor a multiple of 20
    ASSERT_EQ(tonvik::metal::mel_fb_hash(a.data(), 40, 257), tonvik::metal::mel_fb_hash(b.data(), 40, 257));
    const auto& ta = tonvik::metal::mel_tables_for(a.data(), 40, 257, false);
    const auto& tb = tonvik::metal::mel_tables_for(b.data(), 40, 257, false);
    EXPECT_NE(ta.w, tb.w);
    const std::vector<double> a2 = a;  // equal in value: one table
    EXPECT_EQ(&tonvik::metal::mel_tables_for(a2.data(), 40, 257, false), &ta);
}

}  // namespace
