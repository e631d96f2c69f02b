#include "cpu_engine/long_row.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <unordered_map>
#include <vector>

#include "core/fork_guard.h"
#include "core/threadpool.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/row_fft.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/simd.h"
#include "cpu_engine/tile_path.h"
#include "cpu_engine/tile_scratch.h"

namespace tonvik::cpu_engine {
namespace {

// Row-path lengths for the short transforms: the sequencer takes these.
bool row_length(long long m) { return m >= 16 && !(m % 2 == 1 && m < 512) && smooth13(m); }

// Complex values of padding per row of mid: one cache line.
template <class T>
constexpr int kPad = 64 / (2 * sizeof(T));

// Columns up to this length are transformed on the tile path, one column per
// lane; longer ones are gathered into rows for the row sequencer.
constexpr int kTileColumns = 128;

// Whether a tile's columns lie in its lanes in simd::split_pairs order,
// whose shuffles stay within 16-byte groups, rather than in column order.
// Double only: alternated with column order in one process, lone double rows
// of 2^14 to 2^17 points ran 2-4% faster in every round (two copies of the
// same code: within 1%). Float rows moved by up to 7% either way between
// two copies of the same code, with the placement of their tables, which
// hides any gain of their own.
template <class T>
constexpr bool kPairLanes = sizeof(T) == 8;

// Lane of a tile that holds column j (of L) as the column step loads it.
template <class T>
constexpr int tile_lane(int j) {
    constexpr int N = cvec<T>::lanes;
    if constexpr (kPairLanes<T>) return j / N * N + simd::pair_lane<T, N>(j % N);
    return j;
}

// exp(-+2 pi i j2 k1 / n), in T, in the order the column step meets them:
// for tile columns, per tile of L columns and per k1, L cosines then L sines
// at [2 L (t n1 + k1)], t = j2 / L, in the tile's lane order (a tile reads
// one run of 2 L n1 values; planes of n2 per k1 put its reads 8 KiB apart,
// each a miss the prefetchers did not see coming); for gathered columns
// interleaved at [j2 (n1 + kPad) + k1].
template <class T>
std::unique_ptr<std::vector<T>> build_twiddles(int n, int n1, bool inverse) {
    const long long n2 = n / n1;
    const bool tiled = n1 <= kTileColumns;
    const size_t stride = n1 + kPad<T>;
    constexpr long long L = tile_lanes<T>;
    const size_t tiles = static_cast<size_t>((n2 + L - 1) / L);
    auto tw = std::make_unique<std::vector<T>>(tiled ? 2 * L * n1 * tiles : 2 * stride * n2);
    const double inv_n = 1.0 / n;
    const double sign = inverse ? 1.0 : -1.0;
    T* w = tw->data();
    for (long long k1 = 0; k1 < n1; ++k1)
        for (long long j2 = 0; j2 < n2; ++j2) {
            // The reduced index keeps the angle exact for long rows.
            const double phi = (static_cast<double>((j2 * k1) % n) * (sign * 2.0 * std::numbers::pi)) * inv_n;
            const T c = static_cast<T>(std::cos(phi)), sn = static_cast<T>(std::sin(phi));
            if (tiled) {
                T* at = w + 2 * L * ((j2 / L) * n1 + k1) + tile_lane<T>(static_cast<int>(j2 % L));
                at[0] = c;
                at[L] = sn;
            } else {
                w[2 * (j2 * stride + k1)] = c;
                w[2 * (j2 * stride + k1) + 1] = sn;
            }
        }
    return tw;
}

// Columns per gathered block and at most rows per block of the row step:
// four cache lines of complex values.
template <class T>
constexpr int kBlock = 256 / (2 * sizeof(T));

// Blocks [0, blocks) as jobs, about four per worker a region would wake now;
// one job on one thread. The worker count is taken in 64 bits: any thread
// setting up to INT_MAX is valid, and four times it does not fit an int.
template <class Body>
void run_blocks(int blocks, const Body& body) {
    const long long w = effective_parallelism();
    const int per_job = w < 2 ? blocks : static_cast<int>(std::max(1LL, (blocks + 4 * w - 1) / (4 * w)));
    const int jobs = (blocks + per_job - 1) / per_job;
    parallel_for_jobs(jobs, [&](int j) {
        const int first = j * per_job;
        body(first, std::min(blocks, first + per_job));
    });
}

// dst[q ds + p] = src[p ss + q] (times w[p ws + q] when w is given) for
// p < rows, q < cols, in complex elements; S x S blocks of slots go through
// registers, the edges one element at a time with the same rounding.
// by_dst: the loops run along the rows of dst (else of src), for the side
// whose rows are far apart and cannot be padded.
template <class T>
void transpose(const T* src, size_t ss, T* dst, size_t ds, int rows, int cols, bool by_dst, const T* w = nullptr,
               size_t ws = 0) {
    using V = cvec<T>;
    constexpr int S = V::slots;
    const int rows_v = rows - rows % S, cols_v = cols - cols % S;
    const auto block = [&](int p, int q) {
        V v[S];
        for (int t = 0; t < S; ++t) {
            v[t] = V::load(src + 2 * ((p + t) * ss + q));
            if (w) v[t] = simd::cmul(v[t], V::load(w + 2 * ((p + t) * ws + q)));
        }
        first_pass_detail::transpose_slots<T>(v);
        for (int t = 0; t < S; ++t) v[t].store(dst + 2 * ((q + t) * ds + p));
    };
    // The far side's rows a few steps ahead are fetched early: their stride
    // defeats the hardware prefetchers.
    constexpr int ahead = 4 * S;
    if (by_dst) {
        for (int q = 0; q < cols_v; q += S) {
            if (q + ahead < cols)
                for (int t = 0; t < S && q + ahead + t < cols; ++t)
                    for (int p = 0; p < rows; p += 32 / static_cast<int>(sizeof(T)))
                        __builtin_prefetch(dst + 2 * ((q + ahead + t) * ds + p), 1);
            for (int p = 0; p < rows_v; p += S) block(p, q);
        }
    } else {
        for (int p = 0; p < rows_v; p += S) {
            if (p + ahead < rows)
                for (int t = 0; t < S && p + ahead + t < rows; ++t)
                    for (int q = 0; q < cols; q += 32 / static_cast<int>(sizeof(T)))
                        __builtin_prefetch(src + 2 * ((p + ahead + t) * ss + q), 0);
            for (int q = 0; q < cols_v; q += S) block(p, q);
        }
    }
    const auto one = [&](int p, int q) {
        T re = src[2 * (p * ss + q)], im = src[2 * (p * ss + q) + 1];
        if (w) {
            const T c = w[2 * (p * ws + q)], s = w[2 * (p * ws + q) + 1];
            const T r2 = std::fma(re, c, -(im * s));
            im = std::fma(im, c, re * s);
            re = r2;
        }
        dst[2 * (q * ds + p)] = re;
        dst[2 * (q * ds + p) + 1] = im;
    };
    for (int p = 0; p < rows; ++p)
        for (int q = p < rows_v ? cols_v : 0; q < cols; ++q) one(p, q);
}

// re[tile_lane(j)] = src[2 j], im[tile_lane(j)] = src[2 j + 1] for j < L.
template <class T, int L>
inline void split_tile_row(const T* src, T* re, T* im) {
    using V = cvec<T>;
    constexpr int N = V::lanes;
    for (int l = 0; l < L; l += N) {
        const V lo = V::load(src + 2 * l), hi = V::load(src + 2 * l + N);
        const auto [a, b] = kPairLanes<T> ? simd::split_pairs(lo, hi) : simd::deinterleave_lanes(lo, hi);
        a.store(re + l);
        b.store(im + l);
    }
}

// dst[2 j], dst[2 j + 1] = (zr[l] + i zi[l]) (c[l] + i s[l]) with l =
// tile_lane(j), for j < L, each part rounded once as std::fma(zr, c, -(zi s))
// and std::fma(zi, c, zr s).
template <class T, int L>
inline void twiddle_tile_row(const T* zr, const T* zi, const T* c, const T* s, T* dst) {
    using V = cvec<T>;
    constexpr int N = V::lanes;
    for (int l = 0; l < L; l += N) {
        const V a = V::load(zr + l), b = V::load(zi + l), wc = V::load(c + l), ws = V::load(s + l);
        const V re = simd::fma(a, wc, -(b * ws));
        const V im = simd::fma(b, wc, a * ws);
        const auto [lo, hi] = kPairLanes<T> ? simd::join_pairs(re, im) : simd::interleave_lanes(re, im);
        lo.store(dst + 2 * l);
        hi.store(dst + 2 * l + N);
    }
}

}  // namespace

template <class T>
TableRef<std::vector<T>> four_step_twiddles(int n, int n1, bool inverse) {
    static auto* cache = new_engine_cache<long long, std::vector<T>>();
    const long long key = (static_cast<long long>(n) * 2 + inverse) * (1LL << 31) + n1;
    return cache->get(key, [&] { return build_twiddles<T>(n, n1, inverse); },
                      [](const std::vector<T>& t) { return vector_bytes(t); });
}

template TableRef<std::vector<float>> four_step_twiddles<float>(int, int, bool);
template TableRef<std::vector<double>> four_step_twiddles<double>(int, int, bool);

// Measured on 8 cores: from 2^16 points (double) or 2^17 (float) one row in
// four steps on one thread is about as fast as the row sequencer, and faster
// on several than the sequencer with its passes shared over the pool (double
// rows of 2^16 in a process busy with other FFT libraries: 220 against 335 us
// on eight threads); four rows or more already keep the pool busy on the
// ordinary row jobs. A power-of-two row alone takes four steps from 256 KiB
// (complex double 2^14 to 2^15, float 2^15 to 2^16: 3-26% faster on one
// thread, 20-50% on six; the half rows of real transforms of twice those
// lengths 1-12% on one thread, 13-33% on six); two rows gained only on one
// thread, rows of other lengths (2^5 x 5^4) lost 35-43% on one thread. Up to
// 2^18 points short tile columns are the faster split, above it columns of
// about sqrt(n) gathered into rows. The tile columns are about sqrt(n / 16)
// points long, and about sqrt(n / 8) for rows of 2^15 points and fewer: 2^15
// then splits as 64 x 512, whose rows take two passes rather than the three
// of 32 x 1024 (one thread, the row alone: complex double 3% faster, float
// 7%; the real rows of twice that length 2-7%). Longer rows lost with the
// longer columns (2^16 as 128 x 512, 2^17 as 128 x 1024: 5-7% slower).
int four_step_n1(int n, long long rows, bool is_double) {
    const long long bytes = (is_double ? 16LL : 8LL) * n;
    const bool alone = rows == 1 && std::has_single_bit(static_cast<unsigned>(n));
    const long long from = alone ? (256 << 10) : (1 << 20);
    if (bytes < from || rows < 1 || rows > 3 || !smooth13(n)) return 0;
    if (n <= (1 << 18)) {
        const double per_column = n <= (1 << 15) ? 8.0 : 16.0;
        for (int n1 = std::min(kTileColumns, static_cast<int>(std::sqrt(n / per_column))); n1 >= 16; --n1)
            if (n % n1 == 0 && row_length(n / n1)) return n1;
    }
    for (int n1 = static_cast<int>(std::sqrt(static_cast<double>(n))); n1 > kTileColumns; --n1)
        if (n % n1 == 0 && row_length(n1) && row_length(n / n1)) return n1;
    return 0;
}

template <class T>
void fft_four_step(const T* x, T* out, int n, int n1, bool inverse, T scale) {
    const int n2 = n / n1;
    const auto plan2_table = row_plan<T>(n2, inverse);
    const RowPlan<T>& plan2 = *plan2_table;
    const auto tw_table = four_step_twiddles<T>(n, n1, inverse);
    const T* tw = tw_table->data();
    // Rows of mid and of the scratch blocks are padded by a cache line: at
    // power-of-two strides the rows of a block would all fall into the same
    // cache sets.
    const size_t p2 = n2 + kPad<T>;
    // mid[k1 p2 + j2]: the twiddled column transforms, one row of length n2 per k1.
    const HostComplex<T> mid_block(static_cast<size_t>(n1) * p2);
    T* mid = mid_block.data;

    if (n1 > kTileColumns) {
        // Columns j2 .. j2 + b - 1 per block: gathered into rows, transformed,
        // twiddled and stored transposed into mid.
        const int b = kBlock<T>;
        const size_t p1 = n1 + kPad<T>;
        const auto plan1_table = row_plan<T>(n1, inverse);
        const RowPlan<T>& plan1 = *plan1_table;
        run_blocks((n2 + b - 1) / b, [&](int first, int last) {
            T* g = scratch_planes(tile_scratch<T>(), 2 * (2 * b + 2) * p1);
            T* r = g + 2 * b * p1;
            T* sa = r + 2 * b * p1;
            T* sb = sa + 2 * p1;
            for (int blk = first; blk < last; ++blk) {
                const int j2 = blk * b, c = std::min(b, n2 - j2);
                transpose(x + 2 * static_cast<size_t>(j2), n2, g, p1, n1, c, false);
                for (int i = 0; i < c; ++i)
                    row_fft<T>(g + 2 * i * p1, r + 2 * i * p1, n1, plan1, inverse, T(1), sa, sb);
                transpose(r, p1, mid + 2 * static_cast<size_t>(j2), p2, c, n1, true, tw + 2 * j2 * p1, p1);
            }
        });
    } else {
        // Columns j2 .. j2 + L - 1 per tile, one per lane (tile_lane): loaded, transformed,
        // twiddled and stored back in place into mid. A last short tile repeats
        // its last column in the spare lanes and stores only its own.
        constexpr int L = tile_lanes<T>;
        const std::vector<int> factors = factorize_cpu(n1);
        const auto W1_table = twiddle_cache(n1);
        const std::complex<double>* W1 = W1_table->data();
        run_blocks((n2 + L - 1) / L, [&](int first, int last) {
            TileScratch<T>& ts = tile_scratch<T>();
            const size_t plane = static_cast<size_t>(n1) * L;
            T* re0 = scratch_planes(ts, 4 * plane);
            T* im0 = re0 + plane;
            T* re1 = im0 + plane;
            T* im1 = re1 + plane;
            constexpr int line = 64 / static_cast<int>(sizeof(T));
            for (int tile = first; tile < last; ++tile) {
                const int j2 = tile * L, valid = std::min(L, n2 - j2);
                const bool ahead = j2 + L < n2;
                for (int j1 = 0; j1 < n1; ++j1) {
                    const T* src = x + 2 * (static_cast<size_t>(j1) * n2 + j2);
                    // The stride of the rows defeats the hardware prefetchers:
                    // the next tile's columns are fetched into L2 a whole tile
                    // ahead. Not also rows a few ahead into L1: all of a
                    // tile's lines fall into the same few L1 sets, and rows
                    // fetched 8 ahead cost lone rows of 2^14 to 2^17 points
                    // 1-2%. And row j1 of the tile's lines of mid, written
                    // after the transform.
                    if (ahead)
                        for (int q = 0; q < 2 * L; q += line) __builtin_prefetch(src + 2 * L + q, 0, 2);
                    T* row_mid = mid + 2 * (static_cast<size_t>(j1) * p2 + j2);
                    for (int q = 0; q < 2 * valid; q += line) __builtin_prefetch(row_mid + q, 1);
                    T* dr = re0 + static_cast<size_t>(j1) * L;
                    T* di = im0 + static_cast<size_t>(j1) * L;
                    if (valid == L) {
                        split_tile_row<T, L>(src, dr, di);
                    } else {
                        for (int j = 0; j < L; ++j) {
                            const int column = std::min(j, valid - 1);
                            dr[tile_lane<T>(j)] = src[2 * column];
                            di[tile_lane<T>(j)] = src[2 * column + 1];
                        }
                    }
                }
                const int which = tile_fft<T, L>(re0, im0, re1, im1, n1, factors, W1, inverse, ts.pass_scratch);
                const T* yr = which ? re1 : re0;
                const T* yi = which ? im1 : im0;
                for (int k1 = 0; k1 < n1; ++k1) {
                    const T* zr = yr + static_cast<size_t>(k1) * L;
                    const T* zi = yi + static_cast<size_t>(k1) * L;
                    const T* c = tw + 2 * L * (static_cast<size_t>(tile) * n1 + k1);
                    const T* sn = c + L;
                    T* dst = mid + 2 * (static_cast<size_t>(k1) * p2 + j2);
                    if (valid == L) {
                        twiddle_tile_row<T, L>(zr, zi, c, sn, dst);
                    } else {
                        for (int j = 0; j < valid; ++j) {
                            const int l = tile_lane<T>(j);
                            dst[2 * j] = std::fma(zr[l], c[l], -(zi[l] * sn[l]));
                            dst[2 * j + 1] = std::fma(zi[l], c[l], zr[l] * sn[l]);
                        }
                    }
                }
            }
        });
    }

    // Rows k1 .. k1 + c - 1 of mid per block, transformed with the scale and
    // scattered to X[k1 + n1 k2]. Rows per block: whole cache lines of out
    // per row, about as few as stay in the core's own cache and give every
    // worker four blocks, which the pool's stealing evens out; rounded to
    // the nearest whole line (rounded down, float rows of 2^17 on one thread
    // took 7% longer). Blocks
    // start where out's cache lines start (out need not start on one): a
    // line of out written by two threads passes between their caches on
    // every write (double rows of 2^16 on two threads: 7% of the call). The
    // blocks only divide the work: each row is transformed alike however
    // they fall.
    constexpr int line_c = 64 / static_cast<int>(2 * sizeof(T));
    const long long fit = static_cast<long long>((256 << 10) / (2 * sizeof(T) * p2));
    const long long spread = n1 / (4LL * effective_parallelism());
    const long long want = std::min(fit, spread);
    const int b = static_cast<int>(std::clamp<long long>((want + line_c / 2) / line_c * line_c, line_c, kBlock<T>));
    const int shift = static_cast<int>(reinterpret_cast<uintptr_t>(out) % 64 / (2 * sizeof(T)));
    run_blocks((n1 + shift + b - 1) / b, [&](int first, int last) {
        T* r = scratch_planes(tile_scratch<T>(), 2 * (b + 2) * p2);
        T* sa = r + 2 * b * p2;
        T* sb = sa + 2 * p2;
        for (int blk = first; blk < last; ++blk) {
            const int k1 = std::max(0, blk * b - shift), c = std::min(n1, (blk + 1) * b - shift) - k1;
            for (int i = 0; i < c; ++i)
                row_fft<T>(mid + 2 * (k1 + i) * p2, r + 2 * i * p2, n2, plan2, inverse, scale, sa, sb);
            transpose(r, p2, out + 2 * static_cast<size_t>(k1), n1, c, n2, true);
        }
    });
}

template void fft_four_step<float>(const float*, float*, int, int, bool, float);
template void fft_four_step<double>(const double*, double*, int, int, bool, double);

template <class T>
void split_strided_rows(const T* x, T* out, int n, int k) {
    const int p = n / k;
    const int b = 64 * kBlock<T>;
    run_blocks((p + b - 1) / b, [&](int first, int last) {
        for (int blk = first; blk < last; ++blk) {
            const int j2 = blk * b, c = std::min(b, p - j2);
            transpose(x + 2 * static_cast<size_t>(j2) * k, k, out + 2 * static_cast<size_t>(j2), p, c, k, false);
        }
    });
}

template <class T>
void twiddled_column_ffts(T* out, int n, int k, bool inverse, T scale) {
    const int p = n / k;
    // exp(-+2 pi i t / n) for t = j1 j2 < n as hi[t / span] lo[t % span]:
    // two tables of about sqrt(n) values, multiplied in double, instead of
    // one of n.
    const int span = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    const double step = (inverse ? 2.0 : -2.0) * std::numbers::pi / n;
    std::vector<std::complex<double>> lo(span), hi(n / span + 1);
    for (int i = 0; i < span; ++i) lo[i] = std::polar(1.0, step * i);
    for (size_t i = 0; i < hi.size(); ++i) hi[i] = std::polar(1.0, step * (static_cast<double>(i) * span));

    constexpr int L = tile_lanes<T>;
    const std::vector<int> factors = factorize_cpu(k);
    const auto W_table = twiddle_cache(k);
    const std::complex<double>* W = W_table->data();
    run_blocks((p + L - 1) / L, [&](int first, int last) {
        TileScratch<T>& ts = tile_scratch<T>();
        const size_t plane = static_cast<size_t>(k) * L;
        T* re0 = scratch_planes(ts, 4 * plane);
        T* im0 = re0 + plane;
        T* re1 = im0 + plane;
        T* im1 = re1 + plane;
        for (int tile = first; tile < last; ++tile) {
            const int j2 = tile * L, valid = std::min(L, p - j2);
            for (int j1 = 0; j1 < k; ++j1) {
                const T* src = out + 2 * (static_cast<size_t>(j1) * p + j2);
                // t = j1 (j2 + l) as t_hi span + t_lo, stepped by j1 per lane
                // (j1 < k, so mostly one step of t_lo at a time).
                const long long t = static_cast<long long>(j1) * j2;
                long long t_hi = t / span;
                int t_lo = static_cast<int>(t % span);
                for (int l = 0; l < L; ++l) {
                    if (l >= valid) {  // spare lanes of a last short tile
                        re0[j1 * L + l] = im0[j1 * L + l] = T(0);
                        continue;
                    }
                    const std::complex<double> w = hi[t_hi] * lo[t_lo];
                    const double xr = src[2 * l], xi = src[2 * l + 1];
                    re0[j1 * L + l] = static_cast<T>(xr * w.real() - xi * w.imag());
                    im0[j1 * L + l] = static_cast<T>(xr * w.imag() + xi * w.real());
                    t_lo += j1;
                    while (t_lo >= span) {
                        t_lo -= span;
                        ++t_hi;
                    }
                }
            }
            const int which = tile_fft<T, L>(re0, im0, re1, im1, k, factors, W, inverse, ts.pass_scratch);
            const T* yr = which ? re1 : re0;
            const T* yi = which ? im1 : im0;
            for (int k1 = 0; k1 < k; ++k1) {
                T* dst = out + 2 * (static_cast<size_t>(k1) * p + j2);
                for (int l = 0; l < valid; ++l) {
                    dst[2 * l] = yr[k1 * L + l] * scale;
                    dst[2 * l + 1] = yi[k1 * L + l] * scale;
                }
            }
        }
    });
}

template void split_strided_rows<float>(const float*, float*, int, int);
template void split_strided_rows<double>(const double*, double*, int, int);
template void twiddled_column_ffts<float>(float*, int, int, bool, float);
template void twiddled_column_ffts<double>(double*, int, int, bool, double);

}  // namespace tonvik::cpu_engine
