#pragma once
// Memory the engine keeps for reuse that no running transform holds: idle
// pool blocks, unheld plans and tables, the work memory of idle threads. An
// allocation of the engine that fails lets go of it and tries once more
// before it raises: under an address-space limit (a container, prlimit) what
// one long row left behind would otherwise refuse the next.
#include <new>

namespace tonvik {

// Adds a way of freeing such memory, for the caches of the layers above this
// one; release_idle_memory() runs it.
void add_idle_release(void (*release)());

// Frees the pool's idle blocks, the plans and tables no transform holds and
// the work memory of the pool's workers if no region runs; asks every other
// thread, the caller included, to free its own at its next use; hands the
// freed pages back to the system. Safe on any thread, inside a transform too:
// it never waits for the pool. Not for use under a cache's lock.
void release_idle_memory();

// alloc(), which raises std::bad_alloc when it fails; after a failure,
// release_idle_memory() and alloc() once more, whose failure is raised.
template <class Alloc>
auto retry_after_release(const Alloc& alloc) -> decltype(alloc()) {
    try {
        return alloc();
    } catch (const std::bad_alloc&) {
    }
    release_idle_memory();
    return alloc();
}

}  // namespace tonvik
