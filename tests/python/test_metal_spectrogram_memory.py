"""Memory of the GPU spectrogram entries on their staged route (n_fft past what one threadgroup transforms): the
work goes through in pieces of frames, so a call's peak resident size stays near its output, not a multiple of the
whole spectrum. Measured as a user sees it, in a child process (VmHWM above the resident size before the call), with
results checked against _cpu; and the reductions of a spectrum computed in pieces across several signal rows."""
import json
import sys

import numpy as np
import pytest
from conftest import MEMORY_PROBES
from metal_helpers import rel_err

from tonvik import _cpu, _metal

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")

MiB = 2**20

PRELUDE = """
import json
import numpy as np
from tonvik import _cpu, _metal
""" + MEMORY_PROBES + """
def bands():
    # Narrow bands: a wide band's sort costs the stand-in far more than the transforms.
    return np.array([0, 4, 16, 64, 256], np.int32), np.array([1, 2, 4, 8], np.int32)

def calls(op, n_fft, hop):
    bins = n_fft // 2 + 1
    if op == "mel":
        # 32 triangular bands over equal spans of the bins.
        edges = np.linspace(0, bins - 1, 34)
        k = np.arange(bins)
        fb = np.maximum(0, 1 - np.abs(k - edges[1:-1, None]) / (edges[1] - edges[0]))
        args = ("hann", fb, n_fft, hop, True, 2.0, "power")
        return lambda y: _metal.mel_staged(y, *args), lambda y: _cpu.mel_cpu(y, *args)
    if op == "spectral":
        args = ("hann", n_fft, hop, True, 0, 22050 / n_fft, 2.0, 1e-10, 0.85)
        return lambda y: _metal.spectral_staged(y, *args), lambda y: _cpu.spectral_cpu(y, *args)
    if op == "contrast":
        args = ("hann", n_fft, hop, True, *bands(), 1e-10, False)
        return lambda y: _metal.contrast_staged(y, *args), lambda y: _cpu.contrast_cpu(y, *args)
    args = ("hann", n_fft, hop, True, "magnitude")
    return lambda y: _metal.stft_staged(y, *args), lambda y: _cpu.stft_cpu(y, *args)
"""

# hop n_fft / 512 on 2^16 samples: a magnitude spectrum of 67 MB at either n_fft.
CASES = [(op, n_fft) for op in ("mel", "spectral", "contrast") for n_fft in (8192, 16384)] + [("stft", 8192)]


@pytest.mark.parametrize("op, n_fft", CASES)
def test_staged_spectrogram_peak(run_python, op, n_fft):
    """The reductions (mel, spectral statistics, contrast) peak at most at twice their spectrum's size; the STFT,
    whose output is the spectrum, at its output twice (the device's and the array) and one piece of work buffers.
    Each equals _cpu."""
    hop = n_fft // 512
    r = json.loads(run_python(PRELUDE + f"""
gpu, cpu = calls({op!r}, {n_fft}, {hop})
y = np.random.default_rng(0).uniform(-1, 1, (1, 2**16)).astype(np.float32)
gpu(y[:, :4 * {n_fft}])  # compiles and loads the kernels before the baseline
_metal.drain_pool()  # and lets go of its buffers: the call takes its own
base = rss()
reset_peak()
got = gpu(y)
top = peak()
want = np.asarray(cpu(y))
frames = y.shape[1] // {hop} + 1
scale = np.abs(want).max()
print(json.dumps({{"above": top - base, "spectrum": frames * ({n_fft} // 2 + 1) * 4, "out": got.nbytes,
                  "err": float(np.abs(got - want).max() / scale), "abs": float(np.abs(got - want).max()),
                  "shape": got.shape == want.shape}}))
"""))
    assert r["shape"], r
    if op == "contrast":
        assert r["abs"] <= 1e-2, r  # dB; a narrow valley carries the float32 transforms' rounding
    else:
        assert r["err"] <= 1e-4, r
    bound = 2 * r["spectrum"] if op != "stft" else 2 * r["out"] + 40 * MiB
    assert r["above"] >= r["out"], r  # the peak is this call's
    assert r["above"] <= bound, r


# 646 points: a staged length whose half transforms by Bluestein's method, 1524 frames a piece with the spectrum
# rows the reductions read. 1688 frames a row splits each of 2 rows in two pieces; 513 frames a row puts 2 of 3 rows
# in one piece, the last in the next.
@pytest.mark.parametrize("samples, hop, batch", [(27000, 16, 2), (2**15, 64, 3)])
def test_reductions_of_pieces_across_rows(samples, hop, batch):
    n_fft, bins = 646, 324
    y = np.random.default_rng(hop).uniform(-1, 1, (batch, samples)).astype(np.float32)
    fb = np.abs(np.random.default_rng(1).standard_normal((24, bins)))
    mel = ("hann", fb, n_fft, hop, True, 2.0, "db")
    assert np.abs(_metal.mel_staged(y, *mel) - _cpu.mel_cpu(y, *mel)).max() <= 1e-3
    stat = ("hann", n_fft, hop, True, 1, 22050 / n_fft, 2.0, 1e-10, 0.85)
    assert rel_err(_metal.spectral_staged(y, *stat), _cpu.spectral_cpu(y, *stat)) <= 1e-5
    bt, bq = np.array([0, 3, 20, 80, 200, bins], np.int32), np.array([1, 3, 6, 12, 12], np.int32)
    con = ("hann", n_fft, hop, True, bt, bq, 1e-10, False)
    assert np.abs(_metal.contrast_staged(y, *con) - _cpu.contrast_cpu(y, *con)).max() <= 1e-2


# n_fft, hop, deterministic overlap-add: the STFT staged (8192, 16384), the inverse's transform staged too (16384),
# every frame's samples kept for the deterministic overlap-add (2048); spectra of 34 MB (8BFK) at each.
@pytest.mark.parametrize("n_fft, hop, det", [(8192, 64, 0), (16384, 128, 0), (2048, 16, 1)])
def test_griffinlim_peak(run_python, n_fft, hop, det):
    """Griffin-Lim holds the copies of S and ang, three complex spectra and one signal; where the inverse's transform
    is staged, three more spectra; with the deterministic overlap-add, the frame samples, which every iteration
    reuses; where the STFT is staged, one piece of work buffers (32 MiB). Equal to _cpu."""
    n_iter, N = 3, 2**16
    r = json.loads(run_python(PRELUDE + f"""
_metal.set_deterministic({det})
y = np.random.default_rng(0).uniform(-1, 1, (1, {N})).astype(np.float32)
S = np.ascontiguousarray(np.asarray(_cpu.stft_cpu(y, "hann", {n_fft}, {hop}, True, "magnitude")).transpose(0, 2, 1))
ang = np.exp(2j * np.pi * np.random.default_rng(1).random(S.shape)).astype(np.complex64)
args = (S, ang, "hann", {n_fft}, {hop}, True, {n_iter}, 0.99, {N})
m = 4 * {n_fft} // {hop} + 1  # kernels before the baseline, on 4 n_fft samples
_metal.griffinlim_staged(S[:, :m].copy(), ang[:, :m].copy(), *args[2:8], (m - 1) * {hop})
_metal.drain_pool()
base = rss()
reset_peak()
got = _metal.griffinlim_staged(*args)
top = peak()
want = np.asarray(_cpu.griffinlim_cpu(*args[:8], length={N}))
print(json.dumps({{"above": top - base, "frames": S.shape[1], "out": got.nbytes,
                  "err": float(np.abs(got - want).max() / np.abs(want).max())}}))
"""))
    assert r["err"] <= 1e-4, r
    spectrum = 8 * r["frames"] * (n_fft // 2 + 1)  # one complex spectrum, 8BFK
    rule = 1.5 * spectrum + 3 * spectrum + 4 * N + 2 * r["out"]  # copies of S and ang; three spectra; signal, output
    rule += 3 * spectrum if n_fft > 8192 else 0
    rule += 4 * r["frames"] * n_fft if det else 0
    work = 32 * MiB if n_fft > 4096 else 0
    assert 0.95 * rule <= r["above"] <= rule + work + 8 * MiB, (r, rule)
