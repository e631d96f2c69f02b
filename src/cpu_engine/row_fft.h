#pragma once
// One complex row of a 13-smooth length through the pass schedule of its plan:
// a fused first pass where the schedule allows, then twiddled passes that
// ping-pong between two scratch rows, the last one writing `out` with the scale.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/threadpool.h"
#include "cpu_engine/first_pass_input.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/rpass_first_odd.h"
#include "cpu_engine/rpass_first_pow2.h"
#include "cpu_engine/rpass_square_prime.h"
#include "cpu_engine/rpass_twiddled.h"
#include "cpu_engine/simd.h"
#include "platform/thread.h"

namespace tonvik::cpu_engine {

// How row_fft runs one pass of units() units: body(PassRange) for ranges
// that tile [0, units()), or body(WholePass). Every unit computes the same
// whatever range holds it, so the choice never changes a result. row_fft's
// pass bodies are forced inline: called out of line, rows of 256 to 512
// points took 4-10% longer.
struct SerialPasses {
    template <class Units, class Body>
    void operator()(const Units&, const Body& body) const {
        body(WholePass{});
    }
};

// SerialPasses feeding `feed` from every column block of the vector passes.
struct FeedingPasses {
    LineFeed* feed;

    template <class Units, class Body>
    void operator()(const Units&, const Body& body) const {
        body(FedPass{feed});
    }
};

// One long row (more than 128 points) over the worker pool in a single
// region: every job of the team walks the same passes, claims ranges of each
// (`ranges` per pass) and waits until all of the pass is done before it goes
// on. A region costs several microseconds, a wait on a counter far less. A
// job that starts late finds passes done; one alone does them all, so a busy
// pool never stalls.
class PassTeam {
public:
    explicit PassTeam(int ranges) : ranges_(ranges) {}
    int ranges() const { return ranges_; }

    struct alignas(64) Pass {
        std::atomic<int> next{0};  // the next range to claim
        std::atomic<int> done{0};  // ranges finished
    };
    // Passes of one row: its schedule (at most 31 steps for an int length),
    // a split or merge, and a final scale.
    static constexpr int kMaxPasses = 40;
    Pass& pass(int i) { return passes_[i]; }

private:
    int ranges_;
    std::array<Pass, kMaxPasses> passes_;
};

// A team member's view, the `spread` of row_fft.
struct TeamPasses {
    PassTeam* team;
    int* index;  // this member's next pass

    template <class Units, class Body>
    void operator()(const Units& units_of_pass, const Body& body) const {
        PassTeam::Pass& p = team->pass((*index)++);
        const std::ptrdiff_t units = units_of_pass();
        const int count = static_cast<int>(std::min<std::ptrdiff_t>(team->ranges(), units));
        const int claims = std::max(count, 1);
        for (int c = p.next.fetch_add(1, std::memory_order_relaxed); c < claims;
             c = p.next.fetch_add(1, std::memory_order_relaxed)) {
            // Ranges whenever the pass has units, even one range: the same
            // loop then runs every unit on any thread count, and a compiler
            // that fuses the whole pass's loop otherwise cannot change a bit.
            if (units < 2) body(WholePass{});
            else body(PassRange{units * c / count, units * (c + 1) / count});
            p.done.fetch_add(1, std::memory_order_release);
        }
        // Another member may lose its processor inside a range: yield now and then.
        for (unsigned spins = 1; p.done.load(std::memory_order_acquire) < claims; ++spins) {
            if (spins % 256 == 0) std::this_thread::yield();
            else platform::spin_pause();
        }
    }
};

// body(spread) in every job of a team of `ranges` pool jobs, spread a TeamPasses.
template <class Body>
void run_team(int ranges, const Body& body) {
    PassTeam team(ranges);
    parallel_for_jobs(ranges, [&](int) {
        int index = 0;
        body(TeamPasses{&team, &index});
    });
}

// The 16-point passes of the power-of-two rows of 64 to 4096 points, as
// (n, m). With both as constants a column block's 16 loads and 16 stores
// address one pointer each plus fixed offsets; with run-time strides the
// compiler keeps 32 pointers, spills them, and spends about as many integer
// instructions per block as vector ones.
inline constexpr std::pair<int, int> kFixedSpans[] = {{64, 4},    {128, 8},    {256, 16},  {512, 32},   {1024, 4},
                                                      {1024, 64}, {2048, 8},   {2048, 128}, {4096, 16}, {4096, 256}};

// f(n, m) with both as std::integral_constant when (n, m) is in kFixedSpans,
// else as ints. The same operations either way: only the addressing differs.
template <size_t I = 0, class F>
inline void with_fixed_span(int n, int m, const F& f) {
    if constexpr (I == std::size(kFixedSpans)) {
        f(n, m);
    } else {
        constexpr std::pair<int, int> s = kFixedSpans[I];
        if (n == s.first && m == s.second) {
            f(std::integral_constant<int, s.first>{}, std::integral_constant<int, s.second>{});
        } else {
            with_fixed_span<I + 1>(n, m, f);
        }
    }
}

// Rows of 256 and 512 points (schedules 4 4 4 4 and 8 4 4 4) as row_fft
// runs them: the fused first pass of two entries into scratch_b, then one
// 16-point pass of entries 2 and 3 into out, the same passes on the same
// arguments, with both lengths constant. Row_fft's schedule walk took a
// tenth of the time of a float row of 256 in a batch, and the constant
// strides spare the first pass its 16 or 32 run-time offsets, which the
// compiler moved back from vector registers in every block. Out of line, so
// that the other lengths keep row_fft's code as it was: inlined, rows of 64
// and 128 points measured 1-3% slower in some runs.
template <class T, class Spread>
[[gnu::noinline]] void row_fft_256_512(const T* in, T* out, int n, const RowPlan<T>& plan, bool inverse, T scale,
                                       T* scratch_b, FirstPassInput<T> first, const Spread& spread) {
    using twiddled::pass_units;
    constexpr int B = cvec<T>::slots;
    const auto mask = direction_mask<T>(inverse);
    const T* tw = plan.tw.data();
    const T* tw24 = plan.tw24.data();
    const auto whole = [] { return std::ptrdiff_t{1}; };
    const auto two_passes = [&](auto nn, auto mm) __attribute__((always_inline)) {
        if constexpr (decltype(nn)::value == 256) {
            spread([&] { return std::ptrdiff_t{nn / 16 / B}; }, [&](auto pr) __attribute__((always_inline)) {
                rpass16_first(in, scratch_b, nn, tw + plan.tw_offset[1], inverse, T(1), first.mul, first.mul_im, pr);
            });
        } else {
            spread(whole, [&](auto pr) __attribute__((always_inline)) {
                rpass32_first(in, scratch_b, nn, tw + plan.tw_offset[1], inverse, T(1), first.mul, first.mul_im, pr);
            });
        }
        const size_t r16 = plan.r16_offset[2];
        spread([&] { return pass_units<T>(16, nn, mm); }, [&](auto pr) __attribute__((always_inline)) {
            if (r16 != kNoTable)
                rpass16_radix(scratch_b, out, nn, mm, plan.r16.data() + r16, inverse, scale, pr);
            else
                rpass16(scratch_b, out, nn, mm, tw24 + plan.tw24_offset[2], tw24 + plan.tw24_offset[3], mask, scale,
                        pr);
        });
    };
    if (n == 256) two_passes(std::integral_constant<int, 256>{}, std::integral_constant<int, 16>{});
    else two_passes(std::integral_constant<int, 512>{}, std::integral_constant<int, 32>{});
}

// out[k] = scale * sum_j x_j exp(-+2 pi i jk/n), x_j the input after `first`.
// Rows are interleaved complex, n points each; in, out and the two scratch rows
// must not overlap, except in == out when the schedule has two passes or more.
// A null scratch_a (n > 128, in not out) lets out stand in for it: one row
// less streamed through the caches, which pays once a row outgrows them.
// `spread` runs the passes (SerialPasses: all on this thread).
template <class T, class Spread = SerialPasses>
void row_fft(const T* in, T* out, int n, const RowPlan<T>& plan, bool inverse, T scale, T* scratch_a,
             T* scratch_b, FirstPassInput<T> first = {}, const Spread& spread = {}) {
    using twiddled::pass_units;
    constexpr int B = cvec<T>::slots;
    const auto mask = direction_mask<T>(inverse);
    const T* tw = plan.tw.data();
    const T* tw24 = plan.tw24.data();

    // The three smallest powers of two run fixed two-pass sequences, on this
    // thread whatever `spread` (no team takes such rows): wrapped in it, they
    // measured up to a fifth slower.
    // Their 16-point pass: entries 1 and 2 at span n / 16.
    const auto last16 = [&](auto nn, auto mm) __attribute__((always_inline)) {
        if (!plan.r16_offset.empty() && plan.r16_offset[1] != kNoTable)
            rpass16_radix(scratch_a, out, nn, mm, plan.r16.data() + plan.r16_offset[1], inverse, scale);
        else
            rpass16(scratch_a, out, nn, mm, tw24 + plan.tw24_offset[1], tw24 + plan.tw24_offset[2], mask, scale);
    };
    if (n == 128) {
        rpass8_first(in, scratch_a, n, inverse, first.mul, first.mul_im);
        last16(std::integral_constant<int, 128>{}, std::integral_constant<int, 8>{});
        return;
    }
    if (n == 64) {
        rpass4_first(in, scratch_a, n, inverse, first.mul, first.mul_im);
        last16(std::integral_constant<int, 64>{}, std::integral_constant<int, 4>{});
        return;
    }
    if (n == 32) {
        rpass8_first(in, scratch_a, n, inverse, first.mul, first.mul_im);
        rpass4(scratch_a, out, n, 8, tw24 + plan.tw24_offset[1], mask, scale);
        return;
    }

    // Every other write goes through `spread`; passes without ranges count one unit.
    const auto whole = [] { return std::ptrdiff_t{1}; };

    // Rows of 256 and 512 points: two passes, without the walk below.
    if constexpr (!std::is_same_v<Spread, TeamPasses>) {
        if (n == 256 || n == 512) {
            row_fft_256_512(in, out, n, plan, inverse, scale, scratch_b, first, spread);
            return;
        }
    }

    const std::vector<int>& radix = plan.radices;
    const int k = static_cast<int>(radix.size());
    if (k == 0) return;

    const FirstPass fp = first_pass(n, radix, std::is_same_v<T, double>, B);
    const bool first16 = fp.first16, first32 = fp.first32, first8 = fp.first8, first20 = fp.first20;

    const T* src = in;
    T* next = scratch_b;
    if (!scratch_a) {
        // The passes before the last alternate between out and scratch_b,
        // starting so that the one before the last writes scratch_b.
        int passes = 1;
        size_t span = 1;
        for (int c = 0; c < fp.entries; ++c) span *= static_cast<size_t>(radix[c]);
        for (size_t e = static_cast<size_t>(fp.entries); e < static_cast<size_t>(k); ++passes) {
            const int step = pass_entries(radix, e, span, B);
            for (int c = 0; c < step; ++c) span *= static_cast<size_t>(radix[e + c]);
            e += static_cast<size_t>(step);
        }
        scratch_a = out;
        if (passes % 2 == 1) next = out;
    }
    bool scaled = false;  // whether the pass that wrote `out` applied the scale
    // Destination and scale of a pass that ends at schedule entry `last`.
    auto target = [&](int last, T*& dst, T& sc) {
        if (last == k - 1) {
            dst = out;
            sc = scale;
        } else {
            dst = next;
            sc = T(1);
            next = next == scratch_b ? scratch_a : scratch_b;
        }
    };

    int i = 0;
    int m = 1;
    T* dst;
    T sc;
    {
        const int r0 = radix[0];
        const bool square = fp.square;
        const int consumed = fp.entries;
        target(consumed - 1, dst, sc);
        scaled = true;
        // Units of the vector first passes: blocks of B columns (see block_columns).
        const auto blocks = [&] { return std::ptrdiff_t{n / (first8 ? 8 : r0) / B}; };
        if (first32) {
            spread(whole, [&](auto pr) __attribute__((always_inline)) {
                rpass32_first(in, dst, n, tw + plan.tw_offset[1], inverse, sc, first.mul, first.mul_im, pr);
            });
        } else if (first16) {
            spread([&] { return std::ptrdiff_t{n / 16 / B}; }, [&](auto pr) __attribute__((always_inline)) {
                rpass16_first(in, dst, n, tw + plan.tw_offset[1], inverse, sc, first.mul, first.mul_im, pr);
            });
        } else if (first20) {
            spread([&] { return std::ptrdiff_t{n / 20 / B}; }, [&](auto pr) __attribute__((always_inline)) {
                rpass20_first(in, dst, n, tw + plan.tw_offset[1], inverse, first.mul, first.mul_im, pr);
            });
            scaled = false;
        } else if (r0 == 4 || r0 == 8) {
            spread(blocks, [&](auto pr) __attribute__((always_inline)) {
                if (first8) rpass8_first(in, dst, n, inverse, first.mul, first.mul_im, pr);
                else if (r0 == 4) rpass4_first(in, dst, n, inverse, first.mul, first.mul_im, pr);
                else rpass8_first(in, dst, n, inverse, first.mul, first.mul_im, pr);
            });
            scaled = false;
        } else {
            spread(whole, [&](auto) __attribute__((always_inline)) {
                if (square && r0 == 3) {
                    rpass9_first(in, dst, n, inverse, sc);
                } else if (square && r0 == 5) {
                    rpass25_first(in, dst, n, inverse, sc, static_cast<const T*>(nullptr));
                } else if (square) {
                    rpass49_first(in, dst, n, inverse, sc);
                } else {
                    switch (r0) {
                        case 2: rpass2_first(in, dst, n); break;
                        case 3: rpassR_first<T, 3>(in, dst, n, inverse, sc); break;
                        case 5: rpassR_first<T, 5>(in, dst, n, inverse, sc); break;
                        case 7: rpassR_first<T, 7>(in, dst, n, inverse, sc); break;
                        case 11: rpassR_first<T, 11>(in, dst, n, inverse, sc); break;
                        default: rpassR_first<T, 13>(in, dst, n, inverse, sc); break;
                    }
                }
            });
            if (!square && r0 == 2) scaled = false;
        }
        for (int c = 0; c < consumed; ++c) m *= radix[c];
        i = consumed;
        src = dst;
    }

    while (i < k) {
        const int r = radix[i];
        const bool pair = i + 1 < k && radix[i + 1] == r;
        if (pair && r == 4 && m % B == 0) {
            target(i + 1, dst, sc);
            const size_t packed = plan.tw16_offset.empty() ? kNoTable : plan.tw16_offset[i];
            const size_t r16 = plan.r16_offset.empty() ? kNoTable : plan.r16_offset[i];
            // Below the packed tables, double rows take the radix-16 step
            // (radix16_pass) and float rows the pair of radix-4 steps: each
            // compiles only its own step for the fixed spans.
            const auto pass = [&](auto pr, auto nn, auto mm) __attribute__((always_inline)) {
                const T* a = tw24 + plan.tw24_offset[i];
                const T* b = tw24 + plan.tw24_offset[i + 1];
                if constexpr (std::is_same_v<T, double>) {
                    if (r16 != kNoTable) rpass16_radix(src, dst, nn, mm, plan.r16.data() + r16, inverse, sc, pr);
                    else rpass16(src, dst, n, m, a, b, mask, sc, pr);
                } else {
                    rpass16(src, dst, nn, mm, a, b, mask, sc, pr);
                }
            };
            spread([&] { return pass_units<T>(16, n, m); }, [&](auto pr) __attribute__((always_inline)) {
                if (packed != kNoTable) {
                    rpass16_packed(src, dst, n, m, plan.tw16.data() + packed, mask, sc, pr);
                    return;
                }
                // Teams take only rows far longer than the fixed spans.
                if constexpr (!std::is_same_v<Spread, TeamPasses>)
                    with_fixed_span(n, m, [&](auto nn, auto mm) { pass(pr, nn, mm); });
                else
                    pass(pr, n, m);
            });
            m *= 16;
            i += 2;
        } else if (pair && (r == 3 || r == 5 || r == 7)) {
            target(i + 1, dst, sc);
            const T* tw_a = tw + plan.tw_offset[i];
            const T* tw_b = tw + plan.tw_offset[i + 1];
            spread(whole, [&](auto) __attribute__((always_inline)) {
                if (r == 3) rpass_sq<T, 3>(src, dst, n, m, tw_a, tw_b, inverse, sc);
                else if (r == 5) rpass_sq<T, 5>(src, dst, n, m, tw_a, tw_b, inverse, sc);
                else rpass_sq<T, 7>(src, dst, n, m, tw_a, tw_b, inverse, sc);
            });
            m *= r * r;
            i += 2;
        } else {
            target(i, dst, sc);
            const T* blk = tw + plan.tw_offset[i];
            // Passes with leftover columns run whole: the tail follows the vector sweep.
            const bool tail = (r == 2 || r == 3 || r == 5 || r == 7) && m % B != 0;
            // Spans of a block or more end on an overlapping vector block
            // instead: rows of 105, 385 and 1155 points took a fifth (double)
            // to a half (float) less time; 1155 = 11 3 5 7 leaves its second
            // pass 3 of 11 columns.
            const bool overlap = tail && m >= B;
            const auto units = [&] { return r <= 7 && !tail ? pass_units<T>(r, n, m) : 1; };
            spread(units, [&](auto pr) __attribute__((always_inline)) {
                const auto pass = [&](auto range) __attribute__((always_inline)) {
                    switch (r) {
                        case 2: rpass2(src, dst, n, m, tw24 + plan.tw24_offset[i], sc, range); break;
                        case 3: rpass3(src, dst, n, m, tw24 + plan.tw24_offset[i], inverse, sc, range); break;
                        case 5: rpass5(src, dst, n, m, tw24 + plan.tw24_offset[i], inverse, sc, range); break;
                        case 7: rpass7(src, dst, n, m, tw24 + plan.tw24_offset[i], inverse, sc, range); break;
                        case 4: rpass4(src, dst, n, m, tw24 + plan.tw24_offset[i], mask, sc, range); break;
                        case 11: rpass_prime_real<T, 11>(src, dst, n, m, blk, inverse, sc); break;
                        default: rpass_prime_real<T, 13>(src, dst, n, m, blk, inverse, sc); break;
                    }
                };
                // A pass with a tail runs whole (one unit), so pr is WholePass there.
                if constexpr (whole_pass_v<decltype(pr)>) {
                    if (overlap) {
                        pass(OverlapPass{});
                        return;
                    }
                }
                pass(pr);
                if (tail)
                    rpass_odd_tail(src, dst, n, r, m, blk, plan.root_cos.data() + plan.root_offset[i],
                                   plan.root_sin.data() + plan.root_offset[i], sc, m - m % B);
            });
            m *= r;
            i += 1;
        }
        scaled = true;
        src = dst;
    }

    // Rows shorter than 16 can end on a power-of-two first pass, which takes
    // no scale (Bluestein's short convolutions).
    if (!scaled && scale != T(1))
        spread(whole, [&](auto) __attribute__((always_inline)) {
            for (int j = 0; j < 2 * n; ++j) out[j] *= scale;
        });
}

}  // namespace tonvik::cpu_engine
