#pragma once
// The fused STFT kernel "tonvik_stft" and its pieces: reflect-padded,
// windowed frames go through a half-length complex FFT in threadgroup memory
// (Cooley-Tukey passes, a warp-register core, an ept16 Stockham core, or the
// mixed-radix kernel for other lengths) and are split into real-spectrum
// bins. The mel, feature and CQT kernels assemble the same pieces.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

// The whole source; core 2 goes to emit_mixed_stft, core 4 is refused.
std::string emit_stft(const Spec& s, const Backend& be);

// Complex values of one frame's work area of a power-of-two plan (with bank
// padding), and of the wide twiddles kept in threadgroup memory before the
// areas (TWN).
int frame_area(const Spec& s);
int tg_twiddles(const Spec& s);

// Headers, complex helpers, brev and the reflect map.
std::string emit_prelude(const Spec& s, const Backend& be);
std::string emit_refl_macro(int pad);
std::string shp_pow2_def(int shift);
// f_local, tid, frame and batch of a threadgroup of F frames of TPF threads.
void emit_fpb_frame_ids(Builder& b);
// twsh: the wide twiddle table, copied into threadgroup memory unless read in place.
void emit_lut_stage(Builder& b, const Spec& s);
// The window factor at frame position j (an expression).
std::string window_expr(const Spec& s, const Backend& be, const std::string& T, const std::string& j);
// "(T)" when the signal's element type is not the arithmetic's, else "".
std::string sample_cast(const Spec& s, const Backend& be);

// Cooley-Tukey core: bit-reversed load, then passes of radix-2 stages in registers.
void emit_load(Builder& b, const Spec& s);
void emit_pass_ct(Builder& b, const Spec& s, int first_stage, int stages);
// The plan's core over sh: warp, ept16, or the load and its Cooley-Tukey passes.
void emit_pow2_core(Builder& b, const Spec& s);

// Splits the half-length FFT in buf into bins 0 .. half-1 (store_bin(k, re,
// im)) and the Nyquist bin (store_nyq(re)); for an odd n_fft, buf holds the
// whole transform and gives bins 0 .. NB-1 (store_nyq is not called).
void emit_recombine_bins(Builder& b, const Spec& s, const std::string& buf,
                         const std::function<void(const std::string&, const std::string&, const std::string&)>& store_bin,
                         const std::function<void(const std::string&)>& store_nyq);
// The same with the plain frame-major stores in the Spec's output form.
void emit_recombine(Builder& b, const Spec& s, const std::string& buf);
// The fused feature of the Spec (0 to 3 a statistic per frame, 4 contrast
// per band and frame) from the magnitudes of the spectrum in buf.
void emit_spectral_recombine(Builder& b, const Spec& s, const std::string& buf);

// Warp core: half = E x 32 with one SIMD group of 32 lanes per frame.
void emit_core_warp(Builder& b, const Spec& s);
// Radix-2 DIT over count registers; names come back in natural order.
void emit_inner_fft(Builder& b, std::vector<std::string>& names, int count);
// Stockham core whose first radix stage reads the samples directly.
void emit_core_ept16(Builder& b, const Spec& s);

// Mixed-radix kernel for lengths that are not powers of two: one frame per
// threadgroup, an odd n_fft through an n_fft-point transform of its own.
std::string emit_mixed_stft(const Spec& s, const Backend& be);
void mixed_stft_prologue(std::ostringstream& os, const Spec& s, const Backend& be);
// The plan's mixed core (even or odd); returns the transform's buffer.
std::string emit_mixed_core(Builder& b, const Spec& s);
std::string emit_mixed_even_core(Builder& b, const Spec& s, int m, const std::vector<int>& radices);
std::string emit_mixed_odd_core(Builder& b, const Spec& s, int n, const std::vector<int>& radices);
void emit_mixed_load_even(Builder& b, const Spec& s, int m);
void emit_mixed_load_odd(Builder& b, const Spec& s, int n);

}  // namespace tonvik::codegen
