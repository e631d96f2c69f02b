// The STFT kernel planner: thread layouts, cores and memory fits of the
// fused kernels, decided without compiling anything.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "metal/stft/plan.h"

namespace {

namespace cg = tonvik::codegen;
using cg::Dtype;
using cg::OutMode;

cg::Spec pow2(int n, int dtype = 1, int ept_req = 0, int core_pref = 0, int budget = 0) {
    return cg::plan(Dtype{dtype}, n, n / 4, n / 2, 4 * n, 9, ept_req, 0, OutMode::complex, 1e-10, 0, core_pref,
                    Dtype{1}, budget);
}

cg::Spec mixed(int n, int budget, int dtype = 1) {
    return cg::plan_mixed(Dtype{dtype}, n, n / 4, n / 2, 4 * n, 9, OutMode::power, 1e-10, Dtype{1}, budget, 0);
}

struct Pow2Case {
    int n, dtype, ept_req, core_pref, budget;
    int ept, tpf, fpb, core;
};

class PlanPow2 : public ::testing::TestWithParam<Pow2Case> {};

TEST_P(PlanPow2, Layout) {
    const Pow2Case c = GetParam();
    const cg::Spec s = pow2(c.n, c.dtype, c.ept_req, c.core_pref, c.budget);
    EXPECT_EQ(s.ept, c.ept);
    EXPECT_EQ(s.tpf, c.tpf);
    EXPECT_EQ(s.fpb, c.fpb);
    EXPECT_EQ(s.core, c.core);
    EXPECT_EQ(s.in_dtype, s.dtype);
    EXPECT_EQ(s.wide_tw, c.dtype == 2);
    // Invariants every planned Spec keeps.
    EXPECT_GE(s.tpf, 1);
    EXPECT_TRUE(s.fpb == 1 || s.fpb * s.tpf <= 1024);
    if (s.core != 4) {
        EXPECT_EQ(s.n1, 0);
        EXPECT_EQ(s.n2, 0);
        EXPECT_EQ(s.ept * s.tpf, std::max(s.n_fft / 2, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, PlanPow2,
    ::testing::Values(Pow2Case{512, 1, 0, 0, 0, 8, 32, 8, 1},     // warp
                      Pow2Case{1024, 1, 0, 0, 0, 8, 64, 2, 0},    // Cooley-Tukey
                      Pow2Case{2048, 1, 0, 0, 0, 16, 64, 4, 3},   // ept16 under 98,304 bytes
                      Pow2Case{256, 1, 0, 0, 0, 8, 16, 8, 0},     //
                      Pow2Case{4, 1, 0, 0, 0, 2, 1, 8, 0},        // ept halved to the half length
                      Pow2Case{2, 1, 0, 0, 0, 1, 1, 8, 0},        //
                      Pow2Case{1024, 1, 16, 0, 0, 16, 32, 4, 1},  // ept request 16: warp
                      Pow2Case{1024, 2, 16, 0, 0, 16, 32, 4, 0},  // ... but never for the wide dtype
                      Pow2Case{512, 1, 0, 1, 0, 8, 32, 8, 0},     // forced Cooley-Tukey
                      Pow2Case{2048, 1, 0, 2, 0, 8, 128, 1, 0},   // warp preference: never ept16
                      Pow2Case{1024, 1, 0, 3, 0, 8, 64, 4, 3},    // ept16 asked for: radices 8, 8, 8
                      Pow2Case{256, 1, 0, 3, 0, 8, 16, 8, 0},     // ... not below 512
                      Pow2Case{8192, 1, 0, 0, 32768, 16, 256, 1, 3},
                      Pow2Case{2048, 0, 0, 0, 0, 8, 128, 1, 0}));  // half: no automatic ept16

TEST(Plan, Ept16WithTightBudgetKeepsOneFrameAboveIt) {
    // 4096 complex elements of 8 bytes fit exactly, so no four-step; the
    // padded frame area does not, and the encoder must see that.
    const cg::Spec s = pow2(8192, 1, 0, 0, 32768);
    EXPECT_EQ(s.core, 3);
    EXPECT_EQ(s.transform_shared_bytes(), 34824);
    EXPECT_GT(s.transform_shared_bytes(), 32768);
}

TEST(Plan, FourStepWhenHalfDoesNotFit) {
    const cg::Spec s = pow2(32768, 1, 0, 0, 98304);
    EXPECT_EQ(s.core, 4);
    EXPECT_EQ(s.n1, 128);
    EXPECT_EQ(s.n2, 128);
}

TEST(Plan, WideTablePlacement) {
    // 1024: one frame plus the 768-entry table fit 98,304 bytes at 16 bytes each.
    cg::Spec s = pow2(1024, 2);
    EXPECT_FALSE(s.tw_device);
    EXPECT_EQ(s.transform_shared_bytes(), (s.fpb * (512 + 32 + 1) + 768) * 16);
    // 8192 does not: the table is read from device memory and counts nothing.
    s = pow2(8192, 2);
    EXPECT_TRUE(s.tw_device);
    EXPECT_EQ(s.transform_shared_bytes(), s.fpb * (4096 + 256 + 1) * 16);
}

TEST(Plan, FrameAreaWithoutPadding) {
    cg::Spec s = pow2(1024);
    s.shp_shift = 0;
    EXPECT_EQ(s.transform_shared_bytes(), s.fpb * 513 * 8);
}

TEST(PlanMixed, Examples) {
    cg::Spec s = mixed(1000, 0);
    EXPECT_EQ(s.core, 2);
    EXPECT_FALSE(s.odd);
    EXPECT_EQ(s.tpf, 128);  // m = 500 = 5*5*5*4, smallest radix 4, q = 125
    EXPECT_EQ(s.fpb, 1);
    EXPECT_EQ(s.transform_shared_bytes(), 500 * 8);

    s = mixed(34, 0);  // m = 17: Rader
    EXPECT_EQ(s.tpf, 17);
    EXPECT_EQ(s.transform_shared_bytes(), (17 + 17 + 1) * 8);

    s = mixed(999, 0);  // odd: radices 9, 3, 37: Rader for 37
    EXPECT_TRUE(s.odd);
    EXPECT_EQ(s.transform_shared_bytes(), (999 + 999 + 999 / 37) * 8);

    s = mixed(45, 0);
    EXPECT_TRUE(s.odd);
    EXPECT_EQ(s.tpf, 32);  // radices 9, 5: q = 9

    s = mixed(1, 0);  // total for every length
    EXPECT_EQ(s.core, 2);
    EXPECT_TRUE(s.odd);
    EXPECT_EQ(s.tpf, 32);
}

TEST(PlanMixed, RaderScratchSaturatesNearIntMax) {
    EXPECT_EQ(cg::rader_extra(17), 17 + 1);
    // 2^31 - 1 is prime: m + m/p would pass INT_MAX.
    EXPECT_EQ(cg::rader_extra(INT_MAX), INT_MAX);
    EXPECT_TRUE(tonvik::metal::needs_staging(INT_MAX));
}

TEST(PlanMixed, ThreadRequestsAndBudget) {
    EXPECT_EQ(cg::plan_mixed(Dtype{1}, 1000, 250, 500, 4000, 9, OutMode::complex, 0, Dtype{1}, 0, 4096).tpf, 1024);
    EXPECT_EQ(cg::plan_mixed(Dtype{1}, 1000, 250, 500, 4000, 9, OutMode::complex, 0, Dtype{1}, 0, 64).tpf, 64);
    // An odd length that does not fit: four-step without factors.
    cg::Spec s = mixed(999, 4096);
    EXPECT_EQ(s.core, 4);
    EXPECT_EQ(s.n1, 0);
    EXPECT_EQ(s.n2, 0);
    // An even one gets its split of the half length (500 = 20 x 25).
    s = mixed(1000, 2048);
    EXPECT_EQ(s.core, 4);
    EXPECT_EQ(s.n1, 20);
    EXPECT_EQ(s.n2, 25);
    // Exactly fitting is fitting.
    EXPECT_EQ(mixed(1000, 4000).core, 2);
}

TEST(FourStepSplit, Table) {
    EXPECT_EQ(cg::four_step_split(3, Dtype{1}, 1), 0u);
    EXPECT_EQ(cg::four_step_split(3, Dtype{1}, 1 << 20), 0u);
    EXPECT_EQ(cg::four_step_split(4096, Dtype{1}, 32768), 0u);  // n x 8 <= budget: no split
    EXPECT_EQ(cg::four_step_split(4096, Dtype{1}, 32767), 64u | 64ull << 32);
    EXPECT_EQ(cg::four_step_split(4096, Dtype{0}, 16383), 64u | 64ull << 32);
    EXPECT_EQ(cg::four_step_split(4096, Dtype{2}, 65535), 64u | 64ull << 32);
    // 646 = 2 x 17 x 19: with their Rader scratch neither 17 nor 19 fits 256 bytes.
    EXPECT_EQ(cg::four_step_split(646, Dtype{1}, 256), 0u);
    // The largest divisor not above sqrt(n) whose factors both fit.
    EXPECT_EQ(cg::four_step_split(1000, Dtype{1}, 400), 25u | 40ull << 32);
    EXPECT_EQ(cg::four_step_split(1000, Dtype{1}, 200), 0u);
}

TEST(Passes, Grouping) {
    cg::Spec s = pow2(1024);  // half 512, ept 8
    EXPECT_EQ(s.passes(), (std::vector<int>{3, 3, 3}));
    s = pow2(2048, 1, 0, 1);  // half 1024
    EXPECT_EQ(s.passes(), (std::vector<int>{3, 3, 3, 1}));
    s = pow2(256);
    EXPECT_EQ(s.passes(), (std::vector<int>{3, 3, 1}));
    s.ept = 1;
    EXPECT_EQ(s.passes(), (std::vector<int>(7, 1)));
    EXPECT_TRUE(pow2(2).passes().empty());
}

TEST(OutModeFrom, Texts) {
    EXPECT_EQ(cg::outmode_from("magnitude"), OutMode::magnitude);
    EXPECT_EQ(cg::outmode_from("power"), OutMode::power);
    EXPECT_EQ(cg::outmode_from("db"), OutMode::db);
    for (const char* t : {"Power", "complex", "", "DB", "dB"}) EXPECT_EQ(cg::outmode_from(t), OutMode::complex) << t;
}

TEST(StftFramesChecked, CountsAndErrors) {
    EXPECT_EQ(tonvik::stft_frames_checked(1000, 512, 128, true, "stft"), 8);
    EXPECT_EQ(tonvik::stft_frames_checked(512, 512, 128, false, "stft"), 1);
    const auto text = [](long long len, int n, int hop, bool center, const char* op) {
        try {
            tonvik::stft_frames_checked(len, n, hop, center, op);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(text(32, 64, 16, true, "stft"), "stft: signal length must exceed pad for reflect padding");
    EXPECT_EQ(text(10, 64, 16, false, "mel"), "mel: input of 10 samples is shorter than n_fft with center=False");
    // The pad test comes first.
    EXPECT_EQ(text(10, 64, 16, true, "mel"), "mel: signal length must exceed pad for reflect padding");
    // n_fft 1 pads nothing: an empty centred signal has no frame, and says it was centred.
    EXPECT_EQ(text(0, 1, 1, true, "stft"), "stft: input of 0 samples has no frame with center=True");
    EXPECT_EQ(tonvik::stft_frames_checked(1, 1, 1, true, "stft"), 1);
    // Frame counts are ints in the kernels: the largest passes, one more is refused, none wraps.
    EXPECT_EQ(tonvik::stft_frames_checked(2147483647LL + 15, 16, 1, false, "stft"), 2147483647);
    EXPECT_EQ(text(2147483648LL + 15, 16, 1, false, "mel"), "mel: 2147483648 frames exceed the limit of 2147483647");
    EXPECT_EQ(text(1LL << 40, 4, 1, true, "stft"), "stft: 1099511627777 frames exceed the limit of 2147483647");
}

TEST(WindowCode, Table) {
    // array, hann, hamming, blackman, blackmanharris, nuttall, bartlett, boxcar
    const int kinds[] = {-1, 0, 1, 2, 3, 4, 5, 6};
    const int codes[] = {0, 1, 2, 3, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(cg::window_code(kinds[i]), codes[i]) << kinds[i];
}

TEST(NeedsStaging, Lengths) {
    // 2 x 17 x 19: 323 has no radix.
    EXPECT_TRUE(tonvik::metal::needs_staging(646));
    EXPECT_FALSE(tonvik::metal::needs_staging(1000));
    // A prime cofactor above 13 stages too: only the radix set runs in one group.
    EXPECT_TRUE(tonvik::metal::needs_staging(34));
    // The stand-in's 32 KB: 4096 complex floats fit exactly.
    EXPECT_FALSE(tonvik::metal::needs_staging(4096));
    EXPECT_TRUE(tonvik::metal::needs_staging(8192));
}

}  // namespace
