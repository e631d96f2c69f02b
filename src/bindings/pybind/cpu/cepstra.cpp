// The inverse mel scale and its adjoint; cepstra of mel bands in dB and their
// adjoint with respect to the band dB values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/inverse_mel.h"
#include "cpu/pyutil.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// numpy's own conversion error propagates.
template <class T>
carray<T> to_carray(py::handle obj) {
    auto a = carray<T>::ensure(obj);
    if (!a) throw py::error_already_set();
    return a;
}

const char* const kPlaneShape = "inverse_mel_scale: expected M (batch, n_mels, frames) and P (n_bins, n_mels)";
const char* const kAdjointShape = "inverse_mel_scale: expected M (frames, n_mels) and g (frames, n_bins)";

template <class T>
py::object inverse_mel_plane_typed(py::handle M_obj, py::handle P_obj, bool clamp, const std::string& plan_key) {
    const auto M = to_carray<T>(M_obj);
    const auto P = to_carray<double>(P_obj);
    if (M.ndim() != 3 || P.ndim() != 2 || M.shape(1) != P.shape(1)) throw std::invalid_argument(kPlaneShape);
    const int64_t batch = M.shape(0), n_mels = M.shape(1), frames = M.shape(2), n_bins = P.shape(0);
    const auto plan = inverse_mel_plan<T>(P.data(), n_bins, n_mels, plan_key, kPlaneShape);
    auto out = pooled_array<T>({batch, n_bins, frames});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        inverse_mel_scale_plane_forward<T>(M.data(), plan->p.data(), dst, batch, frames, plan->n_mels, plan->n_bins,
                                           clamp);
    }
    return std::move(out);
}

template <class T>
py::object inverse_mel_adjoint_typed(py::handle M_obj, py::handle P_obj, py::handle g_obj, bool clamp,
                                     const std::string& plan_key) {
    const auto M = to_carray<T>(M_obj);
    const auto P = to_carray<double>(P_obj);
    const auto g = to_carray<T>(g_obj);
    if (M.ndim() != 2 || g.ndim() != 2 || M.shape(0) != g.shape(0)) throw std::invalid_argument(kAdjointShape);
    // shape() of a missing axis raises IndexError.
    if (g.shape(1) != P.shape(0)) throw std::invalid_argument(kAdjointShape);
    if (M.shape(1) != P.shape(1)) throw std::invalid_argument(kAdjointShape);
    // A P of more axes would be read as its first two over its flat data.
    if (P.ndim() != 2) throw std::invalid_argument(kAdjointShape);
    const int64_t frames = M.shape(0), n_mels = M.shape(1), n_bins = P.shape(0);
    const auto plan = inverse_mel_plan<T>(P.data(), n_bins, n_mels, plan_key, kAdjointShape);
    auto out = pooled_array<T>({frames, n_mels});
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        inverse_mel_scale_adjoint<T>(M.data(), g.data(), plan->p.data(), plan->p_t.data(), dst, frames,
                                     plan->n_mels, plan->n_bins, clamp);
    }
    return std::move(out);
}

py::object inverse_mel_scale_plane_cpu(py::object M, py::object P, bool clamp, const std::string& plan_key) {
    if (wants_double(M)) return inverse_mel_plane_typed<double>(M, P, clamp, plan_key);
    return inverse_mel_plane_typed<float>(M, P, clamp, plan_key);
}

py::object inverse_mel_scale_adjoint_cpu(py::object M, py::object P, py::object g, bool clamp,
                                         const std::string& plan_key) {
    if (wants_double(M)) return inverse_mel_adjoint_typed<double>(M, P, g, clamp, plan_key);
    return inverse_mel_adjoint_typed<float>(M, P, g, clamp, plan_key);
}

}  // namespace

void bind_cepstra(py::module_& m) {
    m.def("inverse_mel_scale_plane_cpu", &inverse_mel_scale_plane_cpu, py::arg("M"), py::arg("P"), py::arg("clamp"),
          py::arg("plan_key") = "");
    m.def("inverse_mel_scale_adjoint_cpu", &inverse_mel_scale_adjoint_cpu, py::arg("M"), py::arg("P"), py::arg("g"),
          py::arg("clamp"), py::arg("plan_key") = "");
    // cepstra_cpu and cepstra_adjoint_cpu follow here, in that order.
}

}  // namespace tonvik::cpu
