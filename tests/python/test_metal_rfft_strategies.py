"""The real-FFT strategies one at a time through _testing.rfft_with: the threadgroup-shared kernels for odd
13-smooth lengths (two rows per transform) and the half-length rows for even lengths, against numpy.fft on
float64 values and _cpu.rfft_cpu / irfft_cpu."""
import numpy as np
import pytest
from metal_helpers import rel_err

from tonvik import _cpu, _metal

T = _metal._testing
TOL = 3e-6


def tol(n):
    return TOL * max(np.log2(n), 1)


def spectrum(rng, rows, n):
    x = rng.standard_normal((rows, n))
    return x.astype(np.float32), np.fft.rfft(x.astype(np.float32).astype(np.float64), axis=-1)


# One table of cases: each (strategy, n) costs its forward and inverse kernels once.
CASES = [("shared", n, rows) for n in (1, 3, 15, 35, 1001, 4095) for rows in (1, 3, 5)] + [
    ("rows", n, rows) for n in (8, 1000, 1024, 4096) for rows in (1, 3)
]


@pytest.mark.parametrize("strategy,n,rows", CASES)
def test_forward_and_inverse_match_numpy_and_cpu(rng, strategy, n, rows):
    x, want = spectrum(rng, rows, n)
    got = T.rfft_with(strategy, x, False)
    assert got.dtype == np.complex64 and got.shape == (rows, n // 2 + 1)
    assert rel_err(got, want) <= tol(n)
    assert rel_err(got, _cpu.rfft_cpu(x)) <= tol(n)
    # The inverse ignores bin 0's imaginary part (and bin n/2's only on the rows path: see below).
    bins = want.astype(np.complex64)
    if strategy == "shared":
        bins[:, 0] += 7j
    back = T.rfft_with(strategy, bins, True, n)
    assert back.dtype == np.float32 and back.shape == (rows, n)
    oracle = np.fft.irfft(want, n, axis=-1)
    assert rel_err(back, oracle) <= tol(n)
    assert rel_err(back, _cpu.irfft_cpu(want.astype(np.complex64), n)) <= tol(n)


@pytest.mark.parametrize("n,inverse", [(17, False), (69, True), (6561, False), (16, False), (16, True)])
def test_shared_declines(n, inverse):
    x = np.zeros((2, n // 2 + 1), np.complex64) if inverse else np.zeros((2, n), np.float32)
    assert T.rfft_with("shared", x, inverse, n) is None


def test_shared_keys_and_the_odd_last_row(rng):
    # rfft_with's canary tail checks that the lone last row's partner is never stored.
    x, want = spectrum(rng, 3, 15)
    x[2] = 0.5
    got = T.rfft_with("shared", x, False)
    assert rel_err(got, np.fft.rfft(x.astype(np.float64), axis=-1)) <= tol(15)
    keys = T.pipeline_keys()
    assert "mrfftsh_15t16#tonvik_rfft" in keys
    T.rfft_with("shared", np.zeros((1, 1001), np.float32), False)
    assert "mrfftsh_1001t125#tonvik_rfft" in T.pipeline_keys()


def test_shared_n1_is_the_identity_with_zero_imaginary_parts():
    x = np.array([[2.5], [-1.0], [3.0]], np.float32)
    got = T.rfft_with("shared", x, False)
    assert np.array_equal(got, x.astype(np.complex64))
    back = T.rfft_with("shared", (x + 4j).astype(np.complex64), True, 1)
    assert np.array_equal(back, x)


def test_rows_worked_values():
    impulse = np.zeros((1, 8), np.float32)
    impulse[0, 0] = 1
    assert np.array_equal(T.rfft_with("rows", impulse, False), np.ones((1, 5), np.complex64))
    ones = T.rfft_with("rows", np.ones((1, 8), np.float32), False)
    assert ones[0, 0] == 8 and np.abs(ones[0, 1:]).max() <= 1e-6


@pytest.mark.parametrize("n", [8, 1024])
def test_rows_inverse_reads_only_the_real_parts_of_bins_0_and_n_half(rng, n):
    # As numpy's irfft: a real row's bins 0 and n/2 are real, their imaginary parts are not read.
    _, want = spectrum(rng, 2, n)
    bins = want.astype(np.complex64)
    plain = T.rfft_with("rows", bins, True, n)
    bins[:, 0] += 0.75j
    bins[:, -1] -= 2j
    assert np.array_equal(T.rfft_with("rows", bins, True, n), plain)


@pytest.mark.parametrize("n", [8, 1000])
def test_rows_split_and_pack_on_host_tables(rng, n):
    x, want = spectrum(rng, 3, n)
    got = T.rfft_with("rows", x, False, dtype=2)
    assert rel_err(got, want) <= tol(n)
    back = T.rfft_with("rows", want.astype(np.complex64), True, n, dtype=2)
    assert rel_err(back, np.fft.irfft(want, n, axis=-1)) <= tol(n)


@pytest.mark.parametrize("n", [4, 34])
@pytest.mark.parametrize("inverse", [False, True])
def test_rows_refuse_halves_without_a_split(n, inverse):
    x = np.zeros((1, n // 2 + 1), np.complex64) if inverse else np.zeros((1, n), np.float32)
    with pytest.raises(RuntimeError, match="metal fft: n exceeds the threadgroup limit"):
        T.rfft_with("rows", x, inverse, n)
    assert T.rfft_with("rows", np.zeros((1, 7), np.float32), False) is None


@pytest.mark.parametrize("strategy,n", [("shared", 15), ("rows", 8)])
def test_zero_rows_give_empty_results(strategy, n):
    got = T.rfft_with(strategy, np.zeros((0, n), np.float32), False)
    assert got.shape == (0, n // 2 + 1)
