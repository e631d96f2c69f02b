// Costs of the Metal stand-in: a fiber switch at a barrier, a million-thread
// kernel with one barrier per thread, the plain loop for comparison, and a
// compiled kernel, cold and from the disk cache. Worker count as set by
// TONVIK_METAL_WORKERS (run with 1 for the one-core figures).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/metal/internal.h"
#include "platform/metal/metal.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Set once in main before any call: compile needs dev and time_dispatch needs queue, so both must
// be filled before either helper runs.
MTL::Device* dev;
MTL::CommandQueue* queue;

MTL::ComputePipelineState* compile(const std::string& src, const char* entry) {
    // The pool collects the autoreleased objects made here, such as the NS::String arguments, and
    // is released before returning.
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    NS::Error* err = nullptr;
    MTL::Library* lib = dev->newLibrary(NS::String::string(src.c_str(), NS::UTF8StringEncoding), nullptr, &err);
    if (!lib) {
        std::fprintf(stderr, "%s\n", err ? err->localizedDescription()->utf8String() : "compile failed");
        // A kernel that fails to compile ends the program, so callers never get a null pipeline.
        std::exit(1);
    }
    MTL::Function* fn = lib->newFunction(NS::String::string(entry, NS::UTF8StringEncoding));
    MTL::ComputePipelineState* p = dev->newComputePipelineState(fn, &err);
    // The function and library are released once the pipeline exists; the pipeline returned is the
    // caller's to release.
    fn->release();
    lib->release();
    pool->release();
    return p;
}

// Best time of reps dispatches of groups x threads.
double time_dispatch(MTL::ComputePipelineState* p, MTL::Buffer* out, unsigned groups, unsigned threads,
                     int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
        MTL::CommandBuffer* cb = queue->commandBuffer();
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(out, 0, 0);
        // One float of threadgroup memory per thread, at index 0, to match the sh parameter that
        // kernel() declares at threadgroup(0).
        enc->setThreadgroupMemoryLength(threads * 4, 0);
        enc->dispatchThreadgroups(MTL::Size(groups, 1, 1), MTL::Size(threads, 1, 1));
        enc->endEncoding();
        // The clock starts after encoding, so each sample measures only commit and run to
        // completion.
        auto t0 = clk::now();
        cb->commit();
        cb->waitUntilCompleted();
        best = std::min(best, seconds_since(t0));
        pool->release();
    }
    return best;
}

// Prefix shared by every generated kernel: the standard library, I64 as long, and the TG and DEV
// shorthands.
const char* head =
    "#include <metal_stdlib>\nusing namespace metal;\ntypedef long I64;\n#define TG threadgroup\n"
    "#define DEV device\n";

// Wraps a body in one fixed signature: out at buffer 0 (bound by setBuffer(out, 0, 0)), sh at
// threadgroup 0, and the thread's index, group position and group size.
std::string kernel(const char* name, const char* body) {
    return std::string(head) + "kernel void " + name +
           "(device float* out [[buffer(0)]], threadgroup float* sh [[threadgroup(0)]], "
           "uint tid_in_tg [[thread_index_in_threadgroup]], uint3 tg_pos [[threadgroup_position_in_grid]], "
           "uint3 tg_size [[threads_per_threadgroup]]) {\n" + body + "}\n";
}

// A kernel of the size the FFT generators write: an unrolled 32-point DFT
// per thread in registers.
std::string big_kernel(int salt) {
    // Each group owns a block of 64 floats from b = group index × 64: it reads the first 32 and
    // writes the last 32, so groups never overlap.
    std::string body = "  float re[32], im[32];\n  I64 b = (I64)tg_pos.x * 64;\n";
    for (int k = 0; k < 32; ++k)
        body += "  re[" + std::to_string(k) + "] = out[b + " + std::to_string(k) + "]; im[" + std::to_string(k) +
                "] = 0.0f;\n";
    for (int k = 0; k < 32; ++k) {
        body += "  { float sr = 0.0f, si = 0.0f;\n";
        for (int j = 0; j < 32; ++j) {
            // Twiddle angle for input j of output k; taking (j * k) % 32 keeps it within one turn,
            // for example j = 5, k = 9 gives 45 % 32 = 13.
            double a = -6.283185307179586 * ((j * k) % 32) / 32;
            char buf[256];
            std::snprintf(buf, sizeof(buf), "    sr += re[%d] * %.9ef - im[%d] * %.9ef; si += re[%d] * %.9ef + im[%d] * %.9ef;\n",
                          j, std::cos(a), j, std::sin(a), j, std::sin(a), j, std::cos(a));
            body += buf;
        }
        // The real and imaginary sums are added into one float, so both enter the stored result.
        body += "    out[b + 32 + " + std::to_string(k) + "] = sr + si; }\n";
    }
    // The salt makes each variant's source text differ, so the n rounds of the compile loop get
    // distinct sources.
    body += "  // variant " + std::to_string(salt) + "\n";
    return kernel("tonvik_big", body.c_str());
}

}  // namespace

int main() {
    dev = MTL::CreateSystemDefaultDevice();
    if (!dev) {
        std::fprintf(stderr, "no device\n");
        return 1;
    }
    queue = dev->newCommandQueue();
    std::printf("metal stand-in: %u worker thread(s) (TONVIK_METAL_WORKERS)\n", tonvik::mtl::settings().workers);

    MTL::Buffer* out = dev->newBuffer(size_t(1) << 24, MTL::ResourceStorageModeShared);

    // One barrier per thread: every thread switches out at the barrier and back.
    auto barrier = compile(kernel("tonvik_barrier",
                                  "  sh[tid_in_tg] = (float)tid_in_tg;\n"
                                  "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
                                  "  out[(I64)tg_pos.x * tg_size.x + tid_in_tg] = sh[(tid_in_tg + 1) % tg_size.x];\n"),
                           "tonvik_barrier");
    // Each of the 64 iterations has two barriers: one so neighbours' writes are visible before the
    // read, and one so the next write cannot overwrite a value a neighbour has not yet read.
    auto many = compile(kernel("tonvik_many",
                               "  float v = (float)tid_in_tg;\n"
                               "  for (int i = 0; i < 64; ++i) {\n"
                               "    sh[tid_in_tg] = v;\n"
                               "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"
                               "    v += sh[(tid_in_tg + 1) % tg_size.x];\n"
                               "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"
                               "  }\n"
                               "  out[(I64)tg_pos.x * tg_size.x + tid_in_tg] = v;\n"),
                        "tonvik_many");
    // Same memory traffic as the barrier kernel but no barrier, to show what the barrier itself
    // costs.
    auto plain = compile(kernel("tonvik_plain",
                                "  sh[tid_in_tg] = (float)tid_in_tg;\n"
                                "  out[(I64)tg_pos.x * tg_size.x + tid_in_tg] = sh[tid_in_tg] * 2.0f;\n"),
                         "tonvik_plain");

    const unsigned threads = 1024, groups = 1024;  // 2^20 threads
    double t_barrier = time_dispatch(barrier, out, groups, threads, 5);
    double t_plain = time_dispatch(plain, out, groups, threads, 5);
    std::printf("1M threads, one barrier each:  %8.2f ms  (%.1f ns per thread)\n", t_barrier * 1e3,
                t_barrier * 1e9 / (double(groups) * threads));
    std::printf("1M threads, no barrier (loop):  %8.2f ms  (%.1f ns per thread)\n", t_plain * 1e3,
                t_plain * 1e9 / (double(groups) * threads));
    double t_many = time_dispatch(many, out, 64, threads, 3);
    // 128 barriers per thread, two for each of the 64 iterations, over 64 groups of 1024 threads.
    double switches = 64.0 * threads * 128;
    std::printf("barrier, per thread (out+in):   %8.1f ns  (64 groups x 1024 threads x 128 barriers)\n",
                t_many * 1e9 / switches);

    // Compiling: cold (disk cache in a fresh folder) and from the disk cache.
    char tmpl[] = "/tmp/tonvik-metal-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl names the new folder from here on.
    if (!mkdtemp(tmpl)) return 1;
    // Saved so the cache folder can be set back after the compile timings.
    std::string before = tonvik::mtl::settings().cache_dir;
    tonvik::mtl::use_cache_dir(tmpl);
    const int n = 3;
    for (const char* kind : {"small", "unrolled 32-point DFT"}) {
        // The unrolled kind is told apart by its first letter.
        bool big = kind[0] == 'u';
        double cold = 0, warm = 0;
        for (int i = 0; i < n; ++i) {
            // Small sources differ only in the literal stored, i.0f, so each round compiles a new
            // source.
            std::string src = big ? big_kernel(i) : kernel("tonvik_small", ("  out[tid_in_tg] = " +
                                                                             std::to_string(i) + ".0f;\n").c_str());
            auto t0 = clk::now();
            // The pipeline is released at once; only the compile time counts.
            compile(src, big ? "tonvik_big" : "tonvik_small")->release();
            cold += seconds_since(t0);
            tonvik::mtl::use_cache_dir(tmpl);  // forget the in-process cache: as a new process
            t0 = clk::now();
            compile(src, big ? "tonvik_big" : "tonvik_small")->release();
            warm += seconds_since(t0);
        }
        // cold and warm are totals over n rounds, so dividing by n gives ms per compile.
        std::printf("compile %-22s cold %7.1f ms, from disk cache %6.2f ms\n", kind, cold / n * 1e3, warm / n * 1e3);
    }
    tonvik::mtl::use_cache_dir(before);
    const std::string dir = tmpl;
    if (DIR* d = opendir(dir.c_str())) {
        // Only names not starting with '.' are unlinked, which skips the . and .. entries, before
        // the folder itself is removed.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
    barrier->release();
    many->release();
    plain->release();
    out->release();
    return 0;
}
