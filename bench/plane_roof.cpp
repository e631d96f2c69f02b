// How far the spectral plane reductions can speed up with threads on this
// machine. They read a plane of 85 or 170 MB once and do little arithmetic per
// value, so on T threads none can run faster than a pass that only reads the
// plane (or only copies it, for the adjoints, which write a plane as large).
// For each kernel: its time on one thread and on all, its speed-up, and the
// highest speed-up any kernel of that one-thread time could reach here, its
// one-thread time over the bare pass's time on all threads.
//
//   build/release/plane_roof [rounds]
//
// Planes of 8 x 1025 bins x 2584 frames (8 signals of 60 s at 22.05 kHz,
// n_fft 2048, hop 512), float and double; times are the best of each kernel's
// loops, the kernels taken in turn for `rounds` rounds (default 3) so that a
// change of the machine's load falls on all of them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/spectral.h"

namespace {

using namespace tonvik;

constexpr long long kBatch = 8, kBins = 1025, kFrames = 2584;

double load_average() {
    double v[1] = {0};
    return getloadavg(v, 1) == 1 ? v[0] : -1;
}

// Best seconds per call over loops of about 0.2 s.
double best_seconds(const std::function<void()>& f) {
    using clock = std::chrono::steady_clock;
    f();
    double best = 1e30;
    for (int loop = 0; loop < 3; ++loop) {
        int calls = 0;
        const auto t0 = clock::now();
        double spent = 0;
        while (spent < 0.2) {
            f();
            ++calls;
            spent = std::chrono::duration<double>(clock::now() - t0).count();
        }
        best = std::min(best, spent / calls);
    }
    return best;
}

template <class T>
struct Plane {
    T* data;
    size_t count;
    explicit Plane(size_t n) : data(static_cast<T*>(host_alloc(n * sizeof(T)))), count(n) {}
    ~Plane() { host_release(data); }
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;
};

struct Row {
    std::string name;
    bool writes;  // bounded by the copy rather than the read
    std::function<void()> run;
    double one = 1e30, all = 1e30;
};

template <class T>
void table(int rounds) {
    const size_t n = static_cast<size_t>(kBatch * kBins * kFrames);
    Plane<T> band(n), frame(n), grad(n), copy(n);
    // Magnitudes in [0, 1) with no zero frame, laid out band-major and frame-major.
    uint64_t s = 88172645463325252ull;
    for (size_t i = 0; i < n; ++i) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        band.data[i] = static_cast<T>((s >> 11) * 0x1.0p-53);
    }
    for (long long b = 0; b < kBatch; ++b)
        for (long long k = 0; k < kBins; ++k)
            for (long long t = 0; t < kFrames; ++t)
                frame.data[(b * kFrames + t) * kBins + k] = band.data[(b * kBins + k) * kFrames + t];
    std::memcpy(copy.data, band.data, n * sizeof(T));
    std::memcpy(grad.data, band.data, n * sizeof(T));
    std::vector<T> out(static_cast<size_t>(kBatch * kFrames)), gy(out.size(), T(1));
    const T fstep = T(22050.0 / 2048), p = T(2), amin = T(1e-10), roll = T(0.85);

    std::vector<double> sums(static_cast<size_t>(kBatch * kBins));
    std::vector<Row> rows;
    rows.push_back({"read the plane", false, [&] {
                        // One row of frames per index: contiguous runs, as the wide tiles read them.
                        parallel_for(kBatch * kBins, 1, [&](int64_t lo, int64_t hi) {
                            for (int64_t r = lo; r < hi; ++r) {
                                const T* m = band.data + r * kFrames;
                                T a[16] = {};
                                long long t = 0;
                                for (; t + 16 <= kFrames; t += 16)
                                    for (int i = 0; i < 16; ++i) a[i] += m[t + i];
                                for (; t < kFrames; ++t) a[0] += m[t];
                                T total = 0;
                                for (T v : a) total += v;
                                sums[static_cast<size_t>(r)] = total;
                            }
                        });
                    }});
    rows.push_back({"copy the plane", true, [&] {
                        parallel_for(kBatch * kBins, 1, [&](int64_t lo, int64_t hi) {
                            std::memcpy(copy.data + lo * kFrames, band.data + lo * kFrames,
                                        static_cast<size_t>((hi - lo) * kFrames) * sizeof(T));
                        });
                    }});
    const char* stat_names[] = {"centroid", "bandwidth", "flatness", "rolloff"};
    for (int stat = 0; stat < 4; ++stat)
        rows.push_back({std::string("band ") + stat_names[stat], false, [&, stat] {
                            cpu::spectral_reduce_band_major<T>(band.data, kBatch, kBins, kFrames, stat, fstep, p, amin,
                                                               roll, out.data());
                        }});
    rows.push_back({"frame centroid", false, [&] {
                        cpu::spectral_reduce<T>(frame.data, kBatch * kFrames, kBins, 0, fstep, p, amin, roll,
                                                out.data());
                    }});
    for (int stat = 0; stat < 3; ++stat)
        rows.push_back({std::string("adjoint ") + stat_names[stat], true, [&, stat] {
                            cpu::spectral_adjoint_reduce<T>(frame.data, gy.data(), grad.data, kBatch * kFrames, kBins,
                                                            stat, fstep, p, amin);
                        }});

    const int all = max_parallelism();
    for (int r = 0; r < rounds; ++r)
        for (Row& row : rows) {
            set_num_threads(1);
            row.one = std::min(row.one, best_seconds(row.run));
            set_num_threads(all);
            row.all = std::min(row.all, best_seconds(row.run));
        }
    set_num_threads(0);

    const double mb = static_cast<double>(n * sizeof(T)) / 1e6;
    std::printf("\n%s plane %lld x %lld x %lld (%.1f MB), threads 1 and %d; load %.2f\n",
                sizeof(T) == 4 ? "float32" : "float64", kBatch, kBins, kFrames, mb, all, load_average());
    std::printf("%-20s %10s %10s %9s %9s %12s\n", "kernel", "1 thr ms", "all ms", "speed-up", "GB/s all",
                "ceiling");
    const double read_all = rows[0].all, copy_all = rows[1].all;
    for (const Row& row : rows) {
        const double ceiling = row.one / (row.writes ? copy_all : read_all);
        std::printf("%-20s %10.3f %10.3f %9.2f %9.1f %12.2f\n", row.name.c_str(), row.one * 1e3, row.all * 1e3,
                    row.one / row.all, mb * (row.writes ? 2 : 1) / row.all / 1e3, ceiling);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("plane_roof: best of %d rounds; ceiling = 1-thread time / all-thread time of the bare pass "
                "(read, or copy for the adjoints)\n",
                rounds);
    table<float>(rounds);
    table<double>(rounds);
    return 0;
}
