#pragma once
// Cepstra: mel band powers in dB (10 log10(E + eps)), optionally floored at
// each item's maximum minus top_db, through an orthonormal DCT-II with an
// optional sinusoidal lifter; and the adjoint with respect to the band dB
// values. Outputs are frame-major: element (b, k, t) at (b frames + t) n_out + k.
// No Python here: _graph_ffi shares it.
#include <memory>
#include <string>
#include <vector>

#include "cpu/args.h"
#include "cpu/mel_plan.h"
#include "cpu/window.h"

namespace tonvik::cpu {

template <class T>
struct CepstraPlan {
    std::shared_ptr<const std::vector<T>> window;  // n_fft samples
    std::vector<Band<T>> bands;                    // one per filterbank row, empty rows included
    std::vector<T> dct;                            // n_out x n_bands, row-major, liftered
};

// The plan's DCT split by band occupancy: an empty band's dB value is the same
// in every frame, so its columns fold into one sum per coefficient.
template <class T>
struct CepstraProjection {
    std::vector<int> active;    // bands with weights, ascending
    std::vector<T> dct_active;  // n_out x active.size(), row-major
    std::vector<T> empty_sum;   // n_out: sum of the empty bands' DCT entries
};

// The plan of (window, fb, n_fft, n_out, lifter); fb holds n_bands rows of
// n_fft / 2 + 1 float64 weights. A non-empty plan_key caches it under the key
// alone; a cached plan whose band count, window length or DCT size differs
// from the call's is refused with invalid_argument ("<op>: plan_key 'k' holds a
// plan of ...").
template <class T>
std::shared_ptr<const CepstraPlan<T>> cepstra_plan(const WindowSpec& spec, const double* fb, long long n_bands,
                                                   int n_fft, int n_out, double lifter, const std::string& plan_key,
                                                   const char* op = "cepstra");

template <class T>
CepstraProjection<T> make_cepstra_projection(const std::vector<Band<T>>& bands, const std::vector<T>& dct, int n_out);

// out[k] = sum_i dct_active[k n_active + i] v[i] for k < n_out.
template <class T>
void cepstra_dct_row(const T* dct_active, const T* v, int n_active, int n_out, T* out);

// The hop and padding checks shared by the forward and the adjoint, named for
// op ("cepstra" or "cepstra_adjoint").
void check_cepstra_framing(int hop, long long samples, long long pad, PadMode pad_mode, const char* op = "cepstra");

// Refuses more coefficients than bands: DCT-II rows past the band count alias
// earlier ones (row n_bands is zero, the next the negation of row n_bands - 1).
void check_cepstra_n_out(long long n_out, long long n_bands, const char* op = "cepstra");

// batch x frames x n_out coefficients into out (frame-major). top_db >= 0
// floors each item's band dB values at its maximum minus top_db; a negative or
// NaN top_db asks for no floor.
template <class T>
void cepstra_forward(const T* x, long long batch, long long samples, const std::vector<T>& window,
                     const std::vector<Band<T>>& bands, int n_fft, int hop, bool center, PadMode pad_mode,
                     const std::vector<T>& dct, int n_out, double top_db, double eps, T* out);

// The gradient of sum gC C with respect to the unfloored band dB values
// L(b, t, j): gC (batch, n_out, frames), out (batch, frames, n_bands). With a
// floor, floored entries pass their gradient to the item's first maximum.
template <class T>
void cepstra_adjoint_gm(const T* gC, const T* y, long long batch, long long samples, const std::vector<T>& window,
                        const std::vector<Band<T>>& bands, int n_fft, int hop, bool center, PadMode pad_mode,
                        const std::vector<T>& dct, int n_out, double top_db, double eps, T* out);

}  // namespace tonvik::cpu
