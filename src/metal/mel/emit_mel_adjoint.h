#pragma once
// Kernel sources of the mel gradient with respect to the signal: each band's
// gradient becomes a coefficient (divided by the band sum in dB), spreads to
// the bins through the column form of the filterbank, scales the
// conjugated recomputed spectrum, and goes back to the frame's samples
// through one forward transform, as in the STFT adjoint.
#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

// The fused "mel_adjoint": one threadgroup per (frame, signal); the plan's
// n_fft, hop, pad, n_mels, power, mode, eps, win_code and det_ola.
std::string emit_mel_adjoint(const Spec& s, const Backend& be);
// "tonvik_meladjcoef": the band coefficients of rows of recomputed spectra.
std::string emit_mel_adjoint_coef(int n_mels, int nb, int threads, Dtype dt, const Backend& be, bool db, int power,
                                  double eps);
// "tonvik_meladjpack": the n_fft-point rows conj(c_k X_k) (zero above NB).
std::string emit_mel_adjoint_pack(int n_fft, int n_mels, int nb, int threads, Dtype dt, const Backend& be, int power);
// c of the bin from the spectrum value X and the bin's gradient gp:
// gp / |X| (0 at |X| <= 1e-12, with X set to 0 there and at NaN) for power
// 1, else 2 gp.
void emit_melpow_coeff(Builder& b, int power, const std::string& X, const std::string& gp);

}  // namespace tonvik::codegen
