#pragma once
// The small DFTs every in-kernel FFT ends its radix stages in: straight-line
// arithmetic over named complex values, every rotation a literal computed on
// the host in double, so a radix reads no table and touches no memory.
#include <cstdint>
#include <string>
#include <vector>

#include "metal/codegen/builder.h"

namespace tonvik {

// base^e mod p in 64-bit integers (p below 2^31).
int64_t pow_mod(int64_t base, int64_t e, int64_t p);
// The smallest primitive root modulo the prime p (2 when p - 1 <= 1).
int prim_root(int p);
// re, im := the unscaled forward (p - 1)-point DFT of b_q = exp(-2*pi*i *
// (g^-q mod p) / p): the fixed operand of Rader's cyclic convolution.
void host_bhat(int p, int g, std::vector<double>& re, std::vector<double>& im);

}  // namespace tonvik

namespace tonvik::codegen {

// y_k = sum_j x_j w^(j k), w = exp(-+2*pi*i / r); outputs in natural order.
// The inverse is unscaled except where it goes through emit_reg_fft.
std::vector<std::string> emit_radix_dft(Builder& b, const std::vector<std::string>& x, int r, bool inverse);
// Self-sorting register DFT over the prime factors of n; the inverse includes 1/n.
std::vector<std::string> emit_reg_fft(Builder& b, std::vector<std::string> x, int n, bool inverse);
// Odd prime p by pair sums and differences (cosine and sine halves).
std::vector<std::string> emit_prime_symmetric(Builder& b, const std::vector<std::string>& x, int p, bool inverse);
// Forward DFT of a prime p > 13 by Rader's algorithm: two (p - 1)-point
// register transforms around p - 1 constant products.
std::vector<std::string> emit_rader(Builder& b, const std::vector<std::string>& x, int p);

}  // namespace tonvik::codegen
