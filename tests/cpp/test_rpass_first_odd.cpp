/*
 * Tests the odd-radix first passes and their building blocks against long-double references.
 * FirstOddPass runs each radix, primes 3 to 13 and the squares 9, 25 and 49, over a range of
 * column counts, forward and inverse. It writes into NaN-filled outputs so that any unwritten
 * value fails, and it requires that scale 0.5 gives exactly half of the scale-1 output.
 * FirstOddSecondRow checks that rpass25_first on two real rows equals the same data packed as one
 * complex row. FirstOddKernel checks the prime kernels against a naive DFT, and check_first_store
 * checks the block transpose store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "cpu_engine/rpass_first_odd.h"
#include "fft_reference.h"

namespace {

namespace ce = tonvik::cpu_engine;
using tonvik::testing::cld;
using tonvik::testing::naive_dft;
using tonvik::testing::random_row;
using tonvik::testing::reference_pass;

template <class T>
constexpr double tolerance() {
    // An 8-byte T is taken as double; any other size gets the looser single-precision bound.
    return sizeof(T) == 8 ? 1e-14 : 2e-6;
}

// Max abs error over the max abs of the reference, both interleaved.
template <class T>
double max_rel_error(const std::vector<T>& got, const std::vector<long double>& want) {
    long double err = 0, peak = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const long double d = std::abs(static_cast<long double>(got[i]) - want[i]);
        // Outputs are pre-filled with quiet NaN, so a NaN difference marks a position the pass
        // never wrote; returning infinity makes every EXPECT_LT on the result fail.
        if (std::isnan(d)) return std::numeric_limits<double>::infinity();  // an output never written
        err = std::max(err, d);
        peak = std::max(peak, std::abs(want[i]));
    }
    // When the reference is all zeros, the divisor is 1 and the result is the plain absolute
    // error.
    return static_cast<double>(err / (peak > 0 ? peak : 1.0L));
}

// Arguments are input row, output row, point count n, inverse flag and output scale.
template <class T>
using FirstPass = void (*)(const T*, T*, int, bool, T);

template <class T>
FirstPass<T> first_pass(int radix) {
    switch (radix) {
        case 3: return ce::rpassR_first<T, 3>;
        case 5: return ce::rpassR_first<T, 5>;
        case 7: return ce::rpassR_first<T, 7>;
        case 11: return ce::rpassR_first<T, 11>;
        case 13: return ce::rpassR_first<T, 13>;
        case 9: return ce::rpass9_first<T>;
        // The captureless lambda converts to a FirstPass pointer; passing nullptr as the last
        // argument selects the single interleaved complex row form.
        case 25: return [](const T* in, T* out, int n, bool inverse, T scale) {
            ce::rpass25_first<T>(in, out, n, inverse, scale, nullptr);
        };
        case 49: return ce::rpass49_first<T>;
    }
    // Only the radices listed in pass_cases reach this function, so this null return is never
    // called through.
    return nullptr;
}

// The first pass as plain Stockham steps in long double: one step of radix r
// for a prime, steps R (span 1) and R (span R) for r = R^2.
template <class T>
std::vector<long double> reference_first(const std::vector<T>& in, int n, int r, bool inverse,
                                         long double scale) {
    const std::vector<long double> src(in.begin(), in.end());
    std::vector<long double> out(src.size());
    // Detects square radices by rounding the root back. For example, r = 49 gives root 7 and 7·7 =
    // 49, so it runs two radix-7 steps with spans 1 and 7. For r = 13, round(3.606) = 4 and 16 ≠
    // 13, so it runs one step. The scale goes only on the last step.
    const int root = static_cast<int>(std::lround(std::sqrt(r)));
    if (root * root == r) {
        std::vector<long double> mid(src.size());
        reference_pass(src.data(), mid.data(), n, root, 1, inverse);
        reference_pass(mid.data(), out.data(), n, root, root, inverse, scale);
    } else {
        reference_pass(src.data(), out.data(), n, r, 1, inverse, scale);
    }
    return out;
}

struct PassCase {
    int radix;
    int m;  // columns
};

void PrintTo(const PassCase& c, std::ostream* os) {
    *os << "radix " << c.radix << ", m " << c.m;
}

std::string case_name(const ::testing::TestParamInfo<PassCase>& info) {
    std::string name = "R";  // appended piecewise: GCC 12 warns falsely on "R" + to_string
    name += std::to_string(info.param.radix);
    name += "_m";
    name += std::to_string(info.param.m);
    return name;
}

std::vector<PassCase> pass_cases() {
    // m below the block width, every m mod 4, and long rows with tail columns.
    std::vector<PassCase> cases;
    // 8 radices times 10 column counts give 80 cases.
    for (int radix : {3, 5, 7, 11, 13, 9, 25, 49})
        for (int m : {1, 2, 3, 4, 5, 6, 7, 25, 64, 1001}) cases.push_back({radix, m});
    return cases;
}

class FirstOddPass : public ::testing::TestWithParam<PassCase> {
protected:
    template <class T>
    void check() {
        const auto [radix, m] = GetParam();
        const int n = radix * m;
        // The seed depends on radix and m, so each case's row can be reproduced.
        const std::vector<T> in = random_row<T>(n, 1000 * radix + m);
        const FirstPass<T> pass = first_pass<T>(radix);
        for (bool inverse : {false, true}) {
            SCOPED_TRACE(inverse ? "inverse" : "forward");
            // Both buffers hold n interleaved complex values and start as NaN.
            std::vector<T> unit(2 * n, std::numeric_limits<T>::quiet_NaN()), half = unit;
            pass(in.data(), unit.data(), n, inverse, T(1));
            pass(in.data(), half.data(), n, inverse, T(0.5));
            // Only the unit-scale output is compared with the reference; the half-scale one is
            // tied to it bitwise below.
            EXPECT_LT(max_rel_error(unit, reference_first(in, n, radix, inverse, 1.0L)), tolerance<T>());
            // Scaled once, after the last butterfly, tail columns included.
            for (int i = 0; i < 2 * n; ++i) ASSERT_EQ(half[i], T(0.5) * unit[i]) << "value " << i;
        }
    }
};

TEST_P(FirstOddPass, MatchesReferenceDouble) {
    check<double>();
}
TEST_P(FirstOddPass, MatchesReferenceFloat) {
    check<float>();
}

INSTANTIATE_TEST_SUITE_P(FirstOdd, FirstOddPass, ::testing::ValuesIn(pass_cases()), case_name);

// Two real rows through the second-row form equal their complex row a + i b.
class FirstOddSecondRow : public ::testing::TestWithParam<int> {
protected:
    template <class T>
    void check() {
        // n is a multiple of 25 so that every row fills whole radix-25 columns.
        const int m = GetParam(), n = 25 * m;
        // Exactly n values each: the sanitizer build sees any read past the rows.
        const std::vector<T> ra = random_row<T>(n, 7 + m), rb = random_row<T>(n, 70 + m);
        // random_row yields 2n values; only the first n are kept as each real row.
        const std::vector<T> a(ra.begin(), ra.begin() + n), b(rb.begin(), rb.begin() + n);
        std::vector<T> packed(2 * n);
        // a supplies the real parts and b the imaginary parts of the equivalent complex row.
        for (int j = 0; j < n; ++j) {
            packed[2 * j] = a[j];
            packed[2 * j + 1] = b[j];
        }
        for (bool inverse : {false, true}) {
            for (T scale : {T(1), T(0.5)}) {
                SCOPED_TRACE(::testing::Message()
                             << (inverse ? "inverse" : "forward") << ", scale " << scale);
                std::vector<T> got(2 * n, std::numeric_limits<T>::quiet_NaN()), want = got;
                // Here a is the first real row and b.data() is the second row, replacing the
                // imaginary parts.
                ce::rpass25_first<T>(a.data(), got.data(), n, inverse, scale, b.data());
                ce::rpass25_first<T>(packed.data(), want.data(), n, inverse, scale, nullptr);
                // Element equality also fails when both outputs share an unwritten NaN, because
                // NaN never compares equal.
                EXPECT_EQ(got, want);
                // The reference applies the scale on its second radix-5 step, matching the pass's
                // final scaling.
                EXPECT_LT(max_rel_error(got, reference_first(packed, n, 25, inverse, scale)),
                          tolerance<T>());
            }
        }
    }
};

TEST_P(FirstOddSecondRow, EqualsComplexRowDouble) {
    check<double>();
}
TEST_P(FirstOddSecondRow, EqualsComplexRowFloat) {
    check<float>();
}

INSTANTIATE_TEST_SUITE_P(FirstOdd, FirstOddSecondRow, ::testing::Values(1, 2, 3, 5, 6, 25, 64, 1001));

// The prime kernels on their own, against the naive DFT: the scalar one on
// split arrays, the vector one on B independent columns.
class FirstOddKernel : public ::testing::TestWithParam<int> {
protected:
    template <class T, int P>
    void scalar_kernel() {
        const std::vector<T> x = random_row<T>(P, 31 + P);
        // The scalar kernel works on split arrays, real and imaginary apart, not interleaved
        // pairs.
        T re[P], im[P], yr[P], yi[P];
        for (int j = 0; j < P; ++j) {
            re[j] = x[2 * j];
            im[j] = x[2 * j + 1];
        }
        for (bool inverse : {false, true}) {
            // The sign argument is −1 for inverse and +1 for forward.
            ce::prime_dft_scalar_ct<T, P>(re, im, yr, yi, inverse ? T(-1) : T(1));
            std::vector<T> got(2 * P);
            for (int k = 0; k < P; ++k) {
                got[2 * k] = yr[k];
                got[2 * k + 1] = yi[k];
            }
            EXPECT_LT(max_rel_error(got, interleaved(naive_dft(x.data(), P, inverse))), tolerance<T>())
                << (inverse ? "inverse" : "forward");
        }
    }

    template <class T, int P>
    void vector_kernel() {
        using V = ce::cvec<T>;
        // Vector j is loaded from complex offset B·j, so its lane l holds point j of column l. For
        // example, with B = 2 and P = 3, column 1 is the complex values x[1], x[3], x[5].
        constexpr int B = V::slots;
        const std::vector<T> x = random_row<T>(B * P, 17 + P);  // column l is x[B j + l], j < P
        V in[P], out[P];
        for (int j = 0; j < P; ++j) in[j] = V::load(x.data() + 2 * B * j);
        for (bool inverse : {false, true}) {
            ce::radix_prime_ct<V, T, P>(in, out, inverse ? T(-1) : T(1));
            // Holds one stored vector as B interleaved complex lanes, 2B scalars.
            T lanes[2 * B];
            for (int l = 0; l < B; ++l) {
                std::vector<T> column(2 * P), got(2 * P);
                for (int j = 0; j < P; ++j) {
                    column[2 * j] = x[2 * (B * j + l)];
                    column[2 * j + 1] = x[2 * (B * j + l) + 1];
                }
                for (int k = 0; k < P; ++k) {
                    // Each output vector is stored again for every column, and lane l is taken
                    // from it.
                    out[k].store(lanes);
                    got[2 * k] = lanes[2 * l];
                    got[2 * k + 1] = lanes[2 * l + 1];
                }
                EXPECT_LT(max_rel_error(got, interleaved(naive_dft(column.data(), P, inverse))),
                          tolerance<T>())
                    << (inverse ? "inverse" : "forward") << ", column " << l;
            }
        }
    }

    // Flattens complex values into re, im pairs so max_rel_error can compare them with interleaved
    // outputs.
    static std::vector<long double> interleaved(const std::vector<cld>& z) {
        std::vector<long double> out;
        for (const cld& v : z) {
            out.push_back(v.real());
            out.push_back(v.imag());
        }
        return out;
    }

    template <class T>
    void check() {
        // Radices 11 and 13 also run the scalar kernel; the smaller primes test only the vector
        // one.
        switch (GetParam()) {
            case 3: vector_kernel<T, 3>(); break;
            case 5: vector_kernel<T, 5>(); break;
            case 7: vector_kernel<T, 7>(); break;
            case 11:
                vector_kernel<T, 11>();
                scalar_kernel<T, 11>();
                break;
            case 13:
                vector_kernel<T, 13>();
                scalar_kernel<T, 13>();
                break;
        }
    }
};

TEST_P(FirstOddKernel, MatchesNaiveDftDouble) {
    check<double>();
}
TEST_P(FirstOddKernel, MatchesNaiveDftFloat) {
    check<float>();
}

INSTANTIATE_TEST_SUITE_P(FirstOdd, FirstOddKernel, ::testing::Values(3, 5, 7, 11, 13));

// first_store writes exactly the block's N B values, lane l of y[k] at
// N (c0 + l) + k, and nothing around them.
template <class T, int N>
void check_first_store() {
    using V = ce::cvec<T>;
    // The block occupies columns 3 to 3 + B − 1, with three guard columns before it and two after.
    // All guard values start at −1 and must stay so.
    constexpr int B = V::slots, c0 = 3, columns = c0 + B + 2;
    V y[N];
    for (int k = 0; k < N; ++k)
        y[k] = V::generate([k](int i) { return T(1000 * k + 10 * (i / 2) + (i & 1)); });
    std::vector<T> out(2 * N * columns, T(-1));
    ce::first_store<T, N>(y, out.data(), c0);
    for (int p = 0; p < N * columns; ++p) {
        // Point p lies in column p/N at row k = p%N. A lane inside the block is expected at N·(c0
        // + l) + k.
        const int column = p / N, k = p % N, l = column - c0;
        const bool inside = l >= 0 && l < B;
        EXPECT_EQ(out[2 * p], inside ? T(1000 * k + 10 * l) : T(-1)) << "point " << p;
        EXPECT_EQ(out[2 * p + 1], inside ? T(1000 * k + 10 * l + 1) : T(-1)) << "point " << p;
    }
}

TEST(FirstOddStore, TransposesBlock) {
    // Float: consecutive vectors below 7, 4 x 4 tiles from 7 (last tile
    // overlapping for N mod 4 = 3 and 1).
    check_first_store<double, 3>();
    check_first_store<double, 13>();
    check_first_store<double, 49>();
    check_first_store<float, 3>();
    check_first_store<float, 5>();
    check_first_store<float, 7>();
    check_first_store<float, 9>();
    check_first_store<float, 49>();
}

}  // namespace
