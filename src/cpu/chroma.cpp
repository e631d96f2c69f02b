/*
 * Computes chroma from CQT bins on the CPU, and the signal gradient of a loss on it. The two check
 * functions refuse class maps that would send the kernels out of range, so they must run before
 * the kernels. chroma_accumulate uses cqt_visit to reach every CQT coefficient and adds the
 * magnitude of each kept bin into its class's sum for that frame. chroma_forward clears the
 * output, accumulates, then scales each frame by the reciprocal of its largest class sum.
 * chroma_adjoint recomputes the same sums and frame maxima and passes them, with the class map, to
 * cqt_adjoint.
 */
#include "cpu/chroma.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/cqt.h"
#include "cpu/feature_grain.h"

namespace tonvik::cpu {
namespace {

// The largest class sum of frame (b, t), at least 1e-30; NaN sums are passed over.
template <class T>
T frame_max(const T* sums, int n_chroma, int64_t frames) {
    // Starting at 1e-30 keeps the divisor positive: a silent frame whose sums are all zero divides
    // by 1e-30 and stays zero.
    T m = static_cast<T>(1e-30);
    for (int k = 0; k < n_chroma; ++k)
        if (sums[k * frames] > m) m = sums[k * frames];
    return m;
}

}  // namespace

// "op: class c of bin b is outside [0, n_chroma) = [0, n)": names the table
// and the argument it is read against.
[[noreturn]] void refuse_class(const char* op, int64_t cls, int64_t bin, int n_chroma) {
    // Always throws; the bin is named by its index in the class map.
    throw std::invalid_argument(std::string(op) + ": class " + std::to_string(cls) + " of bin " + std::to_string(bin) +
                                " is outside [0, n_chroma) = [0, " + std::to_string(n_chroma) + ")");
}

template <class T>
void check_chroma_classes(const std::vector<CqtOctaveHost<T>>& octaves, const int64_t* classes, int64_t n_classes,
                          int n_chroma, const char* op) {
    const std::string at = std::string(op) + ": ";
    if (n_chroma < 0)
        throw std::invalid_argument(at + "n_chroma must be non-negative, got " + std::to_string(n_chroma));
    for (size_t i = 0; i < octaves.size(); ++i) {
        const CqtOctaveHost<T>& o = octaves[i];
        // A negative row count is taken as no rows; the end is formed in int64_t so row_lo plus
        // rows cannot overflow int.
        const int64_t end = static_cast<int64_t>(o.row_lo) + std::max(o.rows, 0);
        // Example: an octave with row_lo 72 and 12 rows needs a class map of at least 84 entries.
        if (o.row_lo < 0 || end > n_classes)
            throw std::invalid_argument(at + "octave " + std::to_string(i) + " covers bins up to " +
                                        std::to_string(end) + ", but classes holds " + std::to_string(n_classes));
        // Only bins that some octave covers are checked; entries past them are never read.
        for (int64_t bin = o.row_lo; bin < end; ++bin)
            if (classes[bin] < 0 || classes[bin] >= n_chroma) refuse_class(op, classes[bin], bin, n_chroma);
    }
}

void check_chroma_bins(const int64_t* classes, int64_t n_classes, int n_bins, int n_chroma, const char* op) {
    const std::string at = std::string(op) + ": ";
    if (n_bins < 0) throw std::invalid_argument(at + "n_bins must be non-negative, got " + std::to_string(n_bins));
    // Here the map must match n_bins exactly, whereas check_chroma_classes only needs it long
    // enough.
    if (n_classes != n_bins)
        throw std::invalid_argument(at + "classes holds " + std::to_string(n_classes) + " values, but n_bins is " +
                                    std::to_string(n_bins));
    for (int bin = 0; bin < n_bins; ++bin)
        if (classes[bin] < 0 || classes[bin] >= n_chroma) refuse_class(op, classes[bin], bin, n_chroma);
}

template <class T>
void chroma_accumulate(const T* y, int64_t batch, int64_t samples, int n_levels,
                       const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int64_t frames,
                       const int64_t* classes, int n_chroma, T* out) {
    // Each (octave, frame) goes to one task and octaves run one after
    // another, so no two tasks add into one frame of out. A bin that octaves
    // share counts once, with the value the CQT keeps.
    const std::vector<std::vector<char>> kept = cqt_kept_rows(octaves);
    auto sink = [&](const CqtOctaveHost<T>& o, int64_t b, int64_t t, int j, T re, T im) {
        // The octave's position is recovered from its address, so cqt_visit must pass a reference
        // to an element of octaves itself, not a copy.
        if (!kept[&o - octaves.data()][j]) return;
        // Writes at (b n_chroma + class) frames + t, adding the magnitude sqrt(re^2 + im^2) with
        // the square sum formed by fma.
        out[(b * n_chroma + classes[o.row_lo + j]) * frames + t] += std::sqrt(std::fma(im, im, re * re));
    };
    cqt_visit<T>(y, batch, samples, n_levels, octaves, taps, frames, sink);
}

template <class T>
void chroma_forward(const T* y, int64_t batch, int64_t samples, int n_levels,
                    const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                    int64_t frames, const int64_t* classes, int n_chroma, T* out) {
    // checked_count refuses an output size that overflows, before out is touched.
    const int64_t count = checked_count({batch, n_chroma, frames});
    // Cleared first because chroma_accumulate only adds.
    std::fill(out, out + count, T(0));
    chroma_accumulate<T>(y, batch, samples, n_levels, octaves, taps, frames, classes, n_chroma, out);
    // With no classes there is no frame to normalise.
    if (n_chroma < 1) return;
    // One cell per (b, t): cell i is frame i % frames of item i / frames.
    const int64_t cells = batch * frames;
    parallel_for(cells, feature_grain(cells, n_bins), [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            T* f = out + (i / frames) * n_chroma * frames + i % frames;
            // One reciprocal per frame: sums (2, 4, 1) become (0.5, 1, 0.25).
            const T inv = T(1) / frame_max(f, n_chroma, frames);
            for (int k = 0; k < n_chroma; ++k) f[k * frames] *= inv;
        }
    });
}

template <class T>
void chroma_adjoint(const T* g, const T* y, int64_t batch, int64_t samples, int n_levels,
                    const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                    int64_t frames, const int64_t* classes, int n_chroma, T* out) {
    // std::vector value-initialises its elements, so the sums start at zero as chroma_accumulate
    // requires.
    std::vector<T> sums(static_cast<size_t>(checked_count({batch, n_chroma, frames})));
    chroma_accumulate<T>(y, batch, samples, n_levels, octaves, taps, frames, classes, n_chroma, sums.data());
    const int64_t cells = checked_count({batch, frames});
    std::vector<T> maxima(static_cast<size_t>(cells));
    // Uses the same frame_max as the forward, so the adjoint sees exactly the divisors the forward
    // used, the 1e-30 floor included.
    parallel_for(cells, feature_grain(cells, n_bins), [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i)
            maxima[i] = frame_max(sums.data() + (i / frames) * n_chroma * frames + i % frames, n_chroma, frames);
    });
    // The per-cell maxima, indexed b frames + t, go in with the class map; out receives the
    // (batch, samples) signal gradient.
    cqt_adjoint<T>(y, g, batch, samples, n_levels, octaves, taps, n_bins, frames, Output::Magnitude, 0.0, out,
                   classes, n_chroma, maxima.data());
}

// Explicit instantiations for float and double, matching the extern declarations in the header.
template void check_chroma_classes<float>(const std::vector<CqtOctaveHost<float>>&, const int64_t*, int64_t, int,
                                          const char*);
template void check_chroma_classes<double>(const std::vector<CqtOctaveHost<double>>&, const int64_t*, int64_t, int,
                                           const char*);
template void chroma_accumulate<float>(const float*, int64_t, int64_t, int, const std::vector<CqtOctaveHost<float>>&,
                                       const std::vector<float>&, int64_t, const int64_t*, int, float*);
template void chroma_accumulate<double>(const double*, int64_t, int64_t, int,
                                        const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int64_t,
                                        const int64_t*, int, double*);
template void chroma_forward<float>(const float*, int64_t, int64_t, int, const std::vector<CqtOctaveHost<float>>&,
                                    const std::vector<float>&, int, int64_t, const int64_t*, int, float*);
template void chroma_forward<double>(const double*, int64_t, int64_t, int, const std::vector<CqtOctaveHost<double>>&,
                                     const std::vector<double>&, int, int64_t, const int64_t*, int, double*);
template void chroma_adjoint<float>(const float*, const float*, int64_t, int64_t, int,
                                    const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int, int64_t,
                                    const int64_t*, int, float*);
template void chroma_adjoint<double>(const double*, const double*, int64_t, int64_t, int,
                                     const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                     int64_t, const int64_t*, int, double*);

}  // namespace tonvik::cpu
