"""Times tonvik's constant-Q family per second of audio: cqt_cpu against a numpy reference.

    .venv/bin/python bench/cqt.py            # 60 s of audio, about a minute
    .venv/bin/python bench/cqt.py --quick    # 10 s: a smoke check

The workload is a music front end's: one signal of 60 s at 22.05 kHz, 84 bins
(12 per octave from C1 = 32.7 Hz, 7 octaves), hop 512 at the input rate. The
octave list is the usual pyramid design: one set of 12 frequency-domain kernels
(Hann-windowed complex exponentials of constant Q, n_fft 256, entries below 1%
of a row's peak dropped) serves every octave, octave i analysed at pyramid
level i with hop 512 / 2^i; the half-band filter is a 65-tap firwin low-pass.

Rows of the table:
- cqt_cpu, "complex" and "magnitude" output, checked once against numpy (the
  pyramid by np.convolve, frames by sliding_window_view, np.fft.rfft and a
  dense basis product), which is timed too;
- icqt_direct_cpu on the complex CQT with the conjugate kernels as synthesis
  bases, icqt_cg_cpu with 1 iteration and chroma_cpu, where the module has them.

Each is timed on 1 thread and on one thread per physical core; a time is the
best of 3 loops of at least REPEAT seconds, reported as ms per call and as ms
per second of audio.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time

import numpy as np
import scipy
import scipy.signal
from numpy.lib.stride_tricks import sliding_window_view

from machine import cpu_model, loadavg, physical_cores
from tonvik import _cpu

SR = 22050
BINS_PER_OCTAVE = 12
OCTAVES = 7
N_BINS = BINS_PER_OCTAVE * OCTAVES
FMIN = 32.703195662574764  # C1
HOP = 512
N_FFT = 256


def octave_basis() -> np.ndarray:
    """The top octave's 12 kernels over the rfft bins of an N_FFT frame,
    conjugated and scaled so that X . B is the correlation with the kernel."""
    q = 1.0 / (2.0 ** (1.0 / BINS_PER_OCTAVE) - 1.0)
    freqs = FMIN * 2.0 ** (OCTAVES - 1 + np.arange(BINS_PER_OCTAVE) / BINS_PER_OCTAVE)
    rows = []
    for f in freqs:
        length = int(np.ceil(q * SR / f))
        t = np.arange(length) - length // 2
        k = np.zeros(N_FFT, dtype=np.complex128)
        k[N_FFT // 2 + t] = scipy.signal.get_window("hann", length, fftbins=False) / length * np.exp(
            2j * np.pi * f * t / SR)
        row = np.conj(np.fft.fft(k))[: N_FFT // 2 + 1] / N_FFT
        row[np.abs(row) < 0.01 * np.abs(row).max()] = 0
        rows.append(row)
    return np.array(rows)


def octave_list(basis: np.ndarray) -> list:
    """Octave i holds the bins of the i-th octave from the top, at level i."""
    return [(i, HOP >> i, N_FFT, (OCTAVES - 1 - i) * BINS_PER_OCTAVE, basis.real.copy(), basis.imag.copy())
            for i in range(OCTAVES)]


def numpy_cqt(y: np.ndarray, taps: np.ndarray, basis: np.ndarray, frames: int) -> np.ndarray:
    h = np.zeros(65)
    h[1::2] = taps[1::2]
    h[32] = taps[32]
    out = np.zeros((y.shape[0], N_BINS, frames), dtype=np.complex128)
    level = y
    for i in range(OCTAVES):
        pad = N_FFT // 2
        hop = HOP >> i
        need = (frames - 1) * hop + N_FFT
        xp = np.zeros((level.shape[0], max(need, pad + level.shape[1])))
        xp[:, pad : pad + level.shape[1]] = level
        x = sliding_window_view(xp, N_FFT, axis=-1)[:, : (frames - 1) * hop + 1 : hop]
        c = np.fft.rfft(x, axis=-1) @ basis.T
        lo = (OCTAVES - 1 - i) * BINS_PER_OCTAVE
        out[:, lo : lo + BINS_PER_OCTAVE] = c.transpose(0, 2, 1)
        if i + 1 < OCTAVES:
            half = (level.shape[1] + 1) // 2
            level = np.stack([np.convolve(row, h[::-1])[32::2][:half] for row in level])
    return out


def best_time(fn, threads: int | None, repeat: float, passes: int = 3) -> float:
    if threads is not None:
        _cpu.set_num_threads(threads)
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    calls = max(1, round(repeat / max(once, 1e-6)))
    best = float("inf")
    for _ in range(passes):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="10 s of audio: a smoke check")
    args = ap.parse_args()
    seconds = 10 if args.quick else 60
    repeat = 0.05 if args.quick else 0.3
    phys = physical_cores()
    t_all = phys or os.cpu_count() or 1

    print(f"numpy {np.__version__}, scipy {scipy.__version__}, Python {platform.python_version()}, {cpu_model()}")
    print(f"input: 1 signal x {seconds} s at {SR} Hz; {N_BINS} bins, {OCTAVES} octaves, hop {HOP}, "
          f"n_fft {N_FFT} per octave; all threads T = {t_all}")
    print(f"load average at start: {loadavg()}", flush=True)

    rng = np.random.default_rng(1234)
    y64 = rng.standard_normal((1, seconds * SR))
    frames = 1 + y64.shape[1] // HOP
    taps = scipy.signal.firwin(65, 0.5)
    basis = octave_basis()
    octaves = octave_list(basis)
    # Synthesis bases for the direct inverse: the conjugate analysis kernels.
    direct = [(i, N_FFT, (OCTAVES - 1 - i) * BINS_PER_OCTAVE, BINS_PER_OCTAVE, np.conj(basis))
              for i in range(OCTAVES)]
    classes = np.arange(N_BINS) % BINS_PER_OCTAVE

    want = numpy_cqt(y64, taps, basis, frames)
    bad = []
    rows = []
    try:
        for dtype in (np.float32, np.float64):
            y = y64.astype(dtype)
            key = f"bench-cqt-{np.dtype(dtype).name}"
            got = _cpu.cqt_cpu(y, OCTAVES, octaves, taps, N_BINS, frames, "complex", plan_key=key)
            err = np.abs(got - want).max() / np.abs(want).max()
            if not err <= (1e-4 if dtype == np.float32 else 1e-10):
                bad.append(f"cqt_cpu {np.dtype(dtype).name}: error {err:.1e}")
            C = got
            fns = [
                ("cqt_cpu complex", lambda: _cpu.cqt_cpu(y, OCTAVES, octaves, taps, N_BINS, frames, "complex",
                                                         plan_key=key)),
                ("cqt_cpu magnitude", lambda: _cpu.cqt_cpu(y, OCTAVES, octaves, taps, N_BINS, frames,
                                                           "magnitude", plan_key=key)),
            ]
            if hasattr(_cpu, "icqt_direct_cpu"):
                fns.append(("icqt_direct_cpu", lambda: _cpu.icqt_direct_cpu(C, y.shape[1], N_BINS, frames, HOP,
                                                                            direct, plan_key=key)))
            if hasattr(_cpu, "icqt_cg_cpu"):
                fns.append(("icqt_cg_cpu 1 iter", lambda: _cpu.icqt_cg_cpu(C, y, OCTAVES, octaves, taps, N_BINS,
                                                                           frames, 1, plan_key=key)))
            if hasattr(_cpu, "chroma_cpu"):
                fns.append(("chroma_cpu", lambda: _cpu.chroma_cpu(y, OCTAVES, octaves, taps, classes, N_BINS,
                                                                  BINS_PER_OCTAVE, frames, plan_key=key)))
            for name, fn in fns:
                t1 = best_time(fn, 1, repeat)
                tT = best_time(fn, t_all, repeat)
                rows.append((np.dtype(dtype).name, name, t1, tT))
                print(f"[{rows[-1][0]} {name} done]", file=sys.stderr, flush=True)
    finally:
        _cpu.set_num_threads(0)
    t_np = best_time(lambda: numpy_cqt(y64, taps, basis, frames), None, 0.0, passes=2)

    head = f"{'dtype':>7}  {'operation':<19} {'ms 1thr':>8} {f'ms {t_all}thr':>8} " \
           f"{'ms/s 1thr':>9} {f'ms/s {t_all}thr':>9} {'speedup':>7}"
    print(head)
    print("-" * len(head))
    for dtype, name, t1, tT in rows:
        print(f"{dtype:>7}  {name:<19} {t1 * 1e3:8.2f} {tT * 1e3:8.2f} {t1 * 1e3 / seconds:9.3f} "
              f"{tT * 1e3 / seconds:9.3f} {t1 / tT:7.2f}")
    print(f"{'float64':>7}  {'numpy reference':<19} {t_np * 1e3:8.1f} {'':>8} {t_np * 1e3 / seconds:9.3f}")
    print()
    print("ms/s = milliseconds per second of audio; best of 3 loops of >= "
          f"{repeat:.2f} s (numpy: best of 2 calls); speedup = 1 thread / {t_all} threads")
    for b in bad:
        print("WRONG: " + b)
    print(f"load average at end: {loadavg()}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
