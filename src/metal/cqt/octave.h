#pragma once
// The pieces every GPU constant-Q operation shares: the octave record read
// from a caller's list, its device tables, the level lengths of the
// half-band pyramid, and the two level kernels (decimate one level by two,
// zero-pad one level for framing). No Python here: the entries parse the
// list (tonvik_metal/cqt.h).
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "platform/metal/metal.h"

namespace tonvik::metal {

// One octave of a plan. Basis row k (bin row_lo + k) is br/bi[k][0 .. nb),
// nb = n_fft/2 + 1 once checked; its nonzero columns lie in [blo[k], bhi[k]]
// (nb, -1 for an all-zero row) and the nonzero rows of column j in
// [klo[j], khi[j]] (n_rows, -1 for an all-zero column), both taken from the
// float64 values so that a value lost to float32 still counts.
struct OctaveM {
    int index = 0;  // position in the list: names the octave's tables
    int level = 0;
    int hop = 0;
    int n_fft = 0;
    int row_lo = 0;
    int n_rows = 0;
    std::vector<float> br, bi;
    std::vector<int> blo, bhi, klo, khi;

    OctaveM() = default;
    OctaveM(OctaveM&&) = default;
    OctaveM& operator=(OctaveM&&) = default;
    OctaveM(const OctaveM&) = delete;
    OctaveM& operator=(const OctaveM&) = delete;
};

// The record of basis row-major float64 arrays of n_rows x nb values.
OctaveM make_octave(int index, int level, int hop, int n_fft, int row_lo, const double* re, const double* im,
                    int n_rows, int nb);

// The table tag of an octave: "" without a plan key (tables keyed by their
// contents), else plan_key + "_o" + index.
std::string octave_key(const std::string& plan_key, int index);

// len[0] = samples, len[i] = (len[i-1] + 1) / 2, n_levels entries.
std::vector<long long> level_lengths(long long samples, int n_levels);

// Device tables of an octave, cached under okey.
struct OctaveTables {
    MTL::Buffer* br = nullptr;
    MTL::Buffer* bi = nullptr;
    MTL::Buffer* blo = nullptr;
    MTL::Buffer* bhi = nullptr;
};
OctaveTables octave_tables(const OctaveM& oct, const std::string& okey);
// The column supports (klo, khi) that the transposed product walks.
OctaveTables octave_column_tables(const OctaveM& oct, const std::string& okey);

// The half-band taps as float32 ("cqttaps" under plan_key).
MTL::Buffer* cqt_taps_buffer(const double* taps, size_t n_taps, const std::string& plan_key);

// An owned pool buffer, handed back when it dies, so that a loop gathered
// into one command buffer (the inverse CQT's steps) reuses it where a new
// buffer per step stays held until that command buffer completes. Its
// contents are a previous user's: every user writes or fills it first.
class MtlBuf {
public:
    explicit MtlBuf(uint64_t bytes);
    ~MtlBuf();
    MtlBuf(MtlBuf&& o) noexcept : buf_(o.buf_) { o.buf_ = nullptr; }
    MtlBuf& operator=(MtlBuf&& o) noexcept;
    MtlBuf(const MtlBuf&) = delete;
    MtlBuf& operator=(const MtlBuf&) = delete;
    MTL::Buffer* get() const { return buf_; }

private:
    MTL::Buffer* buf_;
};

// batch rows of n samples (src at src_off) decimated into batch rows of on
// = (n + 1) / 2 samples at the start of dst; one submission.
void hb_decimate_level(MTL::Buffer* src, unsigned long src_off, MTL::Buffer* dst, long long batch, long long n,
                       long long on, MTL::Buffer* taps, bool torch);

// batch rows of plen samples into dst: zeros, with row r's n samples copied
// to columns pad .. pad + n - 1; one submission (fill, then copy).
void pad_level(MTL::Buffer* src, unsigned long src_off, MTL::Buffer* dst, long long batch, long long n,
               long long plen, int pad, bool torch);

// Appends one entry per level: a 16-byte placeholder for level 0 (x itself,
// read at x_off), then a fresh buffer per coarser level, decimated in order.
void hb_pyramid(MTL::Buffer* x, unsigned long x_off, long long batch, const std::vector<long long>& lens,
                std::vector<MtlBuf>& levels, MTL::Buffer* taps, bool torch);

}  // namespace tonvik::metal

namespace tonvik::codegen {

struct Kernel;

// A float32 kernel without complex helpers: headers, dialect words, the
// generator's own definitions, the signature, the body.
std::string level_source(const Kernel& k, const Builder& b, const Backend& be, const std::string& defs = "");

// "tonvik_hbdec": one output sample per thread, centre tap then the odd taps.
std::string emit_hb_decimate(const Backend& be);
// "tonvik_cqtpad": one copied sample per thread into its padded row.
std::string emit_cqt_pad(const Backend& be);

}  // namespace tonvik::codegen
