"""The GPU inverse CQTs: icqt_cg_staged and icqt_cg_resident against _cpu.icqt_cg_cpu and the residual of the CPU
CQT; icqt_direct_staged and icqt_direct_resident against _cpu.icqt_direct_cpu in float64 (both CPU inverses are
checked against numpy references); the octave list checks and the entries' errors."""
import json

import numpy as np
import pytest
from metal_helpers import T, DeviceTensor, rel_err
from plan_tables import halfband_taps
from test_metal_cqt import SAMPLES, octave_plan

from tonvik import _cpu, _metal

TAPS = halfband_taps()


# ---------------------------------------------------------------- conjugate gradient


def cg_problem(rng, n_levels, batch=2):
    """A CQT plan (as the forward tests use it), C = A y_true of random signals, and a random start."""
    octs, n_bins = octave_plan(n_levels, 256)
    frames = SAMPLES // 32 + 1
    y_true = rng.standard_normal((batch, SAMPLES))
    C = _cpu.cqt_cpu(y_true, n_levels, octs, TAPS, n_bins, frames, "complex").astype(np.complex64)
    y0 = (0.1 * rng.standard_normal((batch, SAMPLES))).astype(np.float32)
    return octs, n_bins, frames, C, y0


def cg_staged(C, y0, n_levels, octs, n_bins, frames, n_iter):
    return _metal.icqt_cg_staged(C, y0, n_levels, octs, TAPS, n_bins=n_bins, frames=frames, n_iter=n_iter)


@pytest.mark.parametrize("n_levels", [1, 3])
def test_cg_matches_cpu_and_the_residual_falls(rng, n_levels):
    octs, n_bins, frames, C, y0 = cg_problem(rng, n_levels)
    start = y0.copy()
    # No step leaves the start as it was, bit for bit.
    assert np.array_equal(cg_staged(C, y0, n_levels, octs, n_bins, frames, 0), y0)
    residuals = []
    for n_iter in range(6):
        got = cg_staged(C, y0, n_levels, octs, n_bins, frames, n_iter)
        fit = _cpu.cqt_cpu(got.astype(np.float64), n_levels, octs, TAPS, n_bins, frames, "complex")
        residuals.append(np.linalg.norm(fit - C))
    assert all(b < a for a, b in zip(residuals, residuals[1:])), residuals
    want = _cpu.icqt_cg_cpu(C.astype(np.complex128), y0.astype(np.float64), n_levels, octs, TAPS, n_bins, frames, 5)
    assert got.dtype == np.float32 and got.shape == y0.shape
    assert rel_err(got, want) <= 1e-3
    assert np.array_equal(y0, start)  # the staged form returns a new array


def test_cg_rows_are_independent_and_a_zero_row_stays_zero(rng):
    octs, n_bins, frames, C, y0 = cg_problem(rng, 3, batch=3)
    C[1] = 0
    y0[1] = 0
    got = cg_staged(C, y0, 3, octs, n_bins, frames, 3)
    assert not got[1].any()
    alone = cg_staged(C[2:], y0[2:], 3, octs, n_bins, frames, 3)
    assert rel_err(got[2:], alone) <= 1e-5
    assert rel_err(got[0], y0[0]) > 1e-2  # the other rows did move


def test_cg_resident_updates_y_in_place(rng, deterministic):
    """Bit for bit the staged result when the adjoint's overlap-add is deterministic."""
    octs, n_bins, frames, C, y0 = cg_problem(rng, 3)
    staged = cg_staged(C, y0, 3, octs, n_bins, frames, 2)
    c, y = DeviceTensor(C, 8), DeviceTensor(y0, 20)
    try:
        _metal.icqt_cg_resident(c.cap, y.cap, 3, octs, TAPS, "", n_bins, frames, 2)
        assert c.untouched() and y.untouched() and np.array_equal(c.read(), C)
        if deterministic:
            assert np.array_equal(y.read(), staged)
        assert rel_err(y.read(), staged) <= 1e-5
    finally:
        c.free()
        y.free()


def test_cg_errors(rng):
    octs, n_bins = octave_plan(1, 256)
    C = np.zeros((1, n_bins, 4), np.complex64)
    y0 = np.zeros((1, 100), np.float32)
    for args, match in [
        ((C, y0, 0, octs, TAPS, "", n_bins, 4, 1), "icqt_cg: n_levels must be positive, got 0"),
        ((C, y0, 1, octs, TAPS, "", n_bins, 5, 1), r"icqt_cg: C must have shape \(batch, n_bins, frames\)"),
    ]:
        with pytest.raises(ValueError, match=match) as gpu:
            _metal.icqt_cg_staged(*args)
        with pytest.raises(ValueError) as cpu:
            _cpu.icqt_cg_cpu(*args[:5], *args[6:], plan_key="")
        assert str(gpu.value) == str(cpu.value)
    shapes = r"icqt_cg: expected C \(batch, n_bins, frames\) and y0 \(batch, samples\)"
    for c_arr, y_arr, text in [(C[0], y0, shapes), (C, y0[0], r"^icqt_cg: expected a 2-D \(batch, samples\) array$"),
                               (C, np.zeros((2, 100), np.float32), r"^icqt_cg: y0 must have C's batch \(1\), got 2$")]:
        with pytest.raises(ValueError, match=text):
            _metal.icqt_cg_staged(c_arr, y_arr, 1, octs, TAPS, "", n_bins, 4, 1)
    with pytest.raises(TypeError):
        _metal.icqt_cg_staged(C, y0, 1, tuple(octs), TAPS, "", n_bins, 4, 1)
    for c_arr, y_arr, exc, match in [
        (C, y0.astype(np.float16), ValueError, r"icqt_cg: y must be float32, got float16"),
        (C.astype(np.complex128), y0, ValueError, "icqt_cg: C must be complex64"),
        (C[:, :, :3], y0, ValueError, r"icqt_cg: C must have shape"),
    ]:
        c, y = DeviceTensor(c_arr), DeviceTensor(y_arr)
        try:
            with pytest.raises(exc, match=match):
                _metal.icqt_cg_resident(c.cap, y.cap, 1, octs, TAPS, "", n_bins, 4, 1)
        finally:
            c.free()
            y.free()


# ---------------------------------------------------------------- direct inverse


def crandn(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def direct_octaves(rng, specs):
    return [(lv, n, lo, rows, crandn(rng, rows, n // 2 + 1)) for lv, n, lo, rows in specs]


# (octave specs (level, n_fft, row_lo, rows), n_bins, frames, hop, length); frame lengths 16, 32 and 64 but one.
DIRECT_CASES = {
    "level 0, hop = n_fft": ([(0, 16, 0, 3)], 3, 5, 16, 80),
    "overlapping frames, tail cut": ([(0, 64, 0, 5)], 5, 9, 12, 90),
    "levels 1 and 2, two on one level, uncovered bins": (
        [(2, 16, 0, 3), (0, 32, 9, 2), (1, 16, 3, 4), (1, 16, 5, 3), (0, 16, 2, 0)], 12, 10, 8, 120),
    "samples past the last frame": ([(1, 16, 0, 2)], 2, 3, 8, 70),
    "frames of 4 samples (no factored split)": ([(1, 2, 0, 2)], 2, 6, 3, 40),
    "odd frame lengths 15 and 1 beside 30": ([(0, 15, 0, 3), (1, 15, 3, 2), (0, 1, 5, 1)], 6, 9, 5, 60),
    "empty octave list": ([], 4, 6, 8, 50),
}


@pytest.mark.parametrize("case", DIRECT_CASES, ids=list(DIRECT_CASES))
def test_direct_matches_cpu(rng, case):
    specs, n_bins, frames, hop, length = DIRECT_CASES[case]
    octs = direct_octaves(rng, specs)
    C = crandn(rng, 2, n_bins, frames).astype(np.complex64)
    want = _cpu.icqt_direct_cpu(C.astype(np.complex128), length, n_bins, frames, hop, octs)
    got = _metal.icqt_direct_staged(C, length, n_bins, frames, hop, octs)
    assert got.dtype == np.float32 and got.shape == (2, length)
    if not octs:
        assert not got.any()
        return
    assert rel_err(got, want) <= 1e-4
    assert rel_err(got, _cpu.icqt_direct_cpu(C, length, n_bins, frames, hop, octs)) <= 1e-4
    # Coefficients of bins no octave reads change nothing.
    covered = np.zeros(n_bins, bool)
    for _, _, lo, rows, _ in octs:
        covered[lo : lo + rows] = True
    if not covered.all():
        C2 = C.copy()
        C2[:, ~covered] = 1e3
        assert np.array_equal(_metal.icqt_direct_staged(C2, length, n_bins, frames, hop, octs), got)


# An octave's frames go through the GPU in blocks of a memory budget; a sample whose frames lie in two blocks carries
# its running sum from one to the next. (octave specs, n_bins, frames, hop, length) with frames cut into blocks.
BLOCK_CASES = {
    "frames overlapping fourfold": ([(1, 16, 0, 3), (0, 16, 3, 1)], 4, 40, 8, 330),
    "odd frames": ([(0, 15, 0, 2)], 2, 40, 4, 170),
    "gaps between frames": ([(0, 16, 0, 2)], 2, 12, 24, 300),
    "frames past the end": ([(2, 16, 0, 2)], 2, 40, 8, 100),
    "frames of 4 samples (no factored split)": ([(1, 2, 0, 2)], 2, 30, 3, 100),
    "output shorter than a frame": ([(2, 16, 0, 2)], 2, 40, 2, 30),
}
# Scratch bytes per block: one frame row, a few, one batch item and more, two items of three.
BUDGETS = [1, 3000, 25000, 70000]


@pytest.fixture
def block_bytes():
    yield T.set_icqt_block_bytes
    T.set_icqt_block_bytes(0)


@pytest.mark.parametrize("case", BLOCK_CASES, ids=list(BLOCK_CASES))
def test_direct_blocks_change_no_bit(rng, block_bytes, case):
    """Any budget gives the bits of one block over all frames, staged and resident; those equal _cpu's."""
    specs, n_bins, frames, hop, length = BLOCK_CASES[case]
    octs = direct_octaves(rng, specs)
    C = crandn(rng, 3, n_bins, frames).astype(np.complex64)
    whole = _metal.icqt_direct_staged(C, length, n_bins, frames, hop, octs)
    assert rel_err(whole, _cpu.icqt_direct_cpu(C.astype(np.complex128), length, n_bins, frames, hop, octs)) <= 1e-4
    for budget in BUDGETS:
        block_bytes(budget)
        assert np.array_equal(_metal.icqt_direct_staged(C, length, n_bins, frames, hop, octs), whole), budget
    c, y = DeviceTensor(C, 8), DeviceTensor(np.full((3, length), 7, np.float32), 4)
    try:
        block_bytes(1)
        _metal.icqt_direct_resident(c.cap, y.cap, n_bins, hop, length, octs)
        assert c.untouched() and y.untouched() and np.array_equal(y.read(), whole)
    finally:
        c.free()
        y.free()


@pytest.mark.parametrize("n_fft", [15, 17, 1001])
def test_direct_odd_frames_keep_to_themselves(rng, block_bytes, n_fft):
    """Odd frame lengths, whose inverse FFT takes rows in pairs: a frame 1e6 times louder than the others, or one
    holding NaN, changes no sample of another frame (of its own batch item or another) by more than that frame's
    own rounding, and every budget gives the same bits. Frames hop apart with gaps, so every sample is one
    frame's; each frame is checked against _cpu in float64 on its own scale."""
    frames, hop = 5, n_fft + 3
    length = frames * hop
    octs = direct_octaves(rng, [(0, n_fft, 0, 2)])
    C = crandn(rng, 3, 2, frames).astype(np.complex64)
    C[0] *= 1e6  # a loud item beside quiet ones
    C[1, :, 2] *= 1e6  # a loud frame amid quiet frames of one item
    C[2, 1, 3] = np.nan
    want = _cpu.icqt_direct_cpu(C.astype(np.complex128), length, 2, frames, hop, octs)
    got = _metal.icqt_direct_staged(C, length, 2, frames, hop, octs)
    assert np.array_equal(np.isnan(got), np.isnan(want)) and np.isnan(want[2]).any()
    for b in range(3):
        for t in range(frames):
            s = slice(max(t * hop - n_fft // 2, 0), min(t * hop - n_fft // 2 + n_fft, length))
            if not np.isnan(want[b, s]).any():
                assert rel_err(got[b, s], want[b, s]) <= 1e-5, (b, t)
    for budget in [1, 3000]:
        block_bytes(budget)
        assert np.array_equal(_metal.icqt_direct_staged(C, length, 2, frames, hop, octs), got, equal_nan=True), budget


def test_direct_long_signal_in_bounded_memory(run_python):
    """1 x 2^20 samples, 7 levels of 2 bins, n_fft 8192, hop 1024: every frame of the top level at once would take
    8.6 GB. Under an address-space limit of 4 GiB above the process's size it equals _cpu in float64."""
    out = run_python("""
import json, resource
import numpy as np
from tonvik import _cpu, _metal

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

rng = np.random.default_rng(7)
levels, n_fft, hop, length, rows = 7, 8192, 1024, 2**20, 2
octs = [(lv, n_fft, (levels - 1 - lv) * rows, rows,
         rng.standard_normal((rows, n_fft // 2 + 1)) + 1j * rng.standard_normal((rows, n_fft // 2 + 1)))
        for lv in range(levels)]
n_bins, frames = levels * rows, length // hop + 1
C = (rng.standard_normal((1, n_bins, frames)) + 1j * rng.standard_normal((1, n_bins, frames))).astype(np.complex64)
_metal.icqt_direct_staged(C[:, :, :4], 4 * hop, n_bins, 4, hop, octs)  # kernels and workers before the limit
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 4 * 2**30, hard))
got = _metal.icqt_direct_staged(C, length, n_bins, frames, hop, octs)
want = _cpu.icqt_direct_cpu(C.astype(np.complex128), length, n_bins, frames, hop, octs)
print(json.dumps({'err': float(np.linalg.norm(got - want) / np.linalg.norm(want))}))
""")
    r = json.loads(out)
    assert r["err"] <= 1e-5, r  # 3.4e-7 measured


# The peak of an icqt_direct_staged call in a fresh process, in bytes above its size before the call (kernels and
# workers made by a small call first), with the call's result against _cpu in float64.
PEAK_CODE = """
import json, resource, sys
import numpy as np
from tonvik import _cpu, _metal

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

n_fft, rows, frames, hop, length = (int(a) for a in sys.argv[1:])
rng = np.random.default_rng(5)
octs = [(0, n_fft, 0, rows, rng.standard_normal((rows, n_fft // 2 + 1)) + 0j)]
C = (rng.standard_normal((1, rows, frames)) + 1j * rng.standard_normal((1, rows, frames))).astype(np.complex64)
_metal.icqt_direct_staged(C[:, :, :2], 4, rows, 2, hop, [(0, 4, 0, rows, np.ones((rows, 3)))])
base = status("VmRSS")
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 2**30, hard))
got = _metal.icqt_direct_staged(C, length, rows, frames, hop, octs)
peak = status("VmHWM") - base
want = _cpu.icqt_direct_cpu(C.astype(np.complex128), length, rows, frames, hop, octs)
print(json.dumps({"peak": peak, "err": float(np.linalg.norm(got - want) / np.linalg.norm(want))}))
"""


def test_direct_frames_past_the_end_take_no_memory(run_python):
    """300000 frames of 64 samples 8192 apart, of which the first 11 reach an output of 81920 samples: no buffer
    grows with the frames past the end or with the hop (a carry sized by them would take 8.5 GB)."""
    r = json.loads(run_python(PEAK_CODE, "64", "1", "300000", "8192", "81920"))
    assert r["err"] <= 1e-5 and r["peak"] <= 64e6, r  # 46 MB measured, most of it the returned array's pool


def test_direct_memory_rule_counts_the_synthesis_tables(run_python):
    """Two frames of 2^20 samples, 16 synthesis rows: the README's rule (scratch of 16 N bytes a frame, the output
    twice, C, and 16 bytes a synthesis weight for the host copy and the device table) against the peak, where the
    tables are most of it."""
    n_fft, rows, frames, hop, length = 2**20, 16, 2, 2**20, 2**21
    r = json.loads(run_python(PEAK_CODE, *map(str, (n_fft, rows, frames, hop, length))))
    tables = 16 * rows * (n_fft // 2 + 1)
    rest = 16 * n_fft * frames + 2 * 4 * length + 8 * rows * frames
    assert r["err"] <= 1e-5, r
    assert rest + 0.8 * tables <= r["peak"] <= 1.1 * (rest + tables), (r, rest, tables)


def test_direct_resident_argument_order_and_offsets(rng):
    """(c_cap, y_cap, n_bins, hop, length, octaves): y zeroed first (it held 7s), the bytes around both untouched."""
    specs, n_bins, frames, hop, length = DIRECT_CASES["levels 1 and 2, two on one level, uncovered bins"]
    octs = direct_octaves(rng, specs)
    C = crandn(rng, 2, n_bins, frames).astype(np.complex64)
    staged = _metal.icqt_direct_staged(C, length, n_bins, frames, hop, octs, "")
    c = DeviceTensor(C, 24)
    y = DeviceTensor(np.full((2, length), 7, np.float32), 12)
    try:
        _metal.icqt_direct_resident(c.cap, y.cap, n_bins, hop, length, octs)
        assert c.untouched() and y.untouched() and np.array_equal(c.read(), C)
        assert np.array_equal(y.read(), staged)
    finally:
        c.free()
        y.free()


def test_direct_plan_key_keeps_octaves_apart(rng):
    """Two same-sized octaves on one level under one plan key: each keeps its own synthesis rows."""
    octs = direct_octaves(rng, [(1, 16, 0, 2), (1, 16, 2, 2)])
    C = crandn(rng, 1, 4, 5).astype(np.complex64)
    want = _cpu.icqt_direct_cpu(C.astype(np.complex128), 40, 4, 5, 8, octs)
    got = _metal.icqt_direct_staged(C, 40, 4, 5, 8, octs, plan_key="icqt-direct-two")
    assert rel_err(got, want) <= 1e-4


@pytest.mark.parametrize("octave,hop,match", [
    ((0, 16, 0, 2), 0, "hop must be positive"),
    ((-1, 16, 0, 2), 8, "must fit an int"),
    ((0, 16, 3, 2), 8, r"rows \[3, 5\) must lie within n_bins"),
    ((0, 16, 0, 2, "short"), 8, "the basis needs rows x"),
    ((0, 0, 0, 2), 8, "n_fft must be positive"),
])
def test_direct_errors_as_cpu(rng, octave, hop, match):
    basis = crandn(rng, 1, 9) if len(octave) == 5 else crandn(rng, octave[3], octave[1] // 2 + 1)
    octs = [tuple(octave[:4]) + (basis,)]
    C = np.zeros((1, 4, 3), np.complex64)
    with pytest.raises(ValueError, match=match) as cpu:
        _cpu.icqt_direct_cpu(C, 30, 4, 3, hop, octs)
    with pytest.raises(ValueError, match=match) as gpu:
        _metal.icqt_direct_staged(C, 30, 4, 3, hop, octs)
    assert str(gpu.value) == str(cpu.value)


def test_direct_entry_errors(rng):
    octs = direct_octaves(rng, [(0, 16, 0, 2)])
    C = np.zeros((1, 2, 3), np.complex64)
    with pytest.raises(ValueError, match=r"icqt_direct: C must be 3-D \(batch, n_bins, frames\)"):
        _metal.icqt_direct_staged(C[0], 30, 2, 3, 8, octs)
    with pytest.raises(ValueError, match=r"^icqt_direct: C must have shape \(batch, n_bins, frames\) = \(1, 2, 4\), got \(1, 2, 3\)$"):
        _metal.icqt_direct_staged(C, 30, 2, 4, 8, octs)
    with pytest.raises(TypeError):
        _metal.icqt_direct_staged(C, 30, 2, 3, 8, tuple(octs))
    # Resident: element types, C's shape against n_bins, y's room.
    cases = [
        (C[0], np.zeros((1, 30), np.float32), ValueError, r"icqt_direct: C must be 3-D \(batch, n_bins, frames\)"),
        (C.astype(np.complex128), np.zeros((1, 30), np.float32), ValueError, "icqt_direct: C must be complex64"),
        (C, np.zeros((1, 30), np.float16), ValueError, "icqt_direct: y must be float32"),
        (np.zeros((1, 3, 3), np.complex64), np.zeros((1, 30), np.float32), ValueError, r"C must have shape \(batch, n_bins, frames\) = \(1, 2, 3\), got \(1, 3, 3\)"),
        (C, np.zeros((1, 29), np.float32), ValueError, r"icqt_direct: y must be float32 of shape \(1, 30\) or \(30,\)"),
        (C, np.zeros((1, 31), np.float32), ValueError, r"icqt_direct: y must be float32 of shape \(1, 30\) or \(30,\)"),
    ]
    for c_arr, y_arr, exc, match in cases:
        c, y = DeviceTensor(c_arr), DeviceTensor(y_arr)
        try:
            with pytest.raises(exc, match=match):
                _metal.icqt_direct_resident(c.cap, y.cap, 2, 8, 30, octs)
            assert np.array_equal(y.read(), y_arr)
        finally:
            c.free()
            y.free()


# Frame lengths past the GPU's longest inverse FFT under the stand-in's 32 KiB of threadgroup memory: 2^24 (its half
# splits into no two factors of at most 3855), and odd lengths past 7372800, Bluestein's longest.
@pytest.mark.parametrize("level,n_fft", [(10, 2**14), (0, 7372801), (0, 8388607)])
def test_direct_refuses_frames_past_the_longest_inverse_fft(rng, level, n_fft):
    """ValueError naming the octave and its length before any output, staged and resident (y keeps its 7s); an
    octave of no rows is never transformed and passes."""
    octs = [(0, 16, 0, 1, crandn(rng, 1, 9)), (level, n_fft, 1, 1, np.ones((1, n_fft // 2 + 1), np.complex64))]
    C = np.ones((1, 2, 3), np.complex64)
    text = rf"^icqt_direct: octave 1: n_fft \* 2\^level = {n_fft << level} exceeds the GPU's longest inverse FFT " \
           r"\(every length up to 7372800; past that, lengths that are, or whose half is, a product of two 13-smooth " \
           r"factors of at most 3855\)$"
    with pytest.raises(ValueError, match=text):
        _metal.icqt_direct_staged(C, 30, 2, 3, 8, octs)
    c, y = DeviceTensor(C), DeviceTensor(np.full((1, 30), 7, np.float32))
    try:
        with pytest.raises(ValueError, match=text):
            _metal.icqt_direct_resident(c.cap, y.cap, 2, 8, 30, octs)
        assert np.all(y.read() == 7)
    finally:
        c.free()
        y.free()
    unused = [octs[0], (level, n_fft, 1, 0, np.zeros((0, n_fft // 2 + 1), np.complex64))]
    want = _cpu.icqt_direct_cpu(C, 30, 2, 3, 8, unused)
    assert rel_err(_metal.icqt_direct_staged(C, 30, 2, 3, 8, unused), want) <= 1e-5
