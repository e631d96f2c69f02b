/*
 * Validates the arguments of the STFT adjoints and adapts their upstream gradients to
 * stft_adjoint_impl's getter protocol. The check functions recompute the forward's frame count for
 * the signal and compare it with the gradient's, naming refusals after the calling op. FrameRows
 * gives one view over frame-major or band-major gradient arrays, and each adjoint's getter uses it
 * to read row r = b frames + t into re and im. stft_adjoint passes the complex gradient through
 * without the forward spectrum; stft_adjoint_mode asks for the forward spectrum X of x and applies
 * the chain rule of magnitude, power or dB to it.
 */
#include "cpu/stft_adjoint.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "cpu/stft.h"

namespace tonvik::cpu {

long long check_stft_adjoint_signal(long long samples, int n_fft, int hop, bool center, PadMode pad_mode,
                                    const char* op) {
    // Every refusal is an invalid_argument prefixed by op, e.g. "stft_adjoint: hop must be
    // positive".
    const auto refuse = [op](const std::string& what) { throw std::invalid_argument(std::string(op) + ": " + what); };
    if (hop < 1) refuse("hop must be positive");
    if (n_fft < 1) refuse("n_fft must be positive");
    if (samples < 0) refuse("length must be non-negative, got " + std::to_string(samples));
    // Reached only after hop is known positive, since the frame count divides by it; it takes op
    // too, so its own refusals carry the adjoint's name.
    const long long frames = stft_frame_count(samples, n_fft, hop, center, op);
    check_reflect_signal(op, samples, center ? n_fft / 2 : 0, pad_mode);
    return frames;
}

void check_stft_adjoint_mode(Output form, long long gs_batch, long long frames, long long batch, long long samples,
                             int n_fft, int hop, bool center, PadMode pad_mode) {
    // Refused before any signal check: a complex gradient has its own entry point, stft_adjoint.
    if (form == Output::Complex)
        throw std::invalid_argument("stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint for complex gradients");
    const long long expected = check_stft_adjoint_signal(samples, n_fft, hop, center, pad_mode, "stft_adjoint_mode");
    // gS is read for every item of x, so the batches must match exactly.
    if (gs_batch != batch)
        throw std::invalid_argument("stft_adjoint_mode: gradient batch must equal the batch of x (" + std::to_string(batch) +
                                    "), got " + std::to_string(gs_batch));
    check_gradient_frames(frames, expected, "stft_adjoint_mode");
}

void check_gradient_frames(long long frames, long long expected, const char* op) {
    // Equality, not at most: unlike check_stft_adjoint_frames, a gradient with fewer frames is
    // refused too.
    if (frames != expected)
        throw std::invalid_argument(std::string(op) + ": gradient frames must equal the frame count of x (" +
                                    std::to_string(expected) + "), got " + std::to_string(frames));
}

void check_stft_adjoint_frames(long long frames, long long length, int n_fft, int hop, bool center, PadMode pad_mode) {
    const long long expected = check_stft_adjoint_signal(length, n_fft, hop, center, pad_mode, "stft_adjoint");
    // Fewer frames are accepted, the adjoint then standing for the forward cut to its first
    // frames; only more than the forward makes is refused.
    if (frames > expected)
        throw std::invalid_argument("stft_adjoint: gX has " + std::to_string(frames) + " frames, more than the " +
                                    std::to_string(expected) + " the forward makes of " + std::to_string(length) +
                                    " samples");
}

namespace {

// Element (b, t, k) of a (batch, frames, bins) array, or of a (batch, bins,
// frames) one with band_major, for frame row r = b frames + t: row(r)[k step].
template <class E>
struct FrameRows {
    const E* data;
    long long frames;
    int bins;
    bool band_major;

    // Frame-major rows are contiguous: row r = b frames + t starts at r bins and its bins are
    // adjacent.
    const E* row(long long r) const {
        if (!band_major) return data + r * bins;
        // Band-major keeps each bin's frames contiguous: with frames 10 and bins 257, r 23 is b 2,
        // t 3, starting at 2 x 2570 + 3 = 5143, and bin k sits at 5143 + 10 k.
        const long long b = r / frames, t = r % frames;
        return data + b * bins * frames + t;
    }
    long long step() const { return band_major ? frames : 1; }
};

// 10 / ln 10, the derivative of 10 log10 p times p, nearest in each type.
template <class T>
constexpr T db_slope() {
    // 10 / ln 10 is about 4.3429; the double literal keeps full precision, the float one is
    // rounded to float.
    if constexpr (sizeof(T) == 8) return 4.342944819032518;
    else return 4.3429446f;
}

}  // namespace

template <class T>
void stft_adjoint(const std::complex<T>* gX, bool band_major, long long batch, long long frames, const T* window,
                  int n_fft, int hop, bool center, PadMode pad_mode, long long length, T* out) {
    check_stft_adjoint_frames(frames, length, n_fft, hop, center, pad_mode);
    // bins follows n_fft: for n_fft 512 the gradient must hold 257 bins per frame.
    const FrameRows<std::complex<T>> rows{gX, frames, n_fft / 2 + 1, band_major};
    const auto getter = [&rows] {
        // No forward spectrum is asked for, so X goes unused; the gradient's real and imaginary
        // parts pass straight into re and im.
        return [&rows](long long r, const std::complex<T>*, T* re, T* im) {
            const std::complex<T>* g = rows.row(r);
            const long long step = rows.step();
            for (int k = 0; k < rows.bins; ++k) {
                re[k] = g[k * step].real();
                im[k] = g[k * step].imag();
            }
        };
    };
    // x is null and with_forward false; with accumulate false out is overwritten, and length is
    // the forward's signal length.
    stft_adjoint_impl<T>(nullptr, batch, frames, window, n_fft, hop, center, pad_mode, length, false, false, out,
                         getter);
}

template <class T>
void stft_adjoint_mode(const T* gS, bool band_major, long long gs_batch, long long frames, const T* x,
                       long long batch, long long samples, const T* window, int n_fft, int hop, bool center,
                       Output form, double eps, PadMode pad_mode, T* out) {
    check_stft_adjoint_mode(form, gs_batch, frames, batch, samples, n_fft, hop, center, pad_mode);
    const FrameRows<T> rows{gS, frames, n_fft / 2 + 1, band_major};
    const T eps_t = static_cast<T>(eps);
    // rows is captured by reference; the functions this makes live only inside stft_adjoint_impl,
    // which returns before rows goes out of scope.
    const auto getter = [&rows, form, eps_t] {
        return [&rows, form, eps_t](long long r, const std::complex<T>* X, T* re, T* im) {
            const T* g = rows.row(r);
            const long long step = rows.step();
            const int bins = rows.bins;
            switch (form) {
                case Output::Magnitude:
                    for (int k = 0; k < bins; ++k) {
                        const T xr = X[k].real(), xi = X[k].imag();
                        const T mag = std::sqrt(xr * xr + xi * xi);
                        // No direction at |X| = 0 (nor at NaN): no contribution.
                        const bool some = mag > T(0);
                        // dL/dRe X = g Re X / |X|: with X = 3 + 4i and g 10, mag is 5, q 2, re 6
                        // and im 8.
                        const T q = some ? g[k * step] / mag : T(0);
                        re[k] = some ? xr * q : T(0);
                        im[k] = some ? xi * q : T(0);
                    }
                    break;
                case Output::Power:
                    for (int k = 0; k < bins; ++k) {
                        // |X|^2 has partials 2 Re X and 2 Im X: g 1 on X = 3 + 4i gives re 6, im
                        // 8.
                        const T c = T(2) * g[k * step];
                        re[k] = c * X[k].real();
                        im[k] = c * X[k].imag();
                    }
                    break;
                case Output::Db:
                    for (int k = 0; k < bins; ++k) {
                        const T xr = X[k].real(), xi = X[k].imag();
                        // Selected: a zero cotangent stays 0 where the slope is infinite (eps 0).
                        const T gk = g[k * step];
                        // c = 2 g (10 / ln 10) / (|X|^2 + eps): with eps 0, g 1 and X = 3 + 4i, c
                        // is about 0.347, re about 1.04, im about 1.39; without the gk test, X 0
                        // with eps 0 would give 0 / 0.
                        const T c = gk == T(0) ? T(0) : T(2) * ((gk * db_slope<T>()) / ((xr * xr + xi * xi) + eps_t));
                        re[k] = xr * c;
                        im[k] = xi * c;
                    }
                    break;
                default:
                    std::fill(re, re + bins, T(0));
                    std::fill(im, im + bins, T(0));
            }
        };
    };
    // with_forward makes stft_adjoint_impl recompute each frame's X from x for the getter; samples
    // is the signal length, and out is overwritten.
    stft_adjoint_impl<T>(x, batch, frames, window, n_fft, hop, center, pad_mode, samples, true, false, out, getter);
}

// Both types are instantiated here, matching the extern declarations.
template void stft_adjoint<float>(const std::complex<float>*, bool, long long, long long, const float*, int, int,
                                  bool, PadMode, long long, float*);
template void stft_adjoint<double>(const std::complex<double>*, bool, long long, long long, const double*, int, int,
                                   bool, PadMode, long long, double*);
template void stft_adjoint_mode<float>(const float*, bool, long long, long long, const float*, long long, long long,
                                       const float*, int, int, bool, Output, double, PadMode, float*);
template void stft_adjoint_mode<double>(const double*, bool, long long, long long, const double*, long long,
                                        long long, const double*, int, int, bool, Output, double, PadMode, double*);

}  // namespace tonvik::cpu
