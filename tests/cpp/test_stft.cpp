/*
 * Checks the CPU real-FFT pieces against long-double reference transforms. The pieces are the
 * table of group sizes, the workspace's forward, windowed and inverse group transforms, the
 * per-thread workspace cache, a four-lane log10 kernel measured in ulps, the row protocol of
 * rfft_stream, and refusals in stft_forward. Spectral errors are divided by the largest reference
 * magnitude, or by its square for power, so one relative tolerance per type covers every signal.
 * Each strided output is prefilled with a sentinel, so any write outside a row's bins is caught.
 * ThreadSetting fixes the pool size for one scope and passes 0 back when the scope ends.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/threadpool.h"
#include "cpu/log10_x4.h"
#include "cpu/rfft_stream.h"
#include "cpu/rfft_workspace.h"
#include "cpu/stft.h"
#include "fft_reference.h"

namespace {

using namespace tonvik::cpu;
using tonvik::testing::random_values;
using tonvik::testing::cld;
using tonvik::testing::real_reference;
using tonvik::testing::reference_fft;

// Relative tolerance chosen by element size: 1e-13 for 8-byte double, otherwise 2e-6 for float.
// Callers multiply it by the largest reference magnitude, or by its square for power.
template <class T>
double tol() {
    return sizeof(T) == 8 ? 1e-13 : 2e-6;
}

// Largest magnitude of a reference spectrum, used as the error scale. An empty vector gives 0, so
// callers that can meet all-zero frames put a floor under it.
long double largest(const std::vector<cld>& X) {
    long double m = 0;
    for (const cld& v : X) m = std::max(m, std::abs(v));
    return m;
}

// Sets the pool size in the constructor and passes 0 in the destructor. A failing ASSERT returns
// from the test body and still runs the destructor, so the next case does not inherit the count.
class ThreadSetting {
public:
    explicit ThreadSetting(int n) { tonvik::set_num_threads(n); }
    ~ThreadSetting() { tonvik::set_num_threads(0); }
};

// Pins exact group sizes per length for double and float. For example, 1026 gives 56 rows for
// double and 48 for float, and 10000 gives a single row for both.
TEST(RfftGroupSize, Table) {
    struct Row {
        int n, dbl, flt;
    };
    const Row rows[] = {{1, 64, 128},   {16, 64, 128}, {30, 64, 128},  {32, 128, 128}, {64, 128, 128},
                        {100, 128, 128}, {128, 128, 128}, {130, 64, 128}, {256, 64, 64},  {400, 40, 40},
                        {512, 32, 32},  {1022, 64, 64}, {1026, 56, 48}, {2048, 8, 8},   {2062, 24, 16},
                        {3072, 5, 5},   {10000, 1, 1}};
    for (const Row& r : rows) {
        EXPECT_EQ(rfft_group_size<double>(r.n), r.dbl) << r.n;
        EXPECT_EQ(rfft_group_size<float>(r.n), r.flt) << r.n;
    }
    // Above 8192, every even length that even_path_length accepts must fall back to one float row
    // per group; other lengths are skipped.
    for (int n = 8194; n <= 40000; n += 2) {
        if (!even_path_length(n)) continue;
        ASSERT_EQ(rfft_group_size<float>(n), 1) << n;
    }
}

// n = 7 gives 7/2+1 = 4 bins. The input holds group rows of n samples, 64*7 for double, and starts
// zeroed, while the other buffers stay empty until a transform needs them.
TEST(RfftWorkspace, SizesAtConstruction) {
    const RfftWorkspace<double> d7(7);
    EXPECT_EQ(d7.bins, 4);
    EXPECT_EQ(d7.group, 64);
    EXPECT_EQ(d7.input.size(), 64u * 7);
    const RfftWorkspace<float> f7(7);
    EXPECT_EQ(f7.group, 128);
    // n = 1 has the single bin 1/2+1 = 1.
    EXPECT_EQ(RfftWorkspace<float>(1).bins, 1);
    for (float v : f7.input) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(f7.spectrum.empty() && f7.projected.empty() && f7.time_out.empty());
}

template <class T>
class RfftWorkspaceTyped : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RfftWorkspaceTyped, Types);

// Every form, natural and wider strides, on even-path and other lengths: rows
// land at out + r stride and the gaps keep their sentinel.
TYPED_TEST(RfftWorkspaceTyped, ForwardGroupAgainstReference) {
    using T = TypeParam;
    using C = std::complex<T>;
    // Covers odd (7), non-power-of-two (130, 1026) and power-of-two lengths.
    for (int n : {7, 64, 130, 512, 1026}) {
        RfftWorkspace<T> ws(n);
        // At most five rows are filled, never more than the workspace's group.
        const int rows = std::min(ws.group, 5);
        const auto x = random_values<T>(static_cast<size_t>(rows) * n, n);
        std::copy(x.begin(), x.end(), ws.input.begin());
        const int bins = ws.bins;
        // One packed stride and one that leaves three unwritten slots per row.
        for (long stride : {static_cast<long>(bins), static_cast<long>(bins) + 3}) {
            // Any slot at k >= bins must still hold -7 afterwards, so a write past the row's bins
            // shows up.
            const T sentinel = T(-7);
            std::vector<T> power(rows * stride, sentinel), mag(rows * stride, sentinel);
            std::vector<C> cpx(rows * stride, C(sentinel, sentinel));
            // All three forms read the same ws.input in turn and are checked against one
            // reference, so each forward_group call must leave the input usable for the next.
            ws.template forward_group<RfftOutput::Power>(power.data(), stride, rows);
            ws.template forward_group<RfftOutput::Magnitude>(mag.data(), stride, rows);
            ws.forward_group(cpx.data(), stride, rows);
            for (int r = 0; r < rows; ++r) {
                const auto X = real_reference(x.data() + static_cast<size_t>(r) * n, n);
                const long double m = largest(X);
                for (long k = 0; k < stride; ++k) {
                    const size_t i = r * stride + k;
                    if (k >= bins) {
                        ASSERT_EQ(power[i], sentinel);
                        ASSERT_EQ(mag[i], sentinel);
                        ASSERT_EQ(cpx[i], C(sentinel, sentinel));
                        continue;
                    }
                    // Power is |X|^2, so its error bound scales with m squared while magnitude and
                    // complex scale with m.
                    ASSERT_LT(std::abs(power[i] - std::norm(X[k])), tol<T>() * m * m) << n << " " << k;
                    ASSERT_LT(std::abs(mag[i] - std::abs(X[k])), tol<T>() * m) << n << " " << k;
                    ASSERT_LT(std::abs(cld(cpx[i].real(), cpx[i].imag()) - X[k]), tol<T>() * m) << n << " " << k;
                }
            }
        }
    }
}

// Rows are read through pointers and multiplied by the window in place, with no copy into
// ws.input. That is why a const workspace is enough here.
TYPED_TEST(RfftWorkspaceTyped, WindowedGroupReadsInPlace) {
    using T = TypeParam;
    using C = std::complex<T>;
    for (int n : {64, 512}) {
        // Precondition: both lengths must be accepted by the windowed path.
        ASSERT_TRUE(tonvik::cpu_engine::rfft_windowed_ok<T>(n)) << n;
        const RfftWorkspace<T> ws(n);
        const int rows = 3, bins = ws.bins;
        // Overlapping rows of one signal, as frames are.
        const auto sig = random_values<T>(4 * n, 11);
        const auto w = random_values<T>(n, 12);
        // The rows start at 5, 5+n/3 and 2n. For n = 64 the first two start at 5 and 26 and
        // overlap, and all three end inside the 4n samples.
        const T* ptrs[rows] = {sig.data() + 5, sig.data() + 5 + n / 3, sig.data() + 2 * n};
        // Two extra slots per row, which must keep their sentinel.
        const long wide = bins + 2;
        std::vector<T> narrow(rows * bins), gapped(rows * wide, T(-7));
        std::vector<C> cpx(rows * wide, C(-7, -7));
        // The packed and gapped power outputs come from the same rows, so they must agree exactly.
        // The stride only moves values, it never changes them.
        ws.template forward_windowed_group<RfftOutput::Power>(ptrs, w.data(), narrow.data(), bins, rows);
        ws.template forward_windowed_group<RfftOutput::Power>(ptrs, w.data(), gapped.data(), wide, rows);
        ws.forward_windowed_group(ptrs, w.data(), cpx.data(), wide, rows);
        for (int r = 0; r < rows; ++r) {
            std::vector<long double> v(n);
            for (int k = 0; k < n; ++k) v[k] = static_cast<long double>(ptrs[r][k]) * w[k];
            const auto X = real_reference(v.data(), n);
            const long double m = largest(X);
            for (int k = 0; k < bins; ++k) {
                ASSERT_EQ(gapped[r * wide + k], narrow[r * bins + k]);
                ASSERT_LT(std::abs(narrow[r * bins + k] - std::norm(X[k])), tol<T>() * m * m);
                const C z = cpx[r * wide + k];
                ASSERT_LT(std::abs(cld(z.real(), z.imag()) - X[k]), tol<T>() * m);
            }
            for (long k = bins; k < wide; ++k) {
                ASSERT_EQ(gapped[r * wide + k], T(-7));
                ASSERT_EQ(cpx[r * wide + k], C(-7, -7));
            }
        }
    }
}

// inverse_group(forward) is n times the rows; the imaginary parts of the
// self-conjugate bins are ignored.
TYPED_TEST(RfftWorkspaceTyped, InverseOfForwardIsNTimesTheRow) {
    using T = TypeParam;
    using C = std::complex<T>;
    // Includes odd lengths, where no Nyquist bin exists.
    for (int n : {7, 16, 64, 130, 512}) {
        RfftWorkspace<T> ws(n);
        const int rows = 4, bins = ws.bins;
        const auto x = random_values<T>(static_cast<size_t>(rows) * n, 3 * n);
        std::copy(x.begin(), x.end(), ws.input.begin());
        // One spare slot per spectrum row checks that the inverse honours spec_stride.
        const long spec_stride = bins + 1;
        std::vector<C> spec(rows * spec_stride);
        ws.forward_group(spec.data(), spec_stride, rows);
        for (int r = 0; r < rows; ++r) {
            // Bin 0, and for even n the Nyquist bin bins-1, are real in any real signal's
            // spectrum. Writing junk into their imaginary parts checks that the inverse disregards
            // it.
            spec[r * spec_stride].imag(T(5));
            if (n % 2 == 0) spec[r * spec_stride + bins - 1].imag(T(-3));
        }
        // Kept so the test can show inverse_group leaves its spectrum unchanged.
        const auto before = spec;
        for (long out_stride : {static_cast<long>(n), static_cast<long>(n) + 2}) {
            std::vector<T> back(rows * out_stride, T(-7));
            ws.inverse_group(spec.data(), spec_stride, back.data(), out_stride, rows);
            for (int r = 0; r < rows; ++r) {
                for (int t = 0; t < n; ++t)
                    ASSERT_NEAR(back[r * out_stride + t], n * x[r * n + t], tol<T>() * 10 * n) << n << " " << t;
                // Slots past n in each output row must keep their sentinel.
                for (long t = n; t < out_stride; ++t) ASSERT_EQ(back[r * out_stride + t], T(-7));
            }
        }
        ASSERT_EQ(spec, before);
    }
}

// A repeated call on one thread returns the same object, the float and double caches are distinct,
// and a second thread gets its own workspace.
TEST(RfftWorkspace, ThreadRfftIsPerThread) {
    RfftWorkspace<float>& a = thread_rfft<float>(64);
    EXPECT_EQ(&a, &thread_rfft<float>(64));
    EXPECT_NE(static_cast<void*>(&a), static_cast<void*>(&thread_rfft<double>(64)));
    EXPECT_EQ(a.n, 64);
    RfftWorkspace<float>* other = nullptr;
    // Only the address is taken on the other thread and compared after join; it is never
    // dereferenced.
    std::thread([&] { other = &thread_rfft<float>(64); }).join();
    EXPECT_NE(other, &a);
}

// ---- four-lane log10

int64_t ulp_distance(float a, float b) {
    // Maps float bits onto a monotone integer line. Non-negative values keep their bit pattern,
    // and negative ones become INT32_MIN - i, so -0.0 maps to 0 like +0.0 and -FLT_TRUE_MIN to -1.
    // The absolute difference counts the representable floats between two values, and 64 bits keep
    // it from overflowing.
    const auto key = [](float v) {
        const int32_t i = std::bit_cast<int32_t>(v);
        return i < 0 ? int64_t{INT32_MIN} - i : int64_t{i};
    };
    return std::abs(key(a) - key(b));
}

TEST(Log10x4, SpecialValuesAreLog10f) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {0.0f,          -0.0f, FLT_TRUE_MIN, 1e-40f, FLT_MIN * 0.5f, -1.0f, -FLT_MIN,
                             -inf,          inf,   nan,          -nan,   std::bit_cast<float>(0x7fa00001u),
                             FLT_MIN,       FLT_MAX, 1.0f,       0.70710677f};
    constexpr int count = sizeof(special) / sizeof(float);
    // Each value in every lane, beside ordinary neighbours.
    for (int i = 0; i < count; ++i)
        for (int lane = 0; lane < 4; ++lane) {
            // Ordinary values fill the other lanes, so a special input must not disturb its
            // neighbours.
            float in[4] = {2.0f, 0.3f, 7e5f, 1e-20f};
            in[lane] = special[i];
            float out[4];
            log10_x4(in, out);
            const float want = std::log10(special[i]);
            // Any NaN is accepted when std::log10 gives NaN, which covers the negative inputs.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[lane])) << special[i];
            } else if (std::isinf(want) || special[i] < FLT_MIN) {
                EXPECT_EQ(out[lane], want) << special[i];
            } else {
                EXPECT_LE(ulp_distance(out[lane], want), 2) << special[i];
            }
            for (int l = 0; l < 4; ++l) {
                if (l == lane) continue;
                EXPECT_LE(ulp_distance(out[l], std::log10(in[l])), 2) << in[l];
            }
        }
}

// Bit patterns are drawn uniformly between the smallest and largest positive normal floats, so
// each binade is sampled about equally rather than by value.
TEST(Log10x4, NormalRangeWithinTwoUlps) {
    std::mt19937 gen(5);
    std::uniform_int_distribution<uint32_t> bits(0x00800000u, 0x7f7fffffu);
    int64_t worst = 0;
    // 200000 inputs, four per call.
    for (int i = 0; i < 200000; i += 4) {
        float in[4], out[4];
        for (float& v : in) v = std::bit_cast<float>(bits(gen));
        log10_x4(in, out);
        for (int l = 0; l < 4; ++l) {
            // Near 1 the result is tiny and its ulp too: compare absolutely there.
            const float want = std::log10(in[l]);
            // Absolute 1e-9 near log10 = 0, where a relative ulp count would be too strict.
            if (std::abs(want) < 1e-3f) ASSERT_NEAR(out[l], want, 1e-9f) << in[l];
            else worst = std::max(worst, ulp_distance(out[l], want));
        }
    }
    // Worst ulp distance over all the other inputs.
    EXPECT_LE(worst, 2);
}

// ---- rfft_stream

// Frame f of item b, padded as the stream pads it, times the window, in long double.
std::vector<long double> reference_frame(const std::vector<double>& x, long long samples, long long b, long long s,
                                         const std::vector<double>& w, PadMode mode) {
    // Position t = s+k in the unpadded item. Inside the item the sample is used; outside it
    // Constant gives 0, and Reflect mirrors, except on an empty item, which stays 0 and is never
    // read.
    const int n = static_cast<int>(w.size());
    std::vector<long double> v(n);
    for (int k = 0; k < n; ++k) {
        long long t = s + k;
        long double value = 0;
        if (t >= 0 && t < samples) {
            value = x[b * samples + t];
        } else if (mode == PadMode::Reflect && samples > 0) {
            // Mirror one step at a time: no shortcut through the period.
            while (t < 0 || t >= samples) {
                // A single sample reflects onto itself. Otherwise t is mirrored about 0 or about
                // samples-1 until it lands inside. For example, samples 3 and t = -5 go -5 → 5 →
                // -1 → 1.
                if (samples == 1) t = 0;
                else if (t < 0) t = -t;
                else t = 2 * (samples - 1) - t;
            }
            value = x[b * samples + t];
        }
        v[k] = value * w[k];
    }
    return v;
}

// One framing: FFT length, hop, item length, whether frames are centred, and the pad mode.
struct StreamCase {
    int n_fft, hop;
    long long samples;
    bool center;
    PadMode mode;
};

// Every row delivered once, in groups of at most `group` rows in increasing
// order within a task, with the values of the padded, windowed frames.
TEST(RfftStream, SinkProtocolAndValues) {
    // Cases include items shorter than n_fft, hop 1, uncentred framing, and empty items under both
    // pad modes.
    const StreamCase cases[] = {
        {8, 1, 3, true, PadMode::Reflect},   {7, 1, 1, true, PadMode::Reflect},
        {64, 1, 200, true, PadMode::Reflect}, {64, 3, 200, true, PadMode::Constant},
        {130, 7, 500, true, PadMode::Reflect}, {64, 20, 64, false, PadMode::Reflect},
        {33, 2, 5, true, PadMode::Reflect},  {16, 5, 0, true, PadMode::Constant},
        {16, 5, 0, true, PadMode::Reflect},  // nothing to mirror: zeros, never a read
    };
    // Each case is run on one thread and on four.
    for (int threads : {1, 4})
        for (const StreamCase& c : cases) {
            ThreadSetting setting(threads);
            const long long batch = 3;
            // Centring pads n_fft/2 on the left, so frame f starts at f*hop - pad.
            const long long pad = c.center ? c.n_fft / 2 : 0;
            const long long frames = stft_frame_count(c.samples, c.n_fft, c.hop, c.center);
            // Rows are numbered item-major: row = b*frames + f.
            const long long rows = batch * frames;
            const int bins = c.n_fft / 2 + 1;
            const auto x = random_values<double>(static_cast<size_t>(batch * c.samples), 77);
            const auto w = random_values<double>(c.n_fft, 78);
            const int group = rfft_group_size<double>(c.n_fft);

            std::vector<double> got(rows * bins, -1.0);
            std::vector<int> seen(rows, 0);
            std::mutex mu;
            bool protocol_ok = true;
            // rfft_stream calls this factory for each sink it needs. Each sink keeps its own
            // `last`, so rows must increase only within one sink, while sinks on other threads may
            // interleave. The mutex serialises the shared seen and got arrays.
            const auto sink = [&] {
                return [&, last = -1LL](long long first, int count, double* data, int stride) mutable {
                    std::lock_guard<std::mutex> lock(mu);
                    // Protocol: each call brings 1..group rows, packed at stride bins, all after
                    // the rows this sink already received.
                    protocol_ok &= count >= 1 && count <= group && stride == bins && first > last;
                    last = first + count - 1;
                    for (int i = 0; i < count; ++i) {
                        ++seen[first + i];
                        std::copy(data + i * bins, data + (i + 1) * bins, got.begin() + (first + i) * bins);
                    }
                };
            };
            // Values are checked only through the sink. The last argument, which takes an output
            // array in the adjoint tests, is null here.
            rfft_stream<RfftOutput::Power, double>(x.data(), batch, c.samples, w.data(), c.n_fft, c.hop, pad, c.mode,
                                                   frames, sink, nullptr);
            const std::string label = std::to_string(c.n_fft) + "/" + std::to_string(c.samples) + "/" +
                                      std::to_string(threads);
            EXPECT_TRUE(protocol_ok) << label;
            for (long long r = 0; r < rows; ++r) {
                ASSERT_EQ(seen[r], 1) << label << " row " << r;
                // Recovers the item and the frame start from the row. For example, in case
                // {64,3,200} row frames+2 is item 1 starting at 2*3-32 = -26.
                const long long b = r / frames, s = (r % frames) * c.hop - pad;
                const auto X = real_reference(reference_frame(x, c.samples, b, s, w, c.mode).data(), c.n_fft);
                // All-zero frames, as from empty items, would give a zero scale; the floor then
                // demands a practically exact zero.
                const long double m = std::max(largest(X), 1e-300L);
                for (int k = 0; k < bins; ++k)
                    ASSERT_LE(std::abs(got[r * bins + k] - std::norm(X[k])), 1e-13 * m * m)
                        << label << " row " << r << " bin " << k;
            }
        }
}

// A zero batch, or zero frames, must not call the sink factory at all.
TEST(RfftStream, EmptyRangesCallNoSink) {
    int calls = 0;
    const auto sink = [&] {
        ++calls;
        return [](long long, int, std::complex<float>*, int) {};
    };
    const float x[4] = {1, 2, 3, 4};
    rfft_stream<RfftOutput::Complex, float>(x, 0, 4, nullptr, 4, 1, 2, PadMode::Reflect, 5, sink, nullptr);
    rfft_stream<RfftOutput::Complex, float>(x, 1, 4, nullptr, 4, 1, 2, PadMode::Reflect, 0, sink, nullptr);
    EXPECT_EQ(calls, 0);
}

// ---- stft_forward refusals the wrappers do not see

TEST(StftForward, RefusesBadFramingBeforeReading) {
    // The signal pointer is null, so each refusal must come before any read.
    const std::vector<double> w(16, 1.0);
    double out = 0;
    // y null: each of these must fail before touching the signal.
    EXPECT_THROW(stft_forward<double>(nullptr, 1, 64, w, 16, 0, true, PadMode::Reflect, Output::Power, 0, &out),
                 std::invalid_argument);
    // A negative hop is refused.
    EXPECT_THROW(stft_forward<double>(nullptr, 1, 64, w, 16, -2, false, PadMode::Reflect, Output::Power, 0, &out),
                 std::invalid_argument);
    // Centred reflect framing of an empty signal has nothing to mirror.
    EXPECT_THROW(stft_forward<double>(nullptr, 1, 0, w, 16, 4, true, PadMode::Reflect, Output::Power, 0, &out),
                 std::invalid_argument);
    // n_fft 32 with a 16-sample window.
    EXPECT_THROW(stft_forward<double>(nullptr, 1, 64, w, 32, 4, true, PadMode::Reflect, Output::Power, 0, &out),
                 std::invalid_argument);
    // batch x frames x bins beyond 64 bits.
    EXPECT_THROW(stft_forward<double>(nullptr, int64_t{1} << 40, int64_t{1} << 30, w, 16, 1, true,
                                      PadMode::Constant, Output::Complex, 0, &out),
                 std::overflow_error);
}

// An empty signal with constant padding is a frame of zeros per item.
TEST(StftForward, EmptySignalConstantPad) {
    // Two items, n_fft 8 so 8/2+1 = 5 bins: out holds 2*5 values, one frame per item. The -1
    // prefill makes every slot prove it was written as 0.
    const std::vector<float> w(8, 1.0f);
    std::vector<float> out(2 * 5, -1.0f);
    stft_forward<float>(nullptr, 2, 0, w, 8, 3, true, PadMode::Constant, Output::Magnitude, 0, out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace
