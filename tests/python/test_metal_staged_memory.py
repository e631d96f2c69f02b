"""The memory of a staged entry's result as a user sees it: a fresh child process makes one result of megabytes,
deletes it and calls `_metal.drain_pool()`; its resident size (/proc/self/statm) comes back to where it was before the
call, with the device buffers the call used, pooled or not."""
import json
import os
import re
import sys

import pytest
from conftest import MEMORY_PROBES

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 2**20
# Pages of the interpreter and numpy that come and go beside the call (a few KiB in practice), and at most a quarter
# of the result: a result that stays shows whatever its size.
SLACK = 2 * MiB

PRELUDE = f"""
import json, sys
sys.path.insert(0, {HERE!r})
import numpy as np
from plan_tables import halfband_taps, make_octaves, mel_filterbank
from tonvik import _cpu, _metal
""" + MEMORY_PROBES + """
rng = np.random.default_rng(5)
def noise(*shape, dtype=np.float32):
    return rng.standard_normal(shape).astype(dtype)
def cnoise(*shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)
TAPS = halfband_taps()
# One octave of twelve bins, hop 32: frame of 256 points.
OCTS = [(lv, 32, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(1, n_fft=256)]
"""

# name: (setup, call). `r` selects the rows: a quarter of them for the call before the baseline, which compiles the
# kernels and fills every cache but leaves an output block a quarter the size (too small for the measured call's
# output to take it), then all of them. Kernels of the sizes the families' own tests use; outputs of 4-8 MiB, and
# 0.5 MiB where the stand-in takes long per frame (rms, onset strength).
STAGED = {
    "fft": ("x = cnoise(256, 4096)", "_metal.fft_staged(x[r], False)"),
    "rfft": ("x = noise(512, 4096)", "_metal.rfft_staged(x[r])"),
    "irfft": ("X = cnoise(512, 2049)", "_metal.irfft_staged(X[r], 4096)"),
    "conv_fft": ("a, b = noise(2048, 1000), noise(1, 25)", "_metal.conv_fft_staged(a[r], b, 1024, 0, 1024)"),
    "conv_cplx": ("a, b = cnoise(1024, 1000), cnoise(1, 25)", "_metal.conv_cplx_staged(a[r], b, 1024, 0, 1024)"),
    "conv_direct": ("a, b = noise(2048, 1000), noise(1, 9)", "_metal.conv_direct_staged(a[r], b, 0, 1008)"),
    "stft": ("y = noise(4, 2**14)", "_metal.stft_staged(y[r], 'hann', 512, 16, True, 'complex')"),
    "stft_db": ("y = noise(4, 2**15)", "_metal.stft_staged(y[r], 'hann', 512, 16, True, 'db')"),
    "istft": ("Z = cnoise(8, 1025, 257)", "_metal.istft_staged(Z[r], 'hann', 512, 256, True, 2**18)"),
    "griffinlim": ("S = np.abs(noise(8, 1025, 257)); ang = cnoise(8, 1025, 257)",
                   "_metal.griffinlim_staged(S[r], ang[r], 'hann', 512, 256, True, 1, 0.99, 2**18)"),
    "mel": ("y, fb = noise(4, 2**14), mel_filterbank(128, 512)",
            "_metal.mel_staged(y[r], 'hann', fb, 512, 4, True, 2.0, 'power')"),
    "cepstra": ("y, fb = noise(4, 2**14), mel_filterbank(128, 512)",
                "_metal.cepstra_staged(y[r], 'hann', fb, 512, 4, True, 128, 0.0, -1.0)"),
    "inverse_mel_scale": ("M, P = noise(8192, 128), np.abs(noise(257, 128, dtype=np.float64))",
                          "_metal.inverse_mel_scale_staged(M[r], P, True)"),
    "spectral": ("y = noise(4, 2**18)",
                 "_metal.spectral_staged(y[r], 'hann', 64, 1, True, 0, 22050 / 64, 2.0, 1e-10, 0.85)"),
    "contrast": ("y = noise(4, 2**11); bt = np.linspace(0, 256, 129).astype(np.int32); bq = np.ones(128, np.int32)",
                 "_metal.contrast_staged(y[r], 'hann', 512, 1, True, bt, bq, 1e-10, False)"),
    "rms": ("y = noise(4, 2**15)", "_metal.rms_staged(y[r], 16, 1, True)"),
    "onset_strength": ("S = np.abs(noise(4, 2, 2**15))", "_metal.onset_strength_staged(S[r])"),
    "tonnetz": ("C = np.abs(noise(4, 12, 2**16))", "_metal.tonnetz_staged(C[r])"),
    "cqt": ("y = noise(8, 2**18)", "_metal.cqt_staged(y[r], 1, OCTS, TAPS, '', 12, 2**13 + 1, 'complex')"),
    "chroma": ("y = noise(8, 2**19); classes = np.arange(12)",
               "_metal.chroma_staged(y[r], 1, OCTS, TAPS, classes, '', 12, 12, 2**14 + 1)"),
    "icqt_cg": ("C, y0 = cnoise(8, 12, 2**12 + 1), noise(8, 2**17)",
                "_metal.icqt_cg_staged(C[r], y0[r], 1, OCTS, TAPS, '', 12, 2**12 + 1, 1)"),
    "icqt_direct": ("C = cnoise(8, 12, 2**13 + 1); octs = [(0, 64, 0, 12, cnoise(12, 33))]",
                    "_metal.icqt_direct_staged(C[r], 2**18, 12, 2**13 + 1, 32, octs)"),
    "lfilter": ("x = noise(16, 2**17); cf = _cpu.companion_pack([0.2, 0.4, 0.2], [-0.5, 0.2], 16, 8)",
                "_metal.lfilter_staged(x[r], cf.astype(np.float32), 2, 3)"),
}

# Each worker keeps memory of its own from the first call it takes part in (its stacks and the C library's arena for
# it), which no pool holds: the call before the baseline has rows enough for every worker.
WORKERS = 2


def measure(run_python, setup, call):
    first = re.search(r"(\w+)\[r\]", call).group(1)  # the array whose rows r selects
    return json.loads(run_python(PRELUDE + f"""
{setup}
r = slice(0, len({first}) // 4)
out = {call}
del out
_metal.drain_pool()
base = rss()
r = slice(None)
out = {call}
held = rss()
size = out.nbytes
del out
_metal.drain_pool()
print(json.dumps({{"size": size, "held": held - base, "left": rss() - base}}))
""", TONVIK_METAL_WORKERS=str(WORKERS)))


@pytest.mark.parametrize("name", list(STAGED))
def test_staged_result_memory_goes_back(run_python, name):
    """The staged entries' outputs came from _metal's host pool, which _metal.drain_pool() left alone: every result
    stayed resident after del and the drain (512 MiB for one stft_staged spectrum), and with tonnetz the pages of its
    frame-major copy of the input, which the C library kept once freed."""
    m = measure(run_python, *STAGED[name])
    # The result was resident while it lived (less whatever the C library gave back meanwhile: seen 0.76 of it).
    assert m["held"] >= 0.5 * m["size"], m
    assert m["left"] <= min(SLACK, m["size"] / 4), f"{m['left'] / MiB:.2f} MiB left of a {m['size'] / MiB:.2f} MiB"
