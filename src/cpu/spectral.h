#pragma once
// Spectral centroid, bandwidth, flatness and rolloff, one value per frame:
// streamed from signals without storing the spectrogram, reduced from
// frame-major and band-major magnitude planes, and differentiated with respect
// to a frame-major plane. No Python here: _graph_ffi shares these kernels.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/stream_store.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/feature_grain.h"
#include "cpu/log10_x4.h"
#include "cpu/rfft_stream.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {

// The `stat` codes; every value other than the first three is the rolloff.
enum SpectralStat : int { StatCentroid = 0, StatBandwidth = 1, StatFlatness = 2, StatRolloff = 3 };

// Only the first three have a gradient: the rolloff is a bin position, a step
// function of the magnitudes.
inline void check_spectral_adjoint_stat(int64_t stat) {
    if (stat < StatCentroid || stat > StatFlatness)
        throw std::invalid_argument("spectral_adjoint: stat must be in [0,2]");
}

namespace detail {

// The floor of a row's total in the centroid and bandwidth denominators.
template <class T>
constexpr T spectral_floor() {
    return static_cast<T>(1e-10);
}

// Independent partial sums, so that the row sums vectorise without reordering
// licences: 8 lanes, folded pairwise at the end. The order is fixed, so the
// bits do not depend on the caller.
constexpr int kLanes = 8;

template <class T>
T fold_lanes(const T (&a)[kLanes]) {
    return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

// The partial sums as one vector: lane l takes bins l, l + 8, ... in order.
template <class T>
using LaneSums = simd::Vec<T, kLanes>;

// Bin numbers as T, exact while they stay below 2^24 (float) or 2^53: the
// vector loops step them by adding kLanes.
template <class T>
constexpr long long exact_bins() {
    return 1LL << std::numeric_limits<T>::digits;
}

template <class T>
LaneSums<T> first_bins() {
    return LaneSums<T>::generate([](int l) { return static_cast<T>(l); });
}

// max(u, amin) as numpy's maximum takes it: a NaN value or a NaN floor
// gives NaN.
template <class T>
T floored(T u, T amin) {
    return u < amin || amin != amin ? amin : u;
}

// floored in every lane.
template <class V>
V floored_lanes(V u, V floor) {
    return simd::detail::map([](auto a, auto f) { return floored(a, f); }, u, floor);
}

// The row kernels below take R rows of n values (S + r stride) at once. Each
// row's sums are chains of dependent adds; R rows in one loop give the adders
// R independent chains where one row would wait on every add. A row's own
// order of adds does not depend on R, so neither do its bits.
constexpr int kRowBlock = 4;

// f(std::integral_constant<int, R>{}, r) for the rows [lo, hi): blocks of
// kRowBlock rows starting at r, then the rest one by one.
template <class F>
void for_row_blocks(long long lo, long long hi, F f) {
    long long r = lo;
    for (; r + kRowBlock <= hi; r += kRowBlock) f(std::integral_constant<int, kRowBlock>{}, r);
    for (; r < hi; ++r) f(std::integral_constant<int, 1>{}, r);
}

// The row kernels below take `next`: null, or R rows at the same stride to
// fetch into L2 while they read theirs (the next rows of a plane). A row of a
// plane is about one 4 KiB page, and the L2 streamer starts afresh on every
// page; fetched a block ahead, a plane too large for the caches gives its
// centroid and bandwidth 20-35% faster on one thread, its flatness 30%
// (doubles) and 6% (floats).
// fetch_line fetches the line of bin k of each row when k starts a line's
// worth of bins.
template <int R, class T>
inline void fetch_line(const T* next, long long stride, long long k) {
    constexpr long long kLine = 64 / sizeof(T);
    if (next && k % kLine == 0)
        for (int r = 0; r < R; ++r) __builtin_prefetch(next + r * stride + k, 0, 2);
}

// sum S[k] and sum k S[k] over each row, each product fused into its sum.
template <int R, class T>
void row_moments(const T* S, long long stride, long long n, T* total, T* weighted, const T* next = nullptr) {
    T s[R][kLanes] = {}, w[R][kLanes] = {};
    long long k = 0;
    if (n < exact_bins<T>()) {
        using V = LaneSums<T>;
        V sv[R], wv[R];
        for (int r = 0; r < R; ++r) sv[r] = wv[r] = V::zero();
        V kf = first_bins<T>();
        const V step = V::broadcast(T(kLanes));
        for (; k + kLanes <= n; k += kLanes) {
            fetch_line<R>(next, stride, k);
            for (int r = 0; r < R; ++r) {
                const V x = V::load(S + r * stride + k);
                sv[r] += x;
                wv[r] = simd::fma(kf, x, wv[r]);
            }
            kf += step;
        }
        for (int r = 0; r < R; ++r) {
            sv[r].store(s[r]);
            wv[r].store(w[r]);
        }
    }
    for (; k < n; ++k)
        for (int r = 0; r < R; ++r) {
            const T x = S[r * stride + k];
            s[r][k % kLanes] += x;
            w[r][k % kLanes] = std::fma(static_cast<T>(k), x, w[r][k % kLanes]);
        }
    for (int r = 0; r < R; ++r) {
        total[r] = fold_lanes(s[r]);
        weighted[r] = fold_lanes(w[r]);
    }
}

// u = max(v^2, amin) (Square) or max(v, amin) over each row: sum u and sum
// log u. The logarithms go a register row of bins at a time, then four at a
// time (log_lanes), the last n mod 4 bins through the library's log. Each
// block width adds into partial sums of its own width, bin k into lane
// k mod W; the wide ones fold into the four-lane ones (lanes l, l + 4, ...)
// before the last bins. Which blocks a row takes depends on n alone, so its
// bits do not depend on R or on the caller.
template <bool Square, int R, class T>
void floored_log_sums_each(const T* v, long long stride, long long n, T amin, T* sum_u, double* sum_log,
                           const T* next = nullptr) {
    using V4 = simd::Vec<T, 4>;
    using VW = simd::Vec<T, kLogBlock<T>>;
    V4 su4[R], sl4[R];
    VW suw[R], slw[R];
    for (int r = 0; r < R; ++r) {
        su4[r] = sl4[r] = V4::zero();
        suw[r] = slw[r] = VW::zero();
    }
    long long k = 0;
    for_log_blocks<T>(k, n, [&]<int W>(std::integral_constant<int, W>) {
        using V = simd::Vec<T, W>;
        fetch_line<R>(next, stride, k);
        for (int r = 0; r < R; ++r) {
            const V x = V::load(v + r * stride + k);
            const V u = floored_lanes(Square ? x * x : x, V::broadcast(amin));
            const V lg = log_lanes(u);
            if constexpr (W == 4) {
                su4[r] += u;
                sl4[r] += lg;
            } else {
                suw[r] += u;
                slw[r] += lg;
            }
        }
    });
    for (int r = 0; r < R; ++r) {
        T ub[VW::lanes], lb[VW::lanes];
        suw[r].store(ub);
        slw[r].store(lb);
        for (int l = 0; l < VW::lanes; l += 4) {
            su4[r] += V4::load(ub + l);
            sl4[r] += V4::load(lb + l);
        }
        T su[4], sl[4];
        su4[r].store(su);
        sl4[r].store(sl);
        for (long long j = k; j < n; ++j) {
            const T x = v[r * stride + j];
            const T u = floored(Square ? x * x : x, amin);
            su[j % 4] += u;
            sl[j % 4] += std::log(u);
        }
        sum_u[r] = (su[0] + su[2]) + (su[1] + su[3]);
        sum_log[r] = (sl[0] + sl[2]) + (sl[1] + sl[3]);
    }
}

// Rows whose floor amin is a positive normal number hold only normal values
// u >= amin, inf and NaN; there the sum of ln u over a row is taken as
// sum e ln 2 + ln prod m over u = m 2^e with m in [1, 2): the exponent fields
// add up exactly as integers and the mantissas multiply, so that one
// logarithm serves the row (a few ulp of rounding in the product, far less
// than a sum of rounded logarithms adds). A product hands its exponent over
// to the fields every kMantGroup registers, which keeps it below 2^65; the
// lanes' products and the last n mod W values meet in one product of doubles
// at the end. Floats add their fields in 32 bits, which rows (and band-major
// frames) of up to kGroupedFloatBins bins keep exact.
// Rows whose sum of u is not finite (an inf or NaN among them), and every row
// of another floor, go through floored_log_sums_each instead.
constexpr long long kMantGroup = 64;
constexpr long long kGroupedFloatBins = 1LL << 23;

// Band-major passes add the values of this many bins into a tile's per-frame
// sums before they store them: one load and store of the sums per run instead
// of per bin, each frame's adds still in bin order. Runs of 8 and 16 ran
// alike for the flatness, 16 faster for the centroid (2.9 against 3.1 ms on
// a float plane of 8 x 1025 x 2584 at one thread); runs of 32, as many
// streams at once, took twice as long.
constexpr int kBinRun = 16;

template <class T>
bool groups_logs(T amin, long long n) {
    return amin > 0 && std::isnormal(amin) && (std::is_same_v<T, double> || n <= kGroupedFloatBins);
}

// Lane type, bits and exponent bias of the values of V (a float, a double or
// a Vec of them).
template <class V>
struct FloatBits {
    using lane = V;
};
template <class T, int N>
struct FloatBits<simd::Vec<T, N>> {
    using lane = T;
};
template <class V>
using lane_of = typename FloatBits<V>::lane;
template <class T>
using bits_of = std::conditional_t<std::is_same_v<T, double>, uint64_t, uint32_t>;
template <class T>
constexpr int kExpBias = std::numeric_limits<T>::max_exponent - 1;

// The exponent field of each lane of u (a scalar or a Vec) added to e; the
// mantissas in [1, 2).
template <class V, class VU>
V mantissas(V u, VU& e) {
    using T = lane_of<V>;
    using U = bits_of<T>;
    constexpr int kShift = std::numeric_limits<T>::digits - 1;
    constexpr U kFrac = (U{1} << kShift) - 1, kOne = U{kExpBias<T>} << kShift;
    const auto field = [](auto x) { return x >> kShift; };
    const auto mantissa = [](auto x) { return (x & kFrac) | kOne; };
    if constexpr (std::is_same_v<V, T>) {
        const U b = std::bit_cast<U>(u);
        e += field(b);
        return std::bit_cast<V>(mantissa(b));
    } else {
        const VU b = std::bit_cast<VU>(u);
        e += simd::detail::map(field, b);
        return std::bit_cast<V>(simd::detail::map(mantissa, b));
    }
}

// ln of 2^(fields - bias splits) prod, with ln 2 in two parts (the first
// exact in few bits, so the product with the exponent is exact).
inline double grouped_log(uint64_t fields, long long splits, double prod, int bias = kExpBias<double>) {
    const double e = static_cast<double>(static_cast<long long>(fields) - bias * splits);
    return std::fma(e, -2.121944400546905827679e-4, std::log(prod)) + e * 0.693359375;
}

template <bool Square, int R, class T>
void grouped_log_sums(const T* v, long long stride, long long n, T amin, T* sum_u, double* sum_log,
                      const T* next = nullptr) {
    using V = typename simd::wide_of<T>::type;
    using U = bits_of<T>;
    using VU = simd::Vec<U, V::lanes>;
    constexpr int W = V::lanes;
    V su[R], prod[R];
    VU fields[R];
    for (int r = 0; r < R; ++r) {
        su[r] = V::zero();
        prod[r] = V::broadcast(T(1));
        fields[r] = VU::zero();
    }
    const V floor = V::broadcast(amin);
    const long long whole = n - n % W;
    long long k = 0, splits = 0;
    while (k < whole) {
        for (const long long end = std::min(whole, k + kMantGroup * W); k < end; k += W) {
            fetch_line<R>(next, stride, k);
            for (int r = 0; r < R; ++r) {
                const V x = V::load(v + r * stride + k);
                const V u = floored_lanes(Square ? x * x : x, floor);
                su[r] += u;
                prod[r] = prod[r] * mantissas(u, fields[r]);
            }
        }
        for (int r = 0; r < R; ++r) prod[r] = mantissas(prod[r], fields[r]);
        ++splits;
    }
    splits += whole / W;
    for (int r = 0; r < R; ++r) {
        T ub[W], pb[W];
        U fb[W];
        su[r].store(ub);
        prod[r].store(pb);
        fields[r].store(fb);
        T tail_u = 0;
        double p = 1;
        uint64_t f = 0;
        for (long long j = whole; j < n; ++j) {
            const T x = v[r * stride + j];
            const T u = floored(Square ? x * x : x, amin);
            tail_u += u;
            U fu = 0;
            p *= mantissas(u, fu);
            f += fu;
        }
        for (int l = 0; l < W; ++l) {
            p *= pb[l];
            f += fb[l];
        }
        T s = tail_u;
        for (int l = 0; l < W; ++l) s += ub[l];
        sum_u[r] = s;
        sum_log[r] = grouped_log(f, splits * W + (n - whole), p, kExpBias<T>);
    }
}

// The mean of n floored values from their sum sum_u; value(k) gives the k-th.
// A sum that overflowed to +inf is taken again with every value scaled by
// 2^-64 (exact, but for values far too small to count beside such a sum), so
// that a mean up to the type's largest value stays finite; an inf among the
// values keeps it inf.
template <class T, class Value>
double mean_of(T sum_u, long long n, const Value& value) {
    if (sum_u != std::numeric_limits<T>::infinity()) return static_cast<double>(sum_u) / static_cast<double>(n);
    T s = 0;
    for (long long k = 0; k < n; ++k) s += value(k) * T(0x1p-64);
    return static_cast<double>(s) / static_cast<double>(n) * 0x1p64;
}

// The flatness, geometric over arithmetic mean, as exp(mean log - log mean):
// in double, from a sum of logs kept in double (a mean log near -23, powers
// near 1e-10, rounded to float would already be a relative error of 1e-6),
// and never the quotient of two means near the largest value, which would
// overflow to inf / inf. NaN for n = 0.
template <class T>
T flatness_of(double sum_log, double mean, long long n) {
    return static_cast<T>(std::exp(sum_log / static_cast<double>(n) - std::log(mean)));
}

// The same sums for a tile of w frames of a band-major plane (bin k's frames
// at plane + k frames), each frame one lane: sum u into acc0 and the
// flatness into out, with prod and fields (w values each, 64-byte aligned)
// for the products and exponent fields. False, out unwritten, when an inf or
// NaN came among the tile's u. fetch(k) is called before bin k is read. Bins
// go kBinRun at a time.
template <class T, class Fetch>
bool grouped_log_tile(const T* plane, long long frames, long long bins, int w, T amin, const Fetch& fetch, T* acc0,
                      T* prod, bits_of<T>* fields, T* out) {
    using V = typename simd::wide_of<T>::type;
    using U = bits_of<T>;
    using VU = simd::Vec<U, V::lanes>;
    constexpr int kRun = kBinRun;
    static_assert(kMantGroup % kRun == 0);
    const int whole = w - w % V::lanes;
    std::fill(acc0, acc0 + w, T(0));
    std::fill(prod, prod + w, T(1));
    std::fill(fields, fields + w, U{0});
    const V floor = V::broadcast(amin);
    long long splits = 0;
    for (long long k0 = 0; k0 < bins; k0 += kMantGroup, ++splits) {
        const long long k1 = std::min(bins, k0 + kMantGroup);
        // Bins [k, k + N) into the sums, each frame's steps in bin order.
        const auto run = [&]<int N>(std::integral_constant<int, N>, long long k) __attribute__((always_inline)) {
            const T* m = plane + k * frames;
            for (int i = 0; i < N; ++i) fetch(k + i);
            for (int t = 0; t < whole; t += V::lanes) {
                V s = V::load(acc0 + t), q = V::load(prod + t);
                VU f = VU::load(fields + t);
                for (int i = 0; i < N; ++i) {
                    const V x = V::load(m + i * frames + t);
                    const V u = floored_lanes(x * x, floor);
                    s = s + u;
                    q = q * mantissas(u, f);
                }
                s.store(acc0 + t);
                q.store(prod + t);
                f.store(fields + t);
            }
            for (int t = whole; t < w; ++t)
                for (int i = 0; i < N; ++i) {
                    const T u = floored(m[i * frames + t] * m[i * frames + t], amin);
                    acc0[t] += u;
                    prod[t] *= mantissas(u, fields[t]);
                }
        };
        long long k = k0;
        for (; k + kRun <= k1; k += kRun) run(std::integral_constant<int, kRun>{}, k);
        for (; k < k1; ++k) run(std::integral_constant<int, 1>{}, k);
        for (int t = 0; t < w; ++t) prod[t] = mantissas(prod[t], fields[t]);
    }
    for (int t = 0; t < w; ++t)
        if (!std::isfinite(acc0[t])) return false;
    for (int t = 0; t < w; ++t) {
        const double sum_log = grouped_log(fields[t], bins + splits, prod[t], kExpBias<T>);
        out[t] = flatness_of<T>(sum_log, static_cast<double>(acc0[t]) / static_cast<double>(bins), bins);
    }
    return true;
}

// floored_log_sums_each in every case but the rows of a normal floor.
template <bool Square, int R, class T>
void floored_log_sums(const T* v, long long stride, long long n, T amin, T* sum_u, double* sum_log,
                      const T* next = nullptr) {
    if (groups_logs(amin, n)) {
        grouped_log_sums<Square, R>(v, stride, n, amin, sum_u, sum_log, next);
        for (int r = 0; r < R; ++r)
            if (!std::isfinite(sum_u[r]))
                floored_log_sums_each<Square, 1>(v + r * stride, stride, n, amin, sum_u + r, sum_log + r);
        return;
    }
    floored_log_sums_each<Square, R>(v, stride, n, amin, sum_u, sum_log, next);
}

// sum S[k] (k - c[r])^2 over each row (c in bins): the spread for p = 2,
// its steps fused as in row_moments, so every build gives its bits.
template <int R, class T>
void row_spread(const T* S, long long stride, long long n, const T* c, T* out) {
    T b[R][kLanes] = {};
    long long k = 0;
    {
        if (n < exact_bins<T>()) {
            using V = LaneSums<T>;
            V bv[R], cv[R];
            for (int r = 0; r < R; ++r) {
                bv[r] = V::zero();
                cv[r] = V::broadcast(c[r]);
            }
            V kf = first_bins<T>();
            const V step = V::broadcast(T(kLanes));
            for (; k + kLanes <= n; k += kLanes) {
                for (int r = 0; r < R; ++r) {
                    const V d = kf - cv[r];
                    bv[r] = simd::fma(V::load(S + r * stride + k), d * d, bv[r]);
                }
                kf += step;
            }
            for (int r = 0; r < R; ++r) bv[r].store(b[r]);
        }
        for (; k < n; ++k)
            for (int r = 0; r < R; ++r) {
                const T d = static_cast<T>(k) - c[r];
                b[r][k % kLanes] = std::fma(S[r * stride + k], d * d, b[r][k % kLanes]);
            }
    }
    for (int r = 0; r < R; ++r) out[r] = fold_lanes(b[r]);
}

// For p other than 2 the spread ratio V = sum S[k] |k - c|^p / sum S[k] has
// both sums in double, bins in order, each term taken in T: near p = 0 the
// bandwidth V^(1/p) magnifies their rounding by 1/p (float sums strayed by
// 2e-4 to 7e-4 at p = 1e-3), and where every |k - c|^p rounds to 1 (p tiny
// or 0) the two sums are equal and V is exactly 1.
// spread_step adds bin f's value x to the sums.
template <class T>
void spread_step(T x, T f, T c, T p, double& spread, double& total) {
    spread += static_cast<double>(x * std::pow(std::abs(f - c), p));
    total += static_cast<double>(x);
}

// V from the sums, the total floored as T's; a spread past T's largest value
// is inf, as T's own sum would be.
template <class T>
double spread_ratio(double spread, double total) {
    if (std::abs(spread) > static_cast<double>(std::numeric_limits<T>::max()))
        spread = std::copysign(std::numeric_limits<double>::infinity(), spread);
    return spread / std::max(total, static_cast<double>(spectral_floor<T>()));
}

// V of a row of n values step apart.
template <class T>
double row_spread_ratio(const T* S, long long step, long long n, T c, T p) {
    double spread = 0, total = 0;
    for (long long k = 0; k < n; ++k) spread_step(S[k * step], static_cast<T>(k), c, p, spread, total);
    return spread_ratio<T>(spread, total);
}

// fstep times the first k whose running sum reaches roll times the total of
// the same running sums (so that roll = 1 stops at the last non-zero bin
// rather than missing the total by a rounding); fstep (n - 1) when none does.
// One pass keeps, per chunk of bins, the sum before the chunk and the largest
// sum within it; the first chunk whose largest sum reaches the threshold is
// scanned again from its start, which repeats the first pass's sums bit for bit.
// Rows of non-negative values (Rising) have running sums that never fall, so
// a chunk's largest sum is its last and the pass is the sums alone.
template <int R, bool Rising = false, class T>
void rolloff_rows(const T* S, long long stride, long long n, T fstep, T roll, T* out) {
    constexpr int kChunks = 64;
    const long long size = std::max<long long>(16, (n + kChunks - 1) / kChunks);
    T before[R][kChunks], top[R][kChunks], run[R] = {};
    int chunks = 0;
    for (long long c0 = 0; c0 < n; c0 += size, ++chunks) {
        for (int r = 0; r < R; ++r) before[r][chunks] = run[r];
        const long long c1 = std::min(n, c0 + size);
        if constexpr (Rising) {
            for (long long k = c0; k < c1; ++k)
                for (int r = 0; r < R; ++r) run[r] += S[r * stride + k];
            for (int r = 0; r < R; ++r) top[r][chunks] = run[r];
        } else {
            T high[R];
            for (int r = 0; r < R; ++r) high[r] = -std::numeric_limits<T>::infinity();
            for (long long k = c0; k < c1; ++k)
                for (int r = 0; r < R; ++r) {
                    run[r] += S[r * stride + k];
                    high[r] = run[r] > high[r] ? run[r] : high[r];
                }
            for (int r = 0; r < R; ++r) top[r][chunks] = high[r];
        }
    }
    for (int r = 0; r < R; ++r) {
        const T* row = S + r * stride;
        const T threshold = roll * run[r];
        out[r] = fstep * static_cast<T>(n - 1);
        for (int c = 0; c < chunks; ++c) {
            if (!(top[r][c] >= threshold)) continue;
            T sum = before[r][c];
            const long long c0 = c * size, c1 = std::min(n, c0 + size);
            long long k = c0;
            for (; k < c1; ++k) {
                sum += row[k];
                if (sum >= threshold) break;
            }
            if (k < c1) {
                out[r] = fstep * static_cast<T>(k);
                break;
            }
        }
    }
}

// The statistics are taken in bins and scaled by fstep once at the end: a
// huge or infinite fstep overflows the result alone, to +-inf, where k fstep
// taken per bin would overflow to inf - inf. The bandwidth, a spread of
// |k fstep - c|, scales by |fstep|.
template <class T>
T bandwidth_in_hz(T spread, T fstep) {
    return std::abs(fstep) * std::sqrt(spread);
}

// The same from the ratio V of another p.
template <class T>
T bandwidth_in_hz(double ratio, T fstep, T p) {
    return std::abs(fstep) * static_cast<T>(std::pow(ratio, 1.0 / static_cast<double>(p)));
}

// Statistic of R rows that hold |X| (Power false) or |X|^2 (Power true);
// only flatness reads powers.
template <bool Power, int R, class T>
void stat_rows(const T* S, long long stride, long long n, int stat, T fstep, T p, T amin, T roll, T* out,
               const T* next = nullptr) {
    if (stat == StatFlatness) {
        T sum_u[R];
        double sum_log[R];
        floored_log_sums<!Power, R>(S, stride, n, amin, sum_u, sum_log, next);
        for (int r = 0; r < R; ++r) {
            const T* row = S + r * stride;
            const auto value = [=](long long k) { return floored(Power ? row[k] : row[k] * row[k], amin); };
            out[r] = flatness_of<T>(sum_log[r], mean_of(sum_u[r], n, value), n);
        }
        return;
    }
    if (stat == StatCentroid || stat == StatBandwidth) {
        T total[R], weighted[R], D[R], c[R];
        row_moments<R>(S, stride, n, total, weighted, next);
        for (int r = 0; r < R; ++r) {
            D[r] = std::max(total[r], spectral_floor<T>());
            c[r] = weighted[r] / D[r];
        }
        if (stat == StatCentroid) {
            for (int r = 0; r < R; ++r) out[r] = fstep * c[r];
            return;
        }
        if (p != T(2)) {
            for (int r = 0; r < R; ++r)
                out[r] = bandwidth_in_hz(row_spread_ratio(S + r * stride, 1, n, c[r], p), fstep, p);
            return;
        }
        T B[R];
        row_spread<R>(S, stride, n, c, B);
        for (int r = 0; r < R; ++r) out[r] = bandwidth_in_hz(B[r] / D[r], fstep);
        return;
    }
    // Its running sums are one chain of adds per row, slower than the
    // memory: fetching ahead measured no faster.
    rolloff_rows<R>(S, stride, n, fstep, roll, out);
}

// The statistic of one row.
template <bool Power, class T>
T stat_row(const T* S, long long n, int stat, T fstep, T p, T amin, T roll) {
    T out;
    stat_rows<Power, 1>(S, n, n, stat, fstep, p, amin, roll, &out);
    return out;
}

// out[i] = statistic of row i of count contiguous rows of n values, in
// blocks of kRowBlock rows. fetch: the rows come from memory, not from a
// cache-sized staging block; each block fetches the next.
template <bool Power, class T>
void stat_rows(const T* S, long long count, long long n, int stat, T fstep, T p, T amin, T roll, T* out,
               bool fetch = false) {
    for_row_blocks(0, count, [&]<int R>(std::integral_constant<int, R>, long long i) {
        const T* next = fetch && i + 2 * R <= count ? S + (i + R) * n : nullptr;
        stat_rows<Power, R>(S + i * n, n, n, stat, fstep, p, amin, roll, out + i, next);
    });
}

// The rolloff of count contiguous rows of n non-negative values (streamed
// magnitudes), eight at a time: with the largest sums gone from the first
// pass, its only chains are the sums, and eight rows keep the adders busy.
template <class T>
void rising_rolloff_rows(const T* S, long long count, long long n, T fstep, T roll, T* out) {
    constexpr int kRising = 8;
    long long i = 0;
    for (; i + kRising <= count; i += kRising) rolloff_rows<kRising, true>(S + i * n, n, n, fstep, roll, out + i);
    for (; i < count; ++i) rolloff_rows<1, true>(S + i * n, n, n, fstep, roll, out + i);
}

// gy[r] times the gradient of the centroid of each of R rows of n values
// (S + r n) into G + r n: bin k moves it by fstep (k - c) / D, with c in bins,
// taken as 0 for a row whose total is below the floor, and fstep applied
// last. With stream, the rows go out past the caches (stream_store) from each
// row's first 64-byte boundary on.
template <int R, class T>
void centroid_gradient_rows(const T* S, const T* gy, T* G, long long n, T fstep, bool stream) {
    const T floor = spectral_floor<T>();
    T total[R], weighted[R];
    row_moments<R>(S, n, n, total, weighted);
    for (int r = 0; r < R; ++r) {
        const T D = std::max(total[r], floor);
        const T m = total[r] >= floor ? T(1) : T(0);
        const T c = m * weighted[r] / D;
        const T g = gy[r];
        T* row = G + r * n;
        const auto at = [=](long long k) { return g * (static_cast<T>(k) - c) / D * fstep; };
        long long k = 0;
        if (n < exact_bins<T>()) {
            using V = typename simd::wide_of<T>::type;
            constexpr int L = V::lanes;
            if (stream)
                for (const long long k0 = std::min(n, stream_lead_in(row)); k < k0; ++k) row[k] = at(k);
            V kf = V::generate([k](int l) { return static_cast<T>(k + l); });
            const V step = V::broadcast(T(L)), fs = V::broadcast(fstep), cv = V::broadcast(c);
            const V gv = V::broadcast(g), Dv = V::broadcast(D);
            for (; k + L <= n; k += L) {
                const V q = simd::detail::map([](auto a, auto b) { return a / b; }, gv * (kf - cv), Dv) * fs;
                if (stream) stream_store(q, row + k);
                else q.store(row + k);
                kf += step;
            }
        }
        for (; k < n; ++k) row[k] = at(k);
    }
}

// gy[r] times the gradient of the flatness of each of R rows of n >= 1 values
// (S + r n) into G + r n; zero where the floor amin holds a bin's square.
// With stream, as in centroid_gradient_rows.
template <int R, class T>
void flatness_gradient_rows(const T* S, const T* gy, T* G, long long n, T amin, bool stream) {
    T sum_u[R];
    double sum_log[R];
    floored_log_sums<true, R>(S, n, n, amin, sum_u, sum_log);
    for (int r = 0; r < R; ++r) {
        const T* s = S + r * n;
        const double mean = mean_of(sum_u[r], n, [=](long long k) { return floored(s[k] * s[k], amin); });
        // gy times the flatness over n, the flatness taken as the forward takes it.
        const T W = gy[r] * flatness_of<T>(sum_log[r], mean, n) / static_cast<T>(n);
        const T invA = static_cast<T>(1.0 / mean);
        // On one register or one value: where the floor does not hold, the
        // floored square is the square itself.
        const auto at = [=](auto x) {
            using Q = decltype(x);
            const Q sq = x * x;
            const Q v = x * T(2) * W * (T(1) / sq - invA);
            return sq < amin ? Q{} : v;
        };
        using V = typename simd::wide_of<T>::type;
        T* g = G + r * n;
        long long k = 0;
        if (stream)
            for (const long long k0 = std::min(n, stream_lead_in(g)); k < k0; ++k) g[k] = at(s[k]);
        for (; k + V::lanes <= n; k += V::lanes) {
            const V q = simd::detail::map(at, V::load(s + k));
            if (stream) stream_store(q, g + k);
            else q.store(g + k);
        }
        for (; k < n; ++k) g[k] = at(s[k]);
    }
}

}  // namespace detail

// The statistic of one magnitude row of n values.
template <class T>
T spectral_stat_row(const T* row, long long n, int stat, T fstep, T p, T amin, T roll) {
    return detail::stat_row<false>(row, n, stat, fstep, p, amin, roll);
}

// Frames every row of a C-order (batch, samples) signal as the STFT does
// (n_fft / 2 samples of padding per side with center) and hands each group of
// |X| or |X|^2 rows, still in the worker's scratch, to a consumer that sink()
// makes once per parallel range: consumer(first_frame, count, rows, bins).
// n_fft >= 1, hop >= 1 and a window of n_fft samples are the caller's part.
template <RfftOutput Out, class T, class Sink>
void stream_spectra(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop,
                    bool center, PadMode pad_mode, const Sink& sink) {
    static_assert(Out != RfftOutput::Complex);
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    const long long pad = center ? n_fft / 2 : 0;
    rfft_stream<Out, T>(y, batch, samples, window, n_fft, hop, pad, pad_mode, frames, sink, nullptr);
}

namespace detail {

template <RfftOutput Out, class T>
void stream_stat(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop, bool center,
                 PadMode pad_mode, int stat, T fstep, T p, T amin, T roll, T* out) {
    constexpr bool power = Out == RfftOutput::Power;
    const bool rolloff = stat != StatCentroid && stat != StatBandwidth && stat != StatFlatness;
    const auto sink = [=] {
        return [=](long long first, int count, const T* rows, int bins) {
            if (rolloff) rising_rolloff_rows(rows, count, bins, fstep, roll, out + first);
            else stat_rows<power>(rows, count, bins, stat, fstep, p, amin, roll, out + first);
        };
    };
    stream_spectra<Out, T>(y, batch, samples, window, n_fft, hop, center, pad_mode, sink);
}

}  // namespace detail

// out[b][t] = statistic of frame t of row b; out holds batch x frames values,
// frames from stft_frame_count. Flatness streams powers, so that no square
// root is taken and undone; the rest stream magnitudes.
template <class T>
void spectral_stream_signal(const T* y, long long batch, long long samples, const T* window, int n_fft, int hop,
                            bool center, PadMode pad_mode, int stat, T fstep, T p, T amin, T roll, T* out) {
    if (stat == StatFlatness)
        detail::stream_stat<RfftOutput::Power>(y, batch, samples, window, n_fft, hop, center, pad_mode, stat, fstep,
                                               p, amin, roll, out);
    else
        detail::stream_stat<RfftOutput::Magnitude>(y, batch, samples, window, n_fft, hop, center, pad_mode, stat,
                                                   fstep, p, amin, roll, out);
}

// out[r] = statistic of row r of a C-order (rows, bins) plane.
template <class T>
void spectral_reduce(const T* M, long long rows, long long bins, int stat, T fstep, T p, T amin, T roll, T* out) {
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        detail::stat_rows<false>(M + lo * bins, hi - lo, bins, stat, fstep, p, amin, roll, out + lo, true);
    });
}

namespace detail {

// Runs of N consecutive bins of a band-major tile (bin i of the run at
// m + i frames, bin number f[i]) into its per-frame sums, one load and store
// of the sums per run: acc0[t] += m[t] and acc1[t] += f m[t] (fused), bin
// after bin, in the widest registers, the last w mod lanes frames one by one
// with the same steps. A frame's sums take the same steps whatever N.
template <int N, class T>
void moments_runs(const T* m, long long frames, const T (&f)[N], int w, T* acc0, T* acc1) {
    using V = typename simd::wide_of<T>::type;
    int t = 0;
    for (; t + V::lanes <= w; t += V::lanes) {
        V s = V::load(acc0 + t), c = V::load(acc1 + t);
        for (int i = 0; i < N; ++i) {
            const V x = V::load(m + i * frames + t);
            s = s + x;
            c = simd::fma(V::broadcast(f[i]), x, c);
        }
        s.store(acc0 + t);
        c.store(acc1 + t);
    }
    for (; t < w; ++t)
        for (int i = 0; i < N; ++i) {
            acc0[t] += m[i * frames + t];
            acc1[t] = std::fma(f[i], m[i * frames + t], acc1[t]);
        }
}

// acc[t] += m[t] ((f - c[t])^2) over runs of N bins, as moments_runs, the
// product fused into the sum: the bandwidth's second pass for p = 2.
template <int N, class T>
void spread_runs(const T* m, long long frames, const T (&f)[N], const T* c, int w, T* acc) {
    using V = typename simd::wide_of<T>::type;
    int t = 0;
    for (; t + V::lanes <= w; t += V::lanes) {
        const V cv = V::load(c + t);
        V a = V::load(acc + t);
        for (int i = 0; i < N; ++i) {
            const V d = V::broadcast(f[i]) - cv;
            a = simd::fma(V::load(m + i * frames + t), d * d, a);
        }
        a.store(acc + t);
    }
    for (; t < w; ++t)
        for (int i = 0; i < N; ++i) {
            const T d = f[i] - c[t];
            acc[t] = std::fma(m[i * frames + t], d * d, acc[t]);
        }
}

// The rolloff of a tile of w frames of a band-major plane (bin k's frames at
// plane + k frames) into o; fetch(k) is called before bin k is read. scratch
// holds rolloff_scratch(w) values.
// The first pass keeps each frame's running sum before every chunk of bins and
// the largest running sum up to the chunk's end. The second pass walks only
// the chunks between the first and the last chunk in which a frame of the tile
// meets its threshold, from the sums kept before them: it repeats the first
// pass's sums bit for bit, and reads a few chunks of the tile again rather
// than all of it.
constexpr int kRollChunks = 16;

constexpr long long rolloff_scratch(long long w) { return (2 * kRollChunks + 3) * w; }

// The walks of rolloff_tile over one bin's run of w frames; the sums live in
// the worker's scratch and never alias the plane.
template <class T>
__attribute__((always_inline)) inline void rolloff_run_high(const T* __restrict m, int w, T* __restrict run,
                                                             T* __restrict high) {
    for (int t = 0; t < w; ++t) {
        run[t] += m[t];
        high[t] = run[t] > high[t] ? run[t] : high[t];
    }
}

// rolloff_run_high of two bins in turn (m, then m1), with one load and store
// of the sums: the same steps per frame, and a whole-row tile of doubles
// (sums beyond L1) a quarter faster than one bin at a time.
template <class T>
__attribute__((always_inline)) inline void rolloff_run_high2(const T* __restrict m, const T* __restrict m1, int w,
                                                              T* __restrict run, T* __restrict high) {
    for (int t = 0; t < w; ++t) {
        T r = run[t] + m[t];
        T h = r > high[t] ? r : high[t];
        r += m1[t];
        run[t] = r;
        high[t] = r > h ? r : h;
    }
}

template <class T>
__attribute__((always_inline)) inline void rolloff_run_find(const T* __restrict m, T f, int w, T* __restrict run,
                                                             const T* __restrict high, T* __restrict found,
                                                             T* __restrict o) {
    for (int t = 0; t < w; ++t) {
        run[t] += m[t];
        if (found[t] == T(0) && run[t] >= high[t]) {
            o[t] = f;
            found[t] = 1;
        }
    }
}

template <class T, class Fetch>
void rolloff_tile(const T* plane, long long frames, long long bins, int w, T fstep, T roll, const Fetch& fetch, T* o,
                  T* scratch) {
    const long long size = (bins + kRollChunks - 1) / kRollChunks;
    // before[c] and top[c] at c w past their starts.
    T* before = scratch;
    T* top = before + kRollChunks * w;
    T* run = top + kRollChunks * w;
    T* high = run + w;
    T* found = high + w;
    std::fill(run, run + w, T(0));
    std::fill(high, high + w, -std::numeric_limits<T>::infinity());
    int chunks = 0;
    for (long long c0 = 0; c0 < bins; c0 += size, ++chunks) {
        std::copy(run, run + w, before + chunks * w);
        const long long end = std::min(bins, c0 + size);
        long long k = c0;
        for (; k + 2 <= end; k += 2) {
            fetch(k);
            fetch(k + 1);
            rolloff_run_high2(plane + k * frames, plane + (k + 1) * frames, w, run, high);
        }
        for (; k < end; ++k) {
            fetch(k);
            rolloff_run_high(plane + k * frames, w, run, high);
        }
        std::copy(high, high + w, top + chunks * w);
    }
    // high becomes each frame's threshold.
    int first = chunks, last = -1;
    for (int t = 0; t < w; ++t) {
        high[t] = roll * run[t];
        o[t] = fstep * static_cast<T>(bins - 1);
        for (int c = 0; c < chunks; ++c)
            if (top[c * w + t] >= high[t]) {
                first = std::min(first, c);
                last = std::max(last, c);
                break;
            }
    }
    if (last < 0) return;
    std::copy(before + first * w, before + (first + 1) * w, run);
    std::fill(found, found + w, T(0));
    for (long long k = first * size; k < std::min(bins, (last + 1) * size); ++k) {
        const T* m = plane + k * frames;
        fetch(k);
        const T f = static_cast<T>(k) * fstep;
        rolloff_run_find(m, f, w, run, high, found, o);
    }
}

}  // namespace detail

// out[b][t] = statistic of M[b][.][t] of a C-order (batch, bins, frames)
// plane, walked along the contiguous frames in tiles with the per-frame sums
// in the worker's scratch. A frame's sums take the same steps in any tile, so
// the width does not show in the bits.
// Bandwidth, and flatness with a log per value, take tiles of 1 KiB per bin
// (256 floats, 128 doubles): half a KiB left that flatness waiting on memory
// about half of its time, and the bandwidth's second pass finds a tile this
// size in L2 (on whole rows it gained a tenth at one thread but took twice
// as long on eight). Centroid, rolloff and the flatness of a normal floor
// read each value once, and run fastest on whole rows (up to kWideTile
// frames): a whole-row tile makes a batch item's plane one stream that the
// hardware prefetchers follow, where 1 KiB tiles jump from page to page (a
// fifth to a third of the time at one thread). Whole rows make one job per
// batch item, so they are taken only where the jobs share out evenly over
// the threads.
template <class T>
void spectral_reduce_band_major(const T* M, long long batch, long long bins, long long frames, int stat, T fstep,
                                T p, T amin, T roll, T* out) {
    constexpr long long kTile = 1024 / sizeof(T), kWideTile = 4096, kFetchNear = 4, kFetchFar = 16;
    constexpr int kRuns = detail::kBinRun;
    constexpr int kLine = 64 / static_cast<int>(sizeof(T));
    // Whole blocks of four in every tile but the last: only the plane's last
    // frames mod 4 take the library's log.
    static_assert(kTile % 4 == 0);
    const bool moments = stat == StatCentroid || stat == StatBandwidth || stat == StatFlatness;
    const bool grouped = detail::groups_logs(amin, bins);
    long long tile = kTile;
    bool wide = false;
    if ((stat == StatCentroid || !moments || (stat == StatFlatness && grouped)) && frames > kTile) {
        const long long wide_tiles = (frames + kWideTile - 1) / kWideTile;
        const long long threads = max_parallelism();
        if (threads == 1 || (batch * wide_tiles) % threads == 0) {
            tile = (frames + wide_tiles - 1) / wide_tiles;
            wide = true;
        }
    }
    const long long tiles = (frames + tile - 1) / tile;
    const T floor = detail::spectral_floor<T>();
    parallel_for(batch * tiles, 1, [&](int64_t lo, int64_t hi) {
        // From a 64-byte boundary: sums 16 bytes off one split every other
        // vector load over two cache lines.
        const long long scratch_size = (moments ? 3 * tile : detail::rolloff_scratch(tile)) + 64 / sizeof(T);
        T* scratch = worker_scratch<T, ScratchSlot::SpectralTile>(static_cast<unsigned long>(scratch_size)).data();
        scratch += (64 - reinterpret_cast<std::uintptr_t>(scratch) % 64) % 64 / sizeof(T);
        T* acc0 = scratch;
        T* acc1 = acc0 + tile;
        T* acc2 = acc1 + tile;
        using U = detail::bits_of<T>;
        U* fields = nullptr;
        // The flatness's sums of logs, the bandwidth's sums for p other than 2.
        double* wide = nullptr;
        if (stat == StatFlatness || stat == StatBandwidth)
            wide = worker_scratch<double, ScratchSlot::SpectralWide>(static_cast<unsigned long>(2 * tile)).data();
        double* logs = wide;
        if (stat == StatFlatness && grouped) {
            const auto size = static_cast<unsigned long>(tile + 64 / sizeof(U));
            fields = worker_scratch<U, ScratchSlot::SpectralTile>(size).data();
            fields += (64 - reinterpret_cast<std::uintptr_t>(fields) % 64) % 64 / sizeof(U);
        }
        for (int64_t j = lo; j < hi; ++j) {
            const long long b = j / tiles;
            const long long t0 = (j % tiles) * tile;
            const int w = static_cast<int>(std::min(tile, frames - t0));
            const T* plane = M + b * bins * frames + t0;
            T* o = out + b * frames + t0;
            // Each pass of a 1 KiB tile jumps a row of frames from bin to
            // bin, more than the core keeps loads in flight to hide: fetch
            // the tile of a bin a few bins ahead, and the first half of it
            // from a bin further on. The early half sets the L2 streamer
            // going on that bin's page, so that most of the near fetches find
            // their lines in L2 and free their fill buffers sooner (5-20% at
            // one thread against one distance of 8). Whole rows fetch nothing:
            // the prefetchers keep up with them. Forced inline: GCC takes a
            // function of prefetches alone for one without effects and drops
            // the calls it did not inline, prefetches and all.
            const auto fetch_ahead = [&](long long k) __attribute__((always_inline)) {
                if (wide) return;
                if (k + kFetchFar < bins)
                    for (int t = 0; t < std::min(w, static_cast<int>(kTile / 2)); t += kLine)
                        __builtin_prefetch(plane + (k + kFetchFar) * frames + t);
                if (k + kFetchNear < bins)
                    for (int t = 0; t < w; t += kLine) __builtin_prefetch(plane + (k + kFetchNear) * frames + t);
            };
            if (!moments) {
                detail::rolloff_tile(plane, frames, bins, w, fstep, roll, fetch_ahead, o, scratch);
                continue;
            }
            std::fill(acc0, acc0 + w, T(0));
            std::fill(acc1, acc1 + w, T(0));
            if (stat == StatFlatness) {
                // A tile with an inf or NaN among its floored squares takes
                // a logarithm per value, as every tile of another floor does.
                if (grouped &&
                    detail::grouped_log_tile(plane, frames, bins, w, amin, fetch_ahead, acc0, acc1, fields, o))
                    continue;
                // The logs add up in double, as a row's are kept: a float sum
                // of 300 logs near -87 strays by 1e-4.
                std::fill(acc0, acc0 + w, T(0));
                std::fill(logs, logs + w, 0.0);
                for (long long k = 0; k < bins; ++k) {
                    const T* m = plane + k * frames;
                    fetch_ahead(k);
                    int t = 0;
                    for_log_blocks<T>(t, w, [&]<int W>(std::integral_constant<int, W>) {
                        using V = simd::Vec<T, W>;
                        const V x = V::load(m + t);
                        const V u = detail::floored_lanes(x * x, V::broadcast(amin));
                        (V::load(acc0 + t) + u).store(acc0 + t);
                        T lg[W];
                        log_lanes(u).store(lg);
                        for (int i = 0; i < W; ++i) logs[t + i] += lg[i];
                    });
                    for (; t < w; ++t) {
                        const T u = detail::floored(m[t] * m[t], amin);
                        acc0[t] += u;
                        logs[t] += std::log(u);
                    }
                }
                for (int t = 0; t < w; ++t) {
                    const T* v = plane + t;
                    const auto value = [=](long long k) {
                        return detail::floored(v[k * frames] * v[k * frames], amin);
                    };
                    o[t] = detail::flatness_of<T>(logs[t], detail::mean_of(acc0[t], bins, value), bins);
                }
                continue;
            }
            // Every bin once, in runs of kRuns bins while they last, then of
            // two, then one at a time: run(m, f) takes a run's first bin's
            // values and the numbers of its bins (the sums are in bins).
            const auto walk = [&](const auto& run) __attribute__((always_inline)) {
                long long k = 0;
                const auto runs_of = [&]<int N>(std::integral_constant<int, N>) __attribute__((always_inline)) {
                    for (; k + N <= bins; k += N) {
                        T f[N];
                        for (int i = 0; i < N; ++i) {
                            fetch_ahead(k + i);
                            f[i] = static_cast<T>(k + i);
                        }
                        run(plane + k * frames, f);
                    }
                };
                runs_of(std::integral_constant<int, kRuns>{});
                runs_of(std::integral_constant<int, 2>{});
                runs_of(std::integral_constant<int, 1>{});
            };
            walk([&](const T* m, const auto& f) { detail::moments_runs(m, frames, f, w, acc0, acc1); });
            for (int t = 0; t < w; ++t) o[t] = acc1[t] / std::max(acc0[t], floor);
            if (stat == StatCentroid)
                for (int t = 0; t < w; ++t) o[t] *= fstep;
            if (stat == StatBandwidth && p == T(2)) {
                std::fill(acc2, acc2 + w, T(0));
                walk([&](const T* m, const auto& f) { detail::spread_runs(m, frames, f, o, w, acc2); });
                for (int t = 0; t < w; ++t) o[t] = detail::bandwidth_in_hz(acc2[t] / std::max(acc0[t], floor), fstep);
            } else if (stat == StatBandwidth) {
                double* spread = wide;
                double* total = wide + w;
                std::fill(wide, wide + 2 * w, 0.0);
                for (long long k = 0; k < bins; ++k) {
                    fetch_ahead(k);
                    const T* m = plane + k * frames;
                    const T f = static_cast<T>(k);
                    for (int t = 0; t < w; ++t) detail::spread_step(m[t], f, o[t], p, spread[t], total[t]);
                }
                for (int t = 0; t < w; ++t)
                    o[t] = detail::bandwidth_in_hz(detail::spread_ratio<T>(spread[t], total[t]), fstep, p);
            }
        }
    });
}

// gM[r][k] = gy[r] d(statistic of row r)/dM[r][k] for the codes 0, 1 and 2
// (callers pass no other), the floors max(total, 1e-10) and max(S^2, amin)
// differentiated as selectors that count ties as unfloored.
template <class T>
void spectral_adjoint_reduce(const T* M, const T* gy, T* gM, long long rows, long long bins, int stat, T fstep, T p,
                             T amin) {
    const T floor = detail::spectral_floor<T>();
    const bool stream = stream_output(static_cast<double>(rows) * static_cast<double>(bins) * sizeof(T));
    if (stat == StatCentroid) {
        parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
            detail::for_row_blocks(lo, hi, [&]<int R>(std::integral_constant<int, R>, long long r) {
                detail::centroid_gradient_rows<R>(M + r * bins, gy + r, gM + r * bins, bins, fstep, stream);
            });
            if (stream) stream_fence();
        });
        return;
    }
    if (stat == StatFlatness) {
        if (bins < 1) return;
        parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
            detail::for_row_blocks(lo, hi, [&]<int R>(std::integral_constant<int, R>, long long r) {
                detail::flatness_gradient_rows<R>(M + r * bins, gy + r, gM + r * bins, bins, amin, stream);
            });
            if (stream) stream_fence();
        });
        return;
    }
    parallel_for(rows, feature_grain(rows, bins), [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            if (bins < 1) continue;
            const T* S = M + r * bins;
            T* G = gM + r * bins;
            const T g = gy[r];
            T total, weighted;
            detail::row_moments<1>(S, bins, bins, &total, &weighted);
            const T D = std::max(total, floor);
            const T m = total >= floor ? T(1) : T(0);
            // In bins, as the forward; |fstep| scales the gradient last.
            const T C = weighted / D;
            const T af = std::abs(fstep);
            T B = 0, H = 0;
            // V and its power in the bracket below as the forward takes them:
            // where every |k - C|^p rounds to 1 (p tiny or 0), V is exactly 1.
            double ratio = 0;
            if (p == T(2)) {
                // The spread's sums a register at a time; sum 2 S d is 2 (weighted - C total),
                // zero but for rounding unless the total was floored.
                detail::row_spread<1>(S, bins, bins, &C, &B);
                H = T(2) * (weighted - C * total);
                ratio = B / D;
            } else {
                ratio = detail::row_spread_ratio(S, 1, bins, C, p);
                for (long long k = 0; k < bins; ++k) {
                    const T d = static_cast<T>(k) - C;
                    const T a = std::abs(d);
                    const T sign = d > T(0) ? T(1) : (d < T(0) ? T(-1) : T(0));
                    H += p * S[k] * std::pow(a, p - T(1)) * sign;
                }
            }
            const T V = static_cast<T>(ratio);
            // A silent frame, or all weight at the centroid: the spread has no
            // finite slope for p > 1; zeros keep one such frame from turning a
            // whole signal's gradient into inf and NaN. At p = 0 every
            // |k - C|^0 is 1: the bandwidth is 1^inf = 1 bin whatever the
            // plane (0 below the floor), a constant.
            if ((V == T(0) && p > T(1)) || p == T(0)) {
                std::fill(G, G + bins, T(0));
                continue;
            }
            const T t = p == T(2) ? T(1) / std::sqrt(V)
                                  : static_cast<T>(std::pow(ratio, (1.0 - static_cast<double>(p)) / p));
            const T scale = (g / p) * t / D;
            if (p == T(2)) {
                const T a = H / D, b = a * m * C - m * V;
                for (long long k = 0; k < bins; ++k) {
                    const T f = static_cast<T>(k);
                    const T d = f - C;
                    G[k] = scale * (d * d - a * f + b) * af;
                }
                continue;
            }
            for (long long k = 0; k < bins; ++k) {
                const T f = static_cast<T>(k);
                const T d = f - C;
                G[k] = scale * (std::pow(std::abs(d), p) - H * (f - m * C) / D - m * V) * af;
            }
        }
    });
}

}  // namespace tonvik::cpu
