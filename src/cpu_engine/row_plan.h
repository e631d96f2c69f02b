#pragma once
// Schedules and twiddle tables of the row path, and the process-wide table of
// n-th roots of unity. Plans and tables are built once per key and never
// change afterwards; the handle a caller fetched keeps its table alive, so
// the caller may hand it to any number of threads.
#include <complex>
#include <cstddef>
#include <vector>

#include "cpu_engine/table_cache.h"

namespace tonvik::cpu_engine {

// Pass radices in execution order. Covers the 13-smooth part of n only: a
// cofactor with larger primes is dropped. Empty for n <= 1.
std::vector<int> row_schedule(int n);

// Pass i has radix r = radices[i], span m = product of the earlier radices and
// K = r * m; its twiddle for input q of column k is exp(s * 2 pi i * q * k / K)
// with s = -1 forward, +1 inverse. Per pass, blocks for j = 1 .. r-1 follow one
// another:
//   tw   (passes i >= 1): 4m values at tw_offset[i] + (j-1)*4m,
//        c0 c0 c1 c1 ... s0 s0 s1 s1 ... (each value twice, for a split register)
//   tw24 (radix-2, 3, 4, 5 and 7 passes i >= 1): 2m values at tw24_offset[i] + (j-1)*2m,
//        c0 s0 c1 s1 ... (interleaved, for complex multiply-add), then
//        one pad value after the last block (when there is one)
//   root_cos/root_sin (every pass): cos/sin(s * 2 pi j / r), j = 0 .. r-1,
//        at root_offset[i].
//   tw16 (rows of kPackedMin points or more, at each entry i where
//        row_fft runs entries i and i + 1 as one 16-point pass; tw16_offset[i],
//        else kNoTable): tw24's values of both entries in the order that pass
//        reads them, one column block of B = cvec<T>::slots columns k after
//        another, 30 B values per block: runs of 2B (cos, sin pairs of the
//        block's columns) for the first step's inputs q = 1, 2, 3 (entry i,
//        columns k), then for each second-step column c = 0 .. 3 its inputs
//        q = 1, 2, 3 (entry i + 1, columns c m + k); one pad value at the end.
//   r16 (rows where radix16_pass holds, at each entry i where row_fft runs
//        entries i and i + 1 as one 16-point pass; r16_offset[i], else
//        kNoTable; such entries have no tw16): the radix-16 step's
//        twiddles exp(s * 2 pi i * q * k / (16 m)), one column block of B
//        columns after another, 30 B values per block: for q = 1 .. 15 the
//        block's (cos, sin) pairs; one pad value at the end.
// All values are computed in double and stored converted to T.
template <class T>
struct RowPlan {
    std::vector<int> radices;
    std::vector<size_t> tw_offset;
    std::vector<T> tw;
    std::vector<size_t> tw24_offset;
    std::vector<T> tw24;
    std::vector<T> root_cos;
    std::vector<T> root_sin;
    std::vector<size_t> root_offset;
    std::vector<size_t> tw16_offset;
    std::vector<T> tw16;
    std::vector<size_t> r16_offset;
    std::vector<T> r16;
};

inline constexpr size_t kNoTable = static_cast<size_t>(-1);

// From this length the 16-point passes read tw16: one stream of twiddles
// instead of fifteen once the tables outgrow L1. One row in cache, one
// thread: double 2^15 (the rfft of 2^16) 10-20% faster, float 2^14 to 2^16
// 8-17%; double 2^16 within noise.
inline constexpr int kPackedMin = 16384;

// Whether the 16-point passes of a row of n points run as one radix-16 step
// (rpass16_radix, table r16) rather than two radix-4 steps (rpass16). One
// row in cache, one thread, the same binary: double rows of 256 to 8192 ran
// 1-9% faster (2048 the most; 512 within noise); from kPackedMin, where the
// radix-4 pair reads the packed tables (the same bytes), 0-7% slower (double
// 2^15). Float rows keep the pair: they gained 0-7%, and the step's other
// rounding took the float32 flatness of a tone's first frame (n_fft 2048)
// from 8e-5 to 1.7e-4 of its float64 value, past the 1e-4 that float32
// statistics are held to.
inline bool radix16_pass(int n, bool is_double) { return is_double && n < kPackedMin; }

// row_fft's first pass over a schedule: which fused kind, and how many
// entries it takes (1 or 2). `slots` is cvec<T>::slots.
struct FirstPass {
    bool first32, first16, first8, first20, square;
    int entries;
};
inline FirstPass first_pass(int n, const std::vector<int>& radix, bool is_double, int slots) {
    const int k = static_cast<int>(radix.size());
    FirstPass f{};
    if (k == 0) return f;
    bool all_fours = true;
    for (int r : radix) all_fours = all_fours && r == 4;
    f.first16 = all_fours && k % 2 == 0;
    f.first32 = n == 512 && radix[0] == 8;
    // A schedule that starts 4, 2 (three factors 2, then odd ones) takes both
    // in one radix-8 first pass: one sweep over the row less. Only with more
    // passes to follow, so that in may still be out, and with four vector
    // blocks of columns or more: float rows of 24 and 120, whose odd columns
    // are a large share, ran 3-6% slower.
    f.first8 = k > 2 && radix[0] == 4 && radix[1] == 2 && n / 8 >= 4 * slots;
    // Likewise 4, 5 (two factors 2, then fives) in one radix-20 first pass,
    // in double: float rows of 700 and 2500 ran 5-13% slower that way (four
    // columns a block transpose through more shuffles than they save).
    f.first20 = is_double && k > 2 && radix[0] == 4 && radix[1] == 5 && n / 20 >= 4 * slots;
    const int r0 = radix[0];
    f.square = k > 1 && radix[1] == r0 && (r0 == 3 || r0 == 5 || r0 == 7);
    f.entries = f.first32 || f.first16 || f.first8 || f.first20 || f.square ? 2 : 1;
    return f;
}

// Entries of the schedule that row_fft's pass at entry i (after the first
// pass; span m) takes: two for a pair of fours at a span of whole column
// blocks of `slots` and for a square of 3, 5 or 7, else one.
inline int pass_entries(const std::vector<int>& radix, size_t i, size_t m, int slots) {
    const int r = radix[i];
    const bool pair = i + 1 < radix.size() && radix[i + 1] == r;
    return pair && ((r == 4 && m % static_cast<size_t>(slots) == 0) || r == 3 || r == 5 || r == 7) ? 2 : 1;
}

template <class T>
TableRef<RowPlan<T>> row_plan(int n, bool inverse);

// exp(-2 pi i k / n) for k = 0 .. n-1, forward and double for every caller.
TableRef<std::vector<std::complex<double>>> twiddle_cache(int n);

}  // namespace tonvik::cpu_engine
