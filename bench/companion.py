"""Times _cpu.companion_pack across the seq where its route turns from stepping to squaring.

    .venv/bin/python bench/companion.py            # best of 3 calls each, about 10 s
    .venv/bin/python bench/companion.py --quick    # one call each

Designs: a = [-0.5, 0.1] and [1e-300, 1e-300] (order 2; the latter's steps pass
through subnormals), a float32 Butterworth of order 16 from sections (crowded
poles: squaring widens to 256 and 512 bits), 32 poles at radius 0.9, and 32
taps of 1e-300. One block (levels 1) at seq around the switch, and the
default table M^16 ... M^2048 (levels 8). A time is the best of the calls, in
ms; the route is read from the time's size only, the call does not say it.
"""

from __future__ import annotations

import sys
import time

import numpy as np
import scipy.signal

from machine import cpu_model, loadavg
from tonvik import _cpu


def butter16_f32():
    a = scipy.signal.sos2tf(scipy.signal.butter(16, 0.02, output="sos"))[1][1:]
    return a.astype(np.float32).astype(np.float64)


DESIGNS = {
    "a=[-0.5, 0.1]": (np.array([-0.5, 0.1]), [2**14, 2**16, 2**16 + 1, 2**20, 2**22, 2**22 + 1]),
    "a=[1e-300, 1e-300]": (np.array([1e-300, 1e-300]), [2**14, 2**16, 2**16 + 1, 2**20, 2**22, 2**22 + 1]),
    "butter-16 float32": (butter16_f32(), [256, 1024, 4096, 4097, 16384, 16385]),
    "32 poles at 0.9": (np.poly(0.9 * np.exp(2j * np.pi * np.arange(32) / 32)).real[1:], [1024, 4096, 16384, 16385]),
    "32 taps of 1e-300": (np.full(32, 1e-300), [1024, 4096, 16384, 16385]),
}


def best_ms(fn, calls):
    best = float("inf")
    for _ in range(calls):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


def main() -> int:
    calls = 1 if "--quick" in sys.argv[1:] else 3
    print(f"cpu: {cpu_model()}; load average at start: {loadavg()}")
    print(f"{'design':>20} {'na':>3} {'seq':>8} {'levels':>6} {'ms':>10}")
    for name, (a, seqs) in DESIGNS.items():
        for seq, levels in [(s, 1) for s in seqs] + [(16, 8)]:
            ms = best_ms(lambda: _cpu.companion_pack([], a, seq, levels), calls)
            print(f"{name:>20} {len(a):>3} {seq:>8} {levels:>6} {ms:>10.2f}", flush=True)
    print(f"load average at end: {loadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
