#pragma once
// Per-thread work memory of the engine's jobs: after a thread's first job of
// a given size, jobs of that size or smaller allocate nothing and lock nothing
// until release_thread_memory() gives the memory back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/idle_memory.h"
#include "core/thread_memory.h"

namespace tonvik::cpu_engine {

template <class T>
struct TileScratch {
    std::vector<T> planes;        // every job's working arrays; grows until released
    std::vector<T> pass_scratch;  // the tile passes' own scratch, sized by them
    ThreadMemory memory{[](void* holder) { static_cast<TileScratch*>(holder)->release(); }, this};

    TileScratch() { register_thread_memory(&memory); }
    ~TileScratch() { unregister_thread_memory(&memory); }
    TileScratch(const TileScratch&) = delete;
    TileScratch& operator=(const TileScratch&) = delete;

    void release() {
        std::vector<T>().swap(planes);
        std::vector<T>().swap(pass_scratch);
    }
};

template <class T>
TileScratch<T>& tile_scratch() {
    thread_local TileScratch<T> scratch;
    return scratch;
}

// Grows `planes` to at least `size` values and returns them from the first
// 64-byte boundary of its data. Old contents are not kept meaningful: every
// job writes what it reads. The vector's own data is only 16-byte aligned:
// scratch rows 16 bytes off a 32-byte boundary split half their vector
// loads over two cache lines, and one row of 2048 (double) took 19% longer,
// 4096 up to 32%. A job takes its planes once, at its start, so a release
// asked of this thread is done here, before the planes are handed out again.
template <class T>
T* scratch_planes(TileScratch<T>& s, size_t size) {
    if (release_asked(s.memory)) s.release();
    constexpr size_t pad = 64 / sizeof(T);
    // Out of memory, the retry finds this thread asked for its own as well.
    if (s.planes.size() < size + pad) retry_after_release([&] {
        if (release_asked(s.memory)) s.release();
        s.planes.resize(size + pad);
    });
    const auto at = reinterpret_cast<std::uintptr_t>(s.planes.data());
    return s.planes.data() + (64 - at % 64) % 64 / sizeof(T);
}

}  // namespace tonvik::cpu_engine
