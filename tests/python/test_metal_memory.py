"""The table caches of _metal as a long-running process sees them: the resident size of a fresh child
(/proc/self/statm) over thousands of distinct array windows and filterbanks stays bounded without a clear call, each
result after an eviction still equals _cpu's, and clear_tables() gives the tables' memory back."""
import os
import sys

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 2**20

PRELUDE = f"""
import os, sys
sys.path.insert(0, {HERE!r})
import numpy as np
from plan_tables import mel_filterbank
from tonvik import _cpu, _metal
T = _metal._testing

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def rel(got, want):
    return float(np.abs(got - want).max() / np.abs(want).max())

rng = np.random.default_rng(3)
y = rng.standard_normal((1, 1024)).astype(np.float32)

def stft(w):
    return rel(_metal.stft_staged(y, w, 256, 64, True, "complex"), _cpu.stft_cpu(y.astype(np.float64), w, 256, 64,
                                                                                 True, "complex"))

def mel(fb):
    return rel(_metal.mel_staged(y, "hann", fb, 256, 64, True, 2.0, "power"),
               _cpu.mel_cpu(y, "hann", fb, 256, 64, True, 2.0, "power"))
"""

# An array window per call (about 10 KiB of samples, buffers and records each on a cache that keeps them all); the
# first one and a named window that reads its table (nuttall) are met again once thousands of others have passed.
WINDOWS = PRELUDE + """
window = lambda: rng.uniform(0.5, 1.5, 256)
first = window()
errs = [stft(first), stft("nuttall")]
for _ in range(600):
    _metal.stft_staged(y, window(), 256, 64, True, "complex")
errs.append(stft("nuttall"))  # its dispatch record is still there, the buffer that record binds is not
before = rss()
for _ in range(3000):
    _metal.stft_staged(y, window(), 256, 64, True, "complex")
grown = rss() - before
errs += [stft(first), stft("nuttall")]
print(grown, max(errs), *T.window_cache_sizes())
"""

# A filterbank per call: 64 x 129, about 90 KiB of copy and tables each.
FILTERBANKS = PRELUDE + """
base = mel_filterbank(64, 256)
filterbank = lambda: base * rng.uniform(0.5, 1.5, (64, 1))
first = filterbank()
errs = [mel(first)]
for _ in range(200):
    _metal.mel_staged(y, "hann", filterbank(), 256, 64, True, 2.0, "power")
before = rss()
for _ in range(1500):
    _metal.mel_staged(y, "hann", filterbank(), 256, 64, True, 2.0, "power")
grown = rss() - before
errs.append(mel(first))
print(grown, max(errs), T.mel_table_count())
"""


@pytest.mark.parametrize("code,cap,per_entry", [(WINDOWS, 256, 10 * 2**10), (FILTERBANKS, 32, 90 * 2**10)],
                         ids=["array windows", "filterbanks"])
def test_distinct_tables_keep_the_process_bounded(run_python, code, cap, per_entry):
    """Each cache kept every distinct window or filterbank for the process (3000 windows grew the process by about
    30 MiB, 1500 filterbanks by 130 MiB). nuttall met again while its dispatch record stays and its window buffer
    has gone: a replay of the record would read freed memory (guard pages on)."""
    grown, err, *sizes = run_python(code, TONVIK_METAL_GUARD="1").split()
    assert int(grown) < 4 * MiB, f"{int(grown) / MiB:.1f} MiB"
    assert float(err) <= 2e-5
    assert all(int(s) <= cap for s in sizes)
    assert cap * per_entry < 4 * MiB


# Caches filled without a kernel: window buffers (and samples) through the testing hook, mel tables by calls with no
# item, a Bluestein record and a constant table. Large blocks are mapped on their own, so what is freed leaves the
# process.
CLEAR = PRELUDE + """
fb = mel_filterbank(128, 2048)
def alive(addr):
    try:
        T.length(addr)
        return True
    except ValueError:
        return False
named = stft("nuttall")  # a dispatch record binding a cached window buffer
before = rss()
for _ in range(90):
    T.window_buffer(rng.uniform(0.5, 1.5, 16384), 16384, False)
for i in range(30):
    _metal.mel_staged(np.zeros((0, 4096), np.float32), "hann", fb * (1 + i / 64), 2048, 512, True, 2.0, "power")
chirp = T.chirp_tables(1009, False)[1]
table = T.table_buffer(bytes(4096), "probe", "")
filled = rss()
_metal.clear_tables()
cleared = rss()
print(filled - before, filled - cleared, *T.window_cache_sizes(), T.mel_table_count(), T.table_cache_size(),
      alive(chirp), alive(table), max(named, stft("nuttall"), stft(rng.uniform(0.5, 1.5, 256)), mel(fb[:64, :129])))
"""


def test_clear_tables_empties_every_table_cache(run_python):
    """clear_tables() released the constant tables only: window samples and buffers, mel tables and Bluestein records
    stayed. Then the caches fill again, no dispatch record replays a buffer they dropped, and results still equal
    _cpu's."""
    out = run_python(CLEAR, MALLOC_MMAP_THRESHOLD_="65536").split()
    filled, freed = int(out[0]), int(out[1])
    assert filled > 40 * MiB
    assert freed > 0.8 * filled, f"{freed / MiB:.1f} of {filled / MiB:.1f} MiB"
    assert out[2:8] == ["0", "0", "0", "0", "False", "False"]
    assert float(out[8]) <= 2e-5
