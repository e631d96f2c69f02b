"""Times tonvik's IIR filter against scipy.signal.lfilter.

    .venv/bin/python bench/lfilter.py            # full run, about a minute
    .venv/bin/python bench/lfilter.py --quick    # 8 rows: a smoke check

The workload: 64 rows of 1 s at 48 kHz, float32 and float64, from rest, with
feedback orders 1, 2, 4, 8 and 12 (poles inside radius 0.9) and nb = na + 1
feedforward taps: _cpu.lfilter_cpu(x, b, a) against
scipy.signal.lfilter(b, [1, *a], x, axis=-1).

tonvik runs on 1 thread and on one thread per physical core; scipy on one.
Each result is checked once against scipy in float64. A time is the best of
3 loops of calls (machine.best_per_call). Ratios > 1: tonvik faster.
"""

from __future__ import annotations

import sys

import numpy as np
import scipy.signal

from machine import best_per_call, finish, ms_by_threads, row_batch_setup
from tonvik import _cpu

SR = 48000


def line(cells):
    return "".join(f"{c:>11}" for c in cells)


def stable_a(rng, na, radius=0.9):
    """Feedback coefficients (leading 1 dropped) of a real filter with poles inside `radius`."""
    r = radius * rng.uniform(size=na)
    ang = np.pi * rng.uniform(size=na)
    half = r[: na // 2] * np.exp(1j * ang[: na // 2])
    poles = np.concatenate([half, half.conj(), r[na // 2 * 2:]])
    return np.poly(poles)[1:].real


def main() -> int:
    rows, min_time, threads = row_batch_setup(__doc__, SR, "scipy")

    rng = np.random.default_rng(1234)
    x64 = rng.standard_normal((rows, SR))
    bad = []
    print(line(["dtype", "na", "thr", "tonvik ms", "scipy ms", "scipy/tv", "speed-up"]))
    for na in (1, 2, 4, 8, 12):
        a64, b64 = stable_a(rng, na), rng.standard_normal(na + 1)
        for dtype in (np.float32, np.float64):
            x, a, b = x64.astype(dtype), a64.astype(dtype), b64.astype(dtype)
            den = np.r_[dtype(1), a]

            def tonvik():
                return _cpu.lfilter_cpu(x, b, a)

            def peer():
                return scipy.signal.lfilter(b, den, x, axis=-1)

            want = scipy.signal.lfilter(b.astype(np.float64), den.astype(np.float64), x.astype(np.float64))
            tol = (2e-5 if na <= 8 else 1e-3) if dtype == np.float32 else 1e-12
            err = np.abs(tonvik() - want).max() / np.abs(want).max()
            if not err <= tol:
                bad.append(f"na {na} {np.dtype(dtype).name}: error {err:.1e}")
            peer_ms = best_per_call(peer, min_time) * 1e3
            for t, ms, speed in ms_by_threads(tonvik, threads, min_time, _cpu.set_num_threads):
                print(line([np.dtype(dtype).name, na, t, f"{ms:.2f}", f"{peer_ms:.2f}", f"{peer_ms / ms:.2f}",
                            f"{speed:.2f}"]), flush=True)
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
