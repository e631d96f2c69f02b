import os
import subprocess
import sys

import numpy as np
import pytest

# GPU buffers end at an inaccessible page: a kernel indexing past one faults
# instead of passing silently. Set before any test imports _metal.
os.environ.setdefault("TONVIK_METAL_GUARD", "1")

# A child process's resident size (rss) and its peak since reset_peak(), for
# code run by run_python. Not ru_maxrss: a child keeps the peak its parent had
# when it forked (a pytest process of a few hundred MiB).
MEMORY_PROBES = """
import os

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture(params=[False, True], ids=["atomic", "deterministic"])
def deterministic(request):
    """Both overlap-add modes of the GPU adjoints, reset to atomic afterwards."""
    from tonvik import _metal

    _metal.set_deterministic(request.param)
    yield request.param
    _metal.set_deterministic(False)


@pytest.fixture(scope="session")
def run_python():
    """Runs code in a fresh interpreter with arguments and environment changes (None unsets); returns its output."""

    def run(code, *args, **env):
        full_env = dict(os.environ)
        for key, value in env.items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        out = subprocess.run([sys.executable, "-c", code, *args], env=full_env, capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    return run


@pytest.fixture
def tensors():
    """Makes device tensors (metal_helpers.DeviceTensor) and returns their capsules; frees them after the test."""
    from metal_helpers import DeviceTensor

    live = []

    def make(a, dl=None):
        t = DeviceTensor(a, dl=dl)
        live.append(t)
        return t.cap

    yield make
    while live:
        live.pop().free()


def central_difference(f, M, h=1e-6):
    """Central differences of the scalar function f at M, each step h times its entry's size."""
    grad = np.zeros_like(M)
    for idx in np.ndindex(*M.shape):
        step = h * max(abs(M[idx]), 1e-12)
        up, down = M.copy(), M.copy()
        up[idx] += step
        down[idx] -= step
        grad[idx] = (f(up) - f(down)) / (2 * step)
    return grad


def assert_close(got, want, rtol):
    """got has want's shape and lies within rtol of want's peak magnitude everywhere."""
    assert got.shape == want.shape
    scale = max(np.abs(want).max(), 1e-30)
    assert np.abs(got - want).max() <= rtol * scale


def assert_same_bits_at_thread_counts(run, counts=(1, 0, 3)):
    """run() returns a list of arrays: they must be identical at every thread count (0: all threads)."""
    from tonvik import _cpu

    try:
        results = []
        for threads in counts:
            _cpu.set_num_threads(threads)
            results.append(run())
    finally:
        _cpu.set_num_threads(0)
    for other in results[1:]:
        assert all(np.array_equal(a, b) for a, b in zip(results[0], other, strict=True))


def register_ffi_targets():
    """Registers every _graph_ffi target with jax for the CPU, once per process."""
    import jax

    from tonvik import _graph_ffi

    if not _ffi_registered:
        for name, platforms in _graph_ffi.handlers().items():
            jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(platforms["cpu"]), platform="cpu")
        _ffi_registered.append(True)


def ffi_run(target, result, *operands, input_layouts=None, output_layouts=None, input_output_aliases=None,
            has_side_effect=False, **attrs):
    """Calls a _graph_ffi target under jax.jit with 64-bit types on; result is (shape, dtype); returns numpy.
    input_layouts, output_layouts, input_output_aliases and has_side_effect are passed to jax.ffi.ffi_call
    (major-to-minor axes, for operands and a result stored transposed; {operand index: 0} to write the
    result over an operand; has_side_effect=True keeps a call whose result is empty, which XLA otherwise
    drops before the target runs)."""
    import jax

    register_ffi_targets()
    with jax.enable_x64(True):
        call = jax.ffi.ffi_call(target, jax.ShapeDtypeStruct(*result), input_layouts=input_layouts,
                                output_layouts=output_layouts, input_output_aliases=input_output_aliases,
                                has_side_effect=has_side_effect)
        return np.asarray(jax.jit(lambda *ops: call(*ops, **attrs))(*operands))


_ffi_registered = []


def pytest_terminal_summary(terminalreporter):
    """The Metal stand-in's compiler work in this run, once, when a test loaded _metal."""
    metal = sys.modules.get("tonvik._metal")
    testing = getattr(metal, "_testing", None)
    if testing is None or not hasattr(testing, "standin_counters"):
        return
    c = testing.standin_counters()
    terminalreporter.write_line(
        f"metal stand-in: {c['cold_compiles']} cold compiles, {c['disk_loads']} disk-cache loads, "
        f"{c['compile_seconds']:.1f} s compiling"
    )
