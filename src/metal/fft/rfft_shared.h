#pragma once
// Real FFTs of odd 13-smooth lengths, one row per threadgroup: the row is
// the real part of a complex sequence of its own (so no row's rounding or NaN
// reaches another), transformed in place in threadgroup memory; the inverse
// transforms the conjugated Hermitian extension of the half spectrum. One
// dispatch per call.
#include <cstdint>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

// Sources of "tonvik_rfft" (float rows to n/2+1 bins) and "tonvik_irfft" (the
// inverse, scaled by 1/n). Written for float arithmetic and storage, one row
// per group and padding off; anything else is a logic_error.
std::string emit_rfft(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int T, int rows_per_group,
                      Dtype io, bool padding);
std::string emit_irfft(int n, const std::vector<int>& radices, Dtype dt, const Backend& be, int T, int rows_per_group,
                       Dtype io, bool padding);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// Threads per group: 16 up to n = 135, else min(n/8, 256).
int rfft_shared_threads(int n);

// Encodes and submits (submit's torch flag) the real FFT, or its inverse, of
// rows of odd length n. False, with nothing encoded, unless n is odd and
// 13-smooth with n complex values within the device's threadgroup memory.
// Zero rows submit nothing; rows above INT_MAX raise the resident path's
// "tensor extent too large" error.
bool rfft_shared_encode(BufView in, BufView out, long long rows, int n, bool inverse, bool torch);

// One dispatch of a real-FFT row kernel (in, out, the unread tw, nrows;
// tg_bytes of threadgroup memory when not 0), submitted with the torch flag.
void submit_row_kernel(MTL::ComputePipelineState* p, BufView in, BufView out, int nrows, uint64_t tg_bytes,
                        int64_t groups, int threads, bool torch);

}  // namespace tonvik::metal
