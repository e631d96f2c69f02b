"""The process-wide caches and memos of _metal answer only for the values they stored: windows whose hashed keys
coincide, the NOLA memo, tables under a reused plan key and dispatches replayed under a lower threadgroup limit, each
against _cpu; then every cache hash narrowed to a few bits, so that unequal entries collide on every call."""
import os
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest
import window_families
from metal_helpers import rel_err, resident_many
from plan_tables import halfband_taps, make_octaves, mel_filterbank

from tonvik import _cpu, _metal

T = _metal._testing
HERE = os.path.dirname(os.path.abspath(__file__))
FAMILIES = list(window_families.FAMILIES)

# Pairs whose (window, n_fft) folded to one 64-bit key of the window cache, table windows on both sides: the short
# window first (the long one read past it), then the long one first (the short one got its values).
COLLIDING = [("nuttall", 63), ("bartlett", 128), ("bartlett", 127), ("nuttall", 64)]


def test_colliding_windows_in_one_process(run_python):
    """A fresh process (fresh caches, guard pages on) through every family that takes a window, each call against
    _cpu."""
    code = (f"import sys; sys.path.insert(0, {HERE!r})\n"
            "import window_families\n"
            f"window_families.run({COLLIDING!r})\n")
    lines = [line.split() for line in run_python(code).splitlines()]
    assert len(lines) == len(FAMILIES) * len(COLLIDING)
    bad = [line for line in lines if float(line[3]) > 1e-4]
    assert not bad, bad


def test_the_reported_sequence(run_python):
    """hann 128 then blackman 251 shared an entry: 0.79 and no error, or a fault under the guard."""
    code = (
        "import numpy as np\n"
        "from tonvik import _metal, _cpu\n"
        "rng = np.random.default_rng(0)\n"
        "_metal.stft_staged(rng.standard_normal((1, 157)), 'hann', 128, 1, True, 'power')\n"
        "x = rng.standard_normal((1, 501)).astype(np.float32)\n"
        "Y = _metal.stft_staged(x, 'blackman', 251, 3, True, 'complex')\n"
        "R = _cpu.stft_cpu(x.astype(np.float64), 'blackman', 251, 3, True, 'complex')\n"
        "print(np.abs(Y - R).max() / np.abs(R).max())\n"
    )
    assert float(run_python(code, TONVIK_METAL_GUARD="1")) <= 1e-5


# -- the NOLA memo -----------------------------------------------------------------------------------------------


def no_items(n_fft, frames=5):
    return np.zeros((0, frames, n_fft // 2 + 1), np.complex64)


@pytest.mark.parametrize("passes,fails", [(("hann", 1024, 256), ("blackman", 904, 904)),
                                          (("hann", 67, 1), ("hann", 66, 66))])
def test_a_window_that_fails_nola_is_refused_after_one_that_passed(passes, fails):
    """The memo keyed (window, n_fft, hop) on a 64-bit fold alone; each failing triple shared the key of the passing
    one. No item: the test runs, no kernel does."""
    window, n_fft, hop = passes
    _metal.istft_staged(no_items(n_fft), window, n_fft, hop, True, 0)
    window, n_fft, hop = fails
    for call in (
        lambda: _metal.istft_staged(no_items(n_fft), window, n_fft, hop, True, 0),
        lambda: _metal.griffinlim_staged(np.zeros((0, 5, n_fft // 2 + 1), np.float32), no_items(n_fft), window, n_fft,
                                         hop, True, 1, 0.0, 0),
    ):
        with pytest.raises(ValueError, match="NOLA"):
            call()
    with pytest.raises(ValueError, match="NOLA"):
        _cpu.istft_cpu(no_items(n_fft), window, n_fft, hop, True, 0)


def test_narrowed_nola_memo_still_refuses():
    """With every hash narrowed to nothing, the memo holds one passing combination under the only key there is."""
    T.set_cache_hash_bits(0)
    try:
        _metal.istft_staged(no_items(64), "hann", 64, 16, True, 0)
        for window, hop in (("hann", 64), ("blackman", 64)):
            with pytest.raises(ValueError, match="NOLA"):
                _metal.istft_staged(no_items(64), window, 64, hop, True, 0)
    finally:
        T.set_cache_hash_bits(64)


# -- tables under a plan key -------------------------------------------------------------------------------------

TAPS = halfband_taps()
SAMPLES = 2000


def cqt_plan(n_fft, bins_per_octave):
    octs = [(lv, 32, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(1, bins_per_octave, n_fft, 32)]
    return octs, bins_per_octave


@pytest.mark.parametrize("first,second", [((256, 12), (128, 12)), ((128, 12), (256, 12)),
                                          ((256, 12), (256, 6)), ((256, 6), (256, 12))])
def test_a_plan_key_reused_for_another_plan(rng, first, second):
    """A key's tables were kept by name and byte length: the second plan read the first one's bin ranges with its
    own smaller tables. Each call now gets the tables of its own plan."""
    y = rng.standard_normal((1, SAMPLES)).astype(np.float32)
    key = f"reused-{first}-{second}"
    for n_fft, bpo in (first, second):
        octs, n_bins = cqt_plan(n_fft, bpo)
        frames = SAMPLES // 32 + 1
        got = _metal.cqt_staged(y, 1, octs, TAPS, key, n_bins, frames, "complex")
        assert rel_err(got, _cpu.cqt_cpu(y, 1, octs, TAPS, n_bins, frames, "complex")) <= 1e-4
        g = rng.standard_normal((1, n_bins, frames, 2)).astype(np.float32)
        g = np.ascontiguousarray(g[..., 0] + 1j * g[..., 1]).astype(np.complex64)
        gx = resident_many(_metal.cqt_adjoint_resident, [g, y], y, 1, octs, TAPS, key, n_bins, frames, "complex")
        assert rel_err(gx, _cpu.cqt_adjoint_cpu(g, y, 1, octs, TAPS, n_bins, frames, "complex")) <= 1e-4
        classes = np.arange(n_bins) % 12
        chroma = _metal.chroma_staged(y, 1, octs, TAPS, classes, key, n_bins, 12, frames)
        assert rel_err(chroma, _cpu.chroma_cpu(y, 1, octs, TAPS, classes, n_bins, 12, frames)) <= 1e-4


def test_a_plan_key_reused_for_other_synthesis_rows(rng):
    """Same key, same shapes, other rows: the dual table of the first call was replayed."""
    C = (rng.standard_normal((1, 3, 5)) + 1j * rng.standard_normal((1, 3, 5))).astype(np.complex64)
    for seed in (1, 2):
        basis = np.random.default_rng(seed).standard_normal((3, 9)) + 0j
        octs = [(0, 16, 0, 3, basis)]
        got = _metal.icqt_direct_staged(C, 80, 3, 5, 16, octs, "reused-dual")
        assert rel_err(got, _cpu.icqt_direct_cpu(C, 80, 3, 5, 16, octs)) <= 1e-4


# -- replays under a lower threadgroup limit ---------------------------------------------------------------------


def test_replays_follow_the_limit_of_each_call(rng):
    """The dispatch caches replayed the threadgroup bytes of their first call and the chirp tables kept the padded
    length of the first limit; the limit is read at every call."""
    y = rng.uniform(-1, 1, (1, 3000)).astype(np.float32)
    x = rng.standard_normal((2, 1009)).astype(np.float32)
    fb = mel_filterbank(20, 512)
    want_stft = _cpu.stft_cpu(y.astype(np.float64), "hann", 512, 128, True, "complex")
    want_mel = _cpu.mel_cpu(y, "hann", fb, 512, 128, True, 2.0, "power")
    want_fft = np.fft.fft(x.astype(np.float64), axis=1)
    try:
        for limit in ("32768", "2048", "32768"):
            os.environ["TONVIK_METAL_TG_MEMORY"] = limit
            assert rel_err(_metal.stft_staged(y, "hann", 512, 128, True, "complex"), want_stft) <= 1e-5, limit
            assert rel_err(_metal.mel_staged(y, "hann", fb, 512, 128, True, 2.0, "power"), want_mel) <= 1e-5, limit
        for limit in ("32768", "512", "32768"):
            os.environ["TONVIK_METAL_TG_MEMORY"] = limit
            assert rel_err(_metal.fft_staged(x.astype(np.complex64), False), want_fft) <= 1e-5, limit
    finally:
        os.environ.pop("TONVIK_METAL_TG_MEMORY", None)


# -- every cache hash narrowed -----------------------------------------------------------------------------------

# Windows the kernels read from a table, on the lengths above (their kernels): names of every such kind, two arrays
# of one length, each met again after the others.
ARRAYS = [np.random.default_rng(seed).uniform(0.1, 1, n) for seed, n in ((5, 64), (6, 64), (7, 127))]
SWEEP = [("nuttall", 64), ("bartlett", 63), (ARRAYS[0], 64), ("boxcar", 128), (ARRAYS[1], 64), ("blackmanharris", 127),
         (ARRAYS[2], 127), ("bartlett", 64), ("nuttall", 128), (ARRAYS[0], 64), ("nuttall", 64), (ARRAYS[1], 64)]


@pytest.mark.parametrize("family", FAMILIES)
def test_narrowed_cache_hashes_stay_equal_to_cpu(family):
    """Two bits of hash: windows, window buffers, tables, mel tables, the NOLA memo, pipelines and the dispatch
    caches all share keys between unequal entries, and every call still gives _cpu's result."""
    T.set_cache_hash_bits(2)
    try:
        for window, n_fft in SWEEP:
            err = window_families.FAMILIES[family](window, n_fft)
            assert err <= 1e-4, (family, window if isinstance(window, str) else "array", n_fft, err)
    finally:
        T.set_cache_hash_bits(64)


# -- the compiler's identity under a file-size limit ----------------------------------------------------------------

WARM_CALL = (
    "import numpy as np\n"
    "from tonvik import _metal\n"
    "x = (np.arange(128).reshape(2, 64) % 7).astype(np.complex64)\n"
    "got = _metal.fft_staged(x, False)\n"
    "c = _metal._testing.standin_counters()\n"
    "print(np.abs(got - np.fft.fft(x)).max(), c['cold_compiles'], c['disk_loads'])\n"
)


def test_a_warm_cache_serves_a_process_that_cannot_write_files(run_python, tmp_path):
    """The compiler's identity was read back from a file: under RLIMIT_FSIZE it came back empty, every key changed,
    no object was found and every compile failed ("cannot write the kernel source for the compiler")."""
    env = {"XDG_CACHE_HOME": str(tmp_path), "TONVIK_METAL_DISK_CACHE": None}
    run_python(WARM_CALL, **env)  # fills the cache
    limited = ("import resource, signal\n"
               "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
               "resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n")
    err, compiles, loads = run_python(limited + WARM_CALL, **env).split()
    assert float(err) < 1e-3 and int(compiles) == 0 and int(loads) >= 1


# -- a compiler that holds the pipe of its version -------------------------------------------------------------------

# What the wrapper does when asked `--version`, after saying it: exit leaving a child that holds the pipe for ten
# minutes (the identity is whole), or never exit (killed at the time limit: the identity stays unknown).
HOLDERS = {
    "leaves-a-child": 'sleep 600 & echo $! >> "$MARKS/pids"; exit 0',
    "never-exits": 'echo $$ >> "$MARKS/pids"; exec sleep 600',
}


def stop_sleepers(pids_file):
    """Kills the `sleep 600` the wrapper started, and nothing else its pid may since have been given to."""
    if not pids_file.exists():
        return
    for pid in map(int, pids_file.read_text().split()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[:2] == [b"sleep", b"600"]:
                    os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


def compiler_wrapper(tmp_path, answer):
    """An environment whose compiler is a wrapper of the real one that runs `answer` (shell) when asked `--version`,
    with a private disk cache."""
    real = os.environ.get("TONVIK_METAL_CXX") or next(filter(None, map(shutil.which, ("c++", "g++", "clang++"))))
    wrapper = tmp_path / "cxx"
    wrapper.write_text("#!/bin/sh\n"
                       'if [ "$1" = --version ]; then\n'
                       f"    {answer}\n"
                       "fi\n"
                       f'exec {shutil.which(real)} "$@"\n')
    wrapper.chmod(0o700)
    env = dict(os.environ, TONVIK_METAL_CXX=str(wrapper), XDG_CACHE_HOME=str(tmp_path / "cache"), MARKS=str(tmp_path))
    env.pop("TONVIK_METAL_DISK_CACHE", None)
    return env


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_compiler_that_holds_its_version_pipe(tmp_path, holder):
    """The stand-in read `<compiler> --version` until the pipe closed, so every process waited as long as the
    wrapper's child (or the compiler) lived. A process now ends with the right values, asks once, and stores objects
    only under the whole identity. The timeout is the failure signal, not a measure of speed."""
    env = compiler_wrapper(tmp_path, 'echo asked >> "$MARKS/asked"\n'
                                     "    echo 'fake-cxx 1.0 (a wrapper)'\n"
                                     f"    {HOLDERS[holder]}")
    code = WARM_CALL + "print(np.abs(_metal.fft_staged(x, True) - np.fft.ifft(x)).max())\n"
    try:
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the process still waited for the compiler's version after 120 s")
    finally:
        stop_sleepers(tmp_path / "pids")
    assert out.returncode == 0, out.stderr
    err, compiles, loads, err_inverse = out.stdout.split()
    assert float(err) < 1e-3 and float(err_inverse) < 1e-3 and int(compiles) >= 1 and int(loads) == 0
    assert (tmp_path / "asked").read_text().split() == ["asked"]
    objects = list((tmp_path / "cache").rglob("*.so"))
    if holder == "leaves-a-child":
        assert objects and all(b"fake-cxx 1.0 (a wrapper)" in path.read_bytes() for path in objects)
    else:
        assert not objects


# -- a compiler whose answer is no identity ------------------------------------------------------------------------

# What the wrapper does when asked `--version`, whether the host ignores SIGCHLD (the exit status is then lost), and
# whether its objects may be stored: a failure (an error message and exit 1, or killed) in such a host was taken for
# the identity, and so was any length of text (the whole of it in every object's key: 64 KiB and a byte stands for
# 300 MB), while /dev/zero grew the process to 2 GB in its 5 s. 64 KiB is the most a version may say.
ANSWERS = {
    "fails-sigchld-ignored": ("echo 'cxx: error: no licence for this host'; exit 1", True, False),
    "killed-sigchld-ignored": ("echo 'fake-cxx 1.0'; kill -9 $$", True, False),
    "64-KiB-and-a-byte": (r"head -c 65537 /dev/zero | tr '\0' v; exit 0", False, False),
    "endless": ("exec cat /dev/zero", False, False),
    "64-KiB": (r"head -c 65536 /dev/zero | tr '\0' v; exit 0", False, True),
}


@pytest.mark.parametrize("name", ANSWERS)
def test_a_version_that_is_no_identity_keeps_the_disk_cache_out(run_python, tmp_path, name):
    answer, ignore_sigchld, stored = ANSWERS[name]
    env = compiler_wrapper(tmp_path, answer)
    code = ("import signal\n"
            + ("signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n" if ignore_sigchld else "")
            # VmHWM, not ru_maxrss: the child would report the peak of the pytest process it was forked from.
            + WARM_CALL + "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')))\n")
    err, compiles, loads, peak_kib = run_python(code, **env).split()
    assert float(err) < 1e-3 and int(compiles) >= 1 and int(loads) == 0
    assert bool(list((tmp_path / "cache").rglob("*.so"))) == stored
    assert int(peak_kib) < 512 * 1024
