// The inverse STFT entries of _metal: signals from spectra (numpy or DLPack),
// the gradient of that inverse, and Griffin-Lim.
#include <algorithm>
#include <complex>
#include <cstring>
#include <stdexcept>

#include "cpu/pyutil.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/istft.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;

namespace {

// The samples per row: L, at least 0. A spectrum of no frames has no
// natural length (ValueError); a requested one comes back as zeros.
int64_t output_length(int64_t frames, int n_fft, int hop, bool center, int64_t length) {
    if (frames == 0) {
        if (length < 0) throw std::invalid_argument("istft: a spectrum without frames needs a length");
        return length;
    }
    return std::max<int64_t>(istft_lengths(frames, n_fft, hop, center, length).L, 0);
}

py::array istft_np(const py::object& Z, const py::object& window, int n_fft, int hop, bool center, long long length) {
    require_device();
    const auto a = cpu::carray_of<std::complex<float>>(Z, 3, "expected (batch, frames, bins) complex array");
    const int bins = n_fft / 2 + 1;
    if (a.shape(2) != bins) throw std::invalid_argument("istft: bins must be n_fft/2+1");
    const int64_t batch = a.shape(0), frames = a.shape(1);
    const int64_t L = output_length(frames, n_fft, hop, center, length);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), uint64_t(batch) * frames * bins * 8));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, count_of(batch, L) * 4));
    istft_encode(BufView{in, 0}, BufView{out, 0}, window, batch, frames, n_fft, hop, center, length, false, Dtype{1},
                 1, -1);
    auto result = cpu::pooled_array<float>({batch, L});
    if (frames == 0)
        std::fill_n(result.mutable_data(), batch * L, 0.0f);
    else if (batch * L)
        std::memcpy(result.mutable_data(), out->contents(), uint64_t(batch) * L * 4);
    return std::move(result);
}

void istft_resident(const py::object& in_cap, const py::object& out_cap, const py::object& window, int n_fft, int hop,
                    bool center, long long length) {
    require_device();
    const DlView in = dl_borrow(in_cap), out = dl_borrow(out_cap);
    if (in.code != kDLComplex || (in.bits != 32 && in.bits != 64))
        throw std::runtime_error("metal resident istft: complex64 or complex32 spectrum only");
    const int bins = n_fft / 2 + 1;
    if (in.ndim != 3) throw std::invalid_argument("istft: expected a (batch, bins, frames) spectrum");
    if (in.shape[1] != bins) throw std::invalid_argument("istft: bins must be n_fft/2+1");
    const int64_t batch = in.shape[0], frames = in.shape[2];
    require_elements(in.buf(), count_of(batch, count_of(bins, frames)), in.bits / 8);
    const int64_t L = output_length(frames, n_fft, hop, center, length);
    // By its extents too: a tensor at the start of a larger buffer is written
    // only inside itself.
    require_room(out, kDLFloat, 32, count_of(batch, L),
                 "istft: out must be a float32 tensor of at least batch x length values");
    if (frames == 0 && batch > 0) {
        submit(true, [&](MTL::CommandBuffer* cb) { istft_detail::fill_zero(cb, out.buf(), count_of(batch, L) * 4); });
        return;
    }
    istft_encode(in.buf(), out.buf(), window, batch, frames, n_fft, hop, center, length, true,
                 Dtype{in.bits == 32 ? 0 : 1}, frames, 1);
}

void istft_adjoint_resident(const py::object& gy_cap, const py::object& gZ_cap, const py::object& window, int n_fft,
                            int hop, bool center, long long nf) {
    const DlView gy = dl_borrow(gy_cap), gZ = dl_borrow(gZ_cap);
    if (gy.code != kDLFloat || gy.bits != 32 || gZ.code != kDLComplex || gZ.bits != 64)
        throw std::runtime_error("istft_adjoint: expected float32 gradient and complex64 output");
    // The envelope divides by hop; a frame count below one sizes nothing.
    if (hop < 1 || hop > n_fft) throw std::invalid_argument("istft_adjoint: hop must be in [1, n_fft]");
    if (nf < 1) throw std::invalid_argument("istft_adjoint: nf must be at least 1");
    const int frames = frames_checked(nf, "istft_adjoint");
    if (gy.ndim != 2) throw std::invalid_argument("istft_adjoint: gy must be a 2-D (batch, length) tensor");
    const int64_t batch = gy.shape[0], L = gy.shape[1];
    require_elements(gy.buf(), count_of(batch, L), 4);
    require_room(gZ, kDLComplex, 64, count_of(batch, count_of(frames, n_fft / 2 + 1)),
                 "istft_adjoint: gZ must hold batch x nf x (n_fft/2+1) complex64 values");
    istft_adjoint_encode(gy.buf(), gZ.buf(), batch, L, window, n_fft, hop, center, frames, true);
}

py::array griffinlim_np(const py::object& S, const py::object& ang, const py::object& window, int n_fft, int hop,
                        bool center, int n_iter, double momentum, long long length) {
    require_device();
    const char* planes = "griffinlim: expected (batch, frames, bins) planes";
    cpu::carray<float> s;
    cpu::carray<std::complex<float>> a;
    try {
        s = cpu::to_carray<float>(S);
        a = cpu::to_carray<std::complex<float>>(ang);
    } catch (const py::error_already_set&) {
        throw std::invalid_argument(planes);
    }
    if (s.ndim() != 3 || a.ndim() != 3) throw std::invalid_argument(planes);
    // The phase factors are read in S's layout, one per magnitude.
    for (int d = 0; d < 3; ++d)
        if (a.shape(d) != s.shape(d)) throw std::invalid_argument("griffinlim: ang must have S's shape");
    const int64_t batch = s.shape(0), frames = s.shape(1), bins = s.shape(2);
    const int64_t Q = batch * frames * bins;
    const int64_t L = frames == 0 ? 0 : output_length(frames, n_fft, hop, center, length);
    PoolBuffers bufs;
    MTL::Buffer* sb = bufs.hold(shared_buffer(s.data(), uint64_t(Q) * 4));
    MTL::Buffer* ab = bufs.hold(shared_buffer(a.data(), uint64_t(Q) * 8));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, count_of(batch, L) * 4));
    {
        BatchScope scope;
        griffinlim_encode(BufView{sb, 0}, BufView{ab, 0}, BufView{out, 0}, batch, encoder_int(frames),
                          static_cast<int>(bins), n_fft, hop, center, n_iter, momentum, length, window, false);
        scope.finish();
    }
    auto result = cpu::pooled_array<float>({batch, L});
    if (batch * L) std::memcpy(result.mutable_data(), out->contents(), uint64_t(batch) * L * 4);
    return std::move(result);
}

void griffinlim_resident(const py::object& s_cap, const py::object& ang_cap, const py::object& y_cap,
                         const py::object& window, int n_fft, int hop, bool center, int n_iter, double momentum,
                         long long length) {
    require_device();
    const DlView s = dl_borrow(s_cap), ang = dl_borrow(ang_cap), y = dl_borrow(y_cap);
    if (s.code != kDLFloat || s.bits != 32) throw std::runtime_error("metal griffinlim: float32 planes only");
    if (s.ndim != 3) throw std::invalid_argument("griffinlim: expected (batch, frames, bins)");
    const int64_t batch = s.shape[0], frames = s.shape[1], bins = s.shape[2];
    const uint64_t Q = count_of(batch, count_of(frames, bins));
    require_elements(s.buf(), Q, 4);
    // The phase factors are read in S's layout, one per magnitude.
    require_shape(ang, kDLComplex, 64, {batch, frames, bins}, "griffinlim: ang");
    require_room(y, kDLFloat, 32,
                 frames == 0 ? 0 : count_of(batch, output_length(frames, n_fft, hop, center, length)),
                 "griffinlim: y must be a float32 tensor of at least batch x length values");
    griffinlim_encode(s.buf(), ang.buf(), y.buf(), batch, encoder_int(frames), encoder_int(bins), n_fft, hop, center,
                      n_iter, momentum, length, window, true);
}

}  // namespace

void bind_istft(py::module_& m) {
    m.def("istft_staged", &istft_np, py::arg("Z"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
          py::arg("center"), py::arg("length") = -1);
    m.def("istft_resident", &istft_resident, py::arg("in_cap"), py::arg("out_cap"), py::arg("window"),
          py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("length"));
    m.def("istft_adjoint_resident", &istft_adjoint_resident, py::arg("gy_cap"), py::arg("gZ_cap"), py::arg("window"),
          py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("nf"));
    m.def("griffinlim_staged", &griffinlim_np, py::arg("S"), py::arg("ang"), py::arg("window"), py::arg("n_fft"),
          py::arg("hop"), py::arg("center"), py::arg("n_iter"), py::arg("momentum"), py::arg("length"));
    m.def("griffinlim_resident", &griffinlim_resident, py::arg("s_cap"), py::arg("ang_cap"), py::arg("y_cap"),
          py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_iter"),
          py::arg("momentum"), py::arg("length"));
}

}  // namespace tonvik::metal
