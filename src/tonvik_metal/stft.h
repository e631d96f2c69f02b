#pragma once
// The forward STFT encoders of _metal: from a signal buffer to a spectrum
// buffer through the fused kernel when one frame's transform fits a
// threadgroup, else through the staged frames-and-FFT path.
#include <pybind11/pybind11.h>

#include "metal/runtime/device.h"
#include "metal/stft/plan.h"
#include "metal/stft/stft_staged.h"

namespace tonvik::metal {

// Zeroes count floats of gx on the torch stream: a gradient that reaches no
// sample.
void zero_floats(BufView gx, uint64_t count);

// invalid_argument "<op>: hop must be positive", then
// "<op>: n_fft must be positive, got <n_fft>", as _cpu refuses them.
void check_stft_geometry(const char* op, int n_fft, int hop);
// invalid_argument "<op>: n_fft must be positive, got <n_fft>".
void check_n_fft(const char* op, int n_fft);
// runtime_error kFftTooLong where the frames' transform refuses n_fft: called
// by the STFT-family entries before they read the window or any array, whose
// tables and copies a refused size would waste.
void check_frame_fft(int n_fft);
// Whether check_frame_fft refuses n_fft: the fused signal entries decline it
// (return False) at the same point instead.
bool frame_fft_refused(int n_fft);
// The window as _cpu refuses it, named for op, before any cache sees it: a
// known name or a 1-D array, of n_fft samples when n_fft is at least 1.
// Returns it converted once, as a str or a new float64 array: reading that
// runs no Python code, so the resident entries convert it before they borrow
// a tensor and pass the result on.
pybind11::object checked_window(const char* op, const pybind11::object& window, int n_fft);

// batch rows of n samples (in_dtype 1 float, 0 half) to batch x frames x
// bins values of the mode's form in the input's precision, frame-major.
// half_native computes power-of-two lengths in half. Submitted with torch.
void stft_encode(BufView in, BufView out, const pybind11::object& window, long long batch, long long n, int n_fft,
                 int hop, int pad, int frames, codegen::OutMode mode, double eps, codegen::Dtype in_dtype, bool torch,
                 bool half_native);

// The float STFT between two buffers at offset 0 (reflect padding when center).
void stft_out_encode(MTL::Buffer* signal, MTL::Buffer* spectrum, int64_t batch, int64_t length,
                     const pybind11::object& window, int n_fft, int hop, bool center, codegen::OutMode mode,
                     bool torch);
// The same spectrum's rows handed to sink: a piece at a time on the staged
// route, all at once from the fused kernel.
void stft_rows_encode(MTL::Buffer* signal, int64_t batch, int64_t length, const pybind11::object& window, int n_fft,
                      int hop, bool center, codegen::OutMode mode, bool torch, const PieceSink& sink);

}  // namespace tonvik::metal
