#include "cpu/icqt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/cqt.h"
#include "cpu/plan_value.h"
#include "cpu_engine/drivers.h"

namespace tonvik::cpu {
namespace {

struct HostRelease {
    void operator()(void* p) const noexcept { host_release(p); }
};

// count elements of E from the host pool, uninitialised.
template <class E>
std::unique_ptr<E[], HostRelease> host_buffer(int64_t count) {
    checked_count({count, static_cast<int64_t>(sizeof(E))});
    return std::unique_ptr<E[], HostRelease>(static_cast<E*>(host_alloc(static_cast<size_t>(count) * sizeof(E))));
}

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("icqt_direct: " + what); }

// Fills the spectra of frame rows [lo, hi): row r = b * frames + t gets
// sum_j C[b][row_lo + j][t] * basis[j][k] in its bins k < bo, zeros above.
template <class T>
void fill_spectra(const std::complex<T>* C, std::complex<T>* spectra, int64_t lo, int64_t hi, int n_bins,
                  int64_t frames, const IcqtOctaveHost<T>& oct, int bo, int bf) {
    for (int64_t r = lo; r < hi; ++r) {
        T* s = reinterpret_cast<T*>(spectra + r * bf);
        std::fill(s, s + 2 * static_cast<int64_t>(bf), T(0));
        const int64_t b = r / frames, t = r % frames;
        const std::complex<T>* c = C + (b * n_bins + oct.row_lo) * frames + t;
        for (int j = 0; j < oct.rows; ++j) {
            const T cr = c[j * frames].real(), ci = c[j * frames].imag();
            const T* w = reinterpret_cast<const T*>(oct.basis + static_cast<int64_t>(j) * bo);
            for (int k = 0; k < bo; ++k) {
                const T wr = w[2 * k], wi = w[2 * k + 1];
                s[2 * k] += cr * wr - ci * wi;
                s[2 * k + 1] += cr * wi + ci * wr;
            }
        }
    }
}

// divisor[m] = max(1, number of frames t in [0, frames) with
// t hop <= m < t hop + nf), by a running sum of frame starts and ends rather
// than two divisions per sample.
template <class T>
void cover_divisors(T* divisor, int64_t length, int64_t frames, int64_t hop, int64_t nf) {
    std::vector<int64_t> edges(static_cast<size_t>(length) + 1, 0);
    for (int64_t t = 0; t < frames && t * hop < length; ++t) {
        ++edges[t * hop];
        --edges[std::min(t * hop + nf, length)];
    }
    int64_t count = 0;
    for (int64_t m = 0; m < length; ++m) {
        count += edges[m];
        divisor[m] = static_cast<T>(std::max<int64_t>(count, 1));
    }
}

// Four partial sums keep the fused multiply-adds from waiting on each other.
template <class T>
T dot_row(const T* a, const T* b, int64_t n) {
    T s[4] = {0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; ++l) s[l] = std::fma(a[i + l], b[i + l], s[l]);
    for (; i < n; ++i) s[0] = std::fma(a[i], b[i], s[0]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

template <class T>
void icqt_cg(const std::complex<T>* C, T* y, int64_t batch, int64_t samples, int n_levels,
             const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins, int64_t frames,
             int n_iter) {
    if (n_levels < 1)
        throw std::invalid_argument("icqt_cg: n_levels must be positive, got " + std::to_string(n_levels));
    check_cqt_call(octaves, taps.size(), n_levels, n_bins, frames);
    const int64_t n = checked_count({batch, samples});
    const int64_t nz = checked_count({batch, n_bins, frames});
    // W stands for the forward signal, which the complex adjoint never reads.
    std::vector<T> W(n), b(n), r(n), p(n), Ap(n), rr(batch), pAp(batch);
    std::vector<std::complex<T>> Z(nz);  // rows no octave covers stay zero
    const T floor = static_cast<T>(1e-30);
    const auto A = [&](const T* x) {
        cqt_forward<T>(x, batch, samples, n_levels, octaves, taps, n_bins, frames, Output::Complex, 1e-10, Z.data());
    };
    const auto AH = [&](const std::complex<T>* g, T* out) {
        cqt_adjoint<T>(W.data(), g, batch, samples, n_levels, octaves, taps, n_bins, frames, Output::Complex, 1e-10,
                       out, nullptr, 0, nullptr);
    };

    AH(C, b.data());
    A(y);
    AH(Z.data(), r.data());
    parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo * samples; i < hi * samples; ++i) p[i] = b[i] - r[i];
        std::copy(p.begin() + lo * samples, p.begin() + hi * samples, r.begin() + lo * samples);
        for (int64_t row = lo; row < hi; ++row) {
            const T* rp = r.data() + row * samples;
            rr[row] = dot_row(rp, rp, samples);
        }
    });
    for (int it = 0; it < n_iter; ++it) {
        A(p.data());
        AH(Z.data(), Ap.data());
        parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
            for (int64_t row = lo; row < hi; ++row) {
                const int64_t o = row * samples;
                T* yr = y + o;
                T* rp = r.data() + o;
                T* pp = p.data() + o;
                const T* ap = Ap.data() + o;
                pAp[row] = dot_row(pp, ap, samples);
                const T alpha = rr[row] / std::max(pAp[row], floor);
                T rr_new[4] = {0, 0, 0, 0};
                for (int64_t i = 0; i < samples; ++i) {
                    yr[i] = std::fma(alpha, pp[i], yr[i]);
                    rp[i] = std::fma(-alpha, ap[i], rp[i]);
                    rr_new[i & 3] = std::fma(rp[i], rp[i], rr_new[i & 3]);
                }
                const T rr_next = (rr_new[0] + rr_new[1]) + (rr_new[2] + rr_new[3]);
                const T beta = rr_next / std::max(rr[row], floor);
                for (int64_t i = 0; i < samples; ++i) pp[i] = std::fma(beta, pp[i], rp[i]);
                rr[row] = rr_next;
            }
        });
    }
}

template <class T>
IcqtPlan<T> build_icqt_plan(const std::vector<IcqtOctaveSource>& octaves) {
    IcqtPlan<T> plan;
    plan.bases.reserve(octaves.size());
    plan.octaves.reserve(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        const IcqtOctaveSource& src = octaves[i];
        const std::string at = "octave " + std::to_string(i) + ": ";
        if (src.n_fft < 1) refuse(at + "n_fft must be positive, got " + std::to_string(src.n_fft));
        if (src.rows < 0) refuse(at + "rows must be non-negative, got " + std::to_string(src.rows));
        const long long need = static_cast<long long>(src.rows) * (src.n_fft / 2 + 1);
        if (src.count < need)
            refuse(at + "the basis needs rows x (n_fft/2 + 1) = " + std::to_string(need) + " values, got " +
                   std::to_string(src.count));
        std::vector<std::complex<T>> values(static_cast<size_t>(need));
        for (long long k = 0; k < need; ++k)
            values[k] = {plan_value<T>(src.basis[k].real()), plan_value<T>(src.basis[k].imag())};
        plan.bases.push_back(std::move(values));
        plan.octaves.push_back({src.level, src.n_fft, src.row_lo, src.rows, plan.bases.back().data()});
    }
    return plan;
}

template <class T>
PlanCache<std::string, IcqtPlan<T>>& icqt_plan_cache() {
    static auto* cache = new PlanCache<std::string, IcqtPlan<T>>(16);
    return *cache;
}

template <class T>
void check_icqt_direct(int64_t batch, int n_bins, int64_t frames, int hop, int64_t length,
                       const std::vector<IcqtOctaveHost<T>>& octaves) {
    if (batch < 0 || n_bins < 0 || frames < 0 || length < 0) refuse("batch, n_bins, frames and length must be >= 0");
    if (hop < 1) refuse("hop must be positive, got " + std::to_string(hop));
    for (size_t i = 0; i < octaves.size(); ++i) {
        const IcqtOctaveHost<T>& o = octaves[i];
        const std::string at = "octave " + std::to_string(i) + ": ";
        if (o.n_fft < 1) refuse(at + "n_fft must be positive, got " + std::to_string(o.n_fft));
        if (o.level < 0 || o.level > 30 || (int64_t(o.n_fft) << o.level) > INT_MAX)
            refuse(at + "n_fft * 2^level must fit an int, got level " + std::to_string(o.level));
        if (o.rows < 0 || o.row_lo < 0 || int64_t(o.row_lo) + o.rows > n_bins)
            refuse(at + "rows [" + std::to_string(o.row_lo) + ", " + std::to_string(int64_t(o.row_lo) + o.rows) +
                   ") must lie within n_bins (" + std::to_string(n_bins) + ")");
        if (o.rows > 0 && !o.basis) refuse(at + "missing basis");
    }
}

template <class T>
void icqt_direct(const std::complex<T>* C, T* out, int64_t batch, int n_bins, int64_t frames, int hop,
                 int64_t length, const std::vector<IcqtOctaveHost<T>>& octaves) {
    check_icqt_direct(batch, n_bins, frames, hop, length, octaves);
    const int64_t total = checked_count({batch, length});
    std::fill(out, out + total, T(0));
    const int64_t nrows = checked_count({batch, frames});
    if (nrows == 0 || length == 0) return;
    const int64_t threads = max_parallelism();

    for (const IcqtOctaveHost<T>& oct : octaves) {
        if (oct.rows == 0) continue;  // adds nothing
        const int nf = oct.n_fft << oct.level;
        const int bo = oct.n_fft / 2 + 1;
        const int bf = nf / 2 + 1;
        auto spectra = host_buffer<std::complex<T>>(checked_count({nrows, bf}));
        const int64_t work = int64_t(oct.rows) * bo;
        const int64_t grain = std::min(std::max<int64_t>(1, (nrows + 4 * threads - 1) / (4 * threads)),
                                       std::max<int64_t>(1, 131072 / work));
        std::complex<T>* spec = spectra.get();
        parallel_for(nrows, grain, [&](int64_t lo, int64_t hi) {
            fill_spectra(C, spec, lo, hi, n_bins, frames, oct, bo, bf);
        });

        auto framebuf = host_buffer<T>(checked_count({nrows, nf}));
        cpu_engine::irfft<T>(spec, framebuf.get(), nrows, nf);
        spectra.reset();

        const T scale = static_cast<T>(int64_t(1) << oct.level);
        const T* fr = framebuf.get();
        std::vector<T> divisor(static_cast<size_t>(length));
        cover_divisors(divisor.data(), length, frames, hop, nf);
        const T* div = divisor.data();
        parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
            std::vector<T> acc(static_cast<size_t>(length));
            for (int64_t b = lo; b < hi; ++b) {
                std::fill(acc.begin(), acc.end(), T(0));
                for (int64_t t = 0; t < frames && t * hop < length; ++t) {
                    const int64_t start = t * hop;
                    const int64_t n = std::min<int64_t>(length - start, nf);
                    const T* f = fr + (b * frames + t) * nf;
                    T* a = acc.data() + start;
                    for (int64_t k = 0; k < n; ++k) a[k] = std::fma(scale, f[k], a[k]);
                }
                T* o = out + b * length;
                for (int64_t m = 0; m < length; ++m) o[m] += acc[m] / div[m];
            }
        });
    }
}

template void icqt_cg<float>(const std::complex<float>*, float*, int64_t, int64_t, int,
                             const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int, int64_t, int);
template void icqt_cg<double>(const std::complex<double>*, double*, int64_t, int64_t, int,
                              const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int, int64_t,
                              int);
template IcqtPlan<float> build_icqt_plan<float>(const std::vector<IcqtOctaveSource>&);
template IcqtPlan<double> build_icqt_plan<double>(const std::vector<IcqtOctaveSource>&);
template PlanCache<std::string, IcqtPlan<float>>& icqt_plan_cache<float>();
template PlanCache<std::string, IcqtPlan<double>>& icqt_plan_cache<double>();
template void check_icqt_direct<float>(int64_t, int, int64_t, int, int64_t,
                                       const std::vector<IcqtOctaveHost<float>>&);
template void check_icqt_direct<double>(int64_t, int, int64_t, int, int64_t,
                                        const std::vector<IcqtOctaveHost<double>>&);
template void icqt_direct<float>(const std::complex<float>*, float*, int64_t, int, int64_t, int, int64_t,
                                 const std::vector<IcqtOctaveHost<float>>&);
template void icqt_direct<double>(const std::complex<double>*, double*, int64_t, int, int64_t, int, int64_t,
                                  const std::vector<IcqtOctaveHost<double>>&);

}  // namespace tonvik::cpu
