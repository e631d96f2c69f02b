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
};

template <class T>
TableRef<RowPlan<T>> row_plan(int n, bool inverse);

// exp(-2 pi i k / n) for k = 0 .. n-1, forward and double for every caller.
TableRef<std::vector<std::complex<double>>> twiddle_cache(int n);

}  // namespace tonvik::cpu_engine
