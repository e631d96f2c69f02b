"""Forked children: the parent's pool workers and the Python threads that used _cpu and _metal (alive and asleep,
or gone) do not exist in a child. Each child starts threads of its own and then runs every operation that walks
per-thread state; it must exit cleanly with right results, or MemoryError under an address-space limit. Children
come from os.fork on the main thread and from a multiprocessing fork pool, whose replacement workers fork from a
thread of the pool's own."""
import multiprocessing
import os
import resource
import threading

import numpy as np
import pytest

from tonvik import _cpu

try:
    from tonvik import _metal
except ImportError:  # the sanitized package has _cpu alone
    _metal = None

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork"),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

HAS_METAL = _metal is not None and _metal.available()
# AddressSanitizer reserves terabytes of address space for itself: no limit on it leaves room to run.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
CHILDREN = 12

X = np.random.default_rng(7).standard_normal((32, 1024))
Y = np.random.default_rng(8).uniform(-1, 1, (2, 4096)).astype(np.float32)


def check_cpu():
    np.testing.assert_allclose(_cpu.rfft_cpu(X), np.fft.rfft(X), rtol=1e-9, atol=1e-9)
    # Through the per-thread real-FFT workspaces; the numpy pieces are exact to float64 rounding.
    S = _cpu.stft_cpu(X[:4], "hann", 256, 64, True, "power")
    assert S.shape == (4, 129, 1024 // 64 + 1)
    frames = np.pad(X[:4], ((0, 0), (128, 128)), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(256) / 256)
    frame = frames[:, 64 * 5:64 * 5 + 256] * window
    np.testing.assert_allclose(S[:, :, 5], np.abs(np.fft.rfft(frame)) ** 2, rtol=1e-9, atol=1e-9)


def check_metal():
    want = _cpu.stft_cpu(Y, "hann", 256, 64, True, "magnitude")
    got = _metal.stft_staged(Y, "hann", 256, 64, True, "magnitude")
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


def use_modules():
    check_cpu()
    if HAS_METAL:
        check_metal()


def in_threads(target, count):
    errors = []

    def run():
        try:
            target()
        except BaseException as e:  # noqa: B036 - carried to the starting thread
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def under_address_limit():
    """A call whose output the limit refuses: the engine releases idle memory, tries again and raises."""
    big = np.ones((64, 1 << 16))  # its spectrum takes 32 MiB more
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + (8 << 20), hard))
    try:
        got = _cpu.rfft_cpu(big)
        assert np.array_equal(got[:, 0], np.full(64, 1 << 16)) and not got[:, 1:].any()
    except MemoryError:
        pass
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def metal_walks():
    check_metal()
    _metal.drain_pool()
    _metal.clear_tables()
    in_threads(check_metal, 2)


OPERATIONS = {
    "clear_plans": _cpu.clear_plans,
    "drain_pool": _cpu.drain_pool,
    "set_num_threads": lambda: _cpu.set_num_threads(3),
    "address_space_limit": under_address_limit,
    "thread_exit": lambda: in_threads(lambda: (check_cpu(), _cpu.clear_plans()), 4),
    "metal": metal_walks,
}


def child(operation):
    """The work of one forked child: its own threads, plain and ones that use _cpu, then the operation."""
    in_threads(lambda: [np.ones(1000) for _ in range(100)], 6)
    in_threads(check_cpu, 2)
    OPERATIONS[operation]()
    _cpu.clear_plans()  # the forking thread's own memory goes; a walk must find nothing else
    check_cpu()
    return operation


@pytest.fixture(scope="module")
def busy_parent():
    """The parent as a program leaves it: its pool warm, threads that used the modules asleep, others gone."""
    use_modules()
    in_threads(use_modules, 3)
    asleep = threading.Event()
    release = threading.Event()
    started = []

    def sleeper():
        use_modules()
        started.append(1)
        if len(started) == 4:
            asleep.set()
        release.wait()

    sleepers = [threading.Thread(target=sleeper) for _ in range(4)]
    for t in sleepers:
        t.start()
    asleep.wait()
    yield
    release.set()
    for t in sleepers:
        t.join()


def operation_params():
    params = []
    for name in OPERATIONS:
        marks = []
        if name == "metal" and not HAS_METAL:
            marks.append(pytest.mark.skip(reason="needs _metal"))
        if name == "address_space_limit" and SANITIZED:
            marks.append(pytest.mark.skip(reason="no address-space limit under AddressSanitizer"))
        params.append(pytest.param(name, marks=marks))
    return params


OPERATION_PARAMS = operation_params()


@pytest.mark.parametrize("operation", OPERATION_PARAMS)
def test_os_fork_children(busy_parent, operation):
    for _ in range(CHILDREN):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                child(operation)
                code = 0
            except BaseException:
                import traceback

                traceback.print_exc()
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status), f"{operation}: child ended by signal {os.WTERMSIG(status)}"
        assert os.WEXITSTATUS(status) == 0, f"{operation}: child failed"


@pytest.mark.parametrize("operation", OPERATION_PARAMS)
def test_multiprocessing_fork_pool(busy_parent, operation):
    # One task per worker: each replacement is forked from the pool's own thread, which never used _cpu.
    with multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1) as pool:
        # A worker killed by a signal loses its task: the wait runs out.
        assert pool.map_async(child, [operation] * CHILDREN).get(timeout=60) == [operation] * CHILDREN
