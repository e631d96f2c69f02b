#include "core/threadpool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fork_guard.h"
#include "platform/sysctl.h"
#include "platform/thread.h"

namespace tonvik {

namespace detail {

namespace {
// Base-10 value with leading blanks and a sign; false when no digit was read.
bool leading_int(const char* s, long long& value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end == s) return false;
    value = v;
    return true;
}
}  // namespace

int thread_setting_from_env(const char* tonvik_num_threads, const char* omp_num_threads) {
    long long v = 0;
    // Taken as unsigned, negative values land far above the limit.
    if (tonvik_num_threads && leading_int(tonvik_num_threads, v) &&
        static_cast<unsigned long long>(v) <= 4096)
        return static_cast<int>(v);
    if (omp_num_threads && leading_int(omp_num_threads, v) && v >= 1 && v <= 4096)
        return static_cast<int>(v);
    return 0;
}

}  // namespace detail

namespace {

std::atomic<int> g_thread_setting{
    detail::thread_setting_from_env(std::getenv("TONVIK_NUM_THREADS"), std::getenv("OMP_NUM_THREADS"))};

thread_local bool t_in_pool = false;
thread_local bool t_pool_worker = false;
// Whether this thread holds the pool's run lock, which it must not try again.
thread_local bool t_holds_run = false;

struct HoldsRun {
    HoldsRun() { t_holds_run = true; }
    ~HoldsRun() { t_holds_run = false; }
    HoldsRun(const HoldsRun&) = delete;
    HoldsRun& operator=(const HoldsRun&) = delete;
};

// Read once: the library asks the system (a file under /sys on Linux), a few
// microseconds that every region paid; and the pool's per-worker arrays are
// sized by this count, which a later, larger answer must not outgrow.
int hardware_threads() {
    static const int n = [] {
        unsigned h = std::thread::hardware_concurrency();
        return h < 1 ? 1 : static_cast<int>(h);
    }();
    return n;
}

int default_threads() {
    static const int n = [] {
        int cores = 0;
        if (platform::sysctl_int("hw.physicalcpu", cores) && cores > 0) return cores;
        return hardware_threads();
    }();
    return n;
}

int dense_default_threads() {
    static const int n = default_threads();
    return n;
}

// A job function without ownership or allocation: the region's caller keeps
// the callable alive until every worker has finished.
struct JobFn {
    const void* ctx;
    void (*call)(const void*, int);
    void operator()(int i) const { call(ctx, i); }
};

template <class F>
JobFn job_fn(const F& f) {
    return {&f, [](const void* ctx, int i) { (*static_cast<const F*>(ctx))(i); }};
}

// The pool's current wake limit (workers a region may wake) and the time on
// the steady clock from which it may grow by one: for the idle workers, and
// for effective_parallelism().
alignas(64) std::atomic<int> g_wake_limit{INT32_MAX};
std::atomic<int64_t> g_regrow_at{0};

struct alignas(64) Flag {
    std::atomic<uint32_t> value{0};
};

// Idle threads spin this long before they block. Regions of one call follow
// each other within microseconds, so a short spin saves most wake-ups; a long
// one only takes the processor from whoever else needs it on a busy machine.
// On a virtual machine a worker that blocked can take its host a millisecond
// and more to run again, which sends its next spin back to this one: at 50 us
// loops of back-to-back calls on eight threads that followed a pause (other
// work, one-thread calls) stayed 1.5-7x slower for their whole length, at
// 200 us they ran as fast as without the pause.
constexpr std::chrono::steady_clock::duration kSpin = std::chrono::microseconds(200);

// A worker that is asked again soon after its spin gave up spins longer next
// time, up to this: a caller that works between regions for longer than the
// short spin but less than this (a JAX program around each of our calls, a
// Python loop over small arrays) would otherwise pay a wake-up of every worker
// on every call, which on a virtual machine costs more than the spin.
constexpr std::chrono::steady_clock::duration kSpinMax = std::chrono::milliseconds(1);

// Bounds of the wait before a region wakes one more worker than the last
// region that straggled (see Pool::run).
constexpr std::chrono::steady_clock::duration kRegrowMin = std::chrono::milliseconds(1);
constexpr std::chrono::steady_clock::duration kRegrowMax = std::chrono::milliseconds(128);

// Regions are judged by what straggling cost over at least this much of their
// time together, not one by one (see Pool::run).
constexpr std::chrono::steady_clock::duration kJudgeSpan = std::chrono::milliseconds(8);
// A width just grown by one worker is judged sooner.
constexpr std::chrono::steady_clock::duration kProbeSpan = std::chrono::milliseconds(2);

// After the system refused to start a worker, the pool asks again no sooner than this.
constexpr std::chrono::steady_clock::duration kRestartWait = std::chrono::milliseconds(100);
// How long starting workers may take to become ready before a region runs without them.
constexpr std::chrono::steady_clock::duration kReadyWait = std::chrono::milliseconds(200);

// Spins on ready() for about `spin`; true when it turned true meanwhile.
template <class Ready>
bool spin_until(const Ready& ready, std::chrono::steady_clock::duration spin = kSpin) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    for (unsigned misses = 1;; ++misses) {
        if (ready()) return true;
        platform::spin_pause();
        if (misses % 64 == 0 && clock::now() - t0 >= spin) return ready();
    }
}

// A region's jobs are split into one contiguous block per participant (the
// caller and each woken worker), claimed from one word per block: the
// region's generation in the high half, the count of the block's unclaimed
// jobs in the low half. A worker that wakes late carries an old generation,
// fails to claim and never touches a finished region, so the caller waits for
// the jobs to finish, not for every worker to show up (on a loaded machine a
// woken worker may not run for milliseconds). Each participant drains its own
// block before it takes from the others': a call repeated on the same data
// then gives every thread the same rows as last time, still in its own cache
// (a batch of a few MiB fits the caches of eight cores but not of one).
constexpr uint64_t ticket(uint32_t gen, uint32_t left) { return (uint64_t{gen} << 32) | left; }

struct alignas(64) Block {
    std::atomic<uint64_t> ticket{0};
    int end = 0;  // one past the block's last job; valid under a claim of its generation
};

class Pool {
public:
    static Pool& instance();
    void run(int jobs, int threads, JobFn fn);
    int worker_count() {
        std::lock_guard<std::mutex> lock(run_mu_);
        return static_cast<int>(workers_.size());
    }
    // A region's caller holds run_mu_ until all its jobs are done.
    void idle(const std::function<void()>& fn) {
        std::lock_guard<std::mutex> lock(run_mu_);
        const HoldsRun held;
        fn();
    }
    bool try_idle(const std::function<void()>& fn) {
        std::unique_lock<std::mutex> lock(run_mu_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const HoldsRun held;
        fn();
        return true;
    }

private:
    Pool() : go_(new Flag[hardware_threads()]), blocks_(new Block[hardware_threads()]) { publish_width(); }
    void publish_width();
    void ensure(int target);
    void worker_loop(int i, void* room);
    int take_jobs(uint32_t gen, int self);
    int take_block(Block& b, uint32_t gen);
    void drop_jobs(uint32_t gen);
    void finish_jobs(uint32_t k);

    std::mutex run_mu_;
    std::mutex error_mu_;
    std::mutex done_mu_;
    std::condition_variable done_cv_;
    std::vector<std::thread> workers_;
    std::chrono::steady_clock::time_point restart_at_{};  // see ensure()
    std::atomic<int> ready_{0};                            // workers past their start
    std::unique_ptr<Flag[]> go_;  // the generation each worker is asked to join
    std::unique_ptr<Block[]> blocks_;
    std::atomic<int> block_count_{0};
    const JobFn* job_ = nullptr;
    std::exception_ptr error_;
    int job_count_ = 0;
    uint32_t gen_ = 0;
    // Workers a region may wake, and when and after how long to raise that: see run().
    int wake_limit_ = INT32_MAX;
    std::chrono::steady_clock::time_point last_change_{};
    std::chrono::steady_clock::duration judge_span_ = kJudgeSpan;
    std::chrono::steady_clock::duration regrow_wait_ = kRegrowMin;
    // Time spent in regions with workers since the last judgement, and the
    // part of it the caller waited for stragglers.
    std::chrono::steady_clock::duration spent_{}, lost_{}, alone_{};
    alignas(64) std::atomic<int> done_{0};
    std::atomic<int> caller_asleep_{0};
};

void Pool::publish_width() {
    g_regrow_at.store((last_change_ + regrow_wait_).time_since_epoch().count(), std::memory_order_relaxed);
    g_wake_limit.store(wake_limit_, std::memory_order_relaxed);
}

// Forks seen by this process (counted in the child), so that a region need
// not ask the system for its process id: a system call on every region.
std::atomic<unsigned> g_forks{0};

Pool& Pool::instance() {
    static std::mutex* mu = [] {
        auto* m = new std::mutex;
        register_fork_lock(m);
        pthread_atfork(nullptr, nullptr, [] {
            g_forks.fetch_add(1, std::memory_order_relaxed);
            // A child's first pool starts at full width: size its work for that.
            g_wake_limit.store(INT32_MAX, std::memory_order_relaxed);
        });
        return m;
    }();
    static Pool* pool = nullptr;
    static unsigned owner = 0;
    std::lock_guard<std::mutex> lock(*mu);
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (!pool || forks != owner) {
        // After fork() the old pool's threads do not exist in this process:
        // abandon it as it is and start over.
        pool = new Pool;
        owner = forks;
    }
    return *pool;
}

// Under a limit on the address space or the threads (a container, prlimit)
// the system may refuse a worker its stack: the region then runs on the
// workers that started, the caller's thread at least. Later regions ask again,
// not sooner than kRestartWait after a refusal, which costs a system call for
// every worker missing.
void Pool::ensure(int target) {
    if (static_cast<int>(workers_.size()) >= target) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < restart_at_) return;
    try {
        workers_.reserve(target);
        while (static_cast<int>(workers_.size()) < target) {
            int i = static_cast<int>(workers_.size());
            void* room = reserve_thread_start();
            if (!room) {
                restart_at_ = now + kRestartWait;
                break;
            }
            try {
                workers_.emplace_back([this, i, room] { worker_loop(i, room); });
            } catch (...) {
                release_thread_start(room);
                throw;
            }
        }
    } catch (const std::system_error&) {
        restart_at_ = now + kRestartWait;
    } catch (const std::bad_alloc&) {
        restart_at_ = now + kRestartWait;
    }
    // Each new worker takes its thread-local memory first (see worker_loop):
    // before this call returns, not after a limit set meanwhile. A start that
    // stalls (a thread created in a forked child can wait on a lock another
    // thread of the parent held) only delays the region, which needs none of
    // its workers: it runs on those that are ready, the caller at least.
    const int started = static_cast<int>(workers_.size());
    const auto give_up = std::chrono::steady_clock::now() + kReadyWait;
    while (ready_.load() < started && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void Pool::finish_jobs(uint32_t k) {
    // Read before the jobs count as done: the region stays open until then.
    const int total = job_count_;
    if (done_.fetch_add(static_cast<int>(k)) + static_cast<int>(k) != total) return;
    if (caller_asleep_.load()) {
        std::lock_guard<std::mutex> lock(done_mu_);
        done_cv_.notify_one();
    }
}

int Pool::take_block(Block& b, uint32_t gen) {
    uint64_t t = b.ticket.load(std::memory_order_acquire);
    for (int taken = 0;; ++taken) {
        const uint32_t left = static_cast<uint32_t>(t);
        if (static_cast<uint32_t>(t >> 32) != gen || left == 0) return taken;
        if (!b.ticket.compare_exchange_weak(t, t - 1, std::memory_order_acquire)) continue;
        // The claim keeps the region open, so job_ and the block's end are its own.
        try {
            (*job_)(b.end - static_cast<int>(left));
            finish_jobs(1);
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(error_mu_);
                if (!error_) error_ = std::current_exception();
            }
            // Our own claim still holds the region open while the rest go.
            drop_jobs(gen);
            finish_jobs(1);
        }
        t = b.ticket.load(std::memory_order_acquire);
    }
}

// Withdraws every unclaimed job of the region; they count as finished.
void Pool::drop_jobs(uint32_t gen) {
    const int count = block_count_.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        std::atomic<uint64_t>& word = blocks_[i].ticket;
        uint64_t rest = word.load();
        while (static_cast<uint32_t>(rest >> 32) == gen && static_cast<uint32_t>(rest) != 0 &&
               !word.compare_exchange_weak(rest, ticket(gen, 0))) {
        }
        if (static_cast<uint32_t>(rest >> 32) == gen && static_cast<uint32_t>(rest) != 0)
            finish_jobs(static_cast<uint32_t>(rest));
    }
}

// Own block first, then the others' in turn from the next one on, so that
// helpers spread over the blocks left instead of all meeting on one.
int Pool::take_jobs(uint32_t gen, int self) {
    // A worker that wakes late may read the next region's count: every index
    // below it is a block, and a stale generation claims nothing.
    const int count = block_count_.load(std::memory_order_relaxed);
    int taken = 0;
    for (int k = 0; k < count; ++k) taken += take_block(blocks_[(self + k) % count], gen);
    return taken;
}

void Pool::worker_loop(int i, void* room) {
    // Before the worker counts as started (see take_thread_locals).
    release_thread_start(room);
    take_thread_locals();
    t_in_pool = true;
    t_pool_worker = true;
    ready_.fetch_add(1);
    platform::set_qos_user_initiated();
    std::atomic<uint32_t>& go = go_[i].value;
    uint32_t seen = 0;
    using clock = std::chrono::steady_clock;
    clock::duration spin = kSpin;
    for (;;) {
        auto asked = [&] { return go.load(std::memory_order_acquire) != seen; };
        // Outside the wake limit a worker is not asked: spinning only takes
        // the processor from the threads that do the work.
        auto left_out = [&] { return i >= g_wake_limit.load(std::memory_order_relaxed); };
        const auto idle_from = clock::now();
        if (!(spin_until([&] { return asked() || left_out(); }, spin) && asked())) {
            go.wait(seen, std::memory_order_acquire);
            // Spin as long as this wait lasted, and a quarter more; a wait
            // beyond the bound means the calls have paused: back to short.
            const auto idle = clock::now() - idle_from;
            spin = idle < kSpinMax ? std::min(idle + idle / 4, kSpinMax) : kSpin;
        }
        seen = go.load(std::memory_order_acquire);
        take_jobs(seen, i + 1);
    }
}

void Pool::run(int jobs, int threads, JobFn fn) {
    std::lock_guard<std::mutex> lock(run_mu_);
    const HoldsRun held;
    const int wanted = std::min(std::max(threads - 1, 0), jobs - 1);
    ensure(std::min(hardware_threads() - 1, wanted));

    job_ = &fn;
    job_count_ = jobs;
    error_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    // Generation 0 is every worker's starting point, never a region's.
    if (++gen_ == 0) ++gen_;
    const uint32_t gen = gen_;

    // The caller owns block 0, worker i block i + 1.
    const int w = std::min({wanted, static_cast<int>(workers_.size()), wake_limit_});
    const int parts = w + 1;
    for (int b = 0; b < parts; ++b) {
        const int lo = static_cast<int>(static_cast<int64_t>(jobs) * b / parts);
        const int hi = static_cast<int>(static_cast<int64_t>(jobs) * (b + 1) / parts);
        blocks_[b].end = hi;
        blocks_[b].ticket.store(ticket(gen, static_cast<uint32_t>(hi - lo)), std::memory_order_release);
    }
    block_count_.store(parts, std::memory_order_relaxed);
    for (int i = 0; i < w; ++i) {
        go_[i].value.store(gen, std::memory_order_release);
        go_[i].value.notify_one();
    }

    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    t_in_pool = true;
    const int mine = take_jobs(gen, 0);
    t_in_pool = false;
    const auto t1 = clock::now();

    auto finished = [&] { return done_.load() == jobs; };
    if (!spin_until(finished)) {
        std::unique_lock<std::mutex> wait(done_mu_);
        caller_asleep_.store(1);
        done_cv_.wait(wait, finished);
        caller_asleep_.store(0);
    }
    // When other processes keep the machine busy, a worker loses its
    // processor in the middle of a job and the region waits for it far longer
    // than a job takes (a scheduler time slice, milliseconds), or the woken
    // workers come too late to take a share and the caller does the region
    // alone after paying for the wakes. When such waits take a quarter or
    // more of the time regions spent over the last few milliseconds, or the
    // regions took four fifths or more of what the caller would have needed
    // alone (its time per job times the jobs), later regions wake half the
    // workers, down to none, and the time before a worker is added back
    // doubles; a judgement that finds the width paying halves it again. A
    // width just added back is judged after a shorter span, so that probing a
    // busy machine costs little. A busy machine thus settles near the width
    // that pays, and an idle one is back at full width within a few hundred
    // milliseconds. A lone straggle, which
    // a virtual machine's host causes now and then even when nothing else
    // runs, costs its region once; narrowing for it would cost every region
    // after it. Which thread runs a job never changes its result.
    const auto now = clock::now();
    if (w > 0 && mine > 0) {
        const auto job = (t1 - t0) / mine;
        if (now - t1 > 4 * job + std::chrono::microseconds(100)) lost_ += now - t1;
        spent_ += now - t0;
        alone_ += job * jobs;
    }
    bool changed = false;
    if (spent_ >= judge_span_) {
        const bool straggled = 4 * lost_ >= spent_ || 5 * spent_ >= 4 * alone_;
        spent_ = lost_ = alone_ = clock::duration::zero();
        judge_span_ = kJudgeSpan;
        if (straggled) {
            wake_limit_ = w / 2;
            regrow_wait_ = std::min(2 * regrow_wait_, kRegrowMax);
            last_change_ = now;
        } else {
            regrow_wait_ = std::max(regrow_wait_ / 2, kRegrowMin);
        }
        changed = true;
    }
    if (w == wake_limit_ && wanted > w && now - last_change_ >= regrow_wait_) {
        ++wake_limit_;
        last_change_ = now;
        spent_ = lost_ = alone_ = clock::duration::zero();
        judge_span_ = kProbeSpan;
        changed = true;
    }
    if (changed) publish_width();
    job_ = nullptr;
    if (error_) {
        std::exception_ptr e = std::move(error_);
        error_ = nullptr;
        std::rethrow_exception(e);
    }
}

int threads_for(int cap, int automatic) {
    int setting = g_thread_setting.load();
    if (setting > 0) return setting;
    return cap > 0 ? std::min(automatic, cap) : automatic;
}

void range_region(int64_t n, int64_t grain, int threads, const RangeBody& body) {
    if (n < 1) return;
    const int64_t chunks = grain < 1 ? n : n / grain + (n % grain != 0);
    const int64_t t = std::min<int64_t>(chunks, threads);
    if (t < 2 || t_in_pool) {
        body(0, n);
        return;
    }
    // A thread setting near INT_MAX could ask for more jobs than an int holds;
    // fewer, longer jobs cover the same range.
    const int64_t jobs = std::min<int64_t>({16 * t, chunks, INT32_MAX});
    const int64_t span = n / jobs + (n % jobs != 0);
    auto job = [&](int i) {
        int64_t lo = i * span;
        int64_t hi = std::min(n, lo + span);
        if (lo < hi) body(lo, hi);
    };
    Pool::instance().run(static_cast<int>(jobs), static_cast<int>(t), job_fn(job));
}

// What a new thread's first allocations may need: the C library's malloc
// serves a thread without an arena of its own (whose 64 MiB the limit
// refuses) from pages it maps, 1 MiB at a time at most.
constexpr size_t kThreadStartRoom = size_t{2} << 20;

}  // namespace

void take_thread_locals() {
    // One thread-local of the module takes the module's whole block.
    asm volatile("" : : "r"(&t_in_pool) : "memory");
    (void)std::uncaught_exceptions();
}

void* reserve_thread_start() {
    void* p = mmap(nullptr, kThreadStartRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void release_thread_start(void* room) { munmap(room, kThreadStartRoom); }

void set_num_threads(int n) { g_thread_setting.store(std::max(n, 0)); }

int get_num_threads() { return g_thread_setting.load(); }

int max_parallelism() {
    int setting = g_thread_setting.load();
    return setting > 0 ? setting : default_threads();
}

int effective_parallelism() {
    const int threads = max_parallelism();
    const int limit = g_wake_limit.load(std::memory_order_relaxed);
    if (limit >= threads - 1) return threads;
    // Once the wait is over the next region wakes one worker more: size for it.
    const bool regrow = std::chrono::steady_clock::now().time_since_epoch().count() >=
                        g_regrow_at.load(std::memory_order_relaxed);
    return 1 + limit + (regrow ? 1 : 0);
}

void parallel_for(int64_t n, int64_t grain, const RangeBody& body) {
    range_region(n, grain, max_parallelism(), body);
}

void parallel_for_capped(int64_t n, int64_t grain, int cap, const RangeBody& body) {
    range_region(n, grain, threads_for(cap, default_threads()), body);
}

void parallel_for_dense(int64_t n, int64_t grain, int cap, const RangeBody& body) {
    range_region(n, grain, threads_for(cap, dense_default_threads()), body);
}

void parallel_for_jobs(int count, const JobBody& body) {
    if (count < 1) return;
    const int t = std::min(max_parallelism(), count);
    if (t > 1 && !t_in_pool) {
        auto job = [&](int i) { body(i); };
        Pool::instance().run(count, t, job_fn(job));
        return;
    }
    for (int i = 0; i < count; ++i) body(i);
}

bool with_pool_idle(const std::function<void()>& fn) {
    if (t_in_pool) return false;
    Pool::instance().idle(fn);
    return true;
}

// No region runs while the run lock is free, also when this thread is in a
// job or a table build: only the lock's own holder must not try it.
bool try_with_pool_idle(const std::function<void()>& fn) { return !t_holds_run && Pool::instance().try_idle(fn); }

bool on_pool_worker() { return t_pool_worker; }

InlineRegions::InlineRegions() : was_(t_in_pool) { t_in_pool = true; }

InlineRegions::~InlineRegions() { t_in_pool = was_; }

namespace detail {
int pool_worker_count() { return Pool::instance().worker_count(); }
}  // namespace detail

}  // namespace tonvik
