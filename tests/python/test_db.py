"""db_cpu, db_adjoint_cpu and db_inv_cpu against float64 numpy references."""

import re
import warnings

import numpy as np
import pytest

from tonvik import _cpu

LOG10E = np.log10(np.e)
DTYPES = [np.float64, np.float32]


def message(text):
    return "^" + re.escape(text) + "$"


def reference_db(S, mul, amin, cref, topdb, hastop):
    d = mul * np.log10(np.maximum(np.asarray(S, dtype=np.float64), amin)) - cref
    if hastop:
        d = np.maximum(d, d.max(axis=1, keepdims=True) - topdb)
    return d


def tol(dtype):
    return 1e-12 if dtype == np.float64 else 2e-5


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("hastop, topdb", [(False, 80.0), (False, np.nan), (False, -5.0), (True, 80.0), (True, 20.0),
                                           (True, 0.0)])
@pytest.mark.parametrize("shape", [(5, 37), (1, 1), (3, 3), (2, 4), (4, 1000)])
def test_forward(rng, shape, hastop, topdb, dtype):
    S = rng.uniform(0, 1, shape) ** 8  # a wide range of levels, some below amin
    S[0, 0] = 0.0
    mul, amin, cref = 10.0, 1e-6, 3.5
    got = _cpu.db_cpu(S.astype(dtype), mul, amin, cref, topdb, hastop)
    want = reference_db(S.astype(dtype), mul, amin, cref, topdb, hastop)
    assert got.dtype == dtype and got.shape == shape
    np.testing.assert_allclose(got, want, rtol=tol(dtype), atol=100 * tol(dtype))


@pytest.mark.parametrize("dtype", DTYPES)
def test_topdb_zero_and_rows_below_amin(dtype):
    S = np.array([[1.0, 0.1, 0.01, 1e-3, 1e-4], [1e-9, 1e-12, 0.0, 1e-10, 1e-11]], dtype=dtype)
    at_zero = _cpu.db_cpu(S, 10.0, 1e-8, 0.0, 0.0, True)
    np.testing.assert_allclose(at_zero[0], 0.0, atol=1e-6)
    # The second row lies entirely below amin: every value is mul log10(amin) - cref.
    for hastop, topdb in [(False, 0.0), (True, 80.0), (True, 0.0)]:
        np.testing.assert_allclose(_cpu.db_cpu(S, 10.0, 1e-8, 2.0, topdb, hastop)[1], -82.0, rtol=1e-6)
    np.testing.assert_array_equal(_cpu.db_adjoint_cpu(S, np.ones_like(S), 10.0, 1e-8, 80.0, True)[1], 0.0)


def numeric_gradient(S, g, mul, amin, topdb, hastop, h=1e-7):
    out = np.zeros_like(S)
    f = lambda s: np.sum(g * reference_db(s, mul, amin, 0.0, topdb, hastop))
    for idx in np.ndindex(S.shape):
        step = h * S[idx]
        up, down = S.copy(), S.copy()
        up[idx] += step
        down[idx] -= step
        out[idx] = (f(up) - f(down)) / (2 * step)
    return out


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("hastop, topdb", [(False, 0.0), (True, 25.0), (True, 60.0)])
def test_adjoint_against_finite_differences(rng, hastop, topdb, dtype):
    S = rng.uniform(0.0, 1.0, (4, 11)) ** 6
    S[1, 3] = 1e-12  # clipped by amin: no gradient
    S = S.astype(dtype).astype(np.float64)
    g = rng.standard_normal(S.shape)
    mul, amin = 10.0, 1e-9
    got = _cpu.db_adjoint_cpu(S.astype(dtype), g.astype(dtype), mul, amin, topdb, hastop)
    want = numeric_gradient(S, g, mul, amin, topdb, hastop)
    assert got.dtype == dtype
    scale = np.abs(want).max(axis=1, keepdims=True)
    assert np.all(np.abs(got - want) <= (1e-6 if dtype == np.float64 else 1e-4) * scale)
    assert got[1, 3] == 0


@pytest.mark.parametrize("dtype", DTYPES)
def test_adjoint_ties_share_the_floored_gradient(dtype):
    # Two entries tie at the maximum (0 dB), three lie far below the floor.
    S = np.array([[1.0, 1e-6, 1.0, 1e-7, 0.5, 1e-8]], dtype=dtype)
    g = np.array([[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]], dtype=dtype)
    got = _cpu.db_adjoint_cpu(S, g, 10.0, 1e-10, 30.0, True)
    k = 10.0 * LOG10E
    share = (2.0 + 4.0 + 6.0) / 2
    want = np.array([[k * (1.0 + share), 0.0, k * (3.0 + share), 0.0, k * 5.0 / 0.5, 0.0]])
    np.testing.assert_allclose(got, want, rtol=tol(dtype))


@pytest.mark.parametrize("dtype", DTYPES)
def test_adjoint_at_floor_and_at_amin(dtype):
    # topdb 0: the tied maxima sit on the floor, each keeps half its gradient and
    # the halves plus the floored entry's gradient are shared among them.
    S = np.array([[1.0, 1.0, 0.5], [1e-4, 0.2, 1e-4]], dtype=dtype)
    g = np.array([[1.0, 3.0, 5.0], [2.0, 1.0, 7.0]], dtype=dtype)
    got = _cpu.db_adjoint_cpu(S, g, 10.0, 1e-4, 0.0, True)
    k = 10.0 * LOG10E
    share = (0.5 * 1.0 + 0.5 * 3.0 + 5.0) / 2
    np.testing.assert_allclose(got[0], [k * (0.5 + share), k * (1.5 + share), 0.0], rtol=tol(dtype))
    # S equal to amin is not clipped: the gradient flows as for any other entry.
    np.testing.assert_allclose(_cpu.db_adjoint_cpu(S, g, 10.0, 1e-4, 0.0, False)[1],
                               k * g[1].astype(np.float64) / S[1].astype(np.float64), rtol=tol(dtype))
    # Second row: the maximum alone is at the floor; both amin entries lie below it.
    np.testing.assert_allclose(got[1], [0.0, k * (0.5 * 1.0 + (0.5 * 1.0 + 2.0 + 7.0)) / 0.2, 0.0],
                               rtol=tol(dtype))


def test_adjoint_entry_exactly_at_a_lower_floor():
    # The floor lands exactly on the second entry's dB value: it keeps half
    # its gradient and hands the other half to the maximum.
    x = 0.01
    d = _cpu.db_cpu(np.array([[x]]), 10.0, 1e-10, 0.0, 0.0, False)[0, 0]  # the kernel's own dB value
    S = np.array([[1.0, x, 1e-9]])
    g = np.array([[1.0, 2.0, 4.0]])
    got = _cpu.db_adjoint_cpu(S, g, 10.0, 1e-10, -d, True)
    k = 10.0 * LOG10E
    np.testing.assert_allclose(got, [[k * (1.0 + 1.0 + 4.0), k * 1.0 / x, 0.0]], rtol=1e-12)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(3, 7), (2, 40000), (1, 5)])  # one job, several, tails of 1 to 3
def test_inverse(rng, shape, dtype):
    D = rng.uniform(-120, 40, shape)
    got = _cpu.db_inv_cpu(D.astype(dtype), 10.0, 2.5)
    want = 2.5 * 10.0 ** (D.astype(dtype).astype(np.float64) / 10.0)
    assert got.dtype == dtype
    np.testing.assert_allclose(got, want, rtol=1e-13 if dtype == np.float64 else 3e-6)


def test_float_inverse_outside_the_normal_range():
    D = np.array([[3800.0, 3837.0, 3838.0, 5000.0, -3790.0, -3800.0, -4000.0, np.nan, np.inf, -np.inf, 0.0]],
                 dtype=np.float32)
    got = _cpu.db_inv_cpu(D, 100.0, 1.0)
    with np.errstate(over="ignore", under="ignore"):
        want = np.exp(D.astype(np.float64) / 100.0 * np.log(10.0)).astype(np.float32)
    # x = D ln10 / mul is rounded to float first: near |x| = 88 that alone is 5e-6.
    np.testing.assert_allclose(got, want, rtol=1.5e-5, atol=1e-44)
    assert np.isinf(got[0, [3, 8]]).all() and got[0, 9] == 0 and np.isnan(got[0, 7])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("mul, ref", [(10.0, 1.0), (20.0, 0.5), (10.0, 3.0)])
def test_inverse_undoes_the_conversion(rng, mul, ref, dtype):
    S = rng.uniform(1e-3, 10.0, (3, 50)).astype(dtype)
    D = _cpu.db_cpu(S, mul, 1e-10, mul * np.log10(ref), 80.0, True)
    np.testing.assert_allclose(_cpu.db_inv_cpu(D, mul, ref), S, rtol=1e-12 if dtype == np.float64 else 1e-5)


@pytest.mark.parametrize("shape", [(0, 5), (4, 0)])
def test_empty(shape):
    for out in [_cpu.db_cpu(np.zeros(shape), 10.0, 1e-10, 0.0, 80.0, True),
                _cpu.db_adjoint_cpu(np.zeros(shape), np.zeros(shape), 10.0, 1e-10, 80.0, True),
                _cpu.db_inv_cpu(np.zeros(shape, dtype=np.float32), 10.0, 1.0)]:
        assert out.shape == shape


@pytest.mark.parametrize("x, dtype", [(np.ones((2, 3), dtype=np.int32), np.float32), ([[1.0, 2.0]], np.float64),
                                      (np.ones((2, 3), dtype=np.complex64), np.float32)])
def test_precision_choice(x, dtype):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        assert _cpu.db_cpu(x, 10.0, 1e-10, 0.0, 80.0, True).dtype == dtype
        assert _cpu.db_inv_cpu(x, 10.0, 1.0).dtype == dtype
        assert _cpu.db_adjoint_cpu(x, np.ones(np.shape(x)), 10.0, 1e-10, 80.0, True).dtype == dtype


@pytest.mark.parametrize("call, error, text", [
    (lambda: _cpu.db_cpu(np.zeros((2, 3, 4)), 10.0, 1e-10, 0.0, 80.0, True), ValueError,
     "db: expected a 2-D (items, n) view"),
    (lambda: _cpu.db_cpu(np.zeros(4), 10.0, 1e-10, 0.0, 80.0, True), ValueError, "db: expected a 2-D (items, n) view"),
    (lambda: _cpu.db_inv_cpu(np.zeros((2, 3, 4)), 10.0, 1.0), ValueError, "db_inv: expected a 2-D (items, n) view"),
    (lambda: _cpu.db_adjoint_cpu(np.zeros((2, 5)), np.zeros((5, 2)), 10.0, 1e-10, 80.0, True), ValueError,
     "db_adjoint: S and g must be 2-D (items, n) arrays of one shape"),
    (lambda: _cpu.db_adjoint_cpu(np.zeros((2, 5)), np.zeros(10), 10.0, 1e-10, 80.0, True), ValueError,
     "db_adjoint: S and g must be 2-D (items, n) arrays of one shape"),
    (lambda: _cpu.db_cpu(np.zeros((2, 2), dtype=np.float16), 10.0, 1e-10, 0.0, 80.0, True), TypeError,
     "float16 input is not supported here; cast to float32"),
    (lambda: _cpu.db_inv_cpu(np.zeros((2, 2), dtype=np.float16), 10.0, 1.0), TypeError,
     "float16 input is not supported here; cast to float32"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=message(text)):
        call()


@pytest.mark.parametrize("dtype", DTYPES)
def test_a_nan_is_kept_in_place_and_floors_nothing_else(dtype):
    """The row maximum ignores NaN: the rest of the row is floored as without it, where librosa's power_to_db
    and amplitude_to_db take the floor from the maximum of the last two axes, NaN, and return NaN over them: the
    whole of a 2-D array, a channel of a batch."""
    import librosa

    S = np.array([[1.0, np.nan, 1e-12, 0.5, 3e-9], [1e-9, 1.0, 2.0, 1e-12, 0.25]])
    got = _cpu.db_cpu(S.astype(dtype), 10.0, 1e-10, 0.0, 80.0, True)
    assert np.isnan(got[0, 1]) and not np.isnan(np.delete(got, 1, axis=1)).any()
    rows = [np.delete(S[0], 1), S[1]]  # each row as librosa floors it without the NaN
    want = [librosa.power_to_db(r, ref=1.0, amin=1e-10, top_db=80.0) for r in rows]
    np.testing.assert_allclose(np.delete(got[0], 1), want[0], rtol=tol(dtype), atol=tol(dtype) * 100)
    np.testing.assert_allclose(got[1], want[1], rtol=tol(dtype), atol=tol(dtype) * 100)
    assert np.isnan(librosa.power_to_db(S, ref=1.0, amin=1e-10, top_db=80.0)).all()
    assert np.isnan(librosa.amplitude_to_db(np.sqrt(S), ref=1.0, amin=1e-5, top_db=80.0)).all()
    channels = librosa.power_to_db(np.stack([S, np.nan_to_num(S)]), ref=1.0, amin=1e-10, top_db=80.0)
    assert np.isnan(channels[0]).all() and not np.isnan(channels[1]).any()
