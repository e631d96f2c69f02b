"""The GPU contrast's histogram selection (bands past 4096 bins; the gradient's past 2048) at n_fft 8192 to 65536:
every frame against float64 means of an exact sort of the values the GPU read, within the README's bound, for q from
1 to the band's width; on noise, values crowded on the histogram's bin edges, ties, zeros, two values, flat bands,
ranges far below the values and tonal spectra (a floor of small values with a few strong peaks, summed sines); staged
(its own magnitudes from stft_staged) and resident (float32 and float16 planes), and the gradient's weights; and
the rolloff's boundary at the same sizes. The fused signal kernel takes no band this wide (its entry declines it, as
test_metal_signal_entries checks), so these sizes always reach the plane kernels."""
import functools
from fractions import Fraction

import numpy as np
import pytest
from metal_helpers import resident, resident_many

from tonvik import _cpu, _metal

K = 10 / np.log(10)
AMIN = 1e-10
# float32 rounding of the sums and the means, relative to the means and their distance from the band's ends.
ROUND = 2.0 ** -19
F32MAX = float(np.finfo(np.float32).max)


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
    # A contrast past the float32 maximum rounds to it or to infinity.
    lo, hi = np.where(lo > F32MAX, F32MAX, lo), np.where(hi > F32MAX, np.inf, hi)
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

# Bands per n_fft (bins n_fft / 2 + 1), the last one wider than 4096 bins; a narrower band beside it takes the
# route of its own width. A 3000-bin band: the exact forward sort, the histogram gradient.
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
        # Bands up to 2048 bins are sorted, ties taken by bin as _cpu takes them; the wider ones close the table.
        first = int(np.argmax(np.diff(bt) > 2048))
        want = _cpu.contrast_adjoint_cpu(m.astype(np.float64), gy.astype(np.float64), bt, bq, AMIN, linear)
        for i in range(first):
            cut = slice(bt[i], bt[i + 1])
            assert np.allclose(grad[:, cut], want[:, cut], rtol=1e-5, atol=1e-6 * np.abs(want[:, cut]).max()), i
        at = bt[first]
        check_adjoint(grad[:, at:], m[:, at:], gy[:, first:], bt[first:] - at, bq[first:], linear)


# Tonal spectra: a floor of small values with a few strong peaks. Past the peaks the q-th value lies in the floor's
# histogram bin, thousands of values whose sum nearly cancels against the bin's greatest times the places not taken.
def tonal_row(rng, n, peaks, mirror):
    """peaks peaks of 5% to 50% of a greatest value of U(1e3, 6e4) over a floor 5 to 8 decades below it, spread over
    3 decades (a sum of sines at large n_fft); mirrored, a ceiling with a few deep dips (the valley's side)."""
    big = 10.0 ** rng.uniform(3, 4.8)
    top = np.log10(big) - rng.uniform(5, 8)
    v = 10.0 ** rng.uniform(top - 3, top, n)
    at = rng.permutation(n)[:peaks]
    v[at] = rng.uniform(0.05, 0.5, peaks) * big
    v[at[0]] = big
    v = v.astype(np.float32)
    return v.max() + v.min() - v if mirror else v


def tonal_ks(w):
    """1 to the band's width: the peaks' ends (1, 6, 41, 241), librosa's 2% of the band, the report's 300."""
    return sorted({1, 2, 6, 41, 241, 300, max(1, round(0.02 * w)), w // 2, w - 1, w})


TONAL_CASES = [(bins, q) for bins in (8193, 16385, 32769) for q in tonal_ks(bins)]


@functools.lru_cache(maxsize=1)
def tonal_plane(bins, rows=32):
    """rows rows of 1, 5, 40 or 240 peaks in turn, every other pair mirrored."""
    rng = np.random.default_rng(bins)
    return np.stack([tonal_row(rng, bins, (1, 5, 40, 240)[r % 4], r // 4 % 2) for r in range(rows)])


@pytest.mark.parametrize("bins,q", TONAL_CASES)
def test_tonal_plane(bins, q):
    """Every row within the bound, linear and dB, and the gradient's weights in dB, whose slopes take the means
    (the linear weights take none)."""
    m = tonal_plane(bins)
    bt, bq = np.array([0, bins], np.int32), np.array([q], np.int32)
    for linear in (True, False):
        got = resident(_metal.contrast_reduce_resident, m, np.zeros((m.shape[0], 1), np.float32), bt, bq, AMIN,
                       linear)
        check_contrast(got, m, bt, bq, linear)
    gy = np.random.default_rng(q).standard_normal((m.shape[0], 1)).astype(np.float32)
    grad = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, False)
    check_adjoint(grad, m, gy, bt, bq, False)


def test_floor_of_the_report():
    """The reported band: 240 peaks on a floor of 32529 values, q 300: the exact 459.5028 within 0.281."""
    rng = np.random.default_rng(0)
    m = (10.0 ** rng.uniform(-7, -2, 32769)).astype(np.float32)
    m[1:240] = rng.uniform(1, 1000, 239)
    m[0] = 16384.19
    bt, bq = np.array([0, 32769], np.int32), np.array([300], np.int32)
    got = resident(_metal.contrast_reduce_resident, m[None], np.zeros((1, 1), np.float32), bt, bq, AMIN, True)
    vv, pv, dv, dp = mean_bounds(m[None], bt, bq)
    assert abs((pv - vv)[0, 0] - 459.5028) < 1e-4 and abs((dv + dp)[0, 0] - 0.2813) < 1e-4
    check_contrast(got, m[None], bt, bq, True)


def sines(n_fft, frames, seed):
    """Five summed sines of amplitudes U(0.1, 1) at random frequencies, frames frames at hop 128."""
    rng = np.random.default_rng(seed)
    t = np.arange(n_fft + (frames - 1) * 128)
    f, amp, phase = rng.uniform(0.005, 0.45, 5), rng.uniform(0.1, 1, 5), rng.uniform(0, 6.3, 5)
    return np.sum(amp[:, None] * np.sin(2 * np.pi * f[:, None] * t + phase[:, None]), axis=0)


# The signal of the report: frame 201 of this cut is the frame that took one value too few at n_fft 16384, q 200.
@pytest.fixture(scope="module")
def signals():
    y = np.random.default_rng(1).standard_normal((1, 1 << 18)).astype(np.float32)
    return {1: np.ascontiguousarray(y[:, 1000 * 128:1600 * 128]),
            2: np.random.default_rng(2).standard_normal((2, 40000)).astype(np.float32),
            "sines16384": np.stack([sines(16384, 24, s) for s in (3, 4)]).astype(np.float32),
            "sines65536": sines(65536, 50, 4)[None].astype(np.float32)}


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


@pytest.mark.parametrize("n_fft,q", [(n_fft, q) for n_fft in (16384, 65536) for q in tonal_ks(n_fft // 2 + 1)])
def test_staged_tonal(signals, magnitudes, n_fft, q):
    """contrast_staged of summed sines, every frame against its own magnitudes, linear and dB."""
    bins, y = n_fft // 2 + 1, signals[f"sines{n_fft}"]
    bt, bq = np.array([0, bins], np.int32), np.array([q], np.int32)
    M = magnitudes(n_fft, f"sines{n_fft}")
    for linear in (True, False):
        got = _metal.contrast_staged(y, "hann", n_fft, 128, False, bt, bq, AMIN, linear)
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


def far_rows(w):
    """Finite rows whose distances from a band end add up past the float maximum, with a range below it (one
    1e35 or 3e38 among noise) or itself past it (values of +-3e38 and the float32 extremes), then three with
    infinities added to the last kind."""
    rng = np.random.default_rng(w)
    absn, signed = np.abs(rng.standard_normal(w)), rng.standard_normal(w)
    ends = np.where(rng.random(w) < 0.5, -3e38, 3e38)
    rows = [np.where(np.arange(w) == 7, 1e35, absn), np.where(np.arange(w) == 7, 3e38, signed),
            np.where(rng.random(w) < 0.6, ends, signed), rng.uniform(-3e38, 3e38, w), ends,
            np.concatenate([[-F32MAX, F32MAX], signed[2:]])]
    finite = np.array(rows, np.float32)
    inf = np.repeat(finite[2:3], 3, axis=0)
    inf[0, 5], inf[1, 5], inf[2, 5], inf[2, 9] = np.inf, -np.inf, np.inf, -np.inf
    return finite, inf


@pytest.mark.parametrize("w,q", [(w, q) for w in (4097, 8193) for q in sorted(set(ks(w)) | {5, 4096})])
def test_far_ranges(w, q):
    """Ranges or sums past the float maximum: the finite rows within the bound of the exact means (both sides take
    every value at q = w: linear contrast 0) and the gradient's weights; the rows with infinities as _cpu."""
    finite, inf = far_rows(w)
    bt, bq = np.array([0, w], np.int32), np.array([q], np.int32)
    out = np.zeros((finite.shape[0], 1), np.float32)
    for linear in (True, False):
        got = resident(_metal.contrast_reduce_resident, finite, out, bt, bq, AMIN, linear)
        check_contrast(got, finite, bt, bq, linear)
        if linear and q == w:
            assert np.array_equal(got, np.zeros_like(got))
        gy = np.ones((finite.shape[0], 1), np.float32)
        grad = resident_many(_metal.contrast_adjoint_resident, [finite, gy], np.zeros_like(finite), bt, bq, AMIN,
                             linear)
        check_adjoint(grad, finite, gy, bt, bq, linear)
    # A -inf floors the dB valley to amin, leaving a finite dB contrast of the finite values: the linear rows only.
    for linear, rows in ((True, inf), (False, inf[::2])):
        got = resident(_metal.contrast_reduce_resident, rows, out[:len(rows)], bt, bq, AMIN, linear)
        want = _cpu.contrast_reduce_cpu(rows.astype(np.float64), bt, bq, AMIN, linear).astype(np.float32)
        assert np.array_equal(got, want, equal_nan=True), (linear, got.ravel(), want.ravel())


def edge_band(rng, w):
    """Noise in [0.1, 0.9] with a unique least 0 and greatest 1, each beside a value within one fine histogram bin
    of it (2^-20 and 1 - 2^-20): at q 1 the sort takes 0 and 1 alone, the histogram shares the bin."""
    v = rng.uniform(0.1, 0.9, w).astype(np.float32)
    v[2], v[3], v[4], v[5] = 0.0, 1.0, 2.0 ** -20, 1.0 - 2.0 ** -20
    return v


def test_route_per_band():
    """Each band of a table takes its route by its own width, whatever the widest band: the forward sorts bands up
    to 4096 bins (contrast exactly 1), the gradient up to 2048 (weights exactly 1 and 0 at q 1); wider bands go
    by histogram, whose gradient shares a side's weight equally between the two values in its bin."""
    widths = [37, 2048, 3000, 4096, 4097]
    bt = np.concatenate([[0], np.cumsum(widths)]).astype(np.int32)
    bq = np.ones(len(widths), np.int32)
    rng = np.random.default_rng(9)
    m = np.stack([np.concatenate([edge_band(rng, w) for w in widths]) for _ in range(3)])
    got = resident(_metal.contrast_reduce_resident, m, np.zeros((3, len(widths)), np.float32), bt, bq, AMIN, True)
    check_contrast(got, m, bt, bq, True)
    assert np.array_equal(got[:, :4], np.ones((3, 4), np.float32))
    gy = np.ones((3, len(widths)), np.float32)
    grad = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, True)
    for i, w in enumerate(widths):
        g = grad[:, bt[i]:bt[i + 1]]
        top, next_ = (1.0, 0.0) if w <= 2048 else (0.5, 0.5)
        want = np.tile(np.float32([top, next_, -top, -next_]), (3, 1))
        assert np.array_equal(g[:, [3, 5, 2, 4]], want), (w, g[:, 2:6])
        g[:, 2:6] = 0
        assert not g.any(), w


def test_db_valley_near_zero():
    """The histogram's bound magnifies in dB where a mean is near zero or amin: a band of 4097 bins, 100 zeros and
    one 1e-6 beside values of 2, q 50: the valley is 0 (floored to 1e-10, 103.0 dB), the histogram's 4.95e-9 gives
    86.06 dB."""
    m = np.full((1, 4097), 2.0, np.float32)
    m[0, :100], m[0, 100] = 0.0, 1e-6
    bt, bq = np.array([0, 4097], np.int32), np.array([50], np.int32)
    got = resident(_metal.contrast_reduce_resident, m, np.zeros((1, 1), np.float32), bt, bq, AMIN, False)
    want = _cpu.contrast_reduce_cpu(m.astype(np.float64), bt, bq, AMIN, False)
    assert abs(want[0, 0] - 103.0) < 0.02 and abs(got[0, 0] - 86.06) < 0.02, (got, want)
    check_contrast(got, m, bt, bq, False)


# Counts past 2^24, where float32 stops holding every integer: one row of one band of 2^24 and a few values (64 MiB):
# head, copies copies of one value, tail. The counts of a side's q-th bin enter its sums and the gradient's shares.
# Each call costs seconds on the stand-in (one threadgroup reads the band some ten times): one call per case.
BIG = 2 ** 24


def counted_band(head, copies, value, tail):
    """One row: the values of head, copies copies of value, then those of tail (float32), and its band table."""
    m = np.full((1, len(head) + copies + len(tail)), value, np.float32)
    m[0, :len(head)], m[0, m.shape[1] - len(tail):] = head, tail
    return m, np.array([0, m.shape[1]], np.int32)


def test_tie_past_2_24_values():
    """0, 0.5 + 1e-6, 2^24 + 1 copies of 0.5 + 2e-6, then 1, q 2, linear: each side's second value shares its fine bin
    with the copies, of which the side takes none or one, so the bin's sum nearly cancels against 2^24 + 1 times its
    greatest. The exact 0.5000005 within the README's bound of each mean; _cpu exact."""
    x1, x2 = float(np.float32(0.5 + 1e-6)), float(np.float32(0.5 + 2e-6))
    m, bt = counted_band((0.0, x1), BIG + 1, x2, (1.0,))
    bq = np.array([2], np.int32)
    exact = (1.0 + x2) / 2 - x1 / 2
    cpu = _cpu.contrast_reduce_cpu(m, bt, bq, AMIN, True)[0, 0]
    assert abs(cpu - exact) <= 2 ** -22 * exact, (cpu, exact)
    got = resident(_metal.contrast_reduce_resident, m, np.zeros((1, 1), np.float32), bt, bq, AMIN, True)[0, 0]
    # Each mean within range / 131072 (the range is 1) beside rounding.
    assert abs(got - exact) <= 2 * (1 / 131072 + ROUND), (got, exact)


@pytest.mark.parametrize("head,copies,tail,q,want", [
    # Finite values all equal beside a -inf, q 2^24 + 3: the -inf takes 1 / q of the valley; the valley takes q - 1
    # of the finite values, the peak q, each value its share of the difference, 1 / (q nfin).
    ((-np.inf,), BIG + 3, (), BIG + 3, ([-Fraction(1, BIG + 3)], Fraction(1, (BIG + 3) ** 2), [])),
    # q 2: 0 takes half the valley, the ones half the peak each, and the valley's last place is shared by 2^24 + 1
    # tied copies.
    ((0.0,), BIG + 1, (1.0, 1.0), 2, ([-Fraction(1, 2)], -Fraction(1, 2 * (BIG + 1)), [Fraction(1, 2)] * 2)),
])
def test_gradient_counts_past_2_24(head, copies, tail, q, want):
    """The linear gradient, gy 1: every value's share within half a float32 step of the exact one (the copies share
    equally)."""
    m, bt = counted_band(head, copies, 0.5, tail)
    g = resident_many(_metal.contrast_adjoint_resident, [m, np.ones((1, 1), np.float32)], np.zeros_like(m), bt,
                      np.array([q], np.int32), AMIN, True)[0]
    n, end = len(head), len(g) - len(tail)
    assert np.all(g[n:end] == g[n]), "copies apart"
    exact = np.array([float(w) for w in want[0] + [want[1]] + want[2]])
    got = np.concatenate([g[:n], g[n:n + 1], g[end:]]).astype(np.float64)
    half = np.spacing(np.abs(exact).astype(np.float32)).astype(np.float64) / 2
    assert np.all(np.abs(got - exact) <= half * (1 + 2 ** -20)), (got, exact)
