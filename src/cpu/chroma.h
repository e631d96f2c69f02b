#pragma once
// Chroma: the CQT magnitudes of every frame summed into pitch classes, each
// frame divided by its largest class sum; and the signal gradient of a loss on
// it, the maxima held constant. Chroma and its gradient are
// (batch, n_chroma, frames), frame index fastest; classes[bin] is the class of
// CQT bin `bin`. Shared by _cpu and _graph_ffi; no Python here.
#include <cstdint>
#include <vector>

#include "cpu/cqt_plan.h"

namespace tonvik::cpu {

// Refuses (invalid_argument) a negative n_chroma, a class map shorter than
// the bins the octaves cover, and a class outside [0, n_chroma) for any of
// those bins: the kernels index the chroma by class unchecked.
template <class T>
void check_chroma_classes(const std::vector<CqtOctaveHost<T>>& octaves, const int64_t* classes, int64_t n_classes,
                          int n_chroma, const char* op = "chroma");

// The class map read for the first n_bins bins, as every module checks it:
// n_bins non-negative, classes holding a class in [0, n_chroma) for each. Both
// checks refuse in the name of op, the forward or its adjoint.
void check_chroma_bins(const int64_t* classes, int64_t n_classes, int n_bins, int n_chroma, const char* op = "chroma");

// Adds |c| of every CQT bin into out(b, classes[bin], t), without clearing; a
// bin that octaves share counts once, with the value the CQT keeps.
template <class T>
void chroma_accumulate(const T* y, int64_t batch, int64_t samples, int n_levels,
                       const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int64_t frames,
                       const int64_t* classes, int n_chroma, T* out);

// Writes the normalised chroma into out. n_bins only caps the grain of the
// per-frame pass.
template <class T>
void chroma_forward(const T* y, int64_t batch, int64_t samples, int n_levels,
                    const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                    int64_t frames, const int64_t* classes, int n_chroma, T* out);

// Writes the signal gradient (batch, samples) of the chroma gradient g.
template <class T>
void chroma_adjoint(const T* g, const T* y, int64_t batch, int64_t samples, int n_levels,
                    const std::vector<CqtOctaveHost<T>>& octaves, const std::vector<T>& taps, int n_bins,
                    int64_t frames, const int64_t* classes, int n_chroma, T* out);

extern template void check_chroma_classes<float>(const std::vector<CqtOctaveHost<float>>&, const int64_t*, int64_t,
                                                 int, const char*);
extern template void chroma_accumulate<float>(const float*, int64_t, int64_t, int,
                                              const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&,
                                              int64_t, const int64_t*, int, float*);
extern template void chroma_forward<float>(const float*, int64_t, int64_t, int,
                                           const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int,
                                           int64_t, const int64_t*, int, float*);
extern template void chroma_adjoint<float>(const float*, const float*, int64_t, int64_t, int,
                                           const std::vector<CqtOctaveHost<float>>&, const std::vector<float>&, int,
                                           int64_t, const int64_t*, int, float*);
extern template void check_chroma_classes<double>(const std::vector<CqtOctaveHost<double>>&, const int64_t*, int64_t,
                                                  int, const char*);
extern template void chroma_accumulate<double>(const double*, int64_t, int64_t, int,
                                               const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&,
                                               int64_t, const int64_t*, int, double*);
extern template void chroma_forward<double>(const double*, int64_t, int64_t, int,
                                            const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                            int64_t, const int64_t*, int, double*);
extern template void chroma_adjoint<double>(const double*, const double*, int64_t, int64_t, int,
                                            const std::vector<CqtOctaveHost<double>>&, const std::vector<double>&, int,
                                            int64_t, const int64_t*, int, double*);

}  // namespace tonvik::cpu
