#pragma once
// Inverse constant-Q transforms: conjugate gradient on the CQT's normal
// equations, and the direct inverse, which synthesises every octave from its
// own complex synthesis basis in one pass. Coefficients are
// (batch, n_bins, frames), frame index fastest. Shared by _cpu and _graph_ffi;
// no Python here.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "core/plan_cache.h"
#include "cpu/cqt_plan.h"

namespace tonvik::cpu {

// Conjugate gradient on A^H A y = A^H C, A the complex CQT of the octaves and
// A^H its adjoint: y holds the start on entry and the result after exactly
// n_iter steps (none for n_iter <= 0). Every batch row is its own problem with
// its own step sizes. C is (batch, n_bins, frames); invalid_argument for
// n_levels < 1 and for octaves that do not fit the call.
template <class T>
void icqt_cg(const std::complex<T>* C, T* y, int64_t batch, int64_t samples, int n_levels,
             const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins, int64_t frames,
             int n_iter);

// One octave of the direct inverse: rows CQT bins from row_lo on, each a row
// of n_fft / 2 + 1 complex weights over the octave's own FFT bins, frames
// n_fft * 2^level samples long at the output rate. Owns nothing.
template <class T>
struct IcqtOctaveHost {
    int level;
    int n_fft;
    int row_lo;
    int rows;
    const std::complex<T>* basis;
};

// One entry of a caller's direct octave list, its basis borrowed in
// complex128, `count` values in C order.
struct IcqtOctaveSource {
    int level;
    int n_fft;
    int row_lo;
    int rows;
    const std::complex<double>* basis;
    long long count;
};

// Immutable once built; the views point into `bases`, so a plan moves but
// never copies.
template <class T>
struct IcqtPlan {
    std::vector<std::vector<std::complex<T>>> bases;
    std::vector<IcqtOctaveHost<T>> octaves;

    IcqtPlan() = default;
    IcqtPlan(IcqtPlan&&) = default;
    IcqtPlan& operator=(IcqtPlan&&) = default;
    IcqtPlan(const IcqtPlan&) = delete;
    IcqtPlan& operator=(const IcqtPlan&) = delete;
};

// Copies the first rows x (n_fft/2 + 1) values of every basis, converted to
// T; the float plan flushes parts below the smallest normal float to zero.
// invalid_argument for n_fft < 1, rows < 0 or a basis with fewer values.
template <class T>
IcqtPlan<T> build_icqt_plan(const std::vector<IcqtOctaveSource>& octaves);

// Process-wide cache of 16 plans per precision keyed by the caller's
// plan_key, apart from the CQT plans; contents are never compared with the
// key, so every call checks the plan it gets with check_icqt_direct.
template <class T>
PlanCache<std::string, IcqtPlan<T>>& icqt_plan_cache();

// The build's checks of list entry index: n_fft >= 1, rows >= 0 and a basis
// of at least rows x (n_fft/2 + 1) values (its pointer is not read).
void check_icqt_source(size_t index, const IcqtOctaveSource& src);

// A plan found under plan_key against the shapes of the call's list:
// ValueError ("icqt_direct: plan_key 'k' holds ...") unless every octave's
// level, n_fft, row_lo and rows are the plan's.
template <class T>
void check_icqt_hit(const IcqtPlan<T>& plan, const std::vector<IcqtOctaveSource>& call, const std::string& plan_key);

// Refuses (invalid_argument) what icqt_direct could not run without reading or
// writing outside its arrays or dividing by zero: negative sizes, hop < 1,
// n_fft < 1, negative rows or levels, frames longer than an int, rows outside
// [0, n_bins), a null basis with rows. The basis length is the plan's part.
template <class T>
void check_icqt_direct(int64_t batch, int n_bins, int64_t frames, int hop, int64_t length,
                       const std::vector<IcqtOctaveHost<T>>& octaves);

// What check_icqt_direct refuses of the octaves whatever the call's sizes, in
// the same texts, for a list registered before any call: rows are refused
// only where they start below 0 or end past the int range (kNoBins).
template <class T>
void check_icqt_plan(const std::vector<IcqtOctaveHost<T>>& octaves);

// Refuses a y0 whose batch is not C's: y0 sets the result, so it is the one at fault.
void check_icqt_cg_batch(int64_t c_batch, int64_t y_batch);

// Refuses a C whose dims 1 and 2 are not (n_bins, frames): one with bins and
// frames swapped holds as many values but would be read at the wrong stride.
void check_icqt_direct_shape(int64_t batch, int64_t bins, int64_t cols, int n_bins, int64_t frames);

// Working memory of the direct inverse per block of frames (their spectra and
// inverse transforms): an octave is synthesised block after block, so a long
// signal never holds all its frames at once.
constexpr int64_t kIcqtBlockBytes = int64_t{32} << 20;

// Writes all of out (batch, length): per octave, each frame's coefficients
// times the basis fill the lowest bins of an nf-point spectrum, whose inverse
// real FFT, times 2^level, is overlap-added centred on t * hop (it starts at
// t hop - nf/2, samples outside [0, length) dropped) and divided by the number
// of the octave's frames covering each sample. Frames go through in blocks of
// about block_bytes; the result does not depend on it, nor on the threads.
template <class T>
void icqt_direct(const std::complex<T>* C, T* out, int64_t batch, int n_bins, int64_t frames, int hop,
                 int64_t length, const std::vector<IcqtOctaveHost<T>>& octaves,
                 int64_t block_bytes = kIcqtBlockBytes);

extern template void icqt_cg<float>(const std::complex<float>*, float*, int64_t, int64_t, int,
                                    const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int, int64_t,
                                    int);
extern template void icqt_cg<double>(const std::complex<double>*, double*, int64_t, int64_t, int,
                                     const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                     int64_t, int);
extern template void check_icqt_hit<float>(const IcqtPlan<float>&, const std::vector<IcqtOctaveSource>&,
                                          const std::string&);
extern template void check_icqt_hit<double>(const IcqtPlan<double>&, const std::vector<IcqtOctaveSource>&,
                                           const std::string&);
extern template IcqtPlan<float> build_icqt_plan<float>(const std::vector<IcqtOctaveSource>&);
extern template IcqtPlan<double> build_icqt_plan<double>(const std::vector<IcqtOctaveSource>&);
extern template PlanCache<std::string, IcqtPlan<float>>& icqt_plan_cache<float>();
extern template PlanCache<std::string, IcqtPlan<double>>& icqt_plan_cache<double>();
extern template void check_icqt_direct<float>(int64_t, int, int64_t, int, int64_t,
                                              const std::vector<IcqtOctaveHost<float>>&);
extern template void check_icqt_direct<double>(int64_t, int, int64_t, int, int64_t,
                                               const std::vector<IcqtOctaveHost<double>>&);
extern template void check_icqt_plan<float>(const std::vector<IcqtOctaveHost<float>>&);
extern template void check_icqt_plan<double>(const std::vector<IcqtOctaveHost<double>>&);
extern template void icqt_direct<float>(const std::complex<float>*, float*, int64_t, int, int64_t, int, int64_t,
                                        const std::vector<IcqtOctaveHost<float>>&, int64_t);
extern template void icqt_direct<double>(const std::complex<double>*, double*, int64_t, int, int64_t, int, int64_t,
                                         const std::vector<IcqtOctaveHost<double>>&, int64_t);

}  // namespace tonvik::cpu
