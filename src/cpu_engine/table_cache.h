#pragma once
// The engine's caches of plans and twiddle tables: one per table kind and
// element type, each least recently used first out once its tables pass a
// byte budget, all emptied by release_tables(). A table is shared between
// its cache and every transform that fetched it (TableRef), so eviction or
// release never frees a table a running transform holds.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fork_guard.h"

namespace tonvik::cpu_engine {

// Bytes of tables each cache keeps beyond the one built last. Far above
// the tables of a framed workload (a few hundred KiB at n_fft 16384) and
// above those of a single transform up to 2^21 points, whose largest table,
// the twiddles of the whole length, takes 32 MiB.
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
    size_t (*bytes)(const void*);
    void* cache;
};

// Adds a cache to the set that release_tables and table_bytes cover.
void register_table_cache(CacheHooks hooks);

}  // namespace detail

// Drops every cache's references: tables not held by a running transform are
// freed, the others when their last holder lets go.
void release_tables();

// Bytes of the tables the caches hold.
size_t table_bytes();

template <class K, class V>
class TableCache {
public:
    // outer: the cache's lock is held while a build asks another cache.
    explicit TableCache(size_t budget, ForkLock kind = ForkLock::leaf) : budget_(budget), mu_(new std::mutex) {
        register_fork_lock(mu_, kind);  // leaked, even with the cache: the fork guard holds it until exit
    }
    TableCache(const TableCache&) = delete;
    TableCache& operator=(const TableCache&) = delete;

    // The table for key, built by build() (returning a unique_ptr<V>) when
    // missing. Built under the cache's lock, so once however many threads
    // miss together; a throw leaves the cache as it was. size(v) gives a
    // table's bytes.
    template <class Build, class Size>
    TableRef<V> get(const K& key, const Build& build, const Size& size) {
        std::vector<std::shared_ptr<const V>> evicted;  // freed after the lock is released
        std::lock_guard<std::mutex> lock(*mu_);
        auto it = map_.find(key);
        if (it != map_.end()) {
            recency_.splice(recency_.begin(), recency_, it->second.position);
            return TableRef<V>(it->second.table);
        }
        std::shared_ptr<const V> table(build());
        const size_t bytes = size(*table);
        recency_.push_front(key);
        try {
            map_.emplace(key, Entry{table, recency_.begin(), bytes});
        } catch (...) {
            recency_.pop_front();
            throw;
        }
        bytes_ += bytes;
        while (bytes_ > budget_ + bytes && map_.size() > 1) {
            auto last = map_.find(recency_.back());
            bytes_ -= last->second.bytes;
            evicted.push_back(std::move(last->second.table));
            map_.erase(last);
            recency_.pop_back();
        }
        return TableRef<V>(std::move(table));
    }

    void clear() {
        std::unordered_map<K, Entry> dropped;
        std::lock_guard<std::mutex> lock(*mu_);
        dropped.swap(map_);
        recency_.clear();
        bytes_ = 0;
    }

    size_t bytes() const {
        std::lock_guard<std::mutex> lock(*mu_);
        return bytes_;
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
};

// A cache of the engine, counted by table_bytes and emptied by
// release_tables; it lives until the process ends.
template <class K, class V>
TableCache<K, V>* new_engine_cache(ForkLock kind = ForkLock::leaf) {
    auto* cache = new TableCache<K, V>(kTableBudget, kind);
    detail::register_table_cache({[](void* c) { static_cast<TableCache<K, V>*>(c)->clear(); },
                                  [](const void* c) { return static_cast<const TableCache<K, V>*>(c)->bytes(); },
                                  cache});
    return cache;
}

// Bytes of the elements of some vectors.
template <class... Vs>
size_t vector_bytes(const Vs&... v) {
    return (size_t(0) + ... + (v.size() * sizeof(typename Vs::value_type)));
}

}  // namespace tonvik::cpu_engine
