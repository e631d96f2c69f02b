#include "metal/cqt/icqt_direct.h"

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
    const int64_t nf64 = frames, len64 = length;
    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    for (size_t i = 0; i < octaves.size(); ++i) {
        const IcqtDirectOctave& o = octaves[i];
        if (o.rows == 0) continue;
        const int span = o.n_fft << o.level;
        const int half_d = o.n_fft / 2 + 1, half_f = span / 2 + 1;
        const std::string tag = plan_key.empty() ? std::string() : plan_key + "_icd" + std::to_string(i);
        MTL::Buffer* D = cached_table_buffer(o.basis, uint64_t(o.rows) * uint64_t(half_d) * 8, "icqtdual", tag);
        const uint64_t rows = uint64_t(batch) * uint64_t(frames);
        PoolBuffers bufs;
        MTL::Buffer* Xf = bufs.hold(shared_buffer(nullptr, rows * uint64_t(half_f) * 8));
        MTL::Buffer* fr = bufs.hold(shared_buffer(nullptr, rows * uint64_t(span) * 4));
        const float scale = static_cast<float>(1 << o.level);
        const auto spectra = [&](MTL::CommandBuffer* cb) {
            dispatch_rows(cb, dual, int64_t(frames) * half_f, batch, [&](MTL::ComputeCommandEncoder* enc) {
                enc->setBuffer(C.buffer, C.offset, 0);
                enc->setBuffer(Xf, 0, 1);
                enc->setBuffer(D, 0, 2);
                enc->setBytes(&nf64, sizeof nf64, 3);
                enc->setBytes(&half_f, sizeof half_f, 4);
                enc->setBytes(&half_d, sizeof half_d, 5);
                enc->setBytes(&o.rows, sizeof o.rows, 6);
                enc->setBytes(&n_bins, sizeof n_bins, 7);
                enc->setBytes(&o.row_lo, sizeof o.row_lo, 8);
            });
        };
        const auto overlap_add = [&](MTL::CommandBuffer* cb) {
            dispatch_rows(cb, ola, length, batch, [&](MTL::ComputeCommandEncoder* enc) {
                enc->setBuffer(fr, 0, 0);
                enc->setBuffer(y, y_off, 1);
                enc->setBytes(&len64, sizeof len64, 2);
                enc->setBytes(&nf64, sizeof nf64, 3);
                enc->setBytes(&span, sizeof span, 4);
                enc->setBytes(&hop, sizeof hop, 5);
                enc->setBytes(&scale, sizeof scale, 6);
            });
        };
        if ((factor_split(span / 2, limit) & 0xffffffffu) != 0) {
            MTL::Buffer* s1 = bufs.take(rows * uint64_t(span / 2) * 8);
            MTL::Buffer* s2 = bufs.take(rows * uint64_t(span / 2) * 8);
            submit(torch, [&](MTL::CommandBuffer* cb) {
                spectra(cb);
                conv_detail::encode_irfft_rows(cb, Xf, fr, s1, s2, int64_t(rows), span);
                overlap_add(cb);
            });
        } else {
            // Half lengths without a factored split (2, 7, 11, ... points)
            // take the inverse real FFT that serves every length.
            submit(torch, spectra);
            irfft_encode({Xf, 0}, {fr, 0}, int64_t(rows), span, torch);
            submit(torch, overlap_add);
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
    k.scalar("int", "row_lo");
    Builder b(dt, be);
    emit_elem_ids(b, "g", "nf * half_f", "batch", "I64 t = g / half_f; int j = (int)(g % half_f);");
    b.f("cplx acc = cmk(($)0, ($)0);", be.scalar(dt), be.scalar(dt));
    b.f("if (j < half_d) {");
    b.f("  const DEV cplx* c = C + (batch * n_bins + row_lo) * nf + t;");
    b.f("  for (int k = 0; k < rows; ++k) acc = cadd(acc, cmul(c[(I64)k * nf], D[(I64)k * half_d + j]));");
    b.f("}");
    // A real signal's DC and Nyquist bins are real: their imaginary parts are
    // dropped, as numpy's and the CPU's inverse real FFTs drop them.
    b.f("if (j == 0 || j == half_f - 1) acc.y = ($)0;", be.scalar(dt));
    b.f("Xf[(batch * nf + t) * half_f + j] = acc;");
    return be.headers(dt) + emit_cplx_helpers(be, dt) + k.open() + b.str() + "}\n";
}

std::string emit_icqt_ola(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_icqtola";
    k.be = &be;
    k.in(T, "frames").out(T, "y").scalar("I64", "len").scalar("I64", "nf").scalar("int", "span");
    k.scalar("int", "h").scalar(T, "scale");
    Builder b(dt, be);
    emit_elem_ids(b, "t", "len", "batch", "");
    // Frame f covers [f h - span/2, f h - span/2 + span), as the analysis
    // frames are centred on f h.
    b.f("I64 u = t + span / 2;");
    b.f("I64 f_hi = u / h;");
    b.f("if (f_hi > nf - 1) f_hi = nf - 1;");
    b.f("I64 f_lo = u >= span ? (u - span) / h + 1 : 0;");
    b.f("if (f_lo > f_hi) return;");
    b.f("$ acc = ($)0;", T, T);
    b.f("for (I64 f = f_lo; f <= f_hi; ++f) acc += frames[(batch * nf + f) * span + (u - f * h)];");
    b.f("y[batch * len + t] += acc * scale / ($)(f_hi - f_lo + 1);", T);
    return be.headers(dt) + emit_dialect_defs(be) + k.open() + b.str() + "}\n";
}

}  // namespace tonvik::codegen
