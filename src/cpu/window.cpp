/*
 * Turns window names into codes and builds window tables of n_fft samples, with the window centred
 * and zeros around it. Named windows are periodic cosine sums or a triangle, computed in double
 * and then narrowed to T. Array windows are length-checked and copied in. check_window applies
 * typed_window's checks without building anything. typed_window caches named tables per precision,
 * keyed on kind and n_fft, and builds array tables fresh on each call.
 */
#include "cpu/window.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/plan_cache.h"
#include "cpu/args.h"

namespace tonvik::cpu {

// A name's code is its position in kNames, matching the WindowKind order, and "rect" is also
// accepted for boxcar; any other name throws.
int parse_window(const std::string& name, const char* op) {
    static const char* const kNames[] = {"hann",    "hamming",  "blackman", "blackmanharris",
                                         "nuttall", "bartlett", "boxcar"};
    for (int code = 0; code < 7; ++code)
        if (name == kNames[code]) return code;
    if (name == "rect") return kBoxcar;
    throw std::invalid_argument(op_text(op,
        "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
        "'bartlett', 'boxcar') or a float array; got '" + name + "'"));
}

namespace {

double named_window_value(int kind, int k, int n) {
    // Dividing by n rather than n - 1 makes the window periodic: hann with n = 4 gives 0, 0.5, 1,
    // 0.5.
    const double d = 6.283185307179586 / n;
    const double c1 = std::cos(d * k);
    const double c2 = std::cos((2 * d) * k);
    const double c3 = std::cos((3 * d) * k);
    switch (kind) {
        case kHann: return std::fma(c1, -0.5, 0.5);
        case kHamming: return std::fma(c1, -0.46, 0.54);
        case kBlackman: return std::fma(c2, 0.08, std::fma(c1, -0.5, 0.42));
        case kBlackmanHarris:
            return std::fma(c3, -0.01168, std::fma(c2, 0.14128, std::fma(c1, -0.48829, 0.35875)));
        case kNuttall:
            return std::fma(c3, -0.0106411,
                            std::fma(c2, 0.1365995, std::fma(c1, -0.4891775, 0.3635819)));
        case kBartlett:
            // This is 1 - |2k/n - 1|, so n = 4 gives 0, 0.5, 1, 0.5; widening k to int64_t keeps
            // 2k from overflowing int.
            return 1.0 - std::abs(std::fma(1.0 / n, static_cast<double>(2 * int64_t{k}), -1.0));
        case kBoxcar: return 1.0;
        default: return 0.0;
    }
}

void check_array_window(const WindowSpec& spec, int win_length, const char* op = nullptr) {
    // An empty custom array means a named window, so only array windows are held to win_length.
    if (!spec.custom.empty() && spec.custom.size() != static_cast<size_t>(win_length))
        throw std::invalid_argument(op_text(op, "window array must have win_length (" + std::to_string(win_length) +
                                                    ") samples, got " + std::to_string(spec.custom.size())));
}

}  // namespace

void check_window(const WindowSpec& spec, int n_fft, const std::string& plan_key, const char* op) {
    if (n_fft < 1) throw std::invalid_argument(op_text(op, "n_fft must be positive, got " + std::to_string(n_fft)));
    // A nonempty plan key skips the length check.
    if (plan_key.empty()) check_array_window(spec, n_fft, op);
}

template <class T>
std::vector<T> make_window(const WindowSpec& spec, int win_length, int n_fft) {
    const int n = win_length;
    if (n < 1 || n > n_fft)
        throw std::invalid_argument("win_length must be in [1, n_fft], got " + std::to_string(n));
    check_array_window(spec, n);
    std::vector<T> w(static_cast<size_t>(n_fft), T(0));
    // With n_fft = 8 and n = 5, offset is 1: samples go to 1..5 and zeros to 0, 6 and 7, so an odd
    // remainder puts the extra zero at the end.
    const int offset = (n_fft - n) / 2;
    if (spec.custom.empty()) {
        // A window of one sample is 1 whatever its name, as numpy's and scipy's are:
        // the cosine sums and the triangle give 0 (0.08 for hamming) there.
        if (n == 1) {
            w[offset] = T(1);
            return w;
        }
        for (int k = 0; k < n; ++k) w[offset + k] = static_cast<T>(named_window_value(spec.kind, k, n));
    } else {
        for (int k = 0; k < n; ++k) w[offset + k] = static_cast<T>(spec.custom[k]);
    }
    return w;
}

template <class T>
std::shared_ptr<const std::vector<T>> typed_window(const WindowSpec& spec, int n_fft) {
    check_window(spec, n_fft);
    if (!spec.custom.empty())
        return std::make_shared<const std::vector<T>>(make_window<T>(spec, n_fft, n_fft));
    static auto* cache = new PlanCache<uint64_t, std::vector<T>>(32);
    // Kind sits in the low 8 bits and n_fft above them: kind 1 with n_fft 512 gives 131073.
    const uint64_t key = static_cast<uint64_t>(static_cast<int64_t>(spec.kind)) |
                         (static_cast<uint64_t>(static_cast<int64_t>(n_fft)) << 8);
    return cache->get_or_create(key, [&] { return make_window<T>(spec, n_fft, n_fft); });
}

template std::vector<float> make_window<float>(const WindowSpec&, int, int);
template std::vector<double> make_window<double>(const WindowSpec&, int, int);
template std::shared_ptr<const std::vector<float>> typed_window<float>(const WindowSpec&, int);
template std::shared_ptr<const std::vector<double>> typed_window<double>(const WindowSpec&, int);

}  // namespace tonvik::cpu
