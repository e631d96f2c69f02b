#pragma once
// Whole FFTs inside one threadgroup: Stockham stages that a group of T
// threads runs in place on a threadgroup array, a cooperative Rader stage for
// a prime radix above 13, the index prologue of one-element-per-thread row
// kernels, and the host tables a Dtype 2 kernel of these stages reads.
//
// The data array is addressed through the kernel's SHP macro; a Rader stage
// keeps its scratch right after the n data elements (through RSP), so a
// kernel with such a radix defines SHP as the identity and gives the array
// 2n + n/p elements.
#include <complex>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"

namespace tonvik::codegen {

// Whether the radix gets the cooperative Rader stage: a prime above 13.
bool prime_above_13(int r);

inline std::string stage_limit(int limit) { return std::to_string(limit); }
inline std::string stage_limit(const char* limit) { return limit; }

// int name = <block x> * TPF + <thread in block>; a return past the limit
// (a number or a macro name; inclusive: past it, else at it); I64 row =
// [row0 +] <block y>.
template <class Limit>
void emit_stage_ids(Builder& b, const char* name, Limit limit, bool row0, bool inclusive) {
    b.f("int $ = $ * TPF + $;", name, b.be->block_x(), b.be->tid_in_block());
    b.f(inclusive ? "if ($ > $) return;" : "if ($ >= $) return;", name, stage_limit(limit));
    b.f(row0 ? "I64 row = row0 + $;" : "I64 row = $;", b.be->block_y());
}

// The forward n-point FFT of buf[SHP(0 .. n-1)] in place, natural order out,
// one stage per radix (a prime above 13 must come last and needs T >= n/p).
// The kernel writes a barrier after filling buf; the result is readable after
// the last stage's trailing barrier. Returns buf.
std::string emit_stockham_passes(Builder& b, std::string buf, int n, const std::vector<int>& radices, int T,
                                 bool inverse);

// One radix-r Stockham stage after stages whose radices multiply to Ls.
void emit_inplace_stage(Builder& b, const std::string& buf, int n, int r, int Ls, int T, const std::string& label,
                        bool inverse);

// The stage of the prime p > 13 (last, Ls = n/p) as B = n/p cyclic
// convolutions of length p - 1 done by two batched FFTs in the scratch.
void emit_coop_rader(Builder& b, const std::string& buf, int n, int p, int Ls, int T);

// The values of the table register_f64_luts describes for (n, radices), each
// computed in double and rounded to float: the n twiddles exp(-2*pi*i*k/n),
// then, for the first prime p > 13 of the radices, p - 1 twiddles of span
// p - 1, the p - 1 values of host_bhat and the pairs (L[j+1], q[j]) of the
// Rader index maps.
std::vector<std::complex<float>> f64_lut_values(int n, const std::vector<int>& radices);

}  // namespace tonvik::codegen
