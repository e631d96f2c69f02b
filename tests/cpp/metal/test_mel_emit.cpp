// The mel-family kernel texts: the encoders bind by position, so the
// parameter order is checked here; no kernel an encoder reaches uses double.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/mel/emit_mel.h"

namespace {

namespace cg = tonvik::codegen;
using cg::Dtype;

// Positions of the names in the kernel's parameter list, in order.
void expect_order(const std::string& text, const std::vector<std::string>& names) {
    const size_t open = text.find("kernel void");
    ASSERT_NE(open, std::string::npos);
    size_t at = open;
    for (const std::string& n : names) {
        const size_t p = text.find(" " + n + " [[", at);
        ASSERT_NE(p, std::string::npos) << n;
        at = p;
    }
}

cg::Spec mel_plan(int n_fft, Dtype dt, Dtype in) {
    cg::Spec s = n_fft == 512 ? cg::plan(dt, 512, 128, 256, 4000, 32, 0, 0, cg::OutMode::db, 1e-10, 0, 0, in, 32768)
                              : cg::plan_mixed(Dtype{1}, n_fft, 11, n_fft / 2, 4000, 300, cg::OutMode::db, 1e-10, in,
                                               32768, 0);
    s.n_mels = 20;
    s.in_dtype = in;
    return s;
}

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

TEST(MelEmit, HalfComputationDeclaresHalfWeightsAndRows) {
    const std::string text = cg::emit_mel(mel_plan(512, Dtype{0}, Dtype{0}), cg::metal_be());
    EXPECT_NE(text.find("const device half* fb_w"), std::string::npos);
    EXPECT_NE(text.find("threadgroup half* pow_all"), std::string::npos);
    // Float arithmetic over a half signal converts each weight.
    const std::string mixed = cg::emit_mel(mel_plan(512, Dtype{1}, Dtype{0}), cg::metal_be());
    EXPECT_NE(mixed.find("acc += (float)fb_w[off+i]"), std::string::npos);
}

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

}  // namespace
