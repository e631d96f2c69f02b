"""Memory as a user sees it: the resident size of a fresh process (/proc/self/statm)
and its peak (VmHWM), not the library's own count of bytes."""
import json
import os
import sys

import numpy as np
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


# Under a limit on the address space the system refuses a worker thread its
# stack (8 MiB, and a 64 MiB malloc arena at its first allocation): with 4 MiB
# of room no worker starts, with 48 MiB a few do. The calls run on the threads
# that started, the caller's at least, or raise MemoryError.
LIMITED = PRELUDE + """
import resource

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

def threads():
    return len(os.listdir("/proc/self/task"))

def under_limit(room, calls):
    '''Each call's result, or the name of what it raised, with room bytes of address space to spare.'''
    before = threads()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + room, hard))
    got = []
    for call in calls:
        try:
            got.append(call())
        except Exception as e:
            got.append(type(e).__name__)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return got, threads() - before
"""


def numpy_stft_power(x, n_fft, hop):
    import scipy.signal

    frames = np.lib.stride_tricks.sliding_window_view(
        np.pad(x.astype(np.float64), ((0, 0), (n_fft // 2, n_fft // 2)), "reflect"), n_fft, axis=1)[:, ::hop]
    X = np.fft.rfft(frames * scipy.signal.get_window("hann", n_fft), axis=-1)
    return (np.abs(X) ** 2).transpose(0, 2, 1)


@pytest.mark.skipif(os.cpu_count() < 2, reason="a pool with workers")
@pytest.mark.parametrize("room_mib, warm", [(4, False), (48, False), (8, True)])
def test_cpu_calls_when_workers_cannot_start(run_python, tmp_path, room_mib, warm):
    """warm: the workers start at a call just before the limit, and take their thread-local memory before it."""
    rng = np.random.default_rng(5)
    z = (rng.standard_normal((64, 4096)) + 1j * rng.standard_normal((64, 4096))).astype(np.complex64)
    r = rng.standard_normal((64, 4096)).astype(np.float32)
    s = rng.standard_normal((4, 16384)).astype(np.float32)
    np.savez(tmp_path / "in.npz", z=z, r=r, s=s)
    out = tmp_path / "out.npz"
    started, later = json.loads(run_python(LIMITED + f"""
a = np.load({str(tmp_path / "in.npz")!r})
z, r, s = a["z"], a["r"], a["s"]
base = threads()
if {warm}:
    _cpu.fft_cpu(z[:, :256].copy(), False)
got, started = under_limit({room_mib} * 2**20, [
    lambda: _cpu.fft_cpu(z, False), lambda: _cpu.rfft_cpu(r), lambda: _cpu.stft_cpu(s, "hann", 1024, 256, True, "power")])
np.savez({str(out)!r}, *[g if isinstance(g, np.ndarray) else np.array(g) for g in got])
import time
time.sleep(0.2)  # past the pool's wait before it asks for the missing workers again
_cpu.fft_cpu(z, False)
print(json.dumps([started, threads() - base]))
""", TONVIK_NUM_THREADS="8", OMP_NUM_THREADS=None))
    workers = min(7, os.cpu_count() - 1)
    assert later == workers and (started < workers or room_mib > 4)  # without the limit they all start
    wants = [np.fft.fft(z.astype(np.complex128)), np.fft.rfft(r.astype(np.float64)), numpy_stft_power(s, 1024, 256)]
    with np.load(out) as f:
        got = [f[f"arr_{i}"] for i in range(len(wants))]
    for g, want in zip(got, wants):
        if g.dtype.kind == "U":
            assert room_mib > 4 and str(g) == "MemoryError", g
        else:
            assert np.abs(g - want).max() <= 1e-5 * np.abs(want).max()


# With no room or a few MiB (the limit set to the address space in use, or
# little above), a thread's first use of the module's thread-local memory may
# find none, and the C library ends the process instead of reporting it: the
# importing thread takes its own at import, a worker before it counts as
# started, and a worker for which the room is missing is not started. Each
# child starts its pool under the limit; several run at once, since what the
# system gives varies from run to run. The call gives its result or MemoryError.
ZERO_ROOM = """
import resource, sys, numpy as np
from tonvik import _cpu
a = np.load(sys.argv[1])
want = a["want"]
np.fft.fft(np.ones((64, 4096)))  # leaves freed memory in the heap, as work before the call would
vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[2]) * 2**20, resource.RLIM_INFINITY))
try:
    got = CALL
    print(float(np.abs(got - want).max() / np.abs(want).max()))
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(os.cpu_count() < 2, reason="a pool with workers")
@pytest.mark.parametrize("op, threads, room_mib", [
    ("stft", 8, 0), ("stft", 16, 3), ("fft", 16, 0), ("fft", 16, 3), ("conv_direct", 16, 0), ("conv_direct", 16, 1)])
def test_cpu_first_call_with_little_room(tmp_path, op, threads, room_mib):
    import subprocess

    rng = np.random.default_rng(5)
    if op == "stft":
        x = rng.standard_normal((4, 16384)).astype(np.float32)
        want, call = numpy_stft_power(x, 1024, 256), '_cpu.stft_cpu(a["x"], "hann", 1024, 256, True, "power")'
    elif op == "fft":
        x = (rng.standard_normal((64, 4096)) + 1j * rng.standard_normal((64, 4096))).astype(np.complex64)
        want, call = np.fft.fft(x.astype(np.complex128)), '_cpu.fft_cpu(a["x"], False)'
    else:
        import scipy.signal

        x = rng.standard_normal((64, 4096)).astype(np.float32)
        b = rng.standard_normal((1, 33)).astype(np.float32)
        want = scipy.signal.convolve(x.astype(np.float64), b.astype(np.float64))
        np.save(tmp_path / "b.npy", b)
        call = f'_cpu.conv_direct_cpu(a["x"], np.load({str(tmp_path / "b.npy")!r}), 0, 4128)'
    np.savez(tmp_path / "in.npz", x=x, want=want)
    env = dict(os.environ, TONVIK_NUM_THREADS=str(threads))
    env.pop("OMP_NUM_THREADS", None)
    code = ZERO_ROOM.replace("CALL", call)
    runs = [subprocess.Popen([sys.executable, "-c", code, str(tmp_path / "in.npz"), str(room_mib)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for p in runs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err[-300:]
        assert out.strip() == "MemoryError" or float(out) <= 1e-5, out


# The first dispatch of a process under a limit starts the stand-in's workers
# under it: those the room admits, and whose fiber stacks fit, run the groups,
# the committing thread's stacks being taken first.
@pytest.mark.parametrize("room_mib", [48, 150, 400])
def test_metal_first_dispatch_under_a_limit(run_python, room_mib):
    setup, _, call = METAL_CALLS["fft"]
    out = run_python(LIMITED + f"""
from tonvik import _metal
{setup}
got, started = under_limit({room_mib} * 2**20, [lambda: {call}] * 2)
print(json.dumps([float(np.abs(g - want).max() / np.abs(want).max()) if isinstance(g, np.ndarray) else g for g in got]))
""", TONVIK_METAL_WORKERS="8")
    assert all(isinstance(e, float) and e <= 1e-5 for e in json.loads(out)), out


# The GPU stand-in's dispatch workers under the same limits: an operation's
# setup, a first call before the limit, and the call under it. A first call
# without rows loads the kernel and leaves the workers to the limited call,
# which starts them; a first call of one group starts them and runs the group
# on the committing thread alone, so that the call under the limit takes each
# worker's first memory for a kernel's threads (their stacks), which the limit
# refuses: the workers leave the groups to the committing thread. A worker
# must also take its thread-local memory before the limit: the C library ends
# a process that finds none.
METAL_CALLS = {
    "inverse_mel_scale": ("""M = rng.uniform(-1, 1, (37, 16)).astype(np.float32)
P = rng.uniform(-0.5, 1, (33, 16))
want = np.maximum(M.astype(np.float64) @ P.T, 0)""",
                          "_metal.inverse_mel_scale_staged(M[:0], P, True)",
                          "_metal.inverse_mel_scale_staged(M, P, True)"),
    "fft": ("""x = (rng.standard_normal((64, 4096)) + 1j * rng.standard_normal((64, 4096))).astype(np.complex64)
want = np.fft.fft(x.astype(np.complex128))""",
            "_metal.fft_staged(x[:1], False)",
            "_metal.fft_staged(x, False)"),
}


@pytest.mark.parametrize("op, room_mib", [("inverse_mel_scale", 4), ("fft", 16)])
def test_metal_dispatch_when_workers_cannot_start(run_python, op, room_mib):
    setup, first, call = METAL_CALLS[op]
    out = run_python(LIMITED + f"""
from tonvik import _metal
{setup}
{first}
got, started = under_limit({room_mib} * 2**20, [lambda: {call}] * 2)
print(json.dumps([float(np.abs(g - want).max() / np.abs(want).max()) if isinstance(g, np.ndarray) else g for g in got]))
""", TONVIK_METAL_WORKERS="8")
    assert all(isinstance(e, float) and e <= 1e-5 for e in json.loads(out)), out
