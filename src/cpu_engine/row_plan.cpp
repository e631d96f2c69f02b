#include "cpu_engine/row_plan.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <type_traits>
#include <unordered_map>

#include "core/fork_guard.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu_engine {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Odd primes the row passes have kernels for, ascending.
constexpr int kOddPrimes[] = {3, 5, 7, 11, 13};

// Radices whose vector passes read interleaved twiddles (cmul_at): half the
// bytes of the split table, which at long spans no longer fits in L1 beside
// the rows (radix 5 at span 200: 25.6 KB split).
bool has_pairs(int r) { return r == 2 || r == 3 || r == 4 || r == 5 || r == 7; }

void append(std::vector<int>& out, int radix, int count) {
    out.insert(out.end(), count, radix);
}

// f(i, m) for each entry i where row_fft's walk runs a 16-point pass (span
// m): the same walk (pass_entries).
template <class T, class F>
void for_16_point_passes(int n, const std::vector<int>& radix, F f) {
    constexpr size_t B = cvec<T>::slots;
    const size_t k = radix.size();
    if (k == 0) return;
    size_t i = static_cast<size_t>(first_pass(n, radix, std::is_same_v<T, double>, static_cast<int>(B)).entries);
    size_t m = 1;
    for (size_t j = 0; j < i && j < k; ++j) m *= static_cast<size_t>(radix[j]);
    while (i < k) {
        const int step = pass_entries(radix, i, m, static_cast<int>(B));
        if (step == 2 && radix[i] == 4) f(i, m);
        for (int j = 0; j < step; ++j) m *= static_cast<size_t>(radix[i + j]);
        i += static_cast<size_t>(step);
    }
}

// tw16 (or r16) of the entries where row_fft's walk runs a 16-point pass.
template <class T>
void pack_16_point_tables(RowPlan<T>& p, int n, bool inverse) {
    constexpr size_t B = cvec<T>::slots;
    const size_t k = p.radices.size();
    p.tw16_offset.assign(k, kNoTable);
    p.r16_offset.assign(k, kNoTable);
    if (radix16_pass(n, std::is_same_v<T, double>)) {
        const double L = inverse ? kTwoPi : -kTwoPi;
        for_16_point_passes<T>(n, p.radices, [&](size_t i, size_t m) {
            p.r16_offset[i] = p.r16.size();
            const double inv_k = 1.0 / static_cast<double>(16 * m);
            for (size_t c0 = 0; c0 < m; c0 += B)
                for (int q = 1; q < 16; ++q)
                    for (size_t c = c0; c < c0 + B; ++c) {
                        // The order of the other tables' angles: the same
                        // value wherever two tables share one.
                        const double theta = ((L * q) * static_cast<double>(c)) * inv_k;
                        p.r16.push_back(static_cast<T>(std::cos(theta)));
                        p.r16.push_back(static_cast<T>(std::sin(theta)));
                    }
        });
        if (!p.r16.empty()) p.r16.push_back(T(0));  // read past the last sine by the duplicating loads
        return;
    }
    if (n < kPackedMin) return;
    for_16_point_passes<T>(n, p.radices, [&](size_t i, size_t m) {
        p.tw16_offset[i] = p.tw16.size();
        const T* a = p.tw24.data() + p.tw24_offset[i];
        const T* b = p.tw24.data() + p.tw24_offset[i + 1];
        for (size_t c0 = 0; c0 < m; c0 += B) {
            for (size_t q = 1; q < 4; ++q) {
                const T* run = a + (q - 1) * 2 * m + 2 * c0;
                p.tw16.insert(p.tw16.end(), run, run + 2 * B);
            }
            for (size_t c = 0; c < 4; ++c)
                for (size_t q = 1; q < 4; ++q) {
                    const T* run = b + (q - 1) * 8 * m + 2 * (c * m + c0);
                    p.tw16.insert(p.tw16.end(), run, run + 2 * B);
                }
        }
    });
    if (!p.tw16.empty()) p.tw16.push_back(T(0));  // read past the last sine by the duplicating loads
}

template <class T>
std::unique_ptr<RowPlan<T>> build_row_plan(int n, bool inverse) {
    auto plan = std::make_unique<RowPlan<T>>();
    RowPlan<T>& p = *plan;
    p.radices = row_schedule(n);
    const size_t passes = p.radices.size();

    // Size everything up front so the build never reallocates.
    size_t tw_size = 0, tw24_size = 0, root_size = 0;
    {
        size_t m = 1;
        for (size_t i = 0; i < passes; ++i) {
            const size_t r = static_cast<size_t>(p.radices[i]);
            root_size += r;
            if (i >= 1) {
                tw_size += (r - 1) * 4 * m;
                if (has_pairs(r)) tw24_size += (r - 1) * 2 * m;
            }
            m *= r;
        }
    }
    p.tw_offset.reserve(passes);
    p.tw24_offset.reserve(passes);
    p.root_offset.reserve(passes);
    p.tw.reserve(tw_size);
    p.tw24.reserve(tw24_size + 1);
    p.root_cos.reserve(root_size);
    p.root_sin.reserve(root_size);

    const double L = inverse ? kTwoPi : -kTwoPi;
    std::vector<double> c, s;  // one j's cosines and sines, shared by tw and tw24
    size_t m = 1;
    for (size_t i = 0; i < passes; ++i) {
        const int r = p.radices[i];
        p.tw_offset.push_back(p.tw.size());
        p.tw24_offset.push_back(p.tw24.size());
        p.root_offset.push_back(p.root_cos.size());

        const double inv_r = 1.0 / r;
        for (int j = 0; j < r; ++j) {
            const double a = (L * j) * inv_r;
            p.root_cos.push_back(static_cast<T>(std::cos(a)));
            p.root_sin.push_back(static_cast<T>(std::sin(a)));
        }

        if (i >= 1) {
            const double inv_k = 1.0 / static_cast<double>(static_cast<int64_t>(r) * static_cast<int64_t>(m));
            c.resize(m);
            s.resize(m);
            for (int j = 1; j < r; ++j) {
                for (size_t k = 0; k < m; ++k) {
                    // Evaluated in this order in every plan, so the tables of
                    // all callers agree bit for bit.
                    const double theta = ((L * j) * static_cast<double>(k)) * inv_k;
                    c[k] = std::cos(theta);
                    s[k] = std::sin(theta);
                }
                if (has_pairs(r)) {
                    for (size_t k = 0; k < m; ++k) {
                        p.tw24.push_back(static_cast<T>(c[k]));
                        p.tw24.push_back(static_cast<T>(s[k]));
                    }
                }
                for (size_t k = 0; k < m; ++k) {
                    p.tw.push_back(static_cast<T>(c[k]));
                    p.tw.push_back(static_cast<T>(c[k]));
                }
                for (size_t k = 0; k < m; ++k) {
                    p.tw.push_back(static_cast<T>(s[k]));
                    p.tw.push_back(static_cast<T>(s[k]));
                }
            }
        }
        m *= static_cast<size_t>(r);
    }
    if (!p.tw24.empty()) p.tw24.push_back(T(0));  // read past the last sine by the duplicating loads
    pack_16_point_tables(p, n, inverse);
    return plan;
}

}  // namespace

std::vector<int> row_schedule(int n) {
    std::vector<int> out;
    if (n < 1) return out;  // n = 0 has no factorisation: the loop below would not end

    int v = 0;
    while (n % 2 == 0) {
        n /= 2;
        ++v;
    }
    int count[14] = {};  // multiplicity of each odd prime, indexed by the prime
    for (int p : kOddPrimes) {
        while (n % p == 0) {
            n /= p;
            ++count[p];
        }
    }

    std::vector<int> pow2;
    if (v % 2 == 0) {
        append(pow2, 4, v / 2);
    } else if (v >= 5) {
        pow2.push_back(8);
        append(pow2, 4, (v - 3) / 2);
    } else if (v == 3) {
        pow2 = {4, 2};
    } else {
        pow2 = {2};
    }

    auto odd_ascending = [&](int skip_once, int skip_all) {
        std::vector<int> odd;
        for (int p : kOddPrimes) {
            int c = count[p];
            if (p == skip_all) c = 0;
            if (p == skip_once) --c;
            append(odd, p, c);
        }
        return odd;
    };

    if (v >= 2) {
        out = pow2;
        auto odd = odd_ascending(0, 0);
        out.insert(out.end(), odd.begin(), odd.end());
        return out;
    }

    // Odd or twice odd: lead with the largest first pass available.
    int sq = 0;
    for (int c : {7, 5, 3}) {
        if (count[c] >= 2) {
            sq = c;
            break;
        }
    }
    int prime = 0;
    for (int c : {13, 11, 7, 5}) {
        if (count[c] >= 1) {
            prime = c;
            break;
        }
    }
    if (prime != 0 && (sq == 0 || sq * sq < prime)) {
        out.push_back(prime);
        auto odd = odd_ascending(prime, 0);
        out.insert(out.end(), odd.begin(), odd.end());
    } else if (sq != 0) {
        append(out, sq, count[sq]);
        auto odd = odd_ascending(0, sq);
        out.insert(out.end(), odd.begin(), odd.end());
    } else {
        out = pow2;  // odd part 1 or 3: the 2 (if any) stays first
        auto odd = odd_ascending(0, 0);
        out.insert(out.end(), odd.begin(), odd.end());
        return out;
    }
    if (v == 1) out.push_back(2);
    return out;
}

template <class T>
TableRef<RowPlan<T>> row_plan(int n, bool inverse) {
    static auto* cache = new_engine_cache<long long, RowPlan<T>>();
    const long long key = static_cast<long long>(n) * 2 + (inverse ? 1 : 0);
    return cache->get(key, [&] { return build_row_plan<T>(n, inverse); }, [](const RowPlan<T>& p) {
        return vector_bytes(p.radices, p.tw_offset, p.tw, p.tw24_offset, p.tw24, p.root_cos, p.root_sin,
                            p.root_offset, p.tw16_offset, p.tw16, p.r16_offset, p.r16);
    });
}

template TableRef<RowPlan<float>> row_plan<float>(int, bool);
template TableRef<RowPlan<double>> row_plan<double>(int, bool);

TableRef<std::vector<std::complex<double>>> twiddle_cache(int n) {
    using Table = std::vector<std::complex<double>>;
    static auto* cache = new_engine_cache<int, Table>();
    const auto build = [n] {
        // A negative n wraps to a huge size and throws length_error here.
        auto table = std::make_unique<Table>(static_cast<size_t>(static_cast<int64_t>(n)));
        const double inv_n = 1.0 / n;
        for (size_t k = 0; k < table->size(); ++k) {
            const double phi = (static_cast<double>(k) * -kTwoPi) * inv_n;
            (*table)[k] = {std::cos(phi), std::sin(phi)};
        }
        return table;
    };
    return cache->get(n, build, [](const Table& t) { return vector_bytes(t); });
}

}  // namespace tonvik::cpu_engine
