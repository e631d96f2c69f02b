#pragma once
#include <cstring>

namespace tonvik {

// An extension built for Python X.Y loads only into an interpreter whose
// version string starts with "X.Y" followed by a non-digit ("3.12.4" is 3.12,
// "3.120" is not).
inline bool python_version_matches(const char* runtime, const char* compiled) {
    const size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0) return false;
    return !(runtime[len] >= '0' && runtime[len] <= '9');
}

}  // namespace tonvik
