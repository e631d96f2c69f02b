#pragma once
// Batched power-of-two complex FFTs of 512 to 8192 points in half precision,
// one generated kernel per (n, direction): one threadgroup per row, R complex
// values per thread in registers, radix stages joined by exchanges of one
// component plane at a time through threadgroup memory.
#include <cstdint>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

// Source of "tonvik_fft" for n points (natural order out; the inverse
// conjugates its loads and scales by 1/n at the store). values_per_thread is
// R; n_again is n. Only the plane exchange is written: the switches must be
// (true, false, false), anything else is a logic_error.
std::string emit_fft_regs(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, bool inverse,
                          int rows_per_group, int n_again, Dtype io, int values_per_thread, bool plane,
                          bool shuffle, bool tables);

// The prologue of the real-FFT kernels that give each thread slot one row:
// row0 (the slot's row number batch) and r0c, row0 clamped to the last row.
// Each row takes a complex transform of its own, so that no row's rounding or
// NaN reaches another.
void emit_row_clamp(Builder& b);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// Whether n is a length of this transform: a power of two in [512, 8192].
constexpr bool half_fft_length(int64_t n) { return n >= 512 && n <= 8192 && (n & (n - 1)) == 0; }
// Values per thread: 32 for 8192 points, else 16.
int half_fft_values(int n);
// The radix of each stage: 8192 starts with 32, then c = min(m, 16) while m > 1.
std::vector<int> half_fft_radices(int n);
// Threadgroup bytes: n + n/R + 32 halves, up to a multiple of 16.
uint64_t half_fft_tg_bytes(int n);

// Encodes and submits (submit's torch flag) rows transforms of n complex32
// values from in to out (the same view allowed), rows at most INT_MAX. False,
// with nothing encoded, unless n is a power of two in [512, 8192] whose
// threadgroup memory the device has. Zero rows submit nothing.
bool fft_half_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch);

}  // namespace tonvik::metal
