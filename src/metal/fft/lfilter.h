#pragma once
// IIR filtering of many rows at once: y[n] = sum_m b[m] x[n-m] - sum_j a[j]
// y[n-1-j]. One threadgroup per row; each of its 256 threads filters 16
// samples from a zero state, a Hillis-Steele scan joins the 256 partial
// states with powers of the companion matrix, and every thread replays its
// samples from its true incoming state. Rows longer than 4096 samples go
// through tiles handing their final state on. Where the powers grow (high
// orders, slow or crowded poles) the scan's float32 error is worked off by
// correction rounds, past a row sum of lfilter_float_scan_max by a two-float
// scan, and nearly cancelling feedback sums are summed compensated. Filters
// the scan cannot keep accurate ("tonvik_lfilter_route" reads the block
// first) run serially instead, one thread per row in two-float sums.
//
// The coefficient block (float32, m1 + p + 8 p^2 values): b, a, then
// A^16, A^32, ..., A^2048 row-major, A the companion matrix (first row -a,
// ones below the diagonal), the state being the p newest outputs.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/runtime/device.h"

namespace tonvik::codegen {

// "tonvik_lfilter_pack": the block from b and a, one thread per column of
// the powers, stepped in two-float sums and rounded once.
std::string emit_lfilter_pack(int p, int m1, Dtype dt, const Backend& be);
// "tonvik_lfilter_repack": the pack with the order and the taps as
// arguments (np <= 32, nm), one kernel for them all: b and a into cf and the
// powers stepped from a.
std::string emit_lfilter_repack(Dtype dt, const Backend& be);
// "tonvik_lfilter_route": one thread reads the block (float32 values at cf,
// p and m1 as arguments) and writes 1 to rt[0] where the block scan cannot
// keep the serial filter's accuracy, else 0.
std::string emit_lfilter_route(Dtype dt, const Backend& be);
// "tonvik_lfilter": threads per group and samples per thread as given (the
// encoder runs 256 and 16: the block's powers join chunks of 16 samples
// over 8 scan levels).
std::string emit_lfilter(int p, int m1, Dtype dt, const Backend& be, int threads, int per_thread);

}  // namespace tonvik::codegen

namespace tonvik::metal {

// Row sums of the block's powers up to which the float32 scan (corrected in
// rounds) keeps the serial filter's accuracy: above the first the orders with
// a two-float scan use it; above the second the others take the serial
// route. The two-float scan in turn stays within a few times the serial
// filter's error up to the third and falls far short from 3e5 on (its
// stepped powers' own error then grows with them): past it the serial route
// again. All measured on crowded and well-separated poles and on narrow
// resonators near z = +-1.
constexpr int lfilter_float_scan_max = 1024;
constexpr int lfilter_float_scan_limit = 2048;
constexpr int lfilter_two_float_limit = 131072;
// How many times the rows' rms the states of a chunk's pass from rest may
// grow (for white input) before the scan's rounding, which nothing cancels
// after the numerator, outgrows the serial filter's: high-pass and
// band-stop designs with low cutoffs reach hundreds; where the scan was off
// it was 8.6 and more, and usual low-pass and band-pass designs stay under 4.
constexpr double lfilter_chunk_growth_max = 4;

// The longest time constant (samples to decay by e) a filter may have to
// take the block scan: past it the scan's rounding, joined tile to tile,
// lives as long as the poles remember it. Slow poles came out 5 to 200 times
// further from the float64 filter than the serial filter from G of 500 on
// (cheby2(2, 50, 0.00478), tau 1190: 50x), where designs with cutoffs of 0.015
// and more stay under 300.
constexpr double lfilter_scan_time_constant = 256;

// Rows up to this many samples take the serial route whatever the block:
// the scan's fixed cost per tile (its 256 threads' local passes, 8 levels
// and their barriers) then passes a row's serial recursion, most of its
// threads filtering zeros past the row's end (one 512-sample row: 0.25 ms
// against 0.03 ms on the stand-in), and the serial route is the more
// accurate one.
constexpr int64_t lfilter_serial_row_max = 1024;

// Orders whose two-float scan fits Metal's 32 KB of threadgroup memory: the
// p columns of 256 floats twice (high and low parts) and the low parts of the
// 8 powers.
inline bool lfilter_two_float(int p) { return 2048 * int64_t(p) + 32 * int64_t(p) * p <= 32768; }

// Threadgroup memory of the filter kernel: p columns of 256 floats, with the
// two-float scan's parts where it fits.
inline uint64_t lfilter_tg_bytes(int p) {
    return lfilter_two_float(p) ? 2048 * uint64_t(p) + 32 * uint64_t(p) * p : uint64_t(p) * 1024;
}

// b (m1 values), a (p values) to the coefficient block cf.
void lfilter_pack_encode(BufView b, BufView a, BufView cf, int p, int m1, bool torch);

// The block the filter kernel reads: b, a and the powers stepped again from
// a on the GPU, and beside it the route "tonvik_lfilter_route" chose for it
// (1: the serial route, one thread per row).
struct LfilterBlock {
    MTL::Buffer* block;
    MTL::Buffer* route;
};

// The block of the host values taps (b then a, m1 + p of them), kept by
// those values (compared on a hit, until clear_table_cache), so that a block
// that comes again pays neither the pack nor the route kernel nor check.
// On a miss check runs first (it may throw), then both kernels run and are
// waited for. Inside an open batch the block is built in scratch buffers for
// the caller's call alone.
LfilterBlock lfilter_block(PoolBuffers& scratch, const std::vector<float>& taps, int p, int m1,
                           const std::function<void()>& check);

// rows x T samples of x filtered into y. xh (rows x (m1 - 1) inputs before
// sample 0, oldest first) and zy (rows x p outputs before it, newest first)
// are read from offset 0 when xh is given; without xh every row starts at
// rest. With cf (b and a at its offset, a block on the GPU that the host
// does not read) the block and its route are built first in the same
// submission; with blk (lfilter_block) only the filter runs. Arguments are
// the caller's to check.
void lfilter_encode(BufView x, BufView y, BufView cf, int64_t rows, int64_t T, int p, int m1, bool torch,
                    MTL::Buffer* xh, MTL::Buffer* zy);
void lfilter_encode(BufView x, BufView y, LfilterBlock blk, int64_t rows, int64_t T, int p, int m1, bool torch,
                    MTL::Buffer* xh, MTL::Buffer* zy);

}  // namespace tonvik::metal
