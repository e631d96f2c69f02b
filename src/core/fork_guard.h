#pragma once
#include <mutex>

namespace tonvik {

// Locks that must be free in a forked child. Around fork() the forking thread
// takes every registered mutex and releases it again on both sides, so no
// child inherits a mutex that some other (now vanished) thread held.
// A registered mutex must live until the process ends.
//
// Leaf locks are taken in any order. An outer lock is one held while a leaf
// lock is taken (a plan builder that asks another cache); outer locks are taken
// before every leaf lock, matching the order the code itself uses.
enum class ForkLock { leaf, outer };

void register_fork_lock(std::mutex* mu, ForkLock kind = ForkLock::leaf);

// Grows by one in every child at fork(): state stamped with an older value
// was left by a thread that the child does not have.
unsigned fork_generation();

}  // namespace tonvik
