// A kernel written as the source generator writes them (prelude, head, line
// templates, macros inside the body, casts between threadgroup pointer types),
// in float and in half arithmetic, checked against a double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "metal_test_util.h"

namespace {

using namespace metal_test;

// Dtype 0 (half) or 1 (float): a 16-point DFT per row through threadgroup
// memory; bins stored in bit-reversed slots of the threadgroup area and read
// back through reverse_bits; magnitudes in dB as a second output.
std::string dft_source(int dtype) {
    // T is the scalar type and V the two-lane complex type: half and half2 for dtype 0, float and
    // float2 for dtype 1.
    const std::string T = dtype == 0 ? "half" : "float", V = dtype == 0 ? "half2" : "float2";
    std::string s = "#include <metal_stdlib>\nusing namespace metal;\n";
    s += "typedef long I64;\n#define TG threadgroup\n#define DEV device\n";
    s += "typedef " + V + " cplx;\n";
    s += "inline cplx cmk(" + T + " r, " + T + " i){cplx z;z.x=r;z.y=i;return z;}\n";
    s += "inline cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n";
    s += "inline cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n";
    s += "inline cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n";
    // SHP(i) adds one slot for every 16 entries; indices 0–15 map to themselves, and each row's
    // area is 17 slots wide (see the stride of 17 below).
    s += "// tonvik dft<16> core=ct\n#define TPF 16\n#define SHP(i) ((i)+((i)>>4))\n#define EPS 1e-10\n";
    s += "kernel void tonvik_dft(const device float2* x [[buffer(0)]], device float2* out [[buffer(1)]], "
         "device float* db [[buffer(2)]], constant int& nrows [[buffer(3)]], "
         "threadgroup cplx* shbuf [[threadgroup(0)]], uint tid_in_tg [[thread_index_in_threadgroup]], "
         "uint3 tg_pos [[threadgroup_position_in_grid]], uint3 tg_size [[threads_per_threadgroup]]) {\n  \n";
    s += "  int tid = tid_in_tg % TPF;\n";
    s += "  I64 batch = (I64)tg_pos.x * 1 + tid_in_tg / TPF;\n";
    // Reads are clamped to the last row, so threads past nrows stay inside x; their writes are
    // dropped by the batch < nrows tests.
    s += "  I64 brow = batch < nrows - 1 ? batch : nrows - 1;\n";
    s += "  TG cplx* v = shbuf + (tid_in_tg / TPF) * 17;\n";
    // The input is always float2, whatever dtype is; each row holds 16 complex points.
    s += "  float2 xin = x[brow * 16 + tid];\n";
    s += "  v[SHP(tid)] = cmk((" + T + ")xin.x, (" + T + ")xin.y);\n";
    s += "  threadgroup_barrier(mem_flags::mem_threadgroup);\n";
    s += "  cplx acc = cmk((" + T + ")0, (" + T + ")-0);\n";
    s += "  for (int j = 0; j < 16; j += 1) {\n";
    // The constant is -2π/16. Reducing j·tid mod 16 keeps the angle within one turn, and the angle
    // is computed in float even for half.
    s += "  float a0 = (float)(-0.39269908169872414) * (float)((j * tid) % 16);\n";
    s += "  float c1, s2; c1 = cos(a0); s2 = sin(a0);\n";
    s += "  cplx v3 = cmk((" + T + ")c1, (" + T + ")s2);\n";
    s += "  cplx v4 = cmul(v[SHP(j)], v3);\n";
    s += "  acc = cadd(acc, v4);\n";
    s += "  }\n";
    s += "  threadgroup_barrier(mem_flags::mem_threadgroup);\n";
    // RSP defaults to the identity unless something defined it earlier.
    s += "#ifndef RSP\n#define RSP(i) (i)\n#endif\n";
    s += "  TG float* flat = (TG float*)v;\n";
    // Shifting the 32-bit reversal down by 28 reverses tid's 4 bits: tid 1 (0001) goes to slot 8
    // (1000), tid 3 to slot 12. Each thread then reads back the slot it wrote, so the round trip
    // goes through the float pointer cast and reverse_bits.
    s += "  uint slot = reverse_bits((uint)tid) >> 28;\n";
    s += "  flat[RSP(2 * slot)] = (float)acc.x; flat[RSP(2 * slot + 1)] = (float)acc.y;\n";
    s += "  threadgroup_barrier(mem_flags::mem_threadgroup);\n";
    s += "  uint back = reverse_bits((uint)tid) >> 28;\n";
    s += "  float re = flat[RSP(2 * back)], im = flat[RSP(2 * back + 1)];\n";
    s += "  if (batch < nrows) { out[batch * 16 + tid] = float2((float)(re),(float)(im)); }\n";
    // The half2 is built and discarded, so the kernel must compile with a half vector constructed
    // from floats.
    s += "  half2 h = half2((float)(re),(float)(im)); (void)h;\n";
    s += "  float mag = sqrt(re * re + im * im);\n";
    // The exp, log and pow term is multiplied by zero; for finite values it only makes those
    // functions compile and run without changing the dB value.
    s += "  if (batch < nrows) db[batch * 16 + tid] = (float)(10.0f * log10(max(mag * mag, (float)EPS)) "
         "+ 0.0f * exp(log(pow(mag + 1.0f, 2.0f))));\n";
    s += "}\n";
    return s;
}

// The parameter is the dtype: 0 for half, 1 for float.
class Dialect : public ::testing::TestWithParam<int> {};

TEST_P(Dialect, RowDftMatchesDoubleReference) {
    const int dtype = GetParam();
    auto p = pipeline(dft_source(dtype), "tonvik_dft");
    const int rows = 5;
    // 32 floats per row: 16 interleaved complex inputs.
    std::vector<float> x(rows * 32);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& v : x) v = u(rng);
    MTL::Buffer* in = buffer_of(x);
    MTL::Buffer* out = device()->newBuffer(rows * 16 * 8, MTL::ResourceStorageModeShared);
    MTL::Buffer* db = device()->newBuffer(rows * 16 * 4, MTL::ResourceStorageModeShared);
    // The threadgroup area holds 17 cplx per row: 4 bytes each for half2, 8 for float2.
    const size_t elem = dtype == 0 ? 4 : 8;
    ASSERT_EQ(run([&](MTL::CommandBuffer* cb) {
                  // One group of 16 threads per row, five groups in all.
                  encode(cb, p, {{in, 0, {}}, {out, 0, {}}, {db, 0, {}}, bytes<int>(rows)}, MTL::Size(rows, 1, 1),
                         MTL::Size(16, 1, 1), 17 * elem);
              }),
              MTL::CommandBufferStatusCompleted);
    auto got = read<float>(out, rows * 32);
    auto gdb = read<float>(db, rows * 16);
    const double tol = dtype == 0 ? 2e-2 : 2e-6;  // 16 terms of magnitude <= 1
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < 16; ++k) {
            std::complex<double> want = 0;
            for (int j = 0; j < 16; ++j)
                want += std::complex<double>(x[r * 32 + 2 * j], x[r * 32 + 2 * j + 1]) *
                        std::polar(1.0, -2 * M_PI * j * k / 16);
            // The absolute bound is tol × 16, one tol for each of the 16 summed terms.
            EXPECT_NEAR(got[r * 32 + 2 * k], want.real(), tol * 16) << r << " " << k;
            EXPECT_NEAR(got[r * 32 + 2 * k + 1], want.imag(), tol * 16) << r << " " << k;
            // The dB reference uses the GPU's own bins, so only the log stage is compared here.
            double mag2 = std::norm(std::complex<double>(got[r * 32 + 2 * k], got[r * 32 + 2 * k + 1]));
            EXPECT_NEAR(gdb[r * 16 + k], 10 * std::log10(std::max(mag2, 1e-10)), 1e-3) << r << " " << k;
        }
    in->release();
    out->release();
    db->release();
}

INSTANTIATE_TEST_SUITE_P(HalfAndFloat, Dialect, ::testing::Values(0, 1));

}  // namespace
