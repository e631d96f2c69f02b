/*
 * Builds the tables that the tile transform's Rader passes need, and the pass order of radices.
 * factorize_cpu splits a length into radices, and tile_rader_radix chooses which large primes go
 * through Rader. build_rader_plan uses primitive_root to form the index orders g^k and g^-k mod p.
 * It then takes the forward DFT of the exp kernel by direct summation in double and rounds to T
 * only at the end. rader_plan builds each plan on its first request and keeps one per prime and
 * direction.
 */
#include "cpu_engine/tile_path.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "core/fork_guard.h"

namespace tonvik::cpu_engine {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Largest prime factor by trial division; x itself below 4.
int64_t largest_prime_factor(int64_t x) {
    // Below 4 the input itself is returned; for 0 and 1 that is not a prime factor.
    if (x < 4) return x;
    int64_t largest = 1;
    for (int64_t d = 2; d * d <= x; ++d) {
        while (x % d == 0) {
            largest = d;
            x /= d;
        }
    }
    // A leftover above 1 is a prime above the square root: for 34, dividing by 2 leaves 17, which
    // is returned.
    return x > 1 ? x : largest;
}

int64_t pow_mod(int64_t base, int64_t e, int64_t mod) {
    int64_t result = 1;
    base %= mod;
    while (e > 0) {
        // Both operands stay below mod, an int, so the product fits in int64.
        if (e & 1) result = result * base % mod;
        base = base * base % mod;
        e >>= 1;
    }
    return result;
}

template <class T>
std::unique_ptr<RaderPlan<T>> build_rader_plan(int p, bool inverse) {
    auto plan = std::make_unique<RaderPlan<T>>();
    RaderPlan<T>& r = *plan;
    const int g = primitive_root(p);
    const int len = p - 1;
    r.p = p;
    r.len = len;
    r.perm_in.resize(len);
    r.perm_out.resize(len);
    r.perm_in[0] = 1;
    // perm_in[k] = g^k mod p; for p = 5, g = 2 that gives 1, 2, 4, 3.
    for (int k = 1; k < len; ++k) r.perm_in[k] = static_cast<int>(int64_t{g} * r.perm_in[k - 1] % p);
    r.perm_out[0] = 1;
    // g^(len-k) equals g^-k, so for p = 5 perm_out is 1, 3, 4, 2.
    for (int k = 1; k < len; ++k) r.perm_out[k] = r.perm_in[len - k];
    r.factors = factorize_cpu(len);

    // b_k = exp(sigma 2 pi i g^-k / p) and its forward DFT, in double. The
    // len angles ((k i) mod len) (-2 pi) / len are evaluated once each.
    const double sigma_two_pi = inverse ? kTwoPi : -kTwoPi;
    std::vector<std::complex<double>> b(len), root(len);
    for (int k = 0; k < len; ++k) {
        const double phi = (sigma_two_pi * r.perm_out[k]) * (1.0 / p);
        b[k] = {std::cos(phi), std::sin(phi)};
        const double psi = (k * -kTwoPi) * (1.0 / len);
        root[k] = {std::cos(psi), std::sin(psi)};
    }
    r.kernel_fft_re.resize(len);
    r.kernel_fft_im.resize(len);
    for (int i = 0; i < len; ++i) {
        double re = 0, im = 0;
        // at steps by i and wraps, giving k i mod len without a multiply or a modulus.
        int64_t at = 0;  // k i mod len
        for (int k = 0; k < len; ++k) {
            const std::complex<double> w = root[at];
            re += b[k].real() * w.real() - b[k].imag() * w.imag();
            im += b[k].real() * w.imag() + b[k].imag() * w.real();
            at += i;
            if (at >= len) at -= len;
        }
        r.kernel_fft_re[i] = static_cast<T>(re);
        r.kernel_fft_im[i] = static_cast<T>(im);
    }
    return plan;
}

}  // namespace

std::vector<int> factorize_cpu(int n) {
    std::vector<int> out;
    auto take = [&](int radix, bool repeat) {
        while (n % radix == 0) {
            out.push_back(radix);
            n /= radix;
            if (!repeat) break;
        }
    };
    // For n = 96 this yields 16, then one 2, then the odd loop leaves 3: {16, 2, 3}.
    take(16, true);
    take(4, true);
    take(2, false);
    take(9, true);
    take(25, true);
    for (int64_t d = 3; d * d <= n; d += 2) take(static_cast<int>(d), true);
    if (n > 1) out.push_back(n);
    return out;
}

bool tile_rader_radix(int p) {
    // 17 qualifies because 16 has only the prime factor 2.
    return p > 16 && largest_prime_factor(p) == p && largest_prime_factor(p - 1) <= 13;
}

int primitive_root(int p) {
    if (p - 1 <= 1) return 2;
    std::vector<int64_t> primes;
    int64_t rest = p - 1;
    if (rest <= 3) {
        primes.push_back(rest);
    } else {
        for (int64_t i = 2; i * i <= rest; ++i) {
            if (rest % i == 0) {
                primes.push_back(i);
                while (rest % i == 0) rest /= i;
            }
        }
        if (rest > 1) primes.push_back(rest);
    }
    // c generates the group when c^((p-1)/q) is not 1 for every prime q dividing p - 1; for p = 7
    // the value 2 fails (2^3 = 1) and 3 is returned.
    for (int64_t c = 2; c < p; ++c) {
        bool generator = true;
        for (const int64_t q : primes) generator = generator && pow_mod(c, (p - 1) / q, p) != 1;
        if (generator) return static_cast<int>(c);
    }
    return 2;
}

template <class T>
TableRef<RaderPlan<T>> rader_plan(int p, bool inverse) {
    static auto* cache = new_engine_cache<long long, RaderPlan<T>>();
    // Forward and inverse plans get separate keys: p = 17 maps to 34 and 35.
    const long long key = static_cast<long long>(p) * 2 + (inverse ? 1 : 0);
    return cache->get(key, [&] { return build_rader_plan<T>(p, inverse); }, [](const RaderPlan<T>& r) {
        return vector_bytes(r.perm_in, r.perm_out, r.factors, r.kernel_fft_re, r.kernel_fft_im);
    });
}

// Instantiated here for both element types, so the template body can stay in this file.
template TableRef<RaderPlan<double>> rader_plan<double>(int, bool);
template TableRef<RaderPlan<float>> rader_plan<float>(int, bool);

}  // namespace tonvik::cpu_engine
