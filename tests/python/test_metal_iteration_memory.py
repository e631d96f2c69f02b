"""Memory of the GPU entries that gather a loop of iterations into one command buffer (Griffin-Lim, the conjugate
gradient of the inverse CQT): a buffer that one iteration lets go of is held by the command buffer until it
completes, so each iteration must reuse the last one's buffers, not take new ones. Measured as a user sees it, in a
child process: the peak resident size above the size before the call, at two iteration counts, with the results
checked against _cpu."""
import json
import os
import sys

import pytest
from conftest import MEMORY_PROBES

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 2**20
FEW, MANY = 2, 10

PRELUDE = f"""
import json, sys
sys.path.insert(0, {HERE!r})
import numpy as np
from plan_tables import halfband_taps, make_octaves
from tonvik import _cpu, _metal
""" + MEMORY_PROBES + f"""
def peaks(call):
    # The peak of call(n_iter) above the size before it, each call with an empty pool.
    out = []
    for n_iter in ({FEW}, {MANY}):
        _metal.drain_pool()
        base = rss()
        reset_peak()
        got = call(n_iter)
        out.append(peak() - base)
    return out, got
"""

# n_fft 512, hop 128 (the sizes of the Griffin-Lim tests): 8 rows of 2^16 samples, 513 frames. Each iteration's
# overlap-add takes 8 x 513 x 512 floats (8.4 MB) with set_deterministic(1), its 8 x 66048-sample sum (2.1 MB)
# without.
GRIFFINLIM = """
_metal.set_deterministic({det})
rng = np.random.default_rng(0)
y = rng.uniform(-1, 1, (8, 2**16)).astype(np.float32)
S = np.ascontiguousarray(np.asarray(_cpu.stft_cpu(y, "hann", 512, 128, True, "magnitude")).transpose(0, 2, 1))
ang = np.exp(2j * np.pi * rng.random(S.shape))
args = ("hann", 512, 128, True)
call = lambda n: _metal.griffinlim_staged(S.astype(np.float32), ang.astype(np.complex64), *args, n, 0.99, 2**16)
call(1)  # kernels before the baselines
(few, many), got = peaks(call)
want = np.asarray(_cpu.griffinlim_cpu(S, ang, *args, {many}, 0.99, 2**16))
print(json.dumps({{"few": few, "many": many, "step": {step}, "err": float(np.abs(got - want).max() / np.abs(want).max()),
                  "same": {det} == 0 or bool(np.array_equal(got, call({many})))}}))
"""

# The octave plan of the CQT tests (n_fft 256, hop 32 on every level, a second octave on level 0) on 2^16 samples.
# Each step runs the CQT and its adjoint, whose padded rows, levels and gradients took about 12 MB.
ICQT_CG = """
rng = np.random.default_rng(0)
octs = [(lv, 32, n, lo + 4, re, im) for lv, _, n, lo, re, im in make_octaves(3, n_fft=256)]
octs.append((0, 32, 256, 0, *(rng.standard_normal((2, 3, 129)) * (rng.random((2, 3, 129)) < 0.2))))
taps, n_bins, samples = halfband_taps(), 40, 2**16
frames = samples // 32 + 1
C = _cpu.cqt_cpu(rng.standard_normal((1, samples)), 3, octs, taps, n_bins, frames, "complex")
y0 = 0.1 * rng.standard_normal((1, samples))
plan = (3, octs, taps, "", n_bins, frames)
call = lambda n: _metal.icqt_cg_staged(C.astype(np.complex64), y0.astype(np.float32), *plan, n)
call(1)
(few, many), got = peaks(call)
want = _cpu.icqt_cg_cpu(C, y0, 3, octs, taps, n_bins, frames, {many})
print(json.dumps({{"few": few, "many": many, "step": 12e6,
                  "err": float(np.linalg.norm(got - want) / np.linalg.norm(want)), "same": True}}))
"""

CASES = {
    "griffinlim deterministic": (GRIFFINLIM.format(det=1, step=8 * 513 * 512 * 4, many=MANY), 1e-3),
    "griffinlim atomic": (GRIFFINLIM.format(det=0, step=8 * 66048 * 4, many=MANY), 1e-3),
    "icqt_cg": (ICQT_CG.format(many=MANY), 1e-3),
}


@pytest.mark.parametrize("case", CASES)
def test_iterations_reuse_their_buffers(run_python, case):
    """The peak does not grow with the iterations: each took a new overlap-add buffer (Griffin-Lim), or new padded
    rows, levels and gradients for its CQT and adjoint (icqt_cg), all held to the end of the call: 8 iterations more
    grew the peak by 67 MB, 17 MB and 93 MB. The results equal _cpu's; with set_deterministic(1) bit for bit run to
    run."""
    code, tol = CASES[case]
    r = json.loads(run_python(PRELUDE + code))
    assert r["err"] <= tol, r
    assert r["same"], r
    assert r["many"] - r["few"] <= min(2 * MiB, r["step"] / 2), r
