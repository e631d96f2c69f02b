#pragma once
// Emitters that carry a register-resident FFT from one radix stage to the
// next (stage twiddles, the next stage's index variables, the exchange of
// values through threadgroup memory one component plane at a time) and the
// statement that stores one spectrum bin in a requested output form.
//
// A lane ("tid", one of Q lanes of its slot) keeps its values in named cplx
// registers, grouped into butterflies. The exchange area is the kernel's
// threadgroup pointer v; lane l keeps its local value s at v[l * (P + 1) + s]
// and writes from its base wb = tid * (P + 1).
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/stft/plan.h"

namespace tonvik::codegen {

using Groups = std::vector<std::vector<std::string>>;

// Value y of group i times exp(-2*pi*i * idx[i] * y / N), y = 1 .. r-1.
// recurrence: one float sin/cos pair per group, powers by rotating it (for
// half arithmetic); otherwise the product form over Builder::twiddle.
void emit_stage_twiddles(Builder& b, Groups& groups, const std::vector<std::string>& idx, int N, int r, int count,
                         bool recurrence);

// Declares, for each of the G groups a lane holds next (butterfly tid + i*C),
// its label q and position j (twidx) and F value registers (groups). D is the
// next stage's stride. last: q is the butterfly's digit reversal over the
// first H - 1 prefixes and j the text "0". E is not read in plane form.
void emit_boundary_owners(Builder& b, bool plane, bool last, int C, int D, int E, int F, int G, int H,
                          const std::vector<int>& radices, const std::vector<int>& prefixes,
                          std::vector<std::string>& owners, std::vector<std::string>& twidx, Groups& groups);

// Moves the current groups (X per lane of r values, stride L) into the new
// groups (X2 per lane of Y values) through v: real parts, then imaginary
// parts, each written by every lane before any lane reads. The barrier after
// the last read is left out when last.
void emit_plane_exchange(Builder& b, const Groups& cur, const Groups& next, const std::vector<std::string>& owners,
                         const std::vector<std::string>& twidx, int r, int L, int X, int X2, int Y, int Z, int Q,
                         int P, bool last);

// Runs stages 0 .. k of a register FFT of n points whose first radix DFT
// has been emitted: twiddles, exchange and the next radix DFTs, stage by
// stage. groups are the lane's first-stage outputs and idx their twiddle
// indices; prefixes[s] is the product of the radices before stage s. Q lanes
// of P values. Returns the last stage's groups: value y of group i is bin
// tid + Q*i + prefixes[k]*y. recurrence as in emit_stage_twiddles.
Groups emit_reg_stages(Builder& b, Groups groups, std::vector<std::string> idx, int n, const std::vector<int>& radices,
                       const std::vector<int>& prefixes, int Q, int P, bool recurrence);

// One statement (no indent, no newline) storing the bin (re, im) into dst in
// the output form, through storage precision io and arithmetic type scalar
// ("float" or "double"). The dB form needs EPS defined in the kernel.
std::string store_stmt(const Backend& be, OutMode mode, Dtype io, const std::string& scalar, const std::string& dst,
                       const std::string& re, const std::string& im);

}  // namespace tonvik::codegen
