/*
 * Builds each octave's record from float64 basis arrays and turns its vectors into device tables
 * cached under the octave's tag. It also runs the GPU steps that build the half-band pyramid and
 * pad a level for framing. hb_pyramid calls hb_decimate_level once per coarser level, each reading
 * the level before, so levels are produced strictly in order. pad_level zero-fills a padded buffer
 * and copies a level into it within one command buffer. Each step fetches its kernel from
 * cached_pipeline under a fixed name, and the two emit_ functions generate those kernels' source.
 */
#include "metal/cqt/octave.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/submit.h"

namespace tonvik::metal {

OctaveM make_octave(int index, int level, int hop, int n_fft, int row_lo, const double* re, const double* im,
                    int n_rows, int nb) {
    OctaveM o;
    o.index = index;
    o.level = level;
    o.hop = hop;
    o.n_fft = n_fft;
    o.row_lo = row_lo;
    o.n_rows = n_rows;
    const size_t count = size_t(n_rows) * size_t(nb);
    o.br.assign(re, re + count);
    o.bi.assign(im, im + count);
    // Sentinels that min/max over the nonzero entries can only shrink: a row with no nonzero keeps
    // blo = nb > bhi = -1, an empty range, and likewise for columns.
    o.blo.assign(n_rows, nb);
    o.bhi.assign(n_rows, -1);
    o.klo.assign(nb, n_rows);
    o.khi.assign(nb, -1);
    for (int k = 0; k < n_rows; ++k)
        for (int j = 0; j < nb; ++j) {
            const size_t at = size_t(k) * nb + j;
            // Example: if row k is nonzero only at j = 3 and j = 7, then blo[k] = 3 and bhi[k] =
            // 7, and klo/khi of columns 3 and 7 both take in k.
            if (re[at] == 0.0 && im[at] == 0.0) continue;
            o.blo[k] = std::min(o.blo[k], j);
            o.bhi[k] = std::max(o.bhi[k], j);
            o.klo[j] = std::min(o.klo[j], k);
            o.khi[j] = std::max(o.khi[j], k);
        }
    return o;
}

std::string octave_key(const std::string& plan_key, int index) {
    return plan_key.empty() ? std::string() : plan_key + "_o" + std::to_string(index);
}

std::vector<long long> level_lengths(long long samples, int n_levels) {
    std::vector<long long> lens(static_cast<size_t>(n_levels));
    // Each level rounds odd lengths up, so samples 9 with 3 levels gives {9, 5, 3}; this matches
    // the on = (n + 1) / 2 that each decimation writes.
    for (int i = 0; i < n_levels; ++i) lens[i] = i == 0 ? samples : (lens[i - 1] + 1) / 2;
    return lens;
}

namespace {

template <class T>
MTL::Buffer* table(const std::vector<T>& v, const char* name, const std::string& okey) {
    return cached_table_buffer(v.data(), v.size() * sizeof(T), name, okey);
}

}  // namespace

OctaveTables octave_tables(const OctaveM& oct, const std::string& okey) {
    // The row tables (blo, bhi) and the column tables (klo, khi) share the same br/bi tables under
    // one okey; only the support tables differ.
    return {table(oct.br, "cqtbr", okey), table(oct.bi, "cqtbi", okey), table(oct.blo, "cqtblo", okey),
            table(oct.bhi, "cqtbhi", okey)};
}

OctaveTables octave_column_tables(const OctaveM& oct, const std::string& okey) {
    return {table(oct.br, "cqtbr", okey), table(oct.bi, "cqtbi", okey), table(oct.klo, "cqtklo", okey),
            table(oct.khi, "cqtkhi", okey)};
}

MTL::Buffer* cqt_taps_buffer(const double* taps, size_t n_taps, const std::string& plan_key) {
    // The taps are narrowed to float32 for the kernel, which reads taps[32] and the odd entries 1
    // to 63, so at least 64 taps are needed.
    const std::vector<float> f(taps, taps + n_taps);
    return table(f, "cqttaps", plan_key);
}

MtlBuf::MtlBuf(uint64_t bytes) : buf_(pool_alloc(bytes)) {}

MtlBuf::~MtlBuf() {
    if (buf_) pool_release(buf_);
}

MtlBuf& MtlBuf::operator=(MtlBuf&& o) noexcept {
    if (this != &o) {
        // Frees its own buffer before adopting the other's; the self-check keeps it from releasing
        // the buffer it would then hold.
        if (buf_) pool_release(buf_);
        buf_ = o.buf_;
        o.buf_ = nullptr;
    }
    return *this;
}

void hb_decimate_level(MTL::Buffer* src, unsigned long src_off, MTL::Buffer* dst, long long batch, long long n,
                       long long on, MTL::Buffer* taps, bool torch) {
    MTL::ComputePipelineState* p =
        cached_pipeline("chain_hbdec", [] { return codegen::emit_hb_decimate(codegen::metal_be()); }, "tonvik_hbdec");
    // The pipeline is fetched before this check, so an empty batch or output still builds the
    // kernel but encodes nothing.
    if (batch <= 0 || on <= 0) return;
    const int64_t n64 = n, on64 = on;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        dispatch_rows(cb, p, on, batch, [&](MTL::ComputeCommandEncoder* enc) {
            enc->setBuffer(src, src_off, 0);
            enc->setBuffer(dst, 0, 1);
            enc->setBuffer(taps, 0, 2);
            enc->setBytes(&n64, sizeof n64, 3);
            enc->setBytes(&on64, sizeof on64, 4);
        });
    });
}

void pad_level(MTL::Buffer* src, unsigned long src_off, MTL::Buffer* dst, long long batch, long long n,
               long long plen, int pad, bool torch) {
    MTL::ComputePipelineState* p =
        cached_pipeline("chain_cqtpad", [] { return codegen::emit_cqt_pad(codegen::metal_be()); }, "tonvik_cqtpad");
    if (batch <= 0 || plen <= 0) return;
    const int64_t n64 = n, plen64 = plen;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        // Zeroes both pads of every row; the copy that follows in the same command buffer
        // overwrites only columns pad to pad + n - 1, and with n <= 0 the rows stay all zero.
        blit->fillBuffer(dst, NS::Range(0, uint64_t(batch) * uint64_t(plen) * 4), 0);
        blit->endEncoding();
        if (n <= 0) return;
        dispatch_rows(cb, p, n, batch, [&](MTL::ComputeCommandEncoder* enc) {
            enc->setBuffer(src, src_off, 0);
            enc->setBuffer(dst, 0, 1);
            enc->setBytes(&n64, sizeof n64, 2);
            enc->setBytes(&plen64, sizeof plen64, 3);
            enc->setBytes(&pad, sizeof pad, 4);
        });
    });
}

void hb_pyramid(MTL::Buffer* x, unsigned long x_off, long long batch, const std::vector<long long>& lens,
                std::vector<MtlBuf>& levels, MTL::Buffer* taps, bool torch) {
    levels.reserve(levels.size() + lens.size());
    const size_t base = levels.size();
    // Level 0's slot keeps levels[base + i] aligned with lens[i].
    levels.emplace_back(16);
    for (size_t i = 1; i < lens.size(); ++i) {
        levels.emplace_back(uint64_t(batch) * 4 * uint64_t(lens[i]));
        // Example: lens {9, 5, 3} decimates 9 to 5 samples from x at x_off, then 5 to 3 from level
        // 1 at offset 0.
        MTL::Buffer* src = i == 1 ? x : levels[base + i - 1].get();
        hb_decimate_level(src, i == 1 ? x_off : 0, levels[base + i].get(), batch, lens[i - 1], lens[i], taps, torch);
    }
}

}  // namespace tonvik::metal

namespace tonvik::codegen {

std::string level_source(const Kernel& k, const Builder& b, const Backend& be, const std::string& defs) {
    return be.headers(Dtype{1}) + emit_dialect_defs(be) + defs + k.open() + b.str() + "}\n";
}

std::string emit_hb_decimate(const Backend& be) {
    const std::string T = be.scalar(Dtype{1});
    Kernel k;
    k.name = "tonvik_hbdec";
    k.be = &be;
    k.in(T, "x").out(T, "out").in(T, "taps").scalar("I64", "n").scalar("I64", "on");
    Builder b(Dtype{1}, be);
    emit_elem_ids(b, "j", "on", "row", "");
    b.f("const DEV $* xb = x + row * n;", T);
    // Output j is centred on input 2j: the centre tap plus the odd offsets -31 to 31 around it.
    // Even taps other than taps[32] are never read, and inputs outside [0, n) count as zero.
    b.f("$ acc = taps[32] * ($)xb[2 * j];", T, T);
    b.f("for (int t = 1; t < 65; t += 2) {");
    b.f("  I64 i = 2 * j + t - 32;");
    b.f("  if (i >= 0 && i < n) acc += taps[t] * ($)xb[i];", T);
    b.f("}");
    b.f("out[row * on + j] = acc;");
    return level_source(k, b, be);
}

std::string emit_cqt_pad(const Backend& be) {
    const std::string T = be.scalar(Dtype{1});
    Kernel k;
    k.name = "tonvik_cqtpad";
    k.be = &be;
    k.in(T, "x").out(T, "out").scalar("I64", "n").scalar("I64", "plen").scalar("int", "pad");
    Builder b(Dtype{1}, be);
    emit_elem_ids(b, "j", "n", "row", "");
    // Each row is shifted right by pad; the columns around it keep the zeros from the fill.
    b.f("out[row * plen + pad + j] = ($)x[row * n + j];", T);
    return level_source(k, b, be);
}

}  // namespace tonvik::codegen
