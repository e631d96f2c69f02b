// The signal gradient of the GPU CQT: the encoder that chroma and the
// inverse CQT share, and cqt_adjoint_resident, every size checked before any
// GPU work.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "cpu/args.h"
#include "metal/cqt/cqt_adjoint.h"
#include "metal/cqt/cqt_forward.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/stft/istft.h"
#include "metal/stft/stft_adjoint.h"
#include "metal/stft/stft_staged.h"
#include "metal/stft/window.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/cqt.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;
using codegen::OutMode;

// Work is encoded only when batch, length and frames are all positive; otherwise out is left
// exactly as it was.
void stft_adjoint_encode(MTL::Buffer* gS, unsigned long gS_off, long long sb, long long sk, long long st,
                         MTL::Buffer* out, unsigned long out_off, long long batch, long long frames, int n_fft,
                         int hop, long long length, bool torch) {
    if (batch <= 0 || length <= 0 || frames <= 0) return;
    const int nf = encoder_int(frames);
    encoder_int(length);
    // A boxcar window reduces the windowed STFT adjoint to the unwindowed transform that
    // stft_complex_encode computes. Its n_fft samples come from the window cache, so repeated
    // calls share one buffer.
    const WinArg w(py::str("boxcar"));
    const codegen::Spec s =
        adjoint_spec(n_fft, hop, 0, nf, codegen::window_code(w.kind), OutMode::complex, 1e-10);
    MTL::Buffer* win = cached_window_buffer(cached_window_samples(w, n_fft), false);
    const BufView g{gS, gS_off}, gx{out, out_off};
    // Sizes that needs_staging reports go through the staged core. All other sizes use the fused
    // kernel, sized by adjoint_transform_bytes(n_fft).
    if (needs_staging(n_fft)) {
        stft_adjoint_core(g, BufView{}, gx, batch, nf, sb, sk, st, s, false, length, OutMode::complex, 0.0, win,
                          torch);
        return;
    }
    const uint64_t tg = adjoint_transform_bytes(n_fft);
    stft_adjoint_fused(g, BufView{}, gx, batch, nf, sb, sk, st, s, length, win, tg, torch);
}

namespace {

// There is one pipeline per output form. Only the db form also keys on eps, so db calls with
// different eps compile separate kernels, while the other forms reuse one kernel whatever eps is.
MTL::ComputePipelineState* gc_pipeline(OutMode mode, double eps) {
    std::string key = "chain_cqtgc_" + std::to_string(static_cast<int>(mode));
    if (mode == OutMode::db) key += "_e" + codegen::eps_hex(eps);
    return cached_pipeline(
        key, [&] { return codegen::emit_cqt_gc(Dtype{1}, mode, codegen::metal_be()); }, "tonvik_cqtgc");
}

// The rows of each octave whose bin the forward leaves with that octave's
// value: levels upwards, list order within a level, the last writer wins.
std::vector<std::vector<char>> owned_rows(const std::vector<OctaveM>& octaves, int n_bins) {
    std::vector<int> order(octaves.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // The sort is stable so that octaves sharing a level keep their list order. Among those, the
    // later one claims any bin they both cover.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return octaves[a].level < octaves[b].level; });
    // -1 marks bins that no octave covers; such bins count as owned by none.
    std::vector<int> owner(static_cast<size_t>(n_bins), -1);
    // A later octave overwrites earlier claims. For example, with A at level 0 on rows 0..11 and B
    // at level 1 on rows 8..19, bins 8..11 end with B, so A owns only its rows 0..7.
    for (int i : order) std::fill_n(owner.begin() + octaves[i].row_lo, octaves[i].n_rows, i);
    std::vector<std::vector<char>> owned(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        owned[i].resize(static_cast<size_t>(octaves[i].n_rows));
        for (int k = 0; k < octaves[i].n_rows; ++k)
            owned[i][k] = owner[octaves[i].row_lo + k] == static_cast<int>(i);
    }
    return owned;
}

// These are per-call constants shared by every octave_adjoint: the upstream gradient g at g_off,
// the form with its eps, and the pipelines built from emit_cqt_gc, emit_cqt_reduce_adj and
// emit_cqt_add_slice. plan_key is a reference, so a run must not outlive the caller's string.
struct AdjointRun {
    long long batch, frames;
    int n_bins;
    OutMode mode;
    double eps;
    bool torch;
    const std::string& plan_key;
    MTL::Buffer* g;
    unsigned long g_off;
    MTL::ComputePipelineState *gc, *radj, *addsl;
};

// One octave's share added into dst (the level's gradient, len samples per
// row); level is the level's signal when the form needs the values.
void octave_adjoint(const AdjointRun& r, const OctaveM& o, const std::vector<char>& owned, MTL::Buffer* level,
                    unsigned long level_off, MTL::Buffer* dst, unsigned long dst_off, long long len) {
    // nb is the real FFT's bin count; for example, n_fft 1024 gives pad 512 and nb 513.
    const int pad = o.n_fft / 2, nb = pad + 1;
    // The forward's padded length: frames past the octave's own count read zeros.
    const long long plen = std::max(len + 2LL * pad, (r.frames - 1) * o.hop + o.n_fft);
    encoder_int(plen);
    // Example: len 1000, n_fft 256, hop 64 and r.frames 20 give plen = max(1256, 19*64 + 256 =
    // 1472) = 1472 and nfl = (1472 - 256)/64 + 1 = 20. The max keeps nfl at least r.frames.
    const long long nfl = (plen - o.n_fft) / o.hop + 1;
    const uint64_t spec_bytes = uint64_t(r.batch) * uint64_t(nfl) * uint64_t(nb) * 8;
    // The complex form needs no forward values, so S shrinks to a 16-byte placeholder and padding
    // and transforming the level are skipped. The other forms recompute the level's forward
    // spectrum into S.
    MtlBuf S(r.mode == OutMode::complex ? 16 : spec_bytes);
    if (r.mode != OutMode::complex) {
        MtlBuf padded(uint64_t(r.batch) * uint64_t(plen) * 4);
        pad_level(level, level_off, padded.get(), r.batch, len, plen, pad, r.torch);
        stft_complex_encode(padded.get(), S.get(), r.batch, plen, o.n_fft, o.hop, r.torch);
    }
    // Both table sets are looked up under the octave's key within plan_key, so calls sharing a
    // plan reuse them.
    const std::string okey = octave_key(r.plan_key, o.index);
    const OctaveTables rt = octave_tables(o, okey), ct = octave_column_tables(o, okey);

    const int rows = o.n_rows;
    const int64_t nfl64 = nfl, nf64 = r.frames;
    const float epsf = static_cast<float>(r.eps);
    const uint64_t row_bytes = uint64_t(r.frames) * 8;
    // This holds one complex64 gradient per batch row, octave row and requested frame.
    MtlBuf gc(uint64_t(r.batch) * uint64_t(rows) * row_bytes);
    // In complex form the kernel's slot 0 receives gc itself in place of a spectrum.
    MTL::Buffer* s_buf = r.mode == OutMode::complex ? gc.get() : S.get();
    submit(r.torch, [&](MTL::CommandBuffer* cb) {
        // Threads cover rows × frames for each batch row. g is addressed through n_bins, r.frames
        // and this octave's row_lo.
        dispatch_rows(cb, r.gc, int64_t(rows) * r.frames, r.batch, [&](MTL::ComputeCommandEncoder* enc) {
            enc->setBuffer(s_buf, 0, 0);
            enc->setBuffer(gc.get(), 0, 1);
            enc->setBuffer(r.g, r.g_off, 2);
            enc->setBuffer(rt.br, 0, 3);
            enc->setBuffer(rt.bi, 0, 4);
            enc->setBytes(&nfl64, sizeof nfl64, 5);
            enc->setBytes(&nb, sizeof nb, 6);
            enc->setBytes(&rows, sizeof rows, 7);
            enc->setBytes(&nf64, sizeof nf64, 8);
            enc->setBytes(&r.n_bins, sizeof r.n_bins, 9);
            enc->setBytes(&o.row_lo, sizeof o.row_lo, 10);
            enc->setBytes(&epsf, sizeof epsf, 11);
            enc->setBuffer(rt.blo, 0, 12);
            enc->setBuffer(rt.bhi, 0, 13);
        });
        // A bin another octave overwrites in the forward takes no gradient here.
        if (std::find(owned.begin(), owned.end(), 0) == owned.end()) return;
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        for (long long b = 0; b < r.batch; ++b)
            for (int k = 0; k < rows; ++k)
                if (!owned[k]) blit->fillBuffer(gc.get(), NS::Range((uint64_t(b) * rows + k) * row_bytes, row_bytes), 0);
        blit->endEncoding();
    });

    // gS is cleared first, in the same submission, because the reduction covers only r.frames of
    // the nfl frames. Frames from r.frames up to nfl, which exist when the level is longer than
    // the requested frames need, therefore keep a zero gradient.
    MtlBuf gS(spec_bytes);
    submit(r.torch, [&](MTL::CommandBuffer* cb) {
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->fillBuffer(gS.get(), NS::Range(0, spec_bytes), 0);
        blit->endEncoding();
        dispatch_rows(cb, r.radj, int64_t(r.frames) * nb, r.batch, [&](MTL::ComputeCommandEncoder* enc) {
            enc->setBuffer(gc.get(), 0, 0);
            enc->setBuffer(gS.get(), 0, 1);
            enc->setBuffer(ct.br, 0, 2);
            enc->setBuffer(ct.bi, 0, 3);
            enc->setBytes(&nfl64, sizeof nfl64, 4);
            enc->setBytes(&nb, sizeof nb, 5);
            enc->setBytes(&rows, sizeof rows, 6);
            enc->setBytes(&nf64, sizeof nf64, 7);
            enc->setBuffer(ct.blo, 0, 8);
            enc->setBuffer(ct.bhi, 0, 9);
        });
    });

    MtlBuf gpad(uint64_t(r.batch) * uint64_t(plen) * 4);
    // The strides are in complex elements: batch nfl*nb, bin 1, frame nb, matching gS's
    // [batch][frame][bin] layout. gpad receives the gradient of the whole padded row of plen
    // samples.
    stft_adjoint_encode(gS.get(), 0, nfl * nb, 1, nb, gpad.get(), 0, r.batch, nfl, o.n_fft, o.hop, plen, r.torch);
    const int64_t plen64 = plen, len64 = len;
    // An empty level adds nothing. Otherwise the add kernel adds gpad into dst's len samples,
    // given plen and pad, so the padding margins do not reach the level's gradient.
    if (len <= 0) return;
    submit(r.torch, [&](MTL::CommandBuffer* cb) {
        dispatch_rows(cb, r.addsl, len, r.batch, [&](MTL::ComputeCommandEncoder* enc) {
            enc->setBuffer(gpad.get(), 0, 0);
            enc->setBuffer(dst, dst_off, 1);
            enc->setBytes(&plen64, sizeof plen64, 2);
            enc->setBytes(&pad, sizeof pad, 3);
            enc->setBytes(&len64, sizeof len64, 4);
        });
    });
}

}  // namespace

void zero_bytes(MTL::Buffer* buf, unsigned long off, uint64_t bytes, bool torch) {
    if (bytes == 0) return;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->fillBuffer(buf, NS::Range(off, bytes), 0);
        blit->endEncoding();
    });
}

void cqt_adjoint_encode(MTL::Buffer* x, unsigned long x_off, MTL::Buffer* g, unsigned long g_off, MTL::Buffer* gx,
                        unsigned long gx_off, long long batch, long long samples, int n_levels,
                        const std::vector<OctaveM>& octaves, const double* taps, size_t n_taps, int n_bins,
                        long long frames, const std::string& output, double eps, bool torch,
                        const std::string& plan_key) {
    // Every check runs before a buffer or pipeline is touched, so a refused call encodes nothing.
    check_octaves_m(octaves, n_taps, n_levels, n_bins, frames);
    const OutMode mode = codegen::outmode_from(output);
    MTL::Buffer* tap_buf = cqt_taps_buffer(taps, n_taps, plan_key);
    const std::vector<long long> lens = level_lengths(samples, n_levels);
    const AdjointRun run{batch,
                         frames,
                         n_bins,
                         mode,
                         eps,
                         torch,
                         plan_key,
                         g,
                         g_off,
                         gc_pipeline(mode, eps),
                         cached_pipeline(
                             "chain_cqtradj",
                             [] { return codegen::emit_cqt_reduce_adj(Dtype{1}, codegen::metal_be()); },
                             "tonvik_cqtradj"),
                         cached_pipeline(
                             "chain_cqtaddsl",
                             [] { return codegen::emit_cqt_add_slice(Dtype{1}, codegen::metal_be()); },
                             "tonvik_cqtaddsl")};
    MTL::ComputePipelineState* hbadj = cached_pipeline(
        "chain_hbadj", [] { return codegen::emit_hbdec_adj(Dtype{1}, codegen::metal_be()); }, "tonvik_hbadj");
    // An empty batch or signal returns after the checks; gx then has no elements to write.
    if (batch <= 0 || samples <= 0) return;

    // Levels above the highest octave's carry no gradient.
    int top = -1;
    for (const OctaveM& o : octaves) top = std::max(top, o.level);
    // If there is no octave (top stays -1) or no frame, g carries nothing and gx is only cleared.
    if (top < 0 || frames <= 0) return zero_bytes(gx, gx_off, uint64_t(batch) * uint64_t(samples) * 4, torch);

    std::vector<MtlBuf> pyramid;
    // The non-complex forms need each level's signal up to top to recompute spectra. Level 0 is x
    // itself, so only pyramid[1..top] is read below.
    if (mode != OutMode::complex)
        hb_pyramid(x, x_off, batch, std::vector<long long>(lens.begin(), lens.begin() + top + 1), pyramid, tap_buf,
                   torch);
    const std::vector<std::vector<char>> owned = owned_rows(octaves, n_bins);
    std::vector<MtlBuf> grads;
    grads.reserve(size_t(top) + 1);
    // grads[0] is a 16-byte placeholder because level 0's gradient is written straight into gx.
    grads.emplace_back(16);
    for (int i = 1; i <= top; ++i) grads.emplace_back(uint64_t(batch) * uint64_t(lens[i]) * 4);

    // Levels run from the top down. Each level starts as the half-band adjoint of the finished
    // level above, and then its own octaves add into it. For example, with top 2: grads[2] is
    // zeroed and level-2 octaves add; grads[1] = hbadj(grads[2]) plus level-1 octaves; gx =
    // hbadj(grads[1]) plus level-0 octaves.
    for (int i = top; i >= 0; --i) {
        MTL::Buffer* dst = i == 0 ? gx : grads[i].get();
        const unsigned long dst_off = i == 0 ? gx_off : 0;
        if (i == top) {
            // The top level has no level above it, so its accumulation starts from zeros.
            zero_bytes(dst, dst_off, uint64_t(batch) * uint64_t(lens[i]) * 4, torch);
        } else if (lens[i] > 0) {
            // n64 is this level's length and on64 the length of the level above, which the kernel
            // reads from.
            const int64_t n64 = lens[i], on64 = lens[i + 1];
            submit(torch, [&](MTL::CommandBuffer* cb) {
                dispatch_rows(cb, hbadj, lens[i], batch, [&](MTL::ComputeCommandEncoder* enc) {
                    enc->setBuffer(grads[i + 1].get(), 0, 0);
                    enc->setBuffer(dst, dst_off, 1);
                    enc->setBuffer(tap_buf, 0, 2);
                    enc->setBytes(&n64, sizeof n64, 3);
                    enc->setBytes(&on64, sizeof on64, 4);
                });
            });
        }
        // In complex form no level is read, so nullptr is passed.
        MTL::Buffer* level = i == 0 ? x : mode == OutMode::complex ? nullptr : pyramid[i].get();
        const unsigned long level_off = i == 0 ? x_off : 0;
        for (size_t o = 0; o < octaves.size(); ++o)
            if (octaves[o].level == i && octaves[o].n_rows > 0)
                octave_adjoint(run, octaves[o], owned[o], level, level_off, dst, dst_off, lens[i]);
    }
}

std::pair<long long, long long> adjoint_signal(const DlView& x, const char* op) {
    if (x.code != kDLFloat || x.bits != 32)
        throw std::invalid_argument(std::string(op) +
                                    ": x must be float32 (half gradients compute in f32 - upcast the tensors)");
    if (x.ndim != 2) throw std::invalid_argument(std::string(op) + ": expected a 2-D (batch, samples) array");
    const long long batch = x.shape[0], samples = x.shape[1];
    // The buffer must hold batch × samples values of 4 bytes from the view's offset.
    require_elements(x.buf(), cpu::checked_count({batch, samples}), 4);
    return {batch, samples};
}

void cqt_adjoint_resident(const py::object& g_cap, const py::object& x_cap, const py::object& gx_cap, int n_levels,
                          const py::list& octaves, const TapsArg& taps, const std::string& plan_key, int n_bins,
                          long long frames, const std::string& output, double eps) {
    require_device();
    // Only octaves with rows are checked, because this adjoint frames only those.
    check_octave_ffts(octaves, true);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const std::vector<OctaveM> octs = parse_octaves_m(octaves);
    const DlView g = dl_borrow(g_cap, "cqt_adjoint: g"), x = dl_borrow(x_cap, "cqt_adjoint: x"),
                 gx = dl_borrow(gx_cap, "cqt_adjoint: gx");
    const auto [batch, samples] = adjoint_signal(x, "cqt_adjoint");
    check_octaves_m(octs, size_t(taps.size()), n_levels, n_bins, frames, "cqt_adjoint");
    const codegen::OutMode mode = output_mode(output, "cqt_adjoint");
    check_db_eps("cqt_adjoint", mode, eps);
    const bool cplx = mode == codegen::OutMode::complex;
    // g's dtype follows the form: complex64 for "complex", float32 for magnitude and dB.
    require_shape(g, cplx ? kDLComplex : kDLFloat, cplx ? 64 : 32, {batch, n_bins, frames}, "cqt_adjoint: g");
    require_output(gx, kDLFloat, 32, {batch, samples}, "cqt_adjoint: gx");
    // gx is cleared and accumulated into while x is still read for level 0's spectra, and g for
    // every octave. Any overlap with them would corrupt the inputs.
    refuse_overlap("cqt_adjoint", {{"gx", gx}}, {{"g", g}, {"x", x}});
    // torch is true, so every step is submitted on the torch stream.
    cqt_adjoint_encode(x.data, x.byte_offset, g.data, g.byte_offset, gx.data, gx.byte_offset, batch, samples,
                       n_levels, octs, taps.data(), size_t(taps.size()), n_bins, frames, output, eps, true, plan_key);
}

}  // namespace tonvik::metal
