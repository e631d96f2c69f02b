// rfft, irfft and fft against the long-double reference, over lengths and row
// counts that reach every path. Inputs are float values (exact in double), so
// one reference serves both element types, and each reference also checks an
// inverse: irfft takes the rounded reference spectrum back to the row, and the
// inverse fft is the forward reference read at -k over n. Every output lies
// between guard values, and a row left unwritten keeps the guard value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/threadpool.h"
#include "cpu_engine/config.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/long_row.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu_engine;
using tonvik::testing::cld;
using tonvik::testing::Threads;
using tonvik::testing::reference_fft;
using tonvik::testing::relative_error;

constexpr float kGuard = 1234.5f;
constexpr size_t kPad = 32;

// len values between kPad guard values on either side; all of it starts as
// the guard value.
template <class T>
struct Guarded {
    std::vector<T> buf;
    explicit Guarded(size_t len) : buf(len + 2 * kPad, T(kGuard)) {}
    T* data() { return buf.data() + kPad; }
    std::complex<T>* cdata() { return reinterpret_cast<std::complex<T>*>(data()); }
    bool guards_intact() const {
        for (size_t i = 0; i < kPad; ++i)
            if (buf[i] != T(kGuard) || buf[buf.size() - 1 - i] != T(kGuard)) return false;
        return true;
    }
};

// The Bluestein multiplier for one scope; the default afterwards.
struct BlueMult {
    explicit BlueMult(double m) { bluestein_mult().store(m); }
    ~BlueMult() { bluestein_mult().store(6.0); }
};

int largest_prime(int n) {
    int largest = 1;
    for (int d = 2; d <= n; ++d)
        while (n % d == 0) {
            largest = d;
            n /= d;
        }
    return largest;
}

// Per row, relative L2. Bluestein and the prime passes of the tile path get
// the looser bound.
template <class T>
double tolerance(int n, bool loose) {
    const double lg = std::max(std::log2(static_cast<double>(n)), 1.0);
    if (sizeof(T) == 8) return (loose ? 5e-15 : 2e-15) * lg;
    return (loose ? 2e-6 : 1e-6) * lg;
}

template <class T>
double tolerance(FftDriver driver, int n, long long rows) {
    const FftPath path =
        choose_path(driver, n, rows, sizeof(T) == 8, bluestein_mult().load(std::memory_order_relaxed));
    return tolerance<T>(n, path == FftPath::bluestein || largest_prime(n) > 13);
}

const char* type_name(float) { return "float"; }
const char* type_name(double) { return "double"; }

std::vector<float> random_values(size_t count, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(gen);
    return v;
}

uint64_t seed_of(int n, long long rows) { return 1000003ULL * n + static_cast<uint64_t>(rows); }

// Relative L2 error of a real row.
template <class T>
double real_error(const T* got, const float* want, int n) {
    long double num = 0, den = 0;
    for (int j = 0; j < n; ++j) {
        const long double d = static_cast<long double>(got[j]) - want[j];
        num += d * d;
        den += static_cast<long double>(want[j]) * want[j];
    }
    return static_cast<double>(std::sqrt(num / (den > 0 ? den : 1.0L)));
}

// The worst row error and its row.
struct Worst {
    double err = 0;
    long long row = -1;
    void add(double e, long long r) {
        if (!(e <= err)) {
            err = e;
            row = r;
        }
    }
};

// ---- Real rows: rfft against the reference spectra, irfft of the rounded
// spectra (with junk in Im X[0] and Im X[n/2], which it must ignore) back to
// the rows.

template <class T>
void run_real(int n, long long rows, const std::vector<float>& x, const std::vector<std::vector<cld>>& X) {
    SCOPED_TRACE(type_name(T()));
    const long long bins = n / 2 + 1;
    const std::vector<T> xt(x.begin(), x.end());
    {
        const double tol = tolerance<T>(FftDriver::rfft, n, rows);
        Guarded<T> out(2 * rows * bins);
        rfft<T>(xt.data(), out.cdata(), rows, n);
        EXPECT_TRUE(out.guards_intact()) << "rfft";
        Worst worst;
        for (long long r = 0; r < rows; ++r) {
            const T* row = out.data() + 2 * r * bins;
            worst.add(relative_error(row, X[r]), r);
            EXPECT_EQ(row[1], T(0)) << "rfft: Im X[0] of row " << r;
            if (n % 2 == 0) {
                EXPECT_EQ(row[2 * (bins - 1) + 1], T(0)) << "rfft: Im X[n/2] of row " << r;
            }
        }
        EXPECT_LE(worst.err, tol) << "rfft, row " << worst.row;
    }
    {
        const double tol = tolerance<T>(FftDriver::irfft, n, rows);
        std::vector<T> spec(2 * rows * bins);
        const std::vector<float> junk = random_values(2 * rows, ~seed_of(n, rows));
        for (long long r = 0; r < rows; ++r) {
            T* s = spec.data() + 2 * r * bins;
            for (long long k = 0; k < bins; ++k) {
                s[2 * k] = static_cast<T>(X[r][k].real());
                s[2 * k + 1] = static_cast<T>(X[r][k].imag());
            }
            s[1] = junk[2 * r];
            if (n % 2 == 0) s[2 * (bins - 1) + 1] = junk[2 * r + 1];
        }
        Guarded<T> out(rows * n);
        irfft<T>(reinterpret_cast<const std::complex<T>*>(spec.data()), out.data(), rows, n);
        EXPECT_TRUE(out.guards_intact()) << "irfft";
        Worst worst;
        for (long long r = 0; r < rows; ++r) worst.add(real_error(out.data() + r * n, x.data() + r * n, n), r);
        EXPECT_LE(worst.err, tol) << "irfft, row " << worst.row;
    }
}

void check_real(int n, long long rows) {
    SCOPED_TRACE("real rows, n = " + std::to_string(n) + ", rows = " + std::to_string(rows));
    const std::vector<float> x = random_values(rows * n, seed_of(n, rows));
    std::vector<std::vector<cld>> X(rows);
    std::vector<double> packed(2 * static_cast<size_t>(n));
    for (long long r = 0; r < rows; ++r) {
        for (int j = 0; j < n; ++j) {
            packed[2 * j] = x[r * n + j];
            packed[2 * j + 1] = 0;
        }
        X[r] = reference_fft(packed.data(), n, false);
        X[r].resize(n / 2 + 1);
    }
    run_real<double>(n, rows, x, X);
    run_real<float>(n, rows, x, X);
}

// ---- Complex rows, both directions, out of place or in place.

template <class T>
void run_complex(int n, long long rows, const std::vector<float>& x, const std::vector<std::vector<cld>>& X,
                 bool in_place) {
    SCOPED_TRACE(type_name(T()));
    const double tol = tolerance<T>(FftDriver::fft, n, rows);
    const std::vector<T> xt(x.begin(), x.end());
    std::vector<cld> want(n);
    for (const bool inverse : {false, true}) {
        Guarded<T> out(2 * rows * n);
        if (in_place) {
            std::copy(xt.begin(), xt.end(), out.data());
            fft<T>(out.cdata(), out.cdata(), rows, n, inverse);
        } else {
            fft<T>(reinterpret_cast<const std::complex<T>*>(xt.data()), out.cdata(), rows, n, inverse);
        }
        EXPECT_TRUE(out.guards_intact()) << "inverse " << inverse;
        Worst worst;
        for (long long r = 0; r < rows; ++r) {
            for (int k = 0; k < n; ++k)
                want[k] = inverse ? X[r][(n - k) % n] / static_cast<long double>(n) : X[r][k];
            worst.add(relative_error(out.data() + 2 * r * n, want), r);
        }
        EXPECT_LE(worst.err, tol) << "inverse " << inverse << ", row " << worst.row;
    }
}

void check_complex(int n, long long rows, bool in_place = false) {
    SCOPED_TRACE("complex rows, n = " + std::to_string(n) + ", rows = " + std::to_string(rows) +
                 (in_place ? ", in place" : ""));
    const std::vector<float> x = random_values(2 * rows * n, seed_of(n, rows));
    std::vector<std::vector<cld>> X(rows);
    const std::vector<double> xd(x.begin(), x.end());
    for (long long r = 0; r < rows; ++r) X[r] = reference_fft(xd.data() + 2 * r * n, n, false);
    run_complex<double>(n, rows, x, X, in_place);
    run_complex<float>(n, rows, x, X, in_place);
}

// rfft and irfft: the even path (32, 40, 1024, 1250), the half-length tile (2,
// 30, 34, 74 through a Rader pass), Bluestein (94, and 34 with few rows), the
// row path (525, 625 with its fused pair pass) and the paired tile (1, 3, 81, 495).
const int kRealLengths[] = {1, 2, 3, 30, 32, 34, 40, 74, 81, 94, 495, 525, 625, 1024, 1250};
// fft: the tile (1, 2, 3, 15, 495; 17, 37, 41 through Rader passes; 119 and 136
// with many rows), Bluestein (47; 41, 119 and 136 with few rows), the row path
// (16 in a single pass, 525, 1024).
const int kComplexLengths[] = {1, 2, 3, 15, 16, 17, 37, 41, 47, 119, 136, 495, 525, 1024};
// Few and many units for both types, odd counts leave a lone row in a pair,
// and 17 and 33 rows end on part-filled tiles.
const long long kRowCounts[] = {0, 1, 2, 3, 7, 17, 33};

// ---- Path choice

struct PathCase {
    FftDriver driver;
    int n;
    long long rows;
    bool is_double;
    double mult;
    FftPath want;
};

TEST(DriversPath, WorkedExamples) {
    constexpr auto rfft = FftDriver::rfft, irfft = FftDriver::irfft, fft = FftDriver::fft;
    constexpr auto even = FftPath::even, blue = FftPath::bluestein, row = FftPath::row, tile = FftPath::tile;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PathCase cases[] = {
        {rfft, 1024, 1000, true, 6.0, even},
        {rfft, 40, 1000, true, 6.0, even},
        {rfft, 1250, 1000, true, 6.0, even},   // h = 625: odd but not below 512
        {rfft, 30, 1000, true, 6.0, tile},     // h = 15 < 16: half-length tile
        {rfft, 32, 1000, true, 6.0, even},
        {rfft, 94, 1000, true, 6.0, blue},     // 47 > 6 log2(188)
        {rfft, 34, 1000, true, 6.0, tile},
        {rfft, 34, 2, true, 6.0, blue},        // one pair, lpf 17 > 13
        {rfft, 34, 5, true, 6.0, tile},        // three pairs: not few
        {irfft, 34, 4, true, 6.0, blue},
        {rfft, 625, 1001, true, 6.0, row},
        {rfft, 81, 1000, true, 6.0, tile},     // odd below 512
        {rfft, 1, 1, true, 6.0, tile},
        {rfft, 2, 1, true, 6.0, tile},
        {fft, 37, 1000, true, 6.0, tile},      // 37 <= 6 log2(74)
        {fft, 41, 1000, true, 6.0, tile},      // Rader exception
        {fft, 41, 2, true, 6.0, blue},         // few: no exception
        {fft, 41, 4, false, 6.0, blue},        // few for float
        {fft, 41, 5, false, 6.0, tile},
        {fft, 47, 1000, true, 6.0, blue},      // 46 = 2 * 23
        {fft, 4099, 1000, true, 6.0, blue},    // prime above 4096
        {fft, 1024, 1000, true, 6.0, row},
        {fft, 16, 1, true, 6.0, row},
        {fft, 15, 1000, true, 6.0, tile},
        // The few-rows threshold moves at n = 128.
        {fft, 119, 2, true, 6.0, blue},
        {fft, 119, 3, true, 6.0, tile},
        {fft, 119, 4, false, 6.0, blue},
        {fft, 119, 5, false, 6.0, tile},
        {fft, 136, 4, true, 6.0, blue},
        {fft, 136, 5, true, 6.0, tile},
        {fft, 136, 8, false, 6.0, blue},
        {fft, 136, 9, false, 6.0, tile},
        // Odd 13-smooth lengths either side of 512.
        {fft, 495, 1000, true, 6.0, tile},
        {rfft, 495, 1000, true, 6.0, tile},
        {irfft, 495, 1000, true, 6.0, tile},
        {fft, 525, 1000, true, 6.0, row},
        {rfft, 525, 1000, true, 6.0, row},
        {irfft, 525, 1000, true, 6.0, row},
        // A multiplier of zero, below zero or NaN leaves only the even path and
        // the Rader exception; a huge one leaves Bluestein to few rows.
        {fft, 1024, 1000, true, 0.0, blue},
        {fft, 1, 1000, true, 0.0, blue},
        {rfft, 30, 1000, true, -1.0, blue},
        {rfft, 1024, 1000, true, 0.0, even},
        {fft, 41, 1000, true, nan, tile},
        {fft, 43, 1000, false, nan, tile},
        {fft, 16, 1000, false, nan, blue},
        {irfft, 81, 1000, true, nan, blue},
        {fft, 4099, 1000, true, 1e300, tile},
        {fft, 4099, 4, true, 1e300, blue},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(choose_path(c.driver, c.n, c.rows, c.is_double, c.mult), c.want)
            << "driver " << static_cast<int>(c.driver) << ", n " << c.n << ", rows " << c.rows << ", double "
            << c.is_double << ", mult " << c.mult;
    }
}

// ---- Accuracy

TEST(DriversAccuracy, RealLengthsAndRowCounts) {
    for (const int n : kRealLengths)
        for (const long long rows : kRowCounts) check_real(n, rows);
}

TEST(DriversAccuracy, ComplexLengthsAndRowCounts) {
    for (const int n : kComplexLengths)
        for (const long long rows : kRowCounts) check_complex(n, rows);
}

// Every length up to 160, then a sparser spread to 300, with row counts that
// move each length between the few-rows and many-rows choices.
TEST(DriversAccuracy, SpreadOfLengths) {
    const long long rows_by_n[] = {1, 2, 3, 5, 9};
    for (int n = 1; n <= 300; n += n < 160 ? 1 : 7) {
        check_real(n, rows_by_n[n % 5]);
        check_complex(n, rows_by_n[(n + 2) % 5]);
    }
}

TEST(DriversAccuracy, LargeLengths) {
    check_complex(4099, 1);   // Bluestein, prime above 4096
    check_complex(3093, 2);   // Bluestein, 3 * 1031
    check_complex(4096, 3);   // row
    check_complex(65536, 2);  // row, one row per job
    check_complex(1023, 9);   // tile: 3 * 11 * 31, 31 by a Rader pass
    check_real(8192, 3);      // even
    check_real(2310, 5);      // even, h = 1155 = 3 * 5 * 7 * 11
    check_real(2062, 2);      // Bluestein, even n = 2 * 1031
    check_real(1023, 17);     // paired tile with a Rader pass (9 pairs: not few)
    check_real(4095, 3);      // row, 3^2 * 5 * 7 * 13
}

// The job division changes with the worker count: one job for everything on
// one thread, groups and single rows or tiles on four.
TEST(DriversAccuracy, OneAndFourThreads) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Threads guard(threads);
        for (const long long rows : {3LL, 33LL}) {
            for (const int n : {30, 34, 81, 94, 625, 1024}) check_real(n, rows);
            for (const int n : {37, 41, 47, 1024}) check_complex(n, rows);
        }
    }
}

TEST(DriversAccuracy, ZeroNegativeAndNanMultiplier) {
    for (const double mult : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE("multiplier " + std::to_string(mult));
        const BlueMult guard(mult);
        for (int n = 1; n <= 41; ++n) {
            const int len = n <= 40 ? n : 1024;
            check_real(len, 3);
            check_complex(len, 3);
        }
    }
}

// out == x on every path of fft: a single-pass row (16), longer rows (525,
// 1024), tiles (1, 15, 37 through a Rader pass) and Bluestein (47; 41 with few rows).
TEST(DriversInPlace, FftOnEveryPath) {
    for (const int n : {1, 15, 16, 37, 41, 47, 525, 1024})
        for (const long long rows : {2LL, 17LL}) check_complex(n, rows, true);
}

// ---- A few long rows in four steps

// Complex lengths in both splits: tile columns (131072 = 64 x 2048; 187500 =
// 100 x 1875 with a part-filled last tile) and gathered columns (524288 =
// 512 x 1024; 360360 = 585 x 616, odd columns and part-filled blocks). Real
// lengths through the half-length transform: 262144 (tile) and 720720
// (gathered); double rows from 65536 (64 x 1024); a lone row of 32768 as
// 64 x 512, of 16384 as 32 x 512. Three rows take the four
// steps, four the ordinary row jobs; a power-of-two row alone from 256 KiB
// (16384 double, 32768 float), the half row of a real transform alike;
// shorter rows, two of them and rows of other lengths take the row path
// instead (from 512 KiB with the passes of each row shared out).
TEST(DriversLongRows, FourStepAgainstReference) {
    EXPECT_EQ(four_step_n1(65536, 3, true), 64);
    EXPECT_EQ(four_step_n1(131072, 3, true), 64);
    EXPECT_EQ(four_step_n1(131072, 3, false), 64);
    EXPECT_EQ(four_step_n1(524288, 1, false), 512);
    EXPECT_EQ(four_step_n1(131072, 4, true), 0);
    EXPECT_EQ(four_step_n1(65536, 1, false), 64);
    EXPECT_EQ(four_step_n1(32768, 1, true), 64);
    EXPECT_EQ(four_step_n1(32768, 1, false), 64);
    EXPECT_EQ(four_step_n1(16384, 1, true), 32);
    EXPECT_EQ(four_step_n1(8192, 1, true), 0);
    EXPECT_EQ(four_step_n1(65536, 2, false), 0);
    EXPECT_EQ(four_step_n1(40000, 1, true), 0);
    check_complex(16384, 1);
    check_complex(32768, 1);
    check_complex(65536, 3);
    check_complex(65536, 4);
    check_complex(131072, 1);
    check_complex(187500, 1);
    check_complex(360360, 1, true);
    check_complex(524288, 1);
    check_real(65536, 1);
    check_real(131072, 2);
    check_real(262144, 1);
    check_real(720720, 1);
}

// The four steps split their work by the worker count, and a few long rows
// share out the passes of each row; the results may not depend on either.
template <class T>
void check_thread_counts(int n, long long rows) {
    SCOPED_TRACE("n = " + std::to_string(n) + ", rows " + std::to_string(rows));
    const long long bins = n / 2 + 1;
    const std::vector<float> xf = random_values(2 * rows * n, seed_of(n, rows));
    const std::vector<T> x(xf.begin(), xf.end());
    const auto* xc = reinterpret_cast<const std::complex<T>*>(x.data());
    std::vector<std::complex<T>> want_c(rows * n), want_r(rows * bins), got_c(rows * n), got_r(rows * bins);
    std::vector<T> want_i(rows * n), got_i(rows * n);
    const auto run = [&](std::vector<std::complex<T>>& c, std::vector<std::complex<T>>& r, std::vector<T>& i) {
        fft<T>(xc, c.data(), rows, n, false);
        fft<T>(c.data(), c.data(), rows, n, true);
        rfft<T>(x.data(), r.data(), rows, n);
        irfft<T>(xc, i.data(), rows, n);
    };
    {
        const Threads guard(1);
        run(want_c, want_r, want_i);
    }
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Threads guard(threads);
        run(got_c, got_r, got_i);
        EXPECT_TRUE(got_c == want_c) << "fft";
        EXPECT_TRUE(got_r == want_r) << "rfft";
        EXPECT_TRUE(got_i == want_i) << "irfft";
    }
}

TEST(DriversLongRows, BitIdenticalAcrossThreadCounts) {
    for (const int n : {16384, 32768, 49152, 65536, 360360}) {
        check_thread_counts<double>(n, 2);
        check_thread_counts<float>(n, 1);
    }
    check_thread_counts<double>(16384, 1);
    check_thread_counts<double>(65536, 1);
    check_thread_counts<double>(20000, 1);
    check_thread_counts<float>(131072, 3);
}

// ---- Round trips, no reference: inverse after forward returns the input.

TEST(DriversRoundTrip, RealAndComplexOnEveryPath) {
    const long long rows = 5;
    for (const int n : {1, 2, 3, 30, 34, 40, 81, 94, 495, 525, 625, 1024, 1250, 4099}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const long long bins = n / 2 + 1;
        const std::vector<float> x = random_values(2 * rows * n, seed_of(n, rows));
        const std::vector<double> xd(x.begin(), x.end());

        std::vector<std::complex<double>> spec(rows * bins);
        std::vector<double> back(rows * n);
        rfft<double>(xd.data(), spec.data(), rows, n);
        irfft<double>(spec.data(), back.data(), rows, n);
        for (long long r = 0; r < rows; ++r)
            EXPECT_LE(real_error(back.data() + r * n, x.data() + r * n, n), tolerance<double>(n, true))
                << "real, row " << r;

        std::vector<std::complex<double>> z(rows * n), w(rows * n);
        const auto* xc = reinterpret_cast<const std::complex<double>*>(xd.data());
        fft<double>(xc, z.data(), rows, n, false);
        fft<double>(z.data(), w.data(), rows, n, true);
        const double* wd = reinterpret_cast<const double*>(w.data());
        EXPECT_LE(real_error(wd, x.data(), static_cast<int>(2 * rows * n)), tolerance<double>(n, true)) << "complex";
    }
}

}  // namespace
