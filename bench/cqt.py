"""Times tonvik's constant-Q family per second of audio, against a numpy reference.

    .venv/bin/python bench/cqt.py            # 60 s of audio, about two minutes
    .venv/bin/python bench/cqt.py --quick    # 10 s: a smoke check

The workload is a music front end's: one signal of 60 s at 22.05 kHz, 84 bins
(7 octaves of 12), one octave per level of the half-band pyramid (65-tap
half-band low-pass), n_fft 256 at every level, hop 512 at level 0 (512 / 2^level
above), bases of windowed complex exponentials thinned to their main lobes, as
a caller builds them (the test suite's design).

- tonvik, plans cached by plan_key: cqt_cpu and cqt_adjoint_cpu (complex and
  magnitude), icqt_direct_cpu (the conjugate analysis kernels as synthesis
  bases), icqt_cg_cpu with one iteration, chroma_cpu and chroma_adjoint_cpu
  (12 pitch classes); float32 and float64, on 1 thread and on one thread per
  physical core.
- numpy: the CQT by the same algorithm in float64 (scipy.signal.upfirdn for the
  pyramid, framing by fancy indexing, np.fft.rfft, a dense product with the bases).

The complex CQT is checked against numpy once per precision (largest error
relative to the peak coefficient). A time is the best of 3 loops of at least
REPEAT seconds, reported in ms per call and in ms per second of audio.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from machine import best_per_call, cpu_model, loadavg, physical_cores  # noqa: E402
from plan_tables import halfband_taps, make_octaves  # noqa: E402
from test_cqt import reference_cqt  # noqa: E402
from tonvik import _cpu  # noqa: E402

SR = 22050
LEVELS = 7
BINS_PER_OCTAVE = 12
N_BINS = LEVELS * BINS_PER_OCTAVE
N_FFT = 256
HOP = 512


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="10 s of audio: a smoke check")
    args = ap.parse_args()
    seconds = 10 if args.quick else 60
    repeat = 0.05 if args.quick else 0.3
    t_all = physical_cores() or os.cpu_count() or 1
    threads = [1, t_all] if t_all > 1 else [1]

    print(f"numpy {np.__version__}, Python {platform.python_version()}, {cpu_model()}")
    print(f"input: 1 signal x {seconds} s at {SR} Hz; {N_BINS} bins, {LEVELS} octaves, hop {HOP}, "
          f"n_fft {N_FFT} per octave; threads {threads}")
    print(f"load average at start: {loadavg()}", flush=True)

    rng = np.random.default_rng(1234)
    y64 = rng.standard_normal((1, seconds * SR))
    frames = 1 + y64.shape[1] // HOP
    taps = halfband_taps()
    octaves = make_octaves(LEVELS, bins_per_octave=BINS_PER_OCTAVE, n_fft=N_FFT, hop=HOP)
    # The conjugate analysis kernels as synthesis bases of the direct inverse.
    direct = [(level, n_fft, row_lo, re.shape[0], re - 1j * im) for level, _, n_fft, row_lo, re, im in octaves]
    classes = np.arange(N_BINS) % BINS_PER_OCTAVE

    t0 = time.perf_counter()
    want = reference_cqt(y64, LEVELS, octaves, taps, N_BINS, frames)
    t_np = time.perf_counter() - t0

    bad, rows = [], []
    saved = _cpu.get_num_threads()
    try:
        for dtype in (np.float32, np.float64):
            name = np.dtype(dtype).name
            y = y64.astype(dtype)
            key = f"bench-cqt-{name}"
            C = _cpu.cqt_cpu(y, LEVELS, octaves, taps, N_BINS, frames, "complex", plan_key=key)
            err = np.abs(C - want).max() / np.abs(want).max()
            if not err <= (1e-4 if dtype == np.float32 else 1e-10):
                bad.append(f"cqt_cpu {name}: error {err:.1e}")
            g_mag = np.abs(C).astype(dtype)
            g_chroma = rng.standard_normal((1, BINS_PER_OCTAVE, frames)).astype(dtype)
            fns = {
                "cqt_cpu complex": lambda: _cpu.cqt_cpu(y, LEVELS, octaves, taps, N_BINS, frames, "complex",
                                                        plan_key=key),
                "cqt_cpu magnitude": lambda: _cpu.cqt_cpu(y, LEVELS, octaves, taps, N_BINS, frames, "magnitude",
                                                          plan_key=key),
                "cqt_adjoint complex": lambda: _cpu.cqt_adjoint_cpu(C, y, LEVELS, octaves, taps, N_BINS, frames,
                                                                    "complex", plan_key=key),
                "cqt_adjoint magnitude": lambda: _cpu.cqt_adjoint_cpu(g_mag, y, LEVELS, octaves, taps, N_BINS,
                                                                      frames, "magnitude", plan_key=key),
                "icqt_direct_cpu": lambda: _cpu.icqt_direct_cpu(C, y.shape[1], N_BINS, frames, HOP, direct,
                                                                plan_key=key),
                "icqt_cg_cpu 1 iter": lambda: _cpu.icqt_cg_cpu(C, y, LEVELS, octaves, taps, N_BINS, frames, 1,
                                                               plan_key=key),
                "chroma_cpu": lambda: _cpu.chroma_cpu(y, LEVELS, octaves, taps, classes, N_BINS, BINS_PER_OCTAVE,
                                                      frames, plan_key=key),
                "chroma_adjoint_cpu": lambda: _cpu.chroma_adjoint_cpu(g_chroma, y, LEVELS, octaves, taps, classes,
                                                                      N_BINS, BINS_PER_OCTAVE, frames, plan_key=key),
            }
            for op, fn in fns.items():
                times = []
                for t in threads:
                    _cpu.set_num_threads(t)
                    times.append(best_per_call(fn, repeat))
                rows.append((name, op, times))
                print(f"[{name} {op} done]", file=sys.stderr, flush=True)
    finally:
        _cpu.set_num_threads(saved)

    head = f"{'dtype':>7}  {'operation':<22}" + "".join(f"{f'ms {t}thr':>10}{f'ms/s {t}thr':>12}" for t in threads)
    print(head)
    print("-" * len(head))
    for name, op, times in rows:
        print(f"{name:>7}  {op:<22}" + "".join(f"{t * 1e3:10.2f}{t * 1e3 / seconds:12.3f}" for t in times))
    print(f"{'float64':>7}  {'numpy reference cqt':<22}{t_np * 1e3:10.1f}{t_np * 1e3 / seconds:12.3f}")
    print()
    print(f"ms/s = milliseconds per second of audio; best of 3 loops of >= {repeat:.2f} s (numpy: one call)")
    for b in bad:
        print("WRONG: " + b)
    print(f"load average at end: {loadavg()}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
