#pragma once
// Kernels of the small frame features: RMS of signal frames, onset strength
// (spectral flux) of frame-major spectrograms and tonnetz of chroma rows,
// each with its gradient.
#include <string>

#include "metal/codegen/backend.h"

namespace tonvik::codegen {

// "tonvik_rms": x, out (data), length, frames (I64), frame_length, hop, pad.
std::string emit_rms(Dtype accumulate, Dtype data, const Backend& be);
// "tonvik_rms_adj": x, rms, gy, gx, length, frames, frame_length, hop, pad.
std::string emit_rms_adjoint(Dtype dt, const Backend& be);

// "tonvik_onset": m, out (data), frames, bins.
std::string emit_onset(Dtype accumulate, Dtype data, const Backend& be);
// "tonvik_onset_adj": m, gy, gm, frames, bins.
std::string emit_onset_adjoint(Dtype dt, const Backend& be);

// The inline function tonvik_tonnetz_basis(d, p) of the 6 x 12 basis.
std::string emit_tonnetz_basis(const std::string& type, const Backend& be);
// "tonvik_tonnetz": c, out (data), rows.
std::string emit_tonnetz(Dtype accumulate, Dtype data, const Backend& be);
// "tonvik_tonnetz_adj": c, gy, gc, rows.
std::string emit_tonnetz_adjoint(Dtype dt, const Backend& be);

}  // namespace tonvik::codegen
