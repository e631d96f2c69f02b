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
// samples long, that length an int.
struct IcqtDirectOctave {
    int level;
    int n_fft;
    int row_lo;
    int rows;
    const std::complex<float>* basis;
};

// Device scratch for a block of an octave's frame rows (their spectra, their
// samples and the inverse FFT's work): a long signal goes through in blocks
// of about this many bytes, never holding every frame at once.
constexpr uint64_t kIcqtBlockBytes = uint64_t{256} << 20;
// The block size in force, kIcqtBlockBytes unless a test set another (0
// restores it). The result does not depend on it.
void set_icqt_block_bytes(uint64_t bytes);

// invalid_argument naming the octave, its n_fft * 2^level and the longest
// lengths, for the first octave of rows whose frame length the GPU's inverse
// real FFT does not take. The entries call it before any output.
void check_icqt_direct_lengths(const std::vector<IcqtDirectOctave>& octaves);

// Zeros batch x length floats of y from y_off, then adds every octave in list
// order (torch as given); C (batch, n_bins, frames) complex64 at its view.
// An octave's frame rows that reach the output (frames starting at or past
// length add nothing) go through in blocks (whole batch items while they fit,
// else frames of one item; at least one row), each block's coefficients times
// the dual rows, inverse real FFT and overlap-add before the next's; a sample
// whose frames lie in two blocks keeps its running sum in a carry between
// them, so every sample adds its frames in order, as one block would. Each
// frame takes an inverse FFT of its own: every frame's samples are its own.
// Octaves of no rows, and all of them when frames or length is 0, add nothing. The dual tables are cached under plan_key + "_icd" + the octave's
// list position (by contents without a plan_key).
void icqt_direct_encode(BufView C, MTL::Buffer* y, unsigned long y_off, long long batch, int n_bins,
                        long long frames, int hop, long long length, const std::vector<IcqtDirectOctave>& octaves,
                        bool torch, const std::string& plan_key);

}  // namespace tonvik::metal

namespace tonvik::codegen {

// "tonvik_icqtdual": one half-spectrum bin of one frame of a block per thread,
// the coefficients of the octave's rows (frames cf apart in C) times their
// dual rows, zero above half_d; the imaginary parts of bin 0 and of bin nyq
// (-1 for an odd frame length: no Nyquist bin) dropped. Frame t's spectrum is
// row t.
std::string emit_icqt_dual(Dtype dt, const Backend& be);
// "tonvik_icqtola": one output sample per thread, from sample s0 on, the mean
// of the frames covering it (frame f of nf starts at f h - span/2; its samples
// span floats after frame f-1's) times scale, added to y. A block holds frames
// [f0, f0 + fb): a sample's sum carries over from carry_in[t % R] when an
// earlier block holds its first frame, and goes to carry_out[t % R] when a
// later block holds its last.
std::string emit_icqt_ola(Dtype dt, const Backend& be);

}  // namespace tonvik::codegen
