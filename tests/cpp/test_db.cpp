/*
 * Checks the four-lane log_x4 and exp_x4 against std::log and std::exp computed in double. Each
 * test gathers edge values and a dense sweep, then feeds them four at a time. Non-finite or zero
 * references must be matched exactly, with NaN matched only by NaN. All other lanes must fall
 * within a small bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cpu/db.h"
#include "cpu/log10_x4.h"

namespace {

using namespace tonvik::cpu;

// Four-lane logf and expf against the double library over their whole
// ranges, lanes that fall back to the library included.
TEST(FourLane, LogMatchesDoubleLog) {
    std::vector<float> xs = {1.0f, 0.5f, 2.0f, 0.70710677f, 0.70710683f, 1.41421354f, 3.0e-38f, 1.17549435e-38f,
                             3.4e38f, 1e-45f, 0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
    for (float x = 1e-37f; x < 1e38f; x *= 1.0137f) xs.push_back(x);
    while (xs.size() % 4) xs.push_back(1.0f);
    // Padding with 1.0f, whose log is 0, makes each call read a full group of four.
    for (size_t i = 0; i < xs.size(); i += 4) {
        float out[4];
        log_x4(&xs[i], out);
        for (int l = 0; l < 4; ++l) {
            const double want = std::log(static_cast<double>(xs[i + l]));
            // log of 0, of a negative value, of infinity and of NaN gives a non-finite reference.
            // Infinities must match exactly, and NaN only as NaN.
            if (!std::isfinite(want)) {
                EXPECT_TRUE(std::isnan(want) ? std::isnan(out[l]) : out[l] == want) << xs[i + l];
                continue;
            }
            // The bound is absolute while |log x| <= 1 and relative beyond it: x = 1e30 gives want
            // ≈ 69.08 and a bound of about 8.3e-6.
            EXPECT_NEAR(out[l], want, 1.2e-7 * std::max(1.0, std::abs(want))) << xs[i + l];
        }
    }
}

TEST(FourLane, ExpMatchesDoubleExp) {
    std::vector<float> xs = {0.0f, -87.33655f, 88.37627f, 88.3762f, 88.5f, 88.72f, 89.0f, -87.4f, -103.0f, -104.0f,
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
    for (float x = -110.0f; x < 90.0f; x += 0.0371f) xs.push_back(x);
    while (xs.size() % 4) xs.push_back(0.0f);
    for (size_t i = 0; i < xs.size(); i += 4) {
        float out[4];
        exp_x4(&xs[i], out);
        for (int l = 0; l < 4; ++l) {
            // Rounding the double reference to float turns overflow into inf and deep underflow
            // into 0, which the lanes must reproduce exactly.
            const float want = static_cast<float>(std::exp(static_cast<double>(xs[i + l])));
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[l]));
            } else if (std::isinf(want) || want == 0.0f) {
                EXPECT_EQ(out[l], want) << xs[i + l];
            } else {
                // Relative to the result, or to the smallest normal where the result is subnormal.
                const float scale = std::max(want, std::numeric_limits<float>::min());
                // For want = 1e-40, which is subnormal, scale is FLT_MIN ≈ 1.18e-38 and the bound
                // is about 2.9e-45, roughly two subnormal steps.
                EXPECT_NEAR(out[l], want, 2.5e-7f * scale) << xs[i + l];
            }
        }
    }
}

}  // namespace
