/*
 * Tests the CPU inverse constant-Q and chroma kernels against plain references. icqt_direct is
 * compared with a long-double synthesis written from the definition. In it, each octave's basis is
 * applied to a frame's column of coefficients, followed by an inverse real DFT, then overlap-add
 * cut to the signal length and averaged over the frames covering each sample. The kernel must also
 * give identical bits under any memory budget, and must refuse parameters that would index outside
 * its inputs. A small two-level plan from build_cqt_plan then drives icqt_cg and the chroma
 * forward and adjoint kernels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "cpu/chroma.h"
#include "cpu/cqt_plan.h"
#include "cpu/icqt.h"

namespace {

using namespace tonvik::cpu;
using cld = std::complex<long double>;

template <class T>
std::vector<std::complex<T>> random_complex(size_t count, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<std::complex<T>> v(count);
    // Each value's real and imaginary parts are drawn in that order from one generator in double,
    // then cast. So float and double runs with one seed start from the same numbers, rounded.
    for (auto& x : v) x = {static_cast<T>(dist(gen)), static_cast<T>(dist(gen))};
    return v;
}

// Sample n of the inverse real DFT of the half spectrum X (Im X[0] and, for
// even nf, Im X[nf/2] ignored), straight from the definition.
long double irdft_sample(const std::vector<cld>& X, int nf, int n) {
    const long double pi = std::acos(-1.0L);
    long double s = X[0].real();
    // Bins 1 up to below nf/2 each stand for a conjugate pair, hence the factor 2. For example, nf
    // = 15 and nf = 16 both sum k = 1..7, and nf = 16 adds bin 8 below.
    for (int k = 1; 2 * k < nf; ++k) {
        const long double a = 2 * pi * k * n / nf;
        s += 2 * (X[k].real() * std::cos(a) - X[k].imag() * std::sin(a));
    }
    // The Nyquist bin of an even nf alternates sign with n, since cos(pi n) = (-1)^n.
    if (nf % 2 == 0) s += X[nf / 2].real() * (n % 2 ? -1 : 1);
    // Dividing by nf makes this the unnormalised inverse of a forward DFT.
    return s / nf;
}

// A plain reading of the synthesis: frames centred on t * hop, cut to
// [0, length), each sample divided by the number of the octave's frames that
// cover it.
template <class T>
std::vector<long double> reference(const std::vector<std::complex<T>>& C, int64_t batch, int n_bins, int64_t frames,
                                   int hop, int64_t length, const std::vector<IcqtOctaveHost<T>>& octaves) {
    std::vector<long double> out(batch * length, 0.0L);
    for (const auto& o : octaves) {
        // The frame length is n_fft scaled by 2^level, while the basis has only n_fft/2 + 1
        // columns, so X stays zero above bin bo. For example, n_fft 16 at level 1 gives nf = 32,
        // with bins 0..8 of 0..16 filled.
        const int nf = o.n_fft << o.level, bo = o.n_fft / 2 + 1;
        for (int64_t b = 0; b < batch; ++b) {
            std::vector<long double> acc(length, 0.0L), cnt(length, 0.0L);
            for (int64_t t = 0; t < frames; ++t) {
                std::vector<cld> X(nf / 2 + 1);
                for (int j = 0; j < o.rows; ++j)
                    for (int k = 0; k < bo; ++k)
                        X[k] += cld(C[(b * n_bins + o.row_lo + j) * frames + t]) * cld(o.basis[j * bo + k]);
                for (int n = 0; n < nf; ++n) {
                    // Frame t is centred on t * hop, so sample n lands at t*hop - nf/2 + n. With
                    // nf 32 and hop 12, frame 0 starts at -16, and its first 16 samples fall
                    // outside and are skipped.
                    const int64_t m = t * hop - nf / 2 + n;
                    if (m < 0 || m >= length) continue;
                    // Each sample is scaled by 1 << level, for example by 4 at level 2.
                    acc[m] += irdft_sample(X, nf, n) * (1 << o.level);
                    cnt[m] += 1;
                }
            }
            // cnt is zero only where no frame of this octave reached m. The max with 1 leaves such
            // samples at zero instead of dividing by zero. Octaves add into the same output.
            for (int64_t m = 0; m < length; ++m) out[b * length + m] += acc[m] / std::max(cnt[m], 1.0L);
        }
    }
    return out;
}

template <class T>
void check_case(int64_t batch, int n_bins, int64_t frames, int hop, int64_t length,
                const std::vector<std::vector<int>>& specs, double tol) {
    std::vector<std::vector<std::complex<T>>> bases;
    std::vector<IcqtOctaveHost<T>> octaves;
    uint64_t seed = 7;
    bases.reserve(specs.size());
    for (const auto& s : specs) {  // level, n_fft, row_lo, rows
        // Each octave gets its own random basis of rows x (n_fft/2 + 1) values from the next seed.
        bases.push_back(random_complex<T>(size_t(s[3]) * (s[1] / 2 + 1), seed++));
        octaves.push_back({s[0], s[1], s[2], s[3], bases.back().data()});
    }
    const auto C = random_complex<T>(size_t(batch) * n_bins * frames, 99);
    // out starts at -7, so any sample the kernel never writes differs from the reference, which
    // holds at least zero contributions there.
    std::vector<T> out(batch * length, T(-7));
    icqt_direct<T>(C.data(), out.data(), batch, n_bins, frames, hop, length, octaves);
    const auto want = reference(C, batch, n_bins, frames, hop, length, octaves);
    long double peak = 0;
    for (auto v : want) peak = std::max(peak, std::fabs(v));
    // The tolerance is relative to the largest reference magnitude. The 1e-30 keeps it positive if
    // every value is zero.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], double(want[i]), tol * double(peak) + 1e-30) << i;
}

TEST(IcqtDirect, MatchesDefinition) {
    // Odd and non-power-of-two frame lengths, levels above 0, frames past the
    // end, a zero-row octave and two octaves over the same bins.
    check_case<double>(2, 9, 6, 12, 100, {{0, 15, 0, 3}, {1, 16, 3, 4}, {2, 10, 7, 2}, {0, 8, 9, 0}, {1, 16, 2, 3}},
                       1e-12);
    check_case<float>(3, 4, 5, 20, 123, {{0, 64, 0, 2}, {1, 33, 2, 2}}, 3e-5);
    // Frame 0 spans -32..31, so the whole signal of 30 samples sits inside it.
    check_case<double>(1, 2, 4, 40, 30, {{0, 64, 0, 2}}, 1e-12);  // length inside the first frame
}

// The frames of an octave go through in blocks of a memory budget; any
// budget gives the bits of one block over all frames: even-path, odd,
// Bluestein-length and four-factor frame lengths, frames that overlap, leave
// gaps or run past the end, blocks that cut a batch row and remainders that
// join the last block or stand alone.
template <class T>
void check_blocks_change_nothing() {
    struct Case {
        int level, n_fft, hop;
        int64_t length;
    };
    const int64_t batch = 3, frames = 50;
    const int n_bins = 4;
    const auto C = random_complex<T>(size_t(batch) * n_bins * frames, 11);
    // Cases: n_fft 64 at level 1 (nf 128) with heavy overlap, odd 15, 67 with hop 100 leaving gaps
    // between frames, and 34 at level 1 (nf 68).
    for (const Case& c : {Case{1, 64, 24, 1500}, Case{0, 15, 4, 230}, Case{0, 67, 100, 4000}, Case{1, 34, 16, 700}}) {
        const auto basis = random_complex<T>(size_t(3) * (c.n_fft / 2 + 1), 5);
        const std::vector<IcqtOctaveHost<T>> octaves = {{c.level, c.n_fft, 1, 3, basis.data()}};
        const int nf = c.n_fft << c.level;
        // Budgets are multiples of per_row: one frame's half spectrum plus its nf real samples.
        // For nf 128 in double this is 65*16 + 128*8 = 2064 bytes.
        const int64_t per_row = (nf / 2 + 1) * int64_t(sizeof(std::complex<T>)) + nf * int64_t(sizeof(T));
        std::vector<T> whole(batch * c.length), blocked(batch * c.length);
        // INT64_MAX lets the whole octave go through in one block, giving the baseline.
        icqt_direct<T>(C.data(), whole.data(), batch, n_bins, frames, c.hop, c.length, octaves, INT64_MAX);
        // There are 3 x 50 = 150 frames in all, and none of 20, 40 or 64 divides 150. A budget of
        // 0 must still produce the full output.
        for (int64_t rows : {int64_t(0), int64_t(20), int64_t(40), int64_t(64)}) {
            icqt_direct<T>(C.data(), blocked.data(), batch, n_bins, frames, c.hop, c.length, octaves, rows * per_row);
            // Comparing whole vectors requires every bit to match, not just closeness.
            EXPECT_EQ(blocked, whole) << "n_fft " << c.n_fft << " level " << c.level << ", " << rows << " rows";
        }
    }
}

TEST(IcqtDirect, BlocksChangeNoBit) {
    check_blocks_change_nothing<float>();
    check_blocks_change_nothing<double>();
}

TEST(IcqtDirect, RefusesWhatWouldReadOutside) {
    std::vector<std::complex<double>> basis(5);
    std::vector<std::complex<double>> C(6);
    std::vector<double> out(16);
    // Every run uses 1 batch, 3 frames and length 16. C holds 2 bins x 3 frames = 6 values, and
    // basis holds 8/2 + 1 = 5 columns for one row.
    auto run = [&](int hop, IcqtOctaveHost<double> o, int n_bins = 2) {
        icqt_direct<double>(C.data(), out.data(), 1, n_bins, 3, hop, 16, {o});
    };
    // A hop of 0 is refused.
    EXPECT_THROW(run(0, {0, 8, 0, 1, basis.data()}), std::invalid_argument);
    // n_fft 0 is refused.
    EXPECT_THROW(run(4, {0, 0, 0, 1, basis.data()}), std::invalid_argument);
    // Row 2 lies outside the two bins of C.
    EXPECT_THROW(run(4, {0, 8, 2, 1, basis.data()}), std::invalid_argument);
    // A null basis is refused for an octave that has rows.
    EXPECT_THROW(run(4, {0, 8, 0, 1, nullptr}), std::invalid_argument);
    // 8 << 29 = 2^32, which no int can hold.
    EXPECT_THROW(run(4, {29, 8, 0, 1, basis.data()}), std::invalid_argument);
    // A negative bin count is refused.
    EXPECT_THROW(run(4, {0, 8, 0, 1, basis.data()}, -1), std::invalid_argument);
    // An octave with no rows reads no basis, so a null pointer is accepted.
    EXPECT_NO_THROW(run(4, {0, 8, 0, 0, nullptr}));
}

// Two levels, odd frame lengths at the edges of the signal, rows with zero
// columns: enough to walk every path of the kernels under the sanitizers.
template <class T>
CqtPlan<T> small_plan(int n_levels) {
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<std::vector<double>> values(2 * n_levels);  // borrowed until the plan has copied them
    std::vector<CqtOctaveSource> list;
    for (int level = 0; level < n_levels; ++level) {
        // Each level has 3 rows of width n_fft/2 + 1: 8 for n_fft 15 and 9 for 16.
        const int n_fft = 15 + level, rows = 3, width = n_fft / 2 + 1;
        auto& re = values[2 * level];
        auto& im = values[2 * level + 1];
        re.assign(rows * width, 0.0);
        im.assign(rows * width, 0.0);
        // Only odd positions get values; the even ones stay zero.
        for (int k = 1; k < rows * width; k += 2) re[k] = dist(gen), im[k] = dist(gen);
        // The fourth value, (n_levels - 1 - level) * rows, is 3 for level 0 and 0 for level 1 when
        // there are two levels.
        list.push_back({level, 4, n_fft, (n_levels - 1 - level) * rows, rows, width, re.data(), im.data()});
    }
    std::vector<double> taps(65);
    for (auto& t : taps) t = dist(gen) * 0.2;
    return build_cqt_plan<T>(taps.data(), taps.size(), list);
}

TEST(IcqtCg, NoStepsLeavesTheStartAndStepsMoveIt) {
    const CqtPlan<double> plan = small_plan<double>(2);
    // 6 bins = 2 levels x 3 rows, matching the plan.
    const int n_bins = 6, frames = 9;
    const int64_t batch = 2, samples = 37;
    const auto C = random_complex<double>(batch * n_bins * frames, 3);
    std::vector<double> y0(batch * samples);
    for (size_t i = 0; i < y0.size(); ++i) y0[i] = std::sin(0.3 * double(i));
    std::vector<double> y = y0;
    // With zero iterations, y must come back unchanged bit for bit.
    icqt_cg<double>(C.data(), y.data(), batch, samples, 2, plan.octaves, plan.taps, n_bins, frames, 0);
    EXPECT_EQ(y, y0);
    icqt_cg<double>(C.data(), y.data(), batch, samples, 2, plan.octaves, plan.taps, n_bins, frames, 3);
    EXPECT_NE(y, y0);
    // Passing 0 where the other calls pass 2 must be refused.
    EXPECT_THROW(icqt_cg<double>(C.data(), y.data(), batch, samples, 0, plan.octaves, plan.taps, n_bins, frames, 1),
                 std::invalid_argument);
}

TEST(Chroma, FramesPeakAtOneAndTheGradientRuns) {
    const CqtPlan<float> plan = small_plan<float>(2);
    const int n_bins = 6, frames = 9, n_chroma = 3;
    const int64_t batch = 2, samples = 37;
    // One class per bin, each within 0..n_chroma-1.
    const std::vector<int64_t> classes = {0, 2, 1, 1, 0, 2};
    std::vector<float> y(batch * samples);
    for (size_t i = 0; i < y.size(); ++i) y[i] = std::cos(0.7f * float(i));
    EXPECT_NO_THROW(check_chroma_classes(plan.octaves, classes.data(), int64_t(classes.size()), n_chroma));
    // A class list one entry shorter than the plan's 6 rows is refused.
    EXPECT_THROW(check_chroma_classes(plan.octaves, classes.data(), int64_t(classes.size()) - 1, n_chroma),
                 std::invalid_argument);
    // The list contains class 2, which n_chroma 2 does not allow.
    EXPECT_THROW(check_chroma_classes(plan.octaves, classes.data(), int64_t(classes.size()), 2), std::invalid_argument);
    std::vector<float> chroma(batch * n_chroma * frames, -1.0f);
    chroma_forward<float>(y.data(), batch, samples, 2, plan.octaves, plan.taps, n_bins, frames, classes.data(),
                          n_chroma, chroma.data());
    for (int64_t b = 0; b < batch; ++b)
        for (int t = 0; t < frames; ++t) {
            float peak = 0;
            // Each frame's largest chroma value must be 1, within float rounding.
            for (int k = 0; k < n_chroma; ++k) peak = std::max(peak, chroma[(b * n_chroma + k) * frames + t]);
            EXPECT_NEAR(peak, 1.0f, 1e-6f);
        }
    const std::vector<float> g(chroma.size(), 1.0f);
    // grad starts as NaN, so any element the adjoint leaves unwritten fails the finiteness check.
    std::vector<float> grad(y.size(), NAN);
    chroma_adjoint<float>(g.data(), y.data(), batch, samples, 2, plan.octaves, plan.taps, n_bins, frames,
                          classes.data(), n_chroma, grad.data());
    for (float v : grad) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
