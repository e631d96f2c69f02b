/*
 * Declares the C-ABI handlers that XLA's FFI calls, one per custom-call target, grouped by the
 * source file that defines them. Each takes the raw call frame and returns an XLA_FFI_Error
 * pointer. In stft_targets.cpp each handler is a one-line forward to entry<> over a Bind() chain,
 * which decodes the frame's buffers and attributes in declared order before the typed handler
 * runs.
 */
#pragma once
// The entry points XLA calls, one per target; module.cpp lists them in the
// order of the target table.
#include "xla/ffi/api/c_api.h"

namespace tonvik::xla {

// stft_targets.cpp
XLA_FFI_Error* stft_entry(XLA_FFI_CallFrame* frame);
// The gradient of the complex STFT form: takes complex gX and the window, and returns a real
// signal of the length the call names.
XLA_FFI_Error* stft_adjoint_entry(XLA_FFI_CallFrame* frame);
// The gradient of the magnitude, power and dB forms, which needs the forward input x besides gS.
// It refuses the complex form and points callers to stft_adjoint instead.
XLA_FFI_Error* stft_adjoint_mode_entry(XLA_FFI_CallFrame* frame);

// istft_targets.cpp
XLA_FFI_Error* istft_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* istft_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* griffinlim_entry(XLA_FFI_CallFrame* frame);

// mel_targets.cpp
XLA_FFI_Error* mel_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* mel_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* cepstra_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* cepstra_adjoint_entry(XLA_FFI_CallFrame* frame);

// fft_targets.cpp
XLA_FFI_Error* fft_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* rfft_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* irfft_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* conv_direct_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* conv_fft_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* conv_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* lfilter_entry(XLA_FFI_CallFrame* frame);

// cqt_targets.cpp
XLA_FFI_Error* cqt_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* cqt_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* icqt_direct_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* icqt_cg_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* chroma_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* chroma_adjoint_entry(XLA_FFI_CallFrame* frame);

// feature_targets.cpp
XLA_FFI_Error* spectral_plane_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* spectral_plane_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* contrast_plane_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* contrast_plane_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* rms_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* rms_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* onset_strength_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* onset_strength_adjoint_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* tonnetz_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* tonnetz_adjoint_entry(XLA_FFI_CallFrame* frame);

// inverse_mel_targets.cpp
XLA_FFI_Error* inverse_mel_entry(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* inverse_mel_adjoint_entry(XLA_FFI_CallFrame* frame);

}  // namespace tonvik::xla
