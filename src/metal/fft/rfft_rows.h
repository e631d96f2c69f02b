#pragma once
// Real FFTs of even length n through complex FFTs of length n/2: a row of n
// samples read as n/2 complex values, transformed by the two-pass factored
// FFT and split into n/2+1 bins ("tonvik_rsplit"); the inverse packs the bins
// into an n/2-point spectrum ("tonvik_zpack") and transforms it back.
#include <cstdint>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

// Bins k = 0 .. n/2 of each row from the half-length spectrum z, stored in
// the output form (EPS defined from eps in the dB form).
std::string emit_rfft_split(int n, int threads, Dtype dt, const Backend& be, OutMode mode, Dtype out, double eps);

// The packed n/2-point spectrum of each row from its bins: row = frame tt of
// batch item bb, bin k at Z[bb*sb + tt*st + k*sk].
std::string emit_istft_pack(int n, int threads, Dtype dt, const Backend& be, Dtype in);

}  // namespace tonvik::codegen

namespace tonvik::metal::conv_detail {

// rows x n floats to rows x (n/2+1) bins; every buffer from offset 0, the two
// scratch buffers rows * n/2 * 8 bytes each. Does not commit. With a table
// (the filled Dtype 2 table of n), the split reads its twiddles from it.
// runtime_error "metal fft: n exceeds the threadgroup limit" when n/2 has no
// split, before anything is encoded.
void encode_rfft_rows(MTL::CommandBuffer* cb, MTL::Buffer* x, MTL::Buffer* spec, MTL::Buffer* half,
                      MTL::Buffer* scratch, int64_t rows, int n, MTL::Buffer* table = nullptr);
// rows x (n/2+1) bins to rows x n floats, scaled by 1/n. The same error, after
// the pack is encoded.
void encode_irfft_rows(MTL::CommandBuffer* cb, MTL::Buffer* spec, MTL::Buffer* x, MTL::Buffer* half,
                       MTL::Buffer* scratch, int64_t rows, int n, MTL::Buffer* table = nullptr);

}  // namespace tonvik::metal::conv_detail
