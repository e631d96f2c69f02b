"""Inverse CQTs against float64 references written in numpy."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.signal

from plan_tables import halfband_taps, make_octaves
from tonvik import _cpu


def crandn(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


# ---------------------------------------------------------------- direct inverse


def direct_octave(rng, level, n_fft, row_lo, rows):
    return (level, n_fft, row_lo, rows, crandn(rng, rows, n_fft // 2 + 1))


def icqt_direct_reference(C, length, frames, hop, octaves):
    """Per octave: coefficients times basis in the low bins of an nf-point
    spectrum, irfft, times 2^level, overlap-added centred on t * hop (samples
    outside the output dropped) and divided by the number of frames covering
    each sample (counted by brute force)."""
    C = np.asarray(C, dtype=np.complex128)
    batch = C.shape[0]
    out = np.zeros((batch, length))
    for level, n_fft, row_lo, rows, basis in octaves:
        nf, bo = n_fft << level, n_fft // 2 + 1
        B = np.asarray(basis, dtype=np.complex128).ravel()[: rows * bo].reshape(rows, bo)
        spec = np.zeros((batch, frames, nf // 2 + 1), dtype=np.complex128)
        spec[:, :, :bo] = np.einsum("bjt,jk->btk", C[:, row_lo : row_lo + rows], B)
        fr = np.fft.irfft(spec, n=nf, axis=-1) * 2.0**level
        acc = np.zeros((batch, length))
        cnt = np.zeros(length)
        for t in range(frames):
            idx = t * hop - nf // 2 + np.arange(nf)
            inside = (idx >= 0) & (idx < length)
            acc[:, idx[inside]] += fr[:, t, inside]
            cnt[idx[inside]] += 1
        out += acc / np.maximum(cnt, 1)
    return out


# (octave specs (level, n_fft, row_lo, rows), n_bins, frames, hop, length)
DIRECT_CASES = {
    "back-to-back": ([(0, 16, 0, 3)], 3, 5, 16, 80),
    "level 1, n_fft 8": ([(1, 8, 0, 2)], 2, 4, 16, 64),
    "half overlap": ([(0, 32, 0, 4)], 4, 6, 16, 112),
    "dense overlap, tail cut": ([(0, 64, 0, 5)], 5, 9, 12, 90),
    "past the last frame": ([(0, 16, 0, 2)], 2, 3, 8, 70),
    "odd n_fft": ([(0, 15, 0, 3)], 3, 7, 5, 50),
    "non-even-path length": ([(1, 65, 0, 2)], 2, 4, 50, 300),
    "pyramid, shuffled": ([(2, 16, 0, 3), (0, 64, 7, 4), (1, 32, 3, 4)], 11, 10, 32, 400),
    "two octaves on one level": ([(1, 16, 0, 2), (1, 16, 1, 3)], 4, 5, 8, 60),
}


@pytest.mark.parametrize("case", DIRECT_CASES, ids=list(DIRECT_CASES))
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_icqt_direct_matches_reference(rng, case, dtype):
    specs, n_bins, frames, hop, length = DIRECT_CASES[case]
    octaves = [direct_octave(rng, *s) for s in specs]
    C = crandn(rng, 2, n_bins, frames).astype(dtype)
    got = _cpu.icqt_direct_cpu(C, length, n_bins, frames, hop, octaves)
    want = icqt_direct_reference(C, length, frames, hop, octaves)
    assert got.dtype == (np.float64 if dtype == np.complex128 else np.float32)
    assert got.shape == (2, length)
    tol = 1e-12 if dtype == np.complex128 else 2e-5
    assert np.abs(got - want).max() <= tol * np.abs(want).max()


def test_icqt_direct_divisor_and_scale(rng):
    # A level-1 octave of n_fft 8 and one constant coefficient: every frame is
    # the same 16 samples times 2, and with hop nf/2 the overlap of two frames
    # is averaged back to that frame's value.
    basis = np.zeros((1, 5), dtype=np.complex128)
    basis[0, 0] = 16.0  # irfft gives a constant 1 per frame
    C = np.ones((1, 1, 4), dtype=np.complex128)
    got = _cpu.icqt_direct_cpu(C, 48, 1, 4, 8, [(1, 8, 0, 1, basis)])
    want = np.zeros(48)
    want[:32] = 2.0  # 4 frames of 16 centred on 0, 8, 16, 24 reach sample 31
    np.testing.assert_allclose(got[0], want, rtol=0, atol=1e-14)


def test_icqt_direct_input_forms(rng):
    octaves = [direct_octave(rng, 0, 16, 0, 2)]
    C = rng.standard_normal((1, 2, 3))
    want = icqt_direct_reference(C, 40, 3, 8, octaves)
    # A real array becomes complex; a basis of any shape is read in C order.
    flat = [(0, 16, 0, 2, octaves[0][4].ravel())]
    got = _cpu.icqt_direct_cpu(C, 40, 2, 3, 8, flat)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13)
    listed = [list(flat[0])]  # a list entry is taken as a tuple
    np.testing.assert_array_equal(_cpu.icqt_direct_cpu(C, 40, 2, 3, 8, listed), got)


def band_split_pair(n_levels, n_fft, hop, band):
    """A CQT whose octave on every level keeps the FFT bins `band` of that level,
    and the direct octave list that puts them back: a matched pair."""
    bins = n_fft // 2 + 1
    pick = np.zeros((len(band), bins))
    pick[np.arange(len(band)), band] = 1
    analysis, synthesis = [], []
    for level in range(n_levels):
        row_lo = (n_levels - 1 - level) * len(band)
        analysis.append((level, hop >> level, n_fft, row_lo, pick, np.zeros_like(pick)))
        synthesis.append((level, n_fft, row_lo, len(band), pick.astype(complex)))
    return analysis, synthesis


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_icqt_direct_round_trip_has_no_lag(rng, dtype):
    # Noise in the middle of each octave's band (bins 9 .. 15 of its 64-point
    # frames, the octave keeping 8 .. 16), analysed by cqt_cpu and synthesised
    # back octave by octave:
    # each octave returns aligned with its band of the signal, so the octaves
    # add up to the signal.
    n_levels, n_fft, hop, length = 3, 64, 16, 8192
    analysis, synthesis = band_split_pair(n_levels, n_fft, hop, np.arange(8, 17))
    n_bins, frames = 9 * n_levels, length // hop + 1
    freqs = np.fft.rfftfreq(length)
    parts = []
    for level in range(n_levels):
        spectrum = np.fft.rfft(rng.standard_normal(length))
        spectrum[np.abs(freqs * (n_fft << level) - 12) > 3] = 0
        parts.append(np.fft.irfft(spectrum, length))
    y = sum(parts)
    C = _cpu.cqt_cpu(y[None].astype(dtype), n_levels, analysis, halfband_taps(), n_bins, frames, "complex")
    inner = slice(n_fft << n_levels, -(n_fft << n_levels))  # clear of the edges of the signal
    lags = scipy.signal.correlation_lags(length, length)
    for want, octaves in [*zip(parts, ([s] for s in synthesis)), (y, synthesis)]:
        got = _cpu.icqt_direct_cpu(C, length, n_bins, frames, hop, octaves)[0]
        assert lags[np.argmax(scipy.signal.correlate(got, want))] == 0
        assert np.linalg.norm(got[inner] - want[inner]) < 0.2 * np.linalg.norm(want[inner])


def test_icqt_direct_memory_is_bounded():
    # 2049 frames of 8192 samples: all their spectra and inverse transforms at
    # once would take 270 MB; blocks keep the peak near their 32 MiB budget.
    script = textwrap.dedent("""
        import resource
        import numpy as np
        from tonvik import _cpu
        length, hop, frames = 1 << 19, 256, (1 << 19) // 256 + 1
        basis = np.ones((2, 257), complex)
        C = np.ones((1, 2, frames), complex)
        _cpu.icqt_direct_cpu(C[:, :, :4], 4096, 2, 4, hop, [(4, 512, 0, 2, basis)])
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        _cpu.icqt_direct_cpu(C, length, 2, frames, hop, [(4, 512, 0, 2, basis)])
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    grown_kib = int(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                   text=True).stdout)
    assert grown_kib < 100 * 1024


@pytest.mark.parametrize(
    "octaves, frames, length, shape",
    [([], 4, 30, (2, 30)), ("one", 0, 30, (2, 30)), ("one", 4, 0, (2, 0))],
    ids=["no octaves", "no frames", "no samples"],
)
def test_icqt_direct_empty(rng, octaves, frames, length, shape):
    if octaves == "one":
        octaves = [direct_octave(rng, 0, 8, 0, 2)]
    C = crandn(rng, 2, 2, frames)
    got = _cpu.icqt_direct_cpu(C, length, 2, frames, 4, octaves)
    assert got.shape == shape
    assert not got.any()


def test_icqt_direct_zero_row_octave(rng):
    # An octave without rows adds nothing and divides nothing by zero.
    live = direct_octave(rng, 0, 16, 0, 2)
    empty = (0, 16, 2, 0, np.zeros((0, 9)))
    C = crandn(rng, 1, 2, 4)
    got = _cpu.icqt_direct_cpu(C, 50, 2, 4, 8, [empty, live])
    np.testing.assert_allclose(got, icqt_direct_reference(C, 50, 4, 8, [live]), rtol=1e-12, atol=1e-13)


def test_icqt_direct_plan_key(rng):
    a, b = direct_octave(rng, 0, 16, 0, 2), direct_octave(rng, 0, 16, 0, 2)
    C = crandn(rng, 1, 2, 3)
    key = "icqt-direct-test-key"
    _cpu.clear_plans()
    first = _cpu.icqt_direct_cpu(C, 40, 2, 3, 8, [a], key)
    # A hit does not read the list: the first octaves stay in force.
    np.testing.assert_array_equal(_cpu.icqt_direct_cpu(C, 40, 2, 3, 8, [b], key), first)
    # A cached plan whose rows do not fit the call is refused, not read past.
    with pytest.raises(ValueError, match="n_bins"):
        _cpu.icqt_direct_cpu(crandn(rng, 1, 1, 3), 40, 1, 3, 8, [b], key)
    _cpu.clear_plans()
    rebuilt = _cpu.icqt_direct_cpu(C, 40, 2, 3, 8, [b], key)
    np.testing.assert_allclose(rebuilt, icqt_direct_reference(C, 40, 3, 8, [b]), rtol=1e-12, atol=1e-13)


def test_icqt_direct_float_plan_flushes_subnormals():
    basis = np.full((1, 5), 1e-40 + 0j)
    basis[0, 0] = 8.0
    C = np.ones((1, 1, 1), dtype=np.complex64)
    got = _cpu.icqt_direct_cpu(C, 8, 1, 1, 8, [(0, 8, 0, 1, basis)])
    want = np.zeros((1, 8), dtype=np.float32)
    want[:, :4] = 1  # the second half of the frame centred on 0
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "octave, kwargs, error, match",
    [
        ((0, 8, 0, 1), {"hop": 0}, ValueError, "hop"),
        ((0, 0, 0, 1), {}, ValueError, "n_fft"),
        ((0, 8, 0, -1), {}, ValueError, "rows"),
        ((0, 8, 1, 2), {}, ValueError, "n_bins"),
        ((0, 8, -1, 1), {}, ValueError, "n_bins"),
        ((-1, 8, 0, 1), {}, ValueError, "level"),
        ((28, 8, 0, 1), {}, ValueError, "level"),
        ((0, 8, 0, 1), {"basis": np.zeros(4)}, ValueError, "basis"),
        ((0, 8, 0, 1), {"C": np.zeros((1, 2, 4))}, ValueError, r"C must have shape \(batch, n_bins, frames\) = \(1, 2, 3\), got \(1, 2, 4\)"),
        ((0, 8, 0, 1), {"C": np.zeros((1, 2, 3), np.float16)}, TypeError, "float16"),
        ((0, 8, 0, 1), {"C": np.complex128(1.0)}, ValueError, r"icqt_direct: C must be 3-D \(batch, n_bins, frames\)"),
        ((0, 8, 0, 1), {"length": -1}, ValueError, "icqt_direct: length must be non-negative, got -1"),
        ((0, 8, 0, 1), {"frames": -1}, ValueError, "non-negative"),
        ((0, 8.0, 0, 1), {}, TypeError, r"icqt_direct: octaves\[0\] item 1 \(n_fft\) must be an integer, got 8.0"),
    ],
)
def test_icqt_direct_refuses(octave, kwargs, error, match):
    n_bins, frames = 2, 3
    args = dict(C=np.zeros((1, n_bins, frames), np.complex128), length=20, n_bins=n_bins, frames=frames, hop=4)
    basis = kwargs.pop("basis", np.zeros((2, 5), np.complex128))
    args.update(kwargs)
    with pytest.raises(error, match=match):
        _cpu.icqt_direct_cpu(octaves=[(*octave, basis)], **args)


@pytest.mark.parametrize("octaves, error", [((), TypeError), ([(0, 8, 0, 1)], ValueError), ([5], TypeError)])
def test_icqt_direct_bad_lists(octaves, error):
    with pytest.raises(error):
        _cpu.icqt_direct_cpu(np.zeros((1, 1, 1), np.complex128), 8, 1, 1, 8, octaves)


# ---------------------------------------------------------- conjugate gradient


def cqt_matrix(samples, n_levels, octaves, taps, n_bins, frames):
    """The complex CQT as an explicit (n_bins * frames, samples) matrix, column i
    the transform of the i-th unit impulse."""
    eye = np.eye(samples)
    A = _cpu.cqt_cpu(eye, n_levels, octaves, taps, n_bins, frames, "complex")
    return A.reshape(samples, -1).T


def cg_reference(A, C, y0, n_iter):
    """Conjugate gradient on Re(A^H A) y = Re(A^H C) per batch row, float64."""
    M = (A.conj().T @ A).real
    y = np.array(y0, dtype=np.float64)
    for row in range(y.shape[0]):
        b = (A.conj().T @ C[row].ravel()).real
        r = b - M @ y[row]
        p = r.copy()
        rr = r @ r
        for _ in range(n_iter):
            Ap = M @ p
            alpha = rr / max(p @ Ap, 1e-30)
            y[row] += alpha * p
            r -= alpha * Ap
            rr_new = r @ r
            p = r + rr_new / max(rr, 1e-30) * p
            rr = rr_new
    return y


def small_cqt(n_levels, n_fft=16, bins=3, hop=8):
    return make_octaves(n_levels, bins_per_octave=bins, n_fft=n_fft, hop=hop), n_levels * bins


@pytest.fixture
def taps():
    return halfband_taps()


@pytest.mark.parametrize("n_iter", [0, 1, 3, 6])
def test_icqt_cg_matches_reference(rng, taps, n_iter):
    n_levels, samples, frames = 3, 40, 6
    octaves, n_bins = small_cqt(n_levels)
    A = cqt_matrix(samples, n_levels, octaves, taps, n_bins, frames)
    C = crandn(rng, 2, n_bins, frames)
    y0 = rng.standard_normal((2, samples))
    y0[1] = 0
    got = _cpu.icqt_cg_cpu(C, y0, n_levels, octaves, taps, n_bins, frames, n_iter)
    want = cg_reference(A, C, y0, n_iter)
    if n_iter == 0:
        np.testing.assert_array_equal(got, y0)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * np.abs(want).max())
    # Batch rows are independent problems.
    alone = _cpu.icqt_cg_cpu(C[1:], y0[1:], n_levels, octaves, taps, n_bins, frames, n_iter)
    np.testing.assert_allclose(alone, got[1:], rtol=1e-12, atol=1e-12 * np.abs(want).max())


def test_icqt_cg_residual_falls(rng, taps):
    # On a signal with a true CQT, each step lowers |A y - C| (CG on the normal
    # equations minimises it over a growing space).
    n_levels, samples, frames = 3, 400, 51
    octaves, n_bins = small_cqt(n_levels, n_fft=32, bins=4, hop=8)
    t = np.arange(samples)
    y_true = (np.sin(0.3 * t) + 0.5 * np.sin(0.05 * t) + 0.1 * rng.standard_normal(samples))[None]
    C = _cpu.cqt_cpu(y_true, n_levels, octaves, taps, n_bins, frames, "complex")
    residuals = []
    for n_iter in [0, 1, 2, 4, 8, 16]:
        y = _cpu.icqt_cg_cpu(C, np.zeros_like(y_true), n_levels, octaves, taps, n_bins, frames, n_iter)
        residuals.append(np.linalg.norm(_cpu.cqt_cpu(y, n_levels, octaves, taps, n_bins, frames, "complex") - C))
    assert all(b < a for a, b in zip(residuals, residuals[1:])), residuals
    assert residuals[-1] < 0.1 * residuals[0]


@pytest.mark.parametrize("y_dtype, c_dtype, out_dtype", [
    (np.float64, np.complex64, np.float64),
    (np.float32, np.complex128, np.float32),
])
def test_icqt_cg_precision_follows_y0(rng, taps, y_dtype, c_dtype, out_dtype):
    octaves, n_bins = small_cqt(2)
    C = crandn(rng, 1, n_bins, 5).astype(c_dtype)
    y0 = rng.standard_normal((1, 32)).astype(y_dtype)
    got = _cpu.icqt_cg_cpu(C, y0, 2, octaves, taps, n_bins, 5, 2)
    assert got.dtype == out_dtype
    want = cg_reference(cqt_matrix(32, 2, octaves, taps, n_bins, 5), C.astype(np.complex128), y0, 2)
    np.testing.assert_allclose(got, want, rtol=0, atol=(1e-9 if out_dtype == np.float64 else 2e-3) * np.abs(want).max())


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"n_levels": 0}, ValueError, "n_levels"),
        ({"C": np.zeros((1, 6, 4), np.complex128)}, ValueError, "shape"),
        ({"C": np.zeros((6, 5), np.complex128)}, ValueError, "shape"),
        ({"y0": np.zeros(32)}, ValueError, "expected a 2-D"),
        ({"y0": np.zeros((1, 32), np.float16)}, TypeError, "float16"),
        ({"n_bins": 5, "C": np.zeros((1, 5, 5), np.complex128)}, ValueError,
         r"^cqt: octave 0: bins \[3, 6\) lie outside \[0, 5\)$"),
        ({"taps": np.zeros(10)}, ValueError, "taps"),
    ],
)
def test_icqt_cg_refuses(rng, taps, change, error, match):
    octaves, n_bins = small_cqt(2)
    args = dict(C=np.zeros((1, n_bins, 5), np.complex128), y0=np.zeros((1, 32)), n_levels=2, octaves=octaves,
                taps=taps, n_bins=n_bins, frames=5, n_iter=1)
    args.update(change)
    with pytest.raises(error, match=match):
        _cpu.icqt_cg_cpu(**args)


def test_inverses_same_bits_at_every_thread_count(rng, taps):
    octaves = make_octaves(3, bins_per_octave=4, n_fft=64, hop=32)
    n_bins, frames, samples = 12, 120, 3800
    direct = [(level, n_fft, row_lo, re.shape[0], re - 1j * im) for level, _, n_fft, row_lo, re, im in octaves]
    C = crandn(rng, 3, n_bins, frames)
    y0 = rng.standard_normal((3, samples)).astype(np.float32)
    saved = _cpu.get_num_threads()
    try:
        results = []
        for threads in (1, 3, 8):
            _cpu.set_num_threads(threads)
            results.append((_cpu.icqt_cg_cpu(C, y0, 3, octaves, taps, n_bins, frames, 2),
                            _cpu.icqt_direct_cpu(C, samples, n_bins, frames, 32, direct)))
        for cg, dr in results[1:]:
            np.testing.assert_array_equal(cg, results[0][0])
            np.testing.assert_array_equal(dr, results[0][1])
    finally:
        _cpu.set_num_threads(saved)
