"""Spectral contrast: the plane reductions against np.sort of each band and against librosa, contrast_cpu against
the plane function on stft_cpu magnitudes and on a float64 numpy framing, and contrast_adjoint_cpu against
central differences and exact tie-break cases."""

import functools
import re

import numpy as np
import pytest
import scipy.signal

from conftest import assert_same_bits_at_thread_counts, central_difference
from tonvik import _cpu

AMIN = 1e-10
DB = 4.342944819032518  # 10 / ln 10 as a double


def message(text):
    return "^" + re.escape(text) + "$"


def reference_contrast(M, bt, bq, amin, linear):
    """float64 contrast of every row of a (rows, bins) plane from a full sort of each band."""
    M = np.asarray(M, dtype=np.float64)
    out = np.empty((M.shape[0], len(bq)))
    for i, k in enumerate(bq):
        s = np.sort(M[:, bt[i] : bt[i + 1]], axis=1)
        valley, peak = s[:, :k].mean(axis=1), s[:, s.shape[1] - k :].mean(axis=1)
        out[:, i] = peak - valley if linear else 10 * (np.log10(np.maximum(peak, amin)) - np.log10(np.maximum(valley, amin)))
    return out


def rows_of(X):
    """(batch, bins, frames) -> (batch * frames, bins)."""
    return X.transpose(0, 2, 1).reshape(-1, X.shape[1])


def bands_of(R, batch):
    """(batch * frames, n_bands) -> (batch, n_bands, frames)."""
    return R.reshape(batch, -1, R.shape[1]).transpose(0, 2, 1)


# (width, k): k <= 16 keeps its sets by insertion, k = 17 and 20 take the selection path; w = k, w < 2k and
# w = 2k; three bands of ties at both sides of the switch, then an all-zero band. Three bins at the end lie in no
# band.
BANDS = [(1, 1), (3, 1), (10, 8), (10, 6), (9, 9), (14, 9), (40, 20), (50, 20), (40, 16), (40, 17), (30, 16),
         (16, 16), (12, 8), (40, 16), (40, 17), (8, 2)]
BT = np.concatenate([[0], np.cumsum([w for w, _ in BANDS])]).astype(np.int32)
BQ = np.array([k for _, k in BANDS], np.int32)
BINS = int(BT[-1]) + 3
TIED, ZERO, WHOLE = [12, 13, 14], 15, [0, 4, 11, 15]


def band_plane(rng, batch, frames, dtype):
    """(batch, BINS, frames) magnitudes in (0.01, 1) with bands of ties and an all-zero band."""
    X = rng.uniform(0.01, 1.0, (batch, BINS, frames))
    for i in TIED:
        X[:, BT[i] : BT[i + 1]] = rng.integers(1, 4, (batch, BT[i + 1] - BT[i], frames)) / 4
    X[:, BT[ZERO] : BT[ZERO + 1]] = 0
    return X.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("linear", [True, False])
@pytest.mark.parametrize("frames", [1, 127, 128, 129])
def test_reduce_against_sort(rng, frames, linear, dtype):
    X = band_plane(rng, 2, frames, dtype)
    M = np.ascontiguousarray(rows_of(X))
    amin = 0.05  # some k = 1 valleys sit below it
    want = reference_contrast(M, BT, BQ, amin, linear)
    rows = _cpu.contrast_reduce_cpu(M, BT, BQ, amin, linear)
    band = _cpu.contrast_reduce_band_cpu(X, BT, BQ, amin, linear)
    assert rows.dtype == band.dtype == dtype
    assert rows.shape == (2 * frames, len(BQ)) and band.shape == (2, len(BQ), frames)
    tol = 1e-12 if dtype == np.float64 else 2e-5
    np.testing.assert_allclose(rows, want, rtol=tol, atol=tol)
    # w = k and the all-zero band are 0 exactly, in both modes.
    assert not rows[:, WHOLE].any()
    if linear or dtype == np.float64:
        assert np.array_equal(band, bands_of(rows, 2))
    else:  # four-lane log10 against log10f
        np.testing.assert_allclose(band, bands_of(rows, 2), rtol=0, atol=1e-5)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("linear", [True, False])
@pytest.mark.parametrize("frames", [700, 1030])
def test_band_major_splits_wide_bands(rng, frames, linear, dtype):
    # librosa's default bands: the widest, with the largest k, is cut into several runs of frames.
    bt = np.array([0, 18, 37, 74, 148, 297, 594, 1025], np.int32)
    bq = np.array([1, 1, 1, 2, 3, 6, 9], np.int32)
    X = rng.uniform(0.0, 1.0, (2, 1025, frames)).astype(dtype)
    band = _cpu.contrast_reduce_band_cpu(X, bt, bq, AMIN, linear)
    rows = bands_of(_cpu.contrast_reduce_cpu(np.ascontiguousarray(rows_of(X)), bt, bq, AMIN, linear), 2)
    if linear or dtype == np.float64:
        assert np.array_equal(band, rows)
    else:  # four-lane log10 against log10f
        np.testing.assert_allclose(band, rows, rtol=0, atol=1e-5)
    assert_same_bits_at_thread_counts(lambda: [_cpu.contrast_reduce_band_cpu(X, bt, bq, AMIN, linear)])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_small_k_sums_the_sorted_sets(rng, dtype):
    # Up to k = 16 both sets are summed in sorted order, from the extreme value inwards: a sort of each band and
    # running sums in the plane's own precision give the same bits. Larger k leave their order to the selection.
    X = band_plane(rng, 2, 131, dtype)
    M = np.ascontiguousarray(rows_of(X))
    want = np.empty((M.shape[0], len(BQ)), dtype)
    for i, k in enumerate(BQ):
        s = np.sort(M[:, BT[i] : BT[i + 1]], axis=1)
        valley = np.cumsum(s[:, :k], axis=1)[:, -1] / dtype(k)
        peak = np.cumsum(s[:, ::-1][:, :k], axis=1)[:, -1] / dtype(k)
        want[:, i] = 0 if s.shape[1] == k else peak - valley
    rows = _cpu.contrast_reduce_cpu(M, BT, BQ, AMIN, True)
    band = _cpu.contrast_reduce_band_cpu(X, BT, BQ, AMIN, True)
    small = BQ <= 16
    assert np.array_equal(rows[:, small], want[:, small])
    assert np.array_equal(band, bands_of(rows, 2))
    tol = 1e-12 if dtype == np.float64 else 2e-6
    np.testing.assert_allclose(rows[:, ~small], want[:, ~small], rtol=tol, atol=tol)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sets_kept_by_blocks_of_eight(rng, dtype):
    # k from 3 to 16 keep their sets a block of eight bins at a time, the last width mod 8 bins one by one: bands
    # of one to 54 blocks, every rest, and quarter-step rows full of ties; the sums of a sort, bit for bit.
    bands = [(8, 3), (16, 3), (37, 5), (23, 7), (64, 9), (431, 9), (61, 4), (30, 8), (19, 6), (33, 10), (90, 12),
             (211, 16), (27, 14)]
    bt = np.concatenate([[0], np.cumsum([w for w, _ in bands])]).astype(np.int32)
    bq = np.array([k for _, k in bands], np.int32)
    M = rng.uniform(0.0, 1.0, (45, int(bt[-1])))
    M[::3] = np.round(M[::3] * 4) / 4
    M = M.astype(dtype)
    want = np.empty((M.shape[0], len(bq)), dtype)
    for i, k in enumerate(bq):
        s = np.sort(M[:, bt[i] : bt[i + 1]], axis=1)
        want[:, i] = np.cumsum(s[:, ::-1][:, :k], axis=1)[:, -1] / dtype(k) - np.cumsum(s[:, :k], axis=1)[:, -1] / dtype(k)
    rows = _cpu.contrast_reduce_cpu(M, bt, bq, AMIN, True)
    band = _cpu.contrast_reduce_band_cpu(M.T[None].copy(), bt, bq, AMIN, True)
    assert np.array_equal(rows, want)
    assert np.array_equal(band[0].T, want)


@functools.lru_cache(maxsize=None)
def librosa_bands(sr=22050, n_fft=2048, fmin=200.0, n_bands=6, quantile=0.02):
    """The band tables of librosa's default spectral contrast."""
    bins = n_fft // 2 + 1
    edges = [int(np.floor(fmin * 2.0**i * n_fft / sr)) for i in range(n_bands)]
    bt = np.array([0, *edges, bins], np.int32)
    width = np.diff(bt)
    bq = np.maximum(1, np.rint(quantile * (width + 1))).astype(np.int32)
    bq[-1] = max(1, int(np.rint(quantile * width[-1])))
    return bt, bq


@pytest.mark.parametrize("linear", [True, False])
def test_default_bands_match_librosa(rng, linear):
    import librosa

    bt, bq = librosa_bands()
    # Within 20 dB of the loudest bin, so that power_to_db's top_db floor never applies.
    S = rng.uniform(0.1, 1.0, (1025, 24))
    want = librosa.feature.spectral_contrast(S=S, sr=22050, n_fft=2048, linear=linear)
    got = _cpu.contrast_reduce_band_cpu(S[None], bt, bq, AMIN, linear)[0]
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def framed_magnitudes(y, window, n_fft, hop, center):
    """float64 |rfft| of every frame: (batch * frames, bins), reflect padding by np.pad."""
    y = np.asarray(y, np.float64)
    if center:
        y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(y, n_fft, axis=1)[:, ::hop]
    return np.abs(np.fft.rfft(frames * window, axis=-1)).reshape(-1, n_fft // 2 + 1)


# batch, samples, n_fft, hop, center, bt, bq. Signals shorter than n_fft / 2 fold periodically.
SIGNALS = [
    (2, 3000, 256, 64, True, [0, 2, 12, 40, 80, 129], [1, 8, 9, 20, 3]),
    (1, 1000, 255, 100, False, [0, 10, 30, 128], [8, 9, 2]),
    (2, 50, 256, 32, True, [0, 5, 60, 129], [1, 20, 8]),
    (1, 20, 64, 16, True, [0, 4, 33], [2, 9]),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("linear", [True, False])
@pytest.mark.parametrize("batch, samples, n_fft, hop, center, bt, bq", SIGNALS)
def test_signal(rng, batch, samples, n_fft, hop, center, bt, bq, linear, dtype):
    y = rng.standard_normal((batch, samples)).astype(dtype)
    window = scipy.signal.get_window("hann", n_fft)
    got = _cpu.contrast_cpu(y, window, n_fft, hop, center, bt, bq, AMIN, linear)
    assert got.dtype == dtype
    assert got.strides[1] == got.itemsize  # frame-major: the bands of a frame are adjacent
    want = bands_of(reference_contrast(framed_magnitudes(y, window, n_fft, hop, center), bt, bq, AMIN, linear), batch)
    assert got.shape == want.shape
    tol = 1e-9 if dtype == np.float64 else 1e-3
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * np.abs(want).max())
    if samples >= n_fft // 2 + 1:
        S = _cpu.stft_cpu(y, window, n_fft, hop, center, "magnitude", "reflect")
        plane = _cpu.contrast_reduce_cpu(np.ascontiguousarray(rows_of(S)), bt, bq, AMIN, linear)
        tol = 1e-5 if dtype == np.float32 else 1e-12
        np.testing.assert_allclose(got, bands_of(plane, batch), rtol=tol, atol=tol * np.abs(want).max())


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("linear", [True, False])
@pytest.mark.parametrize("n_fft, hop, bt, bq", [
    (256, 64, [0, 2, 12, 40, 80, 129], [1, 8, 9, 20, 3]),
    (255, 100, [0, 10, 30, 128], [8, 16, 17]),
    (2048, 512, [0, 18, 37, 74, 148, 297, 594, 1025], [1, 1, 1, 2, 3, 6, 9]),
])
def test_signal_has_the_bits_of_the_magnitude_plane(rng, n_fft, hop, bt, bq, linear, dtype):
    # The streamed rows are powers, ordered before any square root is taken; a silent
    # stretch gives bands of equal values.
    y = rng.standard_normal((2, 12000)).astype(dtype)
    y[1, 3000:7000] = 0
    got = _cpu.contrast_cpu(y, "hann", n_fft, hop, True, bt, bq, AMIN, linear)
    S = _cpu.stft_cpu(y, "hann", n_fft, hop, True, "magnitude", "reflect")
    plane = _cpu.contrast_reduce_cpu(np.ascontiguousarray(rows_of(S)), bt, bq, AMIN, linear)
    assert np.array_equal(got, bands_of(plane, 2))


def test_tables_of_any_layout_and_type(rng):
    M = rng.random((4, 40))
    bt, bq = np.array([0, 7, 19, 40], np.int32), np.array([2, 9, 3], np.int32)
    want = _cpu.contrast_reduce_cpu(M, bt, bq, AMIN, True)
    strided_bt = np.zeros(8, np.int32)[::2]
    strided_bt[:] = bt
    strided_bq = np.zeros((3, 2), np.int32)[:, 1]
    strided_bq[:] = bq
    assert not strided_bt.flags.c_contiguous and not strided_bq.flags.c_contiguous
    assert np.array_equal(_cpu.contrast_reduce_cpu(M, strided_bt, strided_bq, AMIN, True), want)
    assert np.array_equal(_cpu.contrast_reduce_cpu(M, [0.0, 7.0, 19.0, 40.0], bq.astype(np.int64), AMIN, True), want)
    assert np.array_equal(_cpu.contrast_adjoint_cpu(M, np.ones((4, 3)), strided_bt, strided_bq, AMIN, True),
                          _cpu.contrast_adjoint_cpu(M, np.ones((4, 3)), bt, bq, AMIN, True))


def test_empty_band_axis(rng):
    y, M = rng.standard_normal((2, 500)), rng.random((3, 10))
    empty = np.zeros(0, np.int32)
    assert _cpu.contrast_cpu(y, "hann", 64, 16, True, [0], empty, AMIN, True).shape == (2, 0, 32)
    assert _cpu.contrast_reduce_cpu(M, [0], empty, AMIN, True).shape == (3, 0)
    assert _cpu.contrast_reduce_band_cpu(M[None], [0], empty, AMIN, True).shape == (1, 0, 10)
    assert not _cpu.contrast_adjoint_cpu(M, np.zeros((3, 0)), [0], empty, AMIN, True).any()


@pytest.mark.parametrize("linear", [True, False])
def test_adjoint_against_central_differences(rng, linear):
    # k = 2 and 3 (insertion), 9 (selection), a band with w < 2k, and two bins in no band.
    bt, bq = np.array([0, 10, 16, 40, 50], np.int32), np.array([2, 4, 9, 3], np.int32)
    M = rng.permutation(np.linspace(0.1, 1.0, 3 * 52)).reshape(3, 52)  # no ties, gaps far above h
    gy = rng.standard_normal((3, 4))
    got = _cpu.contrast_adjoint_cpu(M, gy, bt, bq, AMIN, linear)
    want = central_difference(lambda X: np.sum(gy * _cpu.contrast_reduce_cpu(X, bt, bq, AMIN, linear)), M)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)
    assert not got[:, 50:].any()
    # Only the 2k selected bins of a wide band move; the rest are exactly 0.
    assert np.count_nonzero(got[:, 16:40], axis=1).tolist() == [18, 18, 18]


def adjoint_case(row, bt, bq, gy, linear, amin=AMIN):
    M = np.array([row], np.float64)
    return _cpu.contrast_adjoint_cpu(M, np.array([gy], np.float64), bt, bq, amin, linear)[0]


@pytest.mark.parametrize(
    "case, row, bt, bq, gy, linear, amin, want",
    [
        ("tie k=1", [2.0] * 3, [0, 3], [1], [0.5], True, AMIN, [-0.5, 0, 0.5]),
        ("tie k=1 dB", [2.0] * 3, [0, 3], [1], [0.5], False, AMIN, [-0.5 * DB / 2, 0, 0.5 * DB / 2]),
        ("all equal, k=2", [3.0] * 6, [0, 6], [2], [1.0], True, AMIN, [-0.5, -0.5, 0, 0, 0.5, 0.5]),
        ("w = k", [1.0, 4.0, 2.0], [0, 3], [3], [1.0], True, AMIN, [0, 0, 0]),
        ("w = k dB", [1.0, 4.0, 2.0], [0, 3], [3], [1.0], False, AMIN, [0, 0, 0]),
        ("both below amin", [1e-4, 3e-4, 2e-4, 0], [0, 4], [1], [1.0], False, 1e-3, [0, 0, 0, 0]),
        ("valley below amin", [1e-4, 3.0, 0.5, 0], [0, 4], [1], [2.0], False, 1e-3, [0, 2 * DB / 3, 0, 0]),
        ("outside and unselected", [9, 9, 5, 1, 7, 3, 9, 9], [2, 6], [1], [1.0], True, AMIN, [0, 0, 0, -1, 1, 0, 0, 0]),
    ],
)
def test_adjoint_exact(case, row, bt, bq, gy, linear, amin, want):
    assert np.array_equal(adjoint_case(row, bt, bq, gy, linear, amin), np.array(want, np.float64))


def test_adjoint_precision_follows_M(rng):
    M = rng.random((3, 10)).astype(np.float32)
    assert _cpu.contrast_adjoint_cpu(M, np.ones((3, 2)), [0, 5, 10], [1, 2], AMIN, True).dtype == np.float32
    assert _cpu.contrast_adjoint_cpu(M.astype(np.float64), np.ones((3, 2), np.float32), [0, 5, 10], [1, 2],
                                     AMIN, True).dtype == np.float64


SIGNAL = dict(y=np.zeros((2, 300)), window="hann", n_fft=64, hop=16, center=True, bt=[0, 10, 33], bq=[1, 9],
              amin=AMIN, linear=False)
PLANE = dict(M=np.ones((3, 33)), bt=[0, 10, 33], bq=[1, 9], amin=AMIN, linear=False)
BAND = {**PLANE, "M": np.ones((1, 33, 4))}
ADJOINT = {**PLANE, "gy": np.ones((3, 2))}
ALL = [(_cpu.contrast_cpu, SIGNAL), (_cpu.contrast_reduce_cpu, PLANE), (_cpu.contrast_reduce_band_cpu, BAND),
       (_cpu.contrast_adjoint_cpu, ADJOINT)]
SHAPE = "contrast_adjoint: expected M (rows, bins) and gy (rows, n_bands)"
EDGES = "contrast: band edges must rise within [0, bins]"
K = "contrast: band k must be in [1, band width]"


def own_name(fn, text):
    """The adjoint refuses the table contents it shares with the forward in its own name."""
    own = fn is _cpu.contrast_adjoint_cpu and text.startswith("contrast: band")
    return text.replace("contrast:", "contrast_adjoint:") if own else text


TABLE_CASES = [
    (dict(bt=[0, 10, 20, 33]), ValueError, "contrast: band table must hold n_bands + 1 edges"),
    (dict(bt=[0, 33]), ValueError, "contrast: band table must hold n_bands + 1 edges"),
    (dict(bt=np.int32(3)), ValueError, "contrast: band tables must be 1-D"),
    (dict(bq=np.int32(3)), ValueError, "contrast: band tables must be 1-D"),
    (dict(bt=[-1, 10, 33]), ValueError, EDGES),
    (dict(bt=[0, 34, 33]), ValueError, EDGES),
    (dict(bt=[0, 10, 34]), ValueError, EDGES),
    (dict(bt=[11, 10, 33]), ValueError, EDGES),
    (dict(bq=[0, 9]), ValueError, K),
    (dict(bq=[1, 24]), ValueError, K),
    (dict(bt=[0, 0, 33], bq=[1, 9]), ValueError, K),
]


@pytest.mark.parametrize(
    "fn, base, change, error, text",
    [(fn, base, change, error, own_name(fn, text)) for fn, base in ALL for change, error, text in TABLE_CASES]
    + [
        (_cpu.contrast_cpu, SIGNAL, dict(y=np.zeros(300)), ValueError, "contrast: expected a 2-D (batch, samples) array"),
        (_cpu.contrast_cpu, SIGNAL, dict(y=np.zeros((2, 300), np.float16)), TypeError,
         "float16 input is not supported here; cast to float32"),
        (_cpu.contrast_cpu, SIGNAL, dict(hop=0), ValueError, "contrast: hop must be positive"),
        (_cpu.contrast_cpu, SIGNAL, dict(hop=-2), ValueError, "contrast: hop must be positive"),
        (_cpu.contrast_cpu, SIGNAL, dict(center=False, y=np.zeros((2, 60))), ValueError,
         "contrast: input of 60 samples is shorter than n_fft with center=False"),
        (_cpu.contrast_cpu, SIGNAL, dict(window="tukey"), ValueError,
         "contrast: window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', "
         "'boxcar') or a float array; got 'tukey'"),
        (_cpu.contrast_cpu, SIGNAL, dict(window=np.ones(63)), ValueError,
         "contrast: window array must have win_length (64) samples, got 63"),
        (_cpu.contrast_cpu, SIGNAL, dict(n_fft=0), ValueError, "contrast: n_fft must be positive, got 0"),
        # The edges are checked against the n_fft / 2 + 1 bins of the signal's frames.
        (_cpu.contrast_cpu, SIGNAL, dict(n_fft=62), ValueError, EDGES),
        (_cpu.contrast_reduce_cpu, PLANE, dict(M=np.ones(33)), ValueError, "contrast_reduce: expected a 2-D (rows, bins) plane"),
        (_cpu.contrast_reduce_cpu, PLANE, dict(M=np.ones((3, 33), np.float16)), TypeError,
         "float16 input is not supported here; cast to float32"),
        (_cpu.contrast_reduce_band_cpu, PLANE, dict(), ValueError, "contrast_reduce: expected a 3-D (batch, bins, frames) plane"),
        (_cpu.contrast_adjoint_cpu, ADJOINT, dict(gy=np.ones((3, 3))), ValueError, SHAPE),
        (_cpu.contrast_adjoint_cpu, ADJOINT, dict(gy=np.ones((2, 2))), ValueError, SHAPE),
        (_cpu.contrast_adjoint_cpu, ADJOINT, dict(gy=np.ones(3)), ValueError, SHAPE),
        (_cpu.contrast_adjoint_cpu, ADJOINT, dict(M=np.ones((3, 33, 1))), ValueError, SHAPE),
        (_cpu.contrast_adjoint_cpu, ADJOINT, dict(M=np.ones((3, 33), np.float16)), TypeError,
         "float16 input is not supported here; cast to float32"),
    ],
)
def test_errors(fn, base, change, error, text):
    with pytest.raises(error, match=message(text)):
        fn(**{**base, **change})


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_band_major_keeps_row_bits_with_nan_and_inf(rng, dtype):
    # A NaN sends its register of frames (or of rows) from the merges of eight bins back to the exchanges of one,
    # which order it their own way; lanes without one keep their sets either way. So with NaN and infinities among
    # the bins of bands wider than a few tiles, the band-major plane keeps the bits of the row reduction.
    bt = np.array([0, 40, 107, 140, 160], np.int32)
    bq = np.array([5, 9, 3, 2], np.int32)
    X = rng.uniform(0.0, 1.0, (2, 160, 300))
    for value in [np.nan, np.inf, -np.inf]:
        X.flat[rng.choice(X.size, 40, replace=False)] = value
    X = X.astype(dtype)
    band = _cpu.contrast_reduce_band_cpu(X, bt, bq, AMIN, True)
    rows = _cpu.contrast_reduce_cpu(np.ascontiguousarray(rows_of(X)), bt, bq, AMIN, True)
    assert np.array_equal(band, bands_of(rows, 2), equal_nan=True)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_thread_count_does_not_change_bits(rng, dtype):
    y = rng.standard_normal((3, 20000)).astype(dtype)
    X = band_plane(rng, 3, 300, dtype)
    M = np.ascontiguousarray(rows_of(X))
    gy = rng.standard_normal((M.shape[0], len(BQ)))
    bt, bq = [0, 3, 40, 129], [1, 9, 20]

    def run():
        out = []
        for linear in [True, False]:
            out.append(_cpu.contrast_cpu(y, "hann", 256, 64, True, bt, bq, AMIN, linear))
            out.append(_cpu.contrast_reduce_cpu(M, BT, BQ, AMIN, linear))
            out.append(_cpu.contrast_reduce_band_cpu(X, BT, BQ, AMIN, linear))
            out.append(_cpu.contrast_adjoint_cpu(M, gy, BT, BQ, AMIN, linear))
        return out

    assert_same_bits_at_thread_counts(run)
