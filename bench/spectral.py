"""Times tonvik's spectral statistics against librosa, the power STFT and numpy.

    .venv/bin/python bench/spectral.py            # full run, about 2 minutes
    .venv/bin/python bench/spectral.py --quick    # 10 s signals: a smoke check

Workload: 8 signals of 60 s at 22.05 kHz, n_fft 2048, hop 512, periodic Hann,
centred frames with reflect padding, float32 and float64.

- Signal path: _cpu.spectral_cpu for centroid, bandwidth (p = 2), flatness
  (amin 1e-10) and rolloff (0.85), on 1 thread and on one thread per physical
  core, against librosa.feature.spectral_* called with the same framing on the
  whole batch (librosa's FFT runs on one thread), and against _cpu.stft_cpu power
  output of the same shape on the same thread count (the spectrogram that the
  statistic never stores). Each tonvik result is checked against librosa once.
- Planes: the (batch x frames, bins) magnitude plane of the same signals:
  spectral_reduce_cpu, spectral_reduce_band_cpu on its (batch, bins, frames)
  transpose, and spectral_adjoint_cpu (codes 0 to 2) against the same formulas
  written with numpy on the whole plane.
- Contrast: _cpu.contrast_cpu with librosa's seven default bands (fmin 200 Hz,
  quantile 0.02) in dB (amin 1e-10) against librosa.feature.spectral_contrast
  with the same framing, and contrast_reduce_band_cpu on the (batch, bins,
  frames) magnitude plane against np.sort of each band in the plane's precision.

A time is the best of 3 loops of calls lasting at least --min-time seconds (one
call per loop for librosa and numpy). Ratios > 1 mean tonvik is faster; "/stft"
is tonvik's time over the power STFT's. The load average is printed at start and
end: timings on a machine busy with other work say little.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np

from machine import best_per_call, cpu_model, loadavg, physical_cores
from tonvik import _cpu

SR = 22050
BATCH = 8
N_FFT = 2048
HOP = 512
AMIN, ROLL = 1e-10, 0.85
STATS = {"centroid": 0, "bandwidth": 1, "flatness": 2, "rolloff": 3}


def librosa_stat(name: str, y: np.ndarray) -> np.ndarray:
    import librosa

    kw = dict(y=y, n_fft=N_FFT, hop_length=HOP, window="hann", center=True, pad_mode="reflect")
    if name == "centroid":
        return librosa.feature.spectral_centroid(sr=SR, **kw)[:, 0]
    if name == "bandwidth":
        return librosa.feature.spectral_bandwidth(sr=SR, p=2, **kw)[:, 0]
    if name == "flatness":
        return librosa.feature.spectral_flatness(amin=AMIN, power=2.0, **kw)[:, 0]
    return librosa.feature.spectral_rolloff(sr=SR, roll_percent=ROLL, **kw)[:, 0]


def numpy_reduce(M: np.ndarray, stat: int, fstep: float, axis: int) -> np.ndarray:
    """The statistic along `axis` of a magnitude plane, in M's precision."""
    shape = [1] * M.ndim
    shape[axis] = M.shape[axis]
    f = (np.arange(M.shape[axis], dtype=M.dtype) * M.dtype.type(fstep)).reshape(shape)
    if stat == 2:
        u = np.maximum(M * M, M.dtype.type(AMIN))
        return np.exp(np.log(u).mean(axis=axis)) / u.mean(axis=axis)
    total = M.sum(axis=axis, keepdims=True)
    if stat == 3:
        hit = np.cumsum(M, axis=axis) >= ROLL * total
        return hit.argmax(axis=axis) * M.dtype.type(fstep)
    D = np.maximum(total, M.dtype.type(1e-10))
    c = (M * f).sum(axis=axis, keepdims=True) / D
    if stat == 0:
        return c.squeeze(axis)
    return np.sqrt((M * (f - c) ** 2).sum(axis=axis) / D.squeeze(axis))


def numpy_adjoint(M: np.ndarray, gy: np.ndarray, stat: int, fstep: float) -> np.ndarray:
    """The plane gradient of code 0, 1 (p = 2) or 2 for a frame-major plane."""
    f = np.arange(M.shape[1], dtype=M.dtype) * M.dtype.type(fstep)
    g = gy[:, None]
    if stat == 2:
        sq = M * M
        u = np.maximum(sq, M.dtype.type(AMIN))
        A = u.mean(axis=1, keepdims=True)
        W = g * np.exp(np.log(u).mean(axis=1, keepdims=True)) / (A * M.shape[1])
        return np.where(sq < AMIN, 0, M * 2 * W * (1 / u - 1 / A))
    total = M.sum(axis=1, keepdims=True)
    D = np.maximum(total, M.dtype.type(1e-10))
    m = (total >= 1e-10).astype(M.dtype)
    C = M @ f[:, None] / D
    if stat == 0:
        return g * (f - m * C) / D
    d = f - C
    V = (M * d * d).sum(axis=1, keepdims=True) / D
    H = (2 * M * d).sum(axis=1, keepdims=True)
    return (g / 2) / np.sqrt(V) * (d * d - H * (f - m * C) / D - m * V) / D


def contrast_bands(fmin: float = 200.0, n_bands: int = 6, quantile: float = 0.02) -> tuple[np.ndarray, np.ndarray]:
    """librosa's default contrast bands as (bt, bq): edges at the last bin at or below fmin 2^i."""
    bins = N_FFT // 2 + 1
    edges = [int(np.floor(fmin * 2.0**i * N_FFT / SR)) for i in range(n_bands)]
    bt = np.array([0, *edges, bins], np.int32)
    width = np.diff(bt)
    bq = np.maximum(1, np.rint(quantile * (width + 1))).astype(np.int32)
    bq[-1] = max(1, int(np.rint(quantile * width[-1])))
    return bt, bq


def numpy_contrast(S: np.ndarray, bt: np.ndarray, bq: np.ndarray) -> np.ndarray:
    """dB contrast of a (batch, bins, frames) plane from a sort of each band, in S's precision."""
    out = np.empty((S.shape[0], len(bq), S.shape[2]), S.dtype)
    amin = S.dtype.type(AMIN)
    for i, k in enumerate(bq):
        s = np.sort(S[:, bt[i] : bt[i + 1]], axis=1)
        valley, peak = s[:, :k].mean(axis=1), s[:, s.shape[1] - k :].mean(axis=1)
        out[:, i] = 10 * (np.log10(np.maximum(peak, amin)) - np.log10(np.maximum(valley, amin)))
    return out


def librosa_contrast(y: np.ndarray) -> np.ndarray:
    import librosa

    return librosa.feature.spectral_contrast(y=y, sr=SR, n_fft=N_FFT, hop_length=HOP, pad_mode="reflect")


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:9.1f}"


def thread_rows(label: str, dtype, ours, t_peer: float, cores: int, min_time: float) -> None:
    """Times ours on 1 thread and on `cores`: ms, the peer's ms, peer/ours and the thread speed-up."""
    one = None
    try:
        for threads in (1, cores):
            _cpu.set_num_threads(threads)
            t = best_per_call(ours, min_time)
            one = t if threads == 1 else one
            print(f"{label:18s} {np.dtype(dtype).name:7s} {threads:3d}  {fmt(t)} {fmt(t_peer)}  "
                  f"{t_peer / t:12.1f}  {one / t:8.2f}")
    finally:
        _cpu.set_num_threads(0)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="10 s signals")
    ap.add_argument("--min-time", type=float, default=0.3)
    args = ap.parse_args()
    seconds = 10 if args.quick else 60
    cores = physical_cores() or 1
    print(f"cpu: {cpu_model()}; physical cores: {cores}; load average at start: {loadavg()}")
    print(f"{BATCH} x {seconds} s at {SR} Hz, n_fft {N_FFT}, hop {HOP}, hann, centred, reflect; times in ms")
    rng = np.random.default_rng(0)
    y64 = rng.standard_normal((BATCH, SR * seconds))
    fstep = SR / N_FFT
    try:
        print("\nsignal path   dtype    thr   tonvik     stft   librosa  librosa/tonvik  tonvik/stft  speed-up")
        for dtype in (np.float32, np.float64):
            y = y64.astype(dtype)
            for name, stat in STATS.items():
                ref = librosa_stat(name, y)
                t_lib = best_per_call(lambda: librosa_stat(name, y), 0.0, passes=1)
                one = None
                for threads in (1, cores):
                    _cpu.set_num_threads(threads)
                    run = lambda: _cpu.spectral_cpu(y, "hann", N_FFT, HOP, True, stat, fstep, 2.0, AMIN, ROLL)
                    got = run()
                    if stat == 3:
                        ok = np.abs(got - ref).max() <= fstep * 1.0001
                    else:
                        ok = np.abs(got - ref).max() <= 1e-4 * np.abs(ref).max()
                    if not ok:
                        print(f"  MISMATCH {name} {np.dtype(dtype).name}", file=sys.stderr)
                    t = best_per_call(run, args.min_time)
                    t_stft = best_per_call(lambda: _cpu.stft_cpu(y, "hann", N_FFT, HOP, True, "power"), args.min_time)
                    one = t if threads == 1 else one
                    print(f"{name:12s}  {np.dtype(dtype).name:7s}  {threads:3d}  {fmt(t)} {fmt(t_stft)} "
                          f"{fmt(t_lib)}  {t_lib / t:14.1f}  {t / t_stft:11.2f}  {one / t:8.2f}")
                _cpu.set_num_threads(0)

        print("\nplanes        dtype    thr   tonvik     numpy  numpy/tonvik  speed-up")
        for dtype in (np.float32, np.float64):
            y = y64.astype(dtype)
            S = _cpu.stft_cpu(y, "hann", N_FFT, HOP, True, "magnitude")  # (batch, bins, frames), frame-major
            M = np.ascontiguousarray(S.transpose(0, 2, 1)).reshape(-1, S.shape[1])
            band = np.ascontiguousarray(S)
            gy = rng.standard_normal(M.shape[0]).astype(dtype)
            jobs = []
            for name, stat in STATS.items():
                jobs.append((f"reduce {name}", lambda s=stat: _cpu.spectral_reduce_cpu(M, s, fstep, 2.0, AMIN, ROLL),
                             lambda s=stat: numpy_reduce(M, s, fstep, 1)))
            for name, stat in STATS.items():
                jobs.append((f"band {name}",
                             lambda s=stat: _cpu.spectral_reduce_band_cpu(band, s, fstep, 2.0, AMIN, ROLL),
                             lambda s=stat: numpy_reduce(band, s, fstep, 1)))
            for name, stat in list(STATS.items())[:3]:
                jobs.append((f"adjoint {name}", lambda s=stat: _cpu.spectral_adjoint_cpu(M, gy, s, fstep, 2.0, AMIN),
                             lambda s=stat: numpy_adjoint(M, gy, s, fstep)))
            for label, ours, theirs in jobs:
                want, got = theirs(), ours()
                scale = np.abs(want).max()
                tol = 1e-4 if dtype == np.float32 else 1e-9
                if label.endswith("rolloff"):  # numpy sums pairwise: a bin apart where the threshold is met
                    ok = np.abs(got.ravel() - want.ravel()).max() <= fstep * 1.0001
                else:
                    ok = np.allclose(got.ravel(), want.ravel(), rtol=tol, atol=tol * scale)
                if not ok:
                    print(f"  MISMATCH {label} {np.dtype(dtype).name}", file=sys.stderr)
                thread_rows(label, dtype, ours, best_per_call(theirs, 0.0, passes=2), cores, args.min_time)

        bt, bq = contrast_bands()
        print("\ncontrast           dtype   thr   tonvik      peer   peer/tonvik  speed-up   (peer: librosa | np.sort)")
        for dtype in (np.float32, np.float64):
            y = y64.astype(dtype)
            S = np.ascontiguousarray(_cpu.stft_cpu(y, "hann", N_FFT, HOP, True, "magnitude"))
            jobs = [
                ("signal", lambda: _cpu.contrast_cpu(y, "hann", N_FFT, HOP, True, bt, bq, AMIN, False),
                 lambda: librosa_contrast(y)),
                ("band plane", lambda: _cpu.contrast_reduce_band_cpu(S, bt, bq, AMIN, False),
                 lambda: numpy_contrast(S, bt, bq)),
            ]
            for label, ours, theirs in jobs:
                want, got = theirs(), ours()
                # float32 valleys of a few bins carry the FFT's rounding: 0.02 dB.
                if not np.allclose(got, want, rtol=0, atol=2e-2 if dtype == np.float32 else 1e-9):
                    print(f"  MISMATCH contrast {label} {np.dtype(dtype).name}", file=sys.stderr)
                thread_rows(label, dtype, ours, best_per_call(theirs, 0.0, passes=2), cores, args.min_time)
    finally:
        _cpu.set_num_threads(0)
    print(f"\nload average at end: {loadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
