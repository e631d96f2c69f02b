#pragma once
// The radix sequence of the GPU FFT for a length: also what the CPU backend's
// route report shows as the GPU's view of a length.
#include <vector>

namespace tonvik::codegen {

// Radices tried in order when n is not a power of two.
const std::vector<int>& radix_set(bool with25);

// k = log2 of a power of two split into ceil(k / max_log) passes whose
// exponents differ by at most one, larger ones first.
std::vector<int> pow2_schedule(int k, int max_log);

// Radices of n in execution order; `rest` receives the cofactor that no radix
// divides (appended last when it is not 1). n = 1 gives an empty list.
std::vector<int> factorize(int n, int& rest, bool with25);

}  // namespace tonvik::codegen
