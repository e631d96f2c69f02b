// The inverse STFT entries of _metal: signals from spectra (numpy or DLPack),
// the gradient of that inverse, and Griffin-Lim.
#include <algorithm>
#include <complex>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "cpu/istft.h"
#include "cpu/pyutil.h"
#include "metal/runtime/dlpack.h"
#include "metal/runtime/submit.h"
#include "tonvik_metal/istft.h"
#include "tonvik_metal/binders.h"
#include "tonvik_metal/stft.h"

namespace py = pybind11;

namespace tonvik::metal {

using codegen::Dtype;

namespace {

// The samples per row: `row`, the requested length (negative: the natural
// one), of which the frames reach the first `written` (at least 0); the rest
// are zeros, as _cpu pads them. A spectrum of no frames is all zeros: the
// requested length, or the natural one, hop (frames - 1) + n_fft uncentred
// (n_fft - hop); centred it is negative, so a length is needed (ValueError).
struct RowLengths {
    int64_t written = 0;
    int64_t row = 0;
};

RowLengths output_length(int64_t frames, int n_fft, int hop, bool center, int64_t length, const char* op = "istft") {
    // The hop sizes the output: checked first, as _cpu does.
    if (hop < 1 || hop > n_fft) throw std::invalid_argument(std::string(op) + ": hop must be in [1, n_fft]");
    if (frames == 0) {
        if (length < 0) length = -int64_t(hop) + (center ? n_fft % 2 : n_fft);
        if (length < 0) throw std::invalid_argument(std::string(op) + ": a spectrum without frames needs a length");
        return {0, length};
    }
    const int64_t written = std::max<int64_t>(istft_lengths(frames, n_fft, hop, center, length).L, 0);
    return {written, length >= 0 ? length : written};
}

// Griffin-Lim's: S's bins are checked first, as _cpu does.
RowLengths griffinlim_length(int64_t frames, int64_t bins, int n_fft, int hop, bool center, int64_t length) {
    if (bins != n_fft / 2 + 1)
        throw std::invalid_argument("griffinlim: S has " + std::to_string(bins) + " bins; expected n_fft/2+1 = " +
                                    std::to_string(n_fft / 2 + 1));
    return output_length(frames, n_fft, hop, center, length, "griffinlim");
}

// Runs encode, which writes rows of n.written samples, into out's rows of
// n.row samples: through a scratch where the rows are longer, whose rows are
// then copied in and the rest of every row zeroed.
void write_rows(BufView out, int64_t batch, RowLengths n, bool torch, const std::function<void(BufView)>& encode) {
    if (n.row == n.written) return encode(out);
    PoolBuffers bufs;
    MTL::Buffer* tmp = n.written > 0 ? bufs.hold(shared_buffer(nullptr, count_of(batch, n.written) * 4)) : nullptr;
    // With nothing to write, encode still checks its arguments.
    encode(BufView{tmp, 0});
    submit(torch, [&](MTL::CommandBuffer* cb) {
        istft_detail::fill_zero(cb, out, count_of(batch, n.row) * 4);
        if (!tmp || batch == 0) return;
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        for (int64_t b = 0; b < batch; ++b)
            blit->copyFromBuffer(tmp, uint64_t(b * n.written) * 4, out.buffer, out.offset + uint64_t(b * n.row) * 4,
                                 uint64_t(n.written) * 4);
        blit->endEncoding();
    });
}

py::array istft_np(const py::object& Z, const py::object& window, int n_fft, int hop, bool center, long long length) {
    require_device();
    check_n_fft("istft", n_fft);
    check_frame_fft(n_fft);
    checked_window("istft", window, n_fft);
    const auto a = staged_array<std::complex<float>>(Z, 3, "istft: expected a 3-D (batch, frames, bins) array");
    const int bins = n_fft / 2 + 1;
    if (a.shape(2) != bins)
        throw std::invalid_argument("istft: spectrum has " + std::to_string(a.shape(2)) +
                                    " bins; expected n_fft/2+1 = " + std::to_string(bins));
    const int64_t batch = a.shape(0), frames = a.shape(1);
    const RowLengths n = output_length(frames, n_fft, hop, center, length);
    PoolBuffers bufs;
    MTL::Buffer* in = bufs.hold(shared_buffer(a.data(), uint64_t(batch) * frames * bins * 8));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, count_of(batch, n.row) * 4));
    write_rows(BufView{out, 0}, batch, n, false, [&](BufView o) {
        istft_encode(BufView{in, 0}, o, window, batch, frames, n_fft, hop, center, length, false, Dtype{1}, 1, -1);
    });
    auto result = cpu::pooled_array<float>({batch, n.row});
    if (batch * n.row) std::memcpy(result.mutable_data(), out->contents(), uint64_t(batch) * n.row * 4);
    return std::move(result);
}

void istft_resident(const py::object& in_cap, const py::object& out_cap, const py::object& window, int n_fft, int hop,
                    bool center, long long length) {
    require_device();
    check_n_fft("istft", n_fft);
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("istft", window, n_fft);
    const DlView in = dl_borrow(in_cap, "istft: in"), out = dl_borrow(out_cap, "istft: out");
    if (in.code != kDLComplex || (in.bits != 32 && in.bits != 64))
        throw std::invalid_argument("istft: the spectrum must be complex64 or complex32");
    const int bins = n_fft / 2 + 1;
    if (in.ndim != 3) throw std::invalid_argument("istft: expected a (batch, bins, frames) spectrum");
    if (in.shape[1] != bins)
        throw std::invalid_argument("istft: spectrum has " + std::to_string(in.shape[1]) +
                                    " bins; expected n_fft/2+1 = " + std::to_string(bins));
    const int64_t batch = in.shape[0], frames = in.shape[2];
    require_elements(in.buf(), count_of(batch, count_of(bins, frames)), in.bits / 8);
    const RowLengths n = output_length(frames, n_fft, hop, center, length);
    require_output(out, kDLFloat, 32, {batch, n.row}, "istft: out");
    refuse_overlap("istft", {{"out", out}}, {{"in", in}});
    write_rows(out.buf(), batch, frames == 0 ? RowLengths{0, n.row} : n, true, [&](BufView o) {
        istft_encode(in.buf(), o, win, batch, frames, n_fft, hop, center, length, true,
                     Dtype{in.bits == 32 ? 0 : 1}, frames, 1);
    });
}

void istft_adjoint_resident(const py::object& gy_cap, const py::object& gZ_cap, const py::object& window, int n_fft,
                            int hop, bool center, long long nf) {
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("istft_adjoint", window, n_fft);
    const DlView gy = dl_borrow(gy_cap, "istft_adjoint: gy"), gZ = dl_borrow(gZ_cap, "istft_adjoint: gZ");
    if (gy.code != kDLFloat || gy.bits != 32 || gZ.code != kDLComplex || gZ.bits != 64)
        throw std::invalid_argument("istft_adjoint: expected float32 gradient and complex64 output");
    // The envelope divides by hop; no frames give an empty gradient.
    if (hop < 1 || hop > n_fft) throw std::invalid_argument("istft_adjoint: hop must be in [1, n_fft]");
    if (nf < 0) throw std::invalid_argument("istft_adjoint: nf must be non-negative, got " + std::to_string(nf));
    const int frames = frames_checked(nf, "istft_adjoint");
    if (gy.ndim != 2) throw std::invalid_argument("istft_adjoint: expected a 2-D (batch, samples) array");
    const int64_t batch = gy.shape[0], L = gy.shape[1];
    require_elements(gy.buf(), count_of(batch, L), 4);
    require_output(gZ, kDLComplex, 64, {batch, frames, n_fft / 2 + 1}, "istft_adjoint: gZ");
    refuse_overlap("istft_adjoint", {{"gZ", gZ}}, {{"gy", gy}});
    istft_adjoint_encode(gy.buf(), gZ.buf(), batch, L, win, n_fft, hop, center, frames, true);
}

py::array griffinlim_np(const py::object& S, const py::object& ang, const py::object& window, int n_fft, int hop,
                        bool center, int n_iter, double momentum, long long length) {
    require_device();
    check_frame_fft(n_fft);
    checked_window("griffinlim", window, n_fft);
    // A scalar refused before the planes are copied.
    cpu::check_griffinlim_momentum(momentum);
    const char* planes = "griffinlim: expected (batch, frames, bins) planes";
    cpu::carray<float> s;
    cpu::carray<std::complex<float>> a;
    try {
        s = staged_array<float>(S);
        a = staged_array<std::complex<float>>(ang);
    } catch (const py::error_already_set&) {
        throw std::invalid_argument(planes);
    }
    if (s.ndim() != 3) throw std::invalid_argument("griffinlim: expected a 3-D (batch, frames, bins) plane");
    // The phase factors are read in S's layout, one per magnitude.
    if (a.ndim() != 3 || a.shape(0) != s.shape(0) || a.shape(1) != s.shape(1) || a.shape(2) != s.shape(2))
        throw std::invalid_argument("griffinlim: ang must have S's shape " + cpu::shape_text(s) + ", got " +
                                    cpu::shape_text(a));
    const int64_t batch = s.shape(0), frames = s.shape(1), bins = s.shape(2);
    const int64_t Q = batch * frames * bins;
    const RowLengths n = griffinlim_length(frames, bins, n_fft, hop, center, length);
    PoolBuffers bufs;
    MTL::Buffer* sb = bufs.hold(shared_buffer(s.data(), uint64_t(Q) * 4));
    MTL::Buffer* ab = bufs.hold(shared_buffer(a.data(), uint64_t(Q) * 8));
    MTL::Buffer* out = bufs.hold(shared_buffer(nullptr, count_of(batch, n.row) * 4));
    {
        BatchScope scope;
        write_rows(BufView{out, 0}, batch, n, false, [&](BufView o) {
            griffinlim_encode(BufView{sb, 0}, BufView{ab, 0}, o, batch, encoder_int(frames), static_cast<int>(bins),
                              n_fft, hop, center, n_iter, momentum, length, window, false);
        });
        scope.finish();
    }
    auto result = cpu::pooled_array<float>({batch, n.row});
    if (batch * n.row) std::memcpy(result.mutable_data(), out->contents(), uint64_t(batch) * n.row * 4);
    return std::move(result);
}

void griffinlim_resident(const py::object& s_cap, const py::object& ang_cap, const py::object& y_cap,
                         const py::object& window, int n_fft, int hop, bool center, int n_iter, double momentum,
                         long long length) {
    require_device();
    check_frame_fft(n_fft);
    // Converted before a tensor is borrowed: a conversion may run code that frees one.
    const py::object win = checked_window("griffinlim", window, n_fft);
    const DlView s = dl_borrow(s_cap, "griffinlim: s"), ang = dl_borrow(ang_cap, "griffinlim: ang"),
                 y = dl_borrow(y_cap, "griffinlim: y");
    if (s.code != kDLFloat || s.bits != 32) throw std::invalid_argument("griffinlim: S must be float32");
    if (s.ndim != 3) throw std::invalid_argument("griffinlim: expected (batch, frames, bins)");
    const int64_t batch = s.shape[0], frames = s.shape[1], bins = s.shape[2];
    const uint64_t Q = count_of(batch, count_of(frames, bins));
    require_elements(s.buf(), Q, 4);
    // The phase factors are read in S's layout, one per magnitude.
    require_shape(ang, kDLComplex, 64, {batch, frames, bins}, "griffinlim: ang");
    const RowLengths n = griffinlim_length(frames, bins, n_fft, hop, center, length);
    require_output(y, kDLFloat, 32, {batch, n.row}, "griffinlim: y");
    // ang holds the starting phases and takes each iteration's: it is an
    // output too, which neither S nor y may meet.
    refuse_overlap("griffinlim", {{"ang", ang}}, {{"s", s}});
    refuse_overlap("griffinlim", {{"y", y}}, {{"s", s}, {"ang", ang}});
    write_rows(y.buf(), batch, n, true, [&](BufView o) {
        griffinlim_encode(s.buf(), ang.buf(), o, batch, encoder_int(frames), encoder_int(bins), n_fft, hop, center,
                          n_iter, momentum, length, win, true);
    });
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
