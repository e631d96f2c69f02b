// The register-resident real FFT's schedule, geometry, refusals and kernel
// text, and the Bluestein real kernels' text. Results are checked against
// numpy.fft and _cpu.rfft_cpu from Python.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/fft/rfft_bluestein.h"
#include "metal/fft/rfft_regs.h"

namespace {

using namespace tonvik::codegen;
namespace tm = tonvik::metal;

// n is the length, P the expected value returned through np_regs_schedule, and radices the
// expected factor order.
struct Schedule {
    int n, P;
    std::vector<int> radices;
};

TEST(RfftRegs, Schedules) {
    std::vector<Schedule> table{
        {27, 9, {9, 3}}, {45, 15, {15, 3}}, {3969, 21, {21, 7, 3, 3, 3}}, {6561, 9, {9, 9, 9, 9}}};
    // Every odd length from 5 to 25 is its own single radix, with P equal to n.
    for (int n = 5; n <= 25; n += 2) table.push_back({n, n, {n}});
    for (const Schedule& s : table) {
        std::vector<int> radices;
        int P = 0;
        ASSERT_TRUE(np_regs_schedule(s.n, 5, 25, radices, P)) << s.n;
        EXPECT_EQ(P, s.P) << s.n;
        EXPECT_EQ(radices, s.radices) << s.n;
    }
    // Refused lengths must leave both outputs as given, which the sentinels 7 and -1 check.
    for (int n : {1, 3, 35, 29 * 3, 2}) {
        std::vector<int> radices{7};
        int P = -1;
        EXPECT_FALSE(np_regs_schedule(n, 5, 25, radices, P)) << n;
        EXPECT_EQ(radices, std::vector<int>{7});  // untouched
        EXPECT_EQ(P, -1);
    }
}

// bytes = t · S · 4, e.g. for 27: 21 · 62 · 4 = 5208. S is 27 + 3 + 32 = 62 here. Even lengths
// such as 16 are refused.
TEST(RfftRegs, Geometry) {
    tm::RegsGeometry g;
    ASSERT_TRUE(tm::rfft_regs_geometry(27, g));
    EXPECT_EQ(g.Q, 3);
    EXPECT_EQ(g.t, 21);
    EXPECT_EQ(g.S, 62);
    EXPECT_EQ(g.bytes, 5208u);
    ASSERT_TRUE(tm::rfft_regs_geometry(25, g));
    EXPECT_EQ(g.Q, 1);
    EXPECT_EQ(g.t, 64);
    EXPECT_EQ(g.bytes, 64u * 58 * 4);
    EXPECT_EQ(g.S, 58);  // n + Q + 32
    ASSERT_TRUE(tm::rfft_regs_geometry(9, g));
    EXPECT_EQ(g.S, 42);  // 9 + 1 + 32, made even
    EXPECT_FALSE(tm::rfft_regs_geometry(16, g));
}

// What a 32 KB device accepts: every fitting length, by the same rule as the encoder.
TEST(RfftRegs, LargestLengthsWithin32KB) {
    // The scan walks odd lengths under 20000 and keeps the last one whose geometry fits 32768
    // bytes and whose t · Q threads fit 1024.
    int largest = 0;
    for (int n = 5; n < 20000; n += 2) {
        tm::RegsGeometry g;
        if (tm::rfft_regs_geometry(n, g) && g.bytes <= 32768 && g.t * g.Q <= 1024) largest = n;
    }
    EXPECT_EQ(largest, 7203);
    tm::RegsGeometry g;
    ASSERT_TRUE(tm::rfft_regs_geometry(6561, g));
    EXPECT_LE(g.bytes, 32768u);
    ASSERT_TRUE(tm::rfft_regs_geometry(14641, g));
    EXPECT_GT(g.bytes, 32768u);
}

TEST(RfftRegs, DeclinesWithoutEncoding) {
    // Empty buffers are passed, so each refusal must return false before any encoding touches
    // them.
    if (!tm::device()) GTEST_SKIP() << "no Metal device";
    for (auto [n, inverse] : {std::pair{16, false}, {1, false}, {3, true}, {35, false}, {14641, false}})
        EXPECT_FALSE(tm::rfft_regs_encode({}, {}, 1, n, inverse, false)) << n;
    // 11^4 inverse needs 64016 bytes, which a 64 KB device has, but 1331 threads per group.
    setenv("TONVIK_METAL_TG_MEMORY", "65536", 1);
    EXPECT_FALSE(tm::rfft_regs_encode({}, {}, 1, 14641, true, false));
    unsetenv("TONVIK_METAL_TG_MEMORY");
}

int count(const std::string& text, const std::string& what) {
    int c = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    return c;
}

TEST(RfftRegs, KernelText27) {
    // Twenty-one rows share a threadgroup, with three lanes per row. Each row's slot in shbuf is
    // 62 floats, matching the geometry's S for 27.
    const std::string f = emit_rfft_regs(27, {9, 3}, Dtype{1}, metal_be(), 21, Dtype{1}, 9);
    EXPECT_NE(f.find("kernel void tonvik_rfft(const device float* x [[buffer(0)]], device iot* out [[buffer(1)]], "
                     "const device cplx* tw [[buffer(2)]], constant int& nrows [[buffer(3)]], threadgroup float* "
                     "shbuf [[threadgroup(0)]]"),
              std::string::npos);
    EXPECT_NE(f.find("  int tid = tid_in_tg % 3;\n  I64 batch = (I64)tg_pos.x * 21 + tid_in_tg / 3;\n"),
              std::string::npos);
    EXPECT_NE(f.find("  TG float* v = shbuf + (tid_in_tg / 3) * 62;\n  int wb = tid * 10;\n"), std::string::npos);
    // Value 8 of the lane: element tid + 3*8 of the slot's row, alone in the transform.
    EXPECT_NE(f.find("  int c17 = j0 + 24;\n  cplx u18 = cmk((float)xa[c17], (float)0);\n"), std::string::npos);
    // Value z of group i is bin tid + 3i + 9z: the 5 of bins 0 .. 13 go out from the registers.
    EXPECT_EQ(count(f, "  if (row0 < nrows && tid + "), 5);
    // 27 real points give 27 / 2 + 1 = 14 bins, hence the bound 13 and the row stride 14. Only one
    // row per slot is used, so row1 never appears.
    EXPECT_EQ(count(f, "<= 13) { out[row0 * 14 + tid + "), 5);
    EXPECT_EQ(f.find("row1"), std::string::npos);
    EXPECT_EQ(f.find("double"), std::string::npos);
    EXPECT_EQ(f.find("INVSC"), std::string::npos);

    const std::string i = emit_irfft_regs(27, {9, 3}, Dtype{1}, metal_be(), 21, Dtype{1}, 9);
    // Only the inverse scales by 1/27. Each of the three lanes writes 9 real outputs, 27 in all.
    EXPECT_NE(i.find("#define INVSC ((float)(1.0 / 27))\n"), std::string::npos);
    EXPECT_EQ(count(i, "out[row0 * 27 + tid + "), 9);
    EXPECT_EQ(i.find("row1"), std::string::npos);
    EXPECT_EQ(i.find("double"), std::string::npos);
    // Dtype{2}, either as the compute type or as the last dtype, is rejected with
    // std::logic_error.
    EXPECT_THROW(emit_rfft_regs(27, {9, 3}, Dtype{2}, metal_be(), 21, Dtype{1}, 9), std::logic_error);
    EXPECT_THROW(emit_irfft_regs(27, {9, 3}, Dtype{1}, metal_be(), 21, Dtype{2}, 9), std::logic_error);
}

TEST(RfftBluestein, KernelText) {
    // The variant selected by 2 reads 3 = 5/2 + 1 half-spectrum bins and rebuilds bins 3 and 4 as
    // conjugates of xb[5 - i]. It zeroes the imaginary part at bin 0, and indices 5..9 of the
    // 10-point buffer stay zero.
    const std::string pre = emit_bluestein_gpre(5, 10, Dtype{1}, 2, metal_be(), Dtype{1});
    EXPECT_NE(pre.find("  const DEV cplx* xb = x + row * 3;\n  cplx zz = cmk((float)0, (float)0);\n  if (i < 5) {\n"
                       "  cplx xi;\n  if (i <= 2) { cplx v = xb[i]; xi = cmk((float)v.x, (float)v.y); } else { cplx c "
                       "= xb[5 - i]; xi = cmk((float)c.x, -(float)c.y); }\n"
                       "  if (i == 0 || 2 * i == 5) xi.y = 0;\n  zz = cmul(xi, bch[i]);\n  }\n"
                       "  out[row * 10 + i] = zz;\n"),
              std::string::npos);
    const std::string fwd = emit_bluestein_gpre(5, 10, Dtype{1}, 1, metal_be(), Dtype{1});
    // The variant selected by 1 treats the input as real samples.
    EXPECT_NE(fwd.find("  zz = cmul(cmk((float)xb[i], (float)0), bch[i]);\n"), std::string::npos);
    const std::string mul = emit_bluestein_gmul(10, Dtype{1}, metal_be());
    EXPECT_NE(mul.find("  z[row * 10 + i] = cmul(z[row * 10 + i], filt[i]);\n"), std::string::npos);
    const std::string post = emit_bluestein_gpost(5, 10, Dtype{1}, 1, metal_be(), Dtype{1});
    // The forward post-step keeps only the first 3 bins of length 5 and scales them. The inverse
    // post-step writes 5 real values per row.
    EXPECT_NE(post.find("if (i >= 3) return;"), std::string::npos);
    EXPECT_NE(post.find("  out[row * 3 + i] = float2((float)(r.x * scale),(float)(r.y * scale));\n"),
              std::string::npos);
    const std::string ipost = emit_bluestein_gpost(5, 10, Dtype{1}, 2, metal_be(), Dtype{1});
    EXPECT_NE(ipost.find("  out[row * 5 + i] = (float)(r.x * scale);\n"), std::string::npos);
    for (const std::string* s : {&pre, &fwd, &mul, &post, &ipost}) EXPECT_EQ(s->find("double"), std::string::npos);
}

}  // namespace
