/*
 * Builds immutable integer expression trees for generated index code. Each binary node is made
 * through bin, which folds two constants at once with checked 64-bit arithmetic. print and wrap
 * recurse into each other, adding parentheses only where precedence or operand side requires them.
 * Nodes are shared const objects, so a tree never changes after it is built.
 */
#include "metal/codegen/expr.h"

#include <stdexcept>

namespace tonvik::codegen {

namespace {

// Leaves (constant and variable) rank 3, above every operator, so wrap never parenthesises them.
int precedence(Expr::Op op) {
    switch (op) {
        case Expr::Op::add: return 1;
        case Expr::Op::multiply:
        case Expr::Op::divide:
        case Expr::Op::modulo: return 2;
        default: return 3;
    }
}

const char* symbol(Expr::Op op) {
    switch (op) {
        case Expr::Op::add: return " + ";
        case Expr::Op::multiply: return " * ";
        case Expr::Op::divide: return " / ";
        default: return " % ";
    }
}

// Throws std::logic_error for a zero divisor or a result outside int64 rather than emitting a
// wrong constant.
std::int64_t fold(Expr::Op op, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    bool overflow = false;
    switch (op) {
        case Expr::Op::add: overflow = __builtin_add_overflow(a, b, &r); break;
        case Expr::Op::multiply: overflow = __builtin_mul_overflow(a, b, &r); break;
        default:
            if (b == 0) throw std::logic_error("codegen expr: division by zero");
            // INT64_MIN / -1 does not fit in int64, while INT64_MIN % -1 is 0, which r already
            // holds.
            if (a == INT64_MIN && b == -1) {
                overflow = op == Expr::Op::divide;
                break;  // the remainder is 0
            }
            r = op == Expr::Op::divide ? a / b : a % b;
    }
    if (overflow) throw std::logic_error("codegen expr: constant out of 64-bit range");
    return r;
}

}  // namespace

Expr::Expr(std::int64_t value) : node_(std::make_shared<const Node>(Node{Op::constant, value, {}, {}})) {}

Expr::Expr(std::string name) : node_(std::make_shared<const Node>(Node{Op::variable, 0, std::move(name), {}})) {}

Expr Expr::bin(Op op, Expr a, Expr b) {
    // Only a constant-constant pair folds: Expr(6) * Expr(7) becomes the constant 42, but x * 1 or
    // x + 0 keeps its node.
    if (a.node().op == Op::constant && b.node().op == Op::constant)
        return Expr(fold(op, a.node().value, b.node().value));
    return Expr(std::make_shared<const Node>(Node{op, 0, {}, {std::move(a), std::move(b)}}));
}

std::string Expr::print(const Expr& e) {
    const Node& n = e.node();
    switch (n.op) {
        case Op::constant: return std::to_string(n.value);
        case Op::variable: return n.name;
        default: return wrap(n.kids[0], n.op, false) + symbol(n.op) + wrap(n.kids[1], n.op, true);
    }
}

std::string Expr::wrap(const Expr& e, Op parent, bool right) {
    const Op op = e.node().op;
    const int p = precedence(op);
    const int pp = precedence(parent);
    // A child of lower precedence is wrapped, as is an equal-precedence child on the right or of
    // another kind. So (a * b) / c keeps its parentheses, a * b * c built left-nested prints bare,
    // and a + (b + c) keeps them because nothing is reassociated.
    const bool parens = p < pp || (p == pp && (right || op != parent));
    return parens ? "(" + print(e) + ")" : print(e);
}

Expr operator+(Expr a, Expr b) { return Expr::bin(Expr::Op::add, std::move(a), std::move(b)); }
Expr operator*(Expr a, Expr b) { return Expr::bin(Expr::Op::multiply, std::move(a), std::move(b)); }
Expr operator/(Expr a, Expr b) { return Expr::bin(Expr::Op::divide, std::move(a), std::move(b)); }
Expr operator%(Expr a, Expr b) { return Expr::bin(Expr::Op::modulo, std::move(a), std::move(b)); }

}  // namespace tonvik::codegen
