#pragma once
// The STFT through device memory, for transforms that do not fit one
// threadgroup: windowed frames written out ("tonvik_frames"), a batched GPU
// FFT over them, then the spectrum in the output form ("tonvik_smode" for odd
// lengths, "tonvik_rsplit" for even ones), a piece of frames at a time. Also the command that
// encodes one fused "tonvik_stft" dispatch.
#include <cstdint>
#include <functional>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

// Frame t of row batch, windowed, at frames + (batch * NFRAMES + t) * n_fft:
// n_fft complex values with zero imaginary parts, or n_fft reals.
std::string emit_stft_frames(int n_fft, int hop, int pad, int tpf, Dtype dtype, const Backend& be, Dtype in_dtype,
                             bool complex_out);
// Bins 0 .. n_fft/2 of rows of full n_fft-point spectra (row_stride apart;
// below 1: n_fft/2 + 1) in the output form.
std::string emit_spectrum_mode(int n_fft, int tpf, Dtype dtype, const Backend& be, OutMode mode, Dtype out_dtype,
                               double eps, int row_stride);

// 16 lower-case hex digits of eps's bits.
std::string eps_hex(double eps);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// Work buffers of the staged route are sized for pieces of rows of about
// this many bytes (one row at least), not for the whole spectrum.
constexpr uint64_t kStagedPieceBytes = uint64_t(32) << 20;

// Rows r0 .. r0 + count of the spectrum (frame-major batch x frames rows),
// at rows.
using PieceSink = std::function<void(BufView rows, int64_t r0, int64_t count)>;

// batch rows of n samples (precision in_dtype) to batch x frames x bins
// values of the Spec's output form in in_dtype's precision, or out_dtype's
// when given, a piece of rows at a time. stft_core takes any n_fft through a
// complex FFT of each frame; stft_staged_route an even one whose half splits
// under budget through the factored real FFT, any other as stft_core.
void stft_core(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
               const codegen::Spec& spec, codegen::Dtype in_dtype, bool torch, codegen::Dtype out_dtype = codegen::Dtype{-1});
void stft_staged_route(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
                       const codegen::Spec& spec, codegen::Dtype in_dtype, bool torch, int budget,
                       codegen::Dtype out_dtype = codegen::Dtype{-1});
// stft_staged_route's rows handed to sink a piece at a time, never whole:
// what the reductions of a spectrum read.
void stft_staged_pieces(BufView in, MTL::Buffer* win, long long batch, long long n, int frames,
                        const codegen::Spec& spec, codegen::Dtype in_dtype, bool torch, int budget,
                        codegen::Dtype out_dtype, const PieceSink& sink);

// One fused "tonvik_stft" dispatch: signal, spectrum, twiddles and window
// bound in the kernel's parameter order, (groups, batch) threadgroups.
struct StftCommand {
    MTL::ComputePipelineState* pipeline = nullptr;
    BufView in, out;
    MTL::Buffer* tw = nullptr;
    MTL::Buffer* win = nullptr;
    int32_t frames = 0;
    int32_t sig_len = 0;
    uint64_t groups = 0;
    uint64_t threads = 0;
    uint64_t batch = 0;
    uint64_t tg_bytes = 0;
    // The fused feature's fstep, pp, amin and roll, or null.
    const float* feature = nullptr;
    // The contrast band table (bt at 0, bq at bq_offset), or null.
    MTL::Buffer* bands = nullptr;
    uint64_t bq_offset = 0;

    void operator()(MTL::CommandBuffer* cb) const;
};

// Threadgroups along x of a fused plan: groups of fpb frames.
uint64_t stft_groups(const codegen::Spec& s, int frames);

}  // namespace tonvik::metal
