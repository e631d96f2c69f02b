/*
 * Turns FFT lengths into radix sequences. Powers of two become balanced passes of at most 16
 * points; other lengths are divided greedily, largest radix first, with any leftover cofactor
 * appended. A separate trial division lists prime factors. factor_split picks the n = n1 * n2
 * split of the two-pass FFT, keeping both factors 13-smooth so that each divides fully by the
 * radix set, and small enough for threadgroup memory.
 */
#include "metal/fft/factorize.h"

#include <cmath>

namespace tonvik::codegen {

const std::vector<int>& radix_set(bool with25) {
    static const std::vector<int> plain{16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
    static const std::vector<int> extended{25, 16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
    return with25 ? extended : plain;
}

// Example: k = 10 with max_log = 4 gives count 3, base 3 and one larger pass, so the schedule is
// 16, 8, 8.
std::vector<int> pow2_schedule(int k, int max_log) {
    std::vector<int> out;
    if (k <= 0 || max_log <= 0) return out;
    const int count = (k + max_log - 1) / max_log;
    const int base = k / count;
    const int larger = k - base * count;
    for (int i = 0; i < count; ++i) out.push_back(1 << (i < larger ? base + 1 : base));
    return out;
}

std::vector<int> factorize(int n, int& rest, bool with25) {
    if (n > 1 && (n & (n - 1)) == 0) {
        rest = 1;
        return pow2_schedule(__builtin_ctz(static_cast<unsigned>(n)), 4);
    }
    std::vector<int> out;
    // Example: n = 360 without 25 gives 9, 8, 5 and rest 1.
    for (int r : radix_set(with25)) {
        while (n > 1 && n % r == 0) {
            out.push_back(r);
            n /= r;
        }
    }
    rest = n;
    if (rest != 1) out.push_back(rest);
    return out;
}

std::vector<int> factorize_primes(int n, int& rest) {
    std::vector<int> out;
    rest = n;
    if (n <= 0) return out;  // the division loops below would never end
    for (int p : {7, 5, 3, 2}) {
        while (n % p == 0) {
            out.push_back(p);
            n /= p;
        }
    }
    // Odd composites never divide here, because their smaller prime factors are already removed.
    // The 64-bit square keeps i * i from overflowing.
    for (int i = 11; static_cast<int64_t>(i) * i <= n; i += 2) {
        while (n % i == 0) {
            out.push_back(i);
            n /= i;
        }
    }
    rest = n;
    if (rest != 1) out.push_back(rest);
    return out;
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

namespace {

// What factorize's remainder of 1 says, without building the radix list:
// encoders ask for a split at every call.
bool smooth13(int n) {
    for (int p : {2, 3, 5, 7, 11, 13})
        while (n % p == 0) n /= p;
    return n == 1;
}

}  // namespace

// Example: k = 32 gives (32 + 1 + 1) * 8 = 272 bytes, one padding slot for the second group of 16.
int64_t split_bytes(int64_t k) { return (k + 1 + (k - 1) / 16) * 8; }

uint64_t factor_split(int n, int tg_bytes) {
    // Before the square root: a negative n would truncate NaN.
    if (n < 4) return 0;
    // Scanning down from floor(sqrt(n)) makes the first accepted divisor the largest, so n2 >= n1.
    // For example, n = 1000 tries 31 down to 25 and gives 25 x 40.
    const int c = static_cast<int>(std::sqrt(static_cast<double>(n)));
    for (int n1 = c; n1 >= 2; --n1) {
        if (n % n1 != 0) continue;
        const int n2 = n / n1;
        if (tg_bytes < split_bytes(n1) || tg_bytes < split_bytes(n2)) continue;
        if (!smooth13(n1) || !smooth13(n2)) continue;
        return static_cast<uint64_t>(n1) | static_cast<uint64_t>(n2) << 32;
    }
    return 0;
}

}  // namespace tonvik::metal
