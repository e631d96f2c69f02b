// Times one complex row transform on the row path, single thread:
// ns per transform and nominal GFLOP/s (5 n log2 n / t).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "cpu_engine/row_fft.h"

namespace {

using namespace tonvik::cpu_engine;

template <class T>
double ns_per_transform(int n) {
    std::vector<T> in(2 * n), out(2 * n), a(2 * n), b(2 * n);
    std::mt19937 gen(n);
    std::uniform_real_distribution<T> dist(-1, 1);
    for (auto& v : in) v = dist(gen);
    const auto plan_table = row_plan<T>(n, false);
    const RowPlan<T>& plan = *plan_table;
    // Enough repetitions for about 20 ms per sample; best of five samples.
    const int reps = std::max(1, static_cast<int>(2e7 / (5.0 * n * std::log2(n) + 100)));
    double best = 1e30;
    for (int sample = 0; sample < 5; ++sample) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            row_fft(in.data(), out.data(), n, plan, false, T(1), a.data(), b.data());
            std::swap(in, out);
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
    }
    return best;
}

}  // namespace

int main() {
    const int lengths[] = {64,   128,  256,  512,  1024, 2048, 4096, 8192, 16384,
                           96,   100,  144,  243,  360,  625,  1000, 1155, 1331,
                           1715, 2187, 3000, 4096 + 4096 / 2, 9000, 10000};
    std::printf("%8s %12s %10s %12s %10s\n", "n", "double ns", "GFLOP/s", "float ns", "GFLOP/s");
    for (int n : lengths) {
        const double flops = 5.0 * n * std::log2(static_cast<double>(n));
        const double td = ns_per_transform<double>(n);
        const double tf = ns_per_transform<float>(n);
        std::printf("%8d %12.1f %10.2f %12.1f %10.2f\n", n, td, flops / td, tf, flops / tf);
    }
}
