"""A/B of two builds of tonvik's _cpu on batch rows (1 thread by default), FFTW alongside.

    .venv/bin/python bench/ab.py OLD_DIR NEW_DIR [--rounds 4] [--cpu 5] [--threads 1] [--case fft:complex128:1024:2000]
        [--out-offset 16]

A case is op:dtype:n:rows with op fft, rfft or irfft; an irfft case names the
real output's dtype (irfft:float64:1024:2000).

OLD_DIR and NEW_DIR each hold a `tonvik` package (copy the installed one aside
before rebuilding). Each round runs one process per build, alternating, pinned
to one core (to --threads cores with --threads), and each process times tonvik
and an FFTW_MEASURE plan of the same thread count on the same input, so load
from elsewhere hits both columns of a row alike. FFTW's plans are made once
per run and handed on as wisdom. Prints per row the best time of each build,
new/old, and each build's median tonvik/FFTW.

fft cases write into an `out` array: numpy's own (np.empty_like, whose data
malloc places where it likes, often 16 bytes past a 32-byte boundary), or
with --out-offset B one whose data starts B bytes past a 64-byte boundary.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile

DEFAULT_CASES = ["rfft:float64:256:2000", "rfft:float64:1024:2000", "rfft:float64:4096:1000",
                 "fft:complex128:256:2000", "fft:complex128:512:2000", "fft:complex128:1024:2000",
                 "fft:complex128:2048:1000", "fft:complex64:1024:2000"]


def shifted_empty(shape: tuple[int, ...], dtype, offset: int):
    """An uninitialised C array whose data starts `offset` bytes past a 64-byte boundary."""
    import numpy as np
    import pyfftw

    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape)) * dtype.itemsize
    buf = pyfftw.empty_aligned(nbytes + 64, dtype=np.uint8, n=64)
    return buf[offset:offset + nbytes].view(dtype).reshape(shape)


def child(cases: list[str], threads: int, out_offset: int | None) -> None:
    """Runs in the pinned process: one JSON line per case."""
    import numpy as np
    import pyfftw
    from machine import best_per_call
    from tonvik import _cpu

    _cpu.set_num_threads(threads)
    # Plans of earlier processes of this run: FFTW_MEASURE of a long row takes seconds.
    wisdom = os.environ.get("AB_WISDOM")
    if wisdom and os.path.exists(wisdom):
        with open(wisdom, "rb") as f:
            pyfftw.import_wisdom(pickle.load(f))
    rng = np.random.default_rng(0)
    for case in cases:
        op, dtype, n, rows = case.split(":")
        n, rows = int(n), int(rows)
        x = pyfftw.empty_aligned((rows, n), dtype=dtype)
        if op == "rfft":
            out = pyfftw.empty_aligned((rows, n // 2 + 1), dtype=np.result_type(dtype, np.complex64))
            plan = pyfftw.FFTW(x, out, axes=(1,), flags=("FFTW_MEASURE",), threads=threads,
                                 planning_timelimit=5.0)
            x[...] = rng.standard_normal((rows, n))
            fn = lambda: _cpu.rfft_cpu(x)  # noqa: E731
        elif op == "irfft":  # dtype names the real output
            X = pyfftw.empty_aligned((rows, n // 2 + 1), dtype=np.result_type(dtype, np.complex64))
            plan = pyfftw.FFTW(X, x, axes=(1,), direction="FFTW_BACKWARD", flags=("FFTW_MEASURE", "FFTW_DESTROY_INPUT"),
                               threads=threads, planning_timelimit=5.0)
            X[...] = np.fft.rfft(rng.standard_normal((rows, n)))
            spectrum = X.copy()  # FFTW's plan may overwrite X; ours reads a copy that stays whole
            fn = lambda: _cpu.irfft_cpu(spectrum, n)  # noqa: E731
        else:
            out = pyfftw.empty_aligned((rows, n), dtype=dtype)
            plan = pyfftw.FFTW(x, out, axes=(1,), flags=("FFTW_MEASURE",), threads=threads,
                                 planning_timelimit=5.0)
            x[...] = rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))
            mine = np.empty_like(x) if out_offset is None else shifted_empty(x.shape, x.dtype, out_offset)
            fn = lambda: _cpu.fft_cpu(x, False, out=mine)  # noqa: E731
        fn()  # first touch of the output, plans and tables
        times = {"tonvik": best_per_call(fn, 0.03, 7), "fftw": best_per_call(plan, 0.03, 7)}
        print(json.dumps({"case": case, **times}), flush=True)
    if wisdom:
        with open(wisdom, "wb") as f:
            pickle.dump(pyfftw.export_wisdom(), f)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--threads", type=int, default=1, help="threads of tonvik and FFTW; pinned to cores "
                    "--cpu - threads + 1 .. --cpu")
    ap.add_argument("--case", action="append")
    ap.add_argument("--out-offset", type=int, default=None, help="bytes past a 64-byte boundary at which "
                    "the output of fft cases starts (a multiple of 8); default numpy's own placement")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    cases = args.case or DEFAULT_CASES
    if args.child:
        child(cases, args.threads, args.out_offset)
        return
    if args.out_offset is not None and not 0 <= args.out_offset < 64:
        ap.error("--out-offset must lie in [0, 64)")

    print(f"load average at start: {os.getloadavg()}")
    times: dict[tuple[str, str], list[tuple[float, float]]] = {}
    wisdom = os.path.join(tempfile.mkdtemp(prefix="ab-"), "wisdom.pickle")
    for _ in range(args.rounds):
        for name, path in (("old", args.old), ("new", args.new)):
            cpus = f"{max(args.cpu - args.threads + 1, 0)}-{args.cpu}"
            cmd = ["taskset", "-c", cpus, sys.executable, __file__, args.old, args.new, "--child",
                   "--threads", str(args.threads)]
            if args.out_offset is not None:
                cmd += ["--out-offset", str(args.out_offset)]
            for c in cases:
                cmd += ["--case", c]
            # bench/ stays on the path for machine.py; the build comes first.
            env = dict(os.environ, AB_WISDOM=wisdom,
                       PYTHONPATH=os.pathsep.join([path, os.path.dirname(os.path.abspath(__file__))]))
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
