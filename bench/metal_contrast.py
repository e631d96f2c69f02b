"""The fused spectral contrast against the two-step route, and the histogram selection against the exact sort, on
the Metal stand-in.

    .venv/bin/python bench/metal_contrast.py            # about 15 s
    .venv/bin/python bench/metal_contrast.py --quick    # a smoke check

Spectral contrast (librosa's seven default bands at 22.05 kHz, dB) of 4 signals of 2 s (n_fft 2048, hop 512, hann,
centred): `contrast_signal_resident`, one dispatch of the STFT kernel that sorts each band in threadgroup memory,
against `stft_resident` (magnitude plane) followed by `contrast_reduce_resident`; both checked against
`_cpu.contrast_cpu`. Then one band per row of a (256, 8193) plane: 4096 bins (exact sort, "tonvik_contrast")
against 4097 bins (histogram selection, "tonvik_contrastg"), q 200, each checked against an exact numpy sort.
Prints ms per call and the ratios. Stand-in times (the kernels run on CPU threads), reported only. Needs the
build's _metal._testing.
"""

from __future__ import annotations


import numpy as np

from machine import best_per_call, finish, metal_tensor, quick_run
from tonvik import _cpu, _metal

T = _metal._testing


def librosa_bands(sr: int, n_fft: int) -> tuple[np.ndarray, np.ndarray]:
    """Edges of librosa's default octave bands (fmin 200 Hz, 6 bands) in bins, and q = max(1, 2% of each width)."""
    freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    octa = np.concatenate([[0.0], 200.0 * 2.0 ** np.arange(7)])
    edges = [int(np.searchsorted(freqs, f)) for f in octa[:-1]] + [n_fft // 2 + 1]
    bt = np.array(edges, np.int32)
    bq = np.maximum(1, np.round(0.02 * np.diff(bt))).astype(np.int32)
    return bt, bq


def read(buf: int, shape: tuple[int, ...]) -> np.ndarray:
    return np.frombuffer(T.read(buf, 0, int(np.prod(shape)) * 4), np.float32).reshape(shape)


def main() -> int:
    min_time = quick_run()
    bad = []

    n_fft, hop, sr = 2048, 512, 22050
    y = np.random.default_rng(0).uniform(-1, 1, (4, 2 * sr)).astype(np.float32)
    frames = y.shape[1] // hop + 1
    bins = n_fft // 2 + 1
    bt, bq = librosa_bands(sr, n_fft)
    nb = len(bq)
    spec = ("hann", n_fft, hop, True)
    want = np.asarray(_cpu.contrast_cpu(y, *spec, bt, bq, 1e-10, False)).transpose(0, 2, 1)
    x, x_cap = metal_tensor(y, 2, 32)
    out, out_cap = metal_tensor(np.zeros((4, frames, nb), np.float32), 2, 32)
    plane, plane_cap = metal_tensor(np.zeros((4 * frames, bins), np.float32), 2, 32)
    rows, rows_cap = metal_tensor(np.zeros((4 * frames, nb), np.float32), 2, 32)
    plane3_cap = _metal.make_mps_dlpack(plane, 0, [4, frames, bins], 2, 32)

    def fused():
        assert _metal.contrast_signal_resident(x_cap, out_cap, *spec, bt, bq, 1e-10, False)

    def two_step():
        _metal.stft_resident(x_cap, plane3_cap, *spec, "magnitude")
        _metal.contrast_reduce_resident(plane_cap, rows_cap, bt, bq, 1e-10, False)

    for name, fn, buf in (("fused", fused, out), ("two-step", two_step, rows)):
        fn()
        # A valley of one bin far below the peak carries the float32 transforms' rounding into the dB value.
        if np.abs(read(buf, (4, frames, nb)) - want).max() > 1e-2:
            bad.append(name)
    t_fused = best_per_call(fused, min_time)
    t_two = best_per_call(two_step, min_time)
    print(f"contrast (dB, {nb} bands), 4 x {y.shape[1]} samples, n_fft {n_fft}, hop {hop}: fused "
          f"{t_fused * 1e3:.2f} ms, two-step {t_two * 1e3:.2f} ms, two-step/fused {t_two / t_fused:.2f}")

    m = np.random.default_rng(1).uniform(0, 2, (256, 8193)).astype(np.float32)
    wide, wide_cap = metal_tensor(m, 2, 32)
    res, res_cap = metal_tensor(np.zeros(256, np.float32), 2, 32)
    times = {}
    for width in (4096, 4097):
        bt1, bq1 = np.array([0, width], np.int32), np.array([200], np.int32)
        s = np.sort(m[:, :width].astype(np.float64), axis=1)
        exact = s[:, -200:].mean(1) - s[:, :200].mean(1)

        def run():
            _metal.contrast_reduce_resident(wide_cap, res_cap, bt1, bq1, 1e-10, True)

        run()
        if np.abs(read(res, (256,)) - exact).max() > 2 * 2.0 / 131072 + 1e-5:
            bad.append(f"band of {width}")
        times[width] = best_per_call(run, min_time)
    print(f"one band per row, 256 rows, q 200: 4096 bins sorted {times[4096] * 1e3:.2f} ms, 4097 bins by histogram "
          f"{times[4097] * 1e3:.2f} ms, histogram/sort {times[4097] / times[4096]:.2f}")
    for a in (x, out, plane, rows, wide, res):
        T.free(a)
    return finish(bad)


if __name__ == "__main__":
    raise SystemExit(main())
