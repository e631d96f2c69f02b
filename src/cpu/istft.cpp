#include "cpu/istft.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/host_pool.h"
#include "core/plan_cache.h"
#include "core/threadpool.h"
#include "cpu/args.h"
#include "cpu/feature_grain.h"
#include "cpu/rfft_workspace.h"

namespace tonvik {

template <class T>
void check_nola(const std::vector<T>& window, int n_fft, int hop, const char* op) {
    const std::string at = std::string(op) + ": ";
    if (hop < 1 || hop > n_fft) throw std::invalid_argument(at + "hop must be in [1, n_fft]");
    if (window.size() < static_cast<size_t>(n_fft))
        throw std::invalid_argument(at + "window must have n_fft (" + std::to_string(n_fft) + ") samples, got " +
                                    std::to_string(window.size()));
    for (int r = 0; r < hop; ++r) {
        double s = 0.0;
        for (int k = r; k < n_fft; k += hop) {
            const double w = static_cast<double>(window[k]);
            s = std::fma(w, w, s);
        }
        // Written so that a NaN sum fails too.
        if (!(s > 1e-11)) throw std::invalid_argument(at + "window/hop combination violates NOLA");
    }
}

template void check_nola<float>(const std::vector<float>&, int, int, const char*);
template void check_nola<double>(const std::vector<double>&, int, int, const char*);

}  // namespace tonvik

namespace tonvik::cpu {

namespace {

long long floor_div(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// E(p) by its definition: the covering frames in increasing order, plain sums in T.
template <class T>
T ola_sum(const T* window_sq, int n_fft, int hop, long long frames, long long p) {
    const long long t_lo = std::max(floor_div(p - n_fft, hop) + 1, 0LL);
    const long long t_hi = std::min(floor_div(p, hop), frames - 1);
    T s = T(0);
    for (long long t = t_lo; t <= t_hi; ++t) s += window_sq[p - t * hop];
    return s;
}

// The divisor of a sample: its envelope, or 1 where the envelope is zero,
// subnormal or NaN (nothing to undo there).
template <class T>
T floored(T v) {
    constexpr T tiny = sizeof(T) == 8 ? static_cast<T>(DBL_MIN) : static_cast<T>(FLT_MIN);
    return v > tiny ? v : T(1);
}

// Calls f(j, E(p0 + j)) for j in [0, n), walking head, middle and tail in
// order so that the middle needs no modulo per sample.
template <class T, class F>
void walk_env(const OlaEnv<T>& env, long long p0, long long n, const F& f) {
    long long j = 0, p = p0;
    for (; j < n && p < env.head_len; ++j, ++p) f(j, env.head[p]);
    if (j < n && p < env.tail_start) {
        long long r = p % env.hop;
        for (; j < n && p < env.tail_start; ++j, ++p) {
            f(j, env.period[r]);
            if (++r == env.hop) r = 0;
        }
    }
    for (; j < n; ++j, ++p) f(j, env.tail[p - env.tail_start]);
}

// What the kernels need to read inside their arrays; wrappers check the same
// earlier, but the FFI handlers reach the kernels with buffers of their own.
template <class T>
void check_ola_geometry(const char* op, long long batch, long long frames, const std::vector<T>& window, int n_fft,
                        int hop, long long length, const std::vector<T>* window_sq) {
    const std::string name(op);
    if (n_fft < 1) throw std::invalid_argument(name + ": n_fft must be positive");
    if (hop < 1 || hop > n_fft) throw std::invalid_argument(name + ": hop must be in [1, n_fft]");
    if (window.size() != static_cast<size_t>(n_fft) || (window_sq && window_sq->size() != window.size()))
        throw std::invalid_argument(name + ": window must have n_fft (" + std::to_string(n_fft) + ") samples, got " +
                                    std::to_string(window.size()));
    if (batch < 0 || frames < 0 || length < 0)
        throw std::invalid_argument(name + ": batch, frames and length must be non-negative");
}

// The caller's squared window, or one computed here into own.
template <class T>
const std::vector<T>* squared_window(const std::vector<T>& window, const std::vector<T>* given,
                                     std::vector<T>& own) {
    if (given) return given;
    own.resize(window.size());
    for (size_t k = 0; k < window.size(); ++k) own[k] = window[k] * window[k];
    return &own;
}

}  // namespace

template <class T>
std::shared_ptr<const OlaWindowPlan<T>> ola_window_plan(const WindowSpec& spec, int n_fft, int hop,
                                                        const std::string& plan_key, const char* op) {
    using Plan = OlaWindowPlan<T>;
    const auto build = [&] {
        // Tested on samples of its own first: a refused hop leaves no named
        // window in the shared cache.
        std::vector<T> samples = make_window<T>(spec, n_fft, n_fft);
        check_nola(samples, n_fft, hop, op);
        auto window = spec.custom.empty() ? typed_window<T>(spec, n_fft)
                                          : std::make_shared<const std::vector<T>>(std::move(samples));
        std::vector<T> window_sq(static_cast<size_t>(n_fft));
        for (int k = 0; k < n_fft; ++k) window_sq[k] = (*window)[k] * (*window)[k];
        return Plan{std::move(window), std::move(window_sq), hop};
    };
    const auto fits = [&](const Plan& plan) {
        return plan.window->size() == static_cast<size_t>(n_fft) && plan.hop == hop;
    };

    if (!plan_key.empty()) {
        static auto* keyed_cache = new PlanCache<std::string, Plan>(32);
        auto plan = keyed_cache->get_or_create(plan_key, build);
        // The key alone names the plan; a key reused with another geometry
        // would hand the kernel a window of the wrong length or an untested hop.
        if (!fits(*plan))
            throw std::invalid_argument(std::string(op) + ": plan_key '" + plan_key + "' holds a plan of n_fft " +
                                        std::to_string(plan->window->size()) + " and hop " + std::to_string(plan->hop) +
                                        "; this call has n_fft " + std::to_string(n_fft) + " and hop " +
                                        std::to_string(hop));
        return plan;
    }
    if (!spec.custom.empty()) return std::make_shared<const Plan>(build());

    static auto* cache = new PlanCache<unsigned long long, Plan>(32);
    constexpr unsigned long long K = 0x9E3779B185EBCA87ULL;
    const auto wide = [](int v) { return static_cast<unsigned long long>(static_cast<long long>(v)); };
    const unsigned long long key = (wide(n_fft) * K + wide(hop)) * K + wide(spec.kind);
    auto plan = cache->get_or_create(key, build);
    // A 64-bit key can collide: such a call gets a plan of its own.
    if (!fits(*plan)) return std::make_shared<const Plan>(build());
    return plan;
}

template <class T>
OlaEnv<T>::OlaEnv(const std::vector<T>& window_sq, int n_fft, int hop_, long long frames, long long length) {
    if (hop_ < 1) throw std::invalid_argument("istft: hop must be in [1, n_fft]");
    const T* wsq = window_sq.data();
    const long long L = std::max(length, 0LL);
    hop = hop_;
    head_len = std::min(static_cast<long long>(std::max(n_fft - hop_, 0)), L);
    tail_start = frames * hop;
    // Too few frames for a periodic middle: the head covers everything.
    if (tail_start <= head_len) head_len = tail_start = L;

    head.resize(static_cast<size_t>(head_len));
    for (long long i = 0; i < head_len; ++i) head[i] = ola_sum(wsq, n_fft, hop_, frames, i);
    tail.resize(static_cast<size_t>(std::max(L - tail_start, 0LL)));
    for (size_t i = 0; i < tail.size(); ++i)
        tail[i] = ola_sum(wsq, n_fft, hop_, frames, tail_start + static_cast<long long>(i));
    // Between head and tail every frame that could cover p exists and starts
    // at or after 0, so E(p) = E(p + hop) term for term.
    period.assign(static_cast<size_t>(hop_), T(0));
    for (long long r = 0; r < hop; ++r) {
        const long long l = head_len + ((r - head_len) % hop + hop) % hop;
        if (l < tail_start) period[r] = ola_sum(wsq, n_fft, hop_, frames, l);
    }
}

template struct OlaEnv<float>;
template struct OlaEnv<double>;

template <class T>
void istft_forward(const std::complex<T>* Z, long long batch, long long frames, const std::vector<T>& window,
                   int n_fft, int hop, bool center, T* out, long long length, long long item_stride,
                   long long bin_stride, long long frame_stride, const std::vector<T>* window_sq,
                   const OlaEnv<T>* env) {
    using C = std::complex<T>;
    check_ola_geometry("istft", batch, frames, window, n_fft, hop, length, window_sq);
    if (batch == 0 || length == 0) return;

    const long long bins = n_fft / 2 + 1;
    const long long pad = center ? n_fft / 2 : 0;
    const T inv = T(1) / static_cast<T>(n_fft);
    std::vector<T> own_sq;
    window_sq = squared_window(window, window_sq, own_sq);
    if (frame_stride < 0) frame_stride = bins;
    if (item_stride < 0) item_stride = frames * bins;
    const bool contiguous = bin_stride == 1 && frame_stride == bins && item_stride == frames * bins;

    const long long L_pad = (frames - 1) * hop + n_fft;
    const long long covered = std::max(std::min(L_pad - pad, length), 0LL);
    std::unique_ptr<OlaEnv<T>> own_env;
    if (!env) {
        own_env = std::make_unique<OlaEnv<T>>(*window_sq, n_fft, hop, frames, L_pad);
        env = own_env.get();
    }

    const int group = std::max(1, thread_rfft<T>(n_fft).group);
    const long long F = block_frames(group, hop, batch, covered, static_cast<int>(sizeof(T)));
    const long long block_samples = F * hop;
    const long long n_blocks = covered < 1 ? 0 : (covered + block_samples - 1) / block_samples;
    const long long tasks = batch * n_blocks;
    const long long P = std::max(max_parallelism(), 1);
    const T* w = window.data();
    // Off the even path the engine pairs rows and picks its algorithm by the
    // row count, so a frame's samples depend on the call it is transformed
    // in. There frames go to the engine in whole groups [g G, (g + 1) G), the
    // same in every block, so that results do not depend on the block size
    // and thus on the thread count. The last two groups are kept: the frames
    // straddling a block boundary are then not transformed again by the next
    // block of the same row.
    const bool aligned = !even_path_length(n_fft);

    // Each task owns one block of one output row. A frame that straddles two
    // blocks is transformed by both (or kept, above), which keeps every task's
    // writes its own.
    parallel_for(tasks, std::max(1LL, tasks / (4 * P)), [&](int64_t lo, int64_t hi) {
        RfftWorkspace<T>& ws = thread_rfft<T>(n_fft);
        const int G = ws.group;
        const size_t rows_size = static_cast<size_t>(G) * n_fft;
        std::vector<T> time(rows_size * (aligned ? 2 : 1));
        std::vector<C> gather(contiguous ? 0 : static_cast<size_t>(G * bins));
        std::vector<T> acc(static_cast<size_t>(block_samples));
        long long kept[2][2] = {{-1, -1}, {-1, -1}};  // (item, group) in each half of `time`
        int oldest = 0;

        // Frames t .. t + cnt - 1 of item, as time rows of n_fft samples.
        const auto transform = [&](long long item, long long t, int cnt, T* dst) {
            const C* rows;
            if (contiguous) {
                rows = Z + (item * frames + t) * bins;
            } else {
                for (int i = 0; i < cnt; ++i) {
                    const C* src = Z + item * item_stride + (t + i) * frame_stride;
                    C* g = gather.data() + i * bins;
                    for (long long k = 0; k < bins; ++k) g[k] = src[k * bin_stride];
                }
                rows = gather.data();
            }
            ws.inverse_group(rows, bins, dst, n_fft, cnt);
        };
        // Adds the parts of frames t .. t + cnt - 1 inside padded span [o, e).
        const auto add = [&](long long t, int cnt, const T* y, long long o, long long e) {
            for (int i = 0; i < cnt; ++i, y += n_fft) {
                const long long f = (t + i) * hop;
                const long long k0 = std::max(o - f, 0LL);
                const long long k1 = std::min(e - f, static_cast<long long>(n_fft));
                T* dst = acc.data();
                const long long shift = f - o;
                for (long long k = k0; k < k1; ++k) dst[shift + k] = std::fma(inv * y[k], w[k], dst[shift + k]);
            }
        };

        for (int64_t a = lo; a < hi; ++a) {
            const long long item = a / n_blocks;
            const long long s0 = (a % n_blocks) * block_samples;
            const long long s1 = std::min(s0 + block_samples, covered);
            std::fill(acc.begin(), acc.begin() + (s1 - s0), T(0));
            const long long o = s0 + pad, e = s1 + pad;
            const long long t_lo = std::max((o - n_fft + hop) / hop, 0LL);
            const long long t_hi = std::min((e - 1) / hop, frames - 1);

            if (!aligned) {
                for (long long t = t_lo; t <= t_hi;) {
                    const int cnt = static_cast<int>(std::min<long long>(t_hi + 1 - t, G));
                    transform(item, t, cnt, time.data());
                    add(t, cnt, time.data(), o, e);
                    t += cnt;
                }
            } else {
                for (long long g = t_lo / G; g <= t_hi / G; ++g) {
                    const long long t = g * G;
                    const int cnt = static_cast<int>(std::min<long long>(frames - t, G));
                    const auto holds = [&](int s) { return kept[s][0] == item && kept[s][1] == g; };
                    int slot = holds(0) ? 0 : holds(1) ? 1 : -1;
                    if (slot < 0) {
                        slot = oldest;
                        transform(item, t, cnt, time.data() + slot * rows_size);
                        kept[slot][0] = item;
                        kept[slot][1] = g;
                    }
                    oldest = 1 - slot;
                    add(t, cnt, time.data() + slot * rows_size, o, e);
                }
            }
            T* row = out + item * length + s0;
            walk_env(*env, o, s1 - s0, [&](long long j, T v) { row[j] = acc[j] / floored(v); });
        }
    });
    for (long long b = 0; b < batch; ++b) std::fill(out + b * length + covered, out + (b + 1) * length, T(0));
}

template <class T>
void istft_adjoint(const T* gy, long long batch, long long frames, const std::vector<T>& window, int n_fft, int hop,
                   bool center, long long samples, std::complex<T>* out, const std::vector<T>* window_sq) {
    using C = std::complex<T>;
    check_ola_geometry("istft_adjoint", batch, frames, window, n_fft, hop, samples, window_sq);
    const long long rows = checked_count({batch, frames});
    if (rows == 0) return;

    const long long bins = n_fft / 2 + 1;
    const long long pad = center ? n_fft / 2 : 0;
    const T inv = T(1) / static_cast<T>(n_fft);
    std::vector<T> own_sq;
    window_sq = squared_window(window, window_sq, own_sq);
    const long long L_pad = (frames - 1) * hop + n_fft;
    const long long covered = std::max(std::min(L_pad - pad, samples), 0LL);

    // The divisors of the forward, floored the same way, once per call.
    const OlaEnv<T> ola(*window_sq, n_fft, hop, frames, L_pad);
    std::unique_ptr<T, decltype(&host_release)> env_block(
        static_cast<T*>(host_alloc(static_cast<size_t>(std::max(covered, 1LL)) * sizeof(T))), &host_release);
    T* env = env_block.get();
    parallel_for(covered, 65536, [&](int64_t lo, int64_t hi) {
        walk_env(ola, pad + lo, hi - lo, [&](long long j, T v) { env[lo + j] = floored(v); });
    });

    const long long G = std::max(1, rfft_group_size<T>(n_fft));
    // Split on whole groups: off the even path the engine pairs the rows of
    // a call, and the same groups at every thread count give the same bits.
    const long long blocks = (rows + G - 1) / G;
    const T* w = window.data();
    parallel_for(blocks, group_grain(rows, n_fft, G), [&](int64_t block_lo, int64_t block_hi) {
        RfftWorkspace<T>& ws = thread_rfft<T>(n_fft);
        const long long hi = std::min(block_hi * G, rows);
        for (long long r = block_lo * G; r < hi;) {
            const int cnt = static_cast<int>(std::min<long long>(hi - r, ws.group));
            for (int i = 0; i < cnt; ++i) {
                const long long item = (r + i) / frames;
                const long long start = ((r + i) % frames) * hop - pad;  // output position of sample 0
                const long long m0 = std::clamp(-start, 0LL, static_cast<long long>(n_fft));
                const long long m1 = std::clamp(covered - start, m0, static_cast<long long>(n_fft));
                const T* g = gy + item * samples;
                T* v = ws.input.data() + static_cast<size_t>(i) * n_fft;
                std::fill(v, v + m0, T(0));
                for (long long m = m0; m < m1; ++m) v[m] = ((g[start + m] / env[start + m]) * inv) * w[m];
                std::fill(v + m1, v + n_fft, T(0));
            }
            C* X = out + r * bins;
            ws.forward_group(X, bins, cnt);
            // The one-sided spectrum stands for both halves: every bin but the
            // self-conjugate ones counts twice, and those have no imaginary part.
            const long long last = n_fft % 2 == 0 ? bins - 1 : bins;
            for (int i = 0; i < cnt; ++i) {
                C* x = X + i * bins;
                x[0] = C(x[0].real(), T(0));
                for (long long k = 1; k < last; ++k) x[k] = C(x[k].real() * T(2), x[k].imag() * T(2));
                if (last < bins) x[last] = C(x[last].real(), T(0));
            }
            r += cnt;
        }
    });
}

template std::shared_ptr<const OlaWindowPlan<float>> ola_window_plan<float>(const WindowSpec&, int, int,
                                                                            const std::string&, const char*);
template std::shared_ptr<const OlaWindowPlan<double>> ola_window_plan<double>(const WindowSpec&, int, int,
                                                                              const std::string&, const char*);
template void istft_forward<float>(const std::complex<float>*, long long, long long, const std::vector<float>&, int,
                                   int, bool, float*, long long, long long, long long, long long,
                                   const std::vector<float>*, const OlaEnv<float>*);
template void istft_forward<double>(const std::complex<double>*, long long, long long, const std::vector<double>&,
                                    int, int, bool, double*, long long, long long, long long, long long,
                                    const std::vector<double>*, const OlaEnv<double>*);
template void istft_adjoint<float>(const float*, long long, long long, const std::vector<float>&, int, int, bool,
                                   long long, std::complex<float>*, const std::vector<float>*);
template void istft_adjoint<double>(const double*, long long, long long, const std::vector<double>&, int, int, bool,
                                    long long, std::complex<double>*, const std::vector<double>*);

}  // namespace tonvik::cpu
