#pragma once
#include <mutex>

namespace tonvik {

// Leaf locks that must be free in a forked child. Around fork() the forking
// thread takes every registered mutex and releases it again on both sides, so
// no child inherits a mutex that some other (now vanished) thread held.
// A registered mutex must live until the process ends.
void register_fork_lock(std::mutex* mu);

}  // namespace tonvik
