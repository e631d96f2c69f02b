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

import argparse
import os
import platform
import sys

import numpy as np
import scipy
import scipy.signal

from machine import best_per_call, cpu_model, loadavg, physical_cores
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
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="8 rows: a smoke check")
    args = ap.parse_args()
    rows = 8 if args.quick else 64
    min_time = 0.05 if args.quick else 0.3
    t_all = physical_cores() or os.cpu_count() or 1
    threads = [1, t_all] if t_all > 1 else [1]

    print(f"numpy {np.__version__}, scipy {scipy.__version__}, Python {platform.python_version()}, {cpu_model()}")
    print(f"input: {rows} rows x 1 s at {SR} Hz; tonvik threads {threads}; scipy on 1 thread")
    print(f"load average at start: {loadavg()}", flush=True)

    rng = np.random.default_rng(1234)
    x64 = rng.standard_normal((rows, SR))
    bad = []
    print(line(["dtype", "na", "thr", "tonvik ms", "scipy ms", "scipy/tv", "speed-up"]))
    try:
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
                one = None
                for t in threads:
                    _cpu.set_num_threads(t)
                    ms = best_per_call(tonvik, min_time) * 1e3
                    one = one or ms
                    print(line([np.dtype(dtype).name, na, t, f"{ms:.2f}", f"{peer_ms:.2f}", f"{peer_ms / ms:.2f}",
                                f"{one / ms:.2f}"]), flush=True)
    finally:
        _cpu.set_num_threads(0)
    print(f"load average at end: {loadavg()}")
    for b in bad:
        print("MISMATCH", b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
