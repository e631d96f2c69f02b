"""Times _metal's complex FFT entries on the Metal stand-in.

    .venv/bin/python bench/metal_fft.py            # about 20 s
    .venv/bin/python bench/metal_fft.py --quick    # a smoke check

- fft_staged against fft_resident on the same (64, 1024) and (8, 4099) rows
  (the factored path and Bluestein): the staged call copies the rows into a
  new device buffer and the result out of another, the resident one works on
  tensors made once; the copies are the only difference (target: staged at
  most 1.5x resident).
- The first Bluestein call of a new length (its chirp tables built: one
  M-point transform) against the next calls, 8 rows. The kernels of the padded
  length are compiled beforehand through another length of the same M.
- The even-length real FFT by half-length rows (_testing.rfft_with "rows",
  (64, 4096) float32 rows) against _testing.fft_factor of the same rows read
  as (64, 2048) complex rows: the split is the one extra element-wise pass
  (target: at most 1.3x). Then the dispatches per call of each real strategy
  (one pipeline lookup per dispatch): 1 for "shared", 3 for "rows".
- rfft_resident of (64, n) float32 rows against fft_resident of (64, n)
  complex rows, the work a real transform saves (targets: at most 0.75x for
  n 1024 and 4096, half-length rows; at most 1.0x for 1001 and 4095, one row
  per transform), with the strategy of each length; then the dispatches per
  call of each rfft_resident strategy and the padded lengths of Bluestein.
- conv_fft_resident on (64, 4000) rows with one (1, 97) kernel row, nf 4096,
  against its transforms alone: rfft_resident of the two operands zero-padded
  to 4096 and one irfft_resident of (64, 4096) rows; the staging, multiply and
  slice passes are the difference (target: at most 1.3x).
- One row streamed in 512-sample blocks continued from history (xh, zy),
  the same block every call, p 2, 4 and 8 (m1 3): lfilter_staged with a
  block that came before (its powers and route kept) against
  conv_direct_staged of the same 512 samples and taps, an FIR call of that
  size (target: at most 2x); the first call of the block (after
  clear_tables: the pack and route kernels run) and _cpu.lfilter_cpu beside.
- lfilter_resident time per sample of (64, 16384) rows for p 1, 2 and 4
  (m1 3), with a numpy-built coefficient block; no target. Then p 8 and 12
  with well-separated poles (the float32 scan) against crowded ones (pole
  pairs within 0.15 and 0.3 rad, radii 0.90 to 0.93: the powers' row sums
  reach 2e3 and 1.2e5, and the scan runs in two floats); the ratio is the
  crowded filters' cost. Then butter designs of orders 2 and 4 at 0.05: the
  high-pass one takes the serial route (one thread per row), the low-pass one
  the scan; the ratio is the serial route's cost.

Kernel times are the stand-in's (CPU threads as TONVIK_METAL_WORKERS says), so
they say nothing of a GPU. Needs the build's _metal._testing for device
buffers. Each result is checked against numpy.fft once.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from machine import best_per_call, cpu_model, finish, loadavg
from tonvik import _cpu, _metal

T = _metal._testing


def crandn(rng, *shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def device_tensor(x):
    addr = T.buffer(x.nbytes)
    T.write(addr, 0, x.tobytes())
    return addr, _metal.make_mps_dlpack(addr, 0, list(x.shape), 5, 64)


def staged_vs_resident(rng, shape, min_time, bad):
    x = crandn(rng, *shape)
    staged = _metal.fft_staged(x, False)
    if np.linalg.norm(staged - np.fft.fft(x)) > 1e-4 * np.linalg.norm(staged):
        bad.append(f"fft_staged {shape}")
    src, src_cap = device_tensor(x)
    dst, dst_cap = device_tensor(np.zeros_like(x))
    try:
        _metal.fft_resident(src_cap, dst_cap, False)
        got = np.frombuffer(T.read(dst, 0, x.nbytes), np.complex64).reshape(shape)
        if not np.array_equal(got, staged):
            bad.append(f"fft_resident {shape}")
        ms_staged = best_per_call(lambda: _metal.fft_staged(x, False), min_time) * 1e3
        ms_resident = best_per_call(lambda: _metal.fft_resident(src_cap, dst_cap, False), min_time) * 1e3
    finally:
        T.free(src)
        T.free(dst)
    path = "factored" if T.factor_split(shape[1], 32768) else f"Bluestein M={T.chirp_tables(shape[1], False)[0]}"
    print(f"{str(shape):>12} {path:>20} {ms_staged:12.3f} {ms_resident:12.3f} {ms_staged / ms_resident:10.2f}x")


def table_build(rng, warm_n, fresh_ns, min_time, bad):
    rows = 8
    _metal.fft_staged(crandn(rng, rows, warm_n), False)  # compiles the kernels of the padded length
    M = T.chirp_tables(warm_n, False)[0]
    firsts = []
    for n in fresh_ns:
        x = crandn(rng, rows, n)
        t0 = time.perf_counter()
        y = _metal.fft_staged(x, False)
        firsts.append((time.perf_counter() - t0) * 1e3)
        if T.chirp_tables(n, False)[0] != M:
            bad.append(f"padded length of {n}")
        if np.linalg.norm(y - np.fft.fft(x)) > 1e-4 * np.linalg.norm(y):
            bad.append(f"fft_staged {n}")
    x = crandn(rng, rows, fresh_ns[0])
    later = best_per_call(lambda: _metal.fft_staged(x, False), min_time) * 1e3
    print(f"n {', '.join(map(str, fresh_ns))} (M = {M}), {rows} rows: first call {min(firsts):.3f} ms "
          f"(best of {len(firsts)} new lengths), later calls {later:.3f} ms, ratio {min(firsts) / later:.2f}")


def real_rows(rng, min_time, bad):
    rows, n = 64, 4096
    x = rng.standard_normal((rows, n)).astype(np.float32)
    got = T.rfft_with("rows", x, False)
    if np.linalg.norm(got - np.fft.rfft(x)) > 1e-4 * np.linalg.norm(got):
        bad.append(f"rfft_with rows {n}")
    z = x.view(np.complex64)
    T.fft_factor(z, False)
    ms_rows = best_per_call(lambda: T.rfft_with("rows", x, False), min_time) * 1e3
    ms_half = best_per_call(lambda: T.fft_factor(z, False), min_time) * 1e3
    print(f"real rows ({rows}, {n}) {ms_rows:.3f} ms, complex ({rows}, {n // 2}) {ms_half:.3f} ms, "
          f"ratio {ms_rows / ms_half:.2f}x")
    for strategy, m in (("shared", 4095), ("rows", 4096)):
        xs = rng.standard_normal((rows, m)).astype(np.float32)
        T.rfft_with(strategy, xs, False)
        before = T.pipeline_lookups()
        T.rfft_with(strategy, xs, False)
        print(f"{strategy} n {m}: {T.pipeline_lookups() - before} dispatches per call")


def device_rows(x, code, bits):
    addr = T.buffer(max(x.nbytes, 16))
    T.write(addr, 0, x.tobytes())
    return addr, _metal.make_mps_dlpack(addr, 0, list(x.shape), code, bits)


def rfft_strategy(n):
    if n % 2 == 0:
        return "rows" if T.factor_split(n // 2, 32768) else "bluestein"
    if T.rfft_with("regs", np.zeros((1, n), np.float32), False) is not None:
        return "regs"
    return "shared" if T.rfft_with("shared", np.zeros((1, n), np.float32), False) is not None else "bluestein"


def real_vs_complex(rng, rows, n, min_time, bad):
    """ms of rfft_resident (rows, n), of fft_resident (rows, n) complex, dispatches per real call."""
    x = rng.standard_normal((rows, n)).astype(np.float32)
    z = crandn(rng, rows, n)
    bufs = []
    try:
        for arr, code, bits in ((x, 2, 32), (np.zeros((rows, n // 2 + 1), np.complex64), 5, 64), (z, 5, 64),
                                (np.zeros_like(z), 5, 64)):
            bufs.append(device_rows(arr, code, bits))
        (_, x_cap), (bins, bins_cap), (_, z_cap), (_, zo_cap) = bufs
        _metal.rfft_resident(x_cap, bins_cap)
        got = np.frombuffer(T.read(bins, 0, rows * (n // 2 + 1) * 8), np.complex64).reshape(rows, -1)
        if np.linalg.norm(got - np.fft.rfft(x)) > 1e-4 * np.linalg.norm(got):
            bad.append(f"rfft_resident {n}")
        _metal.fft_resident(z_cap, zo_cap, False)
        before = T.pipeline_lookups()
        _metal.rfft_resident(x_cap, bins_cap)
        dispatches = T.pipeline_lookups() - before
        ms_real = best_per_call(lambda: _metal.rfft_resident(x_cap, bins_cap), min_time) * 1e3
        ms_cplx = best_per_call(lambda: _metal.fft_resident(z_cap, zo_cap, False), min_time) * 1e3
    finally:
        for addr, _ in bufs:
            T.free(addr)
    return ms_real, ms_cplx, dispatches


def real_entry(rng, min_time, bad):
    rows = 64
    print(f"{'rfft (64, n)':>12} {'strategy':>10} {'real ms':>10} {'complex ms':>11} {'real/cplx':>10} "
          f"{'dispatches':>11}")
    for n in (1024, 4096, 1001, 4095, 27, 4099):
        ms_real, ms_cplx, dispatches = real_vs_complex(rng, rows, n, min_time, bad)
        print(f"{n:>12} {rfft_strategy(n):>10} {ms_real:10.3f} {ms_cplx:11.3f} {ms_real / ms_cplx:9.2f}x "
              f"{dispatches:>11}")
    for n in (101, 4099):
        print(f"Bluestein n {n}: M = {T.chirp_tables(n, False)[0]}")


def conv_vs_transforms(rng, min_time, bad):
    rows, len_a, len_b, nf = 64, 4000, 97, 4096
    a = rng.standard_normal((rows, len_a)).astype(np.float32)
    b = rng.standard_normal((1, len_b)).astype(np.float32)
    pad_a = np.zeros((rows, nf), np.float32)
    pad_a[:, :len_a] = a
    pad_b = np.zeros((1, nf), np.float32)
    pad_b[:, :len_b] = b
    bins = nf // 2 + 1
    outlen = len_a + len_b - 1
    bufs = []
    try:
        for arr, code, bits in ((a, 2, 32), (b, 2, 32), (np.zeros((rows, outlen), np.float32), 2, 32),
                                (pad_a, 2, 32), (pad_b, 2, 32), (np.zeros((rows, bins), np.complex64), 5, 64),
                                (np.zeros((1, bins), np.complex64), 5, 64), (np.zeros((rows, nf), np.float32), 2, 32)):
            bufs.append(device_rows(arr, code, bits))
        (_, a_cap), (_, b_cap), (y, y_cap), (_, pa_cap), (_, pb_cap), (_, sa_cap), (_, sb_cap), (_, o_cap) = bufs

        def conv():
            _metal.conv_fft_resident(a_cap, b_cap, y_cap, nf, 0, outlen)

        def transforms():
            _metal.rfft_resident(pa_cap, sa_cap)
            _metal.rfft_resident(pb_cap, sb_cap)
            _metal.irfft_resident(sa_cap, o_cap, nf)

        conv()
        got = np.frombuffer(T.read(y, 0, rows * outlen * 4), np.float32).reshape(rows, outlen)
        want = np.fft.irfft(np.fft.rfft(pad_a) * np.fft.rfft(pad_b), nf)[:, :outlen]
        if np.abs(got - want).max() > 1e-4 * np.abs(want).max():
            bad.append("conv_fft_resident")
        transforms()
        ms_conv = best_per_call(conv, min_time) * 1e3
        ms_tr = best_per_call(transforms, min_time) * 1e3
    finally:
        for addr, _ in bufs:
            T.free(addr)
    print(f"conv_fft_resident ({rows}, {len_a}) x (1, {len_b}), nf {nf}: {ms_conv:.3f} ms, transforms alone "
          f"{ms_tr:.3f} ms, ratio {ms_conv / ms_tr:.2f}x")


def lfilter_feedback(poles):
    """a (no leading 1) of the pole pairs given and their conjugates."""
    return np.poly(np.r_[poles, np.conj(poles)]).real[1:]


def lfilter_time(x, b, a, min_time, bad):
    """ms per lfilter_resident call on x, with a float64-built block; checked against scipy once."""
    import scipy.signal

    rows, n = x.shape
    p, m1 = len(a), len(b)
    a = a.astype(np.float32).astype(np.float64)  # the filter the GPU runs
    A = np.zeros((p, p))
    A[0] = -a
    A[np.arange(1, p), np.arange(p - 1)] = 1
    cf = np.concatenate([b, a] + [np.linalg.matrix_power(A, 16 * 2**l).ravel() for l in range(8)]).astype(np.float32)
    row_sum = np.abs(cf[m1 + p:].reshape(8, p, p)).sum(axis=2).max()
    bufs = [device_rows(x, 2, 32), device_rows(np.zeros_like(x), 2, 32)]
    try:
        (_, x_cap), (y, y_cap) = bufs
        _metal.lfilter_resident(x_cap, y_cap, cf, p, m1)
        got = np.frombuffer(T.read(y, 0, x.nbytes), np.float32).reshape(rows, n)
        want = scipy.signal.lfilter(b, np.r_[1.0, a], x.astype(np.float64), axis=-1)
        if np.abs(got - want).max() > max(1e-4, 10 * 2.0**-24 * row_sum) * np.abs(want).max():
            bad.append(f"lfilter_resident p {p} (row sum {row_sum:.2g})")
        return best_per_call(lambda: _metal.lfilter_resident(x_cap, y_cap, cf, p, m1), min_time) * 1e3, row_sum
    finally:
        for addr, _ in bufs:
            T.free(addr)


def lfilter_per_sample(rng, min_time, bad):
    rows, n, m1 = 64, 16384, 3
    x = rng.standard_normal((rows, n)).astype(np.float32)
    b = np.array([0.5, 0.25, 0.125])
    for p in (1, 2, 4):
        poles = 0.8 * np.exp(1j * np.linspace(0.3, 2.5, p))
        a = np.poly(np.r_[poles[: p // 2], np.conj(poles[: p // 2]), [0.7] * (p % 2)]).real[1:]
        ms, _ = lfilter_time(x, b, a, min_time, bad)
        print(f"lfilter_resident ({rows}, {n}) p {p} m1 {m1}: {ms:.3f} ms, {ms * 1e6 / (rows * n):.2f} ns per sample")
    for p, spread in ((8, 0.15), (12, 0.3)):
        ms_sep, sum_sep = lfilter_time(x, b, lfilter_feedback(0.8 * np.exp(1j * np.linspace(0.3, 2.5, p // 2))),
                                       min_time, bad)
        crowded = np.linspace(0.93, 0.90, p // 2) * np.exp(1j * np.linspace(1.0, 1.0 + spread, p // 2))
        ms_cr, sum_cr = lfilter_time(x, b, lfilter_feedback(crowded), min_time, bad)
        print(f"lfilter_resident ({rows}, {n}) p {p} m1 {m1}: separated (row sum {sum_sep:.2g}) {ms_sep:.3f} ms, "
              f"crowded (row sum {sum_cr:.2g}) {ms_cr:.3f} ms, ratio {ms_cr / ms_sep:.2f}x")
    # High-pass designs with low cutoffs take the serial route (one thread per row): their cost beside the low-pass
    # design of the same order and cutoff, which the block scan filters.
    import scipy.signal

    for order in (2, 4):
        b_lo, a_lo = scipy.signal.butter(order, 0.05)
        b_hi, a_hi = scipy.signal.butter(order, 0.05, "highpass")
        ms_lo, _ = lfilter_time(x, b_lo, a_lo[1:], min_time, bad)
        ms_hi, _ = lfilter_time(x, b_hi, a_hi[1:], min_time, bad)
        print(f"lfilter_resident ({rows}, {n}) butter {order} at 0.05: low-pass (scan) {ms_lo:.3f} ms, high-pass "
              f"(serial route) {ms_hi:.3f} ms, ratio {ms_hi / ms_lo:.2f}x")


def lfilter_streaming(rng, min_time, bad):
    """One row arriving in 512-sample blocks, each continued from the last one's history (xh, zy): the same block
    every call, against conv_direct_staged of the same 512 samples with the same taps (an FIR call of that size) and
    _cpu.lfilter_cpu; the first call of a new block (after clear_tables) too."""
    import scipy.signal

    n, m1 = 512, 3
    x = rng.standard_normal((1, n)).astype(np.float32)
    b = np.array([0.5, 0.25, 0.125], np.float32)
    xh = rng.standard_normal((1, m1 - 1)).astype(np.float32)
    for p in (2, 4, 8):
        a = lfilter_feedback(0.8 * np.exp(1j * np.linspace(0.3, 2.5, p // 2))).astype(np.float32)
        cf = np.concatenate([b, a, np.zeros(8 * p * p, np.float32)])
        zy = rng.standard_normal((1, p)).astype(np.float32)
        _metal.clear_tables()
        t0 = time.perf_counter()
        got = _metal.lfilter_staged(x, cf, p, m1, xh, zy)
        first = (time.perf_counter() - t0) * 1e3
        zi = scipy.signal.lfiltic(b.astype(np.float64), np.r_[1.0, a.astype(np.float64)], zy[0].astype(np.float64),
                                  xh[0, ::-1].astype(np.float64))
        want = scipy.signal.lfilter(b.astype(np.float64), np.r_[1.0, a.astype(np.float64)], x[0].astype(np.float64),
                                    zi=zi)[0]
        if np.abs(got[0] - want).max() > 1e-5 * np.abs(want).max():
            bad.append(f"lfilter_staged streaming p {p}")
        again = best_per_call(lambda: _metal.lfilter_staged(x, cf, p, m1, xh, zy), min_time) * 1e3
        fir = best_per_call(lambda: _metal.conv_direct_staged(x, b[None], 0, n), min_time) * 1e3
        cpu = best_per_call(lambda: _cpu.lfilter_cpu(x, b, a, xh, zy[:, ::-1]), min_time) * 1e3
        print(f"lfilter_staged (1, {n}) p {p} m1 {m1} from history: new block {first:.3f} ms, the same block again "
              f"{again:.3f} ms, conv_direct_staged (FIR) {fir:.3f} ms, ratio {again / fir:.2f}x (target <= 2x); "
              f"_cpu.lfilter_cpu {cpu * 1e3:.1f} us")
        if again > 2 * fir:
            bad.append(f"lfilter_staged streaming p {p}: {again / fir:.2f}x the FIR call")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="short timing loops")
    args = ap.parse_args()
    min_time = 0.05 if args.quick else 0.5
    print(f"numpy {np.__version__}, {cpu_model()}, device: {_metal.device_name()}")
    print(f"load average at start: {loadavg()}", flush=True)
    rng = np.random.default_rng(1234)
    bad: list[str] = []
    print(f"{'shape':>12} {'path':>20} {'staged ms':>12} {'resident ms':>12} {'staged/res':>11}")
    for shape in [(64, 1024), (8, 4099)]:
        staged_vs_resident(rng, shape, min_time, bad)
    # 3002, 3001, 3005 and 3007 have no split and all pad to 6144.
    table_build(rng, 3002, [3001, 3005, 3007], min_time, bad)
    real_rows(rng, min_time, bad)
    real_entry(rng, min_time, bad)
    conv_vs_transforms(rng, min_time, bad)
    lfilter_per_sample(rng, min_time, bad)
    lfilter_streaming(rng, min_time, bad)
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
