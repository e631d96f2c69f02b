"""What a _graph_ffi call costs beyond its kernel: XLA's dispatch and result-buffer floor.

    .venv/bin/python bench/ffi_floor.py            # about a minute
    .venv/bin/python bench/ffi_floor.py --quick    # fewer rounds: a smoke check

For each short row of bench/ffi.py (the calls under ~2 ms) it times, in
interleaved rounds (ffi, noop, touch, cpu, ffi, noop, ... so that machine
load hits every column alike; each figure is the median of the rounds):

- ffi:   the tonvik_* target under jax.jit, as bench/ffi.py calls it;
- noop:  a custom call that takes the same inputs and declares the same
         result, and does nothing: jit dispatch, XLA's result allocation and
         the wait for the result, the floor of any custom call of that shape;
- touch: the same custom call writing one byte per 4 KiB page of its result:
         noop plus the first touch of XLA's fresh result pages;
- cpu:   the _cpu function on the same numpy data (pooled outputs).

The no-op handler is built here from a few lines of C++ against the XLA FFI
headers of the installed jaxlib (a C++ compiler is needed: $CXX or c++), and
registered as "bench_noop". The last column, warm pg ms, is the same page
writes as touch on a buffer written before (numpy): touch - noop against it is
the first-touch cost of XLA's result allocation per call.

Columns: (ffi - noop) / cpu is the target's own time over _cpu's; cpu0 is the
same _cpu function on a one-row input (its call floor).

Then, per row, the no-op reading its first input once on one thread (one word
per 64-byte line): noop us is the plain no-op's median call, xla us the call's
time outside that reading handler (XLA's dispatch once a handler has streamed
the input through the caches), read ms the read in the handler, beside the same
read from ctypes on XLA's buffer and on a numpy copy of it.

Last, the centroid plane: bytes read per call and GB/s of tonvik_spectral_plane,
the jax.numpy centroid under jax.jit and _cpu, with the fusions of XLA's
optimised HLO for the jax.numpy version: each fusion that takes the plane S is
one pass over it.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import jax
import jax.numpy as jnp
import numpy as np
import scipy.fft

from ffi import AMIN, FM, FSTEP, HOP, N_FFT, N_MELS, SR, frame_major_format, jitted, jitted_as, jnp_centroid, line
from machine import cpu_model, loadavg
from tonvik import _cpu, _graph_ffi

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from plan_tables import mel_filterbank  # noqa: E402

NOOP_SRC = r"""
#include <chrono>
#include <cstddef>
#include <cstdint>
#include "xla/ffi/api/ffi.h"
namespace ffi = xla::ffi;

// touch 1: one byte per 4 KiB page of the result.
extern "C" void bench_touch(void* p, size_t bytes) {
    volatile char* c = static_cast<char*>(p);
    for (size_t i = 0; i < bytes; i += 4096) c[i] = 0;
}

// One word of every 64-byte line, on one thread; returns microseconds.
extern "C" double bench_read(const void* p, size_t bytes) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t* w = static_cast<const uint64_t*>(p);
    uint64_t s = 0;
    for (size_t i = 0; i < bytes / 8; i += 8) s += w[i];
    volatile uint64_t sink = s;
    (void)sink;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// touch 2: read the first argument as bench_read does; its time in bench_last_us.
extern "C" {
double bench_last_us = 0;
}

static ffi::Error noop(ffi::RemainingArgs args, ffi::Result<ffi::AnyBuffer> y, int64_t touch) {
    if (touch == 1) bench_touch(y->untyped_data(), y->size_bytes());
    if (touch == 2) {
        const auto x = args.get<ffi::AnyBuffer>(0).value();
        bench_last_us = bench_read(x.untyped_data(), x.size_bytes());
    }
    return ffi::Error::Success();
}

XLA_FFI_DEFINE_HANDLER_SYMBOL(bench_noop, noop,
                              ffi::Ffi::Bind().RemainingArgs().Ret<ffi::AnyBuffer>().Attr<int64_t>("touch"));
"""


def build_noop() -> ctypes.CDLL:
    """The no-op handler library, compiled into a temporary directory."""
    tmp = tempfile.mkdtemp(prefix="tonvik_ffi_floor_")
    src, lib = os.path.join(tmp, "noop.cpp"), os.path.join(tmp, "noop.so")
    with open(src, "w") as f:
        f.write(NOOP_SRC)
    cxx = os.environ.get("CXX", "c++")
    subprocess.run([cxx, "-O2", "-std=c++17", "-shared", "-fPIC", "-w", "-I", jax.ffi.include_dir(), src, "-o", lib],
                   check=True)
    return ctypes.CDLL(lib)


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def interleaved(fns, rounds: int) -> list[float]:
    """Median seconds per call of each of fns, called in turn round after round."""
    for fn in fns:  # compile and warm up
        fn()
        fn()
    times = [[] for _ in fns]
    for _ in range(rounds):
        for t, fn in zip(times, fns):
            t.append(timed(fn))
    return [float(np.median(t)) for t in times]


def streaming(lib, read, x0, rounds):
    """XLA's time outside a handler that streams x0 (us), the handler's read (us), and the same read from
    ctypes on XLA's buffer and on a numpy copy of it (us): medians, interleaved."""
    last = ctypes.c_double.in_dll(lib, "bench_last_us")
    host = np.array(x0)  # a numpy copy of the same bytes (in the stored order or not: the read is the same)
    ptr = x0.unsafe_buffer_pointer()
    read()
    outside, inside, on_xla, on_numpy = [], [], [], []
    for _ in range(rounds):
        wall = timed(read) * 1e6
        outside.append(wall - last.value)
        inside.append(last.value)
        on_xla.append(lib.bench_read(ptr, x0.nbytes))
        on_numpy.append(lib.bench_read(host.ctypes.data, host.nbytes))
    return tuple(float(np.median(v)) for v in (outside, inside, on_xla, on_numpy))


def noop_call(out, touch, in_layouts=None):
    call = jax.ffi.ffi_call("bench_noop", out, input_layouts=in_layouts)
    return lambda *xs: call(*xs, touch=touch)


def cases(rng, quick):
    """Per row: name, dtype, the jitted ffi, noop and touch calls, the cpu call, the same on one row, the result
    shape, the jitted no-op that reads the first input, and that input."""
    seconds = 10 if quick else 60
    shape60 = (8, seconds * SR)
    frames60 = 1 + shape60[1] // HOP
    bins = N_FFT // 2 + 1
    for dtype in (np.float32, np.float64):
        cdt = np.complex64 if dtype == np.float32 else np.complex128
        name = np.dtype(dtype).name
        with jax.enable_x64(dtype == np.float64):
            # rfft 256 x 4096
            a = rng.standard_normal((256, 4096)).astype(dtype)
            ja = jnp.asarray(a)
            out = jax.ShapeDtypeStruct((256, 2049), cdt)
            yield (f"rfft {name}", dtype, jitted(lambda x: jax.ffi.ffi_call("tonvik_rfft", out)(x), ja),
                   jitted(noop_call(out, 0), ja), jitted(noop_call(out, 1), ja), lambda a=a: _cpu.rfft_cpu(a),
                   lambda a=a[:1]: _cpu.rfft_cpu(a), out, jitted(noop_call(out, 2), ja), ja)
            # conv 64 x 48000, one kernel row of 257 taps
            a = rng.standard_normal((64, 48000)).astype(dtype)
            b = rng.standard_normal((1, 257)).astype(dtype)
            ja, jb = jnp.asarray(a), jnp.asarray(b)
            full = 48000 + 256
            nf = scipy.fft.next_fast_len(full)
            out = jax.ShapeDtypeStruct((64, full), dtype)
            yield (f"conv257 {name}", dtype,
                   jitted(lambda x, k: jax.ffi.ffi_call("tonvik_conv_fft", out)(x, k, nf=nf, start=0), ja, jb),
                   jitted(noop_call(out, 0), ja, jb), jitted(noop_call(out, 1), ja, jb),
                   lambda a=a, b=b: _cpu.conv_fft_cpu(a, b, nf, 0, full),
                   lambda a=a[:1], b=b: _cpu.conv_fft_cpu(a, b, nf, 0, full), out, jitted(noop_call(out, 2), ja, jb), ja)
            # mel, 8 x 10 s
            fb = mel_filterbank(N_MELS, N_FFT, sr=SR)
            window = np.hanning(N_FFT + 1)[:-1]
            _graph_ffi.mel_register("bench/floor/mel", fb)
            a = rng.standard_normal((8, 10 * SR)).astype(dtype)
            ja, jw = jnp.asarray(a), jnp.asarray(window.astype(dtype))
            frames = 1 + a.shape[1] // HOP
            out = jax.ShapeDtypeStruct((8, N_MELS, frames), dtype)
            call = jax.ffi.ffi_call("tonvik_mel", out, output_layouts=FM)
            # The plane in the layout the target writes, as bench/ffi.py takes it (no copy by XLA after it).
            yield (f"mel {name}", dtype,
                   jitted_as(lambda x, w: call(x, w, plan_key="bench/floor/mel", n_fft=N_FFT, hop=HOP, center=1,
                                               win_kind=0, output="power", power=2.0, eps=1e-10),
                             None, frame_major_format(), ja, jw),
                   jitted(noop_call(out, 0), ja, jw), jitted(noop_call(out, 1), ja, jw),
                   lambda a=a: _cpu.mel_cpu(a, window, fb, N_FFT, HOP, True, 2.0, "power"),
                   lambda a=a[:1]: _cpu.mel_cpu(a, window, fb, N_FFT, HOP, True, 2.0, "power"), out,
                   jitted(noop_call(out, 2), ja, jw), ja)
            # centroid of a frame-major plane 8 x frames x 1025
            fmt = frame_major_format()
            p = rng.random((8, frames60, bins)).astype(dtype)
            rows = p.reshape(-1, bins)
            plane = jax.device_put(p.transpose(0, 2, 1), fmt)
            out = jax.ShapeDtypeStruct((8, frames60), dtype)
            call = jax.ffi.ffi_call("tonvik_spectral_plane", out, input_layouts=[FM])
            yield (f"centroid {name}", dtype,
                   jitted_as(lambda S: call(S, stat=0, fstep=FSTEP, p=2.0, amin=AMIN, roll=0.85), (fmt,), None,
                             plane),
                   jitted_as(noop_call(out, 0, [FM]), (fmt,), None, plane),
                   jitted_as(noop_call(out, 1, [FM]), (fmt,), None, plane),
                   lambda r=rows: _cpu.spectral_reduce_cpu(r, 0, FSTEP, 2.0, AMIN, 0.85),
                   lambda r=rows[:1]: _cpu.spectral_reduce_cpu(r, 0, FSTEP, 2.0, AMIN, 0.85), out,
                   jitted_as(noop_call(out, 2, [FM]), (fmt,), None, plane), plane)
            # rms, 8 x 60 s
            a = rng.standard_normal(shape60).astype(dtype)
            ja = jnp.asarray(a)
            out = jax.ShapeDtypeStruct((8, frames60), dtype)
            call = jax.ffi.ffi_call("tonvik_rms", out)
            yield (f"rms {name}", dtype, jitted(lambda x: call(x, frame_length=N_FFT, hop=HOP, center=1), ja),
                   jitted(noop_call(out, 0), ja), jitted(noop_call(out, 1), ja),
                   lambda a=a: _cpu.rms_cpu(a, N_FFT, HOP, True),
                   lambda a=a[:1, :N_FFT]: _cpu.rms_cpu(a, N_FFT, HOP, True), out, jitted(noop_call(out, 2), ja), ja)


def plane_passes(ja):
    """The fusions of XLA's optimised jax.numpy centroid that take the plane (its parameter S): one pass each."""
    hlo = jax.jit(jnp_centroid).lower(ja).compile().as_text()
    entry = hlo[hlo.index("ENTRY"):]
    return [ln.split("=")[0].strip() for ln in entry.splitlines() if "fusion(" in ln and "%S" in ln.split("fusion(")[1]]


def centroid_bandwidth(rng, quick, rounds):
    """GB/s (the plane's bytes over the time) of the three centroids, and the passes of XLA's jax.numpy one."""
    seconds = 10 if quick else 60
    frames, bins = 1 + seconds * SR // HOP, N_FFT // 2 + 1
    fmt = frame_major_format()
    print(f"\ncentroid of 8 x {frames} frames x {bins} bins; load average: {loadavg()}")
    print(line(["dtype", "MB read", "ffi ms", "ffi GB/s", "jnp ms", "jnp GB/s", "cpu ms", "cpu GB/s", "jnp/ffi"]))
    for dtype in (np.float32, np.float64):
        with jax.enable_x64(dtype == np.float64):
            p = rng.random((8, frames, bins)).astype(dtype)
            rows = p.reshape(-1, bins)
            plane = jax.device_put(p.transpose(0, 2, 1), fmt)
            ja = jnp.asarray(p)
            out = jax.ShapeDtypeStruct((8, frames), dtype)
            call = jax.ffi.ffi_call("tonvik_spectral_plane", out, input_layouts=[FM])
            fns = [jitted_as(lambda S: call(S, stat=0, fstep=FSTEP, p=2.0, amin=AMIN, roll=0.85), (fmt,), None,
                             plane),
                   jitted(jnp_centroid, ja),
                   lambda: _cpu.spectral_reduce_cpu(rows, 0, FSTEP, 2.0, AMIN, 0.85)]
            t = interleaved(fns, rounds)
            gb = p.nbytes / 1e9
            print(line([np.dtype(dtype).name, f"{p.nbytes / 1e6:.1f}", f"{t[0] * 1e3:.3f}", f"{gb / t[0]:.1f}",
                        f"{t[1] * 1e3:.3f}", f"{gb / t[1]:.1f}", f"{t[2] * 1e3:.3f}", f"{gb / t[2]:.1f}",
                        f"{t[1] / t[0]:.2f}"]), flush=True)
            print(f"  XLA's jax.numpy centroid ({np.dtype(dtype).name}): fusions reading the plane: "
                  f"{', '.join(plane_passes(ja))}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds: a smoke check")
    args = ap.parse_args()
    rounds = 15 if args.quick else 101
    lib = build_noop()
    for name, platforms in _graph_ffi.handlers().items():
        jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(platforms["cpu"]), platform="cpu")
    jax.ffi.register_ffi_target("bench_noop", jax.ffi.pycapsule(lib.bench_noop), platform="cpu")
    lib.bench_touch.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.bench_read.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.bench_read.restype = ctypes.c_double
    print(f"jax {jax.__version__}, numpy {np.__version__}, {cpu_model()}; tonvik threads "
          f"{_cpu.get_num_threads() or 'automatic'}; median of {rounds} interleaved rounds")
    print(f"load average at start: {loadavg()}", flush=True)
    print(line(["op", "MB out", "ffi ms", "noop ms", "touch ms", "cpu ms", "cpu0 ms", "ffi/cpu", "ffi-noop ms",
                "(f-n)/cpu", "warm pg ms"]))
    rng = np.random.default_rng(7)
    streamed = []
    for name, dtype, ffi, noop, touch, cpu, cpu0, out, read, x0 in cases(rng, args.quick):
        with jax.enable_x64(dtype == np.float64):
            t_ffi, t_noop, t_touch, t_cpu, t_cpu0 = interleaved([ffi, noop, touch, cpu, cpu0], rounds)
            streamed.append((name, x0.nbytes, t_noop) + streaming(lib, read, x0, rounds))
        nbytes = int(np.prod(out.shape)) * np.dtype(out.dtype).itemsize
        warm = np.empty(nbytes, np.uint8)
        warm[:] = 1
        t_warm = float(np.median([timed(lambda: lib.bench_touch(warm.ctypes.data, nbytes)) for _ in range(rounds)]))
        print(line([name, f"{nbytes / 2**20:.2f}", f"{t_ffi * 1e3:.3f}", f"{t_noop * 1e3:.3f}",
                    f"{t_touch * 1e3:.3f}", f"{t_cpu * 1e3:.3f}", f"{t_cpu0 * 1e3:.3f}", f"{t_ffi / t_cpu:.2f}",
                    f"{(t_ffi - t_noop) * 1e3:.3f}", f"{(t_ffi - t_noop) / t_cpu:.2f}", f"{t_warm * 1e3:.3f}"]),
              flush=True)
    print(f"\nA no-op that reads its first input once (one thread, one word per 64-byte line); load average: "
          f"{loadavg()}")
    print(line(["op", "MB in", "noop us", "xla us", "read ms", "ctypes ms", "numpy ms"]))
    for name, nbytes, t_noop, outside, inside, on_xla, on_numpy in streamed:
        print(line([name, f"{nbytes / 2**20:.1f}", f"{t_noop * 1e6:.1f}", f"{outside:.1f}", f"{inside / 1e3:.3f}",
                    f"{on_xla / 1e3:.3f}", f"{on_numpy / 1e3:.3f}"]), flush=True)
    centroid_bandwidth(rng, args.quick, rounds)
    print(f"load average at end: {loadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
