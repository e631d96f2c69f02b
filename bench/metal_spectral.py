"""The fused spectral statistic against the two-step route on the Metal stand-in.

    .venv/bin/python bench/metal_spectral.py            # about 10 s
    .venv/bin/python bench/metal_spectral.py --quick    # a smoke check

Spectral centroid of 4 signals of 2 s at 22.05 kHz (n_fft 512, hop 128, hann,
centred): `spectral_signal_resident`, one dispatch of the STFT kernel that
reduces each frame's magnitudes in threadgroup memory, against
`stft_resident` (magnitude plane) followed by `spectral_reduce_resident` on
that plane. Checks both against `_cpu.spectral_cpu`; prints ms per call and
two-step/fused. Stand-in times (the kernels run on CPU threads), reported
only. Needs the build's _metal._testing.
"""

from __future__ import annotations


import numpy as np

from machine import best_per_call, finish, metal_tensor, quick_run
from tonvik import _cpu, _metal

T = _metal._testing


def main() -> int:
    min_time = quick_run()

    n_fft, hop, sr = 512, 128, 22050
    y = np.random.default_rng(0).uniform(-1, 1, (4, 2 * sr)).astype(np.float32)
    frames = y.shape[1] // hop + 1
    bins = n_fft // 2 + 1
    spec = ("hann", n_fft, hop, True)
    stat = (0, sr / n_fft, 2.0, 1e-10, 0.85)
    want = np.asarray(_cpu.spectral_cpu(y, *spec, *stat))
    x, x_cap = metal_tensor(y, 2, 32)
    out, out_cap = metal_tensor(np.zeros((4, frames), np.float32), 2, 32)
    plane, plane_cap = metal_tensor(np.zeros((4 * frames, bins), np.float32), 2, 32)
    out_rows, out_rows_cap = metal_tensor(np.zeros(4 * frames, np.float32), 2, 32)
    plane3_cap = _metal.make_mps_dlpack(plane, 0, [4, frames, bins], 2, 32)

    def fused():
        assert _metal.spectral_signal_resident(x_cap, out_cap, *spec, *stat)

    def two_step():
        _metal.stft_resident(x_cap, plane3_cap, *spec, "magnitude")
        _metal.spectral_reduce_resident(plane_cap, out_rows_cap, *stat)

    bad = []
    for name, fn, buf in (("fused", fused, out), ("two-step", two_step, out_rows)):
        fn()
        got = np.frombuffer(T.read(buf, 0, 4 * frames * 4), np.float32).reshape(4, frames)
        if np.abs(got - want).max() > 1e-4 * np.abs(want).max():
            bad.append(name)
    t_fused = best_per_call(fused, min_time)
    t_two = best_per_call(two_step, min_time)
    print(f"centroid, 4 x {y.shape[1]} samples, n_fft {n_fft}, hop {hop}: fused {t_fused * 1e3:.2f} ms, "
          f"two-step {t_two * 1e3:.2f} ms, two-step/fused {t_two / t_fused:.2f}")
    for a in (x, out, plane, out_rows):
        T.free(a)
    return finish(bad)


if __name__ == "__main__":
    raise SystemExit(main())
