"""chroma_cpu against numpy class sums of the CQT's magnitudes."""

import numpy as np
import pytest

from tonvik import _cpu
from test_cqt import halfband_taps, make_octaves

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


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"classes": "short"}, ValueError, "classes holds"),
        ({"classes": "high"}, ValueError, r"outside \[0, 4\)"),
        ({"classes": "negative"}, ValueError, r"outside \[0, 4\)"),
        ({"n_chroma": -1}, ValueError, "non-negative"),
        ({"y": np.zeros(SAMPLES)}, ValueError, "expected a 2-D"),
        ({"y": np.zeros((1, SAMPLES), np.float16)}, TypeError, "float16"),
        ({"n_levels": 2}, ValueError, "level"),
        ({"n_bins": B}, ValueError, "n_bins"),
    ],
)
def test_chroma_refuses(setup, change, error, match):
    octaves, n_bins, taps, classes = setup
    classes = {"short": classes[:-1], "high": np.where(classes == 3, 4, classes),
               "negative": np.where(classes == 0, -1, classes)}.get(change.pop("classes", None), classes)
    args = dict(y=np.zeros((1, SAMPLES)), n_levels=N_LEVELS, octaves=octaves, taps=taps, classes=classes,
                n_bins=n_bins, n_chroma=4, frames=FRAMES)
    args.update(change)
    with pytest.raises(error, match=match):
        _cpu.chroma_cpu(**args)
