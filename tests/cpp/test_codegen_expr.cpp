/*
 * Tests Expr, an integer expression tree used for index arithmetic in generated code. An operator
 * applied to two constants folds into a 64-bit constant, and other operands build nodes that share
 * their operand subtrees rather than copying them. print adds only the parentheses needed, based
 * on precedence, operand side and operator kind. Folding that divides by zero or overflows int64
 * throws logic_error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "metal/codegen/expr.h"

namespace {

using tonvik::codegen::Expr;

std::string p(const Expr& e) { return Expr::print(e); }

// Division truncates toward zero (-7 / 2 = -3), and the remainder takes the dividend's sign (-7 %
// 2 = -1, 7 % -2 = 1). The 2^40 × 1024 case needs all 64 bits.
TEST(Expr, ConstantsFoldInSixtyFourBitsTowardZero) {
    const struct {
        Expr e;
        std::int64_t want;
    } cases[] = {
        {Expr(2) + Expr(3), 5},  {Expr(7) / Expr(2), 3},   {Expr(-7) / Expr(2), -3}, {Expr(-7) % Expr(2), -1},
        {Expr(7) % Expr(-2), 1}, {Expr(6) % Expr(3), 0},   {Expr(-4) * Expr(5), -20},
        {Expr(std::int64_t{1} << 40) * Expr(1024), std::int64_t{1} << 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.node().op, Expr::Op::constant);
        EXPECT_EQ(c.e.node().value, c.want);
        EXPECT_TRUE(c.e.node().kids.empty());
        EXPECT_EQ(p(c.e), std::to_string(c.want));
    }
}

TEST(Expr, PrintsOnlyTheParenthesesItNeeds) {
    const Expr tid("tid"), s("s"), a("a"), b("b"), c("c");
    // A left operand with the same operator prints flat, and a right operand with the same
    // precedence gets parentheses. A left multiplicative operand under a different multiplicative
    // operator is wrapped, as in (a * b) / c. An additive operand under a multiplicative one is
    // always wrapped, and constants inside a subtree still fold (3 + 4 → 7).
    const std::pair<Expr, std::string> cases[] = {
        {tid + 3, "tid + 3"},
        {(tid + 3) + 4, "tid + 3 + 4"},  // never reassociated
        {tid + (Expr(3) + 4), "tid + 7"},
        {(tid + 3) * 4, "(tid + 3) * 4"},
        {((tid + 3) * 4) / 2, "((tid + 3) * 4) / 2"},
        {tid * (s * 2), "tid * (s * 2)"},
        {tid % s / 2, "(tid % s) / 2"},
        {tid * -5, "tid * -5"},
        {a + b + c, "a + b + c"},
        {a + (b + c), "a + (b + c)"},
        {a * b * c, "a * b * c"},
        {a * b / c, "(a * b) / c"},
        {a / (b * c), "a / (b * c)"},
        {a / b / c, "a / b / c"},
        {a % (b % c), "a % (b % c)"},
        {a * b + c * 2, "a * b + c * 2"},
        {a + b * c, "a + b * c"},
        {Expr(3) * (a + b), "3 * (a + b)"},
        {(a + b) % (c + 1), "(a + b) % (c + 1)"},
        {Expr("tg_pos.x * 4") + 1, "tg_pos.x * 4 + 1"},  // a name is printed as one operand
    };
    for (const auto& [e, want] : cases) EXPECT_EQ(p(e), want);
}

TEST(Expr, OperatorNodesShareTheirOperands) {
    const Expr tid("tid");
    const Expr sum = tid + 3;
    const Expr prod = sum * sum;
    ASSERT_EQ(prod.node().op, Expr::Op::multiply);
    ASSERT_EQ(prod.node().kids.size(), 2u);
    // Both children refer to the very node of sum, so reusing an Expr in a tree copies no nodes.
    // print still writes the shared operand out twice.
    EXPECT_EQ(&prod.node().kids[0].node(), &sum.node());
    EXPECT_EQ(&prod.node().kids[1].node(), &sum.node());
    EXPECT_EQ(p(prod), "(tid + 3) * (tid + 3)");
    EXPECT_EQ(tid.node().op, Expr::Op::variable);
    EXPECT_EQ(tid.node().name, "tid");
}

TEST(Expr, WrapDecidesFromPrecedenceSideAndKind) {
    const Expr a("a"), b("b");
    // wrap(e, parent, right) parenthesizes a + b only on the right of +, wraps a * b as the left
    // operand of /, and leaves a negative constant bare even on the right of %.
    EXPECT_EQ(Expr::wrap(a + b, Expr::Op::add, false), "a + b");
    EXPECT_EQ(Expr::wrap(a + b, Expr::Op::add, true), "(a + b)");
    EXPECT_EQ(Expr::wrap(a * b, Expr::Op::divide, false), "(a * b)");
    EXPECT_EQ(Expr::wrap(a * b, Expr::Op::add, true), "a * b");
    EXPECT_EQ(Expr::wrap(Expr(-3), Expr::Op::modulo, true), "-3");
}

TEST(Expr, FoldingThatCannotBeRepresentedThrows) {
    EXPECT_THROW(Expr(1) / Expr(0), std::logic_error);
    EXPECT_THROW(Expr(1) % Expr(0), std::logic_error);
    EXPECT_THROW(Expr(INT64_MAX) + Expr(1), std::logic_error);
    EXPECT_THROW(Expr(INT64_MIN) / Expr(-1), std::logic_error);
    // INT64_MIN % -1 folds to 0, even though INT64_MIN / -1 throws because its quotient does not
    // fit in int64.
    EXPECT_EQ(Expr::print(Expr(INT64_MIN) % Expr(-1)), "0");
    EXPECT_EQ(Expr::print(Expr("x") / Expr(0)), "x / 0");  // only constants fold
}

}  // namespace
