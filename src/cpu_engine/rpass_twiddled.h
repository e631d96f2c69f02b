#pragma once
// Twiddled row passes: one Stockham step with decimation in time for radix 2,
// 3, 4, 5, 7 and 16, the fused pair of radix-4 steps, and the scalar pass
// that finishes the columns the vector passes leave over.
//
// Radix r, span m, G = n / (r m) groups: source point (q, g, k) is
// src[q (n/r) + g m + k], multiplied by w(q, k) = exp(-+2 pi i q k / (r m)) from
// the plan's table; the r-point DFT over q goes to dst[g r m + q' m + k]. The
// vector passes take the columns of a group in blocks of B = cvec<T>::slots,
// so every load and store is one whole cvec, and leave the last m mod B columns
// of each group to rpass_odd_tail (all of them when m < B).
//
// A vector pass may run on a range of its units only (column blocks, taken
// group after group; for the staged 16-point pass, tiles of column blocks):
// ranges that tile [0, pass_units) write what the whole pass writes, bit for
// bit, which lets several threads share the passes of one long row.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cpu_engine/simd.h"

namespace tonvik::cpu_engine {

// Units [lo, hi) of a pass.
struct PassRange {
    std::ptrdiff_t lo = 0;
    std::ptrdiff_t hi = PTRDIFF_MAX;
};

// All units of a pass: the plain loops, without the range arithmetic (a few
// divisions, which rows of a few hundred points would notice).
struct WholePass {};

// All units, then the last B columns of every group once more when B does
// not divide the span (and the span holds a block): the leftover columns come
// from the vector step, the ones before them are rewritten with the values
// they already hold. In place of rpass_odd_tail, whose scalar DFT costs several
// times a vector column.
struct OverlapPass {};

// Lines a batch wants in L2 before it reaches them (the next row's input,
// this row's output), fetched a few at a time from inside a row's passes, one
// call of tick() per column block. Asked for in one burst before the row, the
// prefetches held up the core while the line fill buffers drained: a sixth of
// the time of a batch of double rows of 1024 points. Only the timing of reads
// changes, never a value.
struct LineFeed {
    static constexpr int kRanges = 2;
    const char* next[kRanges] = {};
    const char* end[kRanges] = {};
    int per_tick = 0;  // lines per column block
    long ticks = 0;    // column blocks seen since the last start()

    void start(int lines_per_tick) {
        per_tick = lines_per_tick;
        ticks = 0;
    }
    void add(int i, const void* p, size_t bytes) {
        next[i] = static_cast<const char*>(p);
        end[i] = next[i] + bytes;
    }
    long lines_left() const {
        long left = 0;
        for (int i = 0; i < kRanges; ++i) left += next[i] < end[i] ? (end[i] - next[i] + 63) / 64 : 0;
        return left;
    }
    void fetch(int lines) {
        for (int i = 0; i < kRanges; ++i)
            for (; lines > 0 && next[i] < end[i]; --lines, next[i] += 64) __builtin_prefetch(next[i], 0, 2);
    }
    [[gnu::always_inline]] void tick() {
        ++ticks;
        fetch(per_tick);
    }
    void flush() { fetch(INT_MAX); }
};

// All units of a pass, as WholePass, with feed->tick() per column block.
struct FedPass {
    LineFeed* feed;
};

template <class Range>
inline constexpr bool whole_pass_v = std::is_same_v<Range, WholePass> || std::is_same_v<Range, FedPass>;

// feed->tick() when the range carries a feed.
template <class Range>
[[gnu::always_inline]] inline void tick_feed(const Range& r) {
    if constexpr (std::is_same_v<Range, FedPass>) r.feed->tick();
}

namespace twiddled {  // the passes' shared parts

using idx = std::ptrdiff_t;  // 2 n and the table offsets can exceed int

template <class T>
using mask_t = typename cvec<T>::mask_t;

// x[q] times w(q, k) for q >= 1, columns k .. k + B - 1, from an interleaved
// table: block q is 2m values, (cos, sin) pairs. Cosines and sines come
// duplicated straight from the loads (cmul_at), which reads one value past
// the columns: the next block's, or the table's pad. Half the bytes of the
// split table (doubled cosines, then doubled sines) with the same bits: the
// radix-5 pass at span 200 (rows of 1000) ran a tenth faster in cache.
template <int R, class T>
inline void twiddle_pair(cvec<T>* x, const T* tw24, idx m, idx k) {
    for (int q = 1; q < R; ++q) x[q] = simd::cmul_at(x[q], tw24 + (q - 1) * 2 * m + 2 * k);
}

// One column block k of a pass: the R points from src rows `stride` apart,
// twiddled and transformed by `step`, scaled if Scaled.
template <int R, bool Scaled, class T, class Step>
inline void column_block(cvec<T>* x, const T* s, idx stride, idx k, T sc, Step& step) {
    for (int q = 0; q < R; ++q) x[q] = cvec<T>::load(s + q * stride + 2 * k);
    step(x, k);
    if constexpr (Scaled)
        for (int q = 0; q < R; ++q) x[q] *= sc;
}

// Stores of a 16-point pass whose output rows lie a multiple of 4 KiB apart
// all map to one L1 set, which has fewer ways than 16: their write-allocates
// evict each other: the last pass of a double row of 4096 took 2.4 times
// as long as the one before it.
// There a tile of column blocks goes through a small buffer and leaves it
// row by row, so that consecutive stores spread over the sets.
constexpr idx kSetSpan = 4096;
constexpr idx kStageTile = 4;  // column blocks per pass through the buffer

template <class T>
constexpr bool staged(int R, idx m) {
    return R == 16 && (2 * m * idx{sizeof(T)}) % kSetSpan == 0 && m % (kStageTile * cvec<T>::slots) == 0;
}

// Units of a vector pass: the column blocks of all groups, or the staged
// tiles; none when m < B (the tail pass does every column).
template <class T>
constexpr idx pass_units(int R, idx n, idx m) {
    constexpr idx B = cvec<T>::slots;
    if (m < B) return 0;
    const idx per_group = staged<T>(R, m) ? m / (kStageTile * B) : m / B;
    return n / (R * m) * per_group;
}

// body(g, k_lo, k_hi) for each group g that units [lo, hi) touch, with the
// columns [k_lo, k_hi) of its units; a unit is `width` columns, `per_group`
// units a group, `groups` groups.
template <class Body>
inline void for_units(idx groups, idx per_group, idx width, PassRange r, Body body) {
    const idx lo = std::max<idx>(r.lo, 0), hi = std::min(r.hi, groups * per_group);
    if (lo >= hi) return;
    const idx g_lo = lo / per_group, g_hi = (hi - 1) / per_group + 1;
    for (idx g = g_lo; g < g_hi; ++g) {
        const idx u_lo = g == g_lo ? lo - g * per_group : 0;
        const idx u_hi = g == g_hi - 1 ? hi - g * per_group : per_group;
        body(g, u_lo * width, u_hi * width);
    }
}

// Columns [k_lo, k_hi) of one group, s and d at its first point, through the buffer.
template <int R, bool Scaled, class T, class Step, class Range>
inline void group_staged(const T* s, T* d, idx stride, idx m, idx k_lo, idx k_hi, T sc, Step& step, const Range& r) {
    constexpr idx B = cvec<T>::slots;
    alignas(64) T stage[R * kStageTile * 2 * B];
    for (idx k0 = k_lo; k0 < k_hi; k0 += kStageTile * B) {
        for (idx j = 0; j < kStageTile; ++j) {
            cvec<T> x[R];
            tick_feed(r);
            column_block<R, Scaled>(x, s, stride, k0 + j * B, sc, step);
            for (int q = 0; q < R; ++q) x[q].store(stage + 2 * B * (q * kStageTile + j));
        }
        for (int q = 0; q < R; ++q)
            for (idx j = 0; j < kStageTile; ++j)
                cvec<T>::load(stage + 2 * B * (q * kStageTile + j)).store(d + 2 * (q * m + k0 + j * B));
    }
}

// Columns [k_lo, k_hi) of one group, stored in place.
template <int R, bool Scaled, class T, class Step, class Range>
inline void group_direct(const T* s, T* d, idx stride, idx m, idx k_lo, idx k_hi, T sc, Step& step, const Range& r) {
    constexpr idx B = cvec<T>::slots;
    for (idx k = k_lo; k < k_hi; k += B) {
        cvec<T> x[R];
        tick_feed(r);
        column_block<R, Scaled>(x, s, stride, k, sc, step);
        for (int q = 0; q < R; ++q) x[q].store(d + 2 * (q * m + k));
    }
}

// The groups of a pass, or of the units of range r: `group` is group_staged
// or group_direct, a unit `width` columns.
template <int R, bool Staged, bool Scaled, class T, class Step, class Range, class N, class M>
[[gnu::flatten]] inline void sweep(const T* src, T* dst, N n, M m, T sc, Step& step, Range r) {
    constexpr idx B = cvec<T>::slots;
    const idx groups = n / (R * m), stride = 2 * (n / R);
    const auto group = [&](idx g, idx k_lo, idx k_hi) {
        if constexpr (Staged) {
            group_staged<R, Scaled>(src + 2 * g * m, dst + 2 * g * R * m, stride, m, k_lo, k_hi, sc, step, r);
        } else {
            group_direct<R, Scaled>(src + 2 * g * m, dst + 2 * g * R * m, stride, m, k_lo, k_hi, sc, step, r);
        }
    };
    const idx width = Staged ? kStageTile * B : B;
    if constexpr (whole_pass_v<Range>) {
        const idx cols = m - m % width;
        for (idx g = 0; g < groups; ++g) group(g, 0, cols);
    } else if constexpr (std::is_same_v<Range, OverlapPass>) {
        static_assert(!Staged);
        const idx cols = m - m % B;
        for (idx g = 0; g < groups; ++g) {
            group(g, 0, cols);
            if (cols < m) group(g, m - B, m);
        }
    } else {
        for_units(groups, m / width, width, r, group);
    }
}

// Every group and column block of a radix-R pass: load the R points, let
// `step` twiddle and transform them in place, store them in natural order.
// The scale test sits outside the loops: two copies of the nest. Flattened:
// once a caller instantiates several passes, the compiler may otherwise call
// the step out of line for every column block. n and m are ints, or
// std::integral_constant for a pass of fixed lengths (see with_fixed_span).
template <int R, class T, class Step, class Range, class N, class M>
inline void run(const T* src, T* dst, N n, M m, T sc, Step step, Range r) {
    constexpr int B = cvec<T>::slots;
    if (m < B) return;  // no whole column block; also keeps m > 0 for the divisions
    if constexpr (R == 16) {
        if (staged<T>(R, m)) {
            if (sc == T(1)) sweep<R, true, false>(src, dst, n, m, sc, step, r);
            else sweep<R, true, true>(src, dst, n, m, sc, step, r);
            return;
        }
    }
    if (sc == T(1)) {
        sweep<R, false, false>(src, dst, n, m, sc, step, r);
    } else {
        sweep<R, false, true>(src, dst, n, m, sc, step, r);
    }
}

// The butterflies, in place, outputs in natural order. `dir` rotates by -i
// forward and +i inverse (a lane swap and a sign flip), which is all the
// direction the odd ones need: y_q' = E_q' + rot(O_q'), y_(r-q') = E_q' - rot(O_q')
// with O_q' the sum of the sines of the forward transform.

template <class T>
inline void dft2(cvec<T>* x) {
    const cvec<T> t = x[0] - x[1];
    x[0] = x[0] + x[1];
    x[1] = t;
}

template <class T>
inline void dft3(cvec<T>* x, mask_t<T> dir) {
    const cvec<T> h = cvec<T>::broadcast(T(-0.5)), s1 = cvec<T>::broadcast(T(0.8660254037844386));
    const cvec<T> t = x[1] + x[2];
    const cvec<T> a = simd::fma(t, h, x[0]);
    const cvec<T> b = simd::rotate(x[1] - x[2], dir) * s1;
    x[0] = x[0] + t;
    x[1] = a + b;
    x[2] = a - b;
}

template <class T>
inline void dft4(cvec<T>* x, mask_t<T> dir) {
    const cvec<T> t0 = x[0] + x[2], t1 = x[0] - x[2];
    const cvec<T> t2 = x[1] + x[3], t3 = simd::rotate(x[1] - x[3], dir);
    x[0] = t0 + t2;
    x[1] = t1 + t3;
    x[2] = t0 - t2;
    x[3] = t1 - t3;
}

// The odd parts of dft5 and dft7 take the turn on the differences, its signs
// in the sine weights (one flip per weight and pass, not one per output
// pair): the same bits, as exchanging lanes and flipping signs round nothing.
template <class T>
inline void dft5(cvec<T>* x, mask_t<T> dir) {
    using V = cvec<T>;
    const V c1 = V::broadcast(T(0.30901699437494745)), c2 = V::broadcast(T(-0.8090169943749475));
    const V s1 = simd::xor_mask(V::broadcast(T(0.9510565162951535)), dir);
    const V s2 = simd::xor_mask(V::broadcast(T(0.5877852522924731)), dir);
    const V a1 = x[1] + x[4], b1 = simd::swap_re_im(x[1] - x[4]);
    const V a2 = x[2] + x[3], b2 = simd::swap_re_im(x[2] - x[3]);
    const V e1 = simd::fma(a2, c2, simd::fma(a1, c1, x[0]));
    const V e2 = simd::fma(a2, c1, simd::fma(a1, c2, x[0]));
    const V o1 = simd::fma(b2, s2, b1 * s1);
    const V o2 = simd::fnma(b2, s1, b1 * s2);
    x[0] = x[0] + a1 + a2;
    x[1] = e1 + o1;
    x[4] = e1 - o1;
    x[2] = e2 + o2;
    x[3] = e2 - o2;
}

template <class T>
inline void dft7(cvec<T>* x, mask_t<T> dir) {
    using V = cvec<T>;
    const V c1 = V::broadcast(T(0.6234898018587336)), c2 = V::broadcast(T(-0.2225209339563144));
    const V c3 = V::broadcast(T(-0.9009688679024191));
    const V s1 = simd::xor_mask(V::broadcast(T(0.7818314824680298)), dir);
    const V s2 = simd::xor_mask(V::broadcast(T(0.9749279121818236)), dir);
    const V s3 = simd::xor_mask(V::broadcast(T(0.4338837391175581)), dir);
    const V a1 = x[1] + x[6], b1 = simd::swap_re_im(x[1] - x[6]);
    const V a2 = x[2] + x[5], b2 = simd::swap_re_im(x[2] - x[5]);
    const V a3 = x[3] + x[4], b3 = simd::swap_re_im(x[3] - x[4]);
    // cos and sin of 2 pi j q' / 7, folded into the first half turn.
    const V e1 = simd::fma(a3, c3, simd::fma(a2, c2, simd::fma(a1, c1, x[0])));
    const V e2 = simd::fma(a3, c1, simd::fma(a2, c3, simd::fma(a1, c2, x[0])));
    const V e3 = simd::fma(a3, c2, simd::fma(a2, c1, simd::fma(a1, c3, x[0])));
    const V o1 = simd::fma(b3, s3, simd::fma(b2, s2, b1 * s1));
    const V o2 = simd::fnma(b3, s1, simd::fnma(b2, s3, b1 * s2));
    const V o3 = simd::fma(b3, s2, simd::fnma(b2, s1, b1 * s3));
    x[0] = x[0] + a1 + a2 + a3;
    x[1] = e1 + o1;
    x[6] = e1 - o1;
    x[2] = e2 + o2;
    x[5] = e2 - o2;
    x[3] = e3 + o3;
    x[4] = e3 - o3;
}

}  // namespace twiddled

template <class T, class Range = WholePass>
inline void rpass2(const T* src, T* dst, int n, int m, const T* tw24, T sc, Range r = {}) {
    twiddled::run<2>(src, dst, n, m, sc, [=](cvec<T>* x, auto k) {
        twiddled::twiddle_pair<2>(x, tw24, m, k);
        twiddled::dft2(x);
    }, r);
}

template <class T, class Range = WholePass>
inline void rpass3(const T* src, T* dst, int n, int m, const T* tw24, bool inverse, T sc, Range r = {}) {
    const auto dir = direction_mask<T>(inverse);
    twiddled::run<3>(src, dst, n, m, sc, [=](cvec<T>* x, auto k) {
        twiddled::twiddle_pair<3>(x, tw24, m, k);
        twiddled::dft3(x, dir);
    }, r);
}

template <class T, class Range = WholePass>
inline void rpass4(const T* src, T* dst, int n, int m, const T* tw24, typename cvec<T>::mask_t mask, T sc,
                   Range r = {}) {
    twiddled::run<4>(src, dst, n, m, sc, [=](cvec<T>* x, auto k) {
        twiddled::twiddle_pair<4>(x, tw24, m, k);
        twiddled::dft4(x, mask);
    }, r);
}

template <class T, class Range = WholePass>
inline void rpass5(const T* src, T* dst, int n, int m, const T* tw24, bool inverse, T sc, Range r = {}) {
    const auto dir = direction_mask<T>(inverse);
    twiddled::run<5>(src, dst, n, m, sc, [=](cvec<T>* x, auto k) {
        twiddled::twiddle_pair<5>(x, tw24, m, k);
        twiddled::dft5(x, dir);
    }, r);
}

template <class T, class Range = WholePass>
inline void rpass7(const T* src, T* dst, int n, int m, const T* tw24, bool inverse, T sc, Range r = {}) {
    const auto dir = direction_mask<T>(inverse);
    twiddled::run<7>(src, dst, n, m, sc, [=](cvec<T>* x, auto k) {
        twiddled::twiddle_pair<7>(x, tw24, m, k);
        twiddled::dft7(x, dir);
    }, r);
}

namespace twiddled {

// The 16-point step on one column block, in place (see rpass16): the first
// step's input q twiddled by the pair at first(q), the second step's column
// c input q by the pair at second(c, q).
template <class T, class First, class Second>
[[gnu::always_inline]] inline void step16(cvec<T>* x, mask_t<T> mask, const First& first, const Second& second) {
    cvec<T> u[4][4];
    for (int b = 0; b < 4; ++b) {
        cvec<T>* t = u[b];
        for (int a = 0; a < 4; ++a) t[a] = x[4 * a + b];
        for (int q = 1; q < 4; ++q) t[q] = simd::cmul_at(t[q], first(q));
        dft4(t, mask);
    }
    for (int c = 0; c < 4; ++c) {
        cvec<T> t[4] = {u[0][c], u[1][c], u[2][c], u[3][c]};
        for (int q = 1; q < 4; ++q) t[q] = simd::cmul_at(t[q], second(c, q));
        dft4(t, mask);
        for (int d = 0; d < 4; ++d) x[4 * d + c] = t[d];
    }
}

}  // namespace twiddled

// Two radix-4 steps, spans m and 4m, in one sweep: point 4a + b of the 16 a
// column block loads is point a of the first step's column (b, k); the first
// step's output c of that column is point b of the second step's column
// c m + k, whose output d is stored as point 4d + c. The split tables, twice
// the bytes, saved shuffles only while the interleaved ones took two per
// twiddle; with cmul_at's loads the interleaved ones measured 3-12% faster
// at spans 16 and 32 (rows of 256, 512 and 4096 points).
template <class T, class Range = WholePass, class N, class M>
inline void rpass16(const T* src, T* dst, N n, M m, const T* tw24_a, const T* tw24_b,
                    typename cvec<T>::mask_t mask, T sc, Range r = {}) {
    const std::ptrdiff_t mm = m;
    twiddled::run<16>(src, dst, n, m, sc, [=](cvec<T>* x, auto k) {
        twiddled::step16(
            x, mask, [&](int q) { return tw24_a + (q - 1) * 2 * mm + 2 * k; },
            [&](int c, int q) { return tw24_b + (q - 1) * 8 * mm + 2 * (c * mm + k); });
    }, r);
}

// rpass16 with the twiddles of both steps from one packed table (the plan's
// tw16 at this pass): the same values in the order the step reads them, so
// the same bits, from one stream in place of fifteen.
template <class T, class Range = WholePass>
inline void rpass16_packed(const T* src, T* dst, int n, int m, const T* tw16, typename cvec<T>::mask_t mask, T sc,
                           Range r = {}) {
    constexpr int B = cvec<T>::slots;
    twiddled::run<16>(src, dst, n, m, sc, [=](cvec<T>* x, auto k) {
        const T* w = tw16 + k / B * (30 * B);
        twiddled::step16(
            x, mask, [&](int q) { return w + (q - 1) * 2 * B; },
            [&](int c, int q) { return w + (3 * c + q + 2) * 2 * B; });
    }, r);
}

namespace twiddled {

// The forward 16-point DFT of x in place, outputs in natural order: four
// 4-point DFTs over the points 4a + b (a the index), the rotations W^(b k1),
// W = exp(-2 pi i / 16), then four 4-point DFTs over b whose output k2 is
// output k1 + 4 k2. Every rotation is a constant of the code: -i folds into
// the adds (subadd and addsub of the swapped value), W^1, W^2, W^3, W^6 and
// W^9 = -W^1 multiply in split form with broadcast constants. The inverse
// DFT is the forward one read backwards (output k at 16 - k).
template <class V>
inline void dft4_fwd(V& x0, V& x1, V& x2, V& x3) {
    const V a = x0 + x2, b = x0 - x2, c = x1 + x3, s = simd::swap_re_im(x1 - x3);
    x0 = a + c;
    x2 = a - c;
    x1 = simd::subadd(b, s);  // b - i d
    x3 = simd::addsub(b, s);  // b + i d
}

template <class V>
[[gnu::always_inline]] inline void dft16_fwd(V* x) {
    using T = typename V::value_type;
    const auto w = [](V z, double c, double s) {
        return simd::cmul_split(z, V::broadcast(static_cast<T>(c)), V::broadcast(static_cast<T>(s)));
    };
    constexpr double c1 = 0.92387953251128674, s1 = 0.38268343236508978, h = 0.70710678118654752;
    for (int b = 0; b < 4; ++b) dft4_fwd(x[b], x[4 + b], x[8 + b], x[12 + b]);
    // x[4 k1 + b] now holds the first DFTs' output k1 of column b.
    x[5] = w(x[5], c1, -s1);
    x[6] = w(x[6], h, -h);
    x[7] = w(x[7], s1, -c1);
    x[9] = w(x[9], h, -h);
    x[11] = w(x[11], -h, -h);
    x[13] = w(x[13], s1, -c1);
    x[14] = w(x[14], -h, -h);
    x[15] = w(x[15], -c1, s1);
    for (int k1 = 0; k1 < 4; ++k1) {
        V* t = x + 4 * k1;
        if (k1 == 2) {  // its input 2 times W^4 = -i, folded into the first adds
            const V s = simd::swap_re_im(t[2]);
            const V a = simd::subadd(t[0], s), b = simd::addsub(t[0], s);
            const V c = t[1] + t[3], d = simd::swap_re_im(t[1] - t[3]);
            t[0] = a + c;
            t[2] = a - c;
            t[1] = simd::subadd(b, d);
            t[3] = simd::addsub(b, d);
        } else {
            dft4_fwd(t[0], t[1], t[2], t[3]);
        }
    }
    // Transpose: output k1 + 4 k2 sits at 4 k1 + k2.
    V y[16];
    for (int k1 = 0; k1 < 4; ++k1)
        for (int k2 = 0; k2 < 4; ++k2) y[k1 + 4 * k2] = x[4 * k1 + k2];
    for (int q = 0; q < 16; ++q) x[q] = y[q];
}

}  // namespace twiddled

// One radix-16 step at span m: input q of column k times w(q, k) =
// exp(-+2 pi i q k / (16 m)), then the 16-point DFT, whose own rotations are
// constants: 15 table twiddles per column against the 24 multiplies of two
// radix-4 steps (from as many table bytes), and no direction mask (the
// inverse is the forward DFT's outputs reversed, which the stores take in
// that order at no cost). tw is the plan's r16 table at this pass: per
// column block of B = cvec<T>::slots columns, for q = 1 .. 15, the block's
// (cos, sin) pairs (30 B values).
template <class T, class Range = WholePass, class N, class M>
inline void rpass16_radix(const T* src, T* dst, N n, M m, const T* tw, bool inverse, T sc, Range r = {}) {
    using V = cvec<T>;
    constexpr int B = V::slots;
    const auto step = [=](auto inv) {
        return [=](V* x, auto k) {
            const T* w = tw + k / B * (30 * B);
            for (int q = 1; q < 16; ++q) x[q] = simd::cmul_at(x[q], w + (q - 1) * 2 * B);
            twiddled::dft16_fwd(x);
            if constexpr (decltype(inv)::value) std::reverse(x + 1, x + 16);
        };
    };
    if (inverse) twiddled::run<16>(src, dst, n, m, sc, step(std::true_type{}), r);
    else twiddled::run<16>(src, dst, n, m, sc, step(std::false_type{}), r);
}

// The same step in scalar arithmetic for the columns k0 .. m-1 of every group
// and any radix 1 .. 16, as a plain DFT over the plan's roots of unity: the
// vector passes' leftover columns (at most B - 1 per group). Twiddles come
// from the split table (its first copies); root_cos/root_sin hold
// cos/sin(-+2 pi j / r), j < r. Scales even by 1.
template <class T>
inline void rpass_odd_tail(const T* src, T* dst, int n, int r, int m, const T* tw, const T* root_cos,
                           const T* root_sin, T sc, int k0) {
    using idx = twiddled::idx;
    constexpr int max_r = 16;  // one column's points live in fixed arrays
    if (r < 1 || r > max_r || m < 1 || k0 >= m) return;
    const idx groups = idx{n / r} / m, stride = 2 * idx{n / r}, mm = m;
    const idx first = std::max(k0, 0);  // not before the group's first column
    T tr[max_r], ti[max_r];
    for (idx g = 0; g < groups; ++g) {
        for (idx k = first; k < mm; ++k) {
            const T* s = src + 2 * (g * mm + k);
            tr[0] = s[0];
            ti[0] = s[1];
            for (int q = 1; q < r; ++q) {
                const T xr = s[q * stride], xi = s[q * stride + 1];
                const T* c = tw + (q - 1) * 4 * mm + 2 * k;
                const T wc = c[0], ws = c[2 * mm];
                tr[q] = std::fma(xr, wc, -(xi * ws));
                ti[q] = std::fma(xi, wc, xr * ws);
            }
            T* d = dst + 2 * (g * r * mm + k);
            for (int qo = 0; qo < r; ++qo) {
                T yr = tr[0], yi = ti[0];
                int j = 0;  // q * qo mod r, as a running sum
                for (int q = 1; q < r; ++q) {
                    j += qo;
                    if (j >= r) j -= r;
                    yr = std::fma(-ti[q], root_sin[j], std::fma(tr[q], root_cos[j], yr));
                    yi = std::fma(tr[q], root_sin[j], std::fma(ti[q], root_cos[j], yi));
                }
                d[2 * qo * mm] = yr * sc;
                d[2 * qo * mm + 1] = yi * sc;
            }
        }
    }
}

}  // namespace tonvik::cpu_engine
