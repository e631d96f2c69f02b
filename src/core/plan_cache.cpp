/*
 * Keeps one process-wide list of the callbacks each PlanCache registers, and fans clear, release
 * and size requests out to all of them. The registry is created on first use and never destroyed,
 * and its mutex is registered with the fork guard. Each request copies the list under that mutex,
 * then runs the callbacks unlocked.
 */
#include "core/plan_cache.h"

namespace tonvik {

PlanCacheRegistry& PlanCacheRegistry::instance() {
    static PlanCacheRegistry* registry = [] {
        auto* r = new PlanCacheRegistry;
        register_fork_lock(&r->mu_);
        return r;
    }();
    return *registry;
}

void PlanCacheRegistry::add(Entry entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
}

// Callbacks run on a copy, outside the registry lock, so a cache created
// meanwhile can still register.
std::vector<PlanCacheRegistry::Entry> PlanCacheRegistry::snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
}

void PlanCacheRegistry::clear_all() {
    for (auto& e : snapshot()) e.clear();
}

void PlanCacheRegistry::release_unheld_all() {
    for (auto& e : snapshot()) e.release_unheld();
}

size_t PlanCacheRegistry::size_all() {
    size_t total = 0;
    for (auto& e : snapshot()) total += e.size();
    return total;
}

void clear_plan_caches() { PlanCacheRegistry::instance().clear_all(); }

void release_unheld_plans() { PlanCacheRegistry::instance().release_unheld_all(); }

size_t plan_cache_size() { return PlanCacheRegistry::instance().size_all(); }

}  // namespace tonvik
