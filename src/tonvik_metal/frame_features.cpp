// RMS, onset strength and tonnetz on the GPU with their gradients. The
// resident forms take the sizes as arguments; each tensor is checked to hold
// what those sizes make the kernels read or write.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/onset.h"
#include "cpu/pyutil.h"
#include "cpu/rms.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/features/emit_frame_features.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;

namespace {

// a x b x c, UINT64_MAX when that leaves 64 bits.
uint64_t count3(int64_t a, int64_t b, int64_t c) {
    // Built on count_of, and saturates in the same way. For example, (2, 3, 4) gives 24.
    uint64_t n = count_of(a, b);
    if (__builtin_mul_overflow(n, uint64_t(c), &n)) return UINT64_MAX;
    return n;
}

// A tensor of count elements of its own type (16-bit data selects the half
// kernels), or of float32 where only float kernels read it.
// Every tensor, read or written, has the extents the size arguments give in
// the entry's layout, or is 1-D of their count.
void require_holds(const DlView& v, bool float_only, std::initializer_list<int64_t> extents, const char* what) {
    // The adjoint entries pass float_only as true. The type is tested before the layout, so a
    // mistyped tensor gets the type message.
    const bool type_ok = v.code == kDLFloat && (v.bits == 32 || (!float_only && v.bits == 16));
    if (!type_ok)
        throw std::invalid_argument(std::string(what) + (float_only ? " must be float32" : " must be float32 or float16"));
    require_layout(v, extents, what);
}

// Tested before any size feeds a frame count or a layout test.
void require_sizes(std::initializer_list<int64_t> sizes, const char* op) {
    for (int64_t s : sizes)
        if (s < 0) throw std::invalid_argument(std::string(op) + ": sizes must not be negative");
}

void same_type(const DlView& in, const DlView& out, const char* op) {
    // One pipeline, chosen by the input's width, both reads the input and writes out, so out must
    // have the same element type.
    if (out.code != in.code || out.bits != in.bits)
        throw std::invalid_argument(std::string(op) + ": out must have the input's element type");
}

// One dispatch: the buffers, then the 8-byte and the 4-byte scalars in order.
struct Dispatch {
    MTL::ComputePipelineState* pipeline;
    std::vector<BufView> bufs;
    std::vector<int64_t> longs;
    std::vector<int32_t> ints;
    // A count of threadgroups, each 256 threads wide, not a count of threads.
    MTL::Size groups;
    // Zero leaves threadgroup memory index 0 unset.
    uint64_t tg_bytes = 0;

    void operator()(MTL::CommandBuffer* cb) const {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline);
        uint32_t i = 0;
        // i runs on across all three loops, so scalar indices follow the last buffer.
        for (const BufView& b : bufs) enc->setBuffer(b.buffer, b.offset, i++);
        for (const int64_t& v : longs) enc->setBytes(&v, sizeof v, i++);
        for (const int32_t& v : ints) enc->setBytes(&v, sizeof v, i++);
        if (tg_bytes) enc->setThreadgroupMemoryLength(tg_bytes, 0);
        enc->dispatchThreadgroups(groups, MTL::Size(256, 1, 1));
        enc->endEncoding();
    }
};

void run(bool torch, const Dispatch& d) {
    // An empty grid (zero rows or frames) submits nothing at all.
    if (d.groups.width == 0 || d.groups.height == 0) return;
    submit(torch, [&d](MTL::CommandBuffer* cb) { d(cb); });
}

// The cache key is the prefix followed by "0" for half data or "1" for float, e.g. "mrms_0". The
// second Dtype follows that choice; the first is fixed at 1.
MTL::ComputePipelineState* data_pipeline(const char* prefix, bool half, const char* entry,
                                         std::string (*gen)(Dtype, Dtype, const codegen::Backend&)) {
    return cached_pipeline(std::string(prefix) + (half ? "0" : "1"),
                           [&] { return gen(Dtype{1}, Dtype{half ? 0 : 1}, codegen::metal_be()); }, entry);
}

// A single key per kernel: these pipelines read float32 only.
MTL::ComputePipelineState* float_pipeline(const char* key, const char* entry,
                                          std::string (*gen)(Dtype, const codegen::Backend&)) {
    return cached_pipeline(key, [&] { return gen(Dtype{1}, codegen::metal_be()); }, entry);
}

// ---- RMS ----

void rms_encode(BufView x, BufView out, int64_t rows, int64_t length, int64_t frames, int frame_length, int hop,
                bool center, bool half, bool torch) {
    // A centred frame_length of 2048 pads by 1024; 5 pads by 2.
    const int pad = center ? frame_length / 2 : 0;
    // One threadgroup per (row, frame) pair, each with 1024 bytes of threadgroup memory.
    Dispatch d{data_pipeline("mrms_", half, "tonvik_rms", codegen::emit_rms), {x, out}, {length, frames},
               {frame_length, hop, pad}, MTL::Size(count_of(rows, frames), 1, 1), 1024};
    run(torch, d);
}

// The frame count is the one the framing makes, as _cpu derives it: more
// frames would read past the padded signal, fewer drop part of the gradient.
void check_rms_geometry(int64_t rows, int64_t length, int64_t frames, int frame_length, int hop, bool center,
                        const char* op) {
    require_sizes({rows, length, frames}, op);
    // op is passed so that the frame count's own errors name this entry.
    const long long want = cpu::rms_frame_count(length, frame_length, hop, center, op);
    if (frames != want)
        throw std::invalid_argument(std::string(op) + ": frames must be " + std::to_string(want) + " (length " +
                                    std::to_string(length) + ", frame_length " + std::to_string(frame_length) +
                                    ", hop " + std::to_string(hop) + (center ? ", centred" : "") + "), got " +
                                    std::to_string(frames));
}

// frames is derived from the array here rather than given, so no geometry check is needed. The
// copy is skipped when the result is empty.
py::array rms_staged(const py::object& y, int frame_length, int hop, bool center) {
    require_device();
    const auto a = staged_array<float>(y, 2, "rms: expected a 2-D (batch, samples) array");
    const int64_t batch = a.shape(0), n = a.shape(1);
    const int64_t frames = cpu::rms_frame_count(n, frame_length, hop, center);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), count_of(batch, n) * 4));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, count_of(batch, frames) * 4));
    rms_encode(BufView{in, 0}, BufView{out, 0}, batch, n, frames, frame_length, hop, center, false, false);
    auto result = cpu::pooled_array<float>({batch, frames});
    if (batch * frames) std::memcpy(result.mutable_data(), out->contents(), count_of(batch, frames) * 4);
    return std::move(result);
}

// The checks run in order: geometry, input, matching type, output, overlap. Each happens before
// the kernel is encoded. 16-bit x selects the half pipeline.
void rms_resident(const py::object& x_cap, const py::object& out_cap, int64_t rows, int64_t length, int64_t frames,
                  int frame_length, int hop, bool center) {
    require_device();
    const DlView x = dl_borrow(x_cap, "rms: x"), out = dl_borrow(out_cap, "rms: out");
    check_rms_geometry(rows, length, frames, frame_length, hop, center, "rms");
    require_holds(x, false, {rows, length}, "rms: x");
    same_type(x, out, "rms");
    require_holds(out, false, {rows, frames}, "rms: out");
    refuse_overlap("rms", {{"out", out}}, {{"x", x}});
    rms_encode(x.buf(), out.buf(), rows, length, frames, frame_length, hop, center, x.bits == 16, true);
}

// Float32 only. The grid is 2-D: ceil(length/256) groups across by rows down, one thread per
// sample. A length of 1000 gives 4 groups per row. gx must not meet any of the three inputs.
void rms_adjoint_resident(const py::object& x_cap, const py::object& rms_cap, const py::object& gy_cap,
                          const py::object& gx_cap, int64_t rows, int64_t length, int64_t frames, int frame_length,
                          int hop, bool center) {
    require_device();
    const DlView x = dl_borrow(x_cap, "rms_adjoint: x"), r = dl_borrow(rms_cap, "rms_adjoint: rms"),
                 gy = dl_borrow(gy_cap, "rms_adjoint: gy"), gx = dl_borrow(gx_cap, "rms_adjoint: gx");
    check_rms_geometry(rows, length, frames, frame_length, hop, center, "rms_adjoint");
    require_holds(x, true, {rows, length}, "rms_adjoint: x");
    require_holds(r, true, {rows, frames}, "rms_adjoint: rms");
    require_holds(gy, true, {rows, frames}, "rms_adjoint: gy");
    require_holds(gx, true, {rows, length}, "rms_adjoint: gx");
    refuse_overlap("rms_adjoint", {{"gx", gx}}, {{"x", x}, {"rms", r}, {"gy", gy}});
    const int pad = center ? frame_length / 2 : 0;
    Dispatch d{float_pipeline("mrms_adj", "tonvik_rms_adj", codegen::emit_rms_adjoint),
               {x.buf(), r.buf(), gy.buf(), gx.buf()},
               {length, frames},
               {frame_length, hop, pad},
               MTL::Size((uint64_t(length) + 255) / 256, uint64_t(rows), 1)};
    run(true, d);
}

// ---- onset strength ----

void onset_encode(BufView m, BufView out, int64_t batch, int64_t frames, int64_t bins, bool half, bool torch) {
    // One threadgroup per (batch, frame) with 1024 bytes of threadgroup memory. frames and bins
    // are the only scalars.
    Dispatch d{data_pipeline("monset_", half, "tonvik_onset", codegen::emit_onset), {m, out}, {frames, bins}, {},
               MTL::Size(count_of(batch, frames), 1, 1), 1024};
    run(torch, d);
}

// The input is (batch, bins, frames), but the kernel reads (batch, frames, bins). With bins = 4
// and frames = 5, src[13] (b 0, k 2, t 3) lands in fm[14].
py::array onset_strength_staged(const py::object& S) {
    require_device();
    const auto a = staged_array<float>(S, 3, "onset_strength: expected a 3-D (batch, bins, frames) array");
    const int64_t batch = a.shape(0), bins = a.shape(1), frames = a.shape(2);
    // Tested before any device buffer is made.
    cpu::check_onset_bins(bins);
    // The kernels read frame-major rows, written straight into the device's copy.
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(nullptr, count3(batch, frames, bins) * 4));
    float* fm = static_cast<float*>(in->contents());
    const float* src = a.data();
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t k = 0; k < bins; ++k)
            for (int64_t t = 0; t < frames; ++t) fm[(b * frames + t) * bins + k] = src[(b * bins + k) * frames + t];
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, count_of(batch, frames) * 4));
    onset_encode(BufView{in, 0}, BufView{out, 0}, batch, frames, bins, false, false);
    auto result = cpu::pooled_array<float>({batch, frames});
    if (batch * frames) std::memcpy(result.mutable_data(), out->contents(), count_of(batch, frames) * 4);
    return std::move(result);
}

// Here m must already be frame-major, (batch, frames, bins), and its half or float width chooses
// the pipeline.
void onset_strength_resident(const py::object& m_cap, const py::object& out_cap, int64_t batch, int64_t frames,
                             int64_t bins) {
    require_device();
    const DlView m = dl_borrow(m_cap, "onset_strength: m"), out = dl_borrow(out_cap, "onset_strength: out");
    require_sizes({batch, frames, bins}, "onset_strength");
    cpu::check_onset_bins(bins);
    require_holds(m, false, {batch, frames, bins}, "onset_strength: m");
    same_type(m, out, "onset_strength");
    require_holds(out, false, {batch, frames}, "onset_strength: out");
    refuse_overlap("onset_strength", {{"out", out}}, {{"m", m}});
    onset_encode(m.buf(), out.buf(), batch, frames, bins, m.bits == 16, true);
}

// Float32 only. The grid is the same as the forward kernel's, one group per (batch, frame), but
// with no threadgroup memory. gm must not meet m or gy.
void onset_strength_adjoint_resident(const py::object& m_cap, const py::object& gy_cap, const py::object& gm_cap,
                                     int64_t batch, int64_t frames, int64_t bins) {
    require_device();
    const DlView m = dl_borrow(m_cap, "onset_strength_adjoint: m"),
                 gy = dl_borrow(gy_cap, "onset_strength_adjoint: gy"),
                 gm = dl_borrow(gm_cap, "onset_strength_adjoint: gm");
    require_sizes({batch, frames, bins}, "onset_strength_adjoint");
    cpu::check_onset_bins(bins, "onset_strength_adjoint");
    require_holds(m, true, {batch, frames, bins}, "onset_strength_adjoint: m");
    require_holds(gy, true, {batch, frames}, "onset_strength_adjoint: gy");
    require_holds(gm, true, {batch, frames, bins}, "onset_strength_adjoint: gm");
    refuse_overlap("onset_strength_adjoint", {{"gm", gm}}, {{"m", m}, {"gy", gy}});
    Dispatch d{float_pipeline("monset_adj", "tonvik_onset_adj", codegen::emit_onset_adjoint),
               {m.buf(), gy.buf(), gm.buf()}, {frames, bins}, {}, MTL::Size(count_of(batch, frames), 1, 1)};
    run(true, d);
}

// ---- tonnetz ----

void tonnetz_encode(BufView c, BufView out, int64_t rows, bool half, bool torch) {
    // One thread per row, ceil(rows/256) groups. Each row reads 12 chroma values and writes 6.
    Dispatch d{data_pipeline("mtonnetz_", half, "tonvik_tonnetz", codegen::emit_tonnetz), {c, out}, {rows}, {},
               MTL::Size((uint64_t(rows) + 255) / 256, 1, 1)};
    run(torch, d);
}

// After the transpose, rows = batch × frames. The device output is frame-major (batch, frames, 6)
// and is copied as-is into the array that pooled_array_fmajor returns for shape (batch, 6,
// frames).
py::array tonnetz_staged(const py::object& chroma) {
    require_device();
    // No rank is requested while staging; the next line tests the rank and the 12 pitch classes
    // together.
    const auto a = staged_array<float>(chroma);
    if (a.ndim() != 3 || a.shape(1) != 12)
        throw std::invalid_argument("tonnetz: chroma must be (batch, 12, frames), got " + cpu::shape_text(a));
    const int64_t batch = a.shape(0), frames = a.shape(2);
    // Frame-major rows, written straight into the device's copy.
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(nullptr, count3(batch, frames, 12) * 4));
    float* fm = static_cast<float*>(in->contents());
    const float* src = a.data();
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t p = 0; p < 12; ++p)
            for (int64_t t = 0; t < frames; ++t) fm[(b * frames + t) * 12 + p] = src[(b * 12 + p) * frames + t];
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, count3(batch, frames, 6) * 4));
    tonnetz_encode(BufView{in, 0}, BufView{out, 0}, batch * frames, false, false);
    auto result = cpu::pooled_array_fmajor<float>({batch, 6, frames});
    if (batch * frames) std::memcpy(result.mutable_data(), out->contents(), count3(batch, frames, 6) * 4);
    return std::move(result);
}

// rows is batch × frames, with chroma already frame-major as (rows, 12); its width chooses the
// half or float pipeline.
void tonnetz_resident(const py::object& c_cap, const py::object& out_cap, int64_t rows) {
    require_device();
    const DlView c = dl_borrow(c_cap, "tonnetz: c"), out = dl_borrow(out_cap, "tonnetz: out");
    require_sizes({rows}, "tonnetz");
    require_holds(c, false, {rows, 12}, "tonnetz: chroma");
    same_type(c, out, "tonnetz");
    require_holds(out, false, {rows, 6}, "tonnetz: out");
    refuse_overlap("tonnetz", {{"out", out}}, {{"c", c}});
    tonnetz_encode(c.buf(), out.buf(), rows, c.bits == 16, true);
}

void tonnetz_adjoint_resident(const py::object& c_cap, const py::object& gy_cap, const py::object& gc_cap,
                              int64_t rows) {
    require_device();
    const DlView c = dl_borrow(c_cap, "tonnetz_adjoint: c"), gy = dl_borrow(gy_cap, "tonnetz_adjoint: gy"),
                 gc = dl_borrow(gc_cap, "tonnetz_adjoint: gc");
    require_sizes({rows}, "tonnetz_adjoint");
    require_holds(c, true, {rows, 12}, "tonnetz_adjoint: chroma");
    require_holds(gy, true, {rows, 6}, "tonnetz_adjoint: gy");
    require_holds(gc, true, {rows, 12}, "tonnetz_adjoint: gc");
    refuse_overlap("tonnetz_adjoint", {{"gc", gc}}, {{"c", c}, {"gy", gy}});
    Dispatch d{float_pipeline("mtonnetz_adj", "tonvik_tonnetz_adj", codegen::emit_tonnetz_adjoint),
               {c.buf(), gy.buf(), gc.buf()}, {rows}, {}, MTL::Size((uint64_t(rows) + 255) / 256, 1, 1)};
    run(true, d);
}

}  // namespace

// Positional arguments only.
void bind_rms_onset_tonnetz(py::module_& m) {
    m.def("rms_resident", &rms_resident);
    m.def("rms_adjoint_resident", &rms_adjoint_resident);
    m.def("onset_strength_resident", &onset_strength_resident);
    m.def("onset_strength_adjoint_resident", &onset_strength_adjoint_resident);
    m.def("tonnetz_resident", &tonnetz_resident);
    m.def("tonnetz_adjoint_resident", &tonnetz_adjoint_resident);
    m.def("rms_staged", &rms_staged);
    m.def("onset_strength_staged", &onset_strength_staged);
    m.def("tonnetz_staged", &tonnetz_staged);
}

}  // namespace tonvik::metal
