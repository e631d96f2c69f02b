/*
 * Tests the CPU IIR filter kernels against a long-double textbook recursion, y[t] = sum b[j]
 * x[t-j] - sum a[k-1] y[t-k]. lfilter_forward runs from rest, and lfilter_forward_zi runs with
 * per-row input and output history. Both are checked over feedback orders 0..12 and several
 * feedforward and row lengths. The file then checks the pure feedback step ar_apply_dyn with and
 * without history, the even-lag kernel ar_apply_look2, and whether the float and double
 * lfilter_look2_tables agree. Feedback coefficients come from real poles inside 0.8, so the
 * references stay bounded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cpu/lfilter.h"

namespace {

using namespace tonvik::cpu;

std::vector<double> normal(size_t count, unsigned seed, double scale = 1.0) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist;
    std::vector<double> v(count);
    for (auto& x : v) x = scale * dist(gen);
    return v;
}

// Feedback coefficients of prod (1 - p z^-1) over real poles |p| < 0.8.
std::vector<double> stable_a(int na, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-0.8, 0.8);
    std::vector<double> poly{1.0};
    for (int k = 0; k < na; ++k) {
        const double p = dist(gen);
        poly.push_back(0.0);
        // This multiplies poly by (1 - p z^-1) in place. It runs from the top index down so each
        // poly[i-1] is still the old value. For example, {1} with p = 0.5 becomes {1, -0.5}.
        for (size_t i = poly.size() - 1; i > 0; --i) poly[i] -= p * poly[i - 1];
    }
    // The leading 1 is dropped, so a[k-1] is the coefficient of lag k.
    return {poly.begin() + 1, poly.end()};
}

// One row by the textbook recursion in long double, history rows in time
// order (last = newest).
std::vector<double> reference_row(const double* x, long long n, const std::vector<double>& b,
                                  const std::vector<double>& a, const double* xh, const double* yh) {
    const long long nb = b.size(), na = a.size();
    std::vector<long double> y(n);
    for (long long t = 0; t < n; ++t) {
        long double s = 0.0;
        for (long long j = 0; j < nb; ++j)
            s += b[j] * (t >= j ? x[t - j] : xh ? xh[nb - 1 + t - j] : 0.0);
        // Likewise y[-1] is yh[na-1], the newest of the na stored outputs.
        for (long long k = 1; k <= na; ++k) s -= a[k - 1] * (t >= k ? y[t - k] : yh ? yh[na + t - k] : 0.0);
        y[t] = s;
    }
    return {y.begin(), y.end()};
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double e : v) m = std::max(m, std::abs(e));
    return m;
}

// History arrays of exactly rows x (nb - 1) and rows x na values: the
// sanitizers see any read past them. Every order takes its own path.
TEST(Lfilter, MatchesTheRecursionOnEveryPath) {
    const long long rows = 3;
    for (int na = 0; na <= 12; ++na)
        for (int nb : {0, 1, 2, 3, 7})
            for (long long n : {1LL, 2LL, 5LL, 40LL}) {
                const auto a = stable_a(na, 10 + na);
                const auto b = normal(nb, 20 + nb);
                const auto x = normal(rows * n, 30);
                // Each row has nb-1 past inputs, and none when nb is 0 or 1.
                const auto xh = normal(rows * std::max(0, nb - 1), 40);
                const auto yh = normal(rows * na, 50);
                std::vector<double> rest(rows * n), hist(rows * n);
                lfilter_forward(x.data(), b.data(), nb, a.data(), na, rows, n, rest.data());
                lfilter_forward_zi(x.data(), b.data(), nb, a.data(), na, nb > 1 ? xh.data() : nullptr,
                                   na > 0 ? yh.data() : nullptr, rows, n, hist.data());
                for (long long r = 0; r < rows; ++r) {
                    const double* xr = x.data() + r * n;
                    const auto want_rest = reference_row(xr, n, b, a, nullptr, nullptr);
                    const auto want_hist =
                        reference_row(xr, n, b, a, xh.data() + r * std::max(0, nb - 1), yh.data() + r * na);
                    // The tolerance is 1e-13 relative to the largest output, with the 1 covering
                    // outputs near zero.
                    const double tol_rest = 1e-13 * (1 + max_abs(want_rest));
                    const double tol_hist = 1e-13 * (1 + max_abs(want_hist));
                    for (long long t = 0; t < n; ++t) {
                        const std::string at = "na " + std::to_string(na) + " nb " + std::to_string(nb) + " n " +
                                               std::to_string(n) + " row " + std::to_string(r) + " t " +
                                               std::to_string(t);
                        ASSERT_NEAR(rest[r * n + t], want_rest[t], tol_rest) << at;
                        ASSERT_NEAR(hist[r * n + t], want_hist[t], tol_hist) << at;
                    }
                }
            }
}

// The general recursion at every order, also those the kernels unroll, with
// and without history; the short rows end inside the history buffer.
TEST(Lfilter, GeneralRecursionAtEveryOrder) {
    for (int na = 1; na <= 12; ++na)
        for (long long n : {1LL, 3LL, 11LL, 200LL}) {
            const auto a = stable_a(na, 60 + na);
            const auto hist = normal(na, 61);
            const auto v = normal(n, 62);
            // Each case runs once from rest (null) and once with na past outputs.
            for (const double* h : {static_cast<const double*>(nullptr), hist.data()}) {
                auto y = v;
                ar_apply_dyn<double>(y.data(), a.data(), na, n, h);
                // With b = {1}, the reference is pure feedback on v, which ar_apply_dyn applies to
                // y in place.
                const auto want = reference_row(v.data(), n, {1.0}, a, nullptr, h);
                const double tol = 1e-13 * (1 + max_abs(want));
                for (long long t = 0; t < n; ++t)
                    ASSERT_NEAR(y[t], want[t], tol) << "na " << na << " n " << n << " t " << t << (h ? " hist" : "");
            }
        }
}

TEST(Lfilter, EvenRecursionFromRest) {
    const std::vector<double> d{1.0, 0.3, -0.2, 0.1, 0.05};
    // n 0 checks that an empty row is accepted.
    for (long long n : {0LL, 1LL, 2LL, 9LL, 64LL}) {
        const auto v = normal(n, 6);
        auto y = v;
        ar_apply_look2<double, 4>(y.data(), d.data(), n);
        // As an ordinary recursion whose odd lags are zero.
        const std::vector<double> a{0.0, d[1], 0.0, d[2], 0.0, d[3], 0.0, d[4]};
        const auto want = reference_row(v.data(), n, {1.0}, a, nullptr, nullptr);
        for (long long t = 0; t < n; ++t) EXPECT_NEAR(y[t], want[t], 1e-14) << "n " << n << " t " << t;
    }
}

// The float tables are the double ones rounded once.
TEST(Lfilter, FloatLookAheadTablesRoundedOnce) {
    for (int na = 1; na <= 4; ++na)
        for (int nb : {0, 1, 5}) {
            std::vector<float> bf(nb), af(na);
            const auto b = normal(nb, 7), a = stable_a(na, 8);
            for (int i = 0; i < nb; ++i) bf[i] = static_cast<float>(b[i]);
            for (int i = 0; i < na; ++i) af[i] = static_cast<float>(a[i] * 1.37);
            // bd and ad hold the float coefficients widened exactly. Both calls start from the
            // same values, and only the precision of the table arithmetic differs.
            const std::vector<double> bd(bf.begin(), bf.end()), ad(af.begin(), af.end());
            // At most na + 1 = 5 entries of df and nb + na = 9 of nf are compared here.
            float df[5], nf[16];
            double dd[5], nd[16];
            lfilter_look2_tables(bf.data(), nb, af.data(), na, df, nf);
            lfilter_look2_tables(bd.data(), nb, ad.data(), na, dd, nd);
            // Each float entry must equal the double one rounded to float once, bit for bit.
            for (int k = 0; k <= na; ++k) EXPECT_EQ(df[k], static_cast<float>(dd[k])) << na << " " << k;
            for (int t = 0; t < nb + na; ++t) EXPECT_EQ(nf[t], static_cast<float>(nd[t])) << na << " " << t;
        }
}

}  // namespace
