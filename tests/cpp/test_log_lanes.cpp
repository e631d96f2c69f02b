#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu/log10_x4.h"

namespace {

using namespace tonvik::cpu;
namespace simd = tonvik::simd;

// The one-float-at-a-time form of the logarithms, kept here as the reference
// that every vector width must reproduce bit for bit.
float reference_log(float in, bool base10) {
    const detail::LogParts q = detail::log_parts(in);
    if (q.special) return base10 ? std::log10(in) : std::log(in);
    if (base10) {
        float acc = (q.z + q.y) * 7.00731903251827651129e-4f;
        acc = std::fma(q.y, 0.43359375f, acc);
        acc = std::fma(q.z, 0.43359375f, acc);
        acc = std::fma(q.fe, 2.48745663981195213739e-4f, acc);
        return std::fma(q.fe, 0.30078125f, acc);
    }
    const float t = std::fma(q.fe, -2.12194440e-4f, q.y) + q.z;
    return std::fma(q.fe, 0.693359375f, t);
}

// Runs the wide, four-lane and reference forms over `in`, counting lanes whose
// bits differ (NaNs compare by class only: their payloads come from the library).
int64_t mismatches(const std::vector<float>& in) {
    using V = simd::wide_of<float>::type;
    int64_t bad = 0;
    const auto same = [](float a, float b) {
        return std::isnan(a) ? std::isnan(b) : std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    };
    for (size_t i = 0; i + V::lanes <= in.size(); i += V::lanes) {
        float wl[V::lanes], w10[V::lanes], f4[V::lanes], f10[V::lanes];
        log_lanes(V::load(&in[i])).store(wl);
        log10_lanes(V::load(&in[i])).store(w10);
        for (int l = 0; l < V::lanes; l += 4) {
            log_x4(&in[i + l], &f4[l]);
            log10_x4(&in[i + l], &f10[l]);
        }
        for (int l = 0; l < V::lanes; ++l) {
            const float x = in[i + l];
            const float rl = reference_log(x, false), r10 = reference_log(x, true);
            bad += !same(rl, wl[l]) + !same(rl, f4[l]) + !same(r10, w10[l]) + !same(r10, f10[l]);
        }
    }
    return bad;
}

// Every class of float (zeros, subnormals, normals near the range ends and
// near the mantissa split at sqrt(1/2), infinities, NaNs, negatives), each
// alone among ordinary values and packed together, plus a random sample.
TEST(LogLanes, SameBitsAsOneFloatForm) {
    std::vector<uint32_t> edges = {0x00000000u, 0x00000001u, 0x007fffffu, 0x00800000u, 0x00800001u, 0x3f3504f2u,
                                   0x3f3504f3u, 0x3f3504f4u, 0x3f800000u, 0x3f7fffffu, 0x3f800001u, 0x7f7fffffu,
                                   0x7f800000u, 0x7f800001u, 0x7fc00000u, 0x7fffffffu};
    for (size_t i = 0, n = edges.size(); i < n; ++i) edges.push_back(edges[i] | 0x80000000u);
    std::vector<float> in;
    for (uint32_t b : edges) {
        for (int lane = 0; lane < 16; ++lane)
            for (int l = 0; l < 16; ++l) in.push_back(l == lane ? std::bit_cast<float>(b) : 0.1f * (l + 1));
        in.push_back(std::bit_cast<float>(b));
    }
    std::mt19937 gen(11);
    for (int i = 0; i < 1 << 20; ++i) in.push_back(std::bit_cast<float>(static_cast<uint32_t>(gen())));
    // Dense over [1e-12, 1e4), where spectrogram values live.
    for (uint32_t b = 0x2b8cbccdu; b < 0x461c4000u; b += 97) in.push_back(std::bit_cast<float>(b));
    while (in.size() % 16) in.push_back(1.0f);
    EXPECT_EQ(mismatches(in), 0);
}

// All 2^32 bit patterns: a few minutes, run on demand with
// --gtest_also_run_disabled_tests --gtest_filter=LogLanes.*.
TEST(LogLanes, DISABLED_SameBitsOverAllFloats) {
    std::vector<float> in(1 << 24);
    int64_t bad = 0;
    for (uint64_t base = 0; base < (uint64_t{1} << 32); base += in.size()) {
        for (size_t i = 0; i < in.size(); ++i) in[i] = std::bit_cast<float>(static_cast<uint32_t>(base + i));
        bad += mismatches(in);
    }
    EXPECT_EQ(bad, 0);
}

// Runs the double logarithm over `in` a wide register and four lanes at a
// time: both widths must give the same bits, lanes outside the normal range
// the library's log (NaNs by class), the others a value within one unit in
// the last place of the long double logarithm. Returns the largest error in
// such units.
double max_ulp_error(const std::vector<double>& in) {
    using V = simd::wide_of<double>::type;
    using V4 = simd::Vec<double, 4>;
    static_assert(V::lanes % 4 == 0);
    double worst = 0;
    for (size_t i = 0; i + V::lanes <= in.size(); i += V::lanes) {
        double wide[V::lanes], four[V::lanes];
        log_lanes(V::load(&in[i])).store(wide);
        for (int l = 0; l < V::lanes; l += 4) log_lanes(V4::load(&in[i + l])).store(&four[l]);
        for (int l = 0; l < V::lanes; ++l) {
            const double x = in[i + l], got = wide[l];
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(four[l])) << x;
            if (!(x >= std::numeric_limits<double>::min() && x <= std::numeric_limits<double>::max())) {
                const double want = std::log(x);
                EXPECT_TRUE(std::isnan(want) ? std::isnan(got)
                                             : std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want))
                    << x;
                continue;
            }
            const long double exact = std::log(static_cast<long double>(x));
            if (exact == 0) {
                EXPECT_EQ(got, 0.0) << x;
                continue;
            }
            const long double ulp = std::ldexp(1.0L, std::ilogb(exact) - 52);
            const double err = static_cast<double>(std::abs(static_cast<long double>(got) - exact) / ulp);
            EXPECT_LE(err, 1.0) << x;
            worst = std::max(worst, err);
        }
    }
    return worst;
}

double pow2(int e) { return std::ldexp(1.0, e); }

TEST(LogLanesDouble, WithinOneUlpOfLongDouble) {
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double is no wider than double here";
    std::mt19937_64 gen(5);
    std::vector<double> in;
    // Log-uniform over 1e-300 .. 1e300.
    std::uniform_real_distribution<double> wide(std::log(1e-300), std::log(1e300));
    for (int i = 0; i < 1 << 17; ++i) in.push_back(std::exp(wide(gen)));
    // Near 1, where the result is all x - x^2 / 2: 1 +- d for d from 1e-16 to 1e-2.
    std::uniform_real_distribution<double> near(std::log(1e-16), std::log(1e-2));
    for (int i = 0; i < 1 << 15; ++i) in.push_back(1 + (i % 2 ? 1 : -1) * std::exp(near(gen)));
    // Either side of the mantissa split at sqrt(1/2) and of 1 and 2, at
    // exponents where e ln 2 cancels most (-1, 0, 1) and far out; every
    // power of two with its neighbours; the ends of the normal range.
    for (double c : {0.70710678118654752440, 1.0, 1.41421356237309504880, 2.0})
        for (int e : {-1000, -3, -2, -1, 0, 1, 2, 1000}) {
            double x = std::ldexp(c, e);
            for (int s = 0; s < 64; ++s) x = std::nextafter(x, 0.0);
            for (int s = 0; s < 128; ++s, x = std::nextafter(x, INFINITY)) in.push_back(x);
        }
    for (int e = -1022; e <= 1023; ++e)
        for (double x : {std::nextafter(pow2(e), 0.0), pow2(e), std::nextafter(pow2(e), INFINITY)}) in.push_back(x);
    in.push_back(std::numeric_limits<double>::max());
    // Inputs outside the normal range, each alone among ordinary values
    // (the patch of a single lane) and all together.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double special[] = {0.0, -0.0, std::numeric_limits<double>::denorm_min(), 0x1.fffffffffffffp-1023,
                              -1.0, -1e-310, inf, -inf, nan, -nan};
    for (double s : special)
        for (int lane = 0; lane < 8; ++lane)
            for (int l = 0; l < 8; ++l) in.push_back(l == lane ? s : 0.3 * (l + 1));
    for (double s : special) in.push_back(s);
    while (in.size() % 8) in.push_back(2.5);
    const double worst = max_ulp_error(in);
    RecordProperty("max_ulp", std::to_string(worst));
}

// The one-double form, which the scalar build runs lane by lane, gives the
// bits of the vector form.
TEST(LogLanesDouble, ScalarFormSameBits) {
    std::mt19937_64 gen(6);
    std::vector<double> in;
    for (int i = 0; i < 1 << 14; ++i) in.push_back(std::bit_cast<double>(gen()));
    while (in.size() % 8) in.push_back(1.0);
    using V = simd::wide_of<double>::type;
    for (size_t i = 0; i < in.size(); i += V::lanes) {
        double out[V::lanes];
        log_lanes(V::load(&in[i])).store(out);
        for (int l = 0; l < V::lanes; ++l) {
            const double one = detail::log_reg<false>(in[i + l]);
            EXPECT_TRUE(std::isnan(one) ? std::isnan(out[l])
                                        : std::bit_cast<uint64_t>(one) == std::bit_cast<uint64_t>(out[l]))
                << in[i + l];
        }
    }
}

}  // namespace
