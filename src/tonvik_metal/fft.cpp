// The complex and real FFT entries: numpy rows copied through the GPU, and
// DLPack tensors transformed where they lie.
#include <climits>
#include <complex>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cpu/pyutil.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_half.h"
#include "metal/fft/rfft.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

using cfloat = std::complex<float>;

// The device's largest threadgroup memory length in bytes, narrowed to int. It is passed as the
// limit to factor_split, fft_refuses and bluestein_length, so those tests answer for this device.
// Every entry calls require_device before it.
int tg_limit() { return static_cast<int>(require_device()->maxThreadgroupMemoryLength()); }

// Only even lengths whose half-length factor_split accepts (nonzero low 32 bits) take the
// real-rows kernel. For n = 12 the test is on 6. An odd n such as 7 never takes it and goes
// through the complex widening instead.
bool rows_path(int n, int limit) { return n % 2 == 0 && (factor_split(n / 2, limit) & 0xffffffffu) != 0; }

// The device's refusal of a numpy array's rows of n points (real ones when
// real), read from its shape before the array is cast or copied: the same
// test route_explain answers. Other lengths are refused by the entries' own
// checks; an array without rows transforms nothing.
void refuse_staged_length(const std::vector<int64_t>& shape, int64_t n, bool real, int limit) {
    if (shape.size() != 2 || shape[0] == 0 || n < 1 || n > INT_MAX) return;
    const int m = static_cast<int>(n);
    // A real length that the rows kernel takes is never refused here, even where the complex test
    // fft_refuses would refuse it. Complex lengths, and real ones off the rows route, get the full
    // test.
    if (!(real && rows_path(m, limit)) && fft_refuses(m, limit)) throw std::runtime_error(kFftTooLong);
}

// The shape is read before staging, so a refused length throws before the float32 cast and copy
// are made. The rows route writes n/2+1 bins per row directly. Every other length is widened to
// complex, given a full complex FFT, and only its first n/2+1 bins are kept.
py::array rfft_np_forward(const py::object& x, int limit) {
    // given_shape is empty for anything that is not a numpy array. Such input skips this early
    // test and is checked after staging instead.
    if (const auto s = given_shape(x); s.size() == 2) {
        check_fft_length("rfft", s[1]);
        refuse_staged_length(s, s[1], true, limit);
    }
    const auto a = staged_array<float>(x, 2, "rfft: expected (rows, n)");
    const int64_t rows = a.shape(0);
    // Repeated for input that was not already a numpy array and so skipped the test above.
    check_fft_length("rfft", a.shape(1));
    const int n = static_cast<int>(a.shape(1));
    if (n < 1) throw std::invalid_argument("rfft: n must be positive");
    // n = 8 gives 5 bins; n = 7 gives 4.
    const int64_t bins = n / 2 + 1;
    auto result = cpu::pooled_array<cfloat>({rows, bins});
    // With zero rows, an empty (0, bins) array is returned without touching the device.
    if (rows == 0) return result;
    PoolBuffers bufs;
    if (rows_path(n, limit)) {
        // The shared buffer holds 4 bytes per float sample. dst holds 8 bytes per complex64 bin.
        MTL::Buffer* src = bufs.hold(shared_buffer(a.data(), uint64_t(rows) * n * 4));
        MTL::Buffer* dst = bufs.hold(shared_buffer(nullptr, uint64_t(rows) * bins * 8));
        rfft_rows_submit(src, dst, rows, n, false, false);
        // The rows kernel writes rows × bins contiguous values, the same layout as result, so one
        // copy suffices.
        std::memcpy(result.mutable_data(), dst->contents(), uint64_t(rows) * bins * 8);
        return result;
    }
    // Called only so that a length with no factored split is refused here. Its return value is
    // discarded.
    if ((factor_split(n, limit) & 0xffffffffu) == 0) bluestein_length(n, limit);  // refused before the copies
    std::vector<cfloat> wide(uint64_t(rows) * n);
    // Each real sample becomes a complex value with a zero imaginary part, giving rows × n values.
    for (uint64_t i = 0; i < wide.size(); ++i) wide[i] = cfloat(a.data()[i], 0.0f);
    MTL::Buffer* src = bufs.hold(shared_buffer(wide.data(), wide.size() * 8));
    // count is taken before the swap below, because size() is zero afterwards.
    const uint64_t count = wide.size();
    std::vector<cfloat>().swap(wide);  // the device has its copy
    MTL::Buffer* dst = bufs.hold(shared_buffer(nullptr, count * 8));
    fft_encode(BufView{src, 0}, BufView{dst, 0}, rows, n, false, false);
    const auto* spec = static_cast<const cfloat*>(dst->contents());
    // Device rows have a stride of n and result rows a stride of bins. Only the first bins values
    // are copied, since for real input the rest are conjugates of them.
    for (int64_t r = 0; r < rows; ++r)
        std::memcpy(result.mutable_data(r, 0), spec + r * n, bins * sizeof(cfloat));
    return result;
}

// n = 8 and n = 9 both need 5 bins. The shape cannot tell them apart, which is why n is an
// argument.
bool irfft_shape(const std::vector<int64_t>& s, int n) { return s.size() == 2 && s[1] == int64_t(n / 2 + 1); }

py::array rfft_np_inverse(const py::object& X, int n, int limit) {
    if (n < 1) throw std::invalid_argument("irfft: n must be positive");
    // A non-array gives an empty shape and skips this test. It is checked after staging at the
    // next shape test.
    if (const auto s = given_shape(X); !s.empty() && !irfft_shape(s, n))
        throw std::invalid_argument("irfft: expected (rows, n/2+1)");
    // For a non-array, given_shape is empty again and the refusal test returns at once.
    refuse_staged_length(given_shape(X), n, true, limit);
    // No dimension count is requested here, so the explicit shape test below is the one that
    // rejects a wrong rank.
    const auto a = staged_array<cfloat>(X);
    if (!irfft_shape({a.shape(), a.shape() + a.ndim()}, n)) throw std::invalid_argument("irfft: expected (rows, n/2+1)");
    // bins comes from n, not from the array; the shape test above has already made them agree.
    const int64_t rows = a.shape(0), bins = n / 2 + 1;
    auto result = cpu::pooled_array<float>({rows, n});
    if (rows == 0) return result;
    PoolBuffers bufs;
    if (rows_path(n, limit)) {
        MTL::Buffer* src = bufs.hold(shared_buffer(a.data(), uint64_t(rows) * bins * 8));
        MTL::Buffer* dst = bufs.hold(shared_buffer(nullptr, uint64_t(rows) * n * 4));
        rfft_rows_submit(src, dst, rows, n, true, false);
        std::memcpy(result.mutable_data(), dst->contents(), uint64_t(rows) * n * 4);
        return result;
    }
    if ((factor_split(n, limit) & 0xffffffffu) == 0) bluestein_length(n, limit);
    // The Hermitian extension. Bins 0 and n/2 of a real row are real: their
    // imaginary parts are not read (in float32 they would not cancel exactly).
    std::vector<cfloat> full(uint64_t(rows) * n);
    for (int64_t r = 0; r < rows; ++r) {
        const cfloat* in = a.data() + r * bins;
        cfloat* row = full.data() + r * n;
        for (int k = 0; k <= n / 2; ++k) row[k] = in[k];
        // For n = 6, bins 0–3 are copied and bins 1 and 2 are mirrored into 5 and 4. For n = 5,
        // bins 0–2 are copied and bins 1 and 2 go into 4 and 3. For even n the loop stops before
        // n/2, which has no partner.
        for (int k = 1; k < (n + 1) / 2; ++k) row[n - k] = std::conj(in[k]);
        row[0] = in[0].real();
        if (n % 2 == 0) row[n / 2] = in[n / 2].real();
    }
    MTL::Buffer* src = bufs.hold(shared_buffer(full.data(), full.size() * 8));
    const uint64_t count = full.size();
    std::vector<cfloat>().swap(full);  // the device has its copy
    MTL::Buffer* dst = bufs.hold(shared_buffer(nullptr, count * 8));
    // This runs the inverse complex FFT on the extended rows. The next loop keeps only the real
    // parts.
    fft_encode(BufView{src, 0}, BufView{dst, 0}, rows, n, true, false);
    const auto* z = static_cast<const cfloat*>(dst->contents());
    float* out = result.mutable_data();
    // count is rows × n, the same number of floats as result holds; the imaginary parts are
    // dropped.
    for (uint64_t i = 0; i < count; ++i) out[i] = z[i].real();
    return result;
}

}  // namespace

// Extents of a numpy array, read without converting the object. Any other object gives an empty
// vector, which the callers take to mean "check after staging".
std::vector<int64_t> given_shape(const py::object& x) {
    if (!py::isinstance<py::array>(x)) return {};
    const auto a = py::reinterpret_borrow<py::array>(x);
    return {a.shape(), a.shape() + a.ndim()};
}

void check_given_extents(const py::object& x) {
    // Each extent goes through encoder_int, so a shape that encoder_int rejects fails before any
    // conversion.
    for (const int64_t e : given_shape(x)) encoder_int(e);
}

void check_fft_length(const char* op, int64_t n) {
    // Only the upper bound is tested; n < 1 is left to each caller's positive check.
    if (n > INT_MAX) throw std::invalid_argument(std::string(op) + ": n above 2147483647");
}

// Whether out is a tensor of count elements of the given DLPack type, by its
// extents (all of them, whatever its rank) and by its buffer from its offset.
bool out_holds(const DlView& out, uint8_t code, uint8_t bits, uint64_t count) {
    // Type, bits and element count are compared first, so a short or mistyped tensor is rejected
    // without touching its buffer.
    if (out.code != code || out.bits != bits || out.elements < count) return false;
    try {
        // An invalid_argument from the buffer test becomes false. Any other exception propagates.
        require_elements(out.buf(), count, bits / 8);
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

uint64_t count_of(int64_t rows, int64_t n) {
    uint64_t count = 0;
    // On overflow the count saturates, so the following require_elements size test fails instead
    // of passing on a wrapped small product.
    if (__builtin_mul_overflow(uint64_t(rows), uint64_t(n), &count)) count = UINT64_MAX;  // no buffer holds it
    return count;
}

py::array rfft_np(const py::object& x, bool inverse, int n) {
    require_device();
    const int limit = tg_limit();
    // n is read only on the inverse route; rfft_staged passes 0.
    return inverse ? rfft_np_inverse(x, n, limit) : rfft_np_forward(x, limit);
}

// The DLPack form: in must be float32 (rows, n) and out complex64 (rows, n/2+1). Every check runs
// before the zero-row return, so a bad out is still refused when there is nothing to compute.
void rfft_resident(const py::object& in_cap, const py::object& out_cap) {
    require_device();
    const DlView in = dl_borrow(in_cap, "rfft: in"), out = dl_borrow(out_cap, "rfft: out");
    if (in.code != kDLFloat || in.bits != 32) throw std::invalid_argument("rfft: x must be float32");
    if (in.ndim != 2) throw std::invalid_argument("rfft: expected (rows, n)");
    const int64_t rows = in.shape[0];
    check_fft_length("rfft", in.shape[1]);
    // Narrowed only after check_fft_length has bounded it.
    const int n = encoder_int(in.shape[1]);
    if (n < 1) throw std::invalid_argument("rfft: n must be positive");
    // in must hold rows × n floats from its offset.
    require_elements(in.buf(), count_of(rows, n), 4);
    require_output(out, kDLComplex, 64, {rows, n / 2 + 1}, "rfft: out");
    refuse_overlap("rfft", {{"out", out}}, {{"in", in}});
    if (rows == 0) return;
    rfft_encode(in.buf(), out.buf(), rows, n, true);
}

// n is taken as an argument because the bin count alone cannot tell an even length from the odd
// one above it.
void irfft_resident(const py::object& in_cap, const py::object& out_cap, long long n) {
    require_device();
    const DlView in = dl_borrow(in_cap, "irfft: in"), out = dl_borrow(out_cap, "irfft: out");
    if (in.code != kDLComplex || in.bits != 64) throw std::invalid_argument("irfft: X must be complex64");
    if (n < 1) throw std::invalid_argument("irfft: n must be positive");
    // n/2+1 is computed in long long, so an oversized n is compared without overflow before
    // check_fft_length refuses it.
    if (in.ndim != 2 || in.shape[1] != n / 2 + 1) throw std::invalid_argument("irfft: expected (rows, n/2+1)");
    check_fft_length("irfft", n);
    const int len = encoder_int(n);
    const int64_t rows = in.shape[0];
    require_elements(in.buf(), count_of(rows, n / 2 + 1), 8);
    require_output(out, kDLFloat, 32, {rows, n}, "irfft: out");
    refuse_overlap("irfft", {{"out", out}}, {{"in", in}});
    if (rows == 0) return;
    irfft_encode(in.buf(), out.buf(), rows, len, true);
}

// The complex staged entry has the same early refusal as rfft_np_forward but no rows route. result
// rows have a stride of n, so one copy returns the whole output.
py::array_t<cfloat> fft_np(const py::object& x, bool inverse) {
    require_device();
    const int limit = tg_limit();
    if (const auto s = given_shape(x); s.size() == 2) {
        check_fft_length("fft", s[1]);
        refuse_staged_length(s, s[1], false, limit);
    }
    const auto a = staged_array<cfloat>(x, 2, "fft: expected (rows, n)");
    const int64_t rows = a.shape(0);
    check_fft_length("fft", a.shape(1));
    const int n = static_cast<int>(a.shape(1));
    if (n < 1) throw std::invalid_argument("fft: n must be positive");
    auto result = cpu::pooled_array<cfloat>({rows, n});
    if (rows == 0) return result;
    // Refused before the copies are made.
    if ((factor_split(n, limit) & 0xffffffffu) == 0) bluestein_length(n, limit);
    // rows × n complex64 values of 8 bytes each.
    const uint64_t bytes = uint64_t(rows) * n * sizeof(cfloat);
    PoolBuffers bufs;
    MTL::Buffer* src = bufs.hold(shared_buffer(a.data(), bytes));
    MTL::Buffer* dst = bufs.hold(shared_buffer(nullptr, bytes));
    fft_encode(BufView{src, 0}, BufView{dst, 0}, rows, n, inverse, false);
    std::memcpy(result.mutable_data(), dst->contents(), bytes);
    return result;
}

// Accepts complex64, or complex with bits = 32 (two 16-bit parts, in DLPack's convention). The
// 16-bit case is allowed only when prec is 3 and half_fft_length accepts n. out must have the
// input's own type.
void fft_resident(const py::object& in_cap, const py::object& out_cap, bool inverse, int prec) {
    require_device();
    const DlView in = dl_borrow(in_cap, "fft: in"), out = dl_borrow(out_cap, "fft: out");
    if (in.ndim != 2) throw std::invalid_argument("fft: expected (rows, n)");
    const bool half = in.code == kDLComplex && in.bits == 32;
    if (in.code != kDLComplex || (in.bits != 64 && !half)) throw std::invalid_argument("fft: x must be complex64");
    const int64_t rows = in.shape[0];
    check_fft_length("fft", in.shape[1]);
    const int n = encoder_int(in.shape[1]);
    if (n < 1) throw std::invalid_argument("fft: n must be positive");
    if (half && (prec != 3 || !half_fft_length(n)))
        throw std::invalid_argument("metal fft: no native-half core for this length");
    const uint64_t count = count_of(rows, n);
    // The byte size per element is bits/8: 8 for complex64, 4 for the half form.
    require_elements(in.buf(), count, in.bits / 8);
    require_output(out, in.code, in.bits, {rows, n}, "fft: out");
    // Every route reads the whole input before it writes out: the native-half
    // core loads its rows before its first barrier, the factored passes go
    // through scratch, Bluestein stages into its own buffer first.
    refuse_overlap("fft", {{"out", out}}, {{"in", in}}, true);
    if (!half) {
        fft_encode(in.buf(), out.buf(), rows, n, inverse, true);
        return;
    }
    encoder_int(rows);  // the kernel takes the row count as a 32-bit int
    // A false return from the half encoder is reported with the same error as the precondition
    // test above.
    if (!fft_half_encode(in.buf(), out.buf(), rows, n, inverse, true))
        throw std::invalid_argument("metal fft: no native-half core for this length");
}

// The staged entries take numpy input and return new arrays; the resident ones write into a DLPack
// out. prec defaults to 1, so the half route needs an explicit prec=3.
void bind_fft(py::module_& m) {
    m.def("fft_staged", &fft_np, py::arg("x"), py::arg("inverse"));
    m.def("fft_resident", &fft_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("inverse"),
          py::arg("prec") = 1);
    m.def("rfft_resident", &rfft_resident, py::arg("in_cap"), py::arg("out_cap"));
    m.def("irfft_resident", &irfft_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("n"));
    m.def(
        "rfft_staged", [](const py::object& x) { return rfft_np(x, false, 0); }, py::arg("x"));
    m.def(
        "irfft_staged", [](const py::object& X, int n) { return rfft_np(X, true, n); }, py::arg("X"), py::arg("n"));
}

}  // namespace tonvik::metal
