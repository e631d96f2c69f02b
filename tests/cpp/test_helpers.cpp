/*
 * Tests helper routines: Python version prefix matching, window name parsing and window
 * construction with its caching, STFT argument parsing and frame counts, overflow-checked element
 * counts, the block budget read from an environment string, block sizing across threads, and DCT
 * matrix rows. `error_of` captures the text of an `invalid_argument`, so the tests can pin exact
 * messages. Tests that change the thread count or clear plan caches affect the global state seen
 * by later tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/plan_cache.h"
#include "core/python_version.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/dct.h"
#include "cpu/window.h"

namespace {

using namespace tonvik::cpu;

// Only invalid_argument is caught, so any other exception escapes and fails the test. A call that
// returns normally yields a sentinel string that no expected message matches.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no invalid_argument)";
}

// The prefix must match and the next character, if any, must not be a digit, so "3.120" fails.
// "3.1" fails because it is shorter than the prefix.
TEST(PythonVersion, PrefixMustBeFollowedByANonDigit) {
    EXPECT_TRUE(tonvik::python_version_matches("3.12", "3.12"));
    EXPECT_TRUE(tonvik::python_version_matches("3.12.4 (main, Jan 1 2025)", "3.12"));
    EXPECT_TRUE(tonvik::python_version_matches("3.12+", "3.12"));
    EXPECT_FALSE(tonvik::python_version_matches("3.120", "3.12"));
    EXPECT_FALSE(tonvik::python_version_matches("3.11.9", "3.12"));
    EXPECT_FALSE(tonvik::python_version_matches("3.1", "3.12"));
    EXPECT_FALSE(tonvik::python_version_matches("3.13.0", "3.12"));
}

// Each code is the name's position in this list, and "rect" is another name for boxcar. Matching
// is case-sensitive.
TEST(Window, NamesAndCodes) {
    const char* names[] = {"hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"};
    for (int code = 0; code < 7; ++code) EXPECT_EQ(parse_window(names[code]), code);
    EXPECT_EQ(parse_window("rect"), 6);
    EXPECT_EQ(error_of([] { parse_window("Hann"); }),
              "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
              "'bartlett', 'boxcar') or a float array; got 'Hann'");
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << "at " << i;
}

TEST(Window, PeriodicAndCentred) {
    WindowSpec hann{kHann, {}};
    // The periodic Hann window of length 4 is 0.5 - 0.5 cos(2πk/4), which gives 0, 0.5, 1, 0.5.
    expect_near(make_window<double>(hann, 4, 4), {0, 0.5, 1, 0.5});
    expect_near(make_window<double>({kBartlett, {}}, 4, 4), {0, 0.5, 1, 0.5});
    EXPECT_EQ(make_window<double>({kBoxcar, {}}, 3, 3), (std::vector<double>{1, 1, 1}));
    // Periodic Hann of length 3 is 0, 0.75, 0.75, and centring it in 6 samples puts it at offset
    // (6 - 3) / 2 = 1.
    expect_near(make_window<double>(hann, 3, 6), {0, 0, 0.75, 0.75, 0, 0});  // offset 1, extra zero at the end
    auto odd = make_window<double>({kBoxcar, {}}, 2, 5);  // (5 - 2) / 2 = 1
    EXPECT_EQ(odd, (std::vector<double>{0, 1, 1, 0, 0}));
}

TEST(Window, LengthOneIsOne) {
    // As numpy's and scipy's: the formulas at k = 0 gave 0 (0.08 for hamming).
    for (int kind : {kHann, kHamming, kBlackman, kBlackmanHarris, kNuttall, kBartlett, kBoxcar}) {
        // Every kind has length-one window {1}, and centring it in 3 samples gives {0, 1, 0}.
        EXPECT_EQ(make_window<double>({kind, {}}, 1, 1), (std::vector<double>{1.0})) << kind;
        EXPECT_EQ(make_window<float>({kind, {}}, 1, 3), (std::vector<float>{0, 1, 0})) << kind;
    }
}

TEST(Window, ArgumentErrors) {
    WindowSpec hann{kHann, {}};
    // win_length must lie in [1, n_fft], and an explicit sample array must have exactly win_length
    // entries.
    EXPECT_EQ(error_of([&] { make_window<float>(hann, 0, 4); }), "win_length must be in [1, n_fft], got 0");
    EXPECT_EQ(error_of([&] { make_window<float>(hann, 5, 4); }), "win_length must be in [1, n_fft], got 5");
    WindowSpec five{0, {1, 2, 3, 4, 5}};
    EXPECT_EQ(error_of([&] { make_window<double>(five, 4, 4); }),
              "window array must have win_length (4) samples, got 5");
}

TEST(Window, ArraySamplesAreCentred) {
    WindowSpec arr{0, {0.25, 0.5}};
    // Explicit samples are centred like named windows: (4 - 2) / 2 = 1 zero goes in front.
    EXPECT_EQ(make_window<double>(arr, 2, 4), (std::vector<double>{0, 0.25, 0.5, 0}));
}

TEST(Window, FloatDiffersFromDoubleOnlyByRounding) {
    for (int kind = 0; kind < 7; ++kind) {
        auto d = make_window<double>({kind, {}}, 37, 40);
        auto f = make_window<float>({kind, {}}, 37, 40);
        // Exact equality requires the float table to equal the double values rounded to float.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(f[i], static_cast<float>(d[i])) << kind << " " << i;
    }
}

TEST(Window, NamedTablesAreCachedArrayTablesAreNot) {
    auto a = typed_window<float>({kHamming, {}}, 512);
    auto b = typed_window<float>({kHamming, {}}, 512);
    // Named tables with the same kind, type and length return the same pointer. A different type
    // or length returns a different table.
    EXPECT_EQ(a, b);
    EXPECT_NE(typed_window<double>({kHamming, {}}, 512).get(), static_cast<const void*>(a.get()));
    EXPECT_NE(typed_window<float>({kHamming, {}}, 256), a);
    WindowSpec arr{0, std::vector<double>(8, 1.0)};
    // Array specs build a fresh table on every call.
    EXPECT_NE(typed_window<double>(arr, 8), typed_window<double>(arr, 8));
    tonvik::clear_plan_caches();
    auto c = typed_window<float>({kHamming, {}}, 512);
    // Clearing the plan caches makes the next request build a new table with the same contents.
    EXPECT_NE(c, a);
    EXPECT_EQ(*c, *a);
    // The array has 8 samples, so asking for 9 is rejected.
    EXPECT_THROW(typed_window<double>(arr, 9), std::invalid_argument);
}

TEST(Args, PadModeAndOutput) {
    EXPECT_EQ(parse_pad_mode("constant"), PadMode::Constant);
    EXPECT_EQ(parse_pad_mode("reflect"), PadMode::Reflect);
    // Parsing is case-sensitive, so "Reflect" and "CONSTANT" are rejected.
    EXPECT_EQ(error_of([] { parse_pad_mode("Reflect"); }), "pad_mode must be 'constant' or 'reflect'; got 'Reflect'");
    EXPECT_THROW(parse_pad_mode("CONSTANT"), std::invalid_argument);
    EXPECT_EQ(parse_output("complex"), Output::Complex);
    EXPECT_EQ(parse_output("magnitude"), Output::Magnitude);
    EXPECT_EQ(parse_output("power"), Output::Power);
    EXPECT_EQ(parse_output("db"), Output::Db);
    EXPECT_EQ(error_of([] { parse_output("dB"); }),
              "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'dB'");
}

TEST(Args, FrameCount) {
    // Every expected count fits 1 + (padded - n_fft) / hop, where padded = samples + 2 * (n_fft /
    // 2) and division truncates. For 0 samples with n_fft 5, padded is 4 and (4 - 5) / 1 = -1
    // gives 0 frames, while (4 - 5) / 2 = 0 gives 1 frame.
    EXPECT_EQ(stft_frame_count(0, 4, 1, true), 1);
    EXPECT_EQ(stft_frame_count(0, 5, 1, true), 0);
    EXPECT_EQ(stft_frame_count(0, 5, 2, true), 1);  // truncation toward zero
    // n_fft 1 pads nothing: an empty signal has no frame at any hop.
    EXPECT_EQ(stft_frame_count(1, 1, 2, true), 1);
    for (int hop : {1, 2})
        EXPECT_EQ(error_of([hop] { stft_frame_count(0, 1, hop, true, "rms"); }),
                  "rms: input of 0 samples has no frame with center=True");
    // Here padded is 22050 + 2048, so the count becomes 1 + 22050 / 512.
    EXPECT_EQ(stft_frame_count(22050, 2048, 512, true), 22050 / 512 + 1);
    EXPECT_EQ(stft_frame_count(1024, 1024, 256, false), 1);
    // Without centring, (2000 - 1024) / 256 = 3, which gives 4 frames.
    EXPECT_EQ(stft_frame_count(2000, 1024, 256, false), 4);
    EXPECT_EQ(error_of([] { stft_frame_count(1023, 1024, 256, false); }),
              "input of 1023 samples is shorter than n_fft with center=False");
}

TEST(Args, CheckedCount) {
    // An empty shape counts 1 element and any zero dimension gives 0. A negative dimension is
    // still rejected even after a zero.
    EXPECT_EQ(checked_count({}), 1);
    EXPECT_EQ(checked_count({2, 3}), 6);
    EXPECT_EQ(checked_count({2, 0, 5}), 0);
    EXPECT_EQ(error_of([] { checked_count({0, -1}); }), "array dimension must be non-negative");
    // 2^32 * 2^32 = 2^64 and 2^62 * 4 = 2^64 both exceed int64 and must throw rather than wrap.
    EXPECT_THROW(checked_count({int64_t{1} << 32, int64_t{1} << 32}), std::overflow_error);
    EXPECT_THROW(checked_count({int64_t{1} << 62, 4}), std::overflow_error);  // past the signed range
}

// value is the environment string, with null meaning unset, and bytes is the expected budget.
struct BudgetCase {
    const char* value;
    int64_t bytes;
};

class BlockBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BlockBudget, FromEnvironment) {
    EXPECT_EQ(tonvik::detail::block_budget_from_env(GetParam().value), GetParam().bytes)
        << (GetParam().value ? GetParam().value : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockBudget,
    ::testing::Values(BudgetCase{nullptr, 262144}, BudgetCase{"1", 16384}, BudgetCase{"8", 16384},
                      BudgetCase{"16", 16384}, BudgetCase{"0", 262144}, BudgetCase{"-4", 262144},
                      BudgetCase{"abc", 262144}, BudgetCase{"64", 65536}, BudgetCase{"17kb", 17408},
                      // a byte count past 64 bits is capped, never wrapped
                      BudgetCase{"9223372036854775807", int64_t{1} << 50}));

TEST(BlockFrames, HalvesUntilEveryThreadHasWork) {
    // The test binary runs with TONVIK_BLOCK_KB unset: 256 KiB.
    tonvik::set_num_threads(8);
    EXPECT_EQ(tonvik::block_frames(4, 256, 1, 100000, 8), 8);  // 128, 64, 32, 16, 8
    EXPECT_EQ(tonvik::block_frames(4, 256, 64, 100000, 8), 128);  // enough blocks at once
    EXPECT_EQ(tonvik::block_frames(4, 256, 0, 100000, 8), 4);    // never enough: down to g
    // 262144 / 4 / 256 / 3 = 85 in integer division, so the expected block is 3 * 85 = 255, a
    // multiple of the group size 3.
    EXPECT_EQ(tonvik::block_frames(3, 256, 1000, 1 << 20, 4), 3 * (262144 / 4 / 256 / 3));
    // Budget too small for more than one group: g whatever the batch.
    EXPECT_EQ(tonvik::block_frames(64, 8192, 1, 10, 8), 64);
    // Resets the thread setting so that later tests do not run with 8 threads.
    tonvik::set_num_threads(0);
}

TEST(DctRows, OrthonormalRows) {
    // One row over 4 inputs is the constant 1 / sqrt(4) = 0.5. The 2×2 matrix is [[r, r], [r, -r]]
    // with r = sqrt(0.5).
    auto one = tonvik::dct_rows<double>(1, 4, 0);
    for (double v : one) EXPECT_NEAR(v, 0.5, 1e-15);
    auto two = tonvik::dct_rows<double>(2, 2, 0);
    const double r = std::sqrt(0.5);
    EXPECT_NEAR(two[0], r, 1e-15);
    EXPECT_NEAR(two[1], r, 1e-15);
    EXPECT_NEAR(two[2], r, 1e-15);
    EXPECT_NEAR(two[3], -r, 1e-15);
    // Rows of the orthonormal DCT-II are orthonormal.
    const int n = 12;
    // The exact unit norms expected here require lifter -1 to leave the rows unweighted.
    auto m = tonvik::dct_rows<double>(n, n, -1);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            double dot = 0;
            for (int j = 0; j < n; ++j) dot += m[a * n + j] * m[b * n + j];
            EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-13);
        }
}

TEST(DctRows, LifterWeightsRows) {
    auto plain = tonvik::dct_rows<double>(13, 40, 0);
    auto lift = tonvik::dct_rows<double>(13, 40, 22);
    for (int k = 0; k < 13; ++k) {
        // With lifter 22, row k is scaled by 1 + 11 sin(π(k + 1) / 22). For row 10 that is
        // sin(π/2) = 1, giving a weight of 12.
        const double weight = 1 + 11 * std::sin(M_PI * (k + 1) / 22);
        for (int j = 0; j < 40; ++j) EXPECT_NEAR(lift[k * 40 + j], plain[k * 40 + j] * weight, 1e-13);
    }
    EXPECT_NEAR(lift[10 * 40] / plain[10 * 40], 12.0, 1e-12);
}

TEST(DctRows, EmptyShapes) {
    // A zero or negative row count or input length yields an empty matrix rather than an error.
    EXPECT_TRUE(tonvik::dct_rows<float>(0, 4, 0).empty());
    EXPECT_TRUE(tonvik::dct_rows<float>(3, 0, 0).empty());
    EXPECT_TRUE(tonvik::dct_rows<float>(-3, -4, 0).empty());
    EXPECT_TRUE(tonvik::dct_rows<float>(-3, 4, 0).empty());
    EXPECT_TRUE(tonvik::dct_rows<double>(3, -4, 0).empty());
}

TEST(DctRows, FloatIsRoundedDouble) {
    auto d = tonvik::dct_rows<double>(20, 7, 22);
    auto f = tonvik::dct_rows<float>(20, 7, 22);  // more rows than inputs is allowed
    ASSERT_EQ(f.size(), d.size());
    // Exact equality requires each float entry to be the rounded double entry, even with 20 rows
    // over only 7 inputs.
    for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(f[i], static_cast<float>(d[i]));
}

}  // namespace
