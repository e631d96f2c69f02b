"""The GPU inverse CQTs: icqt_direct_staged and icqt_direct_resident against _cpu.icqt_direct_cpu in float64 (itself
checked against a numpy reference), with the octave list checks and the entries' errors."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, rel_err

from tonvik import _cpu, _metal


def crandn(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def direct_octaves(rng, specs):
    return [(lv, n, lo, rows, crandn(rng, rows, n // 2 + 1)) for lv, n, lo, rows in specs]


# (octave specs (level, n_fft, row_lo, rows), n_bins, frames, hop, length); frame lengths 16, 32 and 64 only.
DIRECT_CASES = {
    "level 0, hop = n_fft": ([(0, 16, 0, 3)], 3, 5, 16, 80),
    "overlapping frames, tail cut": ([(0, 64, 0, 5)], 5, 9, 12, 90),
    "levels 1 and 2, two on one level, uncovered bins": (
        [(2, 16, 0, 3), (0, 32, 9, 2), (1, 16, 3, 4), (1, 16, 5, 3), (0, 16, 2, 0)], 12, 10, 8, 120),
    "samples past the last frame": ([(1, 16, 0, 2)], 2, 3, 8, 70),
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
    with pytest.raises(ValueError, match=r"icqt: expected C \(batch, n_bins, frames\)"):
        _metal.icqt_direct_staged(C[0], 30, 2, 3, 8, octs)
    with pytest.raises(ValueError, match="C must hold batch x n_bins x frames = 1 x 2 x 4 values, got 6"):
        _metal.icqt_direct_staged(C, 30, 2, 4, 8, octs)
    odd = direct_octaves(rng, [(0, 15, 0, 2)])
    with pytest.raises(ValueError, match="n_fft \\* 2\\^level must be even on the GPU, got 15"):
        _metal.icqt_direct_staged(C, 30, 2, 3, 8, odd)
    with pytest.raises(TypeError):
        _metal.icqt_direct_staged(C, 30, 2, 3, 8, tuple(octs))
    # Resident: element types, C's shape against n_bins, y's room.
    cases = [
        (C.astype(np.complex128), np.zeros((1, 30), np.float32), RuntimeError, "complex64 coefficients only"),
        (C, np.zeros((1, 30), np.float16), RuntimeError, "float32 output only"),
        (np.zeros((1, 3, 3), np.complex64), np.zeros((1, 30), np.float32), ValueError, "1 x 2 x 3 values, got 9"),
        (C, np.zeros((1, 29), np.float32), ValueError, "y must hold batch x length float32 values"),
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
