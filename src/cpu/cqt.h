#pragma once
// The constant-Q transform over the half-band pyramid: every octave frames
// the signal at its level, real-FFTs the frames and multiplies each spectrum
// with its basis rows (no conjugation), one CQT bin per row. cqt_visit is the
// driver of every CQT-family kernel; the sinks decide what a coefficient
// becomes. No Python here: _graph_ffi shares it.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cpu/args.h"
#include "cpu/cqt_plan.h"
#include "cpu/halfband.h"
#include "cpu/rfft_stream.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {

// sum over k in [k0, k1) of X[k] (br[k] + i bi[k]), a vector of columns at a
// time and then a scalar tail.
template <class T>
inline std::complex<T> basis_dot(const std::complex<T>* X, const T* br, const T* bi, int k0, int k1) {
    using V = simd::Vec<T, 32 / sizeof(T)>;
    constexpr int L = V::lanes;
    const T* xs = reinterpret_cast<const T*>(X);
    int k = k0;
    T re = T(0), im = T(0);
    if (k + L <= k1) {
        V ar = V::zero(), ai = V::zero();
        for (; k + L <= k1; k += L) {
            const auto [xr, xi] = simd::deinterleave_lanes(V::load(xs + 2 * k), V::load(xs + 2 * k + L));
            const V r = V::load(br + k), i = V::load(bi + k);
            ar = simd::fma(xr, r, ar);
            ar = simd::fnma(xi, i, ar);
            ai = simd::fma(xr, i, ai);
            ai = simd::fma(xi, r, ai);
        }
        for (int l = 0; l < L; ++l) {
            re += ar[l];
            im += ai[l];
        }
    }
    for (; k < k1; ++k) {
        const T xr = xs[2 * k], xi = xs[2 * k + 1];
        re = std::fma(xr, br[k], re);
        re = std::fma(-xi, bi[k], re);
        im = std::fma(xr, bi[k], im);
        im = std::fma(xi, br[k], im);
    }
    return {re, im};
}

// The highest level any octave needs, -1 for none: levels above it are
// never built, and in the adjoint their gradients are zero.
template <class T>
int cqt_top_level(const std::vector<CqtOctaveHost<T>>& octaves) {
    int top = -1;
    for (const auto& o : octaves) top = std::max(top, o.level);
    return top;
}

// Walks the pyramid from level 0 up, one streamed framed FFT per octave of a
// level (list order), and calls sink(octave, b, t, j, re, im) once for every
// frame (b, t) and basis row j, octave being the element of `octaves`; calls come concurrently from the pool, one
// octave's rows of a frame from one task, rows in ascending order. Frame t of
// an octave covers level samples t hop - n_fft/2 .. + n_fft - 1, zeros outside.
// The caller has run check_cqt_call.
template <class T, class Sink>
void cqt_visit(const T* x, long long batch, long long samples, int n_levels,
               const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, long long frames,
               Sink&& sink) {
    if (n_levels < 0) throw std::length_error("cqt: n_levels must be non-negative");
    const int top = std::min(cqt_top_level(octaves), n_levels - 1);
    std::vector<T> levels[2];
    const T* cur = x;
    long long len = samples;
    for (int i = 0; i <= top; ++i) {
        for (const CqtOctaveHost<T>& o : octaves) {
            if (o.level != i) continue;
            const auto consumer = [&] {
                return [&](long long first_row, int count, std::complex<T>* data, int bins) {
                    const long long b0 = first_row / frames, t0 = first_row % frames;
                    for (int j = 0; j < o.rows; ++j) {
                        const T* br = o.basis_re + static_cast<long long>(j) * bins;
                        const T* bi = o.basis_im + static_cast<long long>(j) * bins;
                        const int k0 = o.first[j], k1 = o.last[j] + 1;
                        long long b = b0, t = t0;
                        for (int r = 0; r < count; ++r) {
                            const std::complex<T> c =
                                k1 > k0 ? basis_dot(data + static_cast<long long>(r) * bins, br, bi, k0, k1)
                                        : std::complex<T>();
                            sink(o, b, t, j, c.real(), c.imag());
                            if (++t == frames) t = 0, ++b;
                        }
                    }
                };
            };
            rfft_stream<RfftOutput::Complex, T>(cur, batch, len, nullptr, o.n_fft, o.hop, o.n_fft / 2,
                                               PadMode::Constant, frames, consumer, nullptr);
        }
        if (i == top) break;
        // Ping-pong: the level being read is never the one being written.
        std::vector<T>& next = levels[cur == levels[0].data() ? 1 : 0];
        const long long half = (len + 1) / 2;
        next.resize(static_cast<size_t>(checked_count({batch, half})));
        hb_decimate<T>(cur, batch, len, taps, next.data());
        cur = next.data();
        len = half;
    }
}

// Which basis rows give their bin its value, per octave of the list and row:
// where octaves share a bin, the forward keeps the last one visited (levels
// upwards, list order within a level), so only that row counts in chroma's
// class sums and receives the bin's gradient. The caller has run
// check_cqt_call (rows within [0, n_bins), levels within the pyramid).
template <class T>
std::vector<std::vector<char>> cqt_kept_rows(const std::vector<CqtOctaveHost<T>>& octaves);

// The CQT of x into out, (batch, n_bins, frames) row-major: complex<T> for
// Output::Complex, else |c|, |c|^2 or 10 log10(|c|^2 + eps) in T. Bins that no
// octave covers hold the form's value of a zero coefficient (10 log10(eps) in
// dB, else 0); where octaves overlap, the last one visited wins.
template <class T>
void cqt_forward(const T* x, long long batch, long long samples, int n_levels,
                 const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                 long long frames, Output mode, double eps, void* out);

// The signal gradient (out, batch x samples, every value written) of a loss
// on the CQT of y whose gradient is g: complex<T> (batch, n_bins, frames) for
// Output::Complex (y is then not read), else T in the same layout for the
// magnitude, power or dB form. With `classes` (class-map form, for chroma) g
// is (batch, n_chroma, frames) and bin row_lo + j draws on class
// classes[row_lo + j]; with chroma_scale that value is divided by
// chroma_scale[b frames + t]. The walk goes from the coarsest level with an
// octave down to level 0, folding each level's gradient into the next finer
// one with hb_decimate_adj; every octave of a level takes part. In both
// forms a bin's gradient reaches only the row whose value the forward kept
// (cqt_kept_rows), as chroma counts each bin once.
//
// check_cqt_call runs first; in the class-map form rows are not checked
// against n_bins: the caller makes sure that classes covers every row and
// holds values in [0, n_chroma).
template <class T>
void cqt_adjoint(const T* y, const void* g, long long batch, long long samples, int n_levels,
                 const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                 long long frames, Output mode, double eps, T* out, const int64_t* classes = nullptr,
                 int n_chroma = 0, const T* chroma_scale = nullptr);

extern template std::vector<std::vector<char>> cqt_kept_rows<float>(const std::vector<CqtOctaveHost<float>>&);
extern template std::vector<std::vector<char>> cqt_kept_rows<double>(const std::vector<CqtOctaveHost<double>>&);
extern template void cqt_forward<float>(const float*, long long, long long, int,
                                        const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int,
                                        long long, Output, double, void*);
extern template void cqt_forward<double>(const double*, long long, long long, int,
                                         const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                         long long, Output, double, void*);
extern template void cqt_adjoint<float>(const float*, const void*, long long, long long, int,
                                        const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int,
                                        long long, Output, double, float*, const int64_t*, int, const float*);
extern template void cqt_adjoint<double>(const double*, const void*, long long, long long, int,
                                         const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                         long long, Output, double, double*, const int64_t*, int, const double*);

}  // namespace tonvik::cpu
