"""The GPU CQT adjoint: cqt_adjoint_resident against _cpu.cqt_adjoint_cpu (itself the transpose of cqt_cpu) on
plans with two octaves on one level, overlapping rows, a level without an octave and more frames than an octave
holds; the dot-product test <cqt(x), g> = <x, adj g> in the complex form; both overlap-add modes."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, check_errors, crandn, rel_err, resident_many
from plan_tables import halfband_taps, shared_row_octaves

from tonvik import _cpu, _metal

OUTPUTS = ["complex", "magnitude", "power", "db"]
HOP = 32
SAMPLES = 1500
FRAMES = SAMPLES // HOP + 5  # past the level-0 octaves' own count
TAPS = halfband_taps()


def adjoint_plan(n_levels, seed=0):
    """Two octaves on level 0 whose rows overlap (the forward keeps the one listed last there), row 0 uncovered
    and, with three levels, level 1 without an octave. Returns (octaves, n_bins)."""
    return shared_row_octaves(n_levels, HOP, seed)


def upstream(rng, output, batch, n_bins, frames=FRAMES):
    if output == "complex":
        return crandn(rng, batch, n_bins, frames).astype(np.complex64)
    return rng.standard_normal((batch, n_bins, frames)).astype(np.float32)


def adjoint(g, x, n_levels, octs, n_bins, output, frames=FRAMES, **kw):
    """gx from device copies (gx starts as 7s: the result must overwrite it)."""
    return resident_many(_metal.cqt_adjoint_resident, [g, x], np.zeros_like(x), n_levels, octs, TAPS, "", n_bins,
                         frames, output, **kw)


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("n_levels", [1, 3])
def test_matches_cpu(rng, n_levels, output):
    octs, n_bins = adjoint_plan(n_levels)
    x = rng.standard_normal((2, SAMPLES)).astype(np.float32)
    g = upstream(rng, output, 2, n_bins)
    # dB gradients scale with 1 / (power + eps): a moderate eps keeps float32 rounding of tiny powers out of it.
    eps = 1e-3 if output == "db" else 1e-10
    want = _cpu.cqt_adjoint_cpu(g, x, n_levels, octs, TAPS, n_bins, FRAMES, output, eps)
    got = resident_many(_metal.cqt_adjoint_resident, [g, x], x, n_levels, octs, TAPS, "", n_bins, FRAMES, output,
                        eps, offsets=[16, 8], out_offset=4)
    assert got.shape == x.shape and rel_err(got, want) <= 1e-4


def staged_plan(seed=1):
    """One level, n_fft 34: the prime 17 sends the framed-FFT adjoint down the staged road."""
    rng = np.random.default_rng(seed)
    re, im = rng.standard_normal((2, 5, 18)) * (rng.random((2, 5, 18)) < 0.5)
    return [(0, 9, 34, 0, re, im)], 5


@pytest.mark.parametrize("n_levels", [3, 1], ids=["fused", "staged"])
def test_dot_product_complex(rng, deterministic, n_levels):
    """Re <g, cqt(x)> = <adj g, x> for the linear complex form."""
    octs, n_bins = adjoint_plan(3) if n_levels == 3 else staged_plan()
    x = rng.standard_normal((2, SAMPLES)).astype(np.float32)
    g = upstream(rng, "complex", 2, n_bins)
    c = _cpu.cqt_cpu(x.astype(np.float64), n_levels, octs, TAPS, n_bins, FRAMES, "complex")
    gx = adjoint(g, x, n_levels, octs, n_bins, "complex")
    lhs = np.vdot(g.astype(np.complex128), c).real
    rhs = np.dot(gx.ravel().astype(np.float64), x.ravel().astype(np.float64))
    assert abs(lhs - rhs) <= 1e-4 * np.linalg.norm(g) * np.linalg.norm(c)
    again = adjoint(g, x, n_levels, octs, n_bins, "complex")
    if deterministic:
        assert np.array_equal(again, gx)
    else:
        assert rel_err(again, gx) <= 1e-5


@pytest.mark.parametrize("n_levels,octaves,frames,batch", [
    (0, [], 9, 2),  # no octave: nothing reaches the signal
    (1, "plan", 0, 2),  # no frames
    (1, "plan", 9, 0),  # no rows
])
def test_empty_cases_give_zeros(rng, n_levels, octaves, frames, batch):
    octs, n_bins = adjoint_plan(1)
    octs = octs if octaves == "plan" else octaves
    x = rng.standard_normal((batch, SAMPLES)).astype(np.float32)
    g = upstream(rng, "power", batch, n_bins, frames)
    want = _cpu.cqt_adjoint_cpu(g, x, n_levels, octs, TAPS, n_bins, frames, "power")
    got = resident_many(_metal.cqt_adjoint_resident, [g, x], x, n_levels, octs, TAPS, "", n_bins, frames, "power")
    assert np.array_equal(got, want) and not got.any()


def test_errors(rng):
    octs, n_bins = adjoint_plan(1)
    x = rng.standard_normal((1, SAMPLES)).astype(np.float32)
    g = upstream(rng, "complex", 1, n_bins)
    gr = upstream(rng, "power", 1, n_bins)
    t = {k: DeviceTensor(v) for k, v in dict(x=x, g=g, gr=gr, gx=np.zeros_like(x), x16=x.astype(np.float16),
                                             short=x[:, 1:], x1=x[0], gc_short=g[:, 1:]).items()}
    fn = _metal.cqt_adjoint_resident

    def call(gk, xk, gxk, output="complex", n_levels=1, oct_list=octs):
        return lambda: fn(t[gk].cap, t[xk].cap, t[gxk].cap, n_levels, oct_list, TAPS, "", n_bins, FRAMES, output)

    check_errors([
        (call("g", "x16", "gx"), ValueError, "cqt_adjoint: x must be float32 (half gradients compute in f32"),
        (call("g", "x1", "gx"), ValueError, "expected a 2-D (batch, samples) array"),
        (call("gc_short", "x", "gx"), ValueError, "cqt_adjoint: g must be"),
        (call("gr", "x", "gx"), ValueError, "cqt_adjoint: g must be"),
        (call("g", "x", "gx", "power"), ValueError, "cqt_adjoint: g must be"),
        (call("g", "x", "short"), ValueError, "cqt_adjoint: gx must be float32 of shape"),
        (call("g", "x", "gx", "Power"), ValueError,
         "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Power'"),
        (call("g", "x", "gx", n_levels=0), ValueError,
         "cqt_adjoint: octave 0: level 0 is outside the pyramid of 0 levels"),
        (call("g", "x", "gx", oct_list=(octs[0],)), TypeError, ""),
    ], list(t.values()))
