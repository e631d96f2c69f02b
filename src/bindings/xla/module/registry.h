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

    size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return map_.size();
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> map_;  // node-based: entries stay put
};

}  // namespace tonvik::xla
