#pragma once
// Long rows in four steps, so that one row spreads over the worker pool: a
// complex row of n = n1 n2 points, read as n1 x n2 (row j1 holds x[j1 n2 + j2]),
// takes n2 transforms of length n1 down its columns, a twiddle
// exp(-+2 pi i j2 k1 / n) per point, n1 transforms of length n2 along the
// rows, and lands at X[k1 + n1 k2]. Short columns are transformed on the
// tile path, one column per lane; longer ones are gathered into rows for the
// row sequencer, and the results are scattered in blocks of adjacent columns,
// so every access to the long row runs along whole cache lines. The split
// depends on n, the row count and the element type alone, never on the
// worker count, so neither does any result.
#include <cstddef>
#include <vector>

#include "core/host_pool.h"
#include "cpu_engine/table_cache.h"

namespace tonvik::cpu_engine {

// Work memory of the long rows: complex values of T from the host pool,
// 64-byte aligned, returned to it at scope exit.
template <class T>
struct HostComplex {
    T* data;
    explicit HostComplex(size_t count) : data(static_cast<T*>(host_alloc(2 * count * sizeof(T)))) {}
    ~HostComplex() { host_release(data); }
    HostComplex(const HostComplex&) = delete;
    HostComplex& operator=(const HostComplex&) = delete;
};

// n1 when a batch of `rows` complex rows of length n runs in four steps, else
// 0. n / n1 is a row-path length.
int four_step_n1(int n, long long rows, bool is_double);

// The twiddles fft_four_step reads for (n, n1, direction), built once and
// cached: a caller that runs several transforms holds them between the calls.
template <class T>
TableRef<std::vector<T>> four_step_twiddles(int n, int n1, bool inverse);

// One complex row of n points: out = scale * DFT(x) (inverse: exponent +).
// out may equal x. n1 = four_step_n1(n, ...) (nonzero). Runs its two steps
// as jobs on the worker pool; inside a pool job they run inline.
template <class T>
void fft_four_step(const T* x, T* out, int n, int n1, bool inverse, T scale);

extern template void fft_four_step<float>(const float*, float*, int, int, bool, float);
extern template void fft_four_step<double>(const double*, double*, int, int, bool, double);

// The two outer steps of a row of n = k p points split as k rows of p (a
// transform of length p done by the caller on each row in between), all of it
// in out, so that the split costs no buffer of the row's size:
// split_strided_rows sets out[j1 p + j2] = x[j2 k + j1] (x and out distinct);
// twiddled_column_ffts then takes, per column j2 of the k rows holding the
// row transforms Y, out[k1 p + j2] = scale * sum_j1 Y[j1 p + j2]
// exp(-+2 pi i j1 (j2 + p k1) / n), in place: the DFT of the row in order.
// k is a tile length (at most 128, 13-smooth). Both run over the pool.
template <class T>
void split_strided_rows(const T* x, T* out, int n, int k);
template <class T>
void twiddled_column_ffts(T* out, int n, int k, bool inverse, T scale);

extern template void split_strided_rows<float>(const float*, float*, int, int);
extern template void split_strided_rows<double>(const double*, double*, int, int);
extern template void twiddled_column_ffts<float>(float*, int, int, bool, float);
extern template void twiddled_column_ffts<double>(double*, int, int, bool, double);

}  // namespace tonvik::cpu_engine
