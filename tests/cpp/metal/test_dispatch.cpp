/*
 * Compiles small kernels from the shared head() and builtins() text, dispatches them through
 * encode and run, and reads the shared buffers back to check how dispatches behave. The tests
 * cover binding every argument kind at its index, keeping results apart when several threads each
 * commit on their own queue, and keeping the count of memory mappings bounded while threads that
 * committed 1024-thread barrier groups stay alive. They also cover a forked child running kernels
 * after the fork. Each kernel exchanges values through threadgroup memory around a barrier, so a
 * wrong binding, a shared stack or a missing worker shows up as a wrong value.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "metal_test_util.h"

namespace {

using namespace metal_test;

TEST(Dispatch, EveryArgumentKindBindsAtItsIndex) {
    // Buffers at non-zero offsets, 4- and 8-byte scalars, threadgroup memory,
    // the three built-ins, and a 2-D grid.
    std::string src = head() +
        "kernel void tonvik_bind(const device float* a [[buffer(0)]], device float* out [[buffer(1)]], "
        "constant int& n [[buffer(2)]], constant I64& big [[buffer(3)]], threadgroup float* sh [[threadgroup(0)]]" +
        builtins() +
        "  I64 i = (I64)tg_pos.x * tg_size.x + tid_in_tg;\n"
        "  sh[tid_in_tg] = (float)tg_pos.y;\n"
        "  if (i >= n) return;\n"
        "  I64 row = tg_pos.y;\n"
        "  out[row * n + i] = a[row * n + i] + (float)(big >> 33) + 100.0f * sh[tid_in_tg];\n"
        "}\n";
    auto p = pipeline(src, "tonvik_bind");
    const int n = 1000, rows = 3;
    std::vector<float> a(4 + rows * n);
    // a starts at -4, so a[4 + k] == k, and the 16-byte offset makes a[0] on the GPU read 0.
    std::iota(a.begin(), a.end(), -4.0f);
    MTL::Buffer* in = buffer_of(a);
    // 8 extra bytes leave room for the 8-byte output offset: two floats below the written range.
    MTL::Buffer* out = device()->newBuffer(8 + rows * n * 4, MTL::ResourceStorageModeShared);
    // big >> 33 gives 5 on the GPU, which checks that all 8 bytes of the scalar arrive.
    int64_t big = int64_t(5) << 33;
    auto status = run([&](MTL::CommandBuffer* cb) {
        // 4 groups of 256 threads give 1024 threads per row, covering n = 1000; the last 24 write
        // sh and return. Threadgroup memory is 256 floats.
        encode(cb, p, {{in, 16, {}}, {out, 8, {}}, bytes<int>(n), bytes<int64_t>(big)},
               MTL::Size(4, rows, 1), MTL::Size(256, 1, 1), 256 * 4);
    });
    EXPECT_EQ(status, MTL::CommandBufferStatusCompleted);
    auto got = read<float>(out, rows * n, 8);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(got[r * n + i], float(r * n + i) + 5.0f + 100.0f * r) << r << " " << i;
    EXPECT_EQ(read<float>(out, 2)[0], 0.0f);  // below the offset: untouched, and new buffers hold zeros
    in->release();
    out->release();
}

TEST(Dispatch, CommitsFromSeveralThreadsEachGetTheirOwnResults) {
    // Four threads, each with its own queue, commit barrier kernels at once.
    std::string src = head() +
        "kernel void tonvik_mt(device int* out [[buffer(0)]], constant int& salt [[buffer(1)]], "
        "threadgroup int* sh [[threadgroup(0)]]" + builtins() +
        "  sh[tid_in_tg] = salt + (int)tid_in_tg;\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  out[tg_pos.x * 128 + tid_in_tg] = sh[127 - tid_in_tg] + (int)tg_pos.x;\n"
        "}\n";
    auto p = pipeline(src, "tonvik_mt");
    std::vector<int> bad(4, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            MTL::CommandQueue* q = device()->newCommandQueue();
            MTL::Buffer* out = device()->newBuffer(16 * 128 * 4, MTL::ResourceStorageModeShared);
            for (int round = 0; round < 20; ++round) {
                // The salt differs for each thread and round, so a result left by another thread
                // or round would not match.
                int salt = 1000 * t + round;
                Pool pool;
                MTL::CommandBuffer* cb = q->commandBuffer();
                encode(cb, p, {{out, 0, {}}, bytes<int>(salt)}, MTL::Size(16, 1, 1), MTL::Size(128, 1, 1), 512);
                cb->commit();
                cb->waitUntilCompleted();
                auto got = read<int>(out, 16 * 128);
                // Each thread reads the sh slot of its mirror thread, salt + 127 - tid, and adds
                // its group number i / 128.
                for (int i = 0; i < 16 * 128; ++i) bad[t] += got[i] != salt + 127 - i % 128 + i / 128;
            }
            out->release();
            q->release();
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// On Linux each line of /proc/self/maps is one mapping, so the line count is the process's mapping
// count.
size_t mapping_count() {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

TEST(Dispatch, FiberStacksDoNotGrowWithTheThreadsThatCommit) {
    // A 1024-thread group with a barrier runs on 1024 fiber stacks of two
    // mappings each. Threads that commit such groups, and stay alive (as in
    // a thread pool), share those stacks instead of keeping a set each:
    // else some tens of them exhaust vm.max_map_count.
    std::string src = head() +
        "kernel void tonvik_stacks(device float* out [[buffer(0)]], threadgroup float* sh [[threadgroup(0)]]" +
        builtins() +
        "  sh[tid_in_tg] = (float)tid_in_tg;\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  out[tg_pos.x * 1024 + tid_in_tg] = sh[1023 - tid_in_tg];\n"
        "}\n";
    auto p = pipeline(src, "tonvik_stacks");
    MTL::Buffer* out = device()->newBuffer(1024 * 4, MTL::ResourceStorageModeShared);
    auto dispatch = [&] {
        return run([&](MTL::CommandBuffer* cb) {
            encode(cb, p, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(1024, 1, 1), 4096);
        });
    };
    // Dispatching once first puts one set of stacks into the baseline count taken next.
    ASSERT_EQ(dispatch(), MTL::CommandBufferStatusCompleted);
    const size_t before = mapping_count();
    const int threads = 6;
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    bool leave = false;
    std::vector<int> bad(threads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            bad[t] = dispatch() != MTL::CommandBufferStatusCompleted;
            std::unique_lock<std::mutex> lk(mu);
            ++finished;
            cv.notify_all();
            cv.wait(lk, [&] { return leave; });  // alive while the mappings are counted, as in a pool
        });
    size_t during = 0;
    {
        std::unique_lock<std::mutex> lk(mu);
        // Counts only once all six threads have dispatched and while every one of them is still
        // alive.
        cv.wait(lk, [&] { return finished == threads; });
        during = mapping_count();
        leave = true;
        cv.notify_all();
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(bad, std::vector<int>(threads, 0));
    // One more set of stacks would be 2048 mappings; thread stacks add a few each.
    EXPECT_LT(during, before + 1024) << before;
    auto got = read<float>(out, 1024);
    // Each slot holds the value of its mirror thread, 1023 - i.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(got[i], float(1023 - i)) << i;
    out->release();
}

TEST(Dispatch, ForkedChildRunsKernelsOnItsOwnWorkers) {
    // The parent's workers are gone in the child; its first dispatch starts new ones.
    std::string src = head() +
        "kernel void tonvik_fork(device int* out [[buffer(0)]], threadgroup int* sh [[threadgroup(0)]]" + builtins() +
        "  sh[tid_in_tg] = (int)tid_in_tg;\n"
        "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
        "  out[tg_pos.x * 64 + tid_in_tg] = sh[63 - tid_in_tg];\n"
        "}\n";
    auto p = pipeline(src, "tonvik_fork");
    MTL::Buffer* out = device()->newBuffer(64 * 64 * 4, MTL::ResourceStorageModeShared);
    auto dispatch = [&] {
        return run([&](MTL::CommandBuffer* cb) {
            encode(cb, p, {{out, 0, {}}}, MTL::Size(64, 1, 1), MTL::Size(64, 1, 1), 256);
        });
    };
    // The parent dispatches before forking, so its workers exist when fork is called.
    ASSERT_EQ(dispatch(), MTL::CommandBufferStatusCompleted);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a hang ends the child by signal
        // Clearing the buffer means the check sees only what the child's own dispatch wrote.
        std::memset(out->contents(), 0, out->length());
        bool ok = dispatch() == MTL::CommandBufferStatusCompleted;
        auto got = read<int>(out, 64 * 64);
        for (int i = 0; i < 64 * 64; ++i) ok = ok && got[i] == 63 - i % 64;
        // _exit skips atexit handlers and static destructors, so the child does not run the test
        // framework's teardown.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    out->release();
}

}  // namespace
