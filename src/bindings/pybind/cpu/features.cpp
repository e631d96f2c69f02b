// delta_cpu, the RMS pair, the three onset-strength functions and the three
// tonnetz functions: small per-frame features and their gradients.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/delta.h"
#include "cpu/onset.h"
#include "cpu/pyutil.h"
#include "cpu/rms.h"
#include "cpu/stft_adjoint.h"
#include "cpu/tonnetz.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// Computes the delta of each row along time and keeps the (rows, time) shape.
template <class T>
py::object delta_typed(const py::object& data, int width, int order) {
    const ArrayArg<T> x(data, 2, "delta: expected a 2-D (rows, time) array");
    // The width must be odd and at least 3, so 1, 2 and 4 are refused while 3 and 5 pass.
    if (width < 3 || width % 2 == 0)
        throw std::invalid_argument("delta: width must be odd and at least 3, got " + std::to_string(width));
    if (order < 1) throw std::invalid_argument("delta: order must be at least 1, got " + std::to_string(order));
    const long long rows = x.shape(0), time = x.shape(1);
    const T* src = x.array().data();
    auto out = pooled_array<T>({rows, time});
    // A second buffer of rows * time elements is needed only for order 2 and above, e.g. rows 4,
    // time 100 and float give 1600 bytes; for order 1 the size is 0.
    const size_t scratch_bytes = order >= 2 ? static_cast<size_t>(checked_count({rows, time, sizeof(T)})) : 0;
    // The block is allocated while the GIL is held; with order 1 it is empty and the kernel gets
    // nullptr instead.
    detail::HostBlock scratch(scratch_bytes);
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        delta_rows<T>(src, rows, time, width, order, order >= 2 ? static_cast<T*>(scratch.p) : nullptr, dst);
    }
    return std::move(out);
}

// Inputs for which wants_double holds run in double, and every other input is computed in float.
py::object delta_cpu(py::object data, int width, int order) {
    if (wants_double(data)) return delta_typed<double>(data, width, order);
    return delta_typed<float>(data, width, order);
}

// Computes the RMS per frame of each batch row and returns (batch, frames).
template <class T>
py::object rms_typed(const py::object& y_obj, int frame_length, int hop, bool center) {
    const ArrayArg<T> y(y_obj, 2, "rms: expected a 2-D (batch, samples) array");
    const long long batch = y.shape(0), samples = y.shape(1);
    // The frame count comes from samples, frame_length, hop and center, and sizes the output that
    // rms_frames fills.
    const long long frames = rms_frame_count(samples, frame_length, hop, center);
    const T* src = y.array().data();
    auto out = pooled_array<T>({batch, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        rms_frames<T>(src, batch, samples, frame_length, hop, center, dst);
    }
    return std::move(out);
}

py::object rms_cpu(py::object y, int frame_length, int hop, bool center) {
    if (wants_double(y)) return rms_typed<double>(y, frame_length, hop, center);
    return rms_typed<float>(y, frame_length, hop, center);
}

template <class T>
py::object rms_adjoint_typed(const py::object& x_obj, const py::object& rms_obj, const py::object& gy_obj,
                             int frame_length, int hop, bool center) {
    const ArrayArg<T> x(x_obj, 2, "rms_adjoint: expected a 2-D (batch, samples) array");
    // rms and gy are converted without a rank check; the check below compares their shapes with
    // the frame grid derived from x.
    const ArrayArg<T> rms(rms_obj, -1, "rms_adjoint: rms changed shape during the call");
    const ArrayArg<T> gy(gy_obj, -1, "rms_adjoint: gy changed shape during the call");
    const long long batch = x.shape(0), samples = x.shape(1);
    // The kernel reads rms and gy with the grid's frame count.
    const long long frames = rms_frame_count(samples, frame_length, hop, center, "rms_adjoint");
    // Both must be exactly (batch, frames); e.g. if x (2, 1000) gives 5 frames, rms and gy must be
    // (2, 5), and a mismatch reports all three shapes.
    if (rms.ndim() != 2 || gy.ndim() != 2 || rms.shape(0) != batch || gy.shape(0) != batch ||
        rms.shape(1) != frames || gy.shape(1) != frames)
        throw std::invalid_argument("rms_adjoint: rms and gy must be (batch, frames) = (" + std::to_string(batch) +
                                    ", " + std::to_string(frames) + ") for x of shape " + shape_text(x.shape()) +
                                    ", got " + shape_text(rms.shape()) + " and " + shape_text(gy.shape()));
    const T* xs = x.array().data();
    const T* rs = rms.array().data();
    const T* gs = gy.array().data();
    // The gradient has x's shape, one value per input sample.
    auto out = pooled_array<T>({batch, samples});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        rms_adjoint<T>(xs, rs, gs, batch, samples, frame_length, hop, center, dst);
    }
    return std::move(out);
}

py::object rms_adjoint_cpu(py::object x, py::object rms, py::object gy, int frame_length, int hop, bool center) {
    if (wants_double(x)) return rms_adjoint_typed<double>(x, rms, gy, frame_length, hop, center);
    return rms_adjoint_typed<float>(x, rms, gy, frame_length, hop, center);
}

// Computes onset strength from a 2-D S whose rows stack batch groups of frames rows each, and
// returns (batch, frames).
template <class T>
py::object onset_typed(const py::object& s_obj, int64_t batch, int64_t frames) {
    const ArrayArg<T> S(s_obj, -1, "onset_strength: S must be 2-D");
    int64_t rows = 0;
    // Negative counts are refused, and batch * frames must not overflow int64 and must equal S's
    // row count; e.g. batch 2 with frames 100 needs exactly 200 rows.
    if (S.ndim() != 2 || batch < 0 || frames < 0 || __builtin_mul_overflow(batch, frames, &rows) ||
        rows != S.shape(0))
        throw std::invalid_argument("onset_strength: S must be 2-D with batch x frames = " + std::to_string(batch) +
                                    " x " + std::to_string(frames) + " rows, got " + shape_text(S.shape()));
    // The second axis of S is the bin count that check_onset_bins validates.
    check_onset_bins(S.shape(1));
    const T* src = S.array().data();
    auto out = pooled_array<T>({batch, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // S.shape(1) is passed as the row stride, so each stacked row holds one frame's bins.
        onset_strength_rows<T>(src, batch, frames, S.shape(1), dst);
    }
    return std::move(out);
}

// The dtype of S alone picks the precision; batch and frames are plain counts.
py::object onset_strength_cpu(py::object S, int64_t batch, int64_t frames) {
    if (wants_double(S)) return onset_typed<double>(S, batch, frames);
    return onset_typed<float>(S, batch, frames);
}

template <class T>
py::object onset_band_typed(const py::object& s_obj) {
    // In this band-major layout bins is the middle axis, unlike the row-stacked layout of
    // onset_strength_cpu.
    const ArrayArg<T> S(s_obj, 3, "onset_strength: expected a 3-D (batch, bins, frames) array");
    const long long batch = S.shape(0), bins = S.shape(1), frames = S.shape(2);
    // The bin count is checked the same way as in the row-stacked path.
    check_onset_bins(bins);
    const T* src = S.array().data();
    auto out = pooled_array<T>({batch, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        onset_strength_band_major<T>(src, batch, bins, frames, dst);
    }
    return std::move(out);
}

py::object onset_strength_band_cpu(py::object S) {
    if (wants_double(S)) return onset_band_typed<double>(S);
    return onset_band_typed<float>(S);
}

template <class T>
py::object onset_band_adjoint_typed(const py::object& s_obj, const py::object& gy_obj) {
    // Both conversions skip the rank check, so the explicit checks below report the wrong shape in
    // full.
    const ArrayArg<T> S(s_obj, -1, "onset_strength_adjoint: S must be (batch, bins, frames)");
    const ArrayArg<T> gy(gy_obj, -1, "onset_strength_adjoint: gy must be (batch, frames)");
    if (S.ndim() != 3)
        throw std::invalid_argument("onset_strength_adjoint: S must be (batch, bins, frames), got " +
                                    shape_text(S.shape()));
    // gy must share S's batch and frame counts, e.g. S (2, 128, 300) needs gy (2, 300).
    if (gy.ndim() != 2 || gy.shape(0) != S.shape(0) || gy.shape(1) != S.shape(2))
        throw std::invalid_argument("onset_strength_adjoint: gy must be (batch, frames) = (" + std::to_string(S.shape(0)) +
                                    ", " + std::to_string(S.shape(2)) + "), got " + shape_text(gy.shape()));
    const long long batch = S.shape(0), bins = S.shape(1), frames = S.shape(2);
    // This bin check passes the adjoint's name, so its error names the adjoint.
    check_onset_bins(bins, "onset_strength_adjoint");
    const T* src = S.array().data();
    const T* g = gy.array().data();
    // The gradient has S's full (batch, bins, frames) shape.
    auto out = pooled_array<T>({batch, bins, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        onset_strength_adjoint_band_major<T>(src, g, batch, bins, frames, dst);
    }
    return std::move(out);
}

py::object onset_strength_band_adjoint_cpu(py::object S, py::object gy) {
    if (wants_double(S)) return onset_band_adjoint_typed<double>(S, gy);
    return onset_band_adjoint_typed<float>(S, gy);
}

template <class T>
py::object tonnetz_typed(const py::object& c_obj) {
    // The rank and the 12 chroma columns are checked together below, so both faults give the same
    // message.
    const ArrayArg<T> C(c_obj, -1, "tonnetz: chroma must be (frames, 12)");
    if (C.ndim() != 2 || C.shape(1) != 12)
        throw std::invalid_argument("tonnetz: chroma must be (frames, 12), got " + shape_text(C.shape()));
    const long long rows = C.shape(0);
    const T* src = C.array().data();
    // Each frame's 12 chroma values map to 6 output values, so the result is (rows, 6).
    auto out = pooled_array<T>({rows, 6});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tonnetz_rows<T>(src, rows, dst);
    }
    return std::move(out);
}

py::object tonnetz_cpu(py::object chroma) {
    if (wants_double(chroma)) return tonnetz_typed<double>(chroma);
    return tonnetz_typed<float>(chroma);
}

template <class T>
py::object tonnetz_band_typed(const py::object& c_obj) {
    // As in the row layout, the rank and the chroma axis of 12 are checked together below.
    const ArrayArg<T> C(c_obj, -1, "tonnetz: chroma must be (batch, 12, frames)");
    if (C.ndim() != 3 || C.shape(1) != 12)
        throw std::invalid_argument("tonnetz: chroma must be (batch, 12, frames), got " + shape_text(C.shape()));
    const long long batch = C.shape(0), frames = C.shape(2);
    const T* src = C.array().data();
    // In band-major order the 12-to-6 map runs along the middle axis and gives (batch, 6, frames).
    auto out = pooled_array<T>({batch, 6, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tonnetz_band_major<T>(src, batch, frames, dst);
    }
    return std::move(out);
}

py::object tonnetz_band_cpu(py::object chroma) {
    if (wants_double(chroma)) return tonnetz_band_typed<double>(chroma);
    return tonnetz_band_typed<float>(chroma);
}

template <class T>
py::object tonnetz_band_adjoint_typed(const py::object& c_obj, const py::object& gy_obj) {
    const char* const shape_msg =
        "tonnetz_adjoint: tonnetz adjoint expects chroma (batch, 12, frames) and gy (batch, 6, frames)";
    const ArrayArg<T> C(c_obj, -1, shape_msg);
    const ArrayArg<T> gy(gy_obj, -1, shape_msg);
    // gy must be (batch, 6, frames) with chroma's batch and frame counts, e.g. chroma (1, 12, 50)
    // needs gy (1, 6, 50).
    if (C.ndim() != 3 || C.shape(1) != 12 || gy.ndim() != 3 || gy.shape(0) != C.shape(0) || gy.shape(1) != 6 ||
        gy.shape(2) != C.shape(2))
        throw std::invalid_argument("tonnetz_adjoint: expected chroma (batch, 12, frames) and gy (batch, 6, frames), "
                                    "got " + shape_text(C.shape()) + " and " + shape_text(gy.shape()));
    const long long batch = C.shape(0), frames = C.shape(2);
    const T* src = C.array().data();
    const T* g = gy.array().data();
    // The gradient has chroma's (batch, 12, frames) shape.
    auto out = pooled_array<T>({batch, 12, frames});
    // The kernel needs scratch space of 2 * batch * frames values, allocated before the GIL is
    // released; e.g. batch 2 with frames 50 gives 200 elements.
    std::vector<T> scratch(static_cast<size_t>(2 * batch * frames));
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        tonnetz_adjoint_band_major<T>(src, g, batch, frames, scratch.data(), dst);
    }
    return std::move(out);
}

// The dtype of chroma picks the precision, and gy is converted to the same T.
py::object tonnetz_band_adjoint_cpu(py::object chroma, py::object gy) {
    if (wants_double(chroma)) return tonnetz_band_adjoint_typed<double>(chroma, gy);
    return tonnetz_band_adjoint_typed<float>(chroma, gy);
}

}  // namespace

// Only delta_cpu names its arguments; the other functions get pybind11's default argument names
// and so can only be called positionally.
void bind_features(py::module_& m) {
    m.def("delta_cpu", &delta_cpu, py::arg("data"), py::arg("width"), py::arg("order"));
    m.def("rms_cpu", &rms_cpu);
    m.def("rms_adjoint_cpu", &rms_adjoint_cpu);
    m.def("onset_strength_cpu", &onset_strength_cpu);
    m.def("onset_strength_band_cpu", &onset_strength_band_cpu);
    m.def("onset_strength_band_adjoint_cpu", &onset_strength_band_adjoint_cpu);
    m.def("tonnetz_cpu", &tonnetz_cpu);
    m.def("tonnetz_band_cpu", &tonnetz_band_cpu);
    m.def("tonnetz_band_adjoint_cpu", &tonnetz_band_adjoint_cpu);
}

}  // namespace tonvik::cpu
