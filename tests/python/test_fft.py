"""fft_cpu, rfft_cpu, irfft_cpu and route_explain against numpy.fft."""

import io
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from tonvik import _cpu

# Lengths that reach every path of the engine: even path, row path, tile path
# (small factors, Rader primes), Bluestein, and the short and odd corner cases.
LENGTHS = [1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 30, 32, 34, 37, 40, 41, 47, 64, 81, 94, 97, 100, 127, 128, 243,
           256, 257, 495, 512, 525, 625, 1000, 1024, 1250, 2048, 4099]
ROW_COUNTS = [1, 2, 3, 9, 33]


def tolerance(dtype, n):
    if np.dtype(dtype) in (np.float64, np.complex128):
        return 1e-12
    return 3e-6 * max(math.log2(max(n, 2)), 1)


def relative_l2(got, want):
    num = np.linalg.norm(got - want, axis=-1)
    den = np.maximum(np.linalg.norm(want, axis=-1), 1e-300)
    return np.max(num / den)


@pytest.fixture(params=[0, 4], ids=["auto-threads", "4-threads"])
def threads(request):
    _cpu.set_num_threads(request.param)
    yield request.param
    _cpu.set_num_threads(0)


EVERY_LENGTH_BLOCKS = [range(lo, lo + 128) for lo in range(1, 2049, 128)]
LARGE_LENGTHS = [4096, 4099, 8191, 10007, 16384, 65537, 2 * 4099, 1155, 1331]
# Lengths with a prime factor above 13, where the few-rows rule changes the path,
# with row counts around its thresholds (2 and 4 pairs or rows for double, 4 and 8 for float).
FEW_ROWS_LENGTHS = [34, 41, 94, 127, 257, 1009]
ROW_TABLE = [1, 2, 3, 4, 5, 8, 9, 10, 16, 17, 64]
# A prime factor with a long convolution beside a short smooth cofactor, odd
# and even (70001 is prime): k transforms of the prime, then the cofactor's.
# Complex rows split as 3, 6 and 15; real ones as 3, 15 and, by their half
# length, 3.
SPLIT_LENGTHS = [3 * 70001, 6 * 70001, 15 * 70001]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("lengths", EVERY_LENGTH_BLOCKS, ids=lambda r: f"n{r.start}-{r.stop - 1}")
def test_every_length(rng, lengths, dtype):
    cdtype = np.complex128 if dtype == np.float64 else np.complex64
    for n in lengths:
        x = rng.standard_normal((3, n))
        z = x + 1j * rng.standard_normal((3, n))
        assert relative_l2(_cpu.fft_cpu(z.astype(cdtype), inverse=False), np.fft.fft(z.astype(cdtype))) < \
            tolerance(dtype, n), n
        assert relative_l2(_cpu.fft_cpu(z.astype(cdtype), inverse=True), np.fft.ifft(z.astype(cdtype))) < \
            tolerance(dtype, n), n
        xr = x.astype(dtype)
        X = _cpu.rfft_cpu(xr)
        assert relative_l2(X, np.fft.rfft(xr)) < tolerance(dtype, n), n
        assert relative_l2(_cpu.irfft_cpu(X, n), np.fft.irfft(X.astype(np.complex128), n)) < tolerance(dtype, n), n


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n", LARGE_LENGTHS + FEW_ROWS_LENGTHS + SPLIT_LENGTHS)
@pytest.mark.parametrize("rows", ROW_TABLE)
def test_row_counts_and_large_lengths(rng, n, rows, dtype):
    if (n > 16384 and rows > 9) or (n > 100000 and rows > 2):
        pytest.skip("large enough with fewer rows")
    cdtype = np.complex128 if dtype == np.float64 else np.complex64
    x = rng.standard_normal((rows, n)).astype(dtype)
    z = (x + 1j * rng.standard_normal((rows, n))).astype(cdtype)
    assert relative_l2(_cpu.fft_cpu(z, inverse=False), np.fft.fft(z)) < tolerance(dtype, n)
    assert relative_l2(_cpu.fft_cpu(z, inverse=True), np.fft.ifft(z)) < tolerance(dtype, n)
    X = _cpu.rfft_cpu(x)
    assert relative_l2(X, np.fft.rfft(x)) < tolerance(dtype, n)
    assert relative_l2(_cpu.irfft_cpu(X, n), x) < tolerance(dtype, n)


class TestFft:
    @pytest.mark.parametrize("n", LENGTHS)
    @pytest.mark.parametrize("rows", ROW_COUNTS)
    @pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
    def test_matches_numpy(self, rng, n, rows, dtype, threads):
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
        fwd = _cpu.fft_cpu(x, inverse=False)
        inv = _cpu.fft_cpu(x, inverse=True)
        assert fwd.dtype == dtype and fwd.shape == x.shape
        ref = x.astype(np.complex128)
        assert relative_l2(fwd, np.fft.fft(ref)) < tolerance(dtype, n)
        assert relative_l2(inv, np.fft.ifft(ref)) < tolerance(dtype, n)

    @pytest.mark.parametrize("dtype, out_dtype", [
        (np.float64, np.complex128), (np.complex128, np.complex128), (np.float32, np.complex64),
        (np.int32, np.complex64), (np.float16, np.complex64), (np.complex64, np.complex64),
        (np.dtype(">f8"), np.complex128),  # the value's precision, whatever the byte order
    ])
    def test_precision_follows_the_input_dtype(self, dtype, out_dtype):
        x = np.arange(24).reshape(3, 8).astype(dtype)
        y = _cpu.fft_cpu(x, inverse=False)
        assert y.dtype == out_dtype and y.shape == (3, 8)
        np.testing.assert_allclose(y, np.fft.fft(x.astype(np.complex128)), rtol=1e-5, atol=1e-4)

    def test_any_rank_and_layout(self, rng):
        x = rng.standard_normal((2, 3, 4, 10)) + 0j
        np.testing.assert_allclose(_cpu.fft_cpu(x, inverse=False), np.fft.fft(x), atol=1e-12)
        t = rng.standard_normal((12, 5)).T  # not C-contiguous
        np.testing.assert_allclose(_cpu.fft_cpu(t, inverse=False), np.fft.fft(t), atol=1e-12)
        empty = _cpu.fft_cpu(np.zeros((0, 16)), inverse=False)
        assert empty.shape == (0, 16) and empty.dtype == np.complex128

    def test_out_argument(self, rng):
        x = rng.standard_normal((4, 12)) + 1j * rng.standard_normal((4, 12))
        out = np.empty((4, 12), np.complex128)
        y = _cpu.fft_cpu(x, inverse=False, out=out)
        assert y is out
        np.testing.assert_allclose(out, np.fft.fft(x), atol=1e-12)
        y = _cpu.fft_cpu(x.astype(np.complex64), inverse=True, out=np.empty((4, 12), np.complex64))
        np.testing.assert_allclose(y, np.fft.ifft(x), atol=1e-6)
        with pytest.raises(ValueError, match="fft: out must match x"):
            _cpu.fft_cpu(x, inverse=False, out=np.empty((4, 13), np.complex128))
        readonly = np.empty((4, 12), np.complex128)
        readonly.flags.writeable = False
        with pytest.raises(ValueError, match="array is not writeable"):
            _cpu.fft_cpu(x, inverse=False, out=readonly)

    @pytest.mark.parametrize("make_out, message", [
        (lambda: np.zeros((4, 24), np.complex128)[:, ::2], "fft: out must be a C-contiguous, aligned complex128 array"),
        (lambda: np.zeros((4, 12), np.complex64), "fft: out must be a C-contiguous, aligned complex128 array"),
        (lambda: np.zeros((4, 12), np.float64), "fft: out must be a C-contiguous, aligned complex128 array"),
        (lambda: np.zeros((4, 12), object), "fft: out must be a C-contiguous, aligned complex128 array"),
        (lambda: [[0j] * 12] * 4, "fft: out must be a numpy array"),
    ])
    def test_out_that_cannot_take_the_result_is_refused(self, rng, make_out, message):
        x = rng.standard_normal((4, 12)) + 0j
        out = make_out()
        before = np.array(out, dtype=object, copy=True) if isinstance(out, np.ndarray) else None
        with pytest.raises(ValueError) as info:
            _cpu.fft_cpu(x, inverse=False, out=out)
        assert str(info.value) == message
        if before is not None:
            assert (np.array(out, dtype=object) == before).all()

    @pytest.mark.parametrize("n", [16, 24, 37, 64, 1024, 4099])
    def test_out_overlapping_x(self, rng, n):
        buf = rng.standard_normal((10, n)) + 1j * rng.standard_normal((10, n))
        x, out = buf[:-1], buf[1:]  # each row of out is the next row of x
        want = np.fft.fft(x)
        _cpu.fft_cpu(x, inverse=False, out=out)
        assert relative_l2(buf[1:], want) < tolerance(np.complex128, n)

    @pytest.mark.parametrize("n", [16, 32, 37, 41, 64, 100, 4099, 3 * 70001])
    def test_out_may_be_x(self, rng, n):
        x = rng.standard_normal((17, n)) + 1j * rng.standard_normal((17, n))
        want = np.fft.fft(x)
        y = _cpu.fft_cpu(x, inverse=False, out=x)
        assert y is x
        assert relative_l2(x, want) < tolerance(np.complex128, n)

    def test_errors(self):
        with pytest.raises(ValueError, match=r"fft: x must have shape \(\.\.\., N\)"):
            _cpu.fft_cpu(np.array(1.0), inverse=False)
        with pytest.raises(ValueError, match="fft: N must fit a positive int"):
            _cpu.fft_cpu(np.zeros((3, 0)), inverse=False)
        with pytest.raises(TypeError):
            _cpu.fft_cpu([1.0, 2.0], inverse=False)
        with pytest.raises(TypeError):
            _cpu.fft_cpu(np.zeros(4))  # inverse is required


class TestRealFft:
    @pytest.mark.parametrize("n", LENGTHS)
    @pytest.mark.parametrize("rows", ROW_COUNTS)
    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_round_trip_matches_numpy(self, rng, n, rows, dtype, threads):
        x = rng.standard_normal((rows, n)).astype(dtype)
        X = _cpu.rfft_cpu(x)
        assert X.shape == (rows, n // 2 + 1)
        assert X.dtype == (np.complex128 if dtype == np.float64 else np.complex64)
        assert relative_l2(X, np.fft.rfft(x.astype(np.float64))) < tolerance(dtype, n)
        back = _cpu.irfft_cpu(X, n)
        assert back.dtype == dtype and back.shape == x.shape
        assert relative_l2(back, np.fft.irfft(X.astype(np.complex128), n)) < tolerance(dtype, n)
        assert relative_l2(back, x) < tolerance(dtype, n)

    @pytest.mark.parametrize("n", [1, 2, 5, 8, 9, 33, 64, 81, 94, 625, 1024, 1250])
    def test_irfft_ignores_imaginary_dc_and_nyquist(self, rng, n):
        X = rng.standard_normal((5, n // 2 + 1)) + 1j * rng.standard_normal((5, n // 2 + 1))
        clean = X.copy()
        clean[:, 0] = clean[:, 0].real
        if n % 2 == 0:
            clean[:, -1] = clean[:, -1].real
        np.testing.assert_array_equal(_cpu.irfft_cpu(X, n), _cpu.irfft_cpu(clean, n))
        np.testing.assert_allclose(_cpu.irfft_cpu(X, n), np.fft.irfft(clean, n), atol=1e-12)

    def test_shapes_and_dtypes(self):
        X = _cpu.rfft_cpu(np.arange(10.0).reshape(2, 5))
        assert X.shape == (2, 3) and X.dtype == np.complex128
        one = _cpu.rfft_cpu(np.array([3.5]))
        assert one.shape == (1,) and one[0] == 3.5
        assert _cpu.irfft_cpu(np.zeros((2, 5)), 8).dtype == np.float64  # real float64 input: double engine
        assert _cpu.irfft_cpu(np.zeros((2, 5), np.complex128), 9).shape == (2, 9)
        assert _cpu.rfft_cpu(np.zeros((0, 3, 16))).shape == (0, 3, 9)
        # Complex input loses its imaginary part in numpy's cast, not its precision.
        with pytest.warns(np.exceptions.ComplexWarning):
            X = _cpu.rfft_cpu(np.arange(6.0) + 2j)
        assert X.dtype == np.complex128
        np.testing.assert_allclose(X, np.fft.rfft(np.arange(6.0)), atol=1e-12)

    def test_errors(self):
        with pytest.raises(ValueError, match=r"rfft: x must have shape \(\.\.\., n\)"):
            _cpu.rfft_cpu(np.array(2.0))
        with pytest.raises(ValueError, match="rfft: n must fit a positive int"):
            _cpu.rfft_cpu(np.zeros((2, 0)))
        with pytest.raises(ValueError, match="irfft: n must be positive"):
            _cpu.irfft_cpu(np.array(["a", "b"]), 0)
        for n in (8, 9):
            _cpu.irfft_cpu(np.zeros((1, 5), np.complex128), n)
        with pytest.raises(ValueError, match=r"irfft: X must have shape \(\.\.\., n // 2 \+ 1\)"):
            _cpu.irfft_cpu(np.zeros((1, 5), np.complex128), 10)
        with pytest.raises(ValueError, match=r"irfft: X must have shape"):
            _cpu.irfft_cpu(np.array(1 + 0j), 1)
        with pytest.raises(TypeError):
            _cpu.rfft_cpu([1.0, 2.0])


class TestRowPairing:
    """Outside the even path two real rows share one complex transform; a row's
    result must still be what it is alone: untouched by a non-finite partner
    and as accurate next to a loud partner as on its own."""

    # (n, rows per call): a paired tile (odd n below 512), the row path (odd
    # and 13-smooth from 512 on; 625 by its fused first pass), Bluestein for a
    # few rows and for a prime above 4096.
    CASES = [(81, 12), (255, 12), (625, 12), (1155, 12), (94, 2), (4099, 12)]

    @staticmethod
    def rows(rng, n):
        """12 rows in pairs: 0-1 loud and quiet, 2-3 quiet and loud, 4-5 zero
        and plain, 6-7 plain, 8-9 and 10-11 one non-finite value and plain."""
        x = rng.standard_normal((12, n))
        x[1] *= 1e-6
        x[2] *= 1e-7
        x[4] = 0.0
        return x

    @staticmethod
    def in_calls(fn, x, per_call):
        return np.concatenate([fn(x[i:i + per_call]) for i in range(0, len(x), per_call)])

    @staticmethod
    def check(got, want, dtype, bad):
        tol = 1e-12 if np.dtype(dtype) in (np.float64, np.complex128) else 2e-6
        for r in range(len(got)):
            if r in bad:
                assert not np.isfinite(got[r]).all(), r
                continue
            assert np.abs(got[r] - want[r]).max() <= tol * np.abs(want[r]).max(), r

    @pytest.mark.parametrize("n, per_call", CASES)
    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_rfft(self, rng, n, per_call, dtype):
        x = self.rows(rng, n)
        x[8, 5] = np.nan
        x[11, n // 2] = -np.inf
        x = x.astype(dtype)
        got = self.in_calls(_cpu.rfft_cpu, x, per_call)
        with np.errstate(invalid="ignore"):
            want = np.fft.rfft(x.astype(np.float64))
        self.check(got, want, dtype, bad={8, 11})
        assert not got[4].any()

    @pytest.mark.parametrize("n, per_call", CASES)
    @pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
    def test_irfft(self, rng, n, per_call, dtype):
        X = np.fft.rfft(self.rows(rng, n))
        X[8, 3] = np.nan
        X[11, 5] = np.inf
        X = X.astype(dtype)
        got = self.in_calls(lambda part: _cpu.irfft_cpu(part, n), X, per_call)
        with np.errstate(invalid="ignore"):
            want = np.fft.irfft(X.astype(np.complex128), n)
        self.check(got, want, dtype, bad={8, 11})
        assert not got[4].any()

    def test_stft_frames_next_to_a_nan_sample(self, rng):
        # n_fft 1023 is off the even path: frames go through the engine in pairs.
        y = rng.standard_normal((1, 8000))
        y[0, 9 * 256 + 100] = np.nan
        S = _cpu.stft_cpu(y, "hann", 1023, 256, True, "complex")[0]
        starts = np.arange(S.shape[1]) * 256 - 511
        touched = (starts <= 9 * 256 + 100) & (9 * 256 + 100 < starts + 1023)
        assert np.isfinite(S[:, ~touched]).all()
        assert np.isnan(S[:, touched]).all()


@pytest.mark.parametrize("mult", [0.0, -1.0, float("nan"), 1e3, 1e9])
def test_any_bluestein_multiplier_gives_correct_transforms(rng, mult):
    try:
        _cpu.set_blue_mult(mult)
        for n in list(range(1, 41)) + [97, 1024]:
            for rows in (1, 9):
                x = rng.standard_normal((rows, n))
                assert relative_l2(_cpu.rfft_cpu(x), np.fft.rfft(x)) < tolerance(np.float64, n)
                z = x + 1j * rng.standard_normal((rows, n))
                assert relative_l2(_cpu.fft_cpu(z, inverse=True), np.fft.ifft(z)) < tolerance(np.float64, n)
                X = np.fft.rfft(x)
                assert relative_l2(_cpu.irfft_cpu(X, n), x) < tolerance(np.float64, n)
    finally:
        _cpu.set_blue_mult(6.0)


# Long rows, fewer than the threads, share out the passes of each row.
@pytest.mark.parametrize("n, rows", [(1000, 64), (1024, 64), (512, 33), (256, 40), (625, 33), (81, 40), (30, 40),
                                     (41, 40), (97, 3), (4099, 5), (1155, 17), (1 << 14, 1), (1 << 15, 2),
                                     (3 << 14, 1), (20000, 1), (1 << 16, 1), (1 << 16, 3), (1 << 17, 1),
                                     (100003, 1), (2 * 100003, 2)])
def test_thread_count_does_not_change_results(rng, n, rows):
    x = rng.standard_normal((rows, n))
    z = x + 1j * rng.standard_normal((rows, n))
    results = {}
    try:
        for threads in (1, 2, 3, 8):
            _cpu.set_num_threads(threads)
            out = []
            for real, cplx in ((np.float64, np.complex128), (np.float32, np.complex64)):
                X = _cpu.rfft_cpu(x.astype(real))
                out += [X, _cpu.irfft_cpu(X, n), _cpu.fft_cpu(z.astype(cplx), inverse=False),
                        _cpu.fft_cpu(z.astype(cplx), inverse=True)]
            results[threads] = out
    finally:
        _cpu.set_num_threads(0)
    for threads in (2, 3, 8):
        for serial, parallel in zip(results[1], results[threads]):
            np.testing.assert_array_equal(serial, parallel, err_msg=f"{threads} threads")
    # Against numpy at the widest setting: the shared passes compute the transform.
    X64, back64, fwd64, inv64, X32, back32, fwd32, inv32 = results[8]
    for got, want, dtype in ((X64, np.fft.rfft(x), np.float64), (back64, x, np.float64),
                             (fwd64, np.fft.fft(z), np.float64), (inv64, np.fft.ifft(z), np.float64),
                             (X32, np.fft.rfft(x.astype(np.float32)), np.float32), (back32, x, np.float32),
                             (fwd32, np.fft.fft(z.astype(np.complex64)), np.float32),
                             (inv32, np.fft.ifft(z.astype(np.complex64)), np.float32)):
        assert relative_l2(got, want) < tolerance(dtype, n)


# One-thread batches that outgrow L2 fetch lines from inside the row passes
# (rows of 8 KiB from 1 MiB of output on); each row must come out as it does
# in a small batch, and as numpy's.
@pytest.mark.parametrize("op, n, rows", [("fft", 512, 1600), ("fft", 1024, 800), ("ifft", 1024, 800),
                                         ("rfft", 1024, 1600), ("rfft", 2048, 800), ("fft", 512, 160),
                                         ("rfft", 1024, 160)])
def test_large_batches_match_small_ones(rng, op, n, rows):
    x = rng.standard_normal((rows, n))
    if op == "rfft":
        run, want = _cpu.rfft_cpu, np.fft.rfft(x)
    else:
        x = x + 1j * rng.standard_normal((rows, n))
        inverse = op == "ifft"
        run = lambda a: _cpu.fft_cpu(a, inverse=inverse)  # noqa: E731
        want = np.fft.ifft(x) if inverse else np.fft.fft(x)
    try:
        _cpu.set_num_threads(1)
        whole = run(x)
        parts = np.concatenate([run(x[r:r + 8]) for r in range(0, rows, 8)])
    finally:
        _cpu.set_num_threads(0)
    np.testing.assert_array_equal(whole, parts)
    assert relative_l2(whole, want) < tolerance(np.float64, n)


# Batches of float rows whose output starts off the vector alignment (numpy's
# arrays often lie 16 bytes off 32) store through other paths than aligned
# ones: every offset within a cache line, the powers of two with fixed spans
# and a length that has none, both directions.
@pytest.mark.parametrize("n", [64, 128, 256, 512, 1024, 2048, 4096, 1000])
def test_batch_output_offset_does_not_change_results(rng, n):
    rows = 5
    z = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(np.complex64)
    per_line = 64 // np.dtype(np.complex64).itemsize
    for inverse in (False, True):
        want = _cpu.fft_cpu(z, inverse)
        try:
            for threads in (1, 3):
                _cpu.set_num_threads(threads)
                for offset in range(per_line):
                    out = np.empty(rows * n + per_line, np.complex64)[offset:offset + rows * n].reshape(rows, n)
                    _cpu.fft_cpu(z, inverse, out=out)
                    np.testing.assert_array_equal(out, want, err_msg=f"offset {offset}, {threads} threads")
        finally:
            _cpu.set_num_threads(0)
        oracle = np.fft.ifft(z.astype(np.complex128)) if inverse else np.fft.fft(z.astype(np.complex128))
        assert relative_l2(want, oracle) < tolerance(np.complex64, n)


# Single long rows in four steps share their last step out in blocks that
# start on the output's cache lines: the bits may depend on neither where the
# output starts nor the thread count. Tile columns (double, float; a lone
# row of 2^15 as 64 x 512; 90090 as 70 x 1287, whose last tile holds 7
# columns) and gathered columns.
@pytest.mark.parametrize("n, dtype", [(1 << 15, np.complex128), (1 << 15, np.complex64), (1 << 16, np.complex128),
                                      (1 << 17, np.complex64), (90090, np.complex128), (360360, np.complex128)])
def test_long_row_output_offset_does_not_change_results(rng, n, dtype):
    z = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)
    per_line = 64 // np.dtype(dtype).itemsize
    want = None
    try:
        for threads in (1, 2, 3):
            _cpu.set_num_threads(threads)
            for offset in range(per_line):
                out = np.empty(n + per_line, dtype)[offset:offset + n]
                _cpu.fft_cpu(z, False, out=out)
                if want is None:
                    want = out.copy()
                np.testing.assert_array_equal(out, want, err_msg=f"offset {offset}, {threads} threads")
    finally:
        _cpu.set_num_threads(0)
    assert relative_l2(want, np.fft.fft(z)) < tolerance(dtype, n)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_works_after_fork(rng):
    x = rng.standard_normal((64, 256))
    _cpu.set_num_threads(4)
    try:
        _cpu.rfft_cpu(x)  # the parent's pool is running
        pid = os.fork()
        if pid == 0:
            ok = np.allclose(_cpu.rfft_cpu(x), np.fft.rfft(x))
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    finally:
        _cpu.set_num_threads(0)


class TestRouteExplain:
    KEYS = ["op", "n_fft", "odd", "pow2", "frame_len", "schedule", "rader_prime", "bluestein", "bluestein_m",
            "core", "staged", "refused"]

    @pytest.mark.parametrize("op, n_fft, expect", [
        ("stft", 1024, dict(odd=False, pow2=True, frame_len=512, bluestein=False, core="row", rader_prime=0,
                            bluestein_m=0, staged=False, schedule=[8, 4, 4, 4])),
        ("fft", 1024, dict(frame_len=1024, core="row", schedule=[4, 4, 4, 4, 4])),
        ("rfft", 82, dict(frame_len=41, bluestein=True, bluestein_m=84, core="bluestein", rader_prime=41)),
        ("fft", 37, dict(bluestein=False, core="tile", rader_prime=37, schedule=[37])),
        ("mel", 400, dict(frame_len=200, core="row", schedule=[4, 2, 5, 5])),
        ("istft", 0, dict(frame_len=1, bluestein=False, core="tile", pow2=False, schedule=[])),
        ("istft", -6, dict(frame_len=1, core="tile", pow2=False)),
        ("fft", 2, dict(pow2=True, frame_len=2, core="tile", schedule=[2])),
        ("fft", 1, dict(pow2=False, odd=True)),
        ("fft", 30, dict(core="row", schedule=[5, 3, 2])),
        ("fft", 15, dict(core="tile", schedule=[3, 5])),
        ("fft", 34, dict(rader_prime=17)),
        ("fft", 2 * 17 * 17, dict(rader_prime=0)),  # 289 is left whole and is not prime
    ])
    def test_reports(self, op, n_fft, expect):
        report = _cpu.route_explain(op, n_fft)
        assert list(report) == self.KEYS
        assert report["op"] == op and report["n_fft"] == n_fft
        for key, value in expect.items():
            assert report[key] == value, key

    @pytest.mark.parametrize("mult", [float("nan"), 0.0])
    def test_degenerate_multiplier_reports_bluestein(self, mult):
        try:
            _cpu.set_blue_mult(mult)
            for n in (1, 16, 1024, 4096):
                assert _cpu.route_explain("fft", n)["core"] == "bluestein"
        finally:
            _cpu.set_blue_mult(6.0)

    @pytest.mark.parametrize("op", ["FFT", "", "cqt"])
    def test_unknown_op(self, op):
        with pytest.raises(ValueError) as info:
            _cpu.route_explain(op, 64)
        assert str(info.value) == "route_explain: unknown op " + op

    def test_bluestein_length_is_the_smallest_7_smooth_multiple_of_4(self):
        for n in (41, 47, 97, 1009, 4099):
            m = _cpu.route_explain("fft", n)["bluestein_m"]
            candidates = [c for c in range(2 * n - 1, 8 * n) if c % 4 == 0 and self._smooth7(c)]
            assert m == candidates[0]

    @staticmethod
    def _smooth7(c):
        for p in (2, 3, 5, 7):
            while c % p == 0:
                c //= p
        return c == 1


MEMORY_CHILD = """
import ctypes
import numpy as np
from tonvik import _cpu

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

def settle():
    _cpu.drain_pool()
    ctypes.CDLL(None).malloc_trim(0)  # hand freed memory back, so that RSS shows it
    return rss_mib()

_cpu.rfft_cpu(np.ones((1, 99991), np.float32))  # pool, workers, first tables
_cpu.clear_plans()
base = settle()
# Each length a Bluestein transform of its own: about 9 MiB of tables apiece.
for k in range(60):
    _cpu.rfft_cpu(np.ones((1, 100003 + 2 * k), np.float32))
grown = settle() - base
_cpu.clear_plans()
print(grown, settle() - base)
"""


# Rows whose tables pass the engine's 64 MiB budget per cache (a Bluestein
# plan of about 96 MiB here): after the first call, no table is built again.
# In a child process, so that the tables leave with it.
KEEP_TABLES_CHILD = """
import sys
import numpy as np
from tonvik import _cpu_testing as t

n, dtype = int(sys.argv[1]), np.dtype(sys.argv[2])
x = np.random.default_rng(5).standard_normal((1, n)).astype(dtype)
builds = []
for _ in range(3):
    before = t.table_builds()
    X = t.rfft_cpu(x)
    back = t.irfft_cpu(X, n)
    builds.append(t.table_builds() - before)
np.save(sys.stdout.buffer, X)
np.save(sys.stdout.buffer, back)
np.save(sys.stdout.buffer, np.array(builds))
"""


@pytest.mark.parametrize("n, dtype", [(2 * 1000003, np.float64)])
def test_long_rows_keep_their_tables_across_calls(n, dtype):
    done = subprocess.run([sys.executable, "-c", KEEP_TABLES_CHILD, str(n), np.dtype(dtype).name],
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = io.BytesIO(done.stdout)
    X, back, builds = np.load(out), np.load(out), np.load(out)
    assert builds[0] > 0
    assert list(builds[1:]) == [0, 0], builds
    x = np.random.default_rng(5).standard_normal((1, n)).astype(dtype)
    assert relative_l2(X, np.fft.rfft(x)) < tolerance(dtype, n)
    assert relative_l2(back, x) < tolerance(dtype, n)


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the RSS from /proc")
def test_engine_tables_are_bounded_and_released():
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    grown, after_clear = map(float, done.stdout.split())
    # Kept forever, the tables of 60 lengths would take some 540 MiB.
    assert grown < 250, grown
    assert after_clear < 30, after_clear
