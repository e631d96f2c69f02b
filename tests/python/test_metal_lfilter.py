"""GPU IIR filtering by block scan: the staged and resident entries against a float64 recursion
(scipy.signal.lfilter) and _cpu.lfilter_cpu, history carried across a split, and the coefficient block built on the
GPU against one built in numpy."""
import itertools

import numpy as np
import pytest
import scipy.signal
from companion_exact import exact_powers, sections_a
from metal_helpers import DeviceTensor, resident, resident_many

from tonvik import _cpu, _metal

F32 = np.float32


def stable_feedback(rng, p, top=0.97):
    """a (no leading 1) of a filter with poles of radius top - 0.12 to top: slow enough to decay that every scan level
    carries weight."""
    poles = []
    while len(poles) < p:
        if p - len(poles) >= 2:
            z = rng.uniform(top - 0.12, top) * np.exp(1j * rng.uniform(0.1, 3.0))
            poles += [z, np.conj(z)]
        else:
            poles.append(rng.choice([-1, 1]) * rng.uniform(top - 0.12, top))
    return np.poly(poles).real[1:].astype(F32)


def clustered_feedback(p, top):
    """a (no leading 1) with pole pairs crowded just inside radius top (angles 0.25 apart, radii 1% apart) and one
    real pole for odd p: the companion powers of such filters grow by hundreds before they decay."""
    poles = []
    for j in range(p // 2):
        z = top * (1 - 0.01 * j) * np.exp(1j * (0.5 + 0.25 * j))
        poles += [z, np.conj(z)]
    if p % 2:
        poles.append(0.97 * top)
    return np.poly(poles).real[1:].astype(F32)


def companion(a):
    p = len(a)
    A = np.zeros((p, p))
    A[0] = -np.asarray(a, np.float64)
    A[np.arange(1, p), np.arange(p - 1)] = 1
    return A


def powers(a):
    """A^16 ... A^2048 in float64. Stepped one sample at a time: repeated squaring compounds its rounding level by
    level and loses the digits of the small powers."""
    A, S, out = companion(a), np.eye(len(a)), []
    for k in range(1, 2049):
        S = A @ S
        if k >= 16 and k & (k - 1) == 0:
            out.append(S)
    return out


def block(b, a):
    """b, a, then A^16 ... A^2048 row-major, computed in float64."""
    return np.concatenate([b, a] + [P.ravel() for P in powers(a)]).astype(F32)


def coefficients(rng, p, m1):
    b = rng.uniform(-1, 1, m1).astype(F32)
    a = stable_feedback(rng, p)
    return b, a, block(b, a)


def reference(x, b, a):
    return scipy.signal.lfilter(b.astype(np.float64), np.r_[1.0, a.astype(np.float64)], x.astype(np.float64), axis=-1)


def worst_row_err(got, want):
    """The worst row's max |got - want| / max |want|."""
    return (np.abs(got - want).max(axis=-1) / np.abs(want).max(axis=-1)).max()


def within(got, want, tol=1e-4):
    scale = np.abs(want).max(axis=-1, keepdims=True)
    assert np.all(np.abs(got - want) <= tol * scale)


@pytest.mark.parametrize("T", [5, 16, 4096, 5000, 10000])
@pytest.mark.parametrize("p", [1, 2, 4])
@pytest.mark.parametrize("m1", [1, 3])
def test_staged_matches_the_recursion(rng, T, p, m1):
    b, a, cf = coefficients(rng, p, m1)
    x = rng.standard_normal((2, T)).astype(F32)
    got = _metal.lfilter_staged(x, cf, p, m1)
    assert got.dtype == F32 and got.shape == x.shape
    within(got, reference(x, b, a))
    within(got, _cpu.lfilter_cpu(x, b, a))


@pytest.mark.parametrize("poles", [[0.999], [0.998 * np.exp(0.05j), 0.998 * np.exp(-0.05j)]], ids=["real", "pair"])
def test_slow_poles_reach_every_scan_level(rng, poles):
    # A state that outlives 2048 samples: a wrong power at any level shows (at least 1% of the row maximum).
    b, a = np.array([1.0], F32), np.poly(poles).real[1:].astype(F32)
    x = rng.standard_normal((2, 10000)).astype(F32)
    got = _metal.lfilter_staged(x, block(b, a), len(poles), 1)
    within(got, reference(x, b, a))
    within(got, _cpu.lfilter_cpu(x, b, a))


@pytest.mark.parametrize("p,m1,k", [(2, 3, 1234), (4, 3, 4100), (1, 1, 7)])
def test_history_continues_a_split_row(rng, p, m1, k):
    b, a, cf = coefficients(rng, p, m1)
    x = rng.standard_normal((3, 5000)).astype(F32)
    whole = _metal.lfilter_staged(x, cf, p, m1)
    first = _metal.lfilter_staged(x[:, :k], cf, p, m1)
    xh = np.ascontiguousarray(x[:, k - (m1 - 1):k])
    zy = np.ascontiguousarray(first[:, ::-1][:, :p])  # newest first
    second = _metal.lfilter_staged(x[:, k:], cf, p, m1, xh, zy)
    within(np.concatenate([first, second], axis=1), whole)
    within(second, reference(x, b, a)[:, k:])
    # The resident entry reads the same history.
    got = resident_many(lambda xc, yc: _metal.lfilter_resident(xc, yc, cf, p, m1, xh, zy),
                        [np.ascontiguousarray(x[:, k:])], second, offsets=[12], out_offset=20)
    assert np.array_equal(got, second)
    # History is read as flat values, whatever its shape, as _cpu reads it.
    flat = _metal.lfilter_staged(x[:, k:], cf, p, m1, xh.reshape(-1), zy.reshape(1, -1))
    assert np.array_equal(flat, second)


@pytest.mark.parametrize("p,m1", [(1, 1), (2, 3), (4, 3)])
def test_pack_builds_the_block(rng, p, m1):
    b, a, want = coefficients(rng, p, m1)
    got = resident_many(lambda bc, ac, cc: _metal.lfilter_pack_resident(bc, ac, cc, p, m1), [b, a],
                        np.zeros(m1 + p + 8 * p * p, F32), offsets=[4, 8], out_offset=12)
    assert np.array_equal(got[: m1 + p], np.concatenate([b, a]))
    assert np.allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


@pytest.mark.parametrize("p,m1", [(1, 1), (2, 3), (4, 3), (7, 3), (8, 3), (12, 3)])
def test_high_orders_stay_near_the_serial_filter(rng, p, m1):
    # Poles up to 0.95, crowded: from order 4 the powers reach tens to thousands, which float32 squarings and an
    # uncorrected scan turn into errors far above the serial filter's. Two tiles, so the carry between them counts.
    b, a = rng.uniform(-1, 1, m1).astype(F32), clustered_feedback(p, 0.95)
    x = rng.standard_normal((2, 5000)).astype(F32)
    want = reference(x, b, a)
    bound = 10 * worst_row_err(_cpu.lfilter_cpu(x, b, a), want)
    cf = block(b, a)
    dev = [DeviceTensor(b), DeviceTensor(a), DeviceTensor(np.zeros_like(cf))]
    try:
        _metal.lfilter_pack_resident(*[t.cap for t in dev], p, m1)
        packed = dev[2].read().copy()
        assert np.array_equal(packed[: m1 + p], cf[: m1 + p])
        for got, P in zip(packed[m1 + p:].reshape(8, p, p), powers(a)):
            assert np.all(np.abs(got - P) <= np.spacing(np.abs(P).max().astype(F32)))
        for blk, cap in [(cf, cf), (packed, dev[2].cap)]:
            staged = _metal.lfilter_staged(x, blk, p, m1)
            assert worst_row_err(staged, want) <= bound
            assert np.array_equal(resident(lambda xc, yc: _metal.lfilter_resident(xc, yc, cap, p, m1), x, x), staged)
    finally:
        for t in dev:
            t.free()


def crowded_feedback(p, top, spread):
    """a (no leading 1) with the pole pairs of resonator banks and narrow band-pass designs: angles 1 to 1 + spread
    rad, radii top - 0.03 to top, and a real pole for odd p. Rounding a to float32 moves such poles by up to 0.06; the
    float32 a is the filter under test."""
    pairs, poles = p // 2, []
    for j in range(pairs):
        f = j / max(pairs - 1, 1)
        z = (top - 0.03 * f) * np.exp(1j * (1 + spread * f))
        poles += [z, np.conj(z)]
    if p % 2:
        poles.append(top - 0.015)
    return np.poly(poles).real[1:].astype(F32)


ISSUE_POLES = [0.96 * np.exp(1j * t) for t in (0.5, 0.6, 0.7)]

# Largest row sums of the block's powers from 20 to 1.2e5; from 7.3e3 up the float32 scan alone was off by 0.04 to
# 280 of the rows' size. Orders up to 13 have the two-float scan.
CROWDED = {
    "p4-r0.97-0.1rad": crowded_feedback(4, 0.97, 0.1),
    "p6-r0.97-0.1rad": crowded_feedback(6, 0.97, 0.1),
    "p7-issue": np.poly(ISSUE_POLES + [np.conj(z) for z in ISSUE_POLES] + [0.96]).real[1:].astype(F32),
    "p8-r0.97-0.1rad": crowded_feedback(8, 0.97, 0.1),
    "p10-r0.93-0.2rad": crowded_feedback(10, 0.93, 0.2),
    "p12-r0.93-0.3rad": crowded_feedback(12, 0.93, 0.3),
    "p13-r0.90-0.3rad": crowded_feedback(13, 0.9, 0.3),
}


def continued(b, a, x, xh, past):
    """The float64 recursion of x continued from the float32 history xh and past (both oldest first)."""
    zi = scipy.signal.lfiltic(b.astype(np.float64), np.r_[1.0, a.astype(np.float64)],
                              past[::-1].astype(np.float64), xh[::-1].astype(np.float64))
    return scipy.signal.lfilter(b.astype(np.float64), np.r_[1.0, a.astype(np.float64)], x.astype(np.float64), zi=zi)[0]


@pytest.mark.parametrize("a", CROWDED.values(), ids=CROWDED.keys())
def test_crowded_poles_stay_near_the_serial_filter(rng, a):
    # Whole rows of three tiles, and their last two tiles continued from history: within 10x the serial float32
    # filter's error (or 1e-4) of the float64 recursion of the same float32 data.
    p, m1, k = len(a), 3, 3000
    b = np.array([1, -0.5, 0.25], F32)
    x = rng.standard_normal((2, 9000)).astype(F32)
    cf = block(b, a)
    whole = _metal.lfilter_staged(x, cf, p, m1)
    want = reference(x, b, a)
    assert worst_row_err(whole, want) <= max(10 * worst_row_err(_cpu.lfilter_cpu(x, b, a), want), 1e-4)

    rest = np.ascontiguousarray(x[:, k:])
    xh = np.ascontiguousarray(x[:, k - (m1 - 1):k])
    past = want[:, k - p:k].astype(F32)
    got = _metal.lfilter_staged(rest, cf, p, m1, xh, np.ascontiguousarray(past[:, ::-1]))
    want = np.stack([continued(b, a, *rows) for rows in zip(rest, xh, past)])
    assert worst_row_err(got, want) <= max(10 * worst_row_err(_cpu.lfilter_cpu(rest, b, a, xh, past), want), 1e-4)

    # A block on the GPU, which no host check reads, takes the same path in the kernel.
    block_t = DeviceTensor(cf)
    try:
        assert np.array_equal(resident(lambda xc, yc: _metal.lfilter_resident(xc, yc, block_t.cap, p, m1), x, x), whole)
    finally:
        block_t.free()


# Past a row sum of 2048 the float32 scan's rows were off by 0.04 to 1e16 of their size (orders from 14 have no room
# for the two-float scan), past 3e5 the two-float scan's by 0.6 to 1e8: such filters take the serial route.
PAST_THE_SCAN = [(12, 0.97), (14, 0.9)]


@pytest.mark.parametrize("p,top", PAST_THE_SCAN, ids=["p12-two-float", "p14-float32"])
def test_blocks_past_the_scans_reach_take_the_serial_route(rng, p, top):
    # Within 10x the serial float32 filter's error of the float64 recursion; a block on the GPU takes the same route.
    m1 = 3
    b, a = np.array([1, -0.5, 0.25], F32), crowded_feedback(p, top, 0.3)
    cf = block(b, a)
    x = rng.standard_normal((2, 5000)).astype(F32)
    want = reference(x, b, a)
    got = _metal.lfilter_staged(x, cf, p, m1)
    assert worst_row_err(got, want) <= 10 * worst_row_err(_cpu.lfilter_cpu(x, b, a), want)
    block_t = DeviceTensor(cf)
    try:
        assert np.array_equal(resident(lambda xc, yc: _metal.lfilter_resident(xc, yc, block_t.cap, p, m1), x, x), got)
    finally:
        block_t.free()


def test_resident_capsule_block_at_an_offset_starts_at_rest(rng):
    p, m1 = 2, 3
    b, a, cf = coefficients(rng, p, m1)
    x = rng.standard_normal((3, 5000)).astype(F32)
    staged = _metal.lfilter_staged(x, cf, p, m1)
    block_t = DeviceTensor(cf, 64)
    try:
        got = resident_many(lambda xc, yc: _metal.lfilter_resident(xc, yc, block_t.cap, p, m1), [x], staged)
        assert np.array_equal(got, staged)
        # History beside a capsule block is not read.
        hist = (np.ones((3, m1 - 1), F32), np.ones((3, p), F32))
        got = resident_many(lambda xc, yc: _metal.lfilter_resident(xc, yc, block_t.cap, p, m1, *hist), [x], staged)
        assert np.array_equal(got, staged)
    finally:
        block_t.free()


def test_zy_without_xh_is_ignored_and_empty_rows(rng):
    b, a, cf = coefficients(rng, 2, 3)
    x = rng.standard_normal((2, 100)).astype(F32)
    assert np.array_equal(_metal.lfilter_staged(x, cf, 2, 3, None, np.ones((2, 2), F32)),
                          _metal.lfilter_staged(x, cf, 2, 3))
    assert _metal.lfilter_staged(x[:0], cf, 2, 3).shape == (0, 100)
    assert _metal.lfilter_staged(x[:, :0], cf, 2, 3).shape == (2, 0)


X = np.ones((2, 50), F32)
CF = block(np.ones(3, F32), np.array([0.5, 0.1], F32))  # p 2, m1 3: 37 values
CF_INF, CF_NAN = CF.copy(), CF.copy()
CF_INF[3:5], CF_NAN[4] = [-1.05, 0], np.nan  # a with a pole at 1.05, a NaN in a

STAGED_REFUSALS = [
    ((X[0], CF, 2, 3), ValueError, r"lfilter: expected a 2-D \(rows, samples\) array"),
    ((X, CF, -1, 3), ValueError, "lfilter: p must be non-negative, got -1"),
    ((X, CF, 2, -1), ValueError, "lfilter: m1 must be non-negative, got -1"),
    ((X, np.ones(40 + 3 + 8 * 1600, F32), 40, 3), ValueError,
     "lfilter: p = 40 needs 40960 bytes of threadgroup memory"),
    ((X, CF[:-1], 2, 3), ValueError, r"lfilter: cf must hold m1 \+ p \+ 8 p\^2 = 37 values, got 36"),
    ((X, np.float32(1), 2, 3), ValueError, "lfilter: cf must be 1-D"),
    ((X, np.zeros((10**9, 0), F32), 2, 3), ValueError, "lfilter: cf must be 1-D"),
    ((X, CF_INF, 2, 3), ValueError,
     r"lfilter: A\^2048 of cf's a, the companion matrix's power, has a row sum of \|entries\| of inf: the filter is "
     r"unstable in float32"),
    ((X, CF_NAN, 2, 3), ValueError, r"lfilter: a must be finite, got a\[1\] = nan"),
    ((X, CF, 2, 3, np.ones((2, 2), F32)), ValueError, "lfilter: xh needs zy"),
    ((X, CF, 2, 3, np.ones(3, F32), np.ones((2, 2), F32)), ValueError, r"lfilter: xh must hold rows x \(m1 - 1\)"),
    ((X, CF, 2, 3, np.ones((2, 2), F32), np.ones(3, F32)), ValueError, "lfilter: zy must hold rows x p"),
]


@pytest.mark.parametrize("args,exc,match", STAGED_REFUSALS)
def test_staged_refusals(args, exc, match):
    with pytest.raises(exc, match=match):
        _metal.lfilter_staged(*args)


def refused(fn, inputs, out, exc, match):
    """fn(*caps, out_cap) raises; the output keeps its bytes."""
    srcs = [DeviceTensor(x) for x in inputs]
    dst = DeviceTensor(out)
    try:
        with pytest.raises(exc, match=match):
            fn(*[s.cap for s in srcs], dst.cap)
        assert dst.untouched() and np.array_equal(dst.read(), out)
    finally:
        for t in srcs + [dst]:
            t.free()


Y = np.full((2, 50), 7, F32)
B3, A2 = np.ones(3, F32), np.array([0.5, 0.1], F32)
CFOUT = np.full(37, 7, F32)
CF64 = np.ones(37, np.float64)
CF_SLOW = block(B3, np.array([-1.999, 0.999], F32))  # poles 0.999 and 1: far past the scan's time constants

RESIDENT_REFUSALS = [
    (lambda x, y: _metal.lfilter_resident(x, y, CF, 2, 3), [X.astype(np.float64)], Y, ValueError,
     "lfilter: x must be float32"),
    (lambda x, y: _metal.lfilter_resident(x, y, CF, 2, 3), [X[0]], Y, ValueError, "lfilter: expected a 2-D"),
    (lambda x, y: _metal.lfilter_resident(x, y, CF, 2, 3), [X], Y[:, :49], ValueError,
     "lfilter: y must be float32 of shape"),
    (lambda x, y: _metal.lfilter_resident(x, y, CF, -1, 3), [X], Y, ValueError, "lfilter: p must be non-negative"),
    (lambda x, y: _metal.lfilter_resident(x, y, CF[:30], 2, 3), [X], Y, ValueError, "lfilter: cf must hold"),
    (lambda x, y: _metal.lfilter_resident(x, y, CF, 2, 3, np.ones((2, 2), F32)), [X], Y, ValueError,
     "lfilter: xh needs zy"),
    (lambda x, c, y: _metal.lfilter_resident(x, y, c, 2, 3), [X, CF64], Y, ValueError,
     "lfilter: cf must be float32"),
    (lambda x, c, y: _metal.lfilter_resident(x, y, c, 2, 3), [X, CF[:36]], Y, ValueError, "lfilter: cf must hold"),
    (lambda x, c, y: _metal.lfilter_resident(x, y, c, 2, 3), [X, CF[:, None]], Y, ValueError,
     r"^lfilter: cf must hold m1 \+ p \+ 8 p\^2 = 37 values, 1-D, got shape \(37, 1\)$"),
    (lambda x, c, y: _metal.lfilter_resident(x, y, c, 2, 3), [X, CF[None]], Y, ValueError,
     r"^lfilter: cf must hold m1 \+ p \+ 8 p\^2 = 37 values, 1-D, got shape \(1, 37\)$"),
    (lambda x, y: _metal.lfilter_resident(X, y, CF, 2, 3), [X], Y, ValueError, "expected a DLPack 'dltensor' capsule"),
    # In place, on the scan, the serial (a slow pole) and the FIR routes and with a block on the GPU: every route reads
    # inputs that an earlier output would have overwritten.
    (lambda x, y: _metal.lfilter_resident(y, y, CF, 2, 3), [X], Y, ValueError, "lfilter: x and y overlap"),
    (lambda x, y: _metal.lfilter_resident(y, y, CF_SLOW, 2, 3), [X], Y, ValueError, "lfilter: x and y overlap"),
    (lambda x, y: _metal.lfilter_resident(y, y, B3, 0, 3), [X], Y, ValueError, "lfilter: x and y overlap"),
    (lambda x, c, y: _metal.lfilter_resident(y, y, c, 2, 3), [X, CF], Y, ValueError, "lfilter: x and y overlap"),
    (lambda b, a, c: _metal.lfilter_pack_resident(b, a, c, 2, 3), [B3.astype(np.float64), A2], CFOUT, ValueError,
     "lfilter pack: b, a and cf must be float32"),
    (lambda b, a, c: _metal.lfilter_pack_resident(b, a, c, 2, 3), [B3[:2], A2], CFOUT, ValueError,
     "lfilter pack: b must hold m1 = 3 values"),
    (lambda b, a, c: _metal.lfilter_pack_resident(b, a, c, 2, 3), [B3, A2[:1]], CFOUT, ValueError,
     "lfilter pack: a must hold p = 2 values"),
    (lambda b, a, c: _metal.lfilter_pack_resident(b, a, c, 2, 3), [B3, A2], CFOUT[:36], ValueError,
     r"lfilter pack: cf must be float32 of shape \(37,\)"),
    (lambda b, a, c: _metal.lfilter_pack_resident(b, a, c, 0, 3), [B3, A2], CFOUT, ValueError,
     "lfilter pack: p must be at least 1, got 0"),
    (lambda b, a, c: _metal.lfilter_pack_resident(b, a, c, 2, -1), [B3, A2], CFOUT, ValueError,
     "lfilter: m1 must be non-negative"),
]


@pytest.mark.parametrize("fn,inputs,out,exc,match", RESIDENT_REFUSALS)
def test_resident_refusals(fn, inputs, out, exc, match):
    refused(fn, inputs, out, exc, match)


FIR_CASES = [("staged", 0, np.nan), ("staged", 0, np.inf), ("resident", 0, np.nan), ("capsule block", 0, np.nan),
             ("staged", 2, np.nan), ("staged", 2, -np.inf)]


@pytest.mark.parametrize("entry,p,bad", FIR_CASES)
def test_no_feedback_keeps_a_nan_to_the_taps_that_read_it(entry, p, bad):
    # p = 0 or an all-zero a: the outputs reading the bad sample are NaN or infinite as scipy's are, the rest of the
    # row exact sums of the taps (a scan carried the NaN through its zero powers to the row's end).
    b = np.array([0.25, 0.5, -0.25], F32)
    x = np.random.default_rng(5).standard_normal((2, 5000)).astype(F32)
    x[0, 100], x[1, 4500] = bad, bad
    cf = block(b, np.zeros(p, F32)) if p else b
    if entry == "staged":
        got = _metal.lfilter_staged(x, cf, p, 3)
    elif entry == "resident":
        got = resident(lambda xc, yc: _metal.lfilter_resident(xc, yc, cf, p, 3), x, x)
    else:
        got = resident_many(lambda xc, c, yc: _metal.lfilter_resident(xc, yc, c, p, 3), [x, cf], x)
    with np.errstate(invalid="ignore"):
        want = scipy.signal.lfilter(b.astype(np.float64), [1.0], x.astype(np.float64), axis=-1)
    assert np.array_equal(np.isnan(got), np.isnan(want)) and np.array_equal(np.isinf(got), np.isinf(want))
    ok = np.isfinite(want)
    assert np.allclose(got[ok], want[ok], rtol=1e-6, atol=1e-6)


def accuracy_failures(name, b, a, cf, x, k, on_gpu=False):
    """Filters x whole and continued from sample k with the block cf of the float32 taps b, a; returns what fell
    outside max(10x the serial float32 filter's error, 2^-20 max(G, 1)) of the float64 recursion, G being the largest
    row sum of the powers of the float32 a. A refusal is allowed only where the serial filter's error passes 1e-3.
    on_gpu: the whole rows again with cf on the GPU, which the host never reads, bit for bit."""
    p, m1 = len(a), len(b)
    G = np.abs(block(b, a)[m1 + p:].reshape(8, p, p)).sum(axis=2).max()
    want = reference(x, b, a)
    cpu = worst_row_err(_cpu.lfilter_cpu(x, b, a), want)
    try:
        got = _metal.lfilter_staged(x, cf, p, m1)
    except ValueError as err:
        return [] if cpu > 1e-3 else [f"{name}: refused ({err}) where the serial filter's error is {cpu:.2g}"]
    out = []
    err = worst_row_err(got, want)
    if not err <= max(10 * cpu, 2.0**-20 * max(G, 1)):
        out.append(f"{name} whole: {err:.2g} (serial {cpu:.2g}, G {G:.3g})")
    if on_gpu:  # the same powers and the same route
        block_t = DeviceTensor(cf)
        try:
            if not np.array_equal(resident(lambda xc, yc: _metal.lfilter_resident(xc, yc, block_t.cap, p, m1), x, x),
                                  got):
                out.append(f"{name}: the block on the GPU gave other rows")
        finally:
            block_t.free()
    rest, xh, past = np.ascontiguousarray(x[:, k:]), np.ascontiguousarray(x[:, k - (m1 - 1):k]), want[:, k - p:k]
    past = past.astype(F32)
    want = np.stack([continued(b, a, *rows) for rows in zip(rest, xh, past)])
    cpu = worst_row_err(_cpu.lfilter_cpu(rest, b, a, xh, past), want)
    err = worst_row_err(_metal.lfilter_staged(rest, cf, p, m1, xh, np.ascontiguousarray(past[:, ::-1])), want)
    if not err <= max(10 * cpu, 2.0**-20 * max(G, 1)):
        out.append(f"{name} continued: {err:.2g} (serial {cpu:.2g}, G {G:.3g})")
    return out


def scipy_design(family, btype, order, cutoff):
    """b, a (with its leading 1) in float64: band designs span cutoff to 1.6 cutoff + 0.02 with order / 2 sections."""
    extra = {"butter": (), "cheby1": (1,), "cheby2": (40,), "ellip": (1, 40), "bessel": ()}[family]
    band = btype in ("bandpass", "bandstop")
    wn = [cutoff, 1.6 * cutoff + 0.02] if band else cutoff
    return getattr(scipy.signal, family)(order // 2 if band else order, *extra, wn, btype)


@pytest.fixture(scope="module")
def design_rows():
    return np.random.default_rng(79).standard_normal((2, 9000)).astype(F32)


@pytest.mark.parametrize("btype", ["lowpass", "highpass", "bandpass", "bandstop"])
@pytest.mark.parametrize("family", ["butter", "cheby1", "cheby2", "ellip", "bessel"])
def test_scipy_designs_stay_near_the_serial_filter(design_rows, family, btype):
    # Orders 2 to 8 and cutoffs 0.015 to 0.35, the block built from the float32 taps and, as users build it, from the
    # float64 design (its powers then belong to another a than the recursion's). High-pass and band-stop designs
    # with low cutoffs were off by up to 1e2 of the rows, float64-built blocks by up to 1e5.
    failures = []
    for order, cutoff in itertools.product([2, 3, 4, 6, 8], [0.015, 0.05, 0.15, 0.35]):
        if btype.startswith("band") and order % 2:
            continue
        b64, a64 = scipy_design(family, btype, order, cutoff)
        b, a = b64.astype(F32), a64[1:].astype(F32)
        if np.abs(np.roots(np.r_[1.0, a.astype(np.float64)])).max() >= 1:
            # Unstable once rounded to float32 (57 of the README's 320 designs): refused, or its rows grow as _cpu's.
            try:
                with np.errstate(over="ignore", invalid="ignore"):
                    grown = not np.abs(_metal.lfilter_staged(design_rows, block(b, a), len(a), len(b))).max() <= 1e6
            except ValueError as e:
                grown = "unstable in float32" in str(e)
            if not grown:
                failures.append(f"{family} {btype} {order} {cutoff}: unstable in float32, neither refused nor grown")
            continue
        with np.errstate(over="ignore"):  # powers past float32 range: refused as unstable
            f64 = _cpu.companion_pack(b64, a64[1:], 16, 8).astype(F32)
        for built, cf in [("f32", block(b, a)), ("f64", f64)]:
            failures += accuracy_failures(f"{family} {btype} {order} {cutoff} {built}", b, a, cf, design_rows, 5000,
                                          on_gpu=True)
    assert not failures, failures


def slow_pole_feedback(p):
    """a of order p: a double pole at 0.999 with pairs at radius 0.9 (and -0.9 for odd p), in float64."""
    ang = np.linspace(0.3, 2.9, (p - 2) // 2)
    poles = [0.999, 0.999] + [0.9 * np.exp(s * 1j * t) for t in ang for s in (1, -1)] + [-0.9] * (p % 2)
    return np.poly(poles).real[1:]


@pytest.mark.parametrize("p", [16, 17, 21, 24, 32])
def test_slow_poles_at_high_orders_hold_over_long_rows(p):
    # Rows of 2^18 samples (64 tiles): past order 16 such filters came out off by up to 1e22 of the rows from the
    # fifth tile on. Blocks built from the float64 taps.
    b64 = np.array([1, -0.5, 0.25])
    a64 = slow_pole_feedback(p)
    b, a = b64.astype(F32), a64.astype(F32)
    x = np.random.default_rng(p).standard_normal((2, 1 << 18)).astype(F32)
    cf = _cpu.companion_pack(b64, a64, 16, 8).astype(F32)
    failures = accuracy_failures(f"slow p {p}", b, a, cf, x, 100000)
    assert not failures, failures


def resonator_feedback(side, r, d):
    """a of order 4: two narrow pole pairs at radius r, at angles d and d + 0.003 (z = 1) or pi - d and pi - d + 0.003
    (z = -1)."""
    th = d if side > 0 else np.pi - d
    poles = [r * np.exp(1j * th), r * np.exp(1j * (th + 0.003))]
    return np.poly(poles + [np.conj(z) for z in poles]).real[1:].astype(F32)


# G from 2.4e4 to 1.1e5, all on the two-float scan: a scan taking a block's powers as given, with powers off by 1e-3 of
# a row at such G (squared in double), came out off by 0.2 to 2.7 of the rows from 7e4 up.
RESONATORS = [(1, 0.995, 0.1), (1, 0.995, 0.05), (-1, 0.995, 0.1), (-1, 0.995, 0.05), (-1, 0.993, 0.06)]


@pytest.mark.parametrize("side,r,d", RESONATORS)
def test_resonators_near_plus_minus_one_stay_near_the_serial_filter(side, r, d):
    b, a = np.array([1.0], F32), resonator_feedback(side, r, d)
    x = np.random.default_rng(4).standard_normal((2, 1 << 15)).astype(F32)
    cf = _cpu.companion_pack(b.astype(np.float64), a.astype(np.float64), 16, 8).astype(F32)
    failures = accuracy_failures(f"resonator {side} {r} {d}", b, a, cf, x, 10000)
    assert not failures, failures


def readme_rule(b, a):
    """The README's rule from the float32 taps: (serial route, G) as its recipe computes them."""
    p, bd, ad = len(a), b.astype(np.float64), np.r_[1.0, a.astype(np.float64)]
    G = max(np.abs(P).sum(axis=1).max() for P in powers(a))
    j = np.arange(p)
    start = ((j * j * 7 + j * 13 + 5) % 61 - 30) / 16.0  # newest first
    free = scipy.signal.lfilter([1.0], ad, np.zeros(16384), zi=scipy.signal.lfiltic([1.0], ad, start))[0]
    slow = not np.abs(free[12288:]).max() <= np.exp(-64)
    ha = scipy.signal.lfilter([1.0], ad, np.r_[1.0, np.zeros(15)])
    h = scipy.signal.lfilter(bd, ad, np.r_[1.0, np.zeros(1 << 17)])
    W = max(np.linalg.norm(np.convolve(ha[:n + 1], bd)) for n in range(16)) / np.linalg.norm(h)
    serial = slow or W > 4 or G > (131072 if p <= 13 else 2048) or (p > 16 and G > 4)
    return serial, G


def slow_pair(p, r, angle):
    """b, a (with its leading 1) in float64: a pole pair at radius r and +-angle with the numerator's zeros at 0.99 r,
    and for p > 2 pairs at radius 0.7 spread over the circle."""
    pair = [r * np.exp(1j * angle), r * np.exp(-1j * angle)]
    rest = [0.7 * np.exp(s * 1j * t) for t in np.linspace(0.5, 2.5, (p - 2) // 2) for s in (1, -1)]
    return np.poly([0.99 * z for z in pair]).real, np.poly(pair + rest).real


def fast_and_slow(r):
    """b, a (with its leading 1): a high-pass over the poles 0.5 and r, a exact in float32."""
    return np.array([1.0, -1.0]), np.array([1.0, -float(np.float32(r + 0.5)), float(np.float32(0.5 * r))])


# Slow poles (time constants of 1e3 to 1e5 samples) took the float32 scan at G of 440 to 2000, where the powers up to
# A^2048 do not see their memory: 5 to 200 times the serial filter's error. Row length, sample to continue from and a
# DC offset of the rows.
LONG_MEMORY = {
    "cheby2(2, 50, 0.00478)": (scipy.signal.cheby2(2, 50, 0.00478), 1 << 16, 40000, 0),
    "cheby2(2, 50, 0.0045)": (scipy.signal.cheby2(2, 50, 0.0045), 1 << 14, 9000, 0),
    "pair 0.99999 at 0.002": (slow_pair(2, 0.99999, 0.002), 1 << 16, 40000, 0),
    "pair 0.99999 at 0.003": (slow_pair(2, 0.99999, 0.003), 1 << 16, 40000, 0),
    "p8 pair 0.99999 at 0.003": (slow_pair(8, 0.99999, 0.003), 1 << 16, 40000, 0),
    "p16 pair 0.99999 at 0.003": (slow_pair(16, 0.99999, 0.003), 1 << 16, 40000, 0),
    "cheby2(4, 40, 0.1474827303)": (scipy.signal.cheby2(4, 40, 0.1474827303), 1 << 16, 40000, 0),
    "iirpeak(0.001, 200)": (scipy.signal.iirpeak(0.001, 200), 1 << 18, 100001, 0),
    "cheby2(1, 60, [5.8e-4, 6.9e-4]) bandpass": (scipy.signal.cheby2(1, 60, [5.8e-4, 6.9e-4], "bandpass"), 1 << 16,
                                                 40000, 0),
    "butter(4, 0.3) highpass, DC 1e4": (scipy.signal.butter(4, 0.3, "highpass"), 1 << 15, 10001, 1e4),
    # A fast pole that a regular start (1, 2 newest first) excites alone: the slow one stays unseen by the route.
    **{f"poles 0.5, 1 - 2^-{k}": (fast_and_slow(1 - 2.0**-k), 1 << 18, 100001, 0) for k in (18, 19)},
}


@pytest.mark.parametrize("design,T,k,dc", LONG_MEMORY.values(), ids=LONG_MEMORY.keys())
def test_long_memory_filters_keep_the_readme_rule(design, T, k, dc):
    # Whole rows and continued from history, blocks from the float32 taps: within the README's bound (2^-21 on the
    # serial route, else 2^-18 max(G, 1)) of the float64 recursion, relative to the larger of the row's largest output
    # and sum |b| times its largest input (history included).
    b, a = design[0].astype(F32), design[1][1:].astype(F32)
    p, m1 = len(a), len(b)
    serial, G = readme_rule(b, a)
    bound = 2.0**-21 if serial else 2.0**-18 * max(G, 1)
    x = (np.random.default_rng(T + k).standard_normal((2, T)) + dc).astype(F32)
    cf = block(b, a)
    rest, xh = np.ascontiguousarray(x[:, k:]), np.ascontiguousarray(x[:, k - (m1 - 1):k])
    want = reference(x, b, a)
    past = want[:, k - p:k].astype(F32)
    runs = [("whole", x, _metal.lfilter_staged(x, cf, p, m1), want),
            ("continued", np.hstack([xh, rest]), _metal.lfilter_staged(rest, cf, p, m1, xh, np.ascontiguousarray(past[:, ::-1])),
             np.stack([continued(b, a, *rows) for rows in zip(rest, xh, past)]))]
    sum_b = np.abs(b.astype(np.float64)).sum()
    for name, inputs, got, ref in runs:
        scale = np.maximum(np.abs(ref).max(axis=-1), sum_b * np.abs(inputs).max(axis=-1))
        err = (np.abs(got - ref).max(axis=-1) / scale).max()
        assert err <= bound, f"{name}: {err:.3g} (bound {bound:.3g}, serial {serial}, G {G:.3g})"


# -- what the coefficient block holds -----------------------------------------------------------------------------

B3F = np.array([0.25, 0.5, -0.25], F32)
TAIL = np.array([0.7, -0.4, 0.3, 0.9, -1.2], F32)  # values past m1 + p: a block built for another order, or anything


def filter_with(entry, x, cf, p, m1, xh=None, zy=None):
    if entry == "staged":
        return _metal.lfilter_staged(x, cf, p, m1, xh, zy)
    if entry == "resident":
        return resident(lambda xc, yc: _metal.lfilter_resident(xc, yc, cf, p, m1, xh, zy), x, x)
    return resident_many(lambda xc, c, yc: _metal.lfilter_resident(xc, yc, c, p, m1), [x, cf], x)


@pytest.mark.parametrize("entry", ["staged", "resident", "capsule"])
@pytest.mark.parametrize("p,tail", [(0, TAIL), (0, block(B3F, A2)[3:]), (2, TAIL), (2, np.full(40, np.nan, F32))],
                         ids=["p0-values", "p0-block-of-p2", "p2-values", "p2-nans"])
def test_values_past_the_block_are_not_read(rng, entry, p, tail):
    # p and m1 say what the block holds: b, a and (p > 0) the powers; what follows changes nothing.
    x = rng.standard_normal((2, 5000)).astype(F32)
    a = A2[:p]
    cf = block(B3F, a) if p else B3F
    got = filter_with(entry, x, np.concatenate([cf, tail]), p, 3)
    assert np.array_equal(got, filter_with(entry, x, cf, p, 3))
    within(got, reference(x, B3F, a), 1e-5)


# -- the block cache ----------------------------------------------------------------------------------------------

TESTING = _metal._testing


def counted(call):
    """call's result and the pipeline lookups it made: 3 for a new block (pack, route and filter kernels), 1 when
    the block came before."""
    before = TESTING.pipeline_lookups()
    out = call()
    return out, TESTING.pipeline_lookups() - before


@pytest.mark.parametrize("entry", ["staged", "resident"])
@pytest.mark.parametrize("p", [0, 2])
def test_a_repeated_block_is_served_bit_identical(rng, entry, p):
    # Streaming: 512-sample blocks of one row continued from history, the same block each call.
    x = rng.standard_normal((1, 512)).astype(F32)
    xh, zy = rng.standard_normal((1, 2)).astype(F32), rng.standard_normal((1, max(p, 1))).astype(F32)
    cf = block(B3F, A2[:p]) if p else B3F
    _metal.clear_tables()
    first, n_first = counted(lambda: filter_with(entry, x, cf, p, 3, xh, zy))
    again, n_again = counted(lambda: filter_with(entry, x, cf.copy(), p, 3, xh, zy))
    _metal.clear_tables()
    cleared, n_cleared = counted(lambda: filter_with(entry, x, cf, p, 3, xh, zy))
    assert (n_first, n_again, n_cleared) == (3, 1, 3)
    assert np.array_equal(first, again) and np.array_equal(first, cleared)


def test_the_block_cache_keeps_the_64_latest_blocks(rng):
    x = rng.standard_normal((1, 64)).astype(F32)
    blocks = [changed(CF23, 0, F32(k)) for k in range(65)]
    _metal.clear_tables()
    for cf in blocks:
        _metal.lfilter_staged(x, cf, 2, 3)
    assert counted(lambda: _metal.lfilter_staged(x, blocks[1], 2, 3))[1] == 1
    assert counted(lambda: _metal.lfilter_staged(x, blocks[0], 2, 3))[1] == 3  # the least recently used went out
    assert counted(lambda: _metal.lfilter_staged(x, blocks[64], 2, 3))[1] == 1


def changed(cf, at, value):
    out = cf.copy()
    out[at] = value
    return out


CF23 = block(B3F, A2)
# (block, p, m1, served) after CF23 at p 2, m1 3: one value changed in b or a (one of them in its last bit), the same
# values read as p 1 (b and a[0]: a prefix of CF23's), a value past a changed (not read: served).
CHANGED_BLOCKS = {
    "b0": (changed(CF23, 0, 0.3), 2, 3, False),
    "b2-last-bit": (changed(CF23, 2, np.nextafter(CF23[2], F32(1))), 2, 3, False),
    "a0": (changed(CF23, 3, 0.45), 2, 3, False),
    "a1": (changed(CF23, 4, -0.1), 2, 3, False),
    "split-p1": (CF23, 1, 3, False),
    "powers": (changed(CF23, 20, 5.0), 2, 3, True),
}


@pytest.mark.parametrize("bits", [64, 0], ids=["hash", "colliding"])
@pytest.mark.parametrize("name", CHANGED_BLOCKS)
def test_a_changed_block_is_not_served_from_the_cache(rng, name, bits):
    cf, p, m1, same = CHANGED_BLOCKS[name]
    x = rng.standard_normal((1, 512)).astype(F32)
    _metal.clear_tables()
    want = _metal.lfilter_staged(x, cf, p, m1)
    TESTING.set_cache_hash_bits(bits)
    try:
        _metal.clear_tables()
        _metal.lfilter_staged(x, CF23, 2, 3)
        got, lookups = counted(lambda: _metal.lfilter_staged(x, cf, p, m1))
    finally:
        TESTING.set_cache_hash_bits(64)
    assert np.array_equal(got, want)
    assert lookups == (1 if same else 3)


@pytest.mark.parametrize("T", [16, 512, 1024])
@pytest.mark.parametrize("name", ["p8-r0.97-0.1rad", "p12-r0.93-0.3rad"])
def test_short_rows_take_the_serial_route(rng, name, T):
    # Filters whose long rows the scan takes (row sums of their powers 2e3 and 1.2e5): rows of up to 1024 samples
    # run serially, within 2^-21 of the float64 recursion, whole and continued from history (the scan is 7e-6 and
    # 3e-5 off rows of 1025).
    a = CROWDED[name]
    p, m1 = len(a), 3
    b = np.array([1, -0.5, 0.25], F32)
    x = rng.standard_normal((2, T)).astype(F32)
    xh, past = rng.standard_normal((2, m1 - 1)).astype(F32), rng.standard_normal((2, p)).astype(F32)
    cf = block(b, a)
    assert worst_row_err(_metal.lfilter_staged(x, cf, p, m1), reference(x, b, a)) <= 2.0**-21
    want = np.stack([continued(b, a, *rows) for rows in zip(x, xh, past)])
    got = _metal.lfilter_staged(x, cf, p, m1, xh, np.ascontiguousarray(past[:, ::-1]))
    assert worst_row_err(got, want) <= 2.0**-21


@pytest.mark.parametrize("scale, holds", [(1e-30, True), (1e-39, False)])
def test_the_rule_holds_in_float32s_normal_range(rng, scale, holds):
    # Subnormal rows lose the products' low bits: 3e-6 off on this filter.
    a = CROWDED["p8-r0.97-0.1rad"]
    b = np.array([1, -0.5, 0.25], F32)
    x = (rng.standard_normal((2, 512)) * scale).astype(F32)
    err = worst_row_err(_metal.lfilter_staged(x, block(b, a), len(a), 3), reference(x, b, a))
    assert (err <= 2.0**-21) == holds


# Order 10 from sections in float32: crowded poles whose powers grow to 1e7 and decay to 3 (cheby1), to 1e-78 (butter:
# past float32's range), and an unstable rounding whose powers overflow float32 from A^1024 on (ellip).
PACK_DESIGNS = {
    "cheby1": scipy.signal.cheby1(10, 0.1, 0.14, output="sos"),
    "butter": scipy.signal.butter(10, 0.2, output="sos"),
    "ellip-unstable": scipy.signal.ellip(10, 0.5, 60, 0.1, output="sos"),
}


@pytest.mark.parametrize("name", PACK_DESIGNS)
def test_pack_powers_against_exact_ones(name):
    # Each power of lfilter_pack_resident within 1e-6 of its row's sum of |entries| of the exact power of the float32
    # a, rounded to float32 (an entry past float32's range is the infinity of its sign, one below it 0). Summing the
    # steps' roundings in plain floats left 3.5e-6 at A^2048 of cheby1.
    a = sections_a(PACK_DESIGNS[name], True)
    p = len(a)
    cf = resident_many(lambda bc, ac, cc: _metal.lfilter_pack_resident(bc, ac, cc, p, 1),
                       [np.ones(1, F32), a.astype(F32)], np.zeros(1 + p + 8 * p * p, F32))
    got = cf[1 + p:].reshape(8, p, p).astype(np.float64)
    for l, want in enumerate(exact_powers(a, 16, 8)):
        with np.errstate(over="ignore", invalid="ignore"):
            w32 = want.astype(F32).astype(np.float64)
            over = np.isinf(w32)
            assert np.array_equal(got[l][over], w32[over]), (name, l)
            err = np.where(over, 0.0, np.abs(got[l] - w32))
            assert np.all(err <= 1e-6 * np.abs(want).sum(axis=1, keepdims=True)), (name, l)
