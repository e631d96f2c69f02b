#pragma once
// The engine's caches of plans and twiddle tables: one per table kind and
// element type, each least recently used first out once its tables pass a
// byte budget, all emptied by release_tables(). A table is shared between
// its cache and every transform that fetched it (TableRef): eviction or
// release never frees a table a running transform holds, and eviction skips
// such tables, so the tables of one transform never push each other out.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fork_guard.h"
#include "core/idle_memory.h"
#include "core/single_flight.h"
#include "core/threadpool.h"

namespace tonvik::cpu_engine {

// Bytes of tables each cache keeps beyond the one built last and those that
// running transforms hold. Far above the tables of a framed workload (a few
// hundred KiB at n_fft 16384) and above those of a single transform up to
// 2^21 points, whose largest table, the twiddles of the whole length, takes
// 32 MiB.
inline constexpr size_t kTableBudget = size_t(64) << 20;

// A fetched table, kept alive for as long as this handle lives. The
// accessors are for named handles only: a temporary handle would release the
// table at the end of the expression that read it.
template <class V>
class TableRef {
public:
    explicit TableRef(std::shared_ptr<const V> p) : p_(std::move(p)) {}
    const V& operator*() const& { return *p_; }
    const V* operator->() const& { return p_.get(); }
    const V& operator*() const&& = delete;
    const V* operator->() const&& = delete;

private:
    std::shared_ptr<const V> p_;
};

namespace detail {

struct CacheHooks {
    void (*clear)(void*);
    void (*release_unheld)(void*);
    size_t (*bytes)(const void*);
    size_t (*builds)(const void*);
    void* cache;
};

// Adds a cache to the set that release_tables and table_bytes cover.
void register_table_cache(CacheHooks hooks);

}  // namespace detail

// Drops every cache's references: tables not held by a running transform are
// freed, the others when their last holder lets go.
void release_tables();

// Drops every cache's tables that no running transform holds. The held ones
// stay cached: a transform that fetches one again finds it, where a copy
// would be built beside the first.
void release_unheld_tables();

// Bytes of the tables the caches hold.
size_t table_bytes();

// Tables the caches have built since the process started.
size_t table_builds();

template <class K, class V>
class TableCache {
public:
    explicit TableCache(size_t budget) : budget_(budget), mu_(new std::mutex) {
        register_fork_lock(mu_);  // leaked, even with the cache: the fork guard holds it until exit
    }
    TableCache(const TableCache&) = delete;
    TableCache& operator=(const TableCache&) = delete;

    // The table for key, built by build() (returning a unique_ptr<V>) when
    // missing, outside the cache's lock and once however many threads miss it
    // together (the others wait for it); a throw leaves the cache as it was. A
    // build that runs out of memory runs once more after release_idle_memory().
    // A build runs its parallel regions inline: a thread waiting for it may be
    // inside a region of its own. size(v) gives a table's bytes.
    template <class Build, class Size>
    TableRef<V> get(const K& key, const Build& build, const Size& size) {
        std::vector<std::shared_ptr<const V>> evicted;  // freed after the lock is released
        std::unique_lock<std::mutex> lock(*mu_);
        const auto find = [&]() -> std::shared_ptr<const V> {
            auto it = map_.find(key);
            if (it == map_.end()) return nullptr;
            recency_.splice(recency_.begin(), recency_, it->second.position);
            return it->second.table;
        };
        const auto make = [&] {
            const InlineRegions serial;
            std::shared_ptr<const V> table(retry_after_release(build));
            return std::make_pair(table, size(*table));
        };
        const auto store = [&](std::pair<std::shared_ptr<const V>, size_t> built) {
            auto& [table, bytes] = built;
            recency_.push_front(key);
            try {
                map_.emplace(key, Entry{table, recency_.begin(), bytes});
            } catch (...) {
                recency_.pop_front();
                throw;
            }
            bytes_ += bytes;
            ++builds_;
            // Least recently used first, passing over the tables that someone
            // besides the cache holds (the new one among them): a running
            // transform fetches all its tables before it starts and keeps them.
            for (auto at = recency_.end(); bytes_ > budget_ + bytes && at != recency_.begin();) {
                auto last = map_.find(*--at);
                if (last->second.table.use_count() > 1) continue;
                bytes_ -= last->second.bytes;
                evicted.push_back(std::move(last->second.table));
                map_.erase(last);
                at = recency_.erase(at);
            }
            return table;
        };
        return TableRef<V>(flights_.get(lock, key, find, make, store));
    }

    void clear() {
        std::unordered_map<K, Entry> dropped;
        std::lock_guard<std::mutex> lock(*mu_);
        dropped.swap(map_);
        recency_.clear();
        bytes_ = 0;
    }

    // Frees the tables only the cache holds, under its lock: the path that
    // runs it is short of memory for a list of them.
    void release_unheld() {
        std::lock_guard<std::mutex> lock(*mu_);
        for (auto at = recency_.begin(); at != recency_.end();) {
            auto entry = map_.find(*at);
            if (entry->second.table.use_count() > 1) {
                ++at;
                continue;
            }
            bytes_ -= entry->second.bytes;
            map_.erase(entry);
            at = recency_.erase(at);
        }
    }

    size_t bytes() const {
        std::lock_guard<std::mutex> lock(*mu_);
        return bytes_;
    }

    size_t builds() const {
        std::lock_guard<std::mutex> lock(*mu_);
        return builds_;
    }

private:
    struct Entry {
        std::shared_ptr<const V> table;
        typename std::list<K>::iterator position;
        size_t bytes;
    };

    const size_t budget_;
    std::mutex* mu_;
    std::list<K> recency_;  // most recently used first
    std::unordered_map<K, Entry> map_;
    size_t bytes_ = 0;
    size_t builds_ = 0;
    SingleFlight<K> flights_;
};

// A cache of the engine, counted by table_bytes and emptied by
// release_tables; it lives until the process ends.
template <class K, class V>
TableCache<K, V>* new_engine_cache() {
    using C = TableCache<K, V>;
    auto* cache = new C(kTableBudget);
    detail::register_table_cache({[](void* c) { static_cast<C*>(c)->clear(); },
                                  [](void* c) { static_cast<C*>(c)->release_unheld(); },
                                  [](const void* c) { return static_cast<const C*>(c)->bytes(); },
                                  [](const void* c) { return static_cast<const C*>(c)->builds(); }, cache});
    return cache;
}

// Bytes of the elements of some vectors.
template <class... Vs>
size_t vector_bytes(const Vs&... v) {
    return (size_t(0) + ... + (v.size() * sizeof(typename Vs::value_type)));
}

}  // namespace tonvik::cpu_engine
