#pragma once
// Pieces shared by the files of the Metal stand-in; not for its users.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/metal/metal.h"

namespace tonvik::mtl {

// The interface between this layer and a compiled kernel object. The prelude
// declares the same structures in the kernel's own text; abi_version changes
// whenever either side does.
constexpr unsigned abi_version = 1;

struct Launch {
    void* const* buf;  // [max_buffers] bound addresses (buffer contents + offset, or bytes)
    void* const* tg;   // [max_tg_slots] threadgroup memory of this group
    unsigned pos[3];   // threadgroup position in the grid
    unsigned size[3];  // threads per threadgroup
    unsigned count;    // size[0] * size[1] * size[2]
};

struct RuntimeTable {
    unsigned abi;
    void (*barrier)();
    void (*shuffle_xor)(const void* in, void* out, unsigned bytes, unsigned mask);
};

enum ParamKind : int { param_buffer = 0, param_bytes = 1, param_threadgroup = 2 };

struct ParamInfo {
    int kind;
    int index;
    unsigned long bytes;  // size of the referenced value (param_bytes)
};

struct KernelInfo {
    const char* name;
    void (*run_group)(const Launch*);
    void (*run_thread)(const Launch*, unsigned);
    int nparams;
    const ParamInfo* params;
};

constexpr int max_buffers = 31;
constexpr int max_tg_slots = 8;
constexpr unsigned max_threads_per_group = 1024;
constexpr unsigned simd_width = 32;

}  // namespace tonvik::mtl

namespace MTL {

struct KernelEntry {
    const tonvik::mtl::KernelInfo* info;
    bool needs_sync;  // the library's text has barriers or SIMD operations
};

// One loaded kernel object; kept for the life of the process.
struct CompiledObject {
    void* handle = nullptr;
    std::vector<KernelEntry> kernels;
    const KernelEntry* find(const char* name) const;
};

}  // namespace MTL

namespace tonvik::mtl {

const char* prelude_text();

// Settings read once from the environment (see docs/metal-standin.md).
struct Settings {
    bool no_device = false;
    std::string compiler;        // absolute path, empty when none was found
    bool disk_cache = true;
    bool guard = false;          // buffers end at an inaccessible page
    std::string cache_dir;       // empty when the disk cache is off or unusable
    unsigned workers = 1;
};
const Settings& settings();
// maxThreadgroupMemoryLength: TONVIK_METAL_TG_MEMORY (bytes) or 32768.
unsigned long tg_memory_limit();

// Result of translating a library's text to C++.
struct Translation {
    std::string cpp;      // empty on failure
    std::string error;    // compiler-style message on failure
    bool needs_sync = false;
};
Translation translate(const std::string& msl);

// Compiles (or finds in a cache) the library's text. Null with a message on failure.
MTL::CompiledObject* load_library(const std::string& msl, std::string& error);

// The compiler from TONVIK_METAL_CXX and PATH as they are now: an absolute
// path, or "" when none is found. Settings keep the first answer.
std::string find_compiler();

// Test hooks: counts of compiler runs and of disk-cache hits in this process.
unsigned long compiler_runs();
unsigned long disk_cache_hits();
// Wall-clock seconds spent in compiler runs, all threads added.
double compile_seconds();
// Test hook: points the disk cache at dir ("" turns it off) and forgets the
// in-process cache of compiled libraries (loaded objects stay loaded).
void use_cache_dir(const std::string& dir);

// Runs the threadgroups of one dispatch; returns an error text or "".
std::string run_dispatch(const MTL::KernelEntry& kernel, void* const* buffers,
                         const unsigned long* tg_lengths, MTL::Size groups, MTL::Size threads);

// What the compiled kernels call at a barrier and a SIMD exchange.
void runtime_barrier();
void runtime_shuffle_xor(const void* in, void* out, unsigned bytes, unsigned mask);

// Host-side copies of NS objects for error reporting.
NS::Error* make_error(long code, const char* domain, const std::string& text);

}  // namespace tonvik::mtl
