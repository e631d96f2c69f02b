// The half-precision register FFT: its geometry per length, the shape of its
// kernel text and its refusals. Its results are checked against numpy.fft and
// _cpu.fft_cpu from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fft_reference.h"
#include "metal/codegen/backend.h"
#include "metal/fft/fft_half.h"

namespace {

using namespace tonvik::codegen;
namespace tm = tonvik::metal;

// The search restarts one character past each hit, so overlapping occurrences are counted too.
int count(const std::string& text, const std::string& what) {
    int c = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    return c;
}

// threads is n divided by the values each thread holds. groups[s] is that value count divided by
// radices[s].
struct Geometry {
    int n, threads;
    std::vector<int> radices;
    uint64_t tg_bytes;
    std::vector<int> groups;  // per thread, per stage
};

// For 8192, 256 threads means 32 values each. The radices 32 * 16 * 16 multiply to 8192, and the
// groups are 32/32, 32/16, 32/16 = 1, 2, 2. For 512, 16 values and radix 2 give groups of 8.
const Geometry table[] = {
    {512, 32, {16, 16, 2}, 1152, {1, 1, 8}},      {1024, 64, {16, 16, 4}, 2240, {1, 1, 4}},
    {2048, 128, {16, 16, 8}, 4416, {1, 1, 2}},    {4096, 256, {16, 16, 16}, 8768, {1, 1, 1}},
    {8192, 256, {32, 16, 16}, 16960, {1, 2, 2}},
};

// The last three flags (true, false, false) are the only combination OnlyThePlaneExchangeIsWritten
// does not expect to throw.
std::string source(int n, bool inverse) {
    return emit_fft_regs(n, tm::half_fft_radices(n), Dtype{0}, metal_be(), inverse, 1, n, Dtype{0},
                         tm::half_fft_values(n), true, false, false);
}

TEST(HalfFft, GeometryOfEveryLength) {
    for (const Geometry& g : table) {
        const int R = tm::half_fft_values(g.n);
        // The checks go through half_fft_values and half_fft_radices, so the table pins both
        // helpers for every supported length.
        EXPECT_EQ(g.n / R, g.threads) << g.n;
        EXPECT_EQ(tm::half_fft_radices(g.n), g.radices) << g.n;
        EXPECT_EQ(tm::half_fft_tg_bytes(g.n), g.tg_bytes) << g.n;
        for (size_t s = 0; s < g.radices.size(); ++s) EXPECT_EQ(R / g.radices[s], g.groups[s]) << g.n << " " << s;
    }
}

TEST(HalfFft, KernelTextFollowsTheStages) {
    const std::string f = source(512, false);
    EXPECT_NE(f.find("kernel void tonvik_fft(const device iot* x [[buffer(0)]], device iot* out [[buffer(1)]], "
                     "const device cplx* tw [[buffer(2)]], constant int& nrows [[buffer(3)]], threadgroup half* "
                     "shbuf [[threadgroup(0)]]"),
              std::string::npos);
    EXPECT_NE(f.find("typedef half2 cplx;\n"), std::string::npos);
    EXPECT_NE(f.find("typedef cplx iot;\n#define SHP(i) (i)\n"), std::string::npos);
    EXPECT_NE(f.find("  TG half* v = shbuf + (tid_in_tg / 32) * 576;\n  int wb = tid * 17;\n"), std::string::npos);
    // Twiddles of the 512- and 32-point stages, none before the radix-2 stage.
    EXPECT_EQ(count(f, "float ag"), 2);
    EXPECT_NE(f.find("(float)(j0) * -0.012271846303085129;"), std::string::npos);
    EXPECT_EQ(count(f, "* -0.19634954084936207;"), 1);
    // Two exchanges of two planes, the last without its closing barrier.
    EXPECT_EQ(count(f, "threadgroup_barrier("), 7);
    // With 16 values per thread at 512, each thread makes 16 guarded stores, one per value.
    EXPECT_EQ(count(f, "if (batch < nrows) { out[batch * 512 + tid + "), 16);
    EXPECT_NE(f.find("out[batch * 512 + tid + 480] = half2("), std::string::npos);  // T*7 + 256*1
    // The forward kernel defines no inverse scale at all.
    EXPECT_EQ(f.find("INVSC"), std::string::npos);

    const std::string i = source(512, true);
    // The inverse scale is 1/n, written for n = 512.
    EXPECT_NE(i.find("#define INVSC ((half)(1.0 / 512))\n"), std::string::npos);
    EXPECT_NE(i.find("cmk((half)t"), std::string::npos);
    EXPECT_NE(i.find(", -(half)t"), std::string::npos);  // loads conjugated
    // Every one of the 16 stores in the inverse applies INVSC.
    EXPECT_EQ(count(i, " * INVSC),(float)(-("), 16);
}

TEST(HalfFft, NoKernelComputesInDouble) {
    // Every table length in both directions is checked.
    for (const Geometry& g : table)
        for (bool inverse : {false, true}) EXPECT_EQ(source(g.n, inverse).find("double"), std::string::npos) << g.n;
}

TEST(HalfFft, OnlyThePlaneExchangeIsWritten) {
    // Each of these three (plane, shuffle, tables) combinations must throw std::logic_error. Only
    // the exchange used by source() is generated.
    for (auto [plane, shuffle, tables] : {std::tuple{false, false, false}, {true, true, false}, {true, false, true}})
        EXPECT_THROW(emit_fft_regs(512, {16, 16, 2}, Dtype{0}, metal_be(), false, 1, 512, Dtype{0}, 16, plane,
                                   shuffle, tables),
                     std::logic_error);
}

TEST(HalfFft, LengthsOutsideThePowersOfTwoFrom512To8192AreDeclined) {
    if (!tm::device()) GTEST_SKIP() << "no Metal device";
    // Empty views are passed, so each of these lengths must be declined on n alone. The list
    // covers too small, non-power-of-two, too large, zero and negative.
    for (int n : {256, 1000, 16384, 0, -512, 768}) EXPECT_FALSE(tm::fft_half_encode({}, {}, 1, n, false, false)) << n;
}

// One run per kernel shape (16 and 32 values per thread) at byte offsets,
// against a long double FFT of the half inputs; the sanitizer build runs the
// kernels with bounds checks.
TEST(HalfFft, RowsMatchALongDoubleFft) {
    if (!tm::device()) GTEST_SKIP() << "no Metal device";
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // 512 holds 16 values per thread and 8192 holds 32, per the geometry table. This covers both
    // kernel shapes, one inverse with three rows and one forward with one row.
    for (auto [n, rows, inverse] : {std::tuple{512, 3, true}, {8192, 1, false}}) {
        std::vector<_Float16> x(2 * size_t(n) * rows);
        for (auto& v : x) v = static_cast<_Float16>(u(rng));
        const uint64_t bytes = x.size() * sizeof(_Float16);
        MTL::Buffer* in = tm::pool_alloc(bytes + 48);
        MTL::Buffer* out = tm::pool_alloc(bytes + 16);
        std::memcpy(static_cast<char*>(in->contents()) + 48, x.data(), bytes);
        ASSERT_TRUE(tm::fft_half_encode({in, 48}, {out, 16}, rows, n, inverse, false));
        std::vector<_Float16> got(x.size());
        std::memcpy(got.data(), static_cast<char*>(out->contents()) + 16, bytes);
        for (int r = 0; r < rows; ++r) {
            std::vector<float> row(x.begin() + 2 * n * r, x.begin() + 2 * n * (r + 1));
            // The inverse reference is scaled by 1/n to match the kernel's INVSC. The forward
            // reference is unscaled.
            const auto want = tonvik::testing::reference_fft(row.data(), n, inverse, inverse ? 1.0L / n : 1.0L);
            long double err = 0, norm = 0;
            for (int k = 0; k < n; ++k) {
                const tonvik::testing::cld g(static_cast<float>(got[2 * (n * r + k)]),
                                             static_cast<float>(got[2 * (n * r + k) + 1]));
                err += std::norm(g - want[k]);
                norm += std::norm(want[k]);
            }
            // The bound grows with log2 n: about 0.018 at 512 and 0.026 at 8192.
            EXPECT_LT(std::sqrt(err / norm), 2e-3 * std::log2(n)) << n << " " << r;
        }
        tm::pool_release(in);
        tm::pool_release(out);
    }
}

// The row index is clamped to nrows - 1. With batch 5 and nrows 3, r0c becomes 2, so threads past
// the last row read the last row.
TEST(RowClamp, ClampsTheSlotsRow) {
    Builder b(Dtype{1}, metal_be());
    emit_row_clamp(b);
    EXPECT_EQ(b.str(),
              "  I64 row0 = batch;\n"
              "  I64 r0c = row0 < nrows - 1 ? row0 : nrows - 1;\n");
}

}  // namespace
