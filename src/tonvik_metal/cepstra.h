#pragma once
// The cepstra encoders of _metal: coefficients straight from the signal
// through the fused mel kernel, or from a finished dB mel plane.
#include <pybind11/pybind11.h>

#include "metal/runtime/device.h"

namespace tonvik::metal {

// The whole computation in one "tonvik_mel" kernel (no floor): true when it
// was submitted, false when n_fft is no power of two or the plan does not
// fit a threadgroup (nothing encoded then). out receives batch x frames x
// n_out floats, frame-major.
bool cepstra_fused_pow2_encode(BufView in, BufView out, long long batch, long long samples, const double* fb,
                               int n_mels, int n_fft, int hop, bool center, int n_out, double lifter, double eps,
                               const pybind11::object& window, bool torch);

// Floor (top_db >= 0: at each item's peak minus top_db) and DCT of a dB mel
// plane of batch x frames rows of n_mels values.
void cepstra_encode(BufView mel, BufView out, long long batch, long long frames, int n_mels, int n_out,
                    double lifter, double top_db, bool mel_is_half, bool torch);

}  // namespace tonvik::metal
