#pragma once
// Kernel sources of the mel family: the band reduction over spectrum rows
// ("tonvik_melred"), decibels with their inverse and gradient ("tonvik_db",
// "tonvik_db_inv", "tonvik_db_adj") and the dense row product of the inverse
// mel scale ("tonvik_pmatmul").
#include <sstream>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

// The fused "tonvik_mel" kernel: frames, window, transform, a magnitude or
// power row per frame and the sparse band sums, all in one threadgroup.
// emit_mel for power-of-two n_fft, emit_mixed_mel (one frame per
// threadgroup) for the others.
std::string emit_mel(const Spec& s, const Backend& be);
std::string emit_mixed_mel(const Spec& s, const Backend& be);
void mixed_mel_prologue(std::ostringstream& os, const Spec& s, const Backend& be);
// y, mel, tw, win, fb_lo, fb_off, fb_w, NFRAMES, SIG_LEN (the fused cepstra
// add the DCT table D).
void mel_kernel_args(Kernel& k, const std::string& win_type, const std::string& in_type, const std::string& out_type);
// dest = |X| (power 1) or |X|^2 of one bin.
void emit_mel_power(Builder& b, const Spec& s, const std::string& dest, const std::string& re, const std::string& im);
// The band loop over the power row src: bands spread over the frame's TPF
// threads, each summing its run in increasing bin order; stored into the
// output row, or into the threadgroup row dest when one is named.
void emit_mel_reduce(Builder& b, const Spec& s, const std::string& src, const std::string& row,
                     const std::string& dest = "");
// The fused cepstra's DCT: NCEP coefficients of the band row (D's rows of
// NMELS) into the output row.
void emit_cepstra_dct(Builder& b, const Spec& s, const std::string& bands, const std::string& row);

// One thread per band, one threadgroup row per spectrum row of n_bins values
// of T; rows from row0. Writes the band sum, or 10 log10(sum + eps) when db.
std::string emit_mel_reduce(int n_bins, int n_mels, int threads, Dtype dt, const Backend& be, bool db, double eps,
                            Dtype out_dtype);

std::string emit_db_fwd(Dtype dt, const Backend& be);
std::string emit_db_inv(Dtype dt, const Backend& be);
std::string emit_db_adj(Dtype dt, const Backend& be);

// out[f][k] of rows of nin values times the table (nout rows of nin): mode 0
// plain, 1 negatives to 0, 2 aux where the product is 0 or more (not NaN),
// else 0.
std::string emit_plane_matmul(int nin, int nout, Dtype dt, int mode, const Backend& be);

}  // namespace tonvik::codegen
