#pragma once
// The bounded store behind the table caches of _metal: entries found by a
// 64-bit key and confirmed against the values they were made from, least
// recently used first out once there are more than max_entries of them or
// their bytes pass max_bytes. The newest `keep` entries always stay, whatever
// their size: a call binds what it looked up before it asks for more than
// keep - 1 other entries of the same store, so its own entries outlive its
// later lookups. The caller holds the store's lock.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "metal/runtime/cache.h"

namespace tonvik::metal {

template <class E>
class LruStore {
public:
    // frees_tables: its entries own buffers that dispatch records bind, so
    // that dropping one retires those records (table_releases).
    LruStore(size_t max_entries, size_t max_bytes, size_t keep, bool frees_tables)
        : max_entries_(max_entries), max_bytes_(max_bytes), keep_(keep), frees_tables_(frees_tables) {
        index_.max_load_factor(1.0f);
    }
    LruStore(const LruStore&) = delete;
    LruStore& operator=(const LruStore&) = delete;

    // The entry under key that match accepts, now the most recently used; null
    // when there is none.
    template <class Match>
    E* find(uint64_t key, const Match& match) {
        auto [at, end] = index_.equal_range(key);
        for (; at != end; ++at)
            if (match(*at->second->entry)) {
                recency_.splice(recency_.begin(), recency_, at->second);
                return at->second->entry.get();
            }
        return nullptr;
    }

    // Files e (bytes of memory) as the most recently used entry under key, then
    // drops the least recently used ones past the bounds. A throw leaves the
    // store as it was and e freed.
    E& insert(uint64_t key, std::unique_ptr<E> e, size_t bytes) {
        recency_.push_front(Node{key, std::move(e), bytes});
        try {
            index_.emplace(key, recency_.begin());
        } catch (...) {
            recency_.pop_front();
            throw;
        }
        bytes_ += bytes;
        trim();
        return *recency_.front().entry;
    }

    // The most recently used entry (the one find or insert gave last) has
    // grown by bytes; the least recently used ones past the bounds go.
    void grew(size_t bytes) {
        recency_.front().bytes += bytes;
        bytes_ += bytes;
        trim();
    }

    void clear() {
        if (frees_tables_ && !recency_.empty()) note_table_release();
        index_.clear();
        recency_.clear();
        bytes_ = 0;
    }

    size_t size() const { return recency_.size(); }
    size_t bytes() const { return bytes_; }

private:
    struct Node {
        uint64_t key;
        std::unique_ptr<E> entry;
        size_t bytes;
    };
    struct Identity {
        size_t operator()(uint64_t x) const noexcept { return static_cast<size_t>(x); }
    };
    using Position = typename std::list<Node>::iterator;

    void trim() {
        while (recency_.size() > keep_ && (recency_.size() > max_entries_ || bytes_ > max_bytes_)) drop_last();
    }

    void drop_last() {
        const Position last = std::prev(recency_.end());
        auto [at, end] = index_.equal_range(last->key);
        while (at->second != last) ++at;
        index_.erase(at);
        bytes_ -= last->bytes;
        if (frees_tables_) note_table_release();
        recency_.erase(last);
    }

    const size_t max_entries_, max_bytes_, keep_;
    const bool frees_tables_;
    std::list<Node> recency_;  // most recently used first
    std::unordered_multimap<uint64_t, Position, Identity> index_;
    size_t bytes_ = 0;
};

// The module's one store of entries E and its lock: E names its bounds
// (kMaxEntries, kMaxBytes, kKeep) and whether it owns tables (kFreesTables).
template <class E>
struct LockedStore {
    std::mutex mu;
    LruStore<E> store{E::kMaxEntries, E::kMaxBytes, E::kKeep, E::kFreesTables};
};

// Made on first use, never destroyed; clear_table_cache empties it.
template <class E>
LockedStore<E>& module_store() {
    static auto* s = [] {
        register_table_clear([] {
            LockedStore<E>& m = module_store<E>();
            std::lock_guard<std::mutex> lock(m.mu);
            m.store.clear();
        });
        return new LockedStore<E>;
    }();
    return *s;
}

}  // namespace tonvik::metal
