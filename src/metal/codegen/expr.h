#pragma once
// Integer index expressions of generated code: parts known while generating
// fold to numbers, and the printed text carries only the parentheses it needs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tonvik::codegen {

// An immutable expression tree; copies share nodes.
class Expr {
public:
    enum class Op { constant, variable, add, multiply, divide, modulo };
    struct Node;

    Expr(std::int64_t value);  // NOLINT: numbers mix freely into expressions
    Expr(int value) : Expr(static_cast<std::int64_t>(value)) {}
    // A variable, or any text to be printed as one operand.
    explicit Expr(std::string name);

    const Node& node() const { return *node_; }

    // Folds two constants (64-bit, quotient toward zero, remainder with the
    // dividend's sign); otherwise a new node over a and b, never reassociated.
    static Expr bin(Op op, Expr a, Expr b);
    static std::string print(const Expr& e);
    // An operand's text, parenthesised when the parent's precedence or kind asks for it.
    static std::string wrap(const Expr& e, Op parent, bool right);

private:
    explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

struct Expr::Node {
    Op op;
    std::int64_t value;
    std::string name;
    std::vector<Expr> kids;
};

Expr operator+(Expr a, Expr b);
Expr operator*(Expr a, Expr b);
Expr operator/(Expr a, Expr b);
Expr operator%(Expr a, Expr b);

}  // namespace tonvik::codegen
