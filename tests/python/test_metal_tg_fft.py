"""Whole FFTs inside one threadgroup (Stockham stages, cooperative Rader) through _testing.tg_fft, against
numpy.fft on float64 values and _cpu.fft_cpu."""
import numpy as np
import pytest
from metal_helpers import crandn, rel_err

from tonvik import _cpu, _metal

T = _metal._testing

# (n, threads, dtype): one T per length; Rader lengths (34, 51, 92, 272) with T >= n/p, T = 1 and a T above n/r
# once each; Dtype 2 (host tables, closed forms, the Rader table variant) for 30, 34, 272; half for 1024.
CASES = [
    (8, 64, 1),  # T above n/r
    (30, 1, 1),  # T = 1: every butterfly in one thread
    (34, 2, 1),  # Rader 17 with B = 2 threads
    (51, 16, 1),
    (92, 4, 1),  # Rader 23
    (272, 64, 1),
    (1024, 128, 1),
    (4096, 256, 1),
    (30, 4, 2),
    (34, 8, 2),
    (272, 32, 2),
    (1024, 128, 0),
]


@pytest.mark.parametrize("n,threads,dtype", CASES)
def test_tg_fft_matches_numpy_and_cpu(rng, n, threads, dtype):
    x = crandn(rng, 3, n)
    if dtype == 0:  # the kernel rounds its input to half: so does the oracle's
        x = (x.real.astype(np.float16) + 1j * x.imag.astype(np.float16)).astype(np.complex64)
    got = T.tg_fft(x, threads, dtype)
    tol = (2e-3 if dtype == 0 else 3e-6) * np.log2(n)
    assert rel_err(got, np.fft.fft(x.astype(np.complex128), axis=-1)) <= tol
    assert rel_err(got, _cpu.fft_cpu(x.astype(np.complex64), False)) <= tol


def test_rader_needs_a_thread_per_batch():
    with pytest.raises(ValueError, match="n/p"):
        T.tg_fft(np.zeros((1, 34), np.complex64), 1, 1)
