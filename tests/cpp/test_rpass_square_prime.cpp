#include <gtest/gtest.h>

#include "table_ref.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "cpu_engine/row_plan.h"
#include "cpu_engine/rpass_square_prime.h"
#include "fft_reference.h"

namespace {

using tonvik::cpu_engine::row_plan;
using tonvik::cpu_engine::rpass_prime_real;
using tonvik::cpu_engine::rpass_sq;
using tonvik::testing::random_row;
using tonvik::testing::reference_pass;
using ld = long double;

// One pass: rpass_sq<R> (square) or rpass_prime_real<P>. With at >= 0 the
// twiddles are the plan's for n, entries at (and at + 1); with at < 0 they are
// built here for `span`, which lets spans no schedule produces be tested too.
struct Case {
    bool square;
    int radix;
    int n;
    int at;
    int span;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string s = (c.square ? "sq" : "p") + std::to_string(c.radix) + "_n" + std::to_string(c.n);
    return s + (c.at >= 0 ? "_at" + std::to_string(c.at) : "_span" + std::to_string(c.span));
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << case_name({c, 0});
}

// The plan's layout for radix r and span m: per j = 1 .. r-1, m pairs (c, c) then m pairs (s, s).
template <class T>
std::vector<T> split_block(int r, int m, bool inverse) {
    std::vector<T> out;
    const double sign = inverse ? 1.0 : -1.0;
    for (int j = 1; j < r; ++j) {
        for (int part = 0; part < 2; ++part) {
            for (int k = 0; k < m; ++k) {
                const double a = sign * 2 * std::numbers::pi * j * k / (r * m);
                const T v = static_cast<T>(part == 0 ? std::cos(a) : std::sin(a));
                out.push_back(v);
                out.push_back(v);
            }
        }
    }
    return out;
}

// Max abs error over the max abs of the reference; a NaN (a value never written) fails.
template <class T>
double max_rel_error(const std::vector<T>& got, const std::vector<ld>& want) {
    ld err = 0, ref = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const ld e = std::fabs(static_cast<ld>(got[i]) - want[i]);
        if (std::isnan(e)) return std::numeric_limits<double>::infinity();
        err = std::max(err, e);
        ref = std::max(ref, std::fabs(want[i]));
    }
    return static_cast<double>(err / ref);
}

template <class T>
constexpr double tol = sizeof(T) == 8 ? 1e-14 : 2e-6;

template <class T>
void check(const Case& c) {
    const int n = c.n, r = c.radix;
    for (bool inverse : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (sizeof(T) == 8 ? "double" : "float") << ", inverse " << inverse);
        std::vector<T> own1, own2;
        const T *tw1, *tw2 = nullptr;
        int span = c.span;
        if (c.at >= 0) {
            const auto plan_table = row_plan<T>(n, inverse);
            const auto& plan = *plan_table;
            ASSERT_LT(c.at + (c.square ? 1 : 0), static_cast<int>(plan.radices.size()));
            ASSERT_EQ(plan.radices[c.at], r);
            if (c.square) {
                ASSERT_EQ(plan.radices[c.at + 1], r);
            }
            span = 1;
            for (int i = 0; i < c.at; ++i) span *= plan.radices[i];
            tw1 = plan.tw.data() + plan.tw_offset[c.at];
            if (c.square) tw2 = plan.tw.data() + plan.tw_offset[c.at + 1];
        } else {
            own1 = split_block<T>(r, span, inverse);
            own2 = split_block<T>(r, r * span, inverse);
            tw1 = own1.data();
            tw2 = own2.data();
        }
        const std::vector<T> x = random_row<T>(n, 1000 * n + r);
        const std::vector<ld> xl(x.begin(), x.end());
        std::vector<ld> mid(2 * n), want(2 * n);
        for (T sc : {T(1), T(0.5)}) {
            SCOPED_TRACE(::testing::Message() << "span " << span << ", scale " << sc);
            std::vector<T> got(2 * n, std::numeric_limits<T>::quiet_NaN());
            if (c.square) {
                reference_pass(xl.data(), mid.data(), n, r, span, inverse);
                reference_pass(mid.data(), want.data(), n, r, int64_t{r} * span, inverse, ld(sc));
                switch (r) {
                case 3: rpass_sq<T, 3>(x.data(), got.data(), n, span, tw1, tw2, inverse, sc); break;
                case 5: rpass_sq<T, 5>(x.data(), got.data(), n, span, tw1, tw2, inverse, sc); break;
                case 7: rpass_sq<T, 7>(x.data(), got.data(), n, span, tw1, tw2, inverse, sc); break;
                default: FAIL() << "radix " << r;
                }
            } else {
                reference_pass(xl.data(), want.data(), n, r, span, inverse, ld(sc));
                switch (r) {
                case 11: rpass_prime_real<T, 11>(x.data(), got.data(), n, span, tw1, inverse, sc); break;
                case 13: rpass_prime_real<T, 13>(x.data(), got.data(), n, span, tw1, inverse, sc); break;
                default: FAIL() << "radix " << r;
                }
            }
            EXPECT_LE(max_rel_error(got, want), tol<T>);
        }
    }
}

// Against one reference radix-P pass, or two reference radix-R passes (spans L
// and R*L) for the fused square; every output element must be written.
class SquarePrimePass : public ::testing::TestWithParam<Case> {};

TEST_P(SquarePrimePass, MatchesReferencePasses) {
    check<double>(GetParam());
    check<float>(GetParam());
}

// Spans in the comments: double runs blocks of 2 columns, float blocks of 4;
// the rest of each group's columns go one at a time.
INSTANTIATE_TEST_SUITE_P(
    SquarePrimePlanTables, SquarePrimePass,
    ::testing::Values(
        Case{true, 3, 729, 1, 0},    // 3^6, span 3: below the float block
        Case{true, 3, 729, 3, 0},    // span 27
        Case{true, 3, 585, 1, 0},    // 13, 3, 3, 5: span 13
        Case{true, 3, 144, 2, 0},    // 4, 4, 3, 3: span 16, no single columns
        Case{true, 3, 1125, 3, 0},   // 5, 5, 5, 3, 3: span 125, last entries
        Case{true, 5, 1125, 1, 0},   // span 5: one float block and one column
        Case{true, 5, 625, 2, 0},    // 5^4, span 25: one group (the paired-row job's call)
        Case{true, 7, 1715, 1, 0},   // 7, 7, 7, 5: span 7
        Case{true, 7, 784, 2, 0},    // 4, 4, 7, 7: span 16
        Case{true, 7, 2401, 2, 0},   // 7^4: span 49
        Case{false, 11, 1331, 1, 0}, // 11^3: span 11
        Case{false, 11, 1331, 2, 0}, // span 121
        Case{false, 11, 286, 1, 0},  // 13, 11, 2: span 13
        Case{false, 11, 176, 2, 0},  // 4, 4, 11: span 16
        Case{false, 13, 2197, 1, 0}, // 13^3: span 13
        Case{false, 13, 2197, 2, 0}, // span 169
        Case{false, 13, 572, 2, 0},  // 4, 11, 13: span 44
        Case{false, 13, 832, 3, 0}), // 4, 4, 4, 13: span 64
    case_name);

// Spans 1 and 2 (all single columns in float; span 1 also in double) and 6
// (float: a block and two single columns), three groups each.
INSTANTIATE_TEST_SUITE_P(
    SquarePrimeSmallSpans, SquarePrimePass,
    ::testing::Values(Case{true, 3, 27, -1, 1}, Case{true, 3, 54, -1, 2}, Case{true, 3, 162, -1, 6},
                      Case{true, 5, 75, -1, 1}, Case{true, 5, 150, -1, 2}, Case{true, 5, 450, -1, 6},
                      Case{true, 7, 147, -1, 1}, Case{true, 7, 294, -1, 2}, Case{true, 7, 882, -1, 6},
                      Case{false, 11, 33, -1, 1}, Case{false, 11, 66, -1, 2}, Case{false, 11, 198, -1, 6},
                      Case{false, 13, 39, -1, 1}, Case{false, 13, 78, -1, 2}, Case{false, 13, 234, -1, 6}),
    case_name);

// Fewer points than one group: nothing is written and no twiddle is read.
template <class T>
void check_short_row() {
    const int n = 81;
    const std::vector<T> x = random_row<T>(n, 7);
    std::vector<T> out(2 * n, T(7));
    rpass_sq<T, 3>(x.data(), out.data(), n, 27, nullptr, nullptr, false, T(0.5));  // 9 * 27 > 81
    rpass_sq<T, 7>(x.data(), out.data(), n, 2, nullptr, nullptr, true, T(1));      // 49 * 2 > 81
    rpass_prime_real<T, 11>(x.data(), out.data(), n, 8, nullptr, false, T(1));     // 11 * 8 > 81
    rpass_prime_real<T, 13>(x.data(), out.data(), n, 7, nullptr, true, T(0.5));    // 13 * 7 > 81
    for (T v : out) ASSERT_EQ(v, T(7));
}

TEST(SquarePrimeShortRow, WritesNothing) {
    check_short_row<double>();
    check_short_row<float>();
}

}  // namespace
