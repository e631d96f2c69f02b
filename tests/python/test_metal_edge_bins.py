"""Bins 0 and n/2 of a real signal's spectrum are real: every GPU route from a one-sided spectrum to a real signal
(irfft, the inverse STFT, Griffin-Lim; staged and resident) reads only their real parts, as numpy's irfft and _cpu
do. Spectra here carry imaginary parts in those bins, of 0, 1 and 1e6: each route's result is checked against a float64
numpy reference or _cpu, at the default threadgroup memory and under a small override that sends n_fft 2048 to the
factored route. Parts that were read and cancelled in float32 would leave an error that grows with them; parts that
are not read leave the result as it is without them."""
import os

import numpy as np
import pytest
from metal_helpers import ref_istft, rel_err

from tonvik import _cpu, _metal

HERE = os.path.dirname(os.path.abspath(__file__))

# n_fft per threadgroup memory (None: the device's), with the route each takes: 34 the chirp FFT behind
# "tonvik_zpack" (half length 17), 45 the fused odd kernel, 17 and 51 "tonvik_zgfull" (a factor 17), 512 the fused
# even kernel, 16384 and, under 4096 bytes, 2048 the factored FFT behind "tonvik_zpack". irfft_resident takes its
# registers kernel at 17 and 45, the chirp at 34 and 51, the half-length rows at 512, 2048 and 16384; irfft_staged
# the host's Hermitian extension and a complex FFT at 17, 34 and 51.
SIZES = {None: (17, 34, 45, 51, 512, 16384), "4096": (2048,)}
IMS = (0.0, 1.0, 1e6)  # imaginary parts of bins 0 and n/2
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
    S, ang = data[f"S{n}"], data[f"a{n}"]
    hop, L = n // 4, int(data[f"L{n}"])
    for i in range(NIMS):
        X, Z = data[f"X{n}_{i}"], data[f"Z{n}_{i}"]
        out[f"irfft_staged{n}_{i}"] = _metal.irfft_staged(X, n)
        out[f"irfft_resident{n}_{i}"] = resident(_metal.irfft_resident, X, np.zeros((len(X), n), np.float32), n)
        out[f"istft_staged{n}_{i}"] = _metal.istft_staged(Z, "hann", n, hop, True)
        Zb = np.ascontiguousarray(Z.transpose(0, 2, 1))
        out[f"istft_resident{n}_{i}"] = resident(_metal.istft_resident, Zb, np.zeros((len(Z), L), np.float32), "hann",
                                                 n, hop, True, -1)
    out[f"griffinlim_synthesis{n}"] = _metal.griffinlim_staged(S, ang, "hann", n, hop, True, 0, 0.0, -1)
    out[f"griffinlim_staged{n}"] = _metal.griffinlim_staged(S, ang, "hann", n, hop, True, N_ITER, MOMENTUM, -1)
    s, a, y = DeviceTensor(S), DeviceTensor(ang), DeviceTensor(np.zeros((len(S), L), np.float32))
    _metal.griffinlim_resident(s.cap, a.cap, y.cap, "hann", n, hop, True, N_ITER, MOMENTUM, -1)
    out[f"griffinlim_resident{n}"] = y.read().copy()
    for t in (s, a, y):
        t.free()
np.savez(sys.argv[3], **out)
""".replace("N_ITER, MOMENTUM", f"{N_ITER}, {MOMENTUM}").replace("NIMS", str(len(IMS)))


def crandn(rng, *shape):
    """Complex float32 values whose every bin, 0 and n/2 included, has an imaginary part."""
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def edges(X, n, im):
    """X with imaginary parts im in bin 0 and, for even n, bin n/2."""
    X = X.copy()
    X[..., 0] = X[..., 0].real + 1j * im
    if n % 2 == 0:
        X[..., -1] = X[..., -1].real + 1j * im
    return X


def inputs(n):
    rng = np.random.default_rng(n)
    bins = n // 2 + 1
    S = np.abs(rng.standard_normal((2, FRAMES, bins))).astype(np.float32)
    ang = np.exp(2j * np.pi * rng.uniform(size=S.shape)).astype(np.complex64)  # random phases, edges included
    X, Z = crandn(rng, 3, bins), crandn(rng, 2, FRAMES, bins)
    return {"S": S, "a": ang, "L": np.int64(n // 4 * (FRAMES - 1) + n % 2),
            **{f"X_{i}": edges(X, n, im) for i, im in enumerate(IMS)},
            **{f"Z_{i}": edges(Z, n, im) for i, im in enumerate(IMS)}}


@pytest.fixture(scope="module")
def gpu(tmp_path_factory, run_python):
    """{threadgroup memory: {name + n_fft: result}}, each setting run in a fresh interpreter."""
    runs = {}
    for tg, sizes in SIZES.items():
        folder = tmp_path_factory.mktemp("edge_bins")
        data = {k[:1] + str(n) + k[1:]: v for n in sizes for k, v in inputs(n).items()}
        np.savez(folder / "in.npz", **data)
        run_python(GPU, HERE, str(folder / "in.npz"), str(folder / "out.npz"), ",".join(map(str, sizes)),
                   TONVIK_METAL_TG_MEMORY=tg)
        runs[tg] = dict(np.load(folder / "out.npz"))
    return runs


@pytest.mark.parametrize("tg,n", CASES)
@pytest.mark.parametrize("entry", ["irfft_staged", "irfft_resident"])
def test_irfft_against_numpy(gpu, tg, n, entry):
    d = inputs(n)
    want = np.fft.irfft(d["X_0"].astype(np.complex128), n)
    for i in range(len(IMS)):
        X = d[f"X_{i}"]
        assert rel_err(gpu[tg][f"{entry}{n}_{i}"], want) <= 1e-5, IMS[i]
        assert rel_err(np.asarray(_cpu.irfft_cpu(X, n)), want) <= 1e-5, IMS[i]
        # Not read at all: the same bits whatever they hold.
        assert np.array_equal(gpu[tg][f"{entry}{n}_{i}"], gpu[tg][f"{entry}{n}_0"]), IMS[i]


@pytest.mark.parametrize("tg,n", CASES)
@pytest.mark.parametrize("entry", ["istft_staged", "istft_resident"])
def test_istft_against_float64_overlap_add(gpu, tg, n, entry):
    d = inputs(n)
    want = ref_istft(d["Z_0"], "hann", n, n // 4, True, -1)
    for i in range(len(IMS)):
        assert rel_err(gpu[tg][f"{entry}{n}_{i}"], want) <= 1e-5, IMS[i]
        assert rel_err(np.asarray(_cpu.istft_cpu(d[f"Z_{i}"], "hann", n, n // 4, True)), want) <= 1e-5, IMS[i]


@pytest.mark.parametrize("tg,n", CASES)
def test_griffinlim_synthesis_against_float64_overlap_add(gpu, tg, n):
    d = inputs(n)
    Z = d["S"] * d["a"]
    want = ref_istft(Z, "hann", n, n // 4, True, -1)
    assert rel_err(gpu[tg][f"griffinlim_synthesis{n}"], want) <= 1e-5
    assert rel_err(np.asarray(_cpu.istft_cpu(Z, "hann", n, n // 4, True)), want) <= 1e-5


# Each strategy of the real inverse alone (the testing module's rfft_with): the registers kernel, Bluestein's chirp
# and the fallback's Hermitian extension through a complex FFT.
@pytest.mark.parametrize("strategy,n", [("regs", 17), ("bluestein", 17), ("bluestein", 1024), ("fallback", 17),
                                        ("fallback", 1024)])
def test_inverse_strategies_do_not_read_edge_imaginary_parts(strategy, n):
    X = crandn(np.random.default_rng(n), 3, n // 2 + 1)
    want = np.fft.irfft(edges(X, n, 0.0).astype(np.complex128), n)
    got = [_metal._testing.rfft_with(strategy, edges(X, n, im), True, n) for im in IMS]
    assert rel_err(got[0], want) <= 2e-5 * np.log2(n)
    for g in got[1:]:
        assert np.array_equal(g, got[0])


@pytest.mark.parametrize("tg,n", CASES)
@pytest.mark.parametrize("entry", ["griffinlim_staged", "griffinlim_resident"])
def test_griffinlim_iterations_match_cpu(gpu, tg, n, entry):
    d = inputs(n)
    want = np.asarray(_cpu.griffinlim_cpu(d["S"], d["a"], "hann", n, n // 4, True, N_ITER, MOMENTUM))
    assert rel_err(gpu[tg][f"{entry}{n}"], want) <= 1e-4
