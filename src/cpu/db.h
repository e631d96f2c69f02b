#pragma once
// Decibel conversion of (items, n) rows with an optional per-row top-dB floor,
// its vector-Jacobian product and its inverse. No Python here.
#include <bit>
#include <cmath>
#include <cstdint>

namespace tonvik::cpu {

// e^x of four floats at a time: single-precision Cephes expf, 2^n formed in
// the exponent bits. Lanes where that scheme leaves the normal range (x
// outside [-87.33655, 88.37626], NaN) take the library's expf, so overflow,
// underflow and NaN come out as they do in double.
inline void exp_x4(const float* in, float* out) {
    float r[4];
    bool special[4];
    for (int l = 0; l < 4; ++l) {
        const bool outside = !(in[l] >= -87.33655f && in[l] <= 88.37627f);
        const float x = outside ? 0.0f : in[l];
        const float fn = std::nearbyint(x * 1.44269504088896341f);
        // Just below 88.37627, n rounds up to 128, which has no exponent field.
        special[l] = outside || fn > 127.0f;
        float t = std::fma(fn, -0.693359375f, x);
        t = std::fma(fn, 2.12194440e-4f, t);
        float q = 1.9875691500e-4f;
        q = std::fma(q, t, 1.3981999507e-3f);
        q = std::fma(q, t, 8.3334519073e-3f);
        q = std::fma(q, t, 4.1665795894e-2f);
        q = std::fma(q, t, 1.6666665459e-1f);
        q = std::fma(q, t, 5.0000001201e-1f);
        const float y = std::fma(q, t * t, t) + 1.0f;
        const int n = static_cast<int>(std::fmin(fn, 127.0f));
        r[l] = y * std::bit_cast<float>(0x3f800000u + (static_cast<uint32_t>(n) << 23));
    }
    for (int l = 0; l < 4; ++l) out[l] = special[l] ? std::exp(in[l]) : r[l];
}

// A negative range would lift every value of a row above the row's maximum:
// "db: topdb must be non-negative when hastop is set, got <topdb>".
void check_topdb(const char* op, double topdb, bool hastop);

// Every scalar of the dB functions (mul, amin, cref, topdb with hastop, ref)
// is finite in the precision the values are computed in (float32 when
// single): "<op>: amin must be finite, got inf".
void check_db_arg(const char* op, const char* name, double v, bool single);
// mul, amin, cref (when given) and topdb (with hastop) of a dB call.
void check_db_args(const char* op, double mul, double amin, const double* cref, double topdb, bool hastop,
                   bool single);

// out = mul log10(max(S, amin)) - cref; with hastop, every value below
// (row maximum - topdb) is raised to it.
template <class T>
void db_forward(const T* S, T* out, long long items, long long n, T mul, T amin, T cref, T topdb, bool hastop);

// The gradient of db_forward with respect to S for the upstream gradient g.
// Floored entries pass their gradient to the row maximum, shared equally by
// the entries that attain it; an entry exactly at the floor keeps half; entries
// below amin get nothing. cref shifts everything alike and does not enter.
template <class T>
void db_adjoint(const T* S, const T* g, T* out, long long items, long long n, T mul, T amin, T topdb, bool hastop);

// out = ref 10^(D / mul) over count values.
template <class T>
void db_inv(const T* D, T* out, long long count, T mul, T ref);

extern template void db_forward<float>(const float*, float*, long long, long long, float, float, float, float, bool);
extern template void db_forward<double>(const double*, double*, long long, long long, double, double, double, double,
                                        bool);
extern template void db_adjoint<float>(const float*, const float*, float*, long long, long long, float, float, float,
                                       bool);
extern template void db_adjoint<double>(const double*, const double*, double*, long long, long long, double, double,
                                        double, bool);
extern template void db_inv<float>(const float*, float*, long long, float, float);
extern template void db_inv<double>(const double*, double*, long long, double, double);

}  // namespace tonvik::cpu
