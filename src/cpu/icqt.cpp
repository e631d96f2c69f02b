/*
 * Inverts a constant-Q transform in two ways. icqt_cg runs conjugate gradient on the normal
 * equations A^H A y = A^H C for each batch row, with the forward and adjoint CQT as A and A^H.
 * icqt_direct handles one octave at a time: it builds each frame's real-FFT spectrum from C and
 * the octave's basis, inverse-transforms blocks of frame rows and overlap-adds them into the
 * output. Samples that later frames still reach are carried from one block to the next. Plans hold
 * converted copies of the bases, are checked against each call's octave shapes and are kept in a
 * per-type cache.
 */
#include "cpu/icqt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/cqt.h"
#include "cpu/feature_grain.h"
#include "cpu/plan_value.h"
#include "cpu_engine/drivers.h"

namespace tonvik::cpu {
namespace {

// Deleter that returns host_alloc blocks to the pool, so a unique_ptr can own them.
struct HostRelease {
    void operator()(void* p) const noexcept { host_release(p); }
};

// count elements of E from the host pool, uninitialised.
template <class E>
std::unique_ptr<E[], HostRelease> host_buffer(int64_t count) {
    // The count and element size go through checked_count before they are multiplied into a byte
    // count below; its result is discarded.
    checked_count({count, static_cast<int64_t>(sizeof(E))});
    return std::unique_ptr<E[], HostRelease>(static_cast<E*>(host_alloc(static_cast<size_t>(count) * sizeof(E))));
}

// Always throws, with the "icqt_direct: " prefix, so callers may treat it as the end of their
// path.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("icqt_direct: " + what); }

// Fills the spectra of frame rows [lo, hi) of a block that starts at row r0:
// row r = b * frames + t gets sum_j C[b][row_lo + j][t] * basis[j][k] in its
// bins k < bo, zeros above.
template <class T>
void fill_spectra(const std::complex<T>* C, std::complex<T>* spectra, int64_t r0, int64_t lo, int64_t hi,
                  int n_bins, int64_t frames, const IcqtOctaveHost<T>& oct, int bo, int bf) {
    // Spectra are indexed from r0, so every block reuses one buffer sized for its widest block.
    for (int64_t r = lo; r < hi; ++r) {
        T* s = reinterpret_cast<T*>(spectra + (r - r0) * bf);
        // Bins from bo up to bf stay zero. For example, n_fft 512 at level 2 fills 257 of 1025
        // bins.
        std::fill(s, s + 2 * static_cast<int64_t>(bf), T(0));
        const int64_t b = r / frames, t = r % frames;
        // C is laid out (batch, n_bins, frames): row b * n_bins + row_lo, column t. Each further
        // basis row j is frames values on.
        const std::complex<T>* c = C + (b * n_bins + oct.row_lo) * frames + t;
        for (int j = 0; j < oct.rows; ++j) {
            const T cr = c[j * frames].real(), ci = c[j * frames].imag();
            const T* w = reinterpret_cast<const T*>(oct.basis + static_cast<int64_t>(j) * bo);
            for (int k = 0; k < bo; ++k) {
                const T wr = w[2 * k], wi = w[2 * k + 1];
                // Complex multiply-accumulate c * w on interleaved real and imaginary pairs.
                s[2 * k] += cr * wr - ci * wi;
                s[2 * k + 1] += cr * wi + ci * wr;
            }
        }
    }
}

// First frame whose span [t hop - half, t hop - half + nf) reaches past
// sample m, and the last one that starts at or before m (t >= 0 assumed).
inline int64_t first_frame_past(int64_t m, int64_t hop, int64_t half, int64_t nf) {
    // Frame t ends at t hop - half + nf and reaches past m once t hop > m + half - nf. With hop 4,
    // half 8, nf 16 and m 10: x = 2 gives t = 1, whose span [-4, 12) holds 10.
    const int64_t x = m + half - nf;
    return x < 0 ? 0 : x / hop + 1;
}
// Solves t hop - half <= m. With the same numbers: (10 + 8) / 4 = 4, start 8; frame 5 would start
// at 12.
inline int64_t last_frame_from(int64_t m, int64_t hop, int64_t half) { return (m + half) / hop; }

// The engine picks its path from the row count (a few rows go to Bluestein or
// to four steps), and two real rows share one transform. Blocks of at least
// this many rows that start on even rows therefore transform every row as one
// call over all of them would: blocking does not change a bit.
constexpr int64_t kMinBlockRows = 18;

// Frame rows per block: what fits block_bytes, even, at least kMinBlockRows.
int64_t block_rows(int64_t per_row, int64_t block_bytes) {
    // fit is rounded down to even by the mask, then raised to 18. With per_row 10000: block_bytes
    // 1000000 gives 100 rows, and 50000 gives 5, which becomes 18.
    const int64_t fit = std::max<int64_t>(block_bytes, 0) / std::max<int64_t>(per_row, 1);
    return std::max(kMinBlockRows, fit & ~int64_t(1));
}

// One batch row's frames [ta, tb) within a block, the samples [lo, hi) they
// touch, and fin: samples below it get nothing from later frames.
struct OlaSegment {
    // b is the batch row; [ta, tb) are its frames in this block.
    int64_t b, ta, tb, lo, hi, fin;
};

// Running sums of samples [lo, hi) of batch row b that frames of a later
// block still add to.
template <class T>
struct OlaCarry {
    // b = -1 means nothing is carried. sums[m - lo] holds sample m; the caller sizes it to nf.
    int64_t b = -1, lo = 0, hi = 0;
    std::vector<T> sums;
};

// Overlap-adds the inverse transforms `fr` of frame rows [r0, r1): every
// sample sums its frames in increasing t (after the carried sums of earlier
// blocks), times scale; a sample no later frame reaches is divided by the
// number of frames that cover it and added to out, the others go to `next`.
// Tasks own disjoint runs of samples, so the sums do not depend on the
// blocks or the thread count.
template <class T>
void overlap_add_block(const T* fr, int64_t r0, int64_t r1, int64_t frames, int64_t hop, int64_t nf,
                       int64_t length, T scale, const OlaCarry<T>& carry, OlaCarry<T>& next, T* out) {
    constexpr int64_t kRun = 4096;
    const int64_t half = nf / 2;
    std::vector<OlaSegment> segs;
    // Each batch row the block touches gets a segment. lo is the start of frame ta and hi the end
    // of frame tb - 1, both clamped to the row.
    for (int64_t b = r0 / frames; b <= (r1 - 1) / frames; ++b) {
        const int64_t ta = std::max<int64_t>(r0 - b * frames, 0), tb = std::min(r1 - b * frames, frames);
        const int64_t lo = std::max<int64_t>(ta * hop - half, 0);
        const int64_t hi = std::min(length, (tb - 1) * hop - half + nf);
        // fin is where frame tb starts. A row whose last frame is in this block is final to its
        // end.
        const int64_t fin = tb == frames ? length : std::clamp<int64_t>(tb * hop - half, 0, length);
        if (lo < hi) segs.push_back({b, ta, tb, lo, hi, fin});
    }
    next.b = -1;
    next.lo = next.hi = 0;
    // Only the last segment can be unfinished: any earlier row ends inside the block, so its tb
    // equals frames. hi - fin = nf - hop, which fits the nf-sized sums.
    if (!segs.empty() && segs.back().fin < segs.back().hi) {
        next.b = segs.back().b;
        next.lo = segs.back().fin;
        next.hi = segs.back().hi;
    }
    struct Run {
        size_t seg;
        int64_t c0, c1;
    };
    std::vector<Run> runs;
    // Runs of at most kRun samples, with grain 1, so each task writes disjoint samples of out and
    // next.
    for (size_t i = 0; i < segs.size(); ++i)
        for (int64_t c = segs[i].lo; c < segs[i].hi; c += kRun) runs.push_back({i, c, std::min(c + kRun, segs[i].hi)});

    parallel_for(static_cast<int64_t>(runs.size()), 1, [&](int64_t lo, int64_t hi) {
        // Scratch for each task, reused over its runs.
        std::vector<T> acc(kRun);
        std::vector<int64_t> edges(kRun + 1);
        for (int64_t i = lo; i < hi; ++i) {
            const OlaSegment& s = segs[runs[i].seg];
            const int64_t c0 = runs[i].c0, c1 = runs[i].c1;
            std::fill_n(acc.begin(), c1 - c0, T(0));
            // The carried sums come first, so every sample keeps adding its frames in increasing t
            // across block boundaries.
            if (s.b == carry.b)
                for (int64_t m = std::max(c0, carry.lo); m < std::min(c1, carry.hi); ++m)
                    acc[m - c0] = carry.sums[m - carry.lo];
            // Only this block's frames whose spans meet [c0, c1).
            const int64_t t_lo = std::max(s.ta, first_frame_past(c0, hop, half, nf));
            const int64_t t_hi = std::min(s.tb - 1, last_frame_from(c1 - 1, hop, half));
            for (int64_t t = t_lo; t <= t_hi; ++t) {
                const int64_t start = t * hop - half;
                const int64_t m0 = std::max(c0, start), m1 = std::min(c1, start + nf);
                const T* f = fr + (s.b * frames + t - r0) * nf + (m0 - start);
                T* a = acc.data() + (m0 - c0);
                for (int64_t k = 0; k < m1 - m0; ++k) a[k] = std::fma(scale, f[k], a[k]);
            }
            // Samples below fin are complete and are normalised now.
            const int64_t done = std::min(c1, s.fin);
            if (c0 < done) {
                // Frames covering each sample, over every frame of the row.
                std::fill_n(edges.begin(), done - c0 + 1, int64_t(0));
                const int64_t u_lo = first_frame_past(c0, hop, half, nf);
                const int64_t u_hi = std::min(frames - 1, last_frame_from(done - 1, hop, half));
                for (int64_t t = u_lo; t <= u_hi; ++t) {
                    const int64_t start = t * hop - half;
                    ++edges[std::max(start, c0) - c0];
                    --edges[std::min(start + nf, done) - c0];
                }
                T* o = out + s.b * length;
                int64_t count = 0;
                for (int64_t m = c0; m < done; ++m) {
                    count += edges[m - c0];
                    // A sample that no frame covers has count 0 and is divided by 1.
                    o[m] += acc[m - c0] / static_cast<T>(std::max<int64_t>(count, 1));
                }
            }
            // Only the last segment reaches here with samples at or past fin, and next.lo is that
            // segment's fin.
            for (int64_t m = std::max(c0, s.fin); m < c1; ++m) next.sums[m - next.lo] = acc[m - c0];
        }
    });
}

// Four partial sums keep the fused multiply-adds from waiting on each other.
template <class T>
T dot_row(const T* a, const T* b, int64_t n) {
    // The fixed pairing (s0 + s1) + (s2 + s3) makes the result depend only on n, not on the thread
    // count.
    T s[4] = {0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; ++l) s[l] = std::fma(a[i + l], b[i + l], s[l]);
    for (; i < n; ++i) s[0] = std::fma(a[i], b[i], s[0]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

// Refines y in place from the y passed in, over exactly n_iter steps with no stopping test. Each
// batch row has its own rr, alpha and beta, since batch rows do not interact in A.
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
    // Z receives A x on every call to A; AH then reads it back.
    std::vector<std::complex<T>> Z(nz);  // rows no octave covers stay zero
    // Keeps the divisions finite. If rr reaches zero, alpha and beta become 0 rather than NaN.
    const T floor = static_cast<T>(1e-30);
    const auto A = [&](const T* x) {
        cqt_forward<T>(x, batch, samples, n_levels, octaves, taps, n_bins, frames, Output::Complex, 1e-10, Z.data());
    };
    const auto AH = [&](const std::complex<T>* g, T* out) {
        cqt_adjoint<T>(W.data(), g, batch, samples, n_levels, octaves, taps, n_bins, frames, Output::Complex, 1e-10,
                       out, nullptr, 0, nullptr);
    };

    // b = A^H C and r = A^H A y, so the initial residual is b - A^H A y.
    AH(C, b.data());
    A(y);
    AH(Z.data(), r.data());
    parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo * samples; i < hi * samples; ++i) p[i] = b[i] - r[i];
        // The search direction p and the residual r both start as that residual.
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
                // Step length rr / (p, A^H A p).
                const T alpha = rr[row] / std::max(pAp[row], floor);
                T rr_new[4] = {0, 0, 0, 0};
                for (int64_t i = 0; i < samples; ++i) {
                    yr[i] = std::fma(alpha, pp[i], yr[i]);
                    rp[i] = std::fma(-alpha, ap[i], rp[i]);
                    // The new residual norm uses the same four-way split as dot_row.
                    rr_new[i & 3] = std::fma(rp[i], rp[i], rr_new[i & 3]);
                }
                const T rr_next = (rr_new[0] + rr_new[1]) + (rr_new[2] + rr_new[3]);
                const T beta = rr_next / std::max(rr[row], floor);
                // p = r + beta p, with beta = new rr / old rr.
                for (int64_t i = 0; i < samples; ++i) pp[i] = std::fma(beta, pp[i], rp[i]);
                rr[row] = rr_next;
            }
        });
    }
}

// For example, n_fft 512 with 12 rows needs 12 x 257 = 3084 basis values.
void check_icqt_source(size_t index, const IcqtOctaveSource& src) {
    const std::string at = "octave " + std::to_string(index) + ": ";
    if (src.n_fft < 1) refuse(at + "n_fft must be positive, got " + std::to_string(src.n_fft));
    if (src.rows < 0) refuse(at + "rows must be non-negative, got " + std::to_string(src.rows));
    const long long need = static_cast<long long>(src.rows) * (src.n_fft / 2 + 1);
    if (src.count < need)
        refuse(at + "the basis needs rows x (n_fft/2 + 1) = " + std::to_string(need) + " values, got " +
               std::to_string(src.count));
}

// A cached plan serves a call only when every octave's level, n_fft, row_lo and rows match. Basis
// values are not compared.
template <class T>
void check_icqt_hit(const IcqtPlan<T>& plan, const std::vector<IcqtOctaveSource>& call, const std::string& plan_key) {
    const auto shape = [](int level, int n_fft, int row_lo, int rows) {
        return "(level " + std::to_string(level) + ", n_fft " + std::to_string(n_fft) + ", row_lo " +
               std::to_string(row_lo) + ", " + std::to_string(rows) + " rows)";
    };
    // An empty list names the key's stored rows, which a hit does not read.
    if (call.empty()) return;
    if (plan.octaves.size() != call.size())
        refuse_plan_key("icqt_direct", plan_key, std::to_string(plan.octaves.size()) + " octaves",
                        std::to_string(call.size()));
    for (size_t i = 0; i < call.size(); ++i) {
        const IcqtOctaveHost<T>& o = plan.octaves[i];
        const IcqtOctaveSource& c = call[i];
        if (o.level != c.level || o.n_fft != c.n_fft || o.row_lo != c.row_lo || o.rows != c.rows)
            refuse_plan_key("icqt_direct", plan_key,
                            "octave " + std::to_string(i) + " " + shape(o.level, o.n_fft, o.row_lo, o.rows),
                            shape(c.level, c.n_fft, c.row_lo, c.rows));
    }
}

// Each octave's basis pointer aims into its own element of plan.bases. The reserve means pushing
// later bases never reallocates the outer vector.
template <class T>
IcqtPlan<T> build_icqt_plan(const std::vector<IcqtOctaveSource>& octaves) {
    IcqtPlan<T> plan;
    plan.bases.reserve(octaves.size());
    plan.octaves.reserve(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        const IcqtOctaveSource& src = octaves[i];
        check_icqt_source(i, src);
        const long long need = static_cast<long long>(src.rows) * (src.n_fft / 2 + 1);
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
    // Created on the first call for each T and never deleted.
    static auto* cache = new PlanCache<std::string, IcqtPlan<T>>(16);
    return *cache;
}

// icqt_cg needs y0 to have exactly C's batch size.
void check_icqt_cg_batch(int64_t c_batch, int64_t y_batch) {
    if (c_batch != y_batch)
        throw std::invalid_argument("icqt_cg: y0 must have C's batch (" + std::to_string(c_batch) + "), got " +
                                    std::to_string(y_batch));
}

void check_icqt_direct_shape(int64_t batch, int64_t bins, int64_t cols, int n_bins, int64_t frames) {
    const auto dims = [batch](int64_t a, int64_t b) {
        return "(" + std::to_string(batch) + ", " + std::to_string(a) + ", " + std::to_string(b) + ")";
    };
    if (bins != n_bins || cols != frames)
        refuse("C must have shape (batch, n_bins, frames) = " + dims(n_bins, frames) + ", got " + dims(bins, cols));
}

namespace {

// The octaves' tests of check_icqt_direct; without n_bins (a registration)
// rows are held to what some n_bins takes.
template <class T>
void check_icqt_octaves(const std::vector<IcqtOctaveHost<T>>& octaves, std::optional<int> n_bins) {
    // nf = n_fft << level must fit an int. For example, n_fft 1024 at level 21 gives 2^31 and is
    // refused.
    for (size_t i = 0; i < octaves.size(); ++i) {
        const IcqtOctaveHost<T>& o = octaves[i];
        const std::string at = "octave " + std::to_string(i) + ": ";
        if (o.n_fft < 1) refuse(at + "n_fft must be positive, got " + std::to_string(o.n_fft));
        if (o.level < 0 || o.level > 30 || (int64_t(o.n_fft) << o.level) > INT_MAX)
            refuse(at + "n_fft * 2^level must fit an int, got level " + std::to_string(o.level));
        const std::string rows = "rows [" + std::to_string(o.row_lo) + ", " +
                                 std::to_string(int64_t(o.row_lo) + o.rows) + ") ";
        // Without n_bins, the upper bound is INT_MAX.
        if (o.rows < 0 || o.row_lo < 0 || int64_t(o.row_lo) + o.rows > n_bins.value_or(INT_MAX))
            refuse(at + rows +
                   (n_bins ? "must lie within n_bins (" + std::to_string(*n_bins) + ")" : std::string(kNoBins)));
        if (o.rows > 0 && !o.basis) refuse(at + "missing basis");
    }
}

}  // namespace

// Counts are tested before any octave, so a negative size is reported first.
template <class T>
void check_icqt_direct(int64_t batch, int n_bins, int64_t frames, int hop, int64_t length,
                       const std::vector<IcqtOctaveHost<T>>& octaves) {
    const auto count = [](const char* name, int64_t v) {
        if (v < 0) refuse(std::string(name) + " must be non-negative, got " + std::to_string(v));
    };
    count("batch", batch);
    count("n_bins", n_bins);
    count("frames", frames);
    count("length", length);
    if (hop < 1) refuse("hop must be positive, got " + std::to_string(hop));
    check_icqt_octaves(octaves, std::optional<int>(n_bins));
}

template <class T>
void check_icqt_plan(const std::vector<IcqtOctaveHost<T>>& octaves) {
    check_icqt_octaves(octaves, std::nullopt);
}

// out is zeroed, then each octave with rows adds its overlap-added frames into it independently.
template <class T>
void icqt_direct(const std::complex<T>* C, T* out, int64_t batch, int n_bins, int64_t frames, int hop,
                 int64_t length, const std::vector<IcqtOctaveHost<T>>& octaves, int64_t block_bytes) {
    check_icqt_direct(batch, n_bins, frames, hop, length, octaves);
    const int64_t total = checked_count({batch, length});
    std::fill(out, out + total, T(0));
    const int64_t nrows = checked_count({batch, frames});
    // With no frames or no samples, the result stays all zeros.
    if (nrows == 0 || length == 0) return;

    for (const IcqtOctaveHost<T>& oct : octaves) {
        if (oct.rows == 0) continue;  // adds nothing
        const int nf = oct.n_fft << oct.level;
        const int bo = oct.n_fft / 2 + 1;
        // Frames are nf = n_fft 2^level long, with bf bins, while the basis covers bo bins. For
        // example, n_fft 256 at level 3 gives nf 2048, bo 129 and bf 1025.
        const int bf = nf / 2 + 1;
        // Full blocks of B rows; a remainder too short to be a block of its
        // own joins the last one.
        const int64_t B = block_rows(int64_t(bf) * int64_t(sizeof(std::complex<T>)) + int64_t(nf) * int64_t(sizeof(T)),
                                     block_bytes);
        // Each row costs one spectrum plus one frame of memory. For example, with B 40: 100 rows
        // make 3 blocks, since the remainder of 20 is at least 18; 90 rows make 2, the last of 50
        // rows; and 10 rows make 1.
        const int64_t blocks = nrows / B + (nrows < B || nrows % B >= kMinBlockRows ? 1 : 0);
        // The buffers must hold the largest block. For example, 90 rows with B 40 gives max(40,
        // 50) = 50.
        const int64_t widest = std::max(std::min(B, nrows), nrows - (blocks - 1) * B);
        auto spectra = host_buffer<std::complex<T>>(checked_count({widest, bf}));
        auto framebuf = host_buffer<T>(checked_count({widest, nf}));
        OlaCarry<T> carry, next;
        carry.sums.resize(static_cast<size_t>(nf));
        next.sums.resize(static_cast<size_t>(nf));
        // Frames of level l are multiplied by 2^l before their sums are divided by the coverage
        // count.
        const T scale = static_cast<T>(int64_t(1) << oct.level);
        const int64_t work = int64_t(oct.rows) * bo;

        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t r0 = k * B, r1 = k + 1 == blocks ? nrows : r0 + B, n = r1 - r0;
            // The grain weighs each row by its multiply-adds, rows x bo.
            const int64_t grain = feature_grain(n, work);
            std::complex<T>* spec = spectra.get();
            parallel_for(n, grain, [&](int64_t lo, int64_t hi) {
                fill_spectra(C, spec, r0, r0 + lo, r0 + hi, n_bins, frames, oct, bo, bf);
            });
            // One call transforms all n rows of the block, each into nf real samples.
            cpu_engine::irfft<T>(spec, framebuf.get(), n, nf);
            overlap_add_block(framebuf.get(), r0, r1, frames, int64_t(hop), int64_t(nf), length, scale, carry, next,
                              out);
            // The sums this block left for later frames become the next block's carry.
            std::swap(carry, next);
        }
    }
}

template void icqt_cg<float>(const std::complex<float>*, float*, int64_t, int64_t, int,
                             const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int, int64_t, int);
template void icqt_cg<double>(const std::complex<double>*, double*, int64_t, int64_t, int,
                              const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int, int64_t,
                              int);
template void check_icqt_hit<float>(const IcqtPlan<float>&, const std::vector<IcqtOctaveSource>&,
                                   const std::string&);
template void check_icqt_hit<double>(const IcqtPlan<double>&, const std::vector<IcqtOctaveSource>&,
                                    const std::string&);
template IcqtPlan<float> build_icqt_plan<float>(const std::vector<IcqtOctaveSource>&);
template IcqtPlan<double> build_icqt_plan<double>(const std::vector<IcqtOctaveSource>&);
template PlanCache<std::string, IcqtPlan<float>>& icqt_plan_cache<float>();
template PlanCache<std::string, IcqtPlan<double>>& icqt_plan_cache<double>();
template void check_icqt_direct<float>(int64_t, int, int64_t, int, int64_t,
                                       const std::vector<IcqtOctaveHost<float>>&);
template void check_icqt_direct<double>(int64_t, int, int64_t, int, int64_t,
                                        const std::vector<IcqtOctaveHost<double>>&);
template void check_icqt_plan<float>(const std::vector<IcqtOctaveHost<float>>&);
template void check_icqt_plan<double>(const std::vector<IcqtOctaveHost<double>>&);
template void icqt_direct<float>(const std::complex<float>*, float*, int64_t, int, int64_t, int, int64_t,
                                 const std::vector<IcqtOctaveHost<float>>&, int64_t);
template void icqt_direct<double>(const std::complex<double>*, double*, int64_t, int, int64_t, int, int64_t,
                                  const std::vector<IcqtOctaveHost<double>>&, int64_t);

}  // namespace tonvik::cpu
