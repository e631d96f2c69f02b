#pragma once
// The half-band decimator between two levels of the CQT pyramid and its
// transpose. Entry 32 of the taps is the centre tap; the odd entries
// 1, 3, ..., 63 act at offsets -31 .. 31; no other entry is read and no
// symmetry is assumed. The signal counts as zero outside each row.
#include <vector>

namespace tonvik::cpu {

// y[b][i] = taps[32] x[b][2i] + sum over odd k of taps[k] x[b][2i + k - 32],
// for batch rows of len samples into rows of (len + 1) / 2. Needs at least 64
// taps; x and y must not overlap.
template <class T>
void hb_decimate(const T* x, long long batch, long long len, const std::vector<T>& taps, T* y);

// The exact transpose: out (batch x len, overwritten) from a coarse gradient g
// (batch x (len + 1) / 2).
template <class T>
void hb_decimate_adj(const T* g, long long batch, long long len, const std::vector<T>& taps, T* out);

extern template void hb_decimate<float>(const float*, long long, long long, const std::vector<float>&, float*);
extern template void hb_decimate<double>(const double*, long long, long long, const std::vector<double>&, double*);
extern template void hb_decimate_adj<float>(const float*, long long, long long, const std::vector<float>&, float*);
extern template void hb_decimate_adj<double>(const double*, long long, long long, const std::vector<double>&,
                                             double*);

}  // namespace tonvik::cpu
