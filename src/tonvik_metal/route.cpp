// route_explain: the GPU route of a transform length on the present device,
// read from the planners the operations use, without encoding anything.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include <pybind11/stl.h>

#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_half.h"
#include "metal/fft/tg_stages.h"
#include "metal/runtime/device.h"
#include "metal/stft/plan.h"
#include "tonvik_metal/binders.h"
#include "cpu/pyutil.h"
#include "tonvik_metal/istft.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

const char* core_name(int core) {
    static const char* const names[] = {"cooley_tukey", "warp", "mixed", "ept16", "four_step"};
    return core >= 0 && core <= 4 ? names[core] : "?";
}

void put_split(py::dict& d, uint64_t split) {
    d["n1"] = static_cast<int>(uint32_t(split));
    d["n2"] = static_cast<int>(split >> 32);
}

// "refused": the error a call of this length raises on this device, or None.
// A length below 1 is refused by the entries themselves, before any route.
void put_refusal(py::dict& d, const std::string& op, const py::int_& n_given, bool below_one, bool refused) {
    if (below_one)
        d["refused"] = op == "fft" || op == "rfft" ? py::str(op + ": n must be positive")
                                                   : py::str(op + ": n_fft must be positive, got " + py::str(n_given).cast<std::string>());
    else
        d["refused"] = refused ? py::object(py::str(kFftTooLong)) : py::object(py::none());
}

// The plan an STFT-family call of this n_fft gets: float, quarter hop,
// centred, eight frames of complex output.
codegen::Spec stft_plan(int n_fft, int cap) {
    const codegen::Dtype f32{1};
    const int hop = std::max(n_fft / 4, 1);
    const int pad = n_fft / 2;
    // 8 * n_fft overflows int near INT_MAX; the length decides no route.
    const int sig_len = static_cast<int>(std::clamp<int64_t>(int64_t{8} * n_fft, INT_MIN, INT_MAX));
    const auto complex = codegen::OutMode::complex;
    // The operations plan 1 as an odd length (the power-of-two kernel needs
    // two points); 0, which they refuse, stays with the power-of-two planner.
    const uint32_t u = static_cast<uint32_t>(n_fft);
    if (n_fft != 1 && (u & (u - 1)) == 0)
        return codegen::plan(f32, n_fft, hop, pad, sig_len, 8, 0, 0, complex, 1e-10, 0, 0, f32, cap);
    return codegen::plan_mixed(f32, n_fft, hop, pad, sig_len, 8, complex, 1e-10, f32, cap, 0);
}

}  // namespace

// prec 3 asks fft_resident for its native-half core, which holds only a few
// lengths; every other plan is made for float.
py::dict route_explain(const std::string& op, const py::object& n_obj, int prec) {
    const py::int_ n_given = index_arg(n_obj, "route_explain", "n_fft");
    const int64_t n_wide = cpu::saturating_int64(n_given);
    const int cap = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    const bool fft_op = op == "fft" || op == "rfft";
    const bool stft_op = op == "stft" || op == "mel" || op == "istft";

    py::dict d;
    if (n_wide > INT_MAX || (stft_op && n_wide < INT_MIN)) {
        // No route: the transform entries refuse the length before anything
        // else; the STFT family takes n_fft as a 32-bit int.
        if (!fft_op && !stft_op) throw std::invalid_argument("route_explain: unknown op " + op);
        d["op"] = op;
        d["n_fft"] = n_given;
        d["refused"] = py::str(fft_op ? op + ": n above 2147483647" : cpu::n_fft_outside_int(op));
        return d;
    }
    // Every length below 1 plans as 1.
    const int n_fft = static_cast<int>(std::max<int64_t>(n_wide, INT_MIN));
    const bool odd = cpu::odd_int(n_given);
    const bool pow2 = n_fft > 1 && (n_fft & (n_fft - 1)) == 0;
    const int L = std::max(op == "fft" || odd ? n_fft : n_fft / 2, 1);
    d["op"] = op;
    d["n_fft"] = n_given;
    d["odd"] = odd;
    d["pow2"] = pow2;
    d["frame_len"] = L;

    int rest = 1;
    const std::vector<int> schedule = codegen::factorize(L, rest, false);
    int rader_prime = 0;
    for (int f : schedule)
        if (codegen::prime_above_13(f)) {
            rader_prime = f;
            break;
        }
    const bool bluestein = rest != 1;
    // In 64 bits: for L near INT_MAX the bytes pass 2^31.
    int64_t extra = 0;
    if (rader_prime != 0) {
        const int64_t q = L / rader_prime;
        extra = q * rader_prime + q;
    }
    const int64_t smem = 8 * (int64_t{L} + extra);
    d["schedule"] = schedule;
    d["rader_prime"] = rader_prime;
    d["bluestein"] = bluestein;
    d["smem"] = smem;
    d["smem_cap"] = cap;

    if (fft_op) {
        std::string core = pow2 ? "cooley_tukey" : bluestein ? "bluestein" : "mixed";
        const uint64_t split = factor_split(L, cap);
        if (!bluestein && static_cast<uint64_t>(static_cast<uint32_t>(cap)) < static_cast<uint64_t>(smem) &&
            uint32_t(split) != 0) {
            core = "four_step";
            put_split(d, split);
        }
        d["core"] = core;
        d["staged"] = core == "four_step";
        // An even real length whose half splits takes the row kernels;
        // every other goes through the complex FFT of n points.
        const bool rows = op == "rfft" && !odd && uint32_t(factor_split(n_fft / 2, cap)) != 0;
        put_refusal(d, op, n_given, n_wide < 1, !rows && fft_refuses(n_fft, cap));
        const bool half_core = half_fft_length(n_fft) && half_fft_tg_bytes(n_fft) <= static_cast<uint64_t>(cap);
        if (op == "fft" && prec == 3 && n_wide >= 1 && !half_core)
            d["refused"] = py::str("metal fft: no native-half core for this length");
        return d;
    }
    if (!stft_op) throw std::invalid_argument("route_explain: unknown op " + op);

    const codegen::Spec s = stft_plan(n_fft, cap);
    // The inverse has a test of its own: it transforms every frame at once
    // where its frames' transform does not fit one threadgroup.
    const bool staged = op == "istft" ? istft_needs_staging(n_fft) : s.core == 4 || needs_staging(n_fft);
    d["core"] = staged ? "four_step" : core_name(s.core);
    d["staged"] = staged;
    // Every frame takes a transform of its own: none shares one with another
    // frame, whose rounding and NaN would reach it. An odd frame has no half
    // to split.
    d["two_for_one"] = false;
    if (staged && !s.odd) put_split(d, factor_split(n_fft / 2, cap));
    put_refusal(d, op, n_given, n_wide < 1, frame_fft_refuses(n_fft, cap));
    return d;
}

}  // namespace tonvik::metal
