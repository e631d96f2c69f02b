#pragma once
// Convolution of batches of rows: directly over a window of the linear
// convolution, or circularly through transforms of a caller-chosen length nf,
// real (half spectra streamed through the per-thread workspace) or complex
// (whole-batch engine calls). A kernel holds one row, broadcast to every
// signal row, or one row per signal row. No Python here: _graph_ffi calls
// these kernels on XLA's buffers, so every kernel checks the limits that keep
// it inside them (std::invalid_argument).
#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/plan_cache.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/rfft_stream.h"
#include "cpu/rfft_workspace.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {

namespace detail {

template <class E>
struct real_of {
    using type = E;
};
template <class T>
struct real_of<std::complex<T>> {
    using type = T;
};

}  // namespace detail

template <class E>
using real_t = typename detail::real_of<E>::type;

// The limits of a transform row of nf values that a row of len_x samples
// enters at `offset`, a kernel row of len_k samples at 0, and that a window of
// outlen samples starting at `start` is read from. op names the caller in the
// texts; x and k name the two operands and window the window's bounds. A
// negative outlen writes nothing and is left to the callers.
inline void check_transform_rows(const char* op, long long nf, long long offset, long long len_x, long long len_k,
                                 long long start, long long outlen, const char* x, const char* k,
                                 const char* window) {
    const std::string at = std::string(op) + ": ";
    if (nf < 1 || nf > std::numeric_limits<int>::max())
        throw std::invalid_argument(at + "nf must be in [1, 2147483647], got " + std::to_string(nf));
    if (offset < 0 || len_x < 0 || len_x > nf - offset)
        throw std::invalid_argument(at + x + " rows of " + std::to_string(len_x) + " samples at offset " +
                                    std::to_string(offset) + " do not fit nf = " + std::to_string(nf));
    if (len_k < 0 || len_k > nf)
        throw std::invalid_argument(at + k + " rows of " + std::to_string(len_k) + " samples do not fit nf = " +
                                    std::to_string(nf));
    if (start < 0 || start > nf || (outlen > 0 && outlen > nf - start))
        throw std::invalid_argument(at + "the window " + window + " = [" + std::to_string(start) + ", " +
                                    std::to_string(start) + " + " + std::to_string(outlen) +
                                    ") is outside [0, nf = " + std::to_string(nf) + ")");
}

// Row r of a is convolved with row r of b, or with row 0 of a one-row b: any
// other count would take some row's kernel from another row.
inline void check_conv_kernel_rows(long long rows_a, long long rows_b) {
    if (rows_b != 1 && rows_b != rows_a) throw std::invalid_argument("conv: b rows must be 1 or match a");
}

// Elements of `rows` transform rows of `width` values: overflow_error when
// the count leaves 64 bits, rather than a short buffer.
inline size_t row_block(long long rows, long long width) {
    return static_cast<size_t>(checked_count({rows, width}));
}

// Sample n = start + k of the window must be a 64-bit number.
inline void check_direct_window(long long start, long long outlen) {
    if (outlen > 0 && start > std::numeric_limits<long long>::max() - outlen)
        throw std::invalid_argument("conv_direct: start + outlen = " + std::to_string(start) + " + " +
                                    std::to_string(outlen) + " exceeds the 64-bit range");
}

namespace detail {

// Output samples n = n0 .. n1 - 1 of one row against the reversed kernel row
// hr. Every sample is the fused chain sum over q ascending of hr[q] x[n - lh
// + 1 + q], started from zero; the full-kernel samples run V at a time with
// the same chain per lane, so a sample has the same bits whichever task
// computes it.
template <class T>
void fir_row_span(const T* x, long long lx, const T* hr, long long lh, long long n0, long long n1, T* out) {
    using V = simd::Vec<T, 64 / sizeof(T)>;
    constexpr long long L = V::lanes;
    const auto edge = [&](long long n) {
        if (n < 0) return T(0);  // before the first sample; also keeps n - lx + 1 in range
        const long long j_lo = std::max(0LL, n - lx + 1), j_hi = std::min(n, lh - 1);
        T s = T(0);
        for (long long j = j_hi; j >= j_lo; --j) s = std::fma(hr[lh - 1 - j], x[n - j], s);
        return s;
    };
    // Samples [lh - 1, lx - 1] use every tap.
    const long long f0 = std::clamp(lh - 1, n0, n1), f1 = std::clamp(lx, f0, n1);
    long long n = n0;
    for (; n < f0; ++n) *out++ = edge(n);
    for (; f1 - n >= 4 * L; n += 4 * L, out += 4 * L) {
        V a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
        const T* p = x + n - lh + 1;
        for (long long q = 0; q < lh; ++q, ++p) {
            const V c = V::broadcast(hr[q]);
            a0 = fma(c, V::load(p), a0);
            a1 = fma(c, V::load(p + L), a1);
            a2 = fma(c, V::load(p + 2 * L), a2);
            a3 = fma(c, V::load(p + 3 * L), a3);
        }
        a0.store(out);
        a1.store(out + L);
        a2.store(out + 2 * L);
        a3.store(out + 3 * L);
    }
    for (; f1 - n >= L; n += L, out += L) {
        V a = V::zero();
        const T* p = x + n - lh + 1;
        for (long long q = 0; q < lh; ++q) a = fma(V::broadcast(hr[q]), V::load(p + q), a);
        a.store(out);
    }
    for (; n < n1; ++n) *out++ = edge(n);
}

// The complex product of two rows of bins, spectrum by spectrum.
template <class T>
void multiply_bins(std::complex<T>* s, const std::complex<T>* k, long long bins) {
    using V = cpu_engine::cvec<T>;
    constexpr long long S = V::slots;
    T* sp = reinterpret_cast<T*>(s);
    const T* kp = reinterpret_cast<const T*>(k);
    long long b = 0;
    for (; b + S <= bins; b += S) simd::cmul(V::load(sp + 2 * b), V::load(kp + 2 * b)).store(sp + 2 * b);
    for (; b < bins; ++b) {
        const T re = s[b].real(), im = s[b].imag(), kr = k[b].real(), ki = k[b].imag();
        s[b] = {re * kr - im * ki, re * ki + im * kr};
    }
}

}  // namespace detail

// out (rows_x x outlen) = samples [start, start + outlen) of the linear
// convolution of x row r with h row r, or with h row 0 when rows_h is 1 (h
// holds one row or at least rows_x rows). start may be negative; samples
// outside the convolution are 0.
template <class T>
void fir_convolve_rows(const T* x, const T* h, long long rows_x, long long rows_h, long long len_x, long long len_h,
                       long long start, long long outlen, T* out) {
    if (len_x < 0 || len_h < 0) throw std::invalid_argument("conv_direct: row lengths must be non-negative");
    check_direct_window(start, outlen);
    if (rows_x < 1 || outlen < 1) return;
    if (rows_h != 1 && rows_h < rows_x)
        throw std::invalid_argument("conv_direct: " + std::to_string(rows_h) + " kernel rows for " +
                                    std::to_string(rows_x) + " signal rows");
    // Reversed, every output sample is a forward dot product of two
    // contiguous ranges; small kernels need no allocation.
    const long long used = rows_h == 1 ? 1 : rows_x;
    const long long taps = used * len_h;
    T local[64];
    std::vector<T> heap;
    T* hr = local;
    if (taps > 64) {
        heap.resize(static_cast<size_t>(taps));
        hr = heap.data();
    }
    for (long long r = 0; r < used; ++r)
        for (long long q = 0; q < len_h; ++q) hr[r * len_h + q] = h[r * len_h + len_h - 1 - q];

    const long long grain = std::max(1LL, 32768 / std::max(1LL, len_h));
    parallel_for(rows_x * outlen, grain, [&](int64_t lo, int64_t hi) {
        while (lo < hi) {
            const long long r = lo / outlen, k0 = lo % outlen;
            const long long k1 = std::min(outlen, k0 + (hi - lo));
            const T* hrow = hr + (rows_h == 1 ? 0 : r) * len_h;
            detail::fir_row_span(x + r * len_x, len_x, hrow, len_h, start + k0, start + k1, out + r * outlen + k0);
            lo += k1 - k0;
        }
    });
}

// Copies `len` values of each of `rows` rows to dst + r nf; dst holds zeros.
template <class E>
void conv_pad_rows(const E* src, long long rows, long long len, long long nf, E* dst) {
    if (len < 1) return;
    parallel_for(rows, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) std::memcpy(dst + r * nf, src + r * len, sizeof(E) * len);
    });
}

// Half spectra (rows x (nf/2 + 1)) of the kernel rows zero-padded to nf.
template <class T>
std::vector<std::complex<T>> conv_kernel_spectrum(const T* k, long long rows, long long len, long long nf) {
    check_transform_rows("conv", nf, 0, 0, len, 0, 0, "a", "b", "[start, start + outlen)");
    std::vector<T> padded(row_block(rows, nf), T(0));
    conv_pad_rows(k, rows, len, nf, padded.data());
    std::vector<std::complex<T>> spec(row_block(rows, nf / 2 + 1));
    if (rows > 0) cpu_engine::rfft<T>(padded.data(), spec.data(), rows, static_cast<int>(nf));
    return spec;
}

// Full spectra (rows x nf) of the complex kernel rows zero-padded to nf.
template <class T>
std::vector<std::complex<T>> conv_cplx_kernel_spectrum(const std::complex<T>* k, long long rows, long long len,
                                                       long long nf) {
    check_transform_rows("conv", nf, 0, 0, len, 0, 0, "a", "b", "[start, start + outlen)");
    std::vector<std::complex<T>> padded(row_block(rows, nf));
    conv_pad_rows(k, rows, len, nf, padded.data());
    std::vector<std::complex<T>> spec(row_block(rows, nf));
    if (rows > 0) cpu_engine::fft<T>(padded.data(), spec.data(), rows, static_cast<int>(nf), false);
    return spec;
}

// out (rows x outlen) = window [start, start + outlen) of the circular
// convolution of x row r, placed at x_offset in nf zeros, with the kernel
// whose half spectrum is row r of spec (spec_rows == rows) or row 0.
template <class T>
void conv_rows_streamed(const T* x, long long rows, long long len, long long x_offset, const std::complex<T>* spec,
                        long long spec_rows, long long nf, long long start, long long outlen, T* out) {
    check_transform_rows("conv", nf, x_offset, len, 0, start, outlen, "a", "b", "[start, start + outlen)");
    if (rows < 1) return;
    if (spec_rows < 1) throw std::invalid_argument("conv: no kernel spectrum for " + std::to_string(rows) + " rows");
    const int n = static_cast<int>(nf);
    const long long bins = n / 2 + 1;
    const long long g = std::max(1, rfft_group_size<T>(n));
    const long long grain = group_grain(rows, n, g);
    // Tasks start on multiples of the group size, so the engine sees the same
    // groups of rows, and gives the same bits, at every thread count.
    const long long blocks = (rows + g - 1) / g;
    parallel_for(blocks, grain, [&](int64_t block_lo, int64_t block_hi) {
        RfftWorkspace<T>& ws = thread_rfft<T>(n);
        ws.spectrum.resize(static_cast<size_t>(bins * g));
        ws.time_out.resize(static_cast<size_t>(nf * g));
        std::complex<T>* s = ws.spectrum.data();
        T* t = ws.time_out.data();
        const long long hi = std::min(block_hi * g, rows);
        for (long long first = block_lo * g; first < hi; first += g) {
            const int m = static_cast<int>(std::min(g, hi - first));
            for (int j = 0; j < m; ++j) {
                T* f = ws.input.data() + j * nf;
                std::fill(f, f + x_offset, T(0));
                std::memcpy(f + x_offset, x + (first + j) * len, sizeof(T) * len);
                std::fill(f + x_offset + len, f + nf, T(0));
            }
            ws.forward_group(s, bins, m);
            for (int j = 0; j < m; ++j)
                detail::multiply_bins(s + j * bins, spec + (spec_rows == rows ? first + j : 0) * bins, bins);
            // The engine's inverse carries the 1/nf and reads no imaginary
            // part of the self-conjugate bins: the product goes to it as is.
            if (outlen == nf) {
                cpu_engine::irfft<T>(s, out + first * nf, m, n);
                continue;
            }
            cpu_engine::irfft<T>(s, t, m, n);
            for (int j = 0; j < m; ++j)
                std::memcpy(out + (first + j) * outlen, t + j * nf + start, sizeof(T) * outlen);
        }
    });
}

// out (rows x outlen) = window [start, start + outlen) of the circular
// convolution of complex x row r (at offset 0) with the kernel whose spectrum
// is row r of kspec (spec_rows == rows) or row 0.
template <class T>
void conv_cplx_forward_prepared(const std::complex<T>* x, const std::complex<T>* kspec, long long rows,
                                long long spec_rows, long long len, long long nf, long long start, long long outlen,
                                std::complex<T>* out) {
    using C = std::complex<T>;
    check_transform_rows("conv", nf, 0, len, 0, start, outlen, "a", "b", "[start, start + outlen)");
    if (rows < 1) return;
    if (spec_rows < 1) throw std::invalid_argument("conv: no kernel spectrum for " + std::to_string(rows) + " rows");
    const int n = static_cast<int>(nf);
    std::vector<C> work(row_block(rows, nf));
    conv_pad_rows(x, rows, len, nf, work.data());
    std::vector<C> spec(row_block(rows, nf));
    cpu_engine::fft<T>(work.data(), spec.data(), rows, n, false);
    parallel_for(rows, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r)
            detail::multiply_bins(spec.data() + r * nf, kspec + (spec_rows == rows ? r : 0) * nf, nf);
    });
    cpu_engine::fft<T>(spec.data(), work.data(), rows, n, true);
    if (outlen < 1) return;
    parallel_for(rows, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r)
            std::memcpy(out + r * outlen, work.data() + r * nf + start, sizeof(C) * outlen);
    });
}

// ---- kernel spectra cached by value

// The transform of a one-row kernel zero-padded to nf: nf/2 + 1 bins for a
// real kernel, nf for a complex one.
template <class T>
struct ConvSpectrumPlan {
    std::vector<std::complex<T>> spectrum;
};

// One cache per kernel element type E (float, double and their complex
// forms), 16 spectra each.
template <class E>
PlanCache<std::string, ConvSpectrumPlan<real_t<E>>>& conv_spectrum_cache() {
    static auto* cache = new PlanCache<std::string, ConvSpectrumPlan<real_t<E>>>(16);
    return *cache;
}

// len and nf as two signed 64-bit integers, then the kernel's bytes: kernels
// differing in any bit, in length or in nf get different keys.
template <class E>
std::string conv_spectrum_key(const E* k, long long len, long long nf) {
    std::string key(16 + sizeof(E) * static_cast<size_t>(len), '\0');
    const int64_t head[2] = {len, nf};
    std::memcpy(key.data(), head, sizeof(head));
    if (len > 0) std::memcpy(key.data() + 16, k, sizeof(E) * len);
    return key;
}

// The spectrum of a one-row kernel, from the cache of its element type.
template <class E>
std::shared_ptr<const ConvSpectrumPlan<real_t<E>>> cached_kernel_spectrum(const E* k, long long len, long long nf) {
    // Checked before the key is built: len sizes it.
    check_transform_rows("conv", nf, 0, 0, len, 0, 0, "a", "b", "[start, start + outlen)");
    return conv_spectrum_cache<E>().get_or_create(conv_spectrum_key(k, len, nf), [&] {
        if constexpr (std::is_same_v<E, real_t<E>>) return ConvSpectrumPlan<E>{conv_kernel_spectrum(k, 1, len, nf)};
        else return ConvSpectrumPlan<real_t<E>>{conv_cplx_kernel_spectrum(k, 1, len, nf)};
    });
}

// The FFT convolution behind the Python entries, real (E = T) or complex:
// window [start, start + outlen) of the circular convolution of length nf of
// a row r with b row r, or with b's one row, whose spectrum is cached.
template <class E>
void conv_fft_rows(const E* a, const E* b, long long rows_a, long long rows_b, long long len_a, long long len_b,
                   long long nf, long long start, long long outlen, E* out) {
    constexpr bool real = std::is_same_v<E, real_t<E>>;
    const auto run = [&](const std::complex<real_t<E>>* spec, long long spec_rows) {
        if constexpr (real) conv_rows_streamed(a, rows_a, len_a, 0, spec, spec_rows, nf, start, outlen, out);
        else conv_cplx_forward_prepared(a, spec, rows_a, spec_rows, len_a, nf, start, outlen, out);
    };
    if (rows_b == 1) {
        const auto plan = cached_kernel_spectrum(b, len_b, nf);
        run(plan->spectrum.data(), 1);
        return;
    }
    if (rows_b != rows_a) throw std::invalid_argument("conv: b rows must be 1 or match a");
    std::vector<std::complex<real_t<E>>> spec;
    if constexpr (real) spec = conv_kernel_spectrum(b, rows_b, len_b, nf);
    else spec = conv_cplx_kernel_spectrum(b, rows_b, len_b, nf);
    run(spec.data(), rows_a);
}

}  // namespace tonvik::cpu
