// Times one complex row transform on the row path, single thread:
// ns per transform and nominal GFLOP/s (5 n log2 n / t) of one row in cache,
// then ns per row over a batch of distinct rows, 8 MiB of input, whose input
// and output stream through memory: the difference is memory traffic, not
// arithmetic.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "cpu_engine/row_fft.h"

namespace {

using namespace tonvik::cpu_engine;

struct Times {
    double one;    // ns, one row in cache
    double batch;  // ns per row of the batch
};

template <class T>
Times ns_per_transform(int n) {
    const size_t n2 = 2 * static_cast<size_t>(n);
    const size_t rows = std::max<size_t>(8, (size_t(8) << 20) / (n2 * sizeof(T)));
    std::vector<T> in(n2 * rows), out(n2 * rows), a(n2), b(n2);
    std::mt19937 gen(n);
    std::uniform_real_distribution<T> dist(-1, 1);
    for (auto& v : in) v = dist(gen);
    const auto plan_table = row_plan<T>(n, false);
    const RowPlan<T>& plan = *plan_table;
    // Best of five samples of about 20 ms each.
    const auto best = [](int reps, const auto& body) {
        double t = 1e30;
        for (int sample = 0; sample < 5; ++sample) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < reps; ++r) body();
            const auto t1 = std::chrono::steady_clock::now();
            t = std::min(t, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
        }
        return t;
    };
    const int reps = std::max(1, static_cast<int>(2e7 / (5.0 * n * std::log2(n) + 100)));
    Times t;
    t.one = best(reps, [&] { row_fft(in.data(), out.data(), n, plan, false, T(1), a.data(), b.data()); });
    t.batch = best(std::max(1, reps / static_cast<int>(rows)), [&] {
                  for (size_t r = 0; r < rows; ++r)
                      row_fft(in.data() + r * n2, out.data() + r * n2, n, plan, false, T(1), a.data(), b.data());
              }) / rows;
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    // Lengths given on the command line replace the default list.
    std::vector<int> lengths = {64,   128,  256,  512,  1024, 2048, 4096, 8192, 16384,
                                96,   100,  144,  243,  360,  625,  1000, 1155, 1331,
                                1715, 2187, 3000, 4096 + 4096 / 2, 9000, 10000};
    if (argc > 1) {
        lengths.clear();
        for (int i = 1; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
    }
    std::printf("%8s %12s %10s %12s %12s %10s %12s\n", "n", "double ns", "GFLOP/s", "batch ns", "float ns", "GFLOP/s",
                "batch ns");
    for (int n : lengths) {
        const double flops = 5.0 * n * std::log2(static_cast<double>(n));
        const auto td = ns_per_transform<double>(n);
        const auto tf = ns_per_transform<float>(n);
        std::printf("%8d %12.1f %10.2f %12.1f %12.1f %10.2f %12.1f\n", n, td.one, flops / td.one, td.batch, tf.one,
                    flops / tf.one, tf.batch);
    }
}
