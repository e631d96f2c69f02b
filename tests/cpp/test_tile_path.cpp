// Tile transforms against the long-double reference. Every lane of a tile gets
// its own row, c_j x[(t - s_j) mod n] with c_j = i^j 2^-floor(j/4), exact in
// float and double, so one reference transform X of x gives every lane's
// expected result c_j X[k] w^(s_j k) by the shift theorem. Rows outside the
// loaded range are NaN: a loader or pass that strays into them poisons a lane.
#include <gtest/gtest.h>

#include "table_ref.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu_engine/row_plan.h"
#include "cpu_engine/tile_path.h"
#include "cpu_engine/tile_scratch.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu_engine;
using tonvik::testing::cld;
using tonvik::testing::random_row;
using tonvik::testing::reference_fft;
using tonvik::testing::relative_error;
using tonvik::testing::unit_root;

template <class T>
constexpr T nan_v = std::numeric_limits<T>::quiet_NaN();

// One base row (float values, exact in double), its transforms and the roots
// of the shift theorem, per direction (forward, inverse).
struct Reference {
    int n;
    std::vector<float> x;
    std::vector<cld> X[2], roots[2];

    explicit Reference(int n_, uint64_t seed) : n(n_), x(random_row<float>(n_, seed)) {
        // The inverse transform is the forward one read backwards: X(-k).
        X[0] = reference_fft(x.data(), n, false);
        X[1].resize(n);
        for (int k = 0; k < n; ++k) X[1][k] = X[0][(n - k) % n];
        for (int dir = 0; dir < 2; ++dir) {
            roots[dir].resize(n);
            for (int k = 0; k < n; ++k) roots[dir][k] = unit_root(dir ? 1.0L : -1.0L, k, n);
        }
    }
};

cld lane_factor(int j) {
    static const cld rot[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    return rot[j % 4] * std::ldexp(1.0L, -(j / 4));
}
int lane_shift(int j, int n) { return 5 * j % n; }

bool has_rader(const std::vector<int>& factors) {
    return std::any_of(factors.begin(), factors.end(), [](int p) { return tile_rader_radix(p); });
}

template <class T>
double tolerance(int n, const std::vector<int>& factors) {
    const bool rader = has_rader(factors);
    const double per_bit = std::is_same_v<T, double> ? (rader ? 5e-15 : 2e-15) : (rader ? 2e-6 : 1e-6);
    return per_bit * std::max(1.0, std::log2(double(n)));
}

std::string list_name(const std::vector<int>& factors) {
    std::string s = "{";
    for (size_t i = 0; i < factors.size(); ++i) {
        if (i > 0) s += ',';
        s += std::to_string(factors[i]);
    }
    s += '}';
    return s;
}

// Loads `valid` rows into a tile of the thread's scratch (lanes above repeat
// the last row), runs tile_fft with `factors` and checks every lane.
template <class T>
void expect_tile(const Reference& ref, const std::vector<int>& factors, int valid, bool inverse) {
    constexpr int L = tile_lanes<T>;
    const int n = ref.n;
    const size_t nl = size_t(n) * L;
    const long long first_row = 2;

    std::vector<std::complex<T>> batch((first_row + valid + 1) * size_t(n), {nan_v<T>, nan_v<T>});
    std::vector<std::vector<cld>> want(valid);
    for (int r = 0; r < valid; ++r) {
        const cld c = lane_factor(r);
        const int s = lane_shift(r, n);
        for (int t = 0; t < n; ++t) {
            const int from = (t - s + n) % n;
            const cld v = c * cld(ref.x[2 * from], ref.x[2 * from + 1]);
            batch[(first_row + r) * n + t] = {T(v.real()), T(v.imag())};
        }
        want[r].resize(n);
        for (int k = 0; k < n; ++k) want[r][k] = c * ref.X[inverse][k] * ref.roots[inverse][int64_t{s} * k % n];
    }

    auto& scratch = tile_scratch<T>();
    T* re0 = scratch_planes(scratch, 4 * nl);
    T *im0 = re0 + nl, *re1 = im0 + nl, *im1 = re1 + nl;
    tile_in<T, L>(batch.data(), first_row, valid, n, re0, im0);
    const int pair = tile_fft<T, L>(re0, im0, re1, im1, n, factors, deref(twiddle_cache(n)).data(), inverse,
                                    scratch.pass_scratch);
    EXPECT_EQ(pair, int(factors.size() % 2)) << "n " << n;
    const T* yr = pair ? re1 : re0;
    const T* yi = pair ? im1 : im0;

    const double tol = tolerance<T>(n, factors);
    std::vector<T> got(2 * size_t(n));
    for (int j = 0; j < L; ++j) {
        for (int k = 0; k < n; ++k) {
            got[2 * k] = yr[size_t(k) * L + j];
            got[2 * k + 1] = yi[size_t(k) * L + j];
        }
        const double err = relative_error(got.data(), want[std::min(j, valid - 1)]);
        EXPECT_LE(err, tol) << (std::is_same_v<T, double> ? "double" : "float") << " n " << n << " factors "
                            << list_name(factors) << (inverse ? " inverse" : " forward") << " lane " << j
                            << " of " << valid << " valid";
        if (!(err <= tol)) return;  // one report per tile
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A directly summed prime above 100 costs O(n p) per tile, which under the
// sanitizers would dominate the whole run; there the smaller direct primes
// (47, 59, 94, 2209, ...) cover that pass and the optimised builds run all.
bool costly(const std::vector<int>& factors) {
    return std::any_of(factors.begin(), factors.end(), [](int p) { return p > 100 && !tile_rader_radix(p); });
}

// Length n through `factors`: both directions, both types, `valid_seed`
// choosing the number of valid lanes.
void expect_both_types(int n, const std::vector<int>& factors, int valid_seed) {
    if (sanitized && costly(factors)) return;
    const Reference ref(n, 1000 + n);
    for (bool inverse : {false, true}) {
        expect_tile<double>(ref, factors, 1 + valid_seed % tile_lanes<double>, inverse);
        expect_tile<float>(ref, factors, 1 + valid_seed % tile_lanes<float>, inverse);
    }
}

TEST(TileFactorize, MatchesTheTable) {
    const std::vector<std::pair<int, std::vector<int>>> table = {
        {1, {}},
        {2, {2}},
        {8, {4, 2}},
        {12, {4, 3}},
        {18, {2, 9}},
        {32, {16, 2}},
        {64, {16, 4}},
        {128, {16, 4, 2}},
        {135, {9, 3, 5}},
        {250, {2, 25, 5}},
        {360, {4, 2, 9, 5}},
        {441, {9, 7, 7}},
        {625, {25, 25}},
        {1000, {4, 2, 25, 5}},
        {2048, {16, 16, 4, 2}},
        {4096, {16, 16, 16}},
        {17, {17}},
        {94, {2, 47}},
        {111, {3, 37}},
        {289, {17, 17}},
        {1001, {7, 11, 13}},
        {2 * 3 * 5 * 7 * 11 * 13, {2, 3, 5, 7, 11, 13}},
        // Near INT_MAX, where d * d must not overflow: a prime, a prime's square.
        {2147483647, {2147483647}},
        {46337 * 46337, {46337, 46337}},
    };
    for (const auto& [n, want] : table) EXPECT_EQ(factorize_cpu(n), want) << "n " << n;
    for (int n = 1; n <= 5000; ++n) {
        long long product = 1;
        for (int p : factorize_cpu(n)) product *= p;
        EXPECT_EQ(product, n) << "n " << n;
    }
}

TEST(TileFft, EveryLengthTo1024) {
    for (int n = 2; n <= 1024; ++n) expect_both_types(n, factorize_cpu(n), n);
}

// Rader (tile_fft and radix-16 routes, also with span above 1), the direct
// prime pass, and a sample of Rader primes up to 4096.
TEST(TileFft, PrimesAndPrimePowers) {
    for (int n : {17, 31, 97, 127, 257, 641, 1009, 2003, 2209, 4051, 4099, 4913, 8191})
        expect_both_types(n, factorize_cpu(n), n / 7);
}

// tile_fft takes any list that multiplies to n: the general radices (tpassR up
// to 16, tpass_prime for composites above) are reached only this way.
TEST(TileFft, HandMadeFactorLists) {
    const std::vector<std::vector<int>> lists = {
        {8, 6}, {6, 8}, {15, 8}, {12, 10}, {14, 3}, {1, 12}, {2, 2, 2, 2}, {49, 2}, {2, 49}, {3, 5, 3, 5}, {16, 1},
        {17, 2}, {2, 17}, {19, 19}, {47, 3},
    };
    for (const auto& factors : lists) {
        int n = 1;
        for (int p : factors) n *= p;
        expect_both_types(n, factors, n + 3);
    }
}

TEST(TileFft, LengthOneLeavesTheInput) {
    std::vector<double> planes(4 * 8);
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = double(i) + 0.5;
    const std::vector<double> before = planes;
    std::vector<double> pass_scratch;
    const std::complex<double> w{1.0, 0.0};
    for (bool inverse : {false, true}) {
        EXPECT_EQ((tile_fft<double, 8>(&planes[0], &planes[8], &planes[16], &planes[24], 1, factorize_cpu(1), &w,
                                       inverse, pass_scratch)),
                  0);
        EXPECT_EQ(planes, before);
    }
}

// tile_out writes lane l's values times scale to row first_row + l, bit for
// bit those of the plain product, and leaves rows past the valid lanes (NaN
// sentinels) untouched: odd and even n, lane counts around the four-lane step,
// four rows at a time or one by one.
template <class T>
void expect_tile_out(int n, int valid, T scale, bool four_rows) {
    constexpr int L = tile_lanes<T>;
    const long long first_row = 3;
    const size_t nl = size_t(n) * L;
    const std::vector<float> values = random_row<float>(int(nl), 77 + n);  // nl complex values
    std::vector<T> re(nl), im(nl);
    for (size_t i = 0; i < nl; ++i) {
        re[i] = T(values[2 * i]);
        im[i] = T(values[2 * i + 1]);
    }
    const size_t rows = size_t(first_row) + L + 1;
    std::vector<std::complex<T>> dst(rows * n, {nan_v<T>, nan_v<T>});
    tile_out<T, L>(re.data(), im.data(), first_row, valid, n, scale, dst.data(), four_rows);
    for (size_t r = 0; r < rows; ++r) {
        const long long l = static_cast<long long>(r) - first_row;
        for (int k = 0; k < n; ++k) {
            const std::complex<T> got = dst[r * n + k];
            if (l >= 0 && l < valid) {
                const size_t at = size_t(k) * L + size_t(l);
                ASSERT_EQ(got.real(), re[at] * scale) << "n " << n << " lane " << l << " k " << k;
                ASSERT_EQ(got.imag(), im[at] * scale) << "n " << n << " lane " << l << " k " << k;
            } else {
                ASSERT_TRUE(std::isnan(got.real()) && std::isnan(got.imag())) << "n " << n << " row " << r;
            }
        }
    }
}

TEST(TileOut, ValidLanesTimesScale) {
    for (int n : {1, 2, 3, 8, 35, 385}) {
        for (int valid : {1, 3, 4, 5, 8, 16}) {
            for (bool four_rows : {false, true}) {
                if (valid <= tile_lanes<double>) expect_tile_out<double>(n, valid, 1.0 / 385, four_rows);
                expect_tile_out<float>(n, valid, valid % 2 ? 1.0f : 0.125f, four_rows);
            }
        }
    }
}

// rows_to_plane puts sample k of row l at k L + l for k in [k0, k1), zeros for
// a null row, and writes no other sample: ranges that start and end off the
// four-sample step, and lane groups with some null rows.
template <class T>
void expect_rows_to_plane(int n, int k0, int k1) {
    constexpr int L = tile_lanes<T>;
    const std::vector<float> values = random_row<float>(int64_t(n) * L, 91 + n);
    std::vector<T> data(values.begin(), values.end());
    const T* rows[L];
    for (int l = 0; l < L; ++l) rows[l] = l % 3 == 2 ? nullptr : data.data() + size_t(l) * 2 * n;
    std::vector<T> plane(size_t(n) * L, nan_v<T>);
    rows_to_plane<T, L>(rows, k0, k1, plane.data());
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < L; ++l) {
            const T got = plane[size_t(k) * L + l];
            if (k < k0 || k >= k1) {
                ASSERT_TRUE(std::isnan(got)) << "n " << n << " k " << k << " lane " << l;
            } else {
                ASSERT_EQ(got, rows[l] ? rows[l][k] : T(0)) << "n " << n << " k " << k << " lane " << l;
            }
        }
}

// plane_to_rows writes lane l's samples times scale to rows[l], l < count,
// bit for bit those of the plain product, skipping null rows and leaving
// every other value (NaN sentinels) untouched.
template <class T>
void expect_plane_to_rows(int n, int count, T scale) {
    constexpr int L = tile_lanes<T>;
    const std::vector<float> values = random_row<float>(int64_t(n) * L, 53 + n);
    const std::vector<T> plane(values.begin(), values.begin() + int64_t(n) * L);
    std::vector<T> out(size_t(L + 1) * n, nan_v<T>);
    T* rows[L];
    for (int l = 0; l < L; ++l) rows[l] = l == 5 ? nullptr : out.data() + size_t(L - l) * n;  // reversed, one skipped
    plane_to_rows<T, L>(plane.data(), rows, count, n, scale);
    for (int l = 0; l < L; ++l) {
        const T* row = out.data() + size_t(L - l) * n;
        for (int k = 0; k < n; ++k) {
            if (l < count && l != 5) {
                ASSERT_EQ(row[k], plane[size_t(k) * L + l] * scale) << "n " << n << " lane " << l << " k " << k;
            } else {
                ASSERT_TRUE(std::isnan(row[k])) << "n " << n << " lane " << l << " k " << k;
            }
        }
    }
    for (int k = 0; k < n; ++k) ASSERT_TRUE(std::isnan(out[k])) << "n " << n << " k " << k;
}

TEST(TilePlaneToRows, ValidRowsTimesScale) {
    for (int n : {1, 3, 4, 35, 385}) {
        for (int count : {1, 4, 7, 8, 13, 16}) {
            if (count <= tile_lanes<double>) expect_plane_to_rows<double>(n, count, 1.0 / 385);
            expect_plane_to_rows<float>(n, count, 1.0f / 35);
        }
    }
}

TEST(TileRowsToPlane, SamplesOfEveryLane) {
    const std::vector<std::array<int, 3>> cases = {{1, 0, 1}, {7, 0, 7}, {64, 0, 64}, {81, 64, 81}, {385, 3, 130}};
    for (const auto& [n, k0, k1] : cases) {
        expect_rows_to_plane<double>(n, k0, k1);
        expect_rows_to_plane<float>(n, k0, k1);
    }
}

// A pass whose n is below its radix writes nothing (its loop would read past
// the planes otherwise).
TEST(TilePass, BelowItsRadixWritesNothing) {
    constexpr int L = 16;
    const int n = 4;
    std::vector<float> src(2 * n * L, 1.0f), dst(2 * n * L, 7.0f), pass_scratch;
    const auto W_table = twiddle_cache(n);
    const auto& W = *W_table;
    float *sr = src.data(), *si = sr + n * L, *dr = dst.data(), *di = dr + n * L;
    tpass5<float, L>(sr, si, dr, di, n, 1, W.data(), n, false);
    tpass7<float, L>(sr, si, dr, di, n, 1, W.data(), n, false);
    tpass9<float, L>(sr, si, dr, di, n, 1, W.data(), n, false);
    tpass16<float, L>(sr, si, dr, di, n, 1, W.data(), n, false);
    tpass25<float, L>(sr, si, dr, di, n, 1, W.data(), n, false);
    tpass_prime_real<float, L, 11>(sr, si, dr, di, n, 1, W.data(), n, false);
    tpass_prime_real<float, L, 13>(sr, si, dr, di, n, 1, W.data(), n, true);
    tpassR<float, L>(sr, si, dr, di, n, 6, 1, W.data(), n, false);
    tpass_prime<float, L>(sr, si, dr, di, n, 47, 1, W.data(), n, false, pass_scratch);
    tpass_rader<float, L>(sr, si, dr, di, n, 17, 1, W.data(), n, false, deref(rader_plan<float>(17, false)), pass_scratch);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == 7.0f; }));
}

// Once a thread has run its largest tiles, further tiles of any path reuse its
// buffers: same capacity, same storage.
template <class T>
void expect_no_growth() {
    constexpr int L = tile_lanes<T>;
    const std::vector<int> lengths = {17, 19, 94, 289, 1000, 2209, 121, 8191};
    auto run_all = [&] {
        auto& scratch = tile_scratch<T>();
        for (int n : lengths) {
            const size_t nl = size_t(n) * L;
            T* re0 = scratch_planes(scratch, 4 * nl);
            std::fill(re0, re0 + 2 * nl, T(0.25));
            for (bool inverse : {false, true})
                tile_fft<T, L>(re0, re0 + nl, re0 + 2 * nl, re0 + 3 * nl, n, factorize_cpu(n),
                               deref(twiddle_cache(n)).data(), inverse, scratch.pass_scratch);
        }
    };
    run_all();
    auto& scratch = tile_scratch<T>();
    const T* planes = scratch.planes.data();
    const T* pass = scratch.pass_scratch.data();
    const size_t planes_cap = scratch.planes.capacity(), pass_cap = scratch.pass_scratch.capacity();
    run_all();
    EXPECT_EQ(scratch.planes.data(), planes);
    EXPECT_EQ(scratch.planes.capacity(), planes_cap);
    EXPECT_EQ(scratch.pass_scratch.data(), pass);
    EXPECT_EQ(scratch.pass_scratch.capacity(), pass_cap);
}

TEST(TileFft, SteadyStateDoesNotGrowScratch) {
    // On a fresh thread, so that earlier tests' sizes do not hide a growth.
    std::thread([] {
        expect_no_growth<double>();
        expect_no_growth<float>();
    }).join();
}

// Scratch rows start on a cache line (vector loads never split one) and hold
// the values asked for, the vector growing or not.
template <class T>
void expect_aligned_scratch() {
    TileScratch<T> s;
    for (size_t size : {size_t{1}, size_t{7}, size_t{4096}, size_t{100}, size_t{65537}}) {
        T* p = scratch_planes(s, size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << size;
        EXPECT_GE(s.planes.data() + s.planes.size(), p + size) << size;
        EXPECT_GE(p, s.planes.data()) << size;
    }
}

TEST(TileScratch, PlanesStartOnCacheLines) {
    expect_aligned_scratch<double>();
    expect_aligned_scratch<float>();
}

TEST(RaderPlan, PrimitiveRoots) {
    const std::vector<std::pair<int, int>> table = {{2, 2},  {3, 2},  {5, 2},  {7, 3},  {17, 3},
                                                    {19, 2}, {23, 5}, {41, 6}, {71, 7}, {257, 3}};
    for (const auto& [p, g] : table) EXPECT_EQ(primitive_root(p), g) << "p " << p;
}

bool is_prime(int p) {
    if (p < 2) return false;
    for (int d = 2; d * d <= p; ++d)
        if (p % d == 0) return false;
    return true;
}

TEST(RaderPlan, PermutationsAreInverse) {
    std::vector<int> primes;
    for (int p = 17; p < 200; ++p)
        if (is_prime(p)) primes.push_back(p);
    for (int p : {257, 641, 1153, 2003, 3001, 4051}) primes.push_back(p);
    for (int p : primes) {
        if (!tile_rader_radix(p)) continue;
        for (bool inverse : {false, true}) {
            const auto plan_table = rader_plan<double>(p, inverse);
            const RaderPlan<double>& plan = *plan_table;
            ASSERT_EQ(plan.p, p);
            ASSERT_EQ(plan.len, p - 1);
            ASSERT_EQ(plan.perm_in.size(), size_t(p - 1));
            ASSERT_EQ(plan.perm_out.size(), size_t(p - 1));
            EXPECT_EQ(std::set<int>(plan.perm_in.begin(), plan.perm_in.end()).size(), size_t(p - 1));
            for (int k = 0; k < p - 1; ++k) {
                EXPECT_TRUE(plan.perm_in[k] >= 1 && plan.perm_in[k] < p) << "p " << p;
                EXPECT_EQ(int64_t{plan.perm_in[k]} * plan.perm_out[k] % p, 1) << "p " << p << " k " << k;
            }
            long long product = 1;
            for (int f : plan.factors) product *= f;
            EXPECT_EQ(product, p - 1);
        }
    }
}

// Per type and direction, one plan per prime for every thread.
TEST(RaderPlan, OnePlanPerPrimeAndDirection) {
    const std::vector<int> primes = {17, 19, 23, 29, 31, 37, 17, 19};
    std::vector<std::vector<const void*>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int p : primes)
                for (bool inverse : {false, true}) {
                    seen[t].push_back(table_addr(rader_plan<double>(p, inverse)));
                    seen[t].push_back(table_addr(rader_plan<float>(p, inverse)));
                }
        });
    for (auto& th : threads) th.join();
    for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
    // Distinct keys give distinct plans; repeated keys the same one.
    const std::set<const void*> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), size_t(6 * 2 * 2));
}

}  // namespace
