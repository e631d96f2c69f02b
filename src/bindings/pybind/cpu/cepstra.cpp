// The inverse mel scale and its adjoint; cepstra of mel bands in dB and their
// adjoint with respect to the band dB values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/cepstra.h"
#include "cpu/inverse_mel.h"
#include "cpu/pyutil.h"
#include "cpu/window.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

const char* const kPlaneShape = "inverse_mel_scale: expected M (batch, n_mels, frames) and P (n_bins, n_mels)";
// The adjoint's layout has no batch axis: M is (frames, n_mels) and g is (frames, n_bins), unlike
// the forward's (batch, n_mels, frames).
const char* const kAdjointShape =
    "inverse_mel_scale_adjoint: expected M (frames, n_mels), P (n_bins, n_mels) and g (frames, n_bins)";

// Maps mel planes back to n_bins rows through P. For example, M (2, 40, 100) and P (513, 40) give
// a (2, 513, 100) result in M's precision.
template <class T>
py::object inverse_mel_plane_typed(py::handle M_obj, py::handle P_obj, bool clamp, const std::string& plan_key) {
    // ArrayArg is given -1 here, so any rank passes until the explicit check below.
    const ArrayArg<T> M(M_obj, -1, kPlaneShape);
    // P is always taken as float64, whatever the precision of M; the plan is built from these
    // doubles.
    const ArrayArg<double> P(P_obj, -1, kPlaneShape);
    // The mel axis of M must equal P's second axis, or the kernel would read P's rows at the wrong
    // stride.
    if (M.ndim() != 3 || P.ndim() != 2 || M.shape(1) != P.shape(1)) throw std::invalid_argument(kPlaneShape);
    const int64_t batch = M.shape(0), n_mels = M.shape(1), frames = M.shape(2), n_bins = P.shape(0);
    const T* src = M.array().data();
    // The plan is looked up or built under plan_key from P's flat data, only after the shape
    // checks pass.
    const auto plan =
        inverse_mel_plan<T>(P.array().data(), n_bins, n_mels, plan_key, kPlaneShape, "inverse_mel_scale");
    // The result is laid out as (batch, n_bins, frames), matching M's own (batch, n_mels, frames)
    // order.
    auto out = pooled_array<T>({batch, n_bins, frames});
    T* dst = out.mutable_data();
    {
        // Everything the kernel needs is a raw pointer taken above, so no Python object is touched
        // while the GIL is released.
        py::gil_scoped_release release;
        // The sizes are read from the plan, together with the plan's own table.
        inverse_mel_scale_plane_forward<T>(src, plan->p.data(), dst, batch, frames, plan->n_mels, plan->n_bins,
                                           clamp);
    }
    return std::move(out);
}

// Gradient with respect to M of the frame-major inverse mel scale: it returns (frames, n_mels)
// from M, P and g (frames, n_bins).
template <class T>
py::object inverse_mel_adjoint_typed(py::handle M_obj, py::handle P_obj, py::handle g_obj, bool clamp,
                                     const std::string& plan_key) {
    const ArrayArg<T> M(M_obj, -1, kAdjointShape);
    const ArrayArg<double> P(P_obj, -1, kAdjointShape);
    const ArrayArg<T> g(g_obj, -1, kAdjointShape);
    // A P of more axes would be read as its first two over its flat data.
    if (M.ndim() != 2 || g.ndim() != 2 || P.ndim() != 2 || M.shape(0) != g.shape(0))
        throw std::invalid_argument(kAdjointShape);
    // g's bin axis must equal P's rows. For example, P (513, 40) needs g of shape (frames, 513).
    if (g.shape(1) != P.shape(0)) throw std::invalid_argument(kAdjointShape);
    // The mel axis of M must equal P's columns, as in the forward.
    if (M.shape(1) != P.shape(1)) throw std::invalid_argument(kAdjointShape);
    const int64_t frames = M.shape(0), n_mels = M.shape(1), n_bins = P.shape(0);
    const T* m = M.array().data();
    const T* gp = g.array().data();
    const auto plan =
        inverse_mel_plan<T>(P.array().data(), n_bins, n_mels, plan_key, kAdjointShape, "inverse_mel_scale_adjoint");
    auto out = pooled_array<T>({frames, n_mels});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The adjoint is given both of the plan's tables, p and p_t.
        inverse_mel_scale_adjoint<T>(m, gp, plan->p.data(), plan->p_t.data(), dst, frames,
                                     plan->n_mels, plan->n_bins, clamp);
    }
    return std::move(out);
}

// The precision follows M alone. P stays float64, and g is converted to M's precision by the typed
// path.
py::object inverse_mel_scale_plane_cpu(py::object M, py::object P, bool clamp, const std::string& plan_key) {
    if (wants_double(M)) return inverse_mel_plane_typed<double>(M, P, clamp, plan_key);
    return inverse_mel_plane_typed<float>(M, P, clamp, plan_key);
}

py::object inverse_mel_scale_adjoint_cpu(py::object M, py::object P, py::object g, bool clamp,
                                         const std::string& plan_key) {
    if (wants_double(M)) return inverse_mel_adjoint_typed<double>(M, P, g, clamp, plan_key);
    return inverse_mel_adjoint_typed<float>(M, P, g, clamp, plan_key);
}


// Scalar options shared by the forward and the adjoint, so both run the same checks. Member order
// matters: the brace initialisers below fill the fields by position.
struct CepstraArgs {
    WindowSpec spec;
    int n_fft, hop;
    bool center;
    int n_out;
    double lifter, top_db, eps;
    PadMode mode;
    std::string plan_key;
};

// What the plan builder and the framing would refuse, before anything is
// built.
void check_cepstra_call(const TableArg& fb, const CepstraArgs& a, long long samples, bool single, const char* op) {
    // The eps check runs first, with dB output. single is true only for float32 input.
    check_db_eps(op, Output::Db, a.eps, single);
    // The framing and n_fft before the filterbank they size.
    check_cepstra_framing(a.hop, samples, a.center ? a.n_fft / 2 : 0, a.mode, op);
    check_window(a.spec, a.n_fft, a.plan_key, op);
    // An rfft of n_fft samples has n_fft / 2 + 1 bins. For example, 512 gives 257, so fb must have
    // 257 columns.
    const long long bins = a.n_fft / 2 + 1;
    if (fb.shape(1) != bins) throw std::invalid_argument(filterbank_bins_text(op, fb.shape(1), a.n_fft));
    // n_out is checked against the filterbank's band count (rows) before the sign test below, so
    // that check's message takes precedence.
    check_cepstra_n_out(a.n_out, fb.shape(0), op);
    if (a.n_out < 0)
        throw std::invalid_argument(std::string(op) + ": n_out must not be negative, got " + std::to_string(a.n_out));
}

template <class T>
py::object cepstra_typed(py::handle y_obj, const TableArg& fb, const CepstraArgs& a) {
    // The signal must be 2-D, (batch, samples).
    const ArrayArg<T> y(y_obj, 2, "cepstra: expected a 2-D (batch, samples) array");
    const long long batch = y.shape(0), samples = y.shape(1);
    // sizeof(T) == 4 marks the float32 path for the eps check.
    check_cepstra_call(fb, a, samples, sizeof(T) == 4, "cepstra");
    // The frame count comes from the same framing arguments the kernel will use, so the output and
    // the kernel agree.
    const long long frames = stft_frame_count(samples, a.n_fft, a.hop, a.center, "cepstra");
    const T* src = y.array().data();
    // The output is allocated before the plan is fetched, so an allocation failure builds no plan.
    auto out = pooled_array_fmajor<T>({batch, a.n_out, frames});
    const auto plan =
        cepstra_plan<T>(a.spec, fb.table().data(), fb.shape(0), a.n_fft, a.n_out, a.lifter, a.plan_key);
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The kernel frames, windows, applies the bands, converts to dB with top_db and eps, and
        // applies the DCT into dst.
        cepstra_forward<T>(src, batch, samples, *plan->window, plan->bands, a.n_fft, a.hop, a.center, a.mode,
                           plan->dct, a.n_out, a.top_db, a.eps, dst);
    }
    return std::move(out);
}

// Gradient with respect to the band dB values: gC has the forward's output shape, and the result
// is (batch, frames, n_bands).
template <class T>
py::object cepstra_adjoint_typed(py::handle gC_obj, py::handle y_obj, const TableArg& fb,
                                 const CepstraArgs& a) {
    const char* const shape_msg = "cepstra_adjoint: expected gC (batch, n_out, frames) and y (batch, samples)";
    const ArrayArg<T> gC(gC_obj, 3, shape_msg);
    const ArrayArg<T> y(y_obj, 2, "cepstra_adjoint: expected a 2-D (batch, samples) array");
    // n_bands is the filterbank's row count, which sizes the last axis of the result.
    const long long batch = y.shape(0), samples = y.shape(1), n_bands = fb.shape(0);
    check_cepstra_call(fb, a, samples, sizeof(T) == 4, "cepstra_adjoint");
    const long long frames = stft_frame_count(samples, a.n_fft, a.hop, a.center, "cepstra_adjoint");
    // The kernel reads gC as (batch, n_out, frames) of the forward's framing.
    if (gC.shape(0) != batch || gC.shape(1) != a.n_out || gC.shape(2) != frames)
        throw std::invalid_argument(shape_msg);
    const T* g = gC.array().data();
    const T* src = y.array().data();
    // The result is frame-major per batch item, unlike the forward's (batch, n_out, frames).
    auto out = pooled_array<T>({batch, frames, n_bands});
    const auto plan =
        cepstra_plan<T>(a.spec, fb.table().data(), n_bands, a.n_fft, a.n_out, a.lifter, a.plan_key, "cepstra_adjoint");
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The kernel needs y as well as gC, because the dB step's gradient depends on the
        // forward's band values.
        cepstra_adjoint_gm<T>(g, src, batch, samples, *plan->window, plan->bands, a.n_fft, a.hop,
                              a.center, a.mode, plan->dct, a.n_out, a.top_db, a.eps, dst);
    }
    return std::move(out);
}

py::object cepstra_cpu(py::object y, py::object window, py::object fb_obj, int n_fft, int hop, bool center, int n_out,
                       double lifter, double top_db, double eps, const std::string& pad_mode,
                       const std::string& plan_key) {
    // Braced initialisers run left to right, so a bad window is reported before a bad pad_mode.
    const CepstraArgs a{window_arg(window, "cepstra"), n_fft, hop,    center, n_out,
                        lifter,             top_db, eps,   parse_pad_mode(pad_mode, "cepstra"), plan_key};
    // The filterbank is read after the scalar arguments are parsed.
    const TableArg fb(fb_obj, "cepstra");
    // The precision follows y; gC is converted to the same type.
    if (wants_double(y)) return cepstra_typed<double>(y, fb, a);
    return cepstra_typed<float>(y, fb, a);
}

py::object cepstra_adjoint_cpu(py::object gC, py::object y, py::object window, py::object fb_obj, int n_fft, int hop,
                               bool center, int n_out, double lifter, double top_db, double eps,
                               const std::string& pad_mode, const std::string& plan_key) {
    const CepstraArgs a{window_arg(window, "cepstra_adjoint"), n_fft, hop,    center, n_out,
                        lifter,             top_db, eps,   parse_pad_mode(pad_mode, "cepstra_adjoint"), plan_key};
    const TableArg fb(fb_obj, "cepstra_adjoint");
    // Precision follows y here too, so a float64 gC with a float32 y runs in float32.
    if (wants_double(y)) return cepstra_adjoint_typed<double>(gC, y, fb, a);
    return cepstra_adjoint_typed<float>(gC, y, fb, a);
}

}  // namespace

// Names the four entry points. Only eps, pad_mode and plan_key have defaults; the inverse mel
// calls default only plan_key.
void bind_cepstra(py::module_& m) {
    m.def("inverse_mel_scale_plane_cpu", &inverse_mel_scale_plane_cpu, py::arg("M"), py::arg("P"), py::arg("clamp"),
          py::arg("plan_key") = "");
    m.def("inverse_mel_scale_adjoint_cpu", &inverse_mel_scale_adjoint_cpu, py::arg("M"), py::arg("P"), py::arg("g"),
          py::arg("clamp"), py::arg("plan_key") = "");
    // Defaults: eps 1e-10 and pad_mode "reflect".
    m.def("cepstra_cpu", &cepstra_cpu, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"),
          py::arg("hop"), py::arg("center"), py::arg("n_out"), py::arg("lifter"), py::arg("top_db"),
          py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect", py::arg("plan_key") = "");
    m.def("cepstra_adjoint_cpu", &cepstra_adjoint_cpu, py::arg("gC"), py::arg("y"), py::arg("window"), py::arg("fb"),
          py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"), py::arg("lifter"),
          py::arg("top_db"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect", py::arg("plan_key") = "");
}

}  // namespace tonvik::cpu
