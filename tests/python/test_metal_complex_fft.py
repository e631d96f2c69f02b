"""GPU complex FFT of any length: fft_staged and fft_resident against numpy.fft and _cpu.fft_cpu, Bluestein's
tables, and the refusals of the resident entry."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, crandn, rel_err, resident

from tonvik import _cpu, _metal

T = _metal._testing
TG = 32768  # the stand-in's threadgroup memory

# One table of lengths for the whole module: each Bluestein length costs the kernels of its padded length.
LENGTHS = (1, 2, 3, 4, 5, 8, 12, 17, 30, 64, 97, 100, 101, 1000, 1001, 1024, 4096, 4099)


def tolerance(n):
    factored = T.factor_split(n, TG) is not None
    return (3e-6 if factored else 2e-5) * max(np.log2(n), 1)


def oracle(x, inverse):
    return (np.fft.ifft if inverse else np.fft.fft)(x.astype(np.complex128), axis=-1)


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("n", LENGTHS)
def test_staged_and_resident_match_numpy_and_cpu(rng, n, rows, inverse):
    x = crandn(rng, rows, n)
    got = _metal.fft_staged(x, inverse)
    assert got.dtype == np.complex64 and got.shape == x.shape
    assert rel_err(got, oracle(x, inverse)) <= tolerance(n)
    assert rel_err(got, _cpu.fft_cpu(x, inverse)) <= tolerance(n)
    # The same kernels on borrowed tensors: only the copies differ.
    assert np.array_equal(resident(_metal.fft_resident, x, x, inverse), got)


@pytest.mark.parametrize("n", (64, 1000, 17, 101, 4099))
def test_inverse_after_forward_returns_the_input(rng, n):
    x = crandn(rng, 3, n)
    back = _metal.fft_staged(_metal.fft_staged(x, False), True)
    assert rel_err(back, x) <= 2 * tolerance(n)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
def test_staged_casts_its_input_to_complex64(rng, dtype):
    x = crandn(rng, 2, 17).astype(np.complex128) * (1 + 1e-9)  # complex128 digits below float's
    x = x.real.astype(dtype) if dtype != np.complex128 else x
    want = _metal.fft_staged(x.astype(np.complex64), False)
    assert np.array_equal(_metal.fft_staged(x, False), want)
    # Lists and non-contiguous arrays are converted the same way.
    assert np.array_equal(_metal.fft_staged(np.asfortranarray(x).tolist(), False), want)


def test_entries_need_a_device(run_python):
    code = (
        "from tonvik import _metal\n"
        "for f in (lambda: _metal.fft_staged([[1j]], False), lambda: _metal.fft_resident(None, None, False)):\n"
        "    try: f()\n"
        "    except RuntimeError as e: print(e)\n"
    )
    assert run_python(code, TONVIK_METAL_NO_DEVICE="1").splitlines() == ["no Metal device available"] * 2


@pytest.mark.parametrize("shape", [(8,), (2, 2, 8)])
def test_staged_needs_rows(shape):
    with pytest.raises(ValueError, match=r"^fft: expected \(rows, n\)$"):
        _metal.fft_staged(np.zeros(shape, np.complex64), False)


def test_no_rows_return_at_once():
    x = np.zeros((0, 17), np.complex64)
    got = _metal.fft_staged(x, False)
    assert got.shape == (0, 17) and got.dtype == np.complex64
    assert resident(_metal.fft_resident, x, x, False).shape == (0, 17)


# (n, M): n < 5 pads to 8, larger n to the first even 5-smooth length >= 2n - 1 that splits.
@pytest.mark.parametrize("n, M", [(1, 8), (2, 8), (3, 8), (5, 10), (17, 36), (101, 216), (1001, 2048)])
def test_chirp_tables_padded_length(n, M):
    assert T.chirp_tables(n, False)[0] == M


def test_chirp_tables_are_built_once_per_direction():
    forward = T.chirp_tables(17, False)
    assert T.chirp_tables(17, False) == forward
    inverse = T.chirp_tables(17, True)
    assert inverse[0] == 36 and inverse[1] != forward[1]
    assert any(k.startswith("mfs1_36_f_") for k in T.pipeline_keys())


@pytest.mark.parametrize("inverse", [False, True])
def test_chirp_filter_is_the_spectrum_of_the_wrapped_conjugate_chirp(inverse):
    n = 17
    M, filt = T.chirp_tables(n, inverse)
    j = np.arange(n)
    c = np.exp((1j if inverse else -1j) * np.pi * (j * j % (2 * n)) / n)
    b = np.zeros(M, np.complex128)
    b[j] = np.conj(c)
    b[M - j[1:]] = np.conj(c[1:])
    got = np.frombuffer(T.read(filt, 0, M * 8), np.complex64)
    assert rel_err(got, np.fft.fft(b)) <= 1e-6


def test_padded_length_stops_at_the_longest_split(rng, monkeypatch):
    # 256 bytes hold rows of 30: 900 = 30 x 30 is the longest length that splits.
    monkeypatch.setenv("TONVIK_METAL_TG_MEMORY", "256")
    assert T.chirp_tables(449, False)[0] == 900
    x = crandn(rng, 2, 449)
    assert rel_err(_metal.fft_staged(x, False), oracle(x, False)) <= tolerance(449)
    # 451 needs 901 or more: refused before anything is allocated or built.
    cached = T.pool_cached_bytes()
    for call in (lambda: T.chirp_tables(451, False), lambda: _metal.fft_staged(crandn(rng, 1, 451), False),
                 lambda: resident(_metal.fft_resident, crandn(rng, 1, 451), np.zeros((1, 451), np.complex64), False)):
        with pytest.raises(RuntimeError, match="^metal fft: n too large for the device's threadgroup memory$"):
            call()
    assert T.pool_cached_bytes() == cached


@pytest.mark.parametrize("maker", ["testing", "make_mps_dlpack"])
@pytest.mark.parametrize("n", (1000, 1024))
def test_resident_honours_byte_offsets_on_the_factored_path(rng, n, maker):
    x = crandn(rng, 3, n)
    want = _metal.fft_staged(x, True)
    got = resident(_metal.fft_resident, x, x, True, in_offset=24, out_offset=40, maker=maker)
    assert np.array_equal(got, want)


@pytest.mark.parametrize("offsets", [(8, 0), (0, 8)])
def test_resident_bluestein_needs_base_offset_tensors(rng, offsets):
    x = crandn(rng, 2, 17)
    with pytest.raises(RuntimeError, match="^metal fft: expected base-offset tensors$"):
        resident(_metal.fft_resident, x, x, False, in_offset=offsets[0], out_offset=offsets[1])


OUT_REFUSED = (r"fft: out( must be complex64 of shape \(2, 8\) or \(16,\), got complex(64|128) of shape \(2, \d\)"
               r"|: its buffer holds fewer than its 16 elements)")


# (input, in shape, out, out shape, extra args, error, message); None shapes are the arrays' own.
def _refusals():
    c64 = np.zeros((2, 8), np.complex64)
    return [
        (c64.astype(np.complex128), None, c64.astype(np.complex128), None, (), ValueError,
         "fft: x must be complex64"),
        (c64.real.copy(), None, c64.real.copy(), None, (), ValueError, "fft: x must be complex64"),
        (c64.view(np.float32), [2, 8], c64, None, (), ValueError,
         "metal fft: no native-half core for this length"),  # the bytes described as complex32, prec 1
        (c64.view(np.float32), [2, 8], c64, None, (3,), ValueError,
         "metal fft: no native-half core for this length"),
        (c64, [16], c64, None, (), ValueError, r"fft: expected \(rows, n\)"),
        (c64, [1, 2, 8], c64, None, (), ValueError, r"fft: expected \(rows, n\)"),
        (c64, None, c64.astype(np.complex128), None, (), ValueError, OUT_REFUSED),
        (c64, None, c64[:, :7], None, (), ValueError, OUT_REFUSED),
        (c64, None, c64[:, :3], [2, 8], (), ValueError, OUT_REFUSED),  # a shape its buffer does not hold
        (c64, [4, 8], c64, None, (), ValueError, "resident metal path: tensor data is smaller than its shape"),
        (c64, [1, 2 ** 31], c64, None, (), ValueError, "fft: n above 2147483647"),
    ]


@pytest.mark.parametrize("case", range(len(_refusals())))
def test_resident_refusals_write_nothing(case):
    x, in_shape, out, out_shape, extra, error, message = _refusals()[case]
    complex32 = message.startswith("metal fft: no native-half")
    src = DeviceTensor(x, shape=in_shape, dl=(5, 32) if complex32 else None)
    dst = DeviceTensor(np.ascontiguousarray(out), shape=out_shape)
    try:
        with pytest.raises(error, match=f"^{message}$"):
            _metal.fft_resident(src.cap, dst.cap, False, *extra)
        assert src.untouched() and dst.untouched() and not dst.read().any()
    finally:
        src.free()
        dst.free()

