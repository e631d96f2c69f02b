#pragma once
// The real and inverse-real FFT of any length, choosing its strategy by the
// length: odd lengths try the register kernels, then the threadgroup-shared
// kernels; even lengths take the half-length rows when n/2 splits and both
// views start at offset 0; Bluestein after those, and a complex FFT of
// widened (or Hermitian-extended) rows when Bluestein has no padded length.
#include <cstdint>

#include "metal/runtime/device.h"

namespace tonvik::metal {

// rows x n float32 at in to rows x (n/2+1) complex64 at out; n >= 1. Returns
// when the last submission has returned.
void rfft_encode(BufView in, BufView out, int64_t rows, int n, bool torch);
// rows x (n/2+1) complex64 at in to rows x n float32 at out, scaled by 1/n.
void irfft_encode(BufView in, BufView out, int64_t rows, int n, bool torch);

// The half-length rows of an even n from buffer in to buffer out (whole
// buffers), with their two pool scratch buffers, in one submission.
void rfft_rows_submit(MTL::Buffer* in, MTL::Buffer* out, int64_t rows, int n, bool inverse, bool torch);

// The last step of both: through a complex FFT of n points on widened or
// extended rows. Exposed for the tests, which cannot make Bluestein decline
// for every length.
void rfft_fallback_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch);

}  // namespace tonvik::metal
