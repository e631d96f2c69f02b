#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "cpu/icqt.h"

namespace {

using namespace tonvik::cpu;
using cld = std::complex<long double>;

template <class T>
std::vector<std::complex<T>> random_complex(size_t count, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<std::complex<T>> v(count);
    for (auto& x : v) x = {static_cast<T>(dist(gen)), static_cast<T>(dist(gen))};
    return v;
}

// Sample n of the inverse real DFT of the half spectrum X (Im X[0] and, for
// even nf, Im X[nf/2] ignored), straight from the definition.
long double irdft_sample(const std::vector<cld>& X, int nf, int n) {
    const long double pi = std::acos(-1.0L);
    long double s = X[0].real();
    for (int k = 1; 2 * k < nf; ++k) {
        const long double a = 2 * pi * k * n / nf;
        s += 2 * (X[k].real() * std::cos(a) - X[k].imag() * std::sin(a));
    }
    if (nf % 2 == 0) s += X[nf / 2].real() * (n % 2 ? -1 : 1);
    return s / nf;
}

// A plain reading of the synthesis: frames at t * hop, cut at length, each
// sample divided by the number of the octave's frames that cover it.
template <class T>
std::vector<long double> reference(const std::vector<std::complex<T>>& C, int64_t batch, int n_bins, int64_t frames,
                                   int hop, int64_t length, const std::vector<IcqtOctaveHost<T>>& octaves) {
    std::vector<long double> out(batch * length, 0.0L);
    for (const auto& o : octaves) {
        const int nf = o.n_fft << o.level, bo = o.n_fft / 2 + 1;
        for (int64_t b = 0; b < batch; ++b) {
            std::vector<long double> acc(length, 0.0L), cnt(length, 0.0L);
            for (int64_t t = 0; t < frames; ++t) {
                std::vector<cld> X(nf / 2 + 1);
                for (int j = 0; j < o.rows; ++j)
                    for (int k = 0; k < bo; ++k)
                        X[k] += cld(C[(b * n_bins + o.row_lo + j) * frames + t]) * cld(o.basis[j * bo + k]);
                for (int n = 0; n < nf; ++n) {
                    if (t * hop + n >= length) break;
                    acc[t * hop + n] += irdft_sample(X, nf, n) * (1 << o.level);
                    cnt[t * hop + n] += 1;
                }
            }
            for (int64_t m = 0; m < length; ++m) out[b * length + m] += acc[m] / std::max(cnt[m], 1.0L);
        }
    }
    return out;
}

template <class T>
void check_case(int64_t batch, int n_bins, int64_t frames, int hop, int64_t length,
                const std::vector<std::vector<int>>& specs, double tol) {
    std::vector<std::vector<std::complex<T>>> bases;
    std::vector<IcqtOctaveHost<T>> octaves;
    uint64_t seed = 7;
    bases.reserve(specs.size());
    for (const auto& s : specs) {  // level, n_fft, row_lo, rows
        bases.push_back(random_complex<T>(size_t(s[3]) * (s[1] / 2 + 1), seed++));
        octaves.push_back({s[0], s[1], s[2], s[3], bases.back().data()});
    }
    const auto C = random_complex<T>(size_t(batch) * n_bins * frames, 99);
    std::vector<T> out(batch * length, T(-7));
    icqt_direct<T>(C.data(), out.data(), batch, n_bins, frames, hop, length, octaves);
    const auto want = reference(C, batch, n_bins, frames, hop, length, octaves);
    long double peak = 0;
    for (auto v : want) peak = std::max(peak, std::fabs(v));
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], double(want[i]), tol * double(peak) + 1e-30) << i;
}

TEST(IcqtDirect, MatchesDefinition) {
    // Odd and non-power-of-two frame lengths, levels above 0, frames past the
    // end, a zero-row octave and two octaves over the same bins.
    check_case<double>(2, 9, 6, 12, 100, {{0, 15, 0, 3}, {1, 16, 3, 4}, {2, 10, 7, 2}, {0, 8, 9, 0}, {1, 16, 2, 3}},
                       1e-12);
    check_case<float>(3, 4, 5, 20, 123, {{0, 64, 0, 2}, {1, 33, 2, 2}}, 3e-5);
    check_case<double>(1, 2, 4, 40, 30, {{0, 64, 0, 2}}, 1e-12);  // length inside the first frame
}

TEST(IcqtDirect, RefusesWhatWouldReadOutside) {
    std::vector<std::complex<double>> basis(5);
    std::vector<std::complex<double>> C(6);
    std::vector<double> out(16);
    auto run = [&](int hop, IcqtOctaveHost<double> o, int n_bins = 2) {
        icqt_direct<double>(C.data(), out.data(), 1, n_bins, 3, hop, 16, {o});
    };
    EXPECT_THROW(run(0, {0, 8, 0, 1, basis.data()}), std::invalid_argument);
    EXPECT_THROW(run(4, {0, 0, 0, 1, basis.data()}), std::invalid_argument);
    EXPECT_THROW(run(4, {0, 8, 2, 1, basis.data()}), std::invalid_argument);
    EXPECT_THROW(run(4, {0, 8, 0, 1, nullptr}), std::invalid_argument);
    EXPECT_THROW(run(4, {29, 8, 0, 1, basis.data()}), std::invalid_argument);
    EXPECT_THROW(run(4, {0, 8, 0, 1, basis.data()}, -1), std::invalid_argument);
    EXPECT_NO_THROW(run(4, {0, 8, 0, 0, nullptr}));
}

}  // namespace
