/*
 * Builder writes one kernel body into its stream. The f and fraw methods fill "$" marks, and fresh
 * hands out unique names from a single counter. Each complex step declares a new cplx variable and
 * returns its name as a Val, so later steps chain by name. A twiddle is taken from the shared
 * table, else a registered lookup table, else computed inline with sincos. register_f64_luts fills
 * the lookup list for Dtype 2, and the Backend pointer supplies every dialect word.
 */
#include "metal/codegen/builder.h"

#include <locale>
#include <stdexcept>

namespace tonvik::codegen {

// For example, "$ = $;" with {"a", "b"} gives "a = b;". There is no escape, so a literal "$"
// cannot appear in a format.
std::string Builder::subst(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (char c : format) {
        if (c != '$') {
            out += c;
            continue;
        }
        // The error is raised at the first mark without an argument, before anything is returned.
        if (next == args.size()) throw std::logic_error("codegen format: too few args: " + format);
        out += args[next++];
    }
    // Leftover arguments are an error too, so a forgotten mark is caught and not silently dropped.
    if (next != args.size()) throw std::logic_error("codegen format: too many args: " + format);
    return out;
}

std::string Builder::fmt(double x) {
    std::ostringstream s;
    // The classic locale keeps the decimal point a '.' whatever the process locale is, as the
    // generated source requires.
    s.imbue(std::locale::classic());
    // 17 significant digits read back as the same double. For example, 0.1 prints as
    // 0.10000000000000001.
    s.precision(17);
    s << x;
    return s.str();
}

// One counter serves every prefix, so names never collide across prefixes. For example, fresh("v")
// then fresh("a") gives v0, then a1.
std::string Builder::fresh(const char* prefix) { return prefix + std::to_string(counter++); }

void Builder::range(const std::string& var, const std::string& begin, const std::string& end,
                    const std::string& step, const std::function<void(const std::string&)>& body) {
    // The body writes its lines between the braces, with the same two-blank indent as the loop
    // head.
    os << "  for (int " << var << " = " << begin << "; " << var << " < " << end << "; " << var << " += " << step
       << ") {\n";
    body(var);
    os << "  }\n";
}

void Builder::barrier() { os << "  " << be->barrier() << '\n'; }

Val Builder::load(const std::string& array, const std::string& index) {
    Val k{fresh("v")};
    f("cplx $ = $[$];", k, array, index);
    return k;
}

Val Builder::cmk(const std::string& re, const std::string& im) {
    Val k{fresh("v")};
    f("cplx $ = cmk($, $);", k, re, im);
    return k;
}

Val Builder::call2(const char* fn, const Val& a, const Val& b) {
    Val k{fresh("v")};
    f("cplx $ = $($, $);", k, fn, a, b);
    return k;
}

Val Builder::cadd(const Val& a, const Val& b) { return call2("cadd", a, b); }
Val Builder::csub(const Val& a, const Val& b) { return call2("csub", a, b); }
Val Builder::cmul(const Val& a, const Val& b) { return call2("cmul", a, b); }

Val Builder::cscale(const Val& v, double x) {
    const std::string t = be->scalar(dt);
    const std::string s = fmt(x);
    Val k{fresh("v")};
    // The factor is cast to the scalar type, so a half kernel multiplies half by half. For
    // example, x = 0.5 with half gives v.x*(half)0.5.
    f("cplx $ = cmk($.x*($)$, $.y*($)$);", k, v, t, s, v, t, s);
    return k;
}

Val Builder::cconst(double re, double im) {
    const std::string t = be->scalar(dt);
    Val k{fresh("v")};
    f("cplx $ = cmk(($)$, ($)$);", k, t, re, t, im);
    return k;
}

Val Builder::cmul_const(const Val& v, double re, double im) { return cmul(v, cconst(re, im)); }

const std::pair<int, std::string>* Builder::find_lut(int n) const {
    // Rejecting n < 1 avoids taking a modulo by zero. Otherwise the first table whose length is a
    // multiple of n wins. For example, with (4096, "tw") registered, n = 512 matches.
    if (n < 1) return nullptr;
    for (const auto& lut : luts)
        if (lut.first > 0 && lut.first % n == 0) return &lut;
    return nullptr;
}

const std::string& Builder::lut_buf(int n) const {
    // The static empty string keeps the returned reference valid when no table matches.
    static const std::string none;
    const auto* lut = find_lut(n);
    return lut ? lut->second : none;
}

Val Builder::twiddle(const std::string& idx, int n, bool shared, bool inverse) {
    Val w;
    if (shared) {
        w = load("twsh", idx);
    } else if (n < 1) {
        throw std::logic_error("codegen twiddle: span must be at least 1: " + std::to_string(n));
    } else if (const auto* lut = find_lut(n)) {
        w = Val{fresh("v")};
        // Twiddle k of span n equals entry k*L/n of a table of span L. For example, L = 4096 and n
        // = 64 give tw[(idx) * 64].
        f("cplx $ = $[($) * $];", w, lut->second, idx, lut->first / n);
    } else {
        // The sign of the angle carries the direction: no conjugation after.
        const std::string a = fresh("a");
        const std::string c = fresh("c");
        const std::string s = fresh("s");
        const char* p = dt == 2 ? "double" : "float";
        // The angle is ±2π/n, computed in double on the host and printed with 17 digits by f.
        const double angle = (inverse ? 6.283185307179586 : -6.283185307179586) / n;
        f("$ $ = ($)($) * ($)($);", p, a, p, angle, p, idx);
        f("$ $, $; $", p, c, s, be->sincos(dt, a, c, s));
        const std::string t = be->scalar(dt);
        // This returns early because the sign of the angle already chose the direction, so the
        // conjugation below must not apply again.
        return cmk("(" + t + ")" + c, "(" + t + ")" + s);
    }
    if (!inverse) return w;
    // Loaded values are taken as forward twiddles, so the inverse direction negates the imaginary
    // part.
    return cmk(w.name + ".x", "-" + w.name + ".y");
}

void register_f64_luts(Builder& b, Dtype dt, int n, const std::string& name, const std::vector<int>& radices) {
    // Other Dtypes register no table, so their twiddles come from twsh or are computed inline.
    if (dt != 2) return;
    // The main table is registered first, so any n dividing it is served from it before the prime
    // region is considered.
    b.luts.emplace_back(n, name);
    // Only the first prime radix above 13 gets its own region, right after the n main entries.
    for (int p : radices) {
        if (p <= 13) continue;
        bool prime = true;
        // Trial division stops at the square root, e.g. 17 is tested against 2, 3 and 4.
        for (int d = 2; d * d <= p; ++d) {
            if (p % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime) {
            // The region starts n entries past name and is registered with length p - 1. For
            // example, n = 4096 with radices {4, 17} adds (16, "(tw + 4096)").
            b.luts.emplace_back(p - 1, "(" + name + " + " + std::to_string(n) + ")");
            return;
        }
    }
}

}  // namespace tonvik::codegen
