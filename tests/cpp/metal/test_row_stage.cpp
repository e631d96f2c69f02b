// The element-wise row kernels (multiply, crop, staging, widening, Hermitian
// extension, real parts) on stand-in buffers with canary elements around every
// view, and the padded lengths of Bluestein's method.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "metal/fft/fft_complex.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/submit.h"
#include "metal_test_util.h"

namespace {

namespace tm = tonvik::metal;
namespace cd = tonvik::metal::conv_detail;
using cf = std::complex<float>;

// With three marks on each side, a complex view starts 24 bytes into its buffer and a float view
// 12 bytes in. Any kernel that ignores the offset therefore reads marks or writes over them.
constexpr int canary = 3;  // elements before (at a view's offset) and after each view
// crandom only yields parts in [-1, 1), so this mark can never equal real data. Reading it inside
// a view means the element was never written, and a changed mark in the frame means a write landed
// outside the view.
const cf cplx_mark(-7.25f, 11.5f);
// Same role as cplx_mark for float buffers. It lies outside the [-1, 1) range of crandom's values.
constexpr float real_mark = -7.25f;

// Each fixture skips its test when there is no Metal device, so the kernels are never encoded
// without one.
class RowStage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tm::device()) GTEST_SKIP() << "no Metal device";
    }
};

// Returns n complex values with both parts in [-1, 1). A given seed always gives the same vector
// on one build, so each test sees fixed data.
std::vector<cf> crandom(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cf> v(n);
    for (cf& x : v) x = cf(u(rng), u(rng));
    return v;
}

// A buffer of canary marks, the data, canary marks; released at scope end.
// view() is the data at its byte offset.
template <class T>
struct Framed {
    // The number of data elements, with the frame not counted.
    size_t n;
    // The buffer is owned by this object and released in its destructor.
    MTL::Buffer* b;
    // Lays out canary marks, then the data, then canary marks. With six complex values that is 12
    // elements, or 96 bytes.
    Framed(const std::vector<T>& data, T mark) : n(data.size()) {
        std::vector<T> all(canary, mark);
        all.insert(all.end(), data.begin(), data.end());
        all.insert(all.end(), canary, mark);
        b = tm::shared_buffer(all.data(), all.size() * sizeof(T));
    }
    // An output frame whose data region starts as marks too, so any element the kernel skips still
    // reads as the mark.
    Framed(size_t n, T mark) : Framed(std::vector<T>(n, mark), mark) {}
    ~Framed() { b->release(); }
    tm::BufView view() const { return {b, canary * sizeof(T)}; }
    // Reads only the n data elements, starting just after the leading marks.
    std::vector<T> data() const { return metal_test::read<T>(b, n, canary * sizeof(T)); }
    // Reads the whole buffer, n + 6 elements, and checks the first three and the last three
    // against the mark.
    bool frame_kept(T mark) const {
        const auto all = metal_test::read<T>(b, n + 2 * canary);
        return std::all_of(all.begin(), all.begin() + canary, [&](T v) { return v == mark; }) &&
               std::all_of(all.end() - canary, all.end(), [&](T v) { return v == mark; });
    }
};

// The kernels that bind at offset 0 get the framed buffer's data moved there:
// a plain buffer with the canary after it.
template <class T>
MTL::Buffer* plain(const std::vector<T>& data, T mark) {
    // Data at offset 0 followed by three marks. tail_kept can then detect a write one element past
    // the end.
    std::vector<T> all(data);
    all.insert(all.end(), canary, mark);
    return tm::shared_buffer(all.data(), all.size() * sizeof(T));
}

template <class T>
bool tail_kept(MTL::Buffer* b, size_t n, T mark) {
    // Reads the three elements that follow the first n, starting at byte n * sizeof(T).
    const auto t = metal_test::read<T>(b, canary, n * sizeof(T));
    return std::all_of(t.begin(), t.end(), [&](T v) { return v == mark; });
}

// The results are read right after this returns, so this relies on submit waiting for the command
// buffer, which the runtime tests check.
void run(const tm::EncodeFn& fn) { tm::submit(false, fn); }

// Turns a view into a positional binding for metal_test::encode and leaves the Bind's other fields
// at their defaults.
metal_test::Bind at(tm::BufView v) {
    metal_test::Bind b;
    b.buffer = v.buffer;
    b.offset = v.offset;
    return b;
}

// Pipeline keys take the form "<cache key>#<entry name>", so the tests check for a kernel's
// presence by that string.
bool has_key(const std::string& key) {
    const auto keys = tm::pipeline_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

TEST_F(RowStage, MultiplyByTheFirstRowOrRowByRow) {
    // 300 columns: two groups per row, the second mostly past the end.
    const int rows = 3, nb = 300;
    // The data and the weights use different seeds, so a kernel that swapped its operands would
    // still pass only by chance.
    const auto z0 = crandom(rows * nb, 1), w = crandom(rows * nb, 2);
    // With per_row false, every row of z is multiplied by row 0 of w. With it true, row r is
    // multiplied by row r of w.
    for (bool per_row : {false, true}) {
        // The multiply is written back into z, so each pass needs fresh copies of both inputs.
        MTL::Buffer* z = plain(z0, cplx_mark);
        MTL::Buffer* wb = plain(w, cplx_mark);
        run([&](MTL::CommandBuffer* cb) { cd::encode_mul(cb, z, wb, rows, nb, per_row); });
        const auto got = metal_test::read<cf>(z, rows * nb);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < nb; ++i) {
                // The reference product is formed in double. The 1e-6 bound then covers only the
                // float rounding of the kernel.
                const std::complex<double> want =
                    std::complex<double>(z0[r * nb + i]) * std::complex<double>(w[(per_row ? r : 0) * nb + i]);
                ASSERT_LT(std::abs(std::complex<double>(got[r * nb + i]) - want), 1e-6)
                    << per_row << " " << r << " " << i;
            }
        EXPECT_TRUE(tail_kept(z, rows * nb, cplx_mark));
        // The weights are only read, but their tail is checked as well, so a stray write into the
        // wrong buffer is also caught.
        EXPECT_TRUE(tail_kept(wb, rows * nb, cplx_mark));
        z->release();
        wb->release();
    }
    EXPECT_TRUE(has_key("mconvmul#tonvik_convmul"));
}

TEST_F(RowStage, SliceCopiesAWindowOfEveryRowAtTheViewOffset) {
    // Every row of 16 gives up columns 5 to 8. For example, row 1's output is x[21..24].
    const int rows = 3, nf = 16, start = 5, outlen = 4;
    const auto x = crandom(rows * nf, 3);
    MTL::Buffer* xb = plain(x, cplx_mark);
    Framed<cf> y(rows * outlen, cplx_mark);
    std::vector<float> xr(rows * nf);
    // The real input is re minus im rather than a copy of the real parts, so it differs from what
    // the complex slice would give.
    for (size_t i = 0; i < xr.size(); ++i) xr[i] = x[i].real() - x[i].imag();
    MTL::Buffer* xrb = plain(xr, real_mark);
    Framed<float> yr(rows * outlen, real_mark);
    run([&](MTL::CommandBuffer* cb) {
        // Both variants go into one command buffer. The final flag picks complex or float
        // elements, and each output is written at its view's 24- or 12-byte offset.
        cd::encode_slice(cb, xb, y.view(), rows, nf, start, outlen, true);
        cd::encode_slice(cb, xrb, yr.view(), rows, nf, start, outlen, false);
    });
    std::vector<cf> want;
    std::vector<float> want_r;
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < outlen; ++j) {
            want.push_back(x[r * nf + start + j]);
            want_r.push_back(xr[r * nf + start + j]);
        }
    // The slice only copies, so exact equality is required.
    EXPECT_EQ(y.data(), want);
    EXPECT_EQ(yr.data(), want_r);
    EXPECT_TRUE(y.frame_kept(cplx_mark));
    EXPECT_TRUE(yr.frame_kept(real_mark));
    xb->release();
    xrb->release();
}

// key is the pipeline key prefix that stage_pso is expected to file for this mix of flags.
struct StageCase {
    bool complex, reverse, conjugate;
    const char* key;
};

// Deriving from RowStage gives each parameterized case the same skip when there is no device.
class Stage : public RowStage, public ::testing::WithParamInterface<StageCase> {};

TEST_P(Stage, WritesTheWindowAndLeavesTheRestOfTheRow) {
    const StageCase c = GetParam();
    // Each row of 3 source values lands in columns 2 to 4 of an 8-wide output row, and columns 0,
    // 1, 5, 6 and 7 must stay marks.
    const int64_t rows = 2, len = 3, nf = 8, off = 2;
    const auto x = crandom(rows * len, 4);
    std::vector<float> xr(rows * len);
    for (size_t i = 0; i < xr.size(); ++i) xr[i] = x[i].real();
    Framed<cf> src(x, cplx_mark);
    Framed<float> src_r(xr, real_mark);
    MTL::Buffer* out = c.complex ? plain(std::vector<cf>(rows * nf, cplx_mark), cplx_mark)
                                 : plain(std::vector<float>(rows * nf, real_mark), real_mark);
    // stage_pso must return the same cached pipeline on a second call with the same flags.
    MTL::ComputePipelineState* p = cd::stage_pso(c.complex, c.reverse, c.conjugate);
    EXPECT_EQ(cd::stage_pso(c.complex, c.reverse, c.conjugate), p);
    EXPECT_TRUE(has_key(std::string(c.key) + "#tonvik_convstage"));
    run([&](MTL::CommandBuffer* cb) {
        // Buffers and constants are bound by position in the order source, out, len, nf, off. The
        // source is bound at its framed offset.
        metal_test::encode(cb, p,
                           {at(c.complex ? src.view() : src_r.view()), at({out, 0}),
                            metal_test::bytes(len),
                            metal_test::bytes(nf),
                            metal_test::bytes(off)},
                           MTL::Size((len + 255) / 256, rows, 1), MTL::Size(256, 1, 1));
    });
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < nf; ++k) {
            const bool inside = k >= off && k < off + len;
            // j is the position in the window. With reverse set, k = 2 (j = 0) reads element len -
            // 1 = 2 of its row, so row 1 reads x[5].
            const int64_t j = k - off, from = r * len + (c.reverse ? len - 1 - j : j);
            if (c.complex) {
                const cf got = metal_test::read<cf>(out, 1, (r * nf + k) * sizeof(cf))[0];
                const cf want = !inside ? cplx_mark : c.conjugate ? std::conj(x[from]) : x[from];
                EXPECT_EQ(got, want) << r << " " << k;
            } else {
                const float got = metal_test::read<float>(out, 1, (r * nf + k) * sizeof(float))[0];
                EXPECT_EQ(got, inside ? xr[from] : real_mark) << r << " " << k;  // no conjugate on reals
            }
        }
    EXPECT_TRUE(c.complex ? tail_kept(out, rows * nf, cplx_mark) : tail_kept(out, rows * nf, real_mark));
    out->release();
}

// The test names are taken from each case's key.
INSTANTIATE_TEST_SUITE_P(RowStage, Stage,
                         ::testing::Values(StageCase{true, true, true, "mconvstage_x_r_c"},
                                           StageCase{true, false, false, "mconvstage_x"},
                                           StageCase{false, true, true, "mconvstage_r_c"}),
                         [](const auto& info) { return std::string(info.param.key); });

TEST_F(RowStage, HermitianExtensionCopiesTheBinsAndMirrorsTheirConjugates) {
    // Imaginary parts on bin 0 and bin n/2 are cleared: a real row's are zero.
    for (int n : {5, 4, 300}) {
        // A real row of n samples has n/2 + 1 bins. That gives 3 for n = 5, 3 for n = 4 and 151
        // for n = 300.
        const int rows = 2, nb = n / 2 + 1;
        const auto x = crandom(rows * nb, 5 + n);
        Framed<cf> src(x, cplx_mark);
        MTL::Buffer* y = plain(std::vector<cf>(rows * n, cplx_mark), cplx_mark);
        run([&](MTL::CommandBuffer* cb) { cd::encode_fft_hermitian(cb, src.view(), y, rows, n); });
        std::vector<cf> want;
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < n; ++j) {
                // Bins past the stored ones are conjugates mirrored from n - j. For n = 5, j = 3
                // takes conj x[2] and j = 4 takes conj x[1].
                const cf v = j < nb ? x[r * nb + j] : std::conj(x[r * nb + n - j]);
                // The 2 * j == n case can only occur for even n. An odd n clears only bin 0.
                want.push_back(j == 0 || 2 * j == n ? cf(v.real(), 0) : v);
            }
        EXPECT_EQ(metal_test::read<cf>(y, rows * n), want) << n;
        EXPECT_TRUE(tail_kept(y, rows * n, cplx_mark)) << n;
        y->release();
    }
    // n = 5 from (a, b, c): (re a, b, c, conj c, conj b); n = 4: (re a, b, re c, conj b).
    const std::vector<cf> abc{{1, 2}, {3, 4}, {5, 6}};
    for (int n : {5, 4}) {
        Framed<cf> src(abc, cplx_mark);
        MTL::Buffer* y = plain(std::vector<cf>(n, cplx_mark), cplx_mark);
        run([&](MTL::CommandBuffer* cb) { cd::encode_fft_hermitian(cb, src.view(), y, 1, n); });
        const std::vector<cf> want = n == 5 ? std::vector<cf>{{1, 0}, {3, 4}, {5, 6}, {5, -6}, {3, -4}}
                                            : std::vector<cf>{{1, 0}, {3, 4}, {5, 0}, {3, -4}};
        EXPECT_EQ(metal_test::read<cf>(y, n), want) << n;
        y->release();
    }
    EXPECT_TRUE(has_key("mfftherm#tonvik_fftherm"));
}

// The inputs and outputs cross: widen reads at a view offset and writes at 0, while take_real
// reads at 0 and writes at a view offset.
TEST_F(RowStage, WideningAndRealPartsAtTheViewOffsets) {
    const int rows = 2, n = 300;
    const auto z = crandom(rows * n, 6);
    std::vector<float> re(rows * n);
    // The real parts serve both as widen's input and as take_real's expected output.
    for (size_t i = 0; i < re.size(); ++i) re[i] = z[i].real();

    Framed<float> src(re, real_mark);
    MTL::Buffer* wide = plain(std::vector<cf>(rows * n, cplx_mark), cplx_mark);
    MTL::Buffer* zb = plain(z, cplx_mark);
    Framed<float> real(rows * n, real_mark);
    run([&](MTL::CommandBuffer* cb) {
        cd::encode_fft_widen(cb, src.view(), wide, rows, n);
        cd::encode_fft_take_real(cb, zb, real.view(), rows, n);
    });
    std::vector<cf> want(rows * n);
    // Widening pairs each sample with a zero imaginary part.
    for (size_t i = 0; i < want.size(); ++i) want[i] = cf(re[i], 0.0f);
    EXPECT_EQ(metal_test::read<cf>(wide, rows * n), want);
    EXPECT_TRUE(tail_kept(wide, rows * n, cplx_mark));
    EXPECT_EQ(real.data(), re);  // the imaginary parts are dropped
    EXPECT_TRUE(real.frame_kept(real_mark));
    wide->release();
    zb->release();
}

// In every case M is at least 2n - 1, and n = 1 and n = 4 both give 8. For example, n = 17 needs
// 33 and gets 36.
TEST(BluesteinLength, SmallestEvenFiveSmoothLengthThatSplits) {
    struct Case {
        int n, tg, M;
    };
    // n = 449 needs at least 897 and gets 900, the limit for 256. n = 7372800 gets exactly 2n.
    for (const Case& c : {Case{1, 32768, 8}, Case{4, 32768, 8}, Case{5, 32768, 10}, Case{17, 32768, 36},
                          Case{101, 32768, 216}, Case{1001, 32768, 2048}, Case{4099, 32768, 8640},
                          // Rows of 30 fit 256 bytes: 900 is the longest split; 3840 x 3840 at 32 KB.
                          Case{449, 256, 900}, Case{7372800, 32768, 14745600}})
        EXPECT_EQ(tm::bluestein_length(c.n, c.tg), c.M) << c.n;
    // n = 451 needs 901, just past 900 at 256. n = 7372801 is one past the largest accepted n at
    // 32768. A budget of 0 fails even for n = 5.
    for (const Case& c : {Case{451, 256, 0}, Case{7372801, 32768, 0}, Case{INT_MAX, 32768, 0}, Case{5, 0, 0}}) {
        try {
            tm::bluestein_length(c.n, c.tg);
            ADD_FAILURE() << c.n << ": nothing thrown";
        } catch (const std::runtime_error& e) {
            // Every over-limit case must give this exact message.
            EXPECT_STREQ(e.what(), "metal fft: n too large for the device's threadgroup memory");
        }
    }
}

}  // namespace
