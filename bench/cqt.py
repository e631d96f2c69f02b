"""Times tonvik's constant-Q transform and its adjoint against a numpy reference.

    .venv/bin/python bench/cqt.py            # 4 signals of 30 s
    .venv/bin/python bench/cqt.py --quick    # 4 signals of 5 s: a smoke check

The workload: 4 signals at 22.05 kHz, 7 octaves of 12 bins (84 bins), one
octave per level of the half-band pyramid (65-tap half-band low-pass), n_fft 256
at every level, hop 512 at level 0 (512 / 2^level above), bases of windowed
complex exponentials thinned to their main lobes, as a caller builds them.

- tonvik: _cpu.cqt_cpu (complex and magnitude) and _cpu.cqt_adjoint_cpu (complex
  and magnitude), float32 and float64, on 1 thread and on one thread per
  physical core; plans cached by plan_key.
- numpy: the same algorithm in float64: scipy.signal.upfirdn for the pyramid,
  framing by fancy indexing, np.fft.rfft, a dense product with the bases.

The forward is checked against numpy once per case (largest error relative to
the peak coefficient). A time is the best of 3 repeats.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import scipy.signal

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from machine import cpu_model, loadavg, physical_cores  # noqa: E402
from test_cqt import halfband_taps, make_octaves, reference_cqt  # noqa: E402
from tonvik import _cpu  # noqa: E402

SR = 22050
BATCH = 4
LEVELS = 7
HOP = 512


def best_of(f, repeats=3):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    seconds = 5 if args.quick else 30
    print(f"cpu: {cpu_model()}, physical cores: {physical_cores()}, load: {loadavg()}")
    rng = np.random.default_rng(0)
    y64 = rng.standard_normal((BATCH, SR * seconds))
    h = halfband_taps()
    octaves = make_octaves(LEVELS, n_fft=256, hop=HOP)
    n_bins = 12 * LEVELS
    frames = y64.shape[1] // HOP + 1
    print(f"{BATCH} x {seconds} s, {n_bins} bins, {frames} frames")

    t_ref = best_of(lambda: reference_cqt(y64, LEVELS, octaves, h, n_bins, frames), 1)
    C = reference_cqt(y64, LEVELS, octaves, h, n_bins, frames)
    print(f"numpy reference (float64, complex): {t_ref * 1e3:8.1f} ms")

    threads = [1, physical_cores() or os.cpu_count() or 1]
    saved = _cpu.get_num_threads()
    print(f"{'dtype':8} {'call':24} " + " ".join(f"{f'{t} thr ms':>10}" for t in threads) + "  numpy/tonvik(1 thr)")
    try:
        for dtype in (np.float32, np.float64):
            y = y64.astype(dtype)
            got = _cpu.cqt_cpu(y, LEVELS, octaves, h, n_bins, frames, "complex", plan_key="bench")
            err = np.abs(got - C).max() / np.abs(C).max()
            g = {"complex": (C / np.abs(C).max()).astype(got.dtype), "magnitude": np.abs(C).astype(dtype)}
            calls = {
                "cqt complex": lambda: _cpu.cqt_cpu(y, LEVELS, octaves, h, n_bins, frames, "complex",
                                                    plan_key="bench"),
                "cqt magnitude": lambda: _cpu.cqt_cpu(y, LEVELS, octaves, h, n_bins, frames, "magnitude",
                                                      plan_key="bench"),
                "adjoint complex": lambda: _cpu.cqt_adjoint_cpu(g["complex"], y, LEVELS, octaves, h, n_bins,
                                                                frames, "complex", plan_key="bench"),
                "adjoint magnitude": lambda: _cpu.cqt_adjoint_cpu(g["magnitude"], y, LEVELS, octaves, h, n_bins,
                                                                  frames, "magnitude", plan_key="bench"),
            }
            for name, call in calls.items():
                row = []
                for t in threads:
                    _cpu.set_num_threads(t)
                    call()
                    row.append(best_of(call))
                ratio = f"{t_ref / row[0]:8.1f}" if name == "cqt complex" else ""
                print(f"{np.dtype(dtype).name:8} {name:24} " + " ".join(f"{r * 1e3:10.1f}" for r in row) + f"  {ratio}")
            print(f"{'':8} max error vs numpy, relative to the peak: {err:.1e}")
    finally:
        _cpu.set_num_threads(saved)
    print(f"load: {loadavg()}")


if __name__ == "__main__":
    main()
