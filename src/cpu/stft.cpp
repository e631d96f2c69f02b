/*
 * Validates STFT arguments and hands a batch of real signals to rfft_stream, choosing the output
 * form and where finished rows land. stft_forward checks hop, n_fft, the window length, the
 * reflect padding and the output size. It then sends Magnitude to stft_forward_real with the
 * magnitude kernel, Power and Db to it with the power kernel (Db adding an in-place 10 log10
 * pass), and Complex straight to rfft_stream. Each path either writes rows directly into out and
 * post-processes them there, or, when stream_output says the total is too large, lets rows finish
 * in the thread's staging and stream-copies them out through stft_streamed.
 */
#include "cpu/stft.h"

#include <complex>
#include <stdexcept>
#include <string>

#include "core/stream_store.h"
#include "cpu/rfft_stream.h"

namespace tonvik::cpu {

// Called first in stft_forward, before stft_frame_count, which divides by hop.
void check_stft_hop(int hop) {
    if (hop < 1) throw std::invalid_argument("stft: hop must be positive");
}

// Receives the pad already derived from center (n_fft / 2 or 0); the op name "stft" prefixes any
// refusal.
void check_stft_reflect(long long samples, long long pad, PadMode pad_mode) {
    check_reflect_signal("stft", samples, pad, pad_mode);
}

namespace {

// For outputs too large for the caches: each group of rows is finished in the
// thread's staging (finish(data, count, bins) rewrites it in place) and
// streamed out.
template <RfftOutput Out, class T, class Finish>
void stft_streamed(const T* y, long long batch, long long samples, const std::vector<T>& window, int n_fft, int hop,
                   long long pad, PadMode pad_mode, long long frames, rfft_out_t<Out, T>* out, const Finish& finish) {
    using E = rfft_out_t<Out, T>;
    // sink is a factory that rfft_stream calls to get the row consumer; out is captured by value
    // and finish by reference, which holds because rfft_stream returns before this function does.
    const auto sink = [out, &finish] {
        return [out, &finish](long long first_row, int count, E* data, int bins) {
            finish(data, count, bins);
            // Rows are consecutive in out: row r starts at r * bins, so count rows fill one
            // contiguous range of count * bins elements.
            stream_copy(out + first_row * bins, data, sizeof(E) * count * bins);
            stream_fence();
        };
    };
    // A null destination makes rfft_stream deliver rows in staging rather than in out, so the sink
    // alone moves them.
    rfft_stream<Out>(y, batch, samples, window.data(), n_fft, hop, pad, pad_mode, frames, sink,
                     static_cast<E*>(nullptr));
}

}  // namespace

template <RfftOutput Out, class T>
void stft_forward_real(const T* y, long long batch, long long samples, const std::vector<T>& window, int n_fft,
                       int hop, long long pad, PadMode pad_mode, long long frames, bool db, T eps, T* out) {
    // bins counts the non-negative frequencies of a real FFT: n_fft 512 gives 257, n_fft 511 gives
    // 256.
    const int bins = n_fft / 2 + 1;
    // The byte count is formed in double so batch x frames x bins x sizeof(T) cannot wrap before
    // stream_output weighs it.
    if (stream_output(double(batch) * double(frames) * bins * sizeof(T))) {
        stft_streamed<Out>(y, batch, samples, window, n_fft, hop, pad, pad_mode, frames, out,
                           [db, eps](T* data, int count, int bins) {
                               // Without db the staged rows already hold |X| or |X|^2 and are
                               // copied unchanged.
                               if (db)
                                   for (int r = 0; r < count; ++r)
                                       db_row(data + static_cast<size_t>(r) * bins, bins, eps);
                           });
        return;
    }
    // The consumer rewrites the delivered rows of the output while they are
    // still in cache; it ignores `data`, which points at the same rows.
    const auto sink = [out, bins, db, eps] {
        // first_row is the global frame row b frames + t, so row r of out starts at r * bins.
        return [out, bins, db, eps](long long first_row, int count, T*, int) {
            if (!db) return;
            for (long long r = first_row; r < first_row + count; ++r) db_row(out + r * bins, bins, eps);
        };
    };
    // Here out is rfft_stream's own destination, so rows arrive in place and the sink only
    // post-processes them.
    rfft_stream<Out>(y, batch, samples, window.data(), n_fft, hop, pad, pad_mode, frames, sink, out);
}

template <class T>
void stft_forward(const T* y, long long batch, long long samples, const std::vector<T>& window, int n_fft,
                  int hop, bool center, PadMode pad_mode, Output output, double eps, void* out) {
    // The callers validate, but this kernel is also reached from buffers no
    // wrapper has seen: refuse what would divide by zero or read outside.
    check_stft_hop(hop);
    if (n_fft < 1) throw std::invalid_argument("stft: n_fft must be positive");
    // A window shorter than n_fft would be read outside; any length but n_fft is refused, with
    // both lengths in the message.
    if (window.size() != static_cast<size_t>(n_fft))
        throw std::invalid_argument("stft: window must have n_fft (" + std::to_string(n_fft) + ") samples, got " +
                                    std::to_string(window.size()));
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    // With center the signal is padded by n_fft / 2 on each side: n_fft 400 gives pad 200.
    const long long pad = center ? n_fft / 2 : 0;
    // Runs only once pad is known, since the reflect check depends on it.
    check_stft_reflect(samples, pad, pad_mode);
    // The count's value is discarded; the call stands for its check of batch x frames x bins.
    checked_count({batch, frames, n_fft / 2 + 1});

    switch (output) {
        case Output::Magnitude:
            stft_forward_real<RfftOutput::Magnitude, T>(y, batch, samples, window, n_fft, hop, pad, pad_mode, frames,
                                                        false, T(0), static_cast<T*>(out));
            break;
        case Output::Power:
        // Db is built on the power spectrum, giving 10 log10(|X|^2 + eps) with eps narrowed to T.
        case Output::Db:
            stft_forward_real<RfftOutput::Power, T>(y, batch, samples, window, n_fft, hop, pad, pad_mode, frames,
                                                    output == Output::Db, static_cast<T>(eps), static_cast<T*>(out));
            break;
        case Output::Complex: {
            using C = std::complex<T>;
            C* dst = static_cast<C*>(out);
            // Complex elements take two T each, so the streaming threshold is weighed on
            // sizeof(std::complex<T>).
            if (stream_output(double(batch) * double(frames) * (n_fft / 2 + 1) * sizeof(C))) {
                stft_streamed<RfftOutput::Complex>(y, batch, samples, window, n_fft, hop, pad, pad_mode, frames, dst,
                                                   [](C*, int, int) {});
                break;
            }
            // Rows are already final in dst, so the consumer does nothing.
            const auto sink = [] { return [](long long, int, C*, int) {}; };
            rfft_stream<RfftOutput::Complex>(y, batch, samples, window.data(), n_fft, hop, pad, pad_mode, frames,
                                             sink, dst);
            break;
        }
    }
}

// The two kernels stft_forward uses are defined only here, so both are instantiated for float and
// double.
template void stft_forward_real<RfftOutput::Magnitude, float>(const float*, long long, long long,
                                                              const std::vector<float>&, int, int, long long, PadMode,
                                                              long long, bool, float, float*);
template void stft_forward_real<RfftOutput::Power, float>(const float*, long long, long long,
                                                          const std::vector<float>&, int, int, long long, PadMode,
                                                          long long, bool, float, float*);
template void stft_forward_real<RfftOutput::Magnitude, double>(const double*, long long, long long,
                                                               const std::vector<double>&, int, int, long long,
                                                               PadMode, long long, bool, double, double*);
template void stft_forward_real<RfftOutput::Power, double>(const double*, long long, long long,
                                                           const std::vector<double>&, int, int, long long, PadMode,
                                                           long long, bool, double, double*);
template void stft_forward<float>(const float*, long long, long long, const std::vector<float>&, int, int, bool,
                                  PadMode, Output, double, void*);
template void stft_forward<double>(const double*, long long, long long, const std::vector<double>&, int, int, bool,
                                   PadMode, Output, double, void*);

}  // namespace tonvik::cpu
