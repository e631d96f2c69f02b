"""Host-plus-stand-in time of one _metal call of the cepstra family: cepstra_resident on the fused road (no floor)
and the general road (a 40 dB floor: mel plane, peak, floor and DCT), beside mel_resident in dB, and the two
gradients mel_adjoint_resident and cepstra_adjoint_resident.

    .venv/bin/python bench/metal_cepstra.py            # about 10 s
    .venv/bin/python bench/metal_cepstra.py --quick    # a smoke check

One signal of 4096 samples (n_fft 512, hop 128, centred: 33 frames), 40 bands, 13 coefficients. The stand-in runs
the kernels on CPU threads, so the figures hold the dispatches as well; compare them with each other, at the
machine load printed beside them. Needs _metal._testing.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

from machine import best_per_call, finish, metal_tensor, quick_run  # noqa: E402
from plan_tables import mel_filterbank  # noqa: E402
from tonvik import _cpu, _metal  # noqa: E402

T = _metal._testing


def device_tensor(x):
    return metal_tensor(x, 2, 32)


def main() -> int:
    min_time = quick_run()
    n_fft, hop, n_mels, n_out, n = 512, 128, 40, 13, 4096
    frames = 1 + n // hop
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, (1, n)).astype(np.float32)
    fb = mel_filterbank(n_mels, n_fft)
    held, bad = [], []
    src, src_cap = device_tensor(x)
    out, out_cap = device_tensor(np.zeros((1, frames, n_out), np.float32))
    mel, mel_cap = device_tensor(np.zeros((1, frames, n_mels), np.float32))
    gc, gc_cap = device_tensor(rng.standard_normal((1, n_out, frames)).astype(np.float32))
    gm, gm_cap = device_tensor(rng.standard_normal((1, n_mels, frames)).astype(np.float32))
    gx, gx_cap = device_tensor(np.zeros_like(x))
    held += [src, out, mel, gc, gm, gx]
    results = {}
    for top_db, road in ((-1.0, "fused"), (40.0, "general, 40 dB floor")):
        call = lambda: _metal.cepstra_resident(src_cap, out_cap, "hann", fb, n_fft, hop, True, n_out, 0.0, top_db)  # noqa: E731
        call()
        got = np.frombuffer(T.read(out, 0, frames * n_out * 4), np.float32).reshape(frames, n_out).T
        want = _cpu.cepstra_cpu(x, "hann", fb, n_fft, hop, True, n_out, 0.0, top_db)[0]
        if np.abs(got - want).max() > 1e-4 * np.abs(want).max() + 1e-3:
            bad.append(f"cepstra_resident {road}")
        results[f"cepstra_resident, {road}"] = best_per_call(call, min_time)
    calls = {
        "mel_resident, dB": lambda: _metal.mel_resident(src_cap, mel_cap, "hann", fb, n_fft, hop, True, 2.0, "db"),
        "mel_adjoint_resident, dB": lambda: _metal.mel_adjoint_resident(gm_cap, src_cap, gx_cap, "hann", fb, n_fft,
                                                                        hop, True, "db", 1e-10, 2, n),
        "cepstra_adjoint_resident, 40 dB floor": lambda: _metal.cepstra_adjoint_resident(
            gc_cap, src_cap, gx_cap, "hann", fb, n_fft, hop, True, n_out, 0.0, 40.0),
    }
    for name, call in calls.items():
        call()
        results[name] = best_per_call(call, min_time)
    for name, t in results.items():
        print(f"{name}: {t * 1e6:.1f} us per call")
    for a in held:
        T.free(a)
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
