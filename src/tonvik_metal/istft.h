#pragma once
// The inverse STFT encoders that take a window argument: the once-per-window
// NOLA test, the inverse, its gradient and Griffin-Lim.
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "metal/stft/istft.h"
#include "metal/stft/window.h"

namespace tonvik::metal {

// Passes when (window, n_fft, hop) passed before or the window's samples at
// n_fft pass check_nola now. The memo keeps its last 4096 passes until
// clear_table_cache. A named window's samples are made for the test and
// cached only once it passes: a refused call keeps no table of them.
void check_nola_once(const WinArg& w, int n_fft, int hop, const char* op = "istft");

// Whether the inverse transforms every frame at once through the staged
// kernels: its frames' transform (n_fft/2 points of an even n_fft, n_fft of
// an odd one) does not fit one threadgroup, or n_fft has a prime factor above
// 13. route_explain("istft", n_fft) reports it.
bool istft_needs_staging(int n_fft);

// Spectrum (item stride frames x bins, bin stride sk, frame stride st < 0:
// bins) to batch x L float signals; fused kernels when a frame's transform
// fits a threadgroup, else the staged paths.
void istft_encode(BufView in, BufView out, const pybind11::object& window, int64_t batch, int64_t frames, int n_fft,
                  int hop, bool center, int64_t length, bool torch, codegen::Dtype precision, int64_t sk, int64_t st);

// The gradient of the inverse STFT: gy (batch x L floats) to gZ (batch x nf x
// bins complex, frame-major). Fused when an n_fft-point transform fits.
void istft_adjoint_encode(BufView gy, BufView gZ, int64_t batch, int64_t L, const pybind11::object& window, int n_fft,
                          int hop, bool center, int nf, bool torch);

// Griffin-Lim from magnitudes S and phase factors ang (both batch x frames x
// bins, ang updated in place) to batch x L signals in out.
void griffinlim_encode(BufView S, BufView ang, BufView out, int64_t batch, int frames, int bins, int n_fft, int hop,
                       bool center, int n_iter, double momentum, int64_t length, const pybind11::object& window,
                       bool torch);

}  // namespace tonvik::metal
