#pragma once
// The only state kept between GPU calls: compiled pipelines by kernel
// configuration, and constant tables in device buffers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/metal/metal.h"

namespace tonvik::metal {

// Every process-wide cache and memo hashes its keys through narrow_hash. A
// test keeps only a few bits of it (set_cache_hash_bits), so that unequal
// entries share a hash on every call: a lookup must compare the values it
// stands for, never trust the hash alone.
extern std::atomic<uint64_t> g_cache_hash_mask;
inline uint64_t narrow_hash(uint64_t h) { return h & g_cache_hash_mask.load(std::memory_order_relaxed); }
// Keeps the low bits of every cache hash; 64 restores them all.
void set_cache_hash_bits(int bits);

template <class T>
struct NarrowHash {
    size_t operator()(const T& x) const noexcept { return static_cast<size_t>(narrow_hash(std::hash<T>{}(x))); }
};

using SourceFn = std::function<std::string()>;

// The pipeline of entry in the text that source() generates, compiled the
// first time key + "#" + entry is asked for and kept for the process.
// Throws runtime_error when the text does not compile or lacks the entry;
// a failure is not remembered.
MTL::ComputePipelineState* cached_pipeline(const std::string& key, const SourceFn& source, const char* entry);
// How many times cached_pipeline has been called, hits and misses.
uint64_t pipeline_lookups();
// The map keys of the cached pipelines.
std::vector<std::string> pipeline_keys();

// Dispatch records (bound_dispatch.h) bind table buffers without owning them:
// a cache whose tables they bind counts here each table it drops, before it
// drops it, and a record made before the count moved is never replayed.
extern std::atomic<uint64_t> g_table_releases;
inline uint64_t table_releases() { return g_table_releases.load(std::memory_order_acquire); }
inline void note_table_release() { g_table_releases.fetch_add(1, std::memory_order_acq_rel); }

// 64-bit FNV-1a of the bytes, from the basis 1469598103934665603.
uint64_t table_hash(const void* data, uint64_t len);
// name + tag + "_" + len, or name + table_hash + "_" + len without a tag.
std::string table_key(const void* data, uint64_t len, const char* name, const std::string& tag);
// A device copy of the table (a buffer holds at least 16 bytes), shared memory
// no kernel writes. A hit needs the same name, tag and bytes: a tag reused for
// another table (a plan key given to another configuration) gets a copy of its
// own rather than one sized and filled for the first. Each name keeps its
// tables least recently used first out past kTablesPerName of them or
// kTableBytesPerName bytes, its newest four always: a caller binds a table
// before it asks for four more of that name. Until clear_table_cache.
MTL::Buffer* cached_table_buffer(const void* data, uint64_t len, const char* name, const std::string& tag);
inline constexpr size_t kTablesPerName = 64;
inline constexpr size_t kTableBytesPerName = size_t(64) << 20;
// Tables held, every name together.
size_t table_cache_size();
// Empties every table cache of the module: the tables above, window samples
// and buffers, mel tables, Bluestein chirps and the NOLA memo (their owners
// register them), and retires every dispatch record.
void clear_table_cache();
// Adds an emptying function to those clear_table_cache runs: each cache of the
// module registers its own when it is made.
void register_table_clear(void (*clear)());

}  // namespace tonvik::metal
