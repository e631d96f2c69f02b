#pragma once
// The framing engine under every forward spectrogram: batch x frames rows,
// cut, padded, windowed and transformed a group at a time on each worker's
// own workspace, every finished group handed to a kernel's consumer.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/feature_grain.h"
#include "cpu/rfft_workspace.h"
#include "cpu_engine/even_path.h"

namespace tonvik::cpu {

// Keeps the per-thread scratch of users that can be active on one thread at
// once apart.
enum class ScratchSlot : int {
    RowPointers = 0,    // the row pointers of every rfft_stream task
    MelSpectrum = 1,    // |X| or |X|^2 of one frame in the mel adjoint
    MelGradient = 2,    // its gradient, gathered over the mel bands
    CepstraBandDb = 3,  // one row's band dB values in the one-pass cepstra
    ContrastBand = 4,   // the streamed contrast's copies of a block of rows
    CqtGradients = 5,   // the CQT adjoint's per-row gradients of one frame
    SpectralTile = 6,   // the band-major reductions' per-frame sums of one tile
    SpectralWide = 7,   // the band-major reductions' per-frame sums in double
};

// The calling thread's vector for (E, S), grown to at least count elements and
// never shrunk; freed when the thread ends.
template <class E, ScratchSlot S>
std::vector<E>& worker_scratch(unsigned long count) {
    thread_local std::vector<E> scratch;
    if (scratch.size() < count) scratch.resize(count);
    return scratch;
}

namespace detail {

// Frame row i of an edge group: samples s .. s + n - 1 of sig, with what lies
// outside [0, samples) supplied by the pad mode, times the window.
template <class T>
void stage_edge_row(const T* sig, long long samples, long long s, const T* window, int n, PadMode mode, T* v) {
    const auto w = [window](int k) { return window ? window[k] : T(1); };
    // Samples [k0, k1) of the frame lie inside the signal.
    const long long k0 = std::clamp(-s, 0LL, static_cast<long long>(n));
    const long long k1 = std::clamp(samples - s, k0, static_cast<long long>(n));
    for (long long k = k0; k < k1; ++k) v[k] = sig[s + k] * w(static_cast<int>(k));
    if (k0 == 0 && k1 == n) return;
    // An empty signal has nothing to mirror: it pads with zeros like Constant.
    if (mode == PadMode::Constant || samples == 0) {
        std::fill(v, v + k0, T(0));
        std::fill(v + k1, v + n, T(0));
        return;
    }
    if (samples == 1) {
        for (long long k = 0; k < k0; ++k) v[k] = sig[0] * w(static_cast<int>(k));
        for (long long k = k1; k < n; ++k) v[k] = sig[0] * w(static_cast<int>(k));
        return;
    }
    // Mirror about the first and last samples without repeating them, with
    // period 2 samples - 2, so a pad longer than the signal keeps folding.
    const long long period = 2 * samples - 2;
    const auto fold = [&](long long t) {
        long long m = t % period;
        if (m < 0) m += period;
        return m < samples ? m : period - m;
    };
    for (long long k = 0; k < k0; ++k) v[k] = sig[fold(s + k)] * w(static_cast<int>(k));
    for (long long k = k1; k < n; ++k) v[k] = sig[fold(s + k)] * w(static_cast<int>(k));
}

}  // namespace detail

// Transforms rows r = b frames + f (frame f of item b starts at f hop - pad)
// and calls, per task, consumer = sink() once and then
// consumer(first_row, count, data, bins) for every group in row order. With
// `out` the rows land at out + r bins and data points there; with out null,
// data is the thread's staging, valid until the consumer returns. Nothing is
// checked here: n_fft >= 1, hop >= 1 and frames from stft_frame_count are the
// callers' part.
template <RfftOutput Out, class T, class Sink>
void rfft_stream(const T* x, long long batch, long long samples, const T* window, int n_fft, int hop,
                 long long pad, PadMode pad_mode, long long frames, const Sink& sink, rfft_out_t<Out, T>* out) {
    using E = rfft_out_t<Out, T>;
    const long long rows = checked_count({batch, frames});
    if (rows < 1) return;
    const long long bins = n_fft / 2 + 1;
    const long long g = std::max(1, rfft_group_size<T>(n_fft));
    const long long grain = group_grain(rows, n_fft, g);
    // The region runs over blocks of g rows, so that every task starts on a
    // multiple of g whatever the job split: the engine's non-even paths pair
    // and tile the rows of a group, and the same groups at every thread count
    // give the same bits.
    const long long blocks = (rows + g - 1) / g;

    parallel_for(blocks, grain, [&](int64_t block_lo, int64_t block_hi) {
        long long lo = block_lo * g;
        const long long hi = std::min(block_hi * g, rows);
        auto consumer = sink();
        RfftWorkspace<T>& ws = thread_rfft<T>(n_fft);
        const int G = ws.group;
        const bool ok = cpu_engine::rfft_windowed_ok<T>(ws.n);
        E* staging = nullptr;
        if (!out) {
            if constexpr (Out == RfftOutput::Complex) {
                ws.spectrum.resize(static_cast<size_t>(bins) * G);
                staging = ws.spectrum.data();
            } else {
                ws.projected.resize(static_cast<size_t>(bins) * G);
                staging = ws.projected.data();
            }
        }
        std::vector<const T*>& ptrs = worker_scratch<const T*, ScratchSlot::RowPointers>(G);
        const auto start = [&](long long r) { return (r % frames) * hop - pad; };
        const auto interior = [&](long long s) { return ok && s >= 0 && s + n_fft <= samples; };

        while (lo < hi) {
            const bool inner = interior(start(lo));
            int count = 0;
            for (; count < G && lo + count < hi; ++count) {
                const long long r = lo + count;
                const long long s = start(r);
                if (interior(s) != inner) break;
                const T* sig = x + (r / frames) * samples;
                if (inner) {
                    ptrs[count] = sig + s;
                } else {
                    detail::stage_edge_row(sig, samples, s, window, n_fft, pad_mode,
                                           ws.input.data() + static_cast<size_t>(count) * n_fft);
                }
            }
            // The engine fetches what each frame of a group adds to the one
            // before it a row ahead; the next group's first frame is asked
            // for here, while this group runs.
            if (inner && hop < n_fft && lo + count < rows) {
                const long long r = lo + count;
                const long long s = start(r);
                if (interior(s)) {
                    const T* next = x + (r / frames) * samples + s;
                    cpu_engine::even_detail::prefetch_span<2>(next + n_fft - hop, next + n_fft);
                }
            }
            E* dst = out ? out + lo * bins : staging;
            if constexpr (Out == RfftOutput::Complex) {
                if (inner) ws.forward_windowed_group(ptrs.data(), window, dst, bins, count);
                else ws.forward_group(dst, bins, count);
            } else {
                if (inner) ws.template forward_windowed_group<Out>(ptrs.data(), window, dst, bins, count);
                else ws.template forward_group<Out>(dst, bins, count);
            }
            consumer(static_cast<long long>(lo), count, dst, static_cast<int>(bins));
            lo += count;
        }
    });
}

}  // namespace tonvik::cpu
