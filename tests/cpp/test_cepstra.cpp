#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cpu/cepstra.h"
#include "cpu/dct.h"

namespace {

using namespace tonvik::cpu;

template <class T>
std::vector<Band<T>> bands_of(const std::vector<int>& widths) {
    std::vector<Band<T>> bands(widths.size());
    for (size_t j = 0; j < widths.size(); ++j) {
        bands[j].start = static_cast<int>(j);
        bands[j].weights.assign(static_cast<size_t>(widths[j]), T(1));
    }
    return bands;
}

TEST(CepstraProjection, EveryDctEntryIsUsedOnce) {
    // Bands 1, 3 and 4 are empty.
    const auto bands = bands_of<double>({2, 0, 1, 0, 0, 3});
    const int n_bands = 6, n_out = 9;  // more rows than bands
    const auto dct = tonvik::dct_rows<double>(n_out, n_bands, 22.0);
    const auto p = make_cepstra_projection(bands, dct, n_out);
    ASSERT_EQ(p.active, (std::vector<int>{0, 2, 5}));
    ASSERT_EQ(p.dct_active.size(), size_t(n_out * 3));
    ASSERT_EQ(p.empty_sum.size(), size_t(n_out));
    for (int k = 0; k < n_out; ++k) {
        const double* row = dct.data() + k * n_bands;
        EXPECT_EQ(p.dct_active[k * 3 + 0], row[0]);
        EXPECT_EQ(p.dct_active[k * 3 + 1], row[2]);
        EXPECT_EQ(p.dct_active[k * 3 + 2], row[5]);
        EXPECT_EQ(p.empty_sum[k], (0.0 + row[1]) + row[3] + row[4]);
    }
}

TEST(CepstraProjection, AllEmptyAndNoBands) {
    const auto dct = tonvik::dct_rows<float>(4, 3, 0.0);
    const auto p = make_cepstra_projection(bands_of<float>({0, 0, 0}), dct, 4);
    EXPECT_TRUE(p.active.empty());
    EXPECT_TRUE(p.dct_active.empty());
    for (int k = 0; k < 4; ++k) EXPECT_EQ(p.empty_sum[k], (dct[k * 3] + dct[k * 3 + 1]) + dct[k * 3 + 2]);

    const auto none = make_cepstra_projection<float>({}, {}, 5);
    EXPECT_EQ(none.empty_sum, std::vector<float>(5, 0.0f));
}

template <class T>
void check_dct_row() {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Row counts around the four-row blocking, lengths around the lanes.
    for (int n_out : {0, 1, 3, 4, 5, 8, 13}) {
        for (int n_active : {0, 1, 2, 3, 4, 5, 7, 8, 9, 40, 129}) {
            std::vector<T> d(static_cast<size_t>(n_out * n_active)), v(static_cast<size_t>(n_active));
            for (auto& x : d) x = static_cast<T>(dist(gen));
            for (auto& x : v) x = static_cast<T>(dist(gen));
            std::vector<T> out(static_cast<size_t>(n_out) + 1, T(-7));
            cepstra_dct_row(d.data(), v.data(), n_active, n_out, out.data());
            for (int k = 0; k < n_out; ++k) {
                long double want = 0, scale = 0;
                for (int i = 0; i < n_active; ++i) {
                    want += static_cast<long double>(d[k * n_active + i]) * v[i];
                    scale += std::fabs(static_cast<long double>(d[k * n_active + i]) * v[i]);
                }
                EXPECT_LE(std::fabs(static_cast<long double>(out[k]) - want),
                          (sizeof(T) == 8 ? 1e-15 : 1e-6) * (scale + 1))
                    << "n_out " << n_out << " n_active " << n_active << " k " << k;
            }
            EXPECT_EQ(out[n_out], T(-7)) << "wrote past n_out";
        }
    }
}

TEST(CepstraDctRow, MatchesLongDoubleDotProducts) {
    check_dct_row<double>();
    check_dct_row<float>();
}

}  // namespace
