// The GPU constant-Q pieces: octave records, level lengths, the half-band
// pyramid against the CPU decimator, level padding, and the fused octave
// kernel's barriers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/halfband.h"
#include "metal/codegen/backend.h"
#include "metal/cqt/chroma.h"
#include "metal/cqt/cqt_adjoint.h"
#include "metal/cqt/cqt_forward.h"
#include "metal/cqt/octave.h"
#include "metal/runtime/device.h"

namespace {

using namespace tonvik::metal;

// Copies the first n floats (4 bytes each) of a shared buffer's contents; the caller must keep n
// within the buffer's length.
std::vector<float> floats(MTL::Buffer* b, size_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), b->contents(), n * 4);
    return v;
}

// Seeded normal samples, so every run of a test sees the same data.
std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

TEST(CqtOctave, KeysAndLevelLengths) {
    // An empty base key stays empty for any octave; otherwise the octave number is appended after
    // "_o".
    EXPECT_EQ(octave_key("", 0), "");
    EXPECT_EQ(octave_key("", 7), "");
    EXPECT_EQ(octave_key("plan", 0), "plan_o0");
    EXPECT_EQ(octave_key("k", 3), "k_o3");
    // Each level is half of the previous one, rounded up: 1000 → 500 → 250 → 125, and 5 → 3 → 2.
    // Zero levels give an empty list.
    EXPECT_EQ(level_lengths(1000, 4), (std::vector<long long>{1000, 500, 250, 125}));
    EXPECT_EQ(level_lengths(5, 3), (std::vector<long long>{5, 3, 2}));
    EXPECT_TRUE(level_lengths(5, 0).empty());
}

TEST(CqtOctave, SupportsComeFromTheFloat64Values) {
    // 3 rows x 4 columns: row 1 and column 0 all zero; 1e-50 vanishes in
    // float32 but still counts.
    const std::vector<double> re = {0, 1, 0, 0,  //
                                    0, 0, 0, 0,  //
                                    0, 0, 1e-50, 0};
    const std::vector<double> im = {0, 0, 0, 2,  //
                                    0, 0, 0, 0,  //
                                    0, 3, 0, 0};
    const OctaveM o = make_octave(5, 1, 64, 6, 10, re.data(), im.data(), 3, 4);
    EXPECT_EQ(o.index, 5);
    EXPECT_EQ(o.n_rows, 3);
    EXPECT_EQ(o.br[10], 0.f);
    // Per row, the first and last nonzero column. Row 0 has values at columns 1 and 3. Row 2 has
    // values at column 1 (im 3) and column 2 (1e-50). The empty row 1 gets lo = 4, the column
    // count, and hi = -1.
    EXPECT_EQ(o.blo, (std::vector<int>{1, 4, 1}));
    EXPECT_EQ(o.bhi, (std::vector<int>{3, -1, 2}));
    // Per column, the first and last nonzero row. The empty column 0 gets 3, -1. Column 1 spans
    // rows 0 and 2. Column 2 holds only the 1e-50 in row 2. Column 3 holds only row 0.
    EXPECT_EQ(o.klo, (std::vector<int>{3, 0, 2, 0}));
    EXPECT_EQ(o.khi, (std::vector<int>{-1, 2, 2, 0}));
}

// Each test of this fixture is skipped when no Metal device is present.
class CqtPyramid : public ::testing::Test {
protected:
    void SetUp() override {
        if (!metal_available()) GTEST_SKIP() << "no device";
    }
};

TEST_F(CqtPyramid, LevelsEqualTheCpuDecimator) {
    // 65 seeded taps scaled by 0.2; the double copy feeds the GPU tap buffer, and a float copy
    // feeds the CPU decimator.
    const std::vector<double> taps64 = [] {
        std::vector<double> t(65);
        const std::vector<float> r = noise(65, 3);
        for (size_t i = 0; i < t.size(); ++i) t[i] = 0.2 * r[i];
        return t;
    }();
    const std::vector<float> taps(taps64.begin(), taps64.end());
    MTL::Buffer* tb = cqt_taps_buffer(taps64.data(), taps64.size(), "");
    // Cases cover an even length, an odd length whose levels round up (5 → 3 → 2), and a
    // single-sample row.
    for (const auto& [samples, n_levels] : std::vector<std::pair<long long, int>>{{1000, 4}, {5, 3}, {1, 2}}) {
        const long long batch = 2;
        const std::vector<float> x = noise(size_t(batch * samples), unsigned(samples));
        MtlBuf in(uint64_t(x.size()) * 4);
        std::memcpy(in.get()->contents(), x.data(), x.size() * 4);
        const std::vector<long long> lens = level_lengths(samples, n_levels);
        std::vector<MtlBuf> levels;
        // One output buffer per entry of lens; the loop below checks levels 1 and up.
        hb_pyramid(in.get(), 0, batch, lens, levels, tb, false);
        ASSERT_EQ(levels.size(), lens.size());
        // Each level from the GPU's previous one, so that rounding does not compound.
        std::vector<float> prev = x;
        for (int i = 1; i < n_levels; ++i) {
            std::vector<float> want(size_t(batch * lens[i]));
            tonvik::cpu::hb_decimate<float>(prev.data(), batch, lens[i - 1], taps, want.data());
            const std::vector<float> got = floats(levels[i].get(), want.size());
            for (size_t j = 0; j < want.size(); ++j)
                ASSERT_NEAR(got[j], want[j], 1e-6 * std::max(1.f, std::fabs(want[j]))) << samples << " " << i;
            prev = got;
        }
        if (samples == 1) {
            // Every odd tap falls outside a one-sample row.
            const std::vector<float> got = floats(levels[1].get(), 2);
            // Only the centre tap, index 32 of 65, meets the lone sample, so each row's one output
            // is that tap times its input.
            EXPECT_EQ(got[0], taps[32] * x[0]);
            EXPECT_EQ(got[1], taps[32] * x[1]);
        }
    }
}

TEST_F(CqtPyramid, PaddingCopiesRowsBetweenZeros) {
    const std::vector<float> x = noise(6, 1);  // 2 rows of 3
    MtlBuf src(x.size() * 4), dst(2 * 8 * 4);
    std::memcpy(src.get()->contents(), x.data(), x.size() * 4);
    // Filling with 0x7f bytes leaves nonzero garbage, so the zeros checked below must have been
    // written by pad_level.
    std::memset(dst.get()->contents(), 0x7f, 2 * 8 * 4);
    for (int pad : {0, 2}) {
        pad_level(src.get(), 4, dst.get(), 1, 5, 8, pad, false);  // one row of 5 from the second sample
        const std::vector<float> got = floats(dst.get(), 16);
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(got[c], c >= pad && c < pad + 5 ? x[1 + c - pad] : 0.f) << pad << " " << c;
    }
}

// Lines holding a threadgroup barrier while a frame guard is open.
std::vector<std::string> guarded_barriers(const std::string& text, const std::string& barrier) {
    std::vector<std::string> bad;
    std::vector<int> guards;  // brace depth at which each open guard began
    int depth = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The line is checked against guards opened on earlier lines, before its own braces are
        // counted.
        if (line.find(barrier) != std::string::npos && !guards.empty()) bad.push_back(line);
        const bool guard = line.find("if (frame < NFRAMES)") != std::string::npos;
        for (char c : line) {
            if (c == '{') {
                // A guard line records the depth before its brace is counted. For example, "if
                // (frame < NFRAMES) {" at depth 0 records 0 and leaves depth 1.
                if (guard && (guards.empty() || guards.back() != depth)) guards.push_back(depth);
                ++depth;
            } else if (c == '}') {
                --depth;
                while (!guards.empty() && guards.back() >= depth) guards.pop_back();
            }
        }
    }
    return bad;
}

TEST(CqtFused, NoBarrierInsideAFrameGuard) {
    using tonvik::codegen::Dtype;
    using tonvik::codegen::OutMode;
    const auto& be = tonvik::codegen::metal_be();
    // Cooley-Tukey, warp and ept16 cores.
    for (int n : {256, 512, 2048}) {
        tonvik::codegen::Spec s =
            tonvik::codegen::plan(Dtype{1}, n, n / 4, 0, 4 * n, 13, 0, 0, OutMode::complex, 1e-10, 0, 0, Dtype{1},
                                  32768);
        s.win_code = 4;
        for (OutMode mode : {OutMode::complex, OutMode::db}) {
            const std::string text = tonvik::codegen::emit_cqt_fused(s, mode, be);
            EXPECT_NE(text.find("tonvik_cqtf"), std::string::npos);
            // Metal has no double, so the fused kernel text must not use it.
            EXPECT_EQ(text.find("double"), std::string::npos);
            EXPECT_EQ(guarded_barriers(text, be.barrier()), std::vector<std::string>{}) << n << " core " << s.core;
        }
    }
    // The scan sees a barrier inside a guard.
    EXPECT_EQ(guarded_barriers("  if (frame < NFRAMES) {\n  x;\n  B;\n  }\n  B;\n", "B").size(), 1u);
}

// The stand-in compiles double; Metal has none: the adjoint and chroma
// kernels must keep their literals and accumulators in float.
TEST(CqtAdjointKernels, TextsHoldNoDouble) {
    using namespace tonvik::codegen;
    const auto& be = metal_be();
    std::vector<std::string> texts = {emit_cqt_reduce_adj(Dtype{1}, be), emit_hbdec_adj(Dtype{1}, be),
                                      emit_cqt_add_slice(Dtype{1}, be), emit_chroma_fold(Dtype{1}, 12, Dtype{1}, be),
                                      emit_chroma_adj(Dtype{1}, 5, be)};
    for (OutMode mode : {OutMode::complex, OutMode::magnitude, OutMode::power, OutMode::db})
        texts.push_back(emit_cqt_gc(Dtype{1}, mode, be));
    for (const std::string& text : texts) EXPECT_EQ(text.find("double"), std::string::npos) << text;
    // The chroma fold was emitted with 12 (texts[3]), and its text must carry that count as a
    // define.
    EXPECT_NE(texts[3].find("#define NCHROMA 12\n"), std::string::npos);
}

}  // namespace
