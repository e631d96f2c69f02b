/*
 * Turns batches of signals into cepstral coefficients on the CPU, and carries gradients of those
 * coefficients back to the band dB values. cepstra_plan builds or fetches, by key, a window, the
 * compressed filterbank and a liftered DCT. make_cepstra_projection splits that DCT into columns
 * for the bands that have weights, plus one constant per coefficient for the empty bands.
 * cepstra_forward streams power spectra from rfft_stream, sums them into band dB values and
 * projects each row with cepstra_dct_row. With a top_db floor, it first stores every row's dB
 * values and each item's maximum, then floors and projects the rows in parallel.
 * cepstra_adjoint_gm recomputes the unfloored dB values, applies the transposed DCT and hands
 * floored entries' gradient to each item's first maximum.
 */
#include "cpu/cepstra.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/plan_cache.h"
#include "core/threadpool.h"
#include "cpu/dct.h"
#include "cpu/feature_grain.h"
#include "cpu/mel.h"
#include "cpu/rfft_stream.h"
#include "cpu/stft.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {
namespace {

// 10 log10(eps): the dB value of an empty band, in the kernel's precision.
template <class T>
T db_of_eps(T eps) {
    // With eps 1e-10 this is -100 dB; eps of zero gives negative infinity, which cepstra_forward
    // guards against before using the value as a constant term.
    if constexpr (std::is_same_v<T, float>) return 10.0f * log10f(eps);
    else return 10.0 * std::log10(eps);
}

// Adds the lanes of a 16-byte vector (four floats or two doubles) in lane order, starting from
// lane 0; this fixed order sets the rounding of the dot products in cepstra_dct_row.
template <class T>
T lane_sum(const simd::Vec<T, 16 / sizeof(T)>& a) {
    T s = a[0];
    for (int l = 1; l < a.lanes; ++l) s += a[l];
    return s;
}

// What the kernels rely on and no wrapper may have checked (the FFI bridge
// reaches here from raw buffers).
template <class T>
void check_kernel_args(const std::vector<T>& window, const std::vector<Band<T>>& bands, int n_fft, int hop,
                       long long samples, bool center, PadMode pad_mode, const std::vector<T>& dct, int n_out) {
    if (n_fft < 1) throw std::invalid_argument("cepstra: n_fft must be positive");
    // Centred framing pads n_fft / 2 samples and the padding check runs against that amount;
    // uncentred framing checks against no pad.
    check_cepstra_framing(hop, samples, center ? n_fft / 2 : 0, pad_mode);
    if (window.size() != static_cast<size_t>(n_fft))
        throw std::invalid_argument("cepstra: window must have n_fft (" + std::to_string(n_fft) + ") samples, got " +
                                    std::to_string(window.size()));
    // The one-sided spectrum has n_fft / 2 + 1 bins, e.g. 257 for n_fft 512; each band's start
    // plus its weight count must stay within them, because band_sum reads power + start with no
    // bounds check of its own.
    const long long bins = n_fft / 2 + 1;
    for (const Band<T>& b : bands)
        if (b.start < 0 || b.start + static_cast<long long>(b.weights.size()) > bins)
            throw std::invalid_argument("cepstra: a band reaches past n_fft/2+1 bins");
    // A negative n_out is refused here, and the DCT must be exactly n_out rows of n_bands entries:
    // 13 coefficients over 40 bands need 520 values.
    if (n_out < 0 || dct.size() != static_cast<size_t>(n_out) * bands.size())
        throw std::invalid_argument("cepstra: the DCT does not have n_out x n_bands entries");
}

// A running maximum that threads raise concurrently; 64 bytes apart so that
// two items never share a cache line.
template <class T>
struct alignas(64) MaxCell {
    // Holds one item's running band dB maximum during cepstra_forward's first pass.
    std::atomic<T> value;
};

}  // namespace

// Only hop is checked here; the signal length against the pad and pad mode is left to
// check_reflect_signal, reported under op.
void check_cepstra_framing(int hop, long long samples, long long pad, PadMode pad_mode, const char* op) {
    if (hop < 1) throw std::invalid_argument(std::string(op) + ": hop must be positive");
    check_reflect_signal(op, samples, pad, pad_mode);
}

// Only the upper bound is enforced; a negative n_out passes this check and is refused by
// cepstra_plan or check_kernel_args.
void check_cepstra_n_out(long long n_out, long long n_bands, const char* op) {
    if (n_out > n_bands)
        throw std::invalid_argument(std::string(op) + ": n_out (" + std::to_string(n_out) + ") must not exceed the band count (" +
                                    std::to_string(n_bands) + ")");
}

template <class T>
std::shared_ptr<const CepstraPlan<T>> cepstra_plan(const WindowSpec& spec, const double* fb, long long n_bands,
                                                   int n_fft, int n_out, double lifter, const std::string& plan_key,
                                                   const char* op) {
    if (n_out < 0 && n_bands > 0) throw std::length_error("cepstra: n_out must not be negative");
    // dct_rows below takes the band count as an int, so a larger count would be cut short by the
    // cast.
    if (n_bands > INT_MAX) throw std::length_error("cepstra: too many bands");
    // Captures the call's arguments by reference, so whoever runs it must do so before this call
    // returns.
    const auto build = [&] {
        CepstraPlan<T> plan;
        plan.window = typed_window<T>(spec, n_fft);
        plan.bands = compress_bands<T>(fb, n_bands, n_fft / 2 + 1);
        plan.dct = dct_rows<T>(n_out, static_cast<int>(n_bands), lifter);
        return plan;
    };
    // An empty key skips the cache: every such call builds a fresh plan.
    if (plan_key.empty()) return std::make_shared<const CepstraPlan<T>>(build());
    // One cache of 32 plans per element type, created on first use and never deleted, so no
    // destructor runs for it at exit.
    static auto* cache = new PlanCache<std::string, CepstraPlan<T>>(32);
    // A filterbank of no bands gives an empty plane: no plan to hold the key to.
    auto plan = n_bands == 0 ? cache->find_or_make(plan_key, build) : cache->get_or_create(plan_key, build);
    // The key alone picks a cached plan, so a plan built for other arguments can come back; its
    // sizes are compared with the call's before it is used.
    const size_t plan_bands = plan->bands.size();
    // The plan's n_out can only be derived when it has bands; -1 leaves it out of the message.
    const long long plan_out = plan_bands ? static_cast<long long>(plan->dct.size() / plan_bands) : -1;
    // Example: a key first used with 40 bands and n_out 13 holds a 520-entry DCT, so a later call
    // with 64 bands under that key is refused. Only sizes are compared: the window shape,
    // filterbank values and lifter are not.
    if (static_cast<long long>(plan_bands) != n_bands || plan->window->size() != static_cast<size_t>(n_fft) ||
        plan->dct.size() != static_cast<size_t>(std::max(n_out, 0)) * plan_bands)
        throw std::invalid_argument(std::string(op) + ": plan_key '" + plan_key + "' holds a plan of " +
                                    std::to_string(plan_bands) + " bands, n_fft " +
                                    std::to_string(plan->window->size()) +
                                    (plan_out >= 0 ? " and n_out " + std::to_string(plan_out) : std::string()) +
                                    "; this call has " + std::to_string(n_bands) + " bands, n_fft " +
                                    std::to_string(n_fft) + " and n_out " + std::to_string(n_out));
    return plan;
}

template <class T>
CepstraProjection<T> make_cepstra_projection(const std::vector<Band<T>>& bands, const std::vector<T>& dct, int n_out) {
    // Splits each DCT row by band occupancy in one scan, so the active columns keep their band
    // order.
    CepstraProjection<T> p;
    const int n_bands = static_cast<int>(bands.size());
    // A band counts as active when it has at least one weight; the indices come out ascending, in
    // the same order as the scan below.
    for (int j = 0; j < n_bands; ++j)
        if (!bands[j].weights.empty()) p.active.push_back(j);
    const int n_active = static_cast<int>(p.active.size());
    // A negative n_out yields no rows rather than a negative size.
    const int rows = std::max(n_out, 0);
    p.dct_active.assign(static_cast<size_t>(rows) * n_active, T(0));
    p.empty_sum.assign(static_cast<size_t>(rows), T(0));
    // Example: five bands with band 2 empty turn row k into act = (row[0], row[1], row[3], row[4])
    // and empty_sum[k] = row[2].
    for (int k = 0; k < rows; ++k) {
        // The full DCT is read with n_bands columns, the packed one with n_active.
        const T* row = dct.data() + static_cast<size_t>(k) * n_bands;
        T* act = p.dct_active.data() + static_cast<size_t>(k) * n_active;
        int i = 0;
        for (int j = 0; j < n_bands; ++j) {
            if (bands[j].weights.empty()) p.empty_sum[k] += row[j];
            else act[i++] = row[j];
        }
    }
    return p;
}

template <class T>
void cepstra_dct_row(const T* dct_active, const T* v, int n_active, int n_out, T* out) {
    using V = simd::Vec<T, 16 / sizeof(T)>;
    constexpr int L = V::lanes;
    if (n_out <= 0) return;
    // nv is n_active rounded down to whole vectors: with floats (four lanes) and 38 active bands,
    // the vector loop covers 36 values and the scalar tail 2.
    const int nv = n_active - n_active % L;
    // The row offset is formed in long long so k times n_active cannot overflow int.
    const auto row = [&](int k) { return dct_active + static_cast<long long>(k) * n_active; };
    int k = 0;
    // Four coefficients at a time share every load of v.
    for (; k + 4 <= n_out; k += 4) {
        const T *d0 = row(k), *d1 = row(k + 1), *d2 = row(k + 2), *d3 = row(k + 3);
        V a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
        for (int i = 0; i < nv; i += L) {
            const V x = V::load(v + i);
            a0 = simd::fma(V::load(d0 + i), x, a0);
            a1 = simd::fma(V::load(d1 + i), x, a1);
            a2 = simd::fma(V::load(d2 + i), x, a2);
            a3 = simd::fma(V::load(d3 + i), x, a3);
        }
        // Lanes are reduced before the tail is added, so the result can round differently from a
        // plain left-to-right dot product.
        T s0 = lane_sum(a0), s1 = lane_sum(a1), s2 = lane_sum(a2), s3 = lane_sum(a3);
        for (int i = nv; i < n_active; ++i) {
            s0 = std::fma(d0[i], v[i], s0);
            s1 = std::fma(d1[i], v[i], s1);
            s2 = std::fma(d2[i], v[i], s2);
            s3 = std::fma(d3[i], v[i], s3);
        }
        out[k] = s0;
        out[k + 1] = s1;
        out[k + 2] = s2;
        out[k + 3] = s3;
    }
    // Handles the coefficients left over when n_out is not a multiple of four, one row at a time,
    // with the same vector-then-tail order.
    for (; k < n_out; ++k) {
        const T* d = row(k);
        V a = V::zero();
        for (int i = 0; i < nv; i += L) a = simd::fma(V::load(d + i), V::load(v + i), a);
        T s = lane_sum(a);
        for (int i = nv; i < n_active; ++i) s = std::fma(d[i], v[i], s);
        out[k] = s;
    }
}

template <class T>
void cepstra_forward(const T* x, long long batch, long long samples, const std::vector<T>& window,
                     const std::vector<Band<T>>& bands, int n_fft, int hop, bool center, PadMode pad_mode,
                     const std::vector<T>& dct, int n_out, double top_db, double eps_in, T* out) {
    // Every argument is checked before any size is derived from it; a refusal throws before out is
    // written.
    check_kernel_args(window, bands, n_fft, hop, samples, center, pad_mode, dct, n_out);
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    const long long pad = center ? n_fft / 2 : 0;
    // checked_count refuses a product that overflows; rows times n_out is checked only for that,
    // and its value is dropped.
    const long long rows = checked_count({batch, frames});
    checked_count({rows, n_out});
    // With nothing to write, out is left as it was.
    if (rows == 0 || n_out == 0) return;

    const CepstraProjection<T> proj = make_cepstra_projection(bands, dct, n_out);
    const int n_active = static_cast<int>(proj.active.size());
    // c0 is the dB value every empty band has in every frame, 10 log10(eps).
    const T eps = static_cast<T>(eps_in);
    const T c0 = db_of_eps(eps);
    // Without an empty band there is no constant term; adding c0 times a zero
    // sum would still turn every coefficient into NaN when c0 is infinite.
    const bool has_empty = n_active < static_cast<int>(bands.size());
    const T* win = window.data();
    // Fills s with the dB values of the active bands only, in the order of proj.active, which is
    // the column order of proj.dct_active.
    const auto band_db = [&](const T* power, T* s) {
        for (int i = 0; i < n_active; ++i) {
            const Band<T>& b = bands[proj.active[i]];
            s[i] = band_sum(b.weights.data(), power + b.start, static_cast<int>(b.weights.size()));
        }
        db_row(s, n_active, eps);
    };
    // Adds the empty bands' share: their common dB value c times the sum of their DCT entries.
    const auto finish = [&](T* o, T c) {
        if (has_empty)
            for (int k = 0; k < n_out; ++k) o[k] = std::fma(c, proj.empty_sum[k], o[k]);
    };

    // Written negated so that NaN, which fails every comparison, also takes the unfloored path.
    if (!(top_db >= 0)) {
        // One pass: each row's dB values live in the thread's scratch only.
        const auto sink = [&] {
            // The outer lambda fetches the calling worker's scratch of n_active values; the
            // consumer it returns captures only that buffer's data pointer.
            std::vector<T>& s = worker_scratch<T, ScratchSlot::CepstraBandDb>(static_cast<unsigned long>(n_active));
            // Each call delivers count consecutive rows starting at first_row, their power spectra
            // bins values apart in data; row r's coefficients go to out + r n_out.
            return [&, s = s.data()](long long first_row, int count, const T* data, int bins) {
                for (int i = 0; i < count; ++i) {
                    T* o = out + (first_row + i) * n_out;
                    band_db(data + static_cast<long long>(i) * bins, s);
                    cepstra_dct_row(proj.dct_active.data(), s, n_active, n_out, o);
                    finish(o, c0);
                }
            };
        };
        rfft_stream<RfftOutput::Power, T>(x, batch, samples, win, n_fft, hop, pad, pad_mode, frames, sink, nullptr);
        return;
    }

    // Two passes: the floor needs each item's maximum over all its frames.
    std::vector<T> plane(static_cast<size_t>(checked_count({rows, n_active})), T(0));
    std::vector<T> maxima(static_cast<size_t>(batch), c0);
    // Atomic whatever the thread count: another Python thread may change the
    // setting while the GIL is released.
    std::vector<MaxCell<T>> cells(static_cast<size_t>(batch));
    // Each cell starts at c0, the empty-band value, so empty bands count toward the item's
    // maximum, and an item with no active bands keeps c0.
    for (auto& c : cells) c.value.store(c0, std::memory_order_relaxed);
    const auto pass1 = [&] {
        return [&](long long first_row, int count, const T* data, int bins) {
            for (int i = 0; i < count; ++i) {
                const long long r = first_row + i;
                T* s = plane.data() + r * n_active;
                band_db(data + static_cast<long long>(i) * bins, s);
                T m = c0;
                // std::fmax passes over a NaN band value, so a NaN never becomes the maximum.
                for (int j = 0; j < n_active; ++j) m = std::fmax(s[j], m);
                // Rows are item-major: row r belongs to item r / frames.
                const long long b = r / frames;
                std::atomic<T>& cell = cells[b].value;
                T seen = cell.load(std::memory_order_relaxed);
                // Raises the cell only while this row's maximum exceeds what it holds; a failed
                // exchange reloads seen, so a larger value stored by another thread ends the loop.
                while (m > seen && !cell.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
                }
            }
        };
    };
    // With no active bands there is nothing to measure, so the stream is skipped and every maximum
    // stays c0.
    if (n_active > 0)
        rfft_stream<RfftOutput::Power, T>(x, batch, samples, win, n_fft, hop, pad, pad_mode, frames, pass1, nullptr);
    for (long long b = 0; b < batch; ++b) maxima[b] = cells[b].value.load(std::memory_order_relaxed);

    const T top = static_cast<T>(top_db);
    const long long grain = feature_grain(rows, std::max(1, n_active));
    // Small inputs do not wake the whole pool: a thread per 8192 multiply-adds.
    const long long work = (rows * n_active * n_out + 8191) / 8192;
    const int cap = static_cast<int>(std::clamp<long long>(work, 1, INT_MAX));
    parallel_for_capped(rows, grain, cap, [&](int64_t lo, int64_t hi) {
        // One buffer per chunk holds the floored values, so plane itself stays unfloored.
        std::vector<T> v(static_cast<size_t>(n_active), T(0));
        for (int64_t r = lo; r < hi; ++r) {
            // Example: an item maximum of 20 dB and top_db 80 give a floor of -60 dB.
            const T floor = maxima[r / frames] - top;
            const T* s = plane.data() + r * n_active;
            // std::max keeps a NaN band value: a NaN input stays visible.
            for (int i = 0; i < n_active; ++i) v[i] = std::max(s[i], floor);
            T* o = out + r * n_out;
            cepstra_dct_row(proj.dct_active.data(), v.data(), n_active, n_out, o);
            // Empty bands are floored too: with eps 1e-10, c0 is -100 dB, so under a -60 dB floor
            // they contribute -60 times empty_sum.
            finish(o, std::fmax(c0, floor));
        }
    });
}

template <class T>
void cepstra_adjoint_gm(const T* gC, const T* y, long long batch, long long samples, const std::vector<T>& window,
                        const std::vector<Band<T>>& bands, int n_fft, int hop, bool center, PadMode pad_mode,
                        const std::vector<T>& dct, int n_out, double top_db, double eps, T* out) {
    check_kernel_args(window, bands, n_fft, hop, samples, center, pad_mode, dct, n_out);
    const long long n_bands = static_cast<long long>(bands.size());
    const long long frames = stft_frame_count(samples, n_fft, hop, center);
    const long long pad = center ? n_fft / 2 : 0;
    const long long rows = checked_count({batch, frames});
    // b * block below indexes both L and out, whose per-item slabs have the same shape.
    const long long block = checked_count({frames, n_bands});  // one item's plane values
    // With no rows or no bands, out has no elements and nothing is written; with n_out zero, each
    // row is still cleared to zero below.
    if (rows == 0 || n_bands == 0) return;

    // The unfloored band dB values, recomputed: the floor and the item
    // maximum depend on them.
    std::vector<T> L(static_cast<size_t>(checked_count({rows, n_bands})), T(0));
    // Fills L with every band's dB value, empty bands included; row r = b frames + t holds n_bands
    // values.
    mel_forward_projected<RfftOutput::Power, T>(y, batch, samples, window.data(), bands, n_fft, hop, pad, pad_mode,
                                                frames, true, static_cast<T>(eps), L.data());

    const bool floor_on = top_db >= 0;
    std::vector<T> floors;
    std::vector<long long> argmax;
    std::vector<T> row_sums;
    if (floor_on) {
        // Seeded with the lowest finite value so the first finite entry replaces it.
        floors.assign(static_cast<size_t>(batch), std::numeric_limits<T>::lowest());
        argmax.assign(static_cast<size_t>(batch), 0);
        row_sums.assign(static_cast<size_t>(rows), T(0));
        const T top = static_cast<T>(top_db);
        // Items are scanned independently, at least one per task.
        parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
            for (int64_t b = lo; b < hi; ++b) {
                const T* l = L.data() + b * block;
                T f = std::numeric_limits<T>::lowest();
                long long at = 0;
                for (long long q = 0; q < block; ++q) {
                    if (f < l[q]) at = q;  // the first maximum keeps its place
                    // f < NaN is false and fmax passes over NaN, so a NaN entry never becomes the
                    // argmax; an item made only of NaN keeps argmax 0.
                    f = std::fmax(l[q], f);
                }
                // Example: a maximum of 20 dB and top_db 80 put this item's floor at -60.
                floors[b] = f - top;
                // argmax is an offset t n_bands + j inside the item's block, matching the layout
                // of out.
                argmax[b] = at;
            }
        });
    }

    const long long grain = feature_grain(rows, n_out);
    // Each row is written by exactly one task, so this loop needs no synchronisation.
    parallel_for(rows, grain, [&](int64_t lo, int64_t hi) {
        using V = simd::Vec<T, 32 / sizeof(T)>;
        for (int64_t r = lo; r < hi; ++r) {
            const long long b = r / frames, t = r % frames;
            T* o = out + r * n_bands;
            // out is overwritten, not accumulated: every row starts from zero.
            std::fill(o, o + n_bands, T(0));
            // Applies the transposed DCT: row k of the DCT, scaled by coefficient k's gradient, is
            // added into the band gradient.
            for (int k = 0; k < n_out; ++k) {
                // gC is coefficient-major, (batch, n_out, frames), unlike the frame-major forward
                // output, hence (b n_out + k) frames + t.
                const T g = gC[(b * n_out + k) * frames + t];
                const T* d = dct.data() + static_cast<long long>(k) * n_bands;
                const V vg = V::broadcast(g);
                long long j = 0;
                // Whole vectors first, then the remaining bands one at a time.
                for (; j + V::lanes <= n_bands; j += V::lanes)
                    simd::fma(vg, V::load(d + j), V::load(o + j)).store(o + j);
                for (; j < n_bands; ++j) o[j] = std::fma(g, d[j], o[j]);
            }
            if (!floor_on) continue;
            // Floored entries (and NaN ones) hand their gradient to the maximum.
            const T floor = floors[b];
            const T* l = L.data() + r * n_bands;
            T s = 0;
            for (long long j = 0; j < n_bands; ++j) {
                // An entry exactly at the floor keeps its gradient; only entries below it and NaN
                // entries hand theirs on.
                if (!(l[j] >= floor)) {
                    s += o[j];
                    o[j] = T(0);
                }
            }
            // Summed per row here and per item afterwards, so no two tasks ever add into one
            // argmax entry.
            row_sums[r] = s;
        }
    });

    if (!floor_on) return;
    // Runs after every row is done; for a finite maximum the argmax entry lies at or above the
    // floor, so its own gradient was kept and the total is added on top.
    parallel_for(batch, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t b = lo; b < hi; ++b) {
            T total = 0;
            for (long long t = 0; t < frames; ++t) total += row_sums[b * frames + t];
            // Example: rows whose moved gradients sum to 0.5, 0 and 0.25 add 0.75 at the item's
            // first maximum.
            out[b * block + argmax[b]] += total;
        }
    });
}

// Explicit instantiations: float and double are the only element types these definitions are
// compiled for.
template std::shared_ptr<const CepstraPlan<float>> cepstra_plan<float>(const WindowSpec&, const double*, long long,
                                                                       int, int, double, const std::string&, const char*);
template std::shared_ptr<const CepstraPlan<double>> cepstra_plan<double>(const WindowSpec&, const double*, long long,
                                                                         int, int, double, const std::string&, const char*);
template CepstraProjection<float> make_cepstra_projection<float>(const std::vector<Band<float>>&,
                                                                 const std::vector<float>&, int);
template CepstraProjection<double> make_cepstra_projection<double>(const std::vector<Band<double>>&,
                                                                   const std::vector<double>&, int);
template void cepstra_dct_row<float>(const float*, const float*, int, int, float*);
template void cepstra_dct_row<double>(const double*, const double*, int, int, double*);
template void cepstra_forward<float>(const float*, long long, long long, const std::vector<float>&,
                                     const std::vector<Band<float>>&, int, int, bool, PadMode,
                                     const std::vector<float>&, int, double, double, float*);
template void cepstra_forward<double>(const double*, long long, long long, const std::vector<double>&,
                                      const std::vector<Band<double>>&, int, int, bool, PadMode,
                                      const std::vector<double>&, int, double, double, double*);
template void cepstra_adjoint_gm<float>(const float*, const float*, long long, long long, const std::vector<float>&,
                                        const std::vector<Band<float>>&, int, int, bool, PadMode,
                                        const std::vector<float>&, int, double, double, float*);
template void cepstra_adjoint_gm<double>(const double*, const double*, long long, long long,
                                         const std::vector<double>&, const std::vector<Band<double>>&, int, int, bool,
                                         PadMode, const std::vector<double>&, int, double, double, double*);

}  // namespace tonvik::cpu
