#pragma once
// The STFT through device memory, for transforms that do not fit one
// threadgroup: windowed frames written out ("tonvik_frames"), a batched GPU
// FFT over all of them, then the spectrum in the output form ("tonvik_smode"
// for odd lengths, "tonvik_rsplit" for even ones). Also the command that
// encodes one fused "tonvik_stft" dispatch.
#include <cstdint>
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

// batch rows of n samples (precision in_dtype) to batch x frames x bins
// values of the Spec's output form in in_dtype's precision, or out_dtype's
// when given. stft_core takes any n_fft; stft_factor an even one whose half
// has a factor split.
void stft_core(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
               const codegen::Spec& spec, codegen::Dtype in_dtype, bool torch, codegen::Dtype out_dtype = codegen::Dtype{-1});
void stft_factor(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
                 const codegen::Spec& spec, codegen::Dtype in_dtype, bool torch, codegen::Dtype out_dtype = codegen::Dtype{-1});
// stft_factor when the plan is even and its half splits under budget, else stft_core.
void stft_staged_route(BufView in, BufView out, MTL::Buffer* win, long long batch, long long n, int frames,
                       const codegen::Spec& spec, codegen::Dtype in_dtype, bool torch, int budget,
                       codegen::Dtype out_dtype = codegen::Dtype{-1});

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

// Threadgroups along x of a fused plan: frame pairs for the odd mixed
// kernel, else groups of fpb frames.
uint64_t stft_groups(const codegen::Spec& s, int frames);

}  // namespace tonvik::metal
