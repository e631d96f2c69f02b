/*
 * Sends encoded GPU work to one of three places: the torch MPS stream through an optionally loaded
 * bridge library, the calling thread's open batch command buffer, or a fresh command buffer of the
 * module's own queue that is committed and waited for under g_mu. The bridge library and its three
 * entry points are looked up once and kept in function statics. When asked, submit tries the torch
 * path first and falls back when the bridge gives no queue or command buffer. BatchScope holds
 * g_mu and sets g_batch_cb for its life, so submissions on that thread encode into one buffer
 * until finish commits it.
 */
#include "metal/runtime/submit.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "metal/runtime/device.h"

namespace tonvik::metal {

std::mutex g_mu;
thread_local MTL::CommandBuffer* g_batch_cb = nullptr;

namespace {

using PtrFn = void* (*)();
using VoidFn = void (*)();

// Finds this module's own file through the address of one of its functions, then replaces the 7
// characters of "_metal." to name the sibling library; a missing name or a failed dlopen leaves
// null, which disables the torch path.
void* load_bridge() {
    if (const char* v = std::getenv("TONVIK_MPS_TORCH_QUEUE"); v && v[0] == '0') return nullptr;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&metal_available), &info) || !info.dli_fname) return nullptr;
    std::string path = info.dli_fname;
    const size_t at = path.find("_metal.");
    if (at == std::string::npos) return nullptr;
    path.replace(at, 7, "_tonvik_torch_mps.");
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

PtrFn torch_mps_dispatch_queue() {
    // Resolved once; null when the bridge or the symbol is absent.
    static PtrFn f = bridge_sym<PtrFn>("tonvik_torch_mps_dispatch_queue");
    return f;
}

PtrFn torch_mps_command_buffer() {
    static PtrFn f = bridge_sym<PtrFn>("tonvik_torch_mps_command_buffer");
    return f;
}

VoidFn torch_mps_commit() {
    static VoidFn f = bridge_sym<VoidFn>("tonvik_torch_mps_commit");
    return f;
}

// Commits cb and waits for it: runtime_error when it failed.
void commit_and_wait(MTL::CommandBuffer* cb) {
    cb->commit();
    cb->waitUntilCompleted();
    if (cb->status() == MTL::CommandBufferStatusError) {
        NS::Error* e = cb->error();
        const char* what = e && e->localizedDescription() ? e->localizedDescription()->utf8String() : "unknown";
        throw std::runtime_error(std::string("metal: command buffer failed: ") + what);
    }
}

struct PoolScope {
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    ~PoolScope() { pool->release(); }
};

// The torch path; false when torch has no stream or no command buffer to
// give, and nothing was encoded.
bool submit_torch(const EncodeFn& encode) {
    PtrFn queue_fn = torch_mps_dispatch_queue();
    // With no bridge or no queue, this returns false before anything is encoded, so submit falls
    // back to its other paths.
    if (!queue_fn || !queue_fn()) return false;
    auto q = static_cast<dispatch_queue_t>(queue_fn());
    bool encoded = false;
    std::exception_ptr failure;
    // Exceptions are carried out of the block: the torch queue must not be
    // left with one unwinding through it.
    auto block = [&] {
        try {
            // Commit is called both before a command buffer is taken and after encoding; nothing
            // here waits for the work.
            if (VoidFn commit = torch_mps_commit()) commit();
            PtrFn cb_fn = torch_mps_command_buffer();
            auto* cb = cb_fn ? static_cast<MTL::CommandBuffer*>(cb_fn()) : nullptr;
            if (!cb) return;
            // Set before encode runs, so an encode that throws is rethrown rather than retried on
            // another path.
            encoded = true;
            encode(cb);
            if (VoidFn commit = torch_mps_commit()) commit();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    if (q) {
        // Runs the block on torch's queue and waits until it returns.
        dispatch_sync(q, block);
    } else {
        PoolScope pool;
        block();
    }
    if (failure) std::rethrow_exception(failure);
    return encoded;
}

}  // namespace

template <class Fn>
Fn bridge_sym(const char* name) {
    void* h = torch_bridge();
    return h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
}
template PtrFn bridge_sym<PtrFn>(const char*);
template VoidFn bridge_sym<VoidFn>(const char*);

void* torch_bridge() {
    static void* handle = load_bridge();
    return handle;
}

MTL::CommandQueue* queue() {
    static MTL::CommandQueue* q = device() ? device()->newCommandQueue() : nullptr;
    return q;
}

void submit(bool torch, const EncodeFn& encode) {
    if (torch && submit_torch(encode)) return;
    // An open batch on this thread already holds g_mu through its scope, so the work is encoded
    // without locking again.
    if (g_batch_cb) {
        encode(g_batch_cb);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    PoolScope pool;
    MTL::CommandQueue* q = queue();
    if (!q) throw std::runtime_error("no Metal device available");
    MTL::CommandBuffer* cb = q->commandBuffer();
    encode(cb);
    commit_and_wait(cb);
}

BatchScope::BatchScope() : lock_(g_mu, std::defer_lock), pool_(NS::AutoreleasePool::alloc()->init()) {
    MTL::CommandQueue* q = queue();
    // An inner scope, or one without a queue, takes neither the lock nor a buffer and leaves
    // opened_ false, so only the outermost scope commits.
    if (!q || g_batch_cb) return;
    lock_.lock();
    g_batch_cb = q->commandBuffer();
    opened_ = true;
}

void BatchScope::finish() {
    if (!opened_) return;
    opened_ = false;
    MTL::CommandBuffer* cb = g_batch_cb;
    // Cleared before the commit, so a throwing commit_and_wait leaves no batch for later
    // submissions; the lock is still held until the destructor.
    g_batch_cb = nullptr;
    commit_and_wait(cb);
}

BatchScope::~BatchScope() {
    // Not finished: the batch is dropped with the pool, never committed.
    if (opened_) g_batch_cb = nullptr;
    pool_->release();
    // Unlocked only after the pool is released, so no other submission starts while the batch's
    // objects are being freed.
    if (lock_.owns_lock()) lock_.unlock();
}

}  // namespace tonvik::metal
