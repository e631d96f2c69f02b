#pragma once
// Small dense helpers of block-wise IIR evaluation: the right pseudo-inverse
// of a short-fat matrix through the Cholesky factor of its Gram matrix, and a
// filter's coefficients packed with powers of its companion matrix.
// Matrices are row-major; A(z) = 1 + a[0] z^-1 + ... + a[na-1] z^-na.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonvik {

namespace detail {

inline double conj_of(double v) { return v; }
inline std::complex<double> conj_of(std::complex<double> v) { return std::conj(v); }
inline double abs2(double v) { return v * v; }
inline double abs2(std::complex<double> v) { return std::norm(v); }
inline double real_of(double v) { return v; }
inline double real_of(std::complex<double> v) { return v.real(); }

// sum over k of u[k] conj(w[k]), eight columns at a time.
template <class T>
T dot_conj(const T* u, const T* w, int n) {
    T acc[8] = {};
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; ++l) acc[l] += u[k + l] * conj_of(w[k + l]);
    T s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; k < n; ++k) s += u[k] * conj_of(w[k]);
    return s;
}

// c = p q for m x m matrices, fused chains over the inner index ascending.
inline void matmul_square(const std::vector<double>& p, const std::vector<double>& q, int m, std::vector<double>& c) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            double s = 0.0;
            for (int k = 0; k < m; ++k) s = std::fma(p[size_t(i) * m + k], q[size_t(k) * m + j], s);
            c[size_t(i) * m + j] = s;
        }
}

// Scales q by 2^-e when its largest finite entry passes 2^500, adding e to
// exp: the powers of an unstable filter then overflow only when written out,
// each to the infinity of its sign, where squaring them would meet inf x 0
// and inf - inf.
inline void keep_in_range(std::vector<double>& q, int64_t& exp) {
    double big = 0.0;
    for (double v : q)
        if (std::isfinite(v)) big = std::max(big, std::fabs(v));
    if (!(big > 0x1p500)) return;
    const int e = std::ilogb(big);
    for (double& v : q) v = std::ldexp(v, -e);
    exp += e;
}

// The exponent of a square or product of scaled powers, held where ldexp
// still saturates.
inline int64_t joined(int64_t e1, int64_t e2) {
    return std::max<int64_t>(-(1 << 20), std::min<int64_t>(1 << 20, e1 + e2));
}

// 2^exp v, exp clamped where every non-zero v already overflows or
// underflows.
inline double scaled(double v, int64_t exp) {
    return std::ldexp(v, static_cast<int>(std::max<int64_t>(-4000, std::min<int64_t>(4000, exp))));
}

}  // namespace detail

// Factors the Hermitian m x m matrix g in place as L L^H: L goes to the lower
// triangle and the diagonal (real, positive); the upper triangle is left as
// it was. False when a pivot is not positive (NaN included): g is then not
// numerically positive definite.
template <class T>
bool cholesky_llh(std::vector<T>& g, int m) {
    for (int i = 0; i < m; ++i) {
        T* li = g.data() + size_t(i) * m;
        double e = detail::real_of(li[i]);
        for (int j = 0; j < i; ++j) e -= detail::abs2(li[j]);
        if (!(e > 0.0)) return false;
        const double piv = std::sqrt(e);
        li[i] = T(piv);
        const double inv = 1.0 / piv;
        for (int k = i + 1; k < m; ++k) {
            T* lk = g.data() + size_t(k) * m;
            T s = lk[i];
            for (int l = 0; l < i; ++l) s -= lk[l] * detail::conj_of(li[l]);
            lk[i] = s * inv;
        }
    }
    return true;
}

// Solves L L^H w = z in place, L from cholesky_llh.
template <class T>
void cholesky_solve(const std::vector<T>& g, int m, T* z) {
    const auto at = [&](int r, int c) { return g[size_t(r) * m + c]; };
    for (int i = 0; i < m; ++i) {
        T s = z[i];
        for (int j = 0; j < i; ++j) s -= at(i, j) * z[j];
        z[i] = s / detail::real_of(at(i, i));
    }
    for (int i = m - 1; i >= 0; --i) {
        T s = z[i];
        for (int k = i + 1; k < m; ++k) s -= detail::conj_of(at(k, i)) * z[k];
        z[i] = s / detail::real_of(at(i, i));
    }
}

// X (n x m) = B^H (B B^H)^-1 for B of m x n, m <= n, so that B X = I.
// False when B B^H is not numerically positive definite (B short of full row
// rank); X is then unspecified.
template <class T>
bool pinv_fat(const T* B, int m, int n, T* X) {
    std::vector<T> g(static_cast<size_t>(m) * m);
    for (int r = 0; r < m; ++r)
        for (int i = 0; i <= r; ++i) {
            const T s = detail::dot_conj(B + size_t(r) * n, B + size_t(i) * n, n);
            g[size_t(r) * m + i] = s;
            g[size_t(i) * m + r] = detail::conj_of(s);
        }
    if (!cholesky_llh(g, m)) return false;
    std::vector<T> z(static_cast<size_t>(m));
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < m; ++r) z[r] = B[size_t(r) * n + c];
        cholesky_solve(g, m, z.data());
        for (int r = 0; r < m; ++r) X[size_t(c) * m + r] = detail::conj_of(z[r]);
    }
    return true;
}

// b, then a, then `levels` blocks of na x na: M^seq, M^(2 seq), M^(4 seq), ...
// of the companion matrix M of a (first row -a, ones below the diagonal).
// No blocks when na is 0 or levels <= 0; identity blocks when seq <= 0. A
// table past the address space is refused with overflow_error.
inline std::vector<double> companion_pack(const double* b, int nb, const double* a, int na, int seq, int levels) {
    const int64_t blocks = na > 0 && levels > 0 ? levels : 0;
    const int64_t nb64 = nb > 0 ? nb : 0, na64 = na > 0 ? na : 0;
    const int64_t limit = static_cast<int64_t>(std::numeric_limits<ptrdiff_t>::max() / sizeof(double));
    // na^2 < 2^62; the rest is checked before it is multiplied.
    const int64_t per_block = na64 * na64;
    if (blocks > 0 && per_block > (limit - nb64 - na64) / blocks)
        throw std::overflow_error("companion_pack: table of " + std::to_string(levels) + " blocks of " +
                                  std::to_string(na) + " x " + std::to_string(na) + " overflows");
    std::vector<double> out;
    out.reserve(static_cast<size_t>(nb64 + na64 + blocks * per_block));
    out.insert(out.end(), b, b + nb64);
    out.insert(out.end(), a, a + na64);
    if (blocks == 0) return out;

    const size_t mm = size_t(per_block);
    std::vector<double> base(mm, 0.0), p(mm, 0.0), tmp(mm);
    for (int j = 0; j < na; ++j) base[j] = -a[j];
    for (int k = 1; k < na; ++k) base[size_t(k) * na + k - 1] = 1.0;
    for (int k = 0; k < na; ++k) p[size_t(k) * na + k] = 1.0;
    // P = 2^pe p = M^seq by squaring over the bits of seq, least significant
    // first; base is 2^be base.
    int64_t pe = 0, be = 0;
    for (unsigned e = seq > 0 ? unsigned(seq) : 0u; e != 0; e >>= 1) {
        if (e & 1u) {
            detail::matmul_square(p, base, na, tmp);
            p.swap(tmp);
            pe = detail::joined(pe, be);
            detail::keep_in_range(p, pe);
        }
        if (e >> 1) {
            detail::matmul_square(base, base, na, tmp);
            base.swap(tmp);
            be = detail::joined(be, be);
            detail::keep_in_range(base, be);
        }
    }
    for (int64_t l = 0; l < blocks; ++l) {
        for (double v : p) out.push_back(detail::scaled(v, pe));
        if (l + 1 < blocks) {
            detail::matmul_square(p, p, na, tmp);
            p.swap(tmp);
            pe = detail::joined(pe, pe);
            detail::keep_in_range(p, pe);
        }
    }
    return out;
}

}  // namespace tonvik
