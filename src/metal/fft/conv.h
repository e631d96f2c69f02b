#pragma once
// Batched convolution of rows on the GPU: through the real or complex FFT
// (circular of length nf), directly in the time domain, and the circular
// cross-correlation that serves as the FFT forms' adjoint. The kernel row of
// signal row r is row r when both have as many rows, else row 0 (FFT forms);
// row 0 when there is one, else row r (direct form).
#include <cstdint>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

// "tonvik_convdir": y[r][i] = sum_j a[r][i + start - j] * b[r or 0][j] over
// the j that keep both reads inside their rows.
std::string emit_conv_direct(Dtype compute, Dtype storage, const Backend& be);
// "tonvik_convrowsum": y[j] = sum over rows of x[r][j], rows ascending.
std::string emit_conv_rowsum(Dtype compute, Dtype storage, bool complex, const Backend& be);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// rows_a windows y[r][i] = c_r[start + i] of the nf-point circular
// convolutions. The entries check the limits of the rows and the window. Any
// nf: lengths whose transforms (nf/2 for real rows) do not split under the
// threadgroup limit, and odd real ones, go through the FFT entries' own
// whole-length transforms (the chirp where nf does not split), one submission
// each; the length is checked before anything is allocated.
void conv_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a, int64_t len_b,
                 int64_t nf, int64_t start, int64_t outlen, bool complex, bool torch);
void conv_fft_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a, int64_t len_b,
                     int64_t nf, int64_t start, int64_t outlen, bool torch);
void conv_cplx_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a, int64_t len_b,
                      int64_t nf, int64_t start, int64_t outlen, bool torch);

// Any start and outlen; samples outside the full convolution are 0. half:
// float16 storage, float32 sums.
void conv_direct_encode(BufView a, BufView b, BufView y, int64_t rows_a, int64_t rows_b, int64_t len_a,
                        int64_t len_b, int64_t start, int64_t outlen, bool half, bool torch);

// out = the window [sl_start, sl_start + sl_len) of each gy row (placed at
// off) correlated with its w row, or the sum of those windows over the rows.
void conv_adjoint_encode(BufView gy, BufView w, BufView out, int64_t rows_gy, int64_t rows_w, int64_t len_gy,
                         int64_t len_w, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows,
                         bool complex, bool torch);

}  // namespace tonvik::metal
