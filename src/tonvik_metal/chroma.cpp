// Chroma on the GPU: the CQT magnitudes of every frame folded into pitch
// classes and divided by the frame's largest class sum, and the signal
// gradient with that peak held constant. The class map is checked as int64
// before it is narrowed: the kernels index their class sums by it.
#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/args.h"
#include "cpu/chroma.h"
#include "cpu/pyutil.h"
#include "metal/cqt/chroma.h"
#include "metal/fft/row_stage.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/cqt.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;

// Checks the int64 class map first against the octave views and then against n_bins and n_chroma;
// every caller runs it before class_table narrows the values to int, so no out-of-range class
// reaches a kernel's class-sum index.
void check_chroma_m(const std::vector<OctaveM>& octaves, const int64_t* classes, int64_t n_classes, int n_bins,
                    int n_chroma, const char* op) {
    cpu::check_chroma_classes(octave_views(octaves), classes, n_classes, n_chroma, op);
    cpu::check_chroma_bins(classes, n_classes, n_bins, n_chroma, op);
}

namespace {

// The first n_bins classes as ints. With a plan key the table is found by
// key and length, so the key carries the class count too: a map checked
// against one count is never read by kernels compiled for a smaller one.
MTL::Buffer* class_table(const int64_t* classes, int n_bins, int n_chroma, const std::string& plan_key) {
    // Narrows the first n_bins classes from int64 to int; this is safe only because check_chroma_m
    // has already bounded them.
    const std::vector<int> cls(classes, classes + n_bins);
    // An empty plan key gives an empty tag; a key "k" with 12 classes gives the tag "k_n12".
    const std::string tag = plan_key.empty() ? "" : plan_key + "_n" + std::to_string(n_chroma);
    return cached_table_buffer(cls.data(), cls.size() * sizeof(int), "chromacls", tag);
}

// Each class count gets its own cached pipeline, because the kernel source is emitted for a fixed
// n_chroma; the forward fold and its adjoint use separate keys and entry points.
MTL::ComputePipelineState* chroma_pipeline(bool adjoint, int n_chroma) {
    const std::string n = std::to_string(n_chroma);
    if (adjoint)
        return cached_pipeline(
            "chain_chradj_" + n, [&] { return codegen::emit_chroma_adj(Dtype{1}, n_chroma, codegen::metal_be()); },
            "tonvik_chradj");
    return cached_pipeline(
        "chain_chroma_" + n,
        [&] { return codegen::emit_chroma_fold(Dtype{1}, n_chroma, Dtype{1}, codegen::metal_be()); },
        "tonvik_chroma");
}

}  // namespace

// Runs the CQT magnitude into a temporary plane of batch x n_bins x frames floats, then the fold
// kernel reads that plane with the class table and writes batch x n_chroma x frames floats to out.
void chroma_encode(MTL::Buffer* in, unsigned long in_off, MTL::Buffer* out, unsigned long out_off, long long batch,
                   long long samples, int n_levels, const std::vector<OctaveM>& octaves, const double* taps,
                   size_t n_taps, const int64_t* classes, int64_t n_classes, int n_bins, int n_chroma,
                   long long frames, bool torch, const std::string& plan_key) {
    check_chroma_m(octaves, classes, n_classes, n_bins, n_chroma);
    check_octaves_m(octaves, n_taps, n_levels, n_bins, frames, "chroma");
    // The return comes after the checks, so bad arguments still fail on empty input; out is left
    // unwritten in that case.
    if (n_chroma == 0 || batch <= 0 || frames <= 0) return;
    // For example, batch 2, 84 bins and 100 frames give 16800 floats, which is 67200 bytes.
    MtlBuf mag(cpu::checked_count({batch, n_bins, frames}) * 4);
    cqt_encode(in, in_off, mag.get(), 0, batch, samples, n_levels, octaves, taps, n_taps, n_bins, frames,
               "magnitude", 0.0, torch, plan_key);
    MTL::Buffer* cls = class_table(classes, n_bins, n_chroma, plan_key);
    MTL::ComputePipelineState* p = chroma_pipeline(false, n_chroma);
    // Frames is passed as int64, because that is the width bound to slot 4.
    const int64_t nf = frames;
    submit(torch, [&](MTL::CommandBuffer* cb) {
        dispatch_rows(cb, p, frames, batch, [&](MTL::ComputeCommandEncoder* enc) {
            enc->setBuffer(mag.get(), 0, 0);
            enc->setBuffer(out, out_off, 1);
            enc->setBuffer(cls, 0, 2);
            enc->setBytes(&n_bins, sizeof n_bins, 3);
            enc->setBytes(&nf, sizeof nf, 4);
        });
    });
}

// The staged path copies the numpy signal into a shared buffer, runs chroma_encode with torch
// false, and copies the result into a pooled array.
py::array chroma_np(const py::object& y, int n_levels, const py::list& octaves, const TapsArg& taps,
                    const py::object& classes, const std::string& plan_key, int n_bins, int n_chroma,
                    long long frames) {
    require_device();
    check_octave_ffts(octaves);
    const auto a = staged_array<float>(y, 2, "chroma: expected a 2-D (batch, samples) array");
    const long long batch = a.shape(0), samples = a.shape(1);
    const auto cls = cpu::chroma_class_values(classes);
    const std::vector<OctaveM> octs = parse_octaves_m(octaves);
    check_chroma_m(octs, cls.data(), cls.size(), n_bins, n_chroma);
    check_octaves_m(octs, size_t(taps.size()), n_levels, n_bins, frames, "chroma");
    // This is zero when any dimension is zero, and the copy below is then skipped.
    const uint64_t bytes = cpu::checked_count({batch, n_chroma, frames}) * 4;
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), cpu::checked_count({batch, samples}) * 4));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, bytes));
    {
        // The output buffer is read only after the scope has finished.
        BatchScope scope;
        chroma_encode(in, 0, out, 0, batch, samples, n_levels, octs, taps.data(), size_t(taps.size()), cls.data(),
                      cls.size(), n_bins, n_chroma, frames, false, plan_key);
        scope.finish();
    }
    auto result = cpu::pooled_array<float>({batch, n_chroma, frames});
    if (bytes) std::memcpy(result.mutable_data(), out->contents(), bytes);
    return std::move(result);
}

void chroma_resident(const py::object& in_cap, const py::object& out_cap, int n_levels, const py::list& octaves,
                     const TapsArg& taps, const py::object& classes, const std::string& plan_key, int n_bins,
                     int n_chroma, long long frames) {
    require_device();
    check_octave_ffts(octaves);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const auto cls = cpu::chroma_class_values(classes);
    const std::vector<OctaveM> octs = parse_octaves_m(octaves);
    const DlView in = dl_borrow(in_cap, "chroma: in"), out = dl_borrow(out_cap, "chroma: out");
    require_type(in, kDLFloat, 32, "chroma: y");
    if (in.ndim != 2) throw std::invalid_argument("chroma: expected a 2-D (batch, samples) array");
    const long long batch = in.shape[0], samples = in.shape[1];
    // Makes sure the input buffer holds batch x samples float32 values before any kernel reads it.
    require_elements(in.buf(), cpu::checked_count({batch, samples}), 4);
    check_chroma_m(octs, cls.data(), cls.size(), n_bins, n_chroma);
    check_octaves_m(octs, size_t(taps.size()), n_levels, n_bins, frames, "chroma");
    // The output must already have the shape (batch, n_chroma, frames) as float32, because the
    // kernel writes there without further checks.
    require_output(out, kDLFloat, 32, {batch, n_chroma, frames}, "chroma: out");
    // Out may not share memory with in, because the kernels read the signal while the output is
    // written.
    refuse_overlap("chroma", {{"out", out}}, {{"in", in}});
    chroma_encode(in.data, in.byte_offset, out.data, out.byte_offset, batch, samples, n_levels, octs, taps.data(),
                  size_t(taps.size()), cls.data(), cls.size(), n_bins, n_chroma, frames, true, plan_key);
}

// The gradient is computed in three steps. First the magnitudes are computed again from x. Then
// the adjoint fold maps g onto a gradient plane over the bins, holding each frame's peak constant.
// Finally the CQT adjoint carries that plane back to the signal in gx.
void chroma_adjoint_resident(const py::object& g_cap, const py::object& x_cap, const py::object& gx_cap,
                             int n_levels, const py::list& octaves, const TapsArg& taps, const py::object& classes,
                             const std::string& plan_key, int n_bins, int n_chroma, long long frames) {
    require_device();
    check_octave_ffts(octaves, true);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const auto cls = cpu::chroma_class_values(classes, "chroma_adjoint");
    const std::vector<OctaveM> octs = parse_octaves_m(octaves);
    const DlView g = dl_borrow(g_cap, "chroma_adjoint: g"), x = dl_borrow(x_cap, "chroma_adjoint: x"),
                 gx = dl_borrow(gx_cap, "chroma_adjoint: gx");
    // Batch and samples come from x and then fix the shapes that g and gx must have.
    const auto [batch, samples] = adjoint_signal(x, "chroma_adjoint");
    check_chroma_m(octs, cls.data(), cls.size(), n_bins, n_chroma, "chroma_adjoint");
    check_octaves_m(octs, size_t(taps.size()), n_levels, n_bins, frames, "chroma_adjoint");
    require_shape(g, kDLFloat, 32, {batch, n_chroma, frames}, "chroma_adjoint: g");
    require_output(gx, kDLFloat, 32, {batch, samples}, "chroma_adjoint: gx");
    refuse_overlap("chroma_adjoint", {{"gx", gx}}, {{"g", g}, {"x", x}});
    // With no items or no samples, gx holds no values and nothing is written.
    if (batch <= 0 || samples <= 0) return;
    // No classes or no frames: nothing depends on the signal.
    if (n_chroma == 0 || frames <= 0)
        return zero_bytes(gx.data, gx.byte_offset, uint64_t(batch) * uint64_t(samples) * 4, true);
    const uint64_t bytes = cpu::checked_count({batch, n_bins, frames}) * 4;
    // Both planes have the CQT shape batch x n_bins x frames. Mag holds the forward magnitudes,
    // and gmag receives the gradient with respect to them.
    MtlBuf mag(bytes), gmag(bytes);
    cqt_encode(x.data, x.byte_offset, mag.get(), 0, batch, samples, n_levels, octs, taps.data(), size_t(taps.size()),
               n_bins, frames, "magnitude", 0.0, true, plan_key);
    MTL::Buffer* table = class_table(cls.data(), n_bins, n_chroma, plan_key);
    MTL::ComputePipelineState* p = chroma_pipeline(true, n_chroma);
    const int64_t nf = frames;
    // The adjoint fold reads mag and g and writes gmag. It must be submitted after cqt_encode has
    // filled mag and before cqt_adjoint_encode reads gmag.
    submit(true, [&](MTL::CommandBuffer* cb) {
        dispatch_rows(cb, p, frames, batch, [&](MTL::ComputeCommandEncoder* enc) {
            enc->setBuffer(mag.get(), 0, 0);
            enc->setBuffer(gmag.get(), 0, 1);
            enc->setBuffer(g.data, g.byte_offset, 2);
            enc->setBuffer(table, 0, 3);
            enc->setBytes(&n_bins, sizeof n_bins, 4);
            enc->setBytes(&nf, sizeof nf, 5);
        });
    });
    // X is passed again because the magnitude's adjoint needs the forward transform of the signal,
    // not just gmag.
    cqt_adjoint_encode(x.data, x.byte_offset, gmag.get(), 0, gx.data, gx.byte_offset, batch, samples, n_levels, octs,
                       taps.data(), size_t(taps.size()), n_bins, frames, "magnitude", 0.0, true, plan_key);
}

}  // namespace tonvik::metal
