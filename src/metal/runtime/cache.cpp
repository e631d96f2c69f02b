#include "metal/runtime/cache.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "metal/runtime/device.h"

namespace tonvik::metal {

namespace {

std::mutex& pipeline_mu() {
    static auto* mu = new std::mutex;
    return *mu;
}

// Never destroyed, like the pipelines it holds: they live for the process.
using PipelineMap = std::unordered_map<std::string, MTL::ComputePipelineState*, NarrowHash<std::string>>;
PipelineMap& pipelines() {
    static auto* cache = new PipelineMap;
    return *cache;
}

std::atomic<uint64_t> lookups{0};

std::string describe(NS::Error* e) {
    return e && e->localizedDescription() ? e->localizedDescription()->utf8String() : "unknown";
}

template <class T>
struct Owned {
    T* p;
    ~Owned() {
        if (p) p->release();
    }
};

MTL::ComputePipelineState* compile(const std::string& text, const char* entry) {
    MTL::Device* d = require_device();
    Owned<NS::AutoreleasePool> pool{NS::AutoreleasePool::alloc()->init()};
    Owned<MTL::CompileOptions> options{MTL::CompileOptions::alloc()->init()};
    options.p->setLanguageVersion(MTL::LanguageVersion3_0);
    NS::Error* error = nullptr;
    Owned<MTL::Library> lib{d->newLibrary(NS::String::string(text.c_str(), NS::UTF8StringEncoding), options.p, &error)};
    if (!lib.p) throw std::runtime_error("tonvik metal library compile failed: " + describe(error));
    Owned<MTL::Function> fn{lib.p->newFunction(NS::String::string(entry, NS::UTF8StringEncoding))};
    if (!fn.p) throw std::runtime_error(std::string("missing kernel ") + entry);
    error = nullptr;
    MTL::ComputePipelineState* p = d->newComputePipelineState(fn.p, &error);
    if (!p) throw std::runtime_error("tonvik metal pipeline failed: " + describe(error));
    return p;
}

}  // namespace

std::atomic<uint64_t> g_cache_hash_mask{~uint64_t(0)};

void set_cache_hash_bits(int bits) {
    if (bits < 0 || bits > 64) throw std::invalid_argument("cache hash bits must be in [0, 64]");
    g_cache_hash_mask.store(bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1, std::memory_order_relaxed);
}

MTL::ComputePipelineState* cached_pipeline(const std::string& key, const SourceFn& source, const char* entry) {
    lookups.fetch_add(1, std::memory_order_relaxed);
    // Encoders ask at every call: a hit builds its map key without allocating.
    thread_local std::string map_key;
    map_key.assign(key).append("#").append(entry);
    std::lock_guard<std::mutex> lock(pipeline_mu());
    auto it = pipelines().find(map_key);
    if (it != pipelines().end()) return it->second;
    MTL::ComputePipelineState* p = compile(source(), entry);
    pipelines().emplace(map_key, p);
    return p;
}

uint64_t pipeline_lookups() { return lookups.load(std::memory_order_relaxed); }

std::vector<std::string> pipeline_keys() {
    std::lock_guard<std::mutex> lock(pipeline_mu());
    std::vector<std::string> keys;
    for (const auto& kv : pipelines()) keys.push_back(kv.first);
    return keys;
}

std::mutex g_table_mu;
std::unordered_map<std::string, std::vector<CachedTable>, NarrowHash<std::string>> g_table_cache = [] {
    std::unordered_map<std::string, std::vector<CachedTable>, NarrowHash<std::string>> m;
    m.max_load_factor(1.0f);
    return m;
}();

uint64_t table_hash(const void* data, uint64_t len) {
    // The same basis as the mel-table cache, so keys stay comparable.
    uint64_t h = 1469598103934665603ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (uint64_t i = 0; i < len; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

std::string table_key(const void* data, uint64_t len, const char* name, const std::string& tag) {
    std::string key = name;
    key += tag.empty() ? std::to_string(narrow_hash(table_hash(data, len))) : tag;
    return key + "_" + std::to_string(len);
}

MTL::Buffer* cached_table_buffer(const void* data, uint64_t len, const char* name, const std::string& tag) {
    const std::string key = table_key(data, len, name, tag);
    std::lock_guard<std::mutex> lock(g_table_mu);
    std::vector<CachedTable>& slot = g_table_cache[key];
    for (const CachedTable& t : slot)
        if (t.len == len && (len == 0 || std::memcmp(t.buffer->contents(), data, len) == 0)) return t.buffer;
    MTL::Buffer* b = shared_buffer(data, len);  // throws rather than yield null
    try {
        slot.push_back(CachedTable{len, b});
    } catch (...) {
        b->release();
        throw;
    }
    return b;
}

void clear_table_cache() {
    std::lock_guard<std::mutex> lock(g_table_mu);
    for (auto& kv : g_table_cache)
        for (CachedTable& t : kv.second) t.buffer->release();
    g_table_cache.clear();
}

}  // namespace tonvik::metal
