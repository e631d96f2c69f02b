/*
 * Assembles a generated kernel's text. Kernel collects parameters in declaration order. open()
 * asks the backend for the prefix, an optional launch bound, each parameter with its position as
 * buffer index, then either built-in ids or a threadgroup parameter plus its declaration. Free
 * functions emit the shared prelude, the complex helpers and the element-wise prologue.
 */
#include "metal/codegen/kernel.h"

namespace tonvik::codegen {

Kernel& Kernel::in(const std::string& type, const std::string& name) {
    args.push_back({0, type, name});
    return *this;
}

Kernel& Kernel::out(const std::string& type, const std::string& name) {
    args.push_back({1, type, name});
    return *this;
}

Kernel& Kernel::scalar(const std::string& type, const std::string& name) {
    args.push_back({2, type, name});
    return *this;
}

std::string Kernel::open() const {
    std::string s = be->kernel_prefix();
    // The bound and launch_extra are used only when launch_threads is nonzero.
    if (launch_threads != 0) s += be->launch_bounds(launch_threads, launch_extra);
    s += " " + name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        const Arg& a = args[i];
        if (i > 0) s += ", ";
        // The parameter's position is its binding index, so host code must call setBuffer or
        // setBytes with the same order.
        const int index = static_cast<int>(i);
        s += a.kind == 2 ? be->arg_scalar(a.type, a.name, index) : be->arg_ptr(a.kind == 0, a.type, a.name, index);
    }
    // Both texts begin with a comma: a kernel declares at least one parameter.
    s += tg_name.empty() ? be->kernel_builtins() : be->kernel_extra_params(tg_type, tg_name);
    s += ") {\n";
    // The threadgroup memory is declared as the first body line, before any builder code that uses
    // it.
    if (!tg_name.empty()) s += "  " + be->shared_body(tg_type, tg_name) + "\n";
    return s;
}

std::string emit_dialect_defs(const Backend& be) {
    return "typedef " + be.i64() + " I64;\n#define TG " + be.tg_qual() + "\n#define DEV " + be.dev_qual() + "\n";
}

std::string emit_cplx_helpers(const Backend& be, Dtype dt) {
    const std::string v = be.vec2(dt);
    const std::string t = be.scalar(dt);
    const std::string q = be.func_qual();
    return emit_dialect_defs(be) +                                                                  //
           "typedef " + v + " cplx;\n" +                                                            //
           q + "cplx cmk(" + t + " r, " + t + " i){cplx z;z.x=r;z.y=i;return z;}\n" +                //
           q + "cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n" +                       //
           q + "cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n" +                       //
           q + "cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n";
}

void emit_elem_ids(Builder& b, const std::string& idx, const std::string& count, const std::string& row,
                   const std::string& extra) {
    // The 256 must match the threadgroup width of the dispatch. For example, threadgroup 3, thread
    // 10 gives idx 778.
    b.f("I64 $ = (I64)$ * 256 + $;", idx, b.be->block_x(), b.be->tid_in_block());
    // Threads past count leave before the extra line and the row index, so extra may assume a
    // valid idx.
    b.f("if ($ >= $) return;", idx, count);
    if (!extra.empty()) b.fraw("  $\n", extra);  // an argument's "$" is never substituted
    b.f("I64 $ = $;", row, b.be->block_y());
}

}  // namespace tonvik::codegen
