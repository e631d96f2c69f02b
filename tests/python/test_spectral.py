"""Spectral centroid, bandwidth, flatness and rolloff: spectral_cpu against librosa and a float64 numpy
framing, the plane reductions against the same formulas in numpy, and spectral_adjoint_cpu against
central differences."""

import functools
import re

import numpy as np
import pytest

from conftest import assert_same_bits_at_thread_counts, central_difference
from test_stft import reference_stft
from tonvik import _cpu

SR = 22050.0
AMIN, ROLL = 1e-10, 0.85
# name: (stat, p)
STATS = {
    "centroid": (0, 2.0),
    "bandwidth": (1, 2.0),
    "bandwidth p=1.5": (1, 1.5),
    "flatness": (2, 2.0),
    "rolloff": (3, 2.0),
}


def message(text):
    return "^" + re.escape(text) + "$"


def reference_stats(S, stat, fstep, p, amin, roll):
    """float64 statistic of every row of a (rows, bins) magnitude plane."""
    S = np.asarray(S, dtype=np.float64)
    n = S.shape[1]
    f = np.arange(n) * fstep
    total = S.sum(axis=1)
    D = np.maximum(total, 1e-10)
    c = S @ f / D
    if stat == 0:
        return c
    if stat == 1:
        return ((S * np.abs(f - c[:, None]) ** p).sum(axis=1) / D) ** (1 / p)
    if stat == 2:
        u = np.maximum(S**2, amin)
        return np.exp(np.log(u).mean(axis=1)) / u.mean(axis=1)
    hit = np.cumsum(S, axis=1) >= roll * total[:, None]
    return np.where(hit.any(axis=1), hit.argmax(axis=1), n - 1) * fstep


def frames_of(X):
    """(batch, bins, frames) -> (batch * frames, bins)."""
    return X.transpose(0, 2, 1).reshape(-1, X.shape[1])


def check_stat(got, want, stat, fstep, dtype, rtol):
    assert got.dtype == dtype and got.shape == want.shape
    if stat >= 3:
        # One bin apart at most, and only in float, where fstep k rounds too.
        assert np.abs(got - want).max(initial=0) <= (1e-9 if dtype == np.float64 else 1.0001) * fstep
    else:
        assert np.abs(got - want).max(initial=0) <= rtol * np.abs(want).max(initial=0)


@functools.lru_cache(maxsize=None)
def librosa_case(n_fft):
    """A signal and librosa's statistics of it, computed once per n_fft (numba compiles on first use)."""
    import librosa

    y = np.random.default_rng(7).standard_normal((2, 5000))
    kw = dict(y=y, n_fft=n_fft, hop_length=128, window="hann", center=True, pad_mode="reflect")
    want = {
        "centroid": librosa.feature.spectral_centroid(sr=SR, **kw),
        "bandwidth": librosa.feature.spectral_bandwidth(sr=SR, p=2, **kw),
        "bandwidth p=1.5": librosa.feature.spectral_bandwidth(sr=SR, p=1.5, **kw),
        "flatness": librosa.feature.spectral_flatness(amin=AMIN, power=2.0, **kw),
        "rolloff": librosa.feature.spectral_rolloff(sr=SR, roll_percent=ROLL, **kw),
    }
    return y, {k: v[:, 0] for k, v in want.items()}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", list(STATS))
@pytest.mark.parametrize("n_fft", [512, 1023])
def test_signal_against_librosa(n_fft, name, dtype):
    y, want = librosa_case(n_fft)
    stat, p = STATS[name]
    fstep = SR / n_fft
    got = _cpu.spectral_cpu(y.astype(dtype), "hann", n_fft, 128, True, stat, fstep, p, AMIN, ROLL)
    want = want[name]
    assert got.shape == want.shape == (2, (5000 - n_fft % 2) // 128 + 1)
    if name != "rolloff" or dtype == np.float32:
        check_stat(got, want, stat, fstep, dtype, 1e-10 if dtype == np.float64 else 1e-4)
        return
    # The same bin, except where the running sum meets the threshold within rounding.
    S = frames_of(np.abs(reference_stft(y, "hann", n_fft, 128, True, "reflect")))
    run = np.cumsum(S, axis=1)
    near = (np.abs(run - ROLL * run[:, -1:]) <= 1e-12 * run[:, -1:]).any(axis=1)
    assert np.all((got.ravel() == want.ravel()) | near)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    "batch, samples, n_fft, hop, center, window, f32_tol",
    [
        (3, 1000, 256, 100, False, "hann", 1e-4),  # no padding
        (1, 1000, 130, 33, True, "array", 1e-4),  # odd half length: the engine's general path
        (2, 600, 64, 64, False, "array", 1e-4),
        (0, 500, 128, 32, True, "hann", 1e-4),  # no items
        (2, 5, 128, 3, True, "hamming", 1e-4),  # shorter than the padding: folds periodically
        # One sample repeats: a windowed constant, whose float rounding noise in
        # the empty bins far from the centroid weighs on the bandwidth.
        (2, 1, 64, 1, True, "hann", 1e-3),
    ],
)
@pytest.mark.parametrize("name", list(STATS))
def test_signal_against_numpy_framing(rng, name, batch, samples, n_fft, hop, center, window, f32_tol, dtype):
    stat, p = STATS[name]
    win = rng.uniform(0.2, 1.0, n_fft) if window == "array" else window
    y = rng.standard_normal((batch, samples))
    fstep = SR / n_fft
    got = _cpu.spectral_cpu(y.astype(dtype), win, n_fft, hop, center, stat, fstep, p, 1e-6, 0.6)
    X = reference_stft(y, win, n_fft, hop, center, "reflect")
    want = reference_stats(frames_of(np.abs(X)), stat, fstep, p, 1e-6, 0.6).reshape(batch, X.shape[2])
    check_stat(got, want, stat, fstep, dtype, 1e-10 if dtype == np.float64 else f32_tol)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("roll", [0.0, 0.85, 1.0])
@pytest.mark.parametrize("n_fft", [2048, 130])
def test_signal_rolloff_is_the_rolloff_of_the_stft(rng, n_fft, roll, dtype):
    # The streamed rolloff takes its frames eight at a time: 21 frames leave a
    # remainder. A NaN and an infinity each reach a few frames of one row.
    y = rng.standard_normal((3, 20 * 256)).astype(dtype)
    y[1, 900], y[2, 3000] = np.nan, np.inf
    got = _cpu.spectral_cpu(y, "hann", n_fft, 256, True, 3, 10.0, 2.0, AMIN, roll)
    S = _cpu.stft_cpu(y, "hann", n_fft, 256, True, "magnitude", "reflect")
    want = _cpu.spectral_reduce_cpu(np.ascontiguousarray(frames_of(S)), 3, 10.0, 2.0, AMIN, roll)
    assert np.array_equal(got.ravel(), want)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_silent_signal(dtype):
    # Silence of any length has its statistics defined (an empty signal is refused: test_parity_empty.py).
    for y in [np.zeros((2, 300)), np.zeros((2, 3))]:
        got = [_cpu.spectral_cpu(y.astype(dtype), "hann", 64, 16, True, s, 10.0, 2.0, 1e-8, 0.5) for s in range(4)]
        assert all(g.shape == (2, y.shape[1] // 16 + 1) for g in got)
        np.testing.assert_array_equal(got[0], 0)
        np.testing.assert_array_equal(got[1], 0)
        np.testing.assert_allclose(got[2], 1, rtol=1e-4)
        np.testing.assert_array_equal(got[3], 0)


def one_bin(n, k0, value):
    row = np.zeros(n)
    row[k0] = value
    return row


RAMP = np.linspace(0.1, 2.0, 11)
# (case, row, stat, p, roll, value); fstep 3, amin 1e-10.
ROW_CASES = [
    ("zero centroid", np.zeros(11), 0, 2.0, ROLL, 0.0),
    ("zero bandwidth", np.zeros(11), 1, 2.0, ROLL, 0.0),
    ("zero bandwidth p=1.5", np.zeros(11), 1, 1.5, ROLL, 0.0),
    ("zero flatness", np.zeros(11), 2, 2.0, ROLL, 1.0),
    ("zero rolloff", np.zeros(11), 3, 2.0, ROLL, 0.0),
    ("one bin centroid", one_bin(11, 4, 1e-10), 0, 2.0, ROLL, 12.0),
    ("one bin bandwidth", one_bin(11, 4, 3.0), 1, 2.0, ROLL, 0.0),
    ("one bin bandwidth p=0.5", one_bin(11, 4, 3.0), 1, 0.5, ROLL, 0.0),
    ("one bin rolloff", one_bin(11, 4, 3.0), 3, 2.0, 1.0, 12.0),
    ("one bin small roll", one_bin(11, 4, 3.0), 3, 2.0, 1e-6, 12.0),
    ("roll 0", RAMP, 3, 2.0, 0.0, 0.0),
    ("roll 1.5", RAMP, 3, 2.0, 1.5, 30.0),
    ("roll 1", RAMP, 3, 2.0, 1.0, 30.0),
    ("code 4", RAMP, 4, 2.0, 0.5, 21.0),
    ("code 7", RAMP, 7, 2.0, 0.5, 21.0),
    ("code -1", RAMP, -1, 2.0, 0.5, 21.0),
    ("code 3", RAMP, 3, 2.0, 0.5, 21.0),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("case, row, stat, p, roll, value", ROW_CASES, ids=[c[0] for c in ROW_CASES])
def test_row_edge_cases(case, row, stat, p, roll, value, dtype):
    M = np.stack([row, row]).astype(dtype)
    got = _cpu.spectral_reduce_cpu(M, stat, 3.0, p, 1e-10, roll)
    band = _cpu.spectral_reduce_band_cpu(M.T[None], stat, 3.0, p, 1e-10, roll)
    for g in (got, band.ravel()):
        assert g.dtype == dtype
        np.testing.assert_allclose(g, value, rtol=1e-6, atol=0 if value else 1e-6)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_bandwidth_exponent_two_paths_agree(rng, dtype):
    M = rng.uniform(0, 1, (5, 33)).astype(dtype)
    square = _cpu.spectral_reduce_cpu(M, 1, 7.0, 2.0, AMIN, ROLL)
    general = _cpu.spectral_reduce_cpu(M, 1, 7.0, 2.0000001, AMIN, ROLL)
    np.testing.assert_allclose(square, general, rtol=1e-6 if dtype == np.float64 else 2e-5)


def random_plane(rng, rows, bins):
    """Magnitudes with a few silent rows and a few exact zeros."""
    M = rng.uniform(0, 1, (rows, bins)) ** 3
    M[::7] = 0.0
    M[:, ::5] *= rng.integers(0, 2, M[:, ::5].shape)
    return M


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("bins", [1, 7, 513])
@pytest.mark.parametrize("name", list(STATS))
def test_reduce_against_numpy(rng, name, bins, dtype):
    stat, p = STATS[name]
    M = random_plane(rng, 37, bins)
    got = _cpu.spectral_reduce_cpu(M.astype(dtype), stat, 5.0, p, 1e-4, ROLL)
    want = reference_stats(M, stat, 5.0, p, 1e-4, ROLL)
    check_stat(got, want, stat, 5.0, dtype, 1e-12 if dtype == np.float64 else 1e-4)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("stat, p", [(0, 2.0), (1, 2.0), (1, 1.5), (2, 2.0), (3, 2.0), (-1, 2.0)])
@pytest.mark.parametrize("bins", [1, 64, 65])
def test_band_major_equals_frame_major(rng, stat, p, dtype, bins):
    # Tiles of 128 doubles or 256 floats; 519 leaves a last tile of 7 frames.
    # The sums walk the bins two at a time: an even count, an odd one, a lone bin.
    for frames in [0, 1, 127, 128, 129, 200, 255, 256, 257, 519]:
        M = random_plane(rng, 2 * frames, bins).astype(dtype)
        band = M.reshape(2, frames, bins).transpose(0, 2, 1).copy()
        got = _cpu.spectral_reduce_band_cpu(band, stat, 5.0, p, 1e-4, ROLL)
        want = _cpu.spectral_reduce_cpu(M, stat, 5.0, p, 1e-4, ROLL).reshape(2, frames)
        check_stat(got, want, stat, 5.0, dtype, 1e-12 if dtype == np.float64 else 1e-4)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("roll", [0.0, 0.3, 0.85, 1.0, 1.5])
def test_band_major_rolloff_in_any_bin(rng, roll, dtype):
    # The frames of one tile meet their thresholds in bins far apart, some of their
    # running sums falling back on the way (negative values) or broken (NaN, inf):
    # the bins of a sequential running sum in the plane's precision, as numpy's cumsum.
    bins, frames, fstep = 300, 261, 5.0
    M = rng.uniform(0, 1, (frames, bins)) ** 3
    peak = rng.integers(0, bins, frames)
    M += 50 * np.exp(-0.5 * ((np.arange(bins) - peak[:, None]) / 3.0) ** 2)
    M[::9] *= rng.choice([-1.0, 1.0], M[::9].shape)
    M[1::23, 40] = np.nan
    M[2::29, 250] = np.inf
    M[3::31] = 0
    M = M.astype(dtype)
    run = np.cumsum(M, axis=1)
    hit = run >= dtype(roll) * run[:, -1:]
    want = np.where(hit.any(axis=1), hit.argmax(axis=1), bins - 1).astype(dtype) * dtype(fstep)
    got = _cpu.spectral_reduce_band_cpu(M.T[None].copy(), 3, fstep, 2.0, AMIN, roll)
    np.testing.assert_array_equal(got[0], want)
    np.testing.assert_array_equal(_cpu.spectral_reduce_cpu(M, 3, fstep, 2.0, AMIN, roll), want)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_zero_bins(dtype):
    want = [0.0, 0.0, np.nan, -2.0]
    for stat, value in enumerate(want):
        rows = _cpu.spectral_reduce_cpu(np.zeros((3, 0), dtype), stat, 2.0, 2.0, AMIN, ROLL)
        band = _cpu.spectral_reduce_band_cpu(np.zeros((2, 0, 5), dtype), stat, 2.0, 2.0, AMIN, ROLL)
        np.testing.assert_array_equal(rows, np.full(3, value, dtype))
        np.testing.assert_array_equal(band, np.full((2, 5), value, dtype))
    assert _cpu.spectral_reduce_cpu(np.zeros((0, 9)), 0, 1.0, 2.0, AMIN, ROLL).shape == (0,)
    gM = _cpu.spectral_adjoint_cpu(np.zeros((3, 0), dtype), np.ones(3), 1, 1.0, 2.0, AMIN)
    assert gM.shape == (3, 0) and gM.dtype == dtype


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("value", [0.0, "subnormal", np.inf, np.nan])
def test_flatness_where_a_floored_power_is_not_normal(rng, value, dtype):
    # amin 0 hands zeros and subnormal squares to the logarithm. Bins 3, 9 and 12 of 13
    # fall in a register row, a block of four and the last bin; as band-major frames too.
    if value == "subnormal":
        value = 1e-160 if dtype == np.float64 else 1e-20
    M = rng.uniform(0.5, 1.0, (13, 13)).astype(dtype)
    for k in (3, 9, 12):
        M[k, k] = value
    with np.errstate(divide="ignore", invalid="ignore"):
        want = reference_stats(M, 2, 1.0, 2.0, 0.0, ROLL)
    rows = _cpu.spectral_reduce_cpu(M, 2, 1.0, 2.0, 0.0, ROLL)
    band = _cpu.spectral_reduce_band_cpu(M.T[None].copy(), 2, 1.0, 2.0, 0.0, ROLL)
    rtol = 1e-12 if dtype == np.float64 else 1e-5
    np.testing.assert_allclose(rows, want, rtol=rtol, equal_nan=True)
    np.testing.assert_allclose(band[0], want, rtol=rtol, equal_nan=True)


# (dtype, decades of the magnitudes either side of 1, floor, rtol of rows and of band-major frames)
WIDE_RANGES = [(np.float64, 150, 1e-200, 1e-12, 1e-12), (np.float32, 17, 1e-30, 2e-6, 2e-5)]


@pytest.mark.parametrize("bins", [1, 9, 15, 520, 1100])
@pytest.mark.parametrize("dtype, decades, amin, rtol, band_rtol", WIDE_RANGES)
def test_flatness_over_a_wide_range_of_powers(rng, bins, dtype, decades, amin, rtol, band_rtol):
    # Powers over the type's range under a floor near its bottom; rows of up to 1100 bins,
    # whose products of mantissas run longer than one group (in floats too). An inf or a NaN
    # in rows 1 and 6 (a register row, the last bins, band-major frames) leaves the other rows
    # unchanged: each row's bits are those it has when reduced alone. The reference takes the
    # same values in float64.
    M = (10.0 ** rng.uniform(-decades, decades, (11, bins))).astype(dtype)
    M[1, bins // 2] = np.inf
    M[6, bins - 1] = np.nan
    with np.errstate(over="ignore", invalid="ignore"):
        want = reference_stats(M, 2, 1.0, 2.0, amin, ROLL)
    rows = _cpu.spectral_reduce_cpu(M, 2, 1.0, 2.0, amin, ROLL)
    band = _cpu.spectral_reduce_band_cpu(M.T[None].copy(), 2, 1.0, 2.0, amin, ROLL)
    np.testing.assert_allclose(rows, want, rtol=rtol, equal_nan=True)
    np.testing.assert_allclose(band[0], want, rtol=band_rtol, equal_nan=True)
    alone = np.concatenate([_cpu.spectral_reduce_cpu(M[r : r + 1], 2, 1.0, 2.0, amin, ROLL) for r in range(11)])
    assert np.array_equal(rows, alone, equal_nan=True)


def adjoint_plane(rng, amin):
    """Rows that exercise the floors: ordinary, total below 1e-10, and some bins below amin."""
    M = rng.uniform(0.2, 1.5, (4, 9))
    M[1] = rng.uniform(0.1, 1.0, 9) * 1e-12  # m = 0: the total is floored
    M[2, [1, 4, 8]] = rng.uniform(0.1, 0.5, 3) * np.sqrt(amin)  # squares below amin
    return M


@pytest.mark.parametrize("stat, p", [(0, 2.0), (1, 2.0), (1, 1.5), (1, 0.7), (2, 2.0)])
def test_adjoint_against_central_differences(rng, stat, p):
    amin, fstep = 1e-2, 3.0
    M = adjoint_plane(rng, amin)
    gy = rng.standard_normal(M.shape[0])
    loss = lambda A: gy @ _cpu.spectral_reduce_cpu(A, stat, fstep, p, amin, ROLL)
    got = _cpu.spectral_adjoint_cpu(M, gy, stat, fstep, p, amin)
    want = central_difference(loss, M)
    assert got.dtype == np.float64 and got.shape == M.shape
    scale = np.abs(want).max(axis=1, keepdims=True)
    assert np.all(np.abs(got - want) <= 1e-6 * scale)
    if stat == 0:  # m = 0, so c = 0
        np.testing.assert_allclose(got[1], gy[1] * fstep * np.arange(9) / 1e-10, rtol=1e-12)
    if stat == 2:  # the floor holds these bins still
        assert np.all(got[2, [1, 4, 8]] == 0)
    f32 = _cpu.spectral_adjoint_cpu(M.astype(np.float32), gy, stat, fstep, p, amin)
    assert f32.dtype == np.float32
    assert np.all(np.abs(f32 - got) <= 1e-3 * scale)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("stat, p", [(0, 2.0), (1, 2.0), (1, 1.5), (2, 2.0)])
def test_gradient_of_a_large_plane(rng, stat, p, dtype):
    # From 64 MiB on the centroid and flatness gradients are streamed out past the caches
    # from each row's first 64-byte boundary on; 1025 bins put the rows at every offset
    # from it. Small calls keep their stores in cache: the same bits.
    rows, bins, fstep = (64 << 20) // (1025 * np.dtype(dtype).itemsize) + 40, 1025, 3.0
    M = rng.uniform(0, 1, (rows, bins)).astype(dtype)
    M[5] = 0
    M[6, ::3] = 0
    gy = rng.standard_normal(rows).astype(dtype)
    got = _cpu.spectral_adjoint_cpu(M, gy, stat, fstep, p, AMIN)
    for r in range(0, rows, 1024):
        part = _cpu.spectral_adjoint_cpu(M[r : r + 1024], gy[r : r + 1024], stat, fstep, p, AMIN)
        assert np.array_equal(got[r : r + 1024], part)
    if stat != 0:
        # The small calls' gradient against central differences on two rows.
        for r in (7, 8):
            row = M[r : r + 1].astype(np.float64)
            loss = lambda A: gy[r] * _cpu.spectral_reduce_cpu(A, stat, fstep, p, AMIN, ROLL)[0]
            want = central_difference(loss, row, h=1e-4)[0]
            assert np.all(np.abs(got[r] - want) <= (1e-4 if dtype == np.float64 else 1e-3) * np.abs(want).max())
        return
    some = np.r_[5, 0:rows:97]
    M64 = M[some].astype(np.float64)
    total = M64.sum(axis=1, keepdims=True)
    f = np.arange(bins) * fstep
    c = np.where(total >= 1e-10, M64 @ f[:, None] / np.maximum(total, 1e-10), 0)
    want = gy[some, None].astype(np.float64) * (f - c) / np.maximum(total, 1e-10)
    scale = np.abs(want).max(axis=1, keepdims=True)
    assert np.all(np.abs(got[some] - want) <= (1e-12 if dtype == np.float64 else 1e-5) * scale)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("p", [2.0, 1.5, 3.0])
def test_bandwidth_gradient_of_a_spread_free_row_is_zero(p, dtype):
    # Silent, or all weight at the centroid: no finite slope for p > 1.
    M = np.stack([np.zeros(9), one_bin(9, 3, 2.0), np.linspace(0.1, 1, 9)]).astype(dtype)
    gM = _cpu.spectral_adjoint_cpu(M, np.ones(3), 1, 2.0, p, AMIN)
    assert np.array_equal(gM[:2], np.zeros((2, 9), dtype))
    assert np.all(np.isfinite(gM[2])) and np.any(gM[2] != 0)


@pytest.mark.parametrize("M_dtype, gy_dtype, want", [
    (np.float64, np.float32, np.float64),
    (np.float32, np.float64, np.float32),
    (np.int32, np.float64, np.float32),
])
def test_precision_follows_the_first_array(M_dtype, gy_dtype, want):
    M = np.arange(12).reshape(3, 4).astype(M_dtype)
    assert _cpu.spectral_adjoint_cpu(M, np.ones(3, gy_dtype), 0, 1.0, 2.0, AMIN).dtype == want
    assert _cpu.spectral_reduce_cpu(M, 0, 1.0, 2.0, AMIN, ROLL).dtype == want
    assert _cpu.spectral_reduce_band_cpu(M[None], 0, 1.0, 2.0, AMIN, ROLL).dtype == want
    y = np.ones((1, 300), M_dtype)
    assert _cpu.spectral_cpu(y, "hann", 64, 16, True, 0, 1.0, 2.0, AMIN, ROLL).dtype == want


SIGNAL = dict(y=np.zeros((2, 300)), window="hann", n_fft=64, hop=16, center=True, stat=0, fstep=1.0, p=2.0,
              amin=AMIN, roll=ROLL)
PLANE = dict(M=np.ones((3, 5)), stat=0, fstep=1.0, p=2.0, amin=AMIN, roll=ROLL)
ADJOINT = dict(M=np.ones((3, 5)), gy=np.ones(3), stat=0, fstep=1.0, p=2.0, amin=AMIN)
SHAPE = "spectral_adjoint: expected M (rows, bins) and gy (rows,)"
STAT = "spectral_adjoint: stat must be in [0,2]"


@pytest.mark.parametrize(
    "fn, base, change, error, text",
    [
        (_cpu.spectral_cpu, SIGNAL, dict(y=np.zeros(300)), ValueError, "spectral: expected a 2-D (batch, samples) array"),
        (_cpu.spectral_cpu, SIGNAL, dict(y=np.zeros((2, 300), np.float16)), TypeError,
         "float16 input is not supported here; cast to float32"),
        (_cpu.spectral_cpu, SIGNAL, dict(window=np.ones(63)), ValueError,
         "spectral: window array must have win_length (64) samples, got 63"),
        (_cpu.spectral_cpu, SIGNAL, dict(window=np.ones((2, 64))), ValueError,
         "spectral: window must be a name or a 1-D float array"),
        # The window is read before y.
        (_cpu.spectral_cpu, SIGNAL, dict(window="tukey", y=np.zeros(3)), ValueError,
         "spectral: window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', "
         "'boxcar') or a float array; got 'tukey'"),
        (_cpu.spectral_cpu, SIGNAL, dict(center=False, n_fft=512), ValueError,
         "spectral: input of 300 samples is shorter than n_fft with center=False"),
        (_cpu.spectral_cpu, SIGNAL, dict(n_fft=0), ValueError, "spectral: n_fft must be positive, got 0"),
        (_cpu.spectral_cpu, SIGNAL, dict(hop=0), ValueError, "spectral: hop must be positive"),
        (_cpu.spectral_cpu, SIGNAL, dict(hop=-3), ValueError, "spectral: hop must be positive"),
        (_cpu.spectral_reduce_cpu, PLANE, dict(M=np.ones(5)), ValueError, "spectral_reduce: expected a 2-D (rows, bins) plane"),
        (_cpu.spectral_reduce_cpu, PLANE, dict(M=np.ones((3, 5), np.float16)), TypeError,
         "float16 input is not supported here; cast to float32"),
        (_cpu.spectral_reduce_band_cpu, PLANE, dict(), ValueError, "spectral_reduce: expected a 3-D (batch, bins, frames) plane"),
        (_cpu.spectral_adjoint_cpu, ADJOINT, dict(gy=np.ones(2)), ValueError, SHAPE),
        (_cpu.spectral_adjoint_cpu, ADJOINT, dict(gy=np.ones((3, 1))), ValueError, SHAPE),
        (_cpu.spectral_adjoint_cpu, ADJOINT, dict(M=np.ones((3, 5, 1))), ValueError, SHAPE),
        (_cpu.spectral_adjoint_cpu, ADJOINT, dict(stat=3), ValueError, STAT),
        (_cpu.spectral_adjoint_cpu, ADJOINT, dict(stat=-1), ValueError, STAT),
        (_cpu.spectral_adjoint_cpu, ADJOINT, dict(M=np.ones((3, 5), np.float16)), TypeError,
         "float16 input is not supported here; cast to float32"),
    ],
)
def test_errors(fn, base, change, error, text):
    with pytest.raises(error, match=message(text)):
        fn(**{**base, **change})


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_thread_count_does_not_change_bits(rng, dtype):
    y = rng.standard_normal((3, 20000)).astype(dtype)
    M = random_plane(rng, 600, 257).astype(dtype)
    band = M.reshape(2, 300, 257).transpose(0, 2, 1).copy()  # several tiles per row
    gy = rng.standard_normal(600)

    def run():
        out = []
        for stat, p in STATS.values():
            for n_fft in [130, 1024]:
                out.append(_cpu.spectral_cpu(y, "hann", n_fft, 64, True, stat, 10.0, p, AMIN, ROLL))
            out.append(_cpu.spectral_reduce_cpu(M, stat, 10.0, p, AMIN, ROLL))
            out.append(_cpu.spectral_reduce_band_cpu(band, stat, 10.0, p, AMIN, ROLL))
            out.append(_cpu.spectral_adjoint_cpu(M, gy, min(stat, 2), 10.0, p, AMIN))
        return out

    assert_same_bits_at_thread_counts(run)
