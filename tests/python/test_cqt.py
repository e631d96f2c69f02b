"""The constant-Q family against float64 references written with numpy and scipy.signal."""

import numpy as np
import pytest
import scipy.signal

from plan_tables import halfband_taps, make_octaves
from tonvik import _cpu, _cpu_testing


def reference_pyramid(y, n_levels, h):
    """Level i + 1 = level i filtered by h and decimated by two, aligned on the centre tap."""
    levels = [np.asarray(y, dtype=np.float64)]
    for _ in range(n_levels - 1):
        x = levels[-1]
        half = (x.shape[1] + 1) // 2
        levels.append(scipy.signal.upfirdn(h, x, down=2, axis=1)[:, 16 : 16 + half])
    return levels


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_pyramid_matches_upfirdn(rng, dtype):
    h = halfband_taps()
    y = rng.standard_normal((2, 3001))
    want = reference_pyramid(y, 6, h)
    level = y.astype(dtype)
    for i in range(1, 6):
        level = _cpu_testing.hb_decimate(level, h)
        assert level.dtype == dtype and level.shape == want[i].shape
        tol = 1e-12 if dtype == np.float64 else 3e-6
        assert np.abs(level - want[i]).max() < tol, i


OUTPUTS = ["complex", "magnitude", "power", "db"]


def frame_spectra(x, n_fft, hop, frames):
    """rfft of frames centred on t*hop with zeros outside the signal: (batch, frames, bins)."""
    pad = n_fft // 2
    xp = np.pad(x, [(0, 0), (pad, pad + max(frames, 1) * hop + n_fft)])
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    return np.fft.rfft(xp[:, idx], axis=-1)


def reference_cqt(y, n_levels, octaves, h, n_bins, frames):
    """Complex (batch, n_bins, frames) in float64: octaves level by level, list order
    within a level, a later octave overwriting the rows it shares."""
    levels = reference_pyramid(y, n_levels, h) if n_levels > 1 else [np.asarray(y, np.float64)]
    C = np.zeros((y.shape[0], n_bins, frames), complex)
    for level, hop, n_fft, row_lo, re, im in sorted(octaves, key=lambda o: o[0]):
        X = frame_spectra(levels[level], n_fft, hop, frames)
        C[:, row_lo : row_lo + re.shape[0], :] = np.einsum("btk,jk->bjt", X, re + 1j * im)
    return C


def check_forms(y, n_levels, octaves, h, n_bins, frames, dtype, **kw):
    C = reference_cqt(y, n_levels, octaves, h, n_bins, frames)
    P = np.abs(C) ** 2
    scale = np.abs(C).max()
    tol = 1e-12 if dtype == np.float64 else 3e-6
    cdtype = np.complex128 if dtype == np.float64 else np.complex64
    for output in OUTPUTS:
        got = _cpu.cqt_cpu(y.astype(dtype), n_levels, octaves, h, n_bins, frames, output, **kw)
        assert got.shape == C.shape and got.flags.c_contiguous, output
        assert got.dtype == (cdtype if output == "complex" else dtype), output
        if output == "complex":
            assert np.abs(got - C).max() <= tol * scale
        elif output == "magnitude":
            assert np.abs(got - np.abs(C)).max() <= tol * scale
        elif output == "power":
            assert np.abs(got - P).max() <= 3 * tol * scale**2
        else:
            shown = P > 1e-6 * P.max()
            want = 10 * np.log10(P + 1e-10)
            assert np.abs(got[shown] - want[shown]).max() < (1e-8 if dtype == np.float64 else 1e-2)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n_levels", [1, 3, 5])
def test_cqt_matches_reference(rng, dtype, n_levels):
    h = halfband_taps()
    octaves = make_octaves(n_levels)
    y = rng.standard_normal((2, 4000))
    frames = 4000 // 128 + 1
    check_forms(y, n_levels, octaves, h, 12 * n_levels, frames, dtype)


@pytest.mark.parametrize("n_fft, hop", [(7, 3), (48, 5), (130, 40), (1024, 256)])
def test_cqt_any_frame_length(rng, n_fft, hop):
    """Odd, short and non-even-path lengths; frames reaching past the signal."""
    h = halfband_taps()
    bins = n_fft // 2 + 1
    re, im = rng.standard_normal((2, 3, bins))
    im[1] = 0  # a real row
    re[2, : bins // 2] = im[2, : bins // 2] = 0  # a row with a late support
    octaves = [(0, hop, n_fft, 0, re, im), (1, hop, n_fft, 3, re[::-1].copy(), im)]
    y = rng.standard_normal((3, 1500))
    check_forms(y, 2, octaves, h, 6, 1500 // hop + 4, np.float64)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("output", OUTPUTS)
def test_uncovered_bins_read_as_zero_coefficients(rng, output, dtype):
    """A bin no octave covers reads, forward and in the adjoint, as one whose
    coefficient is 0 (10 log10(eps) in dB), even when the pool held garbage."""
    h = halfband_taps()
    octaves = make_octaves(2)
    zero_rows = (0, 128, 256, 24, np.zeros((6, 129)), np.zeros((6, 129)))
    y = rng.standard_normal((2, 2000)).astype(dtype)
    dirty = _cpu.cqt_cpu(y, 2, octaves, h, 30, 17, output)
    dirty[...] = np.nan
    del dirty  # its block goes back to the pool and is handed out again
    got = _cpu.cqt_cpu(y, 2, octaves, h, 30, 17, output, eps=1e-7)
    np.testing.assert_array_equal(got, _cpu.cqt_cpu(y, 2, octaves + [zero_rows], h, 30, 17, output, eps=1e-7))
    if output == "db":
        np.testing.assert_allclose(got[:, 24:], -70.0, rtol=1e-6)
    g = rng.standard_normal(got.shape) * (1j if output == "complex" else 1)
    np.testing.assert_array_equal(
        _cpu.cqt_adjoint_cpu(g, y, 2, octaves, h, 30, 17, output, eps=1e-7),
        _cpu.cqt_adjoint_cpu(g, y, 2, octaves + [zero_rows], h, 30, 17, output, eps=1e-7),
    )


def test_cqt_edges(rng):
    h = halfband_taps()
    octaves = make_octaves(2)
    y = rng.standard_normal((2, 1000))
    assert _cpu.cqt_cpu(y, 2, octaves, h, 24, 0, "complex").shape == (2, 24, 0)
    assert _cpu.cqt_cpu(y[:0], 2, octaves, h, 24, 9, "power").shape == (0, 24, 9)
    # One level reads no taps; frames far past the signal hold zero coefficients.
    got = _cpu.cqt_cpu(y, 1, octaves[:1], [], 24, 40, "db")
    assert np.all(got[:, 12:, 20:] == -100.0) and np.all(got[:, :12] == -100.0)
    assert np.all(_cpu.cqt_cpu(y.astype(np.float32), 1, octaves[:1], [], 24, 40, "magnitude")[:, :, 20:] == 0)
    # n_levels 0 with no octaves: nothing to compute.
    assert np.all(_cpu.cqt_cpu(y, 0, [], [], 5, 3, "complex") == 0)
    # Any sequence works as an entry, integers of any integer type.
    entry = list(octaves[0])
    entry[0] = np.int64(0)
    want = _cpu.cqt_cpu(y, 1, [octaves[0]], h, 24, 9, "complex")
    assert np.array_equal(_cpu.cqt_cpu(y, 1, [entry], h, 24, 9, "complex"), want)
    # Taps of any shape are read flat, in C order.
    want = _cpu.cqt_cpu(y, 2, octaves, h, 24, 9, "complex")
    assert np.array_equal(_cpu.cqt_cpu(y, 2, octaves, h[None, :], 24, 9, "complex"), want)


def bad_octave(field, value, octaves):
    entry = list(octaves[0])
    entry[field] = value
    return [tuple(entry)] + octaves[1:]


@pytest.mark.parametrize(
    "case, exc",
    [
        ("level outside the pyramid", ValueError),
        ("no levels", ValueError),
        ("negative levels", ValueError),
        ("hop 0", ValueError),
        ("negative hop", ValueError),
        ("n_fft 0", ValueError),
        ("rows beyond n_bins", ValueError),
        ("negative row_lo", ValueError),
        ("width not n_fft/2+1", ValueError),
        ("bases of unequal shape", ValueError),
        ("1-D basis", ValueError),
        ("short taps", ValueError),
        ("negative frames", ValueError),
        ("short entry", ValueError),
        ("float level", TypeError),
        ("octaves not a list", TypeError),
        ("float16 signal", TypeError),
        ("1-D signal", ValueError),
        ("unknown output", ValueError),
    ],
)
def test_cqt_refuses(rng, case, exc):
    h = halfband_taps()
    octs = make_octaves(2)
    y = rng.standard_normal((1, 500))
    args = dict(y=y, n_levels=2, octaves=octs, taps=h, n_bins=24, frames=5, output="complex")
    re, im = octs[0][4], octs[0][5]
    changes = {
        "level outside the pyramid": dict(octaves=bad_octave(0, 2, octs)),
        "no levels": dict(n_levels=0),
        "negative levels": dict(n_levels=-1),
        "hop 0": dict(octaves=bad_octave(1, 0, octs)),
        "negative hop": dict(octaves=bad_octave(1, -4, octs)),
        "n_fft 0": dict(octaves=bad_octave(2, 0, octs)),
        "rows beyond n_bins": dict(n_bins=23),
        "negative row_lo": dict(octaves=bad_octave(3, -1, octs)),
        "width not n_fft/2+1": dict(octaves=bad_octave(2, 128, octs)),
        "bases of unequal shape": dict(octaves=bad_octave(5, im[:, :-1], octs)),
        "1-D basis": dict(octaves=bad_octave(4, re[0], octs)),
        "short taps": dict(taps=h[:63]),
        "negative frames": dict(frames=-1),
        "short entry": dict(octaves=[octs[0][:5]]),
        "float level": dict(octaves=bad_octave(0, 0.0, octs)),
        "octaves not a list": dict(octaves=tuple(octs)),
        "float16 signal": dict(y=y.astype(np.float16)),
        "1-D signal": dict(y=y[0]),
        "unknown output": dict(output="phase"),
    }
    args.update(changes[case])
    with pytest.raises(exc):
        _cpu.cqt_cpu(**args)


def test_plan_key():
    h = halfband_taps()
    y = np.random.default_rng(5).standard_normal((1, 800))
    a, b = make_octaves(2), make_octaves(2, n_fft=128, hop=64)
    doubled = [(lv, hop, n, lo, 2 * re, im) for lv, hop, n, lo, re, im in a]
    _cpu.clear_plans()
    first = _cpu.cqt_cpu(y, 2, a, h, 24, 7, "complex", plan_key="k")
    # A hit keeps the key's tables for a list of the same shapes, refuses other shapes; clear_plans forgets the key.
    assert np.array_equal(_cpu.cqt_cpu(y, 2, doubled, h, 24, 7, "complex", plan_key="k"), first)
    with pytest.raises(ValueError, match="plan_key 'k' holds a plan of"):
        _cpu.cqt_cpu(y, 2, b, h, 24, 7, "complex", plan_key="k")
    _cpu.clear_plans()
    assert not np.array_equal(_cpu.cqt_cpu(y, 2, b, h, 24, 7, "complex", plan_key="k"), first)
    # The cached plan is still held to the call: it needs 24 bins and 2 levels.
    with pytest.raises(ValueError):
        _cpu.cqt_cpu(y, 2, b, h, 20, 7, "complex", plan_key="k")
    with pytest.raises(ValueError):
        _cpu.cqt_cpu(y, 1, b, h, 24, 7, "complex", plan_key="k")
    # An empty key caches nothing; seventeen keys keep sixteen plans.
    _cpu.clear_plans()
    _cpu.cqt_cpu(y, 2, a, h, 24, 7, "power")
    assert _cpu.plan_cache_size() == 0
    for i in range(17):
        _cpu.cqt_cpu(y.astype(np.float32), 2, a, h, 24, 7, "power", plan_key=f"key{i}")
    assert _cpu.plan_cache_size() == 16
    _cpu.cqt_cpu(y, 2, a, h, 24, 7, "power", plan_key="key0")  # the double cache is apart
    assert _cpu.plan_cache_size() == 17
    _cpu.clear_plans()


def crowded_octaves(n_levels, rng):
    """Several octaves per level: make_octaves plus, on each level, an octave of other
    sizes with rows of its own, and one that overwrites rows of a finer level."""
    base = make_octaves(n_levels)
    n_bins = 12 * n_levels
    extra = []
    for level in range(n_levels):
        n_fft, hop = (100, 30) if level % 2 else (64, 16)
        re, im = rng.standard_normal((2, 4, n_fft // 2 + 1))
        re[:, :5] = im[:, :5] = 0  # supports that start late
        extra.append((level, hop, n_fft, n_bins, re, im))
        n_bins += 4
    # Listed first but on the coarsest level: it runs after the level-0 octave
    # and so its rows replace that octave's first three bins.
    re, im = rng.standard_normal((2, 3, 33))
    over = (n_levels - 1, 8, 64, base[0][3], re, im)
    return [over] + base + extra, n_bins


def dot_check(y, octaves, n_levels, h, n_bins, frames, dtype, rng):
    g = rng.standard_normal((y.shape[0], n_bins, frames)) + 1j * rng.standard_normal((y.shape[0], n_bins, frames))
    C = _cpu.cqt_cpu(y.astype(dtype), n_levels, octaves, h, n_bins, frames, "complex").astype(np.complex128)
    x = _cpu.cqt_adjoint_cpu(g, y.astype(dtype), n_levels, octaves, h, n_bins, frames, "complex")
    assert x.dtype == dtype and x.shape == y.shape
    lhs = np.real(np.vdot(g, C))
    rhs = np.dot(y.ravel(), x.ravel().astype(np.float64))
    return abs(lhs - rhs) / (np.linalg.norm(g) * np.linalg.norm(C))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n_levels", [1, 3])
def test_adjoint_dot_product(rng, dtype, n_levels):
    h = halfband_taps()
    octaves, n_bins = crowded_octaves(n_levels, rng)
    y = rng.standard_normal((2, 3000))
    frames = 3000 // 128 + 2
    err = dot_check(y, octaves, n_levels, h, n_bins, frames, dtype, rng)
    assert err < (1e-13 if dtype == np.float64 else 1e-6)


def test_adjoint_dot_product_odd_lengths(rng):
    """Odd n_fft, hops above n_fft, a level left without octave, frames past the end."""
    h = halfband_taps()
    re, im = rng.standard_normal((2, 5, 4))
    octaves = [(0, 9, 7, 0, re, im), (2, 2, 7, 5, re[::-1].copy(), im), (2, 3, 7, 10, re, -im)]
    y = rng.standard_normal((3, 401))
    assert dot_check(y, octaves, 4, h, 15, 60, np.float64, rng) < 1e-13


def loss_and_grad(y, w, octaves, n_levels, h, n_bins, frames, output, eps):
    loss = np.sum(w * _cpu.cqt_cpu(y, n_levels, octaves, h, n_bins, frames, output, eps))
    return loss, _cpu.cqt_adjoint_cpu(w, y, n_levels, octaves, h, n_bins, frames, output, eps)


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
def test_adjoint_finite_differences(rng, output):
    h = halfband_taps()
    octaves, n_bins = crowded_octaves(3, rng)
    y = rng.standard_normal((2, 1200))
    frames = 1200 // 128 + 2
    w = rng.standard_normal((2, n_bins, frames))
    _, grad = loss_and_grad(y, w, octaves, 3, h, n_bins, frames, output, 1e-6)
    for _ in range(3):
        v = rng.standard_normal(y.shape)
        step = 1e-6
        lp, _ = loss_and_grad(y + step * v, w, octaves, 3, h, n_bins, frames, output, 1e-6)
        lm, _ = loss_and_grad(y - step * v, w, octaves, 3, h, n_bins, frames, output, 1e-6)
        fd = (lp - lm) / (2 * step)
        assert abs(fd - np.sum(grad * v)) <= 1e-7 * (abs(fd) + np.abs(grad).sum() * 1e-3)


def test_adjoint_edges(rng):
    h = halfband_taps()
    octaves = make_octaves(2)
    y = rng.standard_normal((2, 700))
    g = rng.standard_normal((2, 24, 8))
    # The complex form reads only the shape of y; a real g counts as complex.
    a = _cpu.cqt_adjoint_cpu(g, y, 2, octaves, h, 24, 8, "complex")
    b = _cpu.cqt_adjoint_cpu(g.astype(np.complex128), np.full_like(y, np.nan), 2, octaves, h, 24, 8, "complex")
    assert np.array_equal(a, b)
    # No octave at all: zeros, whatever the pool held.
    dirty = _cpu.cqt_adjoint_cpu(g, y, 2, octaves, h, 24, 8, "power")
    dirty[...] = np.nan
    del dirty
    assert np.all(_cpu.cqt_adjoint_cpu(g[:, :0], y, 2, [], h, 0, 8, "power") == 0)
    # Zero coefficients: magnitude gives them no gradient, dB with eps 0 a NaN.
    zero = np.zeros_like(y)
    assert np.all(_cpu.cqt_adjoint_cpu(g, zero, 2, octaves, h, 24, 8, "magnitude") == 0)
    assert np.isnan(_cpu.cqt_adjoint_cpu(g, zero, 2, octaves, h, 24, 8, "db", eps=0.0)).any()


@pytest.mark.parametrize(
    "change",
    [
        dict(g=np.zeros((2, 24, 7))),
        dict(g=np.zeros((2, 23, 8))),
        dict(g=np.zeros((1, 24, 8))),
        dict(g=np.zeros((2, 24 * 8))),
        dict(n_bins=23, g=np.zeros((2, 23, 8))),
        dict(n_levels=1),
        dict(n_levels=0),
        dict(taps=np.zeros(40)),
    ],
)
def test_adjoint_refuses(rng, change):
    args = dict(g=np.zeros((2, 24, 8)), y=rng.standard_normal((2, 700)), n_levels=2, octaves=make_octaves(2),
                taps=halfband_taps(), n_bins=24, frames=8, output="power")
    args.update(change)
    with pytest.raises(ValueError):
        _cpu.cqt_adjoint_cpu(**args)


def test_same_bits_at_every_thread_count(rng):
    h = halfband_taps()
    octaves, n_bins = crowded_octaves(3, rng)
    y = rng.standard_normal((3, 5000)).astype(np.float32)
    g = rng.standard_normal((3, n_bins, 50))
    saved = _cpu.get_num_threads()
    try:
        results = []
        for threads in (1, 3, 8):
            _cpu.set_num_threads(threads)
            results.append((_cpu.cqt_cpu(y, 3, octaves, h, n_bins, 50, "db"),
                            _cpu.cqt_adjoint_cpu(g, y, 3, octaves, h, n_bins, 50, "magnitude")))
        for fwd, adj in results[1:]:
            assert np.array_equal(fwd, results[0][0]) and np.array_equal(adj, results[0][1])
    finally:
        _cpu.set_num_threads(saved)
