#pragma once
// One binder per operation group; the module body calls them in a fixed order
// and relies on nothing but the functions they register.
#include <pybind11/pybind11.h>

namespace tonvik::cpu {

void bind_fft(pybind11::module_& m);
void bind_stft(pybind11::module_& m);
void bind_istft(pybind11::module_& m);
void bind_mel(pybind11::module_& m);
void bind_spectral(pybind11::module_& m);
void bind_features(pybind11::module_& m);
void bind_db(pybind11::module_& m);
void bind_cepstra(pybind11::module_& m);
void bind_cqt(pybind11::module_& m);
void bind_conv(pybind11::module_& m);
void bind_lfilter(pybind11::module_& m);

}  // namespace tonvik::cpu
