#include "metal/cqt/icqt_direct.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/rfft.h"
#include "metal/fft/rfft_rows.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"

namespace tonvik::metal {

namespace {

std::atomic<uint64_t> g_block_bytes{kIcqtBlockBytes};

// How an octave's frame rows go through: `items` whole batch items a block
// while they fit, else `frames` frames of one item a block.
struct Blocks {
    int64_t items;
    int64_t frames;
};

Blocks blocks_of(int64_t batch, int64_t frames, uint64_t row_bytes) {
    const int64_t rows = std::max<int64_t>(1, static_cast<int64_t>(g_block_bytes.load() / row_bytes));
    if (rows >= frames) return {std::min(batch, rows / frames), frames};
    return {1, rows};
}

// An octave's frame length, its bins and its blocks.
struct OctavePlan {
    int span;
    int half_d;
    int half_f;
    bool factored;  // the half length splits: the row kernels with our scratch
    Blocks blocks;
};

}  // namespace

void set_icqt_block_bytes(uint64_t bytes) { g_block_bytes.store(bytes ? bytes : kIcqtBlockBytes); }

void icqt_direct_encode(BufView C, MTL::Buffer* y, unsigned long y_off, long long batch, int n_bins,
                        long long frames, int hop, long long length, const std::vector<IcqtDirectOctave>& octaves,
                        bool torch, const std::string& plan_key) {
    static const codegen::MetalBackend be;
    MTL::ComputePipelineState* dual =
        cached_pipeline("micqtdual", [] { return codegen::emit_icqt_dual(codegen::Dtype{1}, be); }, "tonvik_icqtdual");
    MTL::ComputePipelineState* ola =
        cached_pipeline("micqtola", [] { return codegen::emit_icqt_ola(codegen::Dtype{1}, be); }, "tonvik_icqtola");
    const uint64_t out_bytes = uint64_t(batch) * uint64_t(length) * 4;
    if (out_bytes)
        submit(torch, [&](MTL::CommandBuffer* cb) {
            MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
            blit->fillBuffer(y, NS::Range(y_off, out_bytes), 0);
            blit->endEncoding();
        });
    if (batch <= 0 || frames <= 0 || length <= 0) return;
    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());

    // Every octave's blocks, and scratch for the largest block, shared by all
    // of them: encoders run in order, so a block reuses the one before's.
    std::vector<OctavePlan> plans;
    uint64_t spectra_bytes = 0, frame_bytes = 0, half_bytes = 0, ring_bytes = 0;
    for (const IcqtDirectOctave& o : octaves) {
        OctavePlan p{};
        p.span = o.n_fft << o.level;
        p.half_d = o.n_fft / 2 + 1;
        p.half_f = p.span / 2 + 1;
        p.factored = p.span % 2 == 0 && (factor_split(p.span / 2, limit) & 0xffffffffu) != 0;
        // Besides the spectra and samples: the row kernels' two half-length
        // rows, or the other routes' own scratch (Bluestein's two complex rows
        // of a padded length under 3 span).
        const uint64_t own = uint64_t(p.half_f) * 8 + uint64_t(p.span) * 4;
        p.blocks = blocks_of(batch, frames, own + uint64_t(p.span) * (p.factored ? 8 : 48));
        plans.push_back(p);
        if (o.rows == 0) continue;
        const uint64_t rows = uint64_t(p.blocks.items) * uint64_t(p.blocks.frames);
        spectra_bytes = std::max(spectra_bytes, rows * uint64_t(p.half_f) * 8);
        frame_bytes = std::max(frame_bytes, rows * uint64_t(p.span) * 4);
        if (p.factored) half_bytes = std::max(half_bytes, rows * uint64_t(p.span / 2) * 8);
        if (p.blocks.frames < frames)
            ring_bytes = std::max(ring_bytes, uint64_t((p.blocks.frames - 1) * int64_t(hop) + p.span) * 4);
    }
    if (spectra_bytes == 0) return;
    PoolBuffers bufs;
    MTL::Buffer* Xf = bufs.hold(shared_buffer(nullptr, spectra_bytes));
    MTL::Buffer* fr = bufs.hold(shared_buffer(nullptr, frame_bytes));
    MTL::Buffer* s1 = half_bytes ? bufs.take(half_bytes) : nullptr;
    MTL::Buffer* s2 = half_bytes ? bufs.take(half_bytes) : nullptr;
    // The running sums of samples whose frames span two blocks; unread when
    // every octave's block holds whole items.
    MTL::Buffer* ring = ring_bytes ? bufs.hold(shared_buffer(nullptr, ring_bytes)) : tw_dummy_buffer();

    const int64_t nf64 = frames, len64 = length;
    for (size_t i = 0; i < octaves.size(); ++i) {
        const IcqtDirectOctave& o = octaves[i];
        if (o.rows == 0) continue;
        const OctavePlan& p = plans[i];
        const int span = p.span, half_d = p.half_d, half_f = p.half_f;
        const int nyq = span % 2 ? -1 : half_f - 1;
        const int64_t W = (p.blocks.frames - 1) * int64_t(hop) + span;
        const std::string tag = plan_key.empty() ? std::string() : plan_key + "_icd" + std::to_string(i);
        MTL::Buffer* D = cached_table_buffer(o.basis, uint64_t(o.rows) * uint64_t(half_d) * 8, "icqtdual", tag);
        const float scale = static_cast<float>(1 << o.level);
        for (int64_t b0 = 0; b0 < batch; b0 += p.blocks.items) {
            const int64_t items = std::min<int64_t>(p.blocks.items, batch - b0);
            for (int64_t f0 = 0; f0 < frames; f0 += p.blocks.frames) {
                const int64_t fb = std::min<int64_t>(p.blocks.frames, frames - f0), rows = items * fb;
                // The samples the block's frames cover; none: neither do any later frames.
                const int64_t s0 = std::max<int64_t>(0, f0 * hop - span / 2);
                const int64_t ns = std::min<int64_t>(length, (f0 + fb - 1) * hop - span / 2 + span) - s0;
                if (ns <= 0) break;
                const uint64_t c_off = C.offset + (uint64_t(b0) * uint64_t(n_bins) * uint64_t(frames) + f0) * 8;
                const uint64_t yb_off = y_off + uint64_t(b0) * uint64_t(length) * 4;
                const auto spectra = [&](MTL::CommandBuffer* cb) {
                    dispatch_rows(cb, dual, fb * half_f, items, [&](MTL::ComputeCommandEncoder* enc) {
                        enc->setBuffer(C.buffer, c_off, 0);
                        enc->setBuffer(Xf, 0, 1);
                        enc->setBuffer(D, 0, 2);
                        enc->setBytes(&fb, sizeof fb, 3);
                        enc->setBytes(&half_f, sizeof half_f, 4);
                        enc->setBytes(&half_d, sizeof half_d, 5);
                        enc->setBytes(&o.rows, sizeof o.rows, 6);
                        enc->setBytes(&n_bins, sizeof n_bins, 7);
                        enc->setBytes(&o.row_lo, sizeof o.row_lo, 8);
                        enc->setBytes(&nf64, sizeof nf64, 9);
                        enc->setBytes(&nyq, sizeof nyq, 10);
                    });
                };
                const auto overlap_add = [&](MTL::CommandBuffer* cb) {
                    dispatch_rows(cb, ola, ns, items, [&](MTL::ComputeCommandEncoder* enc) {
                        enc->setBuffer(fr, 0, 0);
                        enc->setBuffer(y, yb_off, 1);
                        enc->setBytes(&len64, sizeof len64, 2);
                        enc->setBytes(&nf64, sizeof nf64, 3);
                        enc->setBytes(&span, sizeof span, 4);
                        enc->setBytes(&hop, sizeof hop, 5);
                        enc->setBytes(&scale, sizeof scale, 6);
                        enc->setBuffer(ring, 0, 7);
                        enc->setBytes(&f0, sizeof f0, 8);
                        enc->setBytes(&fb, sizeof fb, 9);
                        enc->setBytes(&s0, sizeof s0, 10);
                        enc->setBytes(&ns, sizeof ns, 11);
                        enc->setBytes(&W, sizeof W, 12);
                    });
                };
                if (p.factored) {
                    submit(torch, [&](MTL::CommandBuffer* cb) {
                        spectra(cb);
                        conv_detail::encode_irfft_rows(cb, Xf, fr, s1, s2, rows, span);
                        overlap_add(cb);
                    });
                } else {
                    // Odd frame lengths, and half lengths without a factored
                    // split (2, 7, 11, ... points), take the inverse real FFT
                    // that serves every length.
                    submit(torch, spectra);
                    irfft_encode({Xf, 0}, {fr, 0}, rows, span, torch);
                    submit(torch, overlap_add);
                }
            }
        }
    }
}

}  // namespace tonvik::metal

namespace tonvik::codegen {

std::string emit_icqt_dual(Dtype dt, const Backend& be) {
    Kernel k;
    k.name = "tonvik_icqtdual";
    k.be = &be;
    k.in("cplx", "C").out("cplx", "Xf").in("cplx", "D").scalar("I64", "nf");
    k.scalar("int", "half_f").scalar("int", "half_d").scalar("int", "rows").scalar("int", "n_bins");
    k.scalar("int", "row_lo").scalar("I64", "cf").scalar("int", "nyq");
    Builder b(dt, be);
    emit_elem_ids(b, "g", "nf * half_f", "batch", "I64 t = g / half_f; int j = (int)(g % half_f);");
    b.f("cplx acc = cmk(($)0, ($)0);", be.scalar(dt), be.scalar(dt));
    b.f("if (j < half_d) {");
    b.f("  const DEV cplx* c = C + (batch * n_bins + row_lo) * cf + t;");
    b.f("  for (int k = 0; k < rows; ++k) acc = cadd(acc, cmul(c[(I64)k * cf], D[(I64)k * half_d + j]));");
    b.f("}");
    // A real signal's DC and Nyquist bins are real: their imaginary parts are
    // dropped, as numpy's and the CPU's inverse real FFTs drop them.
    b.f("if (j == 0 || j == nyq) acc.y = ($)0;", be.scalar(dt));
    b.f("Xf[(batch * nf + t) * half_f + j] = acc;");
    return be.headers(dt) + emit_cplx_helpers(be, dt) + k.open() + b.str() + "}\n";
}

std::string emit_icqt_ola(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_icqtola";
    k.be = &be;
    k.in(T, "frames").out(T, "y").scalar("I64", "len").scalar("I64", "nf").scalar("int", "span");
    k.scalar("int", "h").scalar(T, "scale").out(T, "carry").scalar("I64", "f0").scalar("I64", "fb");
    k.scalar("I64", "s0").scalar("I64", "ns").scalar("I64", "W");
    Builder b(dt, be);
    emit_elem_ids(b, "g", "ns", "batch", "");
    // Frame f covers [f h - span/2, f h - span/2 + span), as the analysis
    // frames are centred on f h.
    b.f("I64 t = s0 + g;");
    b.f("I64 u = t + span / 2;");
    b.f("I64 f_hi = u / h;");
    b.f("if (f_hi > nf - 1) f_hi = nf - 1;");
    b.f("I64 f_lo = u >= span ? (u - span) / h + 1 : 0;");
    b.f("if (f_lo > f_hi) return;");
    b.f("I64 lo = f_lo > f0 ? f_lo : f0;");
    b.f("I64 hi = f_hi < f0 + fb - 1 ? f_hi : f0 + fb - 1;");
    b.f("$ acc = ($)0;", T, T);
    b.f("if (f_lo < f0) acc = carry[batch * W + t % W];");
    b.f("for (I64 f = lo; f <= hi; ++f) acc += frames[(batch * fb + f - f0) * span + (u - f * h)];");
    b.f("if (hi < f_hi) {");
    b.f("  carry[batch * W + t % W] = acc;");
    b.f("  return;");
    b.f("}");
    b.f("y[batch * len + t] += acc * scale / ($)(f_hi - f_lo + 1);", T);
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen
