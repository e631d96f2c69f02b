import numpy as np
import pytest
import scipy.signal
from companion_exact import delayed_feedback_power, exact_powers, exact_powers_squared, sections_a

from tonvik import _cpu


def stable_a(rng, na, radius=0.9):
    """Feedback coefficients (leading 1 dropped) of a real filter with poles inside `radius`."""
    # Radii uniform rather than uniform over the disc: fewer poles crowd the
    # rim, where the direct form amplifies the oracle's own rounding too.
    r = radius * rng.uniform(size=na)
    ang = np.pi * rng.uniform(size=na)
    half = r[: na // 2] * np.exp(1j * ang[: na // 2])
    poles = np.concatenate([half, half.conj(), r[na // 2 * 2:] * np.sign(rng.uniform(-1, 1, na % 2))])
    return np.poly(poles)[1:].real if na else np.zeros(0)


def reference(x, b, a):
    """scipy's filter in float64 of whatever values x, b and a hold; an empty b filters to zeros."""
    x = np.asarray(x, np.float64)
    if len(b) == 0 or x.size == 0:
        return np.zeros(x.shape)
    return scipy.signal.lfilter(np.asarray(b, np.float64), np.r_[1.0, np.asarray(a, np.float64)], x, axis=-1)


def assert_close(got, want, tol, case):
    assert got.shape == want.shape, case
    scale = max(np.abs(want).max(initial=0.0), 1e-30)
    err = np.abs(got - want).max(initial=0.0) / scale
    assert err <= tol, f"{case}: error {err:.2e} of max |y|"


# ---- from rest


# na 0 is the FIR path, 1-4 the look-ahead form, 5-8 the unrolled and above 8
# the general recursion.
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("na", range(13))
def test_matches_scipy(rng, dtype, na):
    tol = 1e-12 if dtype == np.float64 else (2e-5 if na <= 8 else 1e-3)
    for nb in (0, 1, 2, 5):
        b, a = rng.standard_normal(nb).astype(dtype), stable_a(rng, na).astype(dtype)
        for samples in (0, 1, 2, 7, 1000):
            for rows in (0, 1, 7):
                x = rng.standard_normal((rows, samples)).astype(dtype)
                got = _cpu.lfilter_cpu(x, b, a)
                assert got.dtype == dtype
                assert_close(got, reference(x, b, a), tol, f"nb={nb} samples={samples} rows={rows}")


def test_nonfinite_values_propagate():
    x = np.zeros((1, 6))
    x[0, 2] = np.nan
    got = _cpu.lfilter_cpu(x, [1.0], [-0.5])
    assert np.array_equal(got[0, :2], [0.0, 0.0]) and np.isnan(got[0, 2:]).all()


# ---- from history


def history_of(x, y, nb, na):
    """The last nb - 1 inputs and na outputs of each row, oldest first."""
    return x[:, x.shape[1] - (nb - 1):] if nb > 1 else x[:, :0], y[:, y.shape[1] - na:] if na else y[:, :0]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("na", [0, 1, 3, 4, 5, 8, 9, 12])
@pytest.mark.parametrize("nb", [1, 2, 6])
def test_history_matches_lfiltic(rng, dtype, na, nb):
    tol = 1e-12 if dtype == np.float64 else (2e-5 if na <= 8 else 1e-3)
    b, a = rng.standard_normal(nb).astype(dtype), stable_a(rng, na).astype(dtype)
    A = np.r_[1.0, a.astype(np.float64)]
    rows = 5
    xh, yh = rng.standard_normal((rows, max(nb - 1, 0))), rng.standard_normal((rows, na))
    for samples in (1, 3, 300):
        x = rng.standard_normal((rows, samples)).astype(dtype)
        got = _cpu.lfilter_cpu(x, b, a, xh.astype(dtype), yh.astype(dtype))
        assert got.dtype == dtype
        want = np.stack([
            scipy.signal.lfilter(b.astype(np.float64), A, x[r].astype(np.float64),
                                 zi=scipy.signal.lfiltic(b.astype(np.float64), A,
                                                         yh[r][::-1].astype(dtype), xh[r][::-1].astype(dtype)))[0]
            for r in range(rows)])
        assert_close(got, want, tol, f"samples={samples}")


@pytest.mark.parametrize("nb,na", [(1, 1), (3, 2), (4, 4), (2, 7), (9, 8), (5, 11)])
@pytest.mark.parametrize("split", [1, 4, 250])
def test_two_halves_equal_the_whole(rng, nb, na, split):
    b, a = rng.standard_normal(nb), stable_a(rng, na)
    x = rng.standard_normal((3, 500))
    whole = _cpu.lfilter_cpu(x, b, a)
    first = _cpu.lfilter_cpu(x[:, :split], b, a)
    # History shorter than its order: the samples before the signal are zeros.
    xp, yp = np.pad(x[:, :split], ((0, 0), (nb, 0))), np.pad(first, ((0, 0), (na, 0)))
    xh, yh = history_of(xp, yp, nb, na)
    second = _cpu.lfilter_cpu(x[:, split:], b, a, xh, yh)
    assert_close(np.hstack([first, second]), whole, 1e-12, f"split={split}")


def test_history_arrays_keep_row_order_not_shape(rng):
    # Only the values count: (rows * k,) flat and longer arrays read like (rows, k).
    b, a = rng.standard_normal(3), stable_a(rng, 2)
    x = rng.standard_normal((4, 50))
    xh, yh = rng.standard_normal((4, 2)), rng.standard_normal((4, 2))
    want = _cpu.lfilter_cpu(x, b, a, xh, yh)
    assert np.array_equal(_cpu.lfilter_cpu(x, b, a, xh.ravel(), yh.ravel()), want)
    assert np.array_equal(_cpu.lfilter_cpu(x, b, a, np.r_[xh.ravel(), 9.0], np.r_[yh.ravel(), 1.0, 2.0]), want)


def test_yh_without_xh_is_ignored(rng):
    b, a, x = rng.standard_normal(3), stable_a(rng, 3), rng.standard_normal((2, 40))
    assert np.array_equal(_cpu.lfilter_cpu(x, b, a, None, "not an array"), _cpu.lfilter_cpu(x, b, a))


def test_pure_gain_reads_no_history(rng):
    x = rng.standard_normal((3, 17))
    got = _cpu.lfilter_cpu(x, [2.5], [], np.zeros(0), None)
    assert np.array_equal(got, 2.5 * x)


# ---- precision


def test_precision_follows_x(rng):
    b, a = rng.standard_normal(3), stable_a(rng, 6)
    x = rng.standard_normal((2, 200))
    b32, a32 = b.astype(np.float32), a.astype(np.float32)
    # float64 x with float32 coefficients: the double filter of the rounded coefficients.
    got = _cpu.lfilter_cpu(x, b32, a32)
    assert got.dtype == np.float64
    assert_close(got, reference(x, b32, a32), 1e-12, "float64 x")
    # float32 x with float64 coefficients: the float filter.
    x32 = x.astype(np.float32)
    got = _cpu.lfilter_cpu(x32, b, a)
    assert got.dtype == np.float32
    assert_close(got, reference(x32, b32, a32), 2e-5, "float32 x")
    # Lists read as numpy reads them: integers filter in float, floats in double.
    xi = rng.integers(-5, 5, (2, 50))
    got = _cpu.lfilter_cpu(xi.tolist(), b, a)
    assert got.dtype == np.float32
    assert_close(got, reference(xi, b32, a32), 2e-5, "list of ints")
    got = _cpu.lfilter_cpu(x.tolist(), b32, a32)
    assert got.dtype == np.float64
    assert_close(got, reference(x, b32, a32), 1e-12, "list of floats")


# ---- pinv_fat


def complex_or_real(rng, shape, kind):
    B = rng.standard_normal(shape)
    return B + 1j * rng.standard_normal(shape) if kind == "c" else B


@pytest.mark.parametrize("kind", ["f", "c"])
@pytest.mark.parametrize("shape", [(2, 3), (6, 11), (5, 5), (1, 1), (1, 9)])
def test_pinv_fat_matches_numpy(rng, kind, shape):
    B = complex_or_real(rng, shape, kind)
    X = _cpu.pinv_fat(B)
    assert X.dtype == (np.complex128 if kind == "c" else np.float64) and X.shape == shape[::-1]
    np.testing.assert_allclose(B @ X, np.eye(shape[0]), rtol=0, atol=1e-12)
    want = np.linalg.pinv(B)
    assert np.abs(X - want).max() <= 1e-10 * np.abs(want).max()
    if shape[0] == shape[1]:
        np.testing.assert_allclose(X, np.linalg.inv(B), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("dtype,result", [(np.float32, np.float64), (np.int32, np.float64), (np.bool_, np.float64),
                                          (np.complex64, np.complex128)])
def test_pinv_fat_dtypes(rng, dtype, result):
    B = np.array([[2, 1, 0], [0, 1, 1]]).astype(dtype)
    if dtype == np.complex64:
        B = B + np.complex64(1j) * np.array([[0, 1, 0], [1, 0, 0]], np.complex64)
    X = _cpu.pinv_fat(B)
    assert X.dtype == result
    np.testing.assert_allclose(X, np.linalg.pinv(B.astype(result)), rtol=0, atol=1e-12)


@pytest.mark.parametrize("B", [
    np.array([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]]),
    np.array([[np.nan, 1.0], [0.0, 1.0]]),
    np.zeros((1, 4), np.complex128),
])
def test_pinv_fat_rank_deficient_gives_none(B):
    assert _cpu.pinv_fat(B) is None


def test_pinv_fat_no_rows():
    X = _cpu.pinv_fat(np.zeros((0, 4)))
    assert X.shape == (4, 0) and X.dtype == np.float64


# ---- companion_pack


def companion(a):
    M = np.zeros((len(a), len(a)))
    if len(a):
        M[0] = -np.asarray(a)
        M[1:, :-1] = np.eye(len(a) - 1)
    return M


@pytest.mark.parametrize("na", [0, 1, 2, 5])
def test_companion_pack_matches_matrix_power(rng, na):
    b, a = rng.standard_normal(3), stable_a(rng, na)
    M = companion(a)
    for seq in (0, 1, 3, 7):
        for levels in range(-1, 5):
            got = _cpu.companion_pack(b, a, seq, levels)
            assert got.dtype == np.float64
            blocks = [np.linalg.matrix_power(M, seq * 2**l).ravel() for l in range(levels)] if na else []
            want = np.concatenate([b, a] + blocks)
            assert got.shape == want.shape, (seq, levels)
            assert np.array_equal(got[:3 + na], want[:3 + na])
            for l, block in enumerate(blocks):
                at = 3 + na + l * na * na
                err = np.abs(got[at:at + na * na] - block).max()
                assert err <= 1e-12 * np.abs(block).max(), (seq, levels, l, err)


def test_companion_pack_first_order_and_negative_seq():
    got = _cpu.companion_pack([1.0], [0.5], 3, 3)
    np.testing.assert_allclose(got[2:], [(-0.5) ** 3, (-0.5) ** 6, (-0.5) ** 12], rtol=1e-15)
    assert np.array_equal(_cpu.companion_pack([], [0.3, 0.2], -4, 2), [0.3, 0.2, 1, 0, 0, 1, 1, 0, 0, 1])


# High orders from sections: crowded poles whose powers grow by 10^5 to 10^12 before they decay, and float32 roundings
# of such designs whose poles went out of the unit circle (|z| 1.15 to 1.36: A^2048 to 2e275); a pole at 1.5 overflows
# float64 from A^2048 on.
COMPANION_DESIGNS = {
    "cheby1-10": (sections_a(scipy.signal.cheby1(10, 0.1, 0.14, output="sos")), 16, 8),
    "butter-14": (sections_a(scipy.signal.butter(14, 0.2, output="sos")), 16, 8),
    "ellip-12": (sections_a(scipy.signal.ellip(12, 0.5, 60, 0.1, output="sos")), 16, 8),
    "butter-8-f32-unstable": (sections_a(scipy.signal.butter(8, 0.015, output="sos"), True), 16, 8),
    "cheby1-8-f32-unstable": (sections_a(scipy.signal.cheby1(8, 1, 0.05, output="sos"), True), 16, 8),
    "ellip-10-f32-unstable": (sections_a(scipy.signal.ellip(10, 1, 40, 0.01, output="sos"), True), 16, 8),
    "pole-1.5": (np.poly([1.5, 0.5, -0.3]).real[1:], 16, 9),
    "seq-3": (sections_a(scipy.signal.butter(10, 0.1, output="sos")), 3, 10),
}


def assert_exact_powers(a, seq, levels, want, case):
    """Each block of companion_pack within 1e-12 of its row's sum of |entries| of the exact power; where the exact
    value passes float64's range it is the infinity of its sign, and where it is 0 (underflow included) it is 0."""
    na = len(a)
    got = _cpu.companion_pack(np.ones(2), a, seq, levels)[2 + na:].reshape(levels, na, na)
    for l, w in enumerate(want):
        over, zero = np.isinf(w), w == 0
        assert np.array_equal(got[l][over], w[over]) and np.all(got[l][zero] == 0), (case, l)
        with np.errstate(invalid="ignore", over="ignore"):
            scale = np.abs(w).sum(axis=1, keepdims=True)
            err = np.where(over, 0.0, np.abs(got[l] - w))
        assert np.all(err <= 1e-12 * scale), (case, l, (err / scale).max())


@pytest.mark.parametrize("name", COMPANION_DESIGNS)
def test_companion_pack_against_exact_powers(name):
    # Squared in doubles, they were off by up to 1e107 of the row sums.
    a, seq, levels = COMPANION_DESIGNS[name]
    assert_exact_powers(a, seq, levels, exact_powers(a, seq, levels), name)


BUTTER_16_F32 = sections_a(scipy.signal.butter(16, 0.02, output="sos"), True)  # a pole at 1.806
ELLIP_BANDSTOP = sections_a(scipy.signal.ellip(5, 1, 40, [0.1, 0.2], "bandstop", output="sos"))  # stable, 0.9947
ZPK_BANDPASS = scipy.signal.zpk2tf(*scipy.signal.butter(8, [0.05, 0.08], "bandpass", output="zpk"))[1][1:]  # 1.072
ZPK_ROOTS = np.roots(np.r_[1.0, ZPK_BANDPASS])
CROWDED = np.poly(ZPK_ROOTS / np.abs(ZPK_ROOTS).max() * 0.9999).real[1:]  # finite powers: 3e8 at 65537, 3e-9 at 300001

# Blocks past the stepping budget (seq 2^l na^2 over 2^24), seq up to the largest int: squared in doubles, the
# unstable designs gave 0 for inf (and wrong signs), the stable one inf for 0, and the finite ones were off by 1e-2
# and more (also squared in two doubles: the rounding grows through the powers by the poles' condition, 1e14 here).
FAR_DESIGNS = {
    "butter-16-f32": (BUTTER_16_F32, 65537, 3),
    "butter-16-f32-2^30": (BUTTER_16_F32, 2**30, 2),
    "butter-16-f32-stepped-then-squared": (BUTTER_16_F32, 256, 6),
    "ellip-bandstop": (ELLIP_BANDSTOP, 167773, 3),
    "ellip-bandstop-largest-seq": (ELLIP_BANDSTOP, 2**31 - 1, 2),
    "zpk-butter-8-bandpass": (ZPK_BANDPASS, 65537, 3),
    "crowded-finite": (CROWDED, 65537, 3),
    "crowded-finite-large": (CROWDED, 300001, 2),
    "unit-circle": (np.array([-2 * np.cos(0.1234), 1.0]), 2**21, 5),
    "unit-circle-odd": (np.array([-2 * np.cos(0.1234), 1.0]), 2**31 - 1, 2),
    "pole--1.5": (np.array([1.5]), 2**25 + 1, 2),
    "pole-0.5-underflow": (np.array([0.5]), 2**25 + 1, 2),
    "exact-zeros": (np.array([0.0, -(1 + 2.0**-20)]), 2**23, 4),
}


@pytest.mark.parametrize("name", FAR_DESIGNS)
def test_companion_pack_past_the_stepping_budget(name):
    a, seq, levels = FAR_DESIGNS[name]
    assert_exact_powers(a, seq, levels, exact_powers_squared(a, seq, levels), name)


def delayed_feedback(na, c, d):
    a = np.zeros(na)
    a[0], a[-1] = -c, d
    return a


def settled_blocks(a, seq, levels):
    return _cpu.companion_pack([], a, seq, levels)[len(a):].reshape(levels, len(a), len(a))


# Entries far below a power's largest, past the stepping budget: under one exponent a matrix they were truncated to 0
# (from 2^-255 of the largest down), two widths agreed on the zeros, and 0 came out for inf, -1e-80 and -3.4e46. Each
# entry now carries a bound on its error and the width grows until every bound settles one double: the exact value
# rounded, bit for bit.
SMALL_ENTRIES = {
    "poles-1e308": (np.array([1e308, 1e308]), 2**22 + 1, 1),
    "poles-2-and-1e-90": (np.poly([2.0, 1e-90])[1:], 2**22 + 1, 1),
    "poles-1-and-1e-80": (np.array([-1.0, 1e-80]), 2**22 + 1, 2),
    "taps-1e300-and-1e-300": (np.array([-1e300, 1e-300]), 2**22 + 1, 2),
    "unit-circle-300-levels": (np.array([-(0.5 + 2**-20), 1.0]), 3, 300),
}


@pytest.mark.parametrize("name", SMALL_ENTRIES)
def test_companion_pack_settles_entries_far_below_the_largest(name):
    a, seq, levels = SMALL_ENTRIES[name]
    assert np.array_equal(settled_blocks(a, seq, levels), exact_powers_squared(a, seq, levels))


# y[t] = c y[t-1] - d y[t-na]: columns 1.. are d times column 0, 1e-300 far below it (-3.4e46 beside inf at na 32;
# 1e-89 beside 1e111 at na 16, all finite).
@pytest.mark.parametrize("na,c,d,seq", [(32, 1.05, 1e-300, 16385), (16, 1 + 2**-8, 1e-200, 2**16 + 1)])
def test_companion_pack_delayed_feedback_in_closed_form(na, c, d, seq):
    a = delayed_feedback(na, c, d)
    assert np.array_equal(settled_blocks(a, seq, 1)[0], delayed_feedback_power(c, d, na, seq))


def test_companion_pack_widens_to_4096_bits_whatever_the_cost():
    """Entries 2^-2792 of the largest take more than 2048 bits: every level is the exact sign pattern of a power far
    past double's range (that of the dominant pole's right and left vectors: column 0 positive, the others
    negative)."""
    a = delayed_feedback(8, 2.0**128, 2.0**-1000)
    want = np.full((8, 8), -np.inf)
    want[:, 0] = np.inf
    assert all(np.array_equal(block, want) for block in settled_blocks(a, 2**18 + 1, 100))


# Where 4096 bits do not settle an entry, ValueError rather than a guess: poles on the unit circle lose a bit a level
# (given as inf from level 8140 on, where the exact powers stay below 1), entries 2^-5574 of the largest were 0.
@pytest.mark.parametrize("a,seq,levels,text", [
    (np.array([-(0.5 + 2**-20), 1.0]), 3, 12000, r"M\^\(3 2\^\d+\) needs more than 4096 bits"),
    (delayed_feedback(8, 2.0**300, 2.0**-1074), 2**18 + 1, 100, r"M\^\(262145 2\^0\) needs more than 4096 bits"),
], ids=["unit-circle-12000-levels", "entries-2^-5574-of-the-largest"])
def test_companion_pack_refuses_what_it_cannot_settle(a, seq, levels, text):
    with pytest.raises(ValueError, match=r"^companion_pack: the powers could not be determined: " + text):
        _cpu.companion_pack([], a, seq, levels)


# Where stepping stops and squaring begins: a table is stepped while that costs at most 2^18 steps x na^2 or what
# squaring it would cost, each step whose values are subnormal counted 16 times. Both sides of the switch against the
# exact powers (stepped to seq 2^22 at na 2 before: 2 to 4 s, 20 s and more through subnormals).
ROUTE_SWITCH = {
    "order-2-stepped": (np.array([-0.5, 0.1]), 2**16, 1),
    "order-2-squared": (np.array([-0.5, 0.1]), 2**16 + 1, 1),
    "unit-circle-stepped-then-squared": (np.array([-2 * np.cos(0.1234), 1.0]), 2**14, 4),
    "subnormal-steps-squared": (np.array([1e-300, 1e-300]), 2**16 + 1, 1),
    "butter-16-f32-stepped": (BUTTER_16_F32, 4095, 1),
    "butter-16-f32-squared": (BUTTER_16_F32, 4096, 1),
    # Within the plain cost, but stopped by its subnormal steps: the later blocks squared.
    "subnormal-steps-order-8": (np.full(8, 1e-300), 16, 8),
}


@pytest.mark.parametrize("name", ROUTE_SWITCH)
def test_companion_pack_either_side_of_the_route_switch(name):
    a, seq, levels = ROUTE_SWITCH[name]
    assert np.array_equal(settled_blocks(a, seq, levels), exact_powers_squared(a, seq, levels)), name


# A NaN or infinite feedback tap has no powers to stand for: refused with lfilter's text on either route, before the
# table's size is checked.
@pytest.mark.parametrize("a,seq,levels,text", [
    ([-0.5, np.nan], 3, 2, "a[1] = nan"),
    ([np.inf, 0.25], 4194305, 2, "a[0] = inf"),
    ([0.5, 0.1, -np.inf], 16, 8, "a[2] = -inf"),
    ([np.nan], -1, 3, "a[0] = nan"),
    ([0.5, np.inf], 3, 0, "a[1] = inf"),
    (np.r_[np.zeros((1 << 16) - 1), -np.inf], 1, 2**31 - 1, "a[65535] = -inf"),
])
def test_companion_pack_refuses_non_finite_taps(a, seq, levels, text):
    with pytest.raises(ValueError) as info:
        _cpu.companion_pack([1.0, 0.5], a, seq, levels)
    assert str(info.value) == "companion_pack: a must be finite, got " + text


def test_companion_pack_copies_non_finite_b():
    """b is only copied into the table: the filters take a non-finite b, as scipy's does, and give NaN."""
    b = [np.nan, np.inf, -np.inf]
    assert np.array_equal(_cpu.companion_pack(b, [0.5], 3, 1), b + [0.5, -0.125], equal_nan=True)


# ---- errors

X2 = np.ones((2, 8))


@pytest.mark.parametrize("fn,args,exc,text", [
    (_cpu.lfilter_cpu, (np.ones(8), [1.0], []), ValueError, "lfilter: expected a 2-D (rows, samples) array"),
    (_cpu.lfilter_cpu, (np.ones((1, 2, 8)), [1.0], []), ValueError, "lfilter: expected a 2-D (rows, samples) array"),
    (_cpu.lfilter_cpu, (X2, [[1.0]], []), ValueError, "lfilter: coefficients must be 1-D"),
    (_cpu.lfilter_cpu, (X2, [1.0], 0.5), ValueError, "lfilter: coefficients must be 1-D"),
    (_cpu.lfilter_cpu, (X2.astype(np.float16), [1.0], []), TypeError,
     "float16 input is not supported here; cast to float32"),
    # History shorter than the filter reads: refused before anything runs.
    (_cpu.lfilter_cpu, (X2, [1.0, 2.0, 3.0], [], np.ones(3), None), ValueError,
     "lfilter: xh must hold rows x (nb - 1) values"),
    (_cpu.lfilter_cpu, (X2, [1.0, 2.0], [0.5], np.ones(2), None), ValueError, "lfilter: yh must hold rows x na values"),
    (_cpu.lfilter_cpu, (X2, [1.0, 2.0], [0.5, 0.1], np.ones(2), np.ones(3)), ValueError,
     "lfilter: yh must hold rows x na values"),
    (_cpu.lfilter_cpu, (X2, [1.0], [0.5], np.zeros(0), np.ones((2, 0))), ValueError,
     "lfilter: yh must hold rows x na values"),
    (_cpu.pinv_fat, (np.ones((3, 2)),), ValueError, "pinv_fat: expected rows <= cols (short-fat)"),
    (_cpu.pinv_fat, (np.ones(3),), ValueError, "pinv_fat: expected a 2-D matrix"),
    (_cpu.pinv_fat, (np.ones((1, 2, 3)),), ValueError, "pinv_fat: expected a 2-D matrix"),
    (_cpu.pinv_fat, (np.array([["a", "b"]]),), ValueError, "pinv_fat: expected a 2-D matrix"),
    (_cpu.companion_pack, ([[1.0]], [0.5], 1, 1), ValueError, "companion_pack: coefficients must be 1-D"),
    (_cpu.companion_pack, ([1.0], 0.5, 1, 1), ValueError, "companion_pack: coefficients must be 1-D"),
    (_cpu.companion_pack, (["x"], [0.5], 1, 1), ValueError, "companion_pack: coefficients must be 1-D"),
    (_cpu.companion_pack, ([1.0], [0.5], 1, 2**31), TypeError, None),
    # 2^31 - 1 blocks of 2^32 values: the length leaves 64 bits.
    (_cpu.companion_pack, ([], np.zeros(1 << 16), 1, 2**31 - 1), OverflowError, None),
])
def test_errors(fn, args, exc, text):
    with pytest.raises(exc) as info:
        fn(*args)
    if text:
        assert str(info.value) == text
