/*
 * Generates the straight-line small DFTs that finish each in-kernel FFT's radix stages, along with
 * the host-side modular arithmetic that Rader's algorithm needs. emit_radix_dft picks a form by
 * size: a butterfly for 2, closed forms for 3 and 5 when b.dt is 2, paired cosine and sine sums
 * for other primes, Rader for forward primes above 13, and emit_reg_fft for the rest. emit_reg_fft
 * calls back into emit_radix_dft once per prime factor. Rader's path uses pow_mod, prim_root and
 * host_bhat to precompute its permutation and constant spectrum, then runs two emit_reg_fft
 * transforms around them.
 */
#include "metal/fft/radix.h"

#include <cmath>
#include <cstdint>

#include "metal/fft/factorize.h"

namespace tonvik {

namespace {

constexpr double two_pi = 6.283185307179586;

// Trial division by every d with d*d <= r; values below 2 are not prime.
bool is_prime(int r) {
    if (r < 2) return false;
    for (int d = 2; d * d <= r; ++d)
        if (r % d == 0) return false;
    return true;
}

}  // namespace

// Square-and-multiply over the bits of e, low bit first; reducing base first and keeping p below
// 2^31 holds every product under 2^62. Example pow_mod(3, 4, 7): base steps 3, 2, 4, acc picks up
// 4 at the top bit, giving 81 mod 7 = 4.
int64_t pow_mod(int64_t base, int64_t e, int64_t p) {
    int64_t acc = 1;
    base %= p;
    for (; e > 0; e >>= 1) {
        if (e & 1) acc = acc * base % p;
        base = base * base % p;
    }
    return acc;
}

// Collects the distinct prime factors q of p - 1, then returns the first e from 2 up for which no
// e^((p-1)/q) mod p equals 1. For p = 17, qs = {2}: 2^8 mod 17 = 1 rejects 2, and 3^8 mod 17 = 16
// accepts 3. If no e passes, the result is 2.
int prim_root(int p) {
    const int a = p - 1;
    if (a <= 1) return 2;
    std::vector<int> qs;
    int rest = a;
    // Each factor is divided out completely, so only primes reach qs; whatever remains above 1 is
    // itself a prime factor.
    for (int i = 2; rest >= i * i; ++i) {
        if (rest % i != 0) continue;
        qs.push_back(i);
        while (rest % i == 0) rest /= i;
    }
    if (rest > 1) qs.push_back(rest);
    for (int e = 2; e <= p - 1; ++e) {
        bool root = true;
        for (int q : qs) root = root && pow_mod(e, a / q, p) != 1;
        if (root) return e;
    }
    return 2;
}

void host_bhat(int p, int g, std::vector<double>& re, std::vector<double>& im) {
    const int m = p - 1;
    std::vector<double> wr(m), wi(m);
    for (int q = 0; q < m; ++q) {
        // w_q = exp(-2*pi*i * g^q / p), tabulated by the exponent q.
        const double phi = (static_cast<double>(pow_mod(g, q, p)) * -two_pi) / p;
        wr[q] = std::cos(phi);
        wi[q] = std::sin(phi);
    }
    re.assign(m, 0.0);
    im.assign(m, 0.0);
    // Direct O(m^2) DFT in double: each term is w times exp(-2*pi*i k j / m), the complex product
    // written with fma.
    for (int k = 0; k < m; ++k) {
        for (int j = 0; j < m; ++j) {
            // b_j = w at g^-j: the exponents run backwards.
            const int q = (m - j) % m;
            const double th = ((k * -two_pi) * j) / m;
            const double c = std::cos(th), s = std::sin(th);
            re[k] += std::fma(wr[q], c, -(wi[q] * s));
            im[k] += std::fma(wr[q], s, c * wi[q]);
        }
    }
}

}  // namespace tonvik

namespace tonvik::codegen {

namespace {

using Names = std::vector<std::string>;

Val V(const std::string& s) { return Val{s}; }

// i * z
Val times_i(Builder& b, const Val& z) { return b.cmk("-" + z.name + ".y", z.name + ".x"); }

// y0 = x0 + (x1 + x2), and y1, y2 = x0 - (x1 + x2)/2 -+ i (sqrt(3)/2)(x1 - x2); the inverse only
// swaps which of the two signs y1 takes.
Names radix3_closed(Builder& b, const Names& x, bool inverse) {
    const Val a = b.cadd(V(x[1]), V(x[2]));
    const Val s = b.csub(V(x[1]), V(x[2]));
    const Val y0 = b.cadd(V(x[0]), a);
    const Val h = b.cscale(a, 0.5);
    const Val c = b.csub(V(x[0]), h);
    const Val e = b.cscale(s, 0.8660254037844386);
    const Val t = times_i(b, e);
    if (inverse) {
        const Val y1 = b.cadd(c, t);
        return {y0.name, y1.name, b.csub(c, t).name};
    }
    const Val y1 = b.csub(c, t);
    return {y0.name, y1.name, b.cadd(c, t).name};
}

// From the pair sums A, B and differences C, D. The cosine parts are x0 - S/4 +- (sqrt(5)/4)(A -
// B), since cos 72 = -1/4 + sqrt(5)/4 and cos 144 = -1/4 - sqrt(5)/4. The sine parts are U = C sin
// 72 + D sin 144 and W = C sin 144 - D sin 72.
Names radix5_closed(Builder& b, const Names& x, bool inverse) {
    const Val A = b.cadd(V(x[1]), V(x[4]));
    const Val B = b.cadd(V(x[2]), V(x[3]));
    const Val C = b.csub(V(x[1]), V(x[4]));
    const Val D = b.csub(V(x[2]), V(x[3]));
    const Val S = b.cadd(A, B);
    const Val y0 = b.cadd(V(x[0]), S);
    const Val q = b.cscale(S, 0.25);
    const Val P = b.csub(V(x[0]), q);
    const Val Q = b.csub(A, B);
    const Val R = b.cscale(Q, 0.5590169943749475);
    const Val T1 = b.cadd(P, R);
    const Val T2 = b.csub(P, R);
    const Val c1 = b.cscale(C, 0.9510565162951535);
    const Val d1 = b.cscale(D, 0.5877852522924732);
    const Val U = b.cadd(c1, d1);
    const Val c2 = b.cscale(C, 0.5877852522924732);
    const Val d2 = b.cscale(D, 0.9510565162951535);
    const Val W = b.csub(c2, d2);
    const Val iU = times_i(b, U);
    const Val iW = times_i(b, W);
    // Written in the order y1, y4, y2, y3; the inverse swaps the signs.
    auto plus = [&](const Val& p, const Val& q2) { return inverse ? b.csub(p, q2) : b.cadd(p, q2); };
    auto minus = [&](const Val& p, const Val& q2) { return inverse ? b.cadd(p, q2) : b.csub(p, q2); };
    const Val y1 = minus(T1, iU);
    const Val y4 = plus(T1, iU);
    const Val y2 = minus(T2, iW);
    const Val y3 = plus(T2, iW);
    return {y0.name, y1.name, y2.name, y3.name, y4.name};
}

// Radix 3 and 5 outside Dtype 2: full complex products by literal rotations,
// nothing shared between outputs.
Names direct_sum(Builder& b, const Names& x, int r, bool inverse) {
    // The rotation index is jk mod r; at q = 0 the term is added unrotated, so output 0 costs no
    // products.
    Names y(r);
    const double sign = inverse ? two_pi : -two_pi;
    for (int k = 0; k < r; ++k) {
        Val acc = V(x[0]);
        for (int j = 1; j < r; ++j) {
            const int q = (j * k) % r;
            Val term = V(x[j]);
            if (q != 0) {
                const double th = (sign * q) / r;
                term = b.cmul(b.cconst(std::cos(th), std::sin(th)), term);
            }
            acc = b.cadd(acc, term);
        }
        y[k] = acc.name;
    }
    return y;
}

}  // namespace

// Forward primes above 13 reach Rader before any other test. Forward primes 7 to 13, and inverse
// primes above 5, go to emit_prime_symmetric. Sizes passing no test, such as 1, 4 or 6, go through
// emit_reg_fft, the only path here that scales the inverse.
std::vector<std::string> emit_radix_dft(Builder& b, const std::vector<std::string>& x, int r, bool inverse) {
    if (r > 13 && !inverse && is_prime(r)) return emit_rader(b, x, r);
    if (r == 5) return b.dt == 2 ? radix5_closed(b, x, inverse) : direct_sum(b, x, 5, inverse);
    if (r == 3) return b.dt == 2 ? radix3_closed(b, x, inverse) : direct_sum(b, x, 3, inverse);
    if (r == 2) {
        const Val y0 = b.cadd(V(x[0]), V(x[1]));
        return {y0.name, b.csub(V(x[0]), V(x[1])).name};
    }
    if (r > 2 && is_prime(r)) return emit_prime_symmetric(b, x, r, inverse);
    return emit_reg_fft(b, x, r, inverse);
}

// One pass per prime factor l, with h the product of the factors already done. Each of the n/l
// butterflies takes inputs at stride n/l, rotates input m by exp(-+2*pi*i m t / (h l)) with t = i
// mod h, and writes output m to t + h (l (i / h) + m). For n = 4 as 2 x 2, the second pass (h = 2)
// rotates cur3 by -i and writes outputs 1 and 3.
std::vector<std::string> emit_reg_fft(Builder& b, std::vector<std::string> x, int n, bool inverse) {
    int rest = 0;
    const std::vector<int> primes = factorize_primes(n, rest);
    // Only the first n names take part.
    Names cur(x.begin(), x.begin() + n);
    const double sign = inverse ? two_pi : -two_pi;
    int h = 1;
    for (int l : primes) {
        const int o = h * l;
        const int count = n / l;
        Names out(n);
        Names items(l);
        for (int i = 0; i < count; ++i) {
            for (int m = 0; m < l; ++m) items[m] = cur[i + m * count];
            const int t = i % h;
            for (int m = 1; m < l; ++m) {
                const int v = m * t;
                if (v == 0) continue;
                const double th = (sign * v) / o;
                items[m] = b.call2("cmul", b.cconst(std::cos(th), std::sin(th)), V(items[m])).name;
            }
            const Names res = emit_radix_dft(b, items, l, inverse);
            for (int m = 0; m < l; ++m) out[t + h * (l * (i / h) + m)] = res[m];
        }
        cur = std::move(out);
        h = o;
    }
    // The n >= 1 test keeps 1/n finite.
    if (inverse && n >= 1)
        for (auto& y : cur) y = b.cscale(V(y), 1.0 / n).name;
    return cur;
}

// Uses x_k e^-it + x_(p-k) e^+it = S_k cos t - i D_k sin t, so outputs i and p - i share one
// cosine sum t (with x0) and one sine sum s. Forward gives y_i = t - s and y_(p-i) = t + s; the
// inverse swaps them.
std::vector<std::string> emit_prime_symmetric(Builder& b, const std::vector<std::string>& x, int p, bool inverse) {
    const int w = (p - 1) / 2;
    Names S(w + 1), D(w + 1), y(p);
    for (int k = 1; k <= w; ++k) {
        S[k] = b.cadd(V(x[k]), V(x[p - k])).name;
        D[k] = b.csub(V(x[k]), V(x[p - k])).name;
    }
    Val acc = V(x[0]);
    for (int k = 1; k <= w; ++k) acc = b.cadd(acc, V(S[k]));
    y[0] = acc.name;
    for (int i = 1; i <= w; ++i) {
        auto theta = [&](int k) { return ((k * two_pi) * i) / p; };
        Val re = b.cscale(V(S[1]), std::cos(theta(1)));
        Val im = b.cscale(V(D[1]), std::sin(theta(1)));
        for (int k = 2; k <= w; ++k) {
            re = b.cadd(re, b.cscale(V(S[k]), std::cos(theta(k))));
            im = b.cadd(im, b.cscale(V(D[k]), std::sin(theta(k))));
        }
        const Val t = b.cadd(V(x[0]), re);
        const Val s = times_i(b, im);
        if (inverse) {
            y[i] = b.cadd(t, s).name;
            y[p - i] = b.csub(t, s).name;
        } else {
            y[i] = b.csub(t, s).name;
            y[p - i] = b.cadd(t, s).name;
        }
    }
    return y;
}

// y0 is the plain sum. Reindexing inputs by g^q and outputs by g^-q turns the rest into a cyclic
// convolution of a_q = x[g^q] with host_bhat's sequence. It is computed as forward FFT, constant
// product, then inverse FFT, whose 1/m completes the convolution, before x0 is added. For p = 17,
// g = 3 and both transforms have 16 points.
std::vector<std::string> emit_rader(Builder& b, const std::vector<std::string>& x, int p) {
    const int g = prim_root(p);
    const int m = p - 1;
    // Inverse of g by Fermat's little theorem: g^(p-2) mod p.
    const int64_t g_inv = pow_mod(g, p - 2, p);
    Val acc = V(x[0]);
    for (int j = 1; j < p; ++j) acc = b.cadd(acc, V(x[j]));
    Names a(m);
    for (int q = 0; q < m; ++q) a[q] = x[pow_mod(g, q, p)];
    Names A = emit_reg_fft(b, a, m, false);
    std::vector<double> re, im;
    host_bhat(p, g, re, im);
    for (int q = 0; q < m; ++q) A[q] = b.cmul_const(V(A[q]), re[q], im[q]).name;
    const Names C = emit_reg_fft(b, A, m, true);
    Names y(p);
    y[0] = acc.name;
    for (int q = 0; q < m; ++q) y[pow_mod(g_inv, q, p)] = b.cadd(V(x[0]), V(C[q])).name;
    return y;
}

}  // namespace tonvik::codegen
