/*
 * Plans the launch record (Spec) for the framed FFT kernels. From the requested sizes and a
 * threadgroup-memory budget it chooses the elements per thread, the threads per frame, the frames
 * per threadgroup and the kernel core. When one frame's transform will not fit, it falls back to a
 * four-step split of the length. plan serves the radix-2 pass route and plan_mixed the factored
 * core-2 route. The file also holds the STFT frame-count checks and device tests for whether a
 * length must be staged.
 */
#include "metal/stft/plan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cpu/args.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/tg_stages.h"
#include "metal/runtime/device.h"
#include "platform/metal/metal.h"

namespace tonvik::codegen {

// Any other text, including "complex", selects complex output.
OutMode outmode_from(const std::string& text) {
    if (text == "magnitude") return OutMode::magnitude;
    if (text == "power") return OutMode::power;
    if (text == "db") return OutMode::db;
    return OutMode::complex;
}

// Saturates: a length near INT_MAX needs more scratch than any device has.
int rader_extra(int m) {
    // The result is m plus m/p for the first factor that prime_above_13 accepts, in factorize's
    // order, or 0 when no factor qualifies.
    int rest = 1;
    for (int p : factorize(m, rest, false))
        if (prime_above_13(p)) return static_cast<int>(std::min<int64_t>(int64_t{m} + m / p, INT_MAX));
    return 0;
}

namespace {

int log2_ceil(int x) {
    int l = 0;
    while ((int64_t{1} << l) < x) ++l;
    return l;
}

// It is true for 1 and false for zero and negatives.
bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// half + SHP padding + one slot: one frame's area with shift-4 padding.
int frame_slots(int half) { return half + (half >> 4) + 1; }

}  // namespace

// Core 2 holds one h-point transform plus an optional twiddle table, h/16+1 bank padding and the
// rader scratch. The other cores hold fpb frames of half + (half >> shp_shift) + 1 slots plus the
// table unless twiddles live on the device. For example, half 512 with shift 4 gives 545 slots per
// frame.
int Spec::transform_shared_bytes() const {
    const int half = n_fft / 2;
    const int64_t cb = complex_bytes(dtype);
    if (core == 2) {
        const int h = odd ? n_fft : half;
        const int64_t elems = int64_t{h} + (wide_tw ? half + n_fft / 4 : 0) + (bank_pad ? h / 16 + 1 : 0) +
                              rader_extra(h);
        return static_cast<int>(elems * cb);
    }
    const int64_t per_frame = half + (shp_shift > 0 ? half >> shp_shift : 0) + 1;
    const int64_t table = wide_tw && !tw_device ? half + n_fft / 4 : 0;
    return static_cast<int>((fpb * per_frame + table) * cb);
}

// The log2(half) radix-2 stages are grouped log2(ept) at a time, with the remainder last. For
// n_fft 1024, ept 8 gives {3,3,3} and ept 16 gives {4,4,1}.
std::vector<int> Spec::passes() const {
    const int half = n_fft / 2;
    if (half <= 1) return {};
    const int L = log2_ceil(half);
    const int P = std::max(log2_ceil(ept), 1);
    std::vector<int> out(L / P, P);
    if (L % P) out.push_back(L % P);
    return out;
}

// It returns 0 when n fits whole or no divisor pair fits. Otherwise n1 is in the low 32 bits and
// n2 in the high. n1 is searched downward from floor(sqrt(n)), so the most balanced pair wins:
// 4096 gives 64 and 64.
uint64_t four_step_split(int n, Dtype dtype, int budget) {
    if (n < 4) return 0;
    const uint64_t cb = complex_bytes(dtype);
    // A negative budget compares as a huge unsigned value, as the encoders expect.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(budget));
    const auto fits = [&](int k) { return (uint64_t(k) + uint64_t(rader_extra(k))) * cb <= limit; };
    if (fits(n)) return 0;
    for (int n1 = static_cast<int>(std::sqrt(static_cast<double>(n))); n1 >= 2; --n1) {
        if (n % n1 != 0 || !fits(n1)) continue;
        if (fits(n / n1)) return uint64_t(uint32_t(n1)) | uint64_t(uint32_t(n / n1)) << 32;
    }
    return 0;
}

namespace {

// The fields both planners copy from their arguments.
Spec framed_spec(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, OutMode mode,
                 double eps, Dtype out_dtype) {
    Spec s;
    s.dtype = dtype;
    s.n_fft = n_fft;
    s.hop = hop;
    s.pad = pad;
    s.sig_len = sig_len;
    s.n_frames = n_frames;
    s.mode = mode;
    s.eps = eps;
    s.out_dtype = out_dtype;
    s.in_dtype = dtype;
    return s;
}

}  // namespace

Spec plan(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, int ept_req, int fpb_req,
          OutMode mode, double eps, int tpf_req, int core_pref, Dtype out_dtype, int budget) {
    Spec s = framed_spec(dtype, n_fft, hop, pad, sig_len, n_frames, mode, eps, out_dtype);
    s.wide_tw = dtype == 2;
    const int half = n_fft / 2;

    // With n_fft 8 (half 4), a requested ept of 8 becomes 4.
    s.ept = ept_req > 0 ? ept_req : 8;
    while (s.ept > half && s.ept > 1) s.ept /= 2;
    s.tpf = tpf_req > 0 ? tpf_req : std::max(half / s.ept, 1);
    const unsigned B = n_fft <= 512 ? 256u : 128u;
    // For n_fft 1024 with ept 8, tpf is 64 and B is 128, so fpb is 2; the result is clamped to
    // 1..8.
    s.fpb = fpb_req > 0 ? fpb_req : static_cast<int>(std::min(std::max(B / unsigned(s.tpf), 1u), 8u));
    budget = budget > 0 ? budget : 0x18000;

    const int64_t slots = frame_slots(half);
    // When one frame plus its twiddle table, counted at 16 bytes per slot, exceeds the budget, the
    // table moves to device memory and T drops to zero.
    if (dtype == 2 && 16 * (2 * int64_t{half} + (half >> 4) + 1 + n_fft / 4) > budget) s.tw_device = true;
    const int64_t T = dtype == 2 && !s.tw_device ? half + n_fft / 4 : 0;
    const int64_t cb = complex_bytes(dtype);
    while (s.fpb > 1 && (s.fpb * slots + T) * cb > budget) --s.fpb;
    const auto thread_fit = [&s] {
        while (s.fpb > 1 && int64_t{s.fpb} * s.tpf > 1024) --s.fpb;
    };
    thread_fit();

    const bool warp = n_fft < 1088 && s.tpf == 32 && dtype != 2;
    s.core = warp ? 1 : 0;
    if (core_pref == 1) {
        s.core = 0;
    } else if (core_pref != 2) {
        if (core_pref == 3 && n_fft >= 512 && is_pow2(n_fft) && (slots + T) * cb <= budget) {
            s.core = 3;
            s.ept = pow2_schedule(log2_ceil(half), 4).front();
            s.tpf = half / s.ept;
            s.fpb = 1;
            for (int f = 4; f >= 2; --f) {
                if ((f * slots + T) * cb <= budget) {
                    s.fpb = f;
                    break;
                }
            }
            thread_fit();
            return s;
        }
        if (core_pref == 0 && dtype == 1 && n_fft >= 2048) {
            s.core = 3;
            s.ept = 16;
            s.tpf = n_fft / 32;
            s.fpb = 32 * slots <= budget ? 4 : 24 * slots <= budget ? 3 : 16 * slots <= budget ? 2 : 1;
            thread_fit();
        }
    }

    // A split found here overrides any core chosen above whenever half does not fit the budget
    // whole.
    if (is_pow2(n_fft)) {
        const uint64_t split = four_step_split(half, dtype, budget);
        if (uint32_t(split) != 0) {
            s.core = 4;
            s.n1 = static_cast<int>(uint32_t(split));
            s.n2 = static_cast<int>(split >> 32);
        }
    }
    return s;
}

Spec plan_mixed(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, OutMode mode, double eps,
                Dtype out_dtype, int budget, int tpf_req) {
    Spec s = framed_spec(dtype, n_fft, hop, pad, sig_len, n_frames, mode, eps, out_dtype);
    s.core = 2;
    s.odd = n_fft % 2 != 0;
    s.fpb = 1;

    const int m = s.odd ? n_fft : n_fft / 2;
    int rest = 1;
    const std::vector<int> radices = factorize(m, rest, false);
    // When factorize returns no radices, the smallest radix defaults to 2.
    const int r = radices.empty() ? 2 : *std::min_element(radices.begin(), radices.end());
    int automatic;
    // For r above 6, tpf is m capped at 256. Otherwise m/r is rounded up to a multiple of 32
    // within 32..256: m 480 with r 2 gives 256, and m 100 gives 64.
    if (r > 6) {
        automatic = std::min(std::max(m, 1), 256);
    } else {
        const int q = std::max(m / r, 1);
        automatic = q <= 32 ? 32 : std::min((q + 31) / 32 * 32, 256);
    }
    s.tpf = tpf_req > 0 ? std::min(tpf_req, 1024) : automatic;

    // A budget below 1 disables the fallback. Odd lengths take core 4 with n1 and n2 left at zero.
    if (budget >= 1 && static_cast<unsigned>(s.transform_shared_bytes()) > static_cast<unsigned>(budget)) {
        s.core = 4;
        if (!s.odd) {
            const uint64_t split = four_step_split(n_fft / 2, dtype, budget);
            s.n1 = static_cast<int>(uint32_t(split));
            s.n2 = static_cast<int>(split >> 32);
        }
    }
    return s;
}

}  // namespace tonvik::codegen

namespace tonvik {

int stft_frames_checked(long long sig_len, int n_fft, int hop, bool center, const char* op) {
    const int pad = center ? n_fft / 2 : 0;
    // An empty signal has nothing to mirror: _cpu's text, which names the pad and the length.
    cpu::check_reflect_signal(op, sig_len, pad, cpu::PadMode::Reflect);
    if (pad > 0 && pad >= sig_len)
        throw std::invalid_argument(std::string(op) + ": signal length must exceed pad for reflect padding");
    const long long padded = sig_len + 2LL * pad;
    // A centred signal longer than its pad fills a frame; at n_fft 1, which
    // pads nothing, an empty one has none, as _cpu refuses it.
    if (padded < n_fft && center) throw std::invalid_argument(std::string(op) + ": " + cpu::no_centred_frame(sig_len));
    if (padded < n_fft)
        throw std::invalid_argument(std::string(op) + ": input of " + std::to_string(sig_len) +
                                    " samples is shorter than n_fft with center=False");
    // With sig_len 1000, n_fft 400, hop 100 and center, the pad is 200 and padded is 1400, giving
    // 11 frames.
    return frames_checked((padded - n_fft) / hop + 1, op);
}

// The kernels count frames in int.
int frames_checked(long long frames, const char* op) {
    if (frames > INT_MAX)
        throw std::invalid_argument(std::string(op) + ": " + std::to_string(frames) + " frames exceed the limit of " +
                                    std::to_string(INT_MAX));
    return static_cast<int>(frames);
}

}  // namespace tonvik

namespace tonvik::metal {

bool needs_staging(int n) {
    MTL::Device* d = device();
    const uint64_t limit = d ? d->maxThreadgroupMemoryLength() : 0;
    // Each complex element counts 8 bytes. With no device the limit is 0, so any positive n
    // stages. Otherwise a length stages when factorize leaves a remainder other than 1.
    if (limit < (uint64_t(n) + uint64_t(codegen::rader_extra(n))) * 8) return true;
    int rest = 1;
    codegen::factorize(n, rest, false);
    return rest != 1;
}

bool frame_fft_refuses(int n_fft, int tg_bytes) {
    // Lengths past every FFT the device takes stage in any case, and the
    // staged route transforms n_fft/2 points of an even n_fft (through the
    // factored kernels where the half splits), n_fft of an odd one.
    return n_fft > 0 && fft_refuses(n_fft % 2 != 0 ? n_fft : n_fft / 2, tg_bytes);
}

}  // namespace tonvik::metal
