#pragma once
// A generated kernel's signature and the prelude every kernel source starts
// with. A source is assembled in this order: the backend's headers, then
// emit_cplx_helpers (complex arithmetic) or emit_dialect_defs (exactly one),
// the generator's own definitions, Kernel::open, the builder's body, "}\n".
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"

namespace tonvik::codegen {

struct Kernel {
    struct Arg {
        int kind;  // 0 read-only buffer, 1 writable buffer, 2 scalar by constant reference
        std::string type;
        std::string name;
    };

    std::string name;
    const Backend* be = nullptr;
    int launch_threads = 0;  // 0: no launch bound asked for
    int launch_extra = -1;
    std::vector<Arg> args;  // a parameter's position is its buffer index
    std::string tg_type;
    std::string tg_name;  // empty: no threadgroup memory

    // Declarations chain in the order the encoder binds them.
    Kernel& in(const std::string& type, const std::string& name);
    Kernel& out(const std::string& type, const std::string& name);
    Kernel& scalar(const std::string& type, const std::string& name);

    // The head, from the kernel prefix to the opening brace and its newline.
    std::string open() const;
};

// I64, TG and DEV.
std::string emit_dialect_defs(const Backend& be);
// emit_dialect_defs, then cplx and its cmk, cadd, csub and cmul.
std::string emit_cplx_helpers(const Backend& be, Dtype dt);

// The prologue of an element-wise kernel dispatched with 256 threads per
// threadgroup along x and one threadgroup row per data row along y: the
// element index idx (returning past count), the verbatim line extra when not
// empty, and the row index row.
void emit_elem_ids(Builder& b, const std::string& idx, const std::string& count, const std::string& row,
                   const std::string& extra);

}  // namespace tonvik::codegen
