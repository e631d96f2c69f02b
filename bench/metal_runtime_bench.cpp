// Costs the GPU runtime adds to the Metal stand-in: one empty dispatch
// through submit against the same raw calls, and a 4 MiB buffer taken from and
// returned to the pool against a new buffer made and released each time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/submit.h"

namespace {

namespace tm = tonvik::metal;
using clk = std::chrono::steady_clock;

// Best of rounds, in ns per call of body.
template <class F>
double best_ns(int rounds, int calls, F body) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = clk::now();
        for (int i = 0; i < calls; ++i) body();
        best = std::min(best, std::chrono::duration<double, std::nano>(clk::now() - t0).count() / calls);
    }
    return best;
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

const char* const empty_kernel =
    "#include <metal_stdlib>\nusing namespace metal;\n"
    "kernel void tonvik_empty(device uint* out [[buffer(0)]], uint tid [[thread_index_in_threadgroup]]) {}\n";

void encode_empty(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, MTL::Buffer* out) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(out, 0, 0);
    enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(1, 1, 1));
    enc->endEncoding();
}

}  // namespace

int main() {
    MTL::Device* dev = tm::device();
    if (!dev) {
        std::fprintf(stderr, "no Metal device\n");
        return 1;
    }
    std::printf("load average at start: %s\n", load().c_str());
    MTL::ComputePipelineState* p = tm::cached_pipeline("bench_empty", [] { return std::string(empty_kernel); },
                                                       "tonvik_empty");
    MTL::Buffer* out = tm::pool_alloc(256);
    MTL::CommandQueue* q = tm::queue();
    const int rounds = 7, calls = 2000;

    double raw = best_ns(rounds, calls, [&] {
        NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
        MTL::CommandBuffer* cb = q->commandBuffer();
        encode_empty(cb, p, out);
        cb->commit();
        cb->waitUntilCompleted();
        pool->release();
    });
    double via_submit = best_ns(rounds, calls, [&] {
        tm::submit(false, [&](MTL::CommandBuffer* cb) { encode_empty(cb, p, out); });
    });
    std::printf("empty dispatch: raw stand-in calls %.0f ns, submit %.0f ns, ratio %.2f\n", raw, via_submit,
                via_submit / raw);

    constexpr uint64_t four_mib = uint64_t(4) << 20;
    tm::pool_release(tm::pool_alloc(four_mib));
    double pooled = best_ns(rounds, calls * 10, [&] { tm::pool_release(tm::pool_alloc(four_mib)); });
    double fresh = best_ns(rounds, calls, [&] { dev->newBuffer(four_mib, MTL::ResourceStorageModeShared)->release(); });
    std::printf("4 MiB buffer: pool take and return %.0f ns, platform new and release %.0f ns, pool %.0fx faster\n",
                pooled, fresh, fresh / pooled);

    tm::pool_release(out);
    std::printf("load average at end: %s\n", load().c_str());
    return 0;
}
