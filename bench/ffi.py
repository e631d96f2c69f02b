"""Times _graph_ffi's targets under jax.jit against JAX's own operations and _cpu.

    .venv/bin/python bench/ffi.py            # full run, about a minute and a half
    .venv/bin/python bench/ffi.py --quick    # smaller batches: a smoke check

- rfft: tonvik_rfft on rows x 4096 and rows x 48000 (1 MB and more) against
  jnp.fft.rfft under jax.jit and _cpu.rfft_cpu on the same data.
- conv: tonvik_conv_fft of rows x 48000 with one broadcast kernel of 257 or
  4097 taps (full output, nf = scipy.fft.next_fast_len) against
  jax.scipy.signal.fftconvolve(axes=1, the kernel row broadcast to every
  row) under jax.jit and _cpu.conv_fft_cpu.
- stft: tonvik_stft (power, hann, centred, reflect) of 8 signals of 10 s at
  22.05 kHz, n_fft 2048, hop 512, against |jax.scipy.signal.stft|^2 with
  the same framing (boundary="even", padded=False, its window-sum scaling
  undone) under jax.jit and _cpu.stft_cpu("hann").
- istft: tonvik_istft of that complex STFT (band-major) back to the signals
  against jax.scipy.signal.istft under jax.jit and _cpu.istft_cpu("hann",
  band_major=True); each checked against the signals it came from.
- features: tonvik_spectral_plane (centroid) and tonvik_contrast_plane
  (librosa's seven default bands, dB) on frame-major magnitude planes of
  8 x 2584 frames x 1025 bins, and tonvik_rms (frame 2048, hop 512, centred)
  on 8 signals of 60 s at 22.05 kHz, against the same formulas in jax.numpy
  (jnp.sort of each band for contrast, lax.reduce_window for rms) under
  jax.jit and against _cpu.spectral_reduce_cpu, contrast_reduce_cpu (on the
  plane's frame rows) and rms_cpu.

float32 and float64 (jax_enable_x64 for the latter); every module on its
automatic thread count (TONVIK_NUM_THREADS sets tonvik's, for both of its
modules). Inputs are jax arrays for the jitted calls; _cpu reads the same
buffers through zero-copy numpy views (np.from_dlpack), so that both read
the same memory: XLA's CPU buffers lie on 4 KiB pages where numpy's large
arrays and _cpu's pooled outputs get transparent huge pages (with THP in
madvise mode), and that alone moved a memory-bound row's time by a tenth or
more. The outputs still differ: a target writes into XLA's buffer, _cpu into
its own. A jitted time includes
the wait for its result. Each result is checked
once against _cpu. A time is the best of 3 loops (machine.best_per_call); the loops of
a target and of its _cpu function are taken in turn (ffi, cpu, ffi, ...), so that a change of the
machine's load does not fall on one side of ffi/cpu.
Ratios > 1: tonvik_* faster than the peer; ffi/cpu is tonvik_* over _cpu.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys

import jax
import jax.numpy as jnp
import jax.scipy.signal
import numpy as np
import scipy.fft
import scipy.signal
from jax.experimental.layout import Format, Layout

from machine import best_per_call, best_per_call_each, cpu_model, finish, loadavg
from tonvik import _cpu, _graph_ffi

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from plan_tables import halfband_taps, make_octaves, mel_filterbank  # noqa: E402
from spectral import contrast_bands  # noqa: E402

C = {np.float32: np.complex64, np.float64: np.complex128}


def line(cells):
    return "".join(f"{c:>12}" for c in cells)


def jitted(fn, *args):
    f = jax.jit(fn)
    return lambda: f(*args).block_until_ready()


N_FFT, HOP = 2048, 512


def stft_case(op, a, ja):
    """ffi, peer and cpu calls, ffi's and the peer's results in _cpu's convention, and the reference (None:
    the _cpu result) for the stft or istft row."""
    dtype = a.dtype.type
    w = scipy.signal.get_window("hann", N_FFT).astype(dtype)
    scale = w.sum()  # scipy's stft divides by it
    batch, samples = a.shape
    frames, bins = samples // HOP + 1, N_FFT // 2 + 1
    framing = dict(n_fft=N_FFT, hop=HOP, center=1)
    peer_framing = dict(window="hann", nperseg=N_FFT, noverlap=N_FFT - HOP)
    if op == "stft":
        out = jax.ShapeDtypeStruct((batch, frames, bins), dtype)
        ffi = jitted(lambda x: jax.ffi.ffi_call("tonvik_stft", out)(x, w, win_kind=0, output="power", eps=1e-10,
                                                                    **framing), ja)
        peer = jitted(lambda x: jnp.abs(jax.scipy.signal.stft(x, boundary="even", padded=False,
                                                               **peer_framing)[2]) ** 2, ja)
        cpu = lambda: _cpu.stft_cpu(a, "hann", N_FFT, HOP, True, "power")
        # The ffi plane is frame-major, (batch, frames, bins) as declared.
        return ffi, peer, cpu, lambda r: np.asarray(r).transpose(0, 2, 1), lambda r: np.asarray(r) * scale**2, None
    Z = _cpu.stft_cpu(a, "hann", N_FFT, HOP, True, "complex")
    jZ = jnp.asarray(np.ascontiguousarray(Z))  # band-major (batch, bins, frames)
    Z = np.from_dlpack(jZ)
    out = jax.ShapeDtypeStruct((batch, samples), dtype)
    ffi = jitted(lambda z: jax.ffi.ffi_call("tonvik_istft", out)(z, w, out_len=samples, **framing), jZ)
    peer = jitted(lambda z: jax.scipy.signal.istft(z / scale, **peer_framing)[1], jZ)
    cpu = lambda: _cpu.istft_cpu(Z, "hann", N_FFT, HOP, True, samples, band_major=True)
    return ffi, peer, cpu, np.asarray, np.asarray, a


def jitted_as(fn, in_formats, out_format, *args):
    """jitted with the arguments and the result in the given formats (None: the default)."""
    f = jax.jit(fn, in_shardings=in_formats, out_shardings=out_format)
    return lambda: f(*args).block_until_ready()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller batches: a smoke check")
    args = ap.parse_args()
    rows = 8 if args.quick else 64
    min_time = 0.05 if args.quick else 0.3
    for name, platforms in _graph_ffi.handlers().items():
        jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(platforms["cpu"]), platform="cpu")
    print(f"jax {jax.__version__}, numpy {np.__version__}, Python {platform.python_version()}, {cpu_model()}")
    print(f"tonvik threads {_cpu.get_num_threads() or 'automatic'}; load average at start: {loadavg()}", flush=True)

    rng = np.random.default_rng(1234)
    bad = []
    print(line(["op", "dtype", "shape", "MB in", "ffi ms", "jax ms", "jax/ffi", "cpu ms", "ffi/cpu"]))
    signals = (8, 22050 * (2 if args.quick else 10))
    cases = [("rfft", (4 * rows, 4096), 0), ("rfft", (rows, 48000), 0), ("conv", (rows, 48000), 257),
             ("conv", (rows, 48000), 4097), ("stft", signals, 0), ("istft", signals, 0)]
    for op, shape, taps in cases:
        for dtype in (np.float32, np.float64):
            with jax.enable_x64(dtype == np.float64):
                ja = jnp.asarray(rng.standard_normal(shape).astype(dtype))
                a = np.from_dlpack(ja)  # XLA's buffer, read-only
                # Each result in _cpu's convention, and what they are checked against.
                ffi_fix = peer_fix = np.asarray
                want = None
                if op in ("stft", "istft"):
                    ffi, peer, cpu, ffi_fix, peer_fix, want = stft_case(op, a, ja)
                elif op == "rfft":
                    out = jax.ShapeDtypeStruct(shape[:-1] + (shape[-1] // 2 + 1,), C[dtype])
                    ffi = jitted(lambda x: jax.ffi.ffi_call("tonvik_rfft", out)(x), ja)
                    peer = jitted(jnp.fft.rfft, ja)
                    cpu = lambda: _cpu.rfft_cpu(a)
                else:
                    b = rng.standard_normal((1, taps)).astype(dtype)
                    jb = jnp.asarray(b)
                    full = shape[1] + taps - 1
                    nf = scipy.fft.next_fast_len(full)
                    out = jax.ShapeDtypeStruct((shape[0], full), dtype)
                    ffi = jitted(lambda x, k: jax.ffi.ffi_call("tonvik_conv_fft", out)(x, k, nf=nf, start=0), ja, jb)
                    # jax's fftconvolve does not broadcast the kernel row itself.
                    peer = jitted(lambda x, k: jax.scipy.signal.fftconvolve(x, jnp.broadcast_to(k, (x.shape[0], taps)),
                                                                            axes=1), ja, jb)
                    cpu = lambda: _cpu.conv_fft_cpu(a, b, nf, 0, full)
                want = cpu() if want is None else want
                tol = 1e-4 if dtype == np.float32 else 1e-10
                for who, f, fix in (("ffi", ffi, ffi_fix), ("jax", peer, peer_fix)):
                    got = fix(f())
                    err = np.abs(got - want[..., :got.shape[-1]]).max() / np.abs(want).max()
                    if not err <= tol:
                        bad.append(f"{op} {shape} {np.dtype(dtype).name} {who}: error {err:.1e}")
                peer_ms = best_per_call(peer, min_time) * 1e3
                ffi_ms, cpu_ms = (t * 1e3 for t in best_per_call_each((ffi, cpu), min_time))
                name = f"conv {taps}" if op == "conv" else op
                print(line([name, np.dtype(dtype).name, "x".join(map(str, shape)), f"{a.nbytes / 2**20:.1f}",
                            f"{ffi_ms:.3f}", f"{peer_ms:.3f}", f"{peer_ms / ffi_ms:.2f}", f"{cpu_ms:.3f}",
                            f"{ffi_ms / cpu_ms:.2f}"]), flush=True)
    plan_targets(rng, 2 if args.quick else 10, min_time, bad)
    feature_targets(rng, 10 if args.quick else 60, min_time, bad)
    return finish(bad)


SR, N_FFT, HOP, N_MELS = 22050, 2048, 512, 128
CQT_LEVELS, CQT_BINS, CQT_FFT = 7, 84, 256
FM = (0, 2, 1)  # a (batch, bins, frames) plane stored as [batch][frames][bins]


def frame_major_format():
    """The device format of a (batch, bins, frames) plane stored frame-major (FM)."""
    return Format(Layout(major_to_minor=FM), jax.sharding.make_single_device_sharding(jax.devices()[0]))


def jnp_mel(x, window, fb):
    """Power mel spectrogram (batch, n_mels, frames): reflect padding, strided frames, rfft, filterbank."""
    pad = N_FFT // 2
    xp = jnp.pad(x, ((0, 0), (pad, pad)), mode="reflect")
    frames = 1 + x.shape[1] // HOP
    idx = jnp.arange(frames)[:, None] * HOP + jnp.arange(N_FFT)[None, :]
    spec = jnp.fft.rfft(xp[:, idx] * window, axis=-1)
    power = spec.real**2 + spec.imag**2
    return jnp.einsum("btk,mk->bmt", power, fb)


def plan_targets(rng, seconds, min_time, bad):
    """tonvik_mel and tonvik_cqt on registered plans, 8 signals of `seconds` s."""
    fb = mel_filterbank(N_MELS, N_FFT, sr=SR)
    window = np.hanning(N_FFT + 1)[:-1]
    octaves = make_octaves(CQT_LEVELS, bins_per_octave=12, n_fft=CQT_FFT, hop=HOP)
    taps = halfband_taps()
    _graph_ffi.mel_register("bench/mel", fb)
    _graph_ffi.cqt_register("bench/cqt", CQT_LEVELS, octaves, taps)
    shape = (8, seconds * SR)
    frames = 1 + shape[1] // HOP
    print(f"\nregistered plans: 8 x {seconds} s at {SR} Hz; mel {N_MELS} bands, n_fft {N_FFT}, hop {HOP}; "
          f"cqt {CQT_BINS} bins, magnitude; load average: {loadavg()}")
    print(line(["op", "dtype", "shape", "MB in", "ffi ms", "jax ms", "jax/ffi", "cpu ms", "ffi/cpu"]))
    for op in ("mel", "cqt"):
        for dtype in (np.float32, np.float64):
            with jax.enable_x64(dtype == np.float64):
                ja = jnp.asarray(rng.standard_normal(shape).astype(dtype))
                a = np.from_dlpack(ja)
                if op == "mel":
                    jw, jfb = jnp.asarray(window.astype(dtype)), jnp.asarray(fb.astype(dtype))
                    out = jax.ShapeDtypeStruct((shape[0], N_MELS, frames), dtype)
                    call = jax.ffi.ffi_call("tonvik_mel", out, output_layouts=FM)
                    # Given in the layout it is written in, as mel_cpu gives its array: asked for the
                    # default one, XLA appends a transposing copy of the plane.
                    ffi = jitted_as(lambda x, w: call(x, w, plan_key="bench/mel", n_fft=N_FFT, hop=HOP, center=1,
                                                      win_kind=0, output="power", power=2.0, eps=1e-10),
                                    None, frame_major_format(), ja, jw)
                    peer = jitted(jnp_mel, ja, jw, jfb)
                    cpu = lambda: _cpu.mel_cpu(a, window, fb, N_FFT, HOP, True, 2.0, "power")
                else:
                    out = jax.ShapeDtypeStruct((shape[0], CQT_BINS, frames), dtype)
                    call = jax.ffi.ffi_call("tonvik_cqt", out)
                    ffi = jitted(lambda x: call(x, plan_key="bench/cqt", n_bins=CQT_BINS, frames=frames,
                                                output="magnitude", eps=1e-10), ja)
                    peer = None
                    cpu = lambda: _cpu.cqt_cpu(a, CQT_LEVELS, octaves, taps, CQT_BINS, frames, "magnitude")
                want = cpu()
                tol = 1e-4 if dtype == np.float32 else 1e-10
                for who, f in (("ffi", ffi), ("jax", peer)):
                    if f is None:
                        continue
                    err = np.abs(np.asarray(f()) - want).max() / np.abs(want).max()
                    if not err <= tol:
                        bad.append(f"{op} {shape} {np.dtype(dtype).name} {who}: error {err:.1e}")
                ffi_ms, cpu_ms = (t * 1e3 for t in best_per_call_each((ffi, cpu), min_time))
                peer_cells = ["-", "-"]
                if peer is not None:
                    peer_ms = best_per_call(peer, min_time) * 1e3
                    peer_cells = [f"{peer_ms:.3f}", f"{peer_ms / ffi_ms:.2f}"]
                print(line([op, np.dtype(dtype).name, "x".join(map(str, shape)), f"{a.nbytes / 2**20:.1f}",
                            f"{ffi_ms:.3f}", *peer_cells, f"{cpu_ms:.3f}", f"{ffi_ms / cpu_ms:.2f}"]), flush=True)


FSTEP, AMIN = SR / N_FFT, 1e-10


def jnp_centroid(S):
    """Spectral centroid of each frame row of a frame-major (batch, frames, bins) plane."""
    f = jnp.arange(S.shape[-1], dtype=S.dtype) * FSTEP
    return jnp.sum(S * f, axis=-1) / jnp.maximum(jnp.sum(S, axis=-1), AMIN)


def jnp_contrast(S, bt, bq):
    """dB contrast (batch, frames, n_bands) of a frame-major plane from a sort of each band."""
    out = []
    for i, k in enumerate(bq):
        s = jnp.sort(S[..., bt[i] : bt[i + 1]], axis=-1)
        valley, peak = jnp.mean(s[..., :k], axis=-1), jnp.mean(s[..., s.shape[-1] - k :], axis=-1)
        out.append(10 * (jnp.log10(jnp.maximum(peak, AMIN)) - jnp.log10(jnp.maximum(valley, AMIN))))
    return jnp.stack(out, axis=-1)


def jnp_rms(x):
    """Frame RMS (batch, frames): reflect padding by N_FFT / 2, windowed sums of squares."""
    xp = jnp.pad(x, ((0, 0), (N_FFT // 2, N_FFT // 2)), mode="reflect")
    sums = jax.lax.reduce_window(xp * xp, jnp.zeros((), x.dtype), jax.lax.add, (1, N_FFT), (1, HOP), "VALID")
    return jnp.sqrt(sums / N_FFT)


def feature_targets(rng, seconds, min_time, bad):
    """tonvik_spectral_plane, tonvik_contrast_plane and tonvik_rms on 8 signals of `seconds` s or
    frame-major magnitude planes. The planes live on the device as (batch, bins, frames) in the layout
    [batch][frames][bins], which the jitted calls take and give (contrast) as they are: no copy on
    either side, as between targets that exchange planes."""
    bt, bq = contrast_bands()
    frame_major = frame_major_format()
    shape = (8, seconds * SR)
    bins, frames = N_FFT // 2 + 1, 1 + shape[1] // HOP
    print(f"\nfeatures: planes of 8 x {frames} frames x {bins} bins, signals of 8 x {seconds} s at {SR} Hz; "
          f"load average: {loadavg()}")
    print(line(["op", "dtype", "shape", "MB in", "ffi ms", "jax ms", "jax/ffi", "cpu ms", "ffi/cpu"]))
    for op in ("centroid", "contrast", "rms"):
        for dtype in (np.float32, np.float64):
            with jax.enable_x64(dtype == np.float64):
                if op == "rms":
                    ja = jnp.asarray(rng.standard_normal(shape).astype(dtype))
                    a = np.from_dlpack(ja)
                    out = jax.ShapeDtypeStruct((8, frames), dtype)
                    call = jax.ffi.ffi_call("tonvik_rms", out)
                    ffi = jitted(lambda x: call(x, frame_length=N_FFT, hop=HOP, center=1), ja)
                    peer = jitted(jnp_rms, ja)
                    cpu = lambda: _cpu.rms_cpu(a, N_FFT, HOP, True)
                else:
                    a = rng.random((8, frames, bins)).astype(dtype)  # as stored
                    plane = jax.device_put(a.transpose(0, 2, 1), frame_major)
                    rows = np.from_dlpack(plane).transpose(0, 2, 1).reshape(-1, bins)  # the plane's own rows
                    ja = jnp.asarray(a)
                    if op == "centroid":
                        call = jax.ffi.ffi_call("tonvik_spectral_plane", jax.ShapeDtypeStruct((8, frames), dtype),
                                                input_layouts=[FM])
                        ffi = jitted_as(lambda S: call(S, stat=0, fstep=FSTEP, p=2.0, amin=AMIN, roll=0.85),
                                        (frame_major,), None, plane)
                        peer = jitted(jnp_centroid, ja)
                        cpu = lambda: _cpu.spectral_reduce_cpu(rows, 0, FSTEP, 2.0, AMIN, 0.85).reshape(8, frames)
                    else:
                        out = jax.ShapeDtypeStruct((8, len(bq), frames), dtype)
                        call = jax.ffi.ffi_call("tonvik_contrast_plane", out, input_layouts=[FM, None, None],
                                                output_layouts=FM)
                        ffi = jitted_as(lambda S, t, q: call(S, t, q, maxpad=0, amin=AMIN, linear=0),
                                        (frame_major, None, None), frame_major, plane, jnp.asarray(bt),
                                        jnp.asarray(bq))
                        peer = jitted(lambda S: jnp_contrast(S, bt, bq), ja)
                        cpu = lambda: _cpu.contrast_reduce_cpu(rows, bt, bq, AMIN, False).reshape(8, frames, -1)
                want = cpu()
                tol = 1e-4 if dtype == np.float32 else 1e-10
                for who, f in (("ffi", ffi), ("jax", peer)):
                    got = np.asarray(f())
                    if got.shape != want.shape:  # the contrast plane, (batch, n_bands, frames)
                        got = got.transpose(0, 2, 1)
                    err = np.abs(got - want).max() / np.abs(want).max()
                    if not err <= tol:
                        bad.append(f"{op} {np.dtype(dtype).name} {who}: error {err:.1e}")
                peer_ms = best_per_call(peer, min_time) * 1e3
                ffi_ms, cpu_ms = (t * 1e3 for t in best_per_call_each((ffi, cpu), min_time))
                print(line([op, np.dtype(dtype).name, "x".join(map(str, a.shape)), f"{a.nbytes / 2**20:.1f}",
                            f"{ffi_ms:.3f}", f"{peer_ms:.3f}", f"{peer_ms / ffi_ms:.2f}", f"{cpu_ms:.3f}",
                            f"{ffi_ms / cpu_ms:.2f}"]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
