#pragma once
// The mel spectrogram encoder of _metal, shared by the mel and cepstra entries.
#include <string>

#include <pybind11/pybind11.h>

#include "metal/runtime/device.h"
#include "metal/stft/plan.h"

namespace tonvik::metal {

// batch rows of samples (in_dtype 1 float, 0 half) to batch x frames x n_mels
// values of the input's type, frame-major: band sums of the magnitude (power
// 1) or power spectrum, in dB (10 log10(sum + eps)) for output "db". fb is
// the row-major float64 filterbank, n_mels x (n_fft/2 + 1). One fused kernel
// when a frame's transform and power row fit a threadgroup, else the staged
// STFT and a band reduction. Submitted with torch.
void mel_encode(BufView in, BufView out, long long batch, long long samples, const double* fb, int n_mels,
                const pybind11::object& window, int n_fft, int hop, bool center, double power,
                const std::string& output, double eps, bool torch, bool half_native, codegen::Dtype in_dtype);

}  // namespace tonvik::metal
