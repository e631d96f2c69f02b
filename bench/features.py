"""Times tonvik's frame features against librosa: RMS, delta, onset strength, tonnetz.

    .venv/bin/python bench/features.py            # full run, about a minute
    .venv/bin/python bench/features.py --quick    # smaller inputs: a smoke check

Workloads (float32 and float64, tonvik on 1 thread and on one thread per
physical core; librosa always single-threaded numpy):

- rms: 8 signals of 60 s at 22.05 kHz, frame 2048, hop 512, centred, reflect;
  _cpu.rms_cpu against librosa.feature.rms(..., pad_mode="reflect").
- delta: 128 rows x 100000 frames, width 9, order 1; _cpu.delta_cpu against
  librosa.feature.delta(..., mode="nearest").
- onset: 8 items x 128 bins x 20000 frames; _cpu.onset_strength_band_cpu
  against librosa.onset.onset_strength(S=S, lag=1, max_size=1, detrend=False,
  center=False, aggregate=np.mean).
- tonnetz: 8 items x 12 classes x 20000 frames; _cpu.tonnetz_band_cpu against
  librosa.feature.tonnetz(chroma=C).

Each call is checked once against librosa (maximum error relative to the
largest reference value), then timed as the best of 3 loops of at least
REPEAT seconds (tonvik) or best of 3 single calls (librosa). Columns: ms per
call, the ratio librosa/tonvik (> 1: tonvik faster) and tonvik's speed-up
from 1 thread to all. Multi-threaded figures on a busy machine say little:
the load average is printed at start and end.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys

import librosa
import numpy as np

from machine import best_per_call, cpu_model, loadavg, physical_cores
from tonvik import _cpu

SR = 22050
BATCH = 8


def cases(quick: bool, dtype, rng):
    seconds = 10 if quick else 60
    frames = 4000 if quick else 20000
    rows = 32 if quick else 128
    y = rng.standard_normal((BATCH, seconds * SR)).astype(dtype)
    d = rng.standard_normal((rows, 100000)).astype(dtype)
    S = rng.random((BATCH, 128, frames)).astype(dtype)
    C = rng.random((BATCH, 12, frames)).astype(dtype)
    return [
        ("rms", f"{BATCH}x{seconds}s N2048 h512",
         lambda: _cpu.rms_cpu(y, 2048, 512, True),
         lambda: librosa.feature.rms(y=y, frame_length=2048, hop_length=512, center=True,
                                     pad_mode="reflect", dtype=dtype)[:, 0]),
        ("delta", f"{rows}x100000 w9",
         lambda: _cpu.delta_cpu(d, 9, 1),
         lambda: librosa.feature.delta(d, width=9, order=1, mode="nearest")),
        ("onset", f"{BATCH}x128x{frames}",
         lambda: _cpu.onset_strength_band_cpu(S),
         lambda: librosa.onset.onset_strength(S=S, lag=1, max_size=1, detrend=False, center=False,
                                              aggregate=np.mean)),
        ("tonnetz", f"{BATCH}x12x{frames}",
         lambda: _cpu.tonnetz_band_cpu(C),
         lambda: librosa.feature.tonnetz(chroma=C)),
    ]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller inputs: a smoke check")
    args = ap.parse_args()
    repeat = 0.05 if args.quick else 0.3
    t_all = physical_cores() or os.cpu_count() or 1
    threads = [1, t_all] if t_all > 1 else [1]
    print(f"librosa {librosa.__version__}, numpy {np.__version__}, Python {platform.python_version()}, "
          f"{cpu_model()}; threads {threads}")
    print(f"load average at start: {loadavg()}", flush=True)
    cols = ["op", "shape", "dtype", "librosa ms"] + [f"t{t} ms" for t in threads] + ["x librosa", "speed-up", "err"]
    print(" ".join(f"{c:>18}" if i == 1 else f"{c:>11}" for i, c in enumerate(cols)))
    rng = np.random.default_rng(0)
    try:
        for dtype in (np.float32, np.float64):
            for name, shape, ours, ref in cases(args.quick, dtype, rng):
                want = np.asarray(ref(), dtype=np.float64)
                _cpu.set_num_threads(0)
                got = np.asarray(ours(), dtype=np.float64)
                err = np.max(np.abs(got - want)) / max(np.max(np.abs(want)), 1e-300)
                t_ref = best_per_call(ref, 0.0)
                times = []
                for t in threads:
                    _cpu.set_num_threads(t)
                    times.append(best_per_call(ours, repeat))
                row = [name, shape, np.dtype(dtype).name, f"{t_ref * 1e3:.2f}"]
                row += [f"{s * 1e3:.2f}" for s in times]
                row += [f"{t_ref / times[0]:.1f}", f"{times[0] / times[-1]:.2f}", f"{err:.1e}"]
                print(" ".join(f"{c:>18}" if i == 1 else f"{c:>11}" for i, c in enumerate(row)), flush=True)
    finally:
        _cpu.set_num_threads(0)
    print(f"load average at end: {loadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
