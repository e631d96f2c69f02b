/*
 * Tests the CPU convolution kernels against brute-force sums. The streamed real and complex
 * forward paths, and their adjoints, are compared with circular convolution computed here. The
 * direct FIR path is compared with a linear sum in double, including windows at both ends of the
 * 64-bit index range. A table of malformed arguments must each be refused with
 * std::invalid_argument, or with std::overflow_error for an oversized spectrum. The sizes are
 * chosen so that rows and windows run to the end of every buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "cpu/conv.h"
#include "cpu/conv_adjoint.h"

namespace {

using namespace tonvik::cpu;
using C = std::complex<double>;
// These are window starts at the extremes of long long, used by DirectAtTheLimits and by the
// refusal table.
constexpr long long kTop = std::numeric_limits<long long>::max();
constexpr long long kBottom = std::numeric_limits<long long>::min();

template <class E>
std::vector<E> random_rows(long long count, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist;
    std::vector<E> v(static_cast<size_t>(count));
    for (auto& x : v) {
        if constexpr (std::is_same_v<E, C>) x = C(dist(gen), dist(gen));
        else x = static_cast<E>(dist(gen));
    }
    return v;
}

// Sample m of the circular convolution of x (at offset off in nf zeros) with k.
template <class E>
E circular_at(const E* x, long long lx, long long off, const E* k, long long lk, long long nf, long long m) {
    // Each product x[i]*k[j] is added into sample (off+i+j) mod nf, which costs lx*lk steps. For
    // example, with nf 7 and off 0, i = 5 and j = 3 land on sample 8 % 7 = 1. off+i+j must not be
    // negative, or % gives a negative index that matches no m.
    E s = E(0);
    for (long long i = 0; i < lx; ++i)
        for (long long j = 0; j < lk; ++j)
            if ((off + i + j) % nf == m) s += x[i] * k[j];
    return s;
}

// Every row fills its transform row to the end and the window ends at nf:
// the reads and writes at the buffers' edges are the ones the sanitizers see.
TEST(ConvKernels, TransformRowsFilledToTheEdge) {
    for (long long nf : {1LL, 2LL, 7LL, 48LL, 1155LL}) {
        // lx equals nf, so the input fills the transform row exactly. lk is a third of nf but at
        // least 1: nf 1 gives 1, and nf 1155 gives 385.
        const long long rows = 19, lx = nf, lk = std::max(1LL, nf / 3);
        const auto x = random_rows<double>(rows * lx, 1);
        const auto k = random_rows<double>(lk, 2);
        const auto spec = conv_kernel_spectrum(k.data(), 1, lk, nf);
        std::vector<double> out(static_cast<size_t>(rows * nf));
        // Offset 0, and a window from 0 of length nf, so each output row is the full circular
        // result.
        conv_rows_streamed(x.data(), rows, lx, 0, spec.data(), 1, nf, 0, nf, out.data());
        const auto xc = random_rows<C>(rows * lx, 3);
        const auto kc = random_rows<C>(lk, 4);
        const auto cspec = conv_cplx_kernel_spectrum(kc.data(), 1, lk, nf);
        std::vector<C> outc(static_cast<size_t>(rows * nf));
        conv_cplx_forward_prepared(xc.data(), cspec.data(), rows, 1, lx, nf, 0, nf, outc.data());
        // Rows 0, 6, 12 and 18 are checked, at about 17 positions each. For nf 1155 the step is
        // 67, and for nf 1 or 2 the step is 1.
        for (long long r = 0; r < rows; r += 6)
            for (long long m = 0; m < nf; m += std::max(1LL, nf / 17)) {
                EXPECT_NEAR(out[r * nf + m], circular_at(x.data() + r * lx, lx, 0, k.data(), lk, nf, m), 1e-9);
                EXPECT_LT(std::abs(outc[r * nf + m] - circular_at(xc.data() + r * lx, lx, 0, kc.data(), lk, nf, m)),
                          1e-9);
            }
    }
}

TEST(ConvKernels, AdjointAtTheEdges) {
    // gy rows end at nf, w fills nf, the window is all of [0, nf).
    for (long long nf : {1LL, 5LL, 64LL}) {
        // gy starts at off and ends exactly at nf. For example, nf 5 gives off 2 and lg 3.
        const long long rows = 3, off = nf / 2, lg = nf - off, lw = nf;
        const auto gy = random_rows<double>(rows * lg, 5);
        const auto w = random_rows<double>(lw, 6);
        std::vector<double> sep(static_cast<size_t>(rows * nf)), sum(static_cast<size_t>(nf));
        // The flag chooses the output. false gives one nf row per gy row. true sums every row into
        // a single nf row.
        conv_adjoint(gy.data(), w.data(), rows, 1, lg, lw, nf, off, 0, nf, false, sep.data());
        conv_adjoint(gy.data(), w.data(), rows, 1, lg, lw, nf, off, 0, nf, true, sum.data());
        // The adjoint of convolving with w is correlation, which equals circular convolution with
        // w reversed, placed at the same offset.
        std::vector<double> wr(w.rbegin(), w.rend());
        for (long long m = 0; m < nf; ++m) {
            double total = 0;
            for (long long r = 0; r < rows; ++r) {
                const double want = circular_at(gy.data() + r * lg, lg, off, wr.data(), lw, nf, m);
                EXPECT_NEAR(sep[r * nf + m], want, 1e-9);
                total += want;
            }
            EXPECT_NEAR(sum[m], total, 1e-9);
        }
        const auto gyc = random_rows<C>(rows * lg, 7);
        // Here w has one row per gy row, not a single shared row. So each row gets its own
        // conjugated, reversed reference in vr.
        const auto wc = random_rows<C>(rows * lw, 8);
        std::vector<C> outc(static_cast<size_t>(rows * nf)), sumc(static_cast<size_t>(nf));
        conv_cplx_adjoint(gyc.data(), wc.data(), rows, rows, lg, lw, nf, off, 0, nf, false, outc.data());
        conv_cplx_adjoint(gyc.data(), wc.data(), rows, rows, lg, lw, nf, off, 0, nf, true, sumc.data());
        for (long long r = 0; r < rows; ++r) {
            std::vector<C> vr(static_cast<size_t>(lw));
            for (long long q = 0; q < lw; ++q) vr[q] = std::conj(wc[r * lw + lw - 1 - q]);
            for (long long m = 0; m < nf; ++m)
                EXPECT_LT(std::abs(outc[r * nf + m] - circular_at(gyc.data() + r * lg, lg, off, vr.data(), lw, nf, m)),
                          1e-9);
        }
        for (long long m = 0; m < nf; ++m)
            EXPECT_LT(std::abs(sumc[m] - (outc[m] + outc[nf + m] + outc[2 * nf + m])), 1e-9);
    }
}

TEST(ConvKernels, DirectAtTheLimits) {
    const auto x = random_rows<float>(2 * 70, 9);
    const auto h = random_rows<float>(70, 10);
    std::vector<float> out(2 * 200, -1.0f);
    // Kernels of 64 and 65 taps (stack and heap), both rows to the last sample.
    for (long long lh : {0LL, 1LL, 64LL, 65LL}) {
        // The window starts at -5 with 200 outputs, so output k is sample k-5. The first 5 outputs
        // are zero, and so is everything past sample 70+lh-2.
        fir_convolve_rows(x.data(), h.data(), 2, 1, 70, lh, -5, 200, out.data());
        for (long long r = 0; r < 2; ++r)
            for (long long k = 0; k < 200; ++k) {
                const long long n = k - 5;
                double want = 0;
                for (long long j = 0; j < lh; ++j)
                    if (n - j >= 0 && n - j < 70) want += double(h[j]) * x[r * 70 + n - j];
                EXPECT_NEAR(out[r * 200 + k], want, 1e-4) << lh << " " << n;
            }
    }
    // Windows whose sample indices reach both ends of the 64-bit range.
    fir_convolve_rows(x.data(), h.data(), 2, 1, 70, 65, kTop - 200, 200, out.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    // Resetting to -1 makes the next check see only the second call's writes.
    std::fill(out.begin(), out.end(), -1.0f);
    // This window starts at the most negative index and lies wholly before the signal, so again
    // every output must be zero.
    fir_convolve_rows(x.data(), h.data(), 2, 1, 70, 65, kBottom, 200, out.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

TEST(ConvKernels, Refusals) {
    const std::vector<double> x(16, 1.0);
    std::vector<double> y(64);
    std::vector<C> yc(64);
    const std::vector<C> xc(16);
    const auto spec = conv_kernel_spectrum(x.data(), 1, 4, 8);
    const auto refused = [](auto call) { EXPECT_THROW(call(), std::invalid_argument); };

    // Start 1 with length kTop puts the window's end beyond the range of long long.
    refused([&] { fir_convolve_rows(x.data(), x.data(), 1, 1, 4, 4, 1, kTop, y.data()); });
    // Three input rows with two kernel rows: neither one kernel row nor one per input row.
    refused([&] { fir_convolve_rows(x.data(), x.data(), 3, 2, 4, 4, 0, 4, y.data()); });
    refused([&] { fir_convolve_rows(x.data(), x.data(), 3, 0, 4, 0, 0, 4, y.data()); });
    refused([&] { fir_convolve_rows(x.data(), x.data(), 1, 1, -1, 4, 0, 4, y.data()); });
    // 9 kernel taps do not fit a transform of 8.
    refused([&] { conv_kernel_spectrum(x.data(), 1, 9, 8); });
    // rows x nf beyond 64 bits is refused, not allocated short.
    EXPECT_THROW(conv_kernel_spectrum(x.data(), 1LL << 40, 1, 1LL << 30), std::overflow_error);
    refused([&] { conv_kernel_spectrum(x.data(), 1, 1, 0); });
    refused([&] { conv_cplx_kernel_spectrum(xc.data(), 1, 1, 1LL << 31); });
    // Each tuple is one bad window: off+len past nf (0+9 > 8), off at kTop, a negative off, a
    // negative start, start 9 past nf, start+outlen overflowing, and start 8 with one more output
    // past nf.
    for (auto [off, len, start, outlen] : {std::array<long long, 4>{0, 9, 0, 4}, {kTop, 1, 0, 4}, {-1, 1, 0, 4},
                                          {0, 4, -1, 4}, {0, 4, 9, 0}, {0, 4, 1, kTop}, {0, 4, 8, 1}}) {
        refused([&] { conv_rows_streamed(x.data(), 1, len, off, spec.data(), 1, 8, start, outlen, y.data()); });
        refused([&] { conv_adjoint(x.data(), x.data(), 1, 1, len, 1, 8, off, start, outlen, true, y.data()); });
        refused([&] { conv_cplx_adjoint(xc.data(), xc.data(), 1, 1, len, 1, 8, off, start, outlen, false, yc.data()); });
    }
    // Zero spectrum rows for two input rows.
    refused([&] { conv_rows_streamed(x.data(), 2, 4, 0, spec.data(), 0, 8, 0, 8, y.data()); });
    // The output window [4, 9) runs past nf 8.
    refused([&] { conv_cplx_forward_prepared(xc.data(), yc.data(), 1, 1, 4, 8, 4, 5, yc.data()); });
    // w with neither one row nor one per gy row, including none.
    refused([&] { conv_adjoint(x.data(), x.data(), 2, 0, 4, 4, 8, 0, 0, 8, true, y.data()); });
    refused([&] { conv_cplx_adjoint(xc.data(), xc.data(), 3, 2, 4, 4, 8, 0, 0, 8, false, yc.data()); });
    // A w of 9 taps is longer than nf 8.
    refused([&] { conv_adjoint(x.data(), x.data(), 1, 1, 4, 9, 8, 0, 0, 8, false, y.data()); });

    // No gy rows: a summed window of zeros, and w (none here) is not read.
    std::fill(y.begin(), y.end(), 7.0);
    // With no rows, both pointers may be null. The summed window of 8 is zeroed, and y[8] stays 7,
    // so nothing past the window is written.
    conv_adjoint<double>(nullptr, nullptr, 0, 0, 4, 4, 8, 0, 0, 8, true, y.data());
    EXPECT_TRUE(std::all_of(y.begin(), y.begin() + 8, [](double v) { return v == 0.0; }));
    EXPECT_EQ(y[8], 7.0);
}

}  // namespace
