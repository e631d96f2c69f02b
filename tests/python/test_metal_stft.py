"""The GPU STFT: stft_staged and stft_resident against a float64 numpy STFT and _cpu.stft_cpu, the fused and staged
routes, the per-thread dispatch cache, and the two gradients (complex, and through magnitude, power and dB) by
dot-product tests against float64 numpy linearisations and against _cpu's adjoints."""
import numpy as np
import pytest
import scipy.signal
from metal_helpers import DeviceTensor, rel_err, resident

from tonvik import _cpu, _metal

T = _metal._testing
DB = 20 / np.log(10)


def window_of(window, n_fft):
    if isinstance(window, str):
        return scipy.signal.get_window(window, n_fft, fftbins=True)
    return np.asarray(window, np.float64)


def frames_of(y, n_fft, hop, center):
    y = np.asarray(y, np.float64)
    if center:
        y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    count = (y.shape[1] - n_fft) // hop + 1
    idx = np.arange(count)[:, None] * hop + np.arange(n_fft)[None, :]
    return y[:, idx]  # (batch, frames, n_fft)


def ref_stft(y, window, n_fft, hop, center):
    """float64 complex spectrogram (batch, bins, frames)."""
    fr = frames_of(y, n_fft, hop, center) * window_of(window, n_fft)
    return np.fft.rfft(fr, axis=-1).transpose(0, 2, 1)


def ref_form(X, output, eps=1e-10):
    p = np.abs(X) ** 2
    return {"complex": X, "magnitude": np.sqrt(p), "power": p, "db": 10 * np.log10(p + eps)}[output]


def check_form(got, want, output):
    """rel. L2 2e-5; dB within 2e-3 dB where the power is above 1e-6 of the peak."""
    assert got.shape == want.shape
    if output == "db":
        keep = want > want.max() - 60
        assert np.abs(got[keep] - want[keep]).max() <= 2e-3
    else:
        assert rel_err(got, want) <= 2e-5


def signal(rng, batch, n, amp=1.0):
    return (amp * rng.uniform(-1, 1, (batch, n))).astype(np.float32)


ARRAY_WIN = {n: np.random.default_rng(n).uniform(0.2, 1.0, n) for n in (45, 512, 1000, 1024)}

# (n_fft, hop, center, window, batch, output): the fused power-of-two and mixed kernels, odd lengths in frame
# pairs, the staged routes of lengths without a radix cover (51: complex frames and "tonvik_smode"; 646: real
# frames and "tonvik_rsplit"), tiny lengths, named and array windows.
STAGED_CASES = (
    [(512, 128, True, "hann", 3, out) for out in ("complex", "magnitude", "power", "db")]
    + [(1000, 250, True, "hamming", 1, out) for out in ("complex", "magnitude", "power", "db")]
    + [
        (512, 128, False, ARRAY_WIN[512], 1, "complex"),
        (1000, 300, False, ARRAY_WIN[1000], 3, "power"),
        (1, 1, False, "boxcar", 3, "complex"),
        (2, 1, True, "hann", 1, "complex"),
        (4, 3, True, "blackman", 3, "magnitude"),
        (4096, 1024, True, "hann", 1, "complex"),
        (45, 16, True, ARRAY_WIN[45], 3, "complex"),
        (45, 7, False, "nuttall", 1, "db"),
        (51, 20, True, "hann", 3, "complex"),
        (51, 13, False, "blackman", 1, "magnitude"),
        (646, 160, True, "hann", 3, "complex"),
        (646, 200, False, "hamming", 1, "db"),
        (512, 128, True, "hann", 0, "power"),
    ]
)


@pytest.mark.parametrize("n_fft,hop,center,window,batch,output", STAGED_CASES)
def test_staged_matches_numpy_and_cpu(rng, n_fft, hop, center, window, batch, output):
    y = signal(rng, batch, 3000)
    got = _metal.stft_staged(y, window, n_fft, hop, center, output)
    want = ref_form(ref_stft(y, window, n_fft, hop, center), output)
    assert got.dtype == (np.complex64 if output == "complex" else np.float32)
    if batch:
        check_form(got, want, output)
        check_form(got, _cpu.stft_cpu(y, window, n_fft, hop, center, output), output)
    else:
        assert got.shape == want.shape


def test_staged_layout_and_routes(rng):
    y = signal(rng, 2, 16000)
    S = _metal.stft_staged(y, "hann", 512, 128, True, "power")
    _metal.stft_staged(y, "hann", 51, 20, True, "complex")
    _metal.stft_staged(y, "hann", 646, 160, True, "complex")
    _metal.stft_staged(y, "hann", 45, 16, True, "complex")
    assert S.shape == (2, 257, 126) and S.strides == (257 * 126 * 4, 4, 257 * 4)  # frame-major
    keys = T.pipeline_keys()
    assert any(k.startswith("np_stft_512_128_2_1_256_") for k in keys)
    assert any(k.startswith("msgsmode_51_20_25_1") for k in keys)
    assert any(k.startswith("msgsplit_646_160_323_1") for k in keys)
    assert any(k.startswith("np_stft_45_") for k in keys)


def test_small_threadgroup_memory_takes_the_factored_path(run_python):
    code = (
        "import numpy as np\n"
        "from tonvik import _cpu, _metal\n"
        "y = np.random.default_rng(5).uniform(-1, 1, (2, 9000)).astype(np.float32)\n"
        "for n in (1024, 4096, 1000):\n"
        "    got = _metal.stft_staged(y, 'hann', n, n // 4, True, 'complex')\n"
        "    want = _cpu.stft_cpu(y, 'hann', n, n // 4, True, 'complex')\n"
        "    print(n, np.linalg.norm(got - want) / np.linalg.norm(want) <= 2e-5)\n"
        "print(sorted(k.split('#')[0] for k in _metal._testing.pipeline_keys() if k.startswith('mfsframes_')))\n"
    )
    lines = run_python(code, TONVIK_METAL_TG_MEMORY="4096").splitlines()
    assert lines[:3] == ["1024 True", "4096 True", "1000 True"]
    assert lines[3] == str(["mfsframes_1000_250_500_1", "mfsframes_1024_256_512_1", "mfsframes_4096_1024_2048_1"])


def test_dispatch_cache(rng):
    y = signal(rng, 3, 5000)
    a = _metal.stft_staged(y, "hann", 256, 64, True, "magnitude")
    lookups = T.pipeline_lookups()
    b = _metal.stft_staged(y, "hann", 256, 64, True, "magnitude")
    c = _metal.stft_staged(y[:1], "hann", 256, 64, True, "magnitude")  # another batch: still a hit
    assert T.pipeline_lookups() == lookups
    assert np.array_equal(a, b) and np.array_equal(a[:1], c)
    # eps only matters for dB, where it is part of the kernel.
    _metal.stft_staged(y, "hann", 256, 64, True, "magnitude", eps=1e-3)
    assert T.pipeline_lookups() == lookups
    d10 = _metal.stft_staged(y, "hann", 256, 64, True, "db", eps=1e-10)
    d9 = _metal.stft_staged(y, "hann", 256, 64, True, "db", eps=1e-9)
    db_keys = [k for k in T.pipeline_keys() if k.startswith("np_stft_256_64_3_")]
    assert len(db_keys) == 2
    for got, eps in ((d10, 1e-10), (d9, 1e-9)):
        check_form(got, ref_form(ref_stft(y, "hann", 256, 64, True), "db", eps), "db")


def test_resident_float32_at_offsets(rng):
    y = signal(rng, 2, 4000)
    for n_fft, output in ((512, "complex"), (1000, "db"), (51, "magnitude")):
        frames, bins = 4000 // 128 + 1, n_fft // 2 + 1
        like = np.zeros((2, frames, bins), np.complex64 if output == "complex" else np.float32)
        got = resident(_metal.stft_resident, y, like, "hann", n_fft, 128, True, output, in_offset=24, out_offset=40)
        check_form(got.transpose(0, 2, 1), ref_form(ref_stft(y, "hann", n_fft, 128, True), output), output)


def half_stft(y16, window, n_fft, hop, output, half_native):
    """stft_resident of a float16 signal; the half (or half pair) output as float32 / complex64 (batch, bins,
    frames)."""
    frames, bins = (y16.shape[1] + 2 * (n_fft // 2) - n_fft) // hop + 1, n_fft // 2 + 1
    src = DeviceTensor(y16, 16, dl=(2, 16))
    pairs = output == "complex"
    out = np.zeros((y16.shape[0], frames, bins, 2) if pairs else (y16.shape[0], frames, bins), np.float16)
    dst = DeviceTensor(out, 32, shape=out.shape[:3], dl=(5, 32) if pairs else (2, 16))
    try:
        _metal.stft_resident(src.cap, dst.cap, window, n_fft, hop, True, output, 1e-10, half_native)
        assert src.untouched() and dst.untouched()
        r = dst.read().astype(np.float32)
    finally:
        src.free()
        dst.free()
    if pairs:
        r = r[..., 0] + 1j * r[..., 1]
    return r.transpose(0, 2, 1)


@pytest.mark.parametrize("n_fft", [512, 1024])
@pytest.mark.parametrize("window", ["hann", "array"])
def test_resident_native_half(rng, n_fft, window):
    w = ARRAY_WIN[n_fft] if window == "array" else window
    y16 = signal(rng, 2, 6000, amp=0.05).astype(np.float16)
    got = half_stft(y16, w, n_fft, n_fft // 4, "complex", True)
    want = _cpu.stft_cpu(y16.astype(np.float32), w, n_fft, n_fft // 4, True, "complex")
    assert rel_err(got, want) <= 3e-2
    assert any(k.startswith(f"np_stft_{n_fft}_{n_fft // 4}_0_") and "_1_c0" in k for k in T.pipeline_keys())


# Half signals outside native half: the fused mixed kernel and both staged kernels compute in float and store halves.
@pytest.mark.parametrize("n_fft,key", [(1000, "np_stft_1000_250_2_1_500_1_1_c1"), (646, "msgsplit_646_161_323_0_m2_o0"),
                                       (51, "msgsmode_51_12_25_0_m2_o0")])
def test_resident_half_input_outside_native_half(rng, n_fft, key):
    y16 = signal(rng, 2, 6000, amp=0.05).astype(np.float16)
    got = half_stft(y16, "hann", n_fft, n_fft // 4, "power", True)
    want = _cpu.stft_cpu(y16.astype(np.float32), "hann", n_fft, n_fft // 4, True, "power")
    assert rel_err(got, want) <= 3e-3  # only the stored halves round
    assert key in [k.split("#")[0] for k in T.pipeline_keys()]


# The staged route works through pieces of frames, each writing its rows where they belong: (n_fft, hop, samples,
# batch, output) whose rows split into pieces (646: Bluestein halves, 1619 frames a piece; 51: complex odd frames,
# 9845; 8192: factored halves, 341) and, for 646 at hop 64, pieces of three and two whole rows. Staged, resident at
# offsets, and resident from float16 samples (2-byte rows to skip).
@pytest.mark.parametrize("n_fft,hop,samples,batch,output", [
    (646, 16, 27000, 2, "complex"), (646, 64, 2**15, 5, "power"), (51, 3, 2**15, 1, "magnitude"),
    (8192, 64, 2**15, 2, "db"),
])
def test_staged_route_in_pieces(rng, n_fft, hop, samples, batch, output):
    y = signal(rng, batch, samples)
    want = _cpu.stft_cpu(y, "hann", n_fft, hop, True, output)
    check_form(_metal.stft_staged(y, "hann", n_fft, hop, True, output), want, output)
    like = np.zeros(want.transpose(0, 2, 1).shape, want.dtype)
    got = resident(_metal.stft_resident, y, like, "hann", n_fft, hop, True, output, in_offset=8, out_offset=16)
    check_form(got.transpose(0, 2, 1), want, output)
    if n_fft == 646:
        y16 = y.astype(np.float16)
        got = half_stft(y16, "hann", n_fft, hop, "magnitude", False)
        assert rel_err(got, _cpu.stft_cpu(y16.astype(np.float32), "hann", n_fft, hop, True, "magnitude")) <= 3e-3


# -- gradients ---------------------------------------------------------------------------------------------------


def adjoint(gX, window, n_fft, hop, center, length):
    g = DeviceTensor(np.ascontiguousarray(gX, np.complex64), 8)
    gx = DeviceTensor(np.full((gX.shape[0], length), 7, np.float32), 24)
    try:
        _metal.stft_adjoint_resident(g.cap, gx.cap, window, n_fft, hop, center, length)
        assert g.untouched() and gx.untouched()
        return gx.read().copy()
    finally:
        g.free()
        gx.free()


def mode_adjoint(gS, x, window, n_fft, hop, center, output, eps, length):
    g = DeviceTensor(np.ascontiguousarray(gS, np.float32), 8)
    xs = DeviceTensor(x, 16)
    gx = DeviceTensor(np.full(x.shape, 7, np.float32), 24)
    try:
        _metal.stft_adjoint_mode_resident(g.cap, xs.cap, gx.cap, window, n_fft, hop, center, output, eps, length)
        assert g.untouched() and xs.untouched() and gx.untouched()
        return gx.read().copy()
    finally:
        for t in (g, xs, gx):
            t.free()


# Odd and even lengths, the fused and staged (646) kernels, hops below and above n_fft, center on and off, and the
# shortest signals the forward frames: centred, one sample past the padding; uncentred, n_fft samples.
ADJ_CASES = [
    (512, 128, True, 2900),
    (256, 300, False, 2900),
    (45, 16, True, 2900),
    (45, 16, True, 23),
    (33, 40, False, 2900),
    (1000, 250, True, 2900),
    (646, 200, True, 2900),
    (646, 700, False, 2900),
    (256, 300, False, 256),
]


@pytest.mark.parametrize("n_fft,hop,center,length", ADJ_CASES)
def test_adjoint_dot_product(rng, deterministic, n_fft, hop, center, length):
    y = signal(rng, 2, length).astype(np.float64)
    X = ref_stft(y, "hann", n_fft, hop, center)
    gX = (rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)).astype(np.complex64)
    gx = adjoint(gX, "hann", n_fft, hop, center, length)
    lhs = np.sum((X * np.conj(gX.astype(np.complex128))).real)
    assert abs(lhs - np.dot(y.ravel(), gx.ravel().astype(np.float64))) <= 1e-4 * np.linalg.norm(X) * np.linalg.norm(gX)
    want = _cpu.stft_adjoint_cpu(gX, "hann", n_fft, hop, center, length, band_major=True)
    assert rel_err(gx, want) <= 1e-4


def linearised(X, dX, output, eps):
    """The float64 derivative of the output form at X in the direction dX."""
    re = (np.conj(X) * dX).real
    if output == "magnitude":
        return re / np.abs(X)
    if output == "power":
        return 2 * re
    return DB * re / (np.abs(X) ** 2 + eps)


MODE_CASES = [(512, 128, True), (45, 16, False), (646, 200, True), (1000, 1200, False)]


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
@pytest.mark.parametrize("n_fft,hop,center", MODE_CASES)
def test_mode_adjoint_dot_product(rng, output, n_fft, hop, center):
    length, eps = 2900, 1e-6
    x = signal(rng, 2, length)
    X = ref_stft(x, "hamming", n_fft, hop, center)
    v = rng.standard_normal(x.shape)
    gS = rng.standard_normal(X.shape).astype(np.float32)
    gx = mode_adjoint(gS, x, "hamming", n_fft, hop, center, output, eps, length)
    lhs = np.sum(linearised(X, ref_stft(v, "hamming", n_fft, hop, center), output, eps) * gS)
    assert abs(lhs - np.dot(v.ravel(), gx.ravel())) <= 1e-4 * np.linalg.norm(v) * np.linalg.norm(gx)
    want = _cpu.stft_adjoint_mode_cpu(gS, x, "hamming", n_fft, hop, center, output, eps, band_major=True)
    assert rel_err(gx, want) <= 1e-4


@pytest.mark.parametrize("n_fft", [512, 646])
def test_magnitude_of_silence_has_zero_gradient(rng, n_fft):
    x = np.zeros((1, 3000), np.float32)
    frames = 3000 // 128 + 1
    gS = rng.standard_normal((1, n_fft // 2 + 1, frames)).astype(np.float32)
    gx = mode_adjoint(gS, x, "hann", n_fft, 128, True, "magnitude", 1e-10, 3000)
    assert np.array_equal(gx, np.zeros_like(gx))


def test_deterministic_runs_are_bit_identical(rng):
    x = signal(rng, 2, 4000)
    frames = 4000 // 64 + 1
    gX = (rng.standard_normal((2, 257, frames)) + 1j * rng.standard_normal((2, 257, frames))).astype(np.complex64)
    gS = rng.standard_normal((2, 257, frames)).astype(np.float32)
    runs = {}
    for det in (True, True, False):
        _metal.set_deterministic(det)
        runs.setdefault(det, []).append(
            (adjoint(gX, "hann", 512, 64, True, 4000), mode_adjoint(gS, x, "hann", 512, 64, True, "db", 1e-10, 4000))
        )
    _metal.set_deterministic(False)
    (a1, m1), (a2, m2) = runs[True]
    assert np.array_equal(a1, a2) and np.array_equal(m1, m2)
    (a3, m3) = runs[False][0]
    assert rel_err(a3, a1) <= 1e-5 and rel_err(m3, m1) <= 1e-5
    keys = T.pipeline_keys()
    assert any(k.startswith("np_sadj_512_64_256_1_0_") and k.split("#")[0].endswith("_1") for k in keys)
    assert any(k.startswith("np_smode_512_64_256_1_3_") and k.split("#")[0].endswith("_0") for k in keys)


def test_gradient_of_no_frames_is_zero():
    gX = np.zeros((2, 33, 0), np.complex64)
    gx = adjoint(gX, "hann", 64, 16, True, 500)
    assert np.array_equal(gx, np.zeros((2, 500), np.float32))


# -- errors ------------------------------------------------------------------------------------------------------


Z32 = np.zeros((2, 4000), np.float32)


def c64(*shape):
    return np.zeros(shape, np.complex64)


def f32(*shape):
    return np.zeros(shape, np.float32)


# (call given the tensor maker, exception, message)
ERRORS = [
    (lambda t: _metal.stft_staged(Z32, "hann", 512, 0, True, "complex"), ValueError, r"^stft: hop must be positive$"),
    (lambda t: _metal.stft_staged(Z32, "hann", 0, 128, True, "complex"), ValueError, r"^stft: n_fft must be positive, got 0$"),
    (lambda t: _metal.stft_staged(f32(1, 2, 3), "hann", 4, 1, True, "complex"), ValueError,
     r"^stft: expected a 2-D \(batch, samples\) array$"),
    (lambda t: _metal.stft_staged(f32(1, 100), "hann", 512, 128, True, "complex"), ValueError, r"^stft"),
    (lambda t: _metal.stft_resident(t(Z32), t(c64(2, 32, 257)), "hann", 512, -1, True, "complex"), ValueError,
     r"^stft: hop must be positive$"),
    (lambda t: _metal.stft_resident(t(np.zeros((2, 8), np.complex64)), t(c64(2, 32, 257)), "hann", 4, 1, True,
                                    "complex"), ValueError, r"^stft: y must be float32 or float16$"),
    (lambda t: _metal.stft_resident(t(f32(1, 2, 40)), t(c64(2, 32, 257)), "hann", 4, 1, True, "complex"),
     ValueError, r"^stft: expected a 2-D \(batch, samples\) array$"),
    (lambda t: _metal.stft_resident(t(Z32), t(c64(2, 31, 257)), "hann", 512, 128, True, "complex"), ValueError,
     r"^stft: out must be complex64 of shape \(2, 32, 257\)"),  # 31 frames where 4000 samples give 32
    (lambda t: _metal.stft_resident(t(Z32), t(f32(2, 32, 257)), "hann", 512, 128, True, "complex"), ValueError,
     r"^stft: out must be complex64 of shape"),  # float32 for a complex output
    (lambda t: _metal.stft_adjoint_resident(t(c64(2, 257, 32)), t(Z32), "hann", 512, 0, True, 4000), ValueError,
     r"^stft_adjoint: hop must be positive$"),
    (lambda t: _metal.stft_adjoint_resident(t(np.zeros((2, 257, 32), np.complex128)), t(Z32), "hann", 512, 128,
                                            True, 4000), ValueError,
     r"^stft_adjoint: expected complex64 gradient and float32 output$"),
    (lambda t: _metal.stft_adjoint_resident(t(c64(2, 256, 33)), t(Z32), "hann", 512, 128, True, 4000), ValueError,
     r"^stft_adjoint: gX must be"),
    (lambda t: _metal.stft_adjoint_resident(t(c64(2, 257, 32)), t(f32(2, 3999)), "hann", 512, 128, True, 4000),
     ValueError, r"^stft_adjoint: gx must be float32 of shape"),
    (lambda t: _metal.stft_adjoint_resident(t(c64(2, 257, 32)), t(Z32), "hann", 512, 128, True, -1), ValueError,
     r"^stft_adjoint: length must be non-negative$"),
    # Centred signals no longer than the padding, which the forward refuses too.
    *[(lambda t, n_fft=n_fft, length=length: _metal.stft_adjoint_resident(
        t(c64(1, n_fft // 2 + 1, 2)), t(f32(1, length)), "hann", n_fft, n_fft // 4, True, length), ValueError,
       r"^stft_adjoint: signal length must exceed pad for reflect padding$") for n_fft, length in ((16, 5), (16, 8), (400, 1))],
    # Uncentred signals shorter than n_fft: no frame, so no gradient.
    *[(lambda t, n_fft=n_fft, length=length: _metal.stft_adjoint_resident(
        t(c64(1, n_fft // 2 + 1, 1)), t(f32(1, length)), "hann", n_fft, n_fft // 4, False, length), ValueError,
       rf"^stft_adjoint: input of {length} samples is shorter than n_fft with center=False$")
      for n_fft, length in ((16, 10), (256, 255), (16, 0))],
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(1, 9, 2)), t(f32(1, 5)), t(f32(1, 5)), "hann", 16, 4, True,
                                                 "power", 1e-10, 5), ValueError,
     r"^stft_adjoint_mode: signal length must exceed pad for reflect padding$"),
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(2, 257, 32)), t(Z32), t(Z32), "hann", 0, 128, True, "db",
                                                 1e-10, 4000), ValueError, r"^stft_adjoint_mode: n_fft must be positive, got 0$"),
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(2, 257, 32)), t(Z32), t(Z32), "hann", 512, 128, True,
                                                 "complex", 1e-10, 4000), ValueError,
     r"^stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint for complex gradients$"),
    (lambda t: _metal.stft_adjoint_mode_resident(t(c64(2, 257, 32)), t(Z32), t(Z32), "hann", 512, 128, True, "db",
                                                 1e-10, 4000), ValueError,
     r"^stft_adjoint_mode: expected float32 tensors$"),
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(2, 257, 31)), t(Z32), t(Z32), "hann", 512, 128, True, "db",
                                                 1e-10, 4000), ValueError, r"^stft_adjoint_mode: gS must be"),
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(2, 257, 32)), t(f32(2, 3000)), t(Z32), "hann", 512, 128, True,
                                                 "db", 1e-10, 4000), ValueError, r"^stft_adjoint_mode: x must be float32 of shape"),
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(2, 257, 32)), t(Z32), t(f32(1, 4000)), "hann", 512, 128, True,
                                                 "power", 1e-10, 4000), ValueError, r"^stft_adjoint_mode: gx must be float32 of shape"),
    # The frame count of a length is an int in the kernels: none wraps.
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(2, 257, 32)), t(Z32), t(Z32), "hann", 512, 1, False, "power",
                                                 1e-10, 2**31 + 600), ValueError,
     r"^stft_adjoint_mode: 2147483737 frames exceed the limit of 2147483647$"),
    # eps is written into the dB kernels' text.
    (lambda t: _metal.stft_staged(Z32, "hann", 512, 128, True, "db", np.nan), ValueError,
     r"^stft: eps must be finite, got nan$"),
    (lambda t: _metal.stft_resident(t(Z32), t(f32(2, 32, 257)), "hann", 512, 128, True, "db", np.inf), ValueError,
     r"^stft: eps must be finite, got inf$"),
    (lambda t: _metal.stft_adjoint_mode_resident(t(f32(2, 257, 32)), t(Z32), t(Z32), "hann", 512, 128, True, "db",
                                                 -np.inf, 4000), ValueError,
     r"^stft_adjoint_mode: eps must be finite, got -inf$"),
]


@pytest.mark.parametrize("call,exc,message", ERRORS)
def test_errors(tensors, call, exc, message):
    with pytest.raises(exc, match=message):
        call(tensors)


@pytest.mark.parametrize("output", ["bogus", "Power", ""])
def test_unknown_output_names_are_refused_as_on_the_cpu(tensors, output):
    text = rf"^stft: output must be one of \('complex', 'magnitude', 'power', 'db'\); got '{output}'$"
    lookups = T.pipeline_lookups()
    for call in (lambda: _cpu.stft_cpu(Z32, "hann", 512, 128, True, output),
                 lambda: _metal.stft_staged(Z32, "hann", 512, 128, True, output),
                 lambda: _metal.stft_resident(tensors(Z32), tensors(c64(2, 32, 257)), "hann", 512, 128, True, output)):
        with pytest.raises(ValueError, match=text):
            call()
    assert T.pipeline_lookups() == lookups  # refused before any kernel is looked up


def test_entries_need_a_device(run_python):
    code = (
        "import numpy as np\n"
        "from tonvik import _metal\n"
        "calls = [lambda: _metal.stft_staged(np.zeros((1, 64), np.float32), 'hann', 16, 4, True, 'complex'),\n"
        "         lambda: _metal.stft_resident(None, None, 'hann', 16, 4, True, 'complex'),\n"
        "         lambda: _metal.stft_adjoint_resident(None, None, 'hann', 16, 4, True, 64),\n"
        "         lambda: _metal.stft_adjoint_mode_resident(None, None, None, 'hann', 16, 4, True, 'db', 1e-10, 64)]\n"
        "for c in calls:\n"
        "    try: c()\n"
        "    except RuntimeError as e: print(e)\n"
    )
    assert run_python(code, TONVIK_METAL_NO_DEVICE="1").splitlines() == ["no Metal device available"] * 4


@pytest.mark.parametrize("n_fft,hop,output", [(512, 128, "complex"), (45, 16, "magnitude"), (1000, 250, "power"),
                                              (646, 160, "db")])
def test_device_to_device_stft(rng, n_fft, hop, output):
    y = signal(rng, 3, 2500)
    raw = T.stft_out(y, "hann", n_fft, hop, True, output)
    got = np.frombuffer(raw, np.complex64 if output == "complex" else np.float32)
    want = ref_form(ref_stft(y, "hann", n_fft, hop, True), output, eps=0.0 if output == "db" else 1e-10)
    check_form(got.reshape(want.transpose(0, 2, 1).shape).transpose(0, 2, 1), want, output)
    assert any(k.startswith(f"spectral_stft_{n_fft}_") or k.startswith("msgsplit_646_160") for k in T.pipeline_keys())
