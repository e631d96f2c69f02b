// The framed adjoint engine against the forward stream it transposes: the
// dot-product identity <F y, g> = <y, F^T g> on framings the Python entries
// never reach (frames past the signal, signals shorter than the mirror,
// no window), and the engine's own flags and getter protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "core/threadpool.h"
#include "cpu/rfft_stream.h"
#include "cpu/stft_adjoint.h"

namespace {

using namespace tonvik::cpu;

// count values uniform in [-1, 1) from a seeded mt19937_64, cast to T. The same seed always gives
// the same values.
template <class T>
std::vector<T> uniform(size_t count, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T> v(count);
    for (auto& x : v) x = static_cast<T>(dist(gen));
    return v;
}

// Sets the pool size for one scope and passes 0 on exit, so a failing check does not leak a thread
// count into later cases.
class ThreadSetting {
public:
    explicit ThreadSetting(int n) { tonvik::set_num_threads(n); }
    ~ThreadSetting() { tonvik::set_num_threads(0); }
};

// frames and pad are given outright rather than derived, so cases can ask for frames beyond the
// signal. window false means a null window pointer.
struct Framing {
    int n_fft, hop;
    long long length, frames, pad;
    PadMode mode;
    bool window;
};

template <class T>
std::vector<std::complex<T>> forward(const std::vector<T>& y, long long batch, const Framing& f, const T* win) {
    std::vector<std::complex<T>> X(static_cast<size_t>(batch * f.frames * (f.n_fft / 2 + 1)));
    const auto sink = [] { return [](long long, int, std::complex<T>*, int) {}; };
    rfft_stream<RfftOutput::Complex>(y.data(), batch, f.length, win, f.n_fft, f.hop, f.pad, f.mode, f.frames, sink,
                                     X.data());
    return X;
}

// A getter handing the engine rows of g (frame-major, bins per row).
template <class T>
auto rows_of(const std::vector<std::complex<T>>& g, int bins) {
    // Factory for getters. Each getter copies row r of g into re and im and ignores the spectrum
    // pointer. g is captured by reference, so it must outlive the engine call.
    return [&g, bins] {
        return [&g, bins](long long r, const std::complex<T>*, T* re, T* im) {
            for (int k = 0; k < bins; ++k) {
                re[k] = g[r * bins + k].real();
                im[k] = g[r * bins + k].imag();
            }
        };
    };
}

// |<F y, g> - <y, F^T g>| over the sum of the terms' magnitudes.
template <class T>
double dot_gap(const Framing& f, long long batch, uint64_t seed) {
    // Builds random y, window and g, runs the forward stream and the adjoint, and compares both
    // sides of the identity in long double.
    const int bins = f.n_fft / 2 + 1;
    const auto y = uniform<T>(static_cast<size_t>(batch * f.length), seed);
    const auto w = uniform<T>(static_cast<size_t>(f.n_fft), seed + 1);
    const T* win = f.window ? w.data() : nullptr;
    const auto X = forward(y, batch, f, win);
    // Two uniform draws per complex entry of g: real, then imaginary.
    const auto gv = uniform<T>(2 * X.size(), seed + 2);
    std::vector<std::complex<T>> g(X.size());
    for (size_t i = 0; i < g.size(); ++i) g[i] = {gv[2 * i], gv[2 * i + 1]};
    // The 99 prefill makes any sample the engine leaves unwritten spoil the identity.
    std::vector<T> out(y.size(), T(99));
    // y is null, and a nonzero pad is passed as the centring flag. The flag that hands getters the
    // forward spectrum in ForwardSpectrumIsTheStreamsOwn is off, and so is the accumulate flag, so
    // out is overwritten.
    stft_adjoint_impl<T>(nullptr, batch, f.frames, win, f.n_fft, f.hop, f.pad > 0, f.mode, f.length, false, false,
                         out.data(), rows_of(g, bins));
    long double lhs = 0, rhs = 0, scale = 0;
    // Each term is the real inner product of complex pairs, Re X·Re g + Im X·Im g.
    for (size_t i = 0; i < X.size(); ++i) {
        // Im X of the self-conjugate bins is zero: g's values there must not count.
        const long double term = static_cast<long double>(X[i].real()) * g[i].real() +
                                 static_cast<long double>(X[i].imag()) * g[i].imag();
        lhs += term;
        scale += std::abs(term);
    }
    for (size_t i = 0; i < y.size(); ++i) {
        rhs += static_cast<long double>(y[i]) * out[i];
        scale += std::abs(static_cast<long double>(y[i]) * out[i]);
    }
    // The absolute gap divided by the sum of all term magnitudes, floored so that all-zero cases
    // do not divide by zero.
    return static_cast<double>(std::abs(lhs - rhs) / std::max(scale, 1e-300L));
}

template <class T>
class StftAdjointEngine : public ::testing::Test {};
using Types = ::testing::Types<double, float>;
TYPED_TEST_SUITE(StftAdjointEngine, Types);

TYPED_TEST(StftAdjointEngine, TransposesTheForwardStream) {
    using T = TypeParam;
    const double tol = sizeof(T) == 8 ? 1e-13 : 2e-6;
    // (n_fft, hop, length, frames, pad, mode, window): frames past the signal,
    // signals shorter than the pad (the mirror keeps folding), length 1, hop
    // above n_fft, odd and non-even-path lengths, no window.
    const Framing cases[] = {
        {16, 4, 200, 51, 8, PadMode::Reflect, true},     {16, 4, 200, 60, 8, PadMode::Reflect, true},
        {8, 2, 3, 1, 4, PadMode::Reflect, true},         {8, 1, 3, 9, 4, PadMode::Reflect, false},
        {17, 5, 1, 4, 8, PadMode::Reflect, true},        {16, 4, 2, 5, 8, PadMode::Reflect, true},
        {16, 4, 200, 60, 8, PadMode::Constant, true},    {7, 3, 100, 40, 0, PadMode::Reflect, true},
        {130, 43, 20000, 466, 65, PadMode::Reflect, true}, {130, 200, 5000, 26, 65, PadMode::Constant, true},
        {512, 128, 30000, 235, 256, PadMode::Reflect, true}, {512, 700, 30000, 43, 0, PadMode::Reflect, false},
        {1026, 256, 20000, 79, 513, PadMode::Reflect, true}, {256, 1, 600, 601, 128, PadMode::Constant, true}, {1000, 250, 6000, 25, 500, PadMode::Reflect, true},
        {64, 64, 0, 3, 32, PadMode::Constant, true},
        // Gaps between frames with the reflect fold: past a short signal, and over a long one.
        {8, 20, 3, 6, 4, PadMode::Reflect, true},           {16, 40, 300, 9, 8, PadMode::Reflect, true},
    };
    // One thread, then the setting 0 that ThreadSetting also restores.
    for (int threads : {1, 0}) {
        ThreadSetting setting(threads);
        for (const Framing& f : cases)
            for (long long batch : {1LL, 3LL})
                EXPECT_LT(dot_gap<T>(f, batch, 7 + f.n_fft), tol)
                    << "n_fft " << f.n_fft << " hop " << f.hop << " length " << f.length << " frames " << f.frames
                    << " pad " << f.pad << " mode " << static_cast<int>(f.mode) << " batch " << batch
                    << " threads " << threads;
    }
}

// A plain call overwrites a prefill of 5. Two accumulating calls on a prefill of 1 must then give
// 1 + 2*fresh at every sample.
TYPED_TEST(StftAdjointEngine, AccumulateAddsAndUncoveredSamplesFollowTheFlag) {
    using T = TypeParam;
    // hop above n_fft leaves gaps; the frames end well before the signal.
    const int n_fft = 16, hop = 24, bins = 9;
    const long long batch = 2, length = 300, frames = 6;
    const auto gv = uniform<T>(static_cast<size_t>(2 * batch * frames * bins), 3);
    std::vector<std::complex<T>> g(gv.size() / 2);
    for (size_t i = 0; i < g.size(); ++i) g[i] = {gv[2 * i], gv[2 * i + 1]};
    const auto win = uniform<T>(n_fft, 4);
    std::vector<T> fresh(batch * length, T(5));
    stft_adjoint_impl<T>(nullptr, batch, frames, win.data(), n_fft, hop, true, PadMode::Reflect, length, false, false,
                         fresh.data(), rows_of(g, bins));
    std::vector<T> acc(batch * length, T(1));
    for (int rep = 0; rep < 2; ++rep)
        stft_adjoint_impl<T>(nullptr, batch, frames, win.data(), n_fft, hop, true, PadMode::Reflect, length, false,
                             true, acc.data(), rows_of(g, bins));
    // With centring the last frame ends at (frames-1)*hop - n_fft/2 + n_fft, here 5*24 - 8 + 16 =
    // 128. Samples 128..299 receive nothing and must read 0 despite the prefill of 5.
    const long long covered = (frames - 1) * hop + n_fft - n_fft / 2;
    for (long long b = 0; b < batch; ++b)
        for (long long q = 0; q < length; ++q) {
            const size_t i = b * length + q;
            const T want = T(1) + T(2) * fresh[i];
            EXPECT_NEAR(acc[i], want, 1e-5) << b << " " << q;
            if (q >= covered) {
                EXPECT_EQ(fresh[i], T(0)) << q;
            }
            // Samples between frames (hop > n_fft) get nothing.
            const long long p = q + n_fft / 2;
            if (p % hop >= n_fft && q < covered && q >= n_fft) {
                EXPECT_EQ(fresh[i], T(0)) << q;
            }
        }

    // No frames: zeros, or out untouched with accumulate.
    std::vector<T> none(batch * length, T(3));
    // With zero frames, accumulate leaves out as it was, and a plain call writes zeros.
    stft_adjoint_impl<T>(nullptr, batch, 0, win.data(), n_fft, hop, true, PadMode::Reflect, length, false, true,
                         none.data(), rows_of(g, bins));
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](T v) { return v == T(3); }));
    stft_adjoint_impl<T>(nullptr, batch, 0, win.data(), n_fft, hop, true, PadMode::Reflect, length, false, false,
                         none.data(), rows_of(g, bins));
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](T v) { return v == T(0); }));
}

// Junk in the imaginary parts of bin 0 and, for even n_fft, the Nyquist bin must not change the
// output by a single bit.
TYPED_TEST(StftAdjointEngine, SelfConjugateImaginaryPartsAreIgnored) {
    using T = TypeParam;
    for (int n_fft : {16, 17, 130, 512}) {
        const int bins = n_fft / 2 + 1;
        // Hop n_fft/4 with centred framing. For n_fft 16 this gives length 80, hop 4 and 1 + 80/4
        // = 21 frames.
        const long long length = 5 * n_fft, frames = 1 + length / (n_fft / 4);
        const auto gv = uniform<T>(static_cast<size_t>(2 * frames * bins), n_fft);
        std::vector<std::complex<T>> g(frames * bins), h;
        for (size_t i = 0; i < g.size(); ++i) g[i] = {gv[2 * i], gv[2 * i + 1]};
        h = g;
        for (long long t = 0; t < frames; ++t) {
            h[t * bins].imag(T(7));
            if (n_fft % 2 == 0) h[t * bins + bins - 1].imag(T(-3));
        }
        const auto win = uniform<T>(n_fft, 5);
        std::vector<T> a(length), b(length);
        stft_adjoint_impl<T>(nullptr, 1, frames, win.data(), n_fft, n_fft / 4, true, PadMode::Reflect, length, false,
                             false, a.data(), rows_of(g, bins));
        stft_adjoint_impl<T>(nullptr, 1, frames, win.data(), n_fft, n_fft / 4, true, PadMode::Reflect, length, false,
                             false, b.data(), rows_of(h, bins));
        EXPECT_EQ(a, b) << n_fft;
    }
}

// With y given and the spectrum flag on, each getter call receives the engine's own forward row
// Xr. It is compared against the stream's X, every row must be asked for once, and the zero
// gradients written back must leave out all zero.
TYPED_TEST(StftAdjointEngine, ForwardSpectrumIsTheStreamsOwn) {
    using T = TypeParam;
    const double tol = sizeof(T) == 8 ? 1e-12 : 2e-5;
    ThreadSetting setting(0);
    for (int n_fft : {7, 64, 130, 512, 1026}) {
        for (PadMode mode : {PadMode::Reflect, PadMode::Constant}) {
            const int bins = n_fft / 2 + 1;
            // frames 0 is a placeholder; g.frames becomes the centred count. For n_fft 64 that is
            // hop 21, length 517 and 517/21 + 1 = 25 frames.
            const Framing f{n_fft, std::max(1, n_fft / 3), 8 * n_fft + 5, 0, n_fft / 2, mode, true};
            Framing g = f;
            g.frames = (f.length) / f.hop + 1;
            const long long batch = 2;
            const auto y = uniform<T>(static_cast<size_t>(batch * g.length), 11);
            const auto w = uniform<T>(n_fft, 12);
            const auto X = forward(y, batch, g, w.data());
            std::mutex mu;
            double worst = 0;
            std::vector<int> seen(X.size() / bins, 0);
            const auto getter = [&] {
                // Error per row relative to that row's largest reference magnitude, floored at
                // 1e-30.
                return [&](long long r, const std::complex<T>* Xr, T* re, T* im) {
                    double e = 0, scale = 0;
                    for (int k = 0; k < bins; ++k) {
                        e = std::max(e, static_cast<double>(std::abs(Xr[k] - X[r * bins + k])));
                        scale = std::max(scale, static_cast<double>(std::abs(X[r * bins + k])));
                        re[k] = im[k] = T(0);
                    }
                    std::lock_guard<std::mutex> lock(mu);
                    worst = std::max(worst, e / std::max(scale, 1e-30));
                    seen[r] = 1;
                };
            };
            std::vector<T> out(y.size());
            stft_adjoint_impl<T>(y.data(), batch, g.frames, w.data(), n_fft, g.hop, true, mode, g.length, true, false,
                                 out.data(), getter);
            EXPECT_LT(worst, tol) << n_fft;
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; })) << n_fft;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](T v) { return v == T(0); })) << n_fft;
        }
    }
}

// Two runs at the current thread setting on the same inputs must agree bit for bit.
TEST(StftAdjointEngine, RepeatedCallsAreBitIdentical) {
    const int n_fft = 130, hop = 20, bins = 66;
    // 1 + 40000/20 = 2001 centred frames.
    const long long batch = 3, length = 40000, frames = 1 + length / hop;
    const auto gv = uniform<double>(static_cast<size_t>(2 * batch * frames * bins), 21);
    std::vector<std::complex<double>> g(gv.size() / 2);
    for (size_t i = 0; i < g.size(); ++i) g[i] = {gv[2 * i], gv[2 * i + 1]};
    const auto win = uniform<double>(n_fft, 22);
    std::vector<double> a(batch * length), b(batch * length);
    for (auto* out : {&a, &b})
        stft_adjoint_impl<double>(nullptr, batch, frames, win.data(), n_fft, hop, true, PadMode::Reflect, length,
                                  false, false, out->data(), rows_of(g, bins));
    EXPECT_EQ(a, b);
}

TEST(StftAdjointEngine, TinyHopsTransformEachFrameAFewTimes) {
    // Hop 1 under n_fft 1000: every block is reached by a thousand frames. A
    // frame group spans under two blocks, so it meets at most three of them,
    // whatever the thread count asks of the block size.
    const int n_fft = 1000, bins = 501;
    // Centred with hop 1: 2000 + 1 frames.
    const long long length = 2000, frames = length + 1;
    // Relaxed increments are enough, since the counts are read only after the call returns.
    std::vector<std::atomic<int>> calls(frames);
    const auto getter = [&] {
        return [&](long long r, const std::complex<double>*, double* re, double* im) {
            calls[r].fetch_add(1, std::memory_order_relaxed);
            std::fill(re, re + bins, 1.0);
            std::fill(im, im + bins, 0.0);
        };
    };
    std::vector<double> out(length);
    for (int threads : {1, 8}) {
        ThreadSetting setting(threads);
        for (auto& c : calls) c = 0;
        stft_adjoint_impl<double>(nullptr, 1, frames, nullptr, n_fft, 1, true, PadMode::Reflect, length, false,
                                  false, out.data(), getter);
        int most = 0;
        for (auto& c : calls) most = std::max(most, c.load());
        // No frame is transformed more than three times, and each frame at least once.
        EXPECT_LE(most, 3) << threads << " threads";
        EXPECT_GE(std::min_element(calls.begin(), calls.end(), [](auto& a, auto& b) { return a < b; })->load(), 1);
    }
}

TEST(StftAdjointEngine, FramesPastThePositionRangeAreRefused) {
    // A getter needs no memory per frame, so frames x hop can leave 64 bits:
    // refused before anything is allocated or written.
    std::vector<double> out(1, 5.0);
    const auto zeros = [] { return [](long long, const std::complex<double>*, double* re, double* im) {
        re[0] = im[0] = re[1] = im[1] = 0.0;
    }; };
    // 2^34·2^30 = 2^64 and 2^33·(2^31-1) = 2^64 - 2^33 both exceed the signed 64-bit range.
    for (const auto& [frames, hop] : {std::pair<long long, int>{1LL << 34, 1 << 30}, {1LL << 33, INT_MAX}})
        EXPECT_THROW(stft_adjoint_impl<double>(nullptr, 1, frames, nullptr, 2, hop, false, PadMode::Reflect, 1,
                                               false, false, out.data(), zeros),
                     std::overflow_error) << hop;
    // The refusal left out untouched.
    EXPECT_EQ(out[0], 5.0);
}

TEST(StftAdjointKernels, RefuseWhatTheForwardRefuses) {
    std::vector<std::complex<double>> g(9 * 4);
    std::vector<double> out(64), x(64), gs(9 * 4);
    // A 16-point kernel with no window; frames defaults to 4.
    const auto adj = [&](int hop, long long length, bool center, PadMode mode, long long frames = 4) {
        stft_adjoint<double>(g.data(), false, 1, frames, nullptr, 16, hop, center, mode, length, out.data());
    };
    // Hop 0.
    EXPECT_THROW(adj(0, 64, true, PadMode::Reflect), std::invalid_argument);
    EXPECT_THROW(adj(4, 0, true, PadMode::Reflect), std::invalid_argument);    // nothing to mirror
    EXPECT_THROW(adj(4, 10, false, PadMode::Constant), std::invalid_argument); // shorter than n_fft
    // A one-sample centred signal is valid for a single frame, since the mirror keeps folding onto
    // it.
    EXPECT_NO_THROW(adj(4, 1, true, PadMode::Reflect, 1));  // the mirror repeats
    // More frames than the forward makes of the length are no gradient of it;
    // fewer are the gradient of the forward cut to them.
    EXPECT_THROW(adj(4, 1, true, PadMode::Reflect, 2), std::invalid_argument);
    // Uncentred constant framing: 27 samples make (27-16)/4 + 1 = 3 whole frames, fewer than 4,
    // while 28 make 4.
    EXPECT_THROW(adj(4, 27, false, PadMode::Constant, 4), std::invalid_argument);
    EXPECT_NO_THROW(adj(4, 28, false, PadMode::Constant, 4));
    // 1 + 64/4 = 17 centred frames, so asking for 4 is a cut of the forward and is accepted.
    EXPECT_NO_THROW(adj(4, 64, true, PadMode::Reflect, 4));
    // Calls the mode kernel with one item of x, a 16-point transform, hop 4 and centring on.
    const auto mode = [&](long long gs_batch, long long frames, Output form) {
        stft_adjoint_mode<double>(gs.data(), false, gs_batch, frames, x.data(), 1, 12, nullptr, 16, 4, true, form,
                                  1e-10, PadMode::Reflect, out.data());
    };
    // Only this combination is accepted. A second batch of gs, one frame fewer, or the Complex
    // form are each refused, unlike the kernel above, which takes fewer frames.
    EXPECT_NO_THROW(mode(1, 4, Output::Power));
    EXPECT_THROW(mode(2, 4, Output::Power), std::invalid_argument);
    EXPECT_THROW(mode(1, 3, Output::Power), std::invalid_argument);
    EXPECT_THROW(mode(1, 4, Output::Complex), std::invalid_argument);
}

}  // namespace
