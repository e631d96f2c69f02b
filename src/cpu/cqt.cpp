#include "cpu/cqt.h"

#include <cmath>
#include <cstring>

namespace tonvik::cpu {
namespace {

// Rows of the output that no octave writes: they would otherwise keep
// whatever the pooled memory held.
template <class T>
std::vector<char> covered_bins(const std::vector<CqtOctaveHost<T>>& octaves, int n_bins) {
    std::vector<char> covered(static_cast<size_t>(std::max(n_bins, 0)), 0);
    for (const auto& o : octaves) std::fill(covered.begin() + o.row_lo, covered.begin() + o.row_lo + o.rows, 1);
    return covered;
}

template <class E>
void clear_uncovered(E* out, long long batch, int n_bins, long long frames, const std::vector<char>& covered) {
    for (long long b = 0; b < batch; ++b)
        for (int bin = 0; bin < n_bins; ++bin)
            if (!covered[bin]) std::fill_n(out + (b * n_bins + bin) * frames, frames, E(0));
}

template <Output Mode, class T, class E>
void forward_as(const T* x, long long batch, long long samples, int n_levels,
                const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                long long frames, T eps, E* out) {
    clear_uncovered(out, batch, n_bins, frames, covered_bins(octaves, n_bins));
    auto sink = [=](const CqtOctaveHost<T>& o, long long b, long long t, int j, T re, T im) {
        E& dst = out[(b * n_bins + o.row_lo + j) * frames + t];
        if constexpr (Mode == Output::Complex) {
            dst = E(re, im);
        } else {
            const T p = std::fma(im, im, re * re);
            if constexpr (Mode == Output::Magnitude) dst = std::sqrt(p);
            if constexpr (Mode == Output::Power) dst = p;
            if constexpr (Mode == Output::Db) dst = T(10) * std::log10(p + eps);
        }
    };
    cqt_visit(x, batch, samples, n_levels, octaves, taps, frames, sink);
}

}  // namespace

template <class T>
void cqt_forward(const T* x, long long batch, long long samples, int n_levels,
                 const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                 long long frames, Output mode, double eps, void* out) {
    check_cqt_call(octaves, taps.size(), n_levels, n_bins, frames);
    if (batch < 0 || samples < 0) throw std::invalid_argument("cqt: negative signal shape");
    const T e = static_cast<T>(eps);
    switch (mode) {
        case Output::Complex:
            forward_as<Output::Complex>(x, batch, samples, n_levels, octaves, taps, n_bins, frames, e,
                                        static_cast<std::complex<T>*>(out));
            break;
        case Output::Magnitude:
            forward_as<Output::Magnitude>(x, batch, samples, n_levels, octaves, taps, n_bins, frames, e,
                                          static_cast<T*>(out));
            break;
        case Output::Power:
            forward_as<Output::Power>(x, batch, samples, n_levels, octaves, taps, n_bins, frames, e,
                                      static_cast<T*>(out));
            break;
        case Output::Db:
            forward_as<Output::Db>(x, batch, samples, n_levels, octaves, taps, n_bins, frames, e,
                                   static_cast<T*>(out));
            break;
    }
}

template void cqt_forward<float>(const float*, long long, long long, int, const std::vector<CqtOctaveHost<float>>&,
                                 const std::vector<float>&, int, long long, Output, double, void*);
template void cqt_forward<double>(const double*, long long, long long, int,
                                  const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                  long long, Output, double, void*);

}  // namespace tonvik::cpu
