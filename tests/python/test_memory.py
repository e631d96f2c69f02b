"""Memory as a user sees it: the resident size of a fresh process (/proc/self/statm)
and its peak (VmHWM), not the library's own count of bytes."""
import json
import sys

import pytest
from conftest import MEMORY_PROBES

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

MiB = 2**20
# Each kind of engine table (twiddles, row plans, split tables, Bluestein and
# Rader plans) keeps up to 64 MiB besides the one it built last.
TABLE_BUDGET = 64 * MiB
# Real-FFT workspaces a thread keeps besides the one in use.
WORKSPACE_BUDGET = 8 * MiB
THREADS = 4

PRELUDE = """
import json, os, sys
import numpy as np
from tonvik import _cpu
""" + MEMORY_PROBES + """
rng = np.random.default_rng(7)
"""

# Work that leaves per-thread memory, tables and freed pages behind: setup
# (made before the baseline is read), the work, and for sweeps over many
# lengths the kinds of engine table they fill.
WORK = {
    "rfft_sweep": (
        "x = rng.standard_normal(8000)",
        "for n in np.linspace(3000, 8000, 2000).astype(int): _cpu.rfft_cpu(x[:n])",
        5,
    ),
    "stft_sweep": (
        "x = rng.standard_normal((2, 44100)).astype(np.float32)",
        "for n in range(2001, 8001, 20): _cpu.stft_cpu(x, 'hann', n, n // 4, True, 'magnitude')",
        5,
    ),
    "bluestein_row": (
        "x = rng.standard_normal(2**21 + 2, dtype=np.float32)",
        "_cpu.rfft_cpu(x)",
        None,
    ),
    "pow2_row": (
        "x = rng.standard_normal(2**22)",
        "_cpu.rfft_cpu(x)",
        None,
    ),
}


def child(run_python, code):
    return json.loads(run_python(PRELUDE + code, TONVIK_NUM_THREADS=str(THREADS), OMP_NUM_THREADS=None))


@pytest.mark.parametrize("work", list(WORK))
def test_memory_kept_and_given_back(run_python, work):
    """Between clears a sweep keeps no more than the budgets; clear_plans and
    drain_pool bring the process back to where it started."""
    setup, body, kinds = WORK[work]
    r = child(run_python, f"""{setup}
base = rss()
{body}
kept = rss()
_cpu.clear_plans()
_cpu.drain_pool()
print(json.dumps({{'base': base, 'kept': kept, 'cleared': rss()}}))
""")
    if kinds:
        budgets = kinds * TABLE_BUDGET + THREADS * WORKSPACE_BUDGET
        assert r["kept"] - r["base"] <= budgets + 100 * MiB, r
    assert r["cleared"] - r["base"] <= 50 * MiB, r


# One long row's peak above the resident size before the call, against its
# input and output together.
# A power-of-two row holds besides its output the four-step's transposition
# buffer, its twiddles and the split table (half a row): about twice its input
# and output. A Bluestein row of a prime n convolves over m >= 2n points (an
# even n over m >= n, its half length): the kernel spectrum, its four-step
# twiddles, the work row and the transposition buffer, m complex values each,
# and the chirp take about ten times (six for an even n). A row of k times a
# prime p convolves over the p points alone, its other steps in its output:
# under three times, or six for an odd real row, which also packs itself into
# two complex rows of n.
@pytest.mark.parametrize("op, n, dtype, factor", [
    ("rfft", 2**22, "float64", 3), ("rfft", 2**23, "float32", 3),
    ("rfft", 2**21 + 2, "float32", 7), ("rfft", 2000003, "float32", 11),
    ("rfft", 6 * 1000003, "float32", 3), ("rfft", 3 * 1000003, "float32", 6.5),
    ("fft", 3 * 1000003, "complex64", 3),
])
def test_long_row_peak(run_python, op, n, dtype, factor):
    make = (f"rng.standard_normal({n}).astype(np.{dtype})" if op == "rfft" else
            f"(rng.standard_normal({n}) + 1j * rng.standard_normal({n})).astype(np.{dtype})")
    call = "_cpu.rfft_cpu(x)" if op == "rfft" else "_cpu.fft_cpu(x, inverse=False)"
    r = child(run_python, f"""
x = {make}
base = rss()
reset_peak()
y = {call}
print(json.dumps({{'base': base, 'peak': peak(), 'io': x.nbytes + y.nbytes, 'out': y.nbytes}}))
""")
    above = r["peak"] - r["base"]
    assert above >= r["out"], r  # the peak is this call's, not an earlier one
    assert above <= factor * r["io"], r


def test_clear_beside_running_transforms(run_python):
    """clear_plans on one thread while another transforms: no result changes."""
    bad = child(run_python, """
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
""")
    assert bad == []


def test_long_row_under_an_address_space_limit(run_python):
    """One long row leaves its tables and idle blocks behind, more than a limit on the address space leaves room for
    beside the next: an allocation that fails lets go of them and tries once more, and the next row is computed.
    A tone of bin k0 lands on bin k0 alone. Two threads: each further worker's malloc arena takes 64 MiB of the limit."""
    out = run_python(PRELUDE + """
import resource
def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(2.1 * 2**30), hard))
x = np.ones(17 * 1000003, np.complex64)
y = _cpu.fft_cpu(x, False)
del y, x
n, k0 = 19 * 1000003, 123457
x = np.empty(n, np.complex64)
for s in range(0, n, 2**20):  # in slices: whole-row temporaries would take the room under test
    j = np.arange(s, min(s + 2**20, n))
    x[s:s + j.size] = np.exp(2j * np.pi / n * (k0 * j % n))
y = _cpu.fft_cpu(x, False)
y[k0] -= n
print(json.dumps({'err': float(np.abs(y).max()) / n}))
""", TONVIK_NUM_THREADS="2", OMP_NUM_THREADS=None)
    r = json.loads(out)
    assert r["err"] <= 1e-6, r  # 4e-8 measured
