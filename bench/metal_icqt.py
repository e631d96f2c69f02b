"""The GPU inverse constant-Q transforms on the Metal stand-in, beside the CPU ones.

    .venv/bin/python bench/metal_icqt.py            # about 30 s
    .venv/bin/python bench/metal_icqt.py --quick    # a smoke check

4 signals of 2 s at 22.05 kHz, 60 bins (5 octaves of 12 on a 5-level
half-band pyramid, n_fft 256, hop 128 at every level, the test suite's
bases). `icqt_direct_resident` with each octave's synthesis rows taken as
the conjugate of its analysis rows, and `icqt_cg_resident` with 3
iterations from zero, against `_cpu.icqt_direct_cpu` and `_cpu.icqt_cg_cpu`
on the same data; each GPU result is checked against the CPU's once; prints
ms per call. Stand-in times (the kernels run on CPU threads), reported
only. Needs the build's _metal._testing.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from machine import best_per_call, finish, metal_tensor, quick_run  # noqa: E402
from plan_tables import halfband_taps, make_octaves  # noqa: E402

from tonvik import _cpu, _metal  # noqa: E402

T = _metal._testing
N_LEVELS, N_FFT, HOP, SR, N_ITER = 5, 256, 128, 22050, 3


def problem():
    y = np.random.default_rng(0).uniform(-1, 1, (4, 2 * SR)).astype(np.float32)
    octs = [(lv, HOP, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(N_LEVELS, n_fft=N_FFT)]
    n_bins, frames = 12 * N_LEVELS, y.shape[1] // HOP + 1
    taps = halfband_taps()
    C = _cpu.cqt_cpu(y, N_LEVELS, octs, taps, n_bins, frames, "complex")
    # Synthesis rows for timing, not an exact inverse of these octaves.
    direct = [(lv, n, lo, re.shape[0], np.conj(re + 1j * im)) for lv, _, n, lo, re, im in octs]
    return y, octs, taps, n_bins, frames, C, direct


def timed(run, read, want, min_time):
    run()
    ok = np.linalg.norm(read() - want) <= 1e-3 * np.linalg.norm(want)
    return best_per_call(run, min_time) * 1e3, ok


def main() -> int:
    min_time = quick_run()
    y, octs, taps, n_bins, frames, C, direct = problem()
    length = y.shape[1]
    c, c_cap = metal_tensor(C, 5, 64)
    out, out_cap = metal_tensor(np.zeros((4, length), np.float32), 2, 32)

    def read():
        return np.frombuffer(T.read(out, 0, 4 * length * 4), np.float32).reshape(4, length)

    want_d = _cpu.icqt_direct_cpu(C, length, n_bins, frames, HOP, direct)
    gpu_d, ok_d = timed(lambda: _metal.icqt_direct_resident(c_cap, out_cap, n_bins, HOP, length, direct, "bench"),
                        read, want_d, min_time)
    cpu_d = best_per_call(lambda: _cpu.icqt_direct_cpu(C, length, n_bins, frames, HOP, direct, "bench"),
                          min_time) * 1e3
    zeros = np.zeros((4, length), np.float32)
    want_cg = _cpu.icqt_cg_cpu(C, zeros, N_LEVELS, octs, taps, n_bins, frames, N_ITER)

    def cg():
        T.write(out, 0, zeros.tobytes())
        _metal.icqt_cg_resident(c_cap, out_cap, N_LEVELS, octs, taps, "bench", n_bins, frames, N_ITER)

    gpu_cg, ok_cg = timed(cg, read, want_cg, min_time)
    cpu_cg = best_per_call(lambda: _cpu.icqt_cg_cpu(C, zeros, N_LEVELS, octs, taps, n_bins, frames, N_ITER,
                                                    plan_key="bench"), min_time) * 1e3
    T.free(c)
    T.free(out)
    print(f"4 x {length} samples, {N_LEVELS} levels, n_fft {N_FFT}, hop {HOP}: icqt_direct_resident {gpu_d:.2f} ms, "
          f"_cpu.icqt_direct_cpu {cpu_d:.2f} ms; icqt_cg_resident ({N_ITER} iterations) {gpu_cg:.2f} ms, "
          f"_cpu.icqt_cg_cpu {cpu_cg:.2f} ms")
    bad = [name for name, ok in (("direct", ok_d), ("cg", ok_cg)) if not ok]
    return finish(bad)


if __name__ == "__main__":
    raise SystemExit(main())
