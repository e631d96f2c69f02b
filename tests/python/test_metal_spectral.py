"""GPU spectral statistics (centroid, bandwidth, flatness, rolloff) from signals, fused into the STFT kernel or
through a magnitude plane, and from resident planes, against _cpu and a float64 numpy reference; their plane
gradient against _cpu's adjoint and by dot products with float64 central differences."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, check_errors, resident, resident_many

from tonvik import _cpu, _metal

FSTEP = 22050 / 512


def signals(rng, n):
    """Noise, a row with a silent stretch (all-zero frames) and a tone over a little noise (a pure tone's bandwidth
    would be set by the float32 transform's rounding floor)."""
    y = rng.uniform(-1, 1, (3, n)).astype(np.float32)
    y[1, n // 4: n // 4 + 3000] = 0
    y[2] = np.sin(2 * np.pi * 40 / 512 * np.arange(n)) + 0.05 * y[2]
    return y


def magnitudes(y, n_fft, hop):
    """float64 magnitudes (batch, frames, bins) of the centred hann STFT."""
    yp = np.pad(np.asarray(y, np.float64), ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    count = (yp.shape[1] - n_fft) // hop + 1
    idx = np.arange(count)[:, None] * hop + np.arange(n_fft)[None, :]
    win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    return np.abs(np.fft.rfft(yp[:, idx] * win, axis=-1))


def check_stat(got, want, stat, fstep, roll, mags):
    """rel. 1e-4 (absolute below 1e-3 of the scale); a rolloff one bin apart only where the running sum of the
    float64 magnitudes lies within 1e-5 of the threshold."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    if stat != 3:
        scale = max(np.abs(want).max(), 1e-30)
        assert np.all(np.abs(got - want) <= 1e-4 * np.maximum(np.abs(want), 1e-3 * scale))
        return
    diff = np.argwhere(got != want)
    for b, t in diff:
        assert abs(got[b, t] - want[b, t]) <= fstep * 1.0001
        m = mags[b, t]
        k = int(round(min(got[b, t], want[b, t]) / fstep))
        assert abs(np.cumsum(m)[k] - roll * m.sum()) <= 1e-5 * max(m.sum(), 1e-30)


# (stat, p, roll): each statistic; the sqrt and pow forms of the bandwidth; rolloff thresholds 0, 0.85 and
# above the total.
STATS = ((0, 2.0, 0.85), (1, 2.0, 0.85), (1, 2.0000001, 0.85), (2, 2.0, 0.85), (3, 2.0, 0.0), (3, 2.0, 0.85),
         (3, 2.0, 2.0))


@pytest.mark.parametrize("n_fft", [512, 2048, 1000])
@pytest.mark.parametrize("stat,p,roll", STATS)
def test_staged_matches_cpu(rng, n_fft, stat, p, roll):
    y = signals(rng, 12000)
    args = ("hann", n_fft, 256, True, stat, FSTEP, p, 1e-10, roll)
    got = _metal.spectral_staged(y, *args)
    check_stat(got, _cpu.spectral_cpu(y, *args), stat, FSTEP, roll, magnitudes(y, n_fft, 256))
    assert got[1, 18] == 0 or stat == 2  # a silent frame: centroid, bandwidth and rolloff 0


def test_staged_power_of_two_with_little_threadgroup_memory(run_python):
    code = (
        "import numpy as np\n"
        "from tonvik import _cpu, _metal\n"
        "y = np.random.default_rng(1).uniform(-1, 1, (2, 9000)).astype(np.float32)\n"
        "for stat in (0, 1, 2):\n"
        "    args = ('hann', 1024, 256, True, stat, 20.0, 2.0, 1e-10, 0.85)\n"
        "    got, want = _metal.spectral_staged(y, *args), _cpu.spectral_cpu(y, *args)\n"
        "    print(np.abs(got - want).max() <= 1e-4 * np.abs(want).max())\n"
        "print(any(k.startswith('spectral_fused_') for k in _metal._testing.pipeline_keys()))\n"
    )
    assert run_python(code, TONVIK_METAL_TG_MEMORY="4096").splitlines() == ["True"] * 3 + ["False"]


def test_signal_resident(rng):
    y = signals(rng, 6000)
    args = ("hann", 512, 256, True, 1, FSTEP, 2.0, 1e-10, 0.85)
    frames = 6000 // 256 + 1
    seen = []
    got = resident(lambda x, o, *a: seen.append(_metal.spectral_signal_resident(x, o, *a)), y,
                   np.zeros((3, frames), np.float32), *args, in_offset=64, out_offset=16)
    check_stat(got, _cpu.spectral_cpu(y, *args), 1, FSTEP, 0.85, None)
    # Not a power of two: nothing is encoded, out keeps its contents.
    args = ("hann", 1000, 256, True, 1, FSTEP, 2.0, 1e-10, 0.85)
    out = resident(lambda x, o, *a: seen.append(_metal.spectral_signal_resident(x, o, *a)), y,
                   np.zeros((3, frames), np.float32), *args)
    assert seen == [True, False] and np.all(out == 7)


def planes(rng, rows, bins):
    """Random magnitudes, a zero row, energy in one bin, a row below sqrt(amin)."""
    m = rng.uniform(0, 2, (rows, bins)).astype(np.float32)
    m[1] = 0
    m[2] = 0
    m[2, 17] = 3
    m[3] = 1e-6
    return m


PLANE_STATS = ((0, 2.0, 0.85), (1, 2.0, 0.85), (1, 2.0000001, 0.5), (2, 2.0, 0.85), (3, 2.0, 0.85), (3, 2.0, 2.0))


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("stat,p,roll", PLANE_STATS)
def test_reduce_resident_matches_cpu(rng, dtype, stat, p, roll):
    m = planes(rng, 6, 300).astype(dtype)
    args = (stat, FSTEP, p, 1e-10, roll)
    got = resident(_metal.spectral_reduce_resident, m, np.zeros(6, dtype), *args, in_offset=32, out_offset=16)
    assert got.dtype == dtype
    want = _cpu.spectral_reduce_cpu(m.astype(np.float32), *args)
    tol = 1e-4 if dtype == np.float32 else 2e-3
    if stat == 3:
        assert np.array_equal(got, np.asarray(want).astype(dtype))
    else:
        assert np.allclose(got, want, rtol=tol, atol=tol * np.abs(want).max())
    if stat in (0, 1, 3):
        assert got[1] == 0  # the zero row
    if stat in (0, 3) and roll <= 1:
        assert got[2] == dtype(FSTEP * 17)


def f64_stat(m, stat, fstep, p, amin):
    m = np.asarray(m, np.float64)
    f = fstep * np.arange(m.shape[1])
    s0 = np.maximum(m.sum(1), 1e-10)
    c = (m * f).sum(1) / s0
    if stat == 0:
        return c
    if stat == 2:
        pw = np.maximum(m * m, amin)
        return np.exp(np.log(pw).mean(1)) / pw.mean(1)
    return ((m * np.abs(f - c[:, None]) ** p).sum(1) / s0) ** (1 / p)


@pytest.mark.parametrize("stat,p", [(0, 2.0), (1, 2.0), (1, 1.5), (2, 2.0)])
def test_adjoint(rng, stat, p):
    m = rng.uniform(0.1, 2, (5, 300)).astype(np.float32)
    m[4, :40] = 1e-6  # a few powers below amin
    gy = rng.standard_normal(5).astype(np.float32)
    args = (stat, FSTEP, p, 1e-10)
    got = resident_many(_metal.spectral_adjoint_resident, [m, gy], np.zeros_like(m), *args, offsets=[16, 32])
    want = np.asarray(_cpu.spectral_adjoint_cpu(m, gy, *args))
    assert np.abs(got - want).max() <= 1e-4 * np.abs(want).max()
    # Dot product with a float64 central difference of the statistic.
    dm = rng.standard_normal(m.shape)
    h = 1e-6
    jdm = (f64_stat(m + h * dm, stat, FSTEP, p, 1e-10) - f64_stat(m - h * dm, stat, FSTEP, p, 1e-10)) / (2 * h)
    lhs, rhs = np.dot(jdm, gy), np.sum(dm * got)
    assert abs(lhs - rhs) <= 1e-4 * np.abs(jdm).dot(np.abs(gy))


def test_adjoint_edges(rng):
    m = planes(rng, 4, 64)
    gy = np.array([1.5, -2.0, 0.5, 1.0], np.float32)
    grad = {stat: resident_many(_metal.spectral_adjoint_resident, [m, gy], np.zeros_like(m), stat, 10.0, 2.0, 1e-10)
            for stat in (0, 1)}
    # The centroid of a zero row: the derivative of C / 1e-10.
    assert np.allclose(grad[0][1], -2.0 * 10.0 * np.arange(64) / np.float32(1e-10), rtol=1e-6)
    # Energy in one bin passes no bandwidth gradient, as on the CPU.
    assert np.all(grad[1][2] == 0)
    want = np.asarray(_cpu.spectral_adjoint_cpu(m, gy, 1, 10.0, 2.0, 1e-10))
    assert np.array_equal(want[2], grad[1][2])


def cpu_adjoint(m, gy, *args):
    return _cpu.spectral_adjoint_cpu(m, gy, *args)


def metal_adjoint(m, gy, *args):
    return resident_many(_metal.spectral_adjoint_resident, [m, gy], m, *args)


@pytest.mark.parametrize("adjoint", [cpu_adjoint, metal_adjoint])
@pytest.mark.parametrize("stat", [-1, 3, 4])
def test_adjoint_refuses_codes_without_a_gradient(adjoint, stat):
    """The rolloff (a bin position) and codes of no statistic have no gradient in either module."""
    m, gy = np.ones((2, 8), np.float32), np.ones(2, np.float32)
    with pytest.raises(ValueError, match=r"^spectral_adjoint: stat must be in \[0,2\]$"):
        adjoint(m, gy, stat, 1.0, 2.0, 1e-10)


def test_errors(rng):
    y = np.zeros((1, 4000), np.float32)
    plane = DeviceTensor(np.zeros((2, 8), np.float32))
    small = DeviceTensor(np.zeros(1, np.float32))
    half = DeviceTensor(np.zeros((2, 8), np.float16))
    one_d = DeviceTensor(np.zeros(16, np.float32))
    out = DeviceTensor(np.zeros((1, 32), np.float32))
    gy = DeviceTensor(np.zeros(2, np.float32))
    sig = DeviceTensor(y)
    spec = ("hann", 512, 128, True)
    cases = [
        (lambda: _metal.spectral_staged(y[0], *spec, 0, 1.0, 2.0, 1e-10, 0.85), ValueError, "expected a 2-D"),
        (lambda: _metal.spectral_staged(y, "hann", 512, 0, True, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral: hop must be positive"),
        (lambda: _metal.spectral_staged(y, "hann", 0, 128, True, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral: n_fft must be positive, got 0"),
        (lambda: _metal.spectral_staged(y, *spec, 4, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral: stat must be in [0,3]"),
        (lambda: _metal.spectral_staged(y, *spec, -1, 1.0, 2.0, 1e-10, 0.85), ValueError, "stat must be"),
        (lambda: _metal.spectral_staged(y[:, :100], *spec, 0, 1.0, 2.0, 1e-10, 0.85), ValueError, "spectral: signal"),
        (lambda: _metal.spectral_reduce_resident(one_d.cap, small.cap, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral: expected a 2-D (rows, bins) plane"),
        (lambda: _metal.spectral_reduce_resident(plane.cap, small.cap, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral: out must be"),
        (lambda: _metal.spectral_reduce_resident(half.cap, plane.cap, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral: out must be float16"),
        *[(lambda stat=stat: _metal.spectral_reduce_resident(plane.cap, small.cap, stat, 1.0, 2.0, 1e-10, 0.85),
           ValueError, "spectral: stat must be in [0,3]") for stat in (-1, 4)],
        (lambda: _metal.spectral_signal_resident(plane.cap, out.cap, *spec, 4, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "stat must be"),
        (lambda: _metal.spectral_signal_resident(half.cap, out.cap, *spec, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral_signal: x must be float32"),
        (lambda: _metal.spectral_signal_resident(one_d.cap, out.cap, *spec, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral_signal: expected a 2-D"),
        (lambda: _metal.spectral_signal_resident(sig.cap, plane.cap, *spec, 0, 1.0, 2.0, 1e-10, 0.85), ValueError,
         "spectral_signal: out must be"),
        (lambda: _metal.spectral_adjoint_resident(half.cap, small.cap, half.cap, 0, 1.0, 2.0, 1e-10), ValueError,
         "spectral_adjoint: M must be float32"),
        (lambda: _metal.spectral_adjoint_resident(one_d.cap, small.cap, one_d.cap, 0, 1.0, 2.0, 1e-10), ValueError,
         "spectral_adjoint: expected a 2-D (rows, bins) plane"),
        (lambda: _metal.spectral_adjoint_resident(plane.cap, small.cap, plane.cap, 0, 1.0, 2.0, 1e-10), ValueError,
         "spectral_adjoint: gy must be float32 of shape"),
        (lambda: _metal.spectral_adjoint_resident(plane.cap, gy.cap, half.cap, 0, 1.0, 2.0, 1e-10), ValueError,
         "spectral_adjoint: gM must be"),
    ]
    check_errors(cases, [plane, small, half, one_d, out, sig, gy])


@pytest.mark.parametrize("n_fft", [512, 1000])
def test_empty_batch(n_fft):
    got = _metal.spectral_staged(np.zeros((0, 12000), np.float32), "hann", n_fft, 256, True, 0, FSTEP, 2.0, 1e-10,
                                 0.85)
    assert got.shape == (0, 12000 // 256 + 1)
