#pragma once
// The inverse STFT by weighted overlap-add, its adjoint and Griffin-Lim, with
// the pieces every inverse shares: the window plan (window and its squares,
// NOLA-tested once), and the compact overlap-add envelope. No Python here:
// _graph_ffi calls the same kernels on its own buffers.
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "cpu/window.h"

namespace tonvik {

// The window/hop pair must leave every output sample covered by some frame
// with weight: each hop phase's sum of squares must exceed 1e-11.
template <class T>
void check_nola(const std::vector<T>& window, int n_fft, int hop, const char* op = "istft");

}  // namespace tonvik

namespace tonvik::cpu {

template <class T>
struct OlaWindowPlan {
    std::shared_ptr<const std::vector<T>> window;  // n_fft samples
    std::vector<T> window_sq;                      // their squares, in T
    int hop;                                       // the hop the NOLA test passed with
};

// The cached plan for (window, n_fft, hop): under plan_key when it is given
// (the key alone identifies it), else under (n_fft, hop, kind) for a named
// window; an array window without a key is built and tested on every call.
template <class T>
std::shared_ptr<const OlaWindowPlan<T>> ola_window_plan(const WindowSpec& spec, int n_fft, int hop,
                                                        const std::string& plan_key, const char* op = "istft");

// E(p), the sum of the squared window over the frames covering padded
// position p, in increasing frame order: exact head and tail, and one
// hop-periodic middle where every position sees the same terms in the same
// order. O(n_fft) memory whatever the signal length.
template <class T>
struct OlaEnv {
    std::vector<T> head;
    std::vector<T> period;
    std::vector<T> tail;
    long long head_len;
    long long tail_start;
    long long hop;

    OlaEnv(const std::vector<T>& window_sq, int n_fft, int hop, long long frames, long long length);

    T operator()(long long p) const {
        if (p < head_len) return head[p];
        if (p < tail_start) return period[p % hop];
        return tail[p - tail_start];
    }
};

// Signals of `length` samples per item from complex spectra read at
// Z[b item_stride + t frame_stride + k bin_stride]; a negative item or frame
// stride takes the C-order default. window_sq and env are optional: env, when
// given, must describe this window_sq, n_fft, hop and frame count.
template <class T>
void istft_forward(const std::complex<T>* Z, long long batch, long long frames, const std::vector<T>& window,
                   int n_fft, int hop, bool center, T* out, long long length, long long item_stride,
                   long long bin_stride, long long frame_stride, const std::vector<T>* window_sq,
                   const OlaEnv<T>* env);

// The transpose of istft_forward with respect to its (real, imaginary) bins:
// frame-major batch x frames x bins values from a (batch, samples) gradient.
template <class T>
void istft_adjoint(const T* gy, long long batch, long long frames, const std::vector<T>& window, int n_fft, int hop,
                   bool center, long long samples, std::complex<T>* out, const std::vector<T>* window_sq);

// Refuses a momentum of -1 or one that is not finite: the update's factor
// momentum / (momentum + 1) has no value there and every sample would be NaN.
void check_griffinlim_momentum(double momentum);

// check_griffinlim_momentum, and refuses the Griffin-Lim geometries that
// leave the re-analysis no signal: with center,
// (frames - 1) hop + n_fft mod 2 must be at least one sample once any
// iteration runs.
void check_griffinlim_args(long long frames, int n_fft, int hop, bool center, int n_iter, double momentum);

// Griffin-Lim with optional momentum from magnitudes S and initial phase
// factors ang, both (batch, frames, bins) in C order, into batch x length
// samples of out.
template <class T>
void griffinlim_run(const T* S, const std::complex<T>* ang, const std::vector<T>& window, long long batch,
                    long long frames, int n_fft, int hop, bool center, int n_iter, double momentum, long long length,
                    T* out);

}  // namespace tonvik::cpu
