"""The GPU contrast's histogram selection (bands past 4096 bins; the gradient's past 2048) at n_fft 8192 to 65536:
every frame against float64 means of an exact sort of the values the GPU read, within the README's bound, for q from
1 to the band's width; on noise, values crowded on the histogram's bin edges, ties, zeros, two values, flat bands
and ranges far below the values; staged (its own magnitudes from stft_staged) and resident (float32 and float16
planes), and the gradient's weights; and the rolloff's boundary at the same sizes. The fused signal kernel takes no
band this wide (its entry declines it, as test_metal_signal_entries checks), so these sizes always reach the plane
kernels."""
import functools

import numpy as np
import pytest
from metal_helpers import resident, resident_many

from tonvik import _metal

K = 10 / np.log(10)
AMIN = 1e-10
# float32 rounding of the sums and the means, relative to the means and their distance from the band's ends.
ROUND = 2.0 ** -19


def mean_bounds(m, bt, bq):
    """float64 (vv, pv, dv, dp) per row and band of m: the exact means of the q smallest and q largest values and
    the README's bound on each: (range) / 131072, or none where no other value lies within 1.01 histogram bins
    (range / 65536) of the q-th value, beside rounding."""
    m = np.asarray(m, np.float64)
    out = [np.zeros((m.shape[0], len(bq))) for _ in range(4)]
    for i, q in enumerate(bq):
        s = np.sort(m[:, bt[i]:bt[i + 1]], axis=1)
        for r, row in enumerate(s):
            mn, mx = row[0], row[-1]
            w = 1.01 * (mx - mn) / 65536
            for j, (mean, t, end) in enumerate(((row[:q].mean(), row[q - 1], mn), (row[-q:].mean(), row[-q], mx))):
                near = np.searchsorted(row, [t - w, t, t, t + w], side="left")
                near[2:] = np.searchsorted(row, [t, t + w], side="right")
                others = (near[3] - near[0]) - (near[2] - near[1])
                out[j][r, i] = mean
                out[2 + j][r, i] = (0.0 if others == 0 else (mx - mn) / 131072) + ROUND * (abs(mean - end) + abs(mean))
    return out


def db(x):
    return K * np.log(np.maximum(x, AMIN))


def check_contrast(got, m, bt, bq, linear, out_eps=0.0):
    """got (rows, n_bands) within the contrast the bounded means allow: linear pv - vv, or dB of the floored means."""
    vv, pv, dv, dp = mean_bounds(m, bt, bq)
    if linear:
        lo, hi = (pv - dp) - (vv + dv), (pv + dp) - (vv - dv)
        slack = 0.0
    else:
        lo, hi = db(pv - dp) - db(vv + dv), db(pv + dp) - db(vv - dv)
        slack = ROUND * (np.abs(db(pv)) + np.abs(db(vv)))
    slack = slack + out_eps * np.maximum(np.abs(lo), np.abs(hi))
    got = np.asarray(got, np.float64)
    bad = np.argwhere((got < lo - slack) | (got > hi + slack))
    assert len(bad) == 0, [(int(r), int(b), got[r, b], lo[r, b], hi[r, b]) for r, b in bad[:5]]


def slope(mean, d, g, sign, linear):
    """Interval (centre, half-width) of the gradient of the contrast with respect to a mean within d of mean."""
    if linear:
        return sign * g, 0.0 * g
    ends = []
    for x in (mean - d, np.maximum(mean - d, AMIN), mean + d):
        ends.append(np.where(x >= AMIN, sign * K * g / np.maximum(x, AMIN), 0.0))
    lo, hi = np.minimum.reduce(ends), np.maximum.reduce(ends)
    return (lo + hi) / 2, (hi - lo) / 2


def check_adjoint(got, m, gy, bt, bq, linear):
    """Values more than 1.01 histogram bins (range / 65536) past a side's q-th value take exactly 1/q of its slope or
    none; those within that of it take between none and 1/q, all of them together what the others leave of 1, and
    one share beside 1/q and none (equal values alike)."""
    m64 = np.asarray(m, np.float64)
    vv, pv, dv, dp = mean_bounds(m, bt, bq)
    for r in range(m.shape[0]):
        for i, q in enumerate(bq):
            v, g = m64[r, bt[i]:bt[i + 1]], np.asarray(got[r, bt[i]:bt[i + 1]], np.float64)
            order = np.argsort(v, kind="stable")
            s = v[order]
            w = 1.01 * (s[-1] - s[0]) / 65536
            c, h, sides = np.zeros_like(v), np.zeros_like(v), []
            for sign, mean, d, below in ((-1, vv, dv, v - s[q - 1]), (1, pv, dp, s[-q] - v)):
                gc, gh = slope(mean[r, i], d[r, i], float(gy[r, i]), sign, linear)
                full, zone = below < -w, np.abs(below) <= w
                k = np.where(full, 1.0 / q, 0.0)
                c += np.where(zone, gc / (2 * q), gc * k)
                h += np.where(zone, abs(gc) / (2 * q) + gh / q, gh * k)
                sides.append((zone, k, gc, gh, 1.0 - full.sum() / q))
            tol = 1e-5 * (np.abs(c) + h).max() + 1e-30
            bad = np.abs(g - c) > h + tol
            assert not bad.any(), (r, i, np.flatnonzero(bad)[:5], g[bad][:5], c[bad][:5], h[bad][:5])
            union = sides[0][0] | sides[1][0]
            want, half = 0.0, 0.0
            for zone, k, gc, gh, left in sides:
                share = left + k[union & ~zone].sum()
                want, half = want + gc * share, half + gh * share
            assert abs(g[union].sum() - want) <= half + tol * (2 + union.sum()), (r, i)
            for (zone, _, _, _, _), (other, k, gc, gh, _) in (sides, sides[::-1]):
                if not (zone & other).any():
                    x = np.sort(g[zone] - gc * k[zone])
                    assert np.count_nonzero(np.diff(x) > tol + 2 * gh / q) <= 2, (r, i)
            same = np.diff(s) == 0
            assert np.all(np.abs(np.diff(g[order])[same]) <= tol), (r, i)


def noise(rng, n, q):
    return (np.abs(rng.standard_normal(n) + 1j * rng.standard_normal(n)) * rng.uniform(0.5, 100)).astype(np.float32)


def crowded(rng, n, q):
    """Values on the fine-bin edges of a range that is not a power of two, 81 of them within 3 edges of the q-th
    smallest and as many of the q-th largest (exact ties among them)."""
    e = np.sort(rng.integers(0, 65537, n))
    for at in (q - 1, n - q):
        lo, hi = max(0, at - 40), min(n, at + 41)
        e[lo:hi] = np.clip(e[at] + rng.integers(-3, 4, hi - lo), 0, 65536)
    e[0], e[-1] = 0, 65536
    return rng.permutation((e * (rng.uniform(0.5, 200) / 65536)).astype(np.float32))


def tied(rng, n, q):
    """Noise whose q-th smallest and q-th largest values are each shared by up to 41 values."""
    v = np.sort(noise(rng, n, q))
    for at in (q - 1, n - q):
        v[max(0, at - 20):at + 21] = v[at]
    return rng.permutation(v)


def zeros(rng, n, q):
    """A third of the values 0, the others away from 0: the valley is exactly 0 while q <= n / 3."""
    v = rng.uniform(0.1, 3.0, n).astype(np.float32)
    v[rng.permutation(n)[:n // 3]] = 0
    return v


def two_values(rng, n, q):
    return np.where(rng.random(n) < 0.5, 0.25, 1.75).astype(np.float32)


def flat(rng, n, q):
    return np.full(n, 0.8, np.float32)


def ulps(rng, n, q):
    """Eight values a float32 step apart near 1000: a range of 7 steps, far below the values."""
    return (np.float32(1000) + rng.integers(0, 8, n) * np.float32(2.0 ** -14)).astype(np.float32)


def tiny(rng, n, q):
    """Noise of range below 1e-34 on normal floats: 65536 / range passes the largest float."""
    return (1e-36 + noise(rng, n, q) * 1e-39).astype(np.float32)


KINDS = [noise, crowded, crowded, crowded, tied, zeros, two_values, flat, ulps, tiny]

# Bands per n_fft (bins n_fft / 2 + 1), the last one wider than 4096 bins; a narrower band beside it goes through
# the same kernel (the widest band chooses it). A 3000-bin band: the exact forward sort, the histogram gradient.
BANDS = {8192: [0, 4097], 16384: [0, 37, 8193], 32768: [0, 16385], 65536: [0, 5000, 32769], 6000: [0, 3000]}


def ks(n):
    return sorted({1, 2, 7, 256, 257, n // 2, n // 2 + 1, n - 1, n})


PLANE_CASES = [(n_fft, q) for n_fft, bt in BANDS.items() for q in ks(bt[-1] - bt[-2])]


@functools.lru_cache(maxsize=2)
def wide_plane(n_fft, q, rows=48):
    """rows x (n_fft / 2 + 1) values, row r of kind KINDS[r % len(KINDS)] in every band, seeded by the case."""
    rng = np.random.default_rng([n_fft, q])
    bt = np.array(BANDS[n_fft], np.int32)
    bq = np.array([min(q, bt[i + 1] - bt[i]) for i in range(len(bt) - 1)], np.int32)
    m = np.zeros((rows, n_fft // 2 + 1), np.float32)
    for r in range(rows):
        for i in range(len(bq)):
            m[r, bt[i]:bt[i + 1]] = KINDS[r % len(KINDS)](rng, int(bt[i + 1] - bt[i]), int(bq[i]))
    return m, bt, bq


@pytest.mark.parametrize("n_fft,q", PLANE_CASES)
def test_resident_plane(n_fft, q):
    m, bt, bq = wide_plane(n_fft, q)
    out = np.zeros((m.shape[0], len(bq)), np.float32)
    for linear in (True, False):
        check_contrast(resident(_metal.contrast_reduce_resident, m, out, bt, bq, AMIN, linear), m, bt, bq, linear)
    if bt[-1] - bt[-2] > 4096:
        m16, linear = m.astype(np.float16), q % 2 == 0
        got = resident(_metal.contrast_reduce_resident, m16, out.astype(np.float16), bt, bq, AMIN, linear)
        check_contrast(got, m16, bt, bq, linear, out_eps=2.0 ** -11)


@pytest.mark.parametrize("n_fft,q", PLANE_CASES)
def test_resident_gradient(n_fft, q):
    m, bt, bq = wide_plane(n_fft, q)
    gy = np.random.default_rng(q).standard_normal((m.shape[0], len(bq))).astype(np.float32)
    for linear in (True, False):
        grad = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, linear)
        check_adjoint(grad, m, gy, bt, bq, linear)


# The signal of the report: frame 201 of this cut is the frame that took one value too few at n_fft 16384, q 200.
@pytest.fixture(scope="module")
def signals():
    y = np.random.default_rng(1).standard_normal((1, 1 << 18)).astype(np.float32)
    return {1: np.ascontiguousarray(y[:, 1000 * 128:1600 * 128]),
            2: np.random.default_rng(2).standard_normal((2, 40000)).astype(np.float32)}


@pytest.fixture(scope="module")
def magnitudes(signals):
    cache = {}

    def get(n_fft, seed):
        if (n_fft, seed) not in cache:
            cache[n_fft, seed] = _metal.stft_staged(signals[seed], "hann", n_fft, 128, False, "magnitude")
        return cache[n_fft, seed]

    return get


@pytest.mark.parametrize("n_fft,seed,q,linear", [
    (16384, 1, 200, True), (16384, 1, 1, False), (16384, 1, 8193, True), (16384, 2, 4096, False),
    (16384, 2, 8192, True), (8192, 1, 2, True), (8192, 2, 57, True), (8192, 2, 4097, False),
])
def test_staged_frames(signals, magnitudes, n_fft, seed, q, linear):
    """Every frame of contrast_staged against its own magnitudes (stft_staged's, the same kernels)."""
    bins = n_fft // 2 + 1
    bt, bq = np.array([0, bins], np.int32), np.array([q], np.int32)
    got = _metal.contrast_staged(signals[seed], "hann", n_fft, 128, False, bt, bq, AMIN, linear)
    M = magnitudes(n_fft, seed)
    for b in range(M.shape[0]):
        check_contrast(got[b].T, M[b].T, bt, bq, linear)


@pytest.mark.parametrize("n_fft,seed,roll", [(16384, 1, 0.85), (16384, 2, 1.0), (8192, 1, 0.5), (8192, 2, 0.999999)])
def test_staged_rolloff(signals, magnitudes, n_fft, seed, roll):
    """The other boundary a GPU kernel picks in a frame: the rolloff, the first bin where the float32 running sum
    reaches roll times its own last value, bin for bin on the same magnitudes."""
    got = _metal.spectral_staged(signals[seed], "hann", n_fft, 128, False, 3, 1.0, 2.0, AMIN, roll)
    run = np.cumsum(magnitudes(n_fft, seed), axis=1, dtype=np.float32)
    hit = run >= np.float32(roll) * run[:, -1:]
    want = np.where(hit.any(1), np.argmax(hit, axis=1), run.shape[1] - 1)
    assert np.array_equal(got, want.astype(np.float32))
