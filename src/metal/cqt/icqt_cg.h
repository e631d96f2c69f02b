#pragma once
// The small per-row vector kernels of the conjugate-gradient inverse CQT:
// every batch row is its own system, its scalars (dot products, step sizes)
// kept in device buffers so that the host never waits between steps. No
// Python here; the solve itself is encoded by tonvik_metal/icqt.cpp.
#include <cstdint>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::metal {

// out[b] = sum_i u[b n + i] v[b n + i] for batch rows of n floats, a fixed
// summation order (strided partial sums, then a pairwise tree).
void vec_dot_encode(MTL::CommandBuffer* cb, MTL::Buffer* u, MTL::Buffer* v, MTL::Buffer* out, long long batch,
                    long long n);
// y[b n + i] = a[b] x[b n + i] + c[b] y[b n + i], y at its view; the pair
// buffer holds a[0 .. batch) then c[0 .. batch).
void vec_axpby_encode(MTL::CommandBuffer* cb, MTL::Buffer* x, BufView y, MTL::Buffer* pair, long long batch,
                      long long n);
// Per row alpha = rs / max(pap, 1e-30): ab_y = (alpha, 1), ab_r = (-alpha, 1).
void cg_alpha_encode(MTL::CommandBuffer* cb, MTL::Buffer* rs, MTL::Buffer* pap, MTL::Buffer* ab_y,
                     MTL::Buffer* ab_r, int batch);
// Per row beta = rs_new / max(rs, 1e-30): ab_p = (1, beta), then rs = rs_new.
void cg_beta_encode(MTL::CommandBuffer* cb, MTL::Buffer* rs_new, MTL::Buffer* rs, MTL::Buffer* ab_p, int batch);

}  // namespace tonvik::metal

namespace tonvik::codegen {

std::string emit_vec_dot(Dtype dt, const Backend& be);    // "tonvik_vdot"
std::string emit_vec_axpby(Dtype dt, const Backend& be);  // "tonvik_vaxpby"
std::string emit_cg_alpha(Dtype dt, const Backend& be);   // "tonvik_cgalpha"
std::string emit_cg_beta(Dtype dt, const Backend& be);    // "tonvik_cgbeta"

}  // namespace tonvik::codegen
