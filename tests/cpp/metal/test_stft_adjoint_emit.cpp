// The text of the staged STFT and adjoint kernels where Python sees only
// results: pipeline keys, parameter order (the encoders bind by position),
// macro formatting of eps and the dB constant.
#include <gtest/gtest.h>

#include <string>

#include "metal/codegen/backend.h"
#include "metal/stft/stft_adjoint.h"
#include "metal/stft/stft_staged.h"

namespace {

namespace cg = tonvik::codegen;
using cg::Dtype;
using cg::OutMode;

// Tests for a substring of the emitted kernel text.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Every spec shares the same fixed sizes. Only the window code, the output mode and eps vary.
cg::Spec adj(OutMode mode, double eps, int win_code = 1) {
    return tonvik::metal::adjoint_spec(512, 128, 256, 126, win_code, mode, eps);
}

TEST(StftAdjointEmit, KeyCarriesEveryTextParameter) {
    cg::Spec s = adj(OutMode::complex, 1e-10);
    s.det_ola = false;
    // Going from this key to the next, det_ola and the mode change and so do the fields that carry
    // them: the last goes 0 to 1 and the mode field goes 0 to 3.
    EXPECT_EQ(tonvik::metal::adj_key("np_sadj", s), "np_sadj_512_128_256_1_0_4457293557087583675_0_2_0");
    s.det_ola = true;
    s.mode = OutMode::db;
    EXPECT_EQ(tonvik::metal::adj_key("np_smode", s), "np_smode_512_128_256_1_3_4457293557087583675_0_2_1");
}

TEST(StftAdjointEmit, ParametersInBindingOrder) {
    const auto& be = cg::metal_be();
    const std::string smode = cg::emit_spectrum_mode(51, 256, Dtype{1}, be, OutMode::power, Dtype{1}, 0, 51);
    // The buffer indices must match the order in which the encoders bind by position.
    EXPECT_TRUE(has(smode, "z [[buffer(0)]]") && has(smode, "out [[buffer(1)]]") && has(smode, "nrows [[buffer(2)]]"));
    EXPECT_TRUE(has(smode, "cplx zk = z[row * 51 + k];"));
    const std::string mode = cg::emit_stft_adjoint_mode(adj(OutMode::db, 1e-9), be);
    EXPECT_TRUE(has(mode, "st [[buffer(10)]]") && has(mode, "SIG_LEN [[buffer(6)]]"));
    // eps is printed in C's %g style, so 1e-9 appears as 1e-09.
    EXPECT_TRUE(has(mode, "#define EPS 1e-09\n"));
    EXPECT_TRUE(has(mode, "c = g == (float)0 ? (float)0 : (float)8.6858896380650368 * g / (pw + (float)EPS);"));
    EXPECT_TRUE(has(cg::emit_stft_adjoint(adj(OutMode::complex, 1e-10), be), "st [[buffer(8)]]"));
}

TEST(StftAdjointEmit, OverlapAddFollowsTheFlag) {
    const auto& be = cg::metal_be();
    cg::Spec s = adj(OutMode::complex, 1e-10, 0);
    s.det_ola = false;
    // With det_ola off, overlap-add goes through relaxed atomic float adds into graw.
    EXPECT_TRUE(has(cg::emit_stft_adjoint(s, be), "atomic_fetch_add_explicit((device atomic_float*)&(graw[ob + k]), "
                                                  "bufA[SHP(k)].x * win[k], memory_order_relaxed);"));
    s.det_ola = true;
    const std::string det = cg::emit_stft_adjoint(s, be);
    // With det_ola on, each slot is written with a plain store, and no atomics appear anywhere in
    // the text.
    EXPECT_TRUE(has(det, "graw[ob + k] = bufA[SHP(k)].x * win[k];") && !has(det, "atomic"));
    // The crop gathers the slots of the frames covering a position in increasing order.
    EXPECT_TRUE(has(cg::emit_stft_adjoint_crop(s, be), "int t0 = (int)((pp - 511 + 128 - 1) / 128);"));
}

TEST(StftAdjointEmit, ModeCoefficients) {
    const auto& be = cg::metal_be();
    const std::string mag = cg::emit_adjoint_chain(646, 256, Dtype{1}, be, OutMode::magnitude, 0);
    // The magnitude guard is a fixed literal, so no EPS macro is emitted.
    EXPECT_TRUE(has(mag, "float c = (mag > (float)1e-12) ? g/mag : (float)0;") && !has(mag, "#define EPS"));
    EXPECT_TRUE(has(cg::emit_adjoint_chain(646, 256, Dtype{1}, be, OutMode::power, 0), "float c = (float)2 * g;"));
}

TEST(StftStagedEmit, FramesCastHalfSamples) {
    const auto& be = cg::metal_be();
    // Dtype{0} samples are cast to float before the window multiplies them.
    const std::string half = cg::emit_stft_frames(646, 160, 323, 256, Dtype{1}, be, Dtype{0}, false);
    EXPECT_TRUE(has(half, "int start = (t + T0) * 160;") && has(half, "fb[j] = win[j] * (float)yb[refl(start + j)];"));
    // The last argument turns the frame into complex values with a zero imaginary part.
    const std::string odd = cg::emit_stft_frames(51, 20, 25, 256, Dtype{1}, be, Dtype{1}, true);
    EXPECT_TRUE(has(odd, "fb[j] = cmk(win[j] * yb[refl(start + j)], (float)0);"));
    EXPECT_EQ(cg::eps_hex(1e-10), "3ddb7cdfd9d7bdbb");
}

}  // namespace
