#pragma once
// The only state kept between GPU calls: compiled pipelines by kernel
// configuration, and constant tables in device buffers.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/metal/metal.h"

namespace tonvik::metal {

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

extern std::mutex g_table_mu;
extern std::unordered_map<std::string, MTL::Buffer*> g_table_cache;

// 64-bit FNV-1a of the bytes, from the basis 1469598103934665603.
uint64_t table_hash(const void* data, uint64_t len);
// name + tag + "_" + len, or name + table_hash + "_" + len without a tag.
std::string table_key(const void* data, uint64_t len, const char* name, const std::string& tag);
// A device copy of the table, kept under its key until clear_table_cache.
// A tagged table is trusted to be the same as the first one stored under
// its key.
MTL::Buffer* cached_table_buffer(const void* data, uint64_t len, const char* name, const std::string& tag);
void clear_table_cache();

}  // namespace tonvik::metal
