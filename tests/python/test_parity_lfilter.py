"""One rule per argument of the IIR filter across _cpu, _metal (staged, resident with the block as an array and on
the GPU) and the tonvik_lfilter target (parity.py): a filter with no feedback taps is an FIR filter everywhere."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, row

from tonvik import _cpu

F32 = np.float32
NONE = np.zeros(0, F32)


def metal():
    from tonvik import _metal

    return _metal


def no_feedback(m1, history):
    """Every module's call of the filter b (m1 taps) with a empty (p = 0), from rest or continuing from xh."""
    rng = np.random.default_rng(m1)
    x = rng.standard_normal((3, 300)).astype(F32)
    b = rng.uniform(-1, 1, m1).astype(F32)
    xh = rng.standard_normal((3, max(m1 - 1, 0))).astype(F32) if history else None

    def resident(block):
        from metal_helpers import DeviceTensor, resident as run

        dev = DeviceTensor(block) if block is not None else None
        try:
            cf = dev.cap if dev is not None else b
            return run(lambda xc, yc: metal().lfilter_resident(xc, yc, cf, 0, m1, xh, None), x, x)
        finally:
            if dev is not None:
                dev.free()

    calls = {
        "cpu": lambda: _cpu.lfilter_cpu(x, b, NONE, xh),
        "metal staged": lambda: metal().lfilter_staged(x, b, 0, m1, xh),
        "metal resident": lambda: resident(None),
        "ffi": lambda: ffi_run("tonvik_lfilter", (x.shape, F32), x, b, NONE, np.zeros(1, F32),
                               xh if history else np.zeros(1, F32), np.zeros(1, F32), hzi=int(history)),
    }
    if not history and m1 > 0:  # a block on the GPU starts at rest
        calls["metal resident, block on the GPU"] = lambda: resident(b)
    return lambda: calls


ROWS = [
    row("lfilter", "p", f"0-m1-{m1}{'-history' if history else ''}", no_feedback(m1, history))
    for m1, history in [(1, False), (4, False), (0, False), (4, True), (1, True)]
]


@pytest.mark.parametrize("calls, refusal, tol", ROWS)
def test_modules_agree(calls, refusal, tol):
    check(calls, refusal, tol)
