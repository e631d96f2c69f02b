"""Times tonvik's batched FFTs against numpy.fft, scipy.fft and pyFFTW.

    .venv/bin/python bench/fft.py            # full run, about 2-3 minutes
    .venv/bin/python bench/fft.py --quick    # reduced set, a smoke check
    .venv/bin/python bench/fft.py --large-prime   # single rows with a large prime factor only

Every library runs in this one process on the same aligned input. A time is the
best of K repeats, a repeat being a loop of calls of about REPEAT seconds. The
repeats are spread over K passes through the whole table rather than taken back
to back, so that a burst of load from elsewhere on the machine (a build, say)
spoils at most one repeat of a case instead of all of them.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time

import numpy as np
import scipy
import scipy.fft

from machine import cpu_model, loadavg, physical_cores
from tonvik import _cpu

try:
    import pyfftw
except ImportError:  # the FFTW columns are then left out
    pyfftw = None

try:
    from importlib.metadata import version as _dist_version
    TONVIK_VERSION = _dist_version("tonvik")
except Exception:
    TONVIK_VERSION = "?"

# (n, rows); rows == 1 is a single 1-D transform.
FULL_CASES = [(256, 1000), (512, 1000), (1024, 1000), (2048, 1000), (4096, 1000),
              (1000, 100), (1155, 100), (4099, 100),
              (1 << 16, 1), (1 << 20, 1)]
QUICK_CASES = [(512, 1000), (1155, 100), (1 << 16, 1)]
# Single long transforms only, powers of two and a 13-smooth length.
LONG_CASES = [(1 << 16, 1), (1 << 17, 1), (1 << 20, 1), (720720, 1)]
LIBS = ("tonvik", "numpy", "scipy", "fftw")


def fmt_time(s: float | None) -> str:
    if s is None:
        return "-"
    if s < 1e-3:
        return f"{s * 1e6:.1f} µs"
    if s < 1.0:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.3f} s"


def fmt_ratio(a: float | None, b: float | None) -> str:
    if a is None or b is None:
        return "-"
    return f"{a / b:.2f}"


def calls_for(fn, target: float) -> int:
    """How many calls make a loop of about target seconds."""
    fn()  # warm-up: plans, caches, first touch of the output memory
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    # A short loop refines the estimate for calls too fast to time alone.
    probe = max(1, int(0.25 * target / max(once, 1e-7)))
    t0 = time.perf_counter()
    for _ in range(probe):
        fn()
    per_call = (time.perf_counter() - t0) / probe
    return max(1, round(target / max(per_call, 1e-9)))


def time_loop(fn, calls: int, cap: float) -> float:
    """Seconds per call over a loop of calls, cut short after cap seconds: a call
    slowed down many times over by outside load must not stretch the whole run."""
    t0 = time.perf_counter()
    for done in range(1, calls + 1):
        fn()
        if time.perf_counter() - t0 > cap:
            break
    return (time.perf_counter() - t0) / done


class Entry:
    """One row of the table: an (op, dtype, n, rows, threads) and its callables."""

    def __init__(self, op, dtype, n, rows, threads, x, out, with_numpy):
        self.op, self.dtype, self.n, self.rows, self.threads = op, dtype, n, rows, threads
        self.x = x
        t = threads
        if op == "rfft":
            self.fns = {"tonvik": lambda: _cpu.rfft_cpu(x),
                        "scipy": lambda: scipy.fft.rfft(x, workers=t)}
            if with_numpy:
                self.fns["numpy"] = lambda: np.fft.rfft(x)
        else:
            self.fns = {"tonvik": lambda: _cpu.fft_cpu(x, False, out=out),
                        "scipy": lambda: scipy.fft.fft(x, workers=t)}
            if with_numpy:
                self.fns["numpy"] = lambda: np.fft.fft(x)
        self.plan = None
        self.plan_seconds = 0.0
        self.calls = {}
        self.best = {}
        self.ok = True


def make_input(op: str, dtype: str, shape, rng):
    real = np.float32 if dtype == "float32" else np.float64
    cplx = np.complex64 if dtype == "float32" else np.complex128
    in_dtype = real if op == "rfft" else cplx
    x = pyfftw.empty_aligned(shape, dtype=in_dtype) if pyfftw else np.empty(shape, in_dtype)
    if op == "rfft":
        x[...] = rng.standard_normal(shape)
    else:
        x[...] = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    return x


def table_inputs(cases, rng):
    """(op, dtype, n, rows, x, out) for every row of the table; out is fft's preallocated output."""
    for op in ("rfft", "fft"):
        for dtype in ("float32", "float64"):
            for n, rows in cases:
                shape = (n,) if rows == 1 else (rows, n)
                x = make_input(op, dtype, shape, rng)
                yield op, dtype, n, rows, x, (np.empty(shape, x.dtype) if op == "fft" else None)


def fftw_plan(op: str, x, threads: int, flag: str, timelimit: float):
    """A plan on aligned arrays of its own; measuring overwrites them, so x is copied in after."""
    a = pyfftw.empty_aligned(x.shape, dtype=x.dtype)
    out_shape = x.shape[:-1] + ((x.shape[-1] // 2 + 1) if op == "rfft" else x.shape[-1],)
    b = pyfftw.empty_aligned(out_shape, dtype=np.result_type(x.dtype, np.complex64))
    t0 = time.perf_counter()
    plan = pyfftw.FFTW(a, b, axes=(-1,), direction="FFTW_FORWARD", flags=(flag,),
                       threads=threads, planning_timelimit=timelimit)
    seconds = time.perf_counter() - t0
    a[...] = x
    return plan, seconds


def check(entry: Entry) -> bool:
    """A wrong answer would make a timing meaningless: compare once against numpy."""
    x, op = entry.x, entry.op
    ref = np.fft.rfft(x) if op == "rfft" else np.fft.fft(x)
    scale = np.max(np.abs(ref))
    tol = (1e-4 if entry.dtype == "float32" else 1e-11) * np.sqrt(np.log2(entry.n) + 1) * scale
    got = _cpu.rfft_cpu(x) if op == "rfft" else _cpu.fft_cpu(x, False)
    ok = np.max(np.abs(got - ref)) <= tol
    if entry.plan is not None:
        entry.plan.execute()
        ok = ok and np.max(np.abs(entry.plan.output_array - ref)) <= tol
    return bool(ok)


# Odd lengths, where real rows go through the engine two to a transform: rfft
# of plain rows against rows whose levels alternate 1 and 1e-3, which share no
# transform (each row then takes one of its own).
PAIRING_CASES = [(81, 2000), (1155, 200), (4099, 100)]


def pairing_section(rng, passes: int, repeat: float) -> None:
    print("odd lengths, 1 thread: rows that cannot share a transform (levels alternating 1 and 1e-3)")
    cols = ["dtype", "n", "rows", "shared", "alone", "alone/shared"]
    widths = [7, 6, 5, 10, 10, 12]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(cols))
    _cpu.set_num_threads(1)
    try:
        for dtype in (np.float32, np.float64):
            for n, rows in PAIRING_CASES:
                plain = rng.standard_normal((rows, n)).astype(dtype)
                mixed = plain.copy()
                mixed[1::2] *= 1e-3
                best = {}
                for name, x in (("shared", plain), ("alone", mixed)):
                    fn = lambda x=x: _cpu.rfft_cpu(x)
                    calls = calls_for(fn, repeat)
                    best[name] = min(time_loop(fn, calls, 3 * repeat) for _ in range(passes))
                print(line([np.dtype(dtype).name, n, rows, fmt_time(best["shared"]), fmt_time(best["alone"]),
                            fmt_ratio(best["alone"], best["shared"])]))
    finally:
        _cpu.set_num_threads(0)
    print()


# Single float32 rows whose length has a large prime factor beside small ones
# (1000003 and 2796203 are prime; 2^24 + 2 = 6 x 2796203): Bluestein rows,
# after a warm-up call that builds their tables.
LARGE_PRIME_CASES = [1000003, 2 * 1000003, 3 * 1000003, 6 * 1000003, 2796203, 2 * 2796203, (1 << 24) + 2]


def large_prime_section(rng, passes: int, all_threads: int) -> None:
    print(f"rfft float32, one row with a large prime factor: tonvik at 1 and {all_threads} threads "
          "against scipy.fft (1 thread) and numpy.fft; best of "
          f"{passes} calls after a warm-up call, load {loadavg()}")
    cols = ["n", "first", "tv 1thr", f"tv {all_threads}thr", "scipy", "numpy", "sp/tv1", "sp/tvN", "np/tv1"]
    widths = [9, 9, 9, 9, 9, 9, 7, 7, 7]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(cols))
    best_of = lambda fn: min(time_loop(fn, 1, 0.0) for _ in range(passes))
    try:
        for n in LARGE_PRIME_CASES:
            x = rng.standard_normal(n).astype(np.float32)
            _cpu.set_num_threads(1)
            first = time_loop(lambda: _cpu.rfft_cpu(x), 1, 0.0)
            tv1 = best_of(lambda: _cpu.rfft_cpu(x))
            _cpu.set_num_threads(all_threads)
            _cpu.rfft_cpu(x)  # wakes the pool
            tvn = best_of(lambda: _cpu.rfft_cpu(x))
            sp = best_of(lambda: scipy.fft.rfft(x, workers=1))
            npt = best_of(lambda: np.fft.rfft(x))
            print(line([n, fmt_time(first), fmt_time(tv1), fmt_time(tvn), fmt_time(sp), fmt_time(npt),
                        fmt_ratio(sp, tv1), fmt_ratio(sp, tvn), fmt_ratio(npt, tv1)]), flush=True)
    finally:
        _cpu.set_num_threads(0)
    print(f"load average at end: {loadavg()}")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a reduced set, for smoke checks")
    ap.add_argument("--long", action="store_true", help="single long transforms only")
    ap.add_argument("--pairing", action="store_true", help="the odd-length pairing table only")
    ap.add_argument("--large-prime", action="store_true",
                    help="the single rows with a large prime factor only")
    ap.add_argument("--fftw-plan-seconds", type=float, default=5.0, metavar="S",
                    help="time limit of each FFTW_MEASURE plan (default 5; longer gives FFTW "
                         "better plans for 2^16 and 2^20 at the cost of run time)")
    args = ap.parse_args()

    logical = os.cpu_count() or 1
    phys = physical_cores()
    all_threads = phys or logical
    thread_counts = [1] if all_threads == 1 else [1, all_threads]
    cases = QUICK_CASES if args.quick else LONG_CASES if args.long else FULL_CASES
    passes, repeat = (3, 0.01) if args.quick else (4, 0.05)
    # Measuring plans for the prime length and the long single transforms takes seconds, far
    # longer on a busy machine: the limit keeps the run bounded, FFTW then keeps
    # the best plan found so far. A smoke check needs no tuned plans at all.
    fftw_flag = "FFTW_ESTIMATE" if args.quick else "FFTW_MEASURE"
    fftw_timelimit = args.fftw_plan_seconds

    print(f"tonvik {TONVIK_VERSION}, numpy {np.__version__}, scipy {scipy.__version__}, "
          + (f"pyfftw {pyfftw.__version__} ({pyfftw._threading_type} threads)" if pyfftw
             else "pyfftw not installed: FFTW columns skipped (pip install -r requirements-bench.txt)"))
    print(f"Python {platform.python_version()}, {cpu_model()}")
    print(f"cpus: os.cpu_count()={logical}, physical cores={phys if phys else '?'}; "
          f"'all threads' = {all_threads} ({'physical core count' if phys else 'os.cpu_count()'})")
    for var in ("OPENBLAS_CORETYPE", "OMP_NUM_THREADS", "TONVIK_NUM_THREADS"):
        if os.environ.get(var):
            print(f"note: {var}={os.environ[var]}")
    print(f"load average at start: {loadavg()}")
    print(f"time per call: best of {passes} repeats of ~{repeat * 1e3:.0f} ms loops, one per pass "
          "through the table")
    print("tonvik fft writes into a preallocated out=, rfft allocates (as numpy and scipy do)"
          + (f"; fftw = {fftw_flag} plan made beforehand (at most {fftw_timelimit:g} s), "
             "execute() only" if pyfftw else ""))
    print("numpy has no thread control: timed once, in the 1-thread row; its ratio in the "
          "all-threads row uses that same time. ratio > 1: tonvik faster")
    print(flush=True)

    rng = np.random.default_rng(1234)
    if not args.long and not args.quick:
        large_prime_section(rng, 3, all_threads)
        if args.large_prime:
            return 0
    if not args.long:
        pairing_section(rng, passes, repeat)
        if args.pairing:
            print(f"load average at end: {loadavg()}")
            return 0
    start = time.perf_counter()
    entries = []
    try:
        for op, dtype, n, rows, x, out in table_inputs(cases, rng):
            for t in thread_counts:
                e = Entry(op, dtype, n, rows, t, x, out, with_numpy=(t == thread_counts[0]))
                if pyfftw is not None:
                    e.plan, e.plan_seconds = fftw_plan(op, x, t, fftw_flag, fftw_timelimit)
                    e.fns["fftw"] = e.plan.execute
                    if e.plan_seconds > 1.0:
                        print(f"[FFTW plan {op} {dtype} n={n} rows={rows} thr={t}: "
                              f"{e.plan_seconds:.1f} s]", file=sys.stderr, flush=True)
                entries.append(e)
        print(f"[setup {time.perf_counter() - start:.1f} s]", file=sys.stderr, flush=True)

        for e in entries:
            _cpu.set_num_threads(e.threads)
            e.calls = {name: calls_for(fn, repeat) for name, fn in e.fns.items()}
            e.best = {name: float("inf") for name in e.fns}
        for p in range(passes):
            for e in entries:
                _cpu.set_num_threads(e.threads)
                for name, fn in e.fns.items():
                    fn()  # untimed: brings the data back into cache, wakes the pool
                    e.best[name] = min(e.best[name], time_loop(fn, e.calls[name], 3 * repeat))
            print(f"[pass {p + 1}/{passes} done at {time.perf_counter() - start:.1f} s, "
                  f"load {loadavg()}]", file=sys.stderr, flush=True)
        for e in entries:
            _cpu.set_num_threads(e.threads)
            e.ok = check(e)
    finally:
        _cpu.set_num_threads(0)

    cols = ["op", "dtype", "n", "rows", "thr", "tonvik", "numpy", "scipy", "fftw",
            "np/tv", "sp/tv", "fftw/tv"]
    widths = [5, 7, 8, 5, 3, 10, 10, 10, 10, 6, 6, 7]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(cols))
    print("-" * len(line(cols)))
    numpy_time = None
    slower = []
    for e in entries:
        if "numpy" in e.best:
            numpy_time = e.best["numpy"]
        tv, fw, sp = e.best["tonvik"], e.best.get("fftw"), e.best["scipy"]
        np_col = fmt_time(e.best["numpy"]) if "numpy" in e.best else "·"
        vals = [e.op, e.dtype, e.n, e.rows, e.threads, fmt_time(tv), np_col, fmt_time(sp),
                fmt_time(fw), fmt_ratio(numpy_time, tv), fmt_ratio(sp, tv), fmt_ratio(fw, tv)]
        print(line(vals) + ("" if e.ok else "  WRONG RESULT"))
        if fw is not None and fw < tv:
            slower.append(e)

    print()
    if pyfftw is not None:
        if slower:
            print("tonvik slower than FFTW (tonvik time / FFTW time):")
            for e in slower:
                print(f"  {e.op} {e.dtype} n={e.n} rows={e.rows} threads={e.threads}: "
                      f"{e.best['tonvik'] / e.best['fftw']:.2f}x")
        else:
            print("tonvik at least as fast as FFTW in every case")
        plan_seconds = [e.plan_seconds for e in entries]
        print(f"FFTW planning (not timed above): {len(plan_seconds)} plans, "
              f"{sum(plan_seconds):.1f} s in all, longest {max(plan_seconds):.1f} s")
        capped = [e for e in entries if e.plan_seconds >= 0.95 * fftw_timelimit]
        if capped:
            print("  plans cut short by the time limit (FFTW may be slower there than it could be): "
                  + ", ".join(f"{e.op} {e.dtype} n={e.n} thr={e.threads}" for e in capped))
    bad = [e for e in entries if not e.ok]
    if bad:
        print(f"WRONG RESULTS in {len(bad)} row(s): the timings of those rows mean nothing")
    print(f"load average at end: {loadavg()}; total {time.perf_counter() - start:.1f} s")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
