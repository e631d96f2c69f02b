// The text of the fused STFT kernel: the pieces later kernels reuse, the
// choices each core leaves in the source, and the wide (Dtype 2) branches,
// which no encoder compiles.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "metal/codegen/backend.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/plan.h"

namespace {

namespace cg = tonvik::codegen;
using cg::Dtype;
using cg::OutMode;

// Plans a power-of-two length the way the encoder would, with hop n/4, pad n/2, a signal of 4n
// samples, 9 frames and no memory budget. It then forces win_code 1, the inline 0.5 - 0.5 cos
// window, so the emitted text has no window-buffer read unless a test changes it.
cg::Spec pow2(int n, int dtype = 1, int core_pref = 0, int ept_req = 0, OutMode mode = OutMode::complex) {
    cg::Spec s = cg::plan(Dtype{dtype}, n, n / 4, n / 2, 4 * n, 9, ept_req, 0, mode, 1e-10, 0, core_pref, Dtype{1}, 0);
    s.win_code = 1;
    return s;
}

int count(const std::string& text, const std::string& piece) {
    int c = 0;
    // Each search restarts one character past the last hit, so overlapping matches count:
    // count("aaa", "aa") is 2. An empty piece matches at every position, giving the text's size
    // plus one.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++c;
    return c;
}

// With no newline, find gives npos, and npos + 1 wraps to 0, so substr(0, 0) returns an empty
// string rather than the whole text.
std::string first_line(const std::string& t) { return t.substr(0, t.find('\n') + 1); }

// In each header EPT times TPF is the half length, for example 8 * 64 = 512 for n = 1024. The same
// planner picks a different core for each of the three lengths.
TEST(EmitStft, HeaderNamesTheCore) {
    const auto& be = cg::metal_be();
    EXPECT_EQ(first_line(cg::emit_stft(pow2(1024), be)), "// tonvik rfft<1024, EPT<8>, TPF<64>, FPB<2>> core=ct\n");
    EXPECT_EQ(first_line(cg::emit_stft(pow2(512), be)), "// tonvik rfft<512, EPT<8>, TPF<32>, FPB<8>> core=warp\n");
    EXPECT_EQ(first_line(cg::emit_stft(pow2(2048), be)),
              "// tonvik rfft<2048, EPT<16>, TPF<64>, FPB<4>> core=ept16\n");
}

TEST(EmitStft, PreludeMacrosAndSignature) {
    const std::string t = cg::emit_stft(pow2(1024), cg::metal_be());
    // For n = 1024 the index is 9 bits wide because the half length is 512, and PAD is n/2. refl
    // mirrors without repeating the edge sample: pos 0 reads sample 512, and with SIG_LEN 4096 the
    // position PAD + 4096 reads sample 4094.
    EXPECT_NE(t.find("inline uint brev(uint x){return reverse_bits(x) >> (32 - 9);}\n#define PAD 512\n"
                     "#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + SIG_LEN ? "
                     "(2*SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))\n"),
              std::string::npos);
    // NB is n/2 + 1 bins and F is the frames per threadgroup. TWN 0 means the float plan copies no
    // twiddles into threadgroup memory. SHP inserts one pad slot after every 16 entries.
    EXPECT_NE(t.find("#define NB 513\n#define F 2\n#define TPF 64\n#define EPS 1e-10\n#define TWN 0\n"
                     "#define SHP(i) ((i) + ((i)>>4))\n"),
              std::string::npos);
    EXPECT_NE(t.find("kernel void tonvik_stft(const device float* y [[buffer(0)]], device float2* out [[buffer(1)]], "
                     "const device cplx* tw [[buffer(2)]], const device float* win [[buffer(3)]], "
                     "constant int& NFRAMES [[buffer(4)]], constant int& SIG_LEN [[buffer(5)]], "
                     "threadgroup cplx* sh_all [[threadgroup(0)]]"),
              std::string::npos);
    // The per-frame stride 545 is 512 entries, plus 512 >> 4 = 32 pad slots, plus 1. The planner
    // tests count the same sum in transform_shared_bytes.
    EXPECT_NE(t.find("  TG cplx* sh = sh_all + TWN + (long)f_local * 545;\n"), std::string::npos);
    // A real output form stores scalars of the output type.
    const std::string p = cg::emit_stft(pow2(1024, 1, 0, 0, OutMode::power), cg::metal_be());
    // Complex output writes float2 pairs, while power (like the other real modes) writes one float
    // per bin.
    EXPECT_NE(p.find("device float* out [[buffer(1)]]"), std::string::npos);
}

TEST(EmitStft, ShpAndRefl) {
    EXPECT_EQ(cg::shp_pow2_def(4), "#define SHP(i) ((i) + ((i)>>4))\n");
    EXPECT_EQ(cg::shp_pow2_def(0), "#define SHP(i) (i)\n");
    // The mixed planner leaves bank padding off by default; setting bank_pad afterwards is enough
    // for the emitter to add it. The mixed spelling of SHP has no spaces, so it is not the same
    // text as the pow2 definition.
    cg::Spec s = cg::plan_mixed(Dtype{1}, 1000, 250, 500, 4000, 9, OutMode::complex, 1e-10, Dtype{1}, 0, 0);
    EXPECT_NE(cg::emit_stft(s, cg::metal_be()).find("#define SHP(i) (i)\n"), std::string::npos);
    s.bank_pad = true;
    EXPECT_NE(cg::emit_stft(s, cg::metal_be()).find("#define SHP(i) ((i)+((i)>>4))\n"), std::string::npos);
}

TEST(EmitStft, WindowExpressions) {
    const auto& be = cg::metal_be();
    cg::Spec s = pow2(512);
    // The cosine is always evaluated in float; only the final result is cast to the requested
    // type, as the half case below shows.
    EXPECT_EQ(cg::window_expr(s, be, "float", "s0"),
              "(float)(0.5f - 0.5f*cos((float)(0.012271846303085129)*(float)(s0)))");
    s.win_code = 2;
    EXPECT_EQ(cg::window_expr(s, be, "half", "j"),
              "(half)(0.54f - 0.46f*cos((float)(0.012271846303085129)*(float)(j)))");
    s.win_code = 3;
    EXPECT_EQ(cg::window_expr(s, be, "float", "j"),
              "(float)(0.42f - 0.5f*cos((float)(0.012271846303085129)*(float)(j)) + "
              "0.08f*cos((float)(0.024543692606170259)*(float)(j)))");
    s.win_code = 0;
    // Code 0 reads the window buffer at the given index, and code 4 is a constant 1 in the
    // requested type.
    EXPECT_EQ(cg::window_expr(s, be, "float", "j"), "win[j]");
    s.win_code = 4;
    EXPECT_EQ(cg::window_expr(s, be, "half", "j"), "(half)1");
}

TEST(EmitStft, CooleyTukeyPasses) {
    const std::string t = cg::emit_stft(pow2(1024), cg::metal_be());
    // At n = 1024 the 512 half-length points are 2^9, so three radix-8 passes cover stages 0 to 8.
    // Each thread steps by TPF over the 64 butterfly groups.
    EXPECT_NE(t.find("  {  // CT pass: stages 0..2 (radix-8)\n  for (int j = tid; j < 512/8; j += TPF) {\n"),
              std::string::npos);
    EXPECT_NE(t.find("  {  // CT pass: stages 3..5 (radix-8)\n"), std::string::npos);
    EXPECT_NE(t.find("  {  // CT pass: stages 6..8 (radix-8)\n"), std::string::npos);
    EXPECT_EQ(count(t, "CT pass"), 3);
    // The load stores each complex pair at its bit-reversed, padded slot, so the passes can run in
    // place.
    EXPECT_NE(t.find("sh[SHP(brev(i))] = cmk(v0, v1);"), std::string::npos);
    // load + three passes
    EXPECT_EQ(count(t, "threadgroup_barrier"), 4);
    const std::string u = cg::emit_stft(pow2(256), cg::metal_be());
    EXPECT_NE(u.find("  {  // CT pass: stages 6..6 (radix-2)\n"), std::string::npos);
    EXPECT_EQ(count(u, "CT pass"), 3);
}

TEST(EmitStft, WarpCore) {
    const std::string t = cg::emit_stft(pow2(512), cg::metal_be());
    // E = 8 registers, five lane stages.
    EXPECT_NE(t.find("  int ie7 = 224 + tid;\n"), std::string::npos);
    EXPECT_EQ(count(t, "simd_shuffle_xor("), 2 * 8 * 5);
    EXPECT_NE(t.find("  uint brev = reverse_bits((uint)tid) >> (32 - 5);\n"), std::string::npos);
    EXPECT_NE(t.find("sh[SHP(7 + 8*brev)]"), std::string::npos);
    EXPECT_EQ(count(t, "threadgroup_barrier"), 1);
    // ept request 16 at 1024: E = 16.
    const std::string u = cg::emit_stft(pow2(1024, 1, 0, 16), cg::metal_be());
    EXPECT_NE(u.find("core=warp"), std::string::npos);
    EXPECT_NE(u.find("sh[SHP(15 + 16*brev)]"), std::string::npos);
}

TEST(EmitStft, Ept16Core) {
    // At 2048 the 1024 half-length points split as 16 * 8 * 8. Stage 0 fuses the load with radix
    // 16 over TPF 64, so element 15 is tid + 960.
    const std::string t = cg::emit_stft(pow2(2048), cg::metal_be());
    EXPECT_NE(t.find("  {  // EPT16 stage 0: fused load + radix-16\n"), std::string::npos);
    EXPECT_NE(t.find("  {  // EPT16 stage 1: radix-8 (Ls=16)\n"), std::string::npos);
    EXPECT_NE(t.find("  {  // EPT16 stage 2: radix-8 (Ls=128)\n"), std::string::npos);
    EXPECT_NE(t.find("  int k15 = tid + 960;\n"), std::string::npos);
    EXPECT_NE(t.find("sh[SHP(tid*16 + 15)]"), std::string::npos);
    // Preferring core 3 at 1024 splits 512 as 8 * 8 * 8, so the fused first stage becomes radix 8.
    const std::string u = cg::emit_stft(pow2(1024, 1, 3), cg::metal_be());
    EXPECT_NE(u.find("fused load + radix-8\n"), std::string::npos);
    EXPECT_EQ(count(u, "EPT16 stage"), 3);
}

TEST(EmitStft, FourStepRefused) {
    // 32768 is planned as four-step with 128 * 128 = 16384, its half length. The fused emitter
    // refuses that plan and names the split in the error.
    cg::Spec s = pow2(32768);
    ASSERT_EQ(s.core, 4);
    try {
        cg::emit_stft(s, cg::metal_be());
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stft: FourStep core must route to the staged path (n1=128 n2=128)");
    }
}

TEST(EmitStft, HalfTypes) {
    // Dtype 0 makes both the complex type and the signal buffer half.
    cg::Spec s = pow2(512, 0);
    const std::string t = cg::emit_stft(s, cg::metal_be());
    EXPECT_NE(t.find("typedef half2 cplx;"), std::string::npos);
    EXPECT_NE(t.find("const device half* y [[buffer(0)]]"), std::string::npos);
    // A half signal with float arithmetic: cast before windowing.
    s = pow2(1024);
    s.in_dtype = Dtype{0};
    const std::string u = cg::emit_stft(s, cg::metal_be());
    EXPECT_NE(u.find("const device half* y [[buffer(0)]]"), std::string::npos);
    EXPECT_NE(u.find("v0 = (float)yb[refl(frame*256 + s0)] * "), std::string::npos);
}

TEST(EmitStft, MixedKernels) {
    const auto& be = cg::metal_be();
    // 1000 has a half length of 500 = 5 * 5 * 5 * 4, so four in-place passes are emitted. The
    // mixed kernel uses no frame packing, no header comment and no bit reversal.
    cg::Spec s = cg::plan_mixed(Dtype{1}, 1000, 250, 500, 4000, 9, OutMode::complex, 1e-10, Dtype{1}, 0, 0);
    std::string t = cg::emit_stft(s, be);
    EXPECT_EQ(t.rfind("#include", 0), 0u);  // no header comment
    EXPECT_EQ(t.find("#define F "), std::string::npos);
    EXPECT_EQ(t.find("brev"), std::string::npos);
    EXPECT_EQ(count(t, "in-place radix-"), 4);  // 5, 5, 5, 4
    EXPECT_NE(t.find("#define NB 501\n#define TPF 128\n#define EPS 1e-10\n"), std::string::npos);
    // 999 is odd, so the whole length is transformed as one complex frame, and bin 0's imaginary
    // part is zeroed before the power is taken. The planner tests split 999 as 9, 3 and 37, and 37
    // goes through Rader.
    s = cg::plan_mixed(Dtype{1}, 999, 250, 499, 4000, 5, OutMode::power, 1e-10, Dtype{1}, 0, 0);
    t = cg::emit_stft(s, be);
    // One frame per threadgroup, alone in its transform; bin 0 real.
    EXPECT_NE(t.find("  int frame = tg_pos.x;\n"), std::string::npos);
    EXPECT_NE(t.find("bufA[SHP(k)] = cmk(v, (float)0);"), std::string::npos);
    EXPECT_NE(t.find("cooperative Rader P=37"), std::string::npos);
    EXPECT_NE(t.find("{ float re=(float)Zk.x, im=(float)(k == 0 ? (float)0 : Zk.y); out[ob + k] = "),
              std::string::npos);
    EXPECT_EQ(t.find("fB"), std::string::npos);
}

TEST(EmitStft, WideBranches) {
    const auto& be = cg::metal_be();
    // Cooley-Tukey with the table copied into threadgroup memory.
    cg::Spec s = pow2(1024, 2);
    // The wide dtype stays on Cooley-Tukey at 1024. The 768-entry table is copied into threadgroup
    // memory ahead of the frame area, and twr starts at entry 256.
    ASSERT_EQ(s.core, 0);
    std::string t = cg::emit_stft(s, be);
    EXPECT_NE(t.find("#define TWN 768\n"), std::string::npos);
    EXPECT_NE(t.find("  TG cplx* twsh = sh_all;\n  for (int i = tid_in_tg; i < TWN; i += tg_size.x) {\n"
                     "  twsh[i] = tw[i];\n"),
              std::string::npos);
    EXPECT_NE(t.find("  TG cplx* twr = twsh + (512/2);\n"), std::string::npos);
    EXPECT_NE(t.find("wr = twr[k].x, wi = twr[k].y;"), std::string::npos);
    // The first pass multiplies by host constants, later ones read twsh.
    EXPECT_NE(t.find("cmk(v"), std::string::npos);
    EXPECT_NE(t.find("twsh[((pos + "), std::string::npos);
    // Inline windows compute in double.
    EXPECT_NE(t.find("(float)(0.5 - 0.5*cos((double)(0.0061359231515425647)*(double)(s0)))"), std::string::npos);
    // A table too large for threadgroup memory is read in place.
    s = pow2(8192, 2);
    ASSERT_TRUE(s.tw_device);
    t = cg::emit_stft(s, be);
    EXPECT_NE(t.find("#define TWN 0\n"), std::string::npos);
    EXPECT_NE(t.find("  const DEV cplx* twsh = tw;\n"), std::string::npos);
    EXPECT_NE(t.find("  const DEV cplx* twr = twsh + (4096/2);\n"), std::string::npos);
    // Mixed: recombination twiddles from the registered table.
    s = cg::plan_mixed(Dtype{2}, 1000, 250, 500, 4000, 9, OutMode::complex, 1e-10, Dtype{1}, 0, 0);
    s.win_code = 4;
    t = cg::emit_stft(s, be);
    EXPECT_NE(t.find("= tw[(k) * 1];"), std::string::npos);
    EXPECT_EQ(t.find("double"), std::string::npos);
    // ... and without a table the angles are written in double.
    cg::Builder b(Dtype{2}, be);
    cg::emit_recombine(b, s, "bufA");
    EXPECT_NE(b.str().find("double a0 = (double)(-0.0062831853071795866) * (double)k;"), std::string::npos);
}

}  // namespace
