"""The GPU inverse STFT (fused kernels and the staged paths), its gradient and Griffin-Lim, against _cpu.istft_cpu,
istft_adjoint_cpu and griffinlim_cpu, a float64 numpy overlap-add, and dot-product tests."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, ref_istft, rel_err

from tonvik import _cpu, _metal

T = _metal._testing

ARRAY_WIN = {n: np.random.default_rng(n).uniform(0.3, 1.0, n) for n in (51, 1000)}


def spectrum(rng, batch, frames, n_fft):
    """Random one-sided spectra (batch, frames, bins) whose edge bins are real, as a real signal's are."""
    bins = n_fft // 2 + 1
    Z = rng.standard_normal((batch, frames, bins)) + 1j * rng.standard_normal((batch, frames, bins))
    Z[..., 0] = Z[..., 0].real
    if n_fft % 2 == 0:
        Z[..., -1] = Z[..., -1].real
    return Z.astype(np.complex64)


def win(name, n_fft):
    return ARRAY_WIN[n_fft] if name == "array" else name


# (n_fft, hop, frames, center, window): fused even kernels (2048, 512, 1000 with mixed radices), the odd kernel in
# frame pairs with an odd frame count (45), istft_core with "tonvik_zpack" (34) and "tonvik_zgfull" (51).
CASES = [
    (2048, 512, 10, True, "hann"),
    (2048, 512, 10, False, "boxcar"),
    (512, 128, 7, True, "hamming"),
    (1000, 250, 6, True, "array"),
    (45, 16, 7, True, "blackman"),
    (34, 8, 6, True, "hann"),
    (51, 13, 5, False, "array"),
]


@pytest.mark.parametrize("n_fft,hop,frames,center,window", CASES)
def test_staged_matches_cpu_and_numpy(rng, n_fft, hop, frames, center, window):
    Z = spectrum(rng, 2, frames, n_fft)
    w = win(window, n_fft)
    got = _metal.istft_staged(Z, w, n_fft, hop, center)
    want = _cpu.istft_cpu(Z, w, n_fft, hop, center)
    assert got.dtype == np.float32 and got.shape == want.shape
    assert rel_err(got, want) <= 1e-5
    assert rel_err(got, ref_istft(Z, w, n_fft, hop, center, -1)) <= 1e-5


def test_natural_lengths_and_requested_lengths(rng):
    Z = spectrum(rng, 1, 10, 2048)
    assert _metal.istft_staged(Z, "hann", 2048, 512, True).shape == (1, 4608)
    assert _metal.istft_staged(Z, "hann", 2048, 512, False, -1).shape == (1, 6656)
    Z = spectrum(rng, 1, 5, 45)
    assert _metal.istft_staged(Z, "hann", 45, 16, True).shape == (1, 4 * 16 + 1)
    # Shorter truncates; longer gives exactly length samples, zeros past the last frame's end, as _cpu.
    Z = spectrum(rng, 2, 6, 512)
    full = ref_istft(Z, "hann", 512, 128, True, 10 ** 6)
    for length in (300, 5000):
        got = _metal.istft_staged(Z, "hann", 512, 128, True, length)
        assert got.shape == (2, length)
        want = _cpu.istft_cpu(Z, "hann", 512, 128, True, length)
        # The tail's envelope falls to w[511]^2, below the absolute 1e-8 floor: that sample is 0.
        end = min(length, full.shape[1])
        assert rel_err(got[:, :end - 8], want[:, :end - 8]) <= 1e-5
    assert np.all(got[:, end - 1:] == 0)


def test_small_threadgroup_memory_takes_the_factored_path(run_python):
    code = (
        "import numpy as np\n"
        "from tonvik import _cpu, _metal\n"
        "rng = np.random.default_rng(3)\n"
        "Z = (rng.standard_normal((2, 6, 1025)) + 1j * rng.standard_normal((2, 6, 1025))).astype(np.complex64)\n"
        "Z[..., 0] = Z[..., 0].real; Z[..., -1] = Z[..., -1].real\n"
        "got = _metal.istft_staged(Z, 'hann', 2048, 512, True)\n"
        "want = _cpu.istft_cpu(Z, 'hann', 2048, 512, True)\n"
        "print(np.linalg.norm(got - want) / np.linalg.norm(want) <= 1e-5)\n"
        "print(sorted(k.split('#')[0] for k in _metal._testing.pipeline_keys() if k.startswith('mi')))\n"
    )
    lines = run_python(code, TONVIK_METAL_TG_MEMORY="4096").splitlines()
    assert lines[0] == "True"
    assert "mizpack_2048_512_1" in lines[1] and "minorm_2048_512_1_1" in lines[1]


def resident_istft(Zb, window, n_fft, hop, center, length, out_count, dl=None, shape=None):
    src = DeviceTensor(Zb, 16, dl=dl, shape=shape)
    dst = DeviceTensor(np.full(out_count, 7, np.float32), 8)
    try:
        _metal.istft_resident(src.cap, dst.cap, window, n_fft, hop, center, length)
        assert src.untouched() and dst.untouched()
        return dst.read().copy()
    finally:
        src.free()
        dst.free()


@pytest.mark.parametrize("n_fft,hop,frames,center,window", [CASES[2], CASES[3], CASES[4], CASES[6]])
def test_resident_matches_cpu_band_major(rng, n_fft, hop, frames, center, window):
    Zb = np.ascontiguousarray(spectrum(rng, 2, frames, n_fft).transpose(0, 2, 1))  # (batch, bins, frames)
    w = win(window, n_fft)
    want = _cpu.istft_cpu(Zb, w, n_fft, hop, center, band_major=True)
    got = resident_istft(Zb, w, n_fft, hop, center, -1, want.shape)
    assert rel_err(got, want) <= 1e-5


def test_resident_complex32_spectrum(rng):
    bins, frames = 257, 6
    h = rng.uniform(-1, 1, (1, bins, frames, 2)).astype(np.float16)
    h[:, 0, :, 1] = 0
    h[:, -1, :, 1] = 0
    Zb = (h[..., 0].astype(np.float32) + 1j * h[..., 1].astype(np.float32)).astype(np.complex64)
    want = _cpu.istft_cpu(Zb, "hann", 512, 128, True, band_major=True)
    got = resident_istft(h, "hann", 512, 128, True, -1, want.shape, dl=(5, 32), shape=(1, bins, frames))
    assert got.dtype == np.float32 and rel_err(got, want) <= 1e-5


def test_overlap_add_modes(rng):
    Z = spectrum(rng, 2, 9, 512)
    Zo = spectrum(rng, 2, 9, 45)
    try:
        _metal.set_deterministic(True)
        det = [_metal.istft_staged(Z, "hann", 512, 128, True) for _ in range(2)]
        det_odd = [_metal.istft_staged(Zo, "hann", 45, 16, True) for _ in range(2)]
        _metal.set_deterministic(False)
        atomic = _metal.istft_staged(Z, "hann", 512, 128, True)
        atomic_odd = _metal.istft_staged(Zo, "hann", 45, 16, True)
    finally:
        _metal.set_deterministic(False)
    assert np.array_equal(det[0], det[1]) and np.array_equal(det_odd[0], det_odd[1])
    assert np.abs(atomic - det[0]).max() <= 1e-6 * np.abs(det[0]).max()
    assert np.abs(atomic_odd - det_odd[0]).max() <= 1e-6 * np.abs(det_odd[0]).max()


def test_staged_path_ignores_the_flag(rng):
    Z = spectrum(rng, 1, 5, 34)
    runs = []
    for flag in (False, True, False):
        _metal.set_deterministic(flag)
        runs.append(_metal.istft_staged(Z, "hann", 34, 8, True))
    _metal.set_deterministic(False)
    assert np.array_equal(runs[0], runs[1]) and np.array_equal(runs[0], runs[2])


def test_round_trip_of_the_gpu_stft(rng):
    y = rng.uniform(-1, 1, (2, 3000)).astype(np.float32)
    S = _metal.stft_staged(y, "hann", 512, 128, True, "complex")  # (batch, bins, frames)
    back = _metal.istft_staged(np.ascontiguousarray(S.transpose(0, 2, 1)), "hann", 512, 128, True, 3000)
    assert np.abs(back - y).max() <= 1e-5


def test_nola(rng):
    Z = spectrum(rng, 1, 4, 512)
    for _ in range(2):  # a failing combination is not remembered
        with pytest.raises(ValueError, match="istft: window/hop combination violates NOLA"):
            _metal.istft_staged(Z, "hann", 512, 512, True)
    got = _metal.istft_staged(Z, "boxcar", 512, 512, True)
    assert rel_err(got, _cpu.istft_cpu(Z, "boxcar", 512, 512, True)) <= 1e-5
    # Without center a hann window covers the first sample by w[0] = 0 only.
    y = _metal.istft_staged(Z, "hann", 512, 128, False)
    assert y[0, 0] == 0


def test_no_frames_or_no_natural_samples_as_the_cpu():
    """A spectrum of no frames has no natural length (the CPU refuses it too); a requested length gives zeros. One
    centred frame has a natural length of 0."""
    none = np.zeros((2, 0, 257), np.complex64)
    for call in (_cpu.istft_cpu, _metal.istft_staged):
        with pytest.raises(ValueError):
            call(none, "hann", 512, 128, True, -1)
    got = _metal.istft_staged(none, "hann", 512, 128, True, 100)
    assert np.array_equal(got, _cpu.istft_cpu(none, "hann", 512, 128, True, 100))
    out = resident_istft(np.zeros((2, 257, 0), np.complex64), "hann", 512, 128, True, 100, (2, 100))
    assert np.array_equal(out, np.zeros((2, 100), np.float32))
    one = np.ones((1, 1, 257), np.complex64)
    assert _metal.istft_staged(one, "hann", 512, 128, True).shape == _cpu.istft_cpu(one, "hann", 512, 128, True).shape


def adjoint(gy, window, n_fft, hop, center, nf):
    g = DeviceTensor(np.ascontiguousarray(gy, np.float32), 8)
    out = DeviceTensor(np.full((gy.shape[0], nf, n_fft // 2 + 1), 7, np.complex64), 24)
    try:
        _metal.istft_adjoint_resident(g.cap, out.cap, window, n_fft, hop, center, nf)
        assert g.untouched() and out.untouched()
        return out.read().copy()
    finally:
        g.free()
        out.free()


# Fused (512, 1000) and staged (34, 51: primes above 13) gradients.
@pytest.mark.parametrize("n_fft,hop,frames,center,window", [CASES[2], CASES[3], CASES[5], CASES[6]])
def test_adjoint_dot_product_and_cpu(rng, deterministic, n_fft, hop, frames, center, window):
    w = win(window, n_fft)
    Z = spectrum(rng, 2, frames, n_fft)
    y = _metal.istft_staged(Z, w, n_fft, hop, center).astype(np.float64)
    gy = rng.standard_normal(y.shape).astype(np.float32)
    gZ = adjoint(gy, w, n_fft, hop, center, frames)
    lhs = np.dot(y.ravel(), gy.ravel().astype(np.float64))
    rhs = np.sum((Z.astype(np.complex128) * np.conj(gZ.astype(np.complex128))).real)
    assert abs(lhs - rhs) <= 1e-4 * np.linalg.norm(y) * np.linalg.norm(gy)
    want = _cpu.istft_adjoint_cpu(gy, w, n_fft, hop, center, frames).transpose(0, 2, 1)  # (batch, frames, bins)
    assert rel_err(gZ, want) <= 1e-4
    assert np.all(gZ[..., 0].imag == 0)
    if n_fft % 2 == 0:
        assert np.all(gZ[..., -1].imag == 0)


def test_adjoint_ignores_the_flag(rng):
    gy = rng.standard_normal((1, 700)).astype(np.float32)
    runs = []
    for flag in (False, True):
        _metal.set_deterministic(flag)
        runs.append(adjoint(gy, "hann", 512, 128, True, 6))
    _metal.set_deterministic(False)
    assert np.array_equal(runs[0], runs[1])


def gl_cpu(S, ang, n_fft, hop, n_iter, momentum):
    return _cpu.griffinlim_cpu(S, ang, "hann", n_fft, hop, True, n_iter, momentum)


@pytest.mark.parametrize("n_iter,momentum,tol", [(0, 0.99, 1e-4), (1, 0.0, 1e-4), (3, 0.0, 1e-3), (3, 0.99, 1e-3)])
def test_griffinlim_matches_cpu(rng, n_iter, momentum, tol):
    _metal.set_deterministic(True)
    try:
        S = np.abs(spectrum(rng, 2, 8, 512)).astype(np.float32)
        ang = np.exp(2j * np.pi * rng.uniform(size=S.shape)).astype(np.complex64)
        want = gl_cpu(S, ang, 512, 128, n_iter, momentum)
        got = _metal.griffinlim_staged(S, ang, "hann", 512, 128, True, n_iter, momentum, -1)
        assert rel_err(got, want) <= tol
        s = DeviceTensor(S)
        a = DeviceTensor(ang, 8)
        y = DeviceTensor(np.full(want.shape, 7, np.float32), 16)
        try:
            _metal.griffinlim_resident(s.cap, a.cap, y.cap, "hann", 512, 128, True, n_iter, momentum, -1)
            assert s.untouched() and a.untouched() and y.untouched()
            assert rel_err(y.read(), want) <= tol
            if n_iter == 0:
                assert np.array_equal(a.read(), ang)
            else:
                assert not np.array_equal(a.read(), ang)
                assert np.allclose(np.abs(a.read()), 1, atol=1e-4)
        finally:
            for t in (s, a, y):
                t.free()
    finally:
        _metal.set_deterministic(False)


def tensor(a, dl=None, shape=None):
    t = DeviceTensor(a, dl=dl, shape=shape)
    KEEP.append(t)
    return t.cap


KEEP = []


def c64(*shape):
    return tensor(np.zeros(shape, np.complex64))


def f32(*shape):
    return tensor(np.zeros(shape, np.float32))


Z3 = np.zeros((1, 4, 257), np.complex64)
S3 = np.zeros((1, 4, 257), np.float32)
A3 = np.ones((1, 4, 257), np.complex64)

ERRORS = [
    (lambda: _metal.istft_staged(np.zeros((4, 257), np.complex64), "hann", 512, 128, True), ValueError,
     "istft: expected a 3-D (batch, frames, bins) array"),
    (lambda: _metal.istft_staged(np.zeros((1, 4, 256), np.complex64), "hann", 512, 128, True), ValueError,
     "istft: spectrum has 256 bins; expected n_fft/2+1 = 257"),
    (lambda: _metal.istft_staged(Z3, "hann", 512, 0, True), ValueError, "istft: hop must be in [1, n_fft]"),
    (lambda: _metal.istft_staged(Z3, "hann", 512, 513, True), ValueError, "istft: hop must be in [1, n_fft]"),
    # dtype before bins
    (lambda: _metal.istft_resident(f32(1, 256, 4), f32(1, 1000), "hann", 512, 128, True, -1), ValueError,
     "istft: the spectrum must be complex64 or complex32"),
    (lambda: _metal.istft_resident(c64(1, 256, 4), f32(1, 1000), "hann", 512, 128, True, -1), ValueError,
     "istft: spectrum has 256 bins; expected n_fft/2+1 = 257"),
    (lambda: _metal.istft_resident(c64(257, 4), f32(1, 1000), "hann", 512, 128, True, -1), ValueError,
     "istft: expected a (batch, bins, frames) spectrum"),
    (lambda: _metal.istft_resident(c64(1, 257, 4), c64(1, 1000), "hann", 512, 128, True, -1), ValueError,
     "istft: out must be float32 of shape"),
    (lambda: _metal.istft_resident(c64(1, 257, 4), f32(1, 10), "hann", 512, 128, True, -1), ValueError, ""),
    (lambda: _metal.istft_adjoint_resident(c64(1, 10), c64(1, 4, 257), "hann", 512, 128, True, 4), ValueError,
     "istft_adjoint: expected float32 gradient and complex64 output"),
    (lambda: _metal.istft_adjoint_resident(f32(1, 10), c64(1, 4, 257), "hann", 512, 0, True, 4), ValueError,
     "istft_adjoint: hop must be in [1, n_fft]"),
    (lambda: _metal.istft_adjoint_resident(f32(1, 10), c64(1, 4, 257), "hann", 512, 600, True, 4), ValueError,
     "istft_adjoint: hop must be in [1, n_fft]"),
    (lambda: _metal.istft_adjoint_resident(f32(1, 10), c64(1, 4, 257), "hann", 512, 128, True, -1), ValueError,
     "istft_adjoint: nf must be non-negative, got -1"),
    # The kernels count frames in int.
    (lambda: _metal.istft_adjoint_resident(f32(1, 10), c64(1, 4, 257), "hann", 512, 128, True, 2**31), ValueError,
     "istft_adjoint: 2147483648 frames exceed the limit of 2147483647"),
    (lambda: _metal.istft_adjoint_resident(f32(10), c64(1, 4, 257), "hann", 512, 128, True, 4), ValueError,
     "istft_adjoint: expected a 2-D (batch, samples) array"),
    (lambda: _metal.istft_adjoint_resident(f32(1, 10), c64(1, 3, 257), "hann", 512, 128, True, 4), ValueError, ""),
    (lambda: _metal.griffinlim_staged(S3[0], A3[0], "hann", 512, 128, True, 1, 0.0, -1), ValueError,
     "griffinlim: expected a 3-D (batch, frames, bins) plane"),
    (lambda: _metal.griffinlim_staged(S3, A3[:, :3], "hann", 512, 128, True, 1, 0.0, -1), ValueError,
     "griffinlim: ang must have S's shape (1, 4, 257), got (1, 3, 257)"),
    (lambda: _metal.griffinlim_staged(S3[..., :256], A3[..., :256], "hann", 512, 128, True, 1, 0.0, -1), ValueError,
     "griffinlim: S has 256 bins; expected n_fft/2+1 = 257"),
    (lambda: _metal.griffinlim_staged(S3, A3, "hann", 512, 0, True, 1, 0.0, -1), ValueError,
     "griffinlim: hop must be in [1, n_fft]"),
    *[(lambda m=m: _metal.griffinlim_staged(S3, A3, "hann", 512, 128, True, 1, m, -1), ValueError,
       "griffinlim: momentum must be finite and other than -1") for m in (-1.0, np.nan, np.inf)],
    (lambda: _metal.griffinlim_staged(S3[:, :1], A3[:, :1], "hann", 512, 128, True, 1, 0.0, -1), ValueError,
     "stft: reflect padding of 256 samples needs a longer signal, got 0"),  # one frame spans no samples
    (lambda: _metal.griffinlim_staged(S3, A3, "hann", 512, 512, True, 1, 0.0, -1), ValueError,
     "griffinlim: window/hop combination violates NOLA"),
    (lambda: _metal.griffinlim_resident(c64(1, 4, 257), c64(1, 4, 257), f32(1, 1000), "hann", 512, 128, True, 1,
                                        0.0, -1), ValueError, "griffinlim: S must be float32"),
    (lambda: _metal.griffinlim_resident(f32(4, 257), c64(1, 4, 257), f32(1, 1000), "hann", 512, 128, True, 1, 0.0,
                                        -1), ValueError, "griffinlim: expected (batch, frames, bins)"),
    (lambda: _metal.griffinlim_resident(f32(1, 4, 257), f32(1, 4, 257), f32(1, 1000), "hann", 512, 128, True, 1,
                                        0.0, -1), ValueError, "griffinlim: ang must be complex64"),
    (lambda: _metal.griffinlim_resident(f32(1, 4, 257), c64(1, 4, 257), f32(1, 10), "hann", 512, 128, True, 1, 0.0,
                                        -1), ValueError, ""),
]


@pytest.mark.parametrize("call,exc,message", ERRORS)
def test_errors(call, exc, message):
    try:
        with pytest.raises(exc) as info:
            call()
        assert message in str(info.value)
    finally:
        while KEEP:
            KEEP.pop().free()
