// The inverse STFT kernels' text: the encoders bind by position, so each
// parameter must sit at its index; no kernel an encoder reaches uses double.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/stft/istft.h"

namespace {

namespace cg = tonvik::codegen;
using cg::Dtype;

// True when piece occurs anywhere in text; the checks below match exact substrings, so spacing and
// casts in the emitted code must match character for character.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The base dtype and the output dtype are fixed at Dtype{1}; only the input dtype follows
// precision.
cg::Spec inverse_plan(int n_fft, int win_code, bool det, Dtype precision = Dtype{1}) {
    cg::Spec s;
    s.dtype = Dtype{1};
    s.n_fft = n_fft;
    // Integer division, so n_fft 512 gives hop 128 and n_fft 45 gives 11.
    s.hop = n_fft / 4;
    s.in_dtype = precision;
    s.out_dtype = Dtype{1};
    // For 45 this is true and for 512 false; the tests pair odd sizes with emit_istft_frames_odd.
    s.odd = n_fft % 2 == 1;
    s.win_code = win_code;
    s.det_ola = det;
    return s;
}

// Parameter i must appear as "name [[buffer(i)]]", for example "win [[buffer(2)]]" in the frames
// list. The check looks only for presence, so an extra parameter at a later index would go
// unnoticed.
void expect_order(const std::string& text, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(has(text, names[i] + " [[buffer(" + std::to_string(i) + ")]]")) << names[i];
}

TEST(IstftEmit, ParametersInBindingOrder) {
    const auto& be = cg::metal_be();
    const std::vector<std::string> frames = {"Z", "yraw", "win", "twg", "NF", "out_len", "sb", "sk", "st"};
    expect_order(cg::emit_istft_frames(inverse_plan(512, 1, true), be), frames);
    // The even and odd frame kernels must share one binding list, whatever the window code or
    // overlap-add mode.
    expect_order(cg::emit_istft_frames_odd(inverse_plan(45, 0, false), be), frames);
    expect_order(cg::emit_istft_normalize(inverse_plan(512, 1, true), be),
                 {"yraw", "y", "win", "L", "pad", "NF", "out_len"});
    expect_order(cg::emit_istft_adjoint_pre(inverse_plan(512, 1, false), be),
                 {"gy", "g", "win", "L", "pad", "NF", "out_len"});
    expect_order(cg::emit_istft_adjoint(inverse_plan(512, 1, false), be), {"g", "gZ", "win", "twg", "NF", "out_len"});
    expect_order(cg::emit_istft_gather_full(51, 256, Dtype{1}, be, Dtype{0}),
                 {"Z", "z", "tw", "NF", "sb", "sk", "st", "row0"});
    expect_order(cg::emit_win_extract(51, 256, Dtype{1}, be), {"zframes", "frames", "win", "NF"});
    expect_order(cg::emit_win_scale(34, 256, Dtype{1}, be), {"frames", "win", "NF"});
    expect_order(cg::emit_istft_adjoint_gather(34, 256, Dtype{1}, be, true),
                 {"gpad", "frames", "win", "NF", "HOPv", "out_len", "row0"});
    expect_order(cg::emit_istft_adjoint_store(34, 256, Dtype{1}, be, 34), {"spec", "gZ", "row0"});
    expect_order(cg::emit_gl_mul(Dtype{1}, be), {"S", "ang", "Zc", "total"});
    expect_order(cg::emit_gl_step(Dtype{1}, be), {"Z", "prev", "ang", "alpha", "tiny", "total"});
}

// The deterministic form gives each frame its own 512-sample slot at (batch*NF + frame)*512, with
// no atomics. The other form adds straight into the output at frame*HOP with atomic_fetch_add,
// because overlapping frames hit the same samples.
TEST(IstftEmit, OverlapAddFormsAndNoDouble) {
    const auto& be = cg::metal_be();
    const std::string det = cg::emit_istft_frames(inverse_plan(512, 0, true), be);
    const std::string atomic = cg::emit_istft_frames(inverse_plan(512, 0, false), be);
    EXPECT_TRUE(has(det, "I64 ob = ((I64)batch*NF + frame) * 512;") && !has(det, "atomic_"));
    EXPECT_TRUE(has(atomic, "I64 ob = (I64)batch*out_len + (I64)frame*HOP;") && has(atomic, "atomic_fetch_add"));
    const std::string odd = cg::emit_istft_frames_odd(inverse_plan(45, 1, false), be);
    EXPECT_TRUE(has(odd, "I64 ob = (I64)batch*out_len + (I64)frame*HOP;") && has(odd, "atomic_fetch_add"));
    // Precision Dtype{0} reaches the frames kernel through in_dtype alone.
    const std::string half = cg::emit_istft_frames(inverse_plan(512, 1, true, Dtype{0}), be);
    EXPECT_TRUE(has(half, "typedef half2 icplx;"));
    EXPECT_TRUE(has(cg::emit_istft_normalize(inverse_plan(512, 1, true), be),
                    "y[(I64)batch*L + i] = (float)((env > (float)1e-8) ? acc/env : (float)0);"));
    // With 34 the kernel treats both k == 0 and k == NB-1 as edges; with 51 only k == 0 counts.
    EXPECT_TRUE(has(cg::emit_istft_adjoint_store(34, 256, Dtype{1}, be, 34), "int edge = (k == 0) || (k == NB-1);"));
    EXPECT_TRUE(has(cg::emit_istft_adjoint_store(51, 256, Dtype{1}, be, 51), "int edge = (k == 0);"));
    // The sizes and window codes vary so that each emitter path is searched, and "double" may not
    // appear anywhere, comments included.
    for (const std::string& text :
         {det, atomic, odd, half, cg::emit_istft_normalize(inverse_plan(45, 3, false), be),
          cg::emit_istft_adjoint(inverse_plan(1000, 2, false), be), cg::emit_istft_adjoint_pre(inverse_plan(34, 1, false), be),
          cg::emit_istft_gather_full(51, 256, Dtype{1}, be, Dtype{1}), cg::emit_gl_step(Dtype{1}, be)})
        EXPECT_FALSE(has(text, "double")) << text;
}

}  // namespace
