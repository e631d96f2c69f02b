"""GPU convolution: the real and complex FFT forms, the direct form and the correlation adjoint, staged and resident,
against a float64 numpy reference (row-wise np.convolve, folded for circular lengths) and _cpu's conv functions."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, crandn, resident_many

from tonvik import _cpu, _metal

T = _metal._testing

F32, C64 = np.float32, np.complex64


def kernel_row(b, r):
    """The kernel row paired with signal row r: b's one row, or row r of one per signal row."""
    return b[0] if b.shape[0] == 1 else b[r]


def conv_ref(a, b, start, outlen, nf=None):
    """Windows of the full (nf None) or nf-point circular convolution of each row, in float64."""
    wide = np.complex128 if np.iscomplexobj(a) or np.iscomplexobj(b) else np.float64
    out = np.zeros((a.shape[0], outlen), wide)
    for r in range(a.shape[0]):
        c = np.convolve(a[r].astype(wide), kernel_row(b, r).astype(wide))
        if nf is not None:
            circ = np.zeros(nf, wide)
            np.add.at(circ, np.arange(c.size) % nf, c)
            c = circ
        idx = start + np.arange(outlen)
        inside = (idx >= 0) & (idx < c.size)
        out[r, inside] = c[idx[inside]]
    return out


def within(got, want, tol):
    """Every sample within tol of its row's largest reference magnitude (exact where a row is all zeros)."""
    scale = np.abs(want).max(axis=-1, keepdims=True)
    assert np.all(np.abs(got - want) <= tol * scale)


def operands(rng, rows_a, rows_b, len_a, len_b, complex_):
    if complex_:
        return crandn(rng, rows_a, len_a), crandn(rng, rows_b, len_b)
    return (rng.standard_normal((rows_a, len_a)).astype(F32), rng.standard_normal((rows_b, len_b)).astype(F32))


# Other kernel row counts are refused (the parity table).
PAIRS = [(3, 1), (3, 3)]
# (len_a, len_b, nf, start, outlen): the full convolution, windows of it, nf below len_a + len_b - 1 (circular).
# Transform lengths of the FFT tests before these (1000, 1024 and their halves), so no new FFT kernels.
FFT_CASES = [
    (1000, 25, 1024, 0, 1024),
    (1000, 25, 1024, 12, 1000),
    (1000, 25, 1000, 0, 1000),
    (1000, 25, 1000, 7, 500),
    (700, 33, 1000, 0, 732),
]


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("rows_a,rows_b", PAIRS)
@pytest.mark.parametrize("len_a,len_b,nf,start,outlen", FFT_CASES)
def test_fft_forms(rng, complex_, rows_a, rows_b, len_a, len_b, nf, start, outlen):
    a, b = operands(rng, rows_a, rows_b, len_a, len_b, complex_)
    staged = (_metal.conv_cplx_staged if complex_ else _metal.conv_fft_staged)(a, b, nf, start, outlen)
    assert staged.dtype == (C64 if complex_ else F32) and staged.shape == (rows_a, outlen)
    within(staged, conv_ref(a, b, start, outlen, nf), 1e-5)
    cpu = (_cpu.conv_cplx_cpu if complex_ else _cpu.conv_fft_cpu)(a, b, nf, start, outlen)
    within(staged, cpu, 1e-5)
    fn = _metal.conv_cplx_resident if complex_ else _metal.conv_fft_resident
    got = resident_many(fn, [a, b], staged, nf, start, outlen, offsets=[16, 40], out_offset=24)
    assert np.array_equal(got, staged)


def test_conv_cplx_staged_casts_real_input(rng):
    a, b = operands(rng, 2, 1, 990, 9, False)
    got = _metal.conv_cplx_staged(a, b, 1000, 0, 998)
    assert got.dtype == C64
    assert np.array_equal(got, _metal.conv_cplx_staged(a.astype(C64), b.astype(C64), 1000, 0, 998))
    within(got, conv_ref(a, b, 0, 998), 1e-5)


# (start, outlen) with len_a 40, len_b 9 (full length 48): inside, from -2, across the end, wholly past it.
DIRECT_WINDOWS = [(0, 48), (-2, 20), (44, 10), (51, 5)]


@pytest.mark.parametrize("rows_a,rows_b", PAIRS)
@pytest.mark.parametrize("start,outlen", DIRECT_WINDOWS)
def test_direct_form(rng, rows_a, rows_b, start, outlen):
    a, b = operands(rng, rows_a, rows_b, 40, 9, False)
    staged = _metal.conv_direct_staged(a, b, start, outlen)
    assert staged.dtype == F32 and staged.shape == (rows_a, outlen)
    want = conv_ref(a, b, start, outlen)
    within(staged, want, 1e-5)
    within(staged, _cpu.conv_direct_cpu(a, b, start, outlen), 1e-5)
    idx = start + np.arange(outlen)
    assert np.all(staged[:, (idx < 0) | (idx > 47)] == 0)
    got = resident_many(_metal.conv_direct_resident, [a, b], staged, start, outlen, offsets=[8, 20], out_offset=12)
    assert np.array_equal(got, staged)


def test_direct_float16_sums_in_float32(rng):
    a = rng.uniform(-1, 1, (3, 200)).astype(np.float16)
    b = rng.uniform(-1, 1, (1, 31)).astype(np.float16)
    got = resident_many(_metal.conv_direct_resident, [a, b], np.zeros((3, 230), np.float16), 0, 230,
                        offsets=[2, 6], out_offset=10)
    assert got.dtype == np.float16
    within(got.astype(np.float64), conv_ref(a, b, 0, 230), 2e-3)
    assert "mconvdir_0#tonvik_convdir" in T.pipeline_keys()


def adjoint(gy, w, nf, off, sl_start, sl_len, sum_rows):
    out = np.zeros((1 if sum_rows else gy.shape[0], sl_len), gy.dtype)
    return resident_many(_metal.conv_adjoint_resident, [gy, w], out, nf, off, sl_start, sl_len, sum_rows,
                         offsets=[8, 24], out_offset=16)


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("rows_a,rows_w", [(3, 1), (3, 3)])
@pytest.mark.parametrize("len_a,len_w,nf,start,outlen", [(900, 25, 1000, 3, 800), (1000, 25, 1024, 12, 1000)])
def test_adjoint_is_the_transpose(rng, complex_, rows_a, rows_w, len_a, len_w, nf, start, outlen):
    a, w = operands(rng, rows_a, rows_w, len_a, len_w, complex_)
    gy = operands(rng, rows_a, 1, outlen, 1, complex_)[0]
    y = (_metal.conv_cplx_staged if complex_ else _metal.conv_fft_staged)(a, w, nf, start, outlen)
    ga = adjoint(gy, w, nf, start, len_w - 1, len_a, False)
    assert ga.shape == a.shape and ga.dtype == a.dtype
    lhs = np.vdot(gy.astype(np.complex128), y.astype(np.complex128)).real
    rhs = np.vdot(ga.astype(np.complex128), a.astype(np.complex128)).real
    assert abs(lhs - rhs) <= 1e-5 * np.linalg.norm(gy) * np.linalg.norm(y)
    within(ga, _cpu.conv_adjoint_cpu(gy, w, nf, start, len_w - 1, len_a, False), 1e-5)
    summed = adjoint(gy, w, nf, start, len_w - 1, len_a, True)
    # Rows added in ascending order in float32, as numpy reduces the first axis.
    assert np.array_equal(summed, ga.sum(axis=0, keepdims=True))


class Raw:
    """An input passed as it is, not as a capsule."""

    def __init__(self, value):
        self.value = value


def run_refused(fn, inputs, out, *args):
    """Raises what fn raises on device copies of the inputs (Raw ones passed as they are); the output keeps its
    bytes."""
    srcs = [x if isinstance(x, Raw) else DeviceTensor(x) for x in inputs]
    dst = DeviceTensor(out)
    try:
        try:
            fn(*[s.value if isinstance(s, Raw) else s.cap for s in srcs], dst.cap, *args)
        finally:
            assert dst.untouched() and np.array_equal(dst.read(), out)
    finally:
        for t in srcs + [dst]:
            if isinstance(t, DeviceTensor):
                t.free()


A, B = np.ones((3, 40), F32), np.ones((1, 9), F32)
AX, BX = A.astype(C64), B.astype(C64)
GY = np.ones((3, 30), F32)


def y_of(rows, n, dt=F32):
    return np.full((rows, n), 7, dt)


STAGED_REFUSALS = [
    (lambda: _metal.conv_fft_staged(A[0], B, 48, 0, 48), ValueError, r"conv: expected 2-D \(rows, samples\) arrays"),
    (lambda: _metal.conv_cplx_staged(AX, BX[0], 48, 0, 48), ValueError, r"conv: expected 2-D \(rows, samples\) arrays"),
    (lambda: _metal.conv_fft_staged(A, B, 0, 0, 0), ValueError, r"conv: nf must be in \[1, 2147483647\], got 0"),
    (lambda: _metal.conv_fft_staged(A, B, 2**31, 0, 0), ValueError, "conv: nf must be in"),
    (lambda: _metal.conv_fft_staged(A, B, 38, 0, 38), ValueError, "conv: a rows of 40 samples"),
    (lambda: _metal.conv_cplx_staged(AX[:, :5], BX, 8, 0, 8), ValueError, "conv: b rows of 9 samples"),
    (lambda: _metal.conv_fft_staged(A, B, 48, -1, 4), ValueError, r"conv: the window \[start, start \+ outlen\)"),
    (lambda: _metal.conv_fft_staged(A, B, 48, 40, 9), ValueError, r"conv: the window \[start, start \+ outlen\)"),
    (lambda: _metal.conv_cplx_staged(AX, BX, 48, 0, -1), ValueError, "conv: outlen must be non-negative, got -1"),
    (lambda: _metal.conv_fft_staged(A, B[:0], 48, 0, 48), ValueError, "conv: b rows must be 1 or match a"),
    (lambda: _metal.conv_direct_staged(A[0], B, 0, 48), ValueError, r"conv_direct: expected 2-D \(rows, samples\) arrays"),
    (lambda: _metal.conv_direct_staged(A, np.ones((2, 9), F32), 0, 48), ValueError,
     "conv: b rows must be 1 or match a"),
    (lambda: _metal.conv_direct_staged(A, B[:0], 0, 48), ValueError, "conv: b rows must be 1 or match a"),
    (lambda: _metal.conv_direct_staged(A, B, 0, -1), ValueError, "conv_direct: outlen must be non-negative"),
    (lambda: _metal.conv_direct_staged(A, B, 2**63 - 2, 5), ValueError, "conv_direct: start \\+ outlen"),
]


@pytest.mark.parametrize("call,exc,match", STAGED_REFUSALS)
def test_staged_refusals(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


# (entry, inputs, output, scalar arguments, exception, message); every refusal leaves the output as it was.
RESIDENT_REFUSALS = [
    (_metal.conv_fft_resident, [A.astype(np.float64), B], y_of(3, 48), (48, 0, 48), ValueError,
     "conv: a must be float32"),
    (_metal.conv_cplx_resident, [A, B], y_of(3, 48, C64), (48, 0, 48), ValueError,
     "conv: a must be complex64"),
    (_metal.conv_fft_resident, [A[0], B], y_of(3, 48), (48, 0, 48), ValueError, r"conv: expected 2-D \(rows, samples\) arrays"),
    (_metal.conv_fft_resident, [A, BX], y_of(3, 48), (48, 0, 48), ValueError, "conv: b must have a's element type"),
    (_metal.conv_fft_resident, [A, B], y_of(3, 47), (48, 0, 48), ValueError,
     "conv: y must be"),
    (_metal.conv_cplx_resident, [AX, BX], y_of(3, 48), (48, 0, 48), ValueError, "conv: y must be"),
    (_metal.conv_fft_resident, [A, B], y_of(3, 48), (48, 2, 47), ValueError, "conv: the window"),
    (_metal.conv_fft_resident, [A, B], y_of(3, 48), (32, 0, 32), ValueError, "conv: a rows of 40 samples"),
    (_metal.conv_fft_resident, [np.ones((3, 40), F32), B], y_of(3, 48), (48, 0, -2), ValueError,
     "conv: outlen must be non-negative"),
    (_metal.conv_fft_resident, [A, Raw(B)], y_of(3, 48), (48, 0, 48),
     ValueError, "expected a DLPack 'dltensor' capsule"),
    (_metal.conv_direct_resident, [A.astype(np.float64), B], y_of(3, 48), (0, 48), ValueError,
     "conv_direct: a must be float32 or float16"),
    (_metal.conv_direct_resident, [A, B[0]], y_of(3, 48), (0, 48), ValueError, r"conv_direct: expected 2-D \(rows, samples\) arrays"),
    (_metal.conv_direct_resident, [A, B.astype(np.float16)], y_of(3, 48), (0, 48), ValueError,
     "conv_direct: b must have a's element type"),
    (_metal.conv_direct_resident, [A, np.ones((2, 9), F32)], y_of(3, 48), (0, 48), ValueError,
     "conv: b rows must be 1 or match a"),
    (_metal.conv_direct_resident, [A, B], y_of(3, 48, np.float16), (0, 48), ValueError, "conv_direct: y must be"),
    (_metal.conv_direct_resident, [A, B], y_of(3, 48), (0, -1), ValueError, "conv_direct: outlen must be"),
    (_metal.conv_adjoint_resident, [GY.astype(np.float64), B], y_of(3, 40), (48, 3, 8, 40, False), ValueError,
     "conv_adjoint: gy must be float32 or complex64"),
    (_metal.conv_adjoint_resident, [GY[0], B], y_of(3, 40), (48, 3, 8, 40, False), ValueError,
     r"conv_adjoint: expected 2-D \(rows, samples\) arrays"),
    (_metal.conv_adjoint_resident, [GY, B[0]], y_of(3, 40), (48, 3, 8, 40, False), ValueError,
     r"conv_adjoint: expected 2-D \(rows, samples\) arrays"),
    (_metal.conv_adjoint_resident, [GY, B], y_of(3, 40), (48, -1, 8, 40, False), ValueError,
     "conv_adjoint: gy rows of 30 samples at offset -1"),
    (_metal.conv_adjoint_resident, [GY, B], y_of(3, 40), (48, 19, 8, 40, False), ValueError,
     "conv_adjoint: gy rows of 30 samples at offset 19 do not fit nf = 48"),
    (_metal.conv_adjoint_resident, [GY, np.ones((1, 50), F32)], y_of(3, 40), (48, 3, 8, 40, False), ValueError,
     "conv_adjoint: w rows of 50 samples"),
    (_metal.conv_adjoint_resident, [GY, B], y_of(3, 40), (48, 3, -1, 40, False), ValueError,
     r"conv_adjoint: the window \[sl_start, sl_start \+ sl_len\)"),
    (_metal.conv_adjoint_resident, [GY, B], y_of(3, 41), (48, 3, 8, 41, False), ValueError,
     "conv_adjoint: the window"),
    (_metal.conv_adjoint_resident, [GY, B], y_of(3, 40), (48, 3, 8, -1, False), ValueError,
     "conv_adjoint: sl_len must be non-negative"),
    (_metal.conv_adjoint_resident, [GY, B.astype(C64)], y_of(3, 40), (48, 3, 8, 40, False), ValueError,
     "conv_adjoint: w must have gy's element type"),
    (_metal.conv_adjoint_resident, [GY, B], y_of(2, 40), (48, 3, 8, 40, False), ValueError,
     "conv_adjoint: out must be"),
    (_metal.conv_adjoint_resident, [GY, B], y_of(1, 39), (48, 3, 8, 40, True), ValueError,
     "conv_adjoint: out must be"),
]


@pytest.mark.parametrize("fn,inputs,out,args,exc,match", RESIDENT_REFUSALS)
def test_resident_refusals(fn, inputs, out, args, exc, match):
    with pytest.raises(exc, match=match):
        run_refused(fn, inputs, out, *args)


def test_input_extents_beyond_the_buffer():
    a = DeviceTensor(A, shape=(4, 40))
    b, y = DeviceTensor(B), DeviceTensor(y_of(4, 48))
    try:
        with pytest.raises(ValueError):
            _metal.conv_fft_resident(a.cap, b.cap, y.cap, 48, 0, 48)
        assert np.array_equal(y.read(), y_of(4, 48))
    finally:
        for t in (a, b, y):
            t.free()


def test_empty_rows_and_windows(rng):
    a, b = operands(rng, 2, 1, 40, 9, False)
    assert _metal.conv_fft_staged(a[:0], b, 48, 0, 48).shape == (0, 48)
    assert _metal.conv_fft_staged(a, b, 48, 3, 0).shape == (2, 0)
    assert _metal.conv_direct_staged(a, b, 0, 0).shape == (2, 0)
    assert np.array_equal(_metal.conv_fft_staged(a[:, :0], b, 1024, 0, 48), np.zeros((2, 48), F32))
    # The sum over no gradient rows is a row of zeros.
    gy = np.zeros((0, 30), F32)
    assert np.array_equal(adjoint(gy, b, 1024, 3, 8, 40, True), np.zeros((1, 40), F32))
