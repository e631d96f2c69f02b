/*
 * Builds and caches, per element type and row length n, the split and merge twiddle tables of the
 * even path. split_tw asks a cache keyed by n for the tables, passing a builder and a function
 * that counts the tables' bytes; build_split_tw fills them.
 */
#include "cpu_engine/even_path.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

#include "core/fork_guard.h"

namespace tonvik::cpu_engine {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

template <class T>
std::unique_ptr<SplitTw<T>> build_split_tw(int n) {
    auto st = std::make_unique<SplitTw<T>>();
    if (n < 0) throw std::length_error("split_tw: negative length");
    // Example: n = 1024 gives h = 512 and pairs 0 .. 256, so 514 values per table.
    const size_t size = 2 * (static_cast<size_t>(n / 4) + 1);  // pairs 0 .. h/2
    // Duplicated tables only while h is below kInterleavedSplit; from h = 512 on they stay empty.
    const bool dup = n / 2 < kInterleavedSplit;
    if (dup) {
        st->cos_dup.resize(size);
        st->sin_dup.resize(size);
        st->neg_sin_dup.resize(size);
    }
    st->cos_sin.resize(size);
    st->cos_neg_sin.resize(size);
    const double inv_n = 1.0 / n;
    for (size_t k = 0; 2 * k < size; ++k) {
        // The angle of twiddle_cache, so both tables hold the same W_k.
        const double phi = (static_cast<double>(k) * -kTwoPi) * inv_n;
        const T c = static_cast<T>(std::cos(phi)), s = static_cast<T>(std::sin(phi));
        if (dup) {
            st->cos_dup[2 * k] = st->cos_dup[2 * k + 1] = c;
            st->sin_dup[2 * k] = st->sin_dup[2 * k + 1] = s;
            st->neg_sin_dup[2 * k] = st->neg_sin_dup[2 * k + 1] = -s;
        }
        st->cos_sin[2 * k] = st->cos_neg_sin[2 * k] = c;
        st->cos_sin[2 * k + 1] = s;
        st->cos_neg_sin[2 * k + 1] = -s;
    }
    return st;
}

}  // namespace

template <class T>
TableRef<SplitTw<T>> split_tw(int n) {
    // One cache per T, created on the first call.
    static auto* cache = new_engine_cache<int, SplitTw<T>>();
    return cache->get(n, [n] { return build_split_tw<T>(n); }, [](const SplitTw<T>& st) {
        return vector_bytes(st.cos_dup, st.sin_dup, st.neg_sin_dup, st.cos_sin, st.cos_neg_sin);
    });
}

template TableRef<SplitTw<float>> split_tw<float>(int);
template TableRef<SplitTw<double>> split_tw<double>(int);

}  // namespace tonvik::cpu_engine
