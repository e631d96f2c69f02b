// The mel-family kernel texts: the encoders bind by position, so the
// parameter order is checked here; no kernel an encoder reaches uses double.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/mel/emit_cepstra.h"
#include "metal/mel/emit_mel.h"
#include "metal/mel/emit_mel_adjoint.h"
#include "metal/stft/stft_adjoint.h"

namespace {

namespace cg = tonvik::codegen;
using cg::Dtype;

// Positions of the names in the kernel's parameter list, in order.
void expect_order(const std::string& text, const std::vector<std::string>& names) {
    // The search starts at "kernel void", so text emitted before the kernel signature cannot
    // match. Each name must appear as " name [[" (a parameter with a binding attribute) at or
    // after the previous match, so the names must occur in the listed order. ASSERT_NE only leaves
    // this helper, so the calling test keeps running after a miss.
    const size_t open = text.find("kernel void");
    ASSERT_NE(open, std::string::npos);
    size_t at = open;
    for (const std::string& n : names) {
        const size_t p = text.find(" " + n + " [[", at);
        ASSERT_NE(p, std::string::npos) << n;
        at = p;
    }
}

// A 512-point plan goes through cg::plan with the requested compute dtype. Any other length goes
// through cg::plan_mixed, which is always given Dtype{1} whatever dt is. The 1e-10 passed to both
// is what later shows up as "#define EPS 1e-10".
cg::Spec mel_plan(int n_fft, Dtype dt, Dtype in) {
    cg::Spec s = n_fft == 512 ? cg::plan(dt, 512, 128, 256, 4000, 32, 0, 0, cg::OutMode::db, 1e-10, 0, 0, in, 32768)
                              : cg::plan_mixed(Dtype{1}, n_fft, 11, n_fft / 2, 4000, 300, cg::OutMode::db, 1e-10, in,
                                               32768, 0);
    // Both fields are set after planning, so every plan this helper returns has 20 bands and
    // exactly the requested input dtype.
    s.n_mels = 20;
    s.in_dtype = in;
    return s;
}

// 512 goes through emit_mel, while 1000 and 45 go through emit_mixed_mel. All three kernels must
// bind the same nine parameters in the same order, contain no double, and carry the plan's EPS.
TEST(MelEmit, FusedKernelParametersInBindingOrder) {
    const std::vector<std::string> order = {"y", "mel", "tw", "win", "fb_lo", "fb_off", "fb_w", "NFRAMES", "SIG_LEN"};
    for (int n : {512, 1000, 45}) {
        const std::string text =
            n == 512 ? cg::emit_mel(mel_plan(n, Dtype{1}, Dtype{1}), cg::metal_be())
                     : cg::emit_mixed_mel(mel_plan(n, Dtype{1}, Dtype{1}), cg::metal_be());
        expect_order(text, order);
        EXPECT_EQ(text.find("double"), std::string::npos) << n;
        EXPECT_NE(text.find("#define EPS 1e-10\n"), std::string::npos);
    }
}

// With Dtype{0} for both computation and input, the weights and the threadgroup power rows are
// declared half.
TEST(MelEmit, HalfComputationDeclaresHalfWeightsAndRows) {
    const std::string text = cg::emit_mel(mel_plan(512, Dtype{0}, Dtype{0}), cg::metal_be());
    EXPECT_NE(text.find("const device half* fb_w"), std::string::npos);
    EXPECT_NE(text.find("threadgroup half* pow_all"), std::string::npos);
    // Float arithmetic over a half signal converts each weight.
    const std::string mixed = cg::emit_mel(mel_plan(512, Dtype{1}, Dtype{0}), cg::metal_be());
    EXPECT_NE(mixed.find("acc += (float)fb_w[off+i]"), std::string::npos);
}

// Each element and reduction kernel is checked for its own binding order. The double scan covers
// the dB forward, the dB adjoint and a mel reduction whose last dtype differs from the one used
// for the order check.
TEST(MelEmit, ReductionAndElementKernels) {
    const cg::Backend& be = cg::metal_be();
    expect_order(cg::emit_mel_reduce(257, 20, 256, Dtype{1}, be, true, 1e-10, Dtype{0}),
                 {"P", "mel", "lo", "off", "w", "row0"});
    expect_order(cg::emit_db_fwd(Dtype{1}, be), {"S", "out", "n", "mul", "amin", "cref", "topdb", "hastop"});
    expect_order(cg::emit_db_inv(Dtype{1}, be), {"D", "out", "total", "mul", "ref"});
    expect_order(cg::emit_db_adj(Dtype{1}, be), {"S", "g", "gS", "n", "mul", "amin", "topdb", "hastop"});
    expect_order(cg::emit_plane_matmul(16, 33, Dtype{1}, 2, be), {"M", "out", "Tt", "aux", "nt"});
    for (const std::string& text : {cg::emit_db_fwd(Dtype{1}, be), cg::emit_db_adj(Dtype{1}, be),
                                    cg::emit_mel_reduce(257, 20, 256, Dtype{1}, be, true, 1e-10, Dtype{1})})
        EXPECT_EQ(text.find("double"), std::string::npos);
}

// Setting n_cep on an ordinary mel plan makes emit_mel append the table D after SIG_LEN. Each
// band's dB value goes into the threadgroup array bandb, and the DCT sum over NMELS bands is
// written to mel at ob + k.
TEST(MelEmit, FusedCepstraAddsTheTableAndTheDct) {
    cg::Spec s = mel_plan(512, Dtype{1}, Dtype{1});
    s.n_cep = 13;
    const std::string text = cg::emit_mel(s, cg::metal_be());
    expect_order(text, {"y", "mel", "tw", "win", "fb_lo", "fb_off", "fb_w", "NFRAMES", "SIG_LEN", "D"});
    EXPECT_NE(text.find("#define NCEP 13\n"), std::string::npos);
    EXPECT_NE(text.find("bandb[m] = ((float)10*"), std::string::npos);
    EXPECT_NE(text.find("acc += D[(I64)k * NMELS + m] * bandb[m];"), std::string::npos);
    EXPECT_NE(text.find("mel[ob + k] = (float)acc;"), std::string::npos);
    EXPECT_EQ(text.find("mel[mb"), std::string::npos);  // the bands stay in the threadgroup
    EXPECT_EQ(text.find("double"), std::string::npos);
}

TEST(MelEmit, CepstraKernelsBindInOrderWithoutDouble) {
    const cg::Backend& be = cg::metal_be();
    // Each entry pairs a kernel's text with the parameter order its encoder binds.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {cg::emit_cepstra_max(Dtype{1}, Dtype{1}, be), {"M", "peak", "n"}},
        {cg::emit_cepstra(20, 13, Dtype{1}, Dtype{1}, true, be), {"M", "out", "D", "peak", "nt", "nf", "topdb"}},
        {cg::emit_cepstra_maxidx(Dtype{1}, be), {"M", "peak", "idx", "n"}},
        {cg::emit_cepstra_adj(20, 13, Dtype{1}, true, be), {"M", "gM", "gc", "D", "peak", "nf", "topdb"}},
        {cg::emit_cepstra_csum(20, 13, Dtype{1}, be), {"M", "gM", "gc", "D", "peak", "idx", "nf", "topdb"}},
    };
    for (const auto& [text, order] : cases) {
        expect_order(text, order);
        EXPECT_EQ(text.find("double"), std::string::npos) << text;
    }
    // With the true flag, emit_cepstra declares NIN and NOUT from its sizes and clamps each value
    // up to a floor lo. With false, the per-row peak lookup peak[f / nf] is absent.
    const std::string floor = cg::emit_cepstra(20, 13, Dtype{1}, Dtype{1}, true, be);
    EXPECT_NE(floor.find("#define NIN 20\n#define NOUT 13\n"), std::string::npos);
    EXPECT_NE(floor.find("if (v < lo) v = lo;"), std::string::npos);
    EXPECT_EQ(cg::emit_cepstra(20, 13, Dtype{1}, Dtype{1}, false, be).find("peak[f / nf]"), std::string::npos);
    // Ties keep the lower slot; an element on the floor keeps its gradient, a NaN one hands it to the peak.
    EXPECT_NE(cg::emit_cepstra_maxidx(Dtype{1}, be).find("if (tid < s && red[tid + s] > red[tid])"),
              std::string::npos);
    EXPECT_NE(cg::emit_cepstra_adj(20, 13, Dtype{1}, true, be).find("M[mi] >= peak[batch] - topdb ? acc"),
              std::string::npos);
    EXPECT_NE(cg::emit_cepstra_csum(20, 13, Dtype{1}, be).find("if (!(M[((I64)batch*nf + t)*NIN + m] >= fl)) {"),
              std::string::npos);
}

TEST(MelEmit, MelAdjointKernelsBindInOrderWithoutDouble) {
    const cg::Backend& be = cg::metal_be();
    cg::Spec s = tonvik::metal::adjoint_spec(512, 128, 256, 30, 1, cg::OutMode::db, 1e-10);
    s.n_mels = 20;
    s.power = 1;
    const std::string fused = cg::emit_mel_adjoint(s, be);
    expect_order(fused, {"gM", "y", "graw", "win", "fb_lo", "fb_off", "fb_w", "col_off", "col_band", "col_w", "twg",
                         "NF", "SIG_LEN", "out_len", "sb", "sk", "st"});
    EXPECT_NE(fused.find("#define NMELS 20\n#define TPF 256\n#define HOP 128\n#define EPS 1e-10\n"),
              std::string::npos);
    // 4.3429448190325184 is 10 / ln 10, the derivative factor of 10*log10, so the band gradient is
    // g scaled by that factor over (acc + EPS).
    EXPECT_NE(fused.find("4.3429448190325184 * g / (acc + (float)EPS)"), std::string::npos);
    // A magnitude at or below 1e-12 gets a zero gradient instead of a division by it.
    EXPECT_NE(fused.find("(mag > (float)1e-12) ? gp/mag : (float)0"), std::string::npos);
    const std::string coef = cg::emit_mel_adjoint_coef(20, 257, 256, Dtype{1}, be, true, 2, 1e-10);
    expect_order(coef, {"gM", "X", "fb_lo", "fb_off", "fb_w", "coef", "NF", "sb", "sk", "st", "row0"});
    EXPECT_NE(coef.find("if (m >= NMELS) return;"), std::string::npos);
    const std::string pack = cg::emit_mel_adjoint_pack(512, 20, 257, 256, Dtype{1}, be, 2);
    expect_order(pack, {"X", "coef", "col_off", "col_band", "col_w", "bufA", "row0"});
    // The factor 2 passed as the last argument of emit_mel_adjoint_pack appears as the multiplier
    // of gp.
    EXPECT_NE(pack.find("float c = (float)2 * gp;"), std::string::npos);
    for (const std::string* text : {&fused, &coef, &pack}) EXPECT_EQ(text->find("double"), std::string::npos);
    // Without dB the coefficient is the gradient itself.
    s.mode = cg::OutMode::power;
    EXPECT_NE(cg::emit_mel_adjoint(s, be).find("coef[m] = g;"), std::string::npos);
}

}  // namespace
