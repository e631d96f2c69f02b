// The constant-Q entries of _metal: the octave list parsed and checked as
// the CPU backend does, then the half-band pyramid walked level by level on
// the GPU, every octave through the fused kernel or the staged STFT and
// basis reduction.
#include "tonvik_metal/cqt.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <stdexcept>

#include "bindings/pybind/cpu/cqt_family.h"
#include "cpu/cqt_plan.h"
#include "cpu/pyutil.h"
#include "metal/cqt/cqt_forward.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/stft/plan.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::OutMode;

// Each list entry is read, checked by its index and turned into an OctaveM whose index is its
// position in the list.
std::vector<OctaveM> parse_octaves_m(const py::list& octaves) {
    std::vector<OctaveM> out;
    out.reserve(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        // keep is remade on every pass, so whatever src points into must be used by make_octave
        // before the iteration ends.
        std::vector<cpu::carray<double>> keep;
        const cpu::CqtOctaveSource src = cpu::read_cqt_octave(octaves, i, keep);
        cpu::check_cqt_source(i, src);
        out.push_back(make_octave(static_cast<int>(i), src.level, src.hop, src.n_fft, src.row_lo, src.basis_re,
                                  src.basis_im, static_cast<int>(src.rows), static_cast<int>(src.width)));
    }
    return out;
}

void check_octave_ffts(const py::list& octaves, bool with_rows_only) {
    // With with_rows_only set, an octave with no rows skips the frame FFT size check.
    for (const cpu::CqtOctaveSource& o : cpu::cqt_list_shapes(octaves))
        if (o.rows > 0 || !with_rows_only) check_frame_fft(o.n_fft);
}

// The views hold pointers into the vectors of each OctaveM, so they are valid only while octaves
// is alive and unchanged.
std::vector<cpu::CqtOctaveHost<float>> octave_views(const std::vector<OctaveM>& octaves) {
    std::vector<cpu::CqtOctaveHost<float>> views;
    views.reserve(octaves.size());
    for (const OctaveM& o : octaves)
        views.push_back({o.level, o.hop, o.n_fft, o.row_lo, o.n_rows, o.br.data(), o.bi.data(), o.blo.data(),
                         o.bhi.data()});
    return views;
}

void check_octaves_m(const std::vector<OctaveM>& octaves, size_t n_taps, int n_levels, int n_bins, long long frames,
                     const char* op) {
    // The CPU checker is reused on float views so the Metal path refuses exactly what the CPU path
    // refuses.
    cpu::check_cqt_call(octave_views(octaves), n_taps, n_levels, n_bins, frames, op);
}

void stft_complex_encode(MTL::Buffer* padded, MTL::Buffer* spec, long long batch, long long plen, int n_fft, int hop,
                         bool torch) {
    // A boxcar window is all ones: the frames go in as they are.
    stft_out_encode(padded, spec, batch, plen, py::str("boxcar"), n_fft, hop, false, OutMode::complex, torch);
}

namespace {

// Rows of out that no octave writes, as [first, end) runs.
std::vector<std::pair<int, int>> uncovered_runs(const std::vector<OctaveM>& octaves, int n_bins) {
    // This relies on the octave checks keeping row_lo + n_rows within n_bins; otherwise fill_n
    // would run past covered.
    std::vector<char> covered(static_cast<size_t>(n_bins), 0);
    for (const OctaveM& o : octaves) std::fill_n(covered.begin() + o.row_lo, o.n_rows, 1);
    std::vector<std::pair<int, int>> runs;
    // For example, with n_bins 6 and rows 0, 1 and 4 covered, the runs are (2, 4) and (5, 6).
    for (int r = 0; r < n_bins;) {
        if (covered[r]) {
            ++r;
            continue;
        }
        const int first = r;
        while (r < n_bins && !covered[r]) ++r;
        runs.emplace_back(first, r);
    }
    return runs;
}

// The reduction over rows whose supports are empty writes the form's value
// of a zero coefficient; the spectrum and bases are never read.
void fill_uncovered(MTL::ComputePipelineState* red, MTL::Buffer* out, unsigned long out_off, long long batch,
                    const std::vector<OctaveM>& octaves, int n_bins, long long frames, double eps, bool torch) {
    for (const auto& [first, end] : uncovered_runs(octaves, n_bins)) {
        const int rows = end - first;
        // Each row gets lo 1 and hi 0, a support range with no bins in it.
        const std::vector<int> lo(static_cast<size_t>(rows), 1), hi(static_cast<size_t>(rows), 0);
        OctaveTables t;
        // The bases are dummy buffers because a row with an empty support never reads them.
        t.br = t.bi = tw_dummy_buffer();
        t.blo = cached_table_buffer(lo.data(), lo.size() * sizeof(int), "cqtnone_lo", "");
        t.bhi = cached_table_buffer(hi.data(), hi.size() * sizeof(int), "cqtnone_hi", "");
        // The spectrum is a dummy with 0 frames and 0 bins; the rows written are first through end
        // - 1 of out.
        cqt_reduce_encode(red, tw_dummy_buffer(), out, out_off, batch, 0, 0, rows, frames, n_bins, first, eps, t,
                          torch);
    }
}

void octave_step(const OctaveM& oct, MTL::Buffer* src, unsigned long src_off, long long len, MTL::Buffer* out,
                 unsigned long out_off, long long batch, int n_bins, long long frames, OutMode mode, double eps,
                 bool torch, const std::string& plan_key, MTL::ComputePipelineState* red) {
    // The plan key is extended with the octave index, so cached tables and kernels of different
    // octaves stay apart.
    const std::string okey = octave_key(plan_key, oct.index);
    // The level row is padded by half an FFT on each side.
    const int pad = oct.n_fft / 2;
    // Frames past the octave's own count read zeros, as on the CPU: the
    // padded row reaches the end of the last requested frame.
    const long long plen = std::max(len + 2LL * pad, (frames - 1) * oct.hop + oct.n_fft);
    encoder_int(plen);
    // Each padded sample is one 4-byte float.
    MtlBuf padded(uint64_t(batch) * uint64_t(plen) * 4);
    pad_level(src, src_off, padded.get(), batch, len, plen, pad, torch);
    // A true return means the fused kernel wrote this octave's rows; otherwise the STFT and the
    // basis reduction run as separate passes.
    if (cqt_fused_oct_encode(padded.get(), 0, out, out_off, batch, plen, oct, frames, n_bins, mode, eps, torch, okey))
        return;
    // This is the frame count of the padded row, e.g. (1472 - 256) / 64 + 1 = 20.
    const long long nfl = (plen - oct.n_fft) / oct.hop + 1;
    // Each frame holds pad + 1 complex bins of 8 bytes, e.g. 129 bins for n_fft 256.
    MtlBuf spec(uint64_t(batch) * uint64_t(nfl) * uint64_t(pad + 1) * 8);
    stft_complex_encode(padded.get(), spec.get(), batch, plen, oct.n_fft, oct.hop, torch);
    // The reduction reads nfl frames of pad + 1 bins and writes the octave's n_rows rows from
    // row_lo, for all requested frames.
    cqt_reduce_encode(red, spec.get(), out, out_off, batch, nfl, pad + 1, oct.n_rows, frames, n_bins, oct.row_lo, eps,
                      octave_tables(oct, okey), torch);
}

}  // namespace

void cqt_encode(MTL::Buffer* in, unsigned long in_off, MTL::Buffer* out, unsigned long out_off, long long batch,
                long long samples, int n_levels, const std::vector<OctaveM>& octaves, const double* taps,
                size_t n_taps, int n_bins, long long frames, const std::string& output, double eps, bool torch,
                const std::string& plan_key) {
    // Validation, mode parsing and the tap and pipeline setup run before the empty test, so bad
    // arguments still raise for an empty batch.
    check_octaves_m(octaves, n_taps, n_levels, n_bins, frames);
    const OutMode mode = codegen::outmode_from(output);
    MTL::Buffer* tap_buf = cqt_taps_buffer(taps, n_taps, plan_key);
    const std::vector<long long> lens = level_lengths(samples, n_levels);
    MTL::ComputePipelineState* red = cqt_reduce_pipeline(mode, eps);
    if (batch <= 0 || frames <= 0) return;
    // The rows that no octave covers are written first; the octave steps write only their own
    // rows.
    fill_uncovered(red, out, out_off, batch, octaves, n_bins, frames, eps, torch);

    // Levels above the highest octave's are never needed.
    int top = -1;
    // With no octaves, top stays -1 and the level loop does not run.
    for (const OctaveM& o : octaves) top = std::max(top, o.level);
    // level owns the newest decimated buffer, so cur still points at live memory on the next pass.
    MtlBuf level(16);
    MTL::Buffer* cur = in;
    unsigned long cur_off = in_off;
    // On each level, every octave of that level reads the current row, and then the row is
    // decimated to the next level's length.
    for (int i = 0; i <= top; ++i) {
        for (const OctaveM& o : octaves)
            if (o.level == i)
                octave_step(o, cur, cur_off, lens[i], out, out_off, batch, n_bins, frames, mode, eps, torch, plan_key,
                            red);
        // Stopping at top avoids decimating a level that no octave reads.
        if (i == top) break;
        MtlBuf next(uint64_t(batch) * uint64_t(lens[i + 1]) * 4);
        // The row is decimated from lens[i] to lens[i + 1] samples per batch row, using the cached
        // taps.
        hb_decimate_level(cur, cur_off, next.get(), batch, lens[i], lens[i + 1], tap_buf, torch);
        level = std::move(next);
        cur = level.get();
        cur_off = 0;
    }
}

namespace {

py::array cqt_np(const py::object& y, int n_levels, const py::list& octaves, const TapsArg& taps,
                 const std::string& plan_key, int n_bins, long long frames, const std::string& output, double eps) {
    require_device();
    // The FFT sizes are checked on the raw list before the input is staged.
    check_octave_ffts(octaves);
    const auto a = staged_array<float>(y, 2, "cqt: expected a 2-D (batch, samples) array");
    const long long batch = a.shape(0), samples = a.shape(1);
    const std::vector<OctaveM> octs = parse_octaves_m(octaves);
    check_octaves_m(octs, size_t(taps.size()), n_levels, n_bins, frames);
    const OutMode mode = output_mode(output, "cqt");
    check_db_eps("cqt", mode, eps);
    const bool cplx = mode == OutMode::complex;
    // checked_count multiplies with an overflow check; complex output takes 8 bytes per element
    // and the other modes 4.
    const uint64_t bytes = cpu::checked_count({batch, n_bins, frames}) * (cplx ? 8 : 4);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), cpu::checked_count({batch, samples}) * 4));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, bytes));
    {
        // The encoding runs inside a batch scope, and finish is called before out is read back
        // below.
        BatchScope scope;
        cqt_encode(in, 0, out, 0, batch, samples, n_levels, octs, taps.data(), size_t(taps.size()), n_bins, frames,
                   output, eps, false, plan_key);
        scope.finish();
    }
    py::array result = cplx ? py::array(cpu::pooled_array<std::complex<float>>({batch, n_bins, frames}))
                            : py::array(cpu::pooled_array<float>({batch, n_bins, frames}));
    if (!result.writeable()) throw std::domain_error("array is not writeable");
    // With zero bytes the copy is skipped, so an empty result never reads contents.
    if (bytes) std::memcpy(result.mutable_data(), out->contents(), bytes);
    return result;
}

void cqt_resident(const py::object& in_cap, const py::object& out_cap, int n_levels, const py::list& octaves,
                  const TapsArg& taps, const std::string& plan_key, int n_bins, long long frames,
                  const std::string& output, double eps) {
    require_device();
    check_octave_ffts(octaves);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const std::vector<OctaveM> octs = parse_octaves_m(octaves);
    const DlView in = dl_borrow(in_cap, "cqt: in"), out = dl_borrow(out_cap, "cqt: out");
    // Only float32 input is accepted; the output type follows the mode further down.
    require_type(in, kDLFloat, 32, "cqt: y");
    if (in.ndim != 2) throw std::invalid_argument("cqt: expected a 2-D (batch, samples) array");
    const long long batch = in.shape[0], samples = in.shape[1];
    // in must hold batch × samples floats from its offset.
    require_elements(in.buf(), cpu::checked_count({batch, samples}), 4);
    check_octaves_m(octs, size_t(taps.size()), n_levels, n_bins, frames);
    const OutMode mode = output_mode(output, "cqt");
    check_db_eps("cqt", mode, eps);
    const bool cplx = mode == OutMode::complex;
    // Complex output must be complex64 and every other mode float32, shaped (batch, n_bins,
    // frames).
    require_output(out, cplx ? kDLComplex : kDLFloat, cplx ? 64 : 32, {batch, n_bins, frames}, "cqt: out");
    refuse_overlap("cqt", {{"out", out}}, {{"in", in}});
    // Resident tensors are read at their own offsets, and the torch flag is true, where the staged
    // path passes false.
    cqt_encode(in.buf().buffer, in.buf().offset, out.buf().buffer, out.buf().offset, batch, samples, n_levels, octs,
               taps.data(), size_t(taps.size()), n_bins, frames, output, eps, true, plan_key);
}

}  // namespace

// plan_key defaults to an empty string and eps to 1e-10; the chroma and adjoint entries and
// bind_icqt are bound here as well.
void bind_cqt(py::module_& m) {
    m.def("cqt_staged", &cqt_np, py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
          py::arg("plan_key") = "", py::arg("n_bins"), py::arg("frames"), py::arg("output"), py::arg("eps") = 1e-10);
    m.def("cqt_resident", &cqt_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("n_levels"),
          py::arg("octaves"), py::arg("taps"), py::arg("plan_key") = "", py::arg("n_bins"), py::arg("frames"),
          py::arg("output"), py::arg("eps") = 1e-10);
    m.def("cqt_adjoint_resident", &cqt_adjoint_resident, py::arg("g_cap"), py::arg("x_cap"), py::arg("gx_cap"),
          py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("plan_key") = "", py::arg("n_bins"),
          py::arg("frames"), py::arg("output"), py::arg("eps") = 1e-10);
    m.def("chroma_staged", &chroma_np, py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
          py::arg("classes"), py::arg("plan_key") = "", py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"));
    m.def("chroma_resident", &chroma_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("n_levels"),
          py::arg("octaves"), py::arg("taps"), py::arg("classes"), py::arg("plan_key") = "", py::arg("n_bins"),
          py::arg("n_chroma"), py::arg("frames"));
    m.def("chroma_adjoint_resident", &chroma_adjoint_resident, py::arg("g_cap"), py::arg("x_cap"),
          py::arg("gx_cap"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"),
          py::arg("plan_key") = "", py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"));
    bind_icqt(m);
}

}  // namespace tonvik::metal
