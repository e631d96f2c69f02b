#pragma once
// Linux stand-in for the few sysctl keys the runtime reads.

namespace tonvik::platform {

// "hw.physicalcpu": number of physical cores this process may run on.
// Returns false when the value cannot be read.
bool sysctl_int(const char* name, int& value);

}  // namespace tonvik::platform
