#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cpu/rfft_stream.h"
#include "cpu/spectral.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu;
using tonvik::testing::random_values;

// The streamed statistics read the same spectra that rfft_stream stores, so
// they must equal the row statistic of the stored rows bit for bit: this pins
// the group bookkeeping of the sinks (first frame, count, row stride).
template <class T>
void check_stream_against_stored_rows() {
    struct Case {
        int n_fft, hop;
        long long samples;
        bool center;
    };
    const Case cases[] = {{7, 2, 40, true}, {130, 37, 1000, true}, {512, 100, 3000, false},
                          {512, 1, 700, true}, {64, 5, 3, true}, {16, 4, 1, true}};
    const long long batch = 3;
    for (const Case& c : cases) {
        const auto y = random_values<T>(static_cast<size_t>(batch * c.samples), 11);
        const auto window = random_values<T>(static_cast<size_t>(c.n_fft), 12);
        const long long frames = stft_frame_count(c.samples, c.n_fft, c.hop, c.center);
        const long long pad = c.center ? c.n_fft / 2 : 0;
        const int bins = c.n_fft / 2 + 1;
        std::vector<T> mag(static_cast<size_t>(batch * frames * bins)), pow(mag.size());
        const auto none = [] { return [](long long, int, T*, int) {}; };
        rfft_stream<RfftOutput::Magnitude>(y.data(), batch, c.samples, window.data(), c.n_fft, c.hop, pad,
                                           PadMode::Reflect, frames, none, mag.data());
        rfft_stream<RfftOutput::Power>(y.data(), batch, c.samples, window.data(), c.n_fft, c.hop, pad,
                                       PadMode::Reflect, frames, none, pow.data());
        for (int stat : {0, 1, 2, 3}) {
            std::vector<T> out(static_cast<size_t>(batch * frames), T(-7));
            spectral_stream_signal<T>(y.data(), batch, c.samples, window.data(), c.n_fft, c.hop, c.center,
                                      PadMode::Reflect, stat, T(3), T(1.5), T(1e-6), T(0.6), out.data());
            for (long long r = 0; r < batch * frames; ++r) {
                const T want = stat == StatFlatness
                                   ? detail::stat_row<true>(pow.data() + r * bins, bins, stat, T(3), T(1.5),
                                                            T(1e-6), T(0.6))
                                   : spectral_stat_row(mag.data() + r * bins, bins, stat, T(3), T(1.5), T(1e-6),
                                                       T(0.6));
                ASSERT_EQ(out[r], want) << "n_fft " << c.n_fft << " stat " << stat << " row " << r;
            }
        }
    }
}

TEST(SpectralStream, EqualsTheStatisticOfStoredRows) {
    check_stream_against_stored_rows<float>();
    check_stream_against_stored_rows<double>();
}

// Tiles of 128 doubles or 256 floats, ragged last tiles (519 frames end on a
// tile of 7), single-frame items, and rows longer than one whole-row tile
// (4097 and 8200 frames split in two and three), each frame against the
// frame-major reduction of the same spectrum.
template <class T>
void check_band_major_tiles() {
    const long long batch = 3, bins = 6;
    for (long long frames : {1LL, 127LL, 128LL, 129LL, 255LL, 256LL, 257LL, 300LL, 519LL, 4097LL, 8200LL}) {
        auto M = random_values<T>(static_cast<size_t>(batch * bins * frames), 21);
        for (T& v : M) v = std::abs(v);
        std::vector<T> rows(M.size());
        for (long long b = 0; b < batch; ++b)
            for (long long k = 0; k < bins; ++k)
                for (long long t = 0; t < frames; ++t)
                    rows[(b * frames + t) * bins + k] = M[(b * bins + k) * frames + t];
        for (int stat : {0, 1, 2, 3}) {
            for (T p : {T(2), T(1.5)}) {
                std::vector<T> band(static_cast<size_t>(batch * frames) + 1, T(-7)), flat(band.size() - 1);
                spectral_reduce_band_major<T>(M.data(), batch, bins, frames, stat, T(2), p, T(1e-3), T(0.5),
                                              band.data());
                spectral_reduce<T>(rows.data(), batch * frames, bins, stat, T(2), p, T(1e-3), T(0.5), flat.data());
                EXPECT_EQ(band.back(), T(-7)) << "written past the end";
                for (size_t i = 0; i < flat.size(); ++i)
                    ASSERT_NEAR(band[i], flat[i], (sizeof(T) == 8 ? 1e-12 : 1e-5) * (1 + std::abs(flat[i])))
                        << "frames " << frames << " stat " << stat << " at " << i;
            }
        }
    }
}

TEST(SpectralReduceBandMajor, TilesMatchFrameMajorRows) {
    // One thread walks centroid and rolloff in whole-row tiles; three items
    // on most thread counts do not share out evenly and take 1 KiB tiles.
    for (int threads : {1, 0}) {
        tonvik::testing::Threads setting(threads);
        check_band_major_tiles<float>();
        check_band_major_tiles<double>();
    }
}

}  // namespace
