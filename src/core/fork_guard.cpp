#include "core/fork_guard.h"

#include <pthread.h>

#include <vector>

namespace tonvik {
namespace {

struct ForkLocks {
    std::mutex mu;
    std::vector<std::mutex*> locks;
};

ForkLocks& fork_locks() {
    static ForkLocks* f = [] {
        auto* locks = new ForkLocks;
        pthread_atfork(
            [] {
                auto& fl = fork_locks();
                fl.mu.lock();
                for (std::mutex* m : fl.locks) m->lock();
            },
            [] {
                auto& fl = fork_locks();
                for (auto it = fl.locks.rbegin(); it != fl.locks.rend(); ++it) (*it)->unlock();
                fl.mu.unlock();
            },
            [] {
                auto& fl = fork_locks();
                for (auto it = fl.locks.rbegin(); it != fl.locks.rend(); ++it) (*it)->unlock();
                fl.mu.unlock();
            });
        return locks;
    }();
    return *f;
}

}  // namespace

void register_fork_lock(std::mutex* mu) {
    auto& fl = fork_locks();
    std::lock_guard<std::mutex> lock(fl.mu);
    fl.locks.push_back(mu);
}

}  // namespace tonvik
