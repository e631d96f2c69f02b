#pragma once
// The STFT forward kernel: complex, magnitude, power or dB spectrograms of a
// batch of real signals, stored frame-major (element (b, k, f) at
// (b frames + f) bins + k). Shared by _cpu and _graph_ffi; no Python here.
#include <cmath>
#include <type_traits>
#include <vector>

#include "cpu/args.h"
#include "cpu/log10_x4.h"
#include "cpu/rfft_workspace.h"

namespace tonvik::cpu {

// hop < 1 would divide by zero in the frame count: "stft: hop must be positive".
void check_stft_hop(int hop);

// An empty signal has nothing for reflect padding to mirror: refused.
void check_stft_reflect(long long samples, long long pad, PadMode pad_mode);

// v = 10 log10(v + eps) over one row of n values, in T; float takes a
// register row of lanes at a time, then four, and log10f for the last n mod 4.
template <class T>
void db_row(T* v, int n, T eps) {
    int k = 0;
    if constexpr (std::is_same_v<T, float>) {
        for_log_blocks(k, n, [&]<int W>(std::integral_constant<int, W>) {
            float lane[W];
            for (int l = 0; l < W; ++l) lane[l] = v[k + l] + eps;
            log10_block<W>(lane, lane);
            for (int l = 0; l < W; ++l) v[k + l] = lane[l] * 10.0f;
        });
    }
    for (; k < n; ++k) v[k] = std::log10(v[k] + eps) * T(10);
}

// |X| (Out Magnitude) or |X|^2 (Out Power) rows into out, then dB in place
// when db is set.
template <RfftOutput Out, class T>
void stft_forward_real(const T* y, long long batch, long long samples, const std::vector<T>& window, int n_fft,
                       int hop, long long pad, PadMode pad_mode, long long frames, bool db, T eps, T* out);

// batch x frames x bins elements of std::complex<T> (Complex) or T into out,
// frames from stft_frame_count and pad n_fft / 2 with center.
template <class T>
void stft_forward(const T* y, long long batch, long long samples, const std::vector<T>& window, int n_fft,
                  int hop, bool center, PadMode pad_mode, Output output, double eps, void* out);

extern template void stft_forward<float>(const float*, long long, long long, const std::vector<float>&, int, int,
                                         bool, PadMode, Output, double, void*);
extern template void stft_forward<double>(const double*, long long, long long, const std::vector<double>&, int,
                                          int, bool, PadMode, Output, double, void*);

}  // namespace tonvik::cpu
