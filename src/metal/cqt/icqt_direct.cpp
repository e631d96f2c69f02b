#include "metal/cqt/icqt_direct.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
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

// Slots of each half of the carry: the samples a block boundary carries lie
// within one frame and within the output, so they differ mod this.
int64_t ring_slots(int span, int64_t length) { return std::min<int64_t>(span, length); }

Blocks blocks_of(int64_t batch, int64_t frames, uint64_t row_bytes) {
    const int64_t rows = std::max<int64_t>(1, static_cast<int64_t>(g_block_bytes.load() / row_bytes));
    if (rows >= frames) return {std::min(batch, rows / frames), frames};
    return {1, rows};
}

// An octave's frame length, its bins, the frames that reach the output and
// its blocks.
struct OctavePlan {
    int span;
    int half_d;
    int half_f;
    bool factored;  // the half length splits: the row kernels with our scratch
    int64_t reach;
    Blocks blocks;
};

bool splits(int n, int limit) { return (factor_split(n, limit) & 0xffffffffu) != 0; }

bool has_bluestein_length(int n, int limit) {
    try {
        bluestein_length(n, limit);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Whether irfft_encode takes n points: the row kernels where n/2 splits, the
// complex FFT where n does, else Bluestein, which serves every n up to a bound.
bool irfft_takes(int n, int limit) {
    return (n % 2 == 0 && splits(n / 2, limit)) || splits(n, limit) || has_bluestein_length(n, limit);
}

[[noreturn]] void refuse_length(size_t i, const IcqtDirectOctave& o, int limit) {
    // Bluestein takes every length up to some n, none past it; factors of at
    // most `row` points fit a threadgroup.
    int lo = 1, hi = INT_MAX;
    while (hi - lo > 1) (has_bluestein_length(lo + (hi - lo) / 2, limit) ? lo : hi) = lo + (hi - lo) / 2;
    int64_t row = 1;
    while (split_bytes(row + 1) <= limit) ++row;
    throw std::invalid_argument("icqt_direct: octave " + std::to_string(i) + ": n_fft * 2^level = " +
                                std::to_string(int64_t(o.n_fft) << o.level) +
                                " exceeds the GPU's longest inverse FFT (every length up to " + std::to_string(lo) +
                                "; past that, lengths that are, or whose half is, a product of two 13-smooth "
                                "factors of at most " +
                                std::to_string(row) + ")");
}

}  // namespace

void check_icqt_direct_lengths(const std::vector<IcqtDirectOctave>& octaves) {
    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    for (size_t i = 0; i < octaves.size(); ++i)
        if (octaves[i].rows > 0 && !irfft_takes(octaves[i].n_fft << octaves[i].level, limit))
            refuse_length(i, octaves[i], limit);
}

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
    // Every buffer is sized by the frames that reach the output: frame f
    // starts at f hop - span/2, so none from (length + span/2 - 1)/hop + 1 on.
    std::vector<OctavePlan> plans;
    uint64_t spectra_bytes = 0, frame_bytes = 0, half_bytes = 0, ring_bytes = 0;
    for (const IcqtDirectOctave& o : octaves) {
        OctavePlan p{};
        p.span = o.n_fft << o.level;
        p.half_d = o.n_fft / 2 + 1;
        p.half_f = p.span / 2 + 1;
        p.factored = p.span % 2 == 0 && splits(p.span / 2, limit);
        p.reach = std::min<int64_t>(frames, (length + p.span / 2 - 1) / hop + 1);
        // Besides the spectra and samples: the row kernels' two half-length
        // rows, or the other routes' own scratch (Bluestein's two complex rows
        // of a padded length under 3 span).
        const uint64_t own = uint64_t(p.half_f) * 8 + uint64_t(p.span) * 4;
        p.blocks = blocks_of(batch, p.reach, own + uint64_t(p.span) * (p.factored ? 8 : 48));
        plans.push_back(p);
        if (o.rows == 0) continue;
        const uint64_t rows = uint64_t(p.blocks.items) * uint64_t(p.blocks.frames);
        spectra_bytes = std::max(spectra_bytes, rows * uint64_t(p.half_f) * 8);
        frame_bytes = std::max(frame_bytes, rows * uint64_t(p.span) * 4);
        if (p.factored) half_bytes = std::max(half_bytes, rows * uint64_t(p.span / 2) * 8);
        // The carried sums of a block boundary lie within one frame (they are
        // covered by the frames on both sides of it), and within the output.
        if (p.blocks.frames < p.reach) ring_bytes = std::max(ring_bytes, uint64_t(ring_slots(p.span, length)) * 8);
    }
    if (spectra_bytes == 0) return;
    PoolBuffers bufs;
    MTL::Buffer* Xf = bufs.hold(shared_buffer(nullptr, spectra_bytes));
    MTL::Buffer* fr = bufs.hold(shared_buffer(nullptr, frame_bytes));
    MTL::Buffer* s1 = half_bytes ? bufs.take(half_bytes) : nullptr;
    MTL::Buffer* s2 = half_bytes ? bufs.take(half_bytes) : nullptr;
    // The running sums of samples whose frames span two blocks, in two halves
    // of ring_slots: a block reads the sums the one before left in one half
    // and leaves its own in the other. Unread when every octave's block holds
    // whole items (a block that parts frames holds one item).
    MTL::Buffer* ring = ring_bytes ? bufs.hold(shared_buffer(nullptr, ring_bytes)) : tw_dummy_buffer();

    const int64_t nf64 = frames, len64 = length;
    for (size_t i = 0; i < octaves.size(); ++i) {
        const IcqtDirectOctave& o = octaves[i];
        if (o.rows == 0) continue;
        const OctavePlan& p = plans[i];
        const int span = p.span, half_d = p.half_d, half_f = p.half_f;
        const int nyq = span % 2 ? -1 : half_f - 1;
        const int64_t reach = p.reach;
        const int64_t R = ring_slots(span, length);
        const std::string tag = plan_key.empty() ? std::string() : plan_key + "_icd" + std::to_string(i);
        MTL::Buffer* D = cached_table_buffer(o.basis, uint64_t(o.rows) * uint64_t(half_d) * 8, "icqtdual", tag);
        const float scale = static_cast<float>(1 << o.level);
        for (int64_t b0 = 0; b0 < batch; b0 += p.blocks.items) {
            const int64_t items = std::min<int64_t>(p.blocks.items, batch - b0);
            for (int64_t f0 = 0; f0 < reach; f0 += p.blocks.frames) {
                const int64_t fb = std::min<int64_t>(p.blocks.frames, reach - f0), rows = items * fb;
                // The samples the block's frames cover.
                const int64_t s0 = std::max<int64_t>(0, f0 * hop - span / 2);
                const int64_t ns = std::min<int64_t>(length, (f0 + fb - 1) * hop - span / 2 + span) - s0;
                const uint64_t half = p.blocks.frames < reach ? uint64_t(R) * 4 : 0;
                const uint64_t ring_in = f0 / p.blocks.frames % 2 ? half : 0, ring_out = half - ring_in;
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
                        enc->setBytes(&reach, sizeof reach, 3);
                        enc->setBytes(&span, sizeof span, 4);
                        enc->setBytes(&hop, sizeof hop, 5);
                        enc->setBytes(&scale, sizeof scale, 6);
                        enc->setBuffer(ring, ring_in, 7);
                        enc->setBuffer(ring, ring_out, 8);
                        enc->setBytes(&f0, sizeof f0, 9);
                        enc->setBytes(&fb, sizeof fb, 10);
                        enc->setBytes(&s0, sizeof s0, 11);
                        enc->setBytes(&ns, sizeof ns, 12);
                        enc->setBytes(&R, sizeof R, 13);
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
                    // that serves every length (one transform per frame).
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
    k.scalar("int", "h").scalar(T, "scale").in(T, "carry_in").out(T, "carry_out").scalar("I64", "f0");
    k.scalar("I64", "fb").scalar("I64", "s0").scalar("I64", "ns").scalar("I64", "R");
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
    b.f("if (f_lo < f0) acc = carry_in[t % R];");
    b.f("for (I64 f = lo; f <= hi; ++f) acc += frames[(batch * fb + f - f0) * span + (u - f * h)];");
    b.f("if (hi < f_hi) {");
    b.f("  carry_out[t % R] = acc;");
    b.f("  return;");
    b.f("}");
    b.f("y[batch * len + t] += acc * scale / ($)(f_hi - f_lo + 1);", T);
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen
