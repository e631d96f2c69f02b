// Griffin-Lim phase retrieval, with the momentum of the fast variant: each
// iteration synthesises signals from the magnitudes and the current phases,
// analyses them again and keeps the new phases.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/istft.h"
#include "cpu/rfft_stream.h"

namespace tonvik::cpu {

namespace {

// A run's working array from the host pool; contents uninitialised.
template <class E>
struct PoolBuffer {
    std::unique_ptr<E, decltype(&host_release)> block;
    explicit PoolBuffer(long long count)
        : block(static_cast<E*>(host_alloc(static_cast<size_t>(std::max(count, 0LL)) * sizeof(E))), &host_release) {}
    E* get() const { return block.get(); }
};

// The initial X = S ang runs over every bin of every frame: chunks of this
// many values go to the pool.
constexpr int64_t kElementGrain = 1 << 15;

// X[k] = S[k] A for the new phase factor A = D / (|D| + eps), D = R[k] or,
// with extrapolation, R[k] - a R_prev[k], for k in [lo, hi); R holds the
// values from lo on. |D| is hypot without a library call on the common path,
// where it would dominate an iteration: float squares summed in double as
// glibc's hypotf does; double by one fused square-sum (error below one ulp)
// while the squares can neither overflow nor underflow, and the library's
// hypot for the rare values outside that range.
template <bool Extrapolate, class T>
void phase_update(const T* S, const std::complex<T>* R, const std::complex<T>* R_prev, T a, T eps,
                  std::complex<T>* X, int64_t lo, int64_t hi) {
    const T* r = reinterpret_cast<const T*>(R);
    const T* q = reinterpret_cast<const T*>(R_prev);
    T* x = reinterpret_cast<T*>(X);
    const auto part = [&](int64_t k, int c) {
        T v = r[2 * (k - lo) + c];
        if constexpr (Extrapolate) v = std::fma(-a, q[2 * k + c], v);
        return v;
    };
    constexpr double tiny = 0x1p-500, huge = 0x1p500;
    bool rare = false;
    for (int64_t k = lo; k < hi; ++k) {
        const T re = part(k, 0), im = part(k, 1);
        T d;
        if constexpr (sizeof(T) == 4) {
            const double dr = re, di = im;
            d = static_cast<T>(std::sqrt(std::fma(dr, dr, di * di)));
        } else {
            d = std::sqrt(std::fma(re, re, im * im));
            const T m = std::max(std::fabs(re), std::fabs(im));
            rare |= !(m > tiny && m < huge);
        }
        d += eps;
        x[2 * k] = S[k] * (re / d);
        x[2 * k + 1] = S[k] * (im / d);
    }
    if (!rare) return;
    for (int64_t k = lo; k < hi; ++k) {
        const T re = part(k, 0), im = part(k, 1);
        const T m = std::max(std::fabs(re), std::fabs(im));
        if (m > tiny && m < huge) continue;
        const T d = std::hypot(re, im) + eps;
        x[2 * k] = S[k] * (re / d);
        x[2 * k + 1] = S[k] * (im / d);
    }
}

}  // namespace

void check_griffinlim_momentum(double momentum) {
    if (!std::isfinite(momentum) || momentum == -1.0)
        throw std::invalid_argument("griffinlim: momentum must be finite and other than -1, got " +
                                    number_text(momentum));
}

void check_griffinlim_args(long long frames, int n_fft, int hop, bool center, int n_iter, double momentum) {
    check_griffinlim_momentum(momentum);
    // No frames: nothing to re-analyse, the result is zeros.
    if (n_iter < 1 || !center || frames == 0) return;
    const long long signal = static_cast<long long>(hop) * (frames - 1) + n_fft % 2;
    if (signal < 1)
        throw std::invalid_argument("griffinlim: " + std::to_string(frames) + " frame(s) with center=True span " +
                                    std::to_string(signal) + " samples; nothing to re-analyse");
}

template <class T>
void griffinlim_run(const T* S, const std::complex<T>* ang, const std::vector<T>& window, long long batch,
                    long long frames, int n_fft, int hop, bool center, int n_iter, double momentum, long long length,
                    T* out) {
    using C = std::complex<T>;
    if (n_fft < 1) throw std::invalid_argument("griffinlim: n_fft must be positive");
    if (hop < 1 || hop > n_fft) throw std::invalid_argument("griffinlim: hop must be in [1, n_fft]");
    if (window.size() != static_cast<size_t>(n_fft))
        throw std::invalid_argument("griffinlim: window must have n_fft (" + std::to_string(n_fft) +
                                    ") samples, got " + std::to_string(window.size()));
    if (length < 0)
        throw std::invalid_argument("griffinlim: length must be non-negative, got " + std::to_string(length));
    check_griffinlim_args(frames, n_fft, hop, center, n_iter, momentum);
    if (frames == 0) {  // nothing to synthesise or re-analyse
        std::fill(out, out + checked_count({batch, length}), T(0));
        return;
    }
    const long long bins = n_fft / 2 + 1;
    const long long N = checked_count({batch, frames, bins});
    const long long pad = center ? n_fft / 2 : 0;
    const long long L_pad = (frames - 1) * hop + n_fft;
    const long long L_sig = L_pad - 2 * pad;

    std::vector<T> window_sq(static_cast<size_t>(n_fft));
    for (int k = 0; k < n_fft; ++k) window_sq[k] = window[k] * window[k];
    const OlaEnv<T> env(window_sq, n_fft, hop, frames, L_pad);

    // X = S A is the synthesis spectrum. The phase factors A live only inside
    // the update pass, which writes S A straight into X.
    PoolBuffer<C> X(N);
    C* x = X.get();
    parallel_for(N, kElementGrain, [&](int64_t lo, int64_t hi) {
        for (int64_t k = lo; k < hi; ++k) x[k] = C(S[k] * ang[k].real(), S[k] * ang[k].imag());
    });

    if (n_iter >= 1) {
        const long long frames2 = stft_frame_count(L_sig, n_fft, hop, center, "griffinlim");  // == frames
        // R_prev is read from the second iteration on.
        const bool with_momentum = momentum != 0.0 && n_iter > 1;
        const T a = static_cast<T>(momentum / (momentum + 1.0));
        const T eps = static_cast<T>(1e-16);
        PoolBuffer<C> R_prev(with_momentum ? N : 0);
        PoolBuffer<T> y(checked_count({batch, L_sig}));
        C* r_prev = R_prev.get();

        for (int i = 0; i < n_iter; ++i) {
            istft_forward<T>(x, batch, frames, window, n_fft, hop, center, y.get(), L_sig, -1, 1, -1, &window_sq,
                             &env);
            // The re-analysis hands each group of spectra R, still in cache,
            // to the phase update, which writes the next X (free once the
            // synthesis above has read it) and keeps R where momentum needs it.
            const bool extrapolate = i > 0 && with_momentum;
            const bool keep = with_momentum && i + 1 < n_iter;
            const auto sink = [&] {
                return [&](long long first_row, int count, C* R, int) {
                    const int64_t lo = first_row * bins, hi = (first_row + count) * bins;
                    if (extrapolate) phase_update<true>(S, R, r_prev, a, eps, x, lo, hi);
                    else phase_update<false>(S, R, r_prev, a, eps, x, lo, hi);
                    if (keep) std::memcpy(r_prev + lo, R, sizeof(C) * static_cast<size_t>(hi - lo));
                };
            };
            // Reflect padding whatever padding made the spectrogram.
            rfft_stream<RfftOutput::Complex>(y.get(), batch, L_sig, window.data(), n_fft, hop, pad, PadMode::Reflect,
                                             frames2, sink, static_cast<C*>(nullptr));
        }
    }
    istft_forward<T>(x, batch, frames, window, n_fft, hop, center, out, length, -1, 1, -1, &window_sq, &env);
}

template void griffinlim_run<float>(const float*, const std::complex<float>*, const std::vector<float>&, long long,
                                    long long, int, int, bool, int, double, long long, float*);
template void griffinlim_run<double>(const double*, const std::complex<double>*, const std::vector<double>&,
                                     long long, long long, int, int, bool, int, double, long long, double*);

}  // namespace tonvik::cpu
