// Costs the GPU runtime adds to the Metal stand-in: one empty dispatch
// through submit against the same raw calls, and a 4 MiB buffer taken from and
// returned to the pool against a new buffer made and released each time; the
// host time of encoding one two-pass FFT against the raw calls it makes, and
// the stand-in's run time of those FFTs; the same for one native-half FFT
// replayed from the thread's dispatch cache, beside a pipeline-cache hit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "metal/fft/fft_factor.h"
#include "metal/fft/fft_half.h"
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

// The calls an FFT encoder makes for one dispatch, made directly.
void raw_pass(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, MTL::Buffer* src, MTL::Buffer* dst,
              uint64_t tg, MTL::Size grid, int threads, int rows) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    enc->setBuffer(src, 0, 0);
    enc->setBuffer(dst, 0, 1);
    enc->setBuffer(tm::tw_dummy_buffer(), 0, 2);
    enc->setBytes(&rows, sizeof rows, 3);
    enc->setThreadgroupMemoryLength(tg, 0);
    enc->dispatchThreadgroups(grid, MTL::Size(threads, 1, 1));
    enc->endEncoding();
}

MTL::ComputePipelineState* pipeline_of(const std::string& key) {
    // Already compiled by a first call: the source is never asked for.
    return tm::cached_pipeline(key, [] { return std::string(); }, "tonvik_fft");
}

// Host ns of encoding one forward FFT of rows x n, pipelines cached, against
// the raw calls; then ms per FFT the stand-in takes to run it.
void bench_fft_factor(int n, int rows) {
    tm::FactorPlan pl;
    const int limit = static_cast<int>(tm::device()->maxThreadgroupMemoryLength());
    if (!tm::factor_plan(n, limit, pl)) return;
    const uint64_t bytes = uint64_t(n) * rows * 8;
    MTL::Buffer* in = tm::pool_alloc(bytes);
    MTL::Buffer* out = tm::pool_alloc(bytes);
    MTL::Buffer* scratch = tm::pool_alloc(bytes);
    auto encode = [&](MTL::CommandBuffer* cb) {
        tm::fft_factor_encode(cb, tm::BufView{in, 0}, tm::BufView{out, 0}, scratch, rows, n, false);
    };
    tm::submit(false, encode);  // compiles both passes
    const std::string tail = std::to_string(n) + "_f_";
    MTL::ComputePipelineState* p1 = pipeline_of("mfs1_" + tail + std::to_string(pl.b1) + "x" + std::to_string(pl.t1));
    MTL::ComputePipelineState* p2 = pipeline_of("mfs2_" + tail + std::to_string(pl.b2) + "x" + std::to_string(pl.t2));

    const int rounds = 11, calls = 200;
    double via = 1e30, raw = 1e30, run_ms = 1e30;
    for (int r = 0; r < rounds; ++r) {
        {
            tm::BatchScope scope;
            auto t0 = clk::now();
            for (int i = 0; i < calls; ++i) tm::submit(false, encode);
            via = std::min(via, std::chrono::duration<double, std::nano>(clk::now() - t0).count() / calls);
        }  // commits and runs the batch
        NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
        MTL::CommandBuffer* cb = tm::queue()->commandBuffer();
        auto t0 = clk::now();
        for (int i = 0; i < calls; ++i) {
            raw_pass(cb, p1, in, scratch, pl.tg1, MTL::Size(pl.n1 / pl.b1, rows, 1), pl.t1, rows);
            raw_pass(cb, p2, scratch, out, pl.tg2, MTL::Size(pl.n2 / pl.b2, rows, 1), pl.t2, rows);
        }
        raw = std::min(raw, std::chrono::duration<double, std::nano>(clk::now() - t0).count() / calls);
        t0 = clk::now();
        cb->commit();
        cb->waitUntilCompleted();
        run_ms = std::min(run_ms, std::chrono::duration<double, std::milli>(clk::now() - t0).count() / calls);
        pool->release();
    }
    std::printf("fft_factor n %6d (%4d x %4d) b %2d/%2d t %4d/%4d tg %5llu/%5llu B, rows %d: encode %.0f ns, raw %.0f ns, "
                "ratio %.2f; stand-in run %.3f ms\n",
                n, pl.n1, pl.n2, pl.b1, pl.b2, pl.t1, pl.t2, static_cast<unsigned long long>(pl.tg1),
                static_cast<unsigned long long>(pl.tg2), rows, via, raw, via / raw, run_ms);
    tm::pool_release(in);
    tm::pool_release(out);
    tm::pool_release(scratch);
}

// Host ns of one cache-hit fft_half_encode into an open batch against the
// raw calls of its replay, and of one cached_pipeline hit; then ms per FFT
// the stand-in takes to run it.
void bench_fft_half(int n, int rows) {
    const uint64_t bytes = uint64_t(n) * rows * 4;
    MTL::Buffer* in = tm::pool_alloc(bytes);
    MTL::Buffer* out = tm::pool_alloc(bytes);
    const tm::BufView vin{in, 0}, vout{out, 0};
    tm::fft_half_encode(vin, vout, rows, n, false, false);  // compiles and records the dispatch
    const std::string key = "mffthalf_" + std::to_string(n) + "_f";
    MTL::ComputePipelineState* p = pipeline_of(key);
    const uint64_t tg = tm::half_fft_tg_bytes(n);
    const int threads = n / tm::half_fft_values(n);

    const int rounds = 11, calls = 200;
    double via = 1e30, raw = 1e30, run_ms = 1e30;
    for (int r = 0; r < rounds; ++r) {
        {
            tm::BatchScope scope;
            auto t0 = clk::now();
            for (int i = 0; i < calls; ++i) tm::fft_half_encode(vin, vout, rows, n, false, false);
            via = std::min(via, std::chrono::duration<double, std::nano>(clk::now() - t0).count() / calls);
        }
        NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
        MTL::CommandBuffer* cb = tm::queue()->commandBuffer();
        auto t0 = clk::now();
        for (int i = 0; i < calls; ++i) raw_pass(cb, p, in, out, tg, MTL::Size(rows, 1, 1), threads, rows);
        raw = std::min(raw, std::chrono::duration<double, std::nano>(clk::now() - t0).count() / calls);
        t0 = clk::now();
        cb->commit();
        cb->waitUntilCompleted();
        run_ms = std::min(run_ms, std::chrono::duration<double, std::milli>(clk::now() - t0).count() / calls);
        pool->release();
    }
    const double lookup = best_ns(rounds, calls * 10, [&] { pipeline_of(key); });
    std::printf("fft_half n %5d rows %d: encode %.0f ns, raw %.0f ns, ratio %.2f; cached_pipeline hit %.0f ns; "
                "stand-in run %.3f ms\n",
                n, rows, via, raw, via / raw, lookup, run_ms);
    tm::pool_release(in);
    tm::pool_release(out);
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

    for (int n : {1000, 1024, 4096, 65536}) bench_fft_factor(n, 1);
    for (int n : {512, 8192}) bench_fft_half(n, 1);
    std::printf("load average at end: %s\n", load().c_str());
    return 0;
}
