#include "metal/fft/fft_complex.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "metal/fft/factorize.h"
#include "metal/fft/fft_factor.h"
#include "metal/fft/row_stage.h"
#include "metal/fft/bound_dispatch.h"
#include "metal/runtime/lru.h"
#include "metal/runtime/submit.h"

namespace tonvik::metal {

namespace {

bool splits(int64_t n, int tg_bytes) { return (factor_split(static_cast<int>(n), tg_bytes) & 0xffffffffu) != 0; }

bool smooth5(int64_t i) {
    for (int p : {2, 3, 5})
        while (i % p == 0) i /= p;
    return i == 1;
}

// No length above the square of the longest row a threadgroup holds splits.
int64_t longest_split(int tg_bytes) {
    int64_t lo = 0, hi = int64_t(1) << 31;  // split_bytes(lo) <= tg_bytes < split_bytes(hi)
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (split_bytes(mid) <= tg_bytes ? lo : hi) = mid;
    }
    return std::min<int64_t>(lo * lo, INT_MAX);
}

}  // namespace

ChirpTables::~ChirpTables() {
    pool_release(post);
    pool_release(filter);
    pool_release(chirp);
}

namespace {

// bluestein_length, or 0 when no padded length splits.
int padded_length(int n, int tg_bytes) {
    const int64_t last = longest_split(tg_bytes);
    for (int64_t i = n < 5 ? 8 : 2 * int64_t(n) - 1; i <= last; ++i)
        if (i % 2 == 0 && smooth5(i) && splits(i, tg_bytes)) return static_cast<int>(i);
    return 0;
}

}  // namespace

int bluestein_length(int n, int tg_bytes) {
    const int M = padded_length(n, tg_bytes);
    if (M == 0) throw std::runtime_error(kFftTooLong);
    return M;
}

bool fft_refuses(int n, int tg_bytes) { return n > 0 && !splits(n, tg_bytes) && padded_length(n, tg_bytes) == 0; }

namespace {

// A record and what it was built for, compared on a hit.
struct Chirp {
    static constexpr size_t kMaxEntries = kChirpRecords, kMaxBytes = kChirpBytes, kKeep = 2;
    static constexpr bool kFreesTables = false;
    int n;
    bool inverse;
    int M;
    ChirpTables t;
    Chirp(int n_, bool inverse_, MTL::Buffer* chirp, MTL::Buffer* filter, MTL::Buffer* post, int M_)
        : n(n_), inverse(inverse_), M(M_), t(chirp, filter, post, M_) {}
};

}  // namespace

const ChirpTables& chirp_tables(int n, bool inverse, int tg_bytes) {
    // The padded length is chosen under the limit of this call, which can be
    // lower than the one an entry was built under: it is part of the key.
    const int M = bluestein_length(n, tg_bytes);
    const uint64_t key = narrow_hash(hash_combine(hash_combine(uint64_t(n), inverse ? 1 : 0), uint64_t(M)));
    // Callers hold the interpreter lock, which keeps the record they get while
    // they use it; the store's own lock is not held through the filter
    // transform, which submits.
    LockedStore<Chirp>& cache = module_store<Chirp>();
    const auto same = [&](const Chirp& c) { return c.n == n && c.inverse == inverse && c.M == M; };
    {
        std::lock_guard<std::mutex> lock(cache.mu);
        if (const Chirp* c = cache.store.find(key, same)) return c->t;
    }

    // Written straight into the device's shared buffers: no host copy of a
    // table is held beside them.
    using cfloat = std::complex<float>;
    const uint64_t bytes = uint64_t(M) * sizeof(cfloat);
    PoolBuffers built;  // handed back unless the record takes them
    MTL::Buffer* chirp = built.hold(shared_buffer(nullptr, bytes));
    MTL::Buffer* post_buf = built.hold(shared_buffer(nullptr, uint64_t(n) * sizeof(cfloat)));
    MTL::Buffer* filter = built.hold(shared_buffer(nullptr, bytes));
    {
        // Plain buffers, not the pool's: they go as the tables are made.
        PoolBuffers work;
        MTL::Buffer* bbuf = work.hold(shared_buffer(nullptr, bytes));
        MTL::Buffer* scratch = work.hold(shared_buffer(nullptr, bytes));
        auto* c = static_cast<cfloat*>(chirp->contents());
        auto* b = static_cast<cfloat*>(bbuf->contents());
        auto* post = static_cast<cfloat*>(post_buf->contents());
        std::fill(c, c + M, cfloat(0.0f, 0.0f));
        std::fill(b, b + M, cfloat(0.0f, 0.0f));
        const double sign = inverse ? 1.0 : -1.0;  // j = 0 keeps a signed zero angle
        const double scale = inverse ? 1.0 / n : 1.0;
        for (int64_t j = 0; j < n; ++j) {
            // j^2 mod 2n is exact in 64 bits; the angle stays within (-2pi, 2pi].
            const double theta = sign * M_PI * static_cast<double>(j * j % (2 * int64_t(n))) / n;
            const double re = std::cos(theta), im = std::sin(theta);
            c[j] = cfloat(static_cast<float>(re), static_cast<float>(im));
            post[j] = cfloat(static_cast<float>(scale * re), static_cast<float>(scale * im));
            b[j] = std::conj(c[j]);
            if (j > 0) b[M - j] = b[j];
        }
        submit(false, [&](MTL::CommandBuffer* cb) {
            fft_factor_encode(cb, BufView{bbuf, 0}, BufView{filter, 0}, scratch, 1, M, false);
        });
    }
    auto record = std::make_unique<Chirp>(n, inverse, chirp, filter, post_buf, M);
    built.held.clear();  // the record owns them now
    std::lock_guard<std::mutex> lock(cache.mu);
    return cache.store.insert(key, std::move(record), chirp->length() + filter->length() + post_buf->length()).t;
}

void fft_encode(BufView in, BufView out, int64_t rows, int n, bool inverse, bool torch) {
    if (rows == 0 || n == 0) return;
    const int limit = static_cast<int>(require_device()->maxThreadgroupMemoryLength());
    if (splits(n, limit)) {
        PoolBuffers bufs;
        MTL::Buffer* scratch = bufs.take(uint64_t(n) * rows * 8);
        submit(torch, [&](MTL::CommandBuffer* cb) { fft_factor_encode(cb, in, out, scratch, rows, n, inverse); });
        return;
    }
    // The padded rows are whole buffers: the kernels below bind them at 0.
    if (in.offset != 0 || out.offset != 0) throw std::runtime_error("metal fft: expected base-offset tensors");
    const ChirpTables& T = chirp_tables(n, inverse, limit);
    const int64_t M = T.M, len = n;
    const uint64_t padded = uint64_t(M) * rows * 8;
    // The padded rows, transformed in place through one scratch.
    PoolBuffers bufs;
    MTL::Buffer* A = bufs.take(padded);
    MTL::Buffer* B = bufs.take(padded);
    submit(torch, [&](MTL::CommandBuffer* cb) {
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->fillBuffer(A, NS::Range(0, padded), 0);
        blit->endEncoding();
        conv_detail::encode_stage(cb, BufView{in.buffer, 0}, A, rows, len, M, 0, true, false, false);
        // X[k] = c[k] * sum_j x[j] c[j] conj(c[k - j]): a circular convolution
        // of length M with the wrapped conjugate chirp, whose spectrum is T.filter.
        conv_detail::encode_mul(cb, A, T.chirp, rows, M, false);
        fft_factor_encode(cb, BufView{A, 0}, BufView{A, 0}, B, rows, T.M, false);
        conv_detail::encode_mul(cb, A, T.filter, rows, M, false);
        fft_factor_encode(cb, BufView{A, 0}, BufView{A, 0}, B, rows, T.M, true);
        conv_detail::encode_slice(cb, A, out, rows, M, 0, len, true);
        conv_detail::encode_mul(cb, out.buffer, T.post, rows, len, false);
    });
}

}  // namespace tonvik::metal
