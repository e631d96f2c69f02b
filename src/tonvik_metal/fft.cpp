// The complex FFT entries: numpy rows copied through the GPU, and DLPack
// tensors transformed where they lie.
#include <climits>
#include <complex>
#include <cstring>
#include <stdexcept>

#include "cpu/pyutil.h"
#include "metal/fft/factorize.h"
#include "metal/fft/fft_complex.h"
#include "metal/fft/fft_half.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

using cfloat = std::complex<float>;

int tg_limit() { return static_cast<int>(require_device()->maxThreadgroupMemoryLength()); }

// Whether the tensor's extents hold count elements; one with more dimensions
// than the view records is judged by its buffer alone.
bool shape_holds(const DlView& v, uint64_t count) {
    if (v.ndim > 3) return true;
    uint64_t have = 1;
    for (int i = 0; i < v.ndim; ++i)
        if (__builtin_mul_overflow(have, static_cast<uint64_t>(v.shape[i]), &have)) return true;
    return have >= count;
}

}  // namespace

py::array_t<cfloat> fft_np(const py::object& x, bool inverse) {
    require_device();
    const auto a = cpu::carray_of<cfloat>(x, 2, "fft: expected (rows, n)");
    const int64_t rows = a.shape(0);
    if (a.shape(1) > INT_MAX) throw std::invalid_argument("fft: n above 2147483647");
    const int n = static_cast<int>(a.shape(1));
    auto result = cpu::pooled_array<cfloat>({rows, n});
    if (rows == 0 || n == 0) return result;
    const int limit = tg_limit();
    // Refused before the copies are made.
    if ((factor_split(n, limit) & 0xffffffffu) == 0) bluestein_length(n, limit);
    const uint64_t bytes = uint64_t(rows) * n * sizeof(cfloat);
    PoolBuffers bufs;
    MTL::Buffer* src = bufs.hold(shared_buffer(a.data(), bytes));
    MTL::Buffer* dst = bufs.hold(shared_buffer(nullptr, bytes));
    fft_encode(BufView{src, 0}, BufView{dst, 0}, rows, n, inverse, false);
    std::memcpy(result.mutable_data(), dst->contents(), bytes);
    return result;
}

void fft_resident(const py::object& in_cap, const py::object& out_cap, bool inverse, int prec) {
    require_device();
    const DlView in = dl_borrow(in_cap), out = dl_borrow(out_cap);
    if (in.ndim != 2) throw std::invalid_argument("fft: expected (rows, n)");
    const bool half = in.code == kDLComplex && in.bits == 32;
    if (in.code != kDLComplex || (in.bits != 64 && !half)) throw std::runtime_error("metal fft: complex64 rows only");
    const int64_t rows = in.shape[0];
    const int n = encoder_int(in.shape[1]);
    if (half && (prec != 3 || !half_fft_length(n)))
        throw std::invalid_argument("metal fft: no native-half core for this length");
    uint64_t count = 0;
    if (__builtin_mul_overflow(uint64_t(rows), uint64_t(n), &count)) count = UINT64_MAX;  // no buffer holds it
    const uint64_t elem = in.bits / 8;
    require_elements(in.buf(), count, elem);
    bool out_fits = out.code == in.code && out.bits == in.bits && shape_holds(out, count);
    if (out_fits) {
        try {
            require_elements(out.buf(), count, elem);
        } catch (const std::invalid_argument&) {
            out_fits = false;
        }
    }
    if (!out_fits) throw std::invalid_argument("fft: out must hold rows x n elements of the input's type");
    if (!half) {
        fft_encode(in.buf(), out.buf(), rows, n, inverse, true);
        return;
    }
    encoder_int(rows);  // the kernel takes the row count as a 32-bit int
    if (!fft_half_encode(in.buf(), out.buf(), rows, n, inverse, true))
        throw std::invalid_argument("metal fft: no native-half core for this length");
}

void bind_fft(py::module_& m) {
    m.def("fft_staged", &fft_np, py::arg("x"), py::arg("inverse"));
    m.def("fft_resident", &fft_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("inverse"),
          py::arg("prec") = 1);
}

}  // namespace tonvik::metal
