#pragma once

namespace tonvik::cpu_engine {

// Optional multipliers applied while a first pass loads its input (null: absent).
// mul alone: lane-wise, re(x_e) * mul[2e] and im(x_e) * mul[2e + 1] (a real
// window over a real frame packed as complex points). mul and mul_im: x_e times
// mul[2e] + i mul_im[2e] (only even positions are read). mul_im alone is ignored.
template <class T>
struct FirstPassInput {
    const T* mul = nullptr;
    const T* mul_im = nullptr;
};

}  // namespace tonvik::cpu_engine
