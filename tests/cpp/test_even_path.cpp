/*
 * Tests the even-length real transforms: rfft_even, the power and magnitude projections,
 * irfft_even_rows and the windowed entries that read frames through row pointers. Samples are
 * float values, so one long double reference from real_reference checks both double and float,
 * with bounds that grow as log2 n. Beyond accuracy, the tests require identical bits between the
 * interleaved and duplicated twiddle layouts, between pair ranges and the whole row, and between
 * pooled, inline and one-row-at-a-time batches. Other tests pin down which lengths the windowed
 * entries accept, that no entry writes past its rows, and that split_tw gives every thread one
 * table per length.
 */
#include <gtest/gtest.h>

#include "table_ref.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/threadpool.h"
#include "cpu_engine/even_path.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu_engine;
using tonvik::testing::cld;
using tonvik::testing::Threads;
using tonvik::testing::real_reference;
using tonvik::testing::smooth13;
using tonvik::testing::reference_fft;
using tonvik::testing::relative_error;

// Every length the even path takes, up to 8192.
std::vector<int> even_lengths() {
    // Lengths start at 32 and step by two. An odd half below 512 is left out, so n = 34 (h = 17)
    // is skipped while n = 1250 (h = 625) stays, provided smooth13 accepts the half.
    std::vector<int> out;
    for (int n = 32; n <= 8192; n += 2) {
        const int h = n / 2;
        if (!(h % 2 == 1 && h < 512) && smooth13(h)) out.push_back(n);
    }
    return out;
}

template <class T>
double tolerance(int n) {
    // The bound grows with log2 n: n = 1024 gives 2e-14 for double and 1e-5 for float.
    return (sizeof(T) == 8 ? 2e-15 : 1e-6) * std::log2(static_cast<double>(n));
}

// Samples exactly representable in float, so one reference serves both types.
std::vector<float> random_signal(int64_t len, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(len);
    for (auto& v : x) v = dist(gen);
    return x;
}

template <class T>
double real_error(const T* got, const std::vector<cld>& X, bool power) {
    long double num = 0, den = 0;
    for (size_t k = 0; k < X.size(); ++k) {
        const long double want = power ? std::norm(X[k]) : std::abs(X[k]);
        num += (got[k] - want) * (got[k] - want);
        den += want * want;
    }
    return static_cast<double>(std::sqrt(num / den));
}

template <class T>
const T* flat(const std::vector<std::complex<T>>& v) {
    return reinterpret_cast<const T*>(v.data());
}

template <class T>
void check_forward(int n, const std::vector<float>& xf, const std::vector<cld>& X) {
    const int h = n / 2;
    const std::vector<T> x(xf.begin(), xf.end());
    const double tol = tolerance<T>(n);

    std::vector<std::complex<T>> bins(h + 1);
    rfft_even(x.data(), bins.data(), 1, n);
    EXPECT_LE(relative_error(flat(bins), X), tol);
    // Im X[0] and Im X[h] of a real row are exactly zero, and the output must hold exact zeros
    // there, not rounding noise.
    EXPECT_EQ(bins[0].imag(), T(0));
    EXPECT_EQ(bins[h].imag(), T(0));

    std::vector<T> power(h + 1), mag(h + 1);
    rfft_projected<RealSpectrum::Power>(x.data(), power.data(), 1, n);
    rfft_projected<RealSpectrum::Magnitude>(x.data(), mag.data(), 1, n);
    // A relative error e in |X| grows to about 2e in |X|^2, hence the doubled bound for power.
    EXPECT_LE(real_error(power.data(), X, true), 2 * tol);
    EXPECT_LE(real_error(mag.data(), X, false), tol);

    // Both table layouts give the same bits through every sink.
    std::vector<T> z(2 * h), a(2 * h), b(2 * h);
    // z is what row_fft makes of the row as h complex points, with a and b as its scratch. Every
    // split call below reads this same z, so any difference between their outputs comes from the
    // tables or the ranges alone.
    row_fft(x.data(), z.data(), h, deref(row_plan<T>(h, false)), false, T(1), a.data(), b.data());
    const auto tw_table = twiddle_cache(n);
    const auto* tw = tw_table->data();
    const auto st_table = split_tw<T>(n);
    const SplitTw<T>& st = *st_table;
    // The leftover steps read the split table's W_k: it must be the shared
    // double twiddle rounded to T, bit for bit, as every other pass reads it.
    for (int k = 0; k <= h / 2; ++k) {
        EXPECT_EQ(st.cos_sin[2 * k], static_cast<T>(tw[k].real())) << k;
        EXPECT_EQ(st.cos_sin[2 * k + 1], static_cast<T>(tw[k].imag())) << k;
    }
    std::vector<std::complex<T>> c0(h + 1), c1(h + 1);
    // The <true> form reads the interleaved tables, the only ones every length has, so its output
    // c1 is the baseline for all comparisons.
    rfft_split_impl<true>(z.data(), ComplexSpectrumSink<T>{c1.data()}, h, st);
    // Longer rows have the interleaved tables only.
    if (h < kInterleavedSplit) {
        rfft_split_impl<false>(z.data(), ComplexSpectrumSink<T>{c0.data()}, h, st);
        EXPECT_EQ(c0, c1);
        std::vector<T> p0(h + 1), p1(h + 1), m0(h + 1), m1(h + 1);
        rfft_split_impl<false>(z.data(), RealSpectrumSink<T, RealSpectrum::Power>{p0.data()}, h, st);
        rfft_split_impl<true>(z.data(), RealSpectrumSink<T, RealSpectrum::Power>{p1.data()}, h, st);
        rfft_split_impl<false>(z.data(), RealSpectrumSink<T, RealSpectrum::Magnitude>{m0.data()}, h, st);
        rfft_split_impl<true>(z.data(), RealSpectrumSink<T, RealSpectrum::Magnitude>{m1.data()}, h, st);
        EXPECT_EQ(p0, p1);
        EXPECT_EQ(m0, m1);
    }

    // Pair ranges starting at 1 plus multiples of the vector width tile the
    // whole-row result bit for bit (the long rows split over the pool so).
    constexpr int c = 3 * cvec<T>::slots;
    std::vector<std::complex<T>> c2(h + 1);
    // k0 walks 0, 1 + c, 1 + 2c and so on, and each call covers [k0, next). If slots were 2, c
    // would be 6 and the ranges [0, 7), [7, 13), [13, 19) and onward until k0 passes h / 2.
    for (int k0 = 0; k0 <= h / 2; k0 = k0 == 0 ? 1 + c : k0 + c)
        rfft_split_impl<true>(z.data(), ComplexSpectrumSink<T>{c2.data()}, h, st, k0, k0 == 0 ? 1 + c : k0 + c);
    EXPECT_EQ(c2, c1);
}

// The merge and an inverse FFT of length h give back the row from its exact
// spectrum, whatever the imaginary parts of the DC and Nyquist bins hold.
template <class T>
void check_inverse(int n, const std::vector<float>& xf, const std::vector<cld>& X) {
    const int h = n / 2;
    std::vector<std::complex<T>> spec(h + 1);
    for (int k = 0; k <= h; ++k) spec[k] = {static_cast<T>(X[k].real()), static_cast<T>(X[k].imag())};
    // The exact spectrum of a real row has zero imaginary DC and Nyquist parts, and the first
    // inverse pass gets them that way.
    spec[0].imag(T(0));
    spec[h].imag(T(0));
    std::vector<T> back(n);
    irfft_even_rows(spec.data(), back.data(), 1, n);
    std::vector<cld> want(h);
    // The output row is compared as h complex pairs, so the expected value is the input read the
    // same way.
    for (int j = 0; j < h; ++j) want[j] = cld(xf[2 * j], xf[2 * j + 1]);
    EXPECT_LE(relative_error(back.data(), want), tolerance<T>(n));

    // Nonzero Im X[0] and Im X[h] must be ignored: the second result must equal the first bit for
    // bit.
    spec[0].imag(T(5.5));
    spec[h].imag(T(-3.25));
    std::vector<T> again(n);
    irfft_even_rows(spec.data(), again.data(), 1, n);
    EXPECT_EQ(again, back);

    const auto st_table = split_tw<T>(n);

    const SplitTw<T>& st = *st_table;
    std::vector<T> z0(2 * h), z1(2 * h);
    // The merge step alone must also give the same bits from both table layouts, and from pair
    // ranges laid out as in the forward check.
    irfft_merge_impl<true>(spec.data(), z1.data(), h, st);
    if (h < kInterleavedSplit) {
        irfft_merge_impl<false>(spec.data(), z0.data(), h, st);
        EXPECT_EQ(z0, z1);
    }

    constexpr int c = 3 * cvec<T>::slots;
    std::vector<T> z2(2 * h);
    for (int k0 = 0; k0 <= h / 2; k0 = k0 == 0 ? 1 + c : k0 + c)
        irfft_merge_impl<true>(spec.data(), z2.data(), h, st, k0, k0 == 0 ? 1 + c : k0 + c);
    EXPECT_EQ(z2, z1);
}

class EvenPathLength : public ::testing::TestWithParam<int> {};

TEST_P(EvenPathLength, ForwardAndInverseMatchReference) {
    const int n = GetParam();
    // Seeding with n gives each length its own fixed signal.
    const auto x = random_signal(n, n);
    const auto X = real_reference(x.data(), n);
    {
        SCOPED_TRACE("double");
        check_forward<double>(n, x, X);
        check_inverse<double>(n, x, X);
    }
    {
        SCOPED_TRACE("float");
        check_forward<float>(n, x, X);
        check_inverse<float>(n, x, X);
    }
}

// Each instance is named by its length, so a failure names the n at fault.
INSTANTIATE_TEST_SUITE_P(EvenPathLengths, EvenPathLength, ::testing::ValuesIn(even_lengths()),
                         [](const auto& info) { return std::to_string(info.param); });

// Frames one hop apart in one signal, windowed on load, against the reference
// of windowed copies; an odd hop leaves the rows unaligned.
template <class T>
void check_windowed(int n, int hop, const std::vector<float>& window) {
    const int h = n / 2, rows = 5;
    // The signal holds exactly rows - 1 hops plus one frame, so the last frame ends on its final
    // sample: n = 32 with hop 3 needs 44 samples.
    const auto sig = random_signal(static_cast<int64_t>(rows - 1) * hop + n, n + hop);
    const std::vector<T> s(sig.begin(), sig.end()), w(window.begin(), window.end());
    std::vector<const T*> ptrs(rows);
    // Row pointers step by hop into one buffer, so frames overlap whenever hop < n, and an odd hop
    // misaligns them.
    for (int r = 0; r < rows; ++r) ptrs[r] = s.data() + static_cast<size_t>(r) * hop;

    std::vector<std::complex<T>> bins(rows * (h + 1));
    std::vector<T> power(rows * (h + 1)), mag(rows * (h + 1));
    rfft_windowed(ptrs.data(), w.data(), bins.data(), rows, n);
    rfft_windowed_projected<RealSpectrum::Power>(ptrs.data(), w.data(), power.data(), rows, n);
    rfft_windowed_projected<RealSpectrum::Magnitude>(ptrs.data(), w.data(), mag.data(), rows, n);

    const double tol = tolerance<T>(n);
    std::vector<long double> frame(n);
    for (int r = 0; r < rows; ++r) {
        // float times float is exact in long double.
        for (int j = 0; j < n; ++j)
            frame[j] = static_cast<long double>(sig[static_cast<size_t>(r) * hop + j]) * window[j];
        // The reference is taken from the windowed copy, independently of the window-on-load path
        // under test.
        const auto X = real_reference(frame.data(), n);
        const size_t at = static_cast<size_t>(r) * (h + 1);
        const std::vector<std::complex<T>> row(bins.begin() + at, bins.begin() + at + h + 1);
        EXPECT_LE(relative_error(flat(row), X), tol) << "row " << r;
        EXPECT_LE(real_error(power.data() + at, X, true), 2 * tol) << "row " << r;
        EXPECT_LE(real_error(mag.data() + at, X, false), tol) << "row " << r;
    }
}

std::vector<float> hann_window(int n) {
    std::vector<float> w(n);
    // Periodic Hann: the divisor is n, so w[0] = 0 and w[n/2] = 1, with no closing zero at j = n.
    for (int j = 0; j < n; ++j) w[j] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / n));
    return w;
}

TEST(EvenPathWindowed, OverlappingFramesMatchWindowedCopies) {
    // Hops range from short odd steps (3, 5, 7, 33, 1001) to a quarter of n. Lengths 40 and 1040
    // have halves with factors 5 and 13 (20 and 520).
    const int cases[][2] = {{32, 8},   {32, 3},     {40, 10},  {48, 5},   {64, 16},   {96, 24},    {128, 33},
                            {256, 64}, {512, 128},  {1024, 7}, {1040, 260}, {2048, 512}, {4096, 1001}, {8192, 2048}};
    for (const auto& c : cases) {
        const int n = c[0], hop = c[1];
        // The windowed entries only run for accepted lengths, so every case must pass
        // rfft_windowed_ok for both types first.
        ASSERT_TRUE(rfft_windowed_ok<double>(n) && rfft_windowed_ok<float>(n)) << n;
        const auto random_window = random_signal(n, 3 * n);
        const auto hann = hann_window(n);
        for (const auto* window : {&random_window, &hann}) {
            SCOPED_TRACE("n " + std::to_string(n) + " hop " + std::to_string(hop) +
                         (window == &hann ? " hann" : " random window"));
            check_windowed<double>(n, hop, *window);
            check_windowed<float>(n, hop, *window);
        }
    }
}

TEST(EvenPathWindowed, OkExactlyWhenFourDividesASmoothHalf) {
    for (int n : {32, 40, 48, 56, 64, 96, 1024, 2048, 1040, 8192}) {
        EXPECT_TRUE(rfft_windowed_ok<double>(n)) << n;
        EXPECT_TRUE(rfft_windowed_ok<float>(n)) << n;
    }
    // 36: schedule of 18 starts with 3; 1250: 625 with 5; 136: 68 = 4 * 17.
    for (int n : {0, 2, 16, 24, 28, 30, 33, 34, 36, 50, 136, 1022, 1025, 1250, 1030}) {
        EXPECT_FALSE(rfft_windowed_ok<double>(n)) << n;
        EXPECT_FALSE(rfft_windowed_ok<float>(n)) << n;
    }
    // The full rule over 1 to 8192: n is at least 32, a multiple of 8, and its half is accepted by
    // smooth13. Thus 24 fails on size alone, while 1040 (half 520 = 8 * 5 * 13) passes.
    for (int n = 1; n <= 8192; ++n) {
        const bool want = n >= 32 && n % 8 == 0 && smooth13(n / 2);
        ASSERT_EQ(rfft_windowed_ok<double>(n), want) << n;
        ASSERT_EQ(rfft_windowed_ok<float>(n), want) << n;
    }
}

// Each entry writes exactly rows * (h + 1) values, and nothing for rows = 0.
TEST(EvenPathBatch, WritesOnlyItsRows) {
    // Every buffer holds guard entries past its last row and starts filled with mark. An entry
    // counts as written when it no longer equals mark.
    constexpr double mark = 777.0;
    for (int n : {64, 1250}) {
        const int h = n / 2, rows = 3, guard = 8;
        const size_t bins = static_cast<size_t>(rows) * (h + 1);
        const auto xf = random_signal(static_cast<int64_t>(rows) * n, n);
        const std::vector<double> x(xf.begin(), xf.end()), window(n, 0.5);
        const double* ptrs[rows] = {x.data(), x.data() + n, x.data() + 2 * n};
        // 1250 % 8 = 2 fails rfft_windowed_ok, so only n = 64 covers the windowed entries here.
        const bool windowed = rfft_windowed_ok<double>(n);
        // count = 0 must leave every entry at mark. count = 3 must change exactly the first 3 * (h
        // + 1) spectrum values and the first 3 * n output samples.
        for (long long count : {0LL, 3LL}) {
            const size_t used = count * (h + 1);
            std::vector<std::complex<double>> c(bins + guard, {mark, mark}), cw(bins + guard, {mark, mark});
            std::vector<double> p(bins + guard, mark), pw(bins + guard, mark);
            std::vector<double> back(static_cast<size_t>(rows) * n + guard, mark);
            rfft_even(x.data(), c.data(), count, n);
            rfft_projected<RealSpectrum::Power>(x.data(), p.data(), count, n);
            // irfft_even_rows reads the c just written with the same count, so with count = 0 it
            // has no rows to read or write.
            irfft_even_rows(c.data(), back.data(), count, n);
            if (windowed) {
                rfft_windowed(ptrs, window.data(), cw.data(), count, n);
                rfft_windowed_projected<RealSpectrum::Magnitude>(ptrs, window.data(), pw.data(), count, n);
            }
            for (size_t i = 0; i < bins + guard; ++i) {
                const bool in = i < used;
                ASSERT_EQ(c[i] != std::complex<double>(mark, mark), in) << n << " rows " << count << " at " << i;
                ASSERT_EQ(p[i] != mark, in) << n << " rows " << count << " at " << i;
                if (windowed) {
                    ASSERT_EQ(cw[i] != std::complex<double>(mark, mark), in) << n << " at " << i;
                    ASSERT_EQ(pw[i] != mark, in) << n << " at " << i;
                }
            }
            for (size_t i = 0; i < back.size(); ++i)
                ASSERT_EQ(back[i] != mark, i < static_cast<size_t>(count) * n) << n << " at " << i;
        }
    }
}

// A batch on the worker pool, or run inline inside a pool job, gives the
// bits of the same rows transformed one call at a time.
template <class T>
void check_batch(int n, int rows, int hop) {
    const int h = n / 2;
    const size_t stride = h + 1;
    const auto sig = random_signal(static_cast<int64_t>(rows) * n, 17 * n);
    const std::vector<T> x(sig.begin(), sig.end());
    const auto wf = random_signal(n, 19 * n);
    const std::vector<T> w(wf.begin(), wf.end());
    std::vector<const T*> ptrs(rows);
    // Frames step by hop into x. Every case has hop <= n, so the last frame ends inside the rows *
    // n samples.
    for (int r = 0; r < rows; ++r) ptrs[r] = x.data() + static_cast<size_t>(r) * hop;
    const bool windowed = rfft_windowed_ok<T>(n);

    struct Out {
        std::vector<std::complex<T>> bins, wbins;
        std::vector<T> mag, wpow, back;
        bool operator==(const Out&) const = default;
    };
    // run transforms count rows starting at first and places each output at that row's offset, so
    // one-row calls and a whole batch fill the same positions. The inverse reads the bins this
    // call has just written.
    auto run = [&](long long first, long long count, Out& o) {
        const size_t at = first * stride;
        rfft_even(x.data() + first * n, o.bins.data() + at, count, n);
        rfft_projected<RealSpectrum::Magnitude>(x.data() + first * n, o.mag.data() + at, count, n);
        irfft_even_rows(o.bins.data() + at, o.back.data() + first * n, count, n);
        if (windowed) {
            rfft_windowed(ptrs.data() + first, w.data(), o.wbins.data() + at, count, n);
            rfft_windowed_projected<RealSpectrum::Power>(ptrs.data() + first, w.data(), o.wpow.data() + at, count, n);
        }
    };
    auto make = [&] {
        const size_t b = rows * stride;
        return Out{std::vector<std::complex<T>>(b), std::vector<std::complex<T>>(b), std::vector<T>(b),
                   std::vector<T>(b), std::vector<T>(static_cast<size_t>(rows) * n)};
    };

    // single is the one-thread, row-by-row baseline that pooled and inline_job must match bit for
    // bit.
    Out single = make(), pooled = make(), inline_job = make();
    {
        const Threads one(1);
        for (int r = 0; r < rows; ++r) run(r, 1, single);
    }
    // Long rows, fewer than the threads, share out the passes of each row.
    for (int threads : {2, 3, 8}) {
        const Threads t(threads);
        run(0, rows, pooled);
        EXPECT_TRUE(pooled == single) << threads << " threads";
    }
    const Threads four(4);
    // Two jobs run on four threads and only job 0 runs the batch, so the batch is started from
    // inside a pool job.
    tonvik::parallel_for_jobs(2, [&](int j) {
        if (j == 0) run(0, rows, inline_job);
    });
    EXPECT_TRUE(inline_job == single);
}

TEST(EvenPathBatch, PoolMatchesRowByRow) {
    // Short rows in large batches (96 by 200) sit beside single rows of 32768 to 131072 samples.
    // 1250 fails rfft_windowed_ok, so only its plain entries run.
    const int cases[][3] = {{64, 37, 16},       {2048, 19, 300},   {1250, 11, 1250}, {96, 200, 24},
                            {32768, 1, 32768},  {65536, 3, 40000}, {98304, 2, 98304}, {131072, 1, 131072}};
    for (const auto& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c[0]) + " rows " + std::to_string(c[1]));
        check_batch<double>(c[0], c[1], c[2]);
        check_batch<float>(c[0], c[1], c[2]);
    }
}

// The tables hold twiddle_cache's values, one object per length for every thread.
template <class T>
void check_split_tw(int n) {
    const int h = n / 2;
    const auto st_table = split_tw<T>(n);
    const SplitTw<T>& st = *st_table;
    const auto tw_table = twiddle_cache(n);
    const auto& tw = *tw_table;
    // The duplicated tables exist only below kInterleavedSplit; at or above it they must be empty.
    const bool dup = h < kInterleavedSplit;
    // There are h / 2 + 1 twiddles with two values each: n = 32 gives h = 16 and 18 entries.
    const size_t size = 2 * static_cast<size_t>(h / 2 + 1);
    for (const auto* v : {&st.cos_dup, &st.sin_dup, &st.neg_sin_dup}) ASSERT_EQ(v->size(), dup ? size : 0);
    for (const auto* v : {&st.cos_sin, &st.cos_neg_sin}) ASSERT_EQ(v->size(), size);
    for (int k = 0; k <= h / 2; ++k) {
        // Each entry is the shared double twiddle rounded to T, so all comparisons are exact.
        const T c = static_cast<T>(tw[k].real()), s = static_cast<T>(tw[k].imag());
        const T got[4] = {st.cos_sin[2 * k], st.cos_sin[2 * k + 1], st.cos_neg_sin[2 * k], st.cos_neg_sin[2 * k + 1]};
        const T want[4] = {c, s, c, -s};
        for (int i = 0; i < 4; ++i) ASSERT_EQ(got[i], want[i]) << n << " k " << k << " entry " << i;
        if (!dup) continue;
        // The duplicated layouts repeat each value in adjacent slots, with neg_sin_dup holding the
        // negated sine twice.
        const T got_dup[6] = {st.cos_dup[2 * k],     st.cos_dup[2 * k + 1],     st.sin_dup[2 * k],
                              st.sin_dup[2 * k + 1], st.neg_sin_dup[2 * k], st.neg_sin_dup[2 * k + 1]};
        const T want_dup[6] = {c, c, s, s, -s, -s};
        for (int i = 0; i < 6; ++i) ASSERT_EQ(got_dup[i], want_dup[i]) << n << " k " << k << " entry " << i;
    }
    const SplitTw<T>* other = nullptr;
    // A lookup from a fresh thread must return the same object, so the table is shared, not per
    // thread.
    std::thread([&] { other = table_addr(split_tw<T>(n)); }).join();
    EXPECT_EQ(other, &st);
    // Repeated lookups for another length must also return a single object each time.
    EXPECT_EQ(table_addr(split_tw<T>(n + 2)), table_addr(split_tw<T>(n + 2)));
    EXPECT_EQ(table_addr(split_tw<T>(n)), &st);
}

TEST(EvenPathSplitTw, TablesAreTheTwiddleCacheShared) {
    for (int n : {32, 1000, 1250, 8192}) {
        check_split_tw<double>(n);
        check_split_tw<float>(n);
    }
}

}  // namespace
