#include "cpu_engine/config.h"

namespace tonvik::cpu_engine {
namespace {
std::atomic<double> g_bluestein_mult{6.0};  // constant-initialised: set before any code runs
}

std::atomic<double>& bluestein_mult() { return g_bluestein_mult; }

}  // namespace tonvik::cpu_engine
