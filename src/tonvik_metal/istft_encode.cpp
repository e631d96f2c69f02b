// The inverse STFT encoders of _metal that read a window argument.
#include "tonvik_metal/istft.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "cpu/istft.h"
#include "cpu/window.h"
#include "metal/fft/bound_dispatch.h"
#include "metal/fft/factorize.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/lru.h"
#include "metal/runtime/submit.h"
#include "metal/stft/stft_adjoint.h"
#include "metal/stft/window.h"
#include "tonvik_metal/stft.h"

namespace tonvik::metal {

using codegen::Dtype;
using codegen::Spec;
using namespace istft_detail;

namespace {

// Every pipeline emitted by the Griffin-Lim code below takes its code from this one Metal backend.
const codegen::Backend& be() { return codegen::metal_be(); }

}  // namespace

namespace {

// A combination that passed: the window's identity, n_fft and the hop.
struct NolaPass {
    // NolaPass is 16 bytes (8 + 4 + 4), and each insert charges sizeof(NolaPass), so kMaxBytes
    // allows exactly as many passes as kMaxEntries.
    static constexpr size_t kMaxEntries = 4096, kMaxBytes = size_t(4096) * 16, kKeep = 1;
    static constexpr bool kFreesTables = false;
    uint64_t window;
    int n_fft, hop;
    bool operator==(const NolaPass&) const = default;
};

}  // namespace

// A failing check_nola throws before the insert, so only passes are remembered. The lock is
// released while the test runs, so the test itself runs unlocked.
void check_nola_once(const WinArg& w, int n_fft, int hop, const char* op) {
    const uint64_t window = window_identity(w, n_fft);
    const NolaPass pass{window, n_fft, hop};
    // The key is only a hash. The lookup below also compares the full NolaPass, so a colliding key
    // of another window, n_fft or hop does not count as a pass.
    const uint64_t key =
        narrow_hash(hash_combine(hash_combine(window, uint64_t(int64_t(n_fft))), uint64_t(int64_t(hop))));
    LockedStore<NolaPass>& m = module_store<NolaPass>();
    {
        std::lock_guard<std::mutex> lock(m.mu);
        if (m.store.find(key, [&](const NolaPass& p) { return p == pass; })) return;
    }
    // A named window (kind >= 0) gets fresh samples made just for the test. Any other window uses
    // cached_window_samples.
    if (w.kind >= 0)
        check_nola<float>(cpu::make_window<float>(cpu::WindowSpec{w.kind, {}}, n_fft, n_fft), n_fft, hop, op);
    else
        check_nola<float>(cached_window_samples(w, n_fft), n_fft, hop, op);  // its identity holds them already
    std::lock_guard<std::mutex> lock(m.mu);
    m.store.insert(key, std::make_unique<NolaPass>(pass), sizeof(NolaPass));
}

// Even n_fft transforms n_fft/2 points and odd n_fft transforms n_fft points. Each point takes 8
// bytes of threadgroup memory, plus the Rader scratch; for example, n_fft = 1024 needs (512 +
// rader_extra(512)) * 8 bytes.
bool istft_needs_staging(int n_fft) {
    const uint64_t limit = require_device()->maxThreadgroupMemoryLength();
    const int I = n_fft % 2 != 0 ? n_fft : n_fft / 2;
    if ((uint64_t(I) + uint64_t(codegen::rader_extra(I))) * 8 > limit) return true;
    int rest = 1;
    // factorize leaves in rest whatever it could not split, so any rest other than 1 needs the
    // staged path.
    codegen::factorize(n_fft, rest, false);
    return rest != 1;
}

void istft_encode(BufView in, BufView out, const pybind11::object& window, int64_t batch, int64_t frames, int n_fft,
                  int hop, bool center, int64_t length, bool torch, Dtype precision, int64_t sk, int64_t st) {
    const int bins = n_fft / 2 + 1;
    // A negative st means frame-major input, where one frame's bins sit together. istft_resident
    // instead passes sk = frames and st = 1 for its (batch, bins, frames) layout.
    if (st < 0) st = bins;
    const WinArg w(window);
    Spec s;
    s.dtype = Dtype{1};
    s.n_fft = n_fft;
    s.hop = hop;
    s.n_frames = encoder_int(frames);
    s.in_dtype = precision;
    s.out_dtype = Dtype{1};
    s.odd = n_fft % 2 == 1;
    s.win_code = codegen::window_code(w.kind);
    s.det_ola = deterministic_ola_flag();
    s.ist_threads = 0;
    // Before the window is sized by n_fft.
    if (hop < 1 || hop > n_fft) throw std::invalid_argument("istft: hop must be in [1, n_fft]");
    const IstftLengths len = istft_lengths(frames, n_fft, hop, center, length);
    // The NOLA test runs before the empty-input return, so a zero batch or zero frames still
    // raises on a bad window or hop.
    check_nola_once(w, n_fft, hop);
    const std::vector<float>& samples = cached_window_samples(w, n_fft);
    // No frame or no sample: nothing to write.
    if (batch == 0 || frames == 0 || len.L < 1) return;
    // Its value is discarded; only its check of len.L is used here.
    encoder_int(len.L);
    // sb is one item's stride: frames x bins complex values.
    const int64_t sb = frames * bins;

    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    const int I = s.odd ? n_fft : n_fft / 2;
    const uint64_t tg = (uint64_t(I) + uint64_t(codegen::rader_extra(I))) * 8;
    if (istft_needs_staging(n_fft)) {
        MTL::Buffer* table = cached_window_buffer(samples, false);
        // Odd sizes and even sizes with no factor split of n_fft/2 go to istft_core. The others go
        // to istft_factor.
        if (s.odd || factor_split(n_fft / 2, limit) == 0)
            istft_core(in, out, table, batch, s.n_frames, sb, sk, st, s, center, len.L, precision, torch);
        else
            istft_factor(in, out, table, batch, s.n_frames, sb, sk, st, s, center, len.L, precision, torch);
        return;
    }

    // The key covers every Spec field that varies here (n_fft, hop, window code, precision,
    // deterministic overlap-add), and both pipelines are requested with it.
    const std::string key = "np_istft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                            std::to_string(s.win_code) + "_" + (precision == 0 ? "1" : "0") + "_" +
                            (s.det_ola ? "1" : "0");
    MTL::ComputePipelineState* frames_p = cached_pipeline(
        key,
        [&] {
            static const codegen::MetalBackend mb;
            return s.odd ? codegen::emit_istft_frames_odd(s, mb) : codegen::emit_istft_frames(s, mb);
        },
        "istft_frames");
    MTL::ComputePipelineState* norm_p = cached_pipeline(
        key,
        [&] {
            static const codegen::MetalBackend mb;
            return codegen::emit_istft_normalize(s, mb);
        },
        "istft_normalize");
    // In deterministic mode each frame gets its own n_fft slot (batch x frames x n_fft floats),
    // which normalize sums. Otherwise the frames add into one out_len row per item.
    const uint64_t raw_floats = s.det_ola ? uint64_t(batch) * frames * n_fft : uint64_t(batch) * len.out_len;
    // From the pool, which takes it back as the call returns: a loop that
    // gathers its calls into one command buffer (Griffin-Lim) reuses it,
    // where a new buffer per call stays held until that buffer completes.
    // Every frame writes its whole slot, and the shared sum is zeroed below.
    PoolBuffers bufs;
    MTL::Buffer* yraw = bufs.take(raw_floats * 4);
    MTL::Buffer* win = cached_window_buffer(samples, false);
    const int32_t NF = s.n_frames;
    const uint64_t groups = uint64_t(frames);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        // Only the shared sum is accumulated into, so only it needs zeroing.
        if (!s.det_ola) fill_zero(cb, BufView{yraw, 0}, raw_floats * 4);
        MTL::ComputeCommandEncoder* enc = start(cb, frames_p);
        enc->setBuffer(in.buffer, in.offset, 0);
        enc->setBuffer(yraw, 0, 1);
        enc->setBuffer(win, 0, 2);
        enc->setBuffer(tw_dummy_buffer(), 0, 3);
        bytes_at(enc, NF, 4);
        bytes_at(enc, len.out_len, 5);
        bytes_at(enc, sb, 6);
        bytes_at(enc, sk, 7);
        bytes_at(enc, st, 8);
        enc->setThreadgroupMemoryLength(round16(tg), 0);
        enc->dispatchThreadgroups(MTL::Size(groups, batch, 1), MTL::Size(std::clamp(I, 32, 256), 1, 1));
        enc->endEncoding();
        // This is encoded in the same command buffer after the frames, so it reads the finished
        // sums and writes len.L samples per row from offset len.pad.
        encode_normalize(cb, norm_p, yraw, out, win, batch, len.L, len.pad, NF, len.out_len);
    });
}

void istft_adjoint_encode(BufView gy, BufView gZ, int64_t batch, int64_t L, const pybind11::object& window, int n_fft,
                          int hop, bool center, int nf, bool torch) {
    const int pad = center ? n_fft / 2 : 0;
    // For example, nf = 10, hop = 256 and n_fft = 1024 give 9 * 256 + 1024 = 3328 padded samples.
    const int64_t out_len = int64_t(nf - 1) * hop + n_fft;
    const WinArg w(window);
    const Spec s = iadj_spec(n_fft, hop, pad, nf, codegen::window_code(w.kind));
    // The forward divides by the window envelope: where it vanishes there is
    // no inverse, nor a gradient of one.
    check_nola_once(w, n_fft, hop, "istft_adjoint");
    MTL::Buffer* win = cached_window_buffer(cached_window_samples(w, n_fft), false);
    // As in the inverse, the window and its NOLA test are settled before an empty batch or nf
    // returns.
    if (batch == 0 || nf == 0) return;
    encoder_int(L);
    if (needs_staging(n_fft)) return istft_adjoint_core(gy, gZ, batch, L, n_fft, hop, center, nf, s, win, torch);
    const std::string K = adj_key("np_iadj", s);
    MTL::ComputePipelineState* pre = adj_pipeline(K + "_pre", s, codegen::emit_istft_adjoint_pre, "istft_adjoint_pre");
    MTL::ComputePipelineState* kern = adj_pipeline(K + "_a", s, codegen::emit_istft_adjoint, "istft_adjoint");
    PoolBuffers bufs;
    // g is the batch x out_len padded signal that the pre pass builds from gy. The per-frame
    // kernel then reads frames from g.
    MTL::Buffer* g = bufs.take(uint64_t(batch) * out_len * 4);
    const uint64_t tg = adjoint_transform_bytes(n_fft);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        encode_adjoint_pre(cb, pre, gy, g, win, batch, L, pad, nf, out_len);
        MTL::ComputeCommandEncoder* enc = start(cb, kern);
        enc->setBuffer(g, 0, 0);
        enc->setBuffer(gZ.buffer, gZ.offset, 1);
        enc->setBuffer(win, 0, 2);
        enc->setBuffer(tw_dummy_buffer(), 0, 3);
        bytes_at(enc, int32_t(nf), 4);
        bytes_at(enc, out_len, 5);
        enc->setThreadgroupMemoryLength(tg, 0);
        // There is one threadgroup per (frame, item), writing that frame's bins of gZ.
        enc->dispatchThreadgroups(MTL::Size(nf, batch, 1), MTL::Size(adjoint_tpf(n_fft), 1, 1));
        enc->endEncoding();
    });
}

void griffinlim_encode(BufView S, BufView ang, BufView out, int64_t batch, int frames, int bins, int n_fft, int hop,
                       bool center, int n_iter, double momentum, int64_t length, const pybind11::object& window,
                       bool torch) {
    if (bins != n_fft / 2 + 1)
        throw std::invalid_argument("griffinlim: S has " + std::to_string(bins) + " bins; expected n_fft/2+1 = " +
                                    std::to_string(n_fft / 2 + 1));
    cpu::check_griffinlim_momentum(momentum);
    // The frame count below divides by hop.
    check_stft_geometry("griffinlim", n_fft, hop);
    check_nola_once(WinArg(window), n_fft, hop, "griffinlim");
    // No frames: nothing to re-analyse; the caller writes the zeros.
    if (frames == 0) return;
    const IstftLengths len = istft_lengths(frames, n_fft, hop, center, length);
    // n_sig is the signal without the centring pad on either side, which is what the re-analysis
    // reads.
    const int64_t n_sig = len.out_len - 2 * int64_t(len.pad);
    // The forward STFT of n_sig samples must give the same frame count. Otherwise X and ang would
    // not line up element for element in the step.
    if (stft_frames_checked(n_sig, n_fft, hop, center, "stft") != frames)
        throw std::invalid_argument("griffinlim: this frame count does not round-trip");
    MTL::ComputePipelineState* mul =
        cached_pipeline("mgl_mul", [] { return codegen::emit_gl_mul(Dtype{1}, be()); }, "tonvik_gl_mul");
    MTL::ComputePipelineState* step =
        cached_pipeline("mgl_step", [] { return codegen::emit_gl_step(Dtype{1}, be()); }, "tonvik_gl_step");
    const int64_t Q = batch * frames * bins;
    PoolBuffers bufs;
    MTL::Buffer* Zc = bufs.hold(shared_buffer(nullptr, uint64_t(Q) * 8));
    MTL::Buffer* X = bufs.hold(shared_buffer(nullptr, uint64_t(Q) * 8));
    MTL::Buffer* prev = bufs.hold(shared_buffer(nullptr, uint64_t(Q) * 8));
    MTL::Buffer* y_iter = bufs.hold(shared_buffer(nullptr, uint64_t(batch * n_sig) * 4));
    // prev starts at zero, so the first step's momentum term adds nothing.
    submit(torch, [&](MTL::CommandBuffer* cb) { fill_zero(cb, BufView{prev, 0}, uint64_t(Q) * 8); });
    // 256 threads per group round up: Q = 1000 gives 4 groups.
    const uint64_t groups = uint64_t(Q + 255) / 256;
    auto multiply = [&] {
        if (Q == 0) return;
        submit(torch, [&](MTL::CommandBuffer* cb) {
            MTL::ComputeCommandEncoder* enc = start(cb, mul);
            enc->setBuffer(S.buffer, S.offset, 0);
            enc->setBuffer(ang.buffer, ang.offset, 1);
            enc->setBuffer(Zc, 0, 2);
            bytes_at(enc, Q, 3);
            enc->dispatchThreadgroups(MTL::Size(groups, 1, 1), MTL::Size(256, 1, 1));
            enc->endEncoding();
        });
    };
    // For example, momentum 0.99 gives alpha = 0.99 / 1.99, about 0.4975.
    const float alpha = static_cast<float>(momentum / (momentum + 1));
    const uint32_t tiny_bits = 0x24E69595;
    float tiny;
    // memcpy reinterprets the bits as a float without any numeric conversion.
    std::memcpy(&tiny, &tiny_bits, sizeof tiny);
    // Each pass rebuilds Zc = S x ang, inverts it at the natural length, re-analyses the result
    // into X, and the step kernel writes new phases into ang using prev.
    for (int it = 0; it < n_iter; ++it) {
        multiply();
        // Length -1 keeps y_iter at n_sig samples, the length stft_out_encode is given.
        istft_encode(BufView{Zc, 0}, BufView{y_iter, 0}, window, batch, frames, n_fft, hop, center, -1, torch,
                     Dtype{1}, 1, -1);
        stft_out_encode(y_iter, X, batch, n_sig, window, n_fft, hop, center, codegen::OutMode::complex, torch);
        // With Q == 0 the step has nothing to update, but the inverse and forward calls above
        // still ran.
        if (Q == 0) continue;
        submit(torch, [&](MTL::CommandBuffer* cb) {
            MTL::ComputeCommandEncoder* enc = start(cb, step);
            enc->setBuffer(X, 0, 0);
            enc->setBuffer(prev, 0, 1);
            enc->setBuffer(ang.buffer, ang.offset, 2);
            bytes_at(enc, alpha, 3);
            bytes_at(enc, tiny, 4);
            bytes_at(enc, Q, 5);
            enc->dispatchThreadgroups(MTL::Size(groups, 1, 1), MTL::Size(256, 1, 1));
            enc->endEncoding();
        });
    }
    // The last inverse uses the final phases and the requested length. With n_iter = 0 it inverts
    // S x ang with the starting phases alone.
    multiply();
    istft_encode(BufView{Zc, 0}, out, window, batch, frames, n_fft, hop, center, length, torch, Dtype{1}, 1, -1);
}

}  // namespace tonvik::metal
