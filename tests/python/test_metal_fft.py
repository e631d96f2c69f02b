"""GPU FFT building blocks: length splits, radix DFTs and the two-pass factored FFT, through _metal._testing."""
import numpy as np
import pytest
from metal_helpers import crandn, rel_err

from tonvik import _cpu, _metal

T = _metal._testing


def dft(x, inverse):
    """Unscaled float64 DFT of each row."""
    r = x.shape[-1]
    k = np.arange(r)
    w = np.exp((2j if inverse else -2j) * np.pi * np.outer(k, k) / r)
    return x.astype(np.complex128) @ w


@pytest.mark.parametrize("n, tg, want", [
    (3, 32768, None), (4, 32768, (2, 2)), (1000, 32768, (25, 40)), (17, 32768, None),
    (3850 * 3850, 32768, (3850, 3850)), (1 << 24, 32768, None), (-4, 32768, None), (4096, 544, (64, 64)),
])
def test_factor_split(n, tg, want):
    assert T.factor_split(n, tg) == want


@pytest.mark.parametrize("n, want", [
    (360, ([5, 3, 3, 2, 2, 2], 1)), (286, ([2, 11, 13], 13)), (1, ([], 1)), (0, ([], 0)), (-7, ([], -7)),
])
def test_factorize_primes(n, want):
    assert T.factorize_primes(n) == want


def _scaled(r):
    """Composite radices go through the register FFT, whose inverse includes 1/r."""
    return any(r % d == 0 for d in range(2, int(r ** 0.5) + 1))


# (r, inverse, dtype): every radix 2..25 and the larger primes forward in float, a table of inverses,
# the Dtype 2 closed forms and tables, and half.
RADIX_CASES = (
    [(r, False, 1) for r in list(range(2, 26)) + [29, 31, 37, 41, 43, 47]]
    + [(r, True, 1) for r in (2, 3, 4, 5, 7, 13, 16, 17, 25, 47)]
    + [(r, False, 2) for r in (3, 5, 16, 17)] + [(3, True, 2), (5, True, 2)]
    + [(r, False, 0) for r in (3, 5, 16)]
)


@pytest.mark.parametrize("r, inverse, dtype", RADIX_CASES)
def test_radix_dft_matches_float64_dft(rng, r, inverse, dtype):
    x = crandn(rng, 37, r)
    got = T.radix_dft(x, r, inverse, dtype)
    assert got.dtype == np.complex64 and got.shape == x.shape
    if dtype == 0:
        x = x.real.astype(np.float16) + 1j * x.imag.astype(np.float16)  # rounded on load
    want = dft(x, inverse) / (r if inverse and _scaled(r) else 1)
    assert rel_err(got, want) <= (5e-3 if dtype == 0 else 1e-5)


FFT_NS = (4, 6, 16, 100, 1000, 1024, 4096, 65536)


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("n", FFT_NS)
def test_fft_factor_matches_numpy_and_cpu(rng, n, rows, inverse):
    x = crandn(rng, rows, n)
    got = T.fft_factor(x, inverse)
    assert got.dtype == np.complex64 and got.shape == x.shape
    tol = 3e-6 * np.log2(n)
    want = (np.fft.ifft if inverse else np.fft.fft)(x.astype(np.complex128), axis=-1)
    assert rel_err(got, want) <= tol
    assert rel_err(got, _cpu.fft_cpu(x, inverse)) <= tol


@pytest.mark.parametrize("n", (6, 1000, 4096))
def test_inverse_after_forward_and_in_place(rng, n):
    x = crandn(rng, 3, n)
    y = T.fft_factor(x, False)
    assert rel_err(T.fft_factor(y, True), x) <= 3e-6 * np.log2(n)
    # One buffer as input and output: the passes go through scratch, so nothing changes.
    assert np.array_equal(T.fft_factor(x, False, same_view=True), y)
    assert np.array_equal(T.fft_factor(y, True, same_view=True), T.fft_factor(y, True))


@pytest.mark.parametrize("n", (17, 2 * 4099))
def test_fft_factor_refuses_lengths_without_a_split(rng, n):
    with pytest.raises(RuntimeError, match="^metal fft: n exceeds the threadgroup limit$"):
        T.fft_factor(crandn(rng, 1, n), False)
    assert not any(k.startswith(f"mfs1_{n}_") for k in T.pipeline_keys())


def test_lower_threadgroup_limit_changes_the_keys_not_the_result(rng, monkeypatch):
    x = crandn(rng, 2, 1024)
    monkeypatch.setenv("TONVIK_METAL_TG_MEMORY", "4096")
    got = T.fft_factor(x, False)
    assert rel_err(got, np.fft.fft(x.astype(np.complex128))) <= 3e-5
    keys = T.pipeline_keys()
    # 16 rows of 32 need 4352 bytes: eight per group now.
    assert "mfs1_1024_f_8x128#tonvik_fft" in keys and "mfs2_1024_f_8x128#tonvik_fft" in keys
