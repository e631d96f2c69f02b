// Threadgroup FFT stages, the two-row real FFT and the real-row split/pack as
// text: stage choice, labels, iteration counts, scratch placement, literals,
// the table variant and its host table. The Python tests run the kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "metal/codegen/builder.h"
#include "metal/fft/factorize.h"
#include "metal/fft/radix.h"
#include "metal/fft/rfft_rows.h"
#include "metal/fft/rfft_shared.h"
#include "metal/fft/tg_stages.h"

namespace {

namespace cg = tonvik::codegen;

// Collects the label of each emitted stage block: the text after the eight-character marker "  {
// // " up to the end of its line, restarting the search one past each hit.
std::vector<std::string> heads(const std::string& text) {
    std::vector<std::string> h;
    for (size_t at = text.find("  {  // "); at != std::string::npos; at = text.find("  {  // ", at + 1))
        h.push_back(text.substr(at + 8, text.find('\n', at) - at - 8));
    return h;
}

// Counts occurrences of what, overlapping ones included, since each search restarts one character
// past the last hit.
int count(const std::string& text, const std::string& what) {
    int c = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    return c;
}

// Registers the "tw" tables for n and radices, then emits the Stockham passes for T threads over
// buf; the stages here work in place, so the buffer name handed back must still be buf.
std::string passes(int n, const std::vector<int>& radices, int T, cg::Dtype dt = cg::Dtype{1}) {
    cg::Builder b(dt, cg::metal_be());
    cg::register_f64_luts(b, dt, n, "tw", radices);
    EXPECT_EQ(cg::emit_stockham_passes(b, "buf", n, radices, T, false), "buf");
    return b.str();
}

// The false cases cover 13 itself (the bound is strict), small composites, 323 = 17 * 19 and
// 46337^2 = 2147117569, whose factor is found only when the trial divisor reaches the square root
// exactly.
TEST(TgStages, PrimeTestUpToTheLargestInt) {
    for (int r : {0, 13, 14, 15, 323, 2147483646, 46337 * 46337}) EXPECT_FALSE(cg::prime_above_13(r)) << r;
    // 2^31 - 1 takes trial divisors past 46340, whose square no longer fits an int.
    for (int r : {17, 31, 46337, 2147483629, 2147483647}) EXPECT_TRUE(cg::prime_above_13(r)) << r;
}

// n = 1 with no radices: no stage, no text.
TEST(TgStagesText, EmptyListWritesNothing) { EXPECT_EQ(passes(1, {}, 4), ""); }

// Ls is the product of the radices before each stage: 1024 = 16 * 8 * 8 gives Ls 1, 16 and 128,
// and 26 = 2 * 13 gives 1 then 2.
TEST(TgStagesText, StageChoiceAndLabels) {
    int rest = 0;
    const std::vector<int> r1024 = cg::factorize(1024, rest, false);
    EXPECT_EQ(heads(passes(1024, r1024, 64)),
              (std::vector<std::string>{"in-place radix-16 (Ls=1)", "in-place radix-8 (Ls=16)",
                                        "in-place radix-8 (Ls=128)"}));
    EXPECT_EQ(heads(passes(26, {2, 13}, 13)),
              (std::vector<std::string>{"in-place radix-2 (Ls=1)", "in-place radix-13 (Ls=2)"}));
    EXPECT_EQ(heads(passes(16, {16}, 1)), (std::vector<std::string>{"in-place radix-16 (Ls=1)"}));
    // Radices above 13 turn the stage into the cooperative Rader form; with n = 2p its label shows
    // B=2 and a convolution of length p - 1.
    for (int p : {17, 19, 23}) {
        const std::vector<std::string> h = heads(passes(2 * p, {2, p}, 2));
        ASSERT_GE(h.size(), 2u);
        EXPECT_EQ(h[1], "=== cooperative Rader P=" + std::to_string(p) + " (B=2 x FFT-" + std::to_string(p - 1) +
                            ") ===");
    }
}

// Radix 2 over n = 4 with Ls = 2: two butterflies, each loading its two inputs at stride n / r = 2
// into registers before the first barrier, so no thread overwrites a slot another has yet to read.
TEST(TgStagesText, OneStageInFull) {
    cg::Builder b(cg::Dtype{1}, cg::metal_be());
    cg::emit_inplace_stage(b, "buf", 4, 2, 2, 2, "L", false);
    const std::string head =
        "  {  // L\n"
        "  int t0 = tid + 0;\n  int ii1 = 0, jj2 = 0;\n  cplx g3;\n  cplx g4;\n"
        "  if (t0 < 2) {\n  ii1 = t0 % 2; jj2 = t0 / 2;\n  g3 = buf[SHP(t0 + 0)];\n  g4 = buf[SHP(t0 + 2)];\n  }\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n  if (t0 < 2) {\n";
    const std::string text = b.str();
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Outputs to jj*Ls*r + k*Ls + ii, then the second barrier closes the block.
    EXPECT_NE(text.find("  buf[SHP(jj2*4 + 0 + ii1)] = "), std::string::npos);
    // For t0 = 1: ii = 1 and jj = 0, so it reads buf[1] and buf[3] and writes to 0 * 4 + 0 + 1 = 1
    // and 0 * 4 + 2 + 1 = 3.
    EXPECT_NE(text.find("  buf[SHP(jj2*4 + 2 + ii1)] = "), std::string::npos);
    // The closing barrier keeps the next stage from reading outputs still being written.
    const std::string tail = "  }\n  threadgroup_barrier(mem_flags::mem_threadgroup);\n  }\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(TgStagesText, IterationsFollowTheThreadCount) {
    // T = 1: n/r iterations; T above n/r: one, its spare threads idle in both halves.
    const std::string one = passes(32, {4, 8}, 1);
    // With one thread it runs every butterfly itself: radix 4 over 32 has 8, radix 8 has 4, so 12
    // iteration blocks, each declaring its own t.
    EXPECT_EQ(count(one, "int t"), 8 + 4);
    const std::string wide = passes(32, {4, 8}, 64);
    // With 64 threads each stage takes one iteration; its guard, < 8 or < 4, wraps both the loads
    // and the writes, and every stage has two barriers.
    EXPECT_EQ(count(wide, "int t"), 2);
    EXPECT_EQ(count(wide, " < 8) {\n"), 2);
    EXPECT_EQ(count(wide, " < 4) {\n"), 2);
    EXPECT_EQ(count(wide, "threadgroup_barrier"), 4);
}

TEST(TgStagesText, RaderScratchAndScaleLiterals) {
    const std::string r17 = passes(34, {2, 17}, 32);
    // Scratch from element 34: 16 x 2 convolution values, then g0sh and dcsh of 2, ending before 70.
    EXPECT_NE(r17.find("  TG cplx* rsc = buf + 34;\n  TG cplx* g0sh = rsc + 32;\n  TG cplx* dcsh = g0sh + 2;\n"),
              std::string::npos);
    EXPECT_NE(r17.find("#ifndef RSP\n#define RSP(i) (i)\n#endif\n"), std::string::npos);
    // 0.0625 is 1/16, the scale for the length-16 convolution of p = 17.
    EXPECT_NE(r17.find("cmk(fq0.x*(float)0.0625, -fq0.y*(float)0.0625)"), std::string::npos);
    // g = 3 for 17: value 3 has log 1, and the outputs run over powers of 3^-1 = 6.
    EXPECT_EQ(tonvik::prim_root(17), 3);
    // 3 = 3^1, so its log is 1 and it lands in convolution slot 1, row t, at stride 2.
    EXPECT_NE(r17.find("rsc[RSP(1*2 + t)] = gk3;"), std::string::npos);
    // q index 1 is 6^1 = 6, so output 6 of the stage sits at 6 * 2 + t = 12 + t, with g0sh[t]
    // added.
    EXPECT_NE(r17.find("buf[SHP(12 + t)] = cadd(g0sh[t], cfq1);"), std::string::npos);
    EXPECT_EQ(tonvik::prim_root(19), 2);
    // For p = 19 the scale is 1/18, written as the double nearest to it in 17 significant digits.
    EXPECT_NE(passes(19, {19}, 1).find("(float)0.055555555555555552"), std::string::npos);
    // The inline form writes its constants into the text and reads no twiddle table.
    EXPECT_EQ(r17.find("tw["), std::string::npos);
}

TEST(TgStagesText, DtypeTwoReadsTheRaderTableAndNoDouble) {
    // Dtype{2} reads the Rader table stored after the 34 twiddles: offset 16 holds the bhat values
    // and offset 32 the (log, power) pairs, as HostTableLayout checks.
    const std::string t = passes(34, {2, 17}, 8, cg::Dtype{2});
    EXPECT_EQ(t.find("double"), std::string::npos);
    EXPECT_NE(t.find("  if (tid < 2) g0sh[tid] = buf[SHP(tid)];\n"), std::string::npos);
    EXPECT_NE(t.find("int pi = (int)((tw + 34)[32 + rk - 1].x);"), std::string::npos);
    EXPECT_NE(t.find("cplx bh = (tw + 34)[16 + "), std::string::npos);
    EXPECT_NE(t.find("int po = (int)((tw + 34)[32 + rq].y);"), std::string::npos);
    // 32 items over 8 threads: four per loop, three loops.
    EXPECT_EQ(count(t, "int rx"), 12);
    // Without the Rader table the inline variant stays, table twiddles or not.
    cg::Builder b(cg::Dtype{2}, cg::metal_be());
    // Only the twiddle table of 34 is registered, with no Rader part behind it.
    b.luts.emplace_back(34, "tw");
    cg::emit_stockham_passes(b, "buf", 34, {2, 17}, 8, false);
    EXPECT_NE(b.str().find("cplx g0 = buf[SHP(t)];"), std::string::npos);
}

TEST(TgStagesText, HostTableLayout) {
    const int n = 34, p = 17, M = 16;
    // 34 + 3 * 16 = 82 entries: the n twiddles, the 16 roots of the length-16 convolution, the
    // bhat values of host_bhat(17, 3), then the (log, power) pairs.
    const auto t = cg::f64_lut_values(n, {2, 17});
    ASSERT_EQ(t.size(), size_t(n + 3 * M));
    for (int k = 0; k < n; ++k) {
        const double a = -2 * M_PI * k / n;
        EXPECT_EQ(t[k], std::complex<float>(float(std::cos(a)), float(std::sin(a)))) << k;
    }
    for (int k = 0; k < M; ++k) {
        const double a = -2 * M_PI * k / M;
        EXPECT_EQ(t[n + k], std::complex<float>(float(std::cos(a)), float(std::sin(a)))) << k;
    }
    std::vector<double> re, im;
    tonvik::host_bhat(p, 3, re, im);
    for (int m = 0; m < M; ++m) EXPECT_EQ(t[n + M + m], std::complex<float>(float(re[m]), float(im[m]))) << m;
    // (L[j+1], q[j]): 3^L[v] = v and q[j] = 6^j mod 17.
    for (int j = 0; j < M; ++j) {
        // For j = 1: 3^14 = 2 mod 17, so the real part is 14, and the imaginary part is 6^1 = 6.
        const auto e = t[n + 2 * M + j];
        EXPECT_EQ(tonvik::pow_mod(3, int64_t(e.real()), p), j + 1) << j;
        EXPECT_EQ(int64_t(e.imag()), tonvik::pow_mod(6, j, p)) << j;
    }
    // Without a Rader radix the table is only the n twiddles.
    EXPECT_EQ(cg::f64_lut_values(8, {8}).size(), 8u);
}

TEST(TgStagesText, StageIds) {
    cg::Builder b(cg::Dtype{1}, cg::metal_be());
    // The calls differ in both flags: the first keeps k = 512 itself and takes the row from
    // tg_pos.y alone, the second stops before 7 and adds row0.
    cg::emit_stage_ids(b, "k", 512, false, true);
    cg::emit_stage_ids(b, "k", 7, true, false);
    EXPECT_EQ(b.str(),
              "  int k = tg_pos.x * TPF + tid_in_tg;\n  if (k > 512) return;\n  I64 row = tg_pos.y;\n"
              "  int k = tg_pos.x * TPF + tid_in_tg;\n  if (k >= 7) return;\n  I64 row = row0 + tg_pos.y;\n");
}

TEST(RealRowsText, SplitEpsAndTables) {
    const auto& be = cg::metal_be();
    // eps is printed with six significant digits, so 1.23456789 appears as 1.23457 and 1e-10 in
    // exponent form.
    for (auto [eps, text] : {std::pair{1e-10, "1e-10"}, {0.001, "0.001"}, {1.23456789, "1.23457"}}) {
        const std::string s = cg::emit_rfft_split(8, 256, cg::Dtype{1}, be, cg::OutMode::db, cg::Dtype{1}, eps);
        EXPECT_NE(s.find(std::string("#define EPS ") + text + "\n"), std::string::npos) << text;
    }
    // Complex output defines no EPS at all.
    EXPECT_EQ(cg::emit_rfft_split(8, 256, cg::Dtype{1}, be, cg::OutMode::complex, cg::Dtype{1}, 0.0).find("EPS"),
              std::string::npos);
    // With Dtype{2}, both the split and the ISTFT pack read a float twiddle table at stride 1 and
    // contain no double.
    for (const std::string& s : {cg::emit_rfft_split(1024, 256, cg::Dtype{2}, be, cg::OutMode::complex,
                                                     cg::Dtype{1}, 0.0),
                                 cg::emit_istft_pack(1024, 256, cg::Dtype{2}, be, cg::Dtype{1})}) {
        EXPECT_EQ(s.find("double"), std::string::npos);
        EXPECT_NE(s.find("tw[(k) * 1]"), std::string::npos);
    }
    // A half spectrum is read as half2 and widened.
    const std::string h = cg::emit_istft_pack(8, 256, cg::Dtype{1}, be, cg::Dtype{0});
    EXPECT_NE(h.find("const device half2* Z"), std::string::npos);
    EXPECT_NE(h.find("xk = cmk((float)v.x, (float)v.y);"), std::string::npos);
}

TEST(SharedRealText, OnlyTheOneFormIsWritten) {
    const auto& be = cg::metal_be();
    // One row of 15 = 3 * 5 with 16 threads; SHP is the identity here.
    const std::string f = cg::emit_rfft(15, {3, 5}, cg::Dtype{1}, be, 16, 1, cg::Dtype{1}, false);
    EXPECT_NE(f.find("#define TPF 16\n#define SHP(i) (i)\n"), std::string::npos);
    // Each row alone in the transform: its samples as the real parts.
    EXPECT_NE(f.find("bufA[SHP(j)] = cmk((float)xa[j], (float)0);"), std::string::npos);
    EXPECT_EQ(f.find("row1"), std::string::npos);
    const std::string i = cg::emit_irfft(15, {3, 5}, cg::Dtype{1}, be, 16, 1, cg::Dtype{1}, false);
    // The inverse scales by 1/15.
    EXPECT_NE(i.find("#define INVSC ((float)(1.0 / 15))\n"), std::string::npos);
    EXPECT_EQ(i.find("row1"), std::string::npos);
    // Two rows, a Dtype{0} inverse and the last flag set are each refused with logic_error.
    EXPECT_THROW(cg::emit_rfft(15, {3, 5}, cg::Dtype{1}, be, 16, 2, cg::Dtype{1}, false), std::logic_error);
    EXPECT_THROW(cg::emit_irfft(15, {3, 5}, cg::Dtype{0}, be, 16, 1, cg::Dtype{0}, false), std::logic_error);
    EXPECT_THROW(cg::emit_rfft(15, {3, 5}, cg::Dtype{1}, be, 16, 1, cg::Dtype{1}, true), std::logic_error);
    EXPECT_EQ(tonvik::metal::rfft_shared_threads(135), 16);
    EXPECT_EQ(tonvik::metal::rfft_shared_threads(1001), 125);
    EXPECT_EQ(tonvik::metal::rfft_shared_threads(4095), 256);
}

}  // namespace
