"""Times tonvik's batch STFT against scipy.signal.ShortTimeFFT and a numpy reference.

Then the mel spectrogram against the power STFT, the adjoints against the
forward, and istft with 32 Griffin-Lim iterations (see the *_section functions).

    .venv/bin/python bench/stft.py            # full run, about 2-3 minutes
    .venv/bin/python bench/stft.py --quick    # shorter signals, two sizes: a smoke check
    .venv/bin/python bench/stft.py --adjoint-only    # only the adjoint section (below)
    .venv/bin/python bench/stft.py --db-only    # only the dB section (below)

The workload is the one a spectrogram front end sees: 8 signals of 60 s at
44.1 kHz, periodic Hann window, hop n_fft/4, centred frames with reflect padding,
power or complex output, float32 and float64. All three run in this one process
on the same input and do the same work:

- tonvik: _cpu.stft_cpu(y, "hann", n_fft, hop, True, output), on 1 thread and
  on one thread per physical core.
- scipy: np.pad (reflect) of the batch, then ShortTimeFFT(hann, hop,
  fft_mode="onesided", mfft=n_fft, phase_shift=None) on the padded signals with
  k_offset=n_fft/2, so that slice q starts at padded sample q*hop as tonvik's
  frame q does; stft() for complex, spectrogram() (= |stft|^2) for power.
- numpy: np.pad (reflect), sliding_window_view(...)[:, ::hop] * window,
  np.fft.rfft on the last axis, abs()**2 for power; the whole batch at once.

Each library is called once per case first; that call warms it up and its
result is checked against numpy (the power, or |X|^2 of the complex output, as
the maximum error relative to the peak power). A timed repeat is a loop of calls
of at least REPEAT seconds for tonvik and a single call for scipy and numpy,
whose checked call counts as their first repeat; a time is the best of 3
repeats, spread over passes through the whole table so that a burst of load
from elsewhere spoils at most one repeat of a case. Should the run exceed its
budget, the references' last repeats are dropped and the count is printed.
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

from machine import best_per_call, cpu_model, loadavg, physical_cores
from tonvik import _cpu

try:
    from importlib.metadata import version as _dist_version
    TONVIK_VERSION = _dist_version("tonvik")
except Exception:
    TONVIK_VERSION = "?"

SR = 44100
BATCH = 8


def power_of(z: np.ndarray) -> np.ndarray:
    return z.real ** 2 + z.imag ** 2 if np.iscomplexobj(z) else z


class Case:
    """One row of the table: (dtype, output, n_fft) and a callable per column."""

    def __init__(self, y: np.ndarray, output: str, n_fft: int, t_all: int):
        self.y, self.output, self.n_fft = y, output, n_fft
        self.dtype = y.dtype.name
        hop = n_fft // 4
        self.hop = hop
        pad = n_fft // 2
        frames = 1 + y.shape[-1] // hop
        # The window in the input's precision, so numpy stays in float32 for float32 input.
        win = scipy.signal.get_window("hann", n_fft, fftbins=True).astype(y.dtype)
        sft = scipy.signal.ShortTimeFFT(win, hop, fs=SR, fft_mode="onesided", mfft=n_fft,
                                        phase_shift=None)
        power = output == "power"

        def tonvik():
            return _cpu.stft_cpu(y, "hann", n_fft, hop, True, output)

        def scipy_stft():
            yp = np.pad(y, ((0, 0), (pad, pad)), mode="reflect")
            run = sft.spectrogram if power else sft.stft
            return run(yp, p0=0, p1=frames, k_offset=pad)

        def numpy_stft():
            yp = np.pad(y, ((0, 0), (pad, pad)), mode="reflect")
            x = sliding_window_view(yp, n_fft, axis=-1)[:, ::hop] * win
            z = np.fft.rfft(x, axis=-1)
            return np.abs(z) ** 2 if power else z

        # (column, callable, tonvik thread count or None)
        self.fns = [("tv1", tonvik, 1), ("tvT", tonvik, t_all),
                    ("scipy", scipy_stft, None), ("numpy", numpy_stft, None)]
        self.calls: dict[str, int] = {}
        self.best: dict[str, float] = {}
        self.reps: dict[str, int] = {}
        self.err: dict[str, float] = {}

    def label(self) -> str:
        return f"{self.dtype} {self.output} n_fft={self.n_fft}"


def set_threads(t: int | None):
    if t is not None:
        _cpu.set_num_threads(t)


def prepare(case: Case, repeat: float):
    """Warm-up call per column, its result checked, and the loop length of a repeat."""
    results = {}
    for name, fn, t in case.fns:
        set_threads(t)
        t0 = time.perf_counter()
        r = fn()
        once = time.perf_counter() - t0
        if name != "tvT":  # tv1 and tvT compute the same thing
            results[name] = r
        case.calls[name] = max(1, round(repeat / max(once, 1e-6)))
        # A reference call takes seconds, and its first one carries no one-off
        # cost worth excluding: it counts as a repeat, which keeps the run short.
        case.best[name] = once if t is None else float("inf")
        case.reps[name] = 1 if t is None else 0
    ref = power_of(results.pop("numpy"))
    # numpy is (batch, frames, bins); tonvik and scipy are (batch, bins, frames).
    ref = ref.transpose(0, 2, 1)
    peak = float(np.max(ref))
    for name, r in results.items():
        got = power_of(r)
        if got.shape != ref.shape:
            case.err[name] = float("nan")
        else:
            case.err[name] = float(np.max(np.abs(got - ref))) / peak
    del results, ref


def time_repeat(case: Case, name: str, fn, t):
    set_threads(t)
    calls = case.calls[name]
    t0 = time.perf_counter()
    for _ in range(calls):
        fn()
    per_call = (time.perf_counter() - t0) / calls
    case.best[name] = min(case.best[name], per_call)
    case.reps[name] += 1


def fmt_ms(s: float) -> str:
    if s == float("inf"):
        return "-"
    return f"{s * 1e3:.1f}" if s < 10 else f"{s * 1e3:.0f}"


def mel_filterbank(n_mels: int, n_fft: int, sr: float) -> np.ndarray:
    """Triangular bands equally spaced on the HTK mel scale, area-normalised."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(0.0), mel(sr / 2), n_mels + 2))
    freqs = np.linspace(0.0, sr / 2, n_fft // 2 + 1)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    tri = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
    return tri * (2.0 / (hi - lo))


def mel_section(seconds: int, t_all: int, repeat: float, passes: int = 5) -> int:
    """mel_cpu (128 bands, power) against stft_cpu power output of the same framing.

    The projection reads the spectra from the stream's staging and walks only
    each band's non-zero span, so the mel spectrogram should cost at most 1.3x
    the power STFT. Both are timed in alternation, best of `passes` loops.
    """
    n_fft, hop, n_mels = 2048, 512, 128
    fb = mel_filterbank(n_mels, n_fft, SR)
    span = int(np.count_nonzero(fb))
    print(f"mel: {n_mels} bands, n_fft {n_fft}, hop {hop}, {BATCH} x {seconds} s; "
          f"filterbank non-zero span {span} of {fb.size} weights")
    rng = np.random.default_rng(7)
    y64 = rng.standard_normal((BATCH, seconds * SR))
    widths = [7, 4, 9, 9, 6, 7]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(["dtype", "thr", "stft ms", "mel ms", "ratio", "err"]))
    over = []
    try:
        for y in (y64.astype(np.float32), y64):
            for t in sorted({1, t_all}):
                _cpu.set_num_threads(t)
                stft = lambda: _cpu.stft_cpu(y, "hann", n_fft, hop, True, "power")
                mel = lambda: _cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, 2.0, "power")
                P = stft().astype(np.float64)
                want = np.einsum("mk,bkt->bmt", fb, P)
                err = float(np.max(np.abs(mel() - want)) / np.max(want))
                calls = {}
                for name, fn in (("stft", stft), ("mel", mel)):
                    t0 = time.perf_counter()
                    fn()
                    calls[name] = max(1, round(repeat / max(time.perf_counter() - t0, 1e-6)))
                best = {"stft": float("inf"), "mel": float("inf")}
                for _ in range(passes):
                    for name, fn in (("stft", stft), ("mel", mel)):
                        t0 = time.perf_counter()
                        for _ in range(calls[name]):
                            fn()
                        best[name] = min(best[name], (time.perf_counter() - t0) / calls[name])
                ratio = best["mel"] / best["stft"]
                print(line([y.dtype.name, t, fmt_ms(best["stft"]), fmt_ms(best["mel"]), f"{ratio:.2f}",
                            f"{err:.0e}"]), flush=True)
                if ratio > 1.3:
                    over.append(f"{y.dtype.name} {t} thr ({ratio:.2f}x)")
    finally:
        _cpu.set_num_threads(0)
    print("ratio = mel / power STFT, best of "
          f"{passes} loops of >= {repeat:.2f} s each; err = max |mel - fb @ P| / max mel")
    if over:
        print("mel above 1.3x the power STFT: " + "; ".join(over))
    return 0
def db_section(seconds: int, t_all: int, repeat: float, passes: int = 5) -> int:
    """The dB outputs against the power STFT they are taken from.

    stft "db" (10 log10(P + eps) in the STFT's row pass) and db_cpu on the
    power plane (power_to_db with amin 1e-10, top_db 80) next to the power
    STFT and to the same db_cpu formula in numpy. Each result is checked
    against numpy in float64; returns 1 when one is off.
    """
    n_fft, hop, eps, amin, top = 2048, 512, 1e-10, 1e-10, 80.0
    print(f"dB: n_fft {n_fft}, hop {hop}, {BATCH} x {seconds} s")
    rng = np.random.default_rng(11)
    y64 = rng.standard_normal((BATCH, seconds * SR))
    widths = [7, 4, 9, 9, 9, 9, 8, 8, 7]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(["dtype", "thr", "power ms", "stft db", "db_cpu", "numpy db", "db/pow", "np/db", "err"]))
    wrong = 0
    try:
        for y in (y64.astype(np.float32), y64):
            for t in sorted({1, t_all}):
                _cpu.set_num_threads(t)
                power = lambda: _cpu.stft_cpu(y, "hann", n_fft, hop, True, "power")
                P = power()
                # One row per signal: top_db counts from each spectrogram's own peak.
                P2 = np.ascontiguousarray(P).reshape(len(y), -1)
                P64 = P2.astype(np.float64)

                def numpy_db():
                    d = 10.0 * np.log10(np.maximum(P2, P2.dtype.type(amin)))
                    return np.maximum(d, d.max(axis=-1, keepdims=True) - top)

                fns = {"power": power,
                       "stft db": lambda: _cpu.stft_cpu(y, "hann", n_fft, hop, True, "db", eps=eps),
                       "db_cpu": lambda: _cpu.db_cpu(P2, 10.0, amin, 0.0, top, True),
                       "numpy": numpy_db}
                d_want = 10.0 * np.log10(np.maximum(P64, amin))
                d_want = np.maximum(d_want, d_want.max(axis=-1, keepdims=True) - top)
                sdb = np.ascontiguousarray(fns["stft db"]()).reshape(len(y), -1)
                err = max(float(np.max(np.abs(sdb - 10.0 * np.log10(P64 + eps)))),
                          float(np.max(np.abs(fns["db_cpu"]() - d_want))))
                if not err <= (1e-3 if y.dtype == np.float32 else 1e-9):
                    wrong = 1
                best = {k: best_loop(fn, repeat)[0] for k, fn in fns.items()}
                for _ in range(passes - 1):
                    for k, fn in fns.items():
                        best[k] = min(best[k], best_loop(fn, repeat)[0])
                print(line([y.dtype.name, t, fmt_ms(best["power"]), fmt_ms(best["stft db"]),
                            fmt_ms(best["db_cpu"]), fmt_ms(best["numpy"]),
                            f"{best['stft db'] / best['power']:.2f}", f"{best['numpy'] / best['db_cpu']:.1f}",
                            f"{err:.0e}"]), flush=True)
    finally:
        _cpu.set_num_threads(0)
    print("db/pow = stft db / stft power; np/db = numpy power_to_db / db_cpu; "
          "err = max abs dB error against float64 numpy" + ("  WRONG" if wrong else ""))
    return wrong


def best_loop(fn, repeat: float, calls: int | None = None) -> tuple[float, int]:
    """Seconds per call of one loop of `calls` calls (found from one call when None)."""
    if calls is None:
        t0 = time.perf_counter()
        fn()
        calls = max(1, round(repeat / max(time.perf_counter() - t0, 1e-6)))
    t0 = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - t0) / calls, calls


def adjoint_section(seconds: int, sizes: tuple[int, ...], t_all: int, repeat: float) -> int:
    """Adjoint against forward, per (dtype, form, n_fft, threads); returns 1 on a wrong result."""
    print()
    print(f"adjoints against their forward: {BATCH} signals x {seconds} s, hop n_fft/4, centred, reflect")
    cols = ["dtype", "form", "n_fft", "thr", "forward", "adjoint", "adj/fwd", "dot err"]
    widths = [7, 7, 5, 3, 8, 8, 7, 7]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(cols))
    print("-" * len(line(cols)))
    rng = np.random.default_rng(1234)
    y64 = rng.standard_normal((BATCH, seconds * SR))
    over, bad = [], 0
    try:
        for dtype in (np.float32, np.float64):
            y = y64.astype(dtype)
            for n in sizes:
                hop = n // 4
                for form in ("complex", "power"):
                    _cpu.set_num_threads(0)
                    S = _cpu.stft_cpu(y, "hann", n, hop, True, form)
                    g = S.transpose(0, 2, 1)  # (batch, frames, bins), no copy
                    if form == "complex":
                        fwd = lambda: _cpu.stft_cpu(y, "hann", n, hop, True, "complex")
                        adj = lambda: _cpu.stft_adjoint_cpu(g, "hann", n, hop, True, y.shape[1])
                        # <X, X> = <y, adj(X)>: the adjoint's own check.
                        lhs = float(np.sum(np.square(S.real, dtype=np.float64))
                                    + np.sum(np.square(S.imag, dtype=np.float64)))
                        err = abs(lhs - float(np.dot(y.ravel().astype(np.float64),
                                                     adj().ravel().astype(np.float64)))) / lhs
                    else:
                        fwd = lambda: _cpu.stft_cpu(y, "hann", n, hop, True, "power")
                        adj = lambda: _cpu.stft_adjoint_mode_cpu(g, y, "hann", n, hop, True, "power")
                        err = float("nan")
                    tol = 1e-4 if dtype == np.float32 else 1e-10
                    wrong = not err <= tol if form == "complex" else False
                    bad += wrong
                    for t in (1, t_all):
                        _cpu.set_num_threads(t)
                        best_f = best_a = float("inf")
                        calls_f = calls_a = None
                        for _ in range(3):
                            tf, calls_f = best_loop(fwd, repeat, calls_f)
                            ta, calls_a = best_loop(adj, repeat, calls_a)
                            best_f, best_a = min(best_f, tf), min(best_a, ta)
                        ratio = best_a / best_f
                        if form == "complex" and ratio > 2:
                            over.append(f"{np.dtype(dtype).name} n_fft={n} {t} thr ({ratio:.2f}x)")
                        print(line([np.dtype(dtype).name, form, n, t, fmt_ms(best_f), fmt_ms(best_a),
                                    f"{ratio:.2f}", f"{err:.0e}" if form == "complex" else "-"])
                              + ("  WRONG" if wrong else ""), flush=True)
                    del S, g
    finally:
        _cpu.set_num_threads(0)
    # A tiny hop under a long frame: every sample sums n_fft frames, and the
    # adjoint's blocks must not transform a frame again in every block.
    n, hop = 1000, 1
    for dtype in (np.float32, np.float64):
        y = y64[:1, :4000].astype(dtype)
        _cpu.set_num_threads(0)
        g = _cpu.stft_cpu(y, "hann", n, hop, True, "complex").transpose(0, 2, 1)
        fwd = lambda: _cpu.stft_cpu(y, "hann", n, hop, True, "complex")
        adj = lambda: _cpu.stft_adjoint_cpu(g, "hann", n, hop, True, y.shape[1])
        try:
            for t in (1, t_all):
                _cpu.set_num_threads(t)
                tf, _ = best_loop(fwd, repeat, None)
                ta, _ = best_loop(adj, repeat, None)
                print(line([np.dtype(dtype).name, "hop 1", n, t, fmt_ms(tf), fmt_ms(ta), f"{ta / tf:.2f}", "-"]),
                      flush=True)
        finally:
            _cpu.set_num_threads(0)
        del g
    print("times in ms per call, best of 3 loops of >= "
          f"{repeat:.2f} s (hop 1 rows: one loop, 1 signal of 4000 samples); adj/fwd = adjoint time / forward time; power: stft_adjoint_mode_cpu "
          "(forward spectrum recomputed inside) against stft_cpu power; "
          "dot err = |<X, X> - <y, adj(X)>| / <X, X>")
    if over:
        print("complex adjoint above 2x its forward: " + "; ".join(over))
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="10 s signals, n_fft 512 and 2048 only: a smoke check")
    ap.add_argument("--adjoint-only", action="store_true",
                    help="only the adjoint-against-forward section")
    ap.add_argument("--db-only", action="store_true",
                    help="only the dB section")
    args = ap.parse_args()

    logical = os.cpu_count() or 1
    phys = physical_cores()
    t_all = phys or logical
    seconds = 10 if args.quick else 60
    sizes = (512, 2048) if args.quick else (512, 1024, 2048)
    passes, repeat = 3, (0.05 if args.quick else 0.25)
    # Past this, remaining repeats of the slow references are dropped (their
    # column shows how many were taken): scipy's per-slice loop costs seconds a call.
    budget = 40.0 if args.quick else 180.0

    print(f"tonvik {TONVIK_VERSION}, numpy {np.__version__}, scipy {scipy.__version__}, "
          f"Python {platform.python_version()}, {cpu_model()}")
    print(f"cpus: os.cpu_count()={logical}, physical cores={phys if phys else '?'}; "
          f"all threads T = {t_all} ({'one per physical core' if phys else 'os.cpu_count()'})")
    for var in ("OMP_NUM_THREADS", "TONVIK_NUM_THREADS"):
        if os.environ.get(var):
            print(f"note: {var}={os.environ[var]}")
    print(f"input: {BATCH} signals x {seconds} s at {SR} Hz; periodic hann, hop n_fft/4, "
          "centred, reflect padding")
    print(f"load average at start: {loadavg()}")
    print(flush=True)

    if args.adjoint_only:
        status = adjoint_section(seconds, sizes, t_all, repeat)
        print(f"load average at end: {loadavg()}")
        return status
    if args.db_only:
        status = db_section(seconds, t_all, repeat)
        print(f"load average at end: {loadavg()}")
        return status

    start = time.perf_counter()
    rng = np.random.default_rng(1234)
    y64 = rng.standard_normal((BATCH, seconds * SR))
    y32 = y64.astype(np.float32)
    cases = [Case(y, output, n, t_all)
             for y in (y32, y64) for output in ("power", "complex") for n in sizes]

    try:
        for c in cases:
            prepare(c, repeat)
            print(f"[checked {c.label()} at {time.perf_counter() - start:.1f} s]",
                  file=sys.stderr, flush=True)
        longest_pass, over = 0.0, False
        for p in range(passes):
            t0 = time.perf_counter()
            # The longest pass so far is one with the references in it.
            over = over or (p > 0 and t0 - start + longest_pass > budget)
            for c in cases:
                for name, fn, t in c.fns:
                    if t is None and (over or c.reps[name] >= passes):
                        continue
                    time_repeat(c, name, fn, t)
            longest_pass = max(longest_pass, time.perf_counter() - t0)
            print(f"[pass {p + 1}/{passes} done at {time.perf_counter() - start:.1f} s, "
                  f"load {loadavg()}]", file=sys.stderr, flush=True)
    finally:
        _cpu.set_num_threads(0)

    tol = {"float32": 1e-4, "float64": 1e-10}
    cols = ["dtype", "output", "n_fft", "tv 1thr", f"tv {t_all}thr", "scipy", "numpy",
            "sp/tv1", "np/tv1", f"sp/tv{t_all}", f"np/tv{t_all}", "speedup", "err tv", "err sp"]
    widths = [7, 7, 5, 7, 7, 7, 7, 6, 6, 6, 6, 7, 7, 7]
    line = lambda vals: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    print(line(cols))
    print("-" * len(line(cols)))
    bad, slow, poor_scaling = [], [], []
    for c in cases:
        b = c.best
        tv1, tvT, sp, nq = b["tv1"], b["tvT"], b["scipy"], b["numpy"]
        wrong = [k for k, e in c.err.items() if not e <= tol[c.dtype]]
        print(line([c.dtype, c.output, c.n_fft, fmt_ms(tv1), fmt_ms(tvT), fmt_ms(sp), fmt_ms(nq),
                    f"{sp / tv1:.1f}", f"{nq / tv1:.1f}", f"{sp / tvT:.1f}", f"{nq / tvT:.1f}",
                    f"{tv1 / tvT:.2f}", f"{c.err['tv1']:.0e}", f"{c.err['scipy']:.0e}"])
              + ("  WRONG: " + ",".join(wrong) if wrong else ""))
        if wrong:
            bad.append(c)
        if min(sp, nq) / tv1 < 5:
            slow.append(c)
        if t_all > 1 and tv1 / tvT < 0.7 * t_all:
            poor_scaling.append(c)

    reps = {(k, c.reps[k]) for c in cases for k in c.reps}
    fewer = sorted({f"{k} {r}" for k, r in reps if r < passes})
    print()
    print(f"times in ms per call, best of {passes} repeats (tonvik: loops of >= {repeat:.2f} s; "
          "scipy and numpy: one call a repeat, the checked call included, single-threaded, "
          "their ratios in the "
          f"{t_all}-thread columns use the same times)"
          + (f"; fewer repeats taken to keep the run short: {', '.join(fewer)}" if fewer else ""))
    print("ratios > 1: tonvik faster; speedup = tonvik 1 thread / tonvik "
          f"{t_all} threads; err = max |P - P_numpy| / max P_numpy, P the power "
          "(|X|^2 for complex output)")
    print("scipy's ShortTimeFFT stores complex128 whatever the input precision, "
          "and loops over slices in Python")
    if slow:
        print("tonvik below 5x faster than both references at 1 thread: "
              + "; ".join(c.label() for c in slow))
    if poor_scaling:
        print(f"tonvik scaling below 0.7 x {t_all} = {0.7 * t_all:.1f} on {t_all} threads: "
              + "; ".join(f"{c.label()} ({c.best['tv1'] / c.best['tvT']:.2f}x)"
                          for c in poor_scaling))
    if bad:
        print(f"WRONG RESULTS in {len(bad)} row(s): the timings of those rows mean nothing")
    print()
    mel_section(seconds, t_all, repeat)
    db_status = db_section(seconds, t_all, repeat)
    adjoint_status = adjoint_section(seconds, sizes, t_all, repeat)
    inverse_wrong = inverse_section(args.quick, t_all)
    print(f"load average at end: {loadavg()}; total {time.perf_counter() - start:.1f} s")
    return 1 if bad or db_status or adjoint_status or inverse_wrong else 0


# ---- Inverse STFT and Griffin-Lim
#
# istft: the complex STFT of the same kind of batch (hann, hop n_fft/4,
# centred) back to signals of the input's length. tonvik reads the spectrum
# as stft_cpu returns it ((batch, frames, bins) in memory); scipy runs
# ShortTimeFFT.istft on the same spectrum; numpy is irfft, window and a
# vectorised overlap-add divided by the squared-window envelope; librosa, when
# installed, librosa.istft. err = max |y - x| / max |x| against the original
# signal x over samples n_fft .. len - n_fft (scipy's dual window assumes the
# frames before the first one, so its first samples differ).
#
# Griffin-Lim: 32 iterations, momentum 0.99, from the magnitudes of a shorter
# batch and all-one initial phase factors (librosa's init=None), reflect
# padding in the re-analysis. numpy is the same iteration written with the
# numpy istft and stft above, in the input's precision; err is tonvik's
# distance to it (max |y - y_numpy| / max |y_numpy|); sc = || |STFT(y)| - S || / ||S||,
# the spectral convergence reached by each. In float32 rounding steers the
# iterations apart, so there a row is judged by its sc, in float64 by err.

GL_ITER, GL_MOMENTUM = 32, 0.99


def numpy_istft(Z, win, hop, length):
    """Centred iSTFT of Z (batch, frames, bins); hop must divide n_fft."""
    n_fft = len(win)
    parts = n_fft // hop
    batch, frames, _ = Z.shape
    seg = (np.fft.irfft(Z, n=n_fft, axis=-1) * win).reshape(batch, frames, parts, hop)
    acc = np.zeros((batch, frames + parts - 1, hop), seg.dtype)
    env = np.zeros((frames + parts - 1, hop), seg.dtype)
    wsq = (win * win).reshape(parts, hop)
    for j in range(parts):
        acc[:, j:j + frames] += seg[:, :, j]
        env[j:j + frames] += wsq[j]
    env = np.where(env > np.finfo(env.dtype).tiny, env, 1)
    pad = n_fft // 2
    return (acc / env).reshape(batch, -1)[:, pad:pad + length]


def numpy_stft_frames(y, win, hop):
    """Centred, reflect-padded STFT as (batch, frames, bins)."""
    pad = len(win) // 2
    yp = np.pad(y, ((0, 0), (pad, pad)), mode="reflect")
    return np.fft.rfft(sliding_window_view(yp, len(win), axis=-1)[:, ::hop] * win, axis=-1)


def numpy_griffinlim(S, ang, win, hop, n_iter, momentum):
    length = hop * (S.shape[1] - 1)
    a = momentum / (1 + momentum)
    A, R_prev = ang, None
    for i in range(n_iter):
        R = numpy_stft_frames(numpy_istft(S * A, win, hop, length), win, hop)
        D = R - a * R_prev if i > 0 else R
        A = D / (np.abs(D) + 1e-16)
        R_prev = R
    return numpy_istft(S * A, win, hop, length)


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return r, time.perf_counter() - t0


def best_time(fn, threads, repeats, min_time):
    """Best per-call time of `repeats` loops of >= min_time seconds each."""
    set_threads(threads)
    try:
        return best_per_call(fn, min_time, repeats)
    finally:
        _cpu.set_num_threads(0)


def inverse_section(quick: bool, t_all: int) -> int:
    """Times istft and Griffin-Lim; returns the number of rows with wrong results."""
    try:
        import librosa
    except ImportError:
        librosa = None
    seconds = 10 if quick else 60
    gl_seconds = 2 if quick else 10
    sizes = (512, 2048) if quick else (512, 1024, 2048)
    gl_sizes = (1024,) if quick else (1024, 2048)
    repeats, min_time = 3, (0.05 if quick else 0.25)
    rng = np.random.default_rng(1234)
    x64 = rng.standard_normal((BATCH, seconds * SR))
    lib = f", librosa {librosa.__version__}" if librosa else " (librosa not installed: no librosa column)"
    print()
    print(f"istft: {BATCH} signals x {seconds} s; Griffin-Lim: {BATCH} signals x {gl_seconds} s, "
          f"{GL_ITER} iterations, momentum {GL_MOMENTUM}{lib}")
    line = lambda vals, widths: "  ".join(str(v).rjust(w) for v, w in zip(vals, widths))
    wrong = 0

    cols = ["dtype", "n_fft", "tv 1thr", f"tv {t_all}thr", "scipy", "numpy", "librosa", "np/tv1",
            f"np/tv{t_all}", "speedup", "err tv", "err sp", "err np"]
    widths = [7, 5, 7, 7, 7, 7, 7, 6, 6, 7, 7, 7, 7]
    print(line(cols, widths))
    print("-" * len(line(cols, widths)))
    for dtype in (np.float32, np.float64):
        x = x64.astype(dtype)
        for n_fft in sizes:
            hop = n_fft // 4
            win = scipy.signal.get_window("hann", n_fft, fftbins=True).astype(dtype)
            Z = _cpu.stft_cpu(x, "hann", n_fft, hop, True, "complex")  # (batch, bins, frames)
            Zt = Z.transpose(0, 2, 1)  # C-contiguous (batch, frames, bins)
            samples = x.shape[1]
            sft = scipy.signal.ShortTimeFFT(win, hop, fs=SR, fft_mode="onesided", mfft=n_fft, phase_shift=None)
            # scipy's slice 0 is its p_min (< 0): our frames start -p_min slices in.
            Zs = np.concatenate([np.zeros(Z.shape[:2] + (-sft.p_min,), Z.dtype), Z], axis=-1)
            fns = {
                "tv": lambda: _cpu.istft_cpu(Zt, "hann", n_fft, hop, True, samples),
                "scipy": lambda: sft.istft(Zs, k1=samples),
                "numpy": lambda: numpy_istft(Zt, win, hop, samples),
            }
            if librosa:
                fns["librosa"] = lambda: librosa.istft(Z, hop_length=hop, n_fft=n_fft, window="hann",
                                                       center=True, length=samples)
                librosa.istft(Z[:1, :, :16], hop_length=hop, n_fft=n_fft, window="hann", center=True)  # JIT warm-up
            inner = slice(n_fft, samples - n_fft)
            peak = float(np.abs(x64[:, inner]).max())
            err, t = {}, {"librosa": float("nan")}
            # A reference's time is its one checked call: they take seconds each.
            for k, f in fns.items():
                y, t[k] = timed(f)
                err[k] = float(np.abs(y[:, inner] - x64[:, inner]).max()) / peak
                del y
            t["tv1"] = best_time(fns["tv"], 1, repeats, min_time)
            t["tvT"] = best_time(fns["tv"], t_all, repeats, min_time)
            bad = not err["tv"] <= (1e-5 if dtype == np.float32 else 1e-11)
            wrong += bad
            print(line([np.dtype(dtype).name, n_fft, fmt_ms(t["tv1"]), fmt_ms(t["tvT"]), fmt_ms(t["scipy"]),
                        fmt_ms(t["numpy"]), fmt_ms(t["librosa"]) if librosa else "-",
                        f"{t['numpy'] / t['tv1']:.1f}", f"{t['numpy'] / t['tvT']:.1f}",
                        f"{t['tv1'] / t['tvT']:.2f}", f"{err['tv']:.0e}", f"{err['scipy']:.0e}",
                        f"{err['numpy']:.0e}"], widths) + ("  WRONG" if bad else ""), flush=True)
            del Z, Zt, Zs, fns

    print()
    cols = ["dtype", "n_fft", "tv 1thr", f"tv {t_all}thr", "numpy", "librosa", "np/tv1", f"np/tv{t_all}",
            "speedup", "err tv", "sc tv", "sc np", "sc lr"]
    widths = [7, 5, 7, 7, 7, 7, 6, 6, 7, 7, 7, 7, 7]
    print(line(cols, widths))
    print("-" * len(line(cols, widths)))
    g64 = x64[:, :gl_seconds * SR]
    for dtype in (np.float32, np.float64):
        x = g64.astype(dtype)
        for n_fft in gl_sizes:
            hop = n_fft // 4
            win = scipy.signal.get_window("hann", n_fft, fftbins=True).astype(dtype)
            S = np.abs(numpy_stft_frames(x, win, hop))  # (batch, frames, bins)
            ang = np.ones(S.shape, np.complex64 if dtype == np.float32 else np.complex128)
            fns = {
                "tv": lambda: _cpu.griffinlim_cpu(S, ang, "hann", n_fft, hop, True, GL_ITER, GL_MOMENTUM),
                "numpy": lambda: numpy_griffinlim(S, ang, win, hop, GL_ITER, GL_MOMENTUM),
            }
            if librosa:
                Sb = np.ascontiguousarray(S.transpose(0, 2, 1))
                fns["librosa"] = lambda: librosa.griffinlim(Sb, n_iter=GL_ITER, hop_length=hop, n_fft=n_fft,
                                                            window="hann", center=True, momentum=GL_MOMENTUM,
                                                            init=None, pad_mode="reflect")
                librosa.griffinlim(Sb[:1, :, :16], n_iter=1, hop_length=hop, n_fft=n_fft, window="hann",
                                   center=True, init=None, pad_mode="reflect")  # JIT warm-up
            out, t = {}, {"librosa": float("nan")}
            for k, f in fns.items():
                out[k], t[k] = timed(f)
            ref = out["numpy"].astype(np.float64)
            err = float(np.abs(out["tv"] - ref).max()) / float(np.abs(ref).max())
            S64 = S.astype(np.float64)
            sc = {k: float(np.linalg.norm(np.abs(numpy_stft_frames(v[:, :ref.shape[1]].astype(np.float64),
                                                                    win.astype(np.float64), hop)) - S64)
                            / np.linalg.norm(S64)) for k, v in out.items()}
            t["tv1"] = best_time(fns["tv"], 1, repeats, min_time)
            t["tvT"] = best_time(fns["tv"], t_all, repeats, min_time)
            # float32 rounding steers 32 iterations elsewhere: judged by the convergence reached.
            bad = not (sc["tv"] <= 1.02 * sc["numpy"] + 1e-4 if dtype == np.float32 else err <= 1e-8)
            wrong += bad
            print(line([np.dtype(dtype).name, n_fft, fmt_ms(t["tv1"]), fmt_ms(t["tvT"]), fmt_ms(t["numpy"]),
                        fmt_ms(t["librosa"]) if librosa else "-", f"{t['numpy'] / t['tv1']:.1f}",
                        f"{t['numpy'] / t['tvT']:.1f}", f"{t['tv1'] / t['tvT']:.2f}", f"{err:.0e}",
                        f"{sc['tv']:.4f}", f"{sc['numpy']:.4f}", f"{sc['librosa']:.4f}" if librosa else "-"],
                       widths) + ("  WRONG" if bad else ""), flush=True)
            del out, fns
    print("times in ms per call: tonvik best of 3 loops of calls after a warm-up, the references their one "
          "checked call, single-threaded; "
          "speedup = tonvik 1 thread / tonvik all threads")
    if wrong:
        print(f"WRONG RESULTS in {wrong} inverse row(s): the timings of those rows mean nothing")
    return wrong


if __name__ == "__main__":
    sys.exit(main())
