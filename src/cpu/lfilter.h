#pragma once
// Rational (IIR) filtering of batches of rows: y = B(z)/A(z) x with a monic
// A(z) = 1 + a[0] z^-1 + ... + a[na-1] z^-na whose leading 1 is never passed.
// Every row is an FIR stage written into the output row, then a recursion
// over it in place. From rest, orders 1 to 4 are filtered as N(z)/D(z) with
// N = B(z) A(-z) and D = A(z) A(-z): D has only even lags, so two outputs
// come out of each step. No Python here and no checks: _graph_ffi calls these
// kernels on XLA's buffers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/threadpool.h"
#include "cpu/conv.h"
#include "cpu_engine/simd.h"

namespace tonvik::cpu {

// The tables of the look-ahead-2 form (1 <= na <= 4): d[0..na] holds D(z)
// (d[k] the coefficient of z^-2k, d[0] = 1) and n[0..nb+na-1] holds N(z).
// Formed in double and rounded once when stored, so the float filter is the
// nearest float to the exact one.
template <class T>
void lfilter_look2_tables(const T* b, int nb, const T* a, int na, T* d, T* n) {
    double alpha[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    double beta[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 1; k <= na; ++k) {
        alpha[k] = static_cast<double>(a[k - 1]);
        beta[k] = (k % 2 ? -1.0 : 1.0) * alpha[k];
    }
    d[0] = T(1);
    for (int k = 1; k <= na; ++k) {
        double s = 0.0;
        for (int l = std::max(0, 2 * k - na); l <= std::min(2 * k, na); ++l) s += alpha[l] * beta[2 * k - l];
        d[k] = static_cast<T>(s);
    }
    for (int t = 0; t < nb + na; ++t) {
        double s = 0.0;
        for (int m = std::max(0, t - na); m <= std::min(nb - 1, t); ++m) s += static_cast<double>(b[m]) * beta[t - m];
        n[t] = static_cast<T>(s);
    }
}

// y[t] -= d[1] y[t-2] + ... + d[N] y[t-2N] in place over n values from rest.
// Every term reaches two samples back, so (y[t], y[t+1]) is one two-lane
// step; the oldest terms come first and only the newest pair waits on the
// step before.
template <class T, int N>
void ar_apply_look2(T* y, const T* d, long long n) {
    using V2 = simd::Vec<T, 2>;
    std::array<V2, N> nd, s;  // s[k] = the pair k + 1 steps back
    for (int k = 0; k < N; ++k) {
        nd[k] = V2::broadcast(-d[k + 1]);
        s[k] = V2::zero();
    }
    long long t = 0;
    for (; t + 2 <= n; t += 2) {
        V2 c = V2::load(y + t);
        for (int k = N - 1; k >= 0; --k) c = simd::fma(nd[k], s[k], c);
        c.store(y + t);
        for (int k = N - 1; k > 0; --k) s[k] = s[k - 1];
        s[0] = c;
    }
    if (t < n) {  // an odd last sample reads the even lanes
        T c = y[t];
        for (int k = N - 1; k >= 0; --k) c = std::fma(-d[k + 1], s[k][0], c);
        y[t] = c;
    }
}

// The direct recursion y[t] -= a[0] y[t-1] + ... + a[N-1] y[t-N] in place
// over n values, the N previous outputs held in registers: from hist (time
// order, hist[N-1] = y[-1]) or zero when hist is null.
template <class T, int N>
void ar_apply(T* y, const T* a, long long n, const T* hist) {
    // A ring of the last N outputs: sample t = u (mod N) reads y[t-1-k] at
    // r[(u - 1 - k) mod N] and leaves y[t] in r[u], the slot of y[t-N] it has
    // just used. Blocks of N samples make every index a constant, so the ring
    // stays in registers with no moves on the recursion's path.
    std::array<T, N> neg, r;
    for (int k = 0; k < N; ++k) {
        neg[k] = -a[k];
        r[k] = hist ? hist[k] : T(0);
    }
    // Inlined whole, or the ring goes to memory and each sample waits on a
    // store.
    const auto block = [&]<int... U>(std::integer_sequence<int, U...>, T* p, int count)
                           __attribute__((always_inline)) {
        const auto one = [&]<int Up, int... K>(std::integer_sequence<int, K...>) __attribute__((always_inline)) {
            T c = p[Up];
            ((c = std::fma(neg[N - 1 - K], r[(Up + K) % N], c)), ...);  // oldest first
            p[Up] = r[Up] = c;
        };
        ((U < count ? one.template operator()<U>(std::make_integer_sequence<int, N>{}) : void()), ...);
    };
    long long t = 0;
    for (; t + N <= n; t += N) block(std::make_integer_sequence<int, N>{}, y + t, N);
    if (t < n) block(std::make_integer_sequence<int, N>{}, y + t, static_cast<int>(n - t));
}

// The direct recursion for any order (na 0 returns at once), history as for
// ar_apply. The first na samples read their predecessors from a buffer of the
// history and the first outputs, later ones from the row itself, except the
// newest four: those stay in registers, as a value just stored would reach
// the next sample only through store forwarding, on the recursion's path.
template <class T>
void ar_apply_dyn(T* y, const T* a, int na, long long n, const T* hist) {
    if (na <= 0 || n <= 0) return;
    std::vector<T> ar(static_cast<size_t>(na));  // ar[j] multiplies y[t - na + j]
    for (int j = 0; j < na; ++j) ar[j] = -a[na - 1 - j];
    // y[t] from p[0..na-1] = y[t-na .. t-1], oldest first.
    const auto step = [&](const T* p, T v) {
        for (int j = 0; j < na; ++j) v = std::fma(ar[j], p[j], v);
        return v;
    };
    const long long head = std::min<long long>(n, na);
    std::vector<T> past(static_cast<size_t>(na + head), T(0));
    if (hist) std::copy(hist, hist + na, past.begin());
    for (long long t = 0; t < head; ++t) past[na + t] = y[t] = step(past.data() + t, y[t]);
    if (n <= na) return;
    if (na < 4) {
        for (long long t = na; t < n; ++t) y[t] = step(y + t - na, y[t]);
        return;
    }
    const T c4 = ar[na - 4], c3 = ar[na - 3], c2 = ar[na - 2], c1 = ar[na - 1];
    T q4 = y[na - 4], q3 = y[na - 3], q2 = y[na - 2], q1 = y[na - 1];  // q_k = y[t-k]
    for (long long t = na; t < n; ++t) {
        // Lags past four: two chains, so that a sample's own latency stays
        // short and the next samples can start while it finishes.
        const T* p = y + t - na;
        T e = y[t], o = T(0);
        int j = 0;
        for (; j + 2 <= na - 4; j += 2) {
            e = std::fma(ar[j], p[j], e);
            o = std::fma(ar[j + 1], p[j + 1], o);
        }
        if (j < na - 4) e = std::fma(ar[j], p[j], e);
        T c = e + o;
        c = std::fma(c4, q4, c);
        c = std::fma(c3, q3, c);
        c = std::fma(c2, q2, c);
        c = std::fma(c1, q1, c);
        y[t] = c;
        q4 = q3;
        q3 = q2;
        q2 = q1;
        q1 = c;
    }
}

namespace detail {

// The recursion of a row whose FIR stage is done, from the history row yh
// (na values, time order) or from rest when yh is null.
template <class T>
void ar_direct(T* y, const T* a, int na, long long n, const T* yh) {
    switch (na) {
        case 0: return;
        case 1: return ar_apply<T, 1>(y, a, n, yh);
        case 2: return ar_apply<T, 2>(y, a, n, yh);
        case 3: return ar_apply<T, 3>(y, a, n, yh);
        case 4: return ar_apply<T, 4>(y, a, n, yh);
        case 5: return ar_apply<T, 5>(y, a, n, yh);
        case 6: return ar_apply<T, 6>(y, a, n, yh);
        case 7: return ar_apply<T, 7>(y, a, n, yh);
        case 8: return ar_apply<T, 8>(y, a, n, yh);
        default: return ar_apply_dyn<T>(y, a, na, n, yh);
    }
}

template <class T>
void ar_look2(T* y, const T* d, int na, long long n) {
    switch (na) {
        case 1: return ar_apply_look2<T, 1>(y, d, n);
        case 2: return ar_apply_look2<T, 2>(y, d, n);
        case 3: return ar_apply_look2<T, 3>(y, d, n);
        default: return ar_apply_look2<T, 4>(y, d, n);
    }
}

template <class T>
std::vector<T> reversed(const T* h, long long len) {
    std::vector<T> r(h, h + len);
    std::reverse(r.begin(), r.end());
    return r;
}

}  // namespace detail

// Filters every row of x (rows x samples) from rest into out.
template <class T>
void lfilter_forward(const T* x, const T* b, int nb, const T* a, int na, long long rows, long long samples, T* out) {
    if (na <= 0) {
        fir_convolve_rows<T>(x, b, rows, 1, samples, nb, 0, samples, out);
        return;
    }
    if (rows < 1 || samples < 1) return;
    const bool look2 = na <= 4;
    std::array<T, 5> d{};
    std::vector<T> taps;
    if (look2) {
        std::vector<T> n(static_cast<size_t>(nb + na));
        lfilter_look2_tables(b, nb, a, na, d.data(), n.data());
        taps = detail::reversed(n.data(), nb + na);
    } else {
        taps = detail::reversed(b, nb);
    }
    const long long len = static_cast<long long>(taps.size());
    parallel_for(rows, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            T* y = out + r * samples;
            detail::fir_row_span(x + r * samples, samples, taps.data(), len, 0, samples, y);
            if (look2) detail::ar_look2(y, d.data(), na, samples);
            else detail::ar_direct(y, a, na, samples, static_cast<const T*>(nullptr));
        }
    });
}

// Filters every row continuing from its history: xh holds rows x (nb - 1)
// inputs (read when nb >= 2), yh rows x na outputs (read when na >= 1), each
// history row in time order with the sample just before sample 0 last.
template <class T>
void lfilter_forward_zi(const T* x, const T* b, int nb, const T* a, int na, const T* xh, const T* yh, long long rows,
                        long long samples, T* out) {
    if (rows < 1 || samples < 1) return;
    const std::vector<T> taps = detail::reversed(b, nb);
    const long long hx = std::max(0, nb - 1);
    const long long head = std::min(hx, samples);
    parallel_for(rows, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            const T* xr = x + r * samples;
            const T* xhr = xh + r * hx;
            T* y = out + r * samples;
            // Outputs whose taps reach before sample 0, oldest input first
            // like the full-kernel samples.
            for (long long t = 0; t < head; ++t) {
                T s = T(0);
                for (long long j = nb - 1; j >= 0; --j) s = std::fma(b[j], t >= j ? xr[t - j] : xhr[hx + t - j], s);
                y[t] = s;
            }
            detail::fir_row_span(xr, samples, taps.data(), static_cast<long long>(nb), head, samples, y + head);
            detail::ar_direct(y, a, na, samples, na > 0 ? yh + r * na : nullptr);
        }
    });
}

}  // namespace tonvik::cpu
