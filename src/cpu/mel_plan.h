#pragma once
// Mel filterbanks as sparse bands, and the mel plan (window + bands) cached
// under the caller's plan_key. No Python here: _graph_ffi shares it.
#include <memory>
#include <string>
#include <vector>

#include "cpu/window.h"

namespace tonvik::cpu {

// One filterbank row: the weights from its first through its last non-zero
// bin, inner zeros kept. An all-zero row is {0, empty}.
template <class T>
struct Band {
    int start = 0;
    std::vector<T> weights;
};

// n_mels rows of n_bins float64 weights (row m at fb + m n_bins) to one band
// per row, in row order. A weight is non-zero when it compares unequal to 0.0
// (NaN included); float keeps the float64 span and stores weights that round
// below the smallest normal float as +0.0.
template <class T>
std::vector<Band<T>> compress_bands(const double* fb, long long n_mels, long long n_bins);

template <class T>
struct MelPlan {
    std::shared_ptr<const std::vector<T>> window;  // n_fft samples
    std::vector<Band<T>> bands;                    // one per mel, over n_fft / 2 + 1 bins
};

// The plan of (window, fb, n_fft): cached under plan_key when it is not empty
// (the key alone identifies the plan; a hit reads neither window nor fb),
// built for this call otherwise. fb holds n_mels rows of n_fft / 2 + 1 values.
// A cached plan whose band count or window length differs from the call's is
// refused with invalid_argument rather than read out of shape ("<op>:
// plan_key 'k' holds a plan of ...").
template <class T>
std::shared_ptr<const MelPlan<T>> mel_plan(const WindowSpec& spec, const double* fb, long long n_mels, int n_fft,
                                           const std::string& plan_key, const char* op = "mel");

extern template std::vector<Band<float>> compress_bands<float>(const double*, long long, long long);
extern template std::vector<Band<double>> compress_bands<double>(const double*, long long, long long);
extern template std::shared_ptr<const MelPlan<float>> mel_plan<float>(const WindowSpec&, const double*, long long,
                                                                      int, const std::string&, const char*);
extern template std::shared_ptr<const MelPlan<double>> mel_plan<double>(const WindowSpec&, const double*, long long,
                                                                        int, const std::string&, const char*);

}  // namespace tonvik::cpu
