#pragma once
// Chroma on the GPU: per frame, the CQT magnitudes summed into pitch classes
// by a class map and divided by the largest class sum (at least 1e-30); and
// the gradient back to the magnitudes with that peak held constant. One
// thread per (item, frame); the class count is compiled in.
#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"

namespace tonvik::codegen {

// The class sums acc[NCHROMA] of frame t of item batch and their peak.
void emit_chroma_classsum(Builder& b, const std::string& type);
// "tonvik_chroma"; out holds the output type's values.
std::string emit_chroma_fold(Dtype value, int n_chroma, Dtype out, const Backend& be);
// "tonvik_chradj": the magnitudes' gradient g[class] / peak.
std::string emit_chroma_adj(Dtype value, int n_chroma, const Backend& be);

}  // namespace tonvik::codegen
