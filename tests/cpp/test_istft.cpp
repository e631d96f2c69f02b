/*
 * Checks the overlap-add envelope and the NOLA test used by the inverse STFT. OlaEnv holds E(p),
 * the sum over frames covering p of the squared window value at that frame offset, in a compact
 * form: a head and a tail of at most 2*n_fft values together, plus a periodic middle. It must
 * equal a direct summation bit for bit for every geometry. check_nola must refuse windows whose
 * overlapped squares vanish at any phase, windows containing NaN, and hops outside 1..n_fft.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "cpu/istft.h"

namespace {

using tonvik::cpu::OlaEnv;

// E(p) summed straight from its definition: frames in increasing order.
template <class T>
T envelope_at(const std::vector<T>& wsq, int hop, long long frames, long long p) {
    const long long n = static_cast<long long>(wsq.size());
    T s = T(0);
    for (long long t = 0; t < frames; ++t)
        if (t * hop <= p && p < t * hop + n) s += wsq[p - t * hop];
    return s;
}

template <class T>
std::vector<T> random_squares(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(dist(gen));
    return v;
}

// The compact envelope must give E(p) bit for bit at every padded position,
// whatever the mix of head, periodic middle and tail the geometry produces.
template <class T>
void check_envelope_exact() {
    struct Case {
        int n_fft, hop;
        long long frames;
    };
    const Case cases[] = {{16, 4, 20}, {16, 4, 1}, {16, 4, 3}, {16, 5, 9},  {7, 3, 30},  {16, 16, 5},
                          {16, 1, 40}, {33, 32, 4}, {10, 3, 0}, {64, 48, 2}, {100, 7, 50}};
    for (const Case& c : cases) {
        const auto wsq = random_squares<T>(c.n_fft, static_cast<unsigned>(c.n_fft * 131 + c.hop));
        // L is the length the last frame just reaches. With 0 frames it becomes n_fft - hop, for
        // example 10 - 3 = 7.
        const long long L = (c.frames - 1) * c.hop + c.n_fft;
        const OlaEnv<T> env(wsq, c.n_fft, c.hop, c.frames, L);
        // The stored head and tail together stay within 2*n_fft values, whatever the frame count.
        EXPECT_LE(env.head.size() + env.tail.size(), static_cast<size_t>(2 * c.n_fft));
        for (long long p = 0; p < L; ++p)
            ASSERT_EQ(env(p), envelope_at(wsq, c.hop, c.frames, p))
                << "n_fft " << c.n_fft << " hop " << c.hop << " frames " << c.frames << " p " << p;
    }
}

TEST(OlaEnv, ExactAtEveryPosition) {
    check_envelope_exact<double>();
    check_envelope_exact<float>();
}

TEST(CheckNola, PhaseSums) {
    std::vector<double> hann(16);
    for (int k = 0; k < 16; ++k) hann[k] = 0.5 - 0.5 * std::cos(2 * M_PI * k / 16);
    // With hop = n_fft, phase 0 is covered only by hann[0] = 0, so its sum vanishes.
    EXPECT_THROW(tonvik::check_nola(hann, 16, 16), std::invalid_argument);
    // With hop 8, phase 0 sums hann[0]^2 + hann[8]^2 = 0 + 1.
    EXPECT_NO_THROW(tonvik::check_nola(hann, 16, 8));
    EXPECT_NO_THROW(tonvik::check_nola(std::vector<double>(16, 1.0), 16, 16));
    // Every phase is tested, not only the first.
    std::vector<float> w(8, 1.0f);
    w[3] = w[7] = 0.0f;
    // With hop 4, phase 3 sums w[3] and w[7], both zero, while phases 0..2 stay at 2.
    EXPECT_THROW(tonvik::check_nola(w, 8, 4), std::invalid_argument);
    w[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(tonvik::check_nola(w, 8, 4), std::invalid_argument);
    // Hops of 0 and of 17, which exceeds n_fft 16, are refused.
    EXPECT_THROW(tonvik::check_nola(hann, 16, 0), std::invalid_argument);
    EXPECT_THROW(tonvik::check_nola(hann, 16, 17), std::invalid_argument);
}

}  // namespace
