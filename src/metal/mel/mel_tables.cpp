#include "metal/mel/mel_tables.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "metal/fft/bound_dispatch.h"
#include "metal/runtime/device.h"
#include "metal/runtime/lru.h"

namespace tonvik {

template <class T>
MelCsr<T> build_mel_csr(const double* fb, int n_mels, int n_bins) {
    MelCsr<T> c;
    c.lo.assign(n_mels, 0);
    c.off.assign(size_t(n_mels) + 1, 0);
    // Each band's run first: w is sized once, not grown by doubling.
    std::vector<int> first(n_mels, -1), last(n_mels, -1);
    size_t total = 0;
    for (int m = 0; m < n_mels; ++m) {
        const double* row = fb + size_t(m) * n_bins;
        for (int j = 0; j < n_bins; ++j)
            if (row[j] != 0) {
                if (first[m] < 0) first[m] = j;
                last[m] = j;
            }
        if (first[m] >= 0) total += size_t(last[m] - first[m] + 1);
    }
    c.w.reserve(total);
    for (int m = 0; m < n_mels; ++m) {
        const double* row = fb + size_t(m) * n_bins;
        if (first[m] >= 0) {
            c.lo[m] = first[m];
            for (int j = first[m]; j <= last[m]; ++j) c.w.push_back(static_cast<T>(row[j]));
        }
        c.off[m + 1] = static_cast<int32_t>(c.w.size());
    }
    return c;
}

std::vector<int32_t> mel_column_offsets(const double* fb, int n_mels, int n_bins) {
    std::vector<int32_t> off(size_t(n_bins) + 1, 0);
    for (int m = 0; m < n_mels; ++m) {
        const double* row = fb + size_t(m) * n_bins;
        for (int j = 0; j < n_bins; ++j)
            if (row[j] != 0) ++off[size_t(j) + 1];
    }
    for (int j = 0; j < n_bins; ++j) off[size_t(j) + 1] += off[j];
    return off;
}

template <class T>
void fill_mel_columns(const double* fb, int n_mels, int n_bins, const std::vector<int32_t>& off, int32_t* band, T* w) {
    // Bands in increasing order within each bin: the gradient adds them in
    // the order _cpu does. Half weights are rounded through float, as the
    // forward's are.
    std::vector<int32_t> next(off.begin(), off.end() - 1);
    for (int m = 0; m < n_mels; ++m) {
        const double* row = fb + size_t(m) * n_bins;
        for (int j = 0; j < n_bins; ++j)
            if (row[j] != 0) {
                const int32_t at = next[j]++;
                band[at] = m;
                w[at] = static_cast<T>(static_cast<float>(row[j]));
            }
    }
}

template <class T>
MelColumns<T> build_mel_columns(const double* fb, int n_mels, int n_bins) {
    MelColumns<T> c;
    c.off = mel_column_offsets(fb, n_mels, n_bins);
    c.band.resize(size_t(c.off[n_bins]));
    c.w.resize(size_t(c.off[n_bins]));
    fill_mel_columns(fb, n_mels, n_bins, c.off, c.band.data(), c.w.data());
    return c;
}

template MelCsr<float> build_mel_csr<float>(const double*, int, int);
template MelColumns<float> build_mel_columns<float>(const double*, int, int);
template void fill_mel_columns<float>(const double*, int, int, const std::vector<int32_t>&, int32_t*, float*);
template void fill_mel_columns<_Float16>(const double*, int, int, const std::vector<int32_t>&, int32_t*, _Float16*);

}  // namespace tonvik

namespace tonvik::metal {

namespace {

struct Entry {
    static constexpr size_t kMaxEntries = kMelTableSets, kMaxBytes = kMelTableBytes, kKeep = 4;
    static constexpr bool kFreesTables = false;  // looked up at every call, never in a dispatch record
    std::vector<double> fb;  // what the tables were built from
    int n_mels;
    bool half;  // the weights' type
    MelTables t;
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        for (MTL::Buffer* b : {t.lo, t.off, t.w, t.col_off, t.col_band, t.col_w})
            if (b) b->release();
    }
};

template <class V>
MTL::Buffer* upload(const std::vector<V>& v) {
    // A zero-length table still needs a buffer to bind.
    return shared_buffer(v.empty() ? nullptr : v.data(), v.empty() ? 16 : v.size() * sizeof(V));
}

template <class V>
MTL::Buffer* upload_weights(const std::vector<float>& v, bool half) {
    if (!half) return upload(v);
    std::vector<_Float16> h(v.begin(), v.end());
    return upload(h);
}

// Builds the column form of fb (the entry's filterbank) straight into the
// entry's device buffers, all three tables or none; their bytes. No host copy
// of the bands and weights is made: beside a forward's tables and the
// filterbank's copy, that would hold the column form twice.
size_t add_columns(Entry& e, const double* fb, int n_bins) {
    const std::vector<int32_t> off = mel_column_offsets(fb, e.n_mels, n_bins);
    const uint64_t nonzero = uint64_t(off[size_t(n_bins)]);
    MTL::Buffer* t[3] = {upload(off), nullptr, nullptr};
    try {
        t[1] = shared_buffer(nullptr, nonzero * 4);
        t[2] = shared_buffer(nullptr, nonzero * (e.half ? 2 : 4));
    } catch (...) {
        for (MTL::Buffer* b : t)
            if (b) b->release();
        throw;
    }
    auto* band = static_cast<int32_t*>(t[1]->contents());
    if (e.half)
        fill_mel_columns(fb, e.n_mels, n_bins, off, band, static_cast<_Float16*>(t[2]->contents()));
    else
        fill_mel_columns(fb, e.n_mels, n_bins, off, band, static_cast<float*>(t[2]->contents()));
    e.t.col_off = t[0];
    e.t.col_band = t[1];
    e.t.col_w = t[2];
    return t[0]->length() + t[1]->length() + t[2]->length();
}

}  // namespace

uint64_t mel_fb_hash(const double* fb, int n_mels, int n_bins) {
    const uint64_t elements = uint64_t(n_mels) * uint64_t(n_bins), bytes = elements * 8;
    const auto* p = reinterpret_cast<const unsigned char*>(fb);
    uint64_t h = 0x14650fb0739d0383ULL;
    for (uint64_t i = 0; i < bytes && i < 4096; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    if (bytes > 4096) {
        const uint64_t stride = elements >= 512 ? elements / 512 : 1;
        for (uint64_t i = 0; i < elements; i += stride) {
            uint64_t word;
            std::memcpy(&word, fb + i, 8);
            h = hash_combine(h, word);
        }
    }
    return hash_combine(h, bytes);
}

const MelTables& mel_tables_for(const double* fb, int n_mels, int n_bins, bool half, bool columns) {
    uint64_t key = hash_combine(0x88, mel_fb_hash(fb, n_mels, n_bins));
    key = hash_combine(key, uint64_t(int64_t(n_bins)));
    key = narrow_hash(hash_combine(key, half ? 1 : 0));
    const size_t count = size_t(n_mels) * size_t(n_bins);
    LockedStore<Entry>& c = module_store<Entry>();
    std::lock_guard<std::mutex> lock(c.mu);
    const auto same = [&](const Entry& e) {
        return e.n_mels == n_mels && e.half == half && e.fb.size() == count &&
               std::memcmp(e.fb.data(), fb, count * 8) == 0;
    };
    if (Entry* e = c.store.find(key, same)) {
        // The forward's entry learns its columns on the first gradient.
        if (columns && !e->t.col_off) c.store.grew(add_columns(*e, fb, n_bins));
        return e->t;
    }
    auto e = std::make_unique<Entry>();
    e->n_mels = n_mels;
    e->half = half;
    {
        // The host tables go before the filterbank's copy is taken: the two
        // are never held at once.
        const MelCsr<float> csr = build_mel_csr<float>(fb, n_mels, n_bins);
        e->t.lo = upload(csr.lo);
        e->t.off = upload(csr.off);
        e->t.w = upload_weights<float>(csr.w, half);
    }
    size_t bytes = sizeof(Entry) + count * 8 + (columns ? add_columns(*e, fb, n_bins) : 0);
    e->fb.assign(fb, fb + count);
    for (MTL::Buffer* b : {e->t.lo, e->t.off, e->t.w}) bytes += b->length();
    return c.store.insert(key, std::move(e), bytes).t;
}

size_t mel_table_count() {
    LockedStore<Entry>& c = module_store<Entry>();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.store.size();
}

}  // namespace tonvik::metal
