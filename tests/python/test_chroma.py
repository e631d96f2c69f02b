"""chroma_cpu against numpy class sums of the CQT's magnitudes; chroma_adjoint_cpu
against the gradient formula on an explicit CQT matrix."""

import numpy as np
import pytest

from plan_tables import halfband_taps, make_octaves
from tonvik import _cpu
from test_icqt import cqt_matrix

N_LEVELS, B, N_FFT, HOP, SAMPLES, FRAMES = 3, 4, 32, 16, 200, 13


@pytest.fixture
def setup(rng):
    octaves = make_octaves(N_LEVELS, bins_per_octave=B, n_fft=N_FFT, hop=HOP)
    n_bins = N_LEVELS * B
    classes = rng.integers(0, 4, n_bins)
    classes[:2] = [3, 0]  # both ends of the range in use
    return octaves, n_bins, halfband_taps(), classes


def class_sums(mag, classes, n_chroma):
    sums = np.zeros((mag.shape[0], n_chroma, mag.shape[2]))
    for k in range(n_chroma):
        sums[:, k] = mag[:, classes == k].sum(axis=1)
    return sums


def frame_maxima(sums):
    return np.maximum(sums.max(axis=1, initial=0.0), 1e-30)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_chroma_matches_class_sums(rng, setup, dtype):
    octaves, n_bins, taps, classes = setup
    y = rng.standard_normal((3, SAMPLES))
    y[1] = 0  # frames without energy read 0
    y = y.astype(dtype)
    mag = np.abs(_cpu.cqt_cpu(y.astype(np.float64), N_LEVELS, octaves, taps, n_bins, FRAMES, "complex"))
    sums = class_sums(mag, classes, 5)
    want = sums / frame_maxima(sums)[:, None]
    got = _cpu.chroma_cpu(y, N_LEVELS, octaves, taps, classes, n_bins, 5, FRAMES)
    assert got.dtype == dtype and got.shape == (3, 5, FRAMES)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 if dtype == np.float64 else 2e-5)
    assert not got[1].any()
    assert not got[:, 4].any()  # a class no bin belongs to
    np.testing.assert_allclose(got[[0, 2]].max(axis=1), 1, rtol=1e-6 if dtype == np.float32 else 1e-15)
    # n_bins bounds the octaves' rows, as in every module that has chroma: classes holds one class per bin.
    with pytest.raises(ValueError, match=r"^chroma: classes holds 12 values, but n_bins is 1$"):
        _cpu.chroma_cpu(y, N_LEVELS, octaves, taps, classes, 1, 5, FRAMES)
    with pytest.raises(ValueError, match=r"^chroma: octave \d+ covers bins up to \d+, but classes holds 1$"):
        _cpu.chroma_cpu(y, N_LEVELS, octaves, taps, classes[:1], 1, 5, FRAMES)


@pytest.mark.parametrize("dtype, tol", [(np.float64, 1e-10), (np.float32, 1e-4)])
def test_chroma_adjoint_matches_formula(rng, setup, dtype, tol):
    # With the maxima m held constant, chroma(b, k, t) is the sum over the bins
    # of class k of |A y|(b, bin, t) / m(b, t); its gradient is
    # Re(A^H (c u / |c|)), c = A y, u = g(b, class, t) / m(b, t).
    octaves, n_bins, taps, classes = setup
    y = rng.standard_normal((2, SAMPLES))
    g = rng.standard_normal((2, 4, FRAMES))
    A = cqt_matrix(SAMPLES, N_LEVELS, octaves, taps, n_bins, FRAMES)
    c = (y @ A.T).reshape(2, n_bins, FRAMES)
    m = frame_maxima(class_sums(np.abs(c), classes, 4))
    u = g[:, classes] / m[:, None]
    want = ((c * u / np.abs(c)).reshape(2, -1) @ A.conj()).real
    got = _cpu.chroma_adjoint_cpu(g, y.astype(dtype), N_LEVELS, octaves, taps, classes, n_bins, 4, FRAMES)
    assert got.dtype == dtype and got.shape == y.shape
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * np.abs(want).max())


def test_chroma_adjoint_silent_frames(rng, setup):
    # Frames of value 0 pass no gradient: here the last frames of every octave.
    octaves, n_bins, taps, classes = setup
    y = np.zeros((1, SAMPLES))
    y[0, :10] = rng.standard_normal(10)
    g = rng.standard_normal((1, 4, FRAMES))
    quiet = _cpu.chroma_cpu(y, N_LEVELS, octaves, taps, classes, n_bins, 4, FRAMES)[0].max(axis=0) == 0
    assert quiet.any()
    full = _cpu.chroma_adjoint_cpu(g, y, N_LEVELS, octaves, taps, classes, n_bins, 4, FRAMES)
    g[:, :, quiet] = rng.standard_normal((1, 4, quiet.sum()))
    np.testing.assert_array_equal(_cpu.chroma_adjoint_cpu(g, y, N_LEVELS, octaves, taps, classes, n_bins, 4, FRAMES),
                                  full)
    np.testing.assert_array_equal(
        _cpu.chroma_adjoint_cpu(g, np.zeros_like(y), N_LEVELS, octaves, taps, classes, n_bins, 4, FRAMES), 0)


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"classes": "short"}, ValueError, "classes holds"),
        ({"classes": "high"}, ValueError, r"outside \[0, n_chroma\) = \[0, 4\)"),
        ({"classes": "negative"}, ValueError, r"outside \[0, n_chroma\) = \[0, 4\)"),
        ({"n_chroma": -1}, ValueError, "non-negative"),
        ({"y": np.zeros(SAMPLES)}, ValueError, "expected a 2-D"),
        ({"y": np.zeros((1, SAMPLES), np.float16)}, TypeError, "float16"),
        ({"n_levels": 2}, ValueError, "level"),
    ],
)
@pytest.mark.parametrize("adjoint", [False, True], ids=["forward", "adjoint"])
def test_chroma_refuses(setup, adjoint, change, error, match):
    octaves, n_bins, taps, classes = setup
    change = dict(change)
    classes = {"short": classes[:-1], "high": np.where(classes == 3, 4, classes),
               "negative": np.where(classes == 0, -1, classes)}.get(change.pop("classes", None), classes)
    args = dict(y=np.zeros((1, SAMPLES)), n_levels=N_LEVELS, octaves=octaves, taps=taps, classes=classes,
                n_bins=n_bins, n_chroma=4, frames=FRAMES)
    args.update(change)
    with pytest.raises(error, match=match):
        if adjoint:
            _cpu.chroma_adjoint_cpu(np.zeros((1, 4, FRAMES)), **args)
        else:
            _cpu.chroma_cpu(**args)


def test_chroma_adjoint_refuses_short_gradient(setup):
    octaves, n_bins, taps, classes = setup
    with pytest.raises(ValueError, match=r"chroma_adjoint: g must have shape \(1, 4, "):
        _cpu.chroma_adjoint_cpu(np.zeros((1, 4, FRAMES - 1)), np.zeros((1, SAMPLES)), N_LEVELS, octaves, taps,
                                classes, n_bins, 4, FRAMES)


def test_chroma_same_bits_at_every_thread_count(rng):
    octaves = make_octaves(3, bins_per_octave=12, n_fft=64, hop=32)
    classes = np.arange(36) % 12
    y = rng.standard_normal((3, 3800)).astype(np.float32)
    g = rng.standard_normal((3, 12, 120))
    saved = _cpu.get_num_threads()
    try:
        results = []
        for threads in (1, 3, 8):
            _cpu.set_num_threads(threads)
            results.append((_cpu.chroma_cpu(y, 3, octaves, halfband_taps(), classes, 36, 12, 120),
                            _cpu.chroma_adjoint_cpu(g, y, 3, octaves, halfband_taps(), classes, 36, 12, 120)))
        for fwd, adj in results[1:]:
            np.testing.assert_array_equal(fwd, results[0][0])
            np.testing.assert_array_equal(adj, results[0][1])
    finally:
        _cpu.set_num_threads(saved)
