// Running a dispatch. Threadgroups are shared out over this layer's workers
// (the committing thread works too). Within a group, kernels without barriers
// or SIMD operations run their threads as a plain loop; the others run each
// thread as a fiber on a stack pool of the participant's slot, switching at
// every barrier and SIMD exchange.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fork_guard.h"
#include "core/threadpool.h"
#include "platform/metal/internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TVK_ASAN 1
#else
#define TVK_ASAN 0
#endif

namespace tonvik::mtl {
namespace {

namespace ctx = boost::context::detail;

// Kernel code runs on these stacks unchecked; a guard page below each one
// turns an overflow into a fault instead of silent damage to a neighbour.
constexpr size_t stack_bytes = 128 * 1024;
constexpr size_t guard_bytes = 4096;

enum FiberState : uint8_t { ready, at_barrier, at_simd, finished };

// Frames that never return (a finished fiber's last switch, threads left
// waiting at a divergent barrier) leave their redzones marked on the stack;
// the next fiber on that stack, or memory mapped there later, must not
// inherit the marks.
void clear_stack_marks(const void* p, size_t bytes) {
#if TVK_ASAN
    __asan_unpoison_memory_region(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}
constexpr size_t final_frames_bytes = 16 * 1024;

struct Fiber {
    ctx::fcontext_t ctx;
    void* fake_stack;  // sanitizer bookkeeping
    FiberState state;
};

// Lanes waiting at a barrier (barred) take no part in an exchange, as
// inactive lanes on a GPU: the exchange goes on without them.
struct SimdGroup {
    unsigned lanes, waiting, done, barred;
    unsigned parity;  // which of the two slot sets the pending exchange writes
    alignas(16) unsigned char slot[2][simd_width][16];
};

struct WorkerState;

struct GroupRun {
    const KernelInfo* kernel;
    const Launch* launch;
    unsigned n;
    unsigned cur;
    unsigned at_barrier, done;
    Fiber* fibers;
    SimdGroup* simd;
    std::vector<unsigned>* next;
    WorkerState* w;
    ctx::fcontext_t sched;
    const void* sched_stack;
    size_t sched_stack_size;
};

thread_local GroupRun* t_run = nullptr;

// Resources of one participant slot of a dispatch: fiber stacks, fiber
// records, SIMD slots, threadgroup memory. Slot 0 is the committing thread
// (dispatches run one at a time), slot i the pool's worker i; so the stacks
// are bounded by the worker count, whatever threads commit.
struct WorkerState {
    char* stacks = nullptr;
    size_t stack_count = 0;
    std::vector<Fiber> fibers;
    std::vector<SimdGroup> simd;
    std::vector<unsigned> ready, next;
    std::vector<unsigned char> tg_store;

    ~WorkerState() { release_stacks(); }
    void release_stacks() {
        if (!stacks) return;
        for (size_t i = 0; i < stack_count; ++i) clear_stack_marks(stack_low(unsigned(i)), stack_bytes);
        munmap(stacks, stack_count * (stack_bytes + guard_bytes));
        stacks = nullptr;
        stack_count = 0;
    }
    // Stack tops are staggered by a cache line per fiber: equal offsets within
    // a page would put every fiber's saved registers in the same cache set.
    void* stack_top(unsigned i) const {
        return stacks + (i + 1) * (stack_bytes + guard_bytes) - (i % 64) * 64;
    }
    void* stack_low(unsigned i) const { return stacks + i * (stack_bytes + guard_bytes) + guard_bytes; }

    // Stacks and records for n fibers; false when the system refuses them.
    // std::bad_alloc leaves the stacks as they were.
    bool reserve(unsigned n) {
        if (n <= stack_count) return true;
        if (fibers.size() < n) fibers.resize(n);
        size_t one = stack_bytes + guard_bytes;
        void* p = mmap(nullptr, n * one, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED) return false;
        for (unsigned i = 0; i < n; ++i)
            if (mprotect(static_cast<char*>(p) + i * one, guard_bytes, PROT_NONE) != 0) {
                // Out of mappings: no stacks rather than stacks without guards.
                munmap(p, n * one);
                return false;
            }
        release_stacks();
        stacks = static_cast<char*>(p);
        stack_count = n;
        return true;
    }
};

WorkerState& slot_state(unsigned slot) {
    static std::mutex mu;
    static auto* states = new std::vector<std::unique_ptr<WorkerState>>;
    std::lock_guard<std::mutex> lock(mu);
    if (states->size() <= slot) states->resize(slot + 1);
    auto& st = (*states)[slot];
    if (!st) st = std::make_unique<WorkerState>();
    return *st;
}

// Slots that may run fiber groups: each holds up to 1024 stacks of two
// mappings (guard and stack), and the process has vm.max_map_count in all;
// the slots' stacks take at most half of it.
unsigned fiber_slots() {
    static const unsigned n = [] {
        unsigned long max_maps = 65530;
        std::ifstream f("/proc/sys/vm/max_map_count");
        unsigned long v = 0;
        if (f >> v && v > 0) max_maps = v;
        unsigned long per_slot = 2ul * max_threads_per_group + 16;
        return static_cast<unsigned>(std::max(1ul, std::min(1024ul, max_maps / 2 / per_slot)));
    }();
    return n;
}

void to_scheduler(GroupRun* g, bool final) {
    Fiber& f = g->fibers[g->cur];
#if TVK_ASAN
    __sanitizer_start_switch_fiber(final ? nullptr : &f.fake_stack, g->sched_stack, g->sched_stack_size);
#endif
    ctx::transfer_t t = ctx::jump_fcontext(g->sched, nullptr);
    // Resumed: the scheduler has set g->cur to this fiber again.
    g = static_cast<GroupRun*>(t.data);
    g->sched = t.fctx;
#if TVK_ASAN
    __sanitizer_finish_switch_fiber(g->fibers[g->cur].fake_stack, nullptr, nullptr);
#endif
    (void)f;
}

void release_barrier(GroupRun* g) {
    for (unsigned i = 0; i < g->n; ++i)
        if (g->fibers[i].state == at_barrier) {
            g->fibers[i].state = ready;
            g->next->push_back(i);
        }
    g->at_barrier = 0;
    for (unsigned s = 0, ns = (g->n + simd_width - 1) / simd_width; s < ns; ++s) g->simd[s].barred = 0;
}

void release_simd(GroupRun* g, unsigned sg) {
    unsigned lo = sg * simd_width, hi = std::min(g->n, lo + simd_width);
    for (unsigned i = lo; i < hi; ++i)
        if (g->fibers[i].state == at_simd) {
            g->fibers[i].state = ready;
            g->next->push_back(i);
        }
    g->simd[sg].waiting = 0;
    g->simd[sg].parity ^= 1;
}

// A pending exchange goes on once every lane has come, returned or stopped at a barrier.
void check_simd(GroupRun* g, unsigned sg) {
    SimdGroup& s = g->simd[sg];
    if (s.waiting && s.waiting + s.done + s.barred == s.lanes) release_simd(g, sg);
}

void fiber_main(ctx::transfer_t t) {
    auto* g = static_cast<GroupRun*>(t.data);
    g->sched = t.fctx;
#if TVK_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &g->sched_stack, &g->sched_stack_size);
#endif
    unsigned tid = g->cur;
    g->kernel->run_thread(g->launch, tid);
    // Returned: a thread that has left counts as arrived at every later barrier.
    g = t_run;
    g->fibers[tid].state = finished;
    g->done++;
    g->simd[tid / simd_width].done++;
    if (g->at_barrier && g->at_barrier + g->done == g->n) release_barrier(g);
    check_simd(g, tid / simd_width);
    to_scheduler(g, true);
    std::abort();  // never resumed
}

void resume(GroupRun* g, unsigned i) {
    g->cur = i;
    Fiber& f = g->fibers[i];
#if TVK_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, g->w->stack_low(i), stack_bytes);
#endif
    ctx::transfer_t t = ctx::jump_fcontext(f.ctx, g);
#if TVK_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
    if (f.state == finished)
        clear_stack_marks(static_cast<char*>(g->w->stack_low(i)) + stack_bytes - final_frames_bytes,
                          final_frames_bytes);
#endif
    f.ctx = t.fctx;
}

enum GroupResult : int { group_ok = 0, group_deadlock = 1, group_no_stacks = 2 };

// Runs one threadgroup as fibers, on the stacks and records prepare() gave w.
GroupResult run_fibers(WorkerState& w, const KernelInfo* kernel, const Launch* launch) {
    unsigned n = launch->count;
    unsigned nsimd = (n + simd_width - 1) / simd_width;
    for (unsigned s = 0; s < nsimd; ++s) {
        w.simd[s].lanes = std::min(simd_width, n - s * simd_width);
        w.simd[s].waiting = w.simd[s].done = w.simd[s].barred = w.simd[s].parity = 0;
    }
    GroupRun g{};
    g.kernel = kernel;
    g.launch = launch;
    g.n = n;
    g.fibers = w.fibers.data();
    g.simd = w.simd.data();
    g.next = &w.next;
    g.w = &w;
    w.ready.clear();
    w.next.clear();
    for (unsigned i = 0; i < n; ++i) {
        w.fibers[i] = Fiber{ctx::make_fcontext(w.stack_top(i), stack_bytes - 4096, fiber_main), nullptr, ready};
        w.ready.push_back(i);
    }
    t_run = &g;
    while (!w.ready.empty()) {
        for (unsigned i : w.ready) resume(&g, i);
        w.ready.swap(w.next);
        w.next.clear();
    }
    t_run = nullptr;
    if (g.done == n) return group_ok;
    // Threads still waiting can never go on: they wait at different barriers.
    for (unsigned i = 0; i < n; ++i)
        if (w.fibers[i].state != finished) clear_stack_marks(w.stack_low(i), stack_bytes);
    return group_deadlock;
}

// The worker pool. One dispatch runs at a time; its groups are taken one by
// one from an atomic counter by the committing thread and the workers.
struct Job {
    const KernelInfo* kernel;
    bool fibers;
    void* const* buffers;
    const unsigned long* tg_lengths;
    unsigned gx, gy, gz;
    unsigned size[3];
    uint64_t total;
    unsigned fiber_slots;  // slots from this one on leave fiber groups to the others
    std::atomic<uint64_t> next{0};
    std::atomic<int> failure{group_ok};
    unsigned seen = 0;  // workers that have taken the job (under the pool's mutex)
};

// The bytes of threadgroup memory a group of j takes, with the offset of each slot.
size_t tg_layout(const Job& j, size_t* offsets) {
    size_t need = 0;
    for (int s = 0; s < max_tg_slots; ++s) {
        offsets[s] = need;
        need += std::max<unsigned long>(16, (j.tg_lengths[s] + 15) & ~15ul);
    }
    return need + 64;
}

// Gives w all the memory a group of j takes, so that running the groups
// allocates nothing; false when the system refuses it (under a limit on the
// address space), where an exception on a worker would end the process.
bool prepare(const Job& j, WorkerState& w) {
    size_t offsets[max_tg_slots];
    const size_t need = tg_layout(j, offsets);
    const unsigned n = j.size[0] * j.size[1] * j.size[2];
    try {
        if (w.tg_store.size() < need) w.tg_store.resize(need);
        if (!j.fibers) return true;
        if (!w.reserve(n)) return false;
        const unsigned nsimd = (n + simd_width - 1) / simd_width;
        if (w.simd.size() < nsimd) w.simd.resize(nsimd);
        w.ready.reserve(n);
        w.next.reserve(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void run_group(Job& j, WorkerState& w, uint64_t gi) {
    size_t offsets[max_tg_slots];
    tg_layout(j, offsets);
    auto base = reinterpret_cast<uintptr_t>(w.tg_store.data());
    auto* aligned = reinterpret_cast<unsigned char*>((base + 63) & ~uintptr_t(63));
    void* tg[max_tg_slots];
    for (int s = 0; s < max_tg_slots; ++s) tg[s] = aligned + offsets[s];
    Launch L;
    L.buf = j.buffers;
    L.tg = tg;
    L.pos[0] = static_cast<unsigned>(gi % j.gx);
    L.pos[1] = static_cast<unsigned>((gi / j.gx) % j.gy);
    L.pos[2] = static_cast<unsigned>(gi / (uint64_t(j.gx) * j.gy));
    std::memcpy(L.size, j.size, sizeof(L.size));
    L.count = j.size[0] * j.size[1] * j.size[2];
    if (!j.fibers) {
        j.kernel->run_group(&L);
    } else if (GroupResult r = run_fibers(w, j.kernel, &L); r != group_ok) {
        j.failure = r;
    }
}

// The slot's memory for the groups of j, or null when it may not run them
// (past the fiber slots) or the system refuses the memory: the slot leaves
// the groups to the others.
WorkerState* ready_slot(const Job& j, unsigned slot) {
    if (j.fibers && slot >= j.fiber_slots) return nullptr;
    WorkerState* w = nullptr;
    try {
        w = &slot_state(slot);
    } catch (const std::bad_alloc&) {
    }
    return w && prepare(j, *w) ? w : nullptr;
}

void work_on(Job& j, unsigned slot) {
    WorkerState* w = ready_slot(j, slot);
    if (!w) return;
    for (;;) {
        uint64_t gi = j.next.fetch_add(1, std::memory_order_relaxed);
        if (gi >= j.total) return;
        run_group(j, *w, gi);
    }
}

struct Pool {
    std::mutex mu;
    std::condition_variable wake, idle;
    Job* job = nullptr;
    uint64_t generation = 0;
    unsigned busy = 0;
    unsigned workers = 0;
    unsigned ready = 0;  // workers that have taken their thread-local memory
};

void worker_loop(Pool* pp, unsigned slot, void* room) {
    // Before the worker counts as started (see take_thread_locals).
    release_thread_start(room);
    take_thread_locals();
    t_run = nullptr;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lk(pp->mu);
    pp->ready++;
    pp->idle.notify_all();
    for (;;) {
        pp->wake.wait(lk, [&] { return pp->job && pp->generation != seen; });
        seen = pp->generation;
        Job* j = pp->job;
        j->seen++;
        pp->busy++;
        lk.unlock();
        work_on(*j, slot);
        lk.lock();
        if (--pp->busy == 0) pp->idle.notify_all();
    }
}

// The pool of the current process: a forked child starts a new one, its
// parent's threads being gone.
Pool& pool() {
    static std::mutex make_mu;
    static Pool* p = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(make_mu);
    if (p && owner == getpid()) return *p;
    p = new Pool;  // the old pool (a parent's) is left as it is
    owner = getpid();
    // Under a limit on the address space or the threads the system may
    // refuse a worker its stack: dispatches then run on those that started,
    // the committing thread at least.
    const unsigned wanted = settings().workers - 1;
    for (unsigned i = 0; i < wanted; ++i) {
        void* room = reserve_thread_start();
        if (!room) break;
        std::thread worker;
        try {
            worker = std::thread(worker_loop, p, i + 1, room);
        } catch (const std::system_error&) {
            release_thread_start(room);
            break;
        }
        worker.detach();
        p->workers = i + 1;
    }
    std::unique_lock<std::mutex> lk(p->mu);
    p->idle.wait(lk, [] { return p->ready == p->workers; });
    return *p;
}

std::mutex& dispatch_mu() {
    static std::mutex* mu = [] {
        auto* m = new std::mutex;
        register_fork_lock(m, ForkLock::outer);
        return m;
    }();
    return *mu;
}

}  // namespace

void runtime_barrier() {
    GroupRun* g = t_run;
    if (!g) {
        std::fputs("tonvik metal: barrier outside a threadgroup\n", stderr);
        std::abort();
    }
    unsigned sg = g->cur / simd_width;
    g->fibers[g->cur].state = at_barrier;
    g->simd[sg].barred++;
    if (++g->at_barrier + g->done == g->n) release_barrier(g);
    else check_simd(g, sg);
    to_scheduler(g, false);
}

void runtime_shuffle_xor(const void* in, void* out, unsigned bytes, unsigned mask) {
    GroupRun* g = t_run;
    if (!g) {
        std::fputs("tonvik metal: SIMD operation outside a threadgroup\n", stderr);
        std::abort();
    }
    unsigned tid = g->cur, lane = tid % simd_width, sg = tid / simd_width;
    Fiber& f = g->fibers[tid];
    SimdGroup& s = g->simd[sg];
    // Two slot sets used in turn, one per exchange of the SIMD group: a lane
    // can reach the next exchange before a slower lane has read this one,
    // never the one after.
    unsigned par = s.parity;
    std::memcpy(s.slot[par][lane], in, bytes);
    f.state = at_simd;
    s.waiting++;
    check_simd(g, sg);
    to_scheduler(g, false);
    g = t_run;
    unsigned src = lane ^ (mask & (simd_width - 1));
    if (src < g->simd[sg].lanes)
        std::memcpy(out, g->simd[sg].slot[par][src], bytes);
    else
        std::memcpy(out, in, bytes);
}

std::string run_dispatch(const MTL::KernelEntry& kernel, void* const* buffers,
                         const unsigned long* tg_lengths, MTL::Size groups, MTL::Size threads) {
    Job j;
    j.kernel = kernel.info;
    j.fibers = kernel.needs_sync;
    j.buffers = buffers;
    j.tg_lengths = tg_lengths;
    j.gx = static_cast<unsigned>(groups.width);
    j.gy = static_cast<unsigned>(groups.height);
    j.gz = static_cast<unsigned>(groups.depth);
    j.size[0] = static_cast<unsigned>(threads.width);
    j.size[1] = static_cast<unsigned>(threads.height);
    j.size[2] = static_cast<unsigned>(threads.depth);
    j.total = uint64_t(j.gx) * j.gy * j.gz;
    j.fiber_slots = fiber_slots();
    if (j.total == 0) return "";

    std::lock_guard<std::mutex> run(dispatch_mu());
    // The committing thread takes its memory before the workers take theirs,
    // and before the first dispatch starts them: under a limit on the address
    // space the room then goes to the thread that runs every group the others
    // leave. Where the system refuses it, the workers that have room run them all.
    const bool own = ready_slot(j, 0) != nullptr;
    Pool& p = pool();
    if (own && (p.workers == 0 || j.total == 1)) {
        work_on(j, 0);
    } else if (p.workers > 0) {
        {
            std::lock_guard<std::mutex> lk(p.mu);
            p.job = &j;
            p.generation++;
        }
        p.wake.notify_all();
        if (own) work_on(j, 0);
        std::unique_lock<std::mutex> lk(p.mu);
        // Without the committing thread every worker must have had its turn.
        if (own) p.job = nullptr;
        p.idle.wait(lk, [&] { return p.busy == 0 && (own || j.seen == p.workers); });
        p.job = nullptr;
    }
    if (j.next.load() < j.total) j.failure = group_no_stacks;  // no thread had room
    switch (j.failure.load()) {
    case group_deadlock:
        return std::string("kernel ") + kernel.info->name +
               ": threads of a threadgroup wait at barriers that never release";
    case group_no_stacks:
        return std::string("kernel ") + kernel.info->name + ": no memory for the threads' stacks";
    default:
        return "";
    }
}

}  // namespace tonvik::mtl
