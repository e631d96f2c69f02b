#pragma once
// Per-thread work memory of the engine's jobs: after a thread's first job of
// a given size, jobs of that size or smaller allocate nothing and lock nothing.
#include <vector>

namespace tonvik::cpu_engine {

template <class T>
struct TileScratch {
    std::vector<T> planes;        // every job's working arrays; grows, never shrinks
    std::vector<T> pass_scratch;  // the tile passes' own scratch, sized by them
};

template <class T>
TileScratch<T>& tile_scratch() {
    thread_local TileScratch<T> scratch;
    return scratch;
}

// Grows `planes` to at least `size` values and returns its data. Old contents
// are not kept meaningful: every job writes what it reads.
template <class T>
T* scratch_planes(TileScratch<T>& s, size_t size) {
    if (s.planes.size() < size) s.planes.resize(size);
    return s.planes.data();
}

}  // namespace tonvik::cpu_engine
