#pragma once
// The gradient of the FFT convolutions with respect to one operand: each
// upstream gradient row gy, placed at `off` in nf zeros, circularly convolved
// with the other operand's row reversed (and conjugated for complex rows),
// read over the window [sl_start, sl_start + sl_len); with sum_rows the rows
// are added into one, the gradient of a kernel broadcast to every row. No
// Python here: _graph_ffi calls these kernels directly.
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threadpool.h"
#include "cpu/conv.h"
#include "cpu_engine/drivers.h"

namespace tonvik::cpu {

// The limits that keep both kernels inside their buffers: nf, the gy rows at
// off, the w rows and the window within a transform row, and a w row for
// every gy row (one row, or one per gy row).
inline void check_conv_adjoint_call(long long rows_gy, long long rows_w, long long len_gy, long long len_w,
                                    long long nf, long long off, long long sl_start, long long sl_len) {
    check_transform_rows("conv_adjoint", nf, off, len_gy, len_w, sl_start, sl_len, "gy", "w",
                         "[sl_start, sl_start + sl_len)");
    if (rows_gy < 0 || (rows_w != 1 && rows_w != rows_gy))
        throw std::invalid_argument("conv_adjoint: w must have one row or as many rows as gy (" +
                                    std::to_string(rows_gy) + "), got " + std::to_string(rows_w));
}

namespace detail {

// out[i] = sum over r of rows[r nf + sl_start + i], each sample summed in row
// order by one task; no rows give zeros.
template <class E>
void sum_window(const E* rows, long long n_rows, long long nf, long long sl_start, long long sl_len, E* out) {
    parallel_for(sl_len, 4096, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            E s = E(0);
            for (long long r = 0; r < n_rows; ++r) s += rows[r * nf + sl_start + i];
            out[i] = s;
        }
    });
}

}  // namespace detail

template <class T>
void conv_adjoint(const T* gy, const T* w, long long rows_gy, long long rows_w, long long len_gy, long long len_w,
                  long long nf, long long off, long long sl_start, long long sl_len, bool sum_rows, T* out) {
    using C = std::complex<T>;
    check_conv_adjoint_call(rows_gy, rows_w, len_gy, len_w, nf, off, sl_start, sl_len);
    const int n = static_cast<int>(nf);
    const long long bins = nf / 2 + 1;
    if (sl_len < 1) return;
    if (rows_gy < 1) {
        if (sum_rows) std::fill(out, out + sl_len, T(0));
        return;
    }
    // The operand reversed in time, so that its spectrum is multiplied plainly.
    std::vector<T> reversed(row_block(rows_w, nf), T(0));
    parallel_for(rows_w, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r)
            for (long long q = 0; q < len_w; ++q) reversed[r * nf + q] = w[r * len_w + len_w - 1 - q];
    });
    std::vector<C> V(row_block(rows_w, bins));
    cpu_engine::rfft<T>(reversed.data(), V.data(), rows_w, n);
    const long long spec_rows = rows_w == rows_gy ? rows_gy : 1;
    if (!sum_rows) {
        conv_rows_streamed(gy, rows_gy, len_gy, off, V.data(), spec_rows, nf, sl_start, sl_len, out);
        return;
    }
    std::vector<T> rows(row_block(rows_gy, nf), T(0));
    conv_pad_rows(gy, rows_gy, len_gy, nf, rows.data() + off);
    std::vector<C> G(row_block(rows_gy, bins));
    cpu_engine::rfft<T>(rows.data(), G.data(), rows_gy, n);
    parallel_for(rows_gy, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r)
            detail::multiply_bins(G.data() + r * bins, V.data() + (spec_rows == rows_gy ? r : 0) * bins, bins);
    });
    cpu_engine::irfft<T>(G.data(), rows.data(), rows_gy, n);
    detail::sum_window(rows.data(), rows_gy, nf, sl_start, sl_len, out);
}

template <class T>
void conv_cplx_adjoint(const std::complex<T>* gy, const std::complex<T>* w, long long rows_gy, long long rows_w,
                       long long len_gy, long long len_w, long long nf, long long off, long long sl_start,
                       long long sl_len, bool sum_rows, std::complex<T>* out) {
    using C = std::complex<T>;
    check_conv_adjoint_call(rows_gy, rows_w, len_gy, len_w, nf, off, sl_start, sl_len);
    const int n = static_cast<int>(nf);
    if (sl_len < 1) return;
    if (rows_gy < 1) {
        if (sum_rows) std::fill(out, out + sl_len, C(0));
        return;
    }
    std::vector<C> g(row_block(rows_gy, nf));
    std::vector<C> v(row_block(rows_w, nf));
    conv_pad_rows(gy, rows_gy, len_gy, nf, g.data() + off);
    parallel_for(rows_w, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r)
            for (long long q = 0; q < len_w; ++q) v[r * nf + q] = std::conj(w[r * len_w + len_w - 1 - q]);
    });
    std::vector<C> G(row_block(rows_gy, nf));
    std::vector<C> V(row_block(rows_w, nf));
    cpu_engine::fft<T>(g.data(), G.data(), rows_gy, n, false);
    cpu_engine::fft<T>(v.data(), V.data(), rows_w, n, false);
    parallel_for(rows_gy, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r)
            detail::multiply_bins(G.data() + r * nf, V.data() + (rows_w == rows_gy ? r : 0) * nf, nf);
    });
    cpu_engine::fft<T>(G.data(), g.data(), rows_gy, n, true);
    if (sum_rows) {
        detail::sum_window(g.data(), rows_gy, nf, sl_start, sl_len, out);
        return;
    }
    parallel_for(rows_gy, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r)
            std::memcpy(out + r * sl_len, g.data() + r * nf + sl_start, sizeof(C) * sl_len);
    });
}

}  // namespace tonvik::cpu
