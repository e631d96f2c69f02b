#pragma once
// Per-thread work memory (engine scratch, real-FFT workspaces) that
// release_thread_memory() gives back while the threads live on. A thread's
// memory is freed at once where the thread cannot be using it: a pool worker
// while no region runs, and the calling thread itself. Any other thread
// frees its own at its next use, a point where nothing it took from that
// memory before is still in use.
#include <atomic>
#include <thread>

#include "core/threadpool.h"

namespace tonvik {

struct ThreadMemory {
    void (*release)(void* holder);  // frees what the holder keeps
    void* holder;
    std::thread::id owner = std::this_thread::get_id();
    bool worker = on_pool_worker();
    std::atomic<bool> asked{false};  // set for the owner to free at its next use
};

// The record of a thread-local holder, from its construction to its destruction.
void register_thread_memory(ThreadMemory* m);
void unregister_thread_memory(ThreadMemory* m);

// Frees or asks to free the memory of every registered thread. The calling
// thread's own goes at once: call it between transforms, never from one.
void release_thread_memory();

// The same for a thread that may be inside a transform itself: the workers'
// memory goes at once only while no region runs (never waiting for one), and
// every other thread's, the caller's own included, is asked for.
void release_idle_thread_memory();

// For the owner at a point where none of its memory is in use: whether a
// release asked it to free its memory (once per request).
inline bool release_asked(ThreadMemory& m) {
    return m.asked.load(std::memory_order_relaxed) && m.asked.exchange(false, std::memory_order_acquire);
}

}  // namespace tonvik
