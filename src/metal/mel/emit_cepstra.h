#pragma once
// Kernel sources of the cepstra over a finished dB mel plane (rows of NIN
// bands, one row per frame): the per-item peak, the floor and DCT, and for
// the gradient the peak with its element, the transposed DCT with the floor
// mask, and the routing of the floored elements' gradient to the peak.
#include <string>

#include "metal/codegen/backend.h"

namespace tonvik::codegen {

// "tonvik_cepmax": peak[item] of n values of the storage type.
std::string emit_cepstra_max(Dtype compute, Dtype storage, const Backend& be);
// "tonvik_cepstra": out[f][k] = sum over m of D[k][m] times the (floored) M[f][m].
std::string emit_cepstra(int n_mels, int n_out, Dtype compute, Dtype storage, bool floor, const Backend& be);

// "tonvik_cepmaxi": peak and its first index within each item's plane.
std::string emit_cepstra_maxidx(Dtype dt, const Backend& be);
// "tonvik_cepadj": gM = D^T gc, 0 where the floor held.
std::string emit_cepstra_adj(int n_mels, int n_out, Dtype dt, bool floor, const Backend& be);
// "tonvik_cepcsum": the floored elements' D^T gc summed onto the peak element.
std::string emit_cepstra_csum(int n_mels, int n_out, Dtype dt, const Backend& be);

}  // namespace tonvik::codegen
