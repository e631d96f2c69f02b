"""The inverse STFT family of _metal on the Metal stand-in, against _cpu.

    .venv/bin/python bench/metal_istft.py            # about 20 s
    .venv/bin/python bench/metal_istft.py --quick    # a smoke check

istft_staged on 4 signals' spectra (n_fft 512 fused, 1000 fused with mixed
radices, 34 staged through istft_core; hop n_fft/4, hann, centred), beside
_cpu.istft_cpu on the same spectra; then griffinlim_staged with 8 iterations
(n_fft 512) beside _cpu.griffinlim_cpu. The stand-in runs kernels on CPU
threads: its figures say what the host and the generated code cost there,
not what a GPU would do. Each result is checked against _cpu once.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np

from machine import best_per_call, cpu_model, finish, loadavg
from tonvik import _cpu, _metal


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    min_time = 0.05 if args.quick else 0.5
    frames = 40 if args.quick else 400
    print(f"machine: {cpu_model()}; load {loadavg()}")
    rng = np.random.default_rng(0)
    bad = []
    print(f"{'case':<28}{'metal ms':>10}{'cpu ms':>10}{'metal/cpu':>11}")
    for n_fft in (512, 1000, 34):
        hop = n_fft // 4
        y = rng.uniform(-1, 1, (4, (frames - 1) * hop)).astype(np.float32)
        Z = np.ascontiguousarray(_cpu.stft_cpu(y, "hann", n_fft, hop, True, "complex").transpose(0, 2, 1))
        got = _metal.istft_staged(Z, "hann", n_fft, hop, True)
        want = _cpu.istft_cpu(Z, "hann", n_fft, hop, True)
        if np.linalg.norm(got - want) > 1e-5 * np.linalg.norm(want):
            bad.append(f"istft {n_fft}")
        tm = best_per_call(lambda: _metal.istft_staged(Z, "hann", n_fft, hop, True), min_time)
        tc = best_per_call(lambda: _cpu.istft_cpu(Z, "hann", n_fft, hop, True), min_time)
        print(f"{f'istft 4x{Z.shape[1]}f n_fft {n_fft}':<28}{tm * 1e3:>10.2f}{tc * 1e3:>10.2f}{tm / tc:>11.1f}")
    y = rng.uniform(-1, 1, (2, (frames // 4 - 1) * 128)).astype(np.float32)
    X = _cpu.stft_cpu(y, "hann", 512, 128, True, "complex").transpose(0, 2, 1)
    S = np.ascontiguousarray(np.abs(X)).astype(np.float32)
    ang = np.exp(2j * np.pi * rng.uniform(size=S.shape)).astype(np.complex64)
    _metal.set_deterministic(True)
    got = _metal.griffinlim_staged(S, ang, "hann", 512, 128, True, 8, 0.99, -1)
    want = _cpu.griffinlim_cpu(S, ang, "hann", 512, 128, True, 8, 0.99)
    if np.linalg.norm(got - want) > 1e-3 * np.linalg.norm(want):
        bad.append("griffinlim")
    tm = best_per_call(lambda: _metal.griffinlim_staged(S, ang, "hann", 512, 128, True, 8, 0.99, -1), min_time)
    tc = best_per_call(lambda: _cpu.griffinlim_cpu(S, ang, "hann", 512, 128, True, 8, 0.99), min_time)
    _metal.set_deterministic(False)
    print(f"{f'griffinlim 8 it 2x{S.shape[1]}f':<28}{tm * 1e3:>10.2f}{tc * 1e3:>10.2f}{tm / tc:>11.1f}")
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
