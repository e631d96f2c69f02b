// _metal._testing: the runtime's inner services made callable from the Python
// tests. Built only for the test suite, inside _metal to share its state.
#include <dlfcn.h>
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "cpu/pyutil.h"
#include "metal/codegen/kernel.h"
#include "metal/cqt/icqt_direct.h"
#include "metal/fft/factorize.h"
#include "metal/fft/bound_dispatch.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_factor.h"
#include "metal/fft/radix.h"
#include "metal/fft/rfft.h"
#include "metal/fft/rfft_bluestein.h"
#include "metal/fft/rfft_regs.h"
#include "metal/fft/rfft_rows.h"
#include "metal/fft/rfft_shared.h"
#include "metal/fft/tg_stages.h"
#include "metal/mel/mel_tables.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/submit.h"
#include "metal/stft/plan.h"
#include "metal/stft/window.h"
#include "platform/metal/internal.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

// A pointer as an integer, the handle form the test entries use for buffers and cache entries.
uint64_t addr_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A buffer given by address: only a live one is touched.
MTL::Buffer* live(uint64_t addr) {
    MTL::Buffer* b = MTL::findLiveBuffer(reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)));
    if (!b) throw std::invalid_argument("not a live Metal buffer");
    return b;
}

// The bound test is written so off + n never overflows: e.g. with a 64-byte buffer, off 60 and n 8
// fail because 8 > 64 - 60.
unsigned char* span(uint64_t addr, uint64_t off, uint64_t n) {
    MTL::Buffer* b = live(addr);
    if (off > b->length() || n > b->length() - off) throw std::out_of_range("beyond the buffer");
    return static_cast<unsigned char*>(b->contents()) + off;
}

// Buffers made by buffer(), kept until free().
std::map<uint64_t, MTL::Buffer*>& test_buffers() {
    // Allocated once and never destroyed, so the map is still usable during teardown at exit.
    static auto* m = new std::map<uint64_t, MTL::Buffer*>;
    return *m;
}

// A managed tensor with any strides and device, for the refusals.
struct TestTensor {
    // Owns the shape and stride arrays the DLTensor points into, so they live exactly as long as
    // the managed tensor.
    DLManagedTensor m{};
    std::vector<int64_t> shape, strides;
};

PyObject* test_capsule(uint64_t addr, uint64_t off, const std::vector<int64_t>& shape, uint8_t code, uint8_t bits,
                       const std::optional<std::vector<int64_t>>& strides, int device_type, uint16_t lanes) {
    auto* t = new TestTensor;
    t->shape = shape;
    // The address is taken as given, without checking that a buffer lives there, so tests can
    // build capsules that must be refused.
    t->m.dl_tensor.data = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
    t->m.dl_tensor.device = {static_cast<DLDeviceType>(device_type), 0};
    t->m.dl_tensor.ndim = static_cast<int>(shape.size());
    t->m.dl_tensor.dtype = {code, bits, lanes};
    t->m.dl_tensor.shape = t->shape.data();
    // Without strides the pointer stays null, which DLPack reads as a compact row-major tensor.
    if (strides) {
        t->strides = *strides;
        t->m.dl_tensor.strides = t->strides.data();
    }
    t->m.dl_tensor.byte_offset = off;
    // manager_ctx points back at the wrapper so the deleter can free it, vectors included.
    t->m.manager_ctx = t;
    t->m.deleter = [](DLManagedTensor* m) { delete static_cast<TestTensor*>(m->manager_ctx); };
    // The capsule frees the tensor only while it still carries the name "dltensor"; once a
    // consumer takes it and renames it, deleting is the consumer's job.
    return PyCapsule_New(&t->m, "dltensor", [](PyObject* cap) {
        if (!PyCapsule_IsValid(cap, "dltensor")) return;
        auto* m = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(cap, "dltensor"));
        m->deleter(m);
    });
}

// Each thread writes a fixed base value plus its own index into out.
const char* const probe_source =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "kernel void tonvik_probe(device uint* out [[buffer(0)]], uint tid [[thread_index_in_threadgroup]]) {\n"
    "  out[tid] = 0x70b3u + tid;\n"
    "}\n";

constexpr unsigned probe_threads = 4;

// One dispatch of tonvik_probe writing its values into out.
EncodeFn probe_encode(MTL::Buffer* out) {
    // The pipeline is looked up or built when probe_encode is called, before the returned callback
    // ever runs.
    MTL::ComputePipelineState* p = cached_pipeline("tonvik_probe", [] { return std::string(probe_source); },
                                                   "tonvik_probe");
    return [p, out](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(out, 0, 0);
        enc->dispatchThreadgroups(MTL::Size(1, 1, 1), MTL::Size(probe_threads, 1, 1));
        enc->endEncoding();
    };
}

// One dispatch of tonvik_probe through submit; true when it wrote its values.
bool submit_probe(bool torch) {
    require_device();
    constexpr unsigned n = probe_threads;
    // Zeroed first, so leftover pool contents can never pass for the kernel's output.
    MTL::Buffer* out = pool_alloc(n * sizeof(uint32_t));
    std::memset(out->contents(), 0, n * sizeof(uint32_t));
    try {
        submit(torch, probe_encode(out));
    } catch (...) {
        pool_release(out);
        throw;
    }
    bool ran = true;
    const auto* got = static_cast<const uint32_t*>(out->contents());
    // The values are read straight after submit returns; true only when each of the four slots
    // holds the base plus its index.
    for (unsigned i = 0; i < n; ++i) ran = ran && got[i] == 0x70b3u + i;
    pool_release(out);
    return ran;
}

// A batch of a tonvik_probe dispatch into the test buffer at addr and, with
// fail, a submission whose callback throws before it encodes anything.
void batch_probe(uint64_t addr, bool fail) {
    require_device();
    MTL::Buffer* out = live(addr);
    // Refuses a buffer too small for the four values before anything is encoded.
    if (out->length() < probe_threads * sizeof(uint32_t)) throw std::invalid_argument("buffer too small");
    const EncodeFn probe = probe_encode(out);
    // Both submissions are made inside one batch scope, so the failing callback runs while the
    // probe is still pending in the batch.
    BatchScope scope;
    submit(false, probe);
    if (fail)
        submit(false, [](MTL::CommandBuffer*) { throw std::runtime_error("batch_probe: failed while encoding"); });
    scope.finish();
}

// What the bridge hooks saw, and how they answer.
struct BridgeState {
    // mode picks how the hooks answer; the counters record how often each hook ran; pending is the
    // command buffer handed out and not yet committed.
    std::string mode;
    int queue = 0, command_buffer = 0, commit = 0;
    MTL::CommandBuffer* pending = nullptr;
};
BridgeState g_bridge;
char g_fake_queue;  // any non-null address serves: dispatch_sync runs work in place

void* hook_queue() {
    g_bridge.queue++;
    // In no_stream mode only the first call gets a queue; the second and later calls get null.
    if (g_bridge.mode == "no_stream" && g_bridge.queue >= 2) return nullptr;
    return &g_fake_queue;
}

void* hook_command_buffer() {
    g_bridge.command_buffer++;
    if (g_bridge.mode == "null_cb") return nullptr;
    // The command buffer comes from this module's own queue and is retained so it outlives the
    // autorelease pool drained right after.
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    g_bridge.pending = queue()->commandBuffer()->retain();
    pool->release();
    return g_bridge.pending;
}

void hook_commit() {
    g_bridge.commit++;
    if (MTL::CommandBuffer* cb = g_bridge.pending) {
        // pending is cleared before committing, so a second commit call finds nothing to run.
        g_bridge.pending = nullptr;
        cb->commit();
        cb->waitUntilCompleted();
        cb->release();
    }
}

py::dict bridge_probe(const std::string& mode) {
    if (mode != "stream" && mode != "no_stream" && mode != "null_cb")
        throw std::invalid_argument("mode must be stream, no_stream or null_cb");
    // Resets every counter and pending, keeping only the new mode.
    g_bridge = BridgeState{mode};
    using SetFn = void (*)(void* (*)(), void* (*)(), void (*)());
    // The hooks are installed only when the torch bridge library is loaded and exports its test
    // setter; otherwise the probe runs with no hooks and the counters stay at zero.
    if (void* h = torch_bridge())
        if (auto set = reinterpret_cast<SetFn>(dlsym(h, "tonvik_test_bridge_set")))
            set(hook_queue, hook_command_buffer, hook_commit);
    // One probe submitted on the torch route, so each hook the bridge calls is counted.
    bool ok = submit_probe(true);
    py::dict d;
    d["queue"] = g_bridge.queue;
    d["command_buffer"] = g_bridge.command_buffer;
    d["commit"] = g_bridge.commit;
    d["ok"] = ok;
    return d;
}

using cfloat = std::complex<float>;

// Each row of r values through one kernel around emit_radix_dft; complex64
// in and out, arithmetic in the Dtype (half rounds on load).
py::array_t<cfloat> radix_dft(const cpu::carray<cfloat>& x, int r, bool inverse, int dtype) {
    // x must already be rows x r before r's own range is checked.
    if (x.ndim() != 2 || x.shape(1) != r) throw std::invalid_argument("x must be (rows, r)");
    if (r < 1 || r > 64) throw std::invalid_argument("r must be 1 to 64");
    if (dtype < 0 || dtype > 2) throw std::invalid_argument("dtype must be 0, 1 or 2");
    const int64_t rows = x.shape(0);
    // One pipeline per size, direction and arithmetic Dtype.
    const std::string key = "radixdft_" + std::to_string(r) + (inverse ? "_i" : "_f") + "_d" + std::to_string(dtype);
    MTL::ComputePipelineState* p = cached_pipeline(
        key,
        [&] {
            using namespace codegen;
            const Backend& be = metal_be();
            const Dtype dt{dtype};
            Kernel k;
            k.name = "tonvik_radix_dft";
            k.be = &be;
            k.in("float2", "x").out("float2", "out").scalar("I64", "nrows");
            Builder b(dt, be);
            // One thread per row, indexed against nrows.
            emit_elem_ids(b, "row", "nrows", "unused", "");
            std::vector<std::string> v(r);
            for (int j = 0; j < r; ++j) {
                v[j] = "x" + std::to_string(j);
                // Each value is cast to the compute scalar on load, which is where half rounds.
                b.f("cplx $ = cmk(($)x[row * $ + $].x, ($)x[row * $ + $].y);", v[j], be.scalar(dt), r, j,
                    be.scalar(dt), r, j);
            }
            const std::vector<std::string> y = emit_radix_dft(b, v, r, inverse);
            for (int j = 0; j < r; ++j)
                b.f("out[row * $ + $] = float2((float)$.x, (float)$.y);", r, j, y[j], y[j]);
            return be.headers(dt) + emit_cplx_helpers(be, dt) + k.open() + b.str() + "}\n";
        },
        "tonvik_radix_dft");
    auto out = py::array_t<cfloat>({rows, static_cast<int64_t>(r)});
    // An empty batch returns the empty array before any buffer or dispatch.
    if (rows == 0) return out;
    const uint64_t bytes = static_cast<uint64_t>(rows) * r * sizeof(cfloat);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.take(bytes);
    MTL::Buffer* res = bufs.take(bytes);
    std::memcpy(in->contents(), x.data(), bytes);
    submit(false, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(in, 0, 0);
        enc->setBuffer(res, 0, 1);
        enc->setBytes(&rows, sizeof rows, 2);
        // Groups of 256 threads, rounded up: e.g. 1000 rows give 4 groups, 1024 threads.
        enc->dispatchThreadgroups(MTL::Size((rows + 255) / 256, 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
    std::memcpy(out.mutable_data(), res->contents(), bytes);
    return out;
}

// rows x n complex64 through fft_factor_encode; same_view passes one buffer
// as both input and output.
py::array_t<cfloat> fft_factor(const cpu::carray<cfloat>& x, bool inverse, bool same_view) {
    if (x.ndim() != 2) throw std::invalid_argument("x must be (rows, n)");
    const int64_t rows = x.shape(0);
    // n has to fit an int for the encoder.
    if (x.shape(1) > INT32_MAX) throw std::invalid_argument("n too large");
    const int n = static_cast<int>(x.shape(1));
    auto out = py::array_t<cfloat>({rows, static_cast<int64_t>(n)});
    const uint64_t bytes = static_cast<uint64_t>(rows) * n * sizeof(cfloat);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.take(bytes);
    // With same_view the input buffer is also the output, so the transform runs in place; scratch
    // is always separate.
    MTL::Buffer* res = same_view ? in : bufs.take(bytes);
    MTL::Buffer* scratch = bufs.take(bytes);
    std::memcpy(in->contents(), x.data(), bytes);
    submit(false, [&](MTL::CommandBuffer* cb) {
        fft_factor_encode(cb, BufView{in, 0}, BufView{res, 0}, scratch, rows, n, inverse);
    });
    std::memcpy(out.mutable_data(), res->contents(), bytes);
    return out;
}

// Each row (one per threadgroup) through emit_stockham_passes over
// factorize(n) with T threads; complex64 in and out, arithmetic in the Dtype
// (half rounds on load; Dtype 2 reads its host-filled table).
py::array_t<cfloat> tg_fft(const cpu::carray<cfloat>& x, int T, int dtype) {
    if (x.ndim() != 2) throw std::invalid_argument("x must be (rows, n)");
    if (dtype < 0 || dtype > 2) throw std::invalid_argument("dtype must be 0, 1 or 2");
    if (T < 1 || T > 1024) throw std::invalid_argument("T must be 1 to 1024");
    if (x.shape(1) < 1 || x.shape(1) > 65536) throw std::invalid_argument("n must be 1 to 65536");
    const int64_t rows = x.shape(0);
    const int n = static_cast<int>(x.shape(1));
    int rest = 0;
    // rest is the factor left over after the radices; above 13 it is taken as a Rader stage.
    const std::vector<int> radices = codegen::factorize(n, rest, false);
    const bool rader = rest > 13;
    // A Rader stage needs at least n / rest threads: e.g. n 34 with rest 17 needs T of 2 or more.
    if (rader && T < n / rest) throw std::invalid_argument("T must be at least n/p with a Rader stage");
    // Bank padding where no Rader scratch follows the data and it fits.
    const uint64_t limit = require_device()->maxThreadgroupMemoryLength();
    // A complex element takes 4 bytes in half (Dtype 0) and 8 otherwise, and byte counts round up
    // to 16.
    const uint64_t esize = dtype == 0 ? 4 : 8;
    const auto bytes_of = [esize](uint64_t elems) { return (elems * esize + 15) / 16 * 16; };
    // The padded layout adds one slot every 16 elements, matching SHP below; e.g. n 1024 in float
    // takes 1089 slots, 8712 bytes rounded to 8720.
    const bool padded = !rader && bytes_of(n + n / 16 + 1) <= limit;
    // A Rader stage needs 2n + n / rest elements and no padding; otherwise the padded size when it
    // fits, else n.
    const uint64_t tg = bytes_of(rader ? 2 * uint64_t(n) + n / rest : padded ? n + n / 16 + 1 : n);
    if (tg > limit) throw std::invalid_argument("n too large");
    const std::string key = "tgfft_" + std::to_string(n) + "t" + std::to_string(T) + "_d" + std::to_string(dtype) +
                            (padded ? "p" : "");
    MTL::ComputePipelineState* p = cached_pipeline(
        key,
        [&] {
            using namespace codegen;
            const Backend& be = metal_be();
            const Dtype dt{dtype};
            Kernel k;
            k.name = "tonvik_tg_fft";
            k.be = &be;
            k.in("float2", "x").out("float2", "out").in("cplx", "tw").scalar("I64", "nrows");
            k.tg_type = "cplx";
            k.tg_name = "shbuf";
            Builder b(dt, be);
            register_f64_luts(b, dt, n, "tw", radices);
            b.f("int tid = $;", be.tid_in_block());
            b.f("I64 row = $;", be.block_x());
            b.range("j", "tid", std::to_string(n), std::to_string(T), [&](const std::string& j) {
                b.f("shbuf[SHP($)] = cmk(($)x[row * $ + $].x, ($)x[row * $ + $].y);", j, be.scalar(dt), n, j,
                    be.scalar(dt), n, j);
            });
            b.barrier();
            const std::string buf = emit_stockham_passes(b, "shbuf", n, radices, T, false);
            b.range("j", "tid", std::to_string(n), std::to_string(T), [&](const std::string& j) {
                b.f("out[row * $ + $] = float2((float)$[SHP($)].x, (float)$[SHP($)].y);", n, j, buf, j, buf, j);
            });
            const char* shp = padded ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n";
            return be.headers(dt) + emit_cplx_helpers(be, dt) + shp + k.open() + b.str() + "}\n";
        },
        "tonvik_tg_fft");
    auto out = py::array_t<cfloat>({rows, static_cast<int64_t>(n)});
    if (rows == 0) return out;
    const uint64_t bytes = static_cast<uint64_t>(rows) * n * sizeof(cfloat);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.take(bytes);
    MTL::Buffer* res = bufs.take(bytes);
    MTL::Buffer* tw = tw_dummy_buffer();
    // Only Dtype 2 reads a twiddle table, filled here on the host from f64_lut_values; the others
    // bind the dummy buffer.
    if (dtype == 2) {
        const std::vector<cfloat> t = codegen::f64_lut_values(n, radices);
        tw = bufs.take(t.size() * sizeof(cfloat));
        std::memcpy(tw->contents(), t.data(), t.size() * sizeof(cfloat));
    }
    std::memcpy(in->contents(), x.data(), bytes);
    submit(false, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(in, 0, 0);
        enc->setBuffer(res, 0, 1);
        enc->setBuffer(tw, 0, 2);
        enc->setBytes(&rows, sizeof rows, 3);
        enc->setThreadgroupMemoryLength(tg, 0);
        // One group of T threads per row, with tg bytes of threadgroup memory at index 0.
        enc->dispatchThreadgroups(MTL::Size(rows, 1, 1), MTL::Size(T, 1, 1));
        enc->endEncoding();
    });
    std::memcpy(out.mutable_data(), res->contents(), bytes);
    return out;
}

// One real-FFT strategy ("shared" or "rows") on stand-in buffers: float32
// rows (rows, n) to complex64 bins, or with inverse bins (rows, n/2+1) back to
// rows of n. None when the strategy declines. The output buffer carries a
// canary tail that must come back intact. dtype 2 runs the rows path's split
// and pack on the host-filled table. in_off / out_off are the views' byte
// offsets in their buffers; the bytes before the output view are a canary too.
py::object rfft_with(const std::string& strategy, const py::array& x, bool inverse, int n, int dtype, uint64_t in_off,
                     uint64_t out_off) {
    static const std::vector<std::string> strategies{"shared", "rows", "regs", "bluestein", "fallback"};
    if (std::find(strategies.begin(), strategies.end(), strategy) == strategies.end())
        throw std::invalid_argument("strategy must be shared, rows, regs, bluestein or fallback");
    // The rows path binds its buffers without offsets, so it accepts no view offsets.
    if (strategy == "rows" && (in_off != 0 || out_off != 0)) throw std::invalid_argument("rows binds whole buffers");
    if (dtype != 1 && (dtype != 2 || strategy != "rows")) throw std::invalid_argument("dtype 2 is for rows only");
    if (x.ndim() != 2) throw std::invalid_argument("x must be (rows, length)");
    const int64_t rows = x.shape(0);
    // A forward transform takes n from x; an inverse must be given n, and the default -1 is
    // refused below.
    if (!inverse) n = static_cast<int>(x.shape(1));
    if (n < 1 || n > (1 << 24)) throw std::invalid_argument("n must be 1 to 2^24");
    const int64_t nb = n / 2 + 1;
    // e.g. n 10 gives 6 bins: forward rows carry 10 floats in and 6 complex out, inverse the
    // reverse.
    const int64_t in_len = inverse ? nb : n, out_len = inverse ? n : nb;
    if (x.shape(1) != in_len) throw std::invalid_argument("x must hold n/2+1 bins per row");
    // e.g. 3 forward rows of n 10: 3 x 10 x 4 = 120 input bytes and 3 x 6 x 8 = 144 output bytes.
    const uint64_t in_bytes = uint64_t(rows) * in_len * (inverse ? 8 : 4);
    const uint64_t out_bytes = uint64_t(rows) * out_len * (inverse ? 4 : 8);
    constexpr uint64_t canary = 64;
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.take(in_off + in_bytes);
    // The output buffer holds out_off bytes before the view and 64 bytes after the rows, both
    // filled with 0xa5 and checked afterwards.
    MTL::Buffer* res = bufs.take(out_off + out_bytes + canary);
    auto* in_at = static_cast<unsigned char*>(in->contents()) + in_off;
    if (inverse) {
        const auto a = cpu::to_carray<cfloat>(x);
        std::memcpy(in_at, a.data(), in_bytes);
    } else {
        const auto a = cpu::to_carray<float>(x);
        std::memcpy(in_at, a.data(), in_bytes);
    }
    auto* head = static_cast<unsigned char*>(res->contents());
    auto* tail = head + out_off + out_bytes;
    std::memset(head, 0xa5, out_off);
    std::memset(tail, 0xa5, canary);
    const BufView iv{in, in_off}, ov{res, out_off};
    bool ran = true;
    if (strategy == "shared") {
        ran = rfft_shared_encode(iv, ov, rows, n, inverse, false);
    } else if (strategy == "regs") {
        ran = rfft_regs_encode(iv, ov, rows, n, inverse, false);
    } else if (strategy == "bluestein") {
        ran = rfft_bluestein_encode(iv, ov, rows, n, inverse, false);
    } else if (strategy == "fallback") {
        // The fallback always runs, so ran stays true.
        rfft_fallback_encode(iv, ov, rows, n, inverse, false);
    } else if (n % 2 != 0) {
        ran = false;
    } else {
        // rows x n / 2 complex values, at least 8 bytes so an empty batch still takes a non-empty
        // buffer.
        const uint64_t hb = std::max<uint64_t>(uint64_t(rows) * (n / 2) * 8, 8);
        MTL::Buffer* half = bufs.take(hb);
        MTL::Buffer* scratch = bufs.take(hb);
        MTL::Buffer* table = nullptr;
        if (dtype == 2) {
            const std::vector<cfloat> t = codegen::f64_lut_values(n, {});
            table = bufs.take(t.size() * sizeof(cfloat));
            std::memcpy(table->contents(), t.data(), t.size() * sizeof(cfloat));
        }
        submit(false, [&](MTL::CommandBuffer* cb) {
            if (inverse)
                conv_detail::encode_irfft_rows(cb, in, res, half, scratch, rows, n, table);
            else
                conv_detail::encode_rfft_rows(cb, in, res, half, scratch, rows, n, table);
        });
    }
    // A declining strategy returns None without the canaries being checked.
    if (!ran) return py::none();
    for (uint64_t i = 0; i < canary; ++i)
        if (tail[i] != 0xa5) throw std::runtime_error("rfft_with: written past the output rows");
    for (uint64_t i = 0; i < out_off; ++i)
        if (head[i] != 0xa5) throw std::runtime_error("rfft_with: written before the output rows");
    if (inverse) {
        py::array_t<float> out({rows, out_len});
        std::memcpy(out.mutable_data(), head + out_off, out_bytes);
        return std::move(out);
    }
    py::array_t<cfloat> out({rows, out_len});
    std::memcpy(out.mutable_data(), head + out_off, out_bytes);
    return std::move(out);
}

}  // namespace

void bind_testing(py::module_& parent) {
    py::module_ m = parent.def_submodule("_testing", "the runtime's inner services, for the tests");

    m.def("buffer", [](uint64_t nbytes) {
        // A shared buffer, recorded under its address until free() releases it.
        MTL::Buffer* b = require_device()->newBuffer(nbytes, MTL::ResourceStorageModeShared);
        if (!b) throw std::runtime_error("metal: buffer allocation failed");
        test_buffers()[addr_of(b)] = b;
        return addr_of(b);
    });
    m.def("free", [](uint64_t addr) {
        auto it = test_buffers().find(addr);
        // Only addresses handed out by buffer() can be freed here; pool buffers and others are
        // refused.
        if (it == test_buffers().end()) throw std::invalid_argument("not a buffer of buffer()");
        it->second->release();
        test_buffers().erase(it);
    });
    m.def("write", [](uint64_t addr, uint64_t off, const py::bytes& data) {
        std::string s = data;
        // span refuses a write past the buffer's end before any byte is copied.
        std::memcpy(span(addr, off, s.size()), s.data(), s.size());
    });
    m.def("read", [](uint64_t addr, uint64_t off, uint64_t n) {
        return py::bytes(reinterpret_cast<const char*>(span(addr, off, n)), n);
    });
    m.def("length", [](uint64_t addr) { return live(addr)->length(); });
    m.def(
        "capsule",
        [](uint64_t addr, uint64_t off, const std::vector<int64_t>& shape, uint8_t code, uint8_t bits,
           const std::optional<std::vector<int64_t>>& strides, int device, uint16_t lanes) {
            PyObject* cap = test_capsule(addr, off, shape, code, bits, strides, device, lanes);
            // PyCapsule_New returns null with a Python error set, which error_already_set raises.
            if (!cap) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(cap);
        },
        py::arg("addr"), py::arg("off"), py::arg("shape"), py::arg("code"), py::arg("bits"),
        py::arg("strides") = py::none(), py::arg("device") = 8, py::arg("lanes") = 1);
    m.def("borrow", [](const py::object& cap) {
        DlView v = dl_borrow(cap);
        return py::make_tuple(addr_of(v.data), v.byte_offset, py::make_tuple(v.shape[0], v.shape[1], v.shape[2]),
                              v.ndim, v.code, v.bits);
    });
    m.def("pool_alloc", [](uint64_t n) { return addr_of(pool_alloc(n)); });
    m.def("pool_release", [](uint64_t addr) { pool_release(live(addr)); });
    m.def("pool_cached_bytes", &pool_cached_bytes);
    m.def("table_key", [](const py::bytes& data, const std::string& name, const std::string& tag) {
        // The bytes are copied into a string and keyed with the name and tag.
        std::string s = data;
        return table_key(s.data(), s.size(), name.c_str(), tag);
    });
    m.def("table_buffer", [](const py::bytes& data, const std::string& name, const std::string& tag) {
        std::string s = data;
        return addr_of(cached_table_buffer(s.data(), s.size(), name.c_str(), tag));
    });
    // source: the text, or a callable returning it (to count the calls).
    m.def("pipeline", [](const std::string& key, const py::object& source, const std::string& entry) {
        // A callable source is called only when the text is needed, so a test can count how often
        // the pipeline is compiled.
        auto text = [&] { return py::str(PyCallable_Check(source.ptr()) ? source() : source).cast<std::string>(); };
        return addr_of(cached_pipeline(key, text, entry.c_str()));
    });
    m.def("pipeline_keys", &pipeline_keys);
    m.def("pipeline_lookups", &pipeline_lookups);
    m.def("hash_combine", &hash_combine, py::arg("seed"), py::arg("v"));
    // Keeps the low bits of every cache's hash (64: all of them), so that
    // unequal entries collide on every call.
    m.def("set_cache_hash_bits", &set_cache_hash_bits, py::arg("bits"));
    // Bytes of scratch per block of the direct inverse CQT's frames; 0 restores the default.
    m.def("set_icqt_block_bytes", &set_icqt_block_bytes, py::arg("bytes"));
    m.def("submit_probe", &submit_probe, py::arg("torch") = false);
    m.def("batch_probe", &batch_probe, py::arg("addr"), py::arg("fail") = false);
    m.def("fail_dispatches", [](const std::string& kernel) { MTL::failDispatchesOf(kernel.c_str()); });
    m.def("bridge_probe", &bridge_probe, py::arg("mode"));

    m.def("factor_split", [](int n, int tg_bytes) -> py::object {
        const uint64_t s = factor_split(n, tg_bytes);
        // Low 32 bits hold the first value and high 32 bits the second; e.g. (3 << 32) | 64
        // returns (64, 3), and a zero low half returns None.
        if ((s & 0xffffffffu) == 0) return py::none();
        return py::make_tuple(static_cast<int>(s & 0xffffffffu), static_cast<int>(s >> 32));
    });
    m.def("factorize_primes", [](int n) {
        int rest = 0;
        std::vector<int> primes = codegen::factorize_primes(n, rest);
        return py::make_tuple(primes, rest);
    });
    m.def("radix_dft", &radix_dft, py::arg("x"), py::arg("r"), py::arg("inverse"), py::arg("dtype"));
    m.def("chirp_tables", [](int n, bool inverse) {
        // Built against the device's live threadgroup limit; returns M and the filter buffer's
        // address.
        const ChirpTables& t =
            chirp_tables(n, inverse, static_cast<int>(require_device()->maxThreadgroupMemoryLength()));
        return py::make_tuple(t.M, addr_of(t.filter));
    });
    m.def("tg_fft", &tg_fft, py::arg("x"), py::arg("T"), py::arg("dtype"));
    m.def("rfft_with", &rfft_with, py::arg("strategy"), py::arg("x"), py::arg("inverse"), py::arg("n") = -1,
          py::arg("dtype") = 1, py::arg("in_off") = 0, py::arg("out_off") = 0);
    m.def("fft_factor", &fft_factor, py::arg("x"), py::arg("inverse"), py::arg("same_view") = false);

    // Window caches: identities, codes, the cached vectors (address, samples)
    // and buffers (address, bytes), and the number of entries of each cache.
    m.def("window_id", &tonvik::window_id);
    m.def("win_code", [](const py::object& w) { return codegen::window_code(WinArg(w).kind); });
    m.def("window_samples", [](const py::object& w, int n) {
        const std::vector<float>& v = cached_window_samples(WinArg(w), n);
        // The vector's address identifies the cache entry, so tests can see whether two calls
        // share one; the samples come back as a copy.
        return py::make_tuple(addr_of(&v), py::array_t<float>(v.size(), v.data()));
    });
    m.def("window_buffer", [](const py::object& w, int n, bool half) {
        const std::vector<float>& v = cached_window_samples(WinArg(w), n);
        MTL::Buffer* b = cached_window_buffer(v, half);
        // The bytes are 2 per sample in half and 4 in float.
        return py::make_tuple(addr_of(b), py::bytes(static_cast<const char*>(b->contents()),
                                                    v.size() * (half ? 2 : 4)));
    });
    m.def("window_cache_sizes", &window_cache_sizes);
    // Entries of the mel-table cache and of the constant-table cache.
    m.def("mel_table_count", &mel_table_count);
    m.def("table_cache_size", &table_cache_size);
    // stft_out_encode between two fresh buffers: (batch, frames, bins) complex64 or float32.
    m.def("stft_out", [](const py::object& y, const py::object& window, int n_fft, int hop, bool center,
                         const std::string& output) {
        const auto a = cpu::carray_of<float>(y, 2, "stft_out: expected (batch, samples)");
        const int64_t batch = a.shape(0), n = a.shape(1);
        // Frames are checked under the name stft, so refusals read as the forward's.
        const int frames = stft_frames_checked(n, n_fft, hop, center, "stft");
        const codegen::OutMode mode = codegen::outmode_from(output);
        // batch x frames x bins values, 8 bytes each for complex and 4 otherwise.
        const uint64_t bytes = uint64_t(batch) * frames * (n_fft / 2 + 1) * (mode == codegen::OutMode::complex ? 8 : 4);
        PoolBuffers bufs;
        MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), uint64_t(batch) * n * 4));
        MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, bytes));
        stft_out_encode(in, out, batch, n, window, n_fft, hop, center, mode, false);
        // The output buffer's raw bytes, frame-major within each row.
        return py::bytes(static_cast<const char*>(out->contents()), bytes);
    });
    // The stand-in's compiler: cold compiles, objects loaded from its disk
    // cache, and the seconds its compiles took, since the process started.
    m.def("standin_counters", [] {
        py::dict d;
        d["cold_compiles"] = tonvik::mtl::compiler_runs();
        d["disk_loads"] = tonvik::mtl::disk_cache_hits();
        d["compile_seconds"] = tonvik::mtl::compile_seconds();
        return d;
    });
}

}  // namespace tonvik::metal
