#pragma once
// The per-thread real-FFT workspace of the framed kernels: one per (thread,
// element type, length), holding the staging of one group of rows and choosing
// the engine entry for each group. No Python here: _graph_ffi shares it.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/thread_memory.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/even_path.h"

namespace tonvik::cpu {

// What the rows of a forward group hold: complex bins, |X| or |X|^2.
enum class RfftOutput : int { Complex = 0, Magnitude = 1, Power = 2 };

template <RfftOutput Out, class T>
using rfft_out_t = std::conditional_t<Out == RfftOutput::Complex, std::complex<T>, T>;

// The lengths the engine transforms as a half-length complex row plus a split;
// only these reach the projected entries, which write |X| or |X|^2 directly.
inline bool even_path_length(int n) {
    if (n % 2 != 0 || n < 32) return false;
    const int h = n / 2;
    if (h % 2 == 1 && h < 512) return false;
    return cpu_engine::smooth13(h);
}

// Rows per group: about 16384 samples on the even path, about 65536 otherwise
// (the tile and Bluestein paths gain from more rows per call), kept to whole
// SIMD tiles of 8 (double) or 16 (float) rows.
template <class T>
int rfft_group_size(int n) {
    if (even_path_length(n)) return n <= 128 ? 128 : std::max(1, 16384 / n);
    constexpr int step = sizeof(T) == 8 ? 8 : 16;
    constexpr int hi = sizeof(T) == 8 ? 64 : 128;
    const int g = 65536 / std::max(n, 1) / step * step;
    return std::clamp(g, step, hi);
}

namespace detail {

template <RfftOutput Out>
constexpr cpu_engine::RealSpectrum real_spectrum() {
    static_assert(Out != RfftOutput::Complex);
    return Out == RfftOutput::Magnitude ? cpu_engine::RealSpectrum::Magnitude : cpu_engine::RealSpectrum::Power;
}

template <class E>
void copy_rows(const E* src, long src_stride, E* dst, long dst_stride, int rows, int width) {
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + r * dst_stride, src + static_cast<long>(r) * src_stride, sizeof(E) * width);
}

}  // namespace detail

template <class T>
struct RfftWorkspace {
    using C = std::complex<T>;

    int n;
    int bins;
    int group;
    std::vector<T> input;               // group rows of n samples, staged by the callers
    mutable std::vector<C> spectrum;    // complex staging
    mutable std::vector<T> projected;   // |X| or |X|^2 staging
    mutable std::vector<T> time_out;    // real rows of inverse_group

    explicit RfftWorkspace(int n_)
        : n(n_), bins(n_ / 2 + 1), group(rfft_group_size<T>(n_)),
          input(static_cast<size_t>(static_cast<int64_t>(group) * n_), T(0)) {}

    RfftWorkspace(const RfftWorkspace&) = delete;
    RfftWorkspace& operator=(const RfftWorkspace&) = delete;

    size_t bytes() const {
        return sizeof(T) * (input.capacity() + projected.capacity() + time_out.capacity()) +
               sizeof(C) * spectrum.capacity();
    }

    // |X| or |X|^2 of input rows 0 .. rows-1 into out + r out_stride.
    template <RfftOutput Out>
    void forward_group(T* out, long out_stride, int rows) const {
        if (rows <= 0) return;
        constexpr auto S = detail::real_spectrum<Out>();
        if (even_path_length(n)) {
            T* dst = out_stride == bins ? out : stage(projected, rows);
            cpu_engine::rfft_projected<S, T>(input.data(), dst, rows, n);
            if (dst != out) detail::copy_rows(dst, bins, out, out_stride, rows, bins);
            return;
        }
        C* spec = stage(spectrum, rows);
        cpu_engine::rfft<T>(input.data(), spec, rows, n);
        for (int r = 0; r < rows; ++r) {
            const C* s = spec + static_cast<long>(r) * bins;
            T* o = out + r * out_stride;
            for (int k = 0; k < bins; ++k) {
                const T re = s[k].real(), im = s[k].imag();
                const T p = re * re + im * im;
                o[k] = Out == RfftOutput::Power ? p : std::sqrt(p);
            }
        }
    }

    // Complex bins of input rows 0 .. rows-1.
    void forward_group(C* out, long out_stride, int rows) const {
        if (rows <= 0) return;
        C* dst = out_stride == bins ? out : stage(spectrum, rows);
        cpu_engine::rfft<T>(input.data(), dst, rows, n);
        if (dst != out) detail::copy_rows(dst, bins, out, out_stride, rows, bins);
    }

    // Rows read in place through row_ptrs and windowed inside the first FFT
    // pass; needs rfft_windowed_ok(n). window null: unweighted.
    template <RfftOutput Out>
    void forward_windowed_group(const T* const* row_ptrs, const T* window, T* out, long out_stride,
                                int rows) const {
        if (rows <= 0) return;
        T* dst = out_stride == bins ? out : stage(projected, rows);
        cpu_engine::rfft_windowed_projected<detail::real_spectrum<Out>(), T>(row_ptrs, window, dst, rows, n);
        if (dst != out) detail::copy_rows(dst, bins, out, out_stride, rows, bins);
    }

    void forward_windowed_group(const T* const* row_ptrs, const T* window, C* out, long out_stride,
                                int rows) const {
        if (rows <= 0) return;
        C* dst = out_stride == bins ? out : stage(spectrum, rows);
        cpu_engine::rfft_windowed<T>(row_ptrs, window, dst, rows, n);
        if (dst != out) detail::copy_rows(dst, bins, out, out_stride, rows, bins);
    }

    // Unnormalised inverse of `rows` half spectra: the engine's irfft carries
    // 1/n, so the bins are scaled by n first. The self-conjugate bins lose
    // their imaginary parts, whichever path the engine takes.
    void inverse_group(const C* spec, long spec_stride, T* out, long out_stride, int rows) const {
        if (rows <= 0) return;
        C* s = stage(spectrum, rows);
        const T scale = static_cast<T>(n);
        for (int r = 0; r < rows; ++r) {
            const C* src = spec + r * spec_stride;
            C* row = s + static_cast<long>(r) * bins;
            for (int k = 0; k < bins; ++k) row[k] = C(src[k].real() * scale, src[k].imag() * scale);
            row[0].imag(T(0));
            if (n % 2 == 0) row[bins - 1].imag(T(0));
        }
        T* dst = out_stride == n ? out : stage(time_out, rows, n);
        cpu_engine::irfft<T>(s, dst, rows, n);
        if (dst != out) detail::copy_rows(dst, n, out, out_stride, rows, n);
    }

private:
    // Resizes a staging vector to rows rows of `width` values; shrinking keeps
    // the storage, so pointers handed out earlier stay valid.
    template <class E>
    E* stage(std::vector<E>& v, int rows, int width = 0) const {
        v.resize(static_cast<size_t>(rows) * static_cast<size_t>(width ? width : bins));
        return v.data();
    }
};

// Bytes of workspaces a thread keeps besides the one it asked for last: a
// few lengths in turn (a multi-resolution STFT) keep theirs, and a sweep over
// many lengths does not keep one per length.
inline constexpr size_t kWorkspaceBudget = size_t(8) << 20;

// A thread's workspaces, most recently used first.
template <class T>
struct ThreadRfft {
    std::vector<std::pair<int, std::unique_ptr<RfftWorkspace<T>>>> recent;
    ThreadMemory memory{[](void* holder) { static_cast<ThreadRfft*>(holder)->release(); }, this};

    ThreadRfft() { register_thread_memory(&memory); }
    ~ThreadRfft() { unregister_thread_memory(&memory); }
    ThreadRfft(const ThreadRfft&) = delete;
    ThreadRfft& operator=(const ThreadRfft&) = delete;

    void release() { decltype(recent)().swap(recent); }
};

// The calling thread's workspace for length n, built on first use. It stays
// valid until the thread asks for another length (which may drop the least
// recently used ones past kWorkspaceBudget) or release_thread_memory() frees
// it: callers use one workspace at a time. No lock: each thread reaches only
// its own.
template <class T>
RfftWorkspace<T>& thread_rfft(int n) {
    thread_local ThreadRfft<T> t;
    if (release_asked(t.memory)) t.release();
    auto& recent = t.recent;
    auto it = std::find_if(recent.begin(), recent.end(), [n](const auto& e) { return e.first == n; });
    if (it != recent.end()) {
        std::rotate(recent.begin(), it, it + 1);
        return *recent.front().second;
    }
    // Built before it is inserted: a failed construction leaves no entry.
    auto ws = std::make_unique<RfftWorkspace<T>>(n);
    recent.emplace(recent.begin(), n, std::move(ws));
    size_t kept = 0, count = 1;
    for (; count < recent.size(); ++count) {
        kept += recent[count].second->bytes();
        if (kept > kWorkspaceBudget) break;
    }
    recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(count), recent.end());
    return *recent.front().second;
}

}  // namespace tonvik::cpu
