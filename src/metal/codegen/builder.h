#pragma once
// The body writer of one generated kernel: line templates with "$" marks,
// fresh names, loops, barriers, complex value steps and twiddle factors.
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/expr.h"

namespace tonvik::codegen {

// 10 / ln 10: a difference of natural logarithms in decibels.
inline constexpr double kDbFactor = 4.342944819032518;

// The name of a complex (cplx) value of the generated text.
struct Val {
    std::string name;
};

class Builder {
public:
    Dtype dt;
    const Backend* be;
    std::ostringstream os;
    int counter = 0;
    // Registered twiddle tables: (length, buffer expression), searched in order.
    std::vector<std::pair<int, std::string>> luts;

    Builder(Dtype dt, const Backend& be) : dt(dt), be(&be) {}

    std::string str() const { return os.str(); }

    // One body line: two blanks, the substituted format, a newline.
    template <class... Args>
    void f(const std::string& format, const Args&... args) {
        // Substituted first: a failing template writes nothing.
        const std::string line = subst(format, {text(args)...});
        os << "  " << line << '\n';
    }
    // The substituted format alone: a piece of a line, or lines carrying their own blanks.
    template <class... Args>
    void fraw(const std::string& format, const Args&... args) {
        os << subst(format, {text(args)...});
    }

    // Each "$" of the format takes the next string; the counts must match.
    static std::string subst(const std::string& format, const std::vector<std::string>& args);
    // 17 significant digits, default notation: reads back as the same double.
    static std::string fmt(double x);

    std::string fresh(const char* prefix);
    void range(const std::string& var, const std::string& begin, const std::string& end, const std::string& step,
               const std::function<void(const std::string&)>& body);
    void barrier();

    Val load(const std::string& array, const std::string& index);
    Val cmk(const std::string& re, const std::string& im);
    Val call2(const char* fn, const Val& a, const Val& b);
    Val cadd(const Val& a, const Val& b);
    Val csub(const Val& a, const Val& b);
    Val cmul(const Val& a, const Val& b);
    Val cscale(const Val& v, double x);
    Val cconst(double re, double im);
    Val cmul_const(const Val& v, double re, double im);

    // exp(-2*pi*i*idx/n), or its conjugate when inverse: read from the shared
    // table twsh, else from the first registered table whose length n divides,
    // else computed in the kernel.
    Val twiddle(const std::string& idx, int n, bool shared, bool inverse);
    // The buffer expression of the first registered table whose length n
    // divides, or an empty string.
    const std::string& lut_buf(int n) const;

private:
    static std::string text(const std::string& s) { return s; }
    static std::string text(const char* s) { return s; }
    static std::string text(int x) { return std::to_string(x); }
    static std::string text(double x) { return fmt(x); }
    static std::string text(const Expr& e) { return Expr::print(e); }
    static std::string text(const Val& v) { return v.name; }

    const std::pair<int, std::string>* find_lut(int n) const;
};

// Registers the twiddle tables of a Dtype 2 kernel (nothing for other Dtypes):
// name holds n twiddles of span n, followed, when a radix is a prime above
// 13, by p - 1 twiddles of span p - 1 for the first such prime.
void register_f64_luts(Builder& b, Dtype dt, int n, const std::string& name, const std::vector<int>& radices);

}  // namespace tonvik::codegen
