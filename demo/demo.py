"""A short tour of tonvik's CPU backend: batched FFTs of any length, checked against numpy."""

import os
import struct
import time
import zlib

import numpy as np

from tonvik import _cpu


def timed(f, *args, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = f(*args)
        best = min(best, time.perf_counter() - t0)
    return result, best


def write_png(path, image):
    """Writes an 8-bit grayscale image (rows top to bottom) as a PNG file."""
    h, w = image.shape
    raw = b"".join(b"\x00" + image[r].tobytes() for r in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def spectrogram_demo():
    # Two seconds of a rising chirp plus a steady 3 kHz tone, at 16 kHz.
    sr, seconds = 16000, 2.0
    t = np.arange(int(sr * seconds)) / sr
    y = np.sin(2 * np.pi * (200 * t + 1700 * t**2)) + 0.5 * np.sin(2 * np.pi * 3000 * t)
    S, elapsed = timed(_cpu.stft_cpu, y[None, :], "hann", 512, 128, True, "db")
    db = S[0]  # (bins, frames)
    print(f"stft of {seconds:.0f} s at {sr} Hz (n_fft 512, hop 128): {db.shape[0]} bins x {db.shape[1]} frames "
          f"in {elapsed * 1e3:.2f} ms")
    # A coarse text view: the loudest bin every quarter second, in Hz.
    frames_per_quarter = sr // 4 // 128
    peaks = [int(db[:, f].argmax() * sr / 512) for f in range(0, db.shape[1], frames_per_quarter)]
    print("  loudest frequency every 0.25 s (Hz):", peaks)
    top = db.max()
    image = np.clip((db - (top - 80.0)) / 80.0, 0, 1)[::-1]  # low frequencies at the bottom
    path = os.path.join("build", "spectrogram.png")
    os.makedirs("build", exist_ok=True)
    write_png(path, (image * 255).astype(np.uint8))
    print(f"  image: {path}")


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

    spectrogram_demo()


if __name__ == "__main__":
    main()
