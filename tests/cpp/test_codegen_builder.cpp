/*
 * Tests Builder, which accumulates the body text of Metal kernels. f formats a $ template into one
 * line indented by two spaces, fraw appends its text verbatim, and the value helpers declare fresh
 * cplx temporaries. twiddle either computes cos/sin in the kernel or reads a table set up by
 * register_f64_luts. Every generated name takes the next number from one counter shared across
 * prefixes, and a template mismatch throws logic_error before any text is written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"

namespace {

using namespace tonvik::codegen;

const MetalBackend be;

// Returns the what() text of a logic_error thrown by fn, or a marker when nothing is thrown. Any
// other exception type propagates to the test.
std::string thrown_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(Builder, FormatsEveryArgumentKindIntoOneIndentedLine) {
    Builder b(Dtype{1}, be);
    const std::string s = "str";
    const char* cs = "cstr";
    b.f("$ = $;", "x", 3);
    // A mix of argument kinds: std::string, C string, int, double, Expr (printed through its
    // precedence rules) and Val (printed by its name).
    b.f("$ $ $ $ $ $", s, cs, -42, 0.5, Expr("tid") * 4 + 1, Val{"v7"});
    b.f("plain");
    // Eleven $ marks take eleven arguments in order. The last one, 10, prints as two digits.
    b.f("$$$$$$$$$$$", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(b.str(),
              "  x = 3;\n"
              "  str cstr -42 0.5 tid * 4 + 1 v7\n"
              "  plain\n"
              "  012345678910\n");
}

TEST(Builder, RawPiecesCarryTheirOwnLayout) {
    Builder b(Dtype{1}, be);
    // fraw adds no indentation or newline of its own. The double 2.0 prints as "2".
    b.fraw("a[$]", 1);
    b.fraw(" = $;\n", 2.0);
    b.fraw("    deeper $\n", "x");
    EXPECT_EQ(b.str(), "a[1] = 2;\n    deeper x\n");
}

TEST(Builder, ArgumentTextIsNeverRescanned) {
    Builder b(Dtype{1}, be);
    // Text that replaces a $ is not scanned again, so a $ inside an argument stays literal.
    b.f("$ $", "$", std::string("a$b"));
    EXPECT_EQ(b.str(), "  $ a$b\n");
}

TEST(Builder, MismatchedTemplatesThrowAndWriteNothing) {
    Builder b(Dtype{1}, be);
    // Each mismatch throws before anything is appended, which is why b is still empty afterwards.
    // The message quotes the template.
    EXPECT_EQ(thrown_text([&] { b.f("$ = $;", "x"); }), "codegen format: too few args: $ = $;");
    EXPECT_EQ(thrown_text([&] { b.f("x;", 1); }), "codegen format: too many args: x;");
    EXPECT_EQ(thrown_text([&] { b.fraw("$", 1, 2); }), "codegen format: too many args: $");
    EXPECT_EQ(thrown_text([&] { b.fraw("$$"); }), "codegen format: too few args: $$");
    EXPECT_EQ(thrown_text([] { Builder::subst("a $ b", {}); }), "codegen format: too few args: a $ b");
    EXPECT_EQ(b.str(), "");
    EXPECT_EQ(Builder::subst("", {}), "");
    EXPECT_EQ(Builder::subst("$+$", {"1", "2"}), "1+2");
}

TEST(Builder, FmtWritesSeventeenSignificantDigits) {
    // fmt writes 17 significant digits and drops trailing zeros (1.0 → "1"). It switches to an
    // exponent for large or small magnitudes, and it keeps the sign of -0.
    const std::pair<double, std::string> cases[] = {
        {0.5, "0.5"},
        {1.0, "1"},
        {-2 * M_PI / 8, "-0.78539816339744828"},
        {0.1, "0.10000000000000001"},
        {1e20, "1e+20"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e-5, "1.0000000000000001e-05"},
        {123456789.0, "123456789"},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(Builder::fmt(x), want);
    // Every text reads back as the same double.
    for (double x : {M_PI, 1.0 / 3, -6.283185307179586 / 7, 2.5e-300})
        EXPECT_EQ(std::stod(Builder::fmt(x)), x);
}

TEST(Builder, FreshNamesShareOneCounter) {
    Builder b(Dtype{1}, be);
    // fresh appends the current counter to the prefix and then increments it, whatever the prefix.
    // Three calls leave counter at 3, and nothing is written.
    EXPECT_EQ(b.fresh("v"), "v0");
    EXPECT_EQ(b.fresh("a"), "a1");
    EXPECT_EQ(b.fresh("v"), "v2");
    EXPECT_EQ(b.counter, 3);
    EXPECT_EQ(b.str(), "");
}

TEST(Builder, RangeWritesOneIndentationLevel) {
    Builder b(Dtype{1}, be);
    // The body is called with the loop variable's name. Its lines get the same two-space indent as
    // the for head and closing brace, not a deeper one.
    b.range("i", "0", "n", "1", [&](const std::string& i) {
        b.f("acc += x[$];", i);
        b.barrier();
    });
    EXPECT_EQ(b.str(),
              "  for (int i = 0; i < n; i += 1) {\n"
              "  acc += x[i];\n"
              "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
              "  }\n");
}

TEST(Builder, RangeWithAnEmptyBodyThrowsAfterTheHead) {
    Builder b(Dtype{1}, be);
    // The head is written before the empty std::function is called. The call throws
    // bad_function_call, so the closing brace is never written.
    EXPECT_THROW(b.range("k", "1", "8", "2", {}), std::bad_function_call);
    EXPECT_EQ(b.str(), "  for (int k = 1; k < 8; k += 2) {\n");
}

TEST(Builder, ValueStepsDeclareFreshComplexTemporaries) {
    Builder b(Dtype{1}, be);
    // Each step declares cplx vN, with N taken from the shared counter. cmul_const first declares
    // its constant as v8 and then multiplies into v9, so it uses two numbers.
    const Val x = b.load("in", "j");
    const Val c = b.cmk("1.5", "y");
    EXPECT_EQ(b.cadd(x, c).name, "v2");
    b.csub(x, c);
    b.cmul(x, c);
    b.call2("cfoo", x, c);
    b.cscale(Val{"x0"}, 0.5);
    b.cconst(1, -0.0);
    // Scalars in cscale and cconst are cast to float for Dtype 1, and -0.0 keeps its sign as "-0".
    EXPECT_EQ(b.cmul_const(x, 0.0, -1.0).name, "v9");
    EXPECT_EQ(b.str(),
              "  cplx v0 = in[j];\n"
              "  cplx v1 = cmk(1.5, y);\n"
              "  cplx v2 = cadd(v0, v1);\n"
              "  cplx v3 = csub(v0, v1);\n"
              "  cplx v4 = cmul(v0, v1);\n"
              "  cplx v5 = cfoo(v0, v1);\n"
              "  cplx v6 = cmk(x0.x*(float)0.5, x0.y*(float)0.5);\n"
              "  cplx v7 = cmk((float)1, (float)-0);\n"
              "  cplx v8 = cmk((float)0, (float)-1);\n"
              "  cplx v9 = cmul(v0, v8);\n");
}

TEST(Builder, HalfValueStepsCastWithHalf) {
    Builder b(Dtype{0}, be);
    b.cscale(Val{"x"}, 0.25);
    b.cconst(-1, 2);
    EXPECT_EQ(b.str(),
              "  cplx v0 = cmk(x.x*(half)0.25, x.y*(half)0.25);\n"
              "  cplx v1 = cmk((half)-1, (half)2);\n");
}

// With no table registered, twiddle uses three counter numbers: angle a0, cos/sin c1 and s2, and
// result v3. The angle step for span 8 is -2π/8 = -0.785…, and the sign flips for an inverse.
// Dtype 2 computes in double but still packs with float casts, while Dtype 0 computes in float and
// packs with half casts.
TEST(Builder, TwiddleComputedInKernelText) {
    struct Case {
        int dt;
        bool inverse;
        std::string want;
    };
    const Case cases[] = {
        {1, false,
         "  float a0 = (float)(-0.78539816339744828) * (float)(k);\n"
         "  float c1, s2; c1 = cos(a0); s2 = sin(a0);\n"
         "  cplx v3 = cmk((float)c1, (float)s2);\n"},
        {1, true,
         "  float a0 = (float)(0.78539816339744828) * (float)(k);\n"
         "  float c1, s2; c1 = cos(a0); s2 = sin(a0);\n"
         "  cplx v3 = cmk((float)c1, (float)s2);\n"},
        {2, false,
         "  double a0 = (double)(-0.78539816339744828) * (double)(k);\n"
         "  double c1, s2; c1 = cos(a0); s2 = sin(a0);\n"
         "  cplx v3 = cmk((float)c1, (float)s2);\n"},
        {0, false,
         "  float a0 = (float)(-0.78539816339744828) * (float)(k);\n"
         "  float c1, s2; c1 = cos(a0); s2 = sin(a0);\n"
         "  cplx v3 = cmk((half)c1, (half)s2);\n"},
    };
    for (const Case& c : cases) {
        Builder b(Dtype{c.dt}, be);
        EXPECT_EQ(b.twiddle("k", 8, false, c.inverse).name, "v3");
        EXPECT_EQ(b.str(), c.want) << "dt " << c.dt << " inverse " << c.inverse;
    }
}

TEST(Builder, TwiddleFromTheSharedTable) {
    Builder b(Dtype{1}, be);
    register_f64_luts(b, Dtype{2}, 64, "tw", {});  // a shared table wins over registered ones
    // With the third argument true, the index reads the shared table twsh directly. For an
    // inverse, the loaded value is conjugated in a second temporary, which is why v1 is skipped in
    // the names returned.
    EXPECT_EQ(b.twiddle("j * 3", 5, true, false).name, "v0");
    EXPECT_EQ(b.twiddle("j", 5, true, true).name, "v2");
    EXPECT_EQ(b.str(),
              "  cplx v0 = twsh[j * 3];\n"
              "  cplx v1 = twsh[j];\n"
              "  cplx v2 = cmk(v1.x, -v1.y);\n");
}

TEST(Builder, TwiddleFromARegisteredTable) {
    Builder b(Dtype{2}, be);
    // The table is n = 64 entries long, so span 16 reads at stride 64 / 16 = 4 and span 64 at
    // stride 1.
    register_f64_luts(b, Dtype{2}, 64, "tw", {2, 4, 8});
    EXPECT_EQ(b.twiddle("k", 16, false, true).name, "v1");
    EXPECT_EQ(b.twiddle("k", 64, false, false).name, "v2");
    EXPECT_EQ(b.str(),
              "  cplx v0 = tw[(k) * 4];\n"
              "  cplx v1 = cmk(v0.x, -v0.y);\n"
              "  cplx v2 = tw[(k) * 1];\n");
}

// Tables are registered only for Dtype 2: the n-entry table under the given name, plus, for the
// first radix that is a prime above 13, a table of radix − 1 entries at (tw + n). So {25, 49, 23}
// picks 23 and gives 22 entries. {2, 4, 8, 13} adds nothing because 13 is not above 13, and {14,
// 15, 16} holds no prime.
TEST(Builder, F64TablesRegisterOnlyTheFirstPrimeRadixAboveThirteen) {
    using Luts = std::vector<std::pair<int, std::string>>;
    const struct {
        int dt;
        int n;
        std::vector<int> radices;
        Luts want;
    } cases[] = {
        {2, 323, {17, 19}, {{323, "tw"}, {16, "(tw + 323)"}}},
        {2, 64, {2, 4, 8, 13}, {{64, "tw"}}},
        {2, 3360, {14, 15, 16}, {{3360, "tw"}}},
        {2, 5, {25, 49, 23}, {{5, "tw"}, {22, "(tw + 5)"}}},  // squares of primes are composite
        {2, 17, {3, 17}, {{17, "tw"}, {16, "(tw + 17)"}}},
        {1, 323, {17, 19}, {}},
        {0, 323, {17, 19}, {}},
    };
    for (const auto& c : cases) {
        Builder b(Dtype{1}, be);
        register_f64_luts(b, Dtype{c.dt}, c.n, "tw", c.radices);
        EXPECT_EQ(b.luts, c.want) << "dt " << c.dt << " n " << c.n;
        EXPECT_EQ(b.str(), "");
    }
}

TEST(Builder, TwiddleSpansAgainstRegisteredTables) {
    Builder b(Dtype{2}, be);
    register_f64_luts(b, Dtype{2}, 323, "tw", {17, 19});
    // lut_buf returns a registered table whose length is a multiple of the span. For 8, 323 is not
    // a multiple but 16 is. Span 18 divides neither 323 nor 16, so the result is empty.
    EXPECT_EQ(b.lut_buf(16), "(tw + 323)");
    EXPECT_EQ(b.lut_buf(17), "tw");
    EXPECT_EQ(b.lut_buf(8), "(tw + 323)");
    EXPECT_EQ(b.lut_buf(18), "");
    // Every empty result is a reference to the same empty string, even across different builders.
    EXPECT_EQ(&b.lut_buf(18), &Builder(Dtype{1}, be).lut_buf(5));  // one process-wide empty text
    b.twiddle("i", 16, false, false);
    b.twiddle("i", 17, false, false);
    b.twiddle("i", 18, false, false);
    // The stride is the table length over the span: 16 / 16 = 1 and 323 / 17 = 19. Span 18 has no
    // table and falls back to computing the angle -2π/18 = -0.349….
    EXPECT_EQ(b.str(),
              "  cplx v0 = (tw + 323)[(i) * 1];\n"
              "  cplx v1 = tw[(i) * 19];\n"
              "  double a2 = (double)(-0.3490658503988659) * (double)(i);\n"
              "  double c3, s4; c3 = cos(a2); s4 = sin(a2);\n"
              "  cplx v5 = cmk((float)c3, (float)s4);\n");
}

TEST(Builder, TwiddleSpanBelowOneThrows) {
    Builder b(Dtype{2}, be);
    register_f64_luts(b, Dtype{2}, 64, "tw", {});
    // A span of 0 or below throws logic_error before anything is written, and lut_buf(0) finds no
    // table.
    EXPECT_THROW(b.twiddle("k", 0, false, false), std::logic_error);
    EXPECT_THROW(b.twiddle("k", -4, false, false), std::logic_error);
    EXPECT_EQ(b.lut_buf(0), "");
    EXPECT_EQ(b.str(), "");
}

}  // namespace
