"""The fused signal entries of the spectral statistics and contrast: True with the output written, or False with
nothing written where the fused kernel does not take the size (an n_fft that is not a power of two or is above
4096; for contrast at 4096 a band wider than 1024 bins), the caller then running the spectrum and the reduce entry."""
import numpy as np
import pytest
from metal_helpers import resident

from tonvik import _cpu, _metal

HOP, AMIN = 512, 1e-10


@pytest.fixture(scope="module")
def signal():
    return np.random.default_rng(5).uniform(-1, 1, (2, 20000)).astype(np.float32)


def run(entry, y, n_fft, width):
    """The entry's return value, its output (filled with 7 beforehand) and _cpu's result in the same layout."""
    frames = y.shape[1] // HOP + 1
    seen = []
    if entry == "spectral":
        args = ("hann", n_fft, HOP, True, 0, 22050 / n_fft, 2.0, AMIN, 0.85)
        out = resident(lambda *a: seen.append(_metal.spectral_signal_resident(*a)), y,
                       np.zeros((2, frames), np.float32), *args)
        return seen[0], out, lambda: np.asarray(_cpu.spectral_cpu(y, *args))
    args = ("hann", n_fft, HOP, True, np.array([0, width], np.int32), np.array([1], np.int32), AMIN, False)
    out = resident(lambda *a: seen.append(_metal.contrast_signal_resident(*a)), y,
                   np.zeros((2, frames, 1), np.float32), *args)
    return seen[0], out, lambda: np.asarray(_cpu.contrast_cpu(y, *args)).transpose(0, 2, 1)


@pytest.mark.parametrize("entry, n_fft, width", [
    ("spectral", 1000, 0), ("spectral", 8192, 0), ("spectral", 6000, 0),
    ("contrast", 1000, 64), ("contrast", 8192, 64), ("contrast", 4096, 1025), ("contrast", 4096, 2049),
])
def test_declines(signal, entry, n_fft, width):
    accepted, out, _ = run(entry, signal, n_fft, width)
    assert accepted is False and np.all(out == 7)


@pytest.mark.parametrize("entry, n_fft, width", [
    ("spectral", 4096, 0), ("contrast", 4096, 1024), ("contrast", 2048, 1025), ("contrast", 512, 257),
])
def test_accepts(signal, entry, n_fft, width):
    accepted, out, cpu = run(entry, signal, n_fft, width)
    want = cpu()
    assert accepted is True and out.shape == want.shape
    if entry == "spectral":
        assert np.abs(out - want).max() <= 1e-4 * np.abs(want).max()
    else:
        assert np.abs(out - want).max() <= 1e-2  # dB
