/*
 * Holds every registered mutex across fork() so that neither side inherits one held by another
 * thread. The prepare handler takes the list's own mutex, then the outer locks, then the leaf
 * locks, and both after-fork handlers release them in reverse order. Before unlocking, the child's
 * handler bumps the generation that fork_generation() reports.
 */
#include "core/fork_guard.h"

#include <pthread.h>

#include <atomic>
#include <vector>

namespace tonvik {
namespace {

struct ForkLocks {
    std::mutex mu;
    std::vector<std::mutex*> outer;
    std::vector<std::mutex*> leaves;

    void lock_all() {
        mu.lock();
        for (std::mutex* m : outer) m->lock();
        for (std::mutex* m : leaves) m->lock();
    }
    void unlock_all() {
        for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) (*it)->unlock();
        for (auto it = outer.rbegin(); it != outer.rend(); ++it) (*it)->unlock();
        mu.unlock();
    }
};

std::atomic<unsigned> g_generation{0};

ForkLocks& fork_locks() {
    static ForkLocks* f = [] {
        auto* locks = new ForkLocks;
        pthread_atfork([] { fork_locks().lock_all(); }, [] { fork_locks().unlock_all(); },
                       [] {
                           // Bumped while every lock is still held, so code that takes a
                           // registered lock afterwards sees the new value.
                           g_generation.fetch_add(1, std::memory_order_relaxed);
                           fork_locks().unlock_all();
                       });
        return locks;
    }();
    return *f;
}

}  // namespace

void register_fork_lock(std::mutex* mu, ForkLock kind) {
    auto& fl = fork_locks();
    std::lock_guard<std::mutex> lock(fl.mu);
    (kind == ForkLock::outer ? fl.outer : fl.leaves).push_back(mu);
}

unsigned fork_generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace tonvik
