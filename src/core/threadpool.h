#pragma once
// The process-wide worker pool and its parallel loops. Ranges are half-open
// [lo, hi) of 64-bit signed indices; a loop started inside a job runs inline on
// that thread; the first exception of a region is rethrown on the caller.
#include <cstdint>
#include <functional>

namespace tonvik {

using RangeBody = std::function<void(int64_t, int64_t)>;
using JobBody = std::function<void(int)>;

void set_num_threads(int n);  // stores max(n, 0); 0 means automatic
int get_num_threads();        // the stored setting, not the effective count
int max_parallelism();        // the setting if positive, else the automatic count
// max_parallelism() narrowed to the threads a region started now would run
// on: fewer while other processes keep the machine busy and the pool wakes
// fewer workers. For sizing work; any size still gives the same results.
int effective_parallelism();

void parallel_for(int64_t n, int64_t grain, const RangeBody& body);
// Automatic sizing limited to cap threads (cap <= 0: no limit); a positive
// thread setting overrides the cap.
void parallel_for_capped(int64_t n, int64_t grain, int cap, const RangeBody& body);
void parallel_for_dense(int64_t n, int64_t grain, int cap, const RangeBody& body);
void parallel_for_jobs(int count, const JobBody& body);

// Runs fn while no job runs on any worker of the pool: regions started
// meanwhile wait. False, without running fn, on a thread inside a region,
// which would wait for itself.
bool with_pool_idle(const std::function<void()>& fn);
// The same without waiting, so also from inside a region or a table build:
// false, without running fn, while a region runs.
bool try_with_pool_idle(const std::function<void()>& fn);
// Whether the calling thread is one of the pool's workers, which run jobs only.
bool on_pool_worker();

// While one lives, every region this thread starts runs inline, as inside a
// job. For work that other threads may wait for from inside their own
// regions (a table build): it must not wait for the pool itself.
class InlineRegions {
public:
    InlineRegions();
    ~InlineRegions();
    InlineRegions(const InlineRegions&) = delete;
    InlineRegions& operator=(const InlineRegions&) = delete;

private:
    bool was_;
};

// The thread-locals of a module loaded at run time take their memory at a
// thread's first use of them, and the C library ends the process when it
// finds none (under a limit on the address space). take_thread_locals()
// takes this module's, and the C++ runtime's (which the first exception
// thrown uses), for the calling thread: at import for the importing thread,
// at its start for a worker.
void take_thread_locals();
// Address space kept for a thread about to start, for its first allocations
// (its thread-local memory): null when the system refuses it, and then the
// thread must not be started. The new thread gives it back with
// release_thread_start() right before take_thread_locals().
void* reserve_thread_start();
void release_thread_start(void* room);

namespace detail {
// The thread setting that the two environment variables select (0 when neither does).
int thread_setting_from_env(const char* tonvik_num_threads, const char* omp_num_threads);
// Worker threads started by the current process's pool.
int pool_worker_count();
}  // namespace detail

}  // namespace tonvik
