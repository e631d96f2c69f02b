#include "core/thread_memory.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/fork_guard.h"

namespace tonvik {
namespace {

// A record with its owner kept beside it: the registry drops the records of
// other threads after fork() without reading them, since a vanished thread's
// thread-local memory is the C library's to reuse in the child.
struct Listed {
    ThreadMemory* record;
    std::thread::id owner;
};

struct Registry {
    std::mutex mu;
    std::vector<Listed> records;
};

Registry* g_registry = nullptr;

// In a forked child, whose only thread is the one that called fork(): the
// parent's other threads do not exist there, and their records go. The fork
// guard held the lock across fork(), so the list is whole; no other thread
// can take it yet.
void keep_own_records() {
    const auto self = std::this_thread::get_id();
    auto& records = g_registry->records;
    records.erase(std::remove_if(records.begin(), records.end(), [&](const Listed& l) { return l.owner != self; }),
                  records.end());
}

// Never destroyed: threads unregister at their exit, also after static
// destruction has begun.
Registry& registry() {
    static Registry* r = [] {
        g_registry = new Registry;
        register_fork_lock(&g_registry->mu);
        pthread_atfork(nullptr, nullptr, keep_own_records);
        return g_registry;
    }();
    return *r;
}

}  // namespace

void register_thread_memory(ThreadMemory* m) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.records.push_back({m, m->owner});
}

void unregister_thread_memory(ThreadMemory* m) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.records.erase(std::remove_if(r.records.begin(), r.records.end(), [m](const Listed& l) { return l.record == m; }),
                    r.records.end());
}

namespace {

// Frees the memory of the caller (when free_own) and of the workers (when
// workers_idle) at once, and asks every other thread to free its own.
void visit_thread_memory(bool free_own, bool workers_idle) {
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const Listed& l : r.records) {
        ThreadMemory* m = l.record;
        if ((free_own && l.owner == self) || (workers_idle && m->worker)) m->release(m->holder);
        else m->asked.store(true, std::memory_order_release);
    }
}

}  // namespace

void release_thread_memory() {
    // Inside a region the workers may be running jobs: they only get asked.
    if (!with_pool_idle([] { visit_thread_memory(true, true); })) visit_thread_memory(true, false);
}

void release_idle_thread_memory() {
    if (!try_with_pool_idle([] { visit_thread_memory(false, true); })) visit_thread_memory(false, false);
}

}  // namespace tonvik
