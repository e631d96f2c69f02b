#pragma once
// Window arguments of the GPU operations: a name or a 1-D array, its 64-bit
// identity (part of dispatch and pipeline keys), its samples at a length and
// their device buffer, both in caches bounded least recently used first out.
// Call with the GIL held.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/pyutil.h"
#include "cpu/window.h"
#include "platform/metal/metal.h"

namespace tonvik {

// 1000 + the parsed kind for a name ("rect" and "boxcar" alike); for an
// array, the FNV-1a hash of its float64 bytes. A hash only: the caches keep
// the kind and the samples beside it and compare them.
uint64_t window_id(const pybind11::object& window);

}  // namespace tonvik

namespace tonvik::metal {

// One call's window argument; obj is borrowed for the call.
struct WinArg {
    uint64_t id = 0;
    int kind = -1;               // the parsed kind of a name, -1 for an array
    std::vector<double> values;  // an array's samples; empty for a name
    pybind11::handle obj;

    explicit WinArg(const pybind11::object& window);
};

using cpu::window_arg;

// Each cache keeps at most kWindowEntries entries and kWindowBytes bytes, and
// its four newest whatever their size, until clear_table_cache: a window that
// comes back is found again, one a caller varies at every call costs a
// bounded amount.
inline constexpr size_t kWindowEntries = 256;
inline constexpr size_t kWindowBytes = size_t(32) << 20;

// The window of w at length n: periodic for a name, the array's samples
// (which must number n) otherwise; one entry per kind and length or per
// array content. The reference holds until the cache has taken four other
// windows.
const std::vector<float>& cached_window_samples(const WinArg& w, int n);
// What a dispatch key and the NOLA memo fold for the window at length n: the
// kind of a name (1000 + kind); for an array, the serial of its cached
// samples (which sizes it by n first and may refuse it), a number no other
// entry ever gets, so that a key of a dropped window never names another.
uint64_t window_identity(const WinArg& w, int n);
// The samples as float32 or IEEE half in a shared buffer, found by content
// and confirmed against the samples it was made from. Callers bind it before
// they ask for four other window buffers, and never release it.
MTL::Buffer* cached_window_buffer(const std::vector<float>& samples, bool half);

// How many entries each cache holds (samples, buffers).
std::pair<size_t, size_t> window_cache_sizes();

}  // namespace tonvik::metal
