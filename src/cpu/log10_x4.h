#pragma once
// Logarithms of four floats at a time: single-precision Cephes logf on the
// bits, straight-line code the compiler keeps in one vector register; base 10
// for the spectrogram dB outputs, natural for the dB conversions.
// Lanes that are not positive normal numbers (zero, subnormal, negative,
// infinite, NaN) take the library's log10f or logf, so the float results are
// -inf, NaN and +inf exactly where the double ones are.
#include <bit>
#include <cmath>
#include <cstdint>

namespace tonvik::cpu {

namespace detail {

// in = 2^e (1 + z) with 1 + z in [sqrt(1/2), sqrt(2)), and
// y = z^3 P(z) - z^2 / 2, so that ln(in) = z + y + e ln 2.
struct LogParts {
    float z, y, fe;
    bool special;
};

inline LogParts log_parts(float in) {
    const uint32_t bits = std::bit_cast<uint32_t>(in);
    LogParts r;
    // Outside [smallest normal, largest finite]; negatives wrap above.
    r.special = bits - 0x00800000u >= 0x7f000000u;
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
    r.z = z;
    r.y = std::fma(-0.5f, z2, z2 * z * p);
    r.fe = static_cast<float>(e);
    return r;
}

}  // namespace detail

inline void log10_x4(const float* in, float* out) {
    float r[4];
    bool special[4];
    for (int l = 0; l < 4; ++l) {
        const detail::LogParts q = detail::log_parts(in[l]);
        special[l] = q.special;
        // log10(2) and log10(e) in two parts, the large parts exact in few bits.
        float acc = (q.z + q.y) * 7.00731903251827651129e-4f;
        acc = std::fma(q.y, 0.43359375f, acc);
        acc = std::fma(q.z, 0.43359375f, acc);
        acc = std::fma(q.fe, 2.48745663981195213739e-4f, acc);
        r[l] = std::fma(q.fe, 0.30078125f, acc);
    }
    for (int l = 0; l < 4; ++l) out[l] = special[l] ? std::log10(in[l]) : r[l];
}

// Natural logarithm; ln 2 in two parts, 0.693359375 exact in few bits.
inline void log_x4(const float* in, float* out) {
    float r[4];
    bool special[4];
    for (int l = 0; l < 4; ++l) {
        const detail::LogParts q = detail::log_parts(in[l]);
        special[l] = q.special;
        const float t = std::fma(q.fe, -2.12194440e-4f, q.y) + q.z;
        r[l] = std::fma(q.fe, 0.693359375f, t);
    }
    for (int l = 0; l < 4; ++l) out[l] = special[l] ? std::log(in[l]) : r[l];
}

}  // namespace tonvik::cpu
