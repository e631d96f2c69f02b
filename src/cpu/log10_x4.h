#pragma once
// Base-10 logarithm of four floats at a time: single-precision Cephes log10f
// on the bits, straight-line code the compiler keeps in one vector register.
// Lanes that are not positive normal numbers (zero, subnormal, negative,
// infinite, NaN) take the library's log10f, so the float dB conversions give
// -inf, NaN and +inf exactly where the double ones do.
#include <bit>
#include <cmath>
#include <cstdint>

namespace tonvik::cpu {

inline void log10_x4(const float* in, float* out) {
    float r[4];
    bool special[4];
    for (int l = 0; l < 4; ++l) {
        const uint32_t bits = std::bit_cast<uint32_t>(in[l]);
        // Outside [smallest normal, largest finite]; negatives wrap above.
        special[l] = bits - 0x00800000u >= 0x7f000000u;
        // in = m 2^e with m in [0.5, 1), then m in [sqrt(1/2), sqrt(2)).
        int e = static_cast<int>(bits >> 23) - 126;
        float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);
        if (m < 0.70710677f) {
            e -= 1;
            m = m + m;
        }
        const float z = m - 1.0f;
        float p = 7.0376836292e-2f;
        p = std::fma(p, z, -1.1514610310e-1f);
        p = std::fma(p, z, 1.1676998740e-1f);
        p = std::fma(p, z, -1.2420140846e-1f);
        p = std::fma(p, z, 1.4249322787e-1f);
        p = std::fma(p, z, -1.6668057665e-1f);
        p = std::fma(p, z, 2.0000714765e-1f);
        p = std::fma(p, z, -2.4999993993e-1f);
        p = std::fma(p, z, 3.3333331174e-1f);
        const float z2 = z * z;
        const float y = std::fma(-0.5f, z2, z2 * z * p);
        const float fe = static_cast<float>(e);
        // log10(2) and log10(e) in two parts, the large parts exact in few bits.
        float acc = (z + y) * 7.00731903251827651129e-4f;
        acc = std::fma(y, 0.43359375f, acc);
        acc = std::fma(z, 0.43359375f, acc);
        acc = std::fma(fe, 2.48745663981195213739e-4f, acc);
        r[l] = std::fma(fe, 0.30078125f, acc);
    }
    for (int l = 0; l < 4; ++l) out[l] = special[l] ? std::log10(in[l]) : r[l];
}

}  // namespace tonvik::cpu
