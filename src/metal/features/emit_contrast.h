#pragma once
// Kernels of the spectral contrast over a magnitude plane (one 256-thread
// group per row and band) and of its gradient: an exact bitonic sort in
// threadgroup memory, or a two-level histogram search for bands too wide to
// sort. The sort and the band means are shared with the fused STFT tail.
#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"

namespace tonvik::codegen {

// The widest band each sort kernel takes (its P floats, or P floats and P
// indices, within 30 KiB); a wider band goes to the histogram kernel, which
// leaves the sorted bands alone, so each band takes its route by its width.
constexpr int kContrastSortBins = 4096;
constexpr int kContrastAdjointSortBins = 2048;

// Ascending bitonic sort of vals[0 .. pad) by threads striding threads
// (an expression), each line prefixed by indent. With idx, equal values are
// ordered by their position idx[i], lower first, and idx moves with vals.
void emit_bitonic_sort(Builder& b, const std::string& T, const std::string& threads, const std::string& indent,
                       bool idx);

// pv and vv: the means of the last q and the first q of the sorted vals[0 .. nin).
void emit_band_means(Builder& b, const std::string& T, const std::string& indent);

// "tonvik_contrast": M (io), out (io), bt, bq, n, nbands, amin, linear.
std::string emit_contrast(Dtype arithmetic, Dtype io, const Backend& be);
// "tonvik_contrastg": the same parameters, 9344 bytes of threadgroup memory.
std::string emit_contrast_global(Dtype arithmetic, Dtype io, const Backend& be);
// "tonvik_contrast_adj": M, gy, gM, bt, bq, n, nbands, amin, linear.
std::string emit_contrast_adjoint(Dtype arithmetic, const Backend& be);
// "tonvik_contrastg_adj": the same parameters in the io type.
std::string emit_contrast_global_adj(Dtype arithmetic, Dtype io, const Backend& be);

}  // namespace tonvik::codegen
