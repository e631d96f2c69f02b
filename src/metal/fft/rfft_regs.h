#pragma once
// Real FFTs of odd lengths held in registers: each real row is one complex
// row of its own (so no row's rounding or NaN reaches another), transformed
// by Q lanes of P values each, with exchanges through threadgroup memory
// between the radix stages; the forward kernel stores the bins 0 .. n/2 from
// the registers, the inverse transforms the conjugated Hermitian extension of
// the half spectrum. One dispatch per call.
#include <cstdint>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

// The largest P in [lo, hi] dividing n whose cofactor is a product of
// divisors of P (each 2..16, non-increasing, largest first): radices = [P, r1,
// ...]. False, the outputs untouched, when there is none.
bool np_regs_schedule(int n, int lo, int hi, std::vector<int>& radices, int& P);

// Sources of "tonvik_rfft" and "tonvik_irfft" with t rows per group. Written
// for float arithmetic and storage only; anything else is a logic_error.
std::string emit_rfft_regs(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int t, Dtype io,
                           int P);
std::string emit_irfft_regs(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int t, Dtype io,
                            int P);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// The launch of one length: lanes per row, rows per group, floats per slot,
// threadgroup bytes (the same both ways).
struct RegsGeometry {
    std::vector<int> radices;
    int P = 0, Q = 0, t = 0, S = 0;
    uint64_t bytes = 0;
};
// False when n is even or has no schedule.
bool rfft_regs_geometry(int n, RegsGeometry& g);

// Encodes and submits (submit's torch flag) the real FFT, or its inverse, of
// rows of odd length n. False, with nothing encoded, when n has no schedule,
// its threadgroup bytes pass the device's limit or a group would exceed 1024
// threads. Zero rows submit nothing; rows above INT_MAX raise "tensor extent
// too large".
bool rfft_regs_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch);

}  // namespace tonvik::metal
