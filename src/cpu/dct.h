#pragma once
// The first n_out rows of the orthonormal DCT-II of length n_in, row-major,
// each row optionally weighted by a sinusoidal lifter (lifter > 0).
#include <cmath>
#include <cstdint>
#include <vector>

namespace tonvik {

template <class T>
std::vector<T> dct_rows(int n_out, int n_in, double lifter) {
    if (n_out <= 0 || n_in <= 0) return {};
    std::vector<T> rows(static_cast<size_t>(int64_t{n_out} * n_in), T(0));
    constexpr double kPi = 3.141592653589793;
    const double e = 1.0 / (2.0 * n_in);
    for (int k = 0; k < n_out; ++k) {
        const double s = k == 0 ? 2.0 * std::sqrt(1.0 / (4.0 * n_in)) : 2.0 * std::sqrt(1.0 / (2.0 * n_in));
        const double u = lifter > 0 ? std::fma((lifter * 0.5) * std::sin(((k + 1) * kPi) * (1.0 / lifter)), s, s)
                                    : s;
        T* row = rows.data() + static_cast<size_t>(k) * n_in;
        for (int j = 0; j < n_in; ++j)
            row[j] = static_cast<T>(u * std::cos(((k * kPi) * (2.0 * j + 1)) * e));
    }
    return rows;
}

}  // namespace tonvik
