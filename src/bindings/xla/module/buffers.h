#pragma once
// Reading XLA buffers in the targets: shapes, element types, typed data
// pointers, the window converted for a kernel, and the argument checks the
// targets share.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/args.h"
#include "xla/ffi/api/ffi.h"

namespace tonvik::xla {

namespace ffi = ::xla::ffi;

constexpr int64_t kIntMax = std::numeric_limits<int>::max();

inline size_t rank(const ffi::AnyBuffer& x) { return x.dimensions().size(); }

inline int64_t dim(const ffi::AnyBuffer& x, size_t i) { return x.dimensions()[i]; }

// x has exactly these dimensions (and so their count as its rank).
inline bool has_dims(const ffi::AnyBuffer& x, std::initializer_list<int64_t> dims) {
    if (rank(x) != dims.size()) return false;
    size_t i = 0;
    for (const int64_t d : dims)
        if (dim(x, i++) != d) return false;
    return true;
}

// "(2, 24, 19)": a shape as numpy prints it.
inline std::string shape_text(std::initializer_list<int64_t> dims) {
    std::string s = "(";
    for (const int64_t d : dims) s += (s.size() > 1 ? ", " : "") + std::to_string(d);
    return s + (dims.size() == 1 ? ",)" : ")");
}

inline std::string shape_text(const ffi::AnyBuffer& x) {
    std::string s = "(";
    for (size_t i = 0; i < rank(x); ++i) s += (i ? ", " : "") + std::to_string(dim(x, i));
    return s + (rank(x) == 1 ? ",)" : ")");
}

inline bool is_real(ffi::DataType t) { return t == ffi::DataType::F32 || t == ffi::DataType::F64; }
inline bool is_double(ffi::DataType t) { return t == ffi::DataType::F64 || t == ffi::DataType::C128; }

// True when x holds exactly the product of `dims` elements; a product beyond
// 64 bits (or a negative factor) is never held.
inline bool holds_exactly(const ffi::AnyBuffer& x, std::initializer_list<int64_t> dims) {
    int64_t n = 1;
    for (const int64_t d : dims)
        if (d < 0 || __builtin_mul_overflow(n, d, &n)) return false;
    return static_cast<int64_t>(x.element_count()) == n;
}

template <class T>
const T* in(const ffi::AnyBuffer& x) {
    return static_cast<const T*>(x.untyped_data());
}

template <class T>
T* out(ffi::Result<ffi::AnyBuffer>& y) {
    return static_cast<T*>(y->untyped_data());
}

inline int64_t count(const ffi::AnyBuffer& x) { return static_cast<int64_t>(x.element_count()); }

// The complex type of a real precision, INVALID for anything else.
inline ffi::DataType complex_of(ffi::DataType t) {
    using ffi::DataType;
    return t == DataType::F32 ? DataType::C64 : t == DataType::F64 ? DataType::C128 : DataType::INVALID;
}

inline bool fits_int(int64_t v) { return v >= 0 && v <= kIntMax; }

// The first n samples of a float32 or float64 window buffer in T: doubles
// round to float, floats widen to double.
template <class T>
std::vector<T> window_copy(const ffi::AnyBuffer& w, int n) {
    std::vector<T> v(static_cast<size_t>(n));
    if (w.element_type() == ffi::DataType::F64) {
        const double* p = in<double>(w);
        for (int k = 0; k < n; ++k) v[k] = static_cast<T>(p[k]);
    } else {
        const float* p = in<float>(w);
        for (int k = 0; k < n; ++k) v[k] = static_cast<T>(p[k]);
    }
    return v;
}

// An argument problem of target `op`: the entry point reports it as
// INVALID_ARGUMENT "op: problem".
[[noreturn]] inline void refuse_arg(const char* op, const std::string& problem) {
    throw std::invalid_argument(std::string(op) + ": " + problem);
}

// Runs a check shared with another operation, its refusals named for `op`:
// "cqt: octave 0: ..." from the icqt_cg target reads "icqt_cg: octave 0: ...".
template <class F>
void as_op(const char* op, F&& check) {
    try {
        check();
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        const size_t colon = text.find(": ");
        const bool named = colon != std::string::npos && text.find(' ') > colon;
        refuse_arg(op, named ? text.substr(colon + 2) : text);
    }
}

inline std::string type_name(ffi::DataType t) {
    switch (t) {
        case ffi::DataType::F32: return "float32";
        case ffi::DataType::F64: return "float64";
        case ffi::DataType::C64: return "complex64";
        case ffi::DataType::C128: return "complex128";
        default: return "element type " + std::to_string(static_cast<int>(t));
    }
}

// The kernels write the product of `dims` values of type `t` into the result:
// it must hold exactly that many, whatever shape the caller gave it. The
// dimensions come from attributes too, so their product may leave 64 bits.
inline void check_result(const char* op, const ffi::AnyBuffer& y, std::initializer_list<int64_t> dims,
                         ffi::DataType t) {
    int64_t n = 1;
    bool fits = true;
    for (const int64_t d : dims) fits = fits && d >= 0 && !__builtin_mul_overflow(n, d, &n);
    if (!fits) {
        std::string size;
        for (const int64_t d : dims) size += (size.empty() ? "" : " x ") + std::to_string(d);
        refuse_arg(op, "result size " + size + " is not a 64-bit element count");
    }
    if (count(y) != n || y.element_type() != t)
        refuse_arg(op, "result must hold " + std::to_string(n) + " " + type_name(t) + " values, got " +
                           std::to_string(count(y)) + " " + type_name(y.element_type()));
}

// check_result for a result of one layout: the values in exactly the shape
// `dims`, as the caller reads them.
inline void check_result_shape(const char* op, const ffi::AnyBuffer& y, std::initializer_list<int64_t> dims,
                               ffi::DataType t) {
    check_result(op, y, dims, t);
    if (!has_dims(y, dims)) refuse_arg(op, "the result must have shape " + shape_text(dims) + ", got " + shape_text(y));
}

// A plane written frame by frame: declared (batch, frames, rows), or (batch,
// rows, frames) with output_layouts (0, 2, 1). The target sees no layout, so
// these two shapes are the ones it can take; any other shape of the same count
// would be read in the wrong places.
inline void check_frame_plane_result(const char* op, const ffi::AnyBuffer& y, int64_t batch, int64_t rows,
                                     int64_t frames, ffi::DataType t) {
    check_result(op, y, {batch, frames, rows}, t);
    if (!has_dims(y, {batch, frames, rows}) && !has_dims(y, {batch, rows, frames}))
        refuse_arg(op, "the result must have shape " + shape_text({batch, frames, rows}) + ", or " +
                           shape_text({batch, rows, frames}) + " stored frame by frame, got " + shape_text(y));
}

// The framing attributes in the kernels' types, with the window buffer
// checked to be a row of n_fft samples, as `_cpu` holds an array window (the
// targets have no name to read an empty one as). hop_max_n_fft: the
// overlap-add kernels take no hop beyond n_fft.
struct Framing {
    int n_fft;
    int hop;
    bool center;
};

inline Framing framing(const char* op, int64_t n_fft, int64_t hop, int64_t center, const ffi::AnyBuffer& window,
                       bool hop_max_n_fft) {
    if (n_fft < 1 || n_fft > kIntMax) refuse_arg(op, "n_fft must be in [1, 2147483647], got " + std::to_string(n_fft));
    if (hop_max_n_fft && (hop < 1 || hop > n_fft)) refuse_arg(op, "hop must be in [1, n_fft]");
    if (hop < 1 || hop > kIntMax) refuse_arg(op, "hop must be in [1, 2147483647], got " + std::to_string(hop));
    if (rank(window) != 1) refuse_arg(op, "window must be 1-D, got rank " + std::to_string(rank(window)));
    if (count(window) != n_fft)
        refuse_arg(op, "window must have n_fft (" + std::to_string(n_fft) + ") samples, got " +
                           std::to_string(count(window)));
    return {static_cast<int>(n_fft), static_cast<int>(hop), center != 0};
}

// The frames of a signal of `samples` under the framing, refused as `_cpu`
// refuses it, with the target's name: without center a signal shorter than
// n_fft has no frame (never a plane of none), nor centred an empty one at
// n_fft 1, which pads nothing.
inline long long frame_count(const char* op, int64_t samples, int n_fft, int hop, bool center) {
    if (!center && samples < n_fft)
        refuse_arg(op, "input of " + std::to_string(samples) + " samples is shorter than n_fft with center=False");
    return cpu::stft_frame_count(samples, n_fft, hop, center, op);
}

}  // namespace tonvik::xla
