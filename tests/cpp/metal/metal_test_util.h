#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/metal/metal.h"

extern char** environ;

namespace metal_test {

// Runs this test binary again with extra environment variables and a filter,
// its output sent to log when one is given; returns its exit status, or -1
// when it did not exit (a signal ended it).
inline int rerun(const std::string& filter, const std::vector<std::string>& vars, const std::string& log = "") {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& v : vars) env.push_back(const_cast<char*>(v.c_str()));
    env.push_back(const_cast<char*>("TONVIK_METAL_TEST_CHILD=1"));
    env.push_back(nullptr);
    std::string f = "--gtest_filter=" + filter;
    char self[] = "/proc/self/exe";
    char brief[] = "--gtest_brief=1";
    char* argv[] = {self, const_cast<char*>(f.c_str()), brief, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool in_child() { return std::getenv("TONVIK_METAL_TEST_CHILD") != nullptr; }

// The process device and queue, made once.
inline MTL::Device* device() {
    static MTL::Device* d = MTL::CreateSystemDefaultDevice();
    return d;
}

inline MTL::CommandQueue* queue() {
    static MTL::CommandQueue* q = device() ? device()->newCommandQueue() : nullptr;
    return q;
}

// An owned reference, released at scope end.
template <class T>
struct Ref {
    T* p = nullptr;
    explicit Ref(T* q) : p(q) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) p->release();
    }
    operator T*() const { return p; }
    T* operator->() const { return p; }
};

// Compiles source and returns the pipeline of entry; throws with the
// library's error text on failure.
inline Ref<MTL::ComputePipelineState> pipeline(const std::string& source, const char* entry) {
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    MTL::CompileOptions* opts = MTL::CompileOptions::alloc()->init();
    opts->setLanguageVersion(MTL::LanguageVersion3_0);
    NS::Error* err = nullptr;
    MTL::Library* lib = device()->newLibrary(NS::String::string(source.c_str(), NS::UTF8StringEncoding), opts, &err);
    opts->release();
    if (!lib) {
        std::string msg = err ? err->localizedDescription()->utf8String() : "unknown";
        pool->release();
        throw std::runtime_error(msg);
    }
    MTL::Function* fn = lib->newFunction(NS::String::string(entry, NS::UTF8StringEncoding));
    lib->release();
    if (!fn) {
        pool->release();
        throw std::runtime_error(std::string("missing kernel ") + entry);
    }
    MTL::ComputePipelineState* p = device()->newComputePipelineState(fn, &err);
    fn->release();
    pool->release();
    return Ref<MTL::ComputePipelineState>(p);
}

template <class T>
MTL::Buffer* buffer_of(const std::vector<T>& v) {
    return device()->newBuffer(v.data(), v.size() * sizeof(T), MTL::ResourceStorageModeShared);
}

template <class T>
std::vector<T> read(const MTL::Buffer* b, size_t n, size_t byte_offset = 0) {
    std::vector<T> out(n);
    std::memcpy(out.data(), static_cast<const char*>(b->contents()) + byte_offset, n * sizeof(T));
    return out;
}

// Encodes with fn into a new command buffer, commits and waits; returns the
// buffer's final status.
struct Pool {
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    ~Pool() { pool->release(); }
};

inline MTL::CommandBufferStatus run(const std::function<void(MTL::CommandBuffer*)>& fn) {
    Pool pool;
    MTL::CommandBuffer* cb = queue()->commandBuffer();
    fn(cb);
    cb->commit();
    cb->waitUntilCompleted();
    return cb->status();
}

// One compute dispatch with buffers bound at 0, 1, ... (each with its offset).
struct Bind {
    MTL::Buffer* buffer = nullptr;
    size_t offset = 0;
    std::vector<unsigned char> bytes;  // setBytes when buffer is null
};

template <class T>
Bind bytes(T v) {
    Bind b;
    b.bytes.resize(sizeof(T));
    std::memcpy(b.bytes.data(), &v, sizeof(T));
    return b;
}

inline void encode(MTL::CommandBuffer* cb, MTL::ComputePipelineState* p, const std::vector<Bind>& binds,
                   MTL::Size groups, MTL::Size threads, size_t tg_bytes = 0) {
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(p);
    for (size_t i = 0; i < binds.size(); ++i) {
        if (binds[i].buffer)
            enc->setBuffer(binds[i].buffer, binds[i].offset, i);
        else
            enc->setBytes(binds[i].bytes.data(), binds[i].bytes.size(), i);
    }
    if (tg_bytes) enc->setThreadgroupMemoryLength(tg_bytes, 0);
    enc->dispatchThreadgroups(groups, threads);
    enc->endEncoding();
}

// The generator's dialect: headers, the I64/TG/DEV definitions and, for
// complex kernels, the cplx helpers.
inline std::string head(bool complex = false) {
    std::string s = "#include <metal_stdlib>\nusing namespace metal;\ntypedef long I64;\n#define TG threadgroup\n#define DEV device\n";
    if (complex)
        s += "typedef float2 cplx;\n"
             "inline cplx cmk(float r, float i){cplx z;z.x=r;z.y=i;return z;}\n"
             "inline cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n"
             "inline cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n"
             "inline cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n";
    return s;
}

inline const char* builtins() {
    return ", uint tid_in_tg [[thread_index_in_threadgroup]], uint3 tg_pos [[threadgroup_position_in_grid]], "
           "uint3 tg_size [[threads_per_threadgroup]]) {\n";
}

}  // namespace metal_test
