"""The GPU constant-Q transform on the Metal stand-in: fused octaves against staged ones.

    .venv/bin/python bench/metal_cqt.py            # about 20 s
    .venv/bin/python bench/metal_cqt.py --quick    # a smoke check

4 signals of 2 s at 22.05 kHz, 60 bins (5 octaves of 12 on a 5-level
half-band pyramid, n_fft 256, hop 128 at every level, the test suite's
bases), magnitude: `cqt_resident` with every octave in the fused kernel
"tonvik_cqtf", then the same in a child process whose threadgroup limit
(TONVIK_METAL_TG_MEMORY=1024) makes every octave take the staged road
(complex STFT through device memory, then "tonvik_cqtred"), beside
`_cpu.cqt_cpu` on the same signals. Checks each against `_cpu` once; prints
ms per call and staged/fused. Stand-in times (the kernels run on CPU
threads), reported only. Needs the build's _metal._testing.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from machine import best_per_call, cpu_model, finish, loadavg, metal_tensor  # noqa: E402
from plan_tables import halfband_taps, make_octaves  # noqa: E402

from tonvik import _cpu, _metal  # noqa: E402

T = _metal._testing
N_LEVELS, N_FFT, HOP, SR = 5, 256, 128, 22050


def gpu_ms(min_time: float) -> tuple[float, bool]:
    """ms per cqt_resident call and whether it matched _cpu."""
    y = np.random.default_rng(0).uniform(-1, 1, (4, 2 * SR)).astype(np.float32)
    octs = [(lv, HOP, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(N_LEVELS, n_fft=N_FFT)]
    n_bins, frames = 12 * N_LEVELS, y.shape[1] // HOP + 1
    taps = halfband_taps()
    want = _cpu.cqt_cpu(y, N_LEVELS, octs, taps, n_bins, frames, "magnitude")
    x, x_cap = metal_tensor(y, 2, 32)
    out, out_cap = metal_tensor(np.zeros((4, n_bins, frames), np.float32), 2, 32)

    def run():
        _metal.cqt_resident(x_cap, out_cap, N_LEVELS, octs, taps, "bench", n_bins, frames, "magnitude")

    run()
    got = np.frombuffer(T.read(out, 0, want.nbytes), np.float32).reshape(want.shape)
    ok = np.linalg.norm(got - want) <= 1e-4 * np.linalg.norm(want)
    t = best_per_call(run, min_time)
    T.free(x)
    T.free(out)
    return t * 1e3, ok


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    min_time = 0.05 if args.quick else 0.5
    if args.child:
        ms, ok = gpu_ms(min_time)
        print(f"{ms} {int(ok)}")
        return 0
    print(f"cpu: {cpu_model()}; load average at start: {loadavg()}")
    fused, ok_fused = gpu_ms(min_time)
    env = dict(os.environ, TONVIK_METAL_TG_MEMORY="1024")
    cmd = [sys.executable, os.path.abspath(__file__), "--child"] + (["--quick"] if args.quick else [])
    line = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout.split()
    staged, ok_staged = float(line[0]), line[1] == "1"
    y = np.random.default_rng(0).uniform(-1, 1, (4, 2 * SR)).astype(np.float32)
    octs = [(lv, HOP, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(N_LEVELS, n_fft=N_FFT)]
    cpu = best_per_call(lambda: _cpu.cqt_cpu(y, N_LEVELS, octs, halfband_taps(), 12 * N_LEVELS,
                                             y.shape[1] // HOP + 1, "magnitude", plan_key="bench"), min_time) * 1e3
    print(f"cqt magnitude, 4 x {2 * SR} samples, {N_LEVELS} levels, n_fft {N_FFT}, hop {HOP}: fused {fused:.2f} ms, "
          f"staged {staged:.2f} ms, staged/fused {staged / fused:.2f}; _cpu.cqt_cpu {cpu:.2f} ms")
    bad = [name for name, ok in (("fused", ok_fused), ("staged", ok_staged)) if not ok]
    return finish(bad)


if __name__ == "__main__":
    raise SystemExit(main())
