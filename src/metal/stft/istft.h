#pragma once
// The inverse STFT on the GPU: every frame's inverse real FFT times the
// synthesis window, overlap-added and divided by the squared-window envelope;
// its adjoint with respect to the spectrum; and Griffin-Lim phase
// reconstruction built from the inverse and the forward STFT.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/runtime/device.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

void istft_frame_prelude(std::ostream& os, const Spec& s, const Backend& be, int NB, int TPF);
std::string emit_istft_frames(const Spec& s, const Backend& be);
std::string emit_istft_frames_odd(const Spec& s, const Backend& be);
std::string emit_istft_normalize(const Spec& s, const Backend& be);
// The loop over the frames t0..t1 covering p: env += w(j)^2, then acc(b) in
// the loop body (j = p - t*HOP) when given.
void emit_env_sum(Builder& b, const Spec& s, const std::function<void(Builder&)>& acc);

std::string emit_istft_gather_full(int n, int TPF, Dtype dt, const Backend& be, Dtype spectrum);
std::string emit_win_extract(int n, int TPF, Dtype dt, const Backend& be);
std::string emit_win_scale(int n, int TPF, Dtype dt, const Backend& be);

std::string emit_istft_adjoint_pre(const Spec& s, const Backend& be);
std::string emit_istft_adjoint(const Spec& s, const Backend& be);
std::string emit_istft_adjoint_gather(int n, int TPF, Dtype dt, const Backend& be, bool complex_out);
std::string emit_istft_adjoint_store(int n, int TPF, Dtype dt, const Backend& be, int row_stride);

std::string emit_gl_mul(Dtype dt, const Backend& be);
std::string emit_gl_step(Dtype dt, const Backend& be);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// The overlap-add lengths of frames frames: out_len, the padding and the
// output length L (length >= 0 asks for it, cut to out_len - pad; below 0 the
// natural length).
struct IstftLengths {
    int64_t out_len = 0;
    int pad = 0;
    int64_t L = 0;
};
IstftLengths istft_lengths(int64_t frames, int n_fft, int hop, bool center, int64_t length);

void istft_core(BufView in, BufView out, MTL::Buffer* win, int64_t batch, int frames, int64_t sb, int64_t sk,
                int64_t st, const codegen::Spec& s, bool center, int64_t L, codegen::Dtype precision, bool torch);
void istft_factor(BufView in, BufView out, MTL::Buffer* win, int64_t batch, int frames, int64_t sb, int64_t sk,
                  int64_t st, const codegen::Spec& s, bool center, int64_t L, codegen::Dtype precision, bool torch);

// The staged gradient of the inverse STFT (a batched n_fft-point FFT).
void istft_adjoint_core(BufView gy, BufView gZ, int64_t batch, int64_t L, int n_fft, int hop, bool center, int nf,
                        const codegen::Spec& s, MTL::Buffer* win, bool torch);

namespace istft_detail {

inline MTL::ComputeCommandEncoder* start(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    return enc;
}

template <class T>
void bytes_at(MTL::ComputeCommandEncoder* enc, const T& v, int slot) {
    enc->setBytes(&v, sizeof v, slot);
}

void fill_zero(MTL::CommandBuffer* cb, BufView b, uint64_t bytes);
// The two one-thread-per-position kernels of the envelope (normalize, the
// gradient's pre step): buffers src, dst, win; L, pad, frames, out_len.
void encode_envelope(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView src, BufView dst,
                     MTL::Buffer* win, int64_t batch, int64_t threads, int64_t L, int pad, int frames,
                     int64_t out_len);
// "istft_normalize" over the frames buffer yraw into out: one thread per sample.
void encode_normalize(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, MTL::Buffer* yraw, BufView out,
                      MTL::Buffer* win, int64_t batch, int64_t L, int pad, int frames, int64_t out_len);
// "istft_adjoint_pre": gy / env into the padded rows g.
void encode_adjoint_pre(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, BufView gy, MTL::Buffer* g,
                        MTL::Buffer* win, int64_t batch, int64_t L, int pad, int nf, int64_t out_len);
// The adjoint's plan record; it never reads the deterministic flag.
codegen::Spec iadj_spec(int n_fft, int hop, int pad, int nf, int win_code);

}  // namespace istft_detail

}  // namespace tonvik::metal
