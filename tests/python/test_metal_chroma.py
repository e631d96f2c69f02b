"""GPU chroma and its adjoint against _cpu.chroma_cpu and _cpu.chroma_adjoint_cpu (peak held constant) on the same
octave plans; silent frames, class maps under plan keys, the class checks and the entry errors."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, check_errors, rel_err, resident, resident_many
from plan_tables import halfband_taps, make_octaves

from tonvik import _cpu, _metal

HOP = 32
SAMPLES = 1500
FRAMES = SAMPLES // HOP + 3
TAPS = halfband_taps()


def chroma_plan(n_levels):
    """make_octaves with one hop everywhere, one row up: row 0 is covered by no octave. Returns (octaves, n_bins)."""
    octs = [(lv, HOP, n, lo + 1, re, im) for lv, _, n, lo, re, im in make_octaves(n_levels, n_fft=256)]
    return octs, 12 * n_levels + 1


def signal(rng, batch=2):
    """Noise with a silent stretch long enough for whole silent frames at every level."""
    x = rng.standard_normal((batch, SAMPLES)).astype(np.float32)
    x[:, 600:1300] = 0
    return x


@pytest.mark.parametrize("n_levels,n_chroma", [(1, 12), (3, 12), (3, 5)])
def test_forward_and_adjoint_match_cpu(rng, n_levels, n_chroma):
    octs, n_bins = chroma_plan(n_levels)
    classes = (np.arange(n_bins) * 7) % n_chroma
    x = signal(rng)
    args = (n_levels, octs, TAPS, classes)
    want = _cpu.chroma_cpu(x, *args, n_bins, n_chroma, FRAMES)
    staged = _metal.chroma_staged(x, *args, n_bins=n_bins, n_chroma=n_chroma, frames=FRAMES)
    assert staged.dtype == np.float32 and staged.shape == (2, n_chroma, FRAMES)
    assert rel_err(staged, want) <= 1e-4
    # Silent frames (inside the zeroed stretch at every level) give zeros, every other frame peaks at exactly 1.
    silent = np.all(want == 0, axis=1)
    assert silent.any() and not staged.transpose(0, 2, 1)[silent].any()
    assert np.all(staged.max(axis=1)[~silent] == 1)
    got = resident(_metal.chroma_resident, x, staged, *args, "", n_bins, n_chroma, FRAMES, in_offset=8, out_offset=4)
    assert np.array_equal(got, staged)

    # A gradient on the silent frames alone reaches no sample (every magnitude there is 0).
    g = rng.standard_normal(want.shape).astype(np.float32) * silent[:, None, :]
    assert not resident_many(_metal.chroma_adjoint_resident, [g, x], x, *args, "", n_bins, n_chroma, FRAMES).any()

    # The gradient divides by each frame's peak: compared on noise, where no peak is tiny.
    x = rng.standard_normal(x.shape).astype(np.float32)
    g = rng.standard_normal(want.shape).astype(np.float32)
    gwant = _cpu.chroma_adjoint_cpu(g, x, *args, n_bins, n_chroma, FRAMES)
    ggot = resident_many(_metal.chroma_adjoint_resident, [g, x], x, *args, "", n_bins, n_chroma, FRAMES,
                         offsets=[4, 12], out_offset=8)
    assert rel_err(ggot, gwant) <= 1e-4


def test_plan_keys_keep_their_class_maps(rng):
    octs, n_bins = chroma_plan(1)
    x = signal(rng, 1)
    maps = [np.arange(n_bins) % 12, (np.arange(n_bins) * 5) % 12]
    for key in ("", "plan_a"):
        for i, classes in enumerate(maps):
            plan_key = key and f"{key}{i}"
            got = _metal.chroma_staged(x, 1, octs, TAPS, classes, plan_key, n_bins, 12, FRAMES)
            assert rel_err(got, _cpu.chroma_cpu(x, 1, octs, TAPS, classes, n_bins, 12, FRAMES)) <= 1e-4


def test_key_with_another_class_count_gets_its_own_table(rng):
    """One plan key, two class counts: the map checked against 12 classes never reaches a kernel of 4."""
    octs, n_bins = chroma_plan(1)
    x = signal(rng, 1)
    _metal.chroma_staged(x, 1, octs, TAPS, np.arange(n_bins) % 12, "plan_n", n_bins, 12, FRAMES)
    classes = np.arange(n_bins) % 4
    got = _metal.chroma_staged(x, 1, octs, TAPS, classes, "plan_n", n_bins, 4, FRAMES)
    assert rel_err(got, _cpu.chroma_cpu(x, 1, octs, TAPS, classes, n_bins, 4, FRAMES)) <= 1e-4


def test_no_classes_and_no_frames(rng):
    x = signal(rng)
    out = _metal.chroma_staged(x, 1, [], TAPS, np.zeros(0, np.int64), n_bins=0, n_chroma=0, frames=FRAMES)
    assert out.shape == (2, 0, FRAMES)
    for n_chroma, frames in ((0, FRAMES), (12, 0)):
        g = np.zeros((2, n_chroma, frames), np.float32)
        octs, n_bins = chroma_plan(1) if n_chroma else ([], 0)
        classes = np.arange(n_bins) % 12
        got = resident_many(_metal.chroma_adjoint_resident, [g, x], x, 1, octs, TAPS, classes, "", n_bins, n_chroma,
                            frames)
        assert not got.any()


def test_errors(rng):
    octs, n_bins = chroma_plan(1)
    x = signal(rng, 1)
    ok = np.arange(n_bins) % 12
    g = np.zeros((1, 12, FRAMES), np.float32)

    def staged(classes, n_chroma=12, bins=n_bins):
        return lambda: _metal.chroma_staged(x, 1, octs, TAPS, classes, "", bins, n_chroma, FRAMES)

    def cpu(classes, n_chroma=12):
        return lambda: _cpu.chroma_cpu(x, 1, octs, TAPS, classes, n_bins, n_chroma, FRAMES)

    # The texts of chroma_cpu for the same maps; then an uncovered bin and a map shorter than n_bins, which the
    # GPU kernels read too; a class that would narrow to a valid int is refused as int64.
    bad = ok.copy()
    bad[5] = 12
    big = ok.copy()
    big[0] = 2 ** 32 + 3
    cases = [(ok, -1, "chroma: n_chroma must be non-negative, got -1"),
             (bad, 12, "chroma: class 12 of bin 5 is outside [0, n_chroma) = [0, 12)"),
             (ok[:5], 12, "chroma: octave 0 covers bins up to 13, but classes holds 5")]
    check_errors([(f(c, n), ValueError, text) for c, n, text in cases for f in (staged, cpu)] + [
        (staged(big), ValueError, "chroma: class 4294967299 of bin 0 is outside [0, n_chroma) = [0, 12)"),
        (staged(ok, bins=n_bins + 1), ValueError, "chroma: classes holds 13 values, but n_bins is 14"),
    ], [])

    t = {k: DeviceTensor(v) for k, v in dict(x=x, x16=x.astype(np.float16), x1=x[0], g=g, g_short=g[:, 1:],
                                             gx=np.zeros_like(x), gx_short=x[:, 1:]).items()}

    def res(xk, outk):
        return lambda: _metal.chroma_resident(t[xk].cap, t[outk].cap, 1, octs, TAPS, ok, "", n_bins, 12, FRAMES)

    def adj(gk, xk, gxk):
        return lambda: _metal.chroma_adjoint_resident(t[gk].cap, t[xk].cap, t[gxk].cap, 1, octs, TAPS, ok, "",
                                                      n_bins, 12, FRAMES)

    check_errors([
        (res("x16", "g"), ValueError, "chroma: y must be float32, got float16"),
        (res("x1", "g"), ValueError, "expected a 2-D (batch, samples) array"),
        (res("x", "g_short"), ValueError, "chroma: out must be float32 of shape"),
        (adj("g", "x16", "gx"), ValueError, "chroma_adjoint: x must be float32 (half gradients compute in f32"),
        (adj("g_short", "x", "gx"), ValueError, "chroma_adjoint: g must be float32 of shape (1, 12, "),
        (adj("g", "x", "gx_short"), ValueError, "chroma_adjoint: gx must be float32 of shape"),
        (lambda: _metal.chroma_staged(x[0], 1, octs, TAPS, ok, "", n_bins, 12, FRAMES), ValueError,
         "expected a 2-D (batch, samples) array"),
    ], list(t.values()))
