#pragma once
// Mel spectrograms: framed real FFTs projected onto sparse mel bands, in power
// or dB, stored frame-major (element (b, m, t) at (b frames + t) n_mels + m).
// No Python here: _graph_ffi shares it.
#include <cmath>
#include <type_traits>
#include <vector>

#include "cpu/args.h"
#include "cpu/mel_plan.h"
#include "cpu/rfft_workspace.h"

namespace tonvik::cpu {

// sum_j w[j] s[j] with fused multiply-adds. Short bands in order; longer ones
// in 4 (double) or 8 (float) partial sums, one SIMD register, combined as a
// tree and followed by the remainder in order.
template <class T>
inline T band_sum(const T* w, const T* s, int len) {
    constexpr int L = std::is_same_v<T, float> ? 8 : 4;
    T acc = T(0);
    int j = 0;
    if (len >= L) {
        T p[L] = {};
        for (; j + L <= len; j += L)
            for (int l = 0; l < L; ++l) p[l] = std::fma(w[j + l], s[j + l], p[l]);
        if constexpr (L == 4) acc = (p[0] + p[2]) + (p[1] + p[3]);
        else acc = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
    }
    for (; j < len; ++j) acc = std::fma(w[j], s[j], acc);
    return acc;
}

// Band sums of one spectrum row into out[0 .. bands.size()).
template <class T>
inline void project_bands(const std::vector<Band<T>>& bands, const T* spectrum, T* out) {
    for (size_t m = 0; m < bands.size(); ++m) {
        const Band<T>& b = bands[m];
        out[m] = band_sum(b.weights.data(), spectrum + b.start, static_cast<int>(b.weights.size()));
    }
}

// The mel hop and padding checks, shared by the forward and the adjoint and
// named for op: "mel: hop must be positive", and an empty signal has nothing
// for reflect padding to mirror.
void check_mel_framing(int hop, long long samples, long long pad, PadMode pad_mode, const char* op = "mel");

// Rows r in [0, batch frames) of |X| (Out Magnitude) or |X|^2 (Out Power)
// projected onto `bands`, at out + r bands.size(); with db, 10 log10(v + eps).
// The spectra are consumed from the stream's staging, never stored.
template <RfftOutput Out, class T>
void mel_forward_projected(const T* x, long long batch, long long samples, const T* window,
                           const std::vector<Band<T>>& bands, int n_fft, int hop, long long pad, PadMode pad_mode,
                           long long frames, bool db, T eps, T* out);

// power == 1.0 selects magnitudes, anything else powers; output Power or Db.
template <class T>
void mel_forward(const T* y, long long batch, long long samples, const T* window, const std::vector<Band<T>>& bands,
                 int n_fft, int hop, bool center, PadMode pad_mode, Output output, double power, double eps, T* out);

// The gradient with respect to x (batch x samples, into out) of
// sum(gM * mel_forward(x)). gM holds gm_batch x frames x bands.size() values,
// or with band_major gm_batch x bands.size() x frames; gm_batch and frames
// must be those of mel_forward(x). Each frame's spectrum is recomputed, never
// stored.
template <class T>
void mel_adjoint(const T* gM, bool band_major, long long gm_batch, long long frames, const T* x, long long batch,
                 long long samples, const T* window, const std::vector<Band<T>>& bands, int n_fft, int hop,
                 bool center, PadMode pad_mode, Output output, double power, double eps, T* out);

#define TONVIK_MEL_EXTERN(Out, T)                                                                                 \
    extern template void mel_forward_projected<Out, T>(const T*, long long, long long, const T*,                   \
                                                       const std::vector<Band<T>>&, int, int, long long, PadMode, \
                                                       long long, bool, T, T*);
TONVIK_MEL_EXTERN(RfftOutput::Magnitude, float)
TONVIK_MEL_EXTERN(RfftOutput::Power, float)
TONVIK_MEL_EXTERN(RfftOutput::Magnitude, double)
TONVIK_MEL_EXTERN(RfftOutput::Power, double)
#undef TONVIK_MEL_EXTERN

extern template void mel_forward<float>(const float*, long long, long long, const float*,
                                        const std::vector<Band<float>>&, int, int, bool, PadMode, Output, double,
                                        double, float*);
extern template void mel_adjoint<float>(const float*, bool, long long, long long, const float*, long long, long long,
                                        const float*, const std::vector<Band<float>>&, int, int, bool, PadMode,
                                        Output, double, double, float*);
extern template void mel_adjoint<double>(const double*, bool, long long, long long, const double*, long long,
                                         long long, const double*, const std::vector<Band<double>>&, int, int, bool,
                                         PadMode, Output, double, double, double*);
extern template void mel_forward<double>(const double*, long long, long long, const double*,
                                         const std::vector<Band<double>>&, int, int, bool, PadMode, Output, double,
                                         double, double*);

}  // namespace tonvik::cpu
