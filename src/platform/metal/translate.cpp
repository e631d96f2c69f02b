// Metal Shading Language text to C++. The text keeps its lines and columns, so
// the compiler's messages point into the kernel source ("program_source"):
// "kernel" becomes "static" and each [[attribute]] of a kernel argument turns
// to blanks; launchers and the kernel table follow the source.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "platform/metal/internal.h"

namespace tonvik::mtl {
namespace {

// Casting to unsigned char keeps bytes above 127 from reaching isalnum as negative values, which
// the C library leaves undefined.
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The text with comments and the insides of string and character literals
// blanked (newlines kept), so that searches see code only.
std::string code_only(const std::string& s) {
    // Blanking a copy in place keeps every index equal to the same index in s, so positions found
    // in the blanked text can edit the original and place error messages in it.
    std::string out = s;
    size_t i = 0, n = s.size();
    while (i < n) {
        // A line comment is blanked up to its newline; the newline stays, so line numbers do not
        // move.
        if (s[i] == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n') out[i++] = ' ';
        } else if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            // An unterminated block comment blanks everything to the end of the text.
            end = end == std::string::npos ? n : end + 2;
            for (; i < end; ++i)
                if (out[i] != '\n') out[i] = ' ';
        } else if (s[i] == '"' || s[i] == '\'') {
            // The quote characters stay and only what lies between them is blanked; a backslash
            // blanks two characters, so an escaped quote does not end the literal.
            char q = s[i++];
            // A literal also stops at a newline, so an unclosed quote cannot blank the rest of the
            // text.
            while (i < n && s[i] != q && s[i] != '\n') {
                if (s[i] == '\\' && i + 1 < n) out[i++] = ' ';
                out[i++] = ' ';
            }
            // Steps past the closing quote, or past the newline that stopped the literal.
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

// True only when w sits at i as a whole word: neither the character before nor the one after may
// be an identifier character, so "kernel" is not found in "kernels" or "mykernel".
bool word_at(const std::string& s, size_t i, const char* w) {
    size_t len = std::strlen(w);
    if (s.compare(i, len, w) != 0) return false;
    if (i > 0 && ident_char(s[i - 1])) return false;
    // The end of the text also counts as a word boundary.
    return i + len >= s.size() || !ident_char(s[i + len]);
}

size_t skip_space(const std::string& s, size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Counts characters, tabs included as one column, up to pos. For a pos at the first character of
// the third line this gives "program_source:3:1: error: ". It is always called with the original
// text and positions from the blanked copy, which line up.
std::string where(const std::string& s, size_t pos) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos && i < s.size(); ++i) {
        if (s[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "program_source:" + std::to_string(line) + ":" + std::to_string(col) + ": error: ";
}

struct Arg {
    std::string type;  // declaration without the name
    std::string name;
    std::string attr;  // buffer, threadgroup, thread_index_in_threadgroup, ...
    // Stays 0 when the attribute has no parenthesised index, as for the three builtin attributes.
    int index = 0;
};

struct KernelHead {
    std::string name;
    std::vector<Arg> args;
};

// Parses "type name [[attr(i)]]"; returns an error text or "".
std::string parse_arg(const std::string& text, Arg& arg) {
    // Only the first [[ and the ]] after it count; the declaration is what lies before and after
    // them.
    size_t a = text.find("[[");
    if (a == std::string::npos) return "kernel argument '" + trim(text) + "' has no binding attribute";
    size_t b = text.find("]]", a);
    if (b == std::string::npos) return "unterminated attribute in '" + trim(text) + "'";
    std::string attr = trim(text.substr(a + 2, b - a - 2));
    // For "device float* out [[buffer(1)]]", attr becomes "buffer(1)" and decl "device float*
    // out".
    std::string decl = trim(text.substr(0, a) + " " + text.substr(b + 2));
    size_t p = attr.find('(');
    if (p != std::string::npos) {
        size_t q = attr.find(')', p);
        // Without a closing parenthesis, everything after the opening one is read as the index.
        std::string num = trim(attr.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1));
        // Nine digits at most: every valid index fits, and stoi cannot overflow.
        if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos)
            return "bad attribute index in [[" + attr + "]]";
        arg.index = std::stoi(num);
        // The attribute is cut back to its name: "buffer(1)" leaves "buffer" with index 1.
        attr = trim(attr.substr(0, p));
    }
    arg.attr = attr;
    // The name is the trailing run of identifier characters and the type everything before it, so
    // "device float* out" splits into "device float*" and "out". A declaration ending in '*' or
    // '&' has no name and is refused below.
    size_t e = decl.size();
    while (e > 0 && ident_char(decl[e - 1])) --e;
    arg.name = decl.substr(e);
    arg.type = trim(decl.substr(0, e));
    if (arg.name.empty() || arg.type.empty()) return "cannot read kernel argument '" + decl + "'";
    if (attr == "buffer") {
        if (arg.index < 0 || arg.index >= max_buffers) return "buffer index out of range in [[" + attr + "]]";
        // The last character of the type decides how the launcher passes the buffer: call_args and
        // launchers make the same test, so the check here guarantees one of their two buffer forms
        // fits.
        char last = arg.type.back();
        if (last != '*' && last != '&')
            return "buffer argument '" + arg.name + "' must be a pointer or a reference";
    } else if (attr == "threadgroup") {
        if (arg.index < 0 || arg.index >= max_tg_slots) return "threadgroup index out of range";
        if (arg.type.back() != '*') return "threadgroup argument '" + arg.name + "' must be a pointer";
    } else if (attr != "thread_index_in_threadgroup" && attr != "threadgroup_position_in_grid" &&
               attr != "threads_per_threadgroup") {
        return "unsupported kernel argument attribute [[" + attr + "]]";
    }
    return "";
}

// Builds the argument list of one kernel call from the launch record L and the thread index tid.
// For a buffer typed "constant P&" at index 2 it yields "*(constant P*)L->buf[2]": the trailing
// '&' is swapped for a pointer cast and dereferenced.
std::string call_args(const KernelHead& k) {
    std::string out;
    for (size_t i = 0; i < k.args.size(); ++i) {
        const Arg& a = k.args[i];
        if (i) out += ", ";
        std::string idx = std::to_string(a.index);
        if (a.attr == "buffer" && a.type.back() == '*') {
            out += "(" + a.type + ")L->buf[" + idx + "]";
        } else if (a.attr == "buffer") {
            out += "*(" + a.type.substr(0, a.type.size() - 1) + "*)L->buf[" + idx + "]";
        } else if (a.attr == "threadgroup") {
            out += "(" + a.type + ")L->tg[" + idx + "]";
        } else if (a.attr == "thread_index_in_threadgroup") {
            out += "(" + a.type + ")tid";
        } else if (a.attr == "threadgroup_position_in_grid") {
            out += "tvk_builtin<" + a.type + ">(L->pos)";
        } else {
            // parse_arg admits only threads_per_threadgroup for this remaining case.
            out += "tvk_builtin<" + a.type + ">(L->size)";
        }
    }
    return out;
}

// Unsuffixed floating literals are float in Metal, double in C++: each gets
// an f, so that a + 1.0 - a computes in single precision as on the GPU.
// (Columns after such a literal on its line move by one in messages.)
void single_precision_literals(const std::string& code, std::string& src) {
    // Positions just past each literal that needs an f, collected first and inserted afterwards.
    std::vector<size_t> at;
    for (size_t i = 0, n = code.size(); i < n;) {
        bool starts = std::isdigit(static_cast<unsigned char>(code[i])) ||
                      (code[i] == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(code[i + 1])));
        // A digit or dot right after an identifier character or a dot lies inside a name or a
        // member access, so no literal starts there.
        if (!starts || (i > 0 && (ident_char(code[i - 1]) || code[i - 1] == '.'))) {
            ++i;
            continue;
        }
        // One preprocessing number: digits, letters, dots and exponent signs.
        size_t j = i;
        while (j < n) {
            char c = code[j];
            // A sign belongs to the number only right after an exponent letter, so "1e-3" is one
            // token while "a-3" is not.
            if ((c == '+' || c == '-') && j > i && std::strchr("eEpP", code[j - 1])) ++j;
            else if (ident_char(c) || c == '.') ++j;
            else break;
        }
        std::string tok = code.substr(i, j - i);
        // Hex literals are floating only with a p exponent, since e is a hex digit: "0x1e" stays
        // an integer, "0x1p3" becomes "0x1p3f".
        bool hex = tok.size() > 1 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X');
        bool floating = hex ? tok.find_first_of("pP") != std::string::npos
                            : tok.find_first_of(".eE") != std::string::npos;
        char last = tok.back();
        // A token ending in a letter already has a suffix and is left alone; "1.0" and "1e5" end
        // in a digit, "2." in a dot, and all three get the f.
        if (floating && (std::isdigit(static_cast<unsigned char>(last)) || last == '.')) at.push_back(j);
        i = j;
    }
    // Inserting from the last position back keeps the earlier positions in at valid.
    for (size_t k = at.size(); k-- > 0;) src.insert(at[k], 1, 'f');
}

std::string launchers(const std::vector<KernelHead>& heads) {
    std::ostringstream os;
    os << "\n#line 1 \"tonvik_launch\"\n";
    for (const auto& k : heads) {
        std::string args = call_args(k);
        os << "static void tvk_thread_" << k.name << "(const tvk_launch* L, unsigned tid) { " << k.name
           << "(" << args << "); }\n";
        // The group launcher runs the kernel once for each tid from 0 to L->count - 1, one after
        // another on the calling thread.
        os << "static void tvk_group_" << k.name
           << "(const tvk_launch* L) { for (unsigned tid = 0, n = L->count; tid < n; ++tid) " << k.name
           << "(" << args << "); }\n";
        // One row per buffer or threadgroup argument, builtins skipped: code 0 for a pointer
        // buffer, 1 for a reference buffer with the size of its pointee, 2 for threadgroup memory;
        // a row with code -1 ends the table.
        os << "static const tvk_param tvk_params_" << k.name << "[] = {";
        for (const auto& a : k.args) {
            if (a.attr == "buffer" && a.type.back() == '*')
                os << "{0, " << a.index << ", 0}, ";
            else if (a.attr == "buffer")
                os << "{1, " << a.index << ", sizeof(" << a.type.substr(0, a.type.size() - 1) << ")}, ";
            else if (a.attr == "threadgroup")
                os << "{2, " << a.index << ", 0}, ";
        }
        os << "{-1, 0, 0}};\n";
    }
    // The exported table lists every kernel of the source in order and ends with an all-null row.
    os << "extern \"C\" __attribute__((visibility(\"default\"))) const tvk_kernel tvk_kernels[] = {\n";
    for (const auto& k : heads) {
        size_t bound = 0;
        // Counts only the arguments that take a binding, the same ones that get a params row.
        for (const auto& a : k.args) bound += a.attr == "buffer" || a.attr == "threadgroup";
        os << "  {\"" << k.name << "\", tvk_group_" << k.name << ", tvk_thread_" << k.name << ", " << bound
           << ", tvk_params_" << k.name << "},\n";
    }
    os << "  {nullptr, nullptr, nullptr, 0, nullptr}};\n";
    os << "extern \"C\" __attribute__((visibility(\"default\"))) const unsigned tvk_abi = " << abi_version
       << ";\n";
    return os.str();
}

}  // namespace

// Searches run on the blanked copy while edits go to src. Until the literal pass, each edit keeps
// the length, so positions in code, msl and src stay the same.
Translation translate(const std::string& msl) {
    Translation t;
    const std::string code = code_only(msl);
    std::string src = msl;
    std::vector<KernelHead> heads;

    // Words that name the threadgroup address space: the keyword and macros
    // defined as one of them (the dialect's TG).
    std::vector<std::string> tg_words{"threadgroup"};
    auto tg_word_at = [&](size_t at) {
        for (const auto& w : tg_words)
            if (word_at(code, at, w.c_str())) return true;
        return false;
    };

    // directive_end marks the end of the preprocessor line being read, so a '#' inside it does not
    // start a new directive and threadgroup words in it are not taken for declarations.
    size_t i = 0, directive_end = 0;
    while (i < code.size()) {
        if (code[i] == '#' && i >= directive_end) {
            // A preprocessor line (with its continuations).
            size_t e = i;
            while (e < code.size() && code[e] != '\n') e += code[e] == '\\' ? 2 : 1;
            directive_end = std::min(e, code.size());
            size_t d = skip_space(code, i + 1);
            if (word_at(code, d, "define")) {
                size_t n0 = skip_space(code, d + 6), n1 = n0;
                while (n1 < directive_end && ident_char(code[n1])) ++n1;
                // Only object-like macros with a body: a name followed by '(' or by the line's end
                // is skipped.
                if (n1 > n0 && n1 < directive_end && code[n1] != '(') {
                    size_t b0 = skip_space(code, n1);
                    if (b0 < directive_end && tg_word_at(b0)) {
                        size_t b1 = b0;
                        while (b1 < directive_end && ident_char(code[b1])) ++b1;
                        // The body must be that one word, so "#define TG threadgroup" adds TG, and
                        // a later "#define TG2 TG" adds TG2 as well, while "#define X threadgroup
                        // float" adds nothing.
                        if (trim(code.substr(b1, directive_end - b1)).empty())
                            tg_words.push_back(code.substr(n0, n1 - n0));
                    }
                }
            }
            // Includes of Metal's own headers: the prelude stands in.
            size_t j = skip_space(code, i + 1);
            // Any include is skipped as a whole; the directive text is blanked only when it names
            // a <metal_ header.
            if (code.compare(j, 7, "include") == 0) {
                if (code.substr(i, directive_end - i).find("<metal_") != std::string::npos)
                    for (size_t k = i; k < directive_end; ++k) src[k] = ' ';
                i = directive_end;
                continue;
            }
        }
        // Only the first character of each identifier is examined; the loop at the bottom steps
        // over the rest of the word.
        if (!ident_char(code[i]) || (i > 0 && ident_char(code[i - 1]))) {
            ++i;
            continue;
        }
        if (i >= directive_end && tg_word_at(i)) {
            // Threadgroup memory reaches kernels as an argument; a variable
            // declared in threadgroup space would become one per thread here.
            // A pointer or reference says so before any array bound.
            size_t e = code.find_first_of(";,)=[", i);
            // The declaration runs to the first ;, comma, ) , = or [. "threadgroup float buf[64];"
            // yields "threadgroup float buf", with no pointer, and is refused; "threadgroup float*
            // p [[threadgroup(0)]]" keeps its '*'.
            std::string decl = code.substr(i, e == std::string::npos ? std::string::npos : e - i);
            if (decl.find('*') == std::string::npos && decl.find('&') == std::string::npos) {
                t.error = where(msl, i) + "threadgroup variables are not supported by this layer; "
                                          "pass threadgroup memory as a [[threadgroup(0)]] argument";
                return t;
            }
        }
        // Any whole word double outside comments and literals ends translation with this error.
        if (word_at(code, i, "double")) {
            t.error = where(msl, i) + "'double' is not supported in Metal";
            return t;
        }
        // A kernel word not followed by void falls through and is stepped over like any other
        // identifier.
        if (word_at(code, i, "kernel")) {
            size_t j = skip_space(code, i + 6);
            if (word_at(code, j, "void")) {
                size_t n0 = skip_space(code, j + 4), n1 = n0;
                while (n1 < code.size() && ident_char(code[n1])) ++n1;
                size_t open = skip_space(code, n1);
                if (n1 == n0 || open >= code.size() || code[open] != '(') {
                    t.error = where(msl, i) + "cannot read the kernel head";
                    return t;
                }
                KernelHead head;
                head.name = code.substr(n0, n1 - n0);
                // Split the argument list at commas outside brackets.
                int depth = 0;
                size_t start = open + 1, k = open + 1;
                std::vector<std::pair<size_t, size_t>> pieces;
                for (; k < code.size(); ++k) {
                    char c = code[k];
                    if (c == '(' || c == '[') ++depth;
                    else if ((c == ')' || c == ']') && depth > 0) --depth;
                    else if (c == ')' && depth == 0) break;
                    else if (c == ',' && depth == 0) {
                        pieces.emplace_back(start, k);
                        start = k + 1;
                    }
                }
                if (k >= code.size()) {
                    t.error = where(msl, open) + "unterminated kernel argument list";
                    return t;
                }
                // The last piece is kept only when it holds text, so "()" gives a kernel with no
                // arguments.
                if (!trim(code.substr(start, k - start)).empty()) pieces.emplace_back(start, k);
                for (auto [b, e] : pieces) {
                    Arg arg;
                    std::string err = parse_arg(code.substr(b, e - b), arg);
                    if (!err.empty()) {
                        // The error points at the start of the argument's piece, which may be the
                        // space after the comma.
                        t.error = where(msl, b) + err;
                        return t;
                    }
                    head.args.push_back(arg);
                    // Blank the attribute in place.
                    size_t a = code.find("[[", b);
                    size_t z = code.find("]]", a) + 2;
                    for (size_t q = a; q < z; ++q)
                        if (src[q] != '\n') src[q] = ' ';
                }
                // "static" has the same six characters as "kernel", so no later position shifts.
                src.replace(i, 6, "static");
                for (const auto& h : heads)
                    if (h.name == head.name) {
                        t.error = where(msl, n0) + "redefinition of kernel '" + head.name + "'";
                        return t;
                    }
                heads.push_back(std::move(head));
                // Resumes at the closing parenthesis; the body is scanned afterwards, so its
                // threadgroup and double checks still apply.
                i = k;
                continue;
            }
        }
        while (i < code.size() && ident_char(code[i])) ++i;
    }

    // Plain substring searches, so the words also count inside longer names.
    t.needs_sync = code.find("threadgroup_barrier") != std::string::npos ||
                   code.find("simdgroup_barrier") != std::string::npos ||
                   code.find("simd_") != std::string::npos;
    // Runs last, since its insertions shift positions that the earlier steps rely on.
    single_precision_literals(code, src);
    // The #line directive restarts numbering at 1 for the kernel source, so messages cite its own
    // lines behind the prelude.
    t.cpp = std::string(prelude_text()) + "#line 1 \"program_source\"\n" + src + launchers(heads);
    return t;
}

}  // namespace tonvik::mtl
