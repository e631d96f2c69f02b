"""A/B of two builds of tonvik's _cpu on the 1-thread batch rows, FFTW alongside.

    .venv/bin/python bench/ab.py OLD_DIR NEW_DIR [--rounds 4] [--cpu 5] [--case fft:complex128:1024:2000 ...]

OLD_DIR and NEW_DIR each hold a `tonvik` package (copy the installed one aside
before rebuilding). Each round runs one process per build, alternating, pinned
to one core, and each process times tonvik and an FFTW_MEASURE plan on the same
input, so load from elsewhere hits both columns of a row alike. Prints per row
the best time of each build, new/old, and each build's median tonvik/FFTW.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

DEFAULT_CASES = ["rfft:float64:256:2000", "rfft:float64:1024:2000", "rfft:float64:4096:1000",
                 "fft:complex128:256:2000", "fft:complex128:512:2000", "fft:complex128:1024:2000",
                 "fft:complex128:2048:1000", "fft:complex64:1024:2000"]


def child(cases: list[str]) -> None:
    """Runs in the pinned process: one JSON line per case."""
    import numpy as np
    import pyfftw
    from machine import best_per_call
    from tonvik import _cpu

    _cpu.set_num_threads(1)
    rng = np.random.default_rng(0)
    for case in cases:
        op, dtype, n, rows = case.split(":")
        n, rows = int(n), int(rows)
        x = pyfftw.empty_aligned((rows, n), dtype=dtype)
        if op == "rfft":
            out = pyfftw.empty_aligned((rows, n // 2 + 1), dtype=np.result_type(dtype, np.complex64))
            plan = pyfftw.FFTW(x, out, axes=(1,), flags=("FFTW_MEASURE",), threads=1)
            x[...] = rng.standard_normal((rows, n))
            fn = lambda: _cpu.rfft_cpu(x)  # noqa: E731
        else:
            out = pyfftw.empty_aligned((rows, n), dtype=dtype)
            plan = pyfftw.FFTW(x, out, axes=(1,), flags=("FFTW_MEASURE",), threads=1)
            x[...] = rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))
            mine = np.empty_like(x)
            fn = lambda: _cpu.fft_cpu(x, False, out=mine)  # noqa: E731
        fn()  # first touch of the output, plans and tables
        times = {"tonvik": best_per_call(fn, 0.03, 7), "fftw": best_per_call(plan, 0.03, 7)}
        print(json.dumps({"case": case, **times}), flush=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--case", action="append")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    cases = args.case or DEFAULT_CASES
    if args.child:
        child(cases)
        return

    print(f"load average at start: {os.getloadavg()}")
    times: dict[tuple[str, str], list[tuple[float, float]]] = {}
    for _ in range(args.rounds):
        for name, path in (("old", args.old), ("new", args.new)):
            cmd = ["taskset", "-c", str(args.cpu), sys.executable, __file__, args.old, args.new, "--child"]
            for c in cases:
                cmd += ["--case", c]
            # bench/ stays on the path for machine.py; the build comes first.
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([path, os.path.dirname(os.path.abspath(__file__))]))
            res = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
            for line in res.stdout.splitlines():
                r = json.loads(line)
                times.setdefault((r["case"], name), []).append((r["tonvik"], r["fftw"]))
    print(f"load average at end: {os.getloadavg()}")
    print(f"{'case':28s} {'old us':>9s} {'new us':>9s} {'new/old':>8s} {'old/fftw':>9s} {'new/fftw':>9s}")
    for c in cases:
        old, new = times[(c, "old")], times[(c, "new")]
        med = lambda v: sorted(t / f for t, f in v)[len(v) // 2]  # noqa: E731
        bo, bn = min(t for t, _ in old), min(t for t, _ in new)
        print(f"{c:28s} {bo * 1e6:9.0f} {bn * 1e6:9.0f} {bn / bo:8.3f} {med(old):9.3f} {med(new):9.3f}")


if __name__ == "__main__":
    main()
