#pragma once
#include <atomic>

namespace tonvik::cpu_engine {

// A length goes to Bluestein when its largest prime factor exceeds this
// multiplier times log2(2n). Read at every path choice; cached plans keep theirs.
std::atomic<double>& bluestein_mult();

}  // namespace tonvik::cpu_engine
