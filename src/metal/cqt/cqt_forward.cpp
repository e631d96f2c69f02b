/*
 * Generates and dispatches the forward CQT of one octave. basis_loop and emit_cqt_basis_dot build
 * a basis row's product with a spectrum over the row's support columns, and store_value writes it
 * in the output's form. emit_cqt_reduce applies them to a spectrum in device memory.
 * emit_cqt_fused first transforms each frame in threadgroup memory. The metal functions cache
 * pipelines by key and bind buffers in the order the kernels declare their parameters.
 */
#include "metal/cqt/cqt_forward.h"

#include <cstdint>
#include <sstream>

#include "metal/codegen/kernel.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/submit.h"
#include "metal/stft/emit_stft.h"
#include "metal/stft/stft_staged.h"

namespace tonvik::codegen {

namespace {

// re and im over the support columns of a basis row, wr/wi and lo/hi declared.
void basis_loop(Builder& b, const std::string& spec) {
    b.f("for (int i = lo; i <= hi; ++i) {");
    // (wr + i·wi)(sx + i·sy), with the basis not conjugated.
    b.f("  re += wr[i] * $[i].x - wi[i] * $[i].y;", spec, spec);
    b.f("  im += wr[i] * $[i].y + wi[i] * $[i].x;", spec, spec);
    b.f("}");
}

// out[idx] = (re, im) in the mode's form.
void store_value(Builder& b, OutMode mode, const std::string& T) {
    const Backend& be = *b.be;
    if (mode == OutMode::complex) {
        b.f("out[idx] = $;", be.pack_complex(Dtype{1}, "re", "im"));
        return;
    }
    b.f("$ p = re * re + im * im;", T);
    const std::string v = mode == OutMode::magnitude ? be.sqrtf_("p")
                          : mode == OutMode::power   ? std::string("p")
                                                     : "10.0f * " + be.log10f_("p + eps");
    b.f("out[idx] = $;", be.pack_real(Dtype{1}, v));
}

std::string out_type(OutMode mode, const Backend& be) {
    return mode == OutMode::complex ? std::string("cplx") : be.scalar(Dtype{1});
}

}  // namespace

void emit_cqt_basis_dot(Builder& b, const std::string& T) {
    // Spectrum frames are laid out as (batch, nfl, nb), so frame t of item batch starts at (batch
    // * nfl + t) * nb.
    b.f("const DEV cplx* Sf = S + (batch * nfl + t) * nb;");
    b.f("const DEV $* wr = br + k * nb; const DEV $* wi = bi + k * nb;", T, T);
    b.f("$ re = ($)0, im = ($)0;", T, T, T);
    // The bounds are inclusive; a row with hi < lo yields re = im = 0.
    b.f("const int lo = blo[k], hi = bhi[k];");
    basis_loop(b, "Sf");
}

std::string emit_cqt_reduce(Dtype value, OutMode mode, Dtype io, const Backend& be) {
    const std::string T = be.scalar(value), IO = be.scalar(io);
    Kernel k;
    k.name = "tonvik_cqtred";
    k.be = &be;
    // Declaration order gives buffer indices 0 .. 12, matching the setBuffer and setBytes calls in
    // cqt_reduce_encode.
    k.in("cplx", "S").out(out_type(mode, be), "out").in(IO, "br").in(IO, "bi");
    k.scalar("I64", "nfl").scalar("int", "nb").scalar("int", "rows").scalar("I64", "nf");
    k.scalar("int", "n_bins").scalar("int", "row_lo").scalar("float", "eps");
    k.in("int", "blo").in("int", "bhi");
    Builder b(value, be);
    emit_elem_ids(b, "g", "(I64)rows * nf", "batch", "I64 k = g / nf, t = g % nf;");
    emit_cqt_basis_dot(b, T);
    // Local basis row k lands at global row row_lo + k of the output.
    b.f("I64 idx = ((I64)batch * n_bins + row_lo + k) * nf + t;");
    store_value(b, mode, T);
    return be.headers(value) + emit_cplx_helpers(be, value) + k.open() + b.str() + "}\n";
}

std::string emit_cqt_fused(const Spec& s, OutMode mode, const Backend& be) {
    const int half = s.n_fft / 2;
    const int area = frame_area(s);
    const int twn = tg_twiddles(s);
    const std::string T = be.scalar(s.dtype);
    std::ostringstream os;
    os << emit_prelude(s, be);
    // NB is the real spectrum's bin count, n_fft / 2 + 1; for example n_fft 1024 gives 513.
    os << "#define NB " << half + 1 << "\n#define F " << s.fpb << "\n#define TPF " << s.tpf << "\n#define TWN " << twn
       << "\n";
    os << shp_pow2_def(s.shp_shift);
    Kernel k;
    k.name = "tonvik_cqtf";
    k.be = &be;
    k.in(T, "y").out(out_type(mode, be), "out").in("cplx", "tw").in(T, "br").in(T, "bi");
    k.in("int", "blo").in("int", "bhi");
    k.scalar("int", "NFRAMES").scalar("int", "SIG_LEN").scalar("int", "rows").scalar("int", "n_bins");
    k.scalar("int", "row_lo").scalar("I64", "nf").scalar("float", "eps");
    k.tg_type = "char";
    k.tg_name = "smem";
    os << k.open();

    Builder b(s.dtype, be);
    const std::string cp = be.tg_ptr("cplx");
    // smem holds TWN twiddles first, then F frame work areas of area values, then F spectra of NB
    // values each.
    b.f("$ sh_all = ($)smem;", cp, cp);
    b.f("$ spec_all = sh_all + TWN + (long)F * $;", cp, area);
    emit_fpb_frame_ids(b);
    // Each frame of the group works in its own slice, selected by f_local.
    b.f("TG cplx* sh = sh_all + TWN + (long)f_local * $;", area);
    b.f("TG cplx* specb = spec_all + (long)f_local * NB;");
    b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", T);
    emit_lut_stage(b, s);
    emit_pow2_core(b, s);
    // Every thread of the group reaches the barrier between the spectrum and
    // the basis product: the frame guard is closed around it, since the last
    // group may hold frames past NFRAMES.
    b.fraw("  if (frame < NFRAMES) {\n");
    emit_recombine_bins(
        b, s, "sh",
        [&](const std::string& kk, const std::string& re, const std::string& im) {
            b.f("specb[$] = cmk($, $);", kk, re, im);
        },
        [&](const std::string& re) { b.f("if (tid == 0) specb[$] = cmk($, ($)0);", half, re, T); });
    b.fraw("  }\n");
    b.barrier();
    b.fraw("  if (frame < NFRAMES) {\n");
    b.range("k", "tid", "rows", "TPF", [&](const std::string& kk) {
        b.f("const DEV $* wr = br + (I64)$ * NB;", T, kk);
        b.f("const DEV $* wi = bi + (I64)$ * NB;", T, kk);
        b.f("$ re = ($)0, im = ($)0;", T, T, T);
        b.f("const int lo = blo[$], hi = bhi[$];", kk, kk);
        basis_loop(b, "specb");
        // frame is the global frame index, so out is written at (batch, row_lo + row, frame).
        b.f("I64 idx = ((I64)batch * n_bins + row_lo + $) * nf + frame;", kk);
        store_value(b, mode, T);
    });
    b.fraw("  }\n");
    os << b.str() << "}\n";
    return os.str();
}

}  // namespace tonvik::codegen

namespace tonvik::metal {

using codegen::Dtype;
using codegen::OutMode;

MTL::ComputePipelineState* cqt_reduce_pipeline(OutMode mode, double eps) {
    std::string key = "chain_cqtred_" + std::to_string(static_cast<int>(mode));
    if (mode == OutMode::db) key += "_e" + codegen::eps_hex(eps);
    return cached_pipeline(
        key, [&] { return codegen::emit_cqt_reduce(Dtype{1}, mode, Dtype{1}, codegen::metal_be()); },
        "tonvik_cqtred");
}

void cqt_reduce_encode(MTL::ComputePipelineState* p, MTL::Buffer* spec, MTL::Buffer* out, unsigned long out_off,
                       long long batch, long long nfl, int nb, int rows, long long frames, int n_bins, int row_lo,
                       double eps, const OctaveTables& t, bool torch) {
    const uint64_t count = uint64_t(rows) * uint64_t(frames);
    // With no item or no work, nothing is submitted.
    if (batch <= 0 || count == 0) return;
    const int64_t nfl64 = nfl, nf64 = frames;
    const float epsf = static_cast<float>(eps);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        dispatch_rows(cb, p, int64_t(count), batch, [&](MTL::ComputeCommandEncoder* enc) {
        // Indices 0 .. 12 follow emit_cqt_reduce's parameter declarations, including the float
        // eps.
        enc->setBuffer(spec, 0, 0);
        enc->setBuffer(out, out_off, 1);
        enc->setBuffer(t.br, 0, 2);
        enc->setBuffer(t.bi, 0, 3);
        enc->setBytes(&nfl64, sizeof nfl64, 4);
        enc->setBytes(&nb, sizeof nb, 5);
        enc->setBytes(&rows, sizeof rows, 6);
        enc->setBytes(&nf64, sizeof nf64, 7);
        enc->setBytes(&n_bins, sizeof n_bins, 8);
        enc->setBytes(&row_lo, sizeof row_lo, 9);
        enc->setBytes(&epsf, sizeof epsf, 10);
        enc->setBuffer(t.blo, 0, 11);
        enc->setBuffer(t.bhi, 0, 12);
        });
    });
}

bool cqt_fused_oct_encode(MTL::Buffer* padded, unsigned long padded_off, MTL::Buffer* out, unsigned long out_off,
                          long long batch, long long plen, const OctaveM& oct, long long frames, int n_bins,
                          OutMode mode, double eps, bool torch, const std::string& okey) {
    const int n = oct.n_fft;
    // Only a power-of-two length is accepted: n = 12 fails because 12 & 11 is 8.
    if (n < 2 || (n & (n - 1)) != 0) return false;
    // For example, plen 4096, n 1024 and hop 256 give 13 frames, so asking for 14 is refused.
    if (static_cast<int>((plen - n) / oct.hop + 1) < frames) return false;
    // The kernel takes NFRAMES and SIG_LEN as 32-bit ints.
    if (plen > INT32_MAX || frames > INT32_MAX) return false;
    const int u = static_cast<int>(device()->maxThreadgroupMemoryLength());
    // The planning budget falls back to 0x18000 when the device reports nothing; the check on u
    // further down still refuses that case.
    const int budget = u >= 1 ? u : 0x18000;
    codegen::Spec s = codegen::plan(Dtype{1}, n, oct.hop, 0, static_cast<int>(plen), static_cast<int>(frames), 0, 0,
                                    OutMode::complex, eps, 0, 0, Dtype{1}, budget);
    // A nonzero low 32 bits of the split rejects the size, leaving it to the other path.
    if ((codegen::four_step_split(n / 2, Dtype{1}, budget) & 0xffffffffu) != 0) return false;
    s.win_code = 4;
    s.out_dtype = Dtype{1};
    // For n = 1024 this is (1024 + 32 + 2) · 8 = 8464 bytes per frame.
    const uint64_t per_frame = (uint64_t(n) + n / 32 + 2) * 8;
    while (s.fpb > 1 && uint64_t(s.fpb) * per_frame > uint64_t(u)) --s.fpb;
    // The size is rounded up to a multiple of 16; 25392 is already one.
    const uint64_t tg = (uint64_t(s.fpb) * per_frame + 15) / 16 * 16;
    // If even one frame does not fit, false is returned before anything is compiled.
    if (u <= 0 || tg > uint64_t(u)) return false;

    std::string key = "cqtf_" + std::to_string(n) + "_" + std::to_string(oct.hop) + "_m" +
                      std::to_string(static_cast<int>(mode)) + "_" + std::to_string(s.fpb);
    if (mode == OutMode::db) key += "_e" + codegen::eps_hex(eps);
    MTL::ComputePipelineState* p =
        cached_pipeline(key, [&] { return codegen::emit_cqt_fused(s, mode, codegen::metal_be()); }, "tonvik_cqtf");
    // The pipeline and tables are obtained before the empty-input check, so an empty call still
    // returns true.
    const OctaveTables t = octave_tables(oct, okey);
    // A buffer is bound at index 2 because the kernel declares tw there.
    MTL::Buffer* tw = tw_dummy_buffer();
    if (batch <= 0 || frames <= 0) return true;
    const int32_t nframes = static_cast<int32_t>(frames), sig_len = static_cast<int32_t>(plen);
    const int32_t rows = oct.n_rows, bins = n_bins, row_lo = oct.row_lo;
    const int64_t nf = frames;
    const float epsf = static_cast<float>(eps);
    // For example, 13 frames at fpb 3 give 5 groups; the last holds frames 12 .. 14, which the
    // kernel's frame guard handles.
    const uint64_t groups = (uint64_t(frames) + s.fpb - 1) / s.fpb;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(padded, padded_off, 0);
        enc->setBuffer(out, out_off, 1);
        enc->setBuffer(tw, 0, 2);
        enc->setBuffer(t.br, 0, 3);
        enc->setBuffer(t.bi, 0, 4);
        enc->setBuffer(t.blo, 0, 5);
        enc->setBuffer(t.bhi, 0, 6);
        enc->setBytes(&nframes, sizeof nframes, 7);
        enc->setBytes(&sig_len, sizeof sig_len, 8);
        enc->setBytes(&rows, sizeof rows, 9);
        enc->setBytes(&bins, sizeof bins, 10);
        enc->setBytes(&row_lo, sizeof row_lo, 11);
        enc->setBytes(&nf, sizeof nf, 12);
        enc->setBytes(&epsf, sizeof epsf, 13);
        // Index 0 is the kernel's smem parameter.
        enc->setThreadgroupMemoryLength(tg, 0);
        // Grid x is frame groups and y is items; each group runs TPF threads for each of its fpb
        // frames.
        enc->dispatchThreadgroups(MTL::Size(groups, uint64_t(batch), 1),
                                  MTL::Size(uint64_t(s.fpb) * s.tpf, 1, 1));
        enc->endEncoding();
    });
    return true;
}

}  // namespace tonvik::metal
