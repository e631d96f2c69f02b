#include "cpu_engine/bluestein.h"

#include <climits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <type_traits>

#include "core/threadpool.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/long_row.h"

namespace tonvik::cpu_engine {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Each value twice in a row: the split layout of cmul_split and FirstPassInput.
template <class T>
void split_doubled(const std::vector<T>& z, std::vector<T>& re, std::vector<T>& im) {
    re.resize(z.size());
    im.resize(z.size());
    for (size_t j = 0; j < z.size(); j += 2) {
        re[j] = re[j + 1] = z[j];
        im[j] = im[j + 1] = z[j + 1];
    }
}

template <class T>
std::unique_ptr<BluesteinPlan<T>> build_bluestein_plan(int n, bool inverse) {
    // Checked before anything is allocated: the row path takes int lengths.
    const int64_t m64 = bluestein_length(n);
    if (m64 > INT_MAX) throw std::length_error("bluestein: length too large");

    auto plan = std::make_unique<BluesteinPlan<T>>();
    BluesteinPlan<T>& p = *plan;
    p.n = n;
    p.m = static_cast<int>(m64);
    p.n1 = bluestein_four_step_n1(p.m, std::is_same_v<T, double>);
    const size_t un = static_cast<size_t>(n);
    const size_t um = static_cast<size_t>(p.m);

    // The kernel is the conjugate chirp, mirrored: b_l = b_{m-l} = conj w_l.
    // Entries n .. m-n stay zero (m >= 2n, so the two runs never meet).
    const double sigma_2pi = inverse ? kTwoPi : -kTwoPi;
    const int64_t two_n = 2 * static_cast<int64_t>(n);
    const double inv_2n = 1.0 / static_cast<double>(two_n);
    p.chirp.resize(2 * un);
    // A long kernel is transformed where it lies, in four steps.
    std::vector<T> b;
    std::vector<T>& kernel = p.n1 ? p.kernel_fft : b;
    kernel.assign(2 * um, T(0));
    kernel[0] = T(1);
    for (int64_t j = 0; j < n; ++j) {
        // j < 2^31, so j^2 < 2^62 is exact; reducing it before the conversion
        // keeps the angle accurate however long the row.
        const int64_t r = (j * j) % two_n;
        const double theta = (sigma_2pi * static_cast<double>(r)) * inv_2n;
        const T c = static_cast<T>(std::cos(theta));
        const T s = static_cast<T>(std::sin(theta));
        p.chirp[2 * j] = c;
        p.chirp[2 * j + 1] = s;
        if (j > 0) {
            const size_t lo = static_cast<size_t>(j), hi = um - lo;
            kernel[2 * lo] = kernel[2 * hi] = c;
            kernel[2 * lo + 1] = kernel[2 * hi + 1] = -s;
        }
    }

    if (p.n1) {
        fft_four_step<T>(kernel.data(), kernel.data(), p.m, p.n1, false, T(1));
        return plan;
    }
    p.kernel_fft.resize(2 * um);
    {
        std::vector<T> scratch_a(2 * um, T(0)), scratch_b(2 * um, T(0));
        const auto fwd = row_plan<T>(p.m, false);
        row_fft(b.data(), p.kernel_fft.data(), p.m, *fwd, false, T(1), scratch_a.data(), scratch_b.data());
    }

    split_doubled(p.chirp, p.chirp_re, p.chirp_im);
    split_doubled(p.kernel_fft, p.kernel_fft_re, p.kernel_fft_im);
    return plan;
}

// Complex values per range of the elementwise steps of a long row.
constexpr int64_t kSpan = 1 << 15;

// y[j] = f(a[j], b[j]) for complex j in [lo, hi), f taking and giving cvecs;
// the tail goes through f too, padded, so every value rounds alike.
template <class T, class F>
void map_pairs(const T* a, const T* b, T* y, size_t lo, size_t hi, const F& f) {
    using V = cvec<T>;
    constexpr size_t B = V::slots;
    size_t j = lo;
    for (; j + B <= hi; j += B) f(V::load(a + 2 * j), V::load(b + 2 * j)).store(y + 2 * j);
    if (j == hi) return;
    T ta[2 * B] = {}, tb[2 * B] = {}, ty[2 * B];
    std::copy(a + 2 * j, a + 2 * hi, ta);
    std::copy(b + 2 * j, b + 2 * hi, tb);
    f(V::load(ta), V::load(tb)).store(ty);
    std::copy(ty, ty + 2 * (hi - j), y + 2 * j);
}

template <class T, class F>
void map_pairs_over_pool(const T* a, const T* b, T* y, size_t count, const F& f) {
    parallel_for(static_cast<int64_t>(count), kSpan, [&](int64_t lo, int64_t hi) {
        map_pairs(a, b, y, static_cast<size_t>(lo), static_cast<size_t>(hi), f);
    });
}

}  // namespace

int64_t bluestein_length(int64_t n) {
    const int64_t target = 2 * n - 1;
    int64_t f = 16;
    while (f < target) f *= 2;
    // Every 4 * 3^b 5^c 7^d up to f, raised to the first power-of-two multiple
    // not below the target; f itself is one, so the result never exceeds it.
    int64_t best = f;
    for (int64_t p7 = 4; p7 <= f; p7 *= 7)
        for (int64_t p5 = p7; p5 <= f; p5 *= 5)
            for (int64_t p3 = p5; p3 <= f; p3 *= 3) {
                int64_t v = p3;
                while (v < target) v *= 2;
                best = std::min(best, v);
            }
    return best;
}

int bluestein_four_step_n1(int m, bool is_double) { return four_step_n1(m, 1, is_double); }

template <class T>
void bluestein_long_row(const T* in, T* out, const BluesteinPlan<T>& plan, T scale, T* work) {
    using V = cvec<T>;
    const size_t n = static_cast<size_t>(plan.n), m = static_cast<size_t>(plan.m);
    const T* w = plan.chirp.data();
    map_pairs_over_pool(in, w, work, n, [](V x, V c) { return simd::cmul(x, c); });
    parallel_for(static_cast<int64_t>(m - n), kSpan, [&](int64_t lo, int64_t hi) {
        std::fill(work + 2 * (n + lo), work + 2 * (n + hi), T(0));
    });
    fft_four_step<T>(work, work, plan.m, plan.n1, false, T(1));
    // The inverse transform as the forward one of the conjugate: one set of
    // four-step tables serves both.
    map_pairs_over_pool(work, plan.kernel_fft.data(), work, m, [](V x, V k) { return simd::conj(simd::cmul(x, k)); });
    fft_four_step<T>(work, work, plan.m, plan.n1, false, static_cast<T>(1.0 / static_cast<double>(m)));
    map_pairs_over_pool(work, w, out, n, [scale](V x, V c) { return simd::cmul(simd::conj(x), c) * scale; });
}

template void bluestein_long_row<float>(const float*, float*, const BluesteinPlan<float>&, float, float*);
template void bluestein_long_row<double>(const double*, double*, const BluesteinPlan<double>&, double, double*);

template <class T>
void bluestein_factored_row(const T* in, T* out, int k, const BluesteinPlan<T>& plan, bool inverse, T scale, T* work) {
    const int p = plan.n;
    split_strided_rows(in, out, k * p, k);
    for (int j1 = 0; j1 < k; ++j1) {
        T* row = out + 2 * static_cast<size_t>(j1) * p;
        bluestein_long_row(row, row, plan, T(1), work);
    }
    twiddled_column_ffts(out, k * p, k, inverse, scale);
}

template void bluestein_factored_row<float>(const float*, float*, int, const BluesteinPlan<float>&, bool, float,
                                            float*);
template void bluestein_factored_row<double>(const double*, double*, int, const BluesteinPlan<double>&, bool, double,
                                             double*);

template <class T>
TableRef<BluesteinPlan<T>> bluestein_plan(int n, bool inverse) {
    static auto* cache = new_engine_cache<long long, BluesteinPlan<T>>();
    const long long key = static_cast<long long>(n) * 2 + (inverse ? 1 : 0);
    return cache->get(key, [&] { return build_bluestein_plan<T>(n, inverse); }, [](const BluesteinPlan<T>& p) {
        return vector_bytes(p.chirp, p.kernel_fft, p.chirp_re, p.chirp_im, p.kernel_fft_re, p.kernel_fft_im);
    });
}

template TableRef<BluesteinPlan<float>> bluestein_plan<float>(int, bool);
template TableRef<BluesteinPlan<double>> bluestein_plan<double>(int, bool);

}  // namespace tonvik::cpu_engine
