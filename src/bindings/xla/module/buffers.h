#pragma once
// Small readers of XLA buffers shared by the targets: shapes, element types
// and typed data pointers. Nothing here checks; the targets do.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "xla/ffi/api/ffi.h"

namespace tonvik::xla {

namespace ffi = ::xla::ffi;

constexpr int64_t kIntMax = std::numeric_limits<int>::max();

inline size_t rank(const ffi::AnyBuffer& x) { return x.dimensions().size(); }

inline int64_t dim(const ffi::AnyBuffer& x, size_t i) { return x.dimensions()[i]; }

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

}  // namespace tonvik::xla
