// Kernels written only with the generator's primitives, compiled and run on
// the Metal platform, against references computed here in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "metal/codegen/backend.h"
#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"
#include "metal/metal_test_util.h"
#include "platform/metal/metal.h"

namespace {

using namespace tonvik::codegen;
using cd = std::complex<double>;

using metal_test::Bind;
using metal_test::bytes;
using metal_test::device;
using metal_test::pipeline;
using metal_test::read;
template <class T>
using Owned = metal_test::Ref<T>;

template <class T>
Owned<MTL::Buffer> buffer_of(const std::vector<T>& v) {
    return Owned<MTL::Buffer>(metal_test::buffer_of(v));
}

Owned<MTL::Buffer> zeros(size_t bytes) {
    return Owned<MTL::Buffer>(device()->newBuffer(bytes, MTL::ResourceStorageModeShared));
}

// One dispatch with the arguments bound at their declaration positions; commits, waits, returns the status.
MTL::CommandBufferStatus dispatch(MTL::ComputePipelineState* p, const std::vector<Bind>& binds, MTL::Size groups,
                                  MTL::Size threads, size_t tg_bytes = 0) {
    return metal_test::run(
        [&](MTL::CommandBuffer* cb) { metal_test::encode(cb, p, binds, groups, threads, tg_bytes); });
}

// Headers, prelude, head, body and closing brace, in that order.
std::string source(Dtype dt, bool complex, const Kernel& k, const Builder& b) {
    const Backend& be = *k.be;
    return be.headers(dt) + (complex ? emit_cplx_helpers(be, dt) : emit_dialect_defs(be)) + k.open() + b.str() +
           "}\n";
}

std::vector<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

cd at(const std::vector<float>& v, size_t i) { return {v[2 * i], v[2 * i + 1]}; }

class CodegenRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        if (!device()) GTEST_SKIP() << "no Metal device";
    }
};

TEST_F(CodegenRoundTrip, ElementWiseComplexSteps) {
    // Per element of each row: x*y, (x+y)/2 and (x-y)*(0.6-0.8i), three cplx outputs.
    const Backend& be = metal_be();
    Builder b(Dtype{1}, be);
    emit_elem_ids(b, "j", "n", "row", "");
    const Expr at_j = Expr("row") * Expr("n") + Expr("j");
    const Val x = b.load("a", Expr::print(at_j));
    const Val y = b.load("b", Expr::print(at_j));
    const Expr out_j = at_j * 3;
    b.f("out[$] = $;", out_j, b.cmul(x, y));
    b.f("out[$ + 1] = $;", out_j, b.cscale(b.cadd(x, y), 0.5));
    b.f("out[$ + 2] = $;", out_j, b.cmul_const(b.csub(x, y), 0.6, -0.8));
    Kernel k;
    k.name = "tonvik_cmul";
    k.be = &be;
    k.launch_threads = 256;
    k.in("cplx", "a").in("cplx", "b").out("cplx", "out").scalar("I64", "n");

    const int64_t n = 1000, rows = 3;  // n leaves a partial last threadgroup
    const auto av = random_floats(2 * n * rows, 1), bv = random_floats(2 * n * rows, 2);
    const auto p = pipeline(source(Dtype{1}, true, k, b), "tonvik_cmul");
    const auto ab = buffer_of(av), bb = buffer_of(bv);
    const auto ob = zeros(2 * 3 * n * rows * sizeof(float));
    ASSERT_EQ(dispatch(p, {{ab, 0, {}}, {bb, 0, {}}, {ob, 0, {}}, bytes<int64_t>(n)}, MTL::Size((n + 255) / 256, rows, 1),
                       MTL::Size(256, 1, 1)),
              MTL::CommandBufferStatusCompleted);
    const auto got = read<float>(ob, 2 * 3 * n * rows);
    for (int64_t i = 0; i < n * rows; ++i) {
        const cd xv = at(av, i), yv = at(bv, i);
        const cd want[3] = {xv * yv, (xv + yv) * 0.5, (xv - yv) * cd(0.6, -0.8)};
        for (int o = 0; o < 3; ++o) ASSERT_LT(std::abs(at(got, 3 * i + o) - want[o]), 1e-6) << i << " out " << o;
    }
}

struct TwiddleCase {
    int dt;
    bool inverse;
    int n;
    int table;  // 0: computed in the kernel; -1: read from twsh; L: registered table of L entries
    double tol;
};

TEST_F(CodegenRoundTrip, TwiddleTables) {
    const TwiddleCase cases[] = {
        {1, false, 8, 0, 2e-6},     {1, true, 12, 0, 2e-6},    {1, false, 1000, 0, 4e-6},
        {0, false, 8, 0, 1e-3},     {0, true, 96, 0, 1e-3},    {1, false, 40, -1, 1e-7},
        {1, true, 40, -1, 1e-7},    {2, false, 16, 64, 1e-7},  {2, true, 30, 120, 1e-7},
    };
    const Backend& be = metal_be();
    for (const TwiddleCase& c : cases) {
        SCOPED_TRACE("dt " + std::to_string(c.dt) + " n " + std::to_string(c.n) + " inverse " +
                     std::to_string(c.inverse) + " table " + std::to_string(c.table));
        const Dtype dt{c.dt};
        Builder b(dt, be);
        if (c.table > 0) register_f64_luts(b, dt, c.table, "tw", {});
        b.f("int k = (int)($ * $ + $);", be.block_x(), be.block_dim(), be.tid_in_block());
        b.f("if (k >= $) return;", c.n);
        const Val w = b.twiddle("k", c.n, c.table < 0, c.inverse);
        // Written as float2 whatever the arithmetic, so one reader serves every Dtype.
        b.f("out[k] = $;", be.pack_complex(Dtype{1}, w.name + ".x", w.name + ".y"));
        Kernel k;
        k.name = "tonvik_twiddles";
        k.be = &be;
        k.in("float2", c.table < 0 ? "twsh" : "tw").out("float2", "out");

        // Host tables in double, stored as float: twsh holds span n, tw span L.
        const int span = c.table < 0 ? c.n : std::max(c.table, 1);
        std::vector<float> table(2 * span);
        for (int i = 0; i < span; ++i) {
            const cd v = std::polar(1.0, -2 * M_PI * i / span);
            table[2 * i] = float(v.real());
            table[2 * i + 1] = float(v.imag());
        }
        const auto p = pipeline(source(dt, true, k, b), "tonvik_twiddles");
        const auto tb = buffer_of(table);
        const auto ob = zeros(2 * c.n * sizeof(float));
        ASSERT_EQ(dispatch(p, {{tb, 0, {}}, {ob, 0, {}}}, MTL::Size((c.n + 63) / 64, 1, 1), MTL::Size(64, 1, 1)),
                  MTL::CommandBufferStatusCompleted);
        const auto got = read<float>(ob, 2 * c.n);
        for (int i = 0; i < c.n; ++i) {
            const cd want = std::polar(1.0, (c.inverse ? 2 : -2) * M_PI * i / c.n);
            ASSERT_LT(std::abs(at(got, i) - want), c.tol) << "k " << i;
        }
    }
}

TEST_F(CodegenRoundTrip, ThreadgroupReductionWithBarriers) {
    // One threadgroup per row: strided partial sums, then a tree in threadgroup memory.
    const Backend& be = metal_be();
    Builder b(Dtype{1}, be);
    const std::string tid = be.tid_in_block(), dim = be.block_dim();
    b.f("I64 row = $;", be.block_y());
    b.f("float acc = 0;");
    b.range("i", "(int)" + tid, "n", "(int)" + dim, [&](const std::string& i) { b.f("acc += x[row * n + $];", i); });
    b.f("sh[$] = acc;", tid);
    b.barrier();
    b.f("for (uint s = $ / 2; s > 0; s /= 2) {", dim);
    b.f("if ($ < s) sh[$] += sh[$ + s];", tid, tid, tid);
    b.barrier();
    b.f("}");
    b.f("if ($ == 0) out[row] = sh[0];", tid);
    Kernel k;
    k.name = "tonvik_rowsum";
    k.be = &be;
    k.in("float", "x").out("float", "out").scalar("int", "n");
    k.tg_type = "float";
    k.tg_name = "sh";

    const int n = 3001, rows = 5, threads = 128;
    const auto x = random_floats(size_t(n) * rows, 3);
    const auto p = pipeline(source(Dtype{1}, false, k, b), "tonvik_rowsum");
    const auto xb = buffer_of(x);
    const auto ob = zeros(rows * sizeof(float));
    ASSERT_EQ(dispatch(p, {{xb, 0, {}}, {ob, 0, {}}, bytes<int>(n)}, MTL::Size(1, rows, 1), MTL::Size(threads, 1, 1),
                       threads * sizeof(float)),
              MTL::CommandBufferStatusCompleted);
    const auto got = read<float>(ob, rows);
    for (int r = 0; r < rows; ++r) {
        double want = 0, mass = 0;
        for (int i = 0; i < n; ++i) {
            want += x[size_t(r) * n + i];
            mass += std::abs(x[size_t(r) * n + i]);
        }
        EXPECT_NEAR(got[r], want, 1e-6 * mass) << "row " << r;
    }
}

}  // namespace
