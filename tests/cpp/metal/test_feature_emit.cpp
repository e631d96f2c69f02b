// The text of the feature kernels where Python sees only results: parameter
// order (the encoders bind by position), the fused feature tail of the STFT
// kernel, the tonnetz basis literals, and no double in a float kernel.
#include <gtest/gtest.h>

#include <string>

#include "metal/codegen/backend.h"
#include "metal/features/emit_contrast.h"
#include "metal/features/emit_frame_features.h"
#include "metal/features/emit_spectral.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/plan.h"
#include "metal_test_util.h"

namespace {

namespace cg = tonvik::codegen;
using cg::Dtype;

// Plain substring search over the generated kernel text. An empty piece would match any text, so
// every caller passes a non-empty fragment.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Each name bound at its index, in the given order.
void expect_order(const std::string& text, std::initializer_list<const char*> names) {
    // The running index pairs the n-th listed name with buffer(n). For example, {"M", "out"}
    // requires both "M [[buffer(0)]]" and "out [[buffer(1)]]". Only presence is checked, so a
    // second binding at the same index would go unnoticed.
    int i = 0;
    for (const char* n : names) {
        // On failure the message names the buffer and the index it was expected at, which
        // pinpoints the first shifted parameter.
        EXPECT_TRUE(has(text, std::string(n) + " [[buffer(" + std::to_string(i) + ")]]")) << n << " at " << i;
        ++i;
    }
}

// Every fused spec starts from the same fixed plan and only overrides feature and win_code.
// Feature 4 also gets n_bands = 3 and band_work = 64, and that 64 reappears below as the work-area
// stride "(NB + 64)".
cg::Spec fused(int feature, int n_fft) {
    cg::Spec s = cg::plan(Dtype{1}, n_fft, 128, n_fft / 2, 4000, 32, 0, 0, cg::OutMode::magnitude, 1e-10, 0, 0,
                          Dtype{1}, 0x8000);
    s.feature = feature;
    s.win_code = 1;
    // Only feature 4 carries band settings. Its kernel is the one expected to bind bt and bq.
    if (feature == 4) {
        s.n_bands = 3;
        s.band_work = 64;
    }
    return s;
}

TEST(FeatureEmit, PlaneKernelsBindInOrder) {
    const auto& be = cg::metal_be();
    // All four stat codes must share one seven-name forward list and one seven-name adjoint list.
    // The adjoint list drops roll and inserts gy and gM after M.
    for (int stat : {0, 1, 2, 3}) {
        const std::string f = cg::emit_spectral(stat, Dtype{1}, Dtype{0}, be);
        expect_order(f, {"M", "out", "n", "fstep", "pp", "amin", "roll"});
        // With Dtype{0} as the second dtype, M must be declared as a half pointer, and the same
        // text must still contain no "double".
        EXPECT_TRUE(has(f, "const device half* M") && !has(f, "double"));
        const std::string a = cg::emit_spectral_adjoint(stat, Dtype{1}, be);
        expect_order(a, {"M", "gy", "gM", "n", "fstep", "pp", "amin"});
        EXPECT_FALSE(has(a, "double"));
    }
    // Codes past 2 are the rolloff forward and the bandwidth gradient.
    EXPECT_EQ(cg::emit_spectral(7, Dtype{1}, Dtype{1}, be), cg::emit_spectral(3, Dtype{1}, Dtype{1}, be));
    EXPECT_EQ(cg::emit_spectral_adjoint(3, Dtype{1}, be), cg::emit_spectral_adjoint(1, Dtype{1}, be));
    // Each forward kernel binds its input, then out, then scalars. Each adjoint binds the forward
    // input (RMS also binds its forward output rms), then gy, then the gradient buffer, then the
    // same scalars.
    expect_order(cg::emit_rms(Dtype{1}, Dtype{0}, be), {"x", "out", "length", "frames", "frame_length", "hop", "pad"});
    expect_order(cg::emit_rms_adjoint(Dtype{1}, be),
                 {"x", "rms", "gy", "gx", "length", "frames", "frame_length", "hop", "pad"});
    expect_order(cg::emit_onset(Dtype{1}, Dtype{1}, be), {"m", "out", "frames", "bins"});
    expect_order(cg::emit_onset_adjoint(Dtype{1}, be), {"m", "gy", "gm", "frames", "bins"});
    expect_order(cg::emit_tonnetz(Dtype{1}, Dtype{0}, be), {"c", "out", "rows"});
    expect_order(cg::emit_tonnetz_adjoint(Dtype{1}, be), {"c", "gy", "gc", "rows"});
}

// Every fused feature must keep the transform's leading buffers, place its work area after the
// transform's shared bytes, and write no spectrum bins.
TEST(FeatureEmit, FusedTailPerFeature) {
    const auto& be = cg::metal_be();
    for (int feature : {0, 1, 2, 3, 4}) {
        const cg::Spec s = fused(feature, 512);
        const std::string k = cg::emit_stft(s, be);
        EXPECT_FALSE(has(k, "double")) << feature;
        // Feature 4 inserts bt and bq right after win, which moves each later scalar two indices
        // up (NFRAMES from 4 to 6).
        expect_order(k, feature == 4 ? std::initializer_list<const char*>{"y", "out", "tw", "win", "bt", "bq",
                                                                          "NFRAMES", "SIG_LEN", "fstep", "pp",
                                                                          "amin", "roll"}
                                     : std::initializer_list<const char*>{"y", "out", "tw", "win", "NFRAMES",
                                                                          "SIG_LEN", "fstep", "pp", "amin", "roll"});
        // The work area starts after the transform's bytes, one per frame.
        const std::string area = feature == 4 ? "(NB + 64)" : "(NB + 2 * TPF)";
        // The expected offset is transform_shared_bytes() divided by 8, taken from the same spec.
        // The expected text therefore follows any change to the transform's shared size.
        EXPECT_TRUE(has(k, "(sh_all + " + std::to_string(s.transform_shared_bytes() / 8) + ") + (I64)f_local * " + area))
            << feature;
        EXPECT_FALSE(has(k, "out[ob + ")) << feature;  // no bins leave the kernel
    }
    // The feature 1 tail must compare pp with 2 in the kernel's float type to pick its squared
    // branch.
    EXPECT_TRUE(has(cg::emit_stft(fused(1, 512), be), "bool sq = pp == (float)2;"));
    EXPECT_TRUE(has(cg::emit_stft(fused(4, 512), be), ": as_type<float>(0x7f800000u);"));  // +inf filler
    EXPECT_TRUE(has(cg::emit_stft(fused(4, 512), be), "4.3429448190325184"));  // kDbFactor, 17 digits
    // Only the dtype changes from the feature 4 spec. The filler must then be written as a cast to
    // double of the same float literal, so this Dtype{2} text is expected to contain "double".
    cg::Spec d = fused(4, 512);
    d.dtype = Dtype{2};
    EXPECT_TRUE(has(cg::emit_stft(d, be), "(double)as_type<float>(0x7f800000u)"));
}

// Compiled here too: the C++ tests see the fused contrast without Python.
TEST(FeatureEmit, ContrastTailCompiles) {
    // This passes when the metal_test pipeline helper returns without throwing for the fused
    // contrast source under the entry name tonvik_stft.
    EXPECT_NO_THROW(metal_test::pipeline(cg::emit_stft(fused(4, 512), cg::metal_be()), "tonvik_stft"));
}

TEST(FeatureEmit, ContrastKernelsBindInOrder) {
    const auto& be = cg::metal_be();
    // io selects the second dtype. The M pointer must be half exactly when io is 0, for both the
    // per-frame and the global kernel.
    for (int io : {0, 1}) {
        for (const std::string& k : {cg::emit_contrast(Dtype{1}, Dtype{io}, be),
                                     cg::emit_contrast_global(Dtype{1}, Dtype{io}, be)}) {
            expect_order(k, {"M", "out", "bt", "bq", "n", "nbands", "amin", "linear"});
            // EXPECT_EQ against io == 0 checks both directions: half must be present for io 0 and
            // absent for io 1.
            EXPECT_EQ(has(k, "const device half* M"), io == 0);
            EXPECT_FALSE(has(k, "double"));
        }
    }
    // The two contrast adjoints share one list, which adds gy and gM between M and bt.
    for (const std::string& k : {cg::emit_contrast_adjoint(Dtype{1}, be),
                                 cg::emit_contrast_global_adj(Dtype{1}, Dtype{1}, be)}) {
        expect_order(k, {"M", "gy", "gM", "bt", "bq", "n", "nbands", "amin", "linear"});
        EXPECT_FALSE(has(k, "double"));
    }
}

TEST(FeatureEmit, TonnetzBasisLiterals) {
    // The basis is emitted for the type name "float", so every literal below carries a (float)
    // cast and the function returns float.
    const std::string b = cg::emit_tonnetz_basis("float", cg::metal_be());
    EXPECT_TRUE(has(b, "inline float tonvik_tonnetz_basis(int d, int p) {"));
    // Each literal is matched with its full printed digits, so any change in formatting precision
    // fails here.
    EXPECT_TRUE(has(b, "case 2: return (float)0.8660254037844386;"));
    EXPECT_TRUE(has(b, "case 1: return (float)0.4330127018922193;"));
    EXPECT_TRUE(has(b, "case 1: return (float)-0.25;"));
    EXPECT_FALSE(has(b, "e-1"));  // exact zeros, never a sine's residue
}

}  // namespace
