#pragma once
// Slow, plainly correct transforms in long double: the oracle of the engine's tests.
#include <cmath>
#include <complex>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/threadpool.h"

namespace tonvik::testing {

using cld = std::complex<long double>;

// The worker count for one scope; the automatic setting afterwards.
struct Threads {
    explicit Threads(int n) { tonvik::set_num_threads(n); }
    ~Threads() { tonvik::set_num_threads(0); }
};

// No prime factor above 13: the lengths of the row path.
inline bool smooth13(int n) {
    if (n < 1) return false;
    for (int p : {2, 3, 5, 7, 11, 13})
        while (n % p == 0) n /= p;
    return n == 1;
}

inline cld unit_root(long double sign, int64_t num, int64_t den) {
    // Reduce first: exact for the large products of long rows.
    const long double a = sign * 2.0L * 3.14159265358979323846264338327950288L *
                          static_cast<long double>(num % den) / static_cast<long double>(den);
    return {std::cos(a), std::sin(a)};
}

// out[k] = scale * sum_j x[j] exp(-+2 pi i jk/n), x interleaved (re, im).
template <class T>
std::vector<cld> naive_dft(const T* x, int64_t n, bool inverse, long double scale = 1.0L) {
    const long double sign = inverse ? 1.0L : -1.0L;
    std::vector<cld> out(n);
    for (int64_t k = 0; k < n; ++k) {
        cld acc = 0;
        for (int64_t j = 0; j < n; ++j) acc += cld(x[2 * j], x[2 * j + 1]) * unit_root(sign, j * k, n);
        out[k] = acc * scale;
    }
    return out;
}

// One Stockham step with decimation in time, radix r and span m: source point
// (q, g, k) at src[q*(n/r) + g*m + k] is multiplied by exp(-+2 pi i qk/(rm)),
// the r-point DFT taken over q, and point (q', g, k) stored at
// dst[g*r*m + q'*m + k], times sc. Columns [k0, k1) of every group only.
template <class T>
void reference_pass(const T* src, T* dst, int64_t n, int r, int64_t m, bool inverse, long double sc = 1.0L,
                    int64_t k0 = 0, int64_t k1 = -1) {
    if (k1 < 0) k1 = m;
    const long double sign = inverse ? 1.0L : -1.0L;
    const int64_t stride = n / r, groups = n / (r * m);
    std::vector<cld> x(r);
    for (int64_t g = 0; g < groups; ++g)
        for (int64_t k = k0; k < k1; ++k) {
            for (int q = 0; q < r; ++q) {
                const int64_t at = q * stride + g * m + k;
                x[q] = cld(src[2 * at], src[2 * at + 1]) * unit_root(sign, q * k, r * m);
            }
            for (int qo = 0; qo < r; ++qo) {
                cld y = 0;
                for (int q = 0; q < r; ++q) y += x[q] * unit_root(sign, int64_t{q} * qo, r);
                y *= sc;
                const int64_t at = g * r * m + qo * m + k;
                dst[2 * at] = static_cast<T>(y.real());
                dst[2 * at + 1] = static_cast<T>(y.imag());
            }
        }
}

namespace detail {

inline void fft_recursive(const cld* x, int64_t n, int64_t stride, cld* out, const std::vector<cld>& roots,
                          int64_t root_step) {
    if (n == 1) {
        out[0] = x[0];
        return;
    }
    int64_t p = 2;
    while (n % p != 0) ++p;
    const int64_t m = n / p;
    for (int64_t q = 0; q < p; ++q) fft_recursive(x + q * stride, m, stride * p, out + q * m, roots, root_step * p);
    std::vector<cld> combined(n);
    for (int64_t k = 0; k < m; ++k)
        for (int64_t s = 0; s < p; ++s) {
            cld acc = 0;
            for (int64_t q = 0; q < p; ++q) acc += out[q * m + k] * roots[((q * (k + m * s)) % n) * root_step];
            combined[k + m * s] = acc;
        }
    std::copy(combined.begin(), combined.end(), out);
}

}  // namespace detail

// The DFT of any length by recursive decimation in time over its prime
// factors, in long double: the oracle for rows too long for naive_dft.
template <class T>
std::vector<cld> reference_fft(const T* x, int64_t n, bool inverse, long double scale = 1.0L) {
    std::vector<cld> in(n), out(n), roots(n);
    for (int64_t j = 0; j < n; ++j) in[j] = cld(x[2 * j], x[2 * j + 1]);
    for (int64_t k = 0; k < n; ++k) roots[k] = unit_root(inverse ? 1.0L : -1.0L, k, n);
    detail::fft_recursive(in.data(), n, 1, out.data(), roots, 1);
    for (auto& v : out) v *= scale;
    return out;
}

// Bins 0 .. n/2 of a real row (values of any type), in long double.
template <class S>
std::vector<cld> real_reference(const S* x, int n) {
    std::vector<long double> packed(2 * static_cast<size_t>(n), 0.0L);
    for (int j = 0; j < n; ++j) packed[2 * j] = x[j];
    auto X = reference_fft(packed.data(), n, false);
    X.resize(n / 2 + 1);
    return X;
}

// Relative L2 error of an interleaved row against the reference.
template <class T>
double relative_error(const T* got, const std::vector<cld>& want) {
    long double num = 0, den = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        num += std::norm(cld(got[2 * k], got[2 * k + 1]) - want[k]);
        den += std::norm(want[k]);
    }
    return static_cast<double>(std::sqrt(num / (den > 0 ? den : 1.0L)));
}

template <class T>
std::vector<T> random_row(int64_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T> row(2 * n);
    for (auto& v : row) v = static_cast<T>(dist(gen));
    return row;
}

// count values uniform in [-1, 1), drawn in double and rounded to T.
template <class T>
std::vector<T> random_values(size_t count, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T> v(count);
    for (auto& x : v) x = static_cast<T>(dist(gen));
    return v;
}

}  // namespace tonvik::testing
