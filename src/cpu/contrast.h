#pragma once
// Spectral contrast: per band of bins, the mean of the k largest magnitudes
// (peak) minus the mean of the k smallest (valley), linear or in dB; from
// signals without storing the spectrogram, from frame-major and band-major
// planes, and its gradient with respect to a frame-major plane. No Python
// here: _graph_ffi shares these kernels.
//
// Band tables: bt holds n_bands + 1 bin edges (band i is [bt[i], bt[i+1])),
// bq the k of each band. Every kernel indexes rows with them, so each entry
// point checks them first.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/stream_store.h"
#include "core/threadpool.h"
#include "cpu/feature_grain.h"
#include "cpu/log10_x4.h"
#include "cpu/rfft_stream.h"
#include "cpu/spectral.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {

// Throws std::invalid_argument, in the name of op (the forward or its adjoint),
// unless 0 <= bt[i] <= bt[i+1] <= bins and 1 <= bq[i] <= bt[i+1] - bt[i] for
// every band.
inline void check_contrast_tables(const int32_t* bt, const int32_t* bq, int n_bands, long long bins,
                                  const char* op = "contrast") {
    for (int i = 0; i < n_bands; ++i)
        if (bt[i] < 0 || bt[i] > bt[i + 1] || bt[i + 1] > bins)
            throw std::invalid_argument(std::string(op) + ": band edges must rise within [0, bins]");
    for (int i = 0; i < n_bands; ++i)
        if (bq[i] < 1 || bq[i] > bt[i + 1] - bt[i])
            throw std::invalid_argument(std::string(op) + ": band k must be in [1, band width]");
}

namespace detail {

// Ascending order with NaN above every number: a strict weak order whatever
// the data, so that the selections of the row kernels and the
// adjoint stay defined.
template <class T>
inline bool contrast_less(T a, T b) {
    return a < b || (b != b && a == a);
}

template <class T>
T contrast_value(T peak, T valley, T amin, bool linear) {
    if (linear) return peak - valley;
    return T(10) * (std::log10(floored(peak, amin)) - std::log10(floored(valley, amin)));
}

// Sums of the k smallest and the k largest of v[0..w), reordering v: the
// valley first, then the peak among what is left when the sets cannot
// overlap. A band of width k is both sets: one sum, so its contrast is 0
// exactly.
template <class T>
void select_sums(T* v, int w, int k, T& valley_sum, T& peak_sum) {
    // Without NaN, plain < is the same order at a fraction of the cost.
    bool nan = false;
    for (int j = 0; j < w; ++j) nan |= v[j] != v[j];
    const auto select = [nan](T* first, T* nth, T* last) {
        if (nan) std::nth_element(first, nth, last, contrast_less<T>);
        else std::nth_element(first, nth, last);
    };
    if (w > k) select(v, v + (k - 1), v + w);
    valley_sum = 0;
    for (int j = 0; j < k; ++j) valley_sum += v[j];
    if (w == k) {
        peak_sum = valley_sum;
        return;
    }
    select(w >= 2 * k ? v + k : v, v + (w - k), v + w);
    peak_sum = 0;
    for (int j = w - k; j < w; ++j) peak_sum += v[j];
}

// The largest k whose sets are kept in slots (band_slots): sixteen slots of
// each set still fit the registers. Larger k take select_sums.
constexpr int kSlotK = 16;

// The bins that merge_slot_blocks takes at once.
constexpr int kSlotBlock = 8;

// Plain min and max, the first operand kept on ties (and beside NaN): the
// cheap exchanges of the slots.
inline constexpr auto slot_min = [](auto a, auto b) { return b < a ? b : a; };
inline constexpr auto slot_max = [](auto a, auto b) { return a < b ? b : a; };

// The slot counts K whose bands go through merge_slot_blocks: below 3 the
// exchanges cost less. Above 9 the block and both sets no longer fit the
// registers, but the merges' spills still cost far less than the exchanges'
// 4 K steps per bin: K 10 to 16 took about half the time of the exchanges.
constexpr std::pair<int, int> kMergeK{3, kSlotK};

// Comparators (i, j): i takes the smaller value, j the larger.
struct Comparators {
    std::array<std::pair<int, int>, 64> at{};
    int size = 0;
};

// Sorts eight values (the 19 comparators of Knuth's network for 8).
inline constexpr Comparators kSort8 = [] {
    constexpr int pairs[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
                                  {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
    Comparators c;
    for (const auto& p : pairs) c.at[c.size++] = {p[0], p[1]};
    return c;
}();

// Sorts a bitonic sequence of K values (rising, then falling): the bitonic
// merger of the next power of two P, the sequence placed after P - K values
// of -inf, whose comparators do nothing and are left out.
template <int K>
inline constexpr Comparators kBitonicMerge = [] {
    constexpr int P = static_cast<int>(std::bit_ceil(static_cast<unsigned>(K)));
    Comparators c;
    for (int d = P / 2; d >= 1; d /= 2)
        for (int p = P - K; p < P; ++p)
            if ((p & d) == 0) c.at[c.size++] = {p - (P - K), p + d - (P - K)};
    return c;
}();

// The comparators of C on s, ascending (Up) or descending.
template <const Comparators& C, bool Up, class V>
inline void apply_comparators(V* s) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                constexpr int i = C.at[I].first, j = C.at[I].second;
                const V a = s[i], b = s[j];
                s[Up ? i : j] = simd::detail::map(slot_min, a, b);
                s[Up ? j : i] = simd::detail::map(slot_max, a, b);
            }(),
            ...);
    }(std::make_index_sequence<C.size>{});
}

// band_slots' sets, low ascending and high descending, over the bins of w in
// blocks of eight: each block sorted, its K smallest merged into low by
// pairing them against low's largest (min(low[i], block[K - 1 - i]) holds the
// K smallest of both, rising then falling), the same for high, and both
// sorted again by a bitonic merger: about half the min/max steps of passing
// the bins through the slots one by one. Returns the bins taken, a multiple
// of eight, or -1 where a NaN came among them.
template <int K, class V, class Load>
inline int merge_slot_blocks(int w, Load load, V* low_out, V* high_out) {
    constexpr int B = kSlotBlock;  // kSort8 sorts eight
    constexpr int lo = K > B ? K - B : 0;
    // The sets in local registers: through the pointers, every block
    // loaded and stored them again.
    V low[K], high[K];
    std::copy(low_out, low_out + K, low);
    std::copy(high_out, high_out + K, high);
    V probe = V::zero();
    int c = 0;
    for (; c + B <= w; c += B) {
        V b[B];
        for (int j = 0; j < B; ++j) {
            b[j] = load(c + j);
            probe += b[j];
        }
        apply_comparators<kSort8, true>(b);
        for (int i = lo; i < K; ++i) low[i] = simd::detail::map(slot_min, low[i], b[K - 1 - i]);
        for (int i = lo; i < K; ++i) high[i] = simd::detail::map(slot_max, high[i], b[i + B - K]);
        apply_comparators<kBitonicMerge<K>, true>(low);
        apply_comparators<kBitonicMerge<K>, false>(high);
    }
    std::copy(low, low + K, low_out);
    std::copy(high, high + K, high_out);
    // NaN survives the adds (inf - inf also lands here, harmlessly).
    using T = typename V::value_type;
    T lanes[V::lanes];
    probe.store(lanes);
    for (const T x : lanes)
        if (x != x) return -1;
    return c;
}

// band_slots' sets at their start: +-inf, so that any value ties with or
// displaces them.
template <int K, class V>
inline void start_slots(V* low, V* high) {
    using T = typename V::value_type;
    for (int s = 0; s < K; ++s) {
        low[s] = V::broadcast(std::numeric_limits<T>::infinity());
        high[s] = V::broadcast(-std::numeric_limits<T>::infinity());
    }
}

template <int K>
inline constexpr bool merged_k = K >= kMergeK.first && K <= kMergeK.second;

// A NaN lane of x written into slot, else slot as it is.
inline constexpr auto take_nan = [](auto slot, auto x) { return x != x ? x : slot; };

// The sums of a band that holds a NaN are NaN, as a sort would leave them:
// where exchange_slots' probe says a lane may hold one, the band's w bins are
// searched, and a NaN found is added to both sums.
template <class V, class Load>
inline void mark_nan(int w, Load load, V probe, V& valley, V& peak) {
    using T = typename V::value_type;
    T lanes[V::lanes];
    probe.store(lanes);
    bool maybe = false;
    for (const T x : lanes) maybe |= x != x;
    if (!maybe) return;
    V nan = V::zero();
    for (int c = 0; c < w; ++c) nan = simd::detail::map(take_nan, nan, load(c));
    valley += nan;
    peak += nan;
}

// Bins [c0, c1) through band_slots' exchanges, one by one. The exchanges
// drop NaN; probe gathers the bins' sum, which is NaN in a lane that met one
// (or both infinities), for mark_nan.
template <int K, class V, class Load>
inline void exchange_slots(int c0, int c1, Load load, V* low_out, V* high_out, V& probe) {
    V low[K], high[K];
    std::copy(low_out, low_out + K, low);
    std::copy(high_out, high_out + K, high);
    for (int c = c0; c < c1; ++c) {
        V u = load(c), v = u;
        probe += u;
        for (int s = 0; s < K; ++s) {
            const V a = low[s], b = high[s];
            low[s] = simd::detail::map(slot_min, a, u);
            u = simd::detail::map(slot_max, a, u);
            high[s] = simd::detail::map(slot_max, b, v);
            v = simd::detail::map(slot_min, b, v);
        }
    }
    std::copy(low, low + K, low_out);
    std::copy(high, high + K, high_out);
}

// The sums of value(slot), each from 0 in slot order.
template <int K, class V, class Value>
inline void sum_slots(const V* low, const V* high, Value value, V& valley, V& peak) {
    valley = V::zero();
    peak = V::zero();
    for (int s = 0; s < K; ++s) valley += value(low[s]);
    for (int s = 0; s < K; ++s) peak += value(high[s]);
}

// One register of frames (or of rows) of one band through K low and K high
// slots: each bin's values pass the slots in order with a min/max exchange per
// slot (the smaller stays in a low slot, the larger moves on; the reverse for
// the high slots), so that the slots end sorted and each set is summed from
// its extreme value inwards. The slots start at +-inf, so that any value ties
// with or displaces them, and stay in registers for the whole band. Plain
// min/max keep this the cheap path; a NaN makes both sums NaN (mark_nan).
// load(c) gives bin c's register; valley and peak receive the sums of
// value(slot), each from 0 in slot order.
template <int K, class V, class Load, class Value>
inline void band_slots(int w, Load load, Value value, V& valley, V& peak) {
    V low[K], high[K];
    start_slots<K>(low, high);
    int c = 0;
    if constexpr (merged_k<K>) {
        // Without NaN the slots hold the same sorted values either way, so
        // the sums keep their bits; a NaN takes the band through the
        // exchanges, and mark_nan makes its sums NaN.
        c = merge_slot_blocks<K>(w, load, low, high);
        if (c < 0) {
            start_slots<K>(low, high);
            c = 0;
        }
    }
    V probe = V::zero();
    exchange_slots<K>(c, w, load, low, high, probe);
    sum_slots<K>(low, high, value, valley, peak);
    mark_nan(w, load, probe, valley, peak);
}

// band_slots with its K from the run-time k (1 <= k <= kSlotK).
template <class V, class Load, class Value>
inline void band_slots(int w, int k, Load load, Value value, V& valley, V& peak) {
    [&]<int... I>(std::integer_sequence<int, I...>) {
        ((k == I + 1 ? band_slots<I + 1>(w, load, value, valley, peak) : void()), ...);
    }(std::make_integer_sequence<int, kSlotK>{});
}

// The slots' values as they are: the data are magnitudes.
struct SlotValue {
    template <class V>
    V operator()(V v) const {
        return v;
    }
};

// Magnitudes of slots that hold powers |X|^2. sqrt is monotone, so the slots
// of the powers hold the squares of the magnitudes' slots, in the same order,
// and their roots sum to the same bits; a slot still at -inf (a band with
// fewer than k numbers) stays there, as it would among magnitudes.
struct SlotRoot {
    template <class V>
    V operator()(V v) const {
        return simd::detail::map([](auto x, auto r, auto z) { return x < z ? x : r; }, v, simd::sqrt_lanes(v),
                                 V::zero());
    }
};

// Frames that contrast_band_block reduces at once; a band-major job's frames
// start on a multiple of it, so that the blocks, and with them the bits, do
// not depend on the split.
constexpr long long kContrastBlock = 128;

// Bins that band_block_slots takes from every register row of a block before
// the next bins: two blocks of band_slots' merges, 16 KiB of lines of a
// block of doubles. 8 and 24 to 32 bins were slower.
constexpr int kTileBins = 16;

// The register rows j < walks of a block of band-major frames (row j's frames
// at x + j L, bin c's at + c stride) through band_slots' sets of K, kTileBins
// bins of every row at a time, the sets of all rows kept in between; valley[j]
// and peak[j] receive row j's sums. A row takes the same merges and exchanges
// in the same order as band_slots would, so its sums have band_slots' bits; a
// row with a NaN among its merged bins goes through band_slots itself.
// Walking all bins of a band for one register row before the next read one
// line from every bin's row, a page apart: the selections then waited on
// memory about as long as they computed. Here each tile's lines are fetched
// into the second-level cache while the tile before is reduced, each bin's
// row whole in order of address (one fetch per bin read), which took a
// quarter off the double plane's time; the last tile fetches the first of
// `after`, the next block, where there is one.
template <int K, class T, class V>
void band_block_slots(const T* x, long long stride, int w, int walks, const T* after, V* valley, V* peak) {
    constexpr int L = V::lanes;
    constexpr int kMaxWalks = static_cast<int>(kContrastBlock / L);
    V low[kMaxWalks][K], high[kMaxWalks][K];
    bool nan[kMaxWalks] = {};
    V probe[kMaxWalks];
    for (int j = 0; j < walks; ++j) {
        start_slots<K>(low[j], high[j]);
        probe[j] = V::zero();
    }
    const int whole = merged_k<K> ? w - w % kSlotBlock : w;
    for (int c0 = 0; c0 < whole; c0 += kTileBins) {
        const int c1 = std::min(whole, c0 + kTileBins);
        // The next tile's first bin and width, in this block or the next.
        const T* next = c1 < whole ? x : after;
        const int n0 = c1 < whole ? c1 : 0;
        const int n1 = !next ? 0 : c1 < whole ? std::min(whole, c1 + kTileBins) : std::min(w, kTileBins);
        for (int j = 0; j < walks; ++j) {
            if (nan[j]) continue;
            const T* xj = x + j * L + c0 * stride;
            const int first = j * (c1 - c0);
            const auto load = [&](int c) {
                const int f = first + c;
                const int bin = n0 + f / walks;
                if (bin < n1) __builtin_prefetch(next + bin * stride + f % walks * L, 0, 2);
                return V::load(xj + c * stride);
            };
            if constexpr (merged_k<K>) nan[j] = merge_slot_blocks<K>(c1 - c0, load, low[j], high[j]) < 0;
            else exchange_slots<K>(0, c1 - c0, load, low[j], high[j], probe[j]);
        }
    }
    for (int j = 0; j < walks; ++j) {
        const T* xj = x + j * L;
        const auto load = [&](int c) { return V::load(xj + c * stride); };
        if (nan[j]) {
            band_slots<K>(w, load, SlotValue{}, valley[j], peak[j]);
            continue;
        }
        exchange_slots<K>(whole, w, load, low[j], high[j], probe[j]);
        sum_slots<K>(low[j], high[j], SlotValue{}, valley[j], peak[j]);
        mark_nan(w, load, probe[j], valley[j], peak[j]);
    }
}

// Frames of one band: `count` frames from base, bin c's at base + c stride,
// 128 frames at once, the whole register rows of frames through
// band_block_slots; the last, partial register row through band_slots on a
// copy padded with zeros, so that no read passes the frames asked for. `room`
// frames from base on lie in the plane's row, where a fetch ahead may reach.
template <class T>
void contrast_band_block(const T* base, long long stride, long long count, long long room, int w, int k, T amin,
                         bool linear, T* o) {
    using V = typename simd::wide_of<T>::type;
    constexpr int L = V::lanes;
    constexpr int kMaxWalks = static_cast<int>(kContrastBlock / L);
    T u[kContrastBlock];
    const T kk = static_cast<T>(k);
    for (long long t0 = 0; t0 < count; t0 += kContrastBlock) {
        const int B = static_cast<int>(std::min<long long>(kContrastBlock, count - t0));
        T* out = o + t0;
        const int walks = B / L;
        // The next block's first tile is fetched where that block is whole.
        const T* after = t0 + 2 * kContrastBlock <= room ? base + t0 + kContrastBlock : nullptr;
        V valleys[kMaxWalks], peaks[kMaxWalks];
        [&]<int... I>(std::integer_sequence<int, I...>) {
            ((k == I + 1 ? band_block_slots<I + 1>(base + t0, stride, w, walks, after, valleys, peaks) : void()),
             ...);
        }(std::make_integer_sequence<int, kSlotK>{});
        for (int j = 0; j < walks; ++j) {
            (w == k ? valleys[j] : peaks[j]).store(out + j * L);  // w = k: one set, 0 exactly
            valleys[j].store(u + j * L);
        }
        if (const int t = walks * L; t < B) {
            const T* x = base + t0 + t;
            const int n = B - t;
            V valley, peak;
            band_slots(
                w, k,
                [&](int c) {
                    T pad[L] = {};
                    std::copy(x + c * stride, x + c * stride + n, pad);
                    return V::load(pad);
                },
                SlotValue{}, valley, peak);
            T vs[L], ps[L];
            valley.store(vs);
            (w == k ? valley : peak).store(ps);
            std::copy(ps, ps + n, out + t);
            std::copy(vs, vs + n, u + t);
        }
        for (int t = 0; t < B; ++t) {
            out[t] /= kk;
            u[t] /= kk;
        }
        if (linear) {
            for (int t = 0; t < B; ++t) out[t] = out[t] - u[t];
            continue;
        }
        for (int t = 0; t < B; ++t) {
            out[t] = floored(out[t], amin);
            u[t] = floored(u[t], amin);
        }
        int t = 0;
        if constexpr (std::is_same_v<T, float>) {
            for_log_blocks(t, B, [&]<int W>(std::integral_constant<int, W>) {
                log10_block<W>(out + t, out + t);
                log10_block<W>(u + t, u + t);
            });
        }
        for (; t < B; ++t) {
            out[t] = std::log10(out[t]);
            u[t] = std::log10(u[t]);
        }
        for (int t = 0; t < B; ++t) out[t] = (out[t] - u[t]) * T(10);
    }
}

// Rows that the row kernels reduce at once, through the slots of band_slots
// with one vector lane per row.
constexpr int kSlotRows = 8;

// Bins [0, n) of count <= kSlotRows rows (row r at rows + r stride) in
// bin-major order: bin c of row r at tr[c kSlotRows + r]. Lanes past count
// repeat the last row, so that every lane holds data of the block.
template <class T>
void transpose_rows(const T* rows, long long stride, int count, long long n, T* tr) {
    static_assert(kSlotRows == 8, "three rounds of interleaving transpose 8 x 8");
    using V = simd::Vec<T, kSlotRows>;
    const T* src[kSlotRows];
    for (int r = 0; r < kSlotRows; ++r) src[r] = rows + std::min(r, count - 1) * stride;
    long long c = 0;
    for (; c + kSlotRows <= n; c += kSlotRows) {
        // Unrolled before GCC's loop distribution sees them: as loops, the
        // eight contiguous stores became a copy out of a spilled array, which
        // took a third of the time of the contrast selections.
        V v[kSlotRows], o[kSlotRows];
#pragma GCC unroll 8
        for (int r = 0; r < kSlotRows; ++r) v[r] = V::load(src[r] + c);
#pragma GCC unroll 3
        for (int round = 0; round < 3; ++round) {
#pragma GCC unroll 4
            for (int i = 0; i < kSlotRows / 2; ++i)
                std::tie(o[2 * i], o[2 * i + 1]) = simd::interleave_lanes(v[i], v[i + kSlotRows / 2]);
#pragma GCC unroll 8
            for (int j = 0; j < kSlotRows; ++j) v[j] = o[j];
        }
#pragma GCC unroll 8
        for (int j = 0; j < kSlotRows; ++j) v[j].store(tr + (c + j) * kSlotRows);
    }
    for (; c < n; ++c)
        for (int r = 0; r < kSlotRows; ++r) tr[c * kSlotRows + r] = src[r][c];
}

// out[r * n_bands + i] = contrast of band i of row r, for count <= kSlotRows
// rows at rows + r stride and tables that passed check_contrast_tables
// against the rows' length. Bands of k <= kSlotK go through band_slots on a
// bin-major copy of the band, a row in each lane; larger k through
// select_sums on a copy of one band of one row. Both copies live in scratch.
// With Power the rows hold |X|^2: the slots order the powers and take the
// roots of the few they keep, the band copies take the roots of their bins;
// either way the result has the bits of the magnitude rows.
template <bool Power = false, class T>
void contrast_row_block(const T* rows, long long stride, int count, const int32_t* bt, const int32_t* bq,
                        int n_bands, T amin, bool linear, std::vector<T>& scratch, T* out) {
    using V = simd::Vec<T, kSlotRows>;
    if (n_bands < 1) return;
    // Each slot band is copied bin-major just before its selection, into a
    // copy small enough to stay in the first-level cache between the two.
    long long slot_width = 0, selection_width = 0;
    for (int i = 0; i < n_bands; ++i) {
        long long& width = bq[i] <= kSlotK ? slot_width : selection_width;
        width = std::max<long long>(width, bt[i + 1] - bt[i]);
    }
    // The bin-major copy starts on a 64-byte boundary: its register rows
    // then never straddle two cache lines, which cost the transposes a third
    // of their time.
    constexpr long long kAlignSlack = 64 / sizeof(T);
    scratch.resize(static_cast<size_t>(kAlignSlack + slot_width * kSlotRows + selection_width));
    T* tr = scratch.data() + stream_lead_in(scratch.data());
    T* band = tr + slot_width * kSlotRows;
    for (int i = 0; i < n_bands; ++i) {
        const int w = bt[i + 1] - bt[i];
        const int k = bq[i];
        const T kk = static_cast<T>(k);
        if (k > kSlotK) {
            for (int r = 0; r < count; ++r) {
                const T* x = rows + r * stride + bt[i];
                if constexpr (Power) std::transform(x, x + w, band, [](T v) { return std::sqrt(v); });
                else std::copy(x, x + w, band);
                T valley_sum, peak_sum;
                select_sums(band, w, k, valley_sum, peak_sum);
                out[r * n_bands + i] = contrast_value(peak_sum / kk, valley_sum / kk, amin, linear);
            }
            continue;
        }
        transpose_rows(rows + bt[i], stride, count, w, tr);
        V valley, peak;
        band_slots(w, k, [&](int c) { return V::load(tr + c * kSlotRows); },
                   std::conditional_t<Power, SlotRoot, SlotValue>{}, valley, peak);
        T vs[kSlotRows], ps[kSlotRows];
        valley.store(vs);
        (w == k ? valley : peak).store(ps);  // w = k: one set, 0 exactly
        for (int r = 0; r < count; ++r) out[r * n_bands + i] = contrast_value(ps[r] / kk, vs[r] / kk, amin, linear);
    }
}

// The rows of a C-order (count, bins) block, kSlotRows at a time:
// out[r * n_bands + i] for each row r.
template <bool Power = false, class T>
void contrast_rows(const T* rows, long long count, long long bins, const int32_t* bt, const int32_t* bq,
                   int n_bands, T amin, bool linear, std::vector<T>& scratch, T* out) {
    for (long long r = 0; r < count; r += kSlotRows)
        contrast_row_block<Power>(rows + r * bins, bins, static_cast<int>(std::min<long long>(kSlotRows, count - r)), bt,
                           bq, n_bands, amin, linear, scratch, out + r * n_bands);
}

}  // namespace detail

// out[i] = contrast of band i of one magnitude row, for tables that passed
// check_contrast_tables against the row's length; scratch holds the row
// kernels' copies.
template <class T>
void contrast_stat_row(const T* row, const int32_t* bt, const int32_t* bq, int n_bands, T amin, bool linear,
                       std::vector<T>& scratch, T* out) {
    detail::contrast_row_block(row, 0, 1, bt, bq, n_bands, amin, linear, scratch, out);
}

// out[r * n_bands + i] = contrast of band i of row r of a C-order (rows, bins)
// plane.
template <class T>
void contrast_reduce(const T* M, long long rows, long long bins, const int32_t* bt, const int32_t* bq, int n_bands,
                     T amin, bool linear, T* out) {
    check_contrast_tables(bt, bq, n_bands, bins);
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        std::vector<T> scratch;
        detail::contrast_rows(M + lo * bins, hi - lo, bins, bt, bq, n_bands, amin, linear, scratch, out + lo * n_bands);
    });
}

namespace detail {

// A band-major job: frames [t0, t1) of band i of one item.
struct BandPiece {
    int band;
    long long t0, t1;
};

// The jobs of one item, about equal in cost: band i's frames cut into pieces of
// whole blocks, as many as its share of the item's work asks for. The bands'
// costs differ by far (librosa's widest band holds 40% of the bins, with the
// largest k), so one job per band would leave the widest to the end alone.
inline std::vector<BandPiece> band_pieces(const int32_t* bt, const int32_t* bq, int n_bands, long long frames) {
    // Per frame, a bin passes 2k slots (an exchange pair each) or a selection.
    const auto cost = [&](int i) {
        return static_cast<double>(bt[i + 1] - bt[i]) * (std::min(bq[i], kSlotK) + 2);
    };
    double total = 0;
    for (int i = 0; i < n_bands; ++i) total += cost(i);
    constexpr int kPiecesPerItem = 8;
    const long long blocks = (frames + kContrastBlock - 1) / kContrastBlock;
    std::vector<BandPiece> pieces;
    for (int i = 0; i < n_bands; ++i) {
        const long long share = total > 0 ? std::llround(kPiecesPerItem * cost(i) / total) : 0;
        const long long n = std::clamp<long long>(share, 1, std::max<long long>(blocks, 1));
        for (long long p = 0; p < n; ++p)
            pieces.push_back({i, std::min(frames, blocks * p / n * kContrastBlock),
                              std::min(frames, blocks * (p + 1) / n * kContrastBlock)});
    }
    return pieces;
}

}  // namespace detail

// out[(b * n_bands + i) * frames + t] = contrast of band i of M[b][.][t] of a
// C-order (batch, bins, frames) plane, reading along the contiguous frames,
// in the jobs of band_pieces.
template <class T>
void contrast_reduce_band_major(const T* M, long long batch, long long bins, long long frames, const int32_t* bt,
                                const int32_t* bq, int n_bands, T amin, bool linear, T* out) {
    check_contrast_tables(bt, bq, n_bands, bins);
    if (n_bands < 1) return;
    const std::vector<detail::BandPiece> pieces = detail::band_pieces(bt, bq, n_bands, frames);
    const long long per_item = static_cast<long long>(pieces.size());
    parallel_for(batch * per_item, 1, [&](int64_t lo, int64_t hi) {
        std::vector<T> scratch;
        for (int64_t j = lo; j < hi; ++j) {
            const long long b = j / per_item;
            const auto [i, t0, t1] = pieces[static_cast<size_t>(j % per_item)];
            const int w = bt[i + 1] - bt[i];
            const int k = bq[i];
            const T* base = M + (b * bins + bt[i]) * frames + t0;
            T* o = out + (b * n_bands + i) * frames + t0;
            if (k <= detail::kSlotK) {
                detail::contrast_band_block(base, frames, t1 - t0, frames - t0, w, k, amin, linear, o);
                continue;
            }
            scratch.resize(static_cast<size_t>(w));
            const T kk = static_cast<T>(k);
            for (long long t = 0; t < t1 - t0; ++t) {
                for (int c = 0; c < w; ++c) scratch[c] = base[c * frames + t];
                T valley_sum, peak_sum;
                detail::select_sums(scratch.data(), w, k, valley_sum, peak_sum);
                o[t] = detail::contrast_value(peak_sum / kk, valley_sum / kk, amin, linear);
            }
        }
    });
}

// out[(b * frames + t) * n_bands + i] = contrast of band i of frame t of row b
// of a C-order (batch, samples) signal, framed as the STFT does; each row is
// reduced while it is still in the worker's scratch. The rows stream as
// powers: only the bins a band keeps need a square root.
// n_fft >= 1, hop >= 1 and a window of n_fft samples are the caller's part.
template <class T>
void contrast_stream_signal(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop,
                            bool center, PadMode pad_mode, const int32_t* bt, const int32_t* bq, int n_bands, T amin,
                            bool linear, T* out) {
    const long long bins = n_fft / 2 + 1;
    check_contrast_tables(bt, bq, n_bands, bins);
    if (n_bands < 1) return;
    const auto sink = [=] {
        std::vector<T>& scratch = worker_scratch<T, ScratchSlot::ContrastBand>(static_cast<unsigned long>(bins));
        return [=, &scratch](long long first, int count, const T* rows, int row_bins) {
            detail::contrast_rows<true>(rows, count, row_bins, bt, bq, n_bands, amin, linear, scratch,
                                        out + first * n_bands);
        };
    };
    stream_spectra<RfftOutput::Power, T>(y, batch, samples, window, n_fft, hop, center, pad_mode, sink);
}

// gM = gradient of sum_{r,i} gy[r][i] contrast(M)[r][i] with respect to the
// C-order (rows, bins) plane M. Within a band the bins are ordered by value,
// then by index: the valley set is the first k, the peak set the last k, so
// ties always pick the same bins. A mean that the dB form clamps to amin
// passes no gradient; bins in no set get 0.
template <class T>
void contrast_adjoint_reduce(const T* M, const T* gy, T* gM, long long rows, long long bins, const int32_t* bt,
                             const int32_t* bq, int n_bands, T amin, bool linear) {
    check_contrast_tables(bt, bq, n_bands, bins);
    const T db = static_cast<T>(4.342944819032518);  // 10 / ln 10
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        std::vector<int32_t> idx, valley;
        for (int64_t r = lo; r < hi; ++r) {
            T* G = gM + r * bins;
            std::fill(G, G + bins, T(0));
            for (int i = 0; i < n_bands; ++i) {
                const T* x = M + r * bins + bt[i];
                const int w = bt[i + 1] - bt[i];
                const int k = bq[i];
                const T g = gy[r * n_bands + i];
                const auto before = [x](int32_t a, int32_t b) {
                    return detail::contrast_less(x[a], x[b]) || (!detail::contrast_less(x[b], x[a]) && a < b);
                };
                idx.resize(static_cast<size_t>(w));
                std::iota(idx.begin(), idx.end(), 0);
                T valley_sum = 0, peak_sum = 0;
                if (k < w) {
                    std::nth_element(idx.begin(), idx.begin() + k, idx.end(), before);
                    valley.assign(idx.begin(), idx.begin() + k);
                    for (const int32_t j : valley) valley_sum += x[j];
                    std::nth_element(idx.begin(), idx.begin() + (w - k), idx.end(), before);
                    for (int j = w - k; j < w; ++j) peak_sum += x[idx[j]];
                } else {
                    valley = idx;
                    for (const int32_t j : valley) valley_sum += x[j];
                    peak_sum = valley_sum;
                }
                const T kk = static_cast<T>(k);
                T valley_share = -g, peak_share = g;
                if (!linear) {
                    const T peak = peak_sum / kk, low = valley_sum / kk;
                    peak_share = peak >= amin ? g * db / peak : T(0);
                    valley_share = low >= amin ? -g * db / low : T(0);
                }
                T* Gb = G + bt[i];
                for (const int32_t j : valley) Gb[j] += valley_share / kk;
                for (int j = w - k; j < w; ++j) Gb[idx[j]] += peak_share / kk;
            }
        }
    });
}

}  // namespace tonvik::cpu
