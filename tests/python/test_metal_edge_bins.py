"""Bins 0 and n/2 of a real signal's spectrum are real: every GPU route from a one-sided spectrum to a real signal
(irfft, the inverse STFT, Griffin-Lim; staged and resident) reads only their real parts, as numpy's irfft and _cpu
do. Spectra here carry imaginary parts in those bins; each route's result is checked against a float64 numpy
reference or _cpu, at the default threadgroup memory and under a small override that sends n_fft 2048 to the
factored route."""
import os

import numpy as np
import pytest
from metal_helpers import ref_istft, rel_err

from tonvik import _cpu

HERE = os.path.dirname(os.path.abspath(__file__))

# n_fft per threadgroup memory (None: the device's), with the route each takes: 34 the chirp FFT behind
# "tonvik_zpack" (half length 17), 45 the fused odd kernel, 51 "tonvik_zgfull" (a factor 17), 512 the fused even
# kernel, 16384 and, under 4096 bytes, 2048 the factored FFT behind "tonvik_zpack". irfft_resident takes its
# registers kernel at 45, the chirp at 34 and 51, the half-length rows at 512, 2048 and 16384.
SIZES = {None: (34, 45, 51, 512, 16384), "4096": (2048,)}
CASES = [(tg, n) for tg, sizes in SIZES.items() for n in sizes]
FRAMES, N_ITER, MOMENTUM = 4, 2, 0.99

GPU = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from metal_helpers import DeviceTensor, resident
from tonvik import _metal

data, out = np.load(sys.argv[2]), {}
for n in map(int, sys.argv[4].split(",")):
    X, Z, S, ang = (data[f"{k}{n}"] for k in "XZSa")
    hop, L = n // 4, int(data[f"L{n}"])
    out[f"irfft_staged{n}"] = _metal.irfft_staged(X, n)
    out[f"irfft_resident{n}"] = resident(_metal.irfft_resident, X, np.zeros((len(X), n), np.float32), n)
    out[f"istft_staged{n}"] = _metal.istft_staged(Z, "hann", n, hop, True)
    Zb = np.ascontiguousarray(Z.transpose(0, 2, 1))
    out[f"istft_resident{n}"] = resident(_metal.istft_resident, Zb, np.zeros((len(Z), L), np.float32), "hann", n,
                                         hop, True, -1)
    out[f"griffinlim_synthesis{n}"] = _metal.griffinlim_staged(S, ang, "hann", n, hop, True, 0, 0.0, -1)
    out[f"griffinlim_staged{n}"] = _metal.griffinlim_staged(S, ang, "hann", n, hop, True, N_ITER, MOMENTUM, -1)
    s, a, y = DeviceTensor(S), DeviceTensor(ang), DeviceTensor(np.zeros((len(S), L), np.float32))
    _metal.griffinlim_resident(s.cap, a.cap, y.cap, "hann", n, hop, True, N_ITER, MOMENTUM, -1)
    out[f"griffinlim_resident{n}"] = y.read().copy()
    for t in (s, a, y):
        t.free()
np.savez(sys.argv[3], **out)
""".replace("N_ITER, MOMENTUM", f"{N_ITER}, {MOMENTUM}")


def crandn(rng, *shape):
    """Complex float32 values whose every bin, 0 and n/2 included, has an imaginary part."""
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def inputs(n):
    rng = np.random.default_rng(n)
    bins = n // 2 + 1
    S = np.abs(rng.standard_normal((2, FRAMES, bins))).astype(np.float32)
    ang = np.exp(2j * np.pi * rng.uniform(size=S.shape)).astype(np.complex64)  # random phases, edges included
    return {"X": crandn(rng, 3, bins), "Z": crandn(rng, 2, FRAMES, bins), "S": S, "a": ang,
            "L": np.int64(n // 4 * (FRAMES - 1) + n % 2)}


@pytest.fixture(scope="module")
def gpu(tmp_path_factory, run_python):
    """{threadgroup memory: {name + n_fft: result}}, each setting run in a fresh interpreter."""
    runs = {}
    for tg, sizes in SIZES.items():
        folder = tmp_path_factory.mktemp("edge_bins")
        data = {f"{k}{n}": v for n in sizes for k, v in inputs(n).items()}
        np.savez(folder / "in.npz", **data)
        run_python(GPU, HERE, str(folder / "in.npz"), str(folder / "out.npz"), ",".join(map(str, sizes)),
                   TONVIK_METAL_TG_MEMORY=tg)
        runs[tg] = dict(np.load(folder / "out.npz"))
    return runs


@pytest.mark.parametrize("tg,n", CASES)
@pytest.mark.parametrize("entry", ["irfft_staged", "irfft_resident"])
def test_irfft_against_numpy(gpu, tg, n, entry):
    X = inputs(n)["X"]
    want = np.fft.irfft(X.astype(np.complex128), n)
    assert rel_err(gpu[tg][f"{entry}{n}"], want) <= 1e-5
    assert rel_err(np.asarray(_cpu.irfft_cpu(X, n)), want) <= 1e-5


@pytest.mark.parametrize("tg,n", CASES)
@pytest.mark.parametrize("entry", ["istft_staged", "istft_resident", "griffinlim_synthesis"])
def test_istft_against_float64_overlap_add(gpu, tg, n, entry):
    d = inputs(n)
    Z = d["S"] * d["a"] if entry == "griffinlim_synthesis" else d["Z"]
    want = ref_istft(Z, "hann", n, n // 4, True, -1)
    assert rel_err(gpu[tg][f"{entry}{n}"], want) <= 1e-5
    assert rel_err(np.asarray(_cpu.istft_cpu(Z, "hann", n, n // 4, True)), want) <= 1e-5


@pytest.mark.parametrize("tg,n", CASES)
@pytest.mark.parametrize("entry", ["griffinlim_staged", "griffinlim_resident"])
def test_griffinlim_iterations_match_cpu(gpu, tg, n, entry):
    d = inputs(n)
    want = np.asarray(_cpu.griffinlim_cpu(d["S"], d["a"], "hann", n, n // 4, True, N_ITER, MOMENTUM))
    assert rel_err(gpu[tg][f"{entry}{n}"], want) <= 1e-4
