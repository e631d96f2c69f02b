#pragma once
// Batched complex FFT of any length: the two-pass factored FFT when the
// length splits, else Bluestein's chirp method over a padded length that does.
#include <cstddef>
#include <cstdint>

#include "metal/runtime/device.h"

namespace tonvik::metal {

// The Bluestein tables of one (n, direction), released with the record.
struct ChirpTables {
    MTL::Buffer* chirp = nullptr;   // M float2: exp(-+i*pi*j^2/n) for j < n, zero above
    MTL::Buffer* filter = nullptr;  // M float2: FFT_M of the wrapped conjugate chirp
    MTL::Buffer* post = nullptr;    // n float2: the chirp, times 1/n for the inverse
    int M = 0;

    ChirpTables() = default;
    ChirpTables(MTL::Buffer* chirp, MTL::Buffer* filter, MTL::Buffer* post, int M)
        : chirp(chirp), filter(filter), post(post), M(M) {}
    ChirpTables(const ChirpTables&) = delete;
    ChirpTables& operator=(const ChirpTables&) = delete;
    ~ChirpTables();
};

// What fft_encode raises for a length it cannot transform.
inline constexpr const char* kFftTooLong = "metal fft: n too large for the device's threadgroup memory";

// Whether fft_encode refuses n points under tg_bytes: n neither splits into
// two factors that fit a threadgroup nor has a padded Bluestein length that
// does.
bool fft_refuses(int n, int tg_bytes);

// The smallest even 5-smooth length, at least 8 for n < 5 and 2n - 1 above,
// that factor_split accepts under tg_bytes. runtime_error "metal fft: n too
// large for the device's threadgroup memory" when every such length is past
// the largest that splits.
int bluestein_length(int n, int tg_bytes);

// The record of (n, inverse) at the padded length of tg_bytes, built on first
// use: one M-point GPU transform on the module's queue (or the open batch).
// At most kChirpRecords records and kChirpBytes bytes of tables stay (the two
// newest whatever their size), least recently used first out, until
// clear_table_cache: the reference holds until another record is asked for.
const ChirpTables& chirp_tables(int n, bool inverse, int tg_bytes);
inline constexpr size_t kChirpRecords = 64;
inline constexpr size_t kChirpBytes = size_t(256) << 20;

// rows complex FFTs of length n from in to out, unscaled forward, 1/n
// inverse; submitted with the torch flag. Bluestein lengths need both views
// at offset 0 (runtime_error "metal fft: expected base-offset tensors").
// n = 0 or rows = 0 submits nothing.
void fft_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch);

}  // namespace tonvik::metal
