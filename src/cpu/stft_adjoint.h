#pragma once
// The adjoint of framed real FFTs: per-frame spectrum gradients carried back
// through the transposed real FFT, the window, the overlap-add and the padding
// to the signal that was framed. Every signal-side adjoint (STFT, its output
// forms, mel, each CQT octave) runs on stft_adjoint_impl with a getter of its
// own. No Python here: _graph_ffi shares it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/rfft_stream.h"
#include "cpu/rfft_workspace.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/even_path.h"

namespace tonvik::cpu {

namespace detail {

// A host-pool block released however the call ends.
struct HostBlock {
    void* p;
    explicit HostBlock(size_t bytes) : p(host_alloc(bytes)) {}
    ~HostBlock() { host_release(p); }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;
};

// acc[m] += g[m] w[m] for m in [0, n): the window and the overlap-add in one pass.
template <class T>
inline void window_add(T* acc, const T* g, const T* window, long long n) {
    if (window) {
        for (long long m = 0; m < n; ++m) acc[m] = std::fma(g[m], window[m], acc[m]);
    } else {
        for (long long m = 0; m < n; ++m) acc[m] += g[m];
    }
}

// The padded positions that frames cover, numbered without the gaps between
// frames: with hop > n_fft frame t covers [t hop, t hop + n_fft) and nothing
// lies between frames, so index c is position (c / n_fft) hop + c % n_fft;
// otherwise the frames cover every position and c is the position itself.
// Frame t covers indices [t step, t step + n_fft), step = min(hop, n_fft).
struct CoveredPositions {
    long long n_fft, hop, step;

    CoveredPositions(int n, int h) : n_fft(n), hop(h), step(std::min(n, h)) {}
    bool gaps() const { return hop > n_fft; }
    long long position(long long c) const { return gaps() ? (c / n_fft) * hop + c % n_fft : c; }
    // Covered positions below p (p >= 0), at most `count`.
    long long below(long long p, long long count) const {
        const long long c = gaps() ? (p / hop) * n_fft + std::min(p % hop, n_fft) : p;
        return std::min(c, count);
    }
};

// The padding gradients of one item go back to the samples the forward mirror
// read them from: head[k] was read at signal position u(k), tail[k] at
// u(tail_first + k), with u < 0 before the signal and u >= L after it.
template <class T, class U>
void fold_reflect(T* out, long long L, const T* head, long long head_count, const T* tail, long long tail_first,
                  long long tail_count, const U& u) {
    if (L == 1) {
        for (long long k = 0; k < head_count; ++k) out[0] += head[k];
        for (long long k = 0; k < tail_count; ++k) out[0] += tail[k];
        return;
    }
    const long long period = 2 * L - 2;
    const auto target = [L, period](long long v) {
        long long r = v % period;
        if (r < 0) r += period;
        return r < L ? r : period - r;
    };
    for (long long k = 0; k < head_count; ++k) out[target(u(k))] += head[k];
    for (long long k = 0; k < tail_count; ++k) out[target(u(tail_first + k))] += tail[k];
}

}  // namespace detail

// out (batch x length) = the gradient with respect to the signal x of a loss
// whose gradient with respect to each frame's spectrum the getter supplies;
// with `accumulate` it is added to out instead.
//
// Getter protocol: getter() is called once per task, on the task's thread,
// and returns f(long long r, const std::complex<T>* X, T* re, T* im), called
// for frame row r = b frames + t in increasing frame order within a block.
// f writes all n_fft/2 + 1 values of re = dL/dRe X and im = dL/dIm X (im of
// the self-conjugate bins is ignored); X is the frame's forward spectrum with
// `with_forward` (null otherwise), valid during the call only. A frame may be
// asked for more than once and must get the same answer each time; functions
// of different tasks run concurrently.
//
// The result does not depend on the thread count or the block budget: each
// sample sums its frames in frame order, and off the even path, where the
// engine pairs and tiles the rows of a call, frames go to the engine in the
// same whole groups [g G, (g + 1) G) of their item whichever block asks.
//
// Nothing is checked: n_fft >= 1, hop >= 1, window null or n_fft values, x of
// batch x length values with `with_forward`, out of batch x length values.
template <class T, class Getter>
void stft_adjoint_impl(const T* x, long long batch, long long frames, const T* window, int n_fft, int hop,
                       bool center, PadMode pad_mode, long long length, bool with_forward, bool accumulate, T* out,
                       const Getter& getter) {
    using C = std::complex<T>;
    if (batch < 1 || length < 0) return;
    if (frames < 1) {
        if (!accumulate) std::fill(out, out + checked_count({batch, length}), T(0));
        return;
    }
    const int bins = n_fft / 2 + 1;
    const long long pad = center ? n_fft / 2 : 0;
    // Every padded position up to the last frame's end must fit in 64 bits.
    if (checked_count({frames - 1, hop}) > LLONG_MAX - n_fft) throw std::overflow_error("array size overflows");
    // Accumulators, blocks and padding buffers hold covered positions only, so
    // a hop far above n_fft costs no memory for the gaps.
    const detail::CoveredPositions cov(n_fft, hop);
    const long long h = cov.step;
    const long long span = checked_count({frames - 1, h}) + n_fft;
    const long long head = cov.below(pad, span);
    const long long tail_first = cov.below(pad + length, span);
    const long long tail = span - tail_first;

    // Only reflect padding folds the padding's gradient back onto the signal;
    // constant padding drops it, so its buffers are never needed.
    const bool fold = pad_mode == PadMode::Reflect && length >= 1;
    const int64_t E = sizeof(T);
    detail::HostBlock head_block(static_cast<size_t>(checked_count({fold ? std::max(head, 1LL) : 1, batch, E})));
    detail::HostBlock tail_block(static_cast<size_t>(checked_count({fold ? std::max(tail, 1LL) : 1, batch, E})));
    T* const head_buf = static_cast<T*>(head_block.p);
    T* const tail_buf = static_cast<T*>(tail_block.p);

    const long long P = std::max(1, max_parallelism());
    // Samples between frames are written by no block: zeros first.
    if (!accumulate && cov.gaps()) {
        parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
            std::fill(out + lo * length, out + hi * length, T(0));
        });
    }

    const int G = std::max(1, thread_rfft<T>(n_fft).group);
    const bool aligned = !even_path_length(n_fft);
    // A block spans at least one frame length, so a frame touches at most two
    // blocks and is transformed at most twice, however small the hop or the
    // budget and however many threads want blocks.
    const long long reach = (static_cast<long long>(n_fft) + h - 1) / h;  // frames over n_fft positions
    const long long w = std::max(block_frames(G, static_cast<int>(h), batch, span, static_cast<int>(E)),
                                 (reach + G - 1) / G * G);
    const long long stride = w * h;
    const long long nblocks = (span - 1) / stride + 1;  // span >= 1; no overflow near the top of the range
    // Frames kept across a block edge: at most what reaches past it, and no more
    // than the block's own accumulator holds, so memory stays within the block
    // budget when n_fft is large and the hop small (the rest are recomputed).
    const long long cap = std::min({w, reach, std::max(1LL, stride / n_fft)});
    // Bins 1 .. K-1 stand for a conjugate pair each; the even-length Nyquist
    // bin, like bin 0, for itself alone.
    const int K = n_fft % 2 == 0 ? bins - 1 : bins;

    const long long tasks = checked_count({batch, nblocks});
    const long long grain = std::max(1LL, tasks / (4 * P));

    parallel_for(tasks, grain, [&](int64_t lo, int64_t hi) {
        auto per_frame = getter();
        RfftWorkspace<T>& ws = thread_rfft<T>(n_fft);
        ws.spectrum.resize(static_cast<size_t>(bins) * G);
        ws.time_out.resize(static_cast<size_t>(n_fft) * G);
        C* const spec = ws.spectrum.data();
        T* const frames_out = ws.time_out.data();
        T* const staged = ws.input.data();
        std::vector<T> re(bins), im(bins);
        std::vector<const T*> ptrs(G);
        std::vector<T> acc(stride);
        std::vector<T> halo(static_cast<size_t>(cap) * n_fft);
        const bool ok = cpu_engine::rfft_windowed_ok<T>(n_fft);
        const T scale = static_cast<T>(n_fft);
        const T half_scale = T(0.5) * scale;

        // Halo: slots 0 .. V-1 hold the unwindowed gradients of frames c0 ..
        // c0+V-1, which reach from the block ending at owner_end of item
        // owner into the next one.
        long long V = 0, c0 = 0, owner = -1, owner_end = -1;

        for (long long i = lo; i < hi; ++i) {
            const long long b = i / nblocks;
            const long long s0 = (i % nblocks) * stride;
            const long long s1 = std::min(s0 + stride, span);
            std::fill(acc.begin(), acc.begin() + (s1 - s0), T(0));
            const long long first = std::max(0LL, (s0 - n_fft + h) / h);
            const long long last = std::min((s1 - 1) / h, frames - 1);
            // Frame t's samples m in [m0, m1) fall into this block.
            const auto add = [&](long long t, const T* g) {
                const long long at = t * h;
                const long long m0 = std::max(0LL, s0 - at), m1 = std::min<long long>(s1 - at, n_fft);
                if (m1 > m0)
                    detail::window_add(acc.data() + (at + m0 - s0), g + m0, window ? window + m0 : nullptr, m1 - m0);
            };

            long long f = first;
            if (owner == b && owner_end == s0 && c0 == first && V >= 1) {
                for (long long j = 0; j < V && c0 + j <= last; ++j) add(c0 + j, halo.data() + j * n_fft);
                f = c0 + V;
            }

            const T* const xb = with_forward ? x + b * length : nullptr;
            while (f <= last) {
                // Blocks start on whole groups (w is a multiple of G), so an
                // aligned group ends inside the block; only frames before f
                // that another block added are transformed again.
                const long long g0 = aligned ? f / G * G : f;
                const int count = static_cast<int>(std::min<long long>(aligned ? frames - g0 : last + 1 - f, G));
                if (with_forward) {
                    // Cut where frames change between interior and edge, as the
                    // forward stream does, so X is the forward's own value.
                    const auto start = [&](long long t) { return t * hop - pad; };
                    const auto interior = [&](long long s) { return ok && s >= 0 && s + n_fft <= length; };
                    for (int j0 = 0; j0 < count;) {
                        const bool inner = interior(start(g0 + j0));
                        int n = 0;
                        for (; j0 + n < count; ++n) {
                            const long long s = start(g0 + j0 + n);
                            if (interior(s) != inner) break;
                            if (inner) ptrs[n] = xb + s;
                            else detail::stage_edge_row(xb, length, s, window, n_fft, pad_mode,
                                                        staged + static_cast<size_t>(n) * n_fft);
                        }
                        C* const dst = spec + static_cast<size_t>(j0) * bins;
                        if (inner) ws.forward_windowed_group(ptrs.data(), window, dst, bins, n);
                        else ws.forward_group(dst, bins, n);
                        j0 += n;
                    }
                }
                for (int j = 0; j < count; ++j) {
                    C* row = spec + static_cast<size_t>(j) * bins;
                    per_frame(b * frames + g0 + j, with_forward ? static_cast<const C*>(row) : nullptr, re.data(),
                              im.data());
                    // Halved pairs, times n to undo the 1/n of irfft.
                    row[0] = C(re[0] * scale, T(0));
                    for (int k = 1; k < K; ++k) row[k] = C(re[k] * half_scale, im[k] * half_scale);
                    if (K < bins) row[bins - 1] = C(re[bins - 1] * scale, T(0));
                }
                cpu_engine::irfft<T>(spec, frames_out, count, n_fft);

                for (long long t = f; t < g0 + count; ++t) {
                    const T* g = frames_out + static_cast<size_t>(t - g0) * n_fft;
                    add(t, g);
                    if (t * h + n_fft <= s1) continue;
                    // The frame reaches into the next block: keep it for the
                    // task's next index when the chain of slots holds.
                    const long long nf = std::max(0LL, (s1 + h - n_fft) / h);
                    long long expected = 0;
                    if (owner == b && owner_end == s1) expected = V;
                    else c0 = nf;
                    const long long pos = t - nf;
                    if (pos != expected || pos >= cap) {
                        V = 0;
                        owner = -1;
                        owner_end = s1;
                    } else {
                        std::memcpy(halo.data() + pos * n_fft, g, sizeof(T) * n_fft);
                        V = pos + 1;
                        owner = b;
                        owner_end = s1;
                    }
                }
                f = g0 + count;
            }
            if (s1 >= span || last < first) {
                V = 0;
                owner = -1;
            }

            // Write-out: the padding to the head and tail buffers, the rest to
            // out, one run of consecutive positions at a time.
            const T* const a = acc.data();
            if (fold)
                for (long long c = s0; c < std::min(s1, head); ++c) head_buf[b * head + c] = a[c - s0];
            for (long long c = std::max(s0, head), c1 = std::min(s1, tail_first); c < c1;) {
                const long long run_end = cov.gaps() ? std::min(c1, (c / n_fft + 1) * n_fft) : c1;
                T* const ob = out + b * length + (cov.position(c) - pad);
                const T* const ab = a + (c - s0);
                if (accumulate) {
                    for (long long q = 0; q < run_end - c; ++q) ob[q] += ab[q];
                } else {
                    std::memcpy(ob, ab, sizeof(T) * static_cast<size_t>(run_end - c));
                }
                c = run_end;
            }
            if (fold)
                for (long long c = std::max(s0, tail_first); c < s1; ++c)
                    tail_buf[b * tail + c - tail_first] = a[c - s0];
        }
    });

    const long long reached = cov.position(span - 1) + 1 - pad;  // past the last covered sample
    if (!accumulate && !cov.gaps() && reached < length) {
        const long long q0 = std::max(reached, 0LL);
        parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
            for (long long b = lo; b < hi; ++b) std::fill(out + b * length + q0, out + (b + 1) * length, T(0));
        });
    }

    // Constant padding read zeros: its gradient is dropped. An empty signal
    // has no sample to fold onto.
    if (fold && (head > 0 || tail >= 1)) {
        const auto u = [&cov, pad](long long c) { return cov.position(c) - pad; };
        parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
            for (long long b = lo; b < hi; ++b)
                detail::fold_reflect(out + b * length, length, head_buf + b * head, head, tail_buf + b * tail,
                                     tail_first, tail, u);
        });
    }
}

// Refuses what the forward STFT refuses of a signal of `samples` samples
// (hop < 1, n_fft < 1, shorter than n_fft without center, empty with reflect
// padding) and returns the forward's frame count for it.
// Refusals are named for op, the adjoint asking.
long long check_stft_adjoint_signal(long long samples, int n_fft, int hop, bool center, PadMode pad_mode,
                                    const char* op);

// A gradient is read for every frame of x's transform: its frame count must
// be x's, "<op>: gradient frames must equal the frame count of x (<expected>), got <frames>".
void check_gradient_frames(long long frames, long long expected, const char* op);

// The complex adjoint of a forward of `length` samples: gX may hold fewer
// frames than the forward makes (the adjoint of the forward cut to them), not
// more, "stft_adjoint: gX has <frames> frames, more than the <expected> the
// forward makes of <length> samples".
void check_stft_adjoint_frames(long long frames, long long length, int n_fft, int hop, bool center, PadMode pad_mode);

// What the output-mode adjoint refuses before it reads anything: the complex
// form, the signal refusals above, and a gradient whose batch or frame count
// is not that of x's STFT (gS is read for every frame of every item of x).
void check_stft_adjoint_mode(Output form, long long gs_batch, long long frames, long long batch, long long samples,
                             int n_fft, int hop, bool center, PadMode pad_mode);

// The signal gradient of the complex STFT: gX holds dL/dRe X + i dL/dIm X per
// (item, frame, bin), as (batch, frames, bins) or, with band_major,
// (batch, bins, frames); out is batch x length. window: n_fft values or null.
template <class T>
void stft_adjoint(const std::complex<T>* gX, bool band_major, long long batch, long long frames, const T* window,
                  int n_fft, int hop, bool center, PadMode pad_mode, long long length, T* out);

// The signal gradient of the magnitude, power or dB STFT of x (batch x
// samples) for the upstream gradient gS (layout as gX above, gs_batch items
// of `frames` frames, which must match x and its frame count).
template <class T>
void stft_adjoint_mode(const T* gS, bool band_major, long long gs_batch, long long frames, const T* x,
                       long long batch, long long samples, const T* window, int n_fft, int hop, bool center,
                       Output form, double eps, PadMode pad_mode, T* out);

extern template void stft_adjoint<float>(const std::complex<float>*, bool, long long, long long, const float*, int,
                                         int, bool, PadMode, long long, float*);
extern template void stft_adjoint<double>(const std::complex<double>*, bool, long long, long long, const double*,
                                          int, int, bool, PadMode, long long, double*);
extern template void stft_adjoint_mode<float>(const float*, bool, long long, long long, const float*, long long,
                                              long long, const float*, int, int, bool, Output, double, PadMode,
                                              float*);
extern template void stft_adjoint_mode<double>(const double*, bool, long long, long long, const double*, long long,
                                               long long, const double*, int, int, bool, Output, double, PadMode,
                                               double*);

}  // namespace tonvik::cpu
