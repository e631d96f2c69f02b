"""A short tour of tonvik's CPU backend: batched FFTs of any length, checked against numpy."""

import time

import numpy as np

from tonvik import _cpu


def timed(f, *args, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = f(*args)
        best = min(best, time.perf_counter() - t0)
    return result, best


def main():
    print(f"tonvik._cpu, ABI {_cpu.abi_version()}, thread setting {_cpu.get_num_threads()} (0 = automatic)")
    rng = np.random.default_rng(0)

    # A tone at bin 50 in a batch of 1000 noisy frames of 1024 samples.
    n, rows = 1024, 1000
    t = np.arange(n)
    x = np.sin(2 * np.pi * 50 * t / n) + 0.1 * rng.standard_normal((rows, n))
    X, t_tonvik = timed(_cpu.rfft_cpu, x)
    ref, t_numpy = timed(np.fft.rfft, x)
    print(f"rfft of {rows} x {n}: peak at bin {np.abs(X).mean(axis=0).argmax()}, "
          f"max |tonvik - numpy| = {np.abs(X - ref).max():.2e}, "
          f"{t_tonvik * 1e3:.2f} ms vs numpy {t_numpy * 1e3:.2f} ms")
    back = _cpu.irfft_cpu(X, n)
    print(f"irfft round trip error: {np.abs(back - x).max():.2e}")

    # Any length: smooth ones run as SIMD passes, primes through Rader or Bluestein.
    for n in (1000, 1155, 4099):
        z = rng.standard_normal((8, n)) + 1j * rng.standard_normal((8, n))
        err = np.abs(_cpu.fft_cpu(z, inverse=False) - np.fft.fft(z)).max()
        route = _cpu.route_explain("fft", n)
        print(f"fft n={n:5d}: core {route['core']:9s} schedule {route['schedule']}, max error {err:.2e}")

    z32 = z.astype(np.complex64)
    print(f"float32 in, {_cpu.fft_cpu(z32, inverse=True).dtype} out")


if __name__ == "__main__":
    main()
