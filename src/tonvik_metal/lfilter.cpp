// The IIR filter entries: a coefficient block built on the GPU, and rows
// filtered from numpy arrays or where they lie.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cpu/pyutil.h"
#include "metal/fft/lfilter.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// p and m1 as the entries take them (p = 0, no feedback, as _cpu takes it);
// the order is also bounded by the threadgroup memory its scan needs.
// Returns the block's length.
uint64_t check_order(int p, int m1) {
    if (p < 0) throw std::invalid_argument("lfilter: p must be non-negative, got " + num(p));
    if (m1 < 0) throw std::invalid_argument("lfilter: m1 must be non-negative, got " + num(m1));
    const uint64_t limit = require_device()->maxThreadgroupMemoryLength();
    if (lfilter_tg_bytes(p) > limit)
        throw std::invalid_argument("lfilter: p = " + num(p) + " needs " + num(int64_t(lfilter_tg_bytes(p))) +
                                    " bytes of threadgroup memory, the device has " + num(int64_t(limit)));
    return uint64_t(m1) + p + 8 * uint64_t(p) * p;
}

// No feedback runs as order 1 with a = 0: the block (b alone) gains a zero a
// and eight zero powers, zy a zero per row.
int run_order(int p) { return std::max(p, 1); }
constexpr int64_t no_feedback_tail = 9;

std::string block_text(uint64_t need) { return "lfilter: cf must hold m1 + p + 8 p^2 = " + num(int64_t(need)); }

// The largest row sum of |entries| over the eight p x p powers (rounded to
// float32) and its level; a NaN sum as soon as there is one.
std::pair<double, int> largest_row_sum(const std::vector<double>& powers, int p) {
    std::pair<double, int> worst{0.0, 0};
    for (size_t row = 0; row < powers.size(); row += size_t(p)) {
        double rs = 0;
        for (int q = 0; q < p; ++q) rs += std::fabs(double(float(powers[row + size_t(q)])));
        const int level = int(row / (size_t(p) * p));
        if (std::isnan(rs)) return {rs, level};
        if (rs > worst.first) worst = {rs, level};
    }
    return worst;
}

// A^16, A^32, ..., A^2048 of the companion matrix A of a, row-major, in
// double. Stepped one sample at a time: squaring compounds each level's
// error by the power's size (off by 1e-3 of a row at row sums of 10^4).
std::vector<double> stepped_powers(const float* a, int p) {
    const size_t pp = size_t(p) * p;
    std::vector<double> out(8 * pp), s(pp, 0.0), next(pp);
    for (int k = 0; k < p; ++k) s[size_t(k) * p + k] = 1.0;
    for (int n = 1, lev = 0; lev < 8; ++n) {
        // Row 0 of A S is -a S; row i is row i - 1 of S.
        for (int j = 0; j < p; ++j) {
            double v = 0;
            for (int i = p - 1; i >= 0; --i) v = std::fma(-double(a[i]), s[size_t(i) * p + j], v);
            next[size_t(j)] = v;
        }
        std::copy(s.begin(), s.end() - p, next.begin() + p);
        s.swap(next);
        if (n == (16 << lev)) std::copy(s.begin(), s.end(), out.begin() + int64_t(lev++) * int64_t(pp));
    }
    return out;
}

// b and a of a numpy coefficient array (m1 + p values; the rest, powers or
// anything else, is not read); without feedback a is one zero. Read on the
// host before a resident call borrows a tensor: the conversion may run code
// that frees one.
std::vector<float> block_taps(const py::object& cf, uint64_t need, int p, int m1) {
    const auto c = staged_array<float>(cf);
    if (c.ndim() != 1) throw std::invalid_argument("lfilter: cf must be 1-D");
    const int64_t count = c.shape(0);
    if (uint64_t(count) < need) throw std::invalid_argument(block_text(need) + " values, got " + num(count));
    std::vector<float> taps(c.data(), c.data() + m1 + p);
    cpu::check_feedback_taps(taps.data() + m1, p);
    if (p == 0) taps.push_back(0.0f);
    return taps;
}

// The block of block_taps' values from the block cache. On a miss a filter
// whose float32 a has powers that are not finite in float32 (unstable) is
// refused.
LfilterBlock block_of(PoolBuffers& bufs, const std::vector<float>& taps, int p, int m1) {
    p = run_order(p);
    return lfilter_block(bufs, taps, p, m1, [&] {
        const auto [worst, level] = largest_row_sum(stepped_powers(taps.data() + m1, p), p);
        if (std::isfinite(worst)) return;
        char text[320];
        std::snprintf(text, sizeof text,
                      "lfilter: A^%d of cf's a, the companion matrix's power, has a row sum of |entries| of %.3g: the "
                      "filter is unstable in float32",
                      16 << level, worst);
        throw std::invalid_argument(text);
    });
}

struct History {
    MTL::Buffer* xh = nullptr;
    MTL::Buffer* zy = nullptr;
};

// xh and zy as given, converted before any tensor is borrowed; none without
// xh, and zy alone is ignored (and not read without feedback).
struct HistoryArgs {
    std::optional<cpu::carray<float>> xh, zy;
};

HistoryArgs history_args(const py::object& xh, const py::object& zy, int p) {
    if (xh.is_none()) return {};
    if (p > 0 && zy.is_none()) throw std::invalid_argument("lfilter: xh needs zy, the outputs before sample 0");
    HistoryArgs args;
    args.xh = staged_array<float>(xh);
    if (p > 0) args.zy = staged_array<float>(zy);
    return args;
}

// xh (rows x (m1 - 1) inputs) and zy (rows x p outputs) in new shared
// buffers; without feedback a zero per row stands for zy.
History history_buffers(PoolBuffers& bufs, const HistoryArgs& args, int64_t rows, int p, int m1) {
    if (!args.xh) return {};
    const auto& h = *args.xh;
    const std::vector<float> zero(args.zy ? 0 : size_t(std::max<int64_t>(rows, 1)), 0.0f);
    const float* z = args.zy ? args.zy->data() : zero.data();
    const int64_t z_size = args.zy ? int64_t(args.zy->size()) : int64_t(zero.size());
    p = run_order(p);
    // Divided rather than multiplied: (rows, 0) arrays may have any row count.
    const int64_t per_h = m1 > 0 ? m1 - 1 : 0;
    if (rows > 0 && per_h > 0 && h.size() / per_h < rows)
        throw std::invalid_argument("lfilter: xh must hold rows x (m1 - 1) values, got " + num(h.size()));
    if (rows > 0 && z_size / p < rows)
        throw std::invalid_argument("lfilter: zy must hold rows x p values, got " + num(z_size));
    History out;
    out.xh = bufs.hold(shared_buffer(h.data(), uint64_t(std::max<int64_t>(h.size(), 1)) * 4));
    out.zy = bufs.hold(shared_buffer(z, uint64_t(std::max<int64_t>(z_size, 1)) * 4));
    return out;
}

bool is_f32(const DlView& v) { return v.code == kDLFloat && v.bits == 32; }

}  // namespace

void lfilter_pack_resident(const py::object& b_cap, const py::object& a_cap, const py::object& cf_cap, int p,
                           int m1) {
    require_device();
    const DlView b = dl_borrow(b_cap, "lfilter_pack: b"), a = dl_borrow(a_cap, "lfilter_pack: a"),
                 cf = dl_borrow(cf_cap, "lfilter_pack: cf");
    if (!is_f32(b) || !is_f32(a) || !is_f32(cf))
        throw std::invalid_argument("lfilter pack: b, a and cf must be float32");
    if (p < 1) throw std::invalid_argument("lfilter pack: p must be at least 1, got " + num(p));
    const uint64_t need = check_order(p, m1);
    // The coefficients are 1-D, as the CPU packer takes them.
    if (b.ndim != 1 || b.elements != uint64_t(m1) || !out_holds(b, kDLFloat, 32, uint64_t(m1)))
        throw std::invalid_argument("lfilter pack: b must hold m1 = " + num(m1) + " values, 1-D");
    if (a.ndim != 1 || a.elements != uint64_t(p) || !out_holds(a, kDLFloat, 32, uint64_t(p)))
        throw std::invalid_argument("lfilter pack: a must hold p = " + num(p) + " values, 1-D");
    require_output(cf, kDLFloat, 32, {int64_t(need)}, "lfilter pack: cf");
    refuse_overlap("lfilter pack", {{"cf", cf}}, {{"b", b}, {"a", a}});
    lfilter_pack_encode(b.buf(), a.buf(), cf.buf(), p, m1, true);
}

py::array lfilter_np(const py::object& x, const py::object& cf, int p, int m1, const py::object& xh,
                     const py::object& zy) {
    require_device();
    const auto xa = staged_array<float>(x, 2, "lfilter: expected a 2-D (rows, samples) array");
    const uint64_t need = check_order(p, m1);
    const int64_t rows = xa.shape(0), T = xa.shape(1);
    PoolBuffers bufs;
    const LfilterBlock block = block_of(bufs, block_taps(cf, need, p, m1), p, m1);
    const History hist = history_buffers(bufs, history_args(xh, zy, p), rows, p, m1);
    auto result = cpu::pooled_array<float>({rows, T});
    if (rows == 0 || T == 0) return result;
    const uint64_t bytes = uint64_t(rows) * T * 4;
    MTL::Buffer* src = bufs.hold(shared_buffer(xa.data(), bytes));
    MTL::Buffer* dst = bufs.hold(shared_buffer(nullptr, bytes));
    lfilter_encode(BufView{src, 0}, BufView{dst, 0}, block, rows, T, run_order(p), m1, false, hist.xh, hist.zy);
    std::memcpy(result.mutable_data(), dst->contents(), bytes);
    return result;
}

void lfilter_resident(const py::object& x_cap, const py::object& y_cap, const py::object& cf, int p, int m1,
                      const py::object& xh, const py::object& zy) {
    require_device();
    const uint64_t need = check_order(p, m1);
    // The numpy arguments are converted before a tensor is borrowed: their
    // conversion may run code that frees one.
    const bool resident_block = PyCapsule_CheckExact(cf.ptr());
    const std::vector<float> values = resident_block ? std::vector<float>{} : block_taps(cf, need, p, m1);
    const HistoryArgs given = resident_block ? HistoryArgs{} : history_args(xh, zy, p);
    const DlView x = dl_borrow(x_cap, "lfilter: x"), y = dl_borrow(y_cap, "lfilter: y");
    if (!is_f32(x)) throw std::invalid_argument("lfilter: x must be float32");
    if (x.ndim != 2) throw std::invalid_argument("lfilter: expected a 2-D (rows, samples) array");
    const int64_t rows = x.shape[0], T = x.shape[1];
    require_elements(x.buf(), count_of(rows, T), 4);
    require_output(y, kDLFloat, 32, {rows, T}, "lfilter: y");
    // Every route reads inputs before the sample it writes (the taps, the
    // next tile's chunks): y over x would feed outputs back in as inputs.
    refuse_overlap("lfilter", {{"y", y}}, {{"x", x}});
    if (resident_block) {
        // A block already on the GPU, read at its offset; the rows start at
        // rest (history goes with numpy blocks only).
        const DlView c = dl_borrow(cf, "lfilter: cf");
        if (!is_f32(c)) throw std::invalid_argument("lfilter: cf must be float32");
        // 1-D as the array form takes it, values past the block not read;
        // but its buffer must hold all it declares.
        if (c.ndim != 1 || c.elements < need)
            throw std::invalid_argument(block_text(need) + " values, 1-D, got shape " + shape_text(c));
        require_elements(c.buf(), c.elements, 4);
        refuse_overlap("lfilter", {{"y", y}}, {{"cf", c}});
        if (p > 0) {
            lfilter_encode(x.buf(), y.buf(), c.buf(), rows, T, p, m1, true, nullptr, nullptr);
            return;
        }
        // b alone: copied on the GPU into a block with a zero a and powers.
        const uint64_t bytes = (uint64_t(m1) + no_feedback_tail) * 4;
        PoolBuffers bufs;
        MTL::Buffer* block = bufs.take(bytes);
        const BufView b = c.buf();
        submit(true, [&](MTL::CommandBuffer* cb) {
            MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
            blit->fillBuffer(block, NS::Range(0, bytes), 0);
            if (m1 > 0) blit->copyFromBuffer(b.buffer, b.offset, block, 0, uint64_t(m1) * 4);
            blit->endEncoding();
        });
        lfilter_encode(x.buf(), y.buf(), BufView{block, 0}, rows, T, 1, m1, true, nullptr, nullptr);
        return;
    }
    PoolBuffers bufs;
    const LfilterBlock block = block_of(bufs, values, p, m1);
    const History hist = history_buffers(bufs, given, rows, p, m1);
    lfilter_encode(x.buf(), y.buf(), block, rows, T, run_order(p), m1, true, hist.xh, hist.zy);
}

void bind_lfilter(py::module_& m) {
    m.def("lfilter_pack_resident", &lfilter_pack_resident, py::arg("b_cap"), py::arg("a_cap"), py::arg("cf_cap"),
          py::arg("p"), py::arg("m1"));
    m.def("lfilter_staged", &lfilter_np, py::arg("x"), py::arg("cf"), py::arg("p"), py::arg("m1"),
          py::arg("xh") = py::none(), py::arg("zy") = py::none());
    m.def("lfilter_resident", &lfilter_resident, py::arg("x_cap"), py::arg("y_cap"), py::arg("cf"), py::arg("p"),
          py::arg("m1"), py::arg("xh") = py::none(), py::arg("zy") = py::none());
}

}  // namespace tonvik::metal
