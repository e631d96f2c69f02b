"""Times _graph_ffi's targets under jax.jit against JAX's own operations and _cpu.

    .venv/bin/python bench/ffi.py            # full run, about a minute
    .venv/bin/python bench/ffi.py --quick    # smaller batches: a smoke check

- rfft: tonvik_rfft on rows x 4096 and rows x 48000 (1 MB and more) against
  jnp.fft.rfft under jax.jit and _cpu.rfft_cpu on the same data.
- conv: tonvik_conv_fft of rows x 48000 with one broadcast kernel of 257 or
  4097 taps (full output, nf = scipy.fft.next_fast_len) against
  jax.scipy.signal.fftconvolve(axes=1, the kernel row broadcast to every
  row) under jax.jit and _cpu.conv_fft_cpu.

float32 and float64 (jax_enable_x64 for the latter); every module on its
automatic thread count (TONVIK_NUM_THREADS sets tonvik's, for both of its
modules). Inputs are jax arrays for the jitted calls and numpy arrays for
_cpu; a jitted time includes the wait for its result. Each result is checked
once against _cpu. A time is the best of 3 loops (machine.best_per_call).
Ratios > 1: tonvik_* faster than the peer; ffi/cpu is tonvik_* over _cpu.
"""

from __future__ import annotations

import argparse
import platform
import sys

import jax
import jax.numpy as jnp
import jax.scipy.signal
import numpy as np
import scipy.fft

from machine import best_per_call, cpu_model, finish, loadavg
from tonvik import _cpu, _graph_ffi

C = {np.float32: np.complex64, np.float64: np.complex128}


def line(cells):
    return "".join(f"{c:>12}" for c in cells)


def jitted(fn, *args):
    f = jax.jit(fn)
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
    cases = [("rfft", (4 * rows, 4096), 0), ("rfft", (rows, 48000), 0), ("conv", (rows, 48000), 257),
             ("conv", (rows, 48000), 4097)]
    for op, shape, taps in cases:
        for dtype in (np.float32, np.float64):
            with jax.enable_x64(dtype == np.float64):
                a = rng.standard_normal(shape).astype(dtype)
                ja = jnp.asarray(a)
                if op == "rfft":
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
                want = cpu()
                tol = 1e-4 if dtype == np.float32 else 1e-10
                for who, f in (("ffi", ffi), ("jax", peer)):
                    err = np.abs(np.asarray(f()) - want).max() / np.abs(want).max()
                    if not err <= tol:
                        bad.append(f"{op} {shape} {np.dtype(dtype).name} {who}: error {err:.1e}")
                ffi_ms, peer_ms, cpu_ms = (best_per_call(f, min_time) * 1e3 for f in (ffi, peer, cpu))
                name = op if op == "rfft" else f"conv {taps}"
                print(line([name, np.dtype(dtype).name, "x".join(map(str, shape)), f"{a.nbytes / 2**20:.1f}",
                            f"{ffi_ms:.3f}", f"{peer_ms:.3f}", f"{peer_ms / ffi_ms:.2f}", f"{cpu_ms:.3f}",
                            f"{ffi_ms / cpu_ms:.2f}"]), flush=True)
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
