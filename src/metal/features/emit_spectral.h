#pragma once
// Kernels of the spectral statistics over a magnitude plane (one 256-thread
// group per row) and of their gradient with respect to the plane.
#include <functional>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"

namespace tonvik::codegen {

// 0 centroid, 1 bandwidth, 2 flatness, 3 rolloff; the plane kernels take
// every other code for the rolloff (forward) or the bandwidth (gradient).
using SpectralStat = int;

// "tonvik_spectral": M (io), out (io), n, fstep, pp, amin, roll.
std::string emit_spectral(SpectralStat stat, Dtype arithmetic, Dtype io, const Backend& be);

// The paired tree over red0 and red1 (256 partial sums each).
void emit_spectral_reduce2(Builder& b);

// Declares am and lm, the mean of a row's n floored powers and its log, from
// their sum `sum`; power(kk) is the expression of bin kk's unfloored power.
// A sum that overflowed to +inf is taken again, serially, with every power
// scaled by 2^-64, so that the flatness exp(mean log - lm) stays finite where
// the means are near the largest float. For one thread of a group.
void emit_flatness_mean(Builder& b, const std::string& sum, const std::string& n,
                        const std::function<std::string(const std::string&)>& power);

// "tonvik_spectral_adj": M, gy, gM, n, fstep, pp, amin.
std::string emit_spectral_adjoint(SpectralStat stat, Dtype arithmetic, const Backend& be);

}  // namespace tonvik::codegen
