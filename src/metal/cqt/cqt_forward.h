#pragma once
// The CQT of one octave from its padded level: either the fused kernel
// "tonvik_cqtf" (frames transformed in threadgroup memory and multiplied by
// the basis there), or, after a complex STFT through device memory, the
// reduction "tonvik_cqtred" (one thread per basis row and frame). Both
// write rows row_lo .. row_lo + n_rows - 1 of the (batch, n_bins, frames)
// output in the output's form.
#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/cqt/octave.h"
#include "metal/stft/plan.h"
#include "platform/metal/metal.h"

namespace tonvik::codegen {

// The basis product of row k with the spectrum of frame t of item batch
// (S, nfl frames of nb bins): re and im, the basis not conjugated.
void emit_cqt_basis_dot(Builder& b, const std::string& T);
// "tonvik_cqtred"; called with float and float.
std::string emit_cqt_reduce(Dtype value, OutMode mode, Dtype io, const Backend& be);
// "tonvik_cqtf" of a power-of-two plan (pad 0, rectangular window).
std::string emit_cqt_fused(const Spec& s, OutMode mode, const Backend& be);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// The reduction pipeline of a mode (eps only in the dB key).
MTL::ComputePipelineState* cqt_reduce_pipeline(codegen::OutMode mode, double eps);

// One "tonvik_cqtred" dispatch over spec (batch x nfl x nb complex values)
// into out's rows row_lo .. row_lo + rows - 1; submitted with torch.
void cqt_reduce_encode(MTL::ComputePipelineState* p, MTL::Buffer* spec, MTL::Buffer* out, unsigned long out_off,
                       long long batch, long long nfl, int nb, int rows, long long frames, int n_bins, int row_lo,
                       double eps, const OctaveTables& t, bool torch);

// The fused octave kernel, when it applies: false, with nothing encoded,
// for a length that is not a power of two, an octave of fewer frames than
// asked for, a four-step size, or a frame that does not fit the device's
// threadgroup memory.
bool cqt_fused_oct_encode(MTL::Buffer* padded, unsigned long padded_off, MTL::Buffer* out, unsigned long out_off,
                          long long batch, long long plen, const OctaveM& oct, long long frames, int n_bins,
                          codegen::OutMode mode, double eps, bool torch, const std::string& okey);

}  // namespace tonvik::metal
