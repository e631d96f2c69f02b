/*
 * Implements the Metal dialect by returning fixed Metal Shading Language text for each snippet
 * request. Most methods only concatenate their arguments into a call or declaration, so they never
 * check the expressions they wrap. A kernel head is built from arg_ptr and arg_scalar, one
 * [[buffer(n)]] slot each, followed by kernel_extra_params, which appends a threadgroup(0) pointer
 * and then kernel_builtins. The builtin names declared there (tid_in_tg, tg_pos, tg_size) are the
 * same names that tid_in_block, block_x, block_y and block_dim return, so the two must change
 * together. metal_be hands out one constant instance.
 */
#include "metal/codegen/backend.h"

namespace tonvik::codegen {

// Every non-zero Dtype computes in float; 2 differs only in the builder's twiddles.
std::string MetalBackend::headers(Dtype) const { return "#include <metal_stdlib>\nusing namespace metal;\n"; }
// Dtype 0 gives half and any other value gives float, so Dtype 2 gets the same type name as Dtype
// 1.
std::string MetalBackend::scalar(Dtype dt) const { return dt == 0 ? "half" : "float"; }
std::string MetalBackend::vec2(Dtype dt) const { return dt == 0 ? "half2" : "float2"; }
std::string MetalBackend::kernel_prefix() const { return "kernel void"; }
std::string MetalBackend::tid_in_block() const { return "tid_in_tg"; }
std::string MetalBackend::block_x() const { return "tg_pos.x"; }
std::string MetalBackend::block_y() const { return "tg_pos.y"; }
std::string MetalBackend::block_dim() const { return "tg_size.x"; }
// mem_threadgroup orders only threadgroup memory among the group's threads, which is what the
// shared tile passes exchange through.
std::string MetalBackend::barrier() const { return "threadgroup_barrier(mem_flags::mem_threadgroup);"; }

// The result is two assignments, not declarations, so c and s must already be declared, as
// Builder::twiddle does on the same line. The Dtype is ignored: the precision follows however x
// and the outputs were declared.
std::string MetalBackend::sincos(Dtype, const std::string& x, const std::string& c, const std::string& s) const {
    return c + " = cos(" + x + "); " + s + " = sin(" + x + ");";
}

// b is the lane mask: each lane reads a's value from the lane whose index differs by that xor,
// within the 32-wide SIMD group that warp_size reports.
std::string MetalBackend::shuffle_xor(const std::string& a, const std::string& b) const {
    return "simd_shuffle_xor(" + a + ", " + b + ")";
}

std::string MetalBackend::log10f_(const std::string& x) const { return "log10(" + x + ")"; }
std::string MetalBackend::sqrtf_(const std::string& x) const { return "sqrt(" + x + ")"; }
std::string MetalBackend::logf_(const std::string& x) const { return "log(" + x + ")"; }
std::string MetalBackend::expf_(const std::string& x) const { return "exp(" + x + ")"; }
std::string MetalBackend::powf_(const std::string& a, const std::string& b) const {
    return "pow(" + a + ", " + b + ")";
}
// The Dtype is ignored here as well: the overload is chosen by the type of x.
std::string MetalBackend::cos_(Dtype, const std::string& x) const { return "cos(" + x + ")"; }

std::string MetalBackend::atomic_add(const std::string& a, const std::string& b) const {
    // a must name device memory, because the cast reinterprets its address as a device
    // atomic_float. Relaxed order makes only the addition atomic. The old value is discarded and
    // the snippet ends with a semicolon, so it is a whole statement.
    return "atomic_fetch_add_explicit((device atomic_float*)&(" + a + "), " + b + ", memory_order_relaxed);";
}

std::string MetalBackend::atomic_add_int(const std::string& a, const std::string& b) const {
    // Here a must name threadgroup memory, because its address is cast to a threadgroup
    // atomic_int.
    return "atomic_fetch_add_explicit((threadgroup atomic_int*)&(" + a + "), " + b + ", memory_order_relaxed);";
}

int MetalBackend::warp_size() const { return 32; }

// The components go through float even for half2: the constructor then sees
// one argument type whatever the expressions' own types are.
std::string MetalBackend::pack_complex(Dtype dt, const std::string& re, const std::string& im) const {
    return vec2(dt) + "((float)(" + re + "),(float)(" + im + "))";
}

// This is a C-style cast, so an expression of any numeric type becomes half or float by dt.
std::string MetalBackend::pack_real(Dtype dt, const std::string& x) const { return "(" + scalar(dt) + ")(" + x + ")"; }
std::string MetalBackend::func_qual() const { return "inline "; }
std::string MetalBackend::u32() const { return "uint"; }
std::string MetalBackend::i64() const { return "long"; }
std::string MetalBackend::bit_reverse(const std::string& x) const { return "reverse_bits(" + x + ")"; }
bool MetalBackend::vector_loads() const { return false; }
std::string MetalBackend::tg_ptr(const std::string& type) const { return "threadgroup " + type + "*"; }
std::string MetalBackend::tg_qual() const { return "threadgroup"; }
std::string MetalBackend::dev_qual() const { return "device"; }

std::string MetalBackend::arg_ptr(bool is_const, const std::string& type, const std::string& name,
                                  int index) const {
    // For example, arg_ptr(true, "float2", "in", 0) gives "const device float2* in [[buffer(0)]]".
    return (is_const ? "const device " : "device ") + type + "* " + name + " [[buffer(" + std::to_string(index) +
           ")]]";
}

std::string MetalBackend::arg_scalar(const std::string& type, const std::string& name, int index) const {
    // Scalars are bound by constant reference to a buffer slot, so pointer and scalar arguments
    // draw indices from the same numbering and must not repeat one.
    return "constant " + type + "& " + name + " [[buffer(" + std::to_string(index) + ")]]";
}

std::string MetalBackend::kernel_builtins() const {
    return ", uint tid_in_tg [[thread_index_in_threadgroup]], uint3 tg_pos [[threadgroup_position_in_grid]], "
           "uint3 tg_size [[threads_per_threadgroup]]";
}

std::string MetalBackend::kernel_extra_params(const std::string& type, const std::string& name) const {
    // The leading comma means this must follow the last buffer argument. The threadgroup array
    // comes in as a parameter rather than as a declaration in the body.
    return ", threadgroup " + type + "* " + name + " [[threadgroup(0)]]" + kernel_builtins();
}

// This declares nothing, because under this dialect the shared array is the [[threadgroup(0)]]
// parameter from kernel_extra_params.
std::string MetalBackend::shared_body(const std::string&, const std::string&) const { return {}; }

const Backend& metal_be() {
    // Constant-initialised: first use costs only the static guard.
    static constinit const MetalBackend be{};
    // Every caller gets a reference to this single object, and its static storage outlives all of
    // them.
    return be;
}

}  // namespace tonvik::codegen
