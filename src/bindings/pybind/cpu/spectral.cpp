// spectral_cpu: centroid, bandwidth, flatness or rolloff of every STFT frame
// of a (batch, samples) array, without storing the spectrogram;
// spectral_reduce_cpu and spectral_reduce_band_cpu: the same statistics of
// magnitude planes the caller holds; spectral_adjoint_cpu: their gradient
// with respect to a frame-major plane. contrast_cpu, contrast_reduce_cpu,
// contrast_reduce_band_cpu and contrast_adjoint_cpu: peak-to-valley contrast of
// bin bands from the same three inputs, and its plane gradient.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/contrast.h"
#include "cpu/pyutil.h"
#include "cpu/spectral.h"
#include "cpu/window.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

// A (batch, samples) signal in T and its STFT frame count; hop_error names
// the caller in the refusal of hop < 1, which the frame count divides by.
template <class T>
struct Framed {
    // y stays an unconverted ArrayArg here. The callers take y.array() only after their own
    // checks.
    ArrayArg<T> y;
    long long batch, samples, frames;
};

// Refuses what the window table would refuse too, before any output exists
// or the signal is converted.
template <class T>
Framed<T> framed_signal(py::handle y_obj, const WindowSpec& spec, int n_fft, int hop, bool center,
                        const char* hop_error, const char* op) {
    // Only the rank is checked at construction; no data is copied yet.
    ArrayArg<T> y(y_obj, 2, (std::string(op) + ": expected a 2-D (batch, samples) array").c_str());
    const long long batch = y.shape(0);
    const long long samples = y.shape(1);
    // hop < 1 is refused with the caller's own message before the window and frame checks.
    if (hop < 1) throw std::invalid_argument(hop_error);
    // An empty plan key is passed because this path builds its window with typed_window rather
    // than through a keyed plan.
    check_window(spec, n_fft, "", op);
    const long long frames = stft_frame_count(samples, n_fft, hop, center, op);
    // An empty signal has nothing to reflect, as in stft_cpu.
    if (center) check_reflect_signal(op, samples, n_fft / 2, PadMode::Reflect);
    // y is moved into the result, since ArrayArg is returned by value.
    return {std::move(y), batch, samples, frames};
}

template <class T>
py::object spectral_typed(py::handle y_obj, const WindowSpec& spec, int n_fft, int hop, bool center, int stat,
                          double fstep, double p, double amin, double roll) {
    const auto [y, batch, samples, frames] =
        framed_signal<T>(y_obj, spec, n_fft, hop, center, "spectral: hop must be positive", "spectral");
    const T* src = y.array().data();
    // One statistic per frame gives a (batch, frames) output.
    auto out = pooled_array<T>({batch, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // typed_window runs with the GIL released, so it and spec must not touch Python objects
        // here.
        const auto win = typed_window<T>(spec, n_fft);
        // Short signals fold periodically at the ends rather than being
        // refused: statistics of a few samples are still defined.
        spectral_stream_signal<T>(src, batch, samples, win->data(), n_fft, hop, center, PadMode::Reflect, stat,
                                  static_cast<T>(fstep), static_cast<T>(p), static_cast<T>(amin),
                                  static_cast<T>(roll), dst);
    }
    return std::move(out);
}

py::object spectral_cpu(py::object y, py::object window, int n_fft, int hop, bool center, int stat, double fstep,
                        double p, double amin, double roll) {
    const WindowSpec spec = window_arg(window, "spectral");
    if (wants_double(y)) return spectral_typed<double>(y, spec, n_fft, hop, center, stat, fstep, p, amin, roll);
    return spectral_typed<float>(y, spec, n_fft, hop, center, stat, fstep, p, amin, roll);
}

// One statistic per row of a (rows, bins) plane, or per frame of a
// (batch, bins, frames) plane with band_major.
template <class T>
py::object reduce_typed(py::handle M_obj, bool band_major, int stat, double fstep, double p, double amin,
                        double roll) {
    // The expected rank is 3 with band_major and 2 otherwise, each with its own message.
    const ArrayArg<T> M(M_obj, band_major ? 3 : 2,
                        band_major ? "spectral_reduce: expected a 3-D (batch, bins, frames) plane"
                                   : "spectral_reduce: expected a 2-D (rows, bins) plane");
    const long long lead = M.shape(0);
    const long long bins = M.shape(1);
    // In row mode, frames is 0 and unused.
    const long long frames = band_major ? M.shape(2) : 0;
    const T* src = M.array().data();
    // The output is (batch, frames) with band_major and (rows,) otherwise: one value per frame or
    // per row.
    auto out = band_major ? pooled_array<T>({lead, frames}) : pooled_array<T>({lead});
    T* dst = out.mutable_data();
    // The parameters are narrowed to T once, outside the GIL-free block.
    const T f = static_cast<T>(fstep), q = static_cast<T>(p), a = static_cast<T>(amin), r = static_cast<T>(roll);
    {
        py::gil_scoped_release release;
        if (band_major) spectral_reduce_band_major<T>(src, lead, bins, frames, stat, f, q, a, r, dst);
        else spectral_reduce<T>(src, lead, bins, stat, f, q, a, r, dst);
    }
    return std::move(out);
}

py::object spectral_reduce_cpu(py::object M, int stat, double fstep, double p, double amin, double roll) {
    if (wants_double(M)) return reduce_typed<double>(M, false, stat, fstep, p, amin, roll);
    return reduce_typed<float>(M, false, stat, fstep, p, amin, roll);
}

py::object spectral_reduce_band_cpu(py::object M, int stat, double fstep, double p, double amin, double roll) {
    if (wants_double(M)) return reduce_typed<double>(M, true, stat, fstep, p, amin, roll);
    return reduce_typed<float>(M, true, stat, fstep, p, amin, roll);
}

template <class T>
py::object adjoint_typed(py::handle M_obj, py::handle gy_obj, int stat, double fstep, double p, double amin) {
    const char* const shape_msg = "spectral_adjoint: expected M (rows, bins) and gy (rows,)";
    // Both arrays are accepted at any rank, so every shape error reaches the one joint message.
    const ArrayArg<T> M(M_obj, -1, shape_msg);
    const ArrayArg<T> gy(gy_obj, -1, shape_msg);
    // gy must hold one gradient per row of M.
    if (M.ndim() != 2 || gy.ndim() != 1 || gy.shape(0) != M.shape(0)) throw std::invalid_argument(shape_msg);
    // The statistic is checked for adjoint support before anything is converted.
    check_spectral_adjoint_stat(stat);
    const long long rows = M.shape(0);
    const long long bins = M.shape(1);
    const T* m = M.array().data();
    const T* g = gy.array().data();
    // The gradient has M's shape, (rows, bins).
    auto out = pooled_array<T>({rows, bins});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // Only fstep, p and amin reach the adjoint; there is no roll argument.
        spectral_adjoint_reduce<T>(m, g, dst, rows, bins, stat, static_cast<T>(fstep), static_cast<T>(p),
                                   static_cast<T>(amin));
    }
    return std::move(out);
}

py::object spectral_adjoint_cpu(py::object M, py::object gy, int stat, double fstep, double p, double amin) {
    if (wants_double(M)) return adjoint_typed<double>(M, gy, stat, fstep, p, amin);
    return adjoint_typed<float>(M, gy, stat, fstep, p, amin);
}

template <class T>
py::object contrast_typed(py::handle y_obj, const WindowSpec& spec, int n_fft, int hop, bool center,
                          const BandTables& t, double amin, bool linear) {
    const auto [y, batch, samples, frames] =
        framed_signal<T>(y_obj, spec, n_fft, hop, center, "contrast: hop must be positive", "contrast");
    // On the signal path, the band tables are checked against n_fft/2 + 1 bins, since there is no
    // plane to read a bin count from.
    check_contrast_tables(t.bt.data(), t.bq.data(), t.n_bands, n_fft / 2 + 1);
    const T* src = y.array().data();
    // The output is (batch, n_bands, frames), one contrast per band and frame.
    auto out = pooled_array_fmajor<T>({batch, t.n_bands, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        const auto win = typed_window<T>(spec, n_fft);
        contrast_stream_signal<T>(src, batch, samples, win->data(), n_fft, hop, center, PadMode::Reflect,
                                  t.bt.data(), t.bq.data(), t.n_bands, static_cast<T>(amin), linear, dst);
    }
    return std::move(out);
}

py::object contrast_cpu(py::object y, py::object window, int n_fft, int hop, bool center, py::object bt,
                        py::object bq, double amin, bool linear) {
    // The band tables are read before the window is parsed and before the precision is chosen.
    const BandTables t = BandTableArgs(bt, bq).read("contrast");
    const WindowSpec spec = window_arg(window, "contrast");
    if (wants_double(y)) return contrast_typed<double>(y, spec, n_fft, hop, center, t, amin, linear);
    return contrast_typed<float>(y, spec, n_fft, hop, center, t, amin, linear);
}

// Contrast of every row of a (rows, bins) plane, or of every frame of a
// (batch, bins, frames) plane with band_major.
template <class T>
py::object contrast_reduce_typed(py::handle M_obj, bool band_major, const BandTableArgs& tables, double amin,
                                 bool linear) {
    const ArrayArg<T> M(M_obj, band_major ? 3 : 2,
                        band_major ? "contrast_reduce: expected a 3-D (batch, bins, frames) plane"
                                   : "contrast_reduce: expected a 2-D (rows, bins) plane");
    // The tables are read only after M's rank has passed.
    const BandTables t = tables.read("contrast");
    const long long lead = M.shape(0);
    const long long bins = M.shape(1);
    const long long frames = band_major ? M.shape(2) : 0;
    // The tables are checked against M's own bin count rather than against an n_fft.
    check_contrast_tables(t.bt.data(), t.bq.data(), t.n_bands, bins);
    const T* src = M.array().data();
    // The output is (batch, n_bands, frames) with band_major and (rows, n_bands) otherwise.
    auto out = band_major ? pooled_array<T>({lead, t.n_bands, frames}) : pooled_array<T>({lead, t.n_bands});
    T* dst = out.mutable_data();
    const T a = static_cast<T>(amin);
    const int32_t* bt = t.bt.data();
    const int32_t* bq = t.bq.data();
    {
        py::gil_scoped_release release;
        if (band_major) contrast_reduce_band_major<T>(src, lead, bins, frames, bt, bq, t.n_bands, a, linear, dst);
        else contrast_reduce<T>(src, lead, bins, bt, bq, t.n_bands, a, linear, dst);
    }
    return std::move(out);
}

py::object contrast_reduce_cpu(py::object M, py::object bt, py::object bq, double amin, bool linear) {
    // BandTableArgs holds the two handles; they are read inside the typed function after M's
    // check.
    const BandTableArgs tables(bt, bq);
    if (wants_double(M)) return contrast_reduce_typed<double>(M, false, tables, amin, linear);
    return contrast_reduce_typed<float>(M, false, tables, amin, linear);
}

py::object contrast_reduce_band_cpu(py::object M, py::object bt, py::object bq, double amin, bool linear) {
    const BandTableArgs tables(bt, bq);
    if (wants_double(M)) return contrast_reduce_typed<double>(M, true, tables, amin, linear);
    return contrast_reduce_typed<float>(M, true, tables, amin, linear);
}

template <class T>
py::object contrast_adjoint_typed(py::handle M_obj, py::handle gy_obj, const BandTableArgs& tables, double amin,
                                  bool linear) {
    const char* const shape_msg = "contrast_adjoint: expected M (rows, bins) and gy (rows, n_bands)";
    const ArrayArg<T> M(M_obj, -1, shape_msg);
    const ArrayArg<T> gy(gy_obj, -1, shape_msg);
    // n_bands is obtained before the tables are read, so gy's width is checked before the tables
    // are converted.
    const py::ssize_t n_bands = tables.n_bands("contrast_adjoint");
    if (M.ndim() != 2 || gy.ndim() != 2 || gy.shape(0) != M.shape(0) ||
        static_cast<int>(gy.shape(1)) != static_cast<int>(n_bands))
        throw std::invalid_argument(shape_msg);
    const BandTables t = tables.read("contrast_adjoint");
    const long long rows = M.shape(0);
    const long long bins = M.shape(1);
    const int32_t* bt = t.bt.data();
    const int32_t* bq = t.bq.data();
    // The tables are checked against M's bin count, under the adjoint's name.
    check_contrast_tables(bt, bq, t.n_bands, bins, "contrast_adjoint");
    const T* m = M.array().data();
    const T* g = gy.array().data();
    // The gradient has M's shape, (rows, bins).
    auto out = pooled_array<T>({rows, bins});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        contrast_adjoint_reduce<T>(m, g, dst, rows, bins, bt, bq, t.n_bands, static_cast<T>(amin), linear);
    }
    return std::move(out);
}

py::object contrast_adjoint_cpu(py::object M, py::object gy, py::object bt, py::object bq, double amin,
                                bool linear) {
    const BandTableArgs tables(bt, bq);
    if (wants_double(M)) return contrast_adjoint_typed<double>(M, gy, tables, amin, linear);
    return contrast_adjoint_typed<float>(M, gy, tables, amin, linear);
}

}  // namespace

void bind_spectral(py::module_& m) {
    m.def("spectral_cpu", &spectral_cpu, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"));
    m.def("contrast_cpu", &contrast_cpu, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("bt"), py::arg("bq"), py::arg("amin"), py::arg("linear"));
    m.def("spectral_reduce_cpu", &spectral_reduce_cpu, py::arg("M"), py::arg("stat"), py::arg("fstep"), py::arg("p"),
          py::arg("amin"), py::arg("roll"));
    m.def("spectral_reduce_band_cpu", &spectral_reduce_band_cpu, py::arg("M"), py::arg("stat"), py::arg("fstep"),
          py::arg("p"), py::arg("amin"), py::arg("roll"));
    m.def("spectral_adjoint_cpu", &spectral_adjoint_cpu, py::arg("M"), py::arg("gy"), py::arg("stat"),
          py::arg("fstep"), py::arg("p"), py::arg("amin"));
    m.def("contrast_reduce_cpu", &contrast_reduce_cpu, py::arg("M"), py::arg("bt"), py::arg("bq"), py::arg("amin"),
          py::arg("linear"));
    m.def("contrast_reduce_band_cpu", &contrast_reduce_band_cpu, py::arg("M"), py::arg("bt"), py::arg("bq"),
          py::arg("amin"), py::arg("linear"));
    m.def("contrast_adjoint_cpu", &contrast_adjoint_cpu, py::arg("M"), py::arg("gy"), py::arg("bt"), py::arg("bq"),
          py::arg("amin"), py::arg("linear"));
}

}  // namespace tonvik::cpu
