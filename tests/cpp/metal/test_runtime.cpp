// The GPU runtime: buffer pool, table and pipeline caches, submission and
// batches, and the views of borrowed DLPack tensors.
#include <sys/mman.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "metal/runtime/cache.h"
#include "metal/runtime/device.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/lru.h"
#include "metal/runtime/submit.h"
#include "metal_test_util.h"

namespace {

namespace tm = tonvik::metal;
using metal_test::read;

// A buffer counts as alive while findLiveBuffer still returns it. The pool and cache tests check
// release this way.
bool alive(MTL::Buffer* b) { return MTL::findLiveBuffer(b) != nullptr; }

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tm::device()) GTEST_SKIP() << "no Metal device";
        // Draining first means the byte counts in each test start from the buffers that test
        // itself files.
        tm::dev_pool_drain();
    }
};

TEST_F(Runtime, PoolReusesAtMostTwiceTheRequest) {
    // Requests of 0 and 100 bytes both get 256-byte buffers. Later requests of 400, 600 and 1000
    // get their own sizes.
    MTL::Buffer* a = tm::pool_alloc(0);
    MTL::Buffer* b = tm::pool_alloc(100);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->length(), 256u);
    EXPECT_EQ(b->length(), 256u);
    MTL::Buffer* k = tm::pool_alloc(1000);
    tm::pool_release(k);
    // A released pool buffer is filed, not freed, and counted at its full length.
    EXPECT_EQ(tm::pool_cached_bytes(), 1000u);
    MTL::Buffer* small = tm::pool_alloc(400);  // 1000 > 2 x 400: a new one
    EXPECT_NE(small, k);
    EXPECT_EQ(small->length(), 400u);
    EXPECT_EQ(tm::pool_alloc(600), k);  // 1000 <= 2 x 600
    EXPECT_EQ(tm::pool_cached_bytes(), 0u);
    for (MTL::Buffer* x : {a, b, k, small}) tm::pool_release(x);
    // All four filed: 256 + 256 + 1000 + 400 = 1912 bytes.
    EXPECT_EQ(tm::pool_cached_bytes(), 256u + 256u + 1000u + 400u);
    tm::dev_pool_drain();
}

TEST_F(Runtime, PoolTakesTheFirstFiledOfTheSmallestFit) {
    MTL::Buffer* s300 = tm::pool_alloc(300);
    MTL::Buffer* first = tm::pool_alloc(500);
    MTL::Buffer* second = tm::pool_alloc(500);
    tm::pool_release(s300);
    tm::pool_release(first);
    tm::pool_release(second);
    // The 300-byte buffer is too small for 450. Both 500-byte buffers fit within 900, and the one
    // filed earlier is handed out first.
    EXPECT_EQ(tm::pool_alloc(450), first);
    EXPECT_EQ(tm::pool_alloc(450), second);
    tm::pool_release(first);
    tm::pool_release(second);
    tm::dev_pool_drain();
}

TEST_F(Runtime, PoolEvictsTheSmallestPastOneGiB) {
    // Large buffers are untouched mappings: nothing is committed to memory.
    constexpr uint64_t mib = 1 << 20;
    // Filing these together exceeds the 1 GiB (1024 MiB) cap.
    MTL::Buffer* big = tm::pool_alloc(600 * mib);
    MTL::Buffer* mid = tm::pool_alloc(500 * mib);
    MTL::Buffer* small = tm::pool_alloc(1000);
    tm::pool_release(small);
    tm::pool_release(big);
    EXPECT_EQ(tm::pool_cached_bytes(), 600 * mib + 1000);
    // 1100 MiB and more: the small one goes, then the one just filed.
    tm::pool_release(mid);
    // After the 1000-byte buffer goes, 1100 MiB is still over the cap. The smallest buffer left is
    // then the 500 MiB one, which leaves 600 MiB.
    EXPECT_FALSE(alive(small));
    EXPECT_FALSE(alive(mid));
    EXPECT_TRUE(alive(big));
    EXPECT_EQ(tm::pool_cached_bytes(), 600 * mib);
    tm::dev_pool_drain();
    // Draining frees the filed buffers. Only allocated ones are kept.
    EXPECT_FALSE(alive(big));
    EXPECT_EQ(tm::pool_cached_bytes(), 0u);
}

TEST_F(Runtime, DrainKeepsBuffersInUseAndOthersPassThrough) {
    MTL::Buffer* used = tm::pool_alloc(4096);
    tm::dev_pool_drain();
    // The drain left this buffer alone because it was still allocated, so releasing it now files
    // it.
    tm::pool_release(used);  // still the pool's: filed again
    EXPECT_TRUE(alive(used));
    EXPECT_EQ(tm::pool_cached_bytes(), 4096u);
    // Outside the pool there is no 256-byte minimum: 100 bytes are asked for and 100 are given.
    MTL::Buffer* own = tm::shared_buffer(nullptr, 100);
    EXPECT_EQ(own->length(), 100u);
    tm::pool_release(own);  // not the pool's: released at once
    EXPECT_FALSE(alive(own));
    EXPECT_EQ(tm::pool_cached_bytes(), 4096u);
    // A null pointer is accepted and leaves the count at 4096.
    tm::pool_release(nullptr);
    tm::dev_pool_drain();
}

TEST_F(Runtime, SharedBufferOfNoBytesReadsNothing) {
    // An inaccessible page as the data: a read of one byte would fault.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // A zero-byte request still yields a 16-byte buffer, and the source pointer is never read.
    MTL::Buffer* b = tm::shared_buffer(page, 0);
    EXPECT_EQ(b->length(), 16u);
    b->release();
    munmap(page, 4096);
    const double v[2] = {1.5, -2.0};
    MTL::Buffer* c = tm::shared_buffer(v, sizeof(v));
    EXPECT_EQ(read<double>(c, 2), (std::vector<double>{1.5, -2.0}));
    c->release();
    // tw_dummy_buffer returns one shared 8-byte buffer holding zero on every call.
    MTL::Buffer* d = tm::tw_dummy_buffer();
    EXPECT_EQ(d, tm::tw_dummy_buffer());
    EXPECT_EQ(d->length(), 8u);
    EXPECT_EQ(read<uint64_t>(d, 1)[0], 0u);
}

TEST_F(Runtime, TableKeysHashTheBytesOrNameTheTagAndHitsCompareTheBytes) {
    EXPECT_EQ(tm::table_hash("abc", 3), 16242233503745875709ull);
    // Without a tag, the key is the prefix, the byte hash, an underscore and the byte count. With
    // a tag, the tag replaces the hash.
    EXPECT_EQ(tm::table_key("xyz", 0, "mel", ""), "mel1469598103934665603_0");
    EXPECT_EQ(tm::table_key("abc", 3, "mel", ""), "mel16242233503745875709_3");
    EXPECT_EQ(tm::table_key("abc", 3, "mel", "sr22050"), "melsr22050_3");

    // Starts from an empty cache so that earlier tests cannot supply hits.
    tm::clear_table_cache();
    const float t1[3] = {1, 2, 3}, t2[3] = {4, 5, 6};
    MTL::Buffer* a = tm::cached_table_buffer(t1, sizeof(t1), "tbl", "");
    // Same bytes and same key give the same buffer. Different bytes under the same prefix give
    // another.
    EXPECT_EQ(tm::cached_table_buffer(t1, sizeof(t1), "tbl", ""), a);
    EXPECT_NE(tm::cached_table_buffer(t2, sizeof(t2), "tbl", ""), a);
    // A tagged key ignores the hash, so this entry is separate from the untagged one with the same
    // bytes.
    MTL::Buffer* tagged = tm::cached_table_buffer(t1, sizeof(t1), "tbl", "v1");
    EXPECT_EQ(tm::cached_table_buffer(t1, sizeof(t1), "tbl", "v1"), tagged);
    // Another table under the same tag gets a copy of its own; both stay.
    MTL::Buffer* other = tm::cached_table_buffer(t2, sizeof(t2), "tbl", "v1");
    EXPECT_NE(other, tagged);
    EXPECT_EQ(read<float>(other, 3), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(tm::cached_table_buffer(t1, sizeof(t1), "tbl", "v1"), tagged);
    EXPECT_EQ(read<float>(tagged, 3), (std::vector<float>{1, 2, 3}));
    // Every hash narrowed to nothing: one key for every untagged table, still one copy per content.
    tm::set_cache_hash_bits(0);
    // With zero hash bits the two untagged keys collide. The hits below must still compare the
    // bytes and keep one buffer per content.
    EXPECT_EQ(tm::table_key(t1, sizeof(t1), "tbl", ""), tm::table_key(t2, sizeof(t2), "tbl", ""));
    MTL::Buffer* n1 = tm::cached_table_buffer(t1, sizeof(t1), "tbl", "");
    MTL::Buffer* n2 = tm::cached_table_buffer(t2, sizeof(t2), "tbl", "");
    // Full hashing is restored right after the two lookups, so the later lookups use full keys.
    tm::set_cache_hash_bits(64);
    EXPECT_NE(n1, n2);
    EXPECT_EQ(read<float>(n1, 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(read<float>(n2, 3), (std::vector<float>{4, 5, 6}));
    // A zero-byte table gets a 16-byte buffer, and any two zero-byte tables under one prefix share
    // it.
    EXPECT_EQ(tm::cached_table_buffer(t1, 0, "tbl", "")->length(), 16u);
    EXPECT_EQ(tm::cached_table_buffer(t2, 0, "tbl", ""), tm::cached_table_buffer(t1, 0, "tbl", ""));

    tm::clear_table_cache();
    // Clearing releases the cached buffers. A later lookup with the same bytes builds a new copy.
    EXPECT_FALSE(alive(tagged));
    MTL::Buffer* again = tm::cached_table_buffer(t1, sizeof(t1), "tbl", "");
    EXPECT_EQ(read<float>(again, 3), (std::vector<float>{1, 2, 3}));
    tm::clear_table_cache();
}

// An entry that counts its destruction into a list.
struct Counted {
    int id;
    std::vector<int>* dropped;
    ~Counted() { dropped->push_back(id); }
};

TEST_F(Runtime, StoresDropTheLeastRecentlyUsedPastTheirBoundsButNeverTheNewest) {
    std::vector<int> dropped;
    // Keys are id % 2, so several entries share a key, and find tells them apart with its
    // predicate.
    auto put = [&](tm::LruStore<Counted>& s, int id, size_t bytes) {
        s.insert(uint64_t(id % 2), std::make_unique<Counted>(id, &dropped), bytes);
    };
    // A successful find also makes that entry the most recently used one.
    auto has = [](tm::LruStore<Counted>& s, int id) {
        return s.find(uint64_t(id % 2), [&](const Counted& c) { return c.id == id; }) != nullptr;
    };
    // At most three entries or 100 bytes; the newest two stay whatever their size.
    tm::LruStore<Counted> s(3, 100, 2, true);
    // Only the change in table_releases is checked, since earlier tests move the absolute count.
    const uint64_t releases = tm::table_releases();
    put(s, 1, 10);
    put(s, 2, 10);
    put(s, 3, 10);
    EXPECT_TRUE(has(s, 1));  // 1 is now the most recently used: 2 goes first
    put(s, 4, 10);
    EXPECT_EQ(dropped, std::vector<int>{2});
    // These finds leave the recency order, from oldest, as 1, 3, 4. That order decides what put(5)
    // drops next.
    EXPECT_TRUE(has(s, 1) && has(s, 3) && has(s, 4) && !has(s, 2));
    put(s, 5, 500);  // past the bytes: all but the newest two go
    EXPECT_EQ(s.size(), 2u);
    // Entry 5 pushes the store to four entries and 530 bytes, so 1 and then 3 go. That leaves 10 +
    // 500 = 510 bytes, still over the bound but kept.
    EXPECT_EQ(s.bytes(), 510u);
    EXPECT_TRUE(has(s, 4) && has(s, 5));
    // Three single drops so far (2, 1, 3), each counted once.
    EXPECT_EQ(tm::table_releases(), releases + 3);  // each drop retires the dispatch records
    s.clear();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.bytes(), 0u);
    EXPECT_EQ(dropped.size(), 5u);
    // clear drops 4 and 5 but adds only one to table_releases.
    EXPECT_EQ(tm::table_releases(), releases + 4);
    // An entry that grows after it was found is counted at its new size, and the bounds hold.
    put(s, 6, 10);
    put(s, 7, 10);
    put(s, 8, 10);
    EXPECT_TRUE(has(s, 6));
    // grew adds to the entry found last, 6, which becomes 85 bytes. Dropping 7 leaves 85 + 10 =
    // 95.
    s.grew(75);  // 105 bytes: 7, the least recently used, goes
    EXPECT_EQ(s.bytes(), 95u);
    EXPECT_TRUE(!has(s, 7) && has(s, 6) && has(s, 8));
    s.clear();
}

TEST_F(Runtime, ClearTablesEmptiesEveryTableCacheAndRetiresDispatchRecords) {
    const float t[3] = {1, 2, 3};
    MTL::Buffer* a = tm::cached_table_buffer(t, sizeof(t), "clear", "");
    // At least one entry, because other tests may have filed tables too.
    EXPECT_GE(tm::table_cache_size(), 1u);
    const uint64_t releases = tm::table_releases();
    tm::clear_table_cache();
    EXPECT_EQ(tm::table_cache_size(), 0u);
    EXPECT_FALSE(alive(a));
    EXPECT_GT(tm::table_releases(), releases);
}

// Two kernels in one text: out[i] = 1 + i, or 2 + i.
const std::string& two_kernels() {
    // Built once and reused, so every lookup passes the same source text.
    static const std::string src = metal_test::head() +
        "kernel void tonvik_one(device float* out [[buffer(0)]]" + metal_test::builtins() +
        "  out[tid_in_tg] = 1.0f + tid_in_tg;\n}\n"
        "kernel void tonvik_two(device float* out [[buffer(0)]]" + metal_test::builtins() +
        "  out[tid_in_tg] = 2.0f + tid_in_tg;\n}\n";
    return src;
}

MTL::ComputePipelineState* pipeline(const char* entry) {
    // Both entries share the "rt_two" key, so they come from one source text.
    return tm::cached_pipeline("rt_two", [] { return two_kernels(); }, entry);
}

bool cached(const std::string& key) {
    for (const auto& k : tm::pipeline_keys())
        if (k == key) return true;
    return false;
}

// The generator runs once per new entry. A repeat lookup of a cached entry does not call it.
TEST_F(Runtime, PipelinesAreMadeOncePerKeyAndEntry) {
    int calls = 0;
    auto gen = [&] {
        ++calls;
        return two_kernels();
    };
    auto* one = tm::cached_pipeline("rt_gen", gen, "tonvik_one");
    auto* two = tm::cached_pipeline("rt_gen", gen, "tonvik_two");
    EXPECT_NE(one, two);
    EXPECT_EQ(tm::cached_pipeline("rt_gen", gen, "tonvik_one"), one);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(cached("rt_gen#tonvik_two"));
}

TEST_F(Runtime, PipelineFailuresAreReportedAndNotKept) {
    struct Case {
        std::string key, source, entry, message;
    };
    // Metal shading language has no double type, so this source cannot compile.
    const std::string dbl = metal_test::head() + "kernel void tonvik_d(device float* out [[buffer(0)]]" +
                            metal_test::builtins() + "  double x = 1;\n}\n";
    const Case cases[] = {
        {"rt_bad", dbl, "tonvik_d", "tonvik metal library compile failed: "},
        {"rt_missing", two_kernels(), "tonvik_three", "missing kernel tonvik_three"},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::string first;
        for (int round = 0; round < 2; ++round) {
            try {
                // The generator runs on both rounds, so a failed build is not cached.
                tm::cached_pipeline(c.key, [&] { ++calls; return c.source; }, c.entry.c_str());
                ADD_FAILURE() << c.key << " gave a pipeline";
            } catch (const std::runtime_error& e) {
                // rfind at position 0 checks for a prefix. The compile message goes on with the
                // compiler's text, and both rounds must give the same text.
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
                if (round == 0) first = e.what();
                else EXPECT_EQ(e.what(), first);
            }
        }
        EXPECT_EQ(calls, 2) << c.key;
        EXPECT_FALSE(cached(c.key + "#" + c.entry));
    }
    // An exception from the generator passes out as its own type, not as runtime_error.
    EXPECT_THROW(tm::cached_pipeline("rt_throw", [] () -> std::string { throw std::domain_error("gen"); }, "x"),
                 std::domain_error);
}

// Encodes tonvik_one or tonvik_two over 4 floats of out.
tm::EncodeFn fill(MTL::Buffer* out, const char* entry) {
    return [out, entry](MTL::CommandBuffer* cb) {
        // A single threadgroup of four threads writes out[0..3] using the pipeline cached under
        // "rt_two".
        metal_test::encode(cb, pipeline(entry), {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(4, 1, 1));
    };
}

TEST_F(Runtime, SubmitWaitsAndReportsAFailedCommandBuffer) {
    MTL::Buffer* out = tm::pool_alloc(16);
    // submit returns only after the work is done, so the buffer is read straight away.
    tm::submit(false, fill(out, "tonvik_one"));
    EXPECT_EQ(read<float>(out, 4), (std::vector<float>{1, 2, 3, 4}));
    tm::submit(true, fill(out, "tonvik_two"));  // no bridge here: the own queue
    EXPECT_EQ(read<float>(out, 4), (std::vector<float>{2, 3, 4, 5}));

    // Makes every dispatch of that kernel fail. Reset with nullptr so later submissions are
    // unaffected.
    MTL::failDispatchesOf("tonvik_one");
    try {
        tm::submit(false, fill(out, "tonvik_one"));
        ADD_FAILURE() << "a failed command buffer passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("metal: command buffer failed: kernel tonvik_one", 0), 0u) << e.what();
    }
    MTL::failDispatchesOf(nullptr);
    // An encoder that throws leaves the submission lock free.
    EXPECT_THROW(tm::submit(false, [](MTL::CommandBuffer*) { throw std::logic_error("enc"); }), std::logic_error);
    // The lock can be taken, so the throw released it. It is unlocked again at once.
    EXPECT_TRUE(tm::g_mu.try_lock());
    tm::g_mu.unlock();
    // An empty std::function throws bad_function_call when called, and submit lets it pass out.
    EXPECT_THROW(tm::submit(false, tm::EncodeFn()), std::bad_function_call);
    tm::pool_release(out);
}

TEST_F(Runtime, NestedBatchesCommitOnceAtTheOutermostEnd) {
    MTL::Buffer* a = tm::pool_alloc(16);
    MTL::Buffer* b = tm::pool_alloc(16);
    std::memset(a->contents(), 0, 16);
    std::memset(b->contents(), 0, 16);
    {
        tm::BatchScope outer;
        // The batch holds g_mu from the moment it is built.
        EXPECT_FALSE(tm::g_mu.try_lock());
        tm::submit(false, fill(a, "tonvik_one"));
        {
            tm::BatchScope inner;
            tm::submit(false, fill(b, "tonvik_two"));
            // Finishing the inner scope does not commit. Only the outermost finish does.
            inner.finish();
        }
        // Encoded only: the stand-in runs work at commit.
        EXPECT_EQ(read<float>(a, 4), std::vector<float>(4, 0.0f));
        EXPECT_EQ(read<float>(b, 4), std::vector<float>(4, 0.0f));
        outer.finish();
        // The shared batch command buffer is cleared once the outer batch has committed.
        EXPECT_EQ(tm::g_batch_cb, nullptr);
    }
    EXPECT_EQ(read<float>(a, 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(read<float>(b, 4), (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(tm::g_batch_cb, nullptr);
    // An exception inside a batch: nothing of it runs, and the next batch starts empty.
    std::memset(a->contents(), 0, 16);
    // The scope is destroyed by the throw without finish, so the encoded work is dropped and never
    // runs.
    try {
        tm::BatchScope scope;
        tm::submit(false, fill(a, "tonvik_one"));
        throw std::logic_error("staged entry failed");
    } catch (const std::logic_error&) {
    }
    EXPECT_EQ(read<float>(a, 4), std::vector<float>(4, 0.0f));
    EXPECT_EQ(tm::g_batch_cb, nullptr);
    EXPECT_TRUE(tm::g_mu.try_lock());
    tm::g_mu.unlock();
    // A failed dispatch in a batch is finish's error.
    MTL::failDispatchesOf("tonvik_two");
    // The failing dispatch shows up only at finish, and its error names the kernel.
    try {
        tm::BatchScope scope;
        tm::submit(false, fill(a, "tonvik_one"));
        tm::submit(false, fill(b, "tonvik_two"));
        scope.finish();
        ADD_FAILURE() << "a failed batch passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("metal: command buffer failed: kernel tonvik_two", 0), 0u) << e.what();
    }
    MTL::failDispatchesOf(nullptr);
    EXPECT_EQ(tm::g_batch_cb, nullptr);
    EXPECT_TRUE(tm::g_mu.try_lock());
    tm::g_mu.unlock();
    tm::pool_release(a);
    tm::pool_release(b);
}

// A managed tensor over a live buffer, with room for one case's changes.
struct Tensor {
    // m points into these vectors, so a copied Tensor's m still points into the original's arrays.
    std::vector<int64_t> shape, strides;
    DLManagedTensor m{};
    Tensor(MTL::Buffer* b, std::vector<int64_t> s) : shape(std::move(s)) {
        // The data pointer is the Metal buffer itself. dl_view_of checks it against the live
        // buffers.
        m.dl_tensor.data = b;
        m.dl_tensor.device = {kDLMetal, 0};
        m.dl_tensor.ndim = static_cast<int>(shape.size());
        m.dl_tensor.shape = shape.data();
        m.dl_tensor.dtype = {kDLFloat, 32, 1};
    }
    Tensor& with_strides(std::vector<int64_t> s) {
        strides = std::move(s);
        m.dl_tensor.strides = strides.data();
        return *this;
    }
};

// Returns dl_view_of's message, or an empty string when the tensor is accepted.
std::string refusal(const DLManagedTensor& m) {
    try {
        tm::dl_view_of(m);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST_F(Runtime, BorrowedViewsReadTheTensorOrRefuseIt) {
    MTL::Buffer* b = tm::shared_buffer(nullptr, 4096);
    Tensor five(b, {2, 3, 4, 5, 6});
    five.m.dl_tensor.byte_offset = 64;
    tm::DlView v = tm::dl_view_of(five.m);
    EXPECT_EQ(v.data, b);
    EXPECT_EQ(v.byte_offset, 64u);
    EXPECT_EQ(v.ndim, 5);
    // Only the first three extents of the shape are checked here.
    EXPECT_EQ((std::vector<int64_t>(v.shape, v.shape + 3)), (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(v.code, kDLFloat);
    EXPECT_EQ(v.bits, 32);
    Tensor one(b, {9});
    tm::DlView v1 = tm::dl_view_of(one.m);
    // A one-dimensional shape is padded with zeros to three extents.
    EXPECT_EQ((std::vector<int64_t>(v1.shape, v1.shape + 3)), (std::vector<int64_t>{9, 0, 0}));
    // Compact strides, with any stride at an extent of 1, are accepted.
    EXPECT_EQ(refusal(Tensor(b, {2, 1, 3}).with_strides({3, 99, 1}).m), "");
    // A zero-size tensor is accepted whatever its strides.
    EXPECT_EQ(refusal(Tensor(b, {2, 0}).with_strides({7, 7}).m), "");

    Tensor cpu(b, {4});
    cpu.m.dl_tensor.device.device_type = kDLCPU;
    Tensor foreign(b, {4});
    int host[4];
    foreign.m.dl_tensor.data = host;
    Tensor negative_ndim(b, {4});
    negative_ndim.m.dl_tensor.ndim = -1;
    Tensor null_shape(b, {4});
    null_shape.m.dl_tensor.shape = nullptr;
    Tensor negative_extent(b, {4, -1});
    Tensor transposed(b, {2, 3});
    // For shape (2, 3) the compact strides are (3, 1), so (1, 2) is refused.
    transposed.with_strides({1, 2});
    const std::pair<std::string, DLManagedTensor> cases[] = {
        {"resident metal path requires an mps tensor", cpu.m},
        {"resident metal path: tensor data is not a live Metal buffer", foreign.m},
        {"resident metal path: bad tensor shape", negative_ndim.m},
        {"resident metal path: bad tensor shape", null_shape.m},
        {"resident metal path: bad tensor shape", negative_extent.m},
        {"resident metal path requires a contiguous tensor", transposed.m},
    };
    for (const auto& [message, m] : cases) EXPECT_EQ(refusal(m), message);
    b->release();
}

TEST_F(Runtime, ViewChecksRefuseShortBuffersAndHugeExtents) {
    MTL::Buffer* b = tm::shared_buffer(nullptr, 400);
    // 100 four-byte elements fill the 400 bytes exactly, and so does 1 element at offset 396.
    tm::require_elements({b, 0}, 100, 4);
    tm::require_elements({b, 396}, 1, 4);
    const std::pair<tm::BufView, uint64_t> short_views[] = {
        {{b, 0}, 101}, {{b, 4}, 100}, {{b, UINT64_MAX - 3}, 1}, {{b, 0}, UINT64_MAX / 2}};
    for (const auto& [view, count] : short_views)
        EXPECT_THROW(tm::require_elements(view, count, 4), std::invalid_argument) << view.offset << " " << count;
    // encoder_int narrows to int and refuses anything above INT_MAX.
    EXPECT_EQ(tm::encoder_int(INT_MAX), INT_MAX);
    EXPECT_THROW(tm::encoder_int(int64_t(INT_MAX) + 1), std::invalid_argument);
    b->release();
}

TEST_F(Runtime, MadeTensorsDescribeTheBufferAndFreeOnce) {
    // The arguments are the data address, the byte offset, the shape, the type code and the bit
    // count. Strides stay null and there is no manager context.
    DLManagedTensor* t = tm::new_mps_tensor(0x1000, 48, {3, 5}, kDLComplex, 64);
    const DLTensor& d = t->dl_tensor;
    EXPECT_EQ(d.data, reinterpret_cast<void*>(0x1000));
    EXPECT_EQ(d.device.device_type, kDLMetal);
    EXPECT_EQ(d.device.device_id, 0);
    EXPECT_EQ(d.ndim, 2);
    EXPECT_EQ((std::vector<int64_t>(d.shape, d.shape + 2)), (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(d.dtype.code, kDLComplex);
    EXPECT_EQ(d.dtype.bits, 64);
    EXPECT_EQ(d.dtype.lanes, 1);
    EXPECT_EQ(d.strides, nullptr);
    EXPECT_EQ(d.byte_offset, 48u);
    EXPECT_EQ(t->manager_ctx, nullptr);
    t->deleter(t);  // the sanitizer build checks that this frees all
    // An empty shape gives a tensor with zero dimensions.
    DLManagedTensor* scalar = tm::new_mps_tensor(0, 0, {}, kDLFloat, 32);
    EXPECT_EQ(scalar->dl_tensor.ndim, 0);
    scalar->deleter(scalar);
}

}  // namespace
