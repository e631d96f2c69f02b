"""The GPU CQT adjoint and chroma on the Metal stand-in, beside their _cpu counterparts.

    .venv/bin/python bench/metal_cqt_adjoint.py            # about 20 s
    .venv/bin/python bench/metal_cqt_adjoint.py --quick    # a smoke check

4 signals of 2 s at 22.05 kHz, 60 bins (5 octaves of 12 on a 5-level
half-band pyramid, n_fft 256, hop 128 at every level, the test suite's
bases): `cqt_adjoint_resident` in the complex form (no pyramid, no
recomputed spectra) and the magnitude form, `chroma_resident` and
`chroma_adjoint_resident` (12 classes), each against `_cpu.cqt_adjoint_cpu`,
`_cpu.chroma_cpu`, `_cpu.chroma_adjoint_cpu` on the same signals. Checks
every GPU result against `_cpu` once (rel. L2 1e-4); prints ms per call.
Stand-in times (the kernels run on CPU threads), reported only. Needs the
build's _metal._testing.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from machine import best_per_call, cpu_model, finish, loadavg, metal_tensor  # noqa: E402
from plan_tables import halfband_taps, make_octaves  # noqa: E402

from tonvik import _cpu, _metal  # noqa: E402

T = _metal._testing
N_LEVELS, N_FFT, HOP, SR, BATCH = 5, 256, 128, 22050, 4


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    min_time = 0.05 if ap.parse_args().quick else 0.5
    print(f"cpu: {cpu_model()}; load average at start: {loadavg()}")
    rng = np.random.default_rng(0)
    y = rng.uniform(-1, 1, (BATCH, 2 * SR)).astype(np.float32)
    octs = [(lv, HOP, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(N_LEVELS, n_fft=N_FFT)]
    n_bins, frames, taps = 12 * N_LEVELS, y.shape[1] // HOP + 1, halfband_taps()
    classes = np.arange(n_bins) % 12
    plan = (N_LEVELS, octs, taps)
    g_c = (rng.standard_normal((BATCH, n_bins, frames)) + 1j * rng.standard_normal((BATCH, n_bins, frames)))
    g_c = g_c.astype(np.complex64)
    g_m = rng.standard_normal((BATCH, n_bins, frames)).astype(np.float32)
    g_ch = rng.standard_normal((BATCH, 12, frames)).astype(np.float32)

    x, x_cap = metal_tensor(y, 2, 32)
    gx, gx_cap = metal_tensor(np.zeros_like(y), 2, 32)
    gc, gc_cap = metal_tensor(g_c, 5, 64)
    gm, gm_cap = metal_tensor(g_m, 2, 32)
    gch, gch_cap = metal_tensor(g_ch, 2, 32)
    ch, ch_cap = metal_tensor(np.zeros((BATCH, 12, frames), np.float32), 2, 32)

    rows = [
        ("cqt adjoint complex",
         lambda: _metal.cqt_adjoint_resident(gc_cap, x_cap, gx_cap, *plan, "bench", n_bins, frames, "complex"),
         lambda: _cpu.cqt_adjoint_cpu(g_c, y, *plan, n_bins, frames, "complex", plan_key="bench"), gx, y.shape),
        ("cqt adjoint magnitude",
         lambda: _metal.cqt_adjoint_resident(gm_cap, x_cap, gx_cap, *plan, "bench", n_bins, frames, "magnitude"),
         lambda: _cpu.cqt_adjoint_cpu(g_m, y, *plan, n_bins, frames, "magnitude", plan_key="bench"), gx, y.shape),
        ("chroma",
         lambda: _metal.chroma_resident(x_cap, ch_cap, *plan, classes, "bench", n_bins, 12, frames),
         lambda: _cpu.chroma_cpu(y, *plan, classes, n_bins, 12, frames, plan_key="bench"), ch, (BATCH, 12, frames)),
        ("chroma adjoint",
         lambda: _metal.chroma_adjoint_resident(gch_cap, x_cap, gx_cap, *plan, classes, "bench", n_bins, 12, frames),
         lambda: _cpu.chroma_adjoint_cpu(g_ch, y, *plan, classes, n_bins, 12, frames, plan_key="bench"), gx,
         y.shape),
    ]
    bad = []
    print(f"{BATCH} x {2 * SR} samples, {N_LEVELS} levels, n_fft {N_FFT}, hop {HOP}, {n_bins} bins, {frames} frames")
    for name, gpu, cpu, out, shape in rows:
        gpu()
        want = cpu()
        got = np.frombuffer(T.read(out, 0, want.nbytes), np.float32).reshape(shape)
        if np.linalg.norm(got - want) > 1e-4 * np.linalg.norm(want):
            bad.append(name)
        g_ms = best_per_call(gpu, min_time) * 1e3
        c_ms = best_per_call(cpu, min_time) * 1e3
        print(f"{name:24s} metal {g_ms:8.2f} ms   _cpu {c_ms:7.2f} ms   (load {loadavg()})")
    for buf in (x, gx, gc, gm, gch, ch):
        T.free(buf)
    return finish(bad)


if __name__ == "__main__":
    raise SystemExit(main())
