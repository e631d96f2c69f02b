#include "cpu_engine/table_cache.h"

namespace tonvik::cpu_engine {
namespace {

struct Registry {
    std::mutex mu;
    std::vector<detail::CacheHooks> caches;
};

Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry;  // never destroyed: caches register from static initialisers of any order
        register_fork_lock(&reg->mu);
        add_idle_release(&release_unheld_tables);
        return reg;
    }();
    return *r;
}

// Caches are visited on a copy, outside the registry's lock: a cache's own
// lock is never taken under it.
std::vector<detail::CacheHooks> caches() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.caches;
}

}  // namespace

namespace detail {
void register_table_cache(CacheHooks hooks) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.caches.push_back(hooks);
}
}  // namespace detail

void release_tables() {
    for (const detail::CacheHooks& c : caches()) c.clear(c.cache);
}

void release_unheld_tables() {
    for (const detail::CacheHooks& c : caches()) c.release_unheld(c.cache);
}

size_t table_bytes() {
    size_t total = 0;
    for (const detail::CacheHooks& c : caches()) total += c.bytes(c.cache);
    return total;
}

size_t table_builds() {
    size_t total = 0;
    for (const detail::CacheHooks& c : caches()) total += c.builds(c.cache);
    return total;
}

}  // namespace tonvik::cpu_engine
