// Times the engine's batch drivers on one thread, per path: the even path
// (real rows), the tile path (primes and awkward lengths, many rows), Rader
// and Bluestein; then single long rows, which the drivers spread over the
// pool (their passes shared out, or in four steps), on one thread and on all. Prints ns per row and nominal
// GFLOP/s (5 n log2 n per complex row, half that per real row).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/threadpool.h"
#include "cpu_engine/config.h"
#include "cpu_engine/drivers.h"

namespace {

using namespace tonvik::cpu_engine;

const char* path_name(FftPath p) {
    switch (p) {
        case FftPath::even: return "even";
        case FftPath::bluestein: return "bluestein";
        case FftPath::row: return "row";
        case FftPath::tile: return "tile";
    }
    return "?";
}

template <class F>
double best_ns(F&& run, double work) {
    const int reps = std::max(1, static_cast<int>(2e7 / (work + 100)));
    double best = 1e30;
    for (int sample = 0; sample < 5; ++sample) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
    }
    return best;
}

template <class T>
void bench_case(bool real, int n, long long rows) {
    std::mt19937 gen(n);
    std::uniform_real_distribution<T> dist(-1, 1);
    const double flops_per_row = (real ? 2.5 : 5.0) * n * std::log2(static_cast<double>(n));
    double ns;
    FftPath path;
    if (real) {
        std::vector<T> x(rows * n);
        for (auto& v : x) v = dist(gen);
        std::vector<std::complex<T>> out(rows * (n / 2 + 1));
        path = choose_path(FftDriver::rfft, n, rows, sizeof(T) == 8, bluestein_mult().load());
        ns = best_ns([&] { rfft<T>(x.data(), out.data(), rows, n); }, flops_per_row * rows);
    } else {
        std::vector<std::complex<T>> x(rows * n), out(rows * n);
        for (auto& v : x) v = {dist(gen), dist(gen)};
        path = choose_path(FftDriver::fft, n, rows, sizeof(T) == 8, bluestein_mult().load());
        ns = best_ns([&] { fft<T>(x.data(), out.data(), rows, n, false); }, flops_per_row * rows);
    }
    const double per_row = ns / rows;
    std::printf("%-5s %-6s %7d %6lld %-9s %12.1f %9.2f\n", real ? "rfft" : "fft", sizeof(T) == 8 ? "double" : "float",
                n, rows, path_name(path), per_row, flops_per_row / per_row);
}

}  // namespace

// --long: only the long rows.
int main(int argc, char** argv) {
    const bool long_only = argc > 1 && std::string(argv[1]) == "--long";
    tonvik::set_num_threads(1);
    std::printf("%-5s %-6s %7s %6s %-9s %12s %9s\n", "op", "type", "n", "rows", "path", "ns/row", "GFLOP/s");
    struct Case {
        bool real;
        int n;
        long long rows;
    };
    const Case cases[] = {
        {true, 256, 1000},  {true, 1024, 1000}, {true, 2048, 1000},  {true, 4096, 200},   {true, 1000, 200},
        {true, 1155, 200},  {true, 81, 2000},   {false, 17, 4096},   {false, 31, 4096},   {false, 97, 1024},
        {false, 127, 1024}, {false, 257, 512},  {false, 1009, 128},  {false, 4099, 8},    {false, 8191, 4},
        {false, 2 * 4099, 4}, {false, 65537, 1}, {false, 1024, 1000}, {false, 30, 4096}, {false, 495, 256},
    };
    // Cases given on the command line as op:n:rows (op rfft or fft) run alone, one thread.
    if (argc > 1 && !long_only) {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const size_t p = a.find(':'), q = a.rfind(':');
            const Case c{a.substr(0, p) == "rfft", std::stoi(a.substr(p + 1, q - p - 1)), std::stoll(a.substr(q + 1))};
            bench_case<double>(c.real, c.n, c.rows);
            bench_case<float>(c.real, c.n, c.rows);
        }
        return 0;
    }
    for (const Case& c : long_only ? std::span<const Case>() : std::span<const Case>(cases)) {
        bench_case<double>(c.real, c.n, c.rows);
        bench_case<float>(c.real, c.n, c.rows);
    }

    // Single long rows, which the drivers spread over the pool: from 512 KiB
    // the passes of each row shared out; from 1 MiB, and a power-of-two row
    // alone from 256 KiB, in four steps.
    const Case long_rows[] = {
        {false, 1 << 14, 1}, {false, 1 << 15, 1}, {false, 1 << 15, 2}, {true, 1 << 15, 1},  {true, 1 << 16, 1},
        {false, 1 << 16, 1}, {false, 1 << 17, 1}, {false, 1 << 20, 1}, {false, 1 << 16, 4}, {false, 360360, 1},
        {true, 1 << 17, 1},  {true, 1 << 20, 1},  {true, 2 * 360360, 1},
    };
    for (const int threads : {1, 0}) {
        tonvik::set_num_threads(threads);
        std::printf("\nlong rows, %d threads\n", tonvik::max_parallelism());
        for (const Case& c : long_rows) {
            bench_case<double>(c.real, c.n, c.rows);
            bench_case<float>(c.real, c.n, c.rows);
        }
    }
}
