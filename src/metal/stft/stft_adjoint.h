#pragma once
// The gradient of the STFT with respect to its signal: each frame's gradient
// bins through one forward transform of their conjugates (the real part of
// the one-sided inverse sum), times the window, overlap-added into the padded
// signal, the padding folded back onto the samples it mirrored. For the
// magnitude, power and dB forms the spectrum is recomputed from the signal
// and each bin's gradient scaled by its coefficient first.
#include <cstdint>
#include <functional>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/runtime/device.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

std::string emit_stft_adjoint(const Spec& s, const Backend& be);
std::string emit_stft_adjoint_crop(const Spec& s, const Backend& be);
std::string emit_adjoint_pack(int n, int tpf, Dtype dt, const Backend& be);
std::string emit_adjoint_wreal(int n, int tpf, Dtype dt, const Backend& be);
std::string emit_stft_adjoint_mode(const Spec& s, const Backend& be);
std::string emit_adjoint_chain(int n, int tpf, Dtype dt, const Backend& be, OutMode mode, double eps);

void emit_frame_ids(Builder& b);
// What the fused adjoint kernels share after their own parameters: the
// length of the padded rows, the gradient's strides and the threadgroup
// array; then the frame ids and the transform buffer bufA at its start.
void fused_adjoint_start(Kernel& k, Builder& b, const Spec& s, const std::vector<int>& radices);
// graw += window x the real part of buffer, per-frame slots with det_ola.
void emit_adjoint_writeback(Builder& b, const Spec& s, const std::string& buffer, const char* index_name);
// The frame's one-sided spectrum into Xs (bufA is left free for reuse).
std::string emit_recompute_spectrum(Builder& b, const Spec& s, const std::vector<int>& radices, int threads);
// The bins of a fused adjoint through the output form: for j < NB, X =
// Xs[j] and coeff(j) declares c; bufA[j] = conj(c X), 0 from NB to n_fft;
// then the forward transform of bufA and the write-back.
void emit_scaled_bins_to_frame(Builder& b, const Spec& s, const std::vector<int>& radices, int tpf,
                               const std::function<void(const std::string&)>& coeff);
// A bin of a magnitude form whose |X| gives no direction (mag <= 1e-12, or
// NaN) is set to 0, so that it passes nothing where c X would be NaN, as in
// _cpu.
void emit_zero_without_direction(Builder& b, const std::string& X);
// pw and c of the complex value X and its upstream gradient g (X set to 0
// where the magnitude form has no direction).
void emit_mode_coeff(Builder& b, OutMode mode, const std::string& X, const std::string& g, const std::string& eps_text);

}  // namespace tonvik::codegen

namespace tonvik::metal {

std::string adj_key(const char* name, const codegen::Spec& s);
MTL::ComputePipelineState* adj_pipeline(const std::string& key, const codegen::Spec& s,
                                        std::string (*generator)(const codegen::Spec&, const codegen::Backend&),
                                        const char* entry);

// The record of an adjoint: every field at its default but the geometry,
// the window code and the deterministic flag.
codegen::Spec adjoint_spec(int n_fft, int hop, int pad, int frames, int win_code, codegen::OutMode mode, double eps);

// Threads per frame of the fused adjoint kernels.
inline int adjoint_tpf(int n_fft) { return n_fft < 32 ? 32 : n_fft > 256 ? 256 : n_fft; }

// Staged adjoint through a batched FFT over all frames: g read with strides
// sb, sk, st (complex64 for mode complex, else float32 with x the forward
// signal of length samples), gx written as (batch, length) floats.
void stft_adjoint_core(BufView g, BufView x, BufView gx, long long batch, int frames, long long sb, long long sk,
                       long long st, const codegen::Spec& s, bool center, long long length, codegen::OutMode mode,
                       double eps, MTL::Buffer* win, bool torch);

// The frame gradients of the staged adjoints, Re(Y) x window per frame
// into W (rows of n_fft floats), then the crop that gathers the frames'
// slots into gx; pipelines under the two keys.
void adjoint_rows_to_signal(MTL::Buffer* Y, MTL::Buffer* W, MTL::Buffer* win, BufView gx, long long batch,
                            int frames, const codegen::Spec& s, int pad, long long length, const std::string& wreal_key,
                            const std::string& crop_key, bool torch);

// One submission of a fused adjoint: the accumulation rows (zeroed unless
// det_ola), the kernel whose buffers bind sets (given the accumulation) over
// (frames, batch) threadgroups with tg_bytes, then the crop into gx.
void submit_fused_adjoint(const codegen::Spec& s, long long batch, int frames, long long length, BufView gx,
                          MTL::ComputePipelineState* kern, MTL::ComputePipelineState* crop, uint64_t tg_bytes,
                          bool torch, const std::function<void(MTL::ComputeCommandEncoder*, MTL::Buffer*)>& bind);

// The fused adjoint, complex (mode complex, x unused) or through the output
// form: kernel, then the fold of the padding into gx. tg_bytes is the
// kernel's threadgroup memory.
// g is read with strides sb, sk, st (batch, bin, frame); submitted with torch.
void stft_adjoint_fused(BufView g, BufView x, BufView gx, long long batch, int frames, long long sb, long long sk,
                        long long st, const codegen::Spec& s, long long length, MTL::Buffer* win, uint64_t tg_bytes,
                        bool torch);
// g laid out (batch, bins, frames); on the torch stream.
inline void stft_adjoint_fused(BufView g, BufView x, BufView gx, long long batch, int frames, const codegen::Spec& s,
                               long long length, MTL::Buffer* win, uint64_t tg_bytes) {
    const long long nb = s.n_fft / 2 + 1;
    stft_adjoint_fused(g, x, gx, batch, frames, nb * frames, frames, 1, s, length, win, tg_bytes, true);
}

}  // namespace tonvik::metal
