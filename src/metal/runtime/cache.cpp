/*
 * Keeps two kinds of process-wide GPU state. Compiled pipelines sit in one map keyed by key + "#"
 * + entry; they are compiled under the map's mutex and never freed. Constant tables get one
 * least-recently-used store per name. Within that store a table is found by a narrowed hash of its
 * tag or bytes and length, then confirmed against its tag, length and device bytes.
 * clear_table_cache runs every registered emptying function, this file's stores among them, and
 * then advances the release counter that retires dispatch records.
 */
#include "metal/runtime/cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "metal/runtime/device.h"
#include "metal/runtime/lru.h"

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

// Counts every cached_pipeline call, hits and misses; relaxed, since it is only read as a tally.
std::atomic<uint64_t> lookups{0};

std::string describe(NS::Error* e) {
    return e && e->localizedDescription() ? e->localizedDescription()->utf8String() : "unknown";
}

// Releases the held object when the scope ends, including when compile throws, so each failure
// path leaks nothing.
template <class T>
struct Owned {
    T* p;
    ~Owned() {
        if (p) p->release();
    }
};

// The pool drains the autoreleased strings and errors made here. The library, function and options
// are released on return; only the pipeline, still retained, passes to the caller.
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
    // 64 is set apart because shifting a 64-bit one by 64 is undefined. Example: bits 4 gives mask
    // 0xF, so every hash falls to one of 16 values; bits 0 gives 0, one value for all.
    g_cache_hash_mask.store(bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1, std::memory_order_relaxed);
}

MTL::ComputePipelineState* cached_pipeline(const std::string& key, const SourceFn& source, const char* entry) {
    lookups.fetch_add(1, std::memory_order_relaxed);
    // Encoders ask at every call: a hit builds its map key without allocating.
    thread_local std::string map_key;
    map_key.assign(key).append("#").append(entry);
    // The lock is held through compilation, so two threads asking for the same key compile it
    // once, while every other lookup waits meanwhile.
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

std::atomic<uint64_t> g_table_releases{0};

uint64_t table_hash(const void* data, uint64_t len) {
    // The same basis as the mel-table cache, so keys stay comparable.
    uint64_t h = 1469598103934665603ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (uint64_t i = 0; i < len; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

std::string table_key(const void* data, uint64_t len, const char* name, const std::string& tag) {
    std::string key = name;
    // Example: name "w", empty tag, 32 bytes gives "w" + the narrowed FNV hash + "_32"; with tag
    // "p7" it gives "wp7_32".
    key += tag.empty() ? std::to_string(narrow_hash(table_hash(data, len))) : tag;
    return key + "_" + std::to_string(len);
}

namespace {

// A table's device copy, the tag it was asked under and its byte count; the
// bytes themselves are compared in the copy.
struct Table {
    std::string tag;
    uint64_t len;
    MTL::Buffer* buffer;
    Table(std::string t, uint64_t n, MTL::Buffer* b) : tag(std::move(t)), len(n), buffer(b) {}
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { buffer->release(); }
};

using NameStores = std::unordered_map<std::string, std::unique_ptr<LruStore<Table>>>;

struct Clears {
    std::mutex mu;
    std::vector<void (*)()> fns;
};

Clears& clears() {
    static auto* c = new Clears;
    return *c;
}

std::mutex& table_mu() {
    static auto* mu = new std::mutex;
    return *mu;
}

NameStores& table_stores() {
    // The emptying function is registered once, when the stores are first made, and takes table_mu
    // itself.
    static auto* s = [] {
        register_table_clear([] {
            std::lock_guard<std::mutex> lock(table_mu());
            for (auto& kv : table_stores()) kv.second->clear();
        });
        return new NameStores;
    }();
    return *s;
}

}  // namespace

MTL::Buffer* cached_table_buffer(const void* data, uint64_t len, const char* name, const std::string& tag) {
    // The name is left out of the key because it already picks the store.
    const uint64_t key = narrow_hash(std::hash<std::string>{}(table_key(data, len, "", tag)));
    std::lock_guard<std::mutex> lock(table_mu());
    std::unique_ptr<LruStore<Table>>& store = table_stores()[name];
    if (!store) store = std::make_unique<LruStore<Table>>(kTablesPerName, kTableBytesPerName, 4, false);
    const auto same = [&](const Table& t) {
        // Lengths are compared before memcmp, so it never reads past either copy; zero-length
        // tables match on tag alone.
        return t.len == len && t.tag == tag && (len == 0 || std::memcmp(t.buffer->contents(), data, len) == 0);
    };
    if (Table* t = store->find(key, same)) return t->buffer;
    MTL::Buffer* b = shared_buffer(data, len);  // throws rather than yield null
    std::unique_ptr<Table> t;
    try {
        t = std::make_unique<Table>(tag, len, b);
    } catch (...) {
        // The buffer is not yet owned by any Table, so it is released here.
        b->release();
        throw;
    }
    // Charged at least 16 bytes, the smallest buffer shared_buffer makes.
    return store->insert(key, std::move(t), std::max<uint64_t>(len, 16)).buffer;
}

size_t table_cache_size() {
    std::lock_guard<std::mutex> lock(table_mu());
    size_t n = 0;
    for (const auto& kv : table_stores()) n += kv.second->size();
    return n;
}

void register_table_clear(void (*clear)()) {
    std::lock_guard<std::mutex> lock(clears().mu);
    clears().fns.push_back(clear);
}

void clear_table_cache() {
    // Makes sure this file's emptying function is in the list, even if no table was ever asked
    // for.
    table_stores();  // registered, if not yet
    std::vector<void (*)()> fns;
    {
        std::lock_guard<std::mutex> lock(clears().mu);
        fns = clears().fns;
    }
    // The functions run on a copy, outside clears().mu, so one of them may register another
    // without deadlock.
    for (auto fn : fns) fn();
    note_table_release();
}

}  // namespace tonvik::metal
