#pragma once
// The direct inverse CQT on the GPU: every octave's coefficients times its
// synthesis rows fill the low bins of full-rate frame spectra, an inverse
// real FFT turns them into frames, and the frames are overlap-added centred
// on t * hop, averaged over the frames that cover each sample. No Python
// here: the entries read and check the octave list (tonvik_metal/icqt.cpp).
#include <complex>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::metal {

// One octave of a checked list: rows CQT bins from row_lo, each a row of
// n_fft/2 + 1 complex weights (basis, borrowed); frames n_fft << level
// samples long, that length even and an int.
struct IcqtDirectOctave {
    int level;
    int n_fft;
    int row_lo;
    int rows;
    const std::complex<float>* basis;
};

// Zeros batch x length floats of y from y_off, then adds every octave in list
// order (one submission each, torch as given); C (batch, n_bins, frames)
// complex64 at its view. Octaves of no rows, and all of them when frames or
// length is 0, add nothing. The dual tables are cached under plan_key +
// "_icd" + the octave's list position (by contents without a plan_key).
void icqt_direct_encode(BufView C, MTL::Buffer* y, unsigned long y_off, long long batch, int n_bins,
                        long long frames, int hop, long long length, const std::vector<IcqtDirectOctave>& octaves,
                        bool torch, const std::string& plan_key);

}  // namespace tonvik::metal

namespace tonvik::codegen {

// "tonvik_icqtdual": one half-spectrum bin of one frame per thread, the
// coefficients of the octave's rows times their dual rows, zero above half_d.
std::string emit_icqt_dual(Dtype dt, const Backend& be);
// "tonvik_icqtola": one output sample per thread, the mean of the frames
// covering it (frame f starts at f h - span/2) times scale, added to y.
std::string emit_icqt_ola(Dtype dt, const Backend& be);

}  // namespace tonvik::codegen
