"""Machine facts the Python benchmarks print beside their timings, and their timing loop."""

import argparse
import os
import platform
import time


def physical_cores() -> int | None:
    """Distinct (package, core) pairs among the CPUs this process may run on."""
    try:
        cpus = os.sched_getaffinity(0)
    except AttributeError:
        cpus = range(os.cpu_count() or 1)
    cores = set()
    for cpu in cpus:
        base = f"/sys/devices/system/cpu/cpu{cpu}/topology/"
        try:
            with open(base + "physical_package_id") as f:
                pkg = f.read().strip()
            with open(base + "core_id") as f:
                core = f.read().strip()
        except OSError:
            return None
        cores.add((pkg, core))
    return len(cores) or None


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def loadavg() -> str:
    try:
        return " ".join(f"{v:.2f}" for v in os.getloadavg())
    except OSError:
        return "?"


def quick_run() -> float:
    """Reads --quick and prints the machine line; returns the seconds each timing loop should last."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    quick = ap.parse_args().quick
    print(f"cpu: {cpu_model()}; load average at start: {loadavg()}")
    return 0.05 if quick else 0.5


def best_per_call(fn, min_time: float, passes: int = 3) -> float:
    """Best seconds per call over `passes` loops, each of enough calls to last about min_time."""
    return best_per_call_each([fn], min_time, passes)[0]


def best_per_call_each(fns, min_time: float, passes: int = 3) -> list[float]:
    """best_per_call of each function, with their loops taken in turn (f, g, f, g, ...): a change of the
    machine's load between loops then hits every function alike, which matters when their ratio is the point."""
    calls = []
    for fn in fns:
        t0 = time.perf_counter()
        fn()
        calls.append(max(1, round(min_time / max(time.perf_counter() - t0, 1e-6))))
    best = [float("inf")] * len(fns)
    for _ in range(passes):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(calls[i]):
                fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / calls[i])
    return best


def row_batch_setup(doc: str, sr: int, peer: str) -> tuple[int, float, list[int]]:
    """The command line and header of the benchmarks on 64 rows of 1 s (--quick: 8).

    Returns the rows, the minimum time per timing loop and the thread counts
    (1 and one per physical core).
    """
    import numpy as np
    import scipy

    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="8 rows: a smoke check")
    args = ap.parse_args()
    rows = 8 if args.quick else 64
    min_time = 0.05 if args.quick else 0.3
    t_all = physical_cores() or os.cpu_count() or 1
    threads = [1, t_all] if t_all > 1 else [1]
    print(f"numpy {np.__version__}, scipy {scipy.__version__}, Python {platform.python_version()}, {cpu_model()}")
    print(f"input: {rows} rows x 1 s at {sr} Hz; tonvik threads {threads}; {peer} on 1 thread")
    print(f"load average at start: {loadavg()}", flush=True)
    return rows, min_time, threads


def ms_by_threads(fn, threads, min_time: float, set_threads) -> list[tuple[int, float, float]]:
    """(threads, ms per call, speed-up over the first count) for each count; the setting is automatic after."""
    out = []
    try:
        for t in threads:
            set_threads(t)
            ms = best_per_call(fn, min_time) * 1e3
            out.append((t, ms, (out[0][1] if out else ms) / ms))
    finally:
        set_threads(0)
    return out


def finish(bad: list[str]) -> int:
    """Prints the load at the end and any mismatches; the exit status."""
    print(f"load average at end: {loadavg()}")
    for b in bad:
        print("MISMATCH", b)
    return 1 if bad else 0


def metal_tensor(x, code: int, bits: int):
    """A testing-module device buffer holding x and a DLPack capsule of it: (address, capsule)."""
    from tonvik import _metal

    addr = _metal._testing.buffer(x.nbytes)
    _metal._testing.write(addr, 0, x.tobytes())
    return addr, _metal.make_mps_dlpack(addr, 0, list(x.shape), code, bits)
