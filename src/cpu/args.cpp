/*
 * Checks the arguments of the framed kernels and builds their error texts: shape element counts
 * guarded against 64-bit overflow, finiteness checks (also after rounding to float32), parsing of
 * the pad-mode and output-form strings, STFT frame counts, and the frames-per-block choice of
 * blocked overlap-add. Every text goes through op_text, so it is prefixed with the operation when
 * one is named. block_frames reads its budget from the environment once and sizes blocks against
 * max_parallelism() from the thread pool.
 */
#include "cpu/args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/threadpool.h"

namespace tonvik::cpu {

int64_t checked_count(const std::vector<int64_t>& shape) {
    uint64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("array dimension must be non-negative");
        // Dividing before multiplying detects that count * d would pass 64 bits. A zero dimension
        // skips the test and leaves count at 0, so later dimensions, however large, cannot
        // overflow.
        if (d != 0 && count > UINT64_MAX / static_cast<uint64_t>(d))
            throw std::overflow_error("array size overflows");
        count *= static_cast<uint64_t>(d);
    }
    // Counts past the signed range are no more allocatable than wrapped ones.
    if (count > static_cast<uint64_t>(INT64_MAX)) throw std::overflow_error("array size overflows");
    return static_cast<int64_t>(count);
}

std::string number_text(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminator; r.ptr marks the end of the shortest text that reads back as
    // v.
    return std::string(buf, r.ptr);
}

void check_finite(const char* op, const char* name, double v) {
    if (!std::isfinite(v))
        throw std::invalid_argument(std::string(op) + ": " + name + " must be finite, got " + number_text(v));
}

namespace {

template <class T>
void feedback_taps_finite(const T* a, int64_t na, const char* op) {
    for (int64_t j = 0; j < na; ++j)
        if (!std::isfinite(a[j]))
            throw std::invalid_argument(std::string(op) + ": a must be finite, got a[" + std::to_string(j) + "] = " +
                                        number_text(a[j]));
}

}  // namespace

void check_feedback_taps(const float* a, int64_t na, const char* op) { feedback_taps_finite(a, na, op); }
void check_feedback_taps(const double* a, int64_t na, const char* op) { feedback_taps_finite(a, na, op); }

void check_finite(const char* op, const char* name, double v, bool single) {
    check_finite(op, name, v);
    // A double such as 1e39 passes the first check but rounds to infinity as a float, so single
    // precision needs this second test.
    if (single && !std::isfinite(static_cast<float>(v)))
        throw std::invalid_argument(std::string(op) + ": " + name + " must be finite in float32, got " +
                                    number_text(v));
}

void check_db_eps(const char* op, Output form, double eps, bool single) {
    if (form == Output::Db) check_finite(op, "eps", eps, single);
}

PadMode parse_pad_mode(const std::string& s, const char* op) {
    if (s == "constant") return PadMode::Constant;
    if (s == "reflect") return PadMode::Reflect;
    throw std::invalid_argument(op_text(op, "pad_mode must be 'constant' or 'reflect'; got '" + s + "'"));
}

std::string op_text(const char* op, const std::string& text) { return op ? std::string(op) + ": " + text : text; }

std::string filterbank_rank_text(const char* op, long long ndim) {
    return op_text(op, "filterbank must be 2-D (n_mels, n_fft/2+1), got " + std::to_string(ndim) + "-D");
}

std::string filterbank_bins_text(const char* op, long long bins, int n_fft) {
    return op_text(op, "filterbank has " + std::to_string(bins) + " bins; expected n_fft/2+1 = " +
                           std::to_string(n_fft / 2 + 1));
}

Output parse_output(const std::string& s, const char* op) {
    if (s == "complex") return Output::Complex;
    if (s == "magnitude") return Output::Magnitude;
    if (s == "power") return Output::Power;
    if (s == "db") return Output::Db;
    throw std::invalid_argument(
        op_text(op, "output must be one of ('complex', 'magnitude', 'power', 'db'); got '" + s + "'"));
}

void check_mel_output(Output output, const char* op) {
    if (output != Output::Power && output != Output::Db)
        throw std::invalid_argument(op_text(op, "mel output must be 'power' or 'db'"));
}

void check_reflect_signal(const char* op, long long samples, long long pad, PadMode pad_mode) {
    if (pad_mode == PadMode::Reflect && pad > 0 && samples < 1)
        throw std::invalid_argument(std::string(op) + ": reflect padding of " + std::to_string(pad) +
                                    " samples needs a longer signal, got " + std::to_string(samples));
}

long long stft_frame_count(long long samples, int n_fft, int hop, bool center, const char* op) {
    if (center) {
        // n_fft 1 pads nothing: an empty signal has no frame, refused as an
        // uncentred one shorter than n_fft is, whatever the padding.
        if (n_fft == 1 && samples < 1) throw std::invalid_argument(op_text(op, no_centred_frame(samples)));
        // The padded length is samples + 2 * (n_fft / 2), which is samples + n_fft - (n_fft & 1).
        // For example, n_fft 5, hop 2 and 10 samples pad to 14, giving (14 - 5) / 2 + 1 = 5
        // frames, the same as (10 - 1) / 2 + 1.
        return (samples - (n_fft & 1)) / hop + 1;
    }
    if (samples < n_fft)
        throw std::invalid_argument(op_text(op, "input of " + std::to_string(samples) +
                                                    " samples is shorter than n_fft with center=False"));
    // For example, 10 samples, n_fft 4 and hop 3 give frames starting at 0, 3 and 6: (10 - 4) / 3
    // + 1 = 3.
    return (samples - n_fft) / hop + 1;
}

}  // namespace tonvik::cpu

namespace tonvik {

namespace detail {

int64_t block_budget_from_env(const char* value) {
    constexpr int64_t kDefault = 256 * 1024;
    // Larger budgets buy nothing and could overflow the block arithmetic.
    constexpr long long kMaxKb = int64_t{1} << 40;
    if (!value) return kDefault;
    // strtoll reads leading digits only, so text without them gives 0 and falls back to the
    // default. Values 1 to 16 are raised to a 16 KiB floor, and larger ones are capped at 2^40
    // KiB.
    long long kb = std::strtoll(value, nullptr, 10);
    if (kb <= 0) return kDefault;
    if (kb <= 16) return 16 * 1024;
    return static_cast<int64_t>(std::min(kb, kMaxKb)) * 1024;
}

}  // namespace detail

long long block_frames(int group, int hop, long long batch, long long span, int element_size) {
    // Static, so the variable is read at the first call only; later changes to the environment are
    // ignored.
    static const int64_t kAccBudget = detail::block_budget_from_env(std::getenv("TONVIK_BLOCK_KB"));
    const long long g = std::max(group, 1);
    const long long h = std::max(hop, 1);
    const long long e = std::max(element_size, 1);
    // The budget is split into per-frame bytes (e * h) and rounded down to a multiple of g. With
    // the default 262144, e 8, h 256 and g 4: 262144 / 8 / 256 / 4 = 32, so w0 = 128.
    const long long w0 = g * (kAccBudget / e / h / g);
    long long w = std::max(w0, g);
    if (w0 > g) {
        const long long threads = max_parallelism();
        // Halves w, keeping it a multiple of g, until batch * blocks reaches 4 * threads.
        // Continuing the example with span 65536, batch 1 and 8 threads: w goes 128, 64, 32, 16,
        // 8, where 32 blocks stop the loop.
        for (;;) {
            const long long strip = w * hop;
            const long long blocks = (span + strip - 1) / std::max(strip, 1LL);
            // 128-bit arithmetic keeps batch * blocks from overflowing.
            if (static_cast<__int128>(batch) * blocks >= 4 * static_cast<__int128>(threads)) break;
            const long long next = g * (w / 2 / g);
            // The next halving would reach or pass below one group, so the loop stops at g, the
            // smallest block.
            if (next <= g) {
                w = g;
                break;
            }
            w = next;
        }
    }
    return w;
}

}  // namespace tonvik
