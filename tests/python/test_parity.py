"""One rule per argument across _cpu, _metal and _graph_ffi: each row gives every module that has the
operation the same arguments, and they must agree on the values or on the refusal (parity.py)."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, row

from tonvik import _cpu


def signal(rows=2, n=64, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, n)).astype(np.float32)


def metal():
    from tonvik import _metal

    return _metal


def rfft(n):
    x = signal(n=n)
    return lambda: {
        "cpu": lambda: _cpu.rfft_cpu(x),
        "metal": lambda: metal().rfft_staged(x),
        "ffi": lambda: ffi_run("tonvik_rfft", ((2, n // 2 + 1), np.complex64), x),
    }


def stft(hop):
    x = signal()
    return lambda: {
        "cpu": lambda: _cpu.stft_cpu(x, "hann", 16, hop, True, "power"),
        "metal": lambda: metal().stft_staged(x, "hann", 16, hop, True, "power"),
    }


ROWS = [
    row("rfft", "n", 64, rfft(64)),
    row("rfft", "n", 17, rfft(17)),
    row("stft", "hop", 0, stft(0), refusal=r"stft: .*hop"),
]


@pytest.mark.parametrize("calls, refusal, tol", ROWS)
def test_modules_agree(calls, refusal, tol):
    check(calls, refusal, tol)
