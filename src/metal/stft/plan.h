#pragma once
// The plan of one fused STFT-family kernel (STFT, mel, features, CQT octaves,
// adjoints, iSTFT frames): sizes, thread layout, transform core and fused
// feature, decided on the host once per dispatch-cache miss.
#include <cstdint>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"

namespace tonvik::codegen {

// What a kernel stores for each bin: the complex value, |X|, |X|^2, or
// 10*log10(|X|^2 + eps).
enum class OutMode : int { complex = 0, magnitude = 1, power = 2, db = 3 };

// "magnitude", "power" and "db"; any other text is complex.
OutMode outmode_from(const std::string& text);

struct Spec {
    Dtype dtype{};
    int n_fft = 0;
    int hop = 0;
    int pad = 0;      // reflect padding on each side (PAD)
    int sig_len = 0;  // samples per signal row (SIG_LEN)
    int n_frames = 0;  // frames per row (NFRAMES)
    int ept = 8;       // elements per thread of the transform core
    int tpf = 32;      // threads per frame (TPF)
    int fpb = 1;       // frames per threadgroup (F)
    int n_mels = 0;
    int n_cep = 0;
    int feature = -1;  // -1 none, 0 centroid, 1 bandwidth, 2 flatness, 3 rolloff, 4 contrast
    int n_bands = 0;
    int band_work = 0;
    int power = 2;
    OutMode mode = OutMode::complex;
    double eps = 0.0;
    bool wide_tw = false;    // dtype 2: twiddles from a host table of n_fft/2 + n_fft/4 entries
    bool tw_device = false;  // that table is read in device memory, not copied to threadgroup memory
    int core = 0;            // 0 Cooley-Tukey, 1 warp, 2 mixed, 3 ept16, 4 four-step
    int n1 = 0;              // four-step factors of n_fft/2 (core 4 only)
    int n2 = 0;
    Dtype in_dtype{};
    Dtype out_dtype{};
    bool odd = false;  // mixed core over an odd n_fft: an n_fft-point transform per frame
    int win_code = 0;  // 0 table, 1 hann, 2 hamming, 3 blackman, 4 rectangular
    bool det_ola = false;
    int ist_threads = 0;
    int shp_shift = 4;  // bank padding of SHP; 0 none
    bool bank_pad = false;

    // Threadgroup bytes of the transform: twiddle table and frame data.
    int transform_shared_bytes() const;
    // Radix-2 stages grouped into the Cooley-Tukey passes of log2(ept) stages.
    std::vector<int> passes() const;
};

// The win_code of a parsed window kind (-1 for an array): hann, hamming and
// blackman are computed in the kernel; every other window reads the table.
inline int window_code(int kind) { return kind >= 0 && kind <= 2 ? kind + 1 : 0; }

// Bytes of one complex / real element of threadgroup memory for a Dtype.
inline int complex_bytes(Dtype dt) { return dt == 0 ? 4 : dt == 1 ? 8 : 16; }
inline int real_bytes(Dtype dt) { return dt == 0 ? 2 : dt == 1 ? 4 : 8; }

// Scratch threadgroup elements of the cooperative Rader stage of an m-point
// transform (0 without a prime radix above 13).
int rader_extra(int m);

// Lengths the power-of-two kernels take: one point has no pair to load, so
// n_fft = 1 goes to the odd mixed-radix kernel.
inline bool pow2_kernel(int n_fft) { return n_fft > 1 && (n_fft & (n_fft - 1)) == 0; }

// Power-of-two n_fft. Requests <= 0 are automatic; core_pref 0 automatic,
// 1 Cooley-Tukey, 2 warp when eligible (never ept16), 3 ept16 when it fits;
// budget <= 0 means 98,304 bytes.
Spec plan(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, int ept_req, int fpb_req,
          OutMode mode, double eps, int tpf_req, int core_pref, Dtype out_dtype, int budget);

// Any other n_fft: the mixed core, or core 4 when the transform does not fit
// budget (budget <= 0: no memory test).
Spec plan_mixed(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, OutMode mode, double eps,
                Dtype out_dtype, int budget, int tpf_req);

// n1 (low 32 bits) and n2 = n / n1 (high 32 bits) of a four-step split whose
// factors both fit budget; 0 when n fits whole or no split fits.
uint64_t four_step_split(int n, Dtype dtype, int budget);

}  // namespace tonvik::codegen

namespace tonvik {

// Frames of a row of sig_len samples, reflect-padded by n_fft / 2 on each
// side with center; op names the operation in the error texts. More frames
// than an int holds are refused: "<op>: <frames> frames exceed the limit of
// 2147483647".
int stft_frames_checked(long long sig_len, int n_fft, int hop, bool center, const char* op);

// A frame count as the kernels' int, refused with the text above past it.
int frames_checked(long long frames, const char* op);

}  // namespace tonvik

namespace tonvik::metal {

// Whether an n-point complex transform cannot run inside one threadgroup of
// the process's device.
bool needs_staging(int n);

// Whether the STFT family's transform of its frames refuses this n_fft on a
// device of tg_bytes of threadgroup memory (kFftTooLong), forward and inverse.
bool frame_fft_refuses(int n_fft, int tg_bytes);

// Threadgroup memory lengths are whole multiples of 16 bytes.
inline uint64_t round16(uint64_t bytes) { return (bytes + 15) / 16 * 16; }

// Threadgroup bytes of a fused adjoint's transform: n_fft complex values and
// the Rader scratch.
inline uint64_t adjoint_transform_bytes(int n_fft) {
    return round16((uint64_t(n_fft) + uint64_t(codegen::rader_extra(n_fft))) * 8);
}

}  // namespace tonvik::metal
