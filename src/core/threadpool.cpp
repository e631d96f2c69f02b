#include "core/threadpool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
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

int hardware_threads() {
    unsigned h = std::thread::hardware_concurrency();
    return h < 1 ? 1 : static_cast<int>(h);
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

struct alignas(64) Flag {
    std::atomic<int> value{0};
};

class Pool {
public:
    static Pool& instance();
    void run(int jobs, int threads, JobFn fn);
    int worker_count() {
        std::lock_guard<std::mutex> lock(run_mu_);
        return static_cast<int>(workers_.size());
    }

private:
    Pool() : go_(new Flag[hardware_threads()]), done_(new Flag[hardware_threads()]) {}
    void ensure(int target);
    void worker_loop(int i);
    void take_jobs();

    std::mutex run_mu_;
    std::mutex wake_mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::unique_ptr<Flag[]> go_;
    std::unique_ptr<Flag[]> done_;
    const JobFn* job_ = nullptr;
    std::exception_ptr error_;
    int job_count_ = 0;
    std::atomic<int> next_{0};
};

Pool& Pool::instance() {
    static std::mutex* mu = [] {
        auto* m = new std::mutex;
        register_fork_lock(m);
        return m;
    }();
    static Pool* pool = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(*mu);
    pid_t pid = getpid();
    if (!pool || pid != owner) {
        // After fork() the old pool's threads do not exist in this process:
        // abandon it as it is and start over.
        pool = new Pool;
        owner = pid;
    }
    return *pool;
}

void Pool::ensure(int target) {
    while (static_cast<int>(workers_.size()) < target) {
        int i = static_cast<int>(workers_.size());
        workers_.emplace_back([this, i] { worker_loop(i); });
    }
}

void Pool::take_jobs() {
    for (;;) {
        int i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= job_count_) return;
        try {
            (*job_)(i);
        } catch (...) {
            next_.store(job_count_, std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(wake_mu_);
            if (!error_) error_ = std::current_exception();
        }
    }
}

void Pool::worker_loop(int i) {
    t_in_pool = true;
    platform::set_qos_user_initiated();
    using clock = std::chrono::steady_clock;
    constexpr auto kSpin = std::chrono::nanoseconds(20'000'000);
    std::atomic<int>& go = go_[i].value;
    for (;;) {
        auto t0 = clock::now();
        for (unsigned misses = 1; !go.load(std::memory_order_acquire); ++misses) {
            platform::spin_pause();
            if (misses % 16 != 0) continue;
            sched_yield();
            if (clock::now() - t0 >= kSpin) {
                std::unique_lock<std::mutex> lock(wake_mu_);
                cv_.wait(lock, [&] { return go.load(std::memory_order_acquire) != 0; });
                break;
            }
        }
        go.store(0, std::memory_order_relaxed);
        take_jobs();
        done_[i].value.store(1, std::memory_order_release);
    }
}

void Pool::run(int jobs, int threads, JobFn fn) {
    std::lock_guard<std::mutex> lock(run_mu_);
    const int wanted = std::min(std::max(threads - 1, 0), jobs - 1);
    ensure(std::min(hardware_threads() - 1, wanted));

    job_ = &fn;
    job_count_ = jobs;
    error_ = nullptr;
    next_.store(0, std::memory_order_relaxed);

    const int w = std::min(wanted, static_cast<int>(workers_.size()));
    for (int i = 0; i < w; ++i) done_[i].value.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> wake(wake_mu_);
        for (int i = 0; i < w; ++i) go_[i].value.store(1, std::memory_order_release);
    }
    cv_.notify_all();

    t_in_pool = true;
    take_jobs();
    t_in_pool = false;

    for (int i = 0; i < w; ++i) {
        for (unsigned misses = 1; !done_[i].value.load(std::memory_order_acquire); ++misses) {
            platform::spin_pause();
            if (misses % 16 == 0) sched_yield();
        }
    }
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

}  // namespace

void set_num_threads(int n) { g_thread_setting.store(std::max(n, 0)); }

int get_num_threads() { return g_thread_setting.load(); }

int max_parallelism() {
    int setting = g_thread_setting.load();
    return setting > 0 ? setting : default_threads();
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

namespace detail {
int pool_worker_count() { return Pool::instance().worker_count(); }
}  // namespace detail

}  // namespace tonvik
