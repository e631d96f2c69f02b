"""GPU spectral contrast from signals (fused into the STFT kernel or through a magnitude plane) and from resident
planes, exact (bitonic sort) and by histogram selection for wide bands, against _cpu, an exact float64 numpy sort,
and its plane gradient against _cpu's adjoint, a float64 reference and dot products with central differences."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, check_errors, ref_contrast, resident, resident_many

from tonvik import _cpu, _metal

K = 10 / np.log(10)
AMIN = 1e-10


def keys(prefix):
    return [k for k in _metal._testing.pipeline_keys() if k.startswith(prefix)]


def ref_adjoint(m, gy, bt, bq, amin, linear):
    """float64 gradient: values ordered by (value, bin), the first q take gv/q, the last q gp/q."""
    m = np.asarray(m, np.float64)
    g = np.zeros_like(m)
    for r in range(m.shape[0]):
        for i, q in enumerate(bq):
            lo = bt[i]
            order = lo + np.argsort(m[r, lo:bt[i + 1]], kind="stable")
            vv, pv = m[r, order[:q]].mean(), m[r, order[-q:]].mean()
            gp, gv = gy[r, i], -gy[r, i]
            if not linear:
                gp = 0.0 if pv < amin else K * gy[r, i] / pv
                gv = 0.0 if vv < amin else -K * gy[r, i] / vv
            g[r, order[:q]] += gv / q
            g[r, order[-q:]] += gp / q
    return g


# Tables per n_fft (bins n_fft/2 + 1): narrow bands, one bin (q 1), q = width, 2q > width, up to Nyquist. 4096 has
# a band of 2049 bins, too wide for the fused kernel's work area beside the transform.
TABLES = {
    512: ([0, 1, 6, 20, 60, 140, 257], [1, 5, 3, 8, 20, 40]),
    2048: ([0, 3, 30, 200, 700, 1025], [2, 4, 30, 100, 60]),
    1000: ([0, 2, 9, 40, 200, 501], [1, 2, 7, 30, 60]),
    4096: ([0, 2049], [200]),
}


@pytest.fixture(scope="module")
def signal():
    rng = np.random.default_rng(7)
    y = rng.uniform(-1, 1, (2, 9000)).astype(np.float32)
    y[1] += np.sin(2 * np.pi * 0.05 * np.arange(9000)).astype(np.float32)
    return y


@pytest.mark.parametrize("n_fft,fused", [(512, True), (2048, True), (1000, False), (4096, False)])
@pytest.mark.parametrize("linear", [True, False])
def test_staged_matches_cpu(signal, n_fft, fused, linear):
    bt, bq = (np.array(t, np.int32) for t in TABLES[n_fft])
    args = ("hann", n_fft, 256, True, bt, bq, AMIN, linear)
    got = _metal.contrast_staged(signal, *args)
    want = np.asarray(_cpu.contrast_cpu(signal, *args))
    assert got.shape == want.shape == (2, len(bq), 9000 // 256 + 1)
    if linear:
        assert np.linalg.norm(got - want) <= 1e-4 * np.linalg.norm(want)
    else:
        assert np.abs(got - want).max() <= 1e-3
    assert bool(keys(f"contrast_fused_{n_fft}_")) == fused


def test_signal_resident(signal):
    bt, bq = (np.array(t, np.int32) for t in TABLES[512])
    frames = 9000 // 256 + 1
    seen = []

    def call(*a):
        seen.append(_metal.contrast_signal_resident(*a))

    args = ("hann", 512, 256, True, bt, bq, AMIN, False)
    got = resident(call, signal, np.zeros((2, frames, 6), np.float32), *args, in_offset=64, out_offset=16)
    want = np.asarray(_cpu.contrast_cpu(signal, *args))
    assert np.abs(got.transpose(0, 2, 1) - want).max() <= 1e-3
    # Not a power of two: nothing is encoded, out keeps its contents.
    bt, bq = (np.array(t, np.int32) for t in TABLES[1000])
    out = resident(call, signal, np.zeros((2, frames, 5), np.float32), "hann", 1000, 256, True, bt, bq, AMIN, False)
    assert seen == [True, False] and np.all(out == 7)


@pytest.mark.parametrize("n_fft", [512, 1000])
def test_no_bands(signal, n_fft):
    got = _metal.contrast_staged(signal, "hann", n_fft, 256, True, np.array([3], np.int32), np.zeros(0, np.int32),
                                 AMIN, True)
    assert got.shape == (2, 0, 9000 // 256 + 1)


def test_band_tables_are_read_as_int32_in_order(signal):
    """A strided int32 view and float64 tables give the contiguous table's result."""
    bt, bq = (np.array(t, np.int32) for t in TABLES[512])
    want = _metal.contrast_staged(signal, "hann", 512, 256, True, bt, bq, AMIN, True)
    strided = np.repeat(bt, 2)[::2]
    assert not strided.flags.c_contiguous
    for t, q in ((strided, np.repeat(bq, 3)[::3]), (bt.astype(np.float64), bq.astype(np.float64))):
        assert np.array_equal(_metal.contrast_staged(signal, "hann", 512, 256, True, t, q, AMIN, True), want)


def plane(rng, rows, bins):
    """Random magnitudes, then edge rows: constant (above amin), constant below amin, zeros but one bin."""
    m = rng.uniform(0, 2, (rows, bins)).astype(np.float32)
    m[1] = 0.75
    m[2] = 1e-12
    m[3] = 0
    m[3, 5] = 2
    return m


PLANE_TABLE = (np.array([0, 1, 4, 12, 40, 41, 100, 300], np.int32), np.array([1, 3, 5, 10, 1, 30, 50], np.int32))


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("linear", [True, False])
def test_reduce_resident_matches_cpu(rng, dtype, linear):
    bt, bq = PLANE_TABLE
    m = plane(rng, 6, 300).astype(dtype)
    got = resident(_metal.contrast_reduce_resident, m, np.zeros((6, 7), dtype), bt, bq, AMIN, linear, in_offset=32,
                   out_offset=16)
    assert got.dtype == dtype
    m32 = m.astype(np.float32)
    want = np.asarray(_cpu.contrast_reduce_cpu(m32, bt, bq, AMIN, linear))
    exact = ref_contrast(m32, bt, bq, AMIN, linear)
    tol = 1e-4 if dtype == np.float32 else 2e-3
    for ref in (want, exact):
        assert np.allclose(got, ref, rtol=tol, atol=tol * np.abs(ref).max())
    assert np.all(got[1:3] == 0)  # flat rows, also below amin in dB
    assert np.all(got[:, 1] == 0)  # q = width: peak and valley are the band mean
    if not linear:  # valley 0 floored at amin
        assert np.isclose(got[3, 2], K * (np.log(2 / 5) - np.log(AMIN)), rtol=tol)
    if dtype == np.float16:
        assert keys("mcontrast_0")


def wide_plane(rng, case):
    """3 rows of 4200 bins, bands [0, 4097) and [4097, 4200); (plane, bq) for the histogram cases."""
    m = rng.uniform(0.5, 3.0, (3, 4200)).astype(np.float32)
    q = {"q1": 1, "qn": 4097, "ties": 300}[case]
    if case == "ties":  # the 300th smallest and the 300th largest among 80 equal values each
        order = np.argsort(m[:, :4097], axis=1)
        for r in range(3):
            m[r, order[r, 260:340]] = m[r, order[r, 300]]
            m[r, order[r, -340:-260]] = m[r, order[r, -300]]
    return m, np.array([q, min(q, 103)], np.int32)


@pytest.mark.parametrize("case", ["q1", "qn", "ties"])
def test_histogram_selection_matches_exact_sort(rng, case):
    m, bq = wide_plane(rng, case)
    bt = np.array([0, 4097, 4200], np.int32)
    got = resident(_metal.contrast_reduce_resident, m, np.zeros((3, 2), np.float32), bt, bq, AMIN, True)
    assert keys("mcontrastg_1")
    # Each mean is off by at most rng / 131072 (half a fine bin), per value filled in at the threshold, divided by q.
    exact = ref_contrast(m, bt, bq, AMIN, True)
    for i in range(2):
        band = m[:, bt[i]:bt[i + 1]].astype(np.float64)
        rng_ = band.max(1) - band.min(1)
        bound = 2 * rng_ / 131072 + 1e-6 * np.abs(band).max(1)
        assert np.all(np.abs(got[:, i] - exact[:, i]) <= bound)
    got = resident(_metal.contrast_reduce_resident, m, np.zeros((3, 2), np.float32), bt, bq, AMIN, False)
    assert np.allclose(got, ref_contrast(m, bt, bq, AMIN, False), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("width", [300, 4200])
def test_amin_below_float32_is_zero_on_float32_planes(width):
    """amin is read as a float32 on a float32 plane: one below its range is 0, so a valley of zeros gives +inf in
    dB, on both routes and in _cpu's float32 path; a float64 plane keeps it."""
    m = np.ones((1, width), np.float32)
    m[0, :100] = 0
    bt, bq = np.array([0, width], np.int32), np.array([5], np.int32)
    got = resident(_metal.contrast_reduce_resident, m, np.zeros((1, 1), np.float32), bt, bq, 1e-50, False)
    assert got[0, 0] == np.inf and _cpu.contrast_reduce_cpu(m, bt, bq, 1e-50, False)[0, 0] == np.inf
    assert np.isclose(_cpu.contrast_reduce_cpu(m.astype(np.float64), bt, bq, 1e-50, False)[0, 0], 500.0)


def test_histogram_flat_and_non_finite_bands(rng):
    """A flat band gives 0; NaN and infinities in a band neither crash the histogram search nor reach another row
    or past the output."""
    m = rng.uniform(0.5, 3.0, (4, 4200)).astype(np.float32)
    m[1, :4097] = 1.5
    m[2, 10:20] = np.nan
    m[2, 30] = np.inf
    m[2, 31] = -np.inf
    m[2, 4100] = np.nan
    bt, bq = np.array([0, 4097, 4200], np.int32), np.array([20, 10], np.int32)
    src = DeviceTensor(m)
    try:
        for linear in (True, False):
            dst = DeviceTensor(np.full((4, 2), 7, np.float32))
            _metal.contrast_reduce_resident(src.cap, dst.cap, bt, bq, AMIN, linear)
            assert dst.untouched()
            got = dst.read()
            dst.free()
            assert got[1, 0] == 0
            rows = [0, 1, 3]
            assert np.allclose(got[rows], ref_contrast(m[rows], bt, bq, AMIN, linear), rtol=1e-4, atol=1e-4)
    finally:
        src.free()


@pytest.mark.parametrize("linear", [True, False])
def test_adjoint_matches_cpu_and_dot_product(rng, linear):
    bt, bq = PLANE_TABLE
    m = rng.uniform(0.1, 2, (5, 300)).astype(np.float32)
    m[4, 100:300] = rng.uniform(0, 1e-11, 200)  # a band whose means fall below amin
    m[3, 12:40] = rng.uniform(0, 1e-11, 28)  # a band whose valley falls below amin
    m[3, 12] = 1.0
    gy = rng.standard_normal((5, 7)).astype(np.float32)
    got = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, linear,
                        offsets=[16, 32], out_offset=48)
    want = np.asarray(_cpu.contrast_adjoint_cpu(m, gy, bt, bq, AMIN, linear))
    scale = np.abs(want).max()
    assert np.abs(got - want).max() <= 1e-5 * scale
    assert np.abs(got - ref_adjoint(m, gy, bt, bq, AMIN, linear)).max() <= 1e-5 * scale
    if not linear:
        assert np.all(got[4, 100:300] == 0)
    # Dot product with a float64 central difference (random data: no ties, no order change within h).
    dm = rng.standard_normal(m.shape)
    dm[3:] = 0  # the rows below amin have no finite slope in dB
    h = 1e-7
    jdm = (ref_contrast(m + h * dm, bt, bq, AMIN, linear) - ref_contrast(m - h * dm, bt, bq, AMIN, linear)) / (2 * h)
    lhs, rhs = np.sum(jdm * gy), np.sum(dm * got)
    assert abs(lhs - rhs) <= 1e-5 * np.sum(np.abs(jdm * gy))


def test_adjoint_ties_and_overlapping_sets():
    """[1, 1, 1, 1] with q 2: the lower-placed half takes the valley; a band of 5 with q 3 gives its middle value
    both shares."""
    m = np.array([[1, 1, 1, 1, 3.0, 1.0, 2.0, 5.0, 4.0]], np.float32)
    bt, bq = np.array([0, 4, 9], np.int32), np.array([2, 3], np.int32)
    gy = np.array([[2.0, 1.5]], np.float32)
    for linear in (True, False):
        got = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, linear)
        assert np.allclose(got, ref_adjoint(m, gy, bt, bq, AMIN, linear), rtol=1e-6)
        if linear:
            assert np.array_equal(got[0, :4], [-1, -1, 1, 1])
            assert got[0, 4] == 0  # 3.0 is in both sets: (gp + gv) / q


def test_histogram_adjoint_of_a_3000_bin_band(rng):
    """P 4096: exact forward, histogram gradient. One value per fine bin: the exact gradient. Tied values at the
    threshold share its weight equally."""
    spread = np.linspace(0.5, 3.5, 3000)
    m = np.stack([spread[rng.permutation(3000)] for _ in range(2)]).astype(np.float32)
    bt, bq = np.array([0, 3000], np.int32), np.array([40], np.int32)
    gy = np.array([[1.0], [-2.0]], np.float32)
    for linear in (True, False):
        got = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, linear,
                            out_offset=16)
        want = np.asarray(_cpu.contrast_adjoint_cpu(m, gy, bt, bq, AMIN, linear))
        assert np.abs(got - want).max() <= 1e-5 * np.abs(want).max()
        assert np.abs(got - ref_adjoint(m, gy, bt, bq, AMIN, linear)).max() <= 1e-5 * np.abs(want).max()
    fwd = resident(_metal.contrast_reduce_resident, m, np.zeros((2, 1), np.float32), bt, bq, AMIN, True)
    assert np.allclose(fwd, ref_contrast(m, bt, bq, AMIN, True), rtol=1e-6)  # the sorting kernel (P 4096)
    assert keys("mcontrastg_adj")
    # Five values tied at the 40th smallest: 37 below take g / q each, the five share the last 3 places.
    t = np.sort(m[0])[39]
    low = np.sort(m[0])[36]
    tie = np.flatnonzero((m[0] > low) & (m[0] <= np.sort(m[0])[41]))
    m[0, tie] = t
    got = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, True)
    below = m[0] < t
    assert below.sum() == 37 and len(tie) == 5
    assert np.allclose(got[0, below], -1 / 40)
    assert np.allclose(got[0, tie], -3 / (40 * 5))


def test_adjoint_clears_exactly_its_rows(rng):
    """Bins in no set are cleared (resident_many starts gM at 7), the canary bytes around gM untouched."""
    m = rng.uniform(0.1, 2, (3, 50)).astype(np.float32)
    bt, bq = np.array([5, 20, 30], np.int32), np.array([2, 1], np.int32)
    gy = np.ones((3, 2), np.float32)
    got = resident_many(_metal.contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, AMIN, True,
                        out_offset=20)
    assert np.all(got[:, :5] == 0) and np.all(got[:, 30:] == 0)
    assert np.count_nonzero(got) == 3 * 6
    empty = resident_many(_metal.contrast_adjoint_resident, [m, np.zeros((3, 0), np.float32)], np.zeros_like(m),
                          np.array([0], np.int32), np.zeros(0, np.int32), AMIN, True, out_offset=8)
    assert np.all(empty == 0)


def test_errors(signal):
    y = signal
    bt, bq = (np.array(t, np.int32) for t in TABLES[512])
    spec = ("hann", 512, 256, True)
    m = DeviceTensor(np.ones((2, 257), np.float32))
    half = DeviceTensor(np.ones((2, 257), np.float16))
    wide = DeviceTensor(np.ones((2, 257), np.float64))
    one_d = DeviceTensor(np.ones(257, np.float32))
    small = DeviceTensor(np.zeros((2, 5), np.float32))
    out = DeviceTensor(np.zeros((2, 6), np.float32))
    sig = DeviceTensor(y)
    sig_out = DeviceTensor(np.zeros((2, 36, 6), np.float32))
    sig_small = DeviceTensor(np.zeros((2, 35, 6), np.float32))
    edges = "contrast: band table must hold n_bands + 1 edges"
    rise = "contrast: band edges must rise within [0, bins]"
    width = "contrast: band k must be in [1, band width]"
    more = np.append(bt, 257).astype(np.int32)
    cases = [
        (lambda: _metal.contrast_staged(y[0], *spec, bt, bq, AMIN, True), ValueError, "expected a 2-D"),
        (lambda: _metal.contrast_staged(y, "hann", 512, 0, True, bt, bq, AMIN, True), ValueError,
         "contrast: hop must be positive"),
        (lambda: _metal.contrast_staged(y, "hann", 0, 256, True, bt, bq, AMIN, True), ValueError,
         "contrast: n_fft must be positive, got 0"),
        (lambda: _metal.contrast_staged(y[:, :100], *spec, bt, bq, AMIN, True), ValueError, "contrast: signal"),
        (lambda: _metal.contrast_staged(y, *spec, more, bq, AMIN, True), ValueError, edges),
        (lambda: _metal.contrast_staged(y, *spec, bt, np.int32(3), AMIN, True), ValueError,
         "contrast: band tables must be 1-D"),
        (lambda: _metal.contrast_staged(y, *spec, np.zeros((len(bt), 0), np.int32), bq, AMIN, True), ValueError,
         "contrast: band tables must be 1-D"),
        (lambda: _metal.contrast_staged(y, *spec, np.array([0, 258], np.int32), bq[:1], AMIN, True), ValueError,
         rise),
        (lambda: _metal.contrast_staged(y, *spec, np.array([0, 9, 4], np.int32), bq[:2], AMIN, True), ValueError,
         rise),
        (lambda: _metal.contrast_staged(y, *spec, np.array([-1, 4], np.int32), bq[:1], AMIN, True), ValueError,
         rise),
        (lambda: _metal.contrast_staged(y, *spec, np.array([0, 4], np.int32), np.array([5], np.int32), AMIN, True),
         ValueError, width),
        (lambda: _metal.contrast_staged(y, *spec, np.array([0, 4], np.int32), np.array([0], np.int32), AMIN, True),
         ValueError, width),
        (lambda: _metal.contrast_staged(y, "hann", 1000, 256, True, np.array([0, 502], np.int32), bq[:1], AMIN,
                                        True), ValueError, rise),
        (lambda: _metal.contrast_signal_resident(sig.cap, sig_out.cap, *spec, more, bq, AMIN, True), ValueError,
         edges),
        (lambda: _metal.contrast_signal_resident(sig.cap, sig_out.cap, *spec, np.array([0, 258], np.int32), bq[:1],
                                                 AMIN, True), ValueError, rise),
        (lambda: _metal.contrast_signal_resident(sig.cap, sig_out.cap, "hann", 512, 0, True, bt, bq, AMIN, True),
         ValueError, "contrast: hop must be positive"),
        (lambda: _metal.contrast_signal_resident(half.cap, sig_out.cap, *spec, bt, bq, AMIN, True), ValueError,
         "contrast_signal: x must be float32"),
        (lambda: _metal.contrast_signal_resident(sig.cap, out.cap, *spec, bt, bq, AMIN, True), ValueError,
         "contrast_signal: "),
        (lambda: _metal.contrast_signal_resident(sig.cap, sig_small.cap, *spec, bt, bq, AMIN, True), ValueError,
         "contrast_signal: out must be float32 of shape"),
        (lambda: _metal.contrast_reduce_resident(wide.cap, out.cap, bt, bq, AMIN, True), ValueError,
         "contrast: M must be float32 or float16"),
        (lambda: _metal.contrast_reduce_resident(one_d.cap, out.cap, bt, bq, AMIN, True), ValueError,
         "contrast: expected a 2-D (rows, bins) plane"),
        (lambda: _metal.contrast_reduce_resident(m.cap, out.cap, more, bq, AMIN, True), ValueError, edges),
        (lambda: _metal.contrast_reduce_resident(m.cap, small.cap, bt, bq, AMIN, True), ValueError,
         "contrast: out must be"),
        (lambda: _metal.contrast_reduce_resident(half.cap, out.cap, bt, bq, AMIN, True), ValueError,
         "contrast: out must be float16"),
        (lambda: _metal.contrast_reduce_resident(m.cap, out.cap, np.array([0, 300], np.int32), bq[:1], AMIN, True),
         ValueError, rise),
        (lambda: _metal.contrast_adjoint_resident(half.cap, out.cap, m.cap, bt, bq, AMIN, True), ValueError,
         "contrast_adjoint: M must be float32"),
        (lambda: _metal.contrast_adjoint_resident(one_d.cap, out.cap, m.cap, bt, bq, AMIN, True), ValueError,
         "contrast_adjoint: expected a 2-D (rows, bins) plane"),
        (lambda: _metal.contrast_adjoint_resident(m.cap, out.cap, m.cap, more, bq, AMIN, True), ValueError,
         edges.replace("contrast:", "contrast_adjoint:")),
        (lambda: _metal.contrast_adjoint_resident(m.cap, out.cap, m.cap, bt, np.array([2, 5, 3, 8, 20, 40],
                                                                                      np.int32), AMIN, True),
         ValueError, width.replace("contrast:", "contrast_adjoint:")),
        (lambda: _metal.contrast_adjoint_resident(m.cap, small.cap, m.cap, bt, bq, AMIN, True), ValueError,
         "contrast_adjoint: gy must be float32 of shape"),
        (lambda: _metal.contrast_adjoint_resident(m.cap, out.cap, half.cap, bt, bq, AMIN, True), ValueError,
         "contrast_adjoint: gM must be float32 of shape"),
    ]
    check_errors(cases, [m, half, wide, one_d, small, out, sig, sig_out, sig_small])
