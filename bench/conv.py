"""Times tonvik's convolutions against scipy.signal.

    .venv/bin/python bench/conv.py            # full run, about a minute
    .venv/bin/python bench/conv.py --quick    # 8 rows: a smoke check

The workload: 64 rows of 1 s at 48 kHz, float32 and float64.

- FFT: _cpu.conv_fft_cpu(a, b, nf, 0, full) with one broadcast kernel of 257
  or 4097 taps (its spectrum cached after the first call) and nf =
  scipy.fft.next_fast_len(full length), against scipy.signal.fftconvolve and
  oaconvolve (a, b, axes=1), which transform the kernel on every call.
- Direct: _cpu.conv_direct_cpu(a, b, 0, full) with a kernel of 32 taps against
  scipy.signal.convolve(a, b, method='direct'), b of shape (1, 32).

tonvik runs on 1 thread and on one thread per physical core; scipy on one.
Each result is checked once against fftconvolve in float64. A time is the
best of 3 loops of calls (machine.best_per_call). Ratios > 1: tonvik faster.
"""

from __future__ import annotations

import sys

import numpy as np
import scipy.fft
import scipy.signal

from machine import best_per_call, finish, ms_by_threads, row_batch_setup
from tonvik import _cpu

SR = 48000


def line(cells):
    return "".join(f"{c:>11}" for c in cells)


def main() -> int:
    rows, min_time, threads = row_batch_setup(__doc__, SR, "scipy")

    rng = np.random.default_rng(1234)
    a64 = rng.standard_normal((rows, SR))
    bad = []
    print(line(["op", "dtype", "taps", "thr", "tonvik ms", "peer ms", "peer/tv", "oa ms", "oa/tv", "speed-up"]))
    for taps, kind in [(257, "fft"), (4097, "fft"), (32, "direct")]:
        b64 = rng.standard_normal((1, taps))
        full = SR + taps - 1
        want = scipy.signal.fftconvolve(a64, b64, axes=1)
        nf = scipy.fft.next_fast_len(full)
        for dtype in (np.float32, np.float64):
            a, b = a64.astype(dtype), b64.astype(dtype)
            if kind == "fft":
                def tonvik():
                    return _cpu.conv_fft_cpu(a, b, nf, 0, full)
                peers = [lambda: scipy.signal.fftconvolve(a, b, axes=1),
                         lambda: scipy.signal.oaconvolve(a, b, axes=1)]
            else:
                def tonvik():
                    return _cpu.conv_direct_cpu(a, b, 0, full)
                peers = [lambda: scipy.signal.convolve(a, b, method="direct")]
            tol = 1e-4 if dtype == np.float32 else 1e-10
            err = np.abs(tonvik() - want).max() / np.abs(want).max()
            if not err <= tol:
                bad.append(f"{kind} {taps} {np.dtype(dtype).name}: error {err:.1e}")
            peer_ms = [best_per_call(p, min_time) * 1e3 for p in peers]
            for t, ms, speed in ms_by_threads(tonvik, threads, min_time, _cpu.set_num_threads):
                cells = [kind, np.dtype(dtype).name, taps, t, f"{ms:.2f}", f"{peer_ms[0]:.2f}",
                         f"{peer_ms[0] / ms:.2f}"]
                cells += [f"{peer_ms[1]:.2f}", f"{peer_ms[1] / ms:.2f}"] if len(peers) > 1 else ["", ""]
                cells.append(f"{speed:.2f}")
                print(line(cells), flush=True)
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
