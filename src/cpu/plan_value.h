#pragma once
// How plans store the caller's float64 weights, bases and taps in the kernel's type.
#include <cmath>
#include <limits>
#include <type_traits>

namespace tonvik::cpu {

// Float plans keep no subnormals: one would slow every product it enters, and a
// weight that is only a subnormal after the conversion is better read as 0.
template <class T>
T plan_value(double v) {
    if constexpr (std::is_same_v<T, float>) {
        const float f = static_cast<float>(v);
        return std::fabs(f) < std::numeric_limits<float>::min() ? 0.0f : f;
    } else {
        return v;
    }
}

}  // namespace tonvik::cpu
