// A torch MPS bridge for the tests: its three functions call hooks that the
// test module sets, since there is no torch MPS stream on this platform.
using PtrFn = void* (*)();
using VoidFn = void (*)();

namespace {
PtrFn g_queue = nullptr;
PtrFn g_command_buffer = nullptr;
VoidFn g_commit = nullptr;
}  // namespace

#define BRIDGE_API extern "C" __attribute__((visibility("default")))

BRIDGE_API void tonvik_test_bridge_set(PtrFn queue, PtrFn command_buffer, VoidFn commit) {
    g_queue = queue;
    g_command_buffer = command_buffer;
    g_commit = commit;
}

BRIDGE_API void* tonvik_torch_mps_dispatch_queue() { return g_queue ? g_queue() : nullptr; }
BRIDGE_API void* tonvik_torch_mps_command_buffer() { return g_command_buffer ? g_command_buffer() : nullptr; }
BRIDGE_API void tonvik_torch_mps_commit() {
    if (g_commit) g_commit();
}
