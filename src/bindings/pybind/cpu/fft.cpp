// fft_cpu, rfft_cpu, irfft_cpu: batch transforms along the last axis, and
// route_explain: which path and schedule a length would take.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/pybind/cpu/binders.h"
#include "cpu/pyutil.h"
#include "cpu_engine/config.h"
#include "cpu_engine/drivers.h"
#include "cpu_engine/row_plan.h"
#include "cpu_engine/tile_path.h"
#include "metal/fft/factorize.h"

namespace tonvik::cpu {
namespace {

namespace py = pybind11;

bool same_shape(const py::array& a, const std::vector<py::ssize_t>& shape) {
    return std::equal(a.shape(), a.shape() + a.ndim(), shape.begin(), shape.end());
}

// Built-in descriptors only: a byte-swapped float64 is not "float64" here.
bool dtype_is(const py::array& x, const py::dtype& dt) { return x.dtype().ptr() == dt.ptr(); }

std::vector<int64_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

void check_writeable(const py::array& a) {
    if (!a.writeable()) throw std::domain_error("array is not writeable");
}

// The last axis as the transform length, or a ValueError with the op's text.
int last_length(const std::vector<py::ssize_t>& shape, const char* message) {
    const py::ssize_t n = shape.back();
    if (n < 1 || n > std::numeric_limits<int>::max()) throw std::invalid_argument(message);
    return static_cast<int>(n);
}

template <class T>
py::object fft_typed(const py::array& given, bool inverse, py::handle out_obj) {
    using C = std::complex<T>;
    // The checks read the caller's array, before numpy copies or casts it.
    const ArrayArg<C> x_given(given, -1, "fft: x must have shape (..., N)");
    if (x_given.ndim() == 0) throw std::invalid_argument("fft: x must have shape (..., N)");
    const int n = last_length(x_given.shape(), "fft: N must fit a positive int");
    const long long rows = x_given.size() / n;
    const bool into_out = !out_obj.is_none();
    if (into_out) {
        // The result lands in the caller's array or the call fails: a
        // converted copy would leave the caller's `out` silently unchanged.
        if (!py::isinstance<py::array>(out_obj)) throw std::invalid_argument("fft: out must be a numpy array");
        auto out_given = py::reinterpret_borrow<py::array>(out_obj);
        constexpr int layout = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
        if (!dtype_is(out_given, py::dtype::of<C>()) || (out_given.flags() & layout) != layout)
            throw std::invalid_argument(std::string("fft: out must be a C-contiguous, aligned ") +
                                        (sizeof(T) == 8 ? "complex128" : "complex64") + " array");
        if (!same_shape(out_given, x_given.shape())) throw std::invalid_argument("fft: out must match x");
    }
    auto x = x_given.array();

    py::array_t<C> out;
    if (!into_out) {
        out = pooled_array<C>(shape_of(x));
    } else {
        out = py::reinterpret_borrow<py::array_t<C>>(out_obj);
        // The engine transforms a batch in place, but not over a shifted copy
        // of itself: a partly overlapping out reads from a private copy of x.
        const auto* xb = reinterpret_cast<const char*>(x.data());
        const auto* ob = reinterpret_cast<const char*>(out.data());
        const auto bytes = static_cast<std::ptrdiff_t>(x.nbytes());
        if (xb != ob && xb < ob + bytes && ob < xb + bytes) {
            auto copy = pooled_array<C>(shape_of(x));
            std::memcpy(copy.mutable_data(), x.data(), x.nbytes());
            x = to_carray<C>(copy);
        }
    }
    check_writeable(out);
    const C* src = x.data();
    C* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        cpu_engine::fft<T>(src, dst, rows, n, inverse);
    }
    return std::move(out);
}

// Every other numeric dtype, float16 included, is cast to the float engine.
py::object fft_cpu(py::array x, bool inverse, py::object out) {
    if (double_precision(x.dtype())) return fft_typed<double>(x, inverse, out);
    return fft_typed<float>(x, inverse, out);
}

template <class T>
py::object rfft_typed(const py::array& given) {
    const ArrayArg<T> x_given(given, -1, "rfft: x must have shape (..., n)");
    if (x_given.ndim() == 0) throw std::invalid_argument("rfft: x must have shape (..., n)");
    const int n = last_length(x_given.shape(), "rfft: n must fit a positive int");
    const long long rows = x_given.size() / n;
    const auto& x = x_given.array();
    auto shape = shape_of(x);
    shape.back() = n / 2 + 1;
    auto out = pooled_array<std::complex<T>>(shape);
    check_writeable(out);
    const T* src = x.data();
    std::complex<T>* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        cpu_engine::rfft<T>(src, dst, rows, n);
    }
    return std::move(out);
}

py::object rfft_cpu(py::array x) {
    if (double_precision(x.dtype())) return rfft_typed<double>(x);
    return rfft_typed<float>(x);
}

template <class T>
py::object irfft_typed(const py::array& X_given, int n) {
    using C = std::complex<T>;
    if (n < 1) throw std::invalid_argument("irfft: n must be positive");
    const int bins = n / 2 + 1;
    const char* const shape_msg = "irfft: X must have shape (..., n // 2 + 1)";
    const ArrayArg<C> X_arg(X_given, -1, shape_msg);
    if (X_arg.ndim() == 0 || X_arg.shape().back() != bins) throw std::invalid_argument(shape_msg);
    const long long rows = X_arg.size() / bins;
    const auto& X = X_arg.array();
    auto shape = shape_of(X);
    shape.back() = n;
    auto out = pooled_array<T>(shape);
    check_writeable(out);
    const C* src = X.data();
    T* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        cpu_engine::irfft<T>(src, dst, rows, n);
    }
    return std::move(out);
}

py::object irfft_cpu(py::array X, int n) {
    if (double_precision(X.dtype())) return irfft_typed<double>(X, n);
    return irfft_typed<float>(X, n);
}

// ---- route_explain ----

bool is_prime(long long x) { return x >= 2 && cpu_engine::largest_prime(x) == x; }

// Smallest 4 * 2^a 3^b 5^c 7^d at least 2L - 1: the GPU's convolution length.
long long bluestein_length_for(long long L) {
    const long long z = 2 * L - 1;
    long long g = 16;
    while (g < z) g *= 2;
    long long best = g;
    for (long long i = 4; i <= g; i *= 2)
        for (long long b = i; b <= g; b *= 3)
            for (long long c = b; c <= g; c *= 5)
                for (long long d = c; d <= g; d *= 7)
                    if (d >= z && d < best) best = d;
    return best;
}

// The refusal of a transform length outside [1, 2^31 - 1] by fft_cpu or rfft_cpu.
std::string refusal_of_length(const std::string& op) {
    return op == "fft" ? "fft: N must fit a positive int" : "rfft: n must fit a positive int";
}

py::dict route_explain_cpu(const std::string& op, const py::object& n_obj) {
    if (op != "fft" && op != "rfft" && op != "stft" && op != "istft" && op != "mel")
        throw std::invalid_argument("route_explain: unknown op " + op);
    const py::int_ n_given = index_arg(n_obj, "route_explain", "n_fft");
    const int64_t n_wide = saturating_int64(n_given);
    const bool fft_op = op == "fft" || op == "rfft";
    if (n_wide > std::numeric_limits<int>::max() || (!fft_op && n_wide < std::numeric_limits<int>::min())) {
        // No route: the transforms refuse the length; the STFT family takes
        // n_fft as a 32-bit int.
        py::dict d;
        d["op"] = op;
        d["n_fft"] = n_given;
        d["refused"] = py::str(fft_op ? refusal_of_length(op) : n_fft_outside_int(op));
        return d;
    }
    // Every length below 1 plans as 1; odd is the caller's value's own.
    const int n_fft = static_cast<int>(std::max<int64_t>(n_wide, std::numeric_limits<int>::min()));
    const bool odd = odd_int(n_given);
    long long L = (op == "fft" || odd) ? n_fft : n_fft / 2;
    L = std::max(L, 1LL);
    const long long lpf = cpu_engine::largest_prime(L);
    const double mult = cpu_engine::bluestein_mult().load(std::memory_order_relaxed);
    // A NaN product fails the comparison: Bluestein.
    const bool bluestein = !(mult * std::log2(2.0 * static_cast<double>(L)) >= static_cast<double>(lpf));
    const bool row = !bluestein && L >= 16 && !((L & 1) && L < 512) && cpu_engine::smooth13(L);

    const std::vector<int> schedule =
        row ? cpu_engine::row_schedule(static_cast<int>(L)) : cpu_engine::factorize_cpu(static_cast<int>(L));
    int rest = 0;
    long long rader_prime = 0;
    for (int f : codegen::factorize(static_cast<int>(L), rest, false))
        if (f > 13 && is_prime(f)) {
            rader_prime = f;
            break;
        }

    py::dict d;
    d["op"] = op;
    d["n_fft"] = n_given;
    d["odd"] = odd;
    d["pow2"] = n_fft > 1 && (n_fft & (n_fft - 1)) == 0;
    d["frame_len"] = L;
    d["schedule"] = schedule;
    d["rader_prime"] = rader_prime;
    d["bluestein"] = bluestein;
    d["bluestein_m"] = bluestein ? bluestein_length_for(L) : 0LL;
    d["core"] = bluestein ? "bluestein" : row ? "row" : "tile";
    d["staged"] = false;
    // The transforms refuse a length below 1 themselves, and take every other.
    if (n_wide < 1)
        d["refused"] = op == "fft" || op == "rfft"
                           ? py::str(refusal_of_length(op))
                           : py::str(op + ": n_fft must be positive, got " + py::str(n_given).cast<std::string>());
    else
        d["refused"] = py::none();
    return d;
}

}  // namespace

void bind_fft(py::module_& m) {
    m.def("fft_cpu", &fft_cpu, py::arg("x"), py::arg("inverse"), py::arg("out") = py::none());
    m.def("rfft_cpu", &rfft_cpu, py::arg("x"));
    m.def("irfft_cpu", &irfft_cpu, py::arg("X"), py::arg("n"));
    m.def("route_explain", &route_explain_cpu, py::arg("op"), py::arg("n_fft"));
}

}  // namespace tonvik::cpu
