#pragma once
// Where encoded GPU work goes: the torch MPS stream (through the bridge
// module), the thread's open batch, or a command buffer of the module's own
// queue that is committed and waited for.
#include <functional>
#include <mutex>

#include "platform/metal/metal.h"

namespace tonvik::metal {

// Held for every own-queue submission and for the life of an open batch.
extern std::mutex g_mu;
// The thread's open batch command buffer, or null.
extern thread_local MTL::CommandBuffer* g_batch_cb;

// The module's one command queue; null without a device.
MTL::CommandQueue* queue();

using EncodeFn = std::function<void(MTL::CommandBuffer*)>;

// Runs encode once on a command buffer. torch: the torch MPS stream when the
// bridge offers one (committed, not waited for). Otherwise the thread's batch
// (encoded only) or a new command buffer of the module's queue, committed and
// waited for; a failed one throws runtime_error "metal: command buffer
// failed: " + its error. encode must not commit, nor submit outside a batch.
void submit(bool torch, const EncodeFn& encode);

// While alive, the thread's submissions without the torch flag encode into
// one command buffer, committed and waited for by the outermost scope's
// finish. A scope left without finish, by an exception in particular, drops
// its batch uncommitted: none of a failed call's work runs.
class BatchScope {
public:
    BatchScope();
    ~BatchScope();
    // Commits the batch and waits for it; a failed one throws runtime_error
    // "metal: command buffer failed: " + its error. Inner scopes do nothing.
    void finish();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    NS::AutoreleasePool* pool_;
    bool opened_ = false;
};

// The torch MPS bridge: the library beside this module named like it with
// "_metal." replaced by "_tonvik_torch_mps.", loaded on first use unless
// TONVIK_MPS_TORCH_QUEUE starts with 0. Null when there is none.
void* torch_bridge();

template <class Fn>
Fn bridge_sym(const char* name);

}  // namespace tonvik::metal
