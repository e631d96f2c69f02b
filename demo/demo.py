"""A short tour of tonvik's CPU backend: batched FFTs of any length, spectrograms, their
gradients and resynthesis, checked against numpy."""

import os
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


def spectrogram_demo():
    # Two seconds of a rising chirp plus a steady 3 kHz tone, at 16 kHz.
    sr, seconds, n_fft, hop = 16000, 2.0, 512, 128
    t = np.arange(int(sr * seconds)) / sr
    y = np.sin(2 * np.pi * (200 * t + 1700 * t**2)) + 0.5 * np.sin(2 * np.pi * 3000 * t)
    S, elapsed = timed(_cpu.stft_cpu, y[None, :], "hann", n_fft, hop, True, "db")
    db = S[0]  # (bins, frames)
    print(f"stft of {seconds:.0f} s at {sr} Hz (n_fft {n_fft}, hop {hop}): {db.shape[0]} bins x {db.shape[1]} "
          f"frames in {elapsed * 1e3:.2f} ms")
    # A coarse text view: the loudest bin every quarter second, in Hz.
    frames_per_quarter = sr // 4 // hop
    peaks = [int(db[:, f].argmax() * sr / n_fft) for f in range(0, db.shape[1], frames_per_quarter)]
    print("  loudest frequency every 0.25 s (Hz):", peaks)
    n_mels = 64
    mel_db = _cpu.mel_cpu(y[None, :], "hann", mel_filterbank(n_mels, n_fft, sr), n_fft, hop, True, 2.0, "db")[0]
    path = os.path.join("build", "spectrogram.png")
    os.makedirs("build", exist_ok=True)
    draw_spectrograms(path, db, mel_db, sr, hop, n_fft)
    print(f"  figure: {path}")


def draw_spectrograms(path, db, mel_db, sr, hop, n_fft, top_db=80.0):
    """The STFT and the mel spectrogram side by side, in dB below each one's peak."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times = np.arange(db.shape[1]) * hop / sr
    freqs = np.arange(db.shape[0]) * sr / n_fft
    centres = mel_band_centres(mel_db.shape[0], sr)
    fig, axes = plt.subplots(1, 2, figsize=(10, 3.8), sharey=True, constrained_layout=True)
    for ax, values, rows, title in [(axes[0], db, freqs, f"STFT power (n_fft {n_fft}, hop {hop})"),
                                    (axes[1], mel_db, centres, f"mel spectrogram ({mel_db.shape[0]} bands)")]:
        top = values.max()
        mesh = ax.pcolormesh(times, rows, values - top, shading="nearest", cmap="magma", vmin=-top_db, vmax=0.0)
        ax.set_title(title)
        ax.set_xlabel("time (s)")
    axes[0].set_ylabel("frequency (Hz)")
    axes[1].set_ylabel("band centre (Hz)")
    axes[1].yaxis.set_tick_params(labelleft=True)
    fig.colorbar(mesh, ax=axes, label="dB re. peak")
    fig.savefig(path, dpi=80)
    plt.close(fig)


def mel_scale(f):
    return 2595.0 * np.log10(1.0 + f / 700.0)


def mel_to_hz(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def mel_band_centres(n_mels, sr):
    return mel_to_hz(np.linspace(mel_scale(0.0), mel_scale(sr / 2), n_mels + 2))[1:-1]


def mel_filterbank(n_mels, n_fft, sr):
    """Triangular bands equally spaced on the HTK mel scale."""
    edges = mel_to_hz(np.linspace(mel_scale(0.0), mel_scale(sr / 2), n_mels + 2))
    freqs = np.linspace(0.0, sr / 2, n_fft // 2 + 1)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))


def gradient_and_resynthesis_demo():
    sr, n_fft, hop = 16000, 512, 128
    t = np.arange(sr) / sr
    y = np.sin(2 * np.pi * (300 * t + 2000 * t**2))[None, :]

    # A mel spectrogram and the gradient of a loss on it with respect to the signal.
    fb = mel_filterbank(40, n_fft, sr)
    M = _cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, 2.0, "power")
    P = np.abs(np.fft.rfft(np.pad(y[0], n_fft // 2, mode="reflect")[
        np.arange(M.shape[2])[:, None] * hop + np.arange(n_fft)] * np.hanning(n_fft + 1)[:-1])) ** 2
    err = np.abs(M[0] - fb @ P.T).max() / M.max()
    gy = _cpu.mel_adjoint_cpu(2 * M.transpose(0, 2, 1), y, "hann", fb, n_fft, hop, True, 2, "power")
    print(f"mel spectrogram: {M.shape[1]} bands x {M.shape[2]} frames, relative error vs numpy {err:.1e}; "
          f"gradient of sum(M^2) w.r.t. the signal: shape {gy.shape}, norm {np.linalg.norm(gy):.3g}")

    # Resynthesis: the inverse STFT of the complex STFT, and Griffin-Lim from magnitudes alone.
    X = _cpu.stft_cpu(y, "hann", n_fft, hop, True, "complex")
    back = _cpu.istft_cpu(X.transpose(0, 2, 1), "hann", n_fft, hop, True, length=y.shape[1])
    print(f"istft(stft(y)) round trip error: {np.abs(back - y).max():.1e}")
    S = np.abs(X).transpose(0, 2, 1)
    ang = np.exp(2j * np.pi * np.random.default_rng(1).random(S.shape))
    for n_iter in (0, 8, 32):
        r = _cpu.griffinlim_cpu(S, ang, "hann", n_fft, hop, True, n_iter, 0.99, length=y.shape[1])
        R = np.abs(_cpu.stft_cpu(r, "hann", n_fft, hop, True, "complex")).transpose(0, 2, 1)
        print(f"griffin-lim, {n_iter:2d} iterations: spectral convergence "
              f"{np.linalg.norm(R - S) / np.linalg.norm(S):.3f}")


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
    gradient_and_resynthesis_demo()


if __name__ == "__main__":
    main()
