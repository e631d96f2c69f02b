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

#include "cpu/args.h"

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

// The exponent of a column rescaled, held where ldexp still saturates.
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
// underflowing to 0 only when written out. Squaring in doubles instead
// multiplies each level's rounding by the power's size (a row sum of 1e103
// where the exact power's is 3). A column whose new value or its low part
// is subnormal costs some 16 times a plain one (the processor's slow path
// for subnormal results): cost() counts it so.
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
    // Steps times na^2, each subnormal column's na products counted 16 times.
    double cost() const { return double(k_) * na_ * na_ + 15.0 * double(slow_) * na_; }

    // The current power, row-major, as doubles.
    void write(double* out) const {
        for (int j = 0; j < na_; ++j)
            for (int i = 0; i < na_; ++i) out[size_t(i) * na_ + j] = scaled(h_[size_t(j) * na_ + i], e_[j]);
    }

private:
    // c, kept newest first: one step on, the new value summed from -a.
    void step_column(double* h, double* l, int64_t& e) {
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
        if (std::fpclassify(hi) == FP_SUBNORMAL || std::fpclassify(lo) == FP_SUBNORMAL) ++slow_;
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
    int64_t k_ = 0, slow_ = 0;
};

// The bits x takes: magnitudes here are `words` 64-bit words, least
// significant first.
inline int bit_length(const uint64_t* x, int words) {
    for (int i = words - 1; i >= 0; --i)
        if (x[i]) return 64 * i + 64 - __builtin_clzll(x[i]);
    return 0;
}

// Bit k of x, 0 past its ends.
inline bool bit_at(const uint64_t* x, int words, int64_t k) {
    return k >= 0 && k < 64 * int64_t(words) && ((x[k / 64] >> (k % 64)) & 1u);
}

// Whether a bit of x below bit k is set.
inline bool any_below(const uint64_t* x, int words, int64_t k) {
    if (k <= 0) return false;
    const int64_t whole = std::min<int64_t>(k / 64, words);
    for (int64_t i = 0; i < whole; ++i)
        if (x[i]) return true;
    return whole < words && k % 64 != 0 && (x[whole] & ((uint64_t(1) << (k % 64)) - 1)) != 0;
}

// The 64 bits of x from bit k up, 0 past its ends.
inline uint64_t bits_from(const uint64_t* x, int words, int64_t k) {
    const auto word = [&](int64_t i) { return i >= 0 && i < words ? x[i] : uint64_t(0); };
    const int64_t w = k >= 0 ? k / 64 : -((-k + 63) / 64);
    const int b = int(k - 64 * w);
    return b == 0 ? word(w) : (word(w) >> b) | (word(w + 1) << (64 - b));
}

// dst (dst_words) = x 2^-shift rounded to nearest (shift < 0 shifts left);
// the caller leaves dst room for the carry of the rounding. True when bits
// were lost (the result is then within half a unit).
inline bool shifted(const uint64_t* x, int words, int64_t shift, uint64_t* dst, int dst_words) {
    for (int i = 0; i < dst_words; ++i) dst[i] = bits_from(x, words, shift + 64 * int64_t(i));
    if (shift > 0 && bit_at(x, words, shift - 1))
        for (int i = 0; i < dst_words; ++i)
            if (++dst[i] != 0) break;
    return any_below(x, words, shift);
}

// An upper bound m 2^e, m in [1/2, 1), 0 or infinite, each operation
// rounded up: the errors of a wide power span far more than a double's
// range (an exact entry beside one that has lost every bit).
struct Bound {
    double m = 0.0;
    int64_t e = 0;
};

// Past it a bound is infinite; below its negative, raised to it.
inline constexpr int64_t bound_exp_top = int64_t(1) << 52;
// Over two roundings of a double product or sum.
inline constexpr double round_up = 1.0 + 0x1p-50;

inline Bound bound_of(double m, int64_t e) {
    if (m == 0.0) return {};
    int k = 0;
    m = std::frexp(m, &k);
    e += k;
    if (!std::isfinite(m) || e > bound_exp_top) return {HUGE_VAL, 0};
    return {m, std::max(e, -bound_exp_top)};
}

inline Bound operator*(Bound a, Bound b) {
    if (a.m == 0.0 || b.m == 0.0) return {};
    return bound_of(a.m * b.m * round_up, a.e + b.e);
}

inline Bound operator+(Bound a, Bound b) {
    if (a.m == 0.0) return b;
    if (b.m == 0.0) return a;
    if (a.e < b.e) std::swap(a, b);
    // b 2^-1000 is over what b adds when it is further below.
    const int by = static_cast<int>(std::min<int64_t>(a.e - b.e, 1000));
    return bound_of((a.m + std::ldexp(b.m, -by)) * round_up, a.e);
}

// x, rounded up.
inline Bound magnitude_bound(const uint64_t* x, int words) {
    const int len = bit_length(x, words);
    if (len == 0) return {};
    const int64_t low = std::max(0, len - 64);  // the bits dropped below it weigh under 2^-63 of it
    return bound_of(static_cast<double>(bits_from(x, words, low)) * round_up, low);
}

// A power of M in wide integers: entry e is (-1)^neg[e] mag[e] 2^exp, mag
// of `words` words, one exponent for the whole matrix, so that the power's
// size stays out of the integers and it overflows or underflows only when
// written out. The exact entry is within err[e] 2^exp of it: the roundings
// of every product that led to it, carried through the later ones, so an
// entry no product rounded (a structural zero) is exact.
struct WidePower {
    int n = 0, words = 0;
    std::vector<uint64_t> mag;
    std::vector<uint8_t> neg;
    std::vector<Bound> err;
    int64_t exp = 0;
};

// Exponents past any power's reach: a power there is beyond double's range
// however its magnitudes end.
inline int64_t wide_exp(int64_t e) { return std::max<int64_t>(-(int64_t(1) << 50), std::min(int64_t(1) << 50, e)); }

// M of a in `words` words: each -a[j] rounded to the largest one's precision.
inline WidePower wide_companion(const double* a, int na, int words) {
    const size_t nn = size_t(na) * na;
    WidePower m{na, words, std::vector<uint64_t>(nn * words, 0), std::vector<uint8_t>(nn, 0), std::vector<Bound>(nn)};
    int top = 1;  // |entry| < 2^top
    for (int j = 0; j < na; ++j)
        if (a[j] != 0.0) top = std::max(top, std::ilogb(a[j]) + 1);
    m.exp = top - (64 * int64_t(words) - 1);
    const auto put = [&](size_t e, double v) {
        int ev = 0;
        const uint64_t man = static_cast<uint64_t>(std::ldexp(std::frexp(std::fabs(v), &ev), 53));
        if (shifted(&man, 1, m.exp - (ev - 53), m.mag.data() + e * words, words)) m.err[e] = bound_of(0.5, 0);
        m.neg[e] = v < 0.0;
    };
    for (int j = 0; j < na; ++j)
        if (a[j] != 0.0) put(size_t(j), -a[j]);
    for (int k = 1; k < na; ++k) put(size_t(k) * na + k - 1, 1.0);
    return m;
}

// p q, each entry summed exactly (positive and negative products apart),
// then every entry rounded once to the largest one's `words` words; its
// bound is what p's and q's bounds give through the sum, plus that rounding.
inline WidePower wide_product(const WidePower& p, const WidePower& q) {
    const int n = p.n, w = p.words, sum_words = 2 * w + 1;
    const size_t nn = size_t(n) * n;
    std::vector<uint64_t> sums(nn * sum_words);
    std::vector<uint8_t> neg(nn, 0);
    std::vector<Bound> size_p(nn), size_q(nn), errs(nn);
    for (size_t e = 0; e < nn; ++e) {
        size_p[e] = magnitude_bound(p.mag.data() + e * w, w);
        size_q[e] = magnitude_bound(q.mag.data() + e * w, w);
    }
    std::vector<uint64_t> acc[2] = {std::vector<uint64_t>(sum_words), std::vector<uint64_t>(sum_words)};
    int top = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            std::fill(acc[0].begin(), acc[0].end(), 0);
            std::fill(acc[1].begin(), acc[1].end(), 0);
            Bound err;
            for (int k = 0; k < n; ++k) {
                const size_t e1 = size_t(i) * n + k, e2 = size_t(k) * n + j;
                // (x + dx)(y + dy) - x y within |x| |dy| + |dx| (|y| + |dy|).
                if (p.err[e1].m != 0.0 || q.err[e2].m != 0.0)
                    err = err + (size_p[e1] * q.err[e2] + p.err[e1] * (size_q[e2] + q.err[e2]));
                const uint64_t* x = p.mag.data() + e1 * w;
                const uint64_t* y = q.mag.data() + e2 * w;
                if (size_p[e1].m == 0.0 || size_q[e2].m == 0.0) continue;
                // Added into its sum word by word, over the words x and y take.
                std::vector<uint64_t>& into = acc[p.neg[e1] ^ q.neg[e2]];
                const int wx = (bit_length(x, w) + 63) / 64, wy = (bit_length(y, w) + 63) / 64;
                for (int r = 0; r < wx; ++r) {
                    unsigned __int128 carry = 0;
                    for (int c = 0; c < wy; ++c) {
                        carry += static_cast<unsigned __int128>(x[r]) * y[c] + into[r + c];
                        into[r + c] = static_cast<uint64_t>(carry);
                        carry >>= 64;
                    }
                    for (int c = r + wy; carry != 0; ++c) {
                        carry += into[c];
                        into[c] = static_cast<uint64_t>(carry);
                        carry >>= 64;
                    }
                }
            }
            // |positive - negative|, the larger less the smaller.
            int hi = sum_words - 1;
            while (hi > 0 && acc[0][hi] == acc[1][hi]) --hi;
            const bool minus = acc[1][hi] > acc[0][hi];
            const std::vector<uint64_t>& big = acc[minus], &small = acc[!minus];
            uint64_t* out = sums.data() + (size_t(i) * n + j) * sum_words;
            uint64_t borrow = 0;
            for (int r = 0; r < sum_words; ++r) {
                const uint64_t d = big[r] - small[r] - borrow;
                borrow = (big[r] < small[r]) || (big[r] - small[r] < borrow);
                out[r] = d;
            }
            neg[size_t(i) * n + j] = minus;
            errs[size_t(i) * n + j] = err;
            top = std::max(top, bit_length(out, sum_words));
        }
    // The largest entry below 2^(64 w - 1): its rounding's carry still fits.
    const int64_t shift = top > 0 ? top - (64 * int64_t(w) - 1) : 0;
    WidePower c{n, w, std::vector<uint64_t>(nn * w), std::move(neg), std::move(errs), wide_exp(p.exp + q.exp + shift)};
    for (size_t e = 0; e < nn; ++e) {
        Bound& err = c.err[e];
        err = bound_of(err.m, err.e - shift);
        const bool lost = shifted(sums.data() + e * sum_words, sum_words, shift, c.mag.data() + e * w, w);
        if (lost) err = err + bound_of(0.5, 0);
    }
    return c;
}

// (-1)^neg x 2^exp (x of `words` words) as the double nearest it,
// subnormals, inf and 0 included.
inline double rounded(const uint64_t* x, int words, bool neg, int64_t exp) {
    const int len = bit_length(x, words);
    if (len == 0) return neg ? -0.0 : 0.0;
    // The value's leading bit is 2^lead; a double keeps `keep` bits of it
    // (fewer among the subnormals, none below them).
    const int64_t lead = exp + len - 1;
    if (lead > 1100) return neg ? -HUGE_VAL : HUGE_VAL;
    if (lead < -1100) return neg ? -0.0 : 0.0;
    const int64_t keep = std::min<int64_t>(53, lead + 1075);
    const int64_t low = len - keep;  // the first bit kept
    uint64_t kept = keep > 0 ? bits_from(x, words, low) & ((uint64_t(1) << keep) - 1) : 0;
    if (bit_at(x, words, low - 1) && (any_below(x, words, low - 1) || (kept & 1u))) ++kept;
    const double v = std::ldexp(static_cast<double>(kept), static_cast<int>(exp + low));
    return neg ? -v : v;
}

// Entry e of p as the double nearest it.
inline double wide_value(const WidePower& p, size_t e) {
    return rounded(p.mag.data() + e * p.words, p.words, p.neg[e], p.exp);
}

// Entry e of p as the double its exact value rounds to, when every value
// within its bound rounds to that one double: false when they round to
// more than one (so also when the bound holds 0 and values that do not
// underflow).
inline bool settled_value(const WidePower& p, size_t e, double& out) {
    out = wide_value(p, e);
    const Bound err = p.err[e];
    if (err.m == 0.0) return true;
    if (!std::isfinite(err.m)) return false;
    const int w = p.words, ext = w + 2;
    if (err.e > 64 * int64_t(w)) {
        // err is over twice the magnitude: the interval holds 0 and lies
        // within 2 err of it.
        if (err.e + 1 + p.exp > -1075) return false;
        out = 0.0;
        return true;
    }
    // The ends mag -+ err in units of 2^(exp - 64), err rounded up to a unit:
    // rounding is monotone, so two ends that round alike settle the entry.
    std::vector<uint64_t> mid(size_t(ext), 0), half(size_t(ext), 0), big(size_t(ext), 0), small(size_t(ext), 0);
    std::copy_n(p.mag.data() + e * w, w, mid.data() + 1);
    const uint64_t m53 = static_cast<uint64_t>(std::ldexp(err.m, 53));
    const int64_t sh = err.e + 64 - 53;  // err 2^64 = m53 2^sh, sh <= 64 w + 11
    if (sh >= 0) {
        half[size_t(sh / 64)] = m53 << (sh % 64);
        if (sh % 64 != 0) half[size_t(sh / 64) + 1] = m53 >> (64 - sh % 64);
    } else {
        half[0] = sh <= -64 ? 1 : (m53 >> -sh) + ((m53 & ((uint64_t(1) << -sh) - 1)) != 0);
    }
    // big = mid + half, small = |mid - half|.
    unsigned __int128 carry = 0;
    for (int r = 0; r < ext; ++r) {
        carry += static_cast<unsigned __int128>(mid[r]) + half[r];
        big[r] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    int hi = ext - 1;
    while (hi > 0 && mid[hi] == half[hi]) --hi;
    const bool crosses = half[hi] > mid[hi];
    const std::vector<uint64_t>& from = crosses ? half : mid, &less = crosses ? mid : half;
    uint64_t borrow = 0;
    for (int r = 0; r < ext; ++r) {
        small[r] = from[r] - less[r] - borrow;
        borrow = (from[r] < less[r]) || (from[r] - less[r] < borrow);
    }
    const bool neg = p.neg[e];
    return rounded(big.data(), ext, neg, p.exp - 64) == rounded(small.data(), ext, neg != crosses, p.exp - 64);
}

// Blocks first .. blocks - 1, M^(seq 2^l), squared from M in integers of
// `words` words, each entry settled (settled_value), into out. False when
// the width is too narrow for one, `unsettled` then naming its block.
inline bool wide_blocks(const double* a, int na, int seq, int64_t first, int64_t blocks, int words,
                        std::vector<double>& out, int64_t& unsettled) {
    WidePower base = wide_companion(a, na, words), p;
    bool any = false;
    for (unsigned e = unsigned(seq); e != 0; e >>= 1) {
        if (e & 1u) {
            p = any ? wide_product(p, base) : base;
            any = true;
        }
        if (e >> 1) base = wide_product(base, base);
    }
    for (int64_t l = 0; l < first; ++l) p = wide_product(p, p);
    out.clear();
    out.reserve(size_t(blocks - first) * na * na);
    for (int64_t l = first; l < blocks; ++l) {
        for (size_t e = 0; e < size_t(na) * na; ++e) {
            double v = 0.0;
            if (!settled_value(p, e, v)) {
                unsettled = l;
                return false;
            }
            out.push_back(v);
        }
        if (l + 1 < blocks) p = wide_product(p, p);
    }
    return true;
}

}  // namespace detail

// Stepping a table costs its steps times na^2 (CompanionSteps::cost), some
// 10 to 15 ns each, 16 times that where the values are subnormal; squaring
// it costs its products times na^3 products of 128-bit entries with their
// bounds, some 16 steps' worth each, more where the width grows. A table is
// stepped while its stepping costs at most companion_step_floor (a few ms)
// or at most what squaring it would cost, and squared from the first block
// that would pass both: M^65536 is the last stepped at na 2, where squaring
// takes 0.1 ms; M^16 ... M^2048 is stepped at every order up to 32.
inline constexpr double companion_step_floor = double(int64_t(1) << 18);
inline constexpr double companion_product_steps = 16.0;

// What squaring blocks 0 .. blocks - 1 from M costs, in steps times na^2:
// M^seq by binary powering, then one squaring a block, whichever block the
// squaring starts from (each earlier one is squared through).
inline double companion_squaring_cost(int na, int seq, int64_t blocks) {
    const int64_t products = (32 - __builtin_clz(unsigned(seq))) + __builtin_popcount(unsigned(seq)) - 3 + blocks;
    return companion_product_steps * double(na) * na * na * double(products + 1);
}

// The width up to which companion_pack widens its integers: a double's
// whole range twice over, with room for the roundings' growth through the
// powers (a bit a level on the unit circle, more by crowded poles' condition).
// Its cost is words^2 na^3 word products per matrix product: some 4000 times
// that of one word, so the bound scales with the table asked for.
inline constexpr int companion_wide_bits = 4096;

// b, then a, then `levels` blocks of na x na: M^seq, M^(2 seq), M^(4 seq), ...
// of the companion matrix M of a (first row -a, ones below the diagonal).
// No blocks when na is 0 or levels <= 0; identity blocks when seq <= 0. A
// NaN or infinite tap of a is refused with invalid_argument, as lfilter
// refuses it, and a table past the address space with overflow_error. The
// first blocks are stepped from a (CompanionSteps) while that costs at most
// companion_step_floor or what squaring the table would cost; the others are
// squared from M in integers of 2, 4, 8, ... words, each entry with a bound
// on its error, until every entry's bound settles its double: the rounding of
// a product grows through the powers by the condition of their largest poles
// (1e14 on crowded designs) and by how far they grow before they decay, and
// an entry may lie 2^-2000 below the largest, so no fixed width keeps every
// design's sign and size, and two widths may agree on what both truncated.
// Where an entry is still unsettled at companion_wide_bits, invalid_argument:
// a guess is never returned.
inline std::vector<double> companion_pack(const double* b, int nb, const double* a, int na, int seq, int levels) {
    cpu::check_feedback_taps(a, na > 0 ? na : 0, "companion_pack");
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

    if (seq <= 0) {
        for (int64_t l = 0; l < blocks; ++l)
            for (int i = 0; i < na; ++i)
                for (int j = 0; j < na; ++j) out.push_back(i == j ? 1.0 : 0.0);
        return out;
    }
    const size_t mm = size_t(per_block);
    const double step_limit = std::max(companion_step_floor, companion_squaring_cost(na, seq, blocks));
    int64_t l = 0;
    if (double(seq) * double(per_block) <= step_limit) {
        detail::CompanionSteps steps(a, na);
        // Stops before a block whose plain steps pass the limit, or within
        // one whose subnormal steps do; that block and the later ones are
        // squared.
        for (int64_t target = seq; l < blocks; ++l, target *= 2) {
            if (steps.cost() + double(target - steps.steps()) * double(per_block) > step_limit) break;
            while (steps.steps() < target && steps.cost() <= step_limit) steps.step();
            if (steps.steps() < target) break;
            out.resize(out.size() + mm);
            steps.write(out.data() + out.size() - mm);
        }
        if (l == blocks) return out;
    }
    std::vector<double> got;
    int64_t unsettled = l;
    bool settled = false;
    for (int words = 2; !settled && 64 * words <= companion_wide_bits; words *= 2)
        settled = detail::wide_blocks(a, na, seq, l, blocks, words, got, unsettled);
    if (!settled)
        throw std::invalid_argument("companion_pack: the powers could not be determined: M^(" + std::to_string(seq) +
                                    " 2^" + std::to_string(unsettled) + ") needs more than " +
                                    std::to_string(companion_wide_bits) + " bits");
    out.insert(out.end(), got.begin(), got.end());
    return out;
}

}  // namespace tonvik
