// The fused STFT kernel compiled and run on the Metal platform against a
// double-precision STFT: reflect-padded, windowed frames, a plain real DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal_test_util.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/plan.h"

namespace {

namespace cg = tonvik::codegen;
using cd = std::complex<double>;
using metal_test::Bind;
using metal_test::bytes;
using metal_test::device;

// core_pref -1 plans the mixed kernel.
struct Case {
    // Length of the transform; any positive length is accepted, and core_pref -1 routes it to the
    // mixed planner.
    int n;
    // Index into the modes array of name_of and into the C, M, P, D constants, cast to
    // cg::OutMode.
    int mode;  // OutMode
    int win_code;
    int core_pref = 0;
    int ept_req = 0;
    int dtype = 1;
    int in_dtype = 1;
    int core = -1;  // the core the plan must choose (-1: not checked)
    // A nonzero value sets the signal length so that exactly this many centred frames result.
    int frames = 0;  // 0: a frame count that leaves the last threadgroup part-empty
};

// Names must be unique within one instantiation, so every field that varies between cases appears
// in them. core_pref -1 adds nothing, since a whole instantiation shares it.
std::string name_of(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    static const char* modes[] = {"complex", "magnitude", "power", "db"};
    return "n" + std::to_string(c.n) + "_" + modes[c.mode] + "_w" + std::to_string(c.win_code) + "_d" +
           std::to_string(c.dtype) + "_i" + std::to_string(c.in_dtype) + (c.ept_req ? "_ept16" : "") +
           (c.core_pref == 1 ? "_ct" : "");
}

// The periodic forms, dividing by n rather than n - 1. Code 1 is Hann, 2 Hamming and 3 Blackman,
// matching the window_code table; code 0 reads the test's own table.
double window_at(int code, int n, int j, const std::vector<double>& table) {
    const double x = 2 * M_PI * j / n;
    switch (code) {
        case 1: return 0.5 - 0.5 * std::cos(x);
        case 2: return 0.54 - 0.46 * std::cos(x);
        case 3: return 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
        case 4: return 1.0;
        default: return table[j];
    }
}

// The DFT of x[0], x[stride], ... (n values) into out, by recursive
// decimation in time over the smallest prime factor; a prime length is
// summed directly.
void dft(const cd* x, int n, int stride, cd* out) {
    // Finds the smallest prime factor by trial division. When none is found up to sqrt(n), n is
    // prime and p becomes n. For n = 1, p ends as 1 and the direct sum copies x[0].
    int p = 2;
    while (p * p <= n && n % p != 0) ++p;
    if (p * p > n) p = n;
    // Reducing the exponent mod n keeps the angle small, which preserves double precision. The
    // exponent j * k, at most (n-1)^2, is computed in long long.
    const auto w = [n](long long e) { return std::polar(1.0, -2 * M_PI * double(e % n) / n); };
    if (p == n) {
        for (int k = 0; k < n; ++k) {
            cd acc = 0;
            for (int j = 0; j < n; ++j) acc += x[size_t(j) * stride] * w(1LL * j * k);
            out[k] = acc;
        }
        return;
    }
    const int m = n / p;
    std::vector<cd> sub(n);
    // Each residue class r (samples r, r + p, ...) gets its own length-m DFT, stored in row r of
    // sub.
    for (int r = 0; r < p; ++r) dft(x + size_t(r) * stride, m, stride * p, &sub[size_t(r) * m]);
    for (int k = 0; k < n; ++k) {
        cd acc = 0;
        // A sub-DFT repeats with period m, so bin k reads entry k % m and applies the twiddle for
        // r * k.
        for (int r = 0; r < p; ++r) acc += sub[size_t(r) * m + k % m] * w(1LL * r * k);
        out[k] = acc;
    }
}

// out[(b * frames + t) * (n/2 + 1) + k]
std::vector<cd> reference(const std::vector<double>& x, int rows, int len, int n, int hop, int pad, int frames,
                          const std::vector<double>& w) {
    const int nb = n / 2 + 1;
    std::vector<cd> out(size_t(rows) * frames * nb);
    std::vector<cd> fr(n), spec(n);
    for (int b = 0; b < rows; ++b)
        for (int t = 0; t < frames; ++t) {
            for (int j = 0; j < n; ++j) {
                // Whole-sample reflection, as in the kernel's refl: with len 4096, position 4096
                // maps to 4094. A position is reflected once, which needs pad < len;
                // stft_frames_checked enforces that.
                int p = t * hop + j - pad;
                if (p < 0) p = -p;
                if (p >= len) p = 2 * len - 2 - p;
                fr[j] = x[size_t(b) * len + p] * w[j];
            }
            dft(fr.data(), n, 1, spec.data());
            // Only bins 0..n/2 are kept; the rest of a real frame's spectrum are conjugates of
            // these.
            std::copy(spec.begin(), spec.begin() + nb, out.begin() + (size_t(b) * frames + t) * nb);
        }
    return out;
}

// The signal layout and plan of a case.
struct Layout {
    // Two rows fill the grid's y dimension, so a per-row offset is exercised.
    int rows = 2, pad = 0, hop = 0, len = 0, frames = 0;
    cg::Spec s;
};

Layout layout_of(const Case& c) {
    Layout l;
    const int n = c.n;
    l.pad = n / 2;
    // Adding 3 above n = 8 keeps the hop from dividing n, so frame starts drift across sample
    // alignments; n = 1024 gives hop 259.
    l.hop = std::max(n / 4, 1) + (n > 8 ? 3 : 0);
    // A signal length that gives the wanted frame count, or one that leaves
    // the last threadgroup part-empty.
    l.len = c.frames ? (c.frames - 1) * l.hop + 1 : std::max(3 * n + 37, l.pad + 1);
    l.frames = tonvik::stft_frames_checked(l.len, n, l.hop, true, "stft");
    const int budget = static_cast<int>(device()->maxThreadgroupMemoryLength());
    const cg::OutMode mode = static_cast<cg::OutMode>(c.mode);
    // Both planners receive the device's real threadgroup memory, so core choice and frame packing
    // match what the device can run.
    l.s = c.core_pref < 0 ? cg::plan_mixed(cg::Dtype{c.dtype}, n, l.hop, l.pad, l.len, l.frames, mode, 1e-10,
                                           cg::Dtype{1}, budget, 0)
                          : cg::plan(cg::Dtype{c.dtype}, n, l.hop, l.pad, l.len, l.frames, c.ept_req, 0, mode, 1e-10,
                                     0, c.core_pref, cg::Dtype{1}, budget);
    // These overrides come after planning, so the plan is made with in_dtype equal to dtype;
    // emit_stft sees the overridden values.
    l.s.in_dtype = cg::Dtype{c.in_dtype};
    l.s.win_code = c.win_code;
    return l;
}

// Same order as OutMode and as the modes array in name_of.
constexpr int C = 0, M = 1, P = 2, D = 3;

// Field order: n, mode, win_code, core_pref, ept_req, dtype, in_dtype, core. Setting ept_req to 16
// at 1024 expects the warp core (1), and 2048 and 4096 expect ept16 (3).
const std::vector<Case> pow2_cases{
    Case{2, C, 1},
    Case{4, P, 0},
    Case{256, M, 0, 0, 0, 1, 1, 0},
    Case{256, D, 2, 0, 0, 1, 1, 0},
    Case{512, D, 1, 0, 0, 1, 1, 1},
    Case{512, C, 0, 0, 0, 1, 1, 1},
    Case{512, M, 3, 0, 0, 1, 1, 1},
    Case{1024, C, 3, 0, 0, 1, 1, 0},
    Case{1024, P, 4, 0, 16, 1, 1, 1},
    Case{2048, M, 1, 0, 0, 1, 1, 3},
    Case{2048, D, 0, 0, 0, 1, 1, 3},
    Case{4096, C, 2, 0, 0, 1, 1, 3},
    Case{4096, P, 1, 0, 0, 1, 1, 3},
};
// Every mixed case must choose core 2. Both 999 cases fix five frames.
const std::vector<Case> mixed_cases{
    Case{1000, C, 1, -1, 0, 1, 1, 2},     Case{1000, D, 0, -1, 0, 1, 1, 2}, Case{45, P, 2, -1, 0, 1, 1, 2},
    Case{45, M, 4, -1, 0, 1, 1, 2},       Case{999, C, 1, -1, 0, 1, 1, 2, 5}, Case{999, D, 3, -1, 0, 1, 1, 2, 5},
    Case{34, C, 0, -1, 0, 1, 1, 2},       Case{1, C, 4, -1, 0, 1, 1, 2},
};
// Native half arithmetic, and a half signal read by a float plan.
const std::vector<Case> half_cases{
    Case{512, C, 1, 0, 0, 0, 0}, Case{1024, P, 0, 0, 0, 0, 0}, Case{2048, M, 2, 0, 0, 0, 0},
    Case{4096, C, 1, 0, 0, 0, 0}, Case{512, C, 1, 1, 0, 1, 0, 0},
};

class StftKernel : public ::testing::TestWithParam<Case> {
protected:
    // Compiles every case's kernel up front on a few threads: the cases then
    // find them compiled (sanitized kernels take seconds each).
    static void SetUpTestSuite() {
        // SetUpTestSuite runs once per instantiation, and all three share the fixture, so the
        // static flag makes the first compile every list's kernels.
        static bool done = false;  // three instantiations share the kernels
        if (done || !device()) return;
        done = true;
        std::vector<std::string> sources;
        for (const auto* list : {&pow2_cases, &mixed_cases, &half_cases})
            for (const Case& c : *list) sources.push_back(cg::emit_stft(layout_of(c).s, cg::metal_be()));
        // Workers claim source indexes with an atomic counter until it passes the end, so each
        // kernel compiles once; up to four threads are used.
        std::atomic<size_t> next{0};
        const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < workers; ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < sources.size();) {
                    try {
                        // A compile failure is dropped here, because the case compiles the same
                        // source again and fails there with the error.
                        metal_test::pipeline(sources[i], "tonvik_stft");
                    } catch (const std::exception&) {
                        // the case itself reports it
                    }
                }
            });
        // All workers are joined before any case starts, so no case races a compilation still
        // running.
        for (auto& t : pool) t.join();
    }
    void SetUp() override {
        if (!device()) GTEST_SKIP() << "no Metal device";
    }
};

TEST_P(StftKernel, MatchesDoubleReference) {
    const Case c = GetParam();
    const Layout l = layout_of(c);
    const cg::Spec& s = l.s;
    const int n = c.n, rows = l.rows, pad = l.pad, hop = l.hop, len = l.len, frames = l.frames;
    const int budget = static_cast<int>(device()->maxThreadgroupMemoryLength());
    const cg::OutMode mode = s.mode;
    const double eps = s.eps;
    if (c.frames) ASSERT_EQ(frames, c.frames);
    if (c.core >= 0) ASSERT_EQ(s.core, c.core);
    ASSERT_LE(s.transform_shared_bytes(), budget);
    // Mixed kernels run one frame per group; the others pack fpb frames per group, rounded up. For
    // example, 13 frames at 2 per group would give 7 groups.
    const int groups_x = s.core == 2 ? frames : (frames + s.fpb - 1) / s.fpb;
    // The default length must leave the last group part-empty, so the kernel's guard against
    // frames past the end is exercised.
    if (s.core != 2 && c.frames == 0 && s.fpb > 1) ASSERT_NE(frames % s.fpb, 0) << "pick another length";

    // Half plans take quiet inputs: their power has to fit half's range.
    const double amp = c.dtype == 0 ? 0.05 : 1.0;
    // Seeded from n and mode, so each case draws the same signal on every run.
    std::mt19937 rng(n * 7 + c.mode);
    std::uniform_real_distribution<double> u(-amp, amp);
    std::vector<double> x(size_t(rows) * len);
    for (auto& v : x) v = u(rng);
    std::vector<double> table(n);
    // A deterministic window between 0.3 and 1.0 with no symmetry, used for code 0.
    for (int j = 0; j < n; ++j) table[j] = 0.3 + 0.7 * std::abs(std::sin(0.37 * j + 0.1));

    std::vector<double> w(n);
    std::vector<float> wf(n);
    std::vector<_Float16> wh(n);
    for (int j = 0; j < n; ++j) {
        wf[j] = static_cast<float>(table[j]);
        wh[j] = static_cast<_Float16>(table[j]);
        // The table is read at the kernel's precision.
        w[j] = c.win_code != 0 ? window_at(c.win_code, n, j, table) : c.dtype == 0 ? double(wh[j]) : double(wf[j]);
    }
    // Each sample is rounded to the precision the kernel reads, and the reference is computed on
    // those rounded values, so input rounding is not counted as error.
    std::vector<float> xf(x.size());
    std::vector<_Float16> xh(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        xf[i] = static_cast<float>(x[i]);
        xh[i] = static_cast<_Float16>(x[i]);
        x[i] = c.in_dtype == 0 ? double(xh[i]) : double(xf[i]);
    }
    const std::vector<cd> want = reference(x, rows, len, n, hop, pad, frames, w);

    const std::string src = cg::emit_stft(s, cg::metal_be());
    // Non-wide plans must emit no double, which the Metal Shading Language does not provide.
    EXPECT_EQ(src.find("double"), std::string::npos);
    auto pipe = metal_test::pipeline(src, "tonvik_stft");

    const size_t nb = n / 2 + 1;
    // Complex output stores two floats per bin.
    const size_t vals = want.size() * (mode == cg::OutMode::complex ? 2 : 1);
    const size_t canary = 64;
    // 64 sentinel floats after the output expose any write past its end.
    std::vector<float> out_init(vals + canary, -12345.0f);
    metal_test::Ref<MTL::Buffer> y(c.in_dtype == 0 ? metal_test::buffer_of(xh) : metal_test::buffer_of(xf));
    metal_test::Ref<MTL::Buffer> out(metal_test::buffer_of(out_init));
    // Slot 2 is bound to match the kernel signature; it holds a single zero complex value.
    metal_test::Ref<MTL::Buffer> tw(metal_test::buffer_of(std::vector<float>(2, 0.0f)));
    metal_test::Ref<MTL::Buffer> win(c.dtype == 0 ? metal_test::buffer_of(wh) : metal_test::buffer_of(wf));
    std::vector<Bind> binds(6);
    binds[0].buffer = y;
    binds[1].buffer = out;
    binds[2].buffer = tw;
    binds[3].buffer = win;
    // The NFRAMES and SIG_LEN constants in buffer slots 4 and 5.
    binds[4] = bytes<int>(frames);
    binds[5] = bytes<int>(len);
    const auto status = metal_test::run([&](MTL::CommandBuffer* cb) {
        // The grid is groups by rows. Each threadgroup has tpf * fpb threads and the planned
        // threadgroup memory.
        metal_test::encode(cb, pipe, binds, MTL::Size(groups_x, rows, 1), MTL::Size(s.tpf * s.fpb, 1, 1),
                           s.transform_shared_bytes());
    });
    ASSERT_EQ(status, MTL::CommandBufferStatusCompleted);
    const std::vector<float> got = metal_test::read<float>(out, vals + canary);
    for (size_t i = vals; i < vals + canary; ++i) ASSERT_EQ(got[i], -12345.0f) << "written past the output at " << i;

    // Errors are relative L2 over all bins. peak, the largest reference power, sets the floor for
    // the dB comparison.
    double err = 0, ref = 0, peak = 0;
    for (const cd& v : want) peak = std::max(peak, std::norm(v));
    for (size_t i = 0; i < want.size(); ++i) {
        const cd v = want[i];
        double g, r;
        switch (mode) {
            case cg::OutMode::complex: {
                const cd gv(got[2 * i], got[2 * i + 1]);
                err += std::norm(gv - v);
                ref += std::norm(v);
                continue;
            }
            case cg::OutMode::magnitude: g = got[i], r = std::abs(v); break;
            case cg::OutMode::power: g = got[i], r = std::norm(v); break;
            default:
                // dB where the power is meaningful against float's resolution.
                if (std::norm(v) > 1e-6 * peak)
                    ASSERT_NEAR(got[i], 10 * std::log10(std::norm(v) + eps), c.dtype == 0 ? 0.3 : 2e-3) << "at " << i;
                continue;
        }
        err += (g - r) * (g - r);
        ref += r * r;
    }
    // Half plans get a looser tolerance than float ones.
    if (mode != cg::OutMode::db) EXPECT_LE(std::sqrt(err / ref), c.dtype == 0 ? 3e-2 : 2e-5);
    // Bin 0 and the Nyquist bin of a real frame are real.
    if (mode == cg::OutMode::complex) {
        // got[1] is the imaginary part of bin 0 in row 0, frame 0. Only an even length has a
        // Nyquist bin.
        EXPECT_EQ(got[1], 0.0f);
        if (n % 2 == 0) EXPECT_EQ(got[2 * (nb - 1) + 1], 0.0f);
    }
}

// One fixture and test, instantiated over three case lists that share the kernels compiled in
// SetUpTestSuite.
INSTANTIATE_TEST_SUITE_P(PowerOfTwo, StftKernel, ::testing::ValuesIn(pow2_cases), name_of);
INSTANTIATE_TEST_SUITE_P(Mixed, StftKernel, ::testing::ValuesIn(mixed_cases), name_of);
INSTANTIATE_TEST_SUITE_P(Half, StftKernel, ::testing::ValuesIn(half_cases), name_of);

}  // namespace
