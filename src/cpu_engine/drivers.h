#pragma once
// The engine's batch entry points. Each call picks one of four paths from the
// length, the row count and the element type, fetches that path's plans on
// the calling thread and runs the batch as jobs on the worker pool; a few
// long rows of the row or even path run one at a time in four steps over the
// whole pool (long_row.h). Rows are stored back to back; a half spectrum has
// n/2 + 1 bins. Nothing is checked: n >= 1, rows >= 0 and buffers of the
// stated sizes are the caller's part.
#include <complex>

namespace tonvik::cpu_engine {

enum class FftDriver { rfft, irfft, fft };
enum class FftPath { even, bluestein, row, tile };

// Largest prime factor (x itself below 4), and whether no prime above 13 divides x.
long long largest_prime(long long x);
bool smooth13(long long x);

// The path a call of `driver` takes for rows rows of length n, with mult the
// Bluestein multiplier (the drivers pass bluestein_mult(), read once).
FftPath choose_path(FftDriver driver, int n, long long rows, bool is_double, double mult);

// Forward real FFT: rows x n values in, rows x (n/2 + 1) bins out. Unscaled.
template <class T>
void rfft(const T* x, std::complex<T>* out, long long rows, int n);

// Inverse real FFT of half spectra, scaled by 1/n. Im X[0] and, for even n,
// Im X[n/2] are not read.
template <class T>
void irfft(const std::complex<T>* X, T* out, long long rows, int n);

// Complex FFT of rows x n values; the inverse carries 1/n. out may equal x.
template <class T>
void fft(const std::complex<T>* x, std::complex<T>* out, long long rows, int n, bool inverse);

}  // namespace tonvik::cpu_engine
