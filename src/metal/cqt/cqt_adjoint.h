#pragma once
// The signal gradient of the GPU CQT: the pyramid walked from the coarsest
// level down, each level's gradient carried to the finer one through the
// transpose of the half-band decimation, every octave of a level adding its
// share (chain rule of the output form, transposed basis product, adjoint of
// the framed real FFT, the padding dropped).
#include <string>

#include "metal/codegen/backend.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

// "tonvik_cqtgc": the complex gradient of an octave's CQT values.
std::string emit_cqt_gc(Dtype value, OutMode mode, const Backend& be);
// "tonvik_cqtradj": gS = conj(B)^T gc per frame, over the column supports.
std::string emit_cqt_reduce_adj(Dtype value, const Backend& be);
// "tonvik_hbadj": the exact transpose of "tonvik_hbdec".
std::string emit_hbdec_adj(Dtype value, const Backend& be);
// "tonvik_cqtaddsl": a padded row's gradient added into its level, padding dropped.
std::string emit_cqt_add_slice(Dtype value, const Backend& be);

}  // namespace tonvik::codegen
