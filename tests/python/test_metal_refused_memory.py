"""A size the device refuses costs nothing: each STFT-family and CQT-family entry of `_metal`, called at an n_fft
whose frames' transform no FFT of the device takes, refuses (the fused signal entries decline) before it reads its
window, bases or arrays, so the resident size of
a child process (/proc/self/statm) has not grown after the call, nor its peak (VmHWM) during it, the tables emptied before each row. The child takes
every row in turn (one process: one interpreter and device start-up); inputs are made before the baseline, untouched
zero pages where they can be."""
import json
import os
import sys

import pytest
from conftest import MEMORY_PROBES

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

MiB = 2**20
# The window tables of one refused size alone: a float copy of 2^24 samples is 64 MiB.
SLACK = 8 * MiB

CHILD = """
import json, sys
import numpy as np
from tonvik import _metal
""" + MEMORY_PROBES + """
T = _metal._testing
F32, C64 = (2, 32), (5, 64)
buffers = []


def cap(shape, code, bits):
    addr = T.buffer(max(int(np.prod(shape)) * bits // 8, 16))
    buffers.append(addr)
    return _metal.make_mps_dlpack(addr, 0, list(shape), code, bits)


def rows(N):
    \"\"\"Every entry at n_fft N, centred at hop N/2 (two frames) on the shortest signal reflect padding takes, with
    arguments that each entry takes at a length the device transforms.\"\"\"
    bins, hop = N // 2 + 1, N // 2
    sig = N // 2 + 1
    y = np.zeros((1, sig), np.float32)
    Z, S = np.zeros((1, 1, bins), np.complex64), np.zeros((1, 1, bins), np.float32)
    fb = np.zeros((1, bins), np.float32)
    fb[0, 1] = 1.0
    bt, bq = np.array([0, 2, bins], np.int32), np.array([1, 1], np.int32)
    yc, gx = cap((1, sig), *F32), cap((1, sig), *F32)
    win = np.ones(N)
    frames = 2
    m = _metal
    return {
        "stft_staged": lambda: m.stft_staged(y, "hann", N, hop, True, "power"),
        "stft_resident": lambda: m.stft_resident(yc, cap((1, frames, bins), *F32), "hann", N, hop, True, "power"),
        "stft_adjoint": lambda: m.stft_adjoint_resident(cap((1, bins, frames), *C64), gx, "hann", N, hop, True, sig),
        "stft_adjoint_mode": lambda: m.stft_adjoint_mode_resident(cap((1, bins, frames), *F32), yc, gx, "hann", N,
                                                                  hop, True, "power", 1e-10, sig),
        "mel_staged": lambda: m.mel_staged(y, "hann", fb, N, hop, True, 2.0, "power"),
        "mel_resident": lambda: m.mel_resident(yc, cap((1, frames, 1), *F32), "hann", fb, N, hop, True, 2.0, "power"),
        "mel_adjoint": lambda: m.mel_adjoint_resident(cap((1, 1, frames), *F32), yc, gx, "hann", fb, N, hop, True,
                                                      "power", 1e-10, 2.0, sig),
        "cepstra_staged": lambda: m.cepstra_staged(y, "hann", fb, N, hop, True, 1, 0.0, -1.0),
        "cepstra_resident": lambda: m.cepstra_resident(yc, cap((1, frames, 1), *F32), "hann", fb, N, hop, True, 1,
                                                       0.0, -1.0),
        "cepstra_adjoint": lambda: m.cepstra_adjoint_resident(cap((1, 1, frames), *F32), yc, gx, "hann", fb, N, hop,
                                                              True, 1, 0.0, -1.0),
        "spectral_staged": lambda: m.spectral_staged(y, "hann", N, hop, True, 0, 1.0, 2.0, 1e-10, 0.85),
        "contrast_staged": lambda: m.contrast_staged(y, "hann", N, hop, True, bt, bq, 1e-10, True),
        "istft_staged": lambda: m.istft_staged(Z, "hann", N, hop, True, 64),
        "istft_resident": lambda: m.istft_resident(cap((1, bins, 1), *C64), cap((1, 64), *F32), "hann", N, hop, True,
                                                   64),
        "istft_adjoint": lambda: m.istft_adjoint_resident(cap((1, 64), *F32), cap((1, 1, bins), *C64), "hann", N, hop,
                                                          True, 1),
        "griffinlim_staged": lambda: m.griffinlim_staged(S, Z, "hann", N, hop, True, 1, 0.0, 64),
        "griffinlim_resident": lambda: m.griffinlim_resident(cap((1, 1, bins), *F32), cap((1, 1, bins), *C64),
                                                             cap((1, 64), *F32), "hann", N, hop, True, 1, 0.0, 64),
        # An array window is the caller's: its float copies are tables like the named ones'.
        "stft_staged array window": lambda: m.stft_staged(y, win, N, hop, True, "power"),
        # The fused signal entries decline the size (False) before they read the window or a tensor.
        "spectral_signal": lambda: m.spectral_signal_resident(yc, cap((1, frames), *F32), win, N, hop, True, 0, 1.0,
                                                              2.0, 1e-10, 0.85),
        "contrast_signal": lambda: m.contrast_signal_resident(yc, cap((1, frames, 2), *F32), win, N, hop, True, bt, bq,
                                                              1e-10, True),
    }


def cqt_rows(N):
    \"\"\"The CQT family with one octave of n_fft N at level 0 (its bases untouched zero pages), hop N/2, one bin of
    two frames: each octave's frames transform refused, the direct inverse's FFT of N points too.\"\"\"
    y, taps = np.zeros((1, 64), np.float32), np.zeros(65)
    basis = np.zeros((1, N // 2 + 1))
    octs = [(0, N // 2, N, 0, basis, basis)]
    direct = [(0, N, 0, 1, np.zeros((1, N // 2 + 1), np.complex128))]
    classes = np.zeros(1, np.int64)
    C, y0 = np.zeros((1, 1, 2), np.complex64), np.zeros((1, 64), np.float32)
    yc, gx = cap((1, 64), *F32), cap((1, 64), *F32)
    m = _metal
    return {
        "cqt_staged": lambda: m.cqt_staged(y, 1, octs, taps, "", 1, 2, "complex"),
        "cqt_resident": lambda: m.cqt_resident(yc, cap((1, 1, 2), *C64), 1, octs, taps, "", 1, 2, "complex"),
        "cqt_adjoint": lambda: m.cqt_adjoint_resident(cap((1, 1, 2), *C64), yc, gx, 1, octs, taps, "", 1, 2,
                                                      "complex"),
        "chroma_staged": lambda: m.chroma_staged(y, 1, octs, taps, classes, "", 1, 1, 2),
        "chroma_resident": lambda: m.chroma_resident(yc, cap((1, 1, 2), *F32), 1, octs, taps, classes, "", 1, 1, 2),
        "chroma_adjoint": lambda: m.chroma_adjoint_resident(cap((1, 1, 2), *F32), yc, gx, 1, octs, taps, classes, "",
                                                            1, 1, 2),
        "icqt_cg_staged": lambda: m.icqt_cg_staged(C, y0, 1, octs, taps, "", 1, 2, 1),
        "icqt_cg_resident": lambda: m.icqt_cg_resident(cap((1, 1, 2), *C64), yc, 1, octs, taps, "", 1, 2, 1),
        "icqt_direct_staged": lambda: m.icqt_direct_staged(C, 64, 1, 2, 32, direct),
        "icqt_direct_resident": lambda: m.icqt_direct_resident(cap((1, 1, 2), *C64), gx, 1, 32, 64, direct),
    }


def nola_rows(N):
    \"\"\"The inverse entries at a size the device takes, hann at hop n_fft: NOLA fails where the frames meet.\"\"\"
    bins = N // 2 + 1
    Z, S = np.zeros((1, 1, bins), np.complex64), np.zeros((1, 1, bins), np.float32)
    m = _metal
    return {
        "istft_staged NOLA": lambda: m.istft_staged(Z, "hann", N, N, False, 64),
        "istft_resident NOLA": lambda: m.istft_resident(cap((1, bins, 1), *C64), cap((1, 64), *F32), "hann", N, N,
                                                        False, 64),
        "istft_adjoint NOLA": lambda: m.istft_adjoint_resident(cap((1, 64), *F32), cap((1, 1, bins), *C64), "hann", N,
                                                               N, False, 1),
        "griffinlim_staged NOLA": lambda: m.griffinlim_staged(S, Z, "hann", N, N, False, 1, 0.0, 64),
        "griffinlim_resident NOLA": lambda: m.griffinlim_resident(cap((1, 1, bins), *F32), cap((1, 1, bins), *C64),
                                                                  cap((1, 64), *F32), "hann", N, N, False, 1, 0.0, 64),
    }


out = {}
for arg in sys.argv[1:]:
    kind, N = arg.split(":")
    table = {"fft": rows, "cqt": cqt_rows, "nola": nola_rows}[kind](int(N))
    for name, call in table.items():
        _metal.clear_tables()
        _metal.drain_pool()
        base = rss()
        reset_peak()
        try:
            text = "returned False" if call() is False else "returned"
        except Exception as e:
            text = f"{type(e).__name__}: {e}"
        _metal.drain_pool()
        out[f"{name} at {N}"] = (rss() - base, peak() - base, text)
print(json.dumps(out))
"""

# 2^24: even, its half 2^23 has no split and no padded length; 2^23 * 3 + 1: odd and past every FFT of the device;
# 2^22, which the device takes, for the inverses' NOLA refusal (a float window of 16 MiB).
SIZES = ["fft:" + str(2**24), "fft:" + str(2**23 * 3 + 1), "cqt:" + str(2**24), "cqt:" + str(2**23 * 3 + 1),
         "nola:" + str(2**22)]


@pytest.fixture(scope="module")
def measured(tmp_path_factory):
    import subprocess

    out = subprocess.run([sys.executable, "-c", CHILD, *SIZES], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_refused_sizes_keep_nothing(measured):
    """Each call refused with the FFT's text having built and kept its window tables: 192 MiB at 2^24, 384 with the
    mel tables, 195 with a CQT octave's; the inverses refused NOLA having kept the window's 16 MiB of float samples.
    The fused signal entries decline the size, returning False."""
    too_long = "RuntimeError: metal fft: n too large for the device's threadgroup memory"
    nola = "ValueError: {}: window/hop combination violates NOLA"
    op = {name: name.split()[0].replace("_staged", "").replace("_resident", "") for name in measured}
    direct = "ValueError: icqt_direct: octave 0: n_fft * 2^level = {} exceeds the GPU's longest inverse FFT"

    def want(name):
        if "NOLA" in name:
            return nola.format(op[name])
        if "_signal" in name:
            return "returned False"
        return direct.format(name.split()[-1]) if "icqt_direct" in name else too_long

    wrong = {name: text for name, (_, _, text) in measured.items() if not text.startswith(want(name))}
    kept = {name: f"{g / MiB:.0f} MiB" for name, (g, _, _) in measured.items() if g > SLACK}
    assert not kept, kept
    assert not wrong, wrong


def test_refused_sizes_copy_nothing(measured):
    """Nor did a refused size copy its signal, spectrum, window or bases on the way (a staged signal's float copy,
    32 MiB here; a signal entry's read of the caller's float64 window, 128 MiB; an octave's float bases): the peak resident size during the call stays at the baseline. (NOLA needs the window's samples, made for
    the test, and is tested after a staged spectrum's copy.)"""
    copied = {name: f"{p / MiB:.0f} MiB" for name, (_, p, _) in measured.items() if p > SLACK and "NOLA" not in name}
    assert not copied, copied
