/*
 * Picks, for each real or inverse-real FFT request, the encoder that does the work, and carries
 * out the two strategies defined here: the half-length row pass and the fallback through a full
 * complex FFT. rfft_any tries each candidate in turn, and any encoder that returns true has
 * finished the request. The fallback first widens real rows (or Hermitian-extends half spectra)
 * into one pool buffer. It then runs a complex FFT of n points into a second buffer, and finally
 * slices out the bins or takes the real parts.
 */
#include "metal/fft/rfft.h"

#include <stdexcept>

#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/rfft_bluestein.h"
#include "metal/fft/rfft_regs.h"
#include "metal/fft/rfft_rows.h"
#include "metal/fft/rfft_shared.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/submit.h"

namespace tonvik::metal {

namespace {

// limit is the device's threadgroup memory in bytes. The row path is taken only when the low 32
// bits of factor_split(n / 2, limit) are nonzero and neither view has a byte offset. Any other
// even n goes on to Bluestein.
void rfft_any(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch) {
    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    if (n % 2 != 0) {
        // Each odd-length encoder returns false when it declines. If both decline, control reaches
        // Bluestein.
        if (rfft_regs_encode(in, out, rows, n, inverse, torch)) return;
        if (rfft_shared_encode(in, out, rows, n, inverse, torch)) return;
    } else if ((factor_split(n / 2, limit) & 0xffffffffu) != 0 && in.offset == 0 && out.offset == 0) {
        // The row kernels bind whole buffers.
        rfft_rows_submit(in.buffer, out.buffer, rows, n, inverse, torch);
        return;
    }
    if (rfft_bluestein_encode(in, out, rows, n, inverse, torch)) return;
    rfft_fallback_encode(in, out, rows, n, inverse, torch);
}

}  // namespace

void rfft_encode(BufView in, BufView out, int64_t rows, int n, bool torch) { rfft_any(in, out, rows, n, false, torch); }

void irfft_encode(BufView in, BufView out, int64_t rows, int n, bool torch) { rfft_any(in, out, rows, n, true, torch); }

void rfft_rows_submit(MTL::Buffer* in, MTL::Buffer* out, int64_t rows, int n, bool inverse, bool torch) {
    PoolBuffers bufs;
    // half and scratch each hold rows × n/2 complex64 values at 8 bytes each. For example, rows 4
    // and n 1024 give 16384 bytes apiece.
    MTL::Buffer* half = bufs.take(uint64_t(rows) * (n / 2) * 8);
    MTL::Buffer* scratch = bufs.take(uint64_t(rows) * (n / 2) * 8);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        if (inverse)
            conv_detail::encode_irfft_rows(cb, in, out, half, scratch, rows, n);
        else
            conv_detail::encode_rfft_rows(cb, in, out, half, scratch, rows, n);
    });
}

void rfft_fallback_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch) {
    // With zero rows nothing is checked, taken or submitted.
    if (rows == 0) return;
    // Refused before its two buffers of n complex points a row are taken.
    if (fft_refuses(n, static_cast<int>(require_device()->maxThreadgroupMemoryLength())))
        throw std::runtime_error(kFftTooLong);
    PoolBuffers bufs;
    // A and B each hold rows × n complex64 values. A receives the widened or extended input and B
    // the transform.
    MTL::Buffer* A = bufs.take(uint64_t(rows) * n * 8);
    MTL::Buffer* B = bufs.take(uint64_t(rows) * n * 8);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        if (inverse)
            conv_detail::encode_fft_hermitian(cb, in, A, rows, n);
        else
            conv_detail::encode_fft_widen(cb, in, A, rows, n);
    });
    fft_encode(BufView{A, 0}, BufView{B, 0}, rows, n, inverse, torch);
    // The forward path keeps columns 0 .. n/2 of each n-point row, which is n/2 + 1 bins. The
    // inverse path keeps the real parts.
    submit(torch, [&](MTL::CommandBuffer* cb) {
        if (inverse)
            conv_detail::encode_fft_take_real(cb, B, out, rows, n);
        else
            conv_detail::encode_slice(cb, B, out, rows, n, 0, n / 2 + 1, true);
    });
}

}  // namespace tonvik::metal
