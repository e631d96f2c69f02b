// The stand-in's checks that make kernel faults visible: guard pages, kernels
// under the sanitizers, single-precision literals, open encoders at commit,
// failing dispatches on request; and cold compiles that do not wait for each other.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "metal_test_util.h"
#include "platform/metal/internal.h"

namespace {

using namespace metal_test;

// out[at] = value: the kernel through which the index checks are shown.
const std::string& store_source() {
    // Built once on first use and reused by every test here; the body follows builtins() directly,
    // so builtins() ends the parameter list and opens the kernel body.
    static const std::string src = head() +
        "kernel void tonvik_store(device float* out [[buffer(0)]], constant int& at [[buffer(1)]]" + builtins() +
        "  out[at] = 7.0f;\n"
        "}\n";
    return src;
}

// Builds the pipeline for the store kernel and runs one group of one thread that writes 7.0f at
// index at of out. It returns the command buffer's final status, so a caller can tell a completed
// store from a failed one.
MTL::CommandBufferStatus store(MTL::Buffer* out, int at) {
    auto p = pipeline(store_source(), "tonvik_store");
    return run([&](MTL::CommandBuffer* cb) {
        encode(cb, p, {{out, 0, {}}, bytes<int>(at)}, MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
    });
}

// mkdtemp fills in the X's of tmpl in place and returns null on failure; the empty string then
// marks that failure, which every caller checks with ASSERT_FALSE before using the directory.
std::string temp_dir() {
    char tmpl[] = "/tmp/tonvik-checks-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

TEST(Checks, UnsuffixedLiteralsAreSinglePrecision) {
    // 2^24 + 1 is not a float: each sum rounds back to 2^24 as on the GPU
    // (in double the differences would be 1). Integer literals stay integers.
    std::string src = head() +
        "kernel void tonvik_literals(device float* io [[buffer(0)]], device int* n [[buffer(1)]]" + builtins() +
        "  float a = io[0];\n"
        "  io[1] = a + 1.0 - a;  io[2] = a + 1. - a;  io[3] = a + .5e0 - a;\n"
        "  io[4] = a + 0x1p0 - a;  io[5] = a + 1.0f - a;\n"
        "  n[0] = 7 / 2;  n[1] = sizeof(2.5);  n[2] = sizeof(0x10);\n"
        "}\n";
    auto p = pipeline(src, "tonvik_literals");
    std::vector<float> io(6, -1.0f);
    // 2^24 is the first integer after which float cannot hold the next one. The other slots start
    // at -1, so a slot the kernel never wrote cannot pass as 0.
    io[0] = 16777216.0f;
    MTL::Buffer* b = buffer_of(io);
    MTL::Buffer* n = buffer_of(std::vector<int>(3, 0));
    ASSERT_EQ(run([&](MTL::CommandBuffer* cb) {
                  encode(cb, p, {{b, 0, {}}, {n, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
              }),
              MTL::CommandBufferStatusCompleted);
    EXPECT_EQ(read<float>(b, 6), (std::vector<float>{16777216.0f, 0, 0, 0, 0, 0}));
    // 7 / 2 is integer division, giving 3; sizeof(2.5) is 4 only if the unsuffixed literal is
    // float; sizeof(0x10) is the 4 of int.
    EXPECT_EQ(read<int>(n, 3), (std::vector<int>{3, 4, 4}));
    b->release();
    n->release();
}

TEST(Checks, GuardPageEndsEachBuffer) {
    // 1000 floats: a store at 1010 stays inside the page-rounded allocation
    // without the guard and faults with it.
    if (in_child()) {
        // 1000 floats are 4000 bytes, so the buffer's last byte is at offset 3999.
        MTL::Buffer* out = device()->newBuffer(1000 * sizeof(float), MTL::ResourceStorageModeShared);
        auto end = reinterpret_cast<uintptr_t>(out->contents()) + 4000;
        // Exit code 3: the buffer does not end on a 4096-byte boundary, so there is no guard page
        // right behind it.
        if (end % 4096 != 0) _exit(3);
        // Exit code 4: an in-range store at index 999 (byte 3996) did not complete or did not
        // land.
        if (store(out, 999) != MTL::CommandBufferStatusCompleted || read<float>(out, 1, 999 * 4)[0] != 7.0f) _exit(4);
        // Index 1010 is byte 4040, 40 bytes past the end and inside the guard page.
        store(out, 1010);
        _exit(0);  // not reached with the guard
    }
    // Without the guard setting, the same store lands in the slack of the page-rounded allocation
    // and completes.
    MTL::Buffer* out = device()->newBuffer(1000 * sizeof(float), MTL::ResourceStorageModeShared);
    EXPECT_EQ(store(out, 1010), MTL::CommandBufferStatusCompleted);
    out->release();
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    // Reruns this same test in a child with the guard setting. There in_child() takes the branch
    // above, and the exit code tells which step ended it.
    int code = rerun("Checks.GuardPageEndsEachBuffer", {"TONVIK_METAL_GUARD=1"}, dir + "/child.log");
    std::filesystem::remove_all(dir);
    EXPECT_NE(code, 0) << "the store past the end was not stopped";
    EXPECT_NE(code, 3) << "the buffer does not end at the page";
    EXPECT_NE(code, 4) << "a store inside the buffer failed";
}

#if defined(__SANITIZE_ADDRESS__)
// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Checks, SanitizedKernelNamesItsOutOfBoundsLine) {
    if (in_child()) {
        // 1024 floats fill the allocation exactly: 1030 is past it.
        MTL::Buffer* out = device()->newBuffer(1024 * sizeof(float), MTL::ResourceStorageModeShared);
        // Index 1030 is byte 4120, 24 bytes past the allocation.
        store(out, 1030);
        _exit(0);
    }
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string log = dir + "/child.log";
    EXPECT_NE(rerun("Checks.SanitizedKernelNamesItsOutOfBoundsLine", {}, log), 0);
    std::string out = slurp(log);
    EXPECT_NE(out.find("heap-buffer-overflow"), std::string::npos) << out;
    EXPECT_NE(out.find("tonvik_store"), std::string::npos) << out;
    EXPECT_NE(out.find("program_source:7"), std::string::npos) << out;
    std::filesystem::remove_all(dir);
}
#endif

TEST(Checks, CommitWithAnOpenEncoderFailsAndRunsNothing) {
    auto p = pipeline(store_source(), "tonvik_store");
    MTL::Buffer* out = device()->newBuffer(16, MTL::ResourceStorageModeShared);
    Pool pool;
    MTL::CommandBuffer* cb = queue()->commandBuffer();
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(out, 0, 0);
    int at = 0;
    enc->setBytes(&at, sizeof(at), 1);
    enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
    // The encoder is committed while still open; endEncoding was never called.
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), MTL::CommandBufferStatusError);
    ASSERT_NE(cb->error(), nullptr);
    EXPECT_NE(std::string(cb->error()->localizedDescription()->utf8String()).find("encoder still open"),
              std::string::npos);
    // Nothing ran, so the buffer keeps its initial zero.
    EXPECT_EQ(read<float>(out, 1)[0], 0.0f);
    // The encoder is closed only after the assertions, so the failure above comes from the open
    // encoder alone.
    enc->endEncoding();
    out->release();
}

TEST(Checks, FailingDispatchHookFailsOnlyItsKernel) {
    MTL::Buffer* out = device()->newBuffer(16, MTL::ResourceStorageModeShared);
    // Naming another kernel must leave this kernel's dispatch unaffected.
    MTL::failDispatchesOf("tonvik_other");
    EXPECT_EQ(store(out, 0), MTL::CommandBufferStatusCompleted);
    MTL::failDispatchesOf("tonvik_store");
    Pool pool;
    MTL::CommandBuffer* cb = queue()->commandBuffer();
    auto p = pipeline(store_source(), "tonvik_store");
    encode(cb, p, {{out, 0, {}}, bytes<int>(1)}, MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
    cb->commit();
    // Clears the hook before any further dispatch, so later tests run normally.
    MTL::failDispatchesOf(nullptr);
    EXPECT_EQ(cb->status(), MTL::CommandBufferStatusError);
    EXPECT_NE(std::string(cb->error()->localizedDescription()->utf8String()).find("tonvik_store"), std::string::npos);
    // out[0] holds 7 from the unhooked run above; out[1] stays 0 because the hooked dispatch to
    // index 1 never ran.
    EXPECT_EQ(read<float>(out, 2), (std::vector<float>{7.0f, 0.0f}));
    out->release();
}

TEST(Checks, DistinctKernelsCompileAtOnce) {
    // The compiler of tonvik_slow waits until tonvik_fast has been compiled;
    // were cold compiles serialised, it would give up and fail.
    if (in_child()) {
        const std::string marks = std::getenv("TONVIK_TEST_MARKS");
        // The pid goes into the stored constant, so each child's sources are new and no earlier
        // compile can serve them.
        const std::string tag = std::to_string(getpid());
        auto src = [&](const char* name) {
            return head() + "kernel void " + name + "(device float* out [[buffer(0)]]" + builtins() + "  out[0] = " +
                   tag + ".0f;\n}\n";
        };
        bool slow_ok = false;
        std::thread slow([&] {
            try {
                pipeline(src("tonvik_slow"), "tonvik_slow");
                slow_ok = true;
            } catch (const std::exception&) {
            }
        });
        // Waits up to 600 × 50 ms = 30 s for the wrapper to mark that the slow compile has begun,
        // so the fast compile is known to overlap it.
        for (int i = 0; i < 600 && !std::filesystem::exists(marks + "/slow_started"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool fast_ok = true;
        try {
            pipeline(src("tonvik_fast"), "tonvik_fast");
        } catch (const std::exception&) {
            fast_ok = false;
        }
        slow.join();
        // Exit code 5 means at least one of the two compiles failed.
        _exit(slow_ok && fast_ok ? 0 : 5);
    }
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string cxx = tonvik::mtl::find_compiler();
    ASSERT_FALSE(cxx.empty());
    const std::string wrapper = dir + "/cxx";
    {
        std::ofstream w(wrapper);
        // The script finds the .cpp argument. For the slow kernel it marks slow_started and waits
        // up to 400 × 0.05 s = 20 s for fast_done, or else exits 1. It then runs the real compiler
        // and, after compiling the fast kernel, marks fast_done.
        w << "#!/bin/sh\n"
             "src=\nfor a; do case $a in *.cpp) src=$a;; esac; done\n"
             "if [ -n \"$src\" ] && grep -q tonvik_slow \"$src\"; then\n"
             "  touch " << dir << "/slow_started\n"
             "  i=0; while [ ! -e " << dir << "/fast_done ]; do sleep 0.05; i=$((i+1)); [ $i -gt 400 ] && exit 1; done\n"
             "fi\n"
          << cxx << " \"$@\"; rc=$?\n"
             "[ -n \"$src\" ] && grep -q tonvik_fast \"$src\" && touch " << dir << "/fast_done\n"
             "exit $rc\n";
    }
    // Mode 0700 makes the wrapper executable, so it can be run as the compiler.
    chmod(wrapper.c_str(), 0700);
    // The disk cache is off, so both kernels compile cold through the wrapper.
    EXPECT_EQ(rerun("Checks.DistinctKernelsCompileAtOnce",
                    {"TONVIK_METAL_CXX=" + wrapper, "TONVIK_METAL_DISK_CACHE=0", "TONVIK_TEST_MARKS=" + dir}),
              0);
    std::filesystem::remove_all(dir);
}

}  // namespace
