#include "core/idle_memory.h"

#include <mutex>
#include <vector>

#include "core/fork_guard.h"
#include "core/host_pool.h"
#include "core/plan_cache.h"
#include "core/thread_memory.h"

namespace tonvik {
namespace {

struct Releases {
    std::mutex mu;
    std::vector<void (*)()> fns;
};

// Never destroyed: caches register from static initialisers of any order.
Releases& releases() {
    static Releases* r = [] {
        auto* rs = new Releases;
        register_fork_lock(&rs->mu);
        return rs;
    }();
    return *r;
}

}  // namespace

void add_idle_release(void (*release)()) {
    Releases& r = releases();
    std::lock_guard<std::mutex> lock(r.mu);
    r.fns.push_back(release);
}

void release_idle_memory() {
    detail::host_pool_free_idle();
    release_unheld_plans();
    std::vector<void (*)()> fns;
    {
        Releases& r = releases();
        std::lock_guard<std::mutex> lock(r.mu);
        fns = r.fns;  // run outside the lock: a release may take the caches' own
    }
    for (void (*fn)() : fns) fn();
    release_idle_thread_memory();
    return_free_pages();
}

}  // namespace tonvik
