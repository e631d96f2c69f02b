#pragma once
// The radix sequence of the GPU FFT for a length: also what the CPU backend's
// route report shows as the GPU's view of a length.
#include <cstdint>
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

// Prime factors of n in the order the register DFT applies them: all 7s, 5s,
// 3s and 2s, then the primes from 11 up; `rest` receives what trial division
// leaves (1, or the last prime, appended). n <= 0 gives an empty list and
// rest = n.
std::vector<int> factorize_primes(int n, int& rest);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// Threadgroup bytes of a k-point complex row stored with one spare slot
// after every 16 elements, plus one element.
int64_t split_bytes(int64_t k);

// The split n = n1 * n2 of the two-pass FFT: n1 (low 32 bits) the largest
// divisor not above sqrt(n) such that both factors are 13-smooth and fit
// tg_bytes of threadgroup memory, n2 = n / n1 (high 32 bits); 0 when none.
uint64_t factor_split(int n, int tg_bytes);

}  // namespace tonvik::metal
