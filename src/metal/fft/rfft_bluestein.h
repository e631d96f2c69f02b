#pragma once
// Real FFTs of any length by Bluestein's chirp method: the chirp multiply on
// the way in (real rows, or the Hermitian extension of half spectra), two
// factored FFTs of the padded length M around the product with the chirp
// filter, and the chirp multiply and scale on the way out.
#include <cstdint>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

// mode 1: float rows in, mode 2: n/2+1 bins in (extended to n). Float only.
std::string emit_bluestein_gpre(int n, int M, Dtype dt, int mode, const Backend& be, Dtype io);
std::string emit_bluestein_gmul(int M, Dtype dt, const Backend& be);
// mode 1: n/2+1 bins out, mode 2: the n real parts out; both times scale.
std::string emit_bluestein_gpost(int n, int M, Dtype dt, int mode, const Backend& be, Dtype io);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// Encodes and submits (submit's torch flag) the real FFT, or its inverse, of
// rows of length n >= 1; views may have byte offsets. False, with nothing
// encoded, when no padded length splits under the device's threadgroup limit.
// Zero rows submit nothing.
bool rfft_bluestein_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch);

}  // namespace tonvik::metal
