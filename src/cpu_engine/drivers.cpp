#include "cpu_engine/drivers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/threadpool.h"
#include "cpu_engine/bluestein.h"
#include "cpu_engine/config.h"
#include "cpu_engine/even_path.h"
#include "cpu_engine/long_row.h"
#include "cpu_engine/row_fft.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/rpass_first_odd.h"
#include "cpu_engine/rpass_square_prime.h"
#include "cpu_engine/tile_path.h"
#include "cpu_engine/tile_scratch.h"

namespace tonvik::cpu_engine {
// Largest prime factor by trial division; x itself below 4.
long long largest_prime(long long x) {
    if (x < 4) return x;
    long long largest = 1;
    for (long long d = 2; d * d <= x; ++d) {
        while (x % d == 0) {
            largest = d;
            x /= d;
        }
    }
    return x > 1 ? x : largest;
}

bool smooth13(long long x) {
    if (x < 1) return false;
    for (int p : {2, 3, 5, 7, 11, 13})
        while (x % p == 0) x /= p;
    return x == 1;
}

namespace {

// Two real rows share one complex transform; the last pair of an odd count
// holds one row.
long long pair_count(long long rows) { return rows / 2 + rows % 2; }

long long ceil_div(long long a, long long b) { return a / b + (a % b != 0); }

// Units [0, units) in jobs of per_job units, body(first, last) per job. The
// job count is an int: per_job grows when the count would not fit.
template <class Body>
void run_jobs(long long units, long long per_job, const Body& body) {
    if (units <= 0) return;
    per_job = std::max({per_job, 1LL, ceil_div(units, INT_MAX)});
    const int count = static_cast<int>(ceil_div(units, per_job));
    parallel_for_jobs(count, [&](int j) {
        const long long first = static_cast<long long>(j) * per_job;
        body(first, first + std::min(per_job, units - first));
    });
}

template <class T>
T inverse_scale(int n) {
    return static_cast<T>(1.0 / n);
}

// ---- Real rows in pairs

// Two real rows share one complex transform only while each row's result
// stays what it would be alone. A NaN or an infinity spreads over the whole
// transform, and a quiet row's rounding error follows its partner's level:
// measured against a float64 numpy reference (median over random rows,
// n = 81 .. 4097, every paired path), a row at 1/4 of its partner's peak has
// 2 to 6 times the error of a lone transform (float32 3e-7 .. 7e-7 against
// 1e-7 .. 2e-7; float64 1e-15 .. 4e-15 against 3e-16 .. 7e-16), at 1/1000
// some 1000 times. Past this ratio of their largest magnitudes, or with a
// non-finite value in either, the rows go through the transform one at a time.
constexpr double kPairPeakRatio = 4.0;

// The largest magnitude among the values a row feeds into a transform, and
// whether all of them are finite. Kept as the bits of |v|, which order like
// the magnitudes and reach those of infinity only for a non-finite value: an
// integer maximum, which vectorises where a floating one would not.
template <class T>
struct Peak {
    using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    static constexpr U kMagnitude = ~U(0) >> 1;
    static constexpr U kInfinity = std::bit_cast<U>(std::numeric_limits<T>::infinity());
    U bits = 0;
    void add(T v) { bits = std::max(bits, static_cast<U>(std::bit_cast<U>(v) & kMagnitude)); }
    void add(const T* v, int count) {
        U m = bits;
        for (int j = 0; j < count; ++j) m = std::max(m, static_cast<U>(std::bit_cast<U>(v[j]) & kMagnitude));
        bits = m;
    }
    bool finite() const { return bits < kInfinity; }
    double max() const { return std::bit_cast<T>(bits); }
    // All zero: the transform is zero, no need to run it.
    bool zero() const { return bits == 0; }
};

template <class T>
bool pairable(const Peak<T>& a, const Peak<T>& b) {
    return a.finite() && b.finite() && a.max() <= kPairPeakRatio * b.max() && b.max() <= kPairPeakRatio * a.max();
}

template <class T>
struct PairPeaks {
    Peak<T> a, b;
    bool shared() const { return pairable(a, b); }
};

// z = a + i b (b null for a lone row: b = 0), measuring both rows on the way.
template <class T>
PairPeaks<T> pack_pair(const T* a, const T* b, T* z, int n) {
    PairPeaks<T> pk;
    if (b) {
        for (int j = 0; j < n; ++j) {
            pk.a.add(a[j]);
            pk.b.add(b[j]);
            z[2 * j] = a[j];
            z[2 * j + 1] = b[j];
        }
    } else {
        for (int j = 0; j < n; ++j) {
            pk.a.add(a[j]);
            z[2 * j] = a[j];
            z[2 * j + 1] = T(0);
        }
    }
    return pk;
}

// The half spectra of the rows a, b behind Z = DFT(a + i b), element k of Z at
// zr[k s], zi[k s]: Xa = (Z[k] + conj Z[n-k]) / 2, Xb = (Z[k] - conj Z[n-k]) / 2i.
// xb null for a lone row.
template <class T>
void unpack_pair(const T* zr, const T* zi, size_t s, int n, std::complex<T>* xa, std::complex<T>* xb) {
    T* a = reinterpret_cast<T*>(xa);
    T* b = reinterpret_cast<T*>(xb);
    const int bins = n / 2 + 1;
    for (int k = 0; k < bins; ++k) {
        const size_t i = static_cast<size_t>(k) * s, q = static_cast<size_t>(k == 0 ? 0 : n - k) * s;
        const T re = zr[i], im = zi[i], cre = zr[q], cim = zi[q];
        a[2 * k] = (re + cre) * T(0.5);
        a[2 * k + 1] = (im - cim) * T(0.5);
        if (b) {
            b[2 * k] = (im + cim) * T(0.5);
            b[2 * k + 1] = (re - cre) * T(-0.5);
        }
    }
}

// The Z whose inverse transform is a + i b, from the half spectra of a and b
// (xb null: b = 0), element k at zr[k s], zi[k s]. Im of bins 0 and n/2 (even
// n) is not read: those bins of a real row are real.
// The values read are measured on the way, as pack_pair does.
template <class T>
PairPeaks<T> pack_hermitian(const std::complex<T>* xa, const std::complex<T>* xb, int n, T* zr, T* zi, size_t s) {
    const T* a = reinterpret_cast<const T*>(xa);
    const T* b = reinterpret_cast<const T*>(xb);
    PairPeaks<T> pk;
    zr[0] = a[0];
    zi[0] = b ? b[0] : T(0);
    pk.a.add(zr[0]);
    pk.b.add(zi[0]);
    for (int k = 1; k < n - k; ++k) {
        const T ar = a[2 * k], ai = a[2 * k + 1];
        const T br = b ? b[2 * k] : T(0), bi = b ? b[2 * k + 1] : T(0);
        pk.a.add(ar);
        pk.a.add(ai);
        pk.b.add(br);
        pk.b.add(bi);
        const size_t i = static_cast<size_t>(k) * s, q = static_cast<size_t>(n - k) * s;
        zr[i] = ar - bi;
        zi[i] = br + ai;
        zr[q] = ar + bi;
        zi[q] = br - ai;
    }
    if (n % 2 == 0) {
        const int h = n / 2;
        zr[static_cast<size_t>(h) * s] = a[2 * h];
        zi[static_cast<size_t>(h) * s] = b ? b[2 * h] : T(0);
        pk.a.add(a[2 * h]);
        if (b) pk.b.add(b[2 * h]);
    }
    return pk;
}

// Pairs [first, last) of real rows, forward: transform(z, Z) is one complex
// transform of length n from z to Z (work rows of n complex values).
// fused(a, Z), when given, transforms the pair a, a + n from the rows
// themselves; the pair is then only measured, not packed.
template <class T, class Transform, class Fused>
void rfft_pairs(const T* x, std::complex<T>* out, long long rows, int n, long long first, long long last, T* z,
                T* Z, const Transform& transform, const Fused* fused) {
    const long long bins = n / 2 + 1;
    // One row by itself; a row of zeros needs no transform.
    const auto alone = [&](const T* a, std::complex<T>* xa) {
        if (pack_pair(a, static_cast<const T*>(nullptr), z, n).a.zero()) {
            std::fill(xa, xa + bins, std::complex<T>());
            return;
        }
        transform(z, Z);
        unpack_pair(Z, Z + 1, 2, n, xa, static_cast<std::complex<T>*>(nullptr));
    };
    for (long long p = first; p < last; ++p) {
        const T* a = x + 2 * p * n;
        std::complex<T>* xa = out + 2 * p * bins;
        if (2 * p + 1 == rows) {
            alone(a, xa);
            continue;
        }
        PairPeaks<T> pk;
        if (fused) {
            pk.a.add(a, n);
            pk.b.add(a + n, n);
        } else {
            pk = pack_pair(a, a + n, z, n);
        }
        if (!pk.shared()) {
            alone(a, xa);
            alone(a + n, xa + bins);
            continue;
        }
        if (fused) (*fused)(a, Z);
        else transform(z, Z);
        unpack_pair(Z, Z + 1, 2, n, xa, xa + bins);
    }
}

// Pairs [first, last) of half spectra, inverse: transform(z, Z) as above, with
// the scale 1/n.
template <class T, class Transform>
void irfft_pairs(const std::complex<T>* X, T* out, long long rows, int n, long long first, long long last, T* z,
                 T* Z, const Transform& transform) {
    const long long bins = n / 2 + 1;
    const auto real_part = [&](T* row) {
        for (int j = 0; j < n; ++j) row[j] = Z[2 * j];
    };
    for (long long p = first; p < last; ++p) {
        const std::complex<T>* xa = X + 2 * p * bins;
        T* a = out + 2 * p * n;
        const bool both = 2 * p + 1 < rows;
        const PairPeaks<T> pk = pack_hermitian(xa, both ? xa + bins : nullptr, n, z, z + 1, 2);
        if (!both || pk.shared()) {
            transform(z, Z);
            real_part(a);
            if (both)
                for (int j = 0; j < n; ++j) a[n + j] = Z[2 * j + 1];
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            T* row = a + i * n;
            if ((i ? pk.b : pk.a).zero()) {
                std::fill(row, row + n, T(0));
                continue;
            }
            pack_hermitian(xa + i * bins, static_cast<const std::complex<T>*>(nullptr), n, z, z + 1, 2);
            transform(z, Z);
            real_part(row);
        }
    }
}

// ---- Bluestein

// One pair per job so the few long convolutions spread over the threads; a
// single thread takes them all in one.
long long bluestein_pairs_per_job(long long rows, long long pairs) {
    return rows >= 3 && effective_parallelism() < 2 ? pairs : 1;
}

// The four work rows of bluestein_row (m complex each), then two rows of n.
template <class T>
T* bluestein_scratch(size_t m, int n) {
    return scratch_planes(tile_scratch<T>(), 8 * m + 4 * static_cast<size_t>(n));
}

// A Bluestein plan and the tables of its convolution, held for one call so
// that none of them is built twice in it. A long convolution (plan.n1) takes
// the four-step twiddles of m, fetched before the plan, whose build then
// finds them; a short one the row plans of m.
template <class T>
struct BluesteinTables {
    std::optional<TableRef<std::vector<T>>> four_step;
    TableRef<BluesteinPlan<T>> plan;
    std::optional<TableRef<RowPlan<T>>> fwd;
    std::optional<TableRef<RowPlan<T>>> inv;

    BluesteinTables(int n, bool inverse)
        : four_step(fetch_four_step(n)), plan(bluestein_plan<T>(n, inverse)) {
        if (plan->n1) return;
        fwd.emplace(row_plan<T>(plan->m, false));
        inv.emplace(row_plan<T>(plan->m, true));
    }

    // n1 of the four-step split of the convolution of n points, or 0.
    static int four_step_n1_of(int n) {
        const int64_t m = bluestein_length(n);
        if (m > INT_MAX) return 0;  // bluestein_plan refuses it
        return bluestein_four_step_n1(static_cast<int>(m), std::is_same_v<T, double>);
    }
    static bool long_convolution(int n) { return four_step_n1_of(n) != 0; }

    static std::optional<TableRef<std::vector<T>>> fetch_four_step(int n) {
        const int n1 = four_step_n1_of(n);
        if (!n1) return std::nullopt;
        return four_step_twiddles<T>(static_cast<int>(bluestein_length(n)), n1, false);
    }

    size_t m() const { return static_cast<size_t>(plan->m); }
    bool long_rows() const { return plan->n1 != 0; }

    // One row through bluestein_row, its four work rows of m complex values at w.
    void row(const T* in, T* out, T scale, T* w) const {
        const size_t m2 = 2 * m();
        bluestein_row(in, out, *plan, **fwd, **inv, scale, w, w + m2, w + 2 * m2, w + 3 * m2);
    }
};

// k when a row of n points goes to Bluestein as k rows of its largest prime
// p = n / k (bluestein_factored_row), else 0: p takes a long convolution and
// k is a short tile length. The convolution of p is then all the row needs
// beyond its output, against one of twice n for the whole row.
template <class T>
int bluestein_split(int n) {
    const long long p = largest_prime(n);
    const long long k = n / p;
    if (k < 2 || k > 128 || largest_prime(k) > 13) return 0;
    return BluesteinTables<T>::long_convolution(static_cast<int>(p)) ? static_cast<int>(k) : 0;
}

// Runs run(row), row(in, out) being the transform of n points (inverse,
// times scale) by a Bluestein convolution in four steps over the pool: around
// n's prime where bluestein_split applies and `split` allows it (the factored
// row needs in and out apart), else over the whole row. False, running
// nothing, when the whole row's convolution is short.
template <class T, class Run>
bool with_long_bluestein(int n, bool inverse, T scale, bool split, const Run& run) {
    if (const int k = split ? bluestein_split<T>(n) : 0) {
        const BluesteinTables<T> b(n / k, inverse);
        const HostComplex<T> work(b.m());
        run([&](const T* in, T* out) { bluestein_factored_row(in, out, k, *b.plan, inverse, scale, work.data); });
        return true;
    }
    if (!BluesteinTables<T>::long_convolution(n)) return false;
    const BluesteinTables<T> b(n, inverse);
    const HostComplex<T> work(b.m());
    run([&](const T* in, T* out) { bluestein_long_row(in, out, *b.plan, scale, work.data); });
    return true;
}

// Real rows of n = k p by bluestein_split: each pair packed into a row of n
// complex values and transformed into a second one.
template <class T>
void rfft_bluestein_split(const T* x, std::complex<T>* out, long long rows, int n, int k) {
    const BluesteinTables<T> b(n / k, false);
    const HostComplex<T> work(b.m()), pair(2 * static_cast<size_t>(n));
    T* z = pair.data;
    const auto transform = [&](const T* in, T* res) {
        bluestein_factored_row(in, res, k, *b.plan, false, T(1), work.data);
    };
    rfft_pairs(x, out, rows, n, 0, pair_count(rows), z, z + 2 * static_cast<size_t>(n), transform,
               static_cast<const decltype(transform)*>(nullptr));
}

template <class T>
void irfft_bluestein_split(const std::complex<T>* X, T* out, long long rows, int n, int k) {
    const BluesteinTables<T> b(n / k, true);
    const HostComplex<T> work(b.m()), pair(2 * static_cast<size_t>(n));
    T* z = pair.data;
    const T scale = inverse_scale<T>(n);
    const auto transform = [&](const T* in, T* res) {
        bluestein_factored_row(in, res, k, *b.plan, true, scale, work.data);
    };
    irfft_pairs(X, out, rows, n, 0, pair_count(rows), z, z + 2 * static_cast<size_t>(n), transform);
}

// Rows whose convolution runs in four steps: one after another, each over the
// whole pool, the pairs of real rows packed into one row of n complex values
// that the transform takes in place.
template <class T>
void rfft_bluestein_long(const T* x, std::complex<T>* out, long long rows, int n, const BluesteinTables<T>& b) {
    // The pair is packed into the first n values of the work row, which the
    // convolution transforms in place: no second buffer of the row's size.
    const HostComplex<T> work(b.m());
    const auto transform = [&](const T* in, T* res) { bluestein_long_row(in, res, *b.plan, T(1), work.data); };
    rfft_pairs(x, out, rows, n, 0, pair_count(rows), work.data, work.data, transform,
               static_cast<const decltype(transform)*>(nullptr));
}

template <class T>
void irfft_bluestein_long(const std::complex<T>* X, T* out, long long rows, int n, const BluesteinTables<T>& b) {
    const HostComplex<T> work(b.m());  // packed and transformed in place, as above
    const T scale = inverse_scale<T>(n);
    const auto transform = [&](const T* in, T* res) { bluestein_long_row(in, res, *b.plan, scale, work.data); };
    irfft_pairs(X, out, rows, n, 0, pair_count(rows), work.data, work.data, transform);
}

template <class T>
void rfft_bluestein(const T* x, std::complex<T>* out, long long rows, int n) {
    if (const int k = bluestein_split<T>(n)) return rfft_bluestein_split(x, out, rows, n, k);
    const BluesteinTables<T> b(n, false);
    if (b.long_rows()) return rfft_bluestein_long(x, out, rows, n, b);
    const long long pairs = pair_count(rows);
    run_jobs(pairs, bluestein_pairs_per_job(rows, pairs), [&](long long first, long long last) {
        T* w = bluestein_scratch<T>(b.m(), n);
        T* z = w + 8 * b.m();
        const auto transform = [&](const T* in, T* res) { b.row(in, res, T(1), w); };
        rfft_pairs(x, out, rows, n, first, last, z, z + 2 * static_cast<size_t>(n), transform,
                   static_cast<const decltype(transform)*>(nullptr));
    });
}

template <class T>
void irfft_bluestein(const std::complex<T>* X, T* out, long long rows, int n) {
    if (const int k = bluestein_split<T>(n)) return irfft_bluestein_split(X, out, rows, n, k);
    const BluesteinTables<T> b(n, true);
    if (b.long_rows()) return irfft_bluestein_long(X, out, rows, n, b);
    const long long pairs = pair_count(rows);
    const T scale = inverse_scale<T>(n);
    run_jobs(pairs, bluestein_pairs_per_job(rows, pairs), [&](long long first, long long last) {
        T* w = bluestein_scratch<T>(b.m(), n);
        T* z = w + 8 * b.m();
        const auto transform = [&](const T* in, T* res) { b.row(in, res, scale, w); };
        irfft_pairs(X, out, rows, n, first, last, z, z + 2 * static_cast<size_t>(n), transform);
    });
}

template <class T>
void fft_bluestein(const T* x, T* out, long long rows, int n, bool inverse) {
    const T scale = inverse ? inverse_scale<T>(n) : T(1);
    // The split needs the input apart from the output; a batch in place
    // takes the convolution of the whole row.
    if (with_long_bluestein<T>(n, inverse, scale, x != out, [&](const auto& row) {
            for (long long r = 0; r < rows; ++r) row(x + 2 * r * n, out + 2 * r * n);
        }))
        return;
    const BluesteinTables<T> b(n, inverse);
    run_jobs(rows, 1, [&](long long first, long long last) {
        T* w = scratch_planes(tile_scratch<T>(), 8 * b.m());
        // bluestein_row reads its whole row before writing it: out may be x.
        for (long long r = first; r < last; ++r) b.row(x + 2 * r * n, out + 2 * r * n, scale, w);
    });
}

// ---- Row path

template <class T>
void rfft_rows(const T* x, std::complex<T>* out, long long rows, int n) {
    const auto plan_table = row_plan<T>(n, false);
    const RowPlan<T>& plan = *plan_table;
    const long long pairs = pair_count(rows);
    const size_t n2 = 2 * static_cast<size_t>(n);
    // 625 = 5^4: the fused radix-25 first pass reads the two real rows
    // directly, and one square pass finishes, as row_fft would run it.
    const bool fused625 = n == 625 && plan.radices == std::vector<int>{5, 5, 5, 5};
    run_jobs(pairs, even_detail::units_per_job(pairs, n), [&](long long first, long long last) {
        T* z = scratch_planes(tile_scratch<T>(), 4 * n2);
        const auto transform = [&](const T* in, T* res) {
            row_fft<T>(in, res, n, plan, false, T(1), z + 2 * n2, z + 3 * n2);
        };
        const auto fused = [&](const T* a, T* res) {
            rpass25_first(a, z, n, false, T(1), a + n);
            rpass_sq<T, 5>(z, res, n, 25, plan.tw.data() + plan.tw_offset[2], plan.tw.data() + plan.tw_offset[3],
                           false, T(1));
        };
        rfft_pairs(x, out, rows, n, first, last, z, z + n2, transform, fused625 ? &fused : nullptr);
    });
}

template <class T>
void irfft_rows(const std::complex<T>* X, T* out, long long rows, int n) {
    const auto plan_table = row_plan<T>(n, true);
    const RowPlan<T>& plan = *plan_table;
    const long long pairs = pair_count(rows);
    const size_t n2 = 2 * static_cast<size_t>(n);
    const T scale = inverse_scale<T>(n);
    run_jobs(pairs, even_detail::units_per_job(pairs, n), [&](long long first, long long last) {
        T* z = scratch_planes(tile_scratch<T>(), 4 * n2);
        const auto transform = [&](const T* in, T* res) {
            row_fft<T>(in, res, n, plan, true, scale, z + 2 * n2, z + 3 * n2);
        };
        irfft_pairs(X, out, rows, n, first, last, z, z + n2, transform);
    });
}

template <class T>
void fft_rows(const T* x, T* out, long long rows, int n, bool inverse) {
    const T scale = inverse ? inverse_scale<T>(n) : T(1);
    // A few long rows: each row in four steps over the whole pool.
    if (const int n1 = four_step_n1(n, rows, std::is_same_v<T, double>)) {
        for (long long r = 0; r < rows; ++r) fft_four_step<T>(x + 2 * r * n, out + 2 * r * n, n, n1, inverse, scale);
        return;
    }
    const auto plan_table = row_plan<T>(n, inverse);
    const RowPlan<T>& plan = *plan_table;
    const size_t n2 = 2 * static_cast<size_t>(n);
    // row_fft fuses at most two radices into its first pass, so a schedule of
    // two may run as one pass, which cannot read and write the same row: such
    // rows are copied aside first when transformed in place.
    const bool copy_first = x == out && plan.radices.size() <= 2;
    const size_t row_bytes = n2 * sizeof(T);
    const bool warm_out = even_detail::warm_output<T>(row_bytes, rows, n);
    if (const int ranges = even_detail::long_row_jobs<T>(n, rows)) {
        T* s = even_detail::team_rows<T>(copy_first ? 3 : 2, n2);
        T* s1 = even_detail::team_row(s, 1, n2);
        T* s2 = even_detail::team_row(s, 2, n2);
        for (long long r = 0; r < rows; ++r) {
            const T* in = x + 2 * r * n;
            if (copy_first) {
                std::copy(in, in + n2, s2);
                in = s2;
            }
            // Out of place, the output row is the first scratch row.
            T* o = out + 2 * r * n;
            run_team(ranges, [&](const TeamPasses& spread) {
                row_fft<T>(in, o, n, plan, inverse, scale, in == o ? s : nullptr, s1, {}, spread);
            });
        }
        return;
    }
    const bool fetch_next = even_detail::fetch_next_row(n, row_bytes);
    const bool fetch_next_l2 = even_detail::fetch_next_into_l2<T>(row_bytes, row_bytes, rows, n);
    run_jobs(rows, even_detail::units_per_job(rows, n), [&](long long first, long long last) {
        T* s = scratch_planes(tile_scratch<T>(), (copy_first ? 3 : 2) * n2);
        even_detail::RowFeed feed;
        for (long long r = first; r < last; ++r) {
            const T* in = x + 2 * r * n;
            const T* next = r + 1 < last ? in + n2 : nullptr;
            if (fetch_next && next) even_detail::prefetch_lines<3>(next, row_bytes);
            if (copy_first) {
                std::copy(in, in + n2, s + 2 * n2);
                in = s + 2 * n2;
            }
            if (warm_out || fetch_next_l2) {
                feed.begin(fetch_next_l2 ? next : nullptr, row_bytes, warm_out ? out + 2 * r * n : nullptr, row_bytes);
                row_fft<T>(in, out + 2 * r * n, n, plan, inverse, scale, s, s + n2, {}, feed.passes());
                feed.end();
            } else {
                row_fft<T>(in, out + 2 * r * n, n, plan, inverse, scale, s, s + n2);
            }
        }
    });
}

// ---- Tile path

// The planes of one tile job and the transform over them.
template <class T>
struct TileRun {
    static constexpr int L = tile_lanes<T>;
    T* re;  // input planes, filled by the job before fft()
    T* im;
    T* re1;
    T* im1;
    int t;
    const std::vector<int>& factors;
    const std::complex<double>* W;
    bool inverse;
    TileScratch<T>& s;

    // Transforms the input planes; the pair of planes holding the result.
    std::pair<const T*, const T*> fft() {
        if (tile_fft<T, L>(re, im, re1, im1, t, factors, W, inverse, s.pass_scratch)) return {re1, im1};
        return {re, im};
    }
};

// Units [0, units) in tiles of L lanes, one tile per job, over transforms of
// length t: body(first, valid, run) for each tile, lanes from valid on
// repeating the last valid unit and never written back.
template <class T, class Body>
void run_tile_jobs(long long units, int t, const std::vector<int>& factors, const std::complex<double>* W,
                   bool inverse, const Body& body) {
    constexpr int L = tile_lanes<T>;
    run_jobs(ceil_div(std::max(units, 0LL), L), 1, [&](long long first_tile, long long last_tile) {
        TileScratch<T>& s = tile_scratch<T>();
        const size_t plane = static_cast<size_t>(t) * L;
        T* re0 = scratch_planes(s, 4 * plane);
        TileRun<T> run{re0, re0 + plane, re0 + 2 * plane, re0 + 3 * plane, t, factors, W, inverse, s};
        for (long long tile = first_tile; tile < last_tile; ++tile) {
            const long long first = tile * L;
            body(first, static_cast<int>(std::min<long long>(L, units - first)), run);
        }
    });
}

// load(first, valid, re, im) fills the input planes; store(first, valid, yr,
// yi) writes the valid lanes of the result. A tile is loaded whole before
// anything is written, so a unit's output may replace its input.
template <class T, class Load, class Store>
void run_tiles(long long units, int t, const std::vector<int>& factors, const std::complex<double>* W, bool inverse,
               const Load& load, const Store& store) {
    run_tile_jobs<T>(units, t, factors, W, inverse, [&](long long first, int valid, TileRun<T>& run) {
        load(first, valid, run.re, run.im);
        const auto [yr, yi] = run.fft();
        store(first, valid, yr, yi);
    });
}

// How the two rows of a tile lane's pair go through the transform.
enum class Lane : unsigned char {
    shared,      // together, or the first alone when it has no partner
    split,       // the first alone; the second in a tile of lone rows after it
    second_zero  // the first alone; the second is all zeros, so is its result
};

template <class T>
Lane lane_of(const PairPeaks<T>& pk, bool both) {
    if (!both || pk.shared()) return Lane::shared;
    return pk.b.zero() ? Lane::second_zero : Lane::split;
}

// Paired tiles: pairs_body(first, valid, lanes, run) loads, transforms and
// stores the pairs of a tile, setting each valid lane's Lane; the second rows
// of the split lanes then go through lone(pairs, count, run), one per lane,
// pairs holding the count pair indices.
template <class T, class Pairs, class Lone>
void run_paired_tiles(long long rows, int n, const std::vector<int>& factors, const std::complex<double>* W,
                      bool inverse, const Pairs& pairs_body, const Lone& lone) {
    constexpr int L = tile_lanes<T>;
    run_tile_jobs<T>(pair_count(rows), n, factors, W, inverse, [&](long long first, int valid, TileRun<T>& run) {
        Lane lanes[L];
        pairs_body(first, valid, lanes, run);
        long long second[L];
        int count = 0;
        for (int l = 0; l < valid; ++l)
            if (lanes[l] == Lane::split) second[count++] = first + l;
        if (count) lone(second, count, run);
    });
}

// Rows first .. first+valid-1 of len complex values into a tile's planes.
template <class T>
void load_complex_rows(const T* src, long long first, int valid, int len, T* re, T* im) {
    tile_in<T>(reinterpret_cast<const std::complex<T>*>(src), first, valid, len, re, im);
}

// Complex rows of len values from the valid lanes, times scale; four_rows as
// for tile_out.
template <class T>
void store_complex_rows(const T* yr, const T* yi, long long first, int valid, int len, T scale, T* dst,
                        bool four_rows) {
    tile_out<T>(yr, yi, first, valid, len, scale, reinterpret_cast<std::complex<T>*>(dst), four_rows);
}

// Whether complex tile rows leave four at a time (tile_out): float rows took
// 10-40% less time so; double rows 5-16% less while the batch's input and
// output fit in L2 (1000 rows of 35 points, 100 of 385 or 495), a tenth more
// beyond (1000 rows of 81 to 143 points), against one row at a time.
template <class T>
bool tile_rows_by_four(long long rows, int n) {
    constexpr double kL2Bytes = double(2 << 20);
    return std::is_same_v<T, float> || 2.0 * double(rows) * n * sizeof(std::complex<T>) <= kL2Bytes;
}

// Bins 0 .. h of a real row of length 2h from the FFT Z of its samples read in
// pairs, Z[k] at zr[k s], zi[k s]: X[k] = Fe + W_k Fo, X[h-k] = conj(Fe - W_k Fo),
// Fe = (Z[k] + conj Z[h-k]) / 2, Fo = (Z[k] - conj Z[h-k]) / 2i, W = twiddle_cache(2h).
template <class T>
void split_lane(const T* zr, const T* zi, size_t s, int h, const std::complex<double>* W, T* X) {
    X[0] = zr[0] + zi[0];
    X[1] = T(0);
    X[2 * h] = zr[0] - zi[0];
    X[2 * h + 1] = T(0);
    for (int k = 1; k <= h / 2; ++k) {
        const size_t i = static_cast<size_t>(k) * s, q = static_cast<size_t>(h - k) * s;
        const T fe_re = (zr[i] + zr[q]) * T(0.5), fe_im = (zi[i] - zi[q]) * T(0.5);
        const T fo_re = (zi[i] + zi[q]) * T(0.5), fo_im = -(zr[i] - zr[q]) * T(0.5);
        const T c = static_cast<T>(W[k].real()), d = static_cast<T>(W[k].imag());
        const T wr = c * fo_re - d * fo_im, wi = c * fo_im + d * fo_re;
        X[2 * k] = fe_re + wr;
        X[2 * k + 1] = fe_im + wi;
        // For even h the middle bin comes here a second time and keeps this value.
        X[2 * (h - k)] = fe_re - wr;
        X[2 * (h - k) + 1] = -(fe_im - wi);
    }
}

// conj Z for the half spectrum x (h + 1 bins) of a real row of length 2h,
// where Z = Fe + i Fo, Fe = (X[k] + conj X[h-k]) / 2,
// Fo = conj(W_k) (X[k] - conj X[h-k]) / 2 is the FFT of the row read in pairs.
// The conjugate lets a forward transform do the inverse's work. Im X[0] and
// Im X[h] are not read.
template <class T>
void merge_lane(const T* x, int h, const std::complex<double>* W, T* zr, T* zi, size_t s) {
    const T x0 = x[0], xh = x[2 * h];
    zr[0] = (x0 + xh) * T(0.5);
    zi[0] = -((x0 - xh) * T(0.5));
    for (int k = 1; k < h; ++k) {
        const T ar = x[2 * k], ai = x[2 * k + 1];
        const T cr = x[2 * (h - k)], ci = -x[2 * (h - k) + 1];
        const T fe_re = (ar + cr) * T(0.5), fe_im = (ai + ci) * T(0.5);
        const T d_re = (ar - cr) * T(0.5), d_im = (ai - ci) * T(0.5);
        const T c = static_cast<T>(W[k].real()), sn = -static_cast<T>(W[k].imag());
        const T fo_re = c * d_re - sn * d_im, fo_im = c * d_im + sn * d_re;
        const size_t i = static_cast<size_t>(k) * s;
        zr[i] = fe_re - fo_im;
        zi[i] = -(fe_im + fo_re);
    }
}

// Odd n: each lane one pair of real rows, or the first row of a pair that
// cannot share (kPairPeakRatio), its second row then in a tile of lone rows.
template <class T>
void rfft_paired_tile(const T* x, std::complex<T>* out, long long rows, int n) {
    constexpr int L = tile_lanes<T>;
    const std::vector<int> factors = factorize_cpu(n);
    const auto W_table = twiddle_cache(n);
    const std::complex<double>* W = W_table->data();
    const long long bins = n / 2 + 1;
    const auto to_lanes = [](T* plane, int k) { return plane + static_cast<size_t>(k) * L; };
    const auto pairs = [&](long long first, int valid, Lane* lanes, TileRun<T>& run) {
        const T* a[L];
        const T* b[L];
        PairPeaks<T> pk[L];
        for (int l = 0; l < L; ++l) {
            const long long p = first + std::min(l, valid - 1);
            a[l] = x + 2 * p * n;
            b[l] = 2 * p + 1 < rows ? a[l] + n : nullptr;
        }
        // Blocks of 64 samples: every lane's stretch of its rows stays in cache.
        for (int k0 = 0; k0 < n; k0 += 64) {
            const int k1 = std::min(n, k0 + 64);
            for (int l = 0; l < L; ++l) {
                pk[l].a.add(a[l] + k0, k1 - k0);
                if (b[l]) pk[l].b.add(b[l] + k0, k1 - k0);
            }
            rows_to_plane<T>(a, k0, k1, run.re);
            rows_to_plane<T>(b, k0, k1, run.im);
        }
        for (int l = 0; l < valid; ++l) {
            lanes[l] = lane_of(pk[l], b[l] != nullptr);
            if (lanes[l] != Lane::shared)
                for (int k = 0; k < n; ++k) to_lanes(run.im, k)[l] = T(0);
        }
        const auto [yr, yi] = run.fft();
        for (int l = 0; l < valid; ++l) {
            std::complex<T>* xa = out + 2 * (first + l) * bins;
            const bool second = b[l] && lanes[l] == Lane::shared;
            unpack_pair(yr + l, yi + l, L, n, xa, second ? xa + bins : nullptr);
            if (lanes[l] == Lane::second_zero) std::fill(xa + bins, xa + 2 * bins, std::complex<T>());
        }
    };
    const auto lone = [&](const long long* second, int count, TileRun<T>& run) {
        const T* r[L];
        for (int l = 0; l < L; ++l) r[l] = x + (2 * second[std::min(l, count - 1)] + 1) * n;
        rows_to_plane<T>(r, 0, n, run.re);
        std::fill(run.im, run.im + static_cast<size_t>(n) * L, T(0));
        const auto [yr, yi] = run.fft();
        for (int l = 0; l < count; ++l)
            unpack_pair(yr + l, yi + l, L, n, out + (2 * second[l] + 1) * bins,
                        static_cast<std::complex<T>*>(nullptr));
    };
    run_paired_tiles<T>(rows, n, factors, W, false, pairs, lone);
}

// Even n off the even path: each lane one real row as h complex values.
template <class T>
void rfft_half_tile(const T* x, std::complex<T>* out, long long rows, int n) {
    constexpr int L = tile_lanes<T>;
    const int h = n / 2;
    const std::vector<int> factors = factorize_cpu(h);
    const auto Wh_table = twiddle_cache(h);
    const std::complex<double>* Wh = Wh_table->data();
    const auto Wn_table = twiddle_cache(n);
    const std::complex<double>* Wn = Wn_table->data();
    const long long bins = h + 1;
    const auto load = [&](long long first, int valid, T* re, T* im) {
        load_complex_rows(x, first, valid, h, re, im);
    };
    const auto store = [&](long long first, int valid, const T* zr, const T* zi) {
        for (int l = 0; l < valid; ++l)
            split_lane(zr + l, zi + l, L, h, Wn, reinterpret_cast<T*>(out + (first + l) * bins));
    };
    run_tiles<T>(rows, h, factors, Wh, false, load, store);
}

template <class T>
void irfft_paired_tile(const std::complex<T>* X, T* out, long long rows, int n) {
    constexpr int L = tile_lanes<T>;
    const std::vector<int> factors = factorize_cpu(n);
    const auto W_table = twiddle_cache(n);
    const std::complex<double>* W = W_table->data();
    const long long bins = n / 2 + 1;
    const T scale = inverse_scale<T>(n);
    const auto none = static_cast<const std::complex<T>*>(nullptr);
    const auto pairs = [&](long long first, int valid, Lane* lanes, TileRun<T>& run) {
        for (int l = 0; l < L; ++l) {
            const long long p = first + std::min(l, valid - 1);
            const std::complex<T>* xa = X + 2 * p * bins;
            const bool both = 2 * p + 1 < rows;
            const PairPeaks<T> pk = pack_hermitian(xa, both ? xa + bins : none, n, run.re + l, run.im + l, L);
            if (l >= valid) continue;
            lanes[l] = lane_of(pk, both);
            if (lanes[l] != Lane::shared) pack_hermitian(xa, none, n, run.re + l, run.im + l, L);
        }
        const auto [yr, yi] = run.fft();
        T* a[L];
        T* b[L];
        for (int l = 0; l < valid; ++l) {
            const long long p = first + l;
            a[l] = out + 2 * p * n;
            b[l] = lanes[l] == Lane::shared && 2 * p + 1 < rows ? a[l] + n : nullptr;
            if (lanes[l] == Lane::second_zero) std::fill(a[l] + n, a[l] + 2 * n, T(0));
        }
        plane_to_rows<T>(yr, a, valid, n, scale);
        plane_to_rows<T>(yi, b, valid, n, scale);
    };
    const auto lone = [&](const long long* second, int count, TileRun<T>& run) {
        for (int l = 0; l < L; ++l)
            pack_hermitian(X + (2 * second[std::min(l, count - 1)] + 1) * bins, none, n, run.re + l, run.im + l, L);
        const auto [yr, yi] = run.fft();
        T* r[L];
        for (int l = 0; l < count; ++l) r[l] = out + (2 * second[l] + 1) * n;
        plane_to_rows<T>(yr, r, count, n, scale);
    };
    run_paired_tiles<T>(rows, n, factors, W, true, pairs, lone);
}

template <class T>
void irfft_half_tile(const std::complex<T>* X, T* out, long long rows, int n) {
    constexpr int L = tile_lanes<T>;
    const int h = n / 2;
    const std::vector<int> factors = factorize_cpu(h);
    const auto Wh_table = twiddle_cache(h);
    const std::complex<double>* Wh = Wh_table->data();
    const auto Wn_table = twiddle_cache(n);
    const std::complex<double>* Wn = Wn_table->data();
    const long long bins = h + 1;
    const T scale = inverse_scale<T>(h);
    const auto load = [&](long long first, int valid, T* re, T* im) {
        for (int l = 0; l < L; ++l) {
            const T* x = reinterpret_cast<const T*>(X + (first + std::min(l, valid - 1)) * bins);
            merge_lane(x, h, Wn, re + l, im + l, L);
        }
    };
    // Y = DFT(conj Z) = h conj z: the samples in pairs are Re Y / h and -Im Y / h.
    const auto store = [&](long long first, int valid, const T* yr, const T* yi) {
        for (int l = 0; l < valid; ++l) {
            T* row = out + (first + l) * n;
            for (int j = 0; j < h; ++j) {
                row[2 * j] = yr[static_cast<size_t>(j) * L + l] * scale;
                row[2 * j + 1] = -yi[static_cast<size_t>(j) * L + l] * scale;
            }
        }
    };
    run_tiles<T>(rows, h, factors, Wh, false, load, store);
}

template <class T>
void fft_tile(const T* x, T* out, long long rows, int n, bool inverse) {
    const std::vector<int> factors = factorize_cpu(n);
    const auto W_table = twiddle_cache(n);
    const std::complex<double>* W = W_table->data();
    const T scale = inverse ? inverse_scale<T>(n) : T(1);
    const auto load = [&](long long first, int valid, T* re, T* im) {
        load_complex_rows(x, first, valid, n, re, im);
    };
    const bool four_rows = tile_rows_by_four<T>(rows, n);
    const auto store = [&](long long first, int valid, const T* yr, const T* yi) {
        store_complex_rows(yr, yi, first, valid, n, scale, out, four_rows);
    };
    run_tiles<T>(rows, n, factors, W, inverse, load, store);
}

// ---- Even path, a few long rows: the half-length transform over the pool
// (half(in, out) on h complex values: in four steps, or a Bluestein
// convolution in four steps), the split or merge over the pool in ranges of
// bin pairs.

template <class T, class Half>
void rfft_even_long(const T* x, std::complex<T>* out, long long rows, int n, const Half& half) {
    const int h = n / 2;
    const auto st_table = split_tw<T>(n);
    const SplitTw<T>& st = *st_table;
    for (long long r = 0; r < rows; ++r) {
        // The half transform goes into the row's own bins and the split runs
        // in place: it then reads the lines the transform just wrote, not a
        // second buffer of the row's size (one thread: double rows of 2^18 5%
        // faster, 2^15 to 2^17 0-2%).
        std::complex<T>* row = out + r * (h + 1);
        T* z = reinterpret_cast<T*>(row);
        half(x + r * n, z);
        const ComplexSpectrumSink<T> sink{row};
        // h is far above 512 here
        even_detail::pair_ranges(h, effective_parallelism(),
                                 [&](int k0, int k1) { rfft_split_impl<true>(z, sink, h, st, k0, k1); });
    }
}

// half(in, out) is the inverse transform scaled by 1/h.
template <class T, class Half>
void irfft_even_long(const std::complex<T>* X, T* out, long long rows, int n, const Half& half) {
    const int h = n / 2;
    const auto st_table = split_tw<T>(n);
    const SplitTw<T>& st = *st_table;
    const HostComplex<T> work(h);
    T* z = work.data;
    for (long long r = 0; r < rows; ++r) {
        even_detail::pair_ranges(h, max_parallelism(), [&](int k0, int k1) {
            irfft_merge_impl<true>(X + r * (h + 1), z, h, st, k0, k1);
        });
        half(z, out + r * n);
    }
}

// Even rows whose half length takes a long Bluestein convolution go the even
// way, the half-length transform by Bluestein (split by bluestein_split where
// it applies): half the convolution length of a real row packed alone, and
// of its tables. False: not such a length.
template <class T>
bool rfft_bluestein_half(const T* x, std::complex<T>* out, long long rows, int n) {
    return n % 2 == 0 && with_long_bluestein<T>(n / 2, false, T(1), true, [&](const auto& half) {
               rfft_even_long(x, out, rows, n, half);
           });
}

template <class T>
bool irfft_bluestein_half(const std::complex<T>* X, T* out, long long rows, int n) {
    return n % 2 == 0 && with_long_bluestein<T>(n / 2, true, inverse_scale<T>(n / 2), true, [&](const auto& half) {
               irfft_even_long(X, out, rows, n, half);
           });
}

template <class T>
FftPath path_of(FftDriver driver, int n, long long rows) {
    return choose_path(driver, n, rows, std::is_same_v<T, double>, bluestein_mult().load(std::memory_order_relaxed));
}

}  // namespace

FftPath choose_path(FftDriver driver, int n, long long rows, bool is_double, double mult) {
    const bool real = driver != FftDriver::fft;
    const int h = n / 2;
    if (real && n % 2 == 0 && h >= 16 && !(h % 2 == 1 && h < 512) && smooth13(h)) return FftPath::even;

    const long long units = real ? pair_count(rows) : rows;
    const long long few_rows = is_double ? (n < 128 ? 2 : 4) : (n < 128 ? 4 : 8);
    const bool few = units <= few_rows;
    const long long p = largest_prime(n);
    // Written so that a NaN multiplier fails the comparison and picks Bluestein.
    bool bluestein = (few && p > 13) || !(mult * std::log2(2.0 * n) >= static_cast<double>(p));
    // Rader: primes whose p - 1 the tile path factors stay there for many rows.
    if (bluestein && n > 16 && p == n && !few && n <= 4096 && largest_prime(n - 1) < 14) bluestein = false;
    if (bluestein) return FftPath::bluestein;

    const bool row = real ? n % 2 == 1 && n >= 512 && smooth13(n)
                          : n >= 16 && !(n % 2 == 1 && n < 512) && smooth13(n);
    return row ? FftPath::row : FftPath::tile;
}

template <class T>
void rfft(const T* x, std::complex<T>* out, long long rows, int n) {
    switch (path_of<T>(FftDriver::rfft, n, rows)) {
        case FftPath::even:
            if (const int n1 = four_step_n1(n / 2, rows, std::is_same_v<T, double>))
                rfft_even_long(x, out, rows, n, [&](const T* in, T* z) {
                    fft_four_step<T>(in, z, n / 2, n1, false, T(1));
                });
            else
                rfft_even<T>(x, out, rows, n);
            break;
        case FftPath::bluestein:
            if (!rfft_bluestein_half<T>(x, out, rows, n)) rfft_bluestein<T>(x, out, rows, n);
            break;
        case FftPath::row: rfft_rows<T>(x, out, rows, n); break;
        case FftPath::tile:
            if (n % 2 == 0) rfft_half_tile<T>(x, out, rows, n);
            else rfft_paired_tile<T>(x, out, rows, n);
            break;
    }
}

template <class T>
void irfft(const std::complex<T>* X, T* out, long long rows, int n) {
    switch (path_of<T>(FftDriver::irfft, n, rows)) {
        case FftPath::even:
            if (const int n1 = four_step_n1(n / 2, rows, std::is_same_v<T, double>))
                irfft_even_long(X, out, rows, n, [&](const T* z, T* row) {
                    fft_four_step<T>(z, row, n / 2, n1, true, inverse_scale<T>(n / 2));
                });
            else
                irfft_even_rows<T>(X, out, rows, n);
            break;
        case FftPath::bluestein:
            if (!irfft_bluestein_half<T>(X, out, rows, n)) irfft_bluestein<T>(X, out, rows, n);
            break;
        case FftPath::row: irfft_rows<T>(X, out, rows, n); break;
        case FftPath::tile:
            if (n % 2 == 0) irfft_half_tile<T>(X, out, rows, n);
            else irfft_paired_tile<T>(X, out, rows, n);
            break;
    }
}

template <class T>
void fft(const std::complex<T>* x, std::complex<T>* out, long long rows, int n, bool inverse) {
    const T* in = reinterpret_cast<const T*>(x);
    T* dst = reinterpret_cast<T*>(out);
    switch (path_of<T>(FftDriver::fft, n, rows)) {
        case FftPath::bluestein: fft_bluestein<T>(in, dst, rows, n, inverse); break;
        case FftPath::row: fft_rows<T>(in, dst, rows, n, inverse); break;
        case FftPath::even:  // fft has no even path
        case FftPath::tile: fft_tile<T>(in, dst, rows, n, inverse); break;
    }
}

template void rfft<float>(const float*, std::complex<float>*, long long, int);
template void rfft<double>(const double*, std::complex<double>*, long long, int);
template void irfft<float>(const std::complex<float>*, float*, long long, int);
template void irfft<double>(const std::complex<double>*, double*, long long, int);
template void fft<float>(const std::complex<float>*, std::complex<float>*, long long, int, bool);
template void fft<double>(const std::complex<double>*, std::complex<double>*, long long, int, bool);

}  // namespace tonvik::cpu_engine
