// The radix building blocks as text: line order, operands and literals.
// Their arithmetic is checked against a float64 DFT from the Python tests.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/fft/radix.h"

namespace {

using namespace tonvik::codegen;
using Names = std::vector<std::string>;

const double two_pi = 6.283185307179586;

// Inputs are named x0 to x(r-1), so expected lines can refer to them directly.
Names inputs(int r) {
    Names x(r);
    for (int j = 0; j < r; ++j) x[j] = "x" + std::to_string(j);
    return x;
}

struct Emitted {
    std::string text;
    Names y;
    std::vector<std::string> lines;
};

// Each emitted line defines exactly one vK in order, so lines[K] is the line that defines vK. The
// radix 7 and 17 tests depend on this.
Emitted emit(int r, bool inverse, int dt) {
    Builder b(Dtype{dt}, metal_be());
    Emitted e;
    e.y = emit_radix_dft(b, inputs(r), r, inverse);
    e.text = b.str();
    std::istringstream s(e.text);
    for (std::string line; std::getline(s, line);) e.lines.push_back(line);
    return e;
}

// Expected literals go through the emitter's own formatter, so digit strings match exactly.
std::string num(double x) { return Builder::fmt(x); }

// Builds the expected constant line for index k, with cos and sin of th cast to the named type.
std::string cconst(int k, const char* t, double th) {
    return "  cplx v" + std::to_string(k) + " = cmk((" + t + ")" + num(std::cos(th)) + ", (" + t + ")" +
           num(std::sin(th)) + ");\n";
}

int count(const std::string& text, const std::string& what) {
    int c = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    return c;
}

// Radix 2 needs no constants, so its text is identical in every dtype and in both directions.
TEST(RadixDft, TwoIsOneSumAndOneDifferenceInEveryDtypeAndDirection) {
    for (int dt : {0, 1, 2})
        for (bool inv : {false, true}) {
            const Emitted e = emit(2, inv, dt);
            EXPECT_EQ(e.text, "  cplx v0 = cadd(x0, x1);\n  cplx v1 = csub(x0, x1);\n") << dt << inv;
            EXPECT_EQ(e.y, (Names{"v0", "v1"}));
        }
}

// Each output is a chain of products onto x0. y1 uses angles a then b. y2 uses b then a, because
// the angle 2 * 2 * (-2pi/3) reduces to a modulo 2pi.
TEST(RadixDft, ThreeByDirectSumOutsideDtype2) {
    const Emitted e = emit(3, false, 1);
    const double a = -two_pi / 3, b = (-two_pi * 2) / 3;
    EXPECT_EQ(e.text, "  cplx v0 = cadd(x0, x1);\n  cplx v1 = cadd(v0, x2);\n" +                    //
                          cconst(2, "float", a) + "  cplx v3 = cmul(v2, x1);\n  cplx v4 = cadd(x0, v3);\n" +  //
                          cconst(5, "float", b) + "  cplx v6 = cmul(v5, x2);\n  cplx v7 = cadd(v4, v6);\n" +  //
                          cconst(8, "float", b) + "  cplx v9 = cmul(v8, x1);\n  cplx v10 = cadd(x0, v9);\n" +
                          cconst(11, "float", a) + "  cplx v12 = cmul(v11, x2);\n  cplx v13 = cadd(v10, v12);\n");
    EXPECT_EQ(e.y, (Names{"v1", "v7", "v13"}));
    // Half arithmetic writes its literals as half; the inverse turns the angles.
    const Emitted h = emit(3, true, 0);
    // With Dtype{0} in the inverse, the first constant is cast to half and its angle is positive.
    EXPECT_NE(h.text.find(cconst(2, "half", two_pi / 3)), std::string::npos) << h.text;
}

// The closed form forms the pair sum and difference, takes x0 minus half the sum, and rotates the
// scaled difference by i into v6. Direction only swaps which of v7 and v8 subtracts v6.
TEST(RadixDft, ThreeClosedFormInDtype2) {
    const std::string common =
        "  cplx v0 = cadd(x1, x2);\n  cplx v1 = csub(x1, x2);\n  cplx v2 = cadd(x0, v0);\n"
        "  cplx v3 = cmk(v0.x*(float)0.5, v0.y*(float)0.5);\n  cplx v4 = csub(x0, v3);\n"
        "  cplx v5 = cmk(v1.x*(float)0.8660254037844386, v1.y*(float)0.8660254037844386);\n"
        "  cplx v6 = cmk(-v5.y, v5.x);\n";
    EXPECT_EQ(emit(3, false, 2).text, common + "  cplx v7 = csub(v4, v6);\n  cplx v8 = cadd(v4, v6);\n");
    EXPECT_EQ(emit(3, true, 2).text, common + "  cplx v7 = cadd(v4, v6);\n  cplx v8 = csub(v4, v6);\n");
    // The output names stay v2, v7, v8 in both directions, because only the operations swap.
    EXPECT_EQ(emit(3, true, 2).y, (Names{"v2", "v7", "v8"}));
}

// The mirrored pairs (1,4) and (2,3) are summed and differenced first. y0 is v5, and the scaled
// differences become v14 and v17, both rotated by i.
TEST(RadixDft, FiveClosedFormInDtype2) {
    const Emitted e = emit(5, false, 2);
    const std::string s = "(float)";
    auto scale = [&](int k, int v, const char* c) {
        return "  cplx v" + std::to_string(k) + " = cmk(v" + std::to_string(v) + ".x*" + s + c + ", v" +
               std::to_string(v) + ".y*" + s + c + ");\n";
    };
    EXPECT_EQ(e.text,
              "  cplx v0 = cadd(x1, x4);\n  cplx v1 = cadd(x2, x3);\n  cplx v2 = csub(x1, x4);\n"
              "  cplx v3 = csub(x2, x3);\n  cplx v4 = cadd(v0, v1);\n  cplx v5 = cadd(x0, v4);\n" +
                  scale(6, 4, "0.25") + "  cplx v7 = csub(x0, v6);\n  cplx v8 = csub(v0, v1);\n" +
                  scale(9, 8, "0.55901699437494745") + "  cplx v10 = cadd(v7, v9);\n  cplx v11 = csub(v7, v9);\n" +
                  scale(12, 2, "0.95105651629515353") + scale(13, 3, "0.58778525229247325") +
                  "  cplx v14 = cadd(v12, v13);\n" + scale(15, 2, "0.58778525229247325") +
                  scale(16, 3, "0.95105651629515353") +
                  "  cplx v17 = csub(v15, v16);\n  cplx v18 = cmk(-v14.y, v14.x);\n  cplx v19 = cmk(-v17.y, v17.x);\n"
                  "  cplx v20 = csub(v10, v18);\n  cplx v21 = cadd(v10, v18);\n"
                  "  cplx v22 = csub(v11, v19);\n  cplx v23 = cadd(v11, v19);\n");
    // y1 and y4 (v20, v21) differ only in the sign of v18, as do y2 and y3 (v22, v23) with v19.
    EXPECT_EQ(e.y, (Names{"v5", "v20", "v22", "v23", "v21"}));
}

// The expected text keeps the small nonzero real part that a double cosine yields, so switching to
// an exact -i would fail this comparison.
TEST(RadixDft, FourRotatesByTheDoubleConstantNotAnExactMinusI) {
    const Emitted e = emit(4, false, 1);
    EXPECT_EQ(e.text,
              "  cplx v0 = cadd(x0, x2);\n  cplx v1 = csub(x0, x2);\n  cplx v2 = cadd(x1, x3);\n"
              "  cplx v3 = csub(x1, x3);\n  cplx v4 = cadd(v0, v2);\n  cplx v5 = csub(v0, v2);\n"
              "  cplx v6 = cmk((float)6.123233995736766e-17, (float)-1);\n  cplx v7 = cmul(v6, v3);\n"
              "  cplx v8 = cadd(v1, v7);\n  cplx v9 = csub(v1, v7);\n");
    // The output order is v4, v8, v5, v9: y0 is the full sum, and y2 is the difference of the even
    // sums.
    EXPECT_EQ(e.y, (Names{"v4", "v8", "v5", "v9"}));
}

TEST(RadixDft, SevenBySymmetricPairs) {
    // Radix 7 first pairs (1,6), (2,5), (3,4) into sums and differences, then builds y0 as v6 to
    // v8.
    const Emitted e = emit(7, false, 1);
    const std::vector<std::string> head = {
        "  cplx v0 = cadd(x1, x6);", "  cplx v1 = csub(x1, x6);", "  cplx v2 = cadd(x2, x5);",
        "  cplx v3 = csub(x2, x5);", "  cplx v4 = cadd(x3, x4);", "  cplx v5 = csub(x3, x4);",
        "  cplx v6 = cadd(x0, v0);", "  cplx v7 = cadd(v6, v2);", "  cplx v8 = cadd(v7, v4);",
        "  cplx v9 = cmk(v0.x*(float)" + num(std::cos(two_pi / 7)) + ", v0.y*(float)" + num(std::cos(two_pi / 7)) +
            ");"};
    ASSERT_GE(e.lines.size(), head.size());
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(e.lines[i], head[i]) << i;
    // Each output pair ends its block: y_i = t - i*im, then y_(p-i) = t + i*im.
    ASSERT_EQ(e.y.size(), 7u);
    EXPECT_EQ(e.y[0], "v8");
    for (int i = 1; i <= 3; ++i) {
        // Names have the form vK, so substr(1) gives K, which is also the index of the line
        // defining it.
        const int a = std::stoi(e.y[i].substr(1)), b = std::stoi(e.y[7 - i].substr(1));
        EXPECT_EQ(b, a + 1) << i;
        EXPECT_EQ(e.lines[a].substr(0, e.lines[a].find('(')), "  cplx " + e.y[i] + " = csub") << i;
    }
    // The pair blocks are emitted in order of i.
    EXPECT_LT(std::stoi(e.y[1].substr(1)), std::stoi(e.y[2].substr(1)));
    EXPECT_LT(std::stoi(e.y[2].substr(1)), std::stoi(e.y[3].substr(1)));
}

TEST(RadixDft, CompositeStagesFollowThePrimeOrder) {
    // The first line shows the first stage's radix by its stride n / l.
    struct Case {
        int r;
        const char* first;
        int cmuls;
    };
    // Products: 16 = 2.2.2.2 has 0 + 4 + 6 + 7 twiddles; 12 = 3.2.2 has four
    // radix-3 direct sums (4 products each) and 4 + 5 twiddles; 25 = 5.5 has
    // ten radix-5 direct sums (16 each) and 16 twiddles.
    const Case cases[] = {{16, "  cplx v0 = cadd(x0, x8);", 17},
                          {12, "  cplx v0 = cadd(x0, x4);", 4 * 4 + 4 + 5},
                          {25, "  cplx v0 = cadd(x0, x5);", 10 * 16 + 16}};
    for (const Case& c : cases) {
        const Emitted e = emit(c.r, false, 1);
        // The first line pairs x0 with x(n/l): 16/8 = 2, 12/4 = 3 and 25/5 = 5 give the first
        // stage's radix.
        EXPECT_EQ(e.lines.front(), c.first) << c.r;
        EXPECT_EQ(count(e.text, "cmul("), c.cmuls) << c.r;
    }
}

TEST(RadixDft, PrimitiveRootsAndTheRaderKernel) {
    const int primes[] = {17, 19, 23, 29, 31, 37, 41, 43, 47};
    const int roots[] = {3, 2, 5, 2, 3, 2, 6, 3, 5};
    // Each listed prime is paired with its expected primitive root, and 2 and 3 both return 2.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(tonvik::prim_root(primes[i]), roots[i]) << primes[i];
    EXPECT_EQ(tonvik::prim_root(2), 2);
    EXPECT_EQ(tonvik::prim_root(3), 2);

    // host_bhat(17, 3) is the DFT of b_q = exp(-2 pi i (3^-q mod 17) / 17):
    // transformed back its first value is b_0 = exp(-2 pi i / 17).
    std::vector<double> re, im;
    tonvik::host_bhat(17, 3, re, im);
    ASSERT_EQ(re.size(), 16u);
    ASSERT_EQ(im.size(), 16u);
    // 3 * 6 = 18 leaves 1 mod 17, so the inverse of 3 is 6, as the second entry shows.
    const int inv3[16] = {1, 6, 2, 12, 4, 7, 8, 14, 16, 11, 15, 5, 13, 10, 9, 3};  // 3^-q mod 17
    for (int q = 0; q < 16; ++q) {
        std::complex<double> back = 0;
        // The inverse 16-point DFT is done by hand with a positive exponent and a division by 16,
        // then compared to b_q within 1e-14.
        for (int k = 0; k < 16; ++k) back += std::complex<double>(re[k], im[k]) * std::polar(1.0, two_pi * k * q / 16);
        back /= 16.0;
        const std::complex<double> want = std::polar(1.0, -two_pi * inv3[q] / 17);
        EXPECT_NEAR(std::abs(back - want), 0.0, 1e-14) << q;
    }
}

TEST(RadixDft, SeventeenForwardByRaderInverseBySymmetry) {
    const Emitted f = emit(17, false, 1);
    // y_0 first: sixteen sums onto x0; then the 16-point transform of
    // x[3^q mod 17], whose first stage pairs a_0 = x1 with a_8 = x16.
    EXPECT_EQ(f.lines[0], "  cplx v0 = cadd(x0, x1);");
    EXPECT_EQ(f.lines[15], "  cplx v15 = cadd(v14, x16);");
    EXPECT_EQ(f.lines[16], "  cplx v16 = cadd(x1, x16);");
    EXPECT_EQ(f.lines[18], "  cplx v18 = cadd(x3, x14);");  // a_1 and a_9 next
    std::vector<double> re, im;
    tonvik::host_bhat(17, 3, re, im);
    // One Rader constant, index 5, must appear exactly once as a literal in the forward text.
    const std::string lit = "cmk((float)" + num(re[5]) + ", (float)" + num(im[5]) + ")";
    EXPECT_EQ(count(f.text, lit), 1) << lit;
    // The results are x0 plus the convolution, y at 3^-q: y_1 first.
    EXPECT_EQ(f.y[0], "v15");
    // The last emitted line defines y[3] as x0 plus a convolution value.
    EXPECT_EQ(f.lines.back().find("  cplx " + f.y[3] + " = cadd(x0, "), 0u) << f.lines.back();

    const Emitted i = emit(17, true, 1);
    EXPECT_EQ(i.lines[0], "  cplx v0 = cadd(x1, x16);");
    EXPECT_EQ(i.lines[1], "  cplx v1 = csub(x1, x16);");
    // The inverse of 17 uses the symmetric-pair form, whose scalings are written with cmk, so no
    // cmul appears.
    EXPECT_EQ(count(i.text, "cmul("), 0);
}

TEST(RadixDft, FortySevenNestsRaderInItsForwardHalfOnly) {
    const Emitted e = emit(47, false, 1);
    // m = 46 = 2 * 23: the forward 46-point transform's radix-23 stages go by
    // Rader (g = 5, its own constant products), the inverse ones by symmetry.
    std::vector<double> re47, im47, re23, im23;
    tonvik::host_bhat(47, 5, re47, im47);
    tonvik::host_bhat(23, 5, re23, im23);
    // The 47-point constant appears once. The 23-point constant appears twice, once for each
    // radix-23 butterfly of the forward 46-point transform. The inverse half adds none.
    EXPECT_EQ(count(e.text, "cmk((float)" + num(re47[7]) + ", (float)" + num(im47[7]) + ")"), 1);
    EXPECT_EQ(count(e.text, "cmk((float)" + num(re23[7]) + ", (float)" + num(im23[7]) + ")"), 2);
    // A length-47 transform has one output per input.
    EXPECT_EQ(e.y.size(), 47u);
}

}  // namespace
