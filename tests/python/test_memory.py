"""Memory as a user sees it: the resident size of a fresh process (/proc/self/statm)
and its peak (ru_maxrss), not the library's own count of bytes."""
import json
import sys

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

MiB = 2**20
# Each kind of engine table (twiddles, row plans, split tables, Bluestein and
# Rader plans) keeps up to 64 MiB besides the one it built last.
TABLE_BUDGET = 64 * MiB
# Real-FFT workspaces a thread keeps besides the one in use.
WORKSPACE_BUDGET = 8 * MiB
THREADS = 4

PRELUDE = """
import json, os, resource, sys
import numpy as np
from tonvik import _cpu

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

rng = np.random.default_rng(7)
"""

# Work that leaves per-thread memory, tables and freed pages behind; x is made
# before the baseline is read.
WORK = {
    "rfft_sweep": (
        "x = rng.standard_normal(8000)",
        "for n in np.linspace(3000, 8000, 2000).astype(int): _cpu.rfft_cpu(x[:n])",
    ),
    "stft_sweep": (
        "x = rng.standard_normal((2, 44100)).astype(np.float32)",
        "for n in range(2001, 8001, 20): _cpu.stft_cpu(x, 'hann', n, n // 4, True, 'magnitude')",
    ),
    "bluestein_row": (
        "x = rng.standard_normal(2**21 + 2, dtype=np.float32)",
        "_cpu.rfft_cpu(x)",
    ),
    "pow2_row": (
        "x = rng.standard_normal(2**22)",
        "_cpu.rfft_cpu(x)",
    ),
}


def measure(run_python, work, after):
    setup, body = WORK[work]
    code = PRELUDE + setup + "\nbase = rss()\n" + body + "\n" + after
    return json.loads(run_python(code, TONVIK_NUM_THREADS=str(THREADS), OMP_NUM_THREADS=None))


@pytest.mark.parametrize("work", list(WORK))
def test_clear_and_drain_give_memory_back(run_python, work):
    r = measure(run_python, work, "_cpu.clear_plans(); _cpu.drain_pool()\n"
                                  "print(json.dumps({'base': base, 'after': rss()}))")
    assert r["after"] - r["base"] <= 50 * MiB, r


@pytest.mark.parametrize("work, kinds", [("rfft_sweep", 5), ("stft_sweep", 5)])
def test_sweep_stays_within_budgets(run_python, work, kinds):
    r = measure(run_python, work, "print(json.dumps({'base': base, 'after': rss()}))")
    budgets = kinds * TABLE_BUDGET + THREADS * WORKSPACE_BUDGET
    assert r["after"] - r["base"] <= budgets + 100 * MiB, r


# One long row's peak above the resident size before the call, against its
# input and output together.
@pytest.mark.parametrize("n, dtype", [(2**22, "float64"), (2**23, "float32")])
def test_long_row_peak(run_python, n, dtype):
    code = PRELUDE + f"""
x = rng.standard_normal({n}, dtype=np.{dtype})
base, before = rss(), peak()
y = _cpu.rfft_cpu(x)
print(json.dumps({{'base': base, 'before': before, 'peak': peak(), 'io': x.nbytes + y.nbytes, 'out': y.nbytes}}))
"""
    r = json.loads(run_python(code, TONVIK_NUM_THREADS=str(THREADS), OMP_NUM_THREADS=None))
    above = r["peak"] - r["base"]
    assert above >= r["out"], r  # the peak is this call's, not an earlier one
    assert above <= 3 * r["io"], r


def test_clear_beside_running_transforms(run_python):
    """clear_plans on one thread while another transforms: no result changes."""
    code = PRELUDE + """
import threading
x = rng.standard_normal((3, 20000)).astype(np.float32)
lens = [4099, 8190, 5000, 20000]
want = [_cpu.rfft_cpu(x[:, :n]) for n in lens] + [_cpu.stft_cpu(x, "hann", 3001, 700, True, "complex")]
done = threading.Event()
bad = []

def transform():
    for _ in range(30):
        got = [_cpu.rfft_cpu(x[:, :n]) for n in lens] + [_cpu.stft_cpu(x, "hann", 3001, 700, True, "complex")]
        bad.extend(i for i, (g, w) in enumerate(zip(got, want)) if not np.array_equal(g, w))
    done.set()

t = threading.Thread(target=transform)
t.start()
while not done.is_set():
    _cpu.clear_plans()
    _cpu.drain_pool()
t.join()
print(json.dumps(bad))
"""
    assert json.loads(run_python(code, TONVIK_NUM_THREADS=str(THREADS), OMP_NUM_THREADS=None)) == []
