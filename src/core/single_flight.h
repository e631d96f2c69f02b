#pragma once
// One build per key for a cache that builds outside its lock: the first thread
// to miss a key builds it, and those that miss it meanwhile wait for that
// build and look again rather than build copies of their own. Builds of
// different keys run side by side.
#include <functional>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/fork_guard.h"

namespace tonvik {

template <class K, class Hash = std::hash<K>>
class SingleFlight {
public:
    // With the cache's lock held through `lock`: find() when it gives a
    // non-null result; else build() outside the lock and store(built) under it.
    // A build that throws leaves the key missing; one of its waiters builds it
    // next. The lock is held again on return, also by an exception.
    template <class Find, class Build, class Store>
    auto get(std::unique_lock<std::mutex>& lock, const K& key, const Find& find, const Build& build,
             const Store& store) -> decltype(find()) {
        for (;;) {
            if (auto hit = find()) return hit;
            auto it = flights_.find(key);
            if (it == flights_.end() || it->second.fork != fork_generation()) break;
            const std::shared_future<void> landed = it->second.landed;
            lock.unlock();
            landed.wait();
            lock.lock();
        }
        std::promise<void> landed;
        flights_.insert_or_assign(key, Flight{fork_generation(), landed.get_future().share()});
        const Landing landing{*this, lock, key, landed};
        lock.unlock();
        auto built = build();
        lock.lock();
        return store(std::move(built));
    }

private:
    struct Flight {
        unsigned fork;  // a flight of an older generation lost its builder to fork()
        std::shared_future<void> landed;
    };

    // Ends the flight under the lock, however the build ended.
    struct Landing {
        SingleFlight& owner;
        std::unique_lock<std::mutex>& lock;
        const K& key;
        std::promise<void>& landed;
        ~Landing() {
            if (!lock.owns_lock()) lock.lock();
            owner.flights_.erase(key);
            landed.set_value();
        }
    };

    std::unordered_map<K, Flight, Hash> flights_;
};

}  // namespace tonvik
