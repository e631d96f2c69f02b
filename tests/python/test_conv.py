import numpy as np
import pytest

from tonvik import _cpu

TOL = {np.float32: 3e-6, np.float64: 1e-13}
FFT_TOL = {np.float32: 2e-5, np.float64: 1e-12, np.complex64: 2e-5, np.complex128: 1e-12}


def rows_of(rng, rows, length, dtype):
    x = rng.standard_normal((rows, length))
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal((rows, length))
    return x.astype(dtype)


def window(full, start, outlen):
    """Samples [start, start + outlen) of each row of `full`, zeros outside it."""
    out = np.zeros((full.shape[0], outlen), full.dtype)
    lo, hi = max(start, 0), min(start + outlen, full.shape[1])
    if lo < hi:
        out[:, lo - start:hi - start] = full[:, lo:hi]
    return out


def reference_direct(a, b, start, outlen):
    a, b = a.astype(np.float64), b.astype(np.float64)
    full = np.zeros((a.shape[0], max(a.shape[1] + b.shape[1] - 1, 0)))
    for r in range(a.shape[0]):
        if a.shape[1] and b.shape[1]:
            full[r] = np.convolve(a[r], b[0 if b.shape[0] == 1 else r])
    return window(full, start, outlen)


def reference_fft(a, b, nf, start, outlen):
    a, b = a.astype(np.complex128), b.astype(np.complex128)
    full = np.fft.ifft(np.fft.fft(a, nf) * np.fft.fft(b, nf), nf)
    return full[:, start:start + outlen]


def assert_rows_close(got, want, tol):
    """Each row within tol of its largest magnitude."""
    assert got.shape == want.shape
    scale = np.maximum(np.abs(want).max(axis=1, initial=0.0), 1.0)[:, None]
    assert np.all(np.abs(got - want) <= tol * scale), np.abs(got - want).max()


# ---- conv_direct_cpu


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("rows_a,rows_b", [(0, 1), (1, 1), (5, 1), (5, 5)])
@pytest.mark.parametrize("len_b", [0, 1, 32, 64, 65])
def test_direct_matches_numpy(rng, dtype, rows_a, rows_b, len_b):
    len_a = 300
    a, b = rows_of(rng, rows_a, len_a, dtype), rows_of(rng, rows_b, len_b, dtype)
    full = len_a + len_b - 1
    windows = [(0, full), (-70, 50), (-20, 40), (full + 3, 9), (full - 10, 30), (-9, full + 20), (17, 200), (5, 0)]
    for start, outlen in windows:
        got = _cpu.conv_direct_cpu(a, b, start, outlen)
        assert got.dtype == dtype and got.shape == (rows_a, outlen)
        assert_rows_close(got, reference_direct(a, b, start, outlen), TOL[dtype])


def test_direct_far_windows(rng):
    # Sample indices near both ends of the 64-bit range see no sample.
    a, b = rng.standard_normal((2, 9)), rng.standard_normal((1, 4))
    top = np.iinfo(np.int64).max
    np.testing.assert_array_equal(_cpu.conv_direct_cpu(a, b, top - 5, 5), np.zeros((2, 5)))
    np.testing.assert_array_equal(_cpu.conv_direct_cpu(a, b, np.iinfo(np.int64).min, 5), np.zeros((2, 5)))


# ---- conv_fft_cpu and conv_cplx_cpu


@pytest.mark.parametrize("entry,dtype", [(_cpu.conv_fft_cpu, np.float32), (_cpu.conv_fft_cpu, np.float64),
                                         (_cpu.conv_cplx_cpu, np.complex64), (_cpu.conv_cplx_cpu, np.complex128)])
@pytest.mark.parametrize("rows_a,rows_b", [(0, 1), (1, 1), (5, 1), (5, 5)])
@pytest.mark.parametrize("nf", [41, 48, 49, 64, 75])
def test_fft_matches_numpy(rng, entry, dtype, rows_a, rows_b, nf):
    # len_a + len_b - 1 = 48: nf 41 wraps the tail onto the start.
    a, b = rows_of(rng, rows_a, 40, dtype), rows_of(rng, rows_b, 9, dtype)
    for start, outlen in [(0, nf), (0, 10), (nf - 7, 7), (13, 20), (nf, 0)]:
        got = entry(a, b, nf, start, outlen)
        assert got.dtype == dtype and got.shape == (rows_a, outlen)
        want = reference_fft(a, b, nf, start, outlen)
        assert_rows_close(got, want if got.dtype.kind == "c" else want.real, FFT_TOL[dtype])


@pytest.mark.parametrize("entry", [_cpu.conv_fft_cpu, _cpu.conv_cplx_cpu])
@pytest.mark.parametrize("len_a,len_b", [(0, 5), (12, 0), (0, 0)])
def test_fft_empty_rows(rng, entry, len_a, len_b):
    got = entry(rng.standard_normal((3, len_a)), rng.standard_normal((1, len_b)), 16, 2, 10)
    np.testing.assert_array_equal(got, np.zeros((3, 10)))


@pytest.mark.parametrize("dtype,ctype,tol", [(np.float32, np.complex64, 2e-5), (np.float64, np.complex128, 1e-12)])
def test_cplx_with_real_input(rng, dtype, ctype, tol):
    a, b = rows_of(rng, 3, 30, dtype), rows_of(rng, 1, 5, dtype)
    got = _cpu.conv_cplx_cpu(a, b, 40, 0, 40)
    assert got.dtype == ctype
    assert_rows_close(got, reference_fft(a, b, 40, 0, 40), tol)
    assert np.abs(got.imag).max() <= tol * np.abs(got).max()


def test_precision_follows_a(rng):
    a32, b64 = rows_of(rng, 4, 50, np.float32), rows_of(rng, 1, 7, np.float64)
    got = _cpu.conv_fft_cpu(a32, b64, 64, 0, 56)
    assert got.dtype == np.float32
    # b is cast to float32 before anything else: the same bits as a float32 b.
    np.testing.assert_array_equal(got, _cpu.conv_fft_cpu(a32, b64.astype(np.float32), 64, 0, 56))
    assert _cpu.conv_fft_cpu(a32.astype(np.float64), b64.astype(np.float32), 64, 0, 56).dtype == np.float64
    assert _cpu.conv_direct_cpu(a32, b64, 0, 56).dtype == np.float32
    assert _cpu.conv_cplx_cpu(a32.astype(np.complex64), b64 + 0j, 64, 0, 56).dtype == np.complex64
    assert _cpu.conv_cplx_cpu(a32.astype(np.complex128), b64, 64, 0, 56).dtype == np.complex128


def test_kernel_spectrum_cache(rng):
    a = rows_of(rng, 3, 20, np.float64)
    b = rows_of(rng, 1, 5, np.float64)
    _cpu.clear_plans()
    first = _cpu.conv_fft_cpu(a, b, 32, 0, 24)
    assert _cpu.plan_cache_size() == 1
    np.testing.assert_array_equal(_cpu.conv_fft_cpu(a, b.copy(), 32, 0, 24), first)
    assert _cpu.plan_cache_size() == 1

    def adds_one(call):
        size = _cpu.plan_cache_size()
        call()
        assert _cpu.plan_cache_size() == size + 1

    changed = b.copy()
    changed[0, 2] = np.nextafter(changed[0, 2], np.inf)
    adds_one(lambda: _cpu.conv_fft_cpu(a, changed, 32, 0, 24))
    adds_one(lambda: _cpu.conv_fft_cpu(a, b[:, :4], 32, 0, 24))
    adds_one(lambda: _cpu.conv_fft_cpu(a, b, 33, 0, 24))
    # Each precision and each entry has its own cache.
    adds_one(lambda: _cpu.conv_fft_cpu(a.astype(np.float32), b, 32, 0, 24))
    adds_one(lambda: _cpu.conv_cplx_cpu(a, b, 32, 0, 24))
    adds_one(lambda: _cpu.conv_cplx_cpu(a.astype(np.complex64), b, 32, 0, 24))
    # Per-row kernels are not cached.
    size = _cpu.plan_cache_size()
    _cpu.conv_fft_cpu(a, rows_of(rng, 3, 5, np.float64), 32, 0, 24)
    assert _cpu.plan_cache_size() == size

    _cpu.clear_plans()
    for nf in range(32, 32 + 17):
        _cpu.conv_fft_cpu(a, b, nf, 0, 24)
    assert _cpu.plan_cache_size() == 16
    _cpu.clear_plans()
    assert _cpu.plan_cache_size() == 0
    np.testing.assert_array_equal(_cpu.conv_fft_cpu(a, b, 32, 0, 24), first)


# ---- conv_adjoint_cpu


@pytest.mark.parametrize(
    "gy,w,nf,off,sl_start,sl_len,sum_rows,want",
    [
        ([[1.0, 0, 0]], [[1.0, 2, 3]], 8, 0, 0, 3, False, [[3, 2, 1]]),
        ([[1.0, 0, 0]], [[1.0, 2, 3]], 8, 2, 2, 3, False, [[3, 2, 1]]),
        ([[1.0]], [[1.0, 2, 3]], 8, 6, 0, 8, False, [[1, 0, 0, 0, 0, 0, 3, 2]]),
        ([[1.0, 0], [0, 1]], [[1.0, 1]], 4, 0, 0, 3, True, [[1, 2, 1]]),
        ([[1.0, 0], [0, 1]], [[1.0, 1]], 4, 0, 0, 3, False, [[1, 1, 0], [0, 1, 1]]),
        ([[1 + 0j]], [[1j, 2]], 4, 0, 0, 2, False, [[2, -1j]]),
        (np.zeros((0, 3)), [[1.0, 2]], 8, 0, 0, 4, True, np.zeros((1, 4))),
        (np.zeros((0, 3)), [[1.0, 2]], 8, 0, 0, 4, False, np.zeros((0, 4))),
        (np.zeros((0, 3), complex), [[1.0, 2]], 8, 0, 0, 4, True, np.zeros((1, 4), complex)),
        ([[1.0, 2]], [[1.0, 2]], 8, 0, 3, 0, False, np.zeros((1, 0))),
    ],
)
def test_adjoint_worked_examples(gy, w, nf, off, sl_start, sl_len, sum_rows, want):
    got = _cpu.conv_adjoint_cpu(gy, w, nf, off, sl_start, sl_len, sum_rows)
    want = np.asarray(want)
    assert got.shape == want.shape and got.dtype == (np.complex128 if want.dtype.kind == "c" else np.float64)
    # The engine's length-4 real transform rounds a quarter-turn twiddle, so
    # a zero may come back as 1e-17.
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)


CASES = [(np.float32, 1e-5), (np.float64, 1e-12), (np.complex64, 1e-5), (np.complex128, 1e-12)]


@pytest.mark.parametrize("dtype,tol", CASES)
@pytest.mark.parametrize("rows,rows_b", [(1, 1), (4, 1), (4, 4)])
@pytest.mark.parametrize("start,outlen,off", [(0, 71, 0), (10, 30, 10), (5, 40, 12), (30, 41, 9)])
def test_adjoint_dot_product(rng, dtype, tol, rows, rows_b, start, outlen, off):
    len_a, len_b = 50, 22
    entry = _cpu.conv_cplx_cpu if np.dtype(dtype).kind == "c" else _cpu.conv_fft_cpu
    nf = off + outlen + max(len_a, len_b) + 7  # nothing wraps, forward or back
    a, b = rows_of(rng, rows, len_a, dtype), rows_of(rng, rows_b, len_b, dtype)
    g = rows_of(rng, rows, outlen, dtype)
    y = entry(a, b, nf, start, outlen)
    lhs = np.vdot(g, y)
    scale = np.abs(g).sum() * np.abs(y).max()

    ga = _cpu.conv_adjoint_cpu(g, b, nf, off, off + len_b - 1 - start, len_a, False)
    assert ga.shape == a.shape and ga.dtype == dtype
    assert abs(np.vdot(ga, a) - lhs) <= tol * scale
    gb = _cpu.conv_adjoint_cpu(g, a, nf, off, off + len_a - 1 - start, len_b, rows_b == 1)
    assert gb.shape == b.shape and gb.dtype == dtype
    assert abs(np.vdot(gb, b) - lhs) <= tol * scale


def test_adjoint_precision_follows_gy(rng):
    g32, w64 = rows_of(rng, 2, 10, np.float32), rows_of(rng, 1, 4, np.float64)
    got = _cpu.conv_adjoint_cpu(g32, w64, 16, 0, 0, 16, False)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, _cpu.conv_adjoint_cpu(g32, w64.astype(np.float32), 16, 0, 0, 16, False))
    assert _cpu.conv_adjoint_cpu(g32.astype(np.complex64), w64, 16, 0, 0, 16, False).dtype == np.complex64
    assert _cpu.conv_adjoint_cpu(g32.astype(np.complex128), w64, 16, 0, 0, 16, True).dtype == np.complex128


# ---- thread counts


@pytest.mark.parametrize("nf", [1024, 1155, 4099])
def test_same_bits_at_every_thread_count(rng, nf):
    rows = 150
    a32, a64 = rows_of(rng, rows, nf - 60, np.float32), rows_of(rng, rows, nf - 60, np.float64)
    c64 = rows_of(rng, rows, nf - 60, np.complex128)
    b1, bn = rows_of(rng, 1, 61, np.float64), rows_of(rng, rows, 61, np.float64)
    g = rows_of(rng, rows, nf // 2, np.float64)
    calls = [
        lambda: _cpu.conv_fft_cpu(a32, b1, nf, 0, nf),
        lambda: _cpu.conv_fft_cpu(a64, bn, nf, 3, nf - 3),
        lambda: _cpu.conv_cplx_cpu(c64, b1, nf, 0, nf),
        lambda: _cpu.conv_direct_cpu(a32, b1, -5, nf + 10),
        lambda: _cpu.conv_adjoint_cpu(g, bn, nf, 7, 0, nf, False),
        lambda: _cpu.conv_adjoint_cpu(g.astype(np.float32), a32, nf, 7, 5, nf - 60, True),
        lambda: _cpu.conv_adjoint_cpu(g + 0j, c64, nf, 7, 5, nf - 60, True),
    ]
    results = []
    try:
        for threads in (1, 3, 0):
            _cpu.set_num_threads(threads)
            results.append([call() for call in calls])
    finally:
        _cpu.set_num_threads(0)
    for other in results[1:]:
        for got, first in zip(other, results[0]):
            np.testing.assert_array_equal(got, first)


# ---- refusals

Z = np.zeros((2, 8))
Z1 = np.zeros((1, 4))
TOP = np.iinfo(np.int64).max


@pytest.mark.parametrize(
    "entry,args,error,text",
    [
        (_cpu.conv_direct_cpu, (Z.astype(np.float16), Z1, 0, 4), TypeError,
         "^float16 input is not supported here; cast to float32$"),
        (_cpu.conv_fft_cpu, (Z.astype(np.float16), Z1, 8, 0, 4), TypeError, "^float16 input is not supported"),
        (_cpu.conv_cplx_cpu, (Z.astype(np.float16), Z1, 8, 0, 4), TypeError, "^float16 input is not supported"),
        (_cpu.conv_direct_cpu, (Z, "x", 0, 4), ValueError, "could not convert"),
        (_cpu.conv_direct_cpu, (Z[0], Z1, 0, 4), ValueError, r"^conv_direct: expected 2-D \(rows, samples\) arrays$"),
        (_cpu.conv_direct_cpu, (Z, Z1[None], 0, 4), ValueError, r"^conv_direct: expected 2-D"),
        (_cpu.conv_fft_cpu, (Z, Z1[0], 8, 0, 4), ValueError, r"^conv: expected 2-D \(rows, samples\) arrays$"),
        (_cpu.conv_cplx_cpu, (Z[0], Z1, 8, 0, 4), ValueError, r"^conv: expected 2-D \(rows, samples\) arrays$"),
        (_cpu.conv_direct_cpu, (np.zeros((4, 8)), Z, 0, 4), ValueError, "^conv: b rows must be 1 or match a$"),
        (_cpu.conv_fft_cpu, (np.zeros((4, 8)), Z, 8, 0, 4), ValueError, "^conv: b rows must be 1 or match a$"),
        (_cpu.conv_cplx_cpu, (np.zeros((4, 8)), Z, 8, 0, 4), ValueError, "^conv: b rows must be 1 or match a$"),
        (_cpu.conv_direct_cpu, (Z, Z1, 0, -1), ValueError, "^conv_direct: outlen must be non-negative, got -1$"),
        (_cpu.conv_fft_cpu, (Z, Z1, 8, 0, -1), ValueError, "^conv: outlen must be non-negative, got -1$"),
        (_cpu.conv_cplx_cpu, (Z, Z1, 8, 0, -1), ValueError, "^conv: outlen must be non-negative, got -1$"),
        (_cpu.conv_direct_cpu, (Z, Z1, 0, TOP), OverflowError, "^array size overflows$"),
        (_cpu.conv_direct_cpu, (Z, Z1, 5, TOP - 4), ValueError,
         r"^conv_direct: start \+ outlen = 5 \+ 9223372036854775803 exceeds the 64-bit range$"),
        (_cpu.conv_fft_cpu, (Z, Z1, 0, 0, 4), ValueError, r"^conv: nf must be in \[1, 2147483647\], got 0$"),
        (_cpu.conv_cplx_cpu, (Z, Z1, 2**31, 0, 4), ValueError, r"^conv: nf must be in \[1, 2147483647\]"),
        (_cpu.conv_fft_cpu, (Z, Z1, 7, 0, 4), ValueError, "^conv: a rows of 8 samples at offset 0 do not fit nf = 7$"),
        (_cpu.conv_fft_cpu, (Z1, Z[:1], 7, 0, 4), ValueError, "^conv: b rows of 8 samples do not fit nf = 7$"),
        (_cpu.conv_fft_cpu, (Z, Z1, 8, -1, 4), ValueError,
         r"^conv: the window \[start, start \+ outlen\) = \[-1, -1 \+ 4\) is outside \[0, nf = 8\)$"),
        (_cpu.conv_cplx_cpu, (Z, Z1, 8, 5, 4), ValueError, r"^conv: the window .* is outside \[0, nf = 8\)$"),
        (_cpu.conv_fft_cpu, (Z, Z1, 8, 9, 0), ValueError, r"^conv: the window .* is outside"),
        (_cpu.conv_fft_cpu, (Z, Z1, 8, 1, TOP), ValueError, r"^conv: the window .* is outside"),
        (_cpu.conv_adjoint_cpu, (Z.astype(np.float16), Z1, 8, 0, 0, 4, False), TypeError,
         "^float16 input is not supported"),
        (_cpu.conv_adjoint_cpu, (Z, [["x"]], 8, 0, 0, 4, False), ValueError, "could not convert"),
        (_cpu.conv_adjoint_cpu, (np.float64(1), Z1, 8, 0, 0, 4, False), ValueError, "^conv_adjoint: expected 2-D"),
        (_cpu.conv_adjoint_cpu, (Z, np.float64(1), 8, 0, 0, 4, False), ValueError, "^conv_adjoint: expected 2-D"),
        (_cpu.conv_adjoint_cpu, (Z[0], Z1, 8, 0, 0, 4, False), ValueError, "^conv_adjoint: expected 2-D"),
        (_cpu.conv_adjoint_cpu, (Z, Z1[0], 8, 0, 0, 4, False), ValueError, "^conv_adjoint: expected 2-D"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 8, 0, 0, -1, False), ValueError,
         "^conv_adjoint: sl_len must be non-negative, got -1$"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 8, 0, 0, -1, True), ValueError,
         "^conv_adjoint: sl_len must be non-negative, got -1$"),
        (_cpu.conv_adjoint_cpu, (Z[None], Z1, 8, 0, 0, 4, False), ValueError,
         r"^conv_adjoint: expected 2-D \(rows, samples\) arrays$"),
        (_cpu.conv_adjoint_cpu, (Z, Z1[None], 8, 0, 0, 4, False), ValueError, "^conv_adjoint: expected 2-D"),
        (_cpu.conv_adjoint_cpu, (Z, np.zeros((3, 4)), 8, 0, 0, 4, False), ValueError,
         r"^conv_adjoint: w must have one row or as many rows as gy \(2\), got 3$"),
        (_cpu.conv_adjoint_cpu, (Z, np.zeros((0, 4)), 8, 0, 0, 4, True), ValueError,
         r"^conv_adjoint: w must have one row or as many rows as gy \(2\), got 0$"),
        (_cpu.conv_adjoint_cpu, (Z + 0j, np.zeros((0, 4)), 8, 0, 0, 4, False), ValueError, "^conv_adjoint: w must"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 0, 0, 0, 4, False), ValueError,
         r"^conv_adjoint: nf must be in \[1, 2147483647\], got 0$"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 2**31, 0, 0, 4, True), ValueError, r"^conv_adjoint: nf must be in"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 10, 3, 0, 4, False), ValueError,
         "^conv_adjoint: gy rows of 8 samples at offset 3 do not fit nf = 10$"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 10, -1, 0, 4, False), ValueError, "^conv_adjoint: gy rows of 8 samples at"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 10, TOP, 0, 4, False), ValueError, "^conv_adjoint: gy rows of 8 samples at"),
        (_cpu.conv_adjoint_cpu, (Z1, Z, 7, 0, 0, 4, False), ValueError,
         "^conv_adjoint: w rows of 8 samples do not fit nf = 7$"),
        (_cpu.conv_adjoint_cpu, (Z, Z1, 8, 0, -2, 4, False), ValueError,
         r"^conv_adjoint: the window \[sl_start, sl_start \+ sl_len\) = \[-2, -2 \+ 4\) is outside \[0, nf = 8\)$"),
        (_cpu.conv_adjoint_cpu, (Z + 0j, Z1, 8, 0, 5, 4, True), ValueError, r"^conv_adjoint: the window"),
    ],
)
def test_refusals(entry, args, error, text):
    with pytest.raises(error, match=text):
        entry(*args)
