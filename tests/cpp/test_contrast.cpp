/*
 * Checks the CPU spectral-contrast kernels in float and double. First, the streamed signal path
 * must match, bit for bit, the row kernel run on the spectra that rfft_stream stores. Second, each
 * entry point must refuse out-of-range band tables with an exact message and leave its output
 * untouched. Third, infinities, zeros and NaNs must come out alike from the row and band-major
 * reductions and the adjoint, run after run. Every input comes from random_values with a fixed
 * seed, so repeated calls see identical data and comparing bits is meaningful.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cpu/contrast.h"
#include "cpu/rfft_stream.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu;
using tonvik::testing::random_values;

// Bit-for-bit equality that also holds for NaN.
template <class T>
bool same_bits(T a, T b) {
    // memcmp compares object representations, so a NaN equals a NaN with the same bits, while +0
    // and -0 count as different.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The streamed contrast reads the spectra that rfft_stream stores: it must
// equal the row kernel on the stored rows bit for bit, which pins the sink's
// group bookkeeping and its per-thread scratch.
template <class T>
void check_stream_against_stored_rows() {
    struct Case {
        int n_fft, hop;
        long long samples;
        bool center;
    };
    // The cases include an odd n_fft of 255 without centring, a hop of 100 larger than a third of
    // the frame, and a 20-sample signal shorter than the 64-sample frame.
    const Case cases[] = {{64, 7, 900, true}, {130, 37, 1000, true}, {255, 100, 3000, false}, {64, 5, 20, true}};
    const long long batch = 3;
    for (const Case& c : cases) {
        // For example, n_fft 64 gives 33 bins and n_fft 255 gives 128.
        const int bins = c.n_fft / 2 + 1;
        // Four bands that end at the top bin. With n_fft 64 the bands are [0,2), [2,12), [12,24)
        // and [24,33), of widths 2, 10, 12 and 9. Each bq entry is at least 1 and no larger than
        // its band's width.
        const std::vector<int32_t> bt = {0, 2, 12, 24, bins};
        const std::vector<int32_t> bq = {1, 8, 9, 4};
        const int n_bands = 4;
        const auto y = random_values<T>(static_cast<size_t>(batch * c.samples), 31);
        const auto window = random_values<T>(static_cast<size_t>(c.n_fft), 32);
        const long long frames = stft_frame_count(c.samples, c.n_fft, c.hop, c.center);
        std::vector<T> mag(static_cast<size_t>(batch * frames * bins));
        const auto none = [] { return [](long long, int, T*, int) {}; };
        // The pad is n_fft/2 exactly when the case is centred, which matches the centre flag given
        // to contrast_stream_signal below. This way both paths frame the signal the same way.
        rfft_stream<RfftOutput::Magnitude>(y.data(), batch, c.samples, window.data(), c.n_fft, c.hop,
                                           c.center ? c.n_fft / 2 : 0, PadMode::Reflect, frames, none, mag.data());
        for (bool linear : {true, false}) {
            // out starts at -7 so that any entry the stream leaves unwritten fails the comparison.
            // scratch starts empty and contrast_stat_row reuses it from row to row.
            std::vector<T> out(static_cast<size_t>(batch * frames * n_bands), T(-7)), want(4), scratch;
            contrast_stream_signal<T>(y.data(), batch, c.samples, window.data(), c.n_fft, c.hop, c.center,
                                      PadMode::Reflect, bt.data(), bq.data(), n_bands, T(1e-6), linear, out.data());
            for (long long r = 0; r < batch * frames; ++r) {
                // Row r of the stored magnitudes begins at r*bins. Rows run batch by batch, and
                // frame by frame within a batch, which is the order the streamed output uses.
                contrast_stat_row(mag.data() + r * bins, bt.data(), bq.data(), n_bands, T(1e-6), linear, scratch,
                                  want.data());
                for (int i = 0; i < n_bands; ++i)
                    ASSERT_EQ(out[r * n_bands + i], want[i]) << "n_fft " << c.n_fft << " row " << r << " band " << i;
            }
        }
    }
}

TEST(ContrastStream, EqualsTheRowKernelOnStoredRows) {
    check_stream_against_stored_rows<float>();
    check_stream_against_stored_rows<double>();
}

// _graph_ffi calls the kernels without the Python wrappers' checks: each
// refuses a table that would index outside the row, before writing anything.
TEST(ContrastKernels, RefuseTablesOutsideTheRow) {
    // Rows of 10 bins; the signal path gets them from n_fft 18.
    const std::vector<double> M(20, 1.0), gy(4, 1.0), y(300, 0.5), window(18, 1.0);
    // For each bad table, every kernel must throw std::invalid_argument with exactly the given
    // message, and out must still hold -7 throughout.
    const auto refuses = [&](const std::vector<int32_t>& bt, const std::vector<int32_t>& bq, const char* what) {
        std::vector<double> out(200, -7.0);
        const std::vector<std::function<void()>> calls = {
            [&] { contrast_reduce<double>(M.data(), 2, 10, bt.data(), bq.data(), 2, 1e-10, true, out.data()); },
            [&] {
                // M read band-major as 1 batch of 10 bins by 2 frames.
                contrast_reduce_band_major<double>(M.data(), 1, 10, 2, bt.data(), bq.data(), 2, 1e-10, false,
                                                   out.data());
            },
            [&] {
                contrast_adjoint_reduce<double>(M.data(), gy.data(), out.data(), 2, 10, bt.data(), bq.data(), 2,
                                                1e-10, true);
            },
            [&] {
                // n_fft 18 gives 18/2+1 = 10 bins, so the same tables are out of range here as in
                // the reductions.
                contrast_stream_signal<double>(y.data(), 1, 300, window.data(), 18, 16, true, PadMode::Reflect,
                                               bt.data(), bq.data(), 2, 1e-10, true, out.data());
            },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "no error for " << what;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), what);
            }
            for (double v : out) ASSERT_EQ(v, -7.0);
        }
    };
    // Respectively: a negative first edge, a falling pair of edges (6 then 5), and a last edge
    // past 10 bins.
    for (const std::vector<int32_t>& bt : {std::vector<int32_t>{-1, 5, 10}, {0, 6, 5}, {0, 5, 11}})
        refuses(bt, {1, 1}, "contrast: band edges must rise within [0, bins]");
    // With edges {0, 5, 10} both bands are 5 wide. So 0 is below 1, 6 is above the width, and -3
    // is negative.
    for (const std::vector<int32_t>& bq : {std::vector<int32_t>{0, 1}, {1, 6}, {-3, 1}})
        refuses({0, 5, 10}, bq, "contrast: band k must be in [1, band width]");
}

// Infinities and zeros select alike in the row and band-major reductions, on
// both paths. A band holding a NaN has a NaN contrast in both, on both paths;
// every kernel reads only its band and gives the same bits on every run (the
// sanitizer build checks the reads).
template <class T>
void check_special_values() {
    // 2 batches of 130 frames, so n is 260 rows of 40 bins.
    const long long batch = 2, bins = 40, frames = 130, n = batch * frames;
    // The bands are 3, 10 and 27 bins wide. Band 0 uses a k equal to its whole width.
    const std::vector<int32_t> bt = {0, 3, 13, 40};
    const std::vector<int32_t> bq = {3, 2, 12};
    const auto run = [&](const T* special, int count) {
        auto X = random_values<T>(static_cast<size_t>(n * bins), 41);
        // Every seventh entry is overwritten with the specials in turn. For example, j = 0, 7, 14
        // and 21 take special[0], special[1], special[2] and then special[0] again.
        for (size_t j = 0; j < X.size(); j += 7) X[j] = special[(j / 7) % count];
        std::vector<T> rows(X.size());
        // X is laid out (batch, bin, frame), the band-major layout. rows holds the same values
        // laid out (batch, frame, bin) for the row kernels.
        for (long long b = 0; b < batch; ++b)
            for (long long k = 0; k < bins; ++k)
                for (long long t = 0; t < frames; ++t)
                    rows[(b * frames + t) * bins + k] = X[(b * bins + k) * frames + t];
        std::vector<T> band(static_cast<size_t>(n * 3)), flat(band.size()), gy(band.size(), T(1)), gM(rows.size());
        contrast_reduce_band_major<T>(X.data(), batch, bins, frames, bt.data(), bq.data(), 3, T(1e-3), true,
                                      band.data());
        contrast_reduce<T>(rows.data(), n, bins, bt.data(), bq.data(), 3, T(1e-3), true, flat.data());
        contrast_adjoint_reduce<T>(rows.data(), gy.data(), gM.data(), n, bins, bt.data(), bq.data(), 3, T(1e-3),
                                   false);
        // Band-major results in frame-major order, then the row results and the gradient.
        std::vector<T> all;
        // The band-major output is (batch, band, frame). Reordering it to (batch, frame, band)
        // makes entry j line up with flat[j] for j < n*3.
        for (long long b = 0; b < batch; ++b)
            for (long long t = 0; t < frames; ++t)
                for (int i = 0; i < 3; ++i) all.push_back(band[(b * 3 + i) * frames + t]);
        all.insert(all.end(), flat.begin(), flat.end());
        all.insert(all.end(), gM.begin(), gM.end());
        return all;
    };
    const T inf = std::numeric_limits<T>::infinity();
    const T infinities[] = {inf, -inf, T(0)};
    const auto a = run(infinities, 3);
    // m = 260 * 3 = 780 contrast values per layout. After 2m entries come the gradient values.
    const size_t m = static_cast<size_t>(n * 3);
    // The band-major and row results must agree bit for bit when the input holds infinities and
    // zeros.
    for (size_t j = 0; j < m; ++j) ASSERT_TRUE(same_bits(a[j], a[m + j])) << "value " << j;

    const T nans[] = {std::numeric_limits<T>::quiet_NaN(), inf, T(0)};
    // Each run rebuilds X from seed 41, so the two runs see the same input and must give the same
    // bits everywhere, gradient included.
    const auto first = run(nans, 3), again = run(nans, 3);
    for (size_t j = 0; j < first.size(); ++j) ASSERT_TRUE(same_bits(first[j], again[j])) << "value " << j;
    size_t nan_bands = 0;
    for (size_t j = 0; j < m; ++j) {
        // A band is NaN in the band-major layout exactly when it is NaN in the row layout.
        ASSERT_EQ(std::isnan(first[j]), std::isnan(first[m + j])) << "value " << j;
        nan_bands += std::isnan(first[j]);
    }
    // This requires more than a quarter of the 780 bands to be NaN, so the NaN agreement above is
    // tested on many bands rather than few.
    ASSERT_GT(nan_bands, m / 4);
}

TEST(ContrastKernels, SpecialValues) {
    check_special_values<float>();
    check_special_values<double>();
}

}  // namespace
