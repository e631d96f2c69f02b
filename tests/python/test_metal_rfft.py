"""The GPU real FFT: the register, Bluestein and fallback strategies one at a time through _testing.rfft_with, and
the rfft_/irfft_ staged and resident entries that choose among all strategies by length, against numpy.fft on
float64 values and _cpu.rfft_cpu / irfft_cpu."""
import re

import numpy as np
import pytest
from metal_helpers import DeviceTensor, resident, rel_err

from tonvik import _cpu, _metal

T = _metal._testing


def tol(n, bluestein=False):
    return (2e-5 if bluestein else 3e-6) * max(np.log2(n), 1)


def spectrum(rng, rows, n):
    x = rng.standard_normal((rows, n)).astype(np.float32)
    return x, np.fft.rfft(x.astype(np.float64), axis=-1)


def check_pair(got, back, x, want, n, bluestein):
    """got: the forward bins of x; back: the inverse of want (real DC and Nyquist bins)."""
    assert got.dtype == np.complex64 and got.shape == want.shape
    assert rel_err(got, want) <= tol(n, bluestein)
    assert rel_err(got, _cpu.rfft_cpu(x)) <= tol(n, bluestein)
    assert back.dtype == np.float32 and back.shape == x.shape
    assert rel_err(back, np.fft.irfft(want, n, axis=-1)) <= tol(n, bluestein)
    assert rel_err(back, _cpu.irfft_cpu(want.astype(np.complex64), n)) <= tol(n, bluestein)


# Odd row counts leave a lone last row whose partner must never be stored (rfft_with's canaries); the three-row
# cases put both views at byte offsets.
STRATEGY_CASES = (
    [("regs", n) for n in (5, 9, 15, 17, 25, 27, 45)]
    + [("bluestein", n) for n in (1, 2, 17, 101, 1024)]
    + [("fallback", n) for n in (17, 1024)]
)


@pytest.mark.parametrize("strategy,n", STRATEGY_CASES)
@pytest.mark.parametrize("rows", [1, 3, 5])
def test_strategy_matches_numpy_and_cpu(rng, strategy, n, rows):
    x, want = spectrum(rng, rows, n)
    offs = dict(in_off=24, out_off=40) if rows == 3 else {}
    got = T.rfft_with(strategy, x, False, **offs)
    # The imaginary parts of bin 0 (and of bin n/2 for even n) are ignored by all three.
    bins = want.astype(np.complex64)
    bins[:, 0] += 7j
    if n % 2 == 0:
        bins[:, -1] -= 5j
    back = T.rfft_with(strategy, bins, True, n, **offs)
    check_pair(got, back, x, want, n, strategy != "regs")


@pytest.mark.parametrize("n,inverse", [(1, False), (3, True), (35, False), (16, False), (16, True), (14641, False)])
def test_regs_declines(n, inverse):
    x = np.zeros((2, n // 2 + 1), np.complex64) if inverse else np.zeros((2, n), np.float32)
    assert T.rfft_with("regs", x, inverse, n) is None


def test_regs_key():
    T.rfft_with("regs", np.zeros((1, 27), np.float32), False)
    assert "mrfftregs_27e9r21#tonvik_rfft" in T.pipeline_keys()


@pytest.mark.parametrize("n,M", [(1, 8), (5, 10), (17, 36), (101, 216), (1001, 2048)])
def test_bluestein_padded_lengths(n, M):
    assert T.chirp_tables(n, False)[0] == M


def test_bluestein_n1_keeps_the_sample():
    x = np.array([[2.5], [-1.0]], np.float32)
    assert np.array_equal(T.rfft_with("bluestein", x, False), x.astype(np.complex64))


def test_without_a_padded_length_bluestein_declines_and_the_entry_falls_back(rng, monkeypatch):
    # At 256 bytes nothing past 900 splits, so 2n - 1 = 1249 has no padded length, but 625 itself splits; the
    # register and threadgroup-shared kernels do not fit either.
    monkeypatch.setenv("TONVIK_METAL_TG_MEMORY", "256")
    x, want = spectrum(rng, 3, 625)
    assert T.rfft_with("bluestein", x, False) is None
    got = resident(_metal.rfft_resident, x, np.zeros(want.shape, np.complex64))
    back = resident(_metal.irfft_resident, want.astype(np.complex64), x, 625)
    check_pair(got, back, x, want, 625, False)


# Every strategy path of the entries: registers (5 .. 27), shared (1, 3, 15 is registers, 35, 1001, 4095), rows
# (8, 1024, 4096), Bluestein (2 and 4 have no half-length split, 101, 4099).
ENTRY_LENGTHS = [1, 2, 3, 4, 5, 8, 9, 15, 17, 25, 27, 35, 101, 1001, 1024, 4095, 4096, 4099]


def splits(n):
    return T.factor_split(n, 32768) is not None


def staged_bluestein(n):
    """The staged entries take the half-length rows or a complex FFT of n points."""
    return not (n % 2 == 0 and splits(n // 2)) and not splits(n)


def resident_bluestein(n):
    return n in (2, 4, 101, 4099)


@pytest.mark.parametrize("n", ENTRY_LENGTHS)
@pytest.mark.parametrize("rows", [1, 3, 5])
def test_entries_match_numpy_and_cpu(rng, n, rows):
    x, want = spectrum(rng, rows, n)
    bins = want.astype(np.complex64)
    # The staged entries cast float64 input; the result is that of the float32 values.
    got = _metal.rfft_staged(x.astype(np.float64))
    back = _metal.irfft_staged(want, n)
    check_pair(got, back, x, want, n, staged_bluestein(n))
    got = resident(_metal.rfft_resident, x, bins)
    back = resident(_metal.irfft_resident, bins, x, n)
    check_pair(got, back, x, want, n, resident_bluestein(n))


def test_staged_keeps_the_float32_values():
    x = np.linspace(-1, 1, 24).reshape(3, 8)
    assert np.array_equal(_metal.rfft_staged(x), _metal.rfft_staged(x.astype(np.float32)))
    assert _metal.rfft_staged(x).shape == (3, 5)


def test_the_path_follows_the_view_offsets(rng):
    x, want = spectrum(rng, 2, 1024)
    before = T.pipeline_lookups()
    got = resident(_metal.rfft_resident, x, want.astype(np.complex64))
    # The split after the two passes of the 512-point FFT, nothing else.
    assert T.pipeline_lookups() - before == 3
    assert any(k.startswith("mconvsplit_1024#") for k in T.pipeline_keys())
    shifted = resident(_metal.rfft_resident, x, want.astype(np.complex64), in_offset=16, out_offset=8)
    assert any(k.startswith("mbgpre_1024_2048_f#") for k in T.pipeline_keys())
    assert rel_err(got, want) <= tol(1024) and rel_err(shifted, want) <= tol(1024, True)


@pytest.mark.parametrize("n", [8, 9])
def test_irfft_staged_takes_both_lengths_of_five_bins(rng, n):
    bins = np.fft.rfft(rng.standard_normal((2, n)), axis=-1)
    back = _metal.irfft_staged(bins, n)
    assert back.shape == (2, n) and rel_err(back, np.fft.irfft(bins, n, axis=-1)) <= tol(n, True)


def test_imaginary_dc_and_nyquist_parts(rng):
    x, want = spectrum(rng, 2, 8)
    bins = want.astype(np.complex64)
    bins[:, 0] += 3j
    bins[:, 4] -= 2j
    real_ends = np.fft.irfft(want, 8, axis=-1)
    # Host extension (n/2 = 2 has no split), the Hermitian fallback and the rows path drop them, as numpy does.
    _, want4 = spectrum(rng, 2, 4)
    bins4 = want4.astype(np.complex64)
    bins4[:, 0] += 3j
    bins4[:, 2] -= 2j
    assert rel_err(_metal.irfft_staged(bins4, 4), np.fft.irfft(want4, 4, axis=-1)) <= tol(4)
    assert rel_err(T.rfft_with("fallback", bins, True, 8), real_ends) <= tol(8, True)
    assert rel_err(resident(_metal.irfft_resident, bins, x, 8), real_ends) <= tol(8, True)


def test_zero_rows():
    assert _metal.rfft_staged(np.zeros((0, 8), np.float32)).shape == (0, 5)
    assert _metal.irfft_staged(np.zeros((0, 5), np.complex64), 9).shape == (0, 9)
    empty = resident(_metal.rfft_resident, np.zeros((0, 8), np.float32), np.zeros((0, 5), np.complex64))
    assert empty.shape == (0, 5)


def dtensor(shape, dtype, dl=None):
    return DeviceTensor(np.zeros(shape, dtype), dl=dl)


# (entry, input (shape, dtype, DLPack type or None), output likewise, extra args, error, message), in the order the
# entries check: element type before shape, shape before length, input before output.
F16, F64, C128 = (2, 16), (2, 64), (5, 128)
RESIDENT_REFUSALS = [
    ("rfft_resident", ((8,), np.float16, F16), ((5,), np.complex64, None), (), ValueError, "rfft: x must be float32"),
    ("rfft_resident", ((2, 8), np.float64, F64), ((2, 5), np.complex64, None), (), ValueError, "rfft: x must be float32"),
    ("irfft_resident", ((2, 5), np.complex128, C128), ((2, 8), np.float32, None), (8,), ValueError,
     "irfft: X must be complex64"),
    ("rfft_resident", ((8,), np.float32, None), ((5,), np.complex64, None), (), ValueError, "rfft: expected (rows, n)"),
    ("rfft_resident", ((2, 0), np.float32, None), ((2, 1), np.complex64, None), (), ValueError,
     "rfft: n must be positive"),
    ("rfft_resident", ((2, 8), np.float32, None), ((2, 5), np.float32, None), (), ValueError,
     "rfft: out must be complex64 of shape (2, 5) or (10,)"),
    ("rfft_resident", ((2, 8), np.float32, None), ((2, 4), np.complex64, None), (), ValueError,
     "rfft: out must be complex64 of shape (2, 5) or (10,)"),
    ("irfft_resident", ((2, 5), np.complex64, None), ((2, 10), np.float32, None), (10,), ValueError,
     "irfft: expected (rows, n/2+1)"),
    ("irfft_resident", ((2, 1), np.complex64, None), ((2, 1), np.float32, None), (0,), ValueError,
     "irfft: n must be positive"),
    ("irfft_resident", ((2, 5), np.complex64, None), ((2, 8), np.complex64, None), (8,), ValueError,
     "irfft: out must be float32 of shape (2, 8) or (16,)"),
    ("irfft_resident", ((2, 5), np.complex64, None), ((2, 7), np.float32, None), (8,), ValueError,
     "irfft: out must be float32 of shape (2, 8) or (16,)"),
]


@pytest.mark.parametrize("entry,src,dst,args,error,message", RESIDENT_REFUSALS)
def test_resident_refusals(entry, src, dst, args, error, message):
    a, b = dtensor(*src), dtensor(*dst)
    try:
        with pytest.raises(error, match=re.escape(message) if message else None):
            getattr(_metal, entry)(a.cap, b.cap, *args)
        assert not b.read().any() and b.untouched()
    finally:
        a.free()
        b.free()


def test_irfft_resident_n_above_int_max():
    n = 2**31
    a, b = dtensor((1, 1), np.complex64), dtensor((1, 1), np.float32)
    try:
        cap = T.capsule(a.addr, 0, [1, n // 2 + 1], 5, 64)
        with pytest.raises(ValueError, match="irfft: n above 2147483647"):
            _metal.irfft_resident(cap, b.cap, n)
    finally:
        a.free()
        b.free()


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda: _metal.rfft_staged(np.zeros(8)), ValueError, "rfft: expected (rows, n)"),
        (lambda: _metal.rfft_staged(np.zeros((2, 0))), ValueError, "rfft: n must be positive"),
        (lambda: _metal.irfft_staged(np.zeros((2, 5), np.complex64), 10), ValueError, "irfft: expected (rows, n/2+1)"),
        (lambda: _metal.irfft_staged(np.zeros(5, np.complex64), 8), ValueError, "irfft: expected (rows, n/2+1)"),
        (lambda: _metal.irfft_staged(np.zeros((2, 1), np.complex64), 0), ValueError, "irfft: n must be positive"),
        (lambda: _metal.irfft_staged(np.zeros((2, 5), np.complex64), 2**31), TypeError, None),
    ],
)
def test_staged_refusals(call, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        call()


def test_entries_need_a_device(run_python):
    # Before the arguments are looked at: None is no capsule and no array.
    code = (
        "from tonvik import _metal\n"
        "for f in (lambda: _metal.rfft_staged(None), lambda: _metal.irfft_staged(None, 8),\n"
        "          lambda: _metal.rfft_resident(None, None), lambda: _metal.irfft_resident(None, None, 8)):\n"
        "    try: f()\n"
        "    except RuntimeError as e: print(e)\n"
    )
    assert run_python(code, TONVIK_METAL_NO_DEVICE="1").splitlines() == ["no Metal device available"] * 4
