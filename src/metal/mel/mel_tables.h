#pragma once
// A mel filterbank (n_mels x n_bins, row-major float64) in the two sparse
// forms the GPU reads: per band one contiguous run of bin weights (forward),
// per bin the bands weighting it, any number (gradient).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/metal/metal.h"

namespace tonvik {

template <class T>
struct MelCsr {
    std::vector<int32_t> lo;   // first non-zero bin of each band, 0 for an empty band
    std::vector<int32_t> off;  // start of each band's run in w; n_mels + 1 entries
    std::vector<T> w;          // the runs, zeros inside a run kept
};

// The column form: bin k is weighted by bands band[off[k]] .. band[off[k+1] - 1],
// in band order, with the weights w of the same places. Only non-zero weights
// enter (NaN counts as non-zero).
template <class T>
struct MelColumns {
    std::vector<int32_t> off;   // n_bins + 1 entries
    std::vector<int32_t> band;
    std::vector<T> w;
};

// NaN counts as non-zero.
template <class T>
MelCsr<T> build_mel_csr(const double* fb, int n_mels, int n_bins);
template <class T>
MelColumns<T> build_mel_columns(const double* fb, int n_mels, int n_bins);
// The column form in two steps, for a caller that writes band and w straight
// into storage of its own: the offsets (MelColumns::off), then the bands and
// weights at them, off[n_bins] of each.
std::vector<int32_t> mel_column_offsets(const double* fb, int n_mels, int n_bins);
template <class T>
void fill_mel_columns(const double* fb, int n_mels, int n_bins, const std::vector<int32_t>& off, int32_t* band, T* w);

}  // namespace tonvik

namespace tonvik::metal {

// Shared buffers of the MelCsr vectors of the same names, and of the
// MelColumns vectors as col_off, col_band, col_w (null until a gradient asks
// for them); the weights in half or float, the indices int32. Owned by the
// module's cache.
struct MelTables {
    MTL::Buffer* lo = nullptr;
    MTL::Buffer* off = nullptr;
    MTL::Buffer* w = nullptr;
    MTL::Buffer* col_off = nullptr;
    MTL::Buffer* col_band = nullptr;
    MTL::Buffer* col_w = nullptr;
};

// The sampled content hash of the filterbank's bytes: its first 4096 bytes,
// about 512 words spread over the rest, and the byte count.
uint64_t mel_fb_hash(const double* fb, int n_mels, int n_bins);

// The cached tables of this filterbank. Entries are found by the sampled
// hash and confirmed against the whole filterbank they were built from, so
// two filterbanks that differ only where the hash does not look never share.
// The cache keeps at most kMelTableSets sets and kMelTableBytes bytes (a set
// counts its filterbank's copy), least recently used first out, and its four
// newest whatever their size, until clear_table_cache: the reference holds
// until four other sets have been asked for. columns: the column form too,
// built once, on the first call that asks for it.
const MelTables& mel_tables_for(const double* fb, int n_mels, int n_bins, bool half, bool columns = false);
inline constexpr size_t kMelTableSets = 32;
inline constexpr size_t kMelTableBytes = size_t(64) << 20;
// Cached table sets (for tests).
size_t mel_table_count();

}  // namespace tonvik::metal
