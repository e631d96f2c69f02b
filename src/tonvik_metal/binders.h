#pragma once
// The binders of _metal's operation groups, called by the module body in a
// fixed order.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "cpu/pyutil.h"
#include "metal/runtime/dlpack.h"
#include "metal/stft/plan.h"

namespace tonvik::metal {

void bind_fft(pybind11::module_& m);
void bind_stft(pybind11::module_& m);
void bind_istft(pybind11::module_& m);
void bind_mel(pybind11::module_& m);
void bind_spectral(pybind11::module_& m);
void bind_rms_onset_tonnetz(pybind11::module_& m);
void bind_db(pybind11::module_& m);
void bind_cepstra(pybind11::module_& m);
void bind_cqt(pybind11::module_& m);
void bind_conv(pybind11::module_& m);
void bind_lfilter(pybind11::module_& m);
void bind_dlpack(pybind11::module_& m);
void bind_testing(pybind11::module_& m);

// The GPU route of an FFT or STFT-family length on the present device (keys
// in a fixed order). RuntimeError without a device, ValueError for an
// unknown op; prec has no effect, every plan being made for float.
// Past 2^31 - 1 points (any Python int) the transform entries refuse every
// length: "refused" then holds their text.
pybind11::dict route_explain(const std::string& op, const pybind11::object& n_fft, int prec);

// The shape of x as given, when it is a numpy array, else empty: the staged
// entries check sizes on it before numpy copies (or casts) the array, so a
// refused size never costs the copy.
std::vector<int64_t> given_shape(const pybind11::object& x);

// ValueError "resident metal path: tensor extent too large for the GPU
// kernels" when an extent of x as given passes the kernels' int.
void check_given_extents(const pybind11::object& x);

// How every staged entry converts an array it reads: its extents as given
// checked first, so a refused size never costs numpy's copy or cast.
template <class T>
cpu::carray<T> staged_array(const pybind11::object& x) {
    check_given_extents(x);
    return cpu::to_carray<T>(x);
}
template <class T>
cpu::carray<T> staged_array(const pybind11::object& x, int ndim, const char* what) {
    check_given_extents(x);
    return cpu::carray_of<T>(x, ndim, what);
}

// "<op>: n above 2147483647" when n does not fit the kernels' int.
void check_fft_length(const char* op, int64_t n);

// The view of a "dltensor" capsule, which stays the caller's: ValueError
// (invalid_argument) for anything else or a tensor the GPU paths refuse, its
// text after "<what>: " when what names the entry and the tensor ("stft: in").
DlView dl_borrow(const pybind11::object& capsule, const char* what = nullptr);

// The batch of a gradient entry: x's, as in _cpu, so a gradient of another
// batch is the one refused; an x that is not (rows, length) names no batch,
// and the gradient's is the one its refusal asks for.
inline int64_t signal_batch(const DlView& x, int64_t length, int64_t grad_batch) {
    return x.ndim == 2 && x.shape[1] == length ? x.shape[0] : grad_batch;
}

// Whether a tensor holds at least count elements of the DLPack type (code,
// bits), by its extents and by its buffer from its offset (outputs are
// checked by require_output). rows x n, UINT64_MAX when that leaves 64 bits.
bool out_holds(const DlView& out, uint8_t code, uint8_t bits, uint64_t count);
uint64_t count_of(int64_t rows, int64_t n);

// The output form an entry's text names, refused as _cpu refuses it: the four
// names, and for mel only "power" and "db". outmode_from would take any other
// text for complex.
codegen::OutMode output_mode(const std::string& output, const char* op);
codegen::OutMode mel_output_mode(const std::string& output, const char* op);
// eps is written into the dB kernels' text: with mode db it must be finite in
// float32, else invalid_argument "<op>: eps must be finite, got nan".
void check_db_eps(const char* op, codegen::OutMode mode, double eps);

}  // namespace tonvik::metal
