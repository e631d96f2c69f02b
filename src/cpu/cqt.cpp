/*
 * Computes a constant-Q transform on the CPU in complex, magnitude, power or dB form, and its
 * adjoint, the gradient with respect to the input signal. The forward pass first fills the rows no
 * octave covers, then lets cqt_visit pass each coefficient to a sink that stores it in the chosen
 * form. The adjoint works out the halved length of each level and, for the real forms, rebuilds
 * the decimated pyramid. It then walks from the coarsest level to the finest: each octave's output
 * gradient becomes per-frame spectrum gradients, which stft_adjoint_impl carries back into that
 * level's samples, and hb_decimate_adj folds each level into the next finer one. cqt_kept_rows
 * picks the one octave that carries the gradient for a row several octaves write.
 */
#include "cpu/cqt.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "cpu/stft_adjoint.h"

namespace tonvik::cpu {
namespace {

// Rows of the output that no octave writes: they would otherwise keep
// whatever the pooled memory held.
template <class T>
std::vector<char> covered_bins(const std::vector<CqtOctaveHost<T>>& octaves, int n_bins) {
    // Negative n_bins is clamped to an empty mask; each octave marks its rows [row_lo, row_lo +
    // rows).
    std::vector<char> covered(static_cast<size_t>(std::max(n_bins, 0)), 0);
    // Overlapping octaves simply mark the same rows again, so the mask only records coverage, not
    // ownership.
    for (const auto& o : octaves) std::fill(covered.begin() + o.row_lo, covered.begin() + o.row_lo + o.rows, 1);
    return covered;
}

// What the output form makes of the coefficient re + i im.
template <Output Mode, class T, class E>
E form_value(T re, T im, T eps) {
    // Complex keeps the coefficient as is; the other forms all start from the power p = re^2 +
    // im^2.
    if constexpr (Mode == Output::Complex) {
        return E(re, im);
    } else {
        // fma folds im*im into re*re with one rounding.
        const T p = std::fma(im, im, re * re);
        if constexpr (Mode == Output::Magnitude) return std::sqrt(p);
        else if constexpr (Mode == Output::Power) return p;
        else return T(10) * std::log10(p + eps);
    }
}

// Rows that no octave covers read as a zero coefficient in the chosen form
// (10 log10(eps) in dB), the same as a covered bin whose coefficient is 0.
template <class E>
void fill_uncovered(E* out, long long batch, int n_bins, long long frames, const std::vector<char>& covered,
                    E value) {
    // Output layout is [batch][bin][frame], so one uncovered row is a run of `frames` contiguous
    // values.
    for (long long b = 0; b < batch; ++b)
        for (int bin = 0; bin < n_bins; ++bin)
            if (!covered[bin]) std::fill_n(out + (b * n_bins + bin) * frames, frames, value);
}

template <Output Mode, class T, class E>
void forward_as(const T* x, long long batch, long long samples, int n_levels,
                const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                long long frames, T eps, E* out) {
    // Uncovered rows are filled before the visit, so covered rows are written only by the sink.
    fill_uncovered(out, batch, n_bins, frames, covered_bins(octaves, n_bins),
                   form_value<Mode, T, E>(T(0), T(0), eps));
    // The sink captures out by value; it writes one coefficient at (b, row_lo + j, t), and a row
    // written by several octaves keeps whichever value comes last.
    auto sink = [=](const CqtOctaveHost<T>& o, long long b, long long t, int j, T re, T im) {
        out[(b * n_bins + o.row_lo + j) * frames + t] = form_value<Mode, T, E>(re, im, eps);
    };
    cqt_visit(x, batch, samples, n_levels, octaves, taps, frames, sink);
}

// d|c|/dc-style factors of the real forms: the row gradient is c s.
template <class T>
struct ChainRule {
    Output mode;
    T eps;
    // 20 / ln 10, nearest in T.
    static constexpr T K = sizeof(T) == 8 ? T(8.685889638065037) : T(8.68588924f);

    // Returns s with the real form's gradient on (re, im) equal to (re s, im s); u is the upstream
    // gradient of that output sample.
    T factor(T re, T im, T u) const {
        const T p = std::fma(im, im, re * re);
        switch (mode) {
            case Output::Magnitude: {
                const T m = std::sqrt(p);
                // d|c|/dre = re/|c|, so s = u/|c|; at |c| = 0 the slope is undefined and the
                // gradient is taken as 0.
                return m > T(0) ? u / m : T(0);
            }
            case Output::Power:
                // dp/dre = 2 re, so s = 2u.
                return T(2) * u;
            case Output::Db:
                // Selected: a zero gradient stays 0 where the slope is infinite (eps 0).
                return u == T(0) ? T(0) : (u * K) / (p + eps);
            case Output::Complex:
                break;
        }
        // Complex and any unlisted mode yield 0; complex gradients are read directly in
        // octave_adjoint and never reach here.
        return T(0);
    }
};

// One octave's share of the adjoint: the per-frame spectrum gradients
// B^H G (rows gated by `active`), carried back to the level's samples by the
// framed adjoint engine and added into grad.
template <class T>
void octave_adjoint(const CqtOctaveHost<T>& o, const std::vector<char>& active, const T* level, long long len,
                    const void* g, long long batch, int n_bins, long long frames, ChainRule<T> chain,
                    const int64_t* classes, int n_chroma, const T* chroma_scale, T* grad) {
    using C = std::complex<T>;
    // Only the real forms need the forward spectrum, to recompute each coefficient for the chain
    // rule.
    const bool with_forward = chain.mode != Output::Complex;
    const int bins = o.n_fft / 2 + 1;
    const auto getter = [&] {
        // Per-worker scratch holds a (gr, gi) pair for each octave row, so each worker fetches its
        // own buffer once.
        T* rows_g = worker_scratch<T, ScratchSlot::CqtGradients>(2 * static_cast<unsigned long>(o.rows)).data();
        return [&, rows_g](long long r, const C* X, T* re, T* im) {
            // r counts frames across the batch: r = b frames + t.
            const long long b = r / frames, t = r % frames;
            for (int j = 0; j < o.rows; ++j) {
                T gr = T(0), gi = T(0);
                const int k0 = o.first[j], k1 = o.last[j] + 1;
                // Inactive rows and rows with an empty bin range [first, last] get a zero gradient
                // and add nothing below.
                if (active[j] && k1 > k0) {
                    const long long bin = o.row_lo + j;
                    if (!with_forward) {
                        const C v = static_cast<const C*>(g)[(b * n_bins + bin) * frames + t];
                        gr = v.real();
                        gi = v.imag();
                    } else {
                        // With chroma classes, g is laid out [batch][n_chroma][frame] and every
                        // bin of a class reads that class's gradient; otherwise it is laid out
                        // [batch][n_bins][frame].
                        const long long at = classes ? (b * n_chroma + classes[bin]) * frames + t
                                                     : (b * n_bins + bin) * frames + t;
                        T u = static_cast<const T*>(g)[at];
                        // chroma_scale divides by one value per (batch, frame).
                        if (chroma_scale) u = u / chroma_scale[b * frames + t];
                        const long long off = static_cast<long long>(j) * bins;
                        // Recomputes the forward coefficient c from this frame's spectrum X over
                        // bins [k0, k1).
                        const C c = basis_dot(X, o.basis_re + off, o.basis_im + off, k0, k1);
                        const T s = chain.factor(c.real(), c.imag(), u);
                        gr = c.real() * s;
                        gi = c.imag() * s;
                    }
                }
                // All row gradients are gathered before re and im are zeroed and filled.
                rows_g[2 * j] = gr;
                rows_g[2 * j + 1] = gi;
            }
            std::fill(re, re + bins, T(0));
            std::fill(im, im + bins, T(0));
            // Accumulates (gr + i gi) times the conjugate basis into each bin, the B^H G product;
            // rows whose bin ranges overlap add into the same bins.
            for (int j = 0; j < o.rows; ++j) {
                const int k0 = o.first[j], k1 = o.last[j] + 1;
                if (!active[j] || k1 <= k0) continue;
                const T gr = rows_g[2 * j], gi = rows_g[2 * j + 1];
                const T* br = o.basis_re + static_cast<long long>(j) * bins;
                const T* bi = o.basis_im + static_cast<long long>(j) * bins;
                for (int k = k0; k < k1; ++k) {
                    re[k] += gr * br[k] + gi * bi[k];
                    im[k] += gi * br[k] - gr * bi[k];
                }
            }
        };
    };
    // The level signal is passed only for the real forms, where X is needed; in complex mode
    // nullptr is passed.
    stft_adjoint_impl<T>(with_forward ? level : nullptr, batch, frames, nullptr, o.n_fft, o.hop, true,
                         PadMode::Constant, len, with_forward, true, grad, getter);
}

}  // namespace

template <class T>
std::vector<std::vector<char>> cqt_kept_rows(const std::vector<CqtOctaveHost<T>>& octaves) {
    // end is one past the highest row any octave writes.
    long long end = 0;
    for (const auto& o : octaves) end = std::max(end, static_cast<long long>(o.row_lo) + o.rows);
    std::vector<int> owner(static_cast<size_t>(end), -1);
    // Levels are visited in rising order, and within a level by rising index, so a row is owned by
    // the highest-level octave that writes it, ties going to the later index: octave 0 at level 0
    // over rows 0..11 and octave 1 at level 1 over rows 8..19 leave rows 8..11 to octave 1.
    for (int level = 0; level <= cqt_top_level(octaves); ++level)
        for (size_t i = 0; i < octaves.size(); ++i)
            if (octaves[i].level == level) std::fill_n(owner.begin() + octaves[i].row_lo, octaves[i].rows, int(i));
    std::vector<std::vector<char>> kept(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        kept[i].resize(static_cast<size_t>(octaves[i].rows));
        // Only the owner keeps a row, so a row written by several octaves gets its gradient
        // through exactly one of them.
        for (int j = 0; j < octaves[i].rows; ++j) kept[i][j] = owner[octaves[i].row_lo + j] == static_cast<int>(i);
    }
    return kept;
}

template <class T>
void cqt_forward(const T* x, long long batch, long long samples, int n_levels,
                 const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                 long long frames, Output mode, double eps, void* out) {
    check_cqt_call(octaves, taps.size(), n_levels, n_bins, frames);
    if (batch < 0 || samples < 0) throw std::invalid_argument("cqt: negative signal shape");
    // eps is narrowed to T once, for all form computations.
    const T e = static_cast<T>(eps);
    // Complex output is std::complex<T>; the three real forms write T.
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

template <class T>
void cqt_adjoint(const T* y, const void* g, long long batch, long long samples, int n_levels,
                 const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                 long long frames, Output mode, double eps, T* out, const int64_t* classes, int n_chroma,
                 const T* chroma_scale) {
    check_cqt_call(octaves, taps.size(), n_levels, classes ? std::numeric_limits<int>::max() : n_bins, frames);
    if (batch < 0 || samples < 0) throw std::invalid_argument("cqt: negative signal shape");
    const int top = cqt_top_level(octaves);
    // No octave at all, or no batch rows, leaves a zero gradient.
    if (top < 0 || batch == 0) {
        std::fill_n(out, batch * samples, T(0));
        return;
    }
    std::vector<long long> len(top + 1);
    len[0] = samples;
    // Each level is half the previous one, rounded up: 1001 samples give 501, then 251.
    for (int i = 1; i <= top; ++i) len[i] = (len[i - 1] + 1) / 2;

    std::vector<std::vector<int>> at_level(top + 1);
    for (int i = 0; i < static_cast<int>(octaves.size()); ++i) at_level[octaves[i].level].push_back(i);
    const std::vector<std::vector<char>> active = cqt_kept_rows(octaves);

    // The pyramid of the forward pass, needed to recompute the real forms.
    std::vector<std::vector<T>> level(top + 1);
    const auto signal = [&](int i) { return i == 0 ? y : level[i].data(); };
    // Complex mode never recomputes coefficients, so it skips the pyramid.
    if (mode != Output::Complex) {
        for (int i = 1; i <= top; ++i) {
            level[i].resize(static_cast<size_t>(checked_count({batch, len[i]})));
            hb_decimate<T>(signal(i - 1), batch, len[i - 1], taps, level[i].data());
        }
    }
    std::vector<std::vector<T>> grad(top + 1);
    // Coarser gradients start at zero because octaves add into them; level 0 is out itself.
    for (int i = 1; i <= top; ++i) grad[i].assign(static_cast<size_t>(checked_count({batch, len[i]})), T(0));
    const auto gradient = [&](int i) { return i == 0 ? out : grad[i].data(); };

    const ChainRule<T> chain{mode, static_cast<T>(eps)};
    const auto octave_steps = [&](int i) {
        for (int o : at_level[i])
            octave_adjoint(octaves[o], active[o], signal(i), len[i], g, batch, n_bins, frames, chain, classes,
                           n_chroma, chroma_scale, gradient(i));
    };
    // With a single level no fold overwrites out, so it has to be cleared before the octaves add
    // into it.
    if (top == 0) std::fill_n(out, batch * samples, T(0));
    octave_steps(top);
    // Coarse to fine: grad[i] holds its own octaves and everything folded from above before it is
    // folded into level i - 1.
    for (int i = top; i >= 1; --i) {
        // The fold overwrites the finer level; its own octaves then add to it.
        hb_decimate_adj<T>(grad[i].data(), batch, len[i - 1], taps, gradient(i - 1));
        octave_steps(i - 1);
    }
}

// Explicit instantiations for float and double.
template std::vector<std::vector<char>> cqt_kept_rows<float>(const std::vector<CqtOctaveHost<float>>&);
template std::vector<std::vector<char>> cqt_kept_rows<double>(const std::vector<CqtOctaveHost<double>>&);

template void cqt_forward<float>(const float*, long long, long long, int, const std::vector<CqtOctaveHost<float>>&,
                                 const std::vector<float>&, int, long long, Output, double, void*);
template void cqt_forward<double>(const double*, long long, long long, int,
                                  const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                  long long, Output, double, void*);

template void cqt_adjoint<float>(const float*, const void*, long long, long long, int,
                                 const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int, long long,
                                 Output, double, float*, const int64_t*, int, const float*);
template void cqt_adjoint<double>(const double*, const void*, long long, long long, int,
                                  const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                  long long, Output, double, double*, const int64_t*, int, const double*);

}  // namespace tonvik::cpu
