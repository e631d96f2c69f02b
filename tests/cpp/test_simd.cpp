/*
 * Tests the SIMD vector types over four types: the 32-byte cvec<double> and cvec<float>, and the
 * 64-byte v8d and v16f. Each typed test runs once per type. SimdLanes checks plain lane work:
 * unaligned memory access, broadcast, arithmetic, single-rounding fma and lane interleaving.
 * SimdComplex treats each adjacent lane pair as one complex slot. It checks every complex
 * operation against std::complex<double> within a tolerance, including twiddles read from
 * plan-style tables, slot reversal, a block transpose built from slot interleaving, and half
 * stores. Both fixtures seed their own mt19937_64, so inputs repeat from run to run.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_engine/simd.h"

namespace {

namespace simd = tonvik::simd;
using tonvik::cpu_engine::cvec;
using tonvik::cpu_engine::direction_mask;
using cd = std::complex<double>;

// A cvec fills 32 bytes, so it carries 2 complex doubles or 4 complex floats. The wide types fill
// 64 bytes.
static_assert(sizeof(cvec<double>) == 32 && sizeof(cvec<float>) == 32);
static_assert(cvec<double>::slots == 2 && cvec<float>::slots == 4);
static_assert(sizeof(simd::v8d) == 64 && simd::v8d::lanes == 8);
static_assert(sizeof(simd::v16f) == 64 && simd::v16f::lanes == 16);
// wide_of maps a scalar type to its 64-byte vector, which the suites below rely on when pairing
// value types with wide types.
static_assert(std::is_same_v<simd::wide_of<double>::type, simd::v8d>);
static_assert(std::is_same_v<simd::wide_of<float>::type, simd::v16f>);

template <class V>
using Lanes = std::array<typename V::value_type, V::lanes>;

// Storing to an array lets tests compare whole vectors with one EXPECT_EQ and loop over lanes with
// range-for.
template <class V>
Lanes<V> lanes_of(V v) {
    Lanes<V> a;
    v.store(a.data());
    return a;
}

// Each lane is drawn uniformly from [-1, 1) in double and then narrowed, so float lanes carry one
// extra rounding. Each call advances the shared generator.
template <class V>
V random_vec(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Lanes<V> a;
    for (auto& x : a) x = static_cast<typename V::value_type>(dist(rng));
    return V::load(a.data());
}

// Slot s is lanes 2s and 2s+1 widened to double. For example, slot 1 of a cvec<float> is lanes 2
// and 3.
template <class V>
cd slot(V v, int s) {
    return {double(v[2 * s]), double(v[2 * s + 1])};
}

// This compares bit patterns, not values, so -0.0 and +0.0 differ here while == would call them
// equal. bit_cast only compiles if bits_t<T> has T's size.
template <class T>
bool same_bits(T a, T b) {
    return std::bit_cast<simd::bits_t<T>>(a) == std::bit_cast<simd::bits_t<T>>(b);
}

// Test names read like "doublex4" for cvec<double> (4 lanes, 2 slots) or "floatx16" for v16f.
struct VecName {
    template <class V>
    static std::string GetName(int) {
        return std::string(std::is_same_v<typename V::value_type, double> ? "double" : "float") +
               "x" + std::to_string(V::lanes);
    }
};

// ---- Every vector type: lane arithmetic, fma, memory ----

template <class V>
class SimdLanes : public ::testing::Test {
protected:
    using T = typename V::value_type;
    static constexpr int N = V::lanes;
    std::mt19937_64 rng{20240611};
};
using LaneTypes = ::testing::Types<cvec<double>, cvec<float>, simd::v8d, simd::v16f>;
// Every SimdLanes test runs once for each of the four vector types.
TYPED_TEST_SUITE(SimdLanes, LaneTypes, VecName);

TYPED_TEST(SimdLanes, LoadStoreAreUnalignedAndExactBroadcastKeepsSign) {
    using V = TypeParam;
    using T = typename TestFixture::T;
    constexpr int N = TestFixture::N;
    // Two extra elements give room for a load shifted by one and a sentinel on each side of the
    // store. The values i/4 - 1 are exact in both float and double.
    std::vector<T> src(N + 2), dst(N + 2, T(7));
    for (int i = 0; i < N + 2; ++i) src[i] = T(0.25) * T(i) - T(1);
    const V v = V::load(src.data() + 1);  // one element off any vector alignment
    for (int i = 0; i < N; ++i) EXPECT_EQ(v[i], src[i + 1]) << "lane " << i;
    v.store(dst.data() + 1);
    // The 7 sentinels around the stored range catch any write outside the N lanes.
    EXPECT_EQ(dst[0], T(7));
    EXPECT_EQ(dst[N + 1], T(7));
    for (int i = 0; i < N; ++i) EXPECT_TRUE(same_bits(dst[i + 1], src[i + 1])) << "lane " << i;

    // -0.0 and -infinity are checked by bits, because a broadcast that dropped the sign of zero
    // would still pass ==.
    for (T x : {T(-0.0), T(1.5), -std::numeric_limits<T>::infinity()}) {
        for (T lane : lanes_of(V::broadcast(x))) EXPECT_TRUE(same_bits(lane, x)) << x;
    }
    // zero() must be +0.0 in every lane, not merely compare equal to 0.
    for (T lane : lanes_of(V::zero())) EXPECT_TRUE(same_bits(lane, T(0)));
}

TYPED_TEST(SimdLanes, ArithmeticIsLaneWise) {
    using V = TypeParam;
    using T = typename TestFixture::T;
    const V a = random_vec<V>(this->rng), b = random_vec<V>(this->rng);
    // -1.75 is exact in both float and double, so scaling adds no conversion error.
    const T s = T(-1.75);
    // No product feeds a sum here: the compiler may fuse the reference's.
    V acc = a;
    // The chained compound operators must match the reference's ((x + y) - x) * s in the same
    // order. Each step rounds once, so lanes agree exactly.
    acc += b;
    acc -= a;
    acc *= s;
    struct Case {
        const char* name;
        V got;
        std::function<T(T, T)> want;
    };
    const Case cases[] = {
        {"a + b", a + b, [](T x, T y) { return x + y; }},
        {"a - b", a - b, [](T x, T y) { return x - y; }},
        {"a * b", a * b, [](T x, T y) { return x * y; }},
        {"-a", -a, [](T x, T) { return -x; }},
        {"a * s", a * s, [s](T x, T) { return x * s; }},
        {"s * b", s * b, [s](T, T y) { return s * y; }},
        {"+= -= *=", acc, [s](T x, T y) { return ((x + y) - x) * s; }},
    };
    // Exact equality holds because each case is one rounding per lane, the same as the scalar
    // lambda.
    for (const Case& c : cases) {
        for (int i = 0; i < V::lanes; ++i) EXPECT_EQ(c.got[i], c.want(a[i], b[i])) << c.name << ", lane " << i;
    }
}

TYPED_TEST(SimdLanes, FmaAndFnmaRoundOnce) {
    using V = TypeParam;
    using T = typename TestFixture::T;
    constexpr int N = TestFixture::N;
    // Even lanes: (1 + d)(1 - d) - 1 with d = 2^-(p/2 + 1). The product rounds
    // to exactly 1 unless it is fused, so an unfused sum gives 0 there.
    const T d = std::ldexp(T(1), -(std::numeric_limits<T>::digits / 2 + 1));
    // Odd lanes keep random inputs, so the comparison with std::fma also covers ordinary values.
    Lanes<V> a = lanes_of(random_vec<V>(this->rng)), b = lanes_of(random_vec<V>(this->rng)),
             c = lanes_of(random_vec<V>(this->rng));
    // For double, d = 2^-27 and the true product 1 - 2^-54 rounds to 1. For float, d = 2^-13 and 1
    // - 2^-26 rounds to 1.
    for (int i = 0; i < N; i += 2) {
        a[i] = 1 + d;
        b[i] = 1 - d;
        c[i] = -1;
    }
    const V va = V::load(a.data()), vb = V::load(b.data()), vc = V::load(c.data());
    // fnma is checked as fma(-a, b, c), that is c minus the product, rounded once.
    const V f = fma(va, vb, vc), g = fnma(va, vb, vc);
    for (int i = 0; i < N; ++i) {
        EXPECT_TRUE(same_bits(f[i], std::fma(a[i], b[i], c[i]))) << "fma lane " << i << ": " << f[i];
        EXPECT_TRUE(same_bits(g[i], std::fma(-a[i], b[i], c[i]))) << "fnma lane " << i << ": " << g[i];
    }
    // The fused result of lane 0 is exactly -d^2, for example -2^-54 for double. An unfused sum
    // would give 0.
    EXPECT_EQ(f[0], -d * d);
    EXPECT_EQ(g[0], T(-2) + d * d);  // -(1 - d^2) - 1, exact in T
}

TYPED_TEST(SimdLanes, InterleaveLanesRoundTrip) {
    using V = TypeParam;
    constexpr int N = TestFixture::N;
    const V re = random_vec<V>(this->rng), im = random_vec<V>(this->rng);
    // lo holds (re0, im0, re1, im1, ...) for the first N/2 lanes, and hi does the same for the
    // rest. With N = 4, lane 3 lands in hi at positions 2 and 3.
    const auto [lo, hi] = interleave_lanes(re, im);
    for (int i = 0; i < N; ++i) {
        const V& half = i < N / 2 ? lo : hi;
        const int k = 2 * (i % (N / 2));
        EXPECT_EQ(half[k], re[i]) << "re " << i;
        EXPECT_EQ(half[k + 1], im[i]) << "im " << i;
    }
    // De-interleaving must restore both inputs exactly, since it only moves lanes.
    const auto [re2, im2] = deinterleave_lanes(lo, hi);
    EXPECT_EQ(lanes_of(re2), lanes_of(re));
    EXPECT_EQ(lanes_of(im2), lanes_of(im));
}

// ---- Interleaved complex slots against std::complex<double> ----
// cvec is what the row passes use; the wider vectors share the code but take
// other register paths (one AVX-512 register, several AVX2 or NEON ones).

template <class V_>
class SimdComplex : public ::testing::Test {
protected:
    using V = V_;
    using T = typename V::value_type;
    // B is the number of complex slots, half the lane count.
    static constexpr int B = V::slots;
    // Inputs lie in [-1, 1]: every result is below 4 in magnitude and carries
    // a few roundings of T.
    static constexpr double tol = 16 * double(std::numeric_limits<T>::epsilon());
    std::mt19937_64 rng{77};

    // Tests expect rotate with the forward mask to multiply each slot by -i and with the inverse
    // mask by +i. The cvec path takes its mask from direction_mask, the wide path from sign_mask.
    static typename V::mask_t dir_mask(bool inverse) {
        if constexpr (std::is_same_v<V, cvec<T>>) {
            return direction_mask<T>(inverse);
        } else {
            return simd::sign_mask<V>(inverse, !inverse);  // the same layout, wider
        }
    }
    // (c0, c0, c1, c1, ...) and (s0, s0, s1, s1, ...) from interleaved w, lane by lane.
    static V split_re(V w) {
        // i & ~1 picks the even lane of each pair, turning (c0, s0, c1, s1) into (c0, c0, c1, c1).
        return V::generate([w](int i) { return w[i & ~1]; });
    }
    static V split_im(V w) {
        // i | 1 picks the odd lane of each pair, giving (s0, s0, s1, s1).
        return V::generate([w](int i) { return w[i | 1]; });
    }
};
TYPED_TEST_SUITE(SimdComplex, LaneTypes, VecName);

TYPED_TEST(SimdComplex, OperationsMatchComplexArithmetic) {
    using V = typename TestFixture::V;
    const cd i1(0, 1);
    const auto fwd = TestFixture::dir_mask(false), inv = TestFixture::dir_mask(true);
    // The forward transform's quarter-turn twiddle exp(-2 pi i / 4), and its inverse.
    const cd quarter_fwd = std::polar(1.0, -std::numbers::pi / 2), quarter_inv = std::conj(quarter_fwd);
    struct Case {
        const char* name;
        std::function<V(V, V, V)> op;
        std::function<cd(cd, cd, cd)> want;
    };
    // Each reference is plain complex math on one slot. swap_re_im is i * conj(a); for example
    // 3+4i becomes 4+3i. addsub and fmaddsub subtract in real lanes and add in imaginary lanes.
    const Case cases[] = {
        {"cmul", [](V a, V b, V) { return cmul(a, b); }, [](cd a, cd b, cd) { return a * b; }},
        {"cmul_split",
         [](V a, V b, V) { return cmul_split(a, TestFixture::split_re(b), TestFixture::split_im(b)); },
         [](cd a, cd b, cd) { return a * b; }},
        {"cmla", [](V a, V b, V c) { return cmla(c, a, b); }, [](cd a, cd b, cd c) { return c + a * b; }},
        {"cmla_split",
         [](V a, V b, V c) { return cmla_split(c, a, TestFixture::split_re(b), TestFixture::split_im(b)); },
         [](cd a, cd b, cd c) { return c + a * b; }},
        {"cadd_rot90", [](V a, V b, V) { return cadd_rot90(a, b); },
         [i1](cd a, cd b, cd) { return a + i1 * b; }},
        {"cadd_rot270", [](V a, V b, V) { return cadd_rot270(a, b); },
         [i1](cd a, cd b, cd) { return a - i1 * b; }},
        {"rotate forward", [fwd](V a, V, V) { return rotate(a, fwd); },
         [quarter_fwd](cd a, cd, cd) { return a * quarter_fwd; }},
        {"rotate inverse", [inv](V a, V, V) { return rotate(a, inv); },
         [quarter_inv](cd a, cd, cd) { return a * quarter_inv; }},
        {"conj", [](V a, V, V) { return conj(a); }, [](cd a, cd, cd) { return std::conj(a); }},
        {"swap_re_im", [](V a, V, V) { return swap_re_im(a); },
         [i1](cd a, cd, cd) { return i1 * std::conj(a); }},
        {"norm", [](V a, V, V) { return norm(a); },
         [](cd a, cd, cd) { return cd(std::norm(a), std::norm(a)); }},
        {"dup_re", [](V a, V, V) { return dup_re(a); }, [](cd a, cd, cd) { return cd(a.real(), a.real()); }},
        {"dup_im", [](V a, V, V) { return dup_im(a); }, [](cd a, cd, cd) { return cd(a.imag(), a.imag()); }},
        {"addsub", [](V a, V b, V) { return addsub(a, b); },
         [](cd a, cd b, cd) { return cd(a.real() - b.real(), a.imag() + b.imag()); }},
        {"fmaddsub", [](V a, V b, V c) { return fmaddsub(a, b, c); },
         [](cd a, cd b, cd c) { return cd(a.real() * b.real() - c.real(), a.imag() * b.imag() + c.imag()); }},
    };
    // Fifty fresh input triples per type exercise each case across varied signs and magnitudes.
    for (int trial = 0; trial < 50; ++trial) {
        const V a = random_vec<V>(this->rng), b = random_vec<V>(this->rng), c = random_vec<V>(this->rng);
        for (const Case& k : cases) {
            const V got = k.op(a, b, c);
            for (int s = 0; s < TestFixture::B; ++s) {
                // The reference works in double on widened slots, so float results differ by float
                // roundings, which tol absorbs.
                const cd want = k.want(slot(a, s), slot(b, s), slot(c, s));
                EXPECT_LE(std::abs(slot(got, s) - want), TestFixture::tol)
                    << k.name << ", trial " << trial << ", slot " << s << ": got " << slot(got, s)
                    << ", want " << want;
            }
        }
    }
}

// Twiddles as the plans store them for one pass of radix r and span m:
// w(q, k) = exp(sign * 2 pi i q k / (r m)), q = 1 .. r-1; the split table holds
// each cosine and sine twice, the interleaved one (cos, sin) pairs.
TYPED_TEST(SimdComplex, TwiddlesFromPlanTablesInBothDirections) {
    using V = typename TestFixture::V;
    using T = typename TestFixture::T;
    constexpr int B = TestFixture::B;
    // m = 3B gives each q row three full vectors of twiddles. For cvec<double>, m = 6.
    const int r = 4, m = 3 * B;
    for (bool inverse : {false, true}) {
        const double sign = inverse ? 1.0 : -1.0;
        // The interleaved table ends in one pad value, which cmul_at reads.
        std::vector<T> split(4 * m * (r - 1)), inter(2 * m * (r - 1) + 1);
        auto w = [&](int q, int k) { return std::polar(1.0, sign * 2 * std::numbers::pi * q * k / (r * m)); };
        for (int q = 1; q < r; ++q) {
            for (int k = 0; k < m; ++k) {
                T* row = split.data() + (q - 1) * 4 * m;
                row[2 * k] = row[2 * k + 1] = T(w(q, k).real());
                row[2 * m + 2 * k] = row[2 * m + 2 * k + 1] = T(w(q, k).imag());
                inter[(q - 1) * 2 * m + 2 * k] = T(w(q, k).real());
                inter[(q - 1) * 2 * m + 2 * k + 1] = T(w(q, k).imag());
            }
        }
        for (int q = 1; q < r; ++q) {
            // k0 steps one vector of B slots at a time. Loading 2B values from the split table
            // then fills all N = 2B lanes.
            for (int k0 = 0; k0 < m; k0 += B) {
                const V z = random_vec<V>(this->rng), acc = random_vec<V>(this->rng);
                const T* row = split.data() + (q - 1) * 4 * m;
                const V wr = V::load(row + 2 * k0), wi = V::load(row + 2 * m + 2 * k0);
                const V wv = V::load(inter.data() + (q - 1) * 2 * m + 2 * k0);
                const V by_split = cmul_split(z, wr, wi), by_pairs = cmul(z, wv);
                // Duplicating loads: the bits of the shuffled pairs.
                const V by_loads = cmul_at(z, inter.data() + (q - 1) * 2 * m + 2 * k0);
                // cmul_at must match cmul on the loaded pairs bit for bit, not merely within
                // tolerance.
                EXPECT_EQ(lanes_of(by_loads), lanes_of(by_pairs)) << "inverse " << inverse << ", q " << q;
                const V acc_split = cmla_split(acc, z, wr, wi), acc_pairs = cmla(acc, z, wv);
                for (int s = 0; s < B; ++s) {
                    SCOPED_TRACE(testing::Message() << "inverse " << inverse << ", q " << q << ", k " << k0 + s);
                    // The reference uses double twiddles while the tables hold them rounded to T,
                    // a difference that tol covers.
                    const cd want = slot(z, s) * w(q, k0 + s);
                    EXPECT_LE(std::abs(slot(by_split, s) - want), TestFixture::tol);
                    EXPECT_LE(std::abs(slot(by_pairs, s) - want), TestFixture::tol);
                    EXPECT_LE(std::abs(slot(acc_split, s) - (slot(acc, s) + want)), TestFixture::tol);
                    EXPECT_LE(std::abs(slot(acc_pairs, s) - (slot(acc, s) + want)), TestFixture::tol);
                }
            }
        }
    }
}

TYPED_TEST(SimdComplex, ReverseSlots) {
    using V = typename TestFixture::V;
    constexpr int B = TestFixture::B;
    const V z = random_vec<V>(this->rng);
    // Slot s swaps with slot B-1-s, and each slot keeps its real and imaginary order.
    const V rev = reverse_slots(z);
    for (int s = 0; s < B; ++s) EXPECT_EQ(slot(rev, s), slot(z, B - 1 - s)) << "slot " << s;
}

TYPED_TEST(SimdComplex, InterleaveSlotsRoundTripAndTransposeABlock) {
    using V = typename TestFixture::V;
    constexpr int B = TestFixture::B;
    const V a = random_vec<V>(this->rng), b = random_vec<V>(this->rng);
    // This is the same lo/hi layout as interleave_lanes, but it moves whole complex slots instead
    // of single lanes.
    const auto [lo, hi] = interleave_slots(a, b);
    for (int s = 0; s < B; ++s) {
        const V& half = s < B / 2 ? lo : hi;
        const int t = 2 * (s % (B / 2));
        EXPECT_EQ(slot(half, t), slot(a, s)) << "a slot " << s;
        EXPECT_EQ(slot(half, t + 1), slot(b, s)) << "b slot " << s;
    }
    const auto [a2, b2] = deinterleave_slots(lo, hi);
    EXPECT_EQ(lanes_of(a2), lanes_of(a));
    EXPECT_EQ(lanes_of(b2), lanes_of(b));

    // B rows of B columns: log2(B) rounds of pairing row j with row j + B/2.
    std::array<V, B> rows;
    for (V& row : rows) row = random_vec<V>(this->rng);
    std::array<V, B> t = rows;
    // round doubles each pass, giving log2(B) passes: one for cvec<double>, two for cvec<float>,
    // three for v16f.
    for (int round = 1; round < B; round *= 2) {
        std::array<V, B> next;
        for (int j = 0; j < B / 2; ++j) std::tie(next[2 * j], next[2 * j + 1]) = interleave_slots(t[j], t[j + B / 2]);
        t = next;
    }
    // After the passes, t[j] holds column j of the input. For B = 2, one pass yields t[0] =
    // (rows[0] slot 0, rows[1] slot 0).
    for (int i = 0; i < B; ++i) {
        for (int j = 0; j < B; ++j) EXPECT_EQ(slot(t[j], i), slot(rows[i], j)) << "row " << i << ", column " << j;
    }
}

TYPED_TEST(SimdComplex, StoreHalvesWritesEachHalfAndNothingElse) {
    using V = typename TestFixture::V;
    using T = typename TestFixture::T;
    const V a = random_vec<V>(this->rng);
    constexpr int N = V::lanes;
    std::array<T, 3 * N> buf;
    buf.fill(T(7));
    // With N = 4, lanes 0 and 1 go to buf[1..2] and lanes 2 and 3 to buf[7..8]. Both targets are
    // unaligned and far apart, so any extra write shows as a changed 7.
    store_halves(a, buf.data() + 1, buf.data() + 2 * N - 1);
    const Lanes<V> want = lanes_of(a);
    for (int i = 0; i < 3 * N; ++i) {
        T expect = T(7);
        if (i >= 1 && i < 1 + N / 2) expect = want[i - 1];
        // Position 2N-1+j of the buffer holds lane N/2+j of the vector.
        if (i >= 2 * N - 1 && i < 2 * N - 1 + N / 2) expect = want[N / 2 + i - (2 * N - 1)];
        EXPECT_TRUE(same_bits(buf[i], expect)) << "lane " << i;
    }
}

}  // namespace
