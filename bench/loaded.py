"""Times tonvik's batched FFTs on 1 thread and on all while other processes keep every core busy.

    .venv/bin/python bench/loaded.py              # 8 busy processes (default: one per logical cpu)
    .venv/bin/python bench/loaded.py --busy 0     # the same rows on an otherwise idle machine
    .venv/bin/python bench/loaded.py --quick      # fewer rows

The rows are bench/fft.py's. The busy processes are plain Python spin loops,
started before the first timing and stopped at the end (also on errors). On a
loaded machine the pool must never lose to one thread: the ratio 1thr/all
stays at or above 1.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

import numpy as np

from fft import FULL_CASES, QUICK_CASES, calls_for, fmt_ratio, fmt_time, table_inputs, time_loop
from machine import cpu_model, loadavg, physical_cores
from tonvik import _cpu


def start_busy(count: int) -> list[subprocess.Popen]:
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def stop_busy(procs: list[subprocess.Popen]) -> None:
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--busy", type=int, default=os.cpu_count() or 1, metavar="N",
                    help="busy processes beside the timings (default: os.cpu_count())")
    ap.add_argument("--quick", action="store_true", help="a reduced set, for smoke checks")
    args = ap.parse_args()

    all_threads = physical_cores() or os.cpu_count() or 1
    cases = QUICK_CASES if args.quick else [c for c in FULL_CASES if c[1] > 1]
    passes, repeat = (3, 0.02) if args.quick else (5, 0.05)
    print(f"{cpu_model()}; tonvik threads 1 and {all_threads}; {args.busy} busy processes")
    print(f"load average before the busy processes: {loadavg()}")
    print(f"time per call: best of {passes} loops of ~{repeat * 1e3:.0f} ms, threads alternating per loop",
          flush=True)

    rng = np.random.default_rng(1234)
    rows_out = []
    procs = start_busy(args.busy)
    try:
        for op, dtype, n, rows, x, out in table_inputs(cases, rng):
            fn = (lambda: _cpu.rfft_cpu(x)) if op == "rfft" else (lambda: _cpu.fft_cpu(x, False, out=out))
            best = {}
            calls = {}
            for t in (1, all_threads):
                _cpu.set_num_threads(t)
                calls[t] = calls_for(fn, repeat)
                best[t] = float("inf")
            for _ in range(passes):
                for t in (1, all_threads):
                    _cpu.set_num_threads(t)
                    best[t] = min(best[t], time_loop(fn, calls[t], 3 * repeat))
            rows_out.append((op, dtype, n, rows, best[1], best[all_threads]))
        load = loadavg()
    finally:
        _cpu.set_num_threads(0)
        stop_busy(procs)

    cols = ["op", "dtype", "n", "rows", "1 thread", f"{all_threads} threads", "1thr/all"]
    widths = [5, 7, 8, 5, 10, 10, 8]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(cols))
    print("-" * len(line(cols)))
    worse = 0
    for op, dtype, n, rows, t1, tall in rows_out:
        worse += tall > t1
        print(line([op, dtype, n, rows, fmt_time(t1), fmt_time(tall), fmt_ratio(t1, tall)]))
    print(f"\nrows where {all_threads} threads were slower than 1: {worse} of {len(rows_out)}")
    print(f"load average with the busy processes running: {load}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
