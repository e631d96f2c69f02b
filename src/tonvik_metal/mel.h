#pragma once
// The mel spectrogram encoder of _metal, shared by the mel and cepstra entries.
#include <string>

#include <pybind11/pybind11.h>

#include "cpu/pyutil.h"
#include "metal/mel/mel_tables.h"
#include "metal/runtime/device.h"
#include "metal/stft/plan.h"

namespace tonvik::metal {

// The filterbank as C-contiguous float64 (n_mels, n_fft/2 + 1); another rank
// or column count raises invalid_argument "<op>: filterbank ...".
struct Filterbank {
    cpu::carray<double> a;
    int n_mels;
    Filterbank(const pybind11::object& fb, int n_fft, const char* op = "mel");
};

// What Filterbank refuses about a numpy array's rank and columns, read from
// its shape before the float64 copy is made (another object is checked on
// its copy); with n_out not negative, also cepstra's n_out above its rows.
void check_given_filterbank(const pybind11::object& fb, int n_fft, const char* op, long long n_out = -1,
                            const char* n_out_op = nullptr);

// batch rows of samples (in_dtype 1 float, 0 half) to batch x frames x n_mels
// values of the input's type, frame-major: band sums of the magnitude (power
// 1) or power spectrum, in dB (10 log10(sum + eps)) for output "db". fb is
// the row-major float64 filterbank, n_mels x (n_fft/2 + 1). One fused kernel
// when a frame's transform and power row fit a threadgroup, else the staged
// STFT and a band reduction. Submitted with torch.
void mel_encode(BufView in, BufView out, long long batch, long long samples, const double* fb, int n_mels,
                const pybind11::object& window, int n_fft, int hop, bool center, double power,
                const std::string& output, double eps, bool torch, bool half_native, codegen::Dtype in_dtype);

// The gradient of the dB power mel plane of x (samples per row) with
// respect to x: gM frame-major (batch, frames, n_mels) at offset 0, gx
// batch x samples floats. The fused kernel when a frame's transform, bins
// and band coefficients fit a threadgroup, else mel_adjoint_core. Callers
// have checked the filterbank's columns.
void mel_adjoint_encode(BufView gM, BufView x, BufView gx, long long batch, long long samples, const double* fb,
                        int n_mels, const pybind11::object& window, int n_fft, int hop, bool center, double eps,
                        bool torch);

// The staged mel gradient: the complex spectrum through the staged STFT,
// band coefficients, packed bin rows, one batched FFT, then the frames'
// gradients gathered into gx (length samples per row). gM read with strides
// sb, sk, st.
void mel_adjoint_core(BufView gM, BufView x, BufView gx, long long batch, int n_mels, int frames, long long sb,
                      long long sk, long long st, const codegen::Spec& plan, long long length, bool center,
                      MTL::Buffer* window, const MelTables& tables, bool torch);

void mel_adjoint_resident(const pybind11::object& gM_cap, const pybind11::object& x_cap,
                          const pybind11::object& gx_cap, const pybind11::object& window, const pybind11::object& fb,
                          int n_fft, int hop, bool center, const std::string& output, double eps, double power,
                          long long length);

}  // namespace tonvik::metal
