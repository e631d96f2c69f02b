// The register-FFT stage emitters and the bin store as text: the kernels of
// the FFT and STFT families rely on these exact statements. The arithmetic
// they produce is checked against numpy.fft from the half FFT's Python tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/fft/reg_stages.h"

namespace {

using namespace tonvik::codegen;

// The search resumes one character past each hit, so overlapping occurrences are each counted.
int count(const std::string& text, const std::string& what) {
    int c = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    return c;
}

// This is the exact barrier line the builder writes, including the two-space indent and the
// newline, so expected texts can be concatenated from it.
const std::string barrier = "  threadgroup_barrier(mem_flags::mem_threadgroup);\n";

struct StoreCase {
    OutMode mode;
    const char* scalar;
    const char* want;
};

// For the float scalar, the power sum is cast to float before sqrt or log10. For double, it stays
// double until the final (float) cast. Complex output ignores the scalar type. With Dtype{0},
// complex output is stored as half2.
TEST(StoreStmt, EveryModeInFloatAndDouble) {
    const StoreCase cases[] = {
        {OutMode::complex, "float", "p = float2((float)(a),(float)(b));"},
        {OutMode::complex, "double", "p = float2((float)(a),(float)(b));"},
        {OutMode::power, "float", "{ float re=a, im=b; p = (float)((re*re + im*im)); }"},
        {OutMode::power, "double", "{ double re=a, im=b; p = (float)((re*re + im*im)); }"},
        {OutMode::magnitude, "float", "{ float re=a, im=b; p = (float)(sqrt((float)(re*re + im*im))); }"},
        {OutMode::magnitude, "double", "{ double re=a, im=b; p = (float)(sqrt(re*re + im*im)); }"},
        {OutMode::db, "float",
         "{ float re=a, im=b; p = (float)(((float)10*log10((float)(re*re + im*im) + (float)EPS))); }"},
        {OutMode::db, "double",
         "{ double re=a, im=b; p = (float)(((double)10*log10(re*re + im*im + (double)EPS))); }"},
    };
    for (const StoreCase& c : cases)
        EXPECT_EQ(store_stmt(metal_be(), c.mode, Dtype{1}, c.scalar, "p", "a", "b"), c.want)
            << static_cast<int>(c.mode) << " " << c.scalar;
    EXPECT_EQ(store_stmt(metal_be(), OutMode::complex, Dtype{0}, "half", "out[row0 * 9 + k]", "ar", "ai"),
              "out[row0 * 9 + k] = half2((float)(ar),(float)(ai));");
    // The failure message prints modes as integers, and db is pinned to 3.
    EXPECT_EQ(static_cast<int>(OutMode::db), 3);
}

// With two values per group, only value 1 is rotated. The angle is j0 times -2π/512 =
// -0.0122718..., and one cmul replaces u1 with v6 in the group. The builder numbers its
// temporaries in emission order (ag0, br1, bi2, ...), so the exact text depends on that order.
TEST(StageTwiddles, RecurrenceWithTwoValuesIsOneMultiplyAndNoRotation) {
    Builder b(Dtype{0}, metal_be());
    Groups g{{"u0", "u1"}};
    emit_stage_twiddles(b, g, {"j0"}, 512, 2, 1, true);
    EXPECT_EQ(b.str(),
              "  float ag0 = (float)(j0) * -0.012271846303085129;\n"
              "  float br1, bi2; br1 = cos(ag0); bi2 = sin(ag0);\n"
              "  float wr3 = br1, wi4 = bi2;\n"
              "  cplx v5 = cmk((half)wr3, (half)wi4);\n"
              "  cplx v6 = cmul(u1, v5);\n");
    EXPECT_EQ(g, (Groups{{"u0", "v6"}}));
}

// Two groups of four give three multiplies each, 6 in all. The running twiddle wr3/wi4 is rotated
// by the base br1/bi2 after values 1 and 2 of each group but not after value 3, which gives 4
// rotations. Value 0 of each group is never replaced.
TEST(StageTwiddles, RecurrenceRotatesBetweenMultipliesOfEveryGroup) {
    Builder b(Dtype{0}, metal_be());
    Groups g{{"a0", "a1", "a2", "a3"}, {"b0", "b1", "b2", "b3"}};
    emit_stage_twiddles(b, g, {"j0", "j1"}, 64, 4, 2, true);
    const std::string t = b.str();
    EXPECT_EQ(count(t, "cmul("), 6);
    EXPECT_EQ(count(t, "{ float t = "), 4);  // after values 1 and 2 of each group, not after 3
    EXPECT_NE(t.find("  { float t = wr3 * br1 - wi4 * bi2; wi4 = wr3 * bi2 + wi4 * br1; wr3 = t; }\n"),
              std::string::npos);
    EXPECT_EQ(g[0][0], "a0");
    EXPECT_EQ(g[1][0], "b0");
    EXPECT_EQ(t.find("double"), std::string::npos);
}

// In product form (last argument false), the base twiddle at angle -2π/8 · j0 multiplies x1, and
// its square v5 multiplies x2. With Dtype{1}, cmk casts to float rather than half.
TEST(StageTwiddles, ProductFormMultipliesByPowersOfTheBaseTwiddle) {
    Builder b(Dtype{1}, metal_be());
    Groups g{{"x0", "x1", "x2"}};
    emit_stage_twiddles(b, g, {"j0"}, 8, 3, 1, false);
    EXPECT_EQ(b.str(),
              "  float a0 = (float)(-0.78539816339744828) * (float)(j0);\n"
              "  float c1, s2; c1 = cos(a0); s2 = sin(a0);\n"
              "  cplx v3 = cmk((float)c1, (float)s2);\n"
              "  cplx v4 = cmul(x1, v3);\n"
              "  cplx v5 = cmul(v3, v3);\n"
              "  cplx v6 = cmul(x2, v5);\n");
    EXPECT_EQ(g, (Groups{{"x0", "v4", "v6"}}));
}

TEST(BoundaryOwners, LastExchangeReversesTheDigitsOverThePrefixes) {
    // The exchange into the last stage of the 512-point half FFT: radices 16, 16, 2.
    Builder b(Dtype{0}, metal_be());
    std::vector<std::string> owners, twidx;
    Groups g;
    // Owners are built from tid + 0 and tid + 32. Each index is split into base-16 digits, and the
    // digits are weighted in reverse. For example, tid = 3 with offset 32 gives rem = 35: d = 2
    // then 3, so q4 = 2·1 + 3·16 = 50. The last exchange passes "0" as every twiddle index, and
    // each group gets two uninitialised registers.
    emit_boundary_owners(b, true, true, 32, 256, 1, 2, 2, 3, {16, 16, 2}, {1, 16, 256, 512}, owners, twidx, g);
    EXPECT_EQ(b.str(),
              "  int q0 = 0; { int rem = tid + 0;\n"
              "    { int d = rem / 16; rem = rem % 16; q0 += d * 1; }\n"
              "    { int d = rem / 1; rem = rem % 1; q0 += d * 16; }\n"
              "  }\n"
              "  cplx u2;\n"
              "  cplx u3;\n"
              "  int q4 = 0; { int rem = tid + 32;\n"
              "    { int d = rem / 16; rem = rem % 16; q4 += d * 1; }\n"
              "    { int d = rem / 1; rem = rem % 1; q4 += d * 16; }\n"
              "  }\n"
              "  cplx u6;\n"
              "  cplx u7;\n");
    EXPECT_EQ(owners, (std::vector<std::string>{"q0", "q4"}));
    EXPECT_EQ(twidx, (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(g, (Groups{{"u2", "u3"}, {"u6", "u7"}}));
}

TEST(BoundaryOwners, InnerExchangeSplitsTheButterflyByTheStride) {
    Builder b(Dtype{0}, metal_be());
    std::vector<std::string> owners, twidx;
    Groups g;
    // In an inner exchange, the owner is (tid + k) % 16 and the twiddle index is (tid + k) / 16.
    // The latter is returned in twidx for the stage's twiddles, and each group holds one register.
    emit_boundary_owners(b, true, false, 32, 16, 2, 1, 2, 3, {16, 16, 2}, {1, 16, 256, 512}, owners, twidx, g);
    EXPECT_EQ(b.str(),
              "  int q0 = (tid + 0) % 16; int j1 = (tid + 0) / 16;\n"
              "  cplx u2;\n"
              "  int q3 = (tid + 32) % 16; int j4 = (tid + 32) / 16;\n"
              "  cplx u5;\n");
    EXPECT_EQ(twidx, (std::vector<std::string>{"j1", "j4"}));
}

std::string exchange(bool last) {
    Builder b(Dtype{0}, metal_be());
    // The helper exchanges one group of two registers (a, b) into (c, d) with owner q and index j.
    // Only the last flag varies between calls.
    emit_plane_exchange(b, {{"a", "b"}}, {{"c", "d"}}, {"q"}, {"j"}, 2, 1, 1, 1, 2, 2, 4, 2, last);
    return b.str();
}

// Each plane is written at wb, then read back at ((e + i) % 4) * 3 + (e + i) / 4 + k1, with a
// barrier after the write and another after the read. The x plane's text contains no other 'x', so
// replacing every 'x' with 'y' yields the y plane.
TEST(PlaneExchange, WritesThenReadsEachPlaneBehindBarriers) {
    const std::string plane_x =
        "  v[wb + 0] = a.x;\n"
        "  v[wb + 1] = b.x;\n" +
        barrier +
        "  c.x = v[((e0 + 0) % 4) * 3 + (e0 + 0) / 4 + k1];\n"
        "  d.x = v[((e0 + 2) % 4) * 3 + (e0 + 2) / 4 + k1];\n" +
        barrier;
    std::string plane_y = plane_x;
    for (auto& ch : plane_y)
        if (ch == 'x') ch = 'y';
    const std::string head =
        "  int e0 = q / 2 + 1 * j;\n"
        "  int k1 = (q % 2) * 1;\n";
    EXPECT_EQ(exchange(false), head + plane_x + plane_y);
    // Into the last stage the registers are not touched again before the stores.
    EXPECT_EQ(exchange(true), head + plane_x + plane_y.substr(0, plane_y.size() - barrier.size()));
}

}  // namespace
