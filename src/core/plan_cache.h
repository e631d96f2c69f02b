#pragma once
// Bounded LRU caches of immutable shared plans, all reachable through one
// registry so that they can be cleared and counted together. Caches register
// callbacks on themselves: an instance must live until the process ends.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fork_guard.h"
#include "core/single_flight.h"

namespace tonvik {

class PlanCacheRegistry {
public:
    struct Entry {
        std::function<void()> clear;
        std::function<void()> release_unheld;
        std::function<size_t()> size;
    };

    static PlanCacheRegistry& instance();
    void add(Entry entry);
    void clear_all();
    void release_unheld_all();
    size_t size_all();

private:
    PlanCacheRegistry() = default;
    std::vector<Entry> snapshot();

    std::mutex mu_;
    std::vector<Entry> entries_;
};

void clear_plan_caches();
// Drops the plans no running transform holds; the held ones stay cached, for
// their holders to find again.
void release_unheld_plans();
size_t plan_cache_size();

template <class K, class V, class Hash = std::hash<K>>
class PlanCache {
public:
    using PlanPtr = std::shared_ptr<const V>;

    explicit PlanCache(size_t capacity) : capacity_(capacity) {
        register_fork_lock(&mu_);
        PlanCacheRegistry::instance().add({[this] { clear(); }, [this] { release_unheld(); }, [this] { return size(); }});
    }
    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;

    // The factory runs outside the lock, once per key however many threads
    // miss it together: the others wait for its plan.
    template <class Factory>
    PlanPtr get_or_create(const K& key, Factory&& factory) {
        std::unique_lock<std::mutex> lock(mu_);
        const auto find = [&]() -> PlanPtr {
            auto it = map_.find(key);
            if (it == map_.end()) return nullptr;
            recency_.splice(recency_.begin(), recency_, it->second.position);
            return it->second.plan;
        };
        const auto store = [&](PlanPtr built) {
            recency_.push_front(key);
            try {
                map_.emplace(key, Entry{built, recency_.begin()});
            } catch (...) {
                recency_.pop_front();
                throw;
            }
            while (map_.size() > capacity_) {
                map_.erase(recency_.back());
                recency_.pop_back();
            }
            return built;
        };
        return flights_.get(lock, key, find, [&] { return std::make_shared<const V>(factory()); }, store);
    }

    // The plan cached under key, or null; nothing is built or stored.
    PlanPtr find(const K& key) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        recency_.splice(recency_.begin(), recency_, it->second.position);
        return it->second.plan;
    }

    // The plan cached under key, else the factory's plan, which is not
    // stored: a call of empty tables builds no plan worth holding a key to.
    template <class Factory>
    PlanPtr find_or_make(const K& key, Factory&& factory) {
        if (PlanPtr plan = find(key)) return plan;
        return std::make_shared<const V>(factory());
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        map_.clear();
        recency_.clear();
    }

    // Frees under the lock: the path that runs it is short of memory.
    void release_unheld() {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto at = recency_.begin(); at != recency_.end();) {
            auto entry = map_.find(*at);
            if (entry->second.plan.use_count() > 1) {
                ++at;
                continue;
            }
            map_.erase(entry);
            at = recency_.erase(at);
        }
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return map_.size();
    }

private:
    struct Entry {
        PlanPtr plan;
        typename std::list<K>::iterator position;
    };

    const size_t capacity_;
    mutable std::mutex mu_;
    std::list<K> recency_;  // most recently used first
    std::unordered_map<K, Entry, Hash> map_;
    SingleFlight<K, Hash> flights_;
};

}  // namespace tonvik
