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

namespace detail {

// Powers of the companion matrix M of a (order na) stepped one sample at a
// time, column j being the recursion's state k samples after e_j with no
// input. Each step sums the feedback in two doubles (products split by fma,
// the additions' rounding kept), and each column is held as 2^e (h + l),
// rescaled exactly when it leaves [2^-500, 2^500]: a power is then its exact
// value rounded once, overflowing to the infinity of its sign and
// underflowing to 0 only when written out. Squaring instead multiplies each
// level's rounding by the power's size (a row sum of 1e103 where the exact
// power's is 3).
class CompanionSteps {
public:
    CompanionSteps(const double* a, int na) : a_(a), na_(na), h_(size_t(na) * na, 0.0), l_(h_.size(), 0.0), e_(na, 0) {
        for (int j = 0; j < na; ++j) h_[size_t(j) * na + j] = 1.0;
        // A state below top keeps every product with a below 2^500.
        double amax = 0.0;
        for (int k = 0; k < na; ++k)
            if (std::isfinite(a[k])) amax = std::max(amax, std::fabs(a[k]));
        top_ = amax > 1.0 ? 0x1p500 / amax : 0x1p500;
    }

    void step() {
        for (int j = 0; j < na_; ++j) step_column(h_.data() + size_t(j) * na_, l_.data() + size_t(j) * na_, e_[j]);
        ++k_;
    }
    int64_t steps() const { return k_; }

    // The current power, row-major, as doubles.
    void write(double* out) const {
        for (int j = 0; j < na_; ++j)
            for (int i = 0; i < na_; ++i) out[size_t(i) * na_ + j] = scaled(h_[size_t(j) * na_ + i], e_[j]);
    }

    // The current power as 2^exp q, one exponent for the whole matrix.
    void share_exponent(std::vector<double>& q, int64_t& exp) const {
        exp = *std::max_element(e_.begin(), e_.end());
        for (int j = 0; j < na_; ++j)
            for (int i = 0; i < na_; ++i) q[size_t(i) * na_ + j] = scaled(h_[size_t(j) * na_ + i], e_[j] - exp);
    }

private:
    // c, kept newest first: one step on, the new value summed from -a.
    void step_column(double* h, double* l, int64_t& e) const {
        double s = 0.0, err = 0.0;
        for (int k = na_ - 1; k >= 0; --k) {
            const double c = -a_[k];
            const double ph = c * h[k];
            const double t = s + ph, v = t - s;
            err += ((s - (t - v)) + (ph - v)) + std::fma(c, h[k], -ph) + c * l[k];
            s = t;
        }
        const double hi = s + err, lo = err - (hi - s);
        for (int k = na_ - 1; k > 0; --k) {
            h[k] = h[k - 1];
            l[k] = l[k - 1];
        }
        h[0] = hi;
        l[0] = std::isfinite(lo) ? lo : 0.0;
        double big = 0.0;
        for (int k = 0; k < na_; ++k)
            if (std::isfinite(h[k])) big = std::max(big, std::fabs(h[k]));
        if (big > top_ || (big > 0.0 && big < 0x1p-500)) {
            const int by = std::ilogb(big);
            for (int k = 0; k < na_; ++k) {
                h[k] = std::ldexp(h[k], -by);
                l[k] = std::ldexp(l[k], -by);
            }
            e = joined(e, by);
        }
    }

    const double* a_;
    int na_;
    double top_;
    std::vector<double> h_, l_;  // column j at j na, newest first
    std::vector<int64_t> e_;
    int64_t k_ = 0;
};

}  // namespace detail

// Steps times na^2 up to which companion_pack steps its powers (about 0.1 s);
// past it a block is the square of the one before it.
inline constexpr int64_t companion_step_budget = int64_t(1) << 24;

// b, then a, then `levels` blocks of na x na: M^seq, M^(2 seq), M^(4 seq), ...
// of the companion matrix M of a (first row -a, ones below the diagonal).
// No blocks when na is 0 or levels <= 0; identity blocks when seq <= 0. A
// table past the address space is refused with overflow_error. Powers within
// companion_step_budget are stepped from a (CompanionSteps); further ones,
// and M^seq itself past it, are squared.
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
    const int64_t max_steps = companion_step_budget / per_block;
    std::vector<double> p(mm, 0.0), tmp(mm);
    int64_t pe = 0;
    int64_t l = 0;
    if (seq <= 0) {
        for (int k = 0; k < na; ++k) p[size_t(k) * na + k] = 1.0;
    } else if (seq <= max_steps) {
        detail::CompanionSteps steps(a, na);
        for (int64_t target = seq; l < blocks && target <= max_steps; ++l, target *= 2) {
            while (steps.steps() < target) steps.step();
            out.resize(out.size() + mm);
            steps.write(out.data() + out.size() - mm);
        }
        if (l == blocks) return out;
        steps.share_exponent(p, pe);
        detail::matmul_square(p, p, na, tmp);
        p.swap(tmp);
        pe = detail::joined(pe, pe);
        detail::keep_in_range(p, pe);
    } else {
        std::vector<double> base(mm, 0.0);
        for (int j = 0; j < na; ++j) base[j] = -a[j];
        for (int k = 1; k < na; ++k) base[size_t(k) * na + k - 1] = 1.0;
        for (int k = 0; k < na; ++k) p[size_t(k) * na + k] = 1.0;
        // P = 2^pe p = M^seq by squaring over the bits of seq, least
        // significant first; base is 2^be base.
        int64_t be = 0;
        for (unsigned e = unsigned(seq); e != 0; e >>= 1) {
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
    }
    for (; l < blocks; ++l) {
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
