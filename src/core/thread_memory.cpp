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

void release_thread_memory() {
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    const auto visit = [&](bool workers_idle) {
        std::lock_guard<std::mutex> lock(r.mu);
        for (ThreadMemory* m : r.records) {
            if (m->owner == self || (workers_idle && m->worker)) m->release(m->holder);
            else m->asked.store(true, std::memory_order_release);
        }
    };
    // Inside a region the workers may be running jobs: they only get asked.
    if (!with_pool_idle([&] { visit(true); })) visit(false);
}

}  // namespace tonvik
