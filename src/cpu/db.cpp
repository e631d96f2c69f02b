#include "cpu/db.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/log10_x4.h"

namespace tonvik::cpu {
namespace {

template <class T>
constexpr T kLog10e = static_cast<T>(0.43429448190325176);
template <class T>
constexpr T kLn10 = static_cast<T>(2.302585092994046);

// NaN never becomes the maximum.
template <class T>
T running_max(T m, T v) {
    return v > m ? v : m;
}

template <class T>
void db_forward_row(const T* S, T* out, long long n, T mul, T amin, T cref, T topdb, bool hastop) {
    // From -inf, so a row of log10(0) stays -inf rather than rising to the
    // lowest finite value.
    T rowmax = -std::numeric_limits<T>::infinity();
    long long k = 0;
    if constexpr (std::is_same_v<T, float>) {
        const float scale = mul * kLog10e<float>;
        for_log_blocks(k, n, [&]<int W>(std::integral_constant<int, W>) {
            float lane[W];
            for (int l = 0; l < W; ++l) lane[l] = std::max(S[k + l], amin);
            log_block<W>(lane, lane);
            for (int l = 0; l < W; ++l) {
                out[k + l] = std::fma(lane[l], scale, -cref);
                rowmax = running_max(rowmax, out[k + l]);
            }
        });
        for (; k < n; ++k) {
            out[k] = std::fma(std::log(std::max(S[k], amin)), scale, -cref);
            rowmax = running_max(rowmax, out[k]);
        }
    } else {
        for (; k < n; ++k) {
            // mul log10(e) first: mul ln(S) may overflow where the result does not.
            out[k] = std::fma(std::log(std::max(S[k], amin)), mul * kLog10e<double>, -cref);
            rowmax = running_max(rowmax, out[k]);
        }
    }
    if (!hastop) return;
    const T floor = rowmax - topdb;
    for (k = 0; k < n; ++k)
        if (out[k] < floor) out[k] = floor;
}

// g mul log10(e) / S with no intermediate overflow where the result is finite:
// float in double, where no product of float32 values overflows; double
// dividing first the larger of g and mul log10(e) when their product overflows.
inline float db_slope(float g, float mul, float S) {
    return static_cast<float>(static_cast<double>(g) * mul * kLog10e<double> / S);
}

inline double db_slope(double g, double mul, double S) {
    const double c = mul * kLog10e<double>;
    const double p = g * c;
    if (std::isfinite(p)) return p / S;
    return std::fabs(g) >= std::fabs(c) ? g / S * c : c / S * g;
}

template <class T>
void db_adjoint_row(const T* S, const T* g, T* out, long long n, T mul, T amin, T topdb, bool hastop) {
    if (!hastop) {
        // A zero gradient passes 0, also where the slope is infinite (S = 0 with amin 0).
        for (long long k = 0; k < n; ++k) out[k] = S[k] >= amin && g[k] != T(0) ? db_slope(g[k], mul, S[k]) : T(0);
        return;
    }
    // d is evaluated alike in every pass, so the equality tests below see
    // exactly the values the maximum was taken from.
    const T scale = mul * kLog10e<T>;
    const auto d = [&](long long k) { return std::log(std::max(S[k], amin)) * scale; };
    T rowmax = std::numeric_limits<T>::lowest();
    for (long long k = 0; k < n; ++k) rowmax = running_max(rowmax, d(k));
    const T floor = rowmax - topdb;
    long long ties = 0;
    T lifted = T(0);  // the gradient the floor hands to the maximum
    for (long long k = 0; k < n; ++k) {
        const T v = d(k);
        if (v == rowmax) ++ties;
        if (v < floor) lifted += g[k];
        else if (v == floor) lifted += T(0.5) * g[k];
    }
    const T share = lifted / static_cast<T>(ties);
    for (long long k = 0; k < n; ++k) {
        if (S[k] < amin) {
            out[k] = T(0);
            continue;
        }
        const T v = d(k);
        // A floored entry's own derivative is 0: selected, not multiplied, so
        // a slope that is infinite at S = 0 (amin 0) cannot make it NaN.
        if (v < floor) {
            out[k] = T(0);
            continue;
        }
        // A NaN floor floors nothing, so the gradient passes whole.
        const T c = v == floor ? T(0.5) : T(1);
        const T s = v == rowmax ? share : T(0);
        const T gd = g[k] * c + s;
        out[k] = gd != T(0) ? db_slope(gd, mul, S[k]) : T(0);
    }
}

}  // namespace

template <class T>
void db_forward(const T* S, T* out, long long items, long long n, T mul, T amin, T cref, T topdb, bool hastop) {
    if (n <= 0) return;
    parallel_for(items, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) db_forward_row(S + i * n, out + i * n, n, mul, amin, cref, topdb, hastop);
    });
}

template <class T>
void db_adjoint(const T* S, const T* g, T* out, long long items, long long n, T mul, T amin, T topdb, bool hastop) {
    if (n <= 0) return;
    parallel_for(items, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) db_adjoint_row(S + i * n, g + i * n, out + i * n, n, mul, amin, topdb, hastop);
    });
}

// ref e^x where e^x alone leaves the normal range (or is 0 or inf): ref
// times e^(x/4) four times, each product between ref and the result, so
// none overflows or underflows where the result does not.
template <class T>
T db_inv_value(T ref, T x, T p) {
    if (std::isnormal(p)) return ref * p;
    const T q = std::exp(x * T(0.25));
    return ref * q * q * q * q;
}

template <class T>
void db_inv(const T* D, T* out, long long count, T mul, T ref) {
    if (count <= 0) return;
    if constexpr (std::is_same_v<T, float>) {
        const float scale = kLn10<float> / mul;
        // A subnormal mul: ln 10 / mul overflows where D / mul need not.
        const bool wide = !std::isfinite(scale);
        const auto arg = [&](float d) { return wide ? d / mul * kLn10<float> : d * scale; };
        // Jobs split on groups of four, so which values take the library expf
        // (the last count mod 4) does not depend on the thread count.
        parallel_for((count + 3) / 4, 65536 / 4, [&](int64_t lo, int64_t hi) {
            for (int64_t q = lo; q < hi; ++q) {
                const long long k = q * 4;
                if (k + 4 <= count) {
                    float lane[4];
                    float x[4];
                    for (int l = 0; l < 4; ++l) x[l] = arg(D[k + l]);
                    exp_x4(x, lane);
                    for (int l = 0; l < 4; ++l) out[k + l] = db_inv_value(ref, x[l], lane[l]);
                } else {
                    for (long long j = k; j < count; ++j) {
                        const float x = arg(D[j]);
                        out[j] = db_inv_value(ref, x, std::exp(x));
                    }
                }
            }
        });
    } else {
        parallel_for(count, 65536, [&](int64_t lo, int64_t hi) {
            for (int64_t k = lo; k < hi; ++k) {
                const double x = D[k] / mul * kLn10<double>;
                out[k] = db_inv_value(ref, x, std::exp(x));
            }
        });
    }
}

template void db_forward<float>(const float*, float*, long long, long long, float, float, float, float, bool);
template void db_forward<double>(const double*, double*, long long, long long, double, double, double, double, bool);
template void db_adjoint<float>(const float*, const float*, float*, long long, long long, float, float, float, bool);
template void db_adjoint<double>(const double*, const double*, double*, long long, long long, double, double, double,
                                 bool);
template void db_inv<float>(const float*, float*, long long, float, float);
template void db_inv<double>(const double*, double*, long long, double, double);

void check_db_arg(const char* op, const char* name, double v, bool single) { check_finite(op, name, v, single); }

void check_db_args(const char* op, double mul, double amin, const double* cref, double topdb, bool hastop,
                   bool single) {
    check_db_arg(op, "mul", mul, single);
    check_db_arg(op, "amin", amin, single);
    if (cref != nullptr) check_db_arg(op, "cref", *cref, single);
    if (hastop) check_db_arg(op, "topdb", topdb, single);
}

void check_topdb(const char* op, double topdb, bool hastop) {
    if (hastop && topdb < 0)
        throw std::invalid_argument(std::string(op) + ": topdb must be non-negative when hastop is set, got " + number_text(topdb));
}

}  // namespace tonvik::cpu
