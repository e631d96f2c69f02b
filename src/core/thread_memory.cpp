#include "core/thread_memory.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/fork_guard.h"

namespace tonvik {
namespace {

struct Registry {
    std::mutex mu;
    std::vector<ThreadMemory*> records;
};

// Never destroyed: threads unregister at their exit, also after static
// destruction has begun.
Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry;
        register_fork_lock(&reg->mu);
        return reg;
    }();
    return *r;
}

}  // namespace

void register_thread_memory(ThreadMemory* m) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.records.push_back(m);
}

void unregister_thread_memory(ThreadMemory* m) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.records.erase(std::remove(r.records.begin(), r.records.end(), m), r.records.end());
}

namespace {

// Frees the memory of the caller (when free_own) and of the workers (when
// workers_idle) at once, and asks every other thread to free its own.
void visit_thread_memory(bool free_own, bool workers_idle) {
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(r.mu);
    for (ThreadMemory* m : r.records) {
        if ((free_own && m->owner == self) || (workers_idle && m->worker)) m->release(m->holder);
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
