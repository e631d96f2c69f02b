#pragma once
// A process-wide map from plan key to an entry of parts, each part published
// whole: a registration builds its part aside (outside the lock, so a failure
// leaves nothing behind) and stores it under the lock unless another one was
// stored first. Published parts never change and entries are never erased,
// so a target reads a part it looked up without holding the lock.
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tonvik::xla {

template <class Entry>
class Registry {
public:
    template <class Part>
    using Slot = std::unique_ptr<const Part> Entry::*;

    // The part of `key` in `slot`, or an empty part while the key's entry has
    // none; for a key without an entry, out_of_range "<op>: no <kind>
    // registered under key <key>", op naming the reader. The slot is read
    // under the lock, so a part being published is never seen half-filled.
    template <class Part>
    const Part& find(const char* op, std::string_view key, Slot<Part> slot, const char* kind = "plan") const {
        static const Part empty{};
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(std::string(key));
        if (it == map_.end())
            throw std::out_of_range(std::string(op) + ": no " + kind + " registered under key " + std::string(key));
        const auto& part = it->second.*slot;
        return part ? *part : empty;
    }

    // Builds and publishes the part of `key` in `slot` unless it has one.
    // `build` returns the part, or null for a part that stays free (the key
    // gets its entry all the same); what it throws propagates and leaves the
    // registry as it was.
    template <class Part, class Build>
    void publish(const std::string& key, Slot<Part> slot, Build&& build) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            const auto it = map_.find(key);
            if (it != map_.end() && it->second.*slot) return;
        }
        std::unique_ptr<const Part> part = build();
        std::lock_guard<std::mutex> lock(mu_);
        auto& held = map_[key].*slot;
        if (!held) held = std::move(part);
    }

    // Whether `key` has an entry, with or without parts.
    bool has_key(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mu_);
        return map_.count(key) != 0;
    }

    // Whether `key` has a part in `slot`.
    template <class Part>
    bool holds(const std::string& key, Slot<Part> slot) const {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(key);
        return it != map_.end() && it->second.*slot;
    }

    // Publishes two parts built aside, each into its slot unless that holds
    // one already, once `fits` has accepted the pair the key would then hold
    // (null for a part it lacks): parts that one key holds may have to agree,
    // and a part another registration published meanwhile is checked too.
    // What fits throws propagates and leaves the registry as it was; the key
    // gets its entry even when both parts are null.
    template <class A, class B, class Fits>
    void publish_pair(const std::string& key, Slot<A> slot_a, std::unique_ptr<const A> a, Slot<B> slot_b,
                      std::unique_ptr<const B> b, const Fits& fits) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(key);
        const A* held_a = it == map_.end() ? nullptr : (it->second.*slot_a).get();
        const B* held_b = it == map_.end() ? nullptr : (it->second.*slot_b).get();
        fits(held_a ? held_a : a.get(), held_b ? held_b : b.get());
        Entry& entry = it == map_.end() ? map_[key] : it->second;
        if (!held_a) entry.*slot_a = std::move(a);
        if (!held_b) entry.*slot_b = std::move(b);
    }

    // The entries that `held` accepts.
    template <class Held>
    size_t count_held(const Held& held) const {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto& kv : map_) n += held(kv.second) ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> map_;  // node-based: entries stay put
};

}  // namespace tonvik::xla
