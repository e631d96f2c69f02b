// The inverse constant-Q entries of _metal: conjugate gradient on the
// normal equations of the complex CQT, every step size kept on the device,
// and the direct inverse from per-octave synthesis rows. Octave lists are
// read and checked as icqt_cg_cpu and icqt_direct_cpu read them, before any
// GPU work.
#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/pybind/cpu/cqt_family.h"
#include "cpu/icqt.h"
#include "cpu/pyutil.h"
#include "metal/cqt/icqt_cg.h"
#include "metal/cqt/icqt_direct.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/cqt.h"

namespace py = pybind11;

namespace tonvik::metal {

// Conjugate gradient on A^T A y = A^T C, where y holds the first guess and is overwritten with the
// result. Each step is its own submission. The step sizes are derived on the device into
// coefficient buffers that the axpby kernels read, so no value returns to the host between
// iterations. Z is a zero signal, B is A^T C, Q the residual, P the search direction and AP is A^T
// A P.
void icqt_cg_encode(BufView C, BufView y, long long batch, long long samples, int n_levels,
                    const std::vector<OctaveM>& octaves, const double* taps, size_t n_taps, int n_bins,
                    long long frames, int n_iter, bool torch, const std::string& plan_key) {
    // The octaves are checked here for every caller, not only for the entries below.
    check_octaves_m(octaves, n_taps, n_levels, n_bins, frames);
    const uint64_t n = cpu::checked_count({batch, samples});
    // With zero batch or samples nothing is encoded and y is left as it was.
    if (n == 0) return;
    // Batch 2 with 1000 samples gives a sig of 8000 bytes and a pair of 16: two floats per batch
    // item. Buffers sized pair/2 hold one float per item.
    const uint64_t sig = n * 4, coef = cpu::checked_count({batch, n_bins, frames}) * 8, pair = uint64_t(batch) * 8;
    // The batch count is narrowed for the alpha and beta kernels.
    const int nb = encoder_int(batch);
    PoolBuffers bufs;
    const auto fresh = [&](uint64_t bytes) { return bufs.hold(shared_buffer(nullptr, bytes)); };
    MTL::Buffer *Z = fresh(sig), *B = fresh(sig), *Q = fresh(sig), *P = fresh(sig), *AP = fresh(sig);
    MTL::Buffer* Cy = fresh(coef);
    MTL::Buffer *RS = fresh(pair / 2), *PAP = fresh(pair / 2), *RSN = fresh(pair / 2);
    MTL::Buffer *ABY = fresh(pair), *ABR = fresh(pair), *ABP = fresh(pair);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        // Z is zero-filled once, before any kernel is encoded.
        blit->fillBuffer(Z, NS::Range(0, sig), 0);
        blit->endEncoding();
    });
    float* abp = static_cast<float*>(ABP->contents());
    // ABP is written through its host view before any kernel reads it. The first batch floats
    // multiply x and the next batch multiply y, so (-1, 1) gives the P = B − Q of the first axpby.
    std::fill(abp, abp + batch, -1.0f);
    std::fill(abp + batch, abp + 2 * batch, 1.0f);

    // A is the complex CQT, A^T its adjoint, which never reads its signal Z.
    const auto A = [&](BufView x) {
        cqt_encode(x.buffer, x.offset, Cy, 0, batch, samples, n_levels, octaves, taps, n_taps, n_bins, frames,
                   "complex", 1e-10, torch, plan_key);
    };
    const auto AT = [&](BufView g, MTL::Buffer* gx) {
        cqt_adjoint_encode(Z, 0, g.buffer, g.offset, gx, 0, batch, samples, n_levels, octaves, taps, n_taps, n_bins,
                           frames, "complex", 1e-10, torch, plan_key);
    };
    const auto copy = [&](MTL::Buffer* src, MTL::Buffer* dst) {
        submit(torch, [&](MTL::CommandBuffer* cb) {
            MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
            blit->copyFromBuffer(src, 0, dst, 0, sig);
            blit->endEncoding();
        });
    };
    // One float per batch item, each taken over that item's samples.
    const auto dot = [&](MTL::Buffer* u, MTL::Buffer* v, MTL::Buffer* out) {
        submit(torch, [&](MTL::CommandBuffer* cb) { vec_dot_encode(cb, u, v, out, batch, samples); });
    };
    const auto axpby = [&](MTL::Buffer* x, BufView yv, MTL::Buffer* ab) {
        submit(torch, [&](MTL::CommandBuffer* cb) { vec_axpby_encode(cb, x, yv, ab, batch, samples); });
    };

    // B = A^T C, then Cy = A y0 and Q = A^T A y0.
    AT(C, B);
    A(y);
    AT({Cy, 0}, Q);
    copy(B, P);
    axpby(Q, {P, 0}, ABP);  // P = b - A^T A y0 = r0
    // Q now holds the residual r0, and RS its squared norm per item.
    copy(P, Q);
    dot(Q, Q, RS);
    // With n_iter = 0 the loop does nothing and y keeps the first guess.
    for (int it = 0; it < n_iter; ++it) {
        // AP = A^T A P, passing through Cy.
        A({P, 0});
        AT({Cy, 0}, AP);
        dot(P, AP, PAP);
        // This iteration's step is derived on the device from RS and PAP into ABY and ABR, which
        // the next two axpby calls read.
        submit(torch, [&](MTL::CommandBuffer* cb) { cg_alpha_encode(cb, RS, PAP, ABY, ABR, nb); });
        axpby(P, y, ABY);
        axpby(AP, {Q, 0}, ABR);
        // RSN is the new residual's squared norm. With RS, it gives the direction update that
        // cg_beta_encode writes into ABP.
        dot(Q, Q, RSN);
        submit(torch, [&](MTL::CommandBuffer* cb) { cg_beta_encode(cb, RSN, RS, ABP, nb); });
        axpby(Q, {P, 0}, ABP);
    }
}

namespace {

// The checks of icqt_cg_cpu with its texts on the parsed octaves: at least
// one level, C of (batch, n_bins, frames), the octaves fitting the call.
std::vector<OctaveM> cg_octaves(std::vector<OctaveM> octs, size_t n_taps, int n_levels, long long c_bins,
                                long long c_frames, long long batch, int n_bins, long long frames) {
    if (n_levels < 1)
        throw std::invalid_argument("icqt_cg: n_levels must be positive, got " + std::to_string(n_levels));
    if (c_bins != n_bins || c_frames != frames)
        throw std::invalid_argument("icqt_cg: C must have shape (batch, n_bins, frames) = (" + std::to_string(batch) +
                                    ", " + std::to_string(n_bins) + ", " + std::to_string(frames) + ")");
    check_octaves_m(octs, n_taps, n_levels, n_bins, frames);
    return octs;
}

constexpr const char* kCgShapes = "icqt_cg: expected C (batch, n_bins, frames) and y0 (batch, samples)";

// The octave FFT lengths are checked before either array is cast. y0 is copied into a shared
// buffer that the solver overwrites, and that buffer is copied out at the end.
py::array icqt_cg_np(const py::object& C_obj, const py::object& y0_obj, int n_levels, const py::list& octaves,
                     const TapsArg& taps, const std::string& plan_key, int n_bins, long long frames, int n_iter) {
    require_device();
    check_octave_ffts(octaves);
    const auto C = staged_array<std::complex<float>>(C_obj);
    const auto y0 = staged_array<float>(y0_obj);
    if (y0.ndim() != 2) throw std::invalid_argument("icqt_cg: expected a 2-D (batch, samples) array");
    if (C.ndim() != 3) throw std::invalid_argument(kCgShapes);
    cpu::check_icqt_cg_batch(C.shape(0), y0.shape(0));
    const long long batch = y0.shape(0), samples = y0.shape(1);
    const std::vector<OctaveM> octs =
        cg_octaves(parse_octaves_m(octaves), size_t(taps.size()), n_levels, C.shape(1), C.shape(2), batch, n_bins,
                   frames);
    const uint64_t bytes = cpu::checked_count({batch, samples}) * 4;
    PoolBuffers bufs;
    // One complex64 value, 8 bytes, per element of C.
    MTL::Buffer* cb = bufs.hold(shared_buffer(C.data(), uint64_t(C.size()) * 8));
    MTL::Buffer* y = bufs.hold(shared_buffer(y0.data(), bytes));
    {
        BatchScope scope;
        icqt_cg_encode({cb, 0}, {y, 0}, batch, samples, n_levels, octs, taps.data(), size_t(taps.size()), n_bins,
                       frames, n_iter, false, plan_key);
        // finish() is called before y's contents are read below.
        scope.finish();
    }
    auto result = cpu::pooled_array<float>({batch, samples});
    if (!result.writeable()) throw std::domain_error("array is not writeable");
    if (bytes) std::memcpy(result.mutable_data(), y->contents(), bytes);
    return std::move(result);
}

// y is overwritten in place with the solution.
void icqt_cg_resident(const py::object& c_cap, const py::object& y_cap, int n_levels, const py::list& octaves,
                      const TapsArg& taps, const std::string& plan_key, int n_bins, long long frames, int n_iter) {
    require_device();
    check_octave_ffts(octaves);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    std::vector<OctaveM> parsed = parse_octaves_m(octaves);
    const DlView C = dl_borrow(c_cap, "icqt_cg: c"), y = dl_borrow(y_cap, "icqt_cg: y");
    require_type(y, kDLFloat, 32, "icqt_cg: y");
    require_type(C, kDLComplex, 64, "icqt_cg: C");
    if (y.ndim != 2) throw std::invalid_argument("icqt_cg: expected a 2-D (batch, samples) array");
    if (C.ndim != 3) throw std::invalid_argument(kCgShapes);
    cpu::check_icqt_cg_batch(C.shape[0], y.shape[0]);
    const long long batch = y.shape[0], samples = y.shape[1];
    const std::vector<OctaveM> octs =
        cg_octaves(std::move(parsed), size_t(taps.size()), n_levels, C.shape[1], C.shape[2], batch, n_bins, frames);
    // n_bins and frames equal C's own extents here, as cg_octaves has just compared them.
    require_elements(C.buf(), cpu::checked_count({batch, n_bins, frames}), 8);
    require_elements(y.buf(), cpu::checked_count({batch, samples}), 4);
    // y holds the first guess and takes the result: it is C that it must not meet.
    refuse_overlap("icqt_cg", {{"y", y}}, {{"c", C}});
    icqt_cg_encode(C.buf(), y.buf(), batch, samples, n_levels, octs, taps.data(), size_t(taps.size()), n_bins,
                   frames, n_iter, true, plan_key);
}

constexpr const char* kDirectShape = "icqt_direct: C must be 3-D (batch, n_bins, frames)";

// The parsed list with icqt_direct_cpu's checks and texts, and the GPU's
// longest frame.
struct DirectPlan {
    cpu::IcqtPlan<float> plan;
    std::vector<IcqtDirectOctave> octaves;
};

// The octave list read as icqt_direct_cpu reads it.
cpu::IcqtPlan<float> direct_octaves(const py::list& octaves) {
    return cpu::icqt_plan_from_list<float>("icqt_direct", octaves);
}

// The inverse FFT lengths the GPU refuses, read from the list's shapes before
// a basis is copied or an array cast. An octave whose shape the call's checks
// refuse is left to them.
void check_direct_lengths(const py::list& octaves) {
    std::vector<IcqtDirectOctave> lengths;
    for (const cpu::IcqtOctaveSource& o : cpu::icqt_list_shapes("icqt_direct", octaves)) {
        const bool fits = o.level >= 0 && o.level <= 30 && (int64_t(o.n_fft) << o.level) <= INT_MAX;
        lengths.push_back({o.level, o.n_fft, o.row_lo, fits ? o.rows : 0, nullptr});
    }
    check_icqt_direct_lengths(lengths);
}

// The host checks run first with their own texts. The GPU list then copies each octave's fields,
// its basis pointer included, and is checked again with those values.
DirectPlan direct_plan(cpu::IcqtPlan<float> plan, long long batch, int n_bins, long long frames, int hop,
                       long long length) {
    DirectPlan d{std::move(plan), {}};
    cpu::check_icqt_direct<float>(batch, n_bins, frames, hop, length, d.plan.octaves);
    for (const cpu::IcqtOctaveHost<float>& o : d.plan.octaves)
        d.octaves.push_back({o.level, o.n_fft, o.row_lo, o.rows, o.basis});
    check_icqt_direct_lengths(d.octaves);
    return d;
}

// Lengths are read from the list before C is staged. The plan's checks run before C's extents are
// compared with n_bins and frames.
py::array icqt_direct_np(const py::object& C_obj, long long length, int n_bins, long long frames, int hop,
                         const py::list& octaves, const std::string& plan_key) {
    require_device();
    check_direct_lengths(octaves);
    const auto C = staged_array<std::complex<float>>(C_obj);
    if (C.ndim() != 3) throw std::invalid_argument(kDirectShape);
    const long long batch = C.shape(0);
    const DirectPlan d = direct_plan(direct_octaves(octaves), batch, n_bins, frames, hop, length);
    cpu::check_icqt_direct_shape(batch, C.shape(1), C.shape(2), n_bins, frames);
    const uint64_t out_bytes = cpu::checked_count({batch, length}) * 4;
    PoolBuffers bufs;
    MTL::Buffer* cb = bufs.hold(shared_buffer(C.data(), uint64_t(C.size()) * 8));
    MTL::Buffer* y = bufs.hold(shared_buffer(nullptr, out_bytes));
    {
        BatchScope scope;
        icqt_direct_encode({cb, 0}, y, 0, batch, n_bins, frames, hop, length, d.octaves, false, plan_key);
        scope.finish();
    }
    auto result = cpu::pooled_array<float>({batch, length});
    if (!result.writeable()) throw std::domain_error("array is not writeable");
    if (out_bytes) std::memcpy(result.mutable_data(), y->contents(), out_bytes);
    return std::move(result);
}

// frames is read from C itself, so the shape test here compares only the batch and bin extents
// with the arguments.
void icqt_direct_resident(const py::object& c_cap, const py::object& y_cap, int n_bins, int hop, long long length,
                          const py::list& octaves, const std::string& plan_key) {
    require_device();
    check_direct_lengths(octaves);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    cpu::IcqtPlan<float> parsed = direct_octaves(octaves);
    const DlView C = dl_borrow(c_cap, "icqt_direct: c"), y = dl_borrow(y_cap, "icqt_direct: y");
    require_type(C, kDLComplex, 64, "icqt_direct: C");
    require_type(y, kDLFloat, 32, "icqt_direct: y");
    if (C.ndim != 3) throw std::invalid_argument(kDirectShape);
    const long long batch = C.shape[0], frames = C.shape[2];
    const DirectPlan d = direct_plan(std::move(parsed), batch, n_bins, frames, hop, length);
    cpu::check_icqt_direct_shape(batch, C.shape[1], frames, n_bins, frames);
    require_elements(C.buf(), cpu::checked_count({batch, n_bins, frames}), 8);
    // y must be float32 (batch, length) and is written in full by the encode.
    require_output(y, kDLFloat, 32, {batch, length}, "icqt_direct: y");
    refuse_overlap("icqt_direct", {{"y", y}}, {{"c", C}});
    icqt_direct_encode(C.buf(), y.buf().buffer, y.buf().offset, batch, n_bins, frames, hop, length, d.octaves, true,
                       plan_key);
}

}  // namespace

// In every entry, plan_key defaults to an empty string.
void bind_icqt(py::module_& m) {
    m.def("icqt_cg_staged", &icqt_cg_np, py::arg("C"), py::arg("y0"), py::arg("n_levels"), py::arg("octaves"),
          py::arg("taps"), py::arg("plan_key") = "", py::arg("n_bins"), py::arg("frames"), py::arg("n_iter"));
    m.def("icqt_cg_resident", &icqt_cg_resident, py::arg("c_cap"), py::arg("y_cap"), py::arg("n_levels"),
          py::arg("octaves"), py::arg("taps"), py::arg("plan_key") = "", py::arg("n_bins"), py::arg("frames"),
          py::arg("n_iter"));
    m.def("icqt_direct_resident", &icqt_direct_resident, py::arg("c_cap"), py::arg("y_cap"), py::arg("n_bins"),
          py::arg("hop"), py::arg("length"), py::arg("octaves"), py::arg("plan_key") = "");
    m.def("icqt_direct_staged", &icqt_direct_np, py::arg("C"), py::arg("length"), py::arg("n_bins"),
          py::arg("frames"), py::arg("hop"), py::arg("octaves"), py::arg("plan_key") = "");
}

}  // namespace tonvik::metal
