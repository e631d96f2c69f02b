#pragma once
// Batched complex FFT of a length n = n1 * n2 whose factors each fit one
// threadgroup: two kernels, each doing its transforms as in-place Stockham
// stages in threadgroup memory, with a transposed scratch row between them.
#include <cstdint>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

// The source of one pass of "tonvik_fft" (pass false: n1 transforms of
// length n2 and the twiddles between the passes; true: n2 transforms of
// length n1, in natural output order, scaled by 1/n when inverse). b rows per
// threadgroup, threads per threadgroup.
std::string emit_fft_factor(int n, int n1, int n2, bool pass, int b, int threads, Dtype dt, const Backend& be,
                            bool inverse, Dtype io);

// In-place forward FFTs of B interleaved sequences of length L in the
// threadgroup array buf (element k of sequence s at RSP(k * B + s)), for a
// group of T threads whose local index is "tid".
void emit_batched_stockham(Builder& b, const std::string& buf, int B, int L, int T);

// values[m] *= w^m for m = 1 .. r-1, w = exp(-2*pi*i * idx / span), conjugated
// when inverse.
void emit_pass_twiddles(Builder& b, std::vector<std::string>& values, const std::string& idx, int span, int r,
                        bool inverse);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// The launch geometry of both passes for a length and a threadgroup memory
// limit: split, rows per group, threads per group, threadgroup bytes.
struct FactorPlan {
    int n1 = 0, n2 = 0;
    int b1 = 1, t1 = 128, b2 = 1, t2 = 128;
    uint64_t tg1 = 0, tg2 = 0;
};
// False when n has no split under the limit.
bool factor_plan(int n, int tg_limit, FactorPlan& plan);

// Encodes rows complex FFTs of length n from in to out (the same view
// allowed) through scratch (rows * n * 8 bytes from offset 0, distinct from
// both); does not commit. runtime_error "metal fft: n exceeds the threadgroup
// limit", before anything is encoded, when n has no split.
void fft_factor_encode(MTL::CommandBuffer* cb, BufView in, BufView out, MTL::Buffer* scratch, int64_t rows, int n,
                       bool inverse);

}  // namespace tonvik::metal
