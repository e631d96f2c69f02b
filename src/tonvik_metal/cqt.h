#pragma once
// The constant-Q transform on the GPU: octave lists read from Python, the
// checks they share with the CPU backend, and the forward encoder that
// chroma and the inverse CQTs build on.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cpu/cqt_plan.h"
#include "metal/cqt/octave.h"
#include "metal/runtime/device.h"
#include "metal/runtime/dlpack.h"

namespace tonvik::metal {

// One record per list entry, in order; entries read and shape-checked as
// cqt_cpu reads them (TypeError / ValueError naming the entry).
std::vector<OctaveM> parse_octaves_m(const pybind11::list& octaves);

// RuntimeError kFftTooLong where the frames' transform of an octave refuses
// its n_fft, read from the list's shapes before a basis is copied, a table
// built or an array cast: of every octave for the entries whose forward
// frames each one, of the octaves with rows for the adjoints, which frame
// only those.
void check_octave_ffts(const pybind11::list& octaves, bool with_rows_only = false);

// The records as the CPU backend's checks read them (views into octaves).
std::vector<cpu::CqtOctaveHost<float>> octave_views(const std::vector<OctaveM>& octaves);

// The call checks of cqt_cpu, with its texts (ValueError): n_levels and
// frames non-negative, levels inside the pyramid, n_fft and hop positive,
// rows inside [0, n_bins), 64 taps when a level is decimated; refused in the
// name of op, the forward or its adjoint.
void check_octaves_m(const std::vector<OctaveM>& octaves, size_t n_taps, int n_levels, int n_bins, long long frames,
                     const char* op = "cqt");

// The complex64 STFT of batch padded rows of plen samples, unwindowed and
// not padded further: [batch][frame][n_fft/2 + 1], all frames of a row.
void stft_complex_encode(MTL::Buffer* padded, MTL::Buffer* spec, long long batch, long long plen, int n_fft, int hop,
                         bool torch);

// The forward CQT of batch rows of samples floats (in at in_off) into out at
// out_off, (batch, n_bins, frames) row-major, complex64 for the output
// "complex" and float32 in the other forms. Every octave frames its level
// padded by n_fft/2 on both sides and by zeros up to the last requested
// frame; bins no octave covers get the form's value of a zero coefficient.
// Runs check_octaves_m first; submits every step with torch.
void cqt_encode(MTL::Buffer* in, unsigned long in_off, MTL::Buffer* out, unsigned long out_off, long long batch,
                long long samples, int n_levels, const std::vector<OctaveM>& octaves, const double* taps,
                size_t n_taps, int n_bins, long long frames, const std::string& output, double eps, bool torch,
                const std::string& plan_key);

// The adjoint of the framed, unwindowed, unpadded real FFT: frames complex
// gradients of n_fft/2 + 1 bins (strides in complex elements) to the float32
// gradient of batch signals of length samples at out_off (positions past
// the last frame get 0).
void stft_adjoint_encode(MTL::Buffer* gS, unsigned long gS_off, long long sb, long long sk, long long st,
                         MTL::Buffer* out, unsigned long out_off, long long batch, long long frames, int n_fft,
                         int hop, long long length, bool torch);

// gx (batch, samples floats at gx_off) = J^T g for the forward CQT of x with
// the same arguments; g is (batch, n_bins, frames), complex64 for the output
// "complex" (x is then never read) and float32 otherwise. gx is overwritten.
// Every octave of a level contributes, a bin only through the octave whose
// value the forward keeps. Runs check_octaves_m first; submits every step
// with torch. Call with the GIL held.
void cqt_adjoint_encode(MTL::Buffer* x, unsigned long x_off, MTL::Buffer* g, unsigned long g_off, MTL::Buffer* gx,
                        unsigned long gx_off, long long batch, long long samples, int n_levels,
                        const std::vector<OctaveM>& octaves, const double* taps, size_t n_taps, int n_bins,
                        long long frames, const std::string& output, double eps, bool torch,
                        const std::string& plan_key);

// bytes zeros into buf from off; one submission, nothing for 0 bytes.
void zero_bytes(MTL::Buffer* buf, unsigned long off, uint64_t bytes, bool torch);

// (batch, samples) of the signal x of an adjoint entry: float32
// (RuntimeError otherwise), 2-D and held by its buffer (ValueError).
std::pair<long long, long long> adjoint_signal(const DlView& x, const char* op);

// The half-band taps as the entries take them.
using TapsArg = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// Entries of other files that bind_cqt registers.
void cqt_adjoint_resident(const pybind11::object& g_cap, const pybind11::object& x_cap,
                          const pybind11::object& gx_cap, int n_levels, const pybind11::list& octaves,
                          const TapsArg& taps, const std::string& plan_key, int n_bins, long long frames,
                          const std::string& output, double eps);

// Chroma (batch, n_chroma, frames floats at out_off) of batch rows of
// samples floats: CQT magnitudes summed by classes[bin] into n_chroma
// classes, each frame divided by its largest class sum (at least 1e-30).
// Runs check_chroma_m first; nothing is encoded for no classes.
void chroma_encode(MTL::Buffer* in, unsigned long in_off, MTL::Buffer* out, unsigned long out_off, long long batch,
                   long long samples, int n_levels, const std::vector<OctaveM>& octaves, const double* taps,
                   size_t n_taps, const int64_t* classes, int64_t n_classes, int n_bins, int n_chroma,
                   long long frames, bool torch, const std::string& plan_key);

// The checks of chroma_cpu with its texts (ValueError), and a class in
// [0, n_chroma) for each of the first n_bins bins, which the GPU kernels all
// read.
void check_chroma_m(const std::vector<OctaveM>& octaves, const int64_t* classes, int64_t n_classes, int n_bins,
                    int n_chroma, const char* op = "chroma");

void chroma_resident(const pybind11::object& in_cap, const pybind11::object& out_cap, int n_levels,
                     const pybind11::list& octaves, const TapsArg& taps, const pybind11::object& classes,
                     const std::string& plan_key, int n_bins, int n_chroma, long long frames);
pybind11::array chroma_np(const pybind11::object& y, int n_levels, const pybind11::list& octaves,
                          const TapsArg& taps, const pybind11::object& classes, const std::string& plan_key,
                          int n_bins, int n_chroma, long long frames);
void chroma_adjoint_resident(const pybind11::object& g_cap, const pybind11::object& x_cap,
                             const pybind11::object& gx_cap, int n_levels, const pybind11::list& octaves,
                             const TapsArg& taps, const pybind11::object& classes, const std::string& plan_key,
                             int n_bins, int n_chroma, long long frames);

// A fixed n_iter conjugate-gradient steps on A^T A y = A^T C, A the complex
// CQT of the octaves: y (batch, samples floats at its view) holds the start
// on entry and the result on exit; C is (batch, n_bins, frames) complex64.
// Every row has its own step sizes, kept on the device: one submission per
// step (torch as given), no host read between them.
void icqt_cg_encode(BufView C, BufView y, long long batch, long long samples, int n_levels,
                    const std::vector<OctaveM>& octaves, const double* taps, size_t n_taps, int n_bins,
                    long long frames, int n_iter, bool torch, const std::string& plan_key);

// The inverse CQTs' rows of bind_cqt: icqt_cg_staged, icqt_cg_resident,
// icqt_direct_resident, icqt_direct_staged, in that order.
void bind_icqt(pybind11::module_& m);

}  // namespace tonvik::metal
