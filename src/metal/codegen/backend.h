/*
 * Backend is an abstract table whose methods each return a piece of generated kernel source, or a
 * fixed fact such as the SIMD width. MetalBackend is the implementation shown here. Code writers
 * hold a const Backend& and ask for snippets while writing, so the same writer could emit another
 * dialect by being given another object. Methods taking a Dtype choose type names by element type.
 * The others splice their argument expressions in verbatim, so the caller's strings must already
 * be valid in the target language.
 */
#pragma once
// The kernel dialect: every dialect-specific word of a generated kernel (type
// names, address spaces, thread ids, barriers, math calls, atomics, the pieces
// of a kernel head) comes from one table of text snippets.
#include <string>

namespace tonvik::codegen {

// Element type of generated arithmetic: 0 half, 1 float, 2 float whose
// in-kernel twiddle angles are computed in double and whose twiddles may come
// from tables computed in double. Written as numbers: Dtype{2}.
enum Dtype : int {};

// Every member is const and returns a new string, so a writer may call them in any order and any
// number of times.
class Backend {
public:
    // The virtual destructor lets a derived backend be destroyed through a Backend pointer.
    virtual ~Backend() = default;

    virtual std::string headers(Dtype dt) const = 0;
    virtual std::string scalar(Dtype dt) const = 0;
    virtual std::string vec2(Dtype dt) const = 0;
    virtual std::string kernel_prefix() const = 0;
    // This is the only member with a default: it writes nothing, so a dialect without such an
    // annotation, like MetalBackend, need not override it.
    virtual std::string launch_bounds(int threads, int second) const { return {}; }
    // These four return names of built-in index variables. A dialect must declare those names
    // itself, in kernel_builtins or otherwise.
    virtual std::string tid_in_block() const = 0;
    virtual std::string block_x() const = 0;
    virtual std::string block_y() const = 0;
    virtual std::string block_dim() const = 0;
    virtual std::string barrier() const = 0;
    // This writes cos(x) into c and sin(x) into s, both names the caller has already declared.
    virtual std::string sincos(Dtype dt, const std::string& x, const std::string& c,
                               const std::string& s) const = 0;
    virtual std::string shuffle_xor(const std::string& a, const std::string& b) const = 0;
    // The math wrappers return a bare call expression with no semicolon, so they can be nested
    // inside larger expressions.
    virtual std::string log10f_(const std::string& x) const = 0;
    virtual std::string sqrtf_(const std::string& x) const = 0;
    virtual std::string logf_(const std::string& x) const = 0;
    virtual std::string expf_(const std::string& x) const = 0;
    virtual std::string powf_(const std::string& a, const std::string& b) const = 0;
    virtual std::string cos_(Dtype dt, const std::string& x) const = 0;
    // Unlike the math wrappers, both atomics return complete statements.
    virtual std::string atomic_add(const std::string& a, const std::string& b) const = 0;
    virtual std::string atomic_add_int(const std::string& a, const std::string& b) const = 0;
    virtual int warp_size() const = 0;
    // This packs two real expressions into one vec2(dt) value, the representation of a complex
    // number.
    virtual std::string pack_complex(Dtype dt, const std::string& re, const std::string& im) const = 0;
    virtual std::string pack_real(Dtype dt, const std::string& x) const = 0;
    virtual std::string func_qual() const = 0;
    virtual std::string u32() const = 0;
    virtual std::string i64() const = 0;
    virtual std::string bit_reverse(const std::string& x) const = 0;
    virtual bool vector_loads() const = 0;
    // These three give the address-space words for shared (threadgroup) and global (device)
    // memory.
    virtual std::string tg_ptr(const std::string& type) const = 0;
    virtual std::string tg_qual() const = 0;
    virtual std::string dev_qual() const = 0;
    // This writes one kernel pointer parameter bound to buffer slot index, read-only when
    // is_const.
    virtual std::string arg_ptr(bool is_const, const std::string& type, const std::string& name,
                                int index) const = 0;
    virtual std::string arg_scalar(const std::string& type, const std::string& name, int index) const = 0;
    virtual std::string kernel_builtins() const = 0;
    // The result starts with a comma, so it has to come after the last arg_ptr or arg_scalar.
    virtual std::string kernel_extra_params(const std::string& type, const std::string& name) const = 0;
    virtual std::string shared_body(const std::string& type, const std::string& name) const = 0;
};

// Metal Shading Language. Stateless: every instance writes the same text.
class MetalBackend final : public Backend {
public:
    // The constexpr constructor lets metal_be build its instance with constant initialisation.
    constexpr MetalBackend() = default;

    std::string headers(Dtype dt) const override;
    std::string scalar(Dtype dt) const override;
    std::string vec2(Dtype dt) const override;
    std::string kernel_prefix() const override;
    std::string tid_in_block() const override;
    std::string block_x() const override;
    std::string block_y() const override;
    std::string block_dim() const override;
    std::string barrier() const override;
    std::string sincos(Dtype dt, const std::string& x, const std::string& c,
                       const std::string& s) const override;
    std::string shuffle_xor(const std::string& a, const std::string& b) const override;
    std::string log10f_(const std::string& x) const override;
    std::string sqrtf_(const std::string& x) const override;
    std::string logf_(const std::string& x) const override;
    std::string expf_(const std::string& x) const override;
    std::string powf_(const std::string& a, const std::string& b) const override;
    std::string cos_(Dtype dt, const std::string& x) const override;
    std::string atomic_add(const std::string& a, const std::string& b) const override;
    std::string atomic_add_int(const std::string& a, const std::string& b) const override;
    int warp_size() const override;
    std::string pack_complex(Dtype dt, const std::string& re, const std::string& im) const override;
    std::string pack_real(Dtype dt, const std::string& x) const override;
    std::string func_qual() const override;
    std::string u32() const override;
    std::string i64() const override;
    std::string bit_reverse(const std::string& x) const override;
    bool vector_loads() const override;
    std::string tg_ptr(const std::string& type) const override;
    std::string tg_qual() const override;
    std::string dev_qual() const override;
    std::string arg_ptr(bool is_const, const std::string& type, const std::string& name,
                        int index) const override;
    std::string arg_scalar(const std::string& type, const std::string& name, int index) const override;
    std::string kernel_builtins() const override;
    std::string kernel_extra_params(const std::string& type, const std::string& name) const override;
    std::string shared_body(const std::string& type, const std::string& name) const override;
};

// The process-wide MetalBackend, usable from any thread.
const Backend& metal_be();

}  // namespace tonvik::codegen
