#pragma once
// The even path: a real row of length n = 2h read in pairs as the complex row
// z[j] = x[2j] + i x[2j + 1], one complex FFT of length h, then a linear split
// into the h + 1 bins of the real row. The inverse merges a half spectrum into
// the Z whose inverse FFT of length h, scaled by 1/h, is the row in pairs.
// Split and merge handle bins k and h - k from one twiddle, B values of k per
// vector step (B = cvec<T>::slots), the leftovers one at a time.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/threadpool.h"
#include "cpu_engine/first_pass_input.h"
#include "cpu_engine/row_fft.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/simd.h"
#include "cpu_engine/tile_scratch.h"

namespace tonvik::cpu_engine {

// Split and merge twiddles of one length n = 2h: pair k (k = 0 .. h/2) at 2k,
// 2k + 1, with W_k = exp(-2 pi i k / n) computed in double exactly as
// twiddle_cache computes it (cos_sin pair k is twiddle_cache(n)[k] in T).
// The split and the merge take bins k and h - k together, from k's W_k alone,
// so no k above h/2 is ever read.
// The duplicated tables give a split register directly; the interleaved ones
// read half the memory per bin. Rows of h >= kInterleavedSplit pairs read the
// interleaved tables only, and their duplicated ones stay empty: for long rows
// they would be three more tables of the row's size.
inline constexpr int kInterleavedSplit = 512;

template <class T>
struct SplitTw {
    std::vector<T> cos_dup;      // cos, cos (h < kInterleavedSplit)
    std::vector<T> sin_dup;      // sin, sin (h < kInterleavedSplit)
    std::vector<T> neg_sin_dup;  // -sin, -sin (h < kInterleavedSplit)
    std::vector<T> cos_sin;      // W_k interleaved
    std::vector<T> cos_neg_sin;  // conj W_k interleaved
};

// Built once per n and never changed: any number of threads may read it
// without a lock while the handle lives.
template <class T>
TableRef<SplitTw<T>> split_tw(int n);

extern template TableRef<SplitTw<float>> split_tw<float>(int);
extern template TableRef<SplitTw<double>> split_tw<double>(int);

// Output form of the projected entries.
enum class RealSpectrum { Magnitude = 0, Power = 1 };

namespace even_detail {

// z (c + i s) as cmul_split forms it, so a leftover k rounds like a vector one.
template <class T>
inline void cmul1(T re, T im, T c, T s, T& out_re, T& out_im) {
    out_re = std::fma(re, c, -(im * s));
    out_im = std::fma(im, c, re * s);
}

// Units per job of the row-grouped paths: about four jobs per thread, at most
// 16384 / n units each, everything in one job on a single thread. n is the
// full transform length.
inline long long units_per_job(long long units, int n) {
    if (units < 2) return 1;
    const int w = effective_parallelism();
    long long g;
    if (w < 2) {
        g = std::min<long long>(units, INT_MAX);
    } else {
        const long long cap = std::max(1, 16384 / n);
        const long long spread = std::min<long long>(4LL * w, units);
        g = std::max(1LL, std::min((units + spread - 1) / spread, cap));
    }
    // parallel_for_jobs counts jobs in an int.
    return std::max(g, (units + INT_MAX - 1) / INT_MAX);
}

// Asks for the lines of `bytes` bytes from p on to be read, into L2 with
// Locality 2, into L1 with 3. A line read by no other core comes in
// exclusive, so a later store to it needs no read for ownership.
template <int Locality>
inline void prefetch_lines(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0, Locality);
}

// The same for the lines that hold [from, to), from a line boundary on.
template <int Locality, class T>
inline void prefetch_span(const T* from, const T* to) {
    const auto a = reinterpret_cast<std::uintptr_t>(from) & ~std::uintptr_t{63};
    const auto b = reinterpret_cast<std::uintptr_t>(to);
    if (b > a) prefetch_lines<Locality>(reinterpret_cast<const void*>(a), b - a);
}

// Whether a batch of rows of `row_bytes` input bytes, transform length n,
// fetches the next row's input into L1 while it transforms one. The first
// pass of a short row touches all of the row's lines at once, on a page the
// hardware prefetcher has not yet followed. Power-of-two lengths with rows
// of 2 to 4 KiB measured 2-12% less time per row in batches of 1000 (complex
// and real rows); rows of 1 KiB gained nothing, longer rows lost (the burst
// evicts the passes' own lines), and other lengths gained nothing or lost.
inline bool fetch_next_row(int n, size_t row_bytes) {
    return std::has_single_bit(static_cast<unsigned>(n)) && row_bytes >= 2048 && row_bytes <= 4096;
}

// From this much output on, a batch on one thread streams through memory
// rather than the caches, and the prefetches below pay: in batches of 2000
// rows of 8 KiB half of a call's time went on waiting for lines. Below it
// the batch (input and output) largely stays in a near cache, where the
// prefetches' bursts cost more than they save: 1000 rows of 8 KiB took up to
// a tenth longer with them, asked for in one burst per row (fed from the
// passes they pay earlier: see kStreamedSmallRowBytes).
constexpr double kStreamedBatchBytes = double(12 << 20);

// Power-of-two rows of about 8 KiB (complex 512, real 1024), whose passes all
// feed the lines (FedPass), stream from far less: once input and output
// outgrow L2. Fed, batches of 130 to 1000 such rows (1 to 8 MiB of output)
// took 4-25% less time per row; 100 rows, which fit L2, 3-5% more, and rows
// of 16 KiB gained nothing below kStreamedBatchBytes (100 to 300 rows: 0-4%
// slower). Other lengths run passes that do not feed (a burst at the end of
// each row instead): rows of 1000 points measured 20% slower fed in batches
// of 300.
constexpr double kStreamedSmallRowBytes = double(1 << 20);

// n the transform length of a row.
inline bool streamed_batch(size_t out_row_bytes, long long rows, int n) {
    const bool small_fed = std::has_single_bit(static_cast<unsigned>(n)) && out_row_bytes < (12 << 10);
    const double limit = small_fed ? kStreamedSmallRowBytes : kStreamedBatchBytes;
    return static_cast<double>(out_row_bytes) * static_cast<double>(rows) >= limit && effective_parallelism() < 2;
}

// Whether a batch fetches each output row of `row_bytes` into L2 during its
// passes (RowFeed). The last pass (or the split) writes a row in interleaved
// streams, and each line it touches first costs a read for ownership: double
// rows of 8 to 32 KiB (complex rows of 512 to 2048 points, half spectra of
// real rows of 1024 to 4096) wait on those reads, while fetched early the
// lines arrive during the earlier passes (a fifth to a third less time per
// row in batches of 1000 of 1024 points, complex and the real rows of 2048).
// Smaller batches still hold much of their output in cache and lose to the
// extra traffic; smaller rows gained too little even fed (complex rows of 256
// points in batches of 1000: 0-3%, STFT frames of 4 KiB a little slower),
// larger ones no longer fit beside the passes, and float rows of 16 KiB
// measured slower. On one thread only: where several share the memory
// bandwidth no gain showed. Only the timing of the reads changes, never a
// value.
template <class T>
inline bool warm_output(size_t row_bytes, long long rows, int n) {
    return sizeof(T) == 8 && row_bytes >= (8 << 10) && row_bytes <= (32 << 10) && streamed_batch(row_bytes, rows, n);
}

// Whether such a batch also fetches the next row's input of `row_bytes` into
// L2 (not L1, where it evicts the passes' lines) while it transforms one:
// double rows of 8 KiB (complex 512, real 1024), which the hardware
// prefetchers follow too late, with the output warmed as above measured 35-60%
// less time per row in batches of 2000 and 4000 rows. Rows of 16 KiB (complex
// 1024, real 2048) gained only once fed from the passes rather than asked
// for in one burst: 2-8% in batches of 1000.
template <class T>
inline bool fetch_next_into_l2(size_t row_bytes, size_t out_row_bytes, long long rows, int n) {
    return sizeof(T) == 8 && row_bytes > (4 << 10) && row_bytes <= (16 << 10) &&
           streamed_batch(out_row_bytes, rows, n);
}

// The lines of fetch_next_into_l2 and warm_output, fed to a batch's row
// passes (FeedingPasses) rather than asked for in a burst before each row:
// spread over the column blocks the previous row counted (the first row
// takes them all at once, as the burst did).
class RowFeed {
public:
    // Before a row: the ranges to fetch while it runs (null: none).
    void begin(const void* next_in, size_t in_bytes, const void* out, size_t out_bytes) {
        feed_.add(0, out, out ? out_bytes : 0);
        feed_.add(1, next_in, next_in ? in_bytes : 0);
        const long lines = feed_.lines_left();
        feed_.start(static_cast<int>(ticks_ > 0 ? (lines + ticks_ - 1) / ticks_ : lines));
    }
    FeedingPasses passes() { return FeedingPasses{&feed_}; }
    // After it: whatever the passes left.
    void end() {
        feed_.flush();
        ticks_ = feed_.ticks;
    }

private:
    LineFeed feed_;
    long ticks_ = 0;
};

// Ranges per pass when each of `rows` complex rows of n points runs its
// passes over the pool (see PassTeam), or 0 when the rows go one per job.
// Which of the two a row takes depends on the row alone, never on the thread
// count (one thread runs a team of one range): the two run different loops,
// and results must not depend on the thread count. Each pass
// ends in a wait for the slowest range, a few microseconds here: rows of
// 256 KiB measured no faster on eight threads than on one (float ones of
// 2^15 points slower), rows from 512 KiB two to three times faster. A range
// covers at least 64 KiB of row, and there are no more ranges than threads
// a region would run on now (`threads`).
// The scalar fallback of the SIMD layer leaves fusing multiplies and adds to
// the compiler, which fuses a range's loop unlike the whole pass's: there
// rows go one per job, so that a row has the bits it has in a batch of four.
template <class T>
inline int long_row_jobs(int n, long long rows, int threads = effective_parallelism()) {
#if defined(TONVIK_SIMD_SCALAR)
    return 0;
#endif
    const long long bytes = 2LL * static_cast<long long>(sizeof(T)) * n;
    if (bytes < (512 << 10) || rows < 1 || rows > 3) return 0;
    return static_cast<int>(std::clamp<long long>(bytes / (64 << 10), 1, std::max(threads, 1)));
}

// body(k0, k1) for the ranges of bin pairs of a row of h complex values that
// `jobs` threads share: [0, 1 + c), [1 + c, 1 + 2c), ... up to h / 2, c a
// multiple of every vector width, so the ranges meet the split's alignment.
template <class Body>
void pair_ranges(int h, int jobs, const Body& body) {
    const int pairs = h / 2 + 1;
    const int per = (pairs - 1 + jobs - 1) / std::max(jobs, 1);
    const int c = std::max(16, (per + 15) / 16 * 16);
    const int count = std::max((pairs - 1 + c - 1) / c, 1);
    parallel_for_jobs(count, [&](int j) { body(j == 0 ? 0 : 1 + j * c, 1 + (j + 1) * c); });
}

// The split or merge of a row of h complex values as one pass of row_fft's
// `spread`: units of 16 bin pairs after pair 0, body(k0, k1) as in pair_ranges.
template <class Spread, class Body>
void pair_pass(const Spread& spread, int h, const Body& body) {
    const int units = (h / 2 + 15) / 16;
    spread([&] { return std::ptrdiff_t{units}; }, [&](auto r) {
        if constexpr (std::is_same_v<decltype(r), WholePass>) {
            body(0, INT_MAX);
        } else {
            const int lo = static_cast<int>(r.lo), hi = static_cast<int>(r.hi);
            body(lo == 0 ? 0 : 1 + 16 * lo, hi >= units ? INT_MAX : 1 + 16 * hi);
        }
    });
}

// The scratch rows of one long row shared by a team: `count` rows of `values`
// values, row i at team_row(base, i, values). Rows a multiple of 4 KiB apart
// put the loads and stores of a pass on the same addresses modulo 4 KiB, which
// the core takes for possible dependences (4K aliasing): each row starts
// 1 KiB further along (a double rfft of 2^16 points took a sixth less time on
// one thread). Only addresses change, never a value.
template <class T>
constexpr size_t kRowStagger = 1024 / sizeof(T);

template <class T>
inline T* team_rows(int count, size_t values) {
    return scratch_planes(tile_scratch<T>(), static_cast<size_t>(count) * (values + kRowStagger<T>));
}

template <class T>
inline T* team_row(T* base, int i, size_t values) {
    return base + static_cast<size_t>(i) * (values + kRowStagger<T>);
}

}  // namespace even_detail

// Writes complex bins: out[k] = X[k].
template <class T>
struct ComplexSpectrumSink {
    // Groups of two register widths measured no faster here: their stores
    // at bin k straddle two cache lines every time.
    static constexpr bool kWideGroups = false;
    std::complex<T>* out;

    void put(int k, T re, T im) const {
        T* o = reinterpret_cast<T*>(out) + 2 * static_cast<size_t>(k);
        o[0] = re;
        o[1] = im;
    }
    // Bins k .. k+B-1 from the slots of xk, bins lo .. lo+B-1 from the slots
    // of xh in reverse (slot s of xh is bin lo + B-1 - s).
    template <int N>
    void put_group(int k, int lo, simd::Vec<T, N> xk, simd::Vec<T, N> xh) const {
        T* o = reinterpret_cast<T*>(out);
        xk.store(o + 2 * static_cast<size_t>(k));
        simd::reverse_slots(xh).store(o + 2 * static_cast<size_t>(lo));
    }
};

// Writes |X[k]|^2 (Power) or |X[k]| (Magnitude).
template <class T, RealSpectrum S>
struct RealSpectrumSink {
    static constexpr bool kWideGroups = true;
    T* out;

    void put(int k, T re, T im) const {
        const T p = std::fma(re, re, im * im);
        out[k] = S == RealSpectrum::Power ? p : std::sqrt(p);
    }
    template <int N>
    void put_group(int k, int lo, simd::Vec<T, N> xk, simd::Vec<T, N> xh) const {
        using V = simd::Vec<T, N>;
        constexpr int B = V::slots;
        const V xr = simd::reverse_slots(xh);
        // Squares rounded before the sum; lanes 0 .. B-1 hold bins k .., lanes B .. 2B-1 bins lo ...
        const auto [re2, im2] = simd::deinterleave_lanes(xk * xk, xr * xr);
        V p = re2 + im2;
        if constexpr (S == RealSpectrum::Magnitude) p = simd::sqrt_lanes(p);
        T tmp[2 * B];
        p.store(tmp);
        std::memcpy(out + k, tmp, B * sizeof(T));
        std::memcpy(out + lo, tmp + B, B * sizeof(T));
    }
};

// Bins 0 .. h of the real row whose pairs have the forward FFT z (h complex
// values): X[k] = Fe + W_k Fo, X[h-k] = conj(Fe - W_k Fo) with
// Fe = (Z[k] + conj Z[h-k]) / 2, Fo = (Z[k] - conj Z[h-k]) / 2i. B picks the
// tables of the vector loop (interleaved or duplicated); the values are equal,
// so B never changes a result. st = split_tw(n); the leftover steps read its
// interleaved W_k too, so a call fetches one twiddle table, not two.
// Only the pairs k, h - k with k0 <= k < k1 are written (k = 0: bins 0 and h);
// k0 is 0 or 1 plus a multiple of B, so every k takes the vector or the scalar
// step it takes in a whole-row call, and ranges tile the row bit for bit. The
// sink may write over z: a pair's values are read before its bins are written.
template <bool B, class T, class Sink>
void rfft_split_impl(const T* z, const Sink& sink, int h, const SplitTw<T>& st, int k0 = 0, int k1 = INT_MAX) {
    using V = cvec<T>;
    constexpr int S = V::slots;
    // Local copies: stores through out could otherwise alias the sink and the
    // tables' vectors, and the loop would reload their pointers at every step.
    const Sink out = sink;
    // Interleaved W_k (B), or cosines then sines (duplicated layout).
    const T* wa = B ? st.cos_sin.data() : st.cos_dup.data();
    const T* wb = st.sin_dup.data();
    const T* w1 = st.cos_sin.data();
    if (k0 == 0) {
        const T a = z[0], b = z[1];
        out.put(0, a + b, T(0));
        out.put(h, a - b, T(0));
    }
    const int half = h / 2;
    const int end = std::min(k1 - 1, half);  // last k written
    int k = std::max(k0, 1);
    // One group of G slots at k; every slot takes the steps of a slot of V.
    const auto group = [&]<class G>(G) __attribute__((always_inline)) {
        constexpr int GS = G::slots;
        const int lo = h - k - (GS - 1);
        const G zk = G::load(z + 2 * static_cast<size_t>(k));
        const G zc = simd::conj(simd::reverse_slots(G::load(z + 2 * static_cast<size_t>(lo))));
        const G fe = (zk + zc) * T(0.5);
        const G fo = simd::xor_mask(simd::swap_re_im(zk - zc), simd::sign_mask<G>(false, true)) * T(0.5);
        const T* w = wa + 2 * static_cast<size_t>(k);
        G wfo;
        if constexpr (B) {
            wfo = simd::cmul_at(fo, w);  // reads up to W_(k+GS), which k + GS <= half leaves in the table
        } else {
            wfo = simd::cmul_split(fo, G::load(w), G::load(wb + 2 * static_cast<size_t>(k)));
        }
        out.put_group(k, lo, fe + wfo, simd::conj(fe - wfo));
    };
    // Groups stop short of the middle bin, so the two halves of a group never
    // meet; the middle (written twice for even h) is left to the scalar loop.
    // Two groups at once where a register holds them (AVX-512) and the sink
    // takes them: the same steps per slot, half the instructions, and the
    // same slots left to the scalar loop as in groups of S.
    using W = simd::Vec<T, 2 * V::lanes>;
    if constexpr (W::regs == 1 && Sink::kWideGroups)
        for (; k + 2 * S <= half && k + 2 * S - 1 <= end; k += 2 * S) group(W{});
    for (; k + S <= half && k + S - 1 <= end; k += S) group(V{});
    for (; k <= end; ++k) {
        const size_t j = 2 * static_cast<size_t>(k), m = 2 * static_cast<size_t>(h - k);
        const T a = z[j], b = z[j + 1], c = z[m], d = z[m + 1];
        const T fe_re = (a + c) * T(0.5), fe_im = (b - d) * T(0.5);
        const T fo_re = (b + d) * T(0.5), fo_im = -(a - c) * T(0.5);
        T wf_re, wf_im;
        even_detail::cmul1(fo_re, fo_im, w1[j], w1[j + 1], wf_re, wf_im);
        out.put(k, fe_re + wf_re, fe_im + wf_im);
        out.put(h - k, fe_re - wf_re, -(fe_im - wf_im));
    }
}

// Pairs [k0, k1) into any sink, with the tables that suit h.
template <class T, class Sink>
void rfft_split_into(const T* z, const Sink& sink, int h, const SplitTw<T>& st, int k0 = 0, int k1 = INT_MAX) {
    if (h >= kInterleavedSplit) rfft_split_impl<true>(z, sink, h, st, k0, k1);
    else rfft_split_impl<false>(z, sink, h, st, k0, k1);
}

template <class T>
void rfft_split(const T* z, std::complex<T>* out, int h, const SplitTw<T>& st, int k0 = 0, int k1 = INT_MAX) {
    rfft_split_into(z, ComplexSpectrumSink<T>{out}, h, st, k0, k1);
}

// The h complex values Z whose inverse FFT of length h, scaled by 1/h, is the
// real row of the half spectrum X (h + 1 bins) read in pairs. With
// Fe = (X[k] + conj X[h-k]) / 2, D = (X[k] - conj X[h-k]) / 2 and
// v = conj(W_k) D: Z[k] = Fe + i v and, since W_{h-k} = -conj(W_k),
// Z[h-k] = conj(Fe) + (Im v, Re v), one product for both. Im X[0] and Im X[h]
// are not read. k0 and k1 select pairs as in rfft_split_impl.
template <bool B, class T>
void irfft_merge_impl(const std::complex<T>* X, T* z, int h, const SplitTw<T>& st, int k0 = 0, int k1 = INT_MAX) {
    using V = cvec<T>;
    constexpr int S = V::slots;
    const T* x = reinterpret_cast<const T*>(X);
    if (k0 == 0) {
        const T a = x[0], b = x[2 * static_cast<size_t>(h)];
        z[0] = (a + b) * T(0.5);
        z[1] = (a - b) * T(0.5);
    }
    // Interleaved conj W_k (B), or cosines then negated sines.
    const T* wa = B ? st.cos_neg_sin.data() : st.cos_dup.data();
    const T* wb = st.neg_sin_dup.data();
    const int half = h / 2;
    const int end = std::min(k1 - 1, half);
    int k = std::max(k0, 1);
    for (; k + S <= half && k + S - 1 <= end; k += S) {
        const int lo = h - k - (S - 1);
        const V a = V::load(x + 2 * static_cast<size_t>(k));
        const V cc = simd::conj(simd::reverse_slots(V::load(x + 2 * static_cast<size_t>(lo))));
        const V fe = (a + cc) * T(0.5);
        const V d = (a - cc) * T(0.5);
        const T* w = wa + 2 * static_cast<size_t>(k);
        V v;  // conj(W_k) D
        if constexpr (B) {
            v = simd::cmul_at(d, w);
        } else {
            v = simd::cmul_split(d, V::load(w), V::load(wb + 2 * static_cast<size_t>(k)));
        }
        simd::cadd_rot90(fe, v).store(z + 2 * static_cast<size_t>(k));
        simd::reverse_slots(simd::conj(fe) + simd::swap_re_im(v)).store(z + 2 * static_cast<size_t>(lo));
    }
    for (; k <= end; ++k) {
        const size_t j = 2 * static_cast<size_t>(k), m = 2 * static_cast<size_t>(h - k);
        const T t = (x[j] + x[m]) * T(0.5), g = (x[j + 1] - x[m + 1]) * T(0.5);
        const T f = (x[j] - x[m]) * T(0.5), u = (x[j + 1] + x[m + 1]) * T(0.5);
        T v_re, v_im;
        if constexpr (B) even_detail::cmul1(f, u, wa[j], wa[j + 1], v_re, v_im);
        else even_detail::cmul1(f, u, st.cos_dup[j], wb[j], v_re, v_im);
        // Z[k] first: for even h the middle value keeps the Z[h-k] form.
        z[j] = t - v_im;
        z[j + 1] = g + v_re;
        z[m] = t + v_im;
        z[m + 1] = v_re - g;
    }
}

// Rows 0 .. rows-1 of length n (even, n/2 13-smooth): row(r) is the first
// sample of row r, window null or n values applied by the first pass while it
// loads the row. sink(z, r, h, st, k0, k1) writes row r's bins of the pairs
// k0 .. k1-1 (see rfft_split_impl) from its transform z, into out_row_bytes
// bytes at out + r out_row_bytes. z_row(r) is a row of h complex values that
// may hold row r's transform, the sink then splitting it in place, or null.
template <class T, class Row, class Sink, class ZRow>
void rfft_even_rows_core(const Row& row, const T* window, long long rows, int n, const Sink& sink, const void* out,
                         size_t out_row_bytes, const ZRow& z_row) {
    const int h = n / 2;
    const auto plan_table = row_plan<T>(h, false);
    const RowPlan<T>& plan = *plan_table;
    const auto st_table = split_tw<T>(n);
    const SplitTw<T>& st = *st_table;
    if (rows <= 0) return;
    const size_t hs = static_cast<size_t>(h);

    if (const int ranges = even_detail::long_row_jobs<T>(h, rows)) {
        // The transform's row is its first scratch row: where the output row
        // can hold it, no row of our own is streamed through the caches.
        T* planes = even_detail::team_rows<T>(2, 2 * hs);
        T* own_z = even_detail::team_row(planes, 1, 2 * hs);
        for (long long r = 0; r < rows; ++r) {
            T* z = z_row(r);
            if (!z) z = own_z;
            run_team(ranges, [&](const TeamPasses& spread) {
                row_fft<T>(row(r), z, h, plan, false, T(1), nullptr, planes, FirstPassInput<T>{window, nullptr},
                           spread);
                even_detail::pair_pass(spread, h, [&](int k0, int k1) { sink(z, r, h, st, k0, k1); });
            });
        }
        return;
    }

    const long long g = even_detail::units_per_job(rows, n);
    const int jobs = static_cast<int>((rows + g - 1) / g);
    const size_t row_bytes = static_cast<size_t>(n) * sizeof(T);
    const bool fetch_next = even_detail::fetch_next_row(n, row_bytes);
    const bool warm_out = even_detail::warm_output<T>(out_row_bytes, rows, n);
    const bool fetch_next_l2 = even_detail::fetch_next_into_l2<T>(row_bytes, out_row_bytes, rows, n);
    parallel_for_jobs(jobs, [&](int j) {
        // Complex elements [0, h) and [h, 2h) are row_fft's scratch, [2h, 3h) the transform.
        T* planes = scratch_planes(tile_scratch<T>(), 6 * hs);
        T* z = planes + 4 * hs;
        const long long first = static_cast<long long>(j) * g;
        const long long last = std::min(first + g, rows);
        even_detail::RowFeed feed;
        for (long long r = first; r < last; ++r) {
            // Overlapping rows (frames of a signal) hold most of the next
            // row in cache already; fetching it measured slower there.
            // Only the part a frame adds to the one before it comes from
            // memory, in runs too short for the hardware prefetchers to
            // follow: it is asked for into L2 a row ahead (n = 1024 double
            // frames of hop 256 spent a quarter of their time waiting on it).
            const T* next = nullptr;
            if (r + 1 < last) {
                const auto at = [&](long long i) { return reinterpret_cast<std::uintptr_t>(row(i)); };
                if (at(r + 1) >= at(r) + row_bytes) {
                    if (fetch_next || fetch_next_l2) next = row(r + 1);
                } else if (at(r + 1) > at(r)) {
                    even_detail::prefetch_span<2>(row(r) + n, row(r + 1) + n);
                }
            }
            if (fetch_next && next) even_detail::prefetch_lines<3>(next, row_bytes);
            const FirstPassInput<T> first_in{window, nullptr};
            if (warm_out || fetch_next_l2) {
                feed.begin(fetch_next_l2 ? next : nullptr, row_bytes,
                           warm_out ? static_cast<const char*>(out) + r * out_row_bytes : nullptr, out_row_bytes);
                row_fft<T>(row(r), z, h, plan, false, T(1), planes, planes + 2 * hs, first_in, feed.passes());
                feed.end();
            } else {
                row_fft<T>(row(r), z, h, plan, false, T(1), planes, planes + 2 * hs, first_in);
            }
            sink(static_cast<const T*>(z), r, h, st, 0, INT_MAX);
        }
    });
}

template <class T, class Row>
void rfft_even_rows(const Row& row, const T* window, std::complex<T>* out, long long rows, int n) {
    const long long stride = n / 2 + 1;
    rfft_even_rows_core<T>(row, window, rows, n,
                           [out, stride](const T* z, long long r, int h, const SplitTw<T>& st, int k0, int k1) {
                               rfft_split(z, out + r * stride, h, st, k0, k1);
                           },
                           out, stride * sizeof(std::complex<T>),
                           [out, stride](long long r) { return reinterpret_cast<T*>(out + r * stride); });
}

template <RealSpectrum S, class T, class Row>
void rfft_even_rows_real(const Row& row, const T* window, T* out, long long rows, int n) {
    const long long stride = n / 2 + 1;
    rfft_even_rows_core<T>(row, window, rows, n,
                           [out, stride](const T* z, long long r, int h, const SplitTw<T>& st, int k0, int k1) {
                               rfft_split_into(z, RealSpectrumSink<T, S>{out + r * stride}, h, st, k0, k1);
                           },
                           out, stride * sizeof(T), [](long long) { return static_cast<T*>(nullptr); });
}

// ---- Entries. Preconditions (not checked): n passes the even-path test (n even,
// h = n/2 >= 16, h not odd below 512, h 13-smooth); the windowed entries need
// rfft_windowed_ok(n). Input rows may overlap; output rows are h + 1 values at
// out + r (h + 1) and must overlap nothing.

// The even path of rfft: row r at x + r n.
template <class T>
void rfft_even(const T* x, std::complex<T>* out, long long rows, int n) {
    rfft_even_rows<T>([x, n](long long r) { return x + r * n; }, nullptr, out, rows, n);
}

template <RealSpectrum S, class T>
void rfft_projected(const T* x, T* out, long long rows, int n) {
    rfft_even_rows_real<S, T>([x, n](long long r) { return x + r * n; }, nullptr, out, rows, n);
}

template <class T>
void rfft_windowed(const T* const* row_ptrs, const T* window, std::complex<T>* out, long long rows, int n) {
    rfft_even_rows<T>([row_ptrs](long long r) { return row_ptrs[r]; }, window, out, rows, n);
}

template <RealSpectrum S, class T>
void rfft_windowed_projected(const T* const* row_ptrs, const T* window, T* out, long long rows, int n) {
    rfft_even_rows_real<S, T>([row_ptrs](long long r) { return row_ptrs[r]; }, window, out, rows, n);
}

// Whether the windowed entries can take n: the window rides on the first pass,
// and only the radix-4 and radix-8 first passes (and the fused 16 and 32 built
// on them) apply it. With the row schedules that is exactly 4 | h.
template <class T>
bool rfft_windowed_ok(int n) {
    if (n % 2 != 0 || n < 32) return false;
    const int h = n / 2;
    if (h % 2 != 0 && h < 512) return false;
    int rest = h;
    for (int p : {2, 3, 5, 7, 11, 13})
        while (rest % p == 0) rest /= p;
    if (rest != 1) return false;
    const auto plan_table = row_plan<T>(h, false);
    const std::vector<int>& radices = plan_table->radices;
    return !radices.empty() && (radices[0] == 4 || radices[0] == 8);
}

// The even path of irfft: spectrum row r (h + 1 bins at X + r (h + 1)) to real
// row r at out + r n, scaled by 1/n: the merge halves both terms, the inverse
// FFT of length h carries 1/h. Same preconditions as rfft_even.
template <class T>
void irfft_even_rows(const std::complex<T>* X, T* out, long long rows, int n) {
    const int h = n / 2;
    const auto plan_table = row_plan<T>(h, true);
    const RowPlan<T>& plan = *plan_table;
    const auto st_table = split_tw<T>(n);
    const SplitTw<T>& st = *st_table;
    if (rows <= 0) return;
    const size_t hs = static_cast<size_t>(h);
    const long long stride = h + 1;
    const T scale = static_cast<T>(1.0 / h);

    // Sized for the thread setting, not the pool's current width: sized for
    // the width, the inverse measured slower on two threads.
    if (const int ranges = even_detail::long_row_jobs<T>(h, rows, max_parallelism())) {
        T* planes = even_detail::team_rows<T>(3, 2 * hs);
        T* b = even_detail::team_row(planes, 1, 2 * hs);
        T* z = even_detail::team_row(planes, 2, 2 * hs);
        for (long long r = 0; r < rows; ++r)
            run_team(ranges, [&](const TeamPasses& spread) {
                even_detail::pair_pass(spread, h, [&](int k0, int k1) {
                    irfft_merge_impl<true>(X + r * stride, z, h, st, k0, k1);  // h is far above 512 here
                });
                row_fft<T>(z, out + r * n, h, plan, true, scale, planes, b, {}, spread);
            });
        return;
    }

    const long long g = even_detail::units_per_job(rows, n);
    const int jobs = static_cast<int>((rows + g - 1) / g);
    parallel_for_jobs(jobs, [&](int j) {
        T* planes = scratch_planes(tile_scratch<T>(), 6 * hs);
        T* z = planes + 4 * hs;
        const long long first = static_cast<long long>(j) * g;
        const long long last = std::min(first + g, rows);
        for (long long r = first; r < last; ++r) {
            if (h >= kInterleavedSplit) irfft_merge_impl<true>(X + r * stride, z, h, st);
            else irfft_merge_impl<false>(X + r * stride, z, h, st);
            // Complex element j of the result is the pair (x[2j], x[2j + 1]).
            row_fft<T>(z, out + r * n, h, plan, true, scale, planes, planes + 2 * hs);
        }
    });
}

}  // namespace tonvik::cpu_engine
