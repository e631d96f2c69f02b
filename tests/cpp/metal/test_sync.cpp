// Kernels whose threads meet: barriers, SIMD exchanges, atomics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "metal_test_util.h"

namespace {

using namespace metal_test;

// Each group of 1024 threads sums one row: s halves from 512 down to 1, so ten steps leave the
// total in red[0], and the barrier after each step stops a thread from reading red[tid + s] before
// that slot's owner has added into it.
TEST(Sync, ThreadgroupReductionOf1024Threads) {
    // Tree sum with a barrier after every step, one group per row.
    std::string src = head() +
        "kernel void tonvik_sum(const device float* x [[buffer(0)]], device float* out [[buffer(1)]], "
        "threadgroup float* red [[threadgroup(0)]]" + builtins() +
        "  I64 row = tg_pos.x;\n"
        "  red[tid_in_tg] = x[row * 1024 + tid_in_tg];\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  for (uint s = 512; s > 0; s >>= 1) {\n"
        "    if (tid_in_tg < s) red[tid_in_tg] += red[tid_in_tg + s];\n"
        "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  }\n"
        "  if (tid_in_tg == 0) out[row] = red[0];\n"
        "}\n";
    auto p = pipeline(src, "tonvik_sum");
    const int rows = 37;
    std::vector<float> x(rows * 1024);
    std::mt19937 rng(1);
    // Values lie in [-1000, 1000], so any partial sum of a row stays within 1024 * 1000 = 1024000,
    // far below 2^24; the GPU's tree order then matches the host's sequential sum bit for bit,
    // which is why the check is EXPECT_EQ and not a tolerance.
    for (auto& v : x) v = float(int(rng() % 2001) - 1000);  // integers: every order sums exactly
    MTL::Buffer* in = buffer_of(x);
    // One float of output, 4 bytes, per row.
    MTL::Buffer* out = device()->newBuffer(rows * 4, MTL::ResourceStorageModeShared);
    EXPECT_EQ(run([&](MTL::CommandBuffer* cb) {
                  // 37 groups of 1024 threads, tg_pos.x picking the row; 4096 bytes matches red,
                  // 1024 floats of 4 bytes.
                  encode(cb, p, {{in, 0, {}}, {out, 0, {}}}, MTL::Size(rows, 1, 1), MTL::Size(1024, 1, 1), 4096);
              }),
              MTL::CommandBufferStatusCompleted);
    auto got = read<float>(out, rows);
    for (int r = 0; r < rows; ++r) {
        // Host reference in double, exact for the same reason as the inputs.
        double want = 0;
        for (int i = 0; i < 1024; ++i) want += x[r * 1024 + i];
        EXPECT_EQ(got[r], float(want)) << r;
    }
    in->release();
    out->release();
}

// Slot 31 - clz(m) is log2(m), so each thread's five slots hold the shuffles for m = 1, 2, 4, 8,
// 16; the butterfly with h from 16 down to 1 leaves in every lane the sum over its SIMD group, x =
// 0 + 1 + ... + 31 = 496 and y = 32 times the group index.
TEST(Sync, SimdShuffleXorButterflyOver32Lanes) {
    // Per lane: the partner's value for each mask, and a butterfly sum of a
    // float2 over the SIMD group; 96 threads = three SIMD groups.
    std::string src = head(true) +
        "kernel void tonvik_bfly(device float* part [[buffer(0)]], device cplx* sum [[buffer(1)]]" + builtins() +
        "  uint lane = tid_in_tg % 32;\n"
        "  float v = (float)(tid_in_tg * 3 + 1);\n"
        "  for (uint m = 1; m < 32; m <<= 1) part[tid_in_tg * 5 + (31 - clz(m))] = simd_shuffle_xor(v, (ushort)m);\n"
        "  cplx z = cmk((float)lane, (float)(tid_in_tg / 32));\n"
        "  for (uint h = 16; h > 0; h >>= 1) {\n"
        "    cplx q = cmk(simd_shuffle_xor(z.x, h), simd_shuffle_xor(z.y, h));\n"
        "    z = cadd(z, q);\n"
        "  }\n"
        "  sum[tid_in_tg] = z;\n"
        "}\n";
    auto p = pipeline(src, "tonvik_bfly");
    const unsigned n = 96;
    // Five floats per thread, one per xor mask.
    MTL::Buffer* part = device()->newBuffer(n * 5 * 4, MTL::ResourceStorageModeShared);
    // One cplx of two floats, 8 bytes, per thread, read back as float pairs.
    MTL::Buffer* sum = device()->newBuffer(n * 8, MTL::ResourceStorageModeShared);
    EXPECT_EQ(run([&](MTL::CommandBuffer* cb) {
                  // Two groups of 96 threads; the kernel indexes only by tid_in_tg, so both groups
                  // write the same values to the same slots.
                  encode(cb, p, {{part, 0, {}}, {sum, 0, {}}}, MTL::Size(2, 1, 1), MTL::Size(n, 1, 1));
              }),
              MTL::CommandBufferStatusCompleted);
    auto got = read<float>(part, n * 5);
    auto s = read<float>(sum, n * 2);
    for (unsigned t = 0; t < n; ++t) {
        for (unsigned b = 0; b < 5; ++b) {
            // Same SIMD group (high bits of t kept), lane with bit b flipped: t = 37 (lane 5) and
            // b = 1 give 32 | 7 = 39, whose value is 39 * 3 + 1 = 118.
            unsigned partner = (t & ~31u) | ((t % 32) ^ (1u << b));
            EXPECT_EQ(got[t * 5 + b], float(partner * 3 + 1)) << t << " bit " << b;
        }
        // All lanes of a SIMD group end with the same totals; thread 70 is in group 2, so its y is
        // 64.
        EXPECT_EQ(s[2 * t], 496.0f) << t;
        EXPECT_EQ(s[2 * t + 1], 32.0f * (t / 32)) << t;
    }
    part->release();
    sum->release();
}

// Surviving threads read their neighbour (t + 1) % live, store twice it, then read the neighbour
// again, so thread t ends with 2 * ((t + 2) % live); the middle barrier stops a thread from
// overwriting sh[t] while the thread before it may still be reading it.
TEST(Sync, ThreadsThatReturnEarlyStillReleaseBarriers) {
    // Threads past the count leave before the barriers; the rest shift their
    // values through threadgroup memory, twice, with a partial SIMD group
    // (100 threads) and a shuffle between the barriers.
    std::string src = head() +
        "kernel void tonvik_early(device float* out [[buffer(0)]], constant int& live [[buffer(1)]], "
        "threadgroup float* sh [[threadgroup(0)]]" + builtins() +
        "  if ((int)tid_in_tg >= live) return;\n"
        "  sh[tid_in_tg] = (float)tid_in_tg;\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  float left = sh[(tid_in_tg + 1) % live];\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  sh[tid_in_tg] = left * 2.0f;\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  out[tg_pos.x * 100 + tid_in_tg] = sh[(tid_in_tg + 1) % live];\n"
        "}\n";
    auto p = pipeline(src, "tonvik_early");
    // live = 1 wraps onto the thread itself, 31 and 33 sit either side of a 32-lane boundary, 64
    // ends exactly on one, and 99 leaves one returned thread in the last, four-thread SIMD group
    // of 100.
    for (int live : {1, 31, 33, 64, 99}) {
        // A fresh buffer per case: 3 groups of 100 floats.
        MTL::Buffer* out = device()->newBuffer(3 * 100 * 4, MTL::ResourceStorageModeShared);
        EXPECT_EQ(run([&](MTL::CommandBuffer* cb) {
                      // live goes in as a constant int; 400 bytes is sh, one float per thread.
                      encode(cb, p, {{out, 0, {}}, bytes<int>(live)}, MTL::Size(3, 1, 1), MTL::Size(100, 1, 1), 400);
                  }),
                  MTL::CommandBufferStatusCompleted)
            << live;
        auto got = read<float>(out, 300);
        for (int g = 0; g < 3; ++g)
            for (int t = 0; t < 100; ++t)
                ASSERT_EQ(got[g * 100 + t], t < live ? 2.0f * float((t + 2) % live) : 0.0f) << live << " " << t;
        out->release();
    }
}

// Per SIMD group, lanes 0-15 swap in pairs, so v is t ^ 1 there and t in lanes 16-31; the xor 16
// exchange hands each lane the other half's v, the upper half swaps -v in pairs and returns, and
// only the lower half reaches the second barrier and writes 1.
TEST(Sync, SimdExchangeGoesOnWithoutLanesWaitingAtABarrier) {
    // Lanes waiting at a barrier are inactive for an exchange in a branch
    // they skipped; the partners are all active. A later exchange of the
    // whole SIMD group (xor 16 crosses the branch) still pairs correctly,
    // and threads that return without a barrier let the others' barrier go.
    std::string src = head() +
        "kernel void tonvik_divshfl(device float* out [[buffer(0)]], threadgroup float* sh [[threadgroup(0)]]" +
        builtins() +
        "  float v = (float)tid_in_tg;\n"
        "  if ((tid_in_tg & 31) < 16) v = simd_shuffle_xor(v, 1);\n"
        "  sh[tid_in_tg] = v;\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  out[tid_in_tg] = simd_shuffle_xor(sh[tid_in_tg], 16);\n"
        "  if ((tid_in_tg & 31) >= 16) { out[96 + tid_in_tg] = simd_shuffle_xor(-v, 1); return; }\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  out[192 + tid_in_tg] = 1.0f;\n"
        "}\n";
    auto p = pipeline(src, "tonvik_divshfl");
    const unsigned n = 96;
    MTL::Buffer* out = device()->newBuffer(3 * n * 4, MTL::ResourceStorageModeShared);
    ASSERT_EQ(run([&](MTL::CommandBuffer* cb) {
                  // Both groups write identical values to the same slots; n * 4 bytes gives sh one
                  // float per thread.
                  encode(cb, p, {{out, 0, {}}}, MTL::Size(2, 1, 1), MTL::Size(n, 1, 1), n * 4);
              }),
              MTL::CommandBufferStatusCompleted);
    auto got = read<float>(out, 3 * n);
    // Host model of v after the branch: t = 5 gives 4 and t = 20 stays 20, so got[5] should be
    // v(21) = 21 and got[20] should be v(4) = 5.
    auto v = [](unsigned t) { return float((t & 31) < 16 ? t ^ 1 : t); };
    for (unsigned t = 0; t < n; ++t) {
        EXPECT_EQ(got[t], v(t ^ 16)) << t;
        bool early = (t & 31) >= 16;
        // Only upper-half lanes write the middle third and only lower-half lanes the last third;
        // each other slot is expected to read 0.
        EXPECT_EQ(got[n + t], early ? -v(t ^ 1) : 0.0f) << t;
        EXPECT_EQ(got[2 * n + t], early ? 0.0f : 1.0f) << t;
    }
    out->release();
}

// Thread i from 0 to 2^18 - 1 adds i % 5 to bin i % 7 and 1 to the counter acc[7]; each bin gets
// about 2^18 / 7 = 37449 adds averaging 2, near 74898, and the counter reaches 262144, all well
// inside float's exact integers.
TEST(Sync, AtomicFloatAddsFrom2To18ThreadsSumExactly) {
    // Integer-valued addends keep every partial sum exact below 2^24, so any
    // order of the concurrent additions gives the same totals.
    std::string src = head() +
        "kernel void tonvik_acc(device float* acc [[buffer(0)]]" + builtins() +
        "  I64 i = (I64)tg_pos.x * 256 + tid_in_tg;\n"
        "  atomic_fetch_add_explicit((device atomic_float*)&(acc[i % 7]), (float)(i % 5), memory_order_relaxed);\n"
        "  atomic_fetch_add_explicit((device atomic_float*)&(acc[7]), 1.0f, memory_order_relaxed);\n"
        "}\n";
    auto p = pipeline(src, "tonvik_acc");
    // 262144 threads as 1024 groups of 256, matching the kernel's tg_pos.x * 256 + tid_in_tg.
    const int64_t n = 1 << 18;
    // Seven bins and the thread counter, 4 bytes each.
    MTL::Buffer* acc = device()->newBuffer(8 * 4, MTL::ResourceStorageModeShared);
    EXPECT_EQ(run([&](MTL::CommandBuffer* cb) {
                  encode(cb, p, {{acc, 0, {}}}, MTL::Size(n / 256, 1, 1), MTL::Size(256, 1, 1));
              }),
              MTL::CommandBufferStatusCompleted);
    std::vector<double> want(8, 0.0);
    // Host totals in double, mirroring each thread's two adds.
    for (int64_t i = 0; i < n; ++i) {
        want[i % 7] += double(i % 5);
        want[7] += 1;
    }
    auto got = read<float>(acc, 8);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(got[k], float(want[k])) << k;
    acc->release();
}

// Threads 0-15 zero the bins and the first barrier keeps any add from landing in an uncleared bin;
// each thread strides its group's row by tg_size.x, and the second barrier lets every add finish
// before threads 0-15 copy the bins out.
TEST(Sync, ThreadgroupAtomicIntHistogram) {
    // Per-group histogram of 16 bins in threadgroup memory, cleared and read
    // back around barriers.
    std::string src = head() +
        "kernel void tonvik_hist(const device int* x [[buffer(0)]], device int* out [[buffer(1)]], "
        "constant I64& n [[buffer(2)]], threadgroup char* smem [[threadgroup(0)]]" + builtins() +
        "  TG int* h = (TG int*)smem;\n"
        "  if (tid_in_tg < 16) h[tid_in_tg] = 0;\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  for (I64 i = tid_in_tg; i < n; i += tg_size.x) {\n"
        "    int v = x[(I64)tg_pos.x * n + i];\n"
        "    atomic_fetch_add_explicit((threadgroup atomic_int*)&(h[v & 15]), 1, memory_order_relaxed);\n"
        "  }\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  if (tid_in_tg < 16) out[tg_pos.x * 16 + tid_in_tg] = h[tid_in_tg];\n"
        "}\n";
    auto p = pipeline(src, "tonvik_hist");
    const int64_t n = 5000;
    const int rows = 4;
    std::vector<int> x(rows * n);
    std::mt19937 rng(7);
    // Values 0..999; kernel and host both bin by v & 15, the low four bits.
    for (auto& v : x) v = int(rng() % 1000);
    MTL::Buffer* in = buffer_of(x);
    MTL::Buffer* out = device()->newBuffer(rows * 16 * 4, MTL::ResourceStorageModeShared);
    EXPECT_EQ(run([&](MTL::CommandBuffer* cb) {
                  // n goes in as int64_t to match the kernel's I64; 5000 = 19 * 256 + 136, so
                  // threads 0-135 take 20 elements and the rest 19; 64 bytes is the 16 int bins.
                  encode(cb, p, {{in, 0, {}}, {out, 0, {}}, bytes<int64_t>(n)}, MTL::Size(rows, 1, 1),
                         MTL::Size(256, 1, 1), 64);
              }),
              MTL::CommandBufferStatusCompleted);
    auto got = read<int>(out, rows * 16);
    for (int r = 0; r < rows; ++r) {
        std::vector<int> want(16, 0);
        // Host histogram of the same row with the same bin rule.
        for (int64_t i = 0; i < n; ++i) want[x[r * n + i] & 15]++;
        for (int b = 0; b < 16; ++b) EXPECT_EQ(got[r * 16 + b], want[b]) << r << " " << b;
    }
    in->release();
    out->release();
}

// 3 groups of 64 threads each add 1 to acc[tid % 4], 16 adds per bin per group, so a cleared bin
// ends at 48; the two floats past the fill keep 123, showing that neither the fill nor the adds
// reach past the first 16 bytes.
TEST(Sync, BlitFillRunsBeforeTheDispatchEncodedAfterIt) {
    // The accumulator holds stale data; the fill clears it in the same
    // command buffer before the atomic adds run.
    std::string src = head() +
        "kernel void tonvik_ola(device float* acc [[buffer(0)]]" + builtins() +
        "  atomic_fetch_add_explicit((device atomic_float*)&(acc[tid_in_tg % 4]), 1.0f, memory_order_relaxed);\n"
        "}\n";
    auto p = pipeline(src, "tonvik_ola");
    std::vector<float> stale(6, 123.0f);
    MTL::Buffer* acc = buffer_of(stale);
    EXPECT_EQ(run([&](MTL::CommandBuffer* cb) {
                  MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
                  // 16 bytes is the first four floats; zero bytes read as 0.0f.
                  blit->fillBuffer(acc, NS::Range(0, 16), 0);
                  blit->endEncoding();
                  // Encoded after the blit encoder ended, in the same command buffer; 48 per bin
                  // holds only if the fill finished before the adds.
                  encode(cb, p, {{acc, 0, {}}}, MTL::Size(3, 1, 1), MTL::Size(64, 1, 1));
              }),
              MTL::CommandBufferStatusCompleted);
    auto got = read<float>(acc, 6);
    EXPECT_EQ(got, (std::vector<float>{48, 48, 48, 48, 123, 123}));
    acc->release();
}

// Half spacing just below 65504 is 32, so 65504 + 8 lies within half a step and rounds down; 65504
// * -2 goes to -inf; in [0.25, 0.5) the spacing is 2^-12, so 1/3 rounds to 1365 * 2^-12; the
// half2's second lane, 2 * 2 / 2, stays 2.
TEST(Sync, HalfArithmeticRoundsPerOperationAndOverflowsToInfinity) {
    // 300 * 300 overflows half (max 65504) before the division brings it
    // back; a float computation would give 300. Vector half2 does the same.
    std::string src = head() +
        "kernel void tonvik_half(device float* out [[buffer(0)]], constant float& s [[buffer(1)]]" + builtins() +
        "  half a = (half)s;\n"
        "  half b = a * a / a;\n"
        "  half2 v = half2((float)a, (float)2.0f);\n"
        "  half2 w = v * v / v;\n"
        "  half c = (half)65504.0f + (half)8.0f;\n"     // rounds back to 65504
        "  half d = (half)(1.0f / 3.0f);\n"
        "  out[0] = (float)b; out[1] = (float)w.x; out[2] = (float)w.y;\n"
        "  out[3] = (float)c; out[4] = (float)((half)65504.0f * (half)(-2.0f)); out[5] = (float)d;\n"
        "}\n";
    auto p = pipeline(src, "tonvik_half");
    MTL::Buffer* out = device()->newBuffer(6 * 4, MTL::ResourceStorageModeShared);
    EXPECT_EQ(run([&](MTL::CommandBuffer* cb) {
                  // s = 300 as a constant float; one thread suffices since the kernel writes six
                  // fixed slots.
                  encode(cb, p, {{out, 0, {}}, bytes<float>(300.0f)}, MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
              }),
              MTL::CommandBufferStatusCompleted);
    auto got = read<float>(out, 6);
    EXPECT_TRUE(std::isinf(got[0]) && got[0] > 0);
    EXPECT_TRUE(std::isinf(got[1]) && got[1] > 0);
    EXPECT_EQ(got[2], 2.0f);
    EXPECT_EQ(got[3], 65504.0f);
    EXPECT_TRUE(std::isinf(got[4]) && got[4] < 0);
    EXPECT_EQ(got[5], 0.333251953125f);  // the nearest half to 1/3
    out->release();
}

}  // namespace
