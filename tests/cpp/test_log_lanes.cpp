#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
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

}  // namespace
