#include "cpu_engine/even_path.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "core/fork_guard.h"

namespace tonvik::cpu_engine {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

template <class T>
std::unique_ptr<SplitTw<T>> build_split_tw(int n) {
    auto st = std::make_unique<SplitTw<T>>();
    // A negative n wraps to a huge size and throws length_error here.
    const size_t size = 2 * (static_cast<size_t>(static_cast<int64_t>(n / 2)) + 1);
    st->cos_dup.resize(size);
    st->sin_dup.resize(size);
    st->neg_sin_dup.resize(size);
    st->cos_sin.resize(size);
    st->cos_neg_sin.resize(size);
    const double inv_n = 1.0 / n;
    for (size_t k = 0; 2 * k < size; ++k) {
        // The angle of twiddle_cache, so both tables hold the same W_k.
        const double phi = (static_cast<double>(k) * -kTwoPi) * inv_n;
        const T c = static_cast<T>(std::cos(phi)), s = static_cast<T>(std::sin(phi));
        st->cos_dup[2 * k] = st->cos_dup[2 * k + 1] = c;
        st->sin_dup[2 * k] = st->sin_dup[2 * k + 1] = s;
        st->neg_sin_dup[2 * k] = st->neg_sin_dup[2 * k + 1] = -s;
        st->cos_sin[2 * k] = st->cos_neg_sin[2 * k] = c;
        st->cos_sin[2 * k + 1] = s;
        st->cos_neg_sin[2 * k + 1] = -s;
    }
    return st;
}

std::mutex* new_cache_mutex() {
    auto* m = new std::mutex;  // leaked: the fork guard holds it until exit
    register_fork_lock(m);
    return m;
}

}  // namespace

template <class T>
const SplitTw<T>& split_tw(int n) {
    thread_local int last_n = -1;
    thread_local const SplitTw<T>* last = nullptr;
    if (last && last_n == n) return *last;

    static std::mutex* mu = new_cache_mutex();
    static std::unordered_map<int, std::unique_ptr<SplitTw<T>>> cache;
    std::lock_guard<std::mutex> lock(*mu);
    auto it = cache.find(n);
    if (it == cache.end()) {
        // Built under the lock, once per n. A throw leaves the map and the front alone.
        auto built = build_split_tw<T>(n);
        it = cache.emplace(n, std::move(built)).first;
    }
    last_n = n;
    last = it->second.get();
    return *last;
}

template const SplitTw<float>& split_tw<float>(int);
template const SplitTw<double>& split_tw<double>(int);

}  // namespace tonvik::cpu_engine
