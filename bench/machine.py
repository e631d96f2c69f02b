"""Machine facts the Python benchmarks print beside their timings, and their timing loop."""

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


def best_per_call(fn, min_time: float, passes: int = 3) -> float:
    """Best seconds per call over `passes` loops, each of enough calls to last about min_time."""
    t0 = time.perf_counter()
    fn()
    calls = max(1, round(min_time / max(time.perf_counter() - t0, 1e-6)))
    best = float("inf")
    for _ in range(passes):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best
