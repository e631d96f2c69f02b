"""The direct inverse CQT across _cpu, _metal and the _graph_ffi target "tonvik_icqt_direct" (parity.py): frame
lengths n_fft 2^level odd and even, each through the GPU's inverse real FFT of that length."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, row

from tonvik import _cpu

N_BINS, FRAMES, HOP, LENGTH = 3, 9, 5, 50


def icqt_direct(level, n_fft):
    """One octave of 3 bins at (level, n_fft); the FFI reads it from a plan registered under its own key."""
    rng = np.random.default_rng(n_fft + 100 * level)
    basis = rng.standard_normal((N_BINS, n_fft // 2 + 1)) + 1j * rng.standard_normal((N_BINS, n_fft // 2 + 1))
    octs = [(level, n_fft, 0, N_BINS, basis)]
    C = (rng.standard_normal((2, N_BINS, FRAMES)) + 1j * rng.standard_normal((2, N_BINS, FRAMES))).astype(np.complex64)

    def metal():
        from tonvik import _metal

        return _metal.icqt_direct_staged(C, LENGTH, N_BINS, FRAMES, HOP, octs)

    def ffi():
        from tonvik import _graph_ffi

        key = f"parity/icqt_direct/{level}/{n_fft}"
        _graph_ffi.icqt_register(key, octs)
        return ffi_run("tonvik_icqt_direct", ((2, LENGTH), np.float32), C, plan_key=key, hop=HOP, length=LENGTH)

    return lambda: {
        "cpu": lambda: _cpu.icqt_direct_cpu(C, LENGTH, N_BINS, FRAMES, HOP, octs),
        "metal": metal,
        "ffi": ffi,
    }


def icqt_direct_refusal(length=LENGTH, n_bins=N_BINS, frames=FRAMES, rank=3):
    """One octave of frames of 16 with one argument out of range; the FFI target has C's shape for n_bins and
    frames, so it takes part where length or C's rank is out of range."""
    rng = np.random.default_rng(3)
    octs = [(0, 16, 0, 1, rng.standard_normal((1, 9)) + 0j)]
    C = np.ones((2, N_BINS, FRAMES), np.complex64)[(0,) * (3 - rank)]

    def metal():
        from tonvik import _metal

        return _metal.icqt_direct_staged(C, length, n_bins, frames, HOP, octs)

    def ffi():
        from tonvik import _graph_ffi

        _graph_ffi.icqt_register("parity/icqt_direct/refusal", octs)
        return ffi_run("tonvik_icqt_direct", ((2, 1), np.float32), C, plan_key="parity/icqt_direct/refusal", hop=HOP,
                       length=length)

    calls = {"cpu": lambda: _cpu.icqt_direct_cpu(C, length, n_bins, frames, HOP, octs), "metal": metal}
    if length < 0:
        calls["ffi"] = ffi
    return lambda: calls


ROWS = [
    row("icqt_direct", "n_fft", 16, icqt_direct(0, 16)),
    row("icqt_direct", "n_fft", 15, icqt_direct(0, 15)),
    row("icqt_direct", "n_fft", 1, icqt_direct(0, 1)),
    row("icqt_direct", "n_fft", 17, icqt_direct(0, 17)),
    row("icqt_direct", "n_fft", 1001, icqt_direct(0, 1001)),
    row("icqt_direct", "level", "1 of n_fft 15", icqt_direct(1, 15)),
    row("icqt_direct", "length", -1, icqt_direct_refusal(length=-1),
        r"icqt_direct: length must be non-negative, got -1$"),
    row("icqt_direct", "n_bins", -1, icqt_direct_refusal(n_bins=-1),
        r"icqt_direct: n_bins must be non-negative, got -1$"),
    row("icqt_direct", "frames", -1, icqt_direct_refusal(frames=-1),
        r"icqt_direct: frames must be non-negative, got -1$"),
    row("icqt_direct", "C", "2-D", icqt_direct_refusal(rank=2), r"icqt_direct: C must be 3-D \(batch, n_bins, frames\)$"),
]


@pytest.mark.parametrize("calls, refusal, tol", ROWS)
def test_modules_agree(calls, refusal, tol):
    check(calls, refusal, tol)
