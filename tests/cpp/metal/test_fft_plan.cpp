// FFT length planning: stage radices, prime order and two-pass splits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "metal/fft/factorize.h"

namespace {

using namespace tonvik;
using V = std::vector<int>;

// rest is the second output of the factorizers. factorize reports 17 for 34 and 17, and 323 for
// 323, where the whole length stays one radix.
struct Row {
    int n;
    V radices;
    int rest;
};

TEST(FftPlan, FactorizeKeepsItsStageOrder) {
    // Worked rows: 1024 = 16 * 8 * 8, 96 = 16 * 3 * 2, 1000 = 8 * 5 * 5 * 5, and 1 gives no
    // stages.
    const Row rows[] = {{1024, {16, 8, 8}, 1}, {8192, {16, 8, 8, 8}, 1}, {96, {16, 3, 2}, 1},
                        {100, {5, 5, 4}, 1},   {1000, {8, 5, 5, 5}, 1},  {286, {13, 11, 2}, 1},
                        {34, {2, 17}, 17},     {17, {17}, 17},           {1, {}, 1},
                        {323, {323}, 323}};
    for (const Row& r : rows) {
        int rest = 0;
        EXPECT_EQ(codegen::factorize(r.n, rest, false), r.radices) << r.n;
        EXPECT_EQ(rest, r.rest) << r.n;
    }
    // The schedule's product is 2 to the given power. 5 gives 8 * 4 = 32, 9 gives 8^3 = 512, and
    // 11 gives 16 * 16 * 8 = 2048.
    EXPECT_EQ(codegen::pow2_schedule(0, 4), V{});
    EXPECT_EQ(codegen::pow2_schedule(5, 4), (V{8, 4}));
    EXPECT_EQ(codegen::pow2_schedule(9, 4), (V{8, 8, 8}));
    EXPECT_EQ(codegen::pow2_schedule(11, 4), (V{16, 16, 8}));
}

TEST(FftPlan, PrimesComeSevensFivesThreesTwosThenAscending) {
    const Row rows[] = {{360, {5, 3, 3, 2, 2, 2}, 1}, {121, {11, 11}, 1},   {286, {2, 11, 13}, 13},
                        {1, {}, 1},                   {2 * 3 * 5 * 7 * 7, {7, 7, 5, 3, 2}, 1},
                        {46, {2, 23}, 23},            {0, {}, 0},           {-12, {}, -12}};
    for (const Row& r : rows) {
        // rest is preset to 99, so every row proves factorize_primes writes it, including 0 and
        // -12 where rest comes back as n itself.
        int rest = 99;
        EXPECT_EQ(codegen::factorize_primes(r.n, rest), r.radices) << r.n;
        EXPECT_EQ(rest, r.rest) << r.n;
    }
}

TEST(FftPlan, SplitIsTheLargestSmoothFittingDivisorBelowTheRoot) {
    struct Case {
        int n, tg, n1, n2;
    };
    const Case cases[] = {
        {3, 32768, 0, 0},           {4, 32768, 2, 2},           {1000, 32768, 25, 40},
        {1024, 32768, 32, 32},      {17, 32768, 0, 0},          {3840 * 3840, 32768, 3840, 3840},
        {16777216, 32768, 0, 0},    {3855 * 3855, 32768, 0, 0}, {3850 * 3850, 32768, 3850, 3850},
        {0, 32768, 0, 0},           {-1024, 32768, 0, 0},       {2 * 17, 32768, 0, 0},
        // n2 >= n1, so the limit binds on n2 first: bytes(64) = 544.
        {4096, 544, 64, 64},        {4096, 543, 0, 0},          {1024, 272, 32, 32},
    };
    // n1 is packed in the low 32 bits and n2 in the high 32. A result of 0 and 0 means no split.
    // 3855 = 3 * 5 * 257 is refused even though its bytes fit, while 3850 = 2 * 5 * 5 * 7 * 11
    // splits.
    for (const Case& c : cases) {
        const uint64_t s = metal::factor_split(c.n, c.tg);
        EXPECT_EQ(static_cast<int>(s & 0xffffffffu), c.n1) << c.n << " " << c.tg;
        EXPECT_EQ(static_cast<int>(s >> 32), c.n2) << c.n << " " << c.tg;
    }
    // 3855 is exactly at the 32768 limit and 3856 is just over, pinning the byte bound the split
    // is checked against.
    EXPECT_EQ(metal::split_bytes(3855), 32768);
    EXPECT_GT(metal::split_bytes(3856), 32768);
}

}  // namespace
