#pragma once
// Element-wise kernels over batches of equal-length rows, the glue between
// GPU transforms: multiply by a row, crop, stage into a longer row (reversed
// and conjugated on request), widen real rows, extend half spectra and take
// real parts. Rows lie back to back; sizes are kernel arguments, so one
// pipeline per variant serves every length. Nothing is validated: callers
// pass consistent sizes.
#include <cstdint>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

std::string emit_conv_mul(Dtype dt, const Backend& be);
std::string emit_conv_slice_cplx(Dtype dt, const Backend& be);
// The destination holds the source's scalar type, or half when dst is half.
std::string emit_conv_slice(Dtype src, Dtype dst, const Backend& be);
std::string emit_conv_stage(Dtype dst, Dtype src, bool complex, bool reverse, bool conjugate, const Backend& be);

std::string emit_fft_widen(Dtype dt, const Backend& be);
std::string emit_fft_hermitian(Dtype dt, const Backend& be);
std::string emit_fft_take_real(Dtype dt, const Backend& be);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// One dispatch of 256-thread groups, (count + 255) / 256 along x and one row
// per group along y; bind sets the arguments.
template <class Bind>
void dispatch_rows(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, int64_t count, int64_t rows, Bind bind) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    bind(enc);
    enc->dispatchThreadgroups(MTL::Size((count + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
    enc->endEncoding();
}

}  // namespace tonvik::metal

namespace tonvik::metal::conv_detail {

// z[r*nb + i] *= w[(bstride ? r : 0)*nb + i], in place.
void encode_mul(MTL::CommandBuffer* cb, MTL::Buffer* z, MTL::Buffer* w, int64_t rows, int64_t nb, bool bstride);

// y[r*outlen + j] = x[r*nf + start + j] on cplx or float elements.
void encode_slice(MTL::CommandBuffer* cb, MTL::Buffer* x, BufView y, int64_t rows, int64_t nf, int64_t start,
                  int64_t outlen, bool complex);

// The staging pipeline: out[r*nf + off + j] = x[r*len + j] (or x[r*len +
// len-1-j] reversed, conjugated when complex), other elements untouched. The
// caller binds x, out, len, nf, off and dispatches ((len+255)/256, rows) x 256.
MTL::ComputePipelineState* stage_pso(bool complex, bool reverse, bool conjugate);
// That dispatch: rows of len from x (at its offset) into out (from 0) at off;
// nothing for no rows or empty ones.
void encode_stage(MTL::CommandBuffer* cb, BufView x, MTL::Buffer* out, int64_t rows, int64_t len, int64_t nf,
                  int64_t off, bool complex, bool reverse, bool conjugate);

// rows x n floats to rows x n cplx with zero imaginary parts.
void encode_fft_widen(MTL::CommandBuffer* cb, BufView x, MTL::Buffer* y, int64_t rows, int n);
// rows x (n/2+1) bins to the rows x n spectrum of a real signal.
void encode_fft_hermitian(MTL::CommandBuffer* cb, BufView x, MTL::Buffer* y, int64_t rows, int n);
// The real parts of rows x n cplx.
void encode_fft_take_real(MTL::CommandBuffer* cb, MTL::Buffer* x, BufView y, int64_t rows, int n);

}  // namespace tonvik::metal::conv_detail
