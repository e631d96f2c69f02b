"""Host time of one _metal.mel_resident call on the Metal stand-in, beside stft_resident of the same frame.

    .venv/bin/python bench/metal_mel.py            # about 5 s
    .venv/bin/python bench/metal_mel.py --quick    # a smoke check

One frame (n_fft 512, hop 128, 512 samples, center off, power 2), so the kernel is next to nothing and the host
work shows. A mel call on a dispatch-cache hit still hashes the filterbank and confirms it whole against the
cached tables (n_mels x 257 values); the figures for 40 and 128 bands against the STFT's show that cost. The
stand-in runs the kernel on CPU threads, so every figure holds its dispatch as well. Needs _metal._testing.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

from machine import best_per_call, finish, quick_run  # noqa: E402
from plan_tables import mel_filterbank  # noqa: E402
from tonvik import _metal  # noqa: E402

T = _metal._testing


def device_tensor(x, code, bits):
    addr = T.buffer(x.nbytes)
    T.write(addr, 0, x.tobytes())
    return addr, _metal.make_mps_dlpack(addr, 0, list(x.shape), code, bits)


def main() -> int:
    min_time = quick_run()
    n_fft, hop = 512, 128
    x = np.random.default_rng(0).uniform(-1, 1, (1, n_fft)).astype(np.float32)
    src, src_cap = device_tensor(x, 2, 32)
    bad, held = [], [src]
    dst, dst_cap = device_tensor(np.zeros((1, 1, n_fft // 2 + 1), np.float32), 2, 32)
    held.append(dst)
    stft = lambda: _metal.stft_resident(src_cap, dst_cap, "hann", n_fft, hop, False, "power")  # noqa: E731
    stft()
    results = {"stft_resident": best_per_call(stft, min_time)}
    spec = np.abs(np.fft.rfft(x[0] * np.hanning(n_fft + 1)[:-1])) ** 2
    for n_mels in (40, 128):
        fb = mel_filterbank(n_mels, n_fft)
        out, out_cap = device_tensor(np.zeros((1, 1, n_mels), np.float32), 2, 32)
        held.append(out)
        call = lambda: _metal.mel_resident(src_cap, out_cap, "hann", fb, n_fft, hop, False, 2.0, "power")  # noqa: E731
        call()
        got = np.frombuffer(T.read(out, 0, n_mels * 4), np.float32)
        if np.linalg.norm(got - fb @ spec) > 1e-4 * np.linalg.norm(fb @ spec):
            bad.append(f"mel_resident {n_mels} bands")
        results[f"mel_resident, {n_mels} bands"] = best_per_call(call, min_time)
    for name, t in results.items():
        print(f"{name}: {t * 1e6:.1f} us per call (dispatch-cache hits)")
    for a in held:
        T.free(a)
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
