/*
 * Computes mel spectrograms and their gradient with respect to the signal. mel_forward validates
 * its arguments, chooses magnitude or power spectra from power, and hands the framing and FFTs to
 * rfft_stream, whose sink projects each frame's spectrum onto the sparse bands and optionally
 * turns the row into dB in place. mel_adjoint runs the same checks plus the gradient's shape, then
 * gives stft_adjoint_impl a getter whose row callback recomputes each frame's spectrum, carries
 * the band cotangents back through the dB and band sums into per-bin gradients, and turns those
 * into real and imaginary cotangents of X. Explicit instantiations cover float and double.
 */
#include "cpu/mel.h"

#include <stdexcept>
#include <string>

#include "cpu/rfft_stream.h"
#include "cpu/stft.h"
#include "cpu/stft_adjoint.h"

namespace tonvik::cpu {

// The hop is checked first, so a non-positive hop is reported before any padding problem.
void check_mel_framing(int hop, long long samples, long long pad, PadMode pad_mode, const char* op) {
    if (hop < 1) throw std::invalid_argument(std::string(op) + ": hop must be positive");
    check_reflect_signal(op, samples, pad, pad_mode);
}

// Output row r sits at out + r * bands.size(), so rows from the stream land in frame-major order
// whatever order they arrive in.
template <RfftOutput Out, class T>
void mel_forward_projected(const T* x, long long batch, long long samples, const T* window,
                           const std::vector<Band<T>>& bands, int n_fft, int hop, long long pad, PadMode pad_mode,
                           long long frames, bool db, T eps, T* out) {
    const long long n_bands = static_cast<long long>(bands.size());
    // With no bands the output plane holds nothing, so no FFT is run at all.
    if (n_bands == 0) return;
    // The outer lambda returns a new row consumer each time it is called; every consumer writes
    // through the same out, each row to its own disjoint slot.
    const auto sink = [&bands, db, eps, out, n_bands] {
        return [&bands, db, eps, out, n_bands](long long first_row, int count, const T* data, int bins) {
            for (int i = 0; i < count; ++i) {
                T* o = out + (first_row + i) * n_bands;
                // Row i of the staged block starts at data + i * bins; its band sums go straight
                // into the output, and db_row then rewrites them in place.
                project_bands(bands, data + static_cast<long long>(i) * bins, o);
                if (db) db_row(o, static_cast<int>(n_bands), eps);
            }
        };
    };
    rfft_stream<Out, T>(x, batch, samples, window, n_fft, hop, pad, pad_mode, frames, sink, nullptr);
}

template <class T>
void mel_forward(const T* y, long long batch, long long samples, const T* window, const std::vector<Band<T>>& bands,
                 int n_fft, int hop, bool center, PadMode pad_mode, Output output, double power, double eps, T* out) {
    // The wrappers check all of this; _graph_ffi reaches here from raw buffers.
    if (n_fft < 1) throw std::invalid_argument("mel: n_fft must be positive");
    check_mel_output(output);
    // With center, pad is n_fft / 2 (n_fft 400 gives 200); without it, 0.
    const long long pad = center ? n_fft / 2 : 0;
    check_mel_framing(hop, samples, pad, pad_mode);
    // bins counts the one-sided spectrum: n_fft 400 gives 201, so a band starting at 190 with 12
    // weights reaches 202 and is rejected.
    const long long bins = n_fft / 2 + 1;
    for (const Band<T>& b : bands)
        if (b.start < 0 || b.start + static_cast<long long>(b.weights.size()) > bins)
            throw std::invalid_argument("mel: a band reaches past n_fft/2+1 bins");
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    checked_count({batch, frames, static_cast<long long>(bands.size())});
    const bool db = output == Output::Db;
    // Only exactly 1.0 selects magnitudes; 2.0, 0.5 or any other value all give |X|^2.
    if (power == 1.0)
        mel_forward_projected<RfftOutput::Magnitude, T>(y, batch, samples, window, bands, n_fft, hop, pad, pad_mode,
                                                        frames, db, static_cast<T>(eps), out);
    else
        mel_forward_projected<RfftOutput::Power, T>(y, batch, samples, window, bands, n_fft, hop, pad, pad_mode,
                                                    frames, db, static_cast<T>(eps), out);
}

template <class T>
void mel_adjoint(const T* gM, bool band_major, long long gm_batch, long long frames, const T* x, long long batch,
                 long long samples, const T* window, const std::vector<Band<T>>& bands, int n_fft, int hop,
                 bool center, PadMode pad_mode, Output output, double power, double eps, T* out) {
    using C = std::complex<T>;
    // Checked before anything is read: every row of gM is read for x's batch.
    if (gm_batch != batch)
        throw std::invalid_argument("mel_adjoint: gM has a batch of " + std::to_string(gm_batch) + ", x of " +
                                    std::to_string(batch));
    // The same checks as mel_forward, so a gradient call fails exactly where the forward would.
    if (n_fft < 1) throw std::invalid_argument("mel: n_fft must be positive");
    check_mel_output(output);
    const long long pad = center ? n_fft / 2 : 0;
    check_mel_framing(hop, samples, pad, pad_mode);
    // The frame count is recomputed from the signal, so a gM shaped for other framing is rejected
    // before any row is read.
    check_gradient_frames(frames, stft_frame_count(samples, n_fft, hop, center, "mel_adjoint"), "mel_adjoint");
    const int bins = n_fft / 2 + 1;
    for (const Band<T>& b : bands)
        if (b.start < 0 || b.start + static_cast<long long>(b.weights.size()) > bins)
            throw std::invalid_argument("mel: a band reaches past n_fft/2+1 bins");
    const long long n_mels = static_cast<long long>(bands.size());
    checked_count({batch, frames, n_mels});
    checked_count({batch, samples});

    const bool magnitude = power == 1.0;
    const bool db = output == Output::Db;
    const T e = static_cast<T>(eps);
    // d/dv of 10 log10(v): 10 / ln 10.
    const T K = static_cast<T>(4.342944819032518);
    const auto getter = [&] {
        // S and G are bins-long scratch taken once per getter call and reused by every row that
        // the returned callback handles.
        T* const S = worker_scratch<T, ScratchSlot::MelSpectrum>(bins).data();
        T* const G = worker_scratch<T, ScratchSlot::MelGradient>(bins).data();
        // Row r is X's batch-major frame index, r = b * frames + t, with X holding bins complex
        // values.
        return [&, S, G](long long r, const C* X, T* re, T* im) {
            for (int k = 0; k < bins; ++k) {
                const T p = X[k].real() * X[k].real() + X[k].imag() * X[k].imag();
                S[k] = magnitude ? std::sqrt(p) : p;
                // G is cleared for each row because overlapping bands add into shared bins below.
                G[k] = T(0);
            }
            const long long t = r % frames;
            // Example with frames 100 and n_mels 80, r 205 (b 2, t 5): band-major reads gM +
            // 2*80*100 + 5 with step 100; frame-major reads gM + 205*80 with step 1.
            const T* g = band_major ? gM + (r / frames) * n_mels * frames + t : gM + r * n_mels;
            const long long g_step = band_major ? frames : 1;
            for (long long m = 0; m < n_mels; ++m) {
                const Band<T>& b = bands[static_cast<size_t>(m)];
                const int len = static_cast<int>(b.weights.size());
                // A band with no weights has no bins to carry its cotangent into.
                if (len == 0) continue;
                const T* w = b.weights.data();
                T c = g[m * g_step];
                if (db) {
                    T s = T(0);
                    // The band's forward value is recomputed here as a plain in-order sum, not
                    // through band_sum's partial sums, so it can differ from the forward value in
                    // its last bits.
                    for (int j = 0; j < len; ++j) s = std::fma(w[j], S[b.start + j], s);
                    // Selected: an empty band's slope is infinite at eps 0,
                    // and a zero cotangent (a floored band) must stay 0.
                    c = c == T(0) ? T(0) : c * (K / (s + e));
                }
                T* Gb = G + b.start;
                // The chain rule through a band: each of its bins gains c times that bin's weight,
                // and bins shared by bands accumulate.
                for (int j = 0; j < len; ++j) Gb[j] = std::fma(c, w[j], Gb[j]);
            }
            for (int k = 0; k < bins; ++k) {
                if (magnitude) {
                    // d|X|/dX = X / |X|, taken as 0 where |X| is 0 (or NaN).
                    const T a = S[k];
                    if (a > T(0)) {
                        const T q = G[k] / a;
                        re[k] = X[k].real() * q;
                        im[k] = X[k].imag() * q;
                    } else {
                        re[k] = im[k] = T(0);
                    }
                } else {
                    // For |X|^2, the derivative along each component is twice that component; G +
                    // G doubles exactly.
                    re[k] = (G[k] + G[k]) * X[k].real();
                    im[k] = (G[k] + G[k]) * X[k].imag();
                }
            }
        };
    };
    stft_adjoint_impl<T>(x, batch, frames, window, n_fft, hop, center, pad_mode, samples, true, false, out, getter);
}

// The four forward instantiations pair each spectrum kind with float and double, matching the
// header's extern declarations.
#define TONVIK_MEL_INSTANCE(Out, T)                                                                         \
    template void mel_forward_projected<Out, T>(const T*, long long, long long, const T*,                   \
                                                const std::vector<Band<T>>&, int, int, long long, PadMode, \
                                                long long, bool, T, T*);
TONVIK_MEL_INSTANCE(RfftOutput::Magnitude, float)
TONVIK_MEL_INSTANCE(RfftOutput::Power, float)
TONVIK_MEL_INSTANCE(RfftOutput::Magnitude, double)
TONVIK_MEL_INSTANCE(RfftOutput::Power, double)
#undef TONVIK_MEL_INSTANCE

template void mel_forward<float>(const float*, long long, long long, const float*, const std::vector<Band<float>>&,
                                 int, int, bool, PadMode, Output, double, double, float*);
template void mel_adjoint<float>(const float*, bool, long long, long long, const float*, long long, long long,
                                 const float*, const std::vector<Band<float>>&, int, int, bool, PadMode, Output,
                                 double, double, float*);
template void mel_adjoint<double>(const double*, bool, long long, long long, const double*, long long, long long,
                                  const double*, const std::vector<Band<double>>&, int, int, bool, PadMode, Output,
                                  double, double, double*);
template void mel_forward<double>(const double*, long long, long long, const double*,
                                  const std::vector<Band<double>>&, int, int, bool, PadMode, Output, double, double,
                                  double*);

}  // namespace tonvik::cpu
