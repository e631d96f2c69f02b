#pragma once
// The only state kept between GPU calls: compiled pipelines by kernel
// configuration, and constant tables in device buffers.
#include <atomic>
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

// A table's device copy and its byte count (a buffer holds at least 16).
// The copy is shared memory no kernel writes: a hit compares the bytes
// asked for with it.
struct CachedTable {
    uint64_t len;
    MTL::Buffer* buffer;
};
extern std::mutex g_table_mu;
extern std::unordered_map<std::string, std::vector<CachedTable>, NarrowHash<std::string>> g_table_cache;

// 64-bit FNV-1a of the bytes, from the basis 1469598103934665603.
uint64_t table_hash(const void* data, uint64_t len);
// name + tag + "_" + len, or name + table_hash + "_" + len without a tag.
std::string table_key(const void* data, uint64_t len, const char* name, const std::string& tag);
// A device copy of the table, kept under its key until clear_table_cache.
// A hit needs the same bytes, tagged or not: a tag reused for another table
// (a plan key given to another configuration) gets a copy of its own rather
// than one sized and filled for the first.
MTL::Buffer* cached_table_buffer(const void* data, uint64_t len, const char* name, const std::string& tag);
void clear_table_cache();

}  // namespace tonvik::metal
