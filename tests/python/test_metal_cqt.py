"""The GPU constant-Q transform: cqt_staged and cqt_resident against _cpu.cqt_cpu (itself checked against a float64
numpy CQT) with the same octave lists, on the fused octave kernel and the staged STFT + reduction road, with the
octave tables and the argument errors."""
import os

import numpy as np
import pytest
from metal_helpers import DeviceTensor, rel_err, resident
from plan_tables import halfband_taps, make_octaves

from tonvik import _cpu, _metal

T = _metal._testing
OUTPUTS = ["complex", "magnitude", "power", "db"]
HOP = 32
SAMPLES = 2000
TAPS = halfband_taps()


def octave_plan(n_levels, n_fft, seed=0):
    """make_octaves with one hop on every level (shared kernels), a second octave on level 0, an all-zero basis row
    and an uncovered bin between the octaves; returns (octaves, n_bins)."""
    octs = [(lv, HOP, n, lo + 4, re.copy(), im.copy()) for lv, _, n, lo, re, im in make_octaves(n_levels, n_fft=n_fft)]
    rng = np.random.default_rng(seed)
    re, im = octs[0][4], octs[0][5]
    re[2] = im[2] = 0.0
    # Rows 0..2: a second octave on level 0, random supports; row 3 is covered by nobody.
    extra = rng.standard_normal((2, 3, n_fft // 2 + 1)) * (rng.random((2, 3, n_fft // 2 + 1)) < 0.2)
    octs.append((0, HOP, n_fft, 0, extra[0], extra[1]))
    return octs, 4 + 12 * n_levels


def frames_beyond(n_levels):
    """More frames than the level-0 octaves' own count (SAMPLES / HOP + 1)."""
    return SAMPLES // HOP + 6


def signal(rng, batch=2):
    return rng.standard_normal((batch, SAMPLES)).astype(np.float32)


def check(got, want, octs, output):
    """Rel. L2 per octave's rows; dB within 2e-3 dB where the power is above 1e-6 of the maximum."""
    if output == "db":
        power = 10 ** (want / 10)
        keep = power > 1e-6 * power.max()
        assert np.max(np.abs(got - want)[keep]) <= 2e-3
        return
    for _, _, _, lo, re, _ in octs:
        rows = slice(lo, lo + re.shape[0])
        assert rel_err(got[:, rows], want[:, rows]) <= 1e-4, lo


CASES = [(1, 256), (3, 256), (5, 300)]


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("n_levels,n_fft", CASES)
def test_staged_matches_cpu(rng, n_levels, n_fft, output):
    octs, n_bins = octave_plan(n_levels, n_fft)
    y, frames = signal(rng), frames_beyond(n_levels)
    want = _cpu.cqt_cpu(y, n_levels, octs, TAPS, n_bins, frames, output)
    got = _metal.cqt_staged(y, n_levels, octs, TAPS, n_bins=n_bins, frames=frames, output=output)
    assert got.dtype == want.dtype and got.shape == want.shape == (2, n_bins, frames)
    check(got, want, octs, output)
    # The uncovered bin holds the form's value of a zero coefficient, the zero basis row likewise.
    for row in (3, octs[0][3] + 2):
        assert np.allclose(got[:, row], want[:, row], rtol=1e-6, atol=0), row


@pytest.mark.parametrize("output,offsets", [("complex", (0, 0)), ("db", (12, 40))])
def test_resident_equals_staged(rng, output, offsets):
    octs, n_bins = octave_plan(3, 256)
    y, frames = signal(rng), frames_beyond(3)
    staged = _metal.cqt_staged(y, 3, octs, TAPS, n_bins=n_bins, frames=frames, output=output)
    got = resident(_metal.cqt_resident, y, staged, 3, octs, TAPS, "", n_bins, frames, output,
                   in_offset=offsets[0], out_offset=offsets[1])
    assert np.array_equal(got, staged)


def test_fused_and_staged_octaves_agree(rng, run_python, tmp_path):
    """256 runs fused here and staged under a tiny threadgroup limit; 300 is always staged."""
    octs, n_bins = octave_plan(3, 256)
    y = signal(rng)
    frames = frames_beyond(3)
    np.save(tmp_path / "y.npy", y)
    code = (
        "import sys, numpy as np\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "from test_metal_cqt import octave_plan, TAPS\n"
        "from tonvik import _metal\n"
        "y = np.load(sys.argv[1] + '/y.npy')\n"
        "octs, n_bins = octave_plan(3, 256)\n"
        f"np.save(sys.argv[1] + '/c.npy', _metal.cqt_staged(y, 3, octs, TAPS, n_bins=n_bins, frames={frames},"
        " output='complex'))\n"
        "print(sorted(k.split('#')[0] for k in _metal._testing.pipeline_keys() if 'cqt' in k))\n"
    )
    keys = run_python(code, str(tmp_path), os.path.dirname(__file__), TONVIK_METAL_TG_MEMORY="1024")
    assert "cqtf" not in keys and "chain_cqtred_0" in keys
    fused = _metal.cqt_staged(y, 3, octs, TAPS, n_bins=n_bins, frames=frames, output="complex")
    assert f"cqtf_256_{HOP}_m0_" in " ".join(T.pipeline_keys())
    assert rel_err(np.load(tmp_path / "c.npy"), fused) <= 1e-5
    assert not any(k.startswith("cqtf_300") for k in T.pipeline_keys())


def test_ept16_octave_with_one_frame_per_group(rng, run_python, tmp_path):
    """n_fft 2048 at 32768 bytes: the ept16 plan's 3 frames per group drop to 1 for the kernel's own spectra."""
    y = rng.standard_normal((1, 6000)).astype(np.float32)
    octs = [(lv, 512, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(1, bins_per_octave=6, n_fft=2048)]
    np.save(tmp_path / "y.npy", y)
    code = (
        "import sys, numpy as np\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "from plan_tables import make_octaves, halfband_taps\n"
        "from tonvik import _metal\n"
        "y = np.load(sys.argv[1] + '/y.npy')\n"
        "octs = [(lv, 512, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(1, bins_per_octave=6,"
        " n_fft=2048)]\n"
        "np.save(sys.argv[1] + '/c.npy', _metal.cqt_staged(y, 1, octs, halfband_taps(), n_bins=6, frames=12,"
        " output='complex'))\n"
        "print(sorted(k.split('#')[0] for k in _metal._testing.pipeline_keys() if 'cqt' in k))\n"
    )
    keys = run_python(code, str(tmp_path), os.path.dirname(__file__), TONVIK_METAL_TG_MEMORY="32768")
    assert "cqtf_2048_512_m0_1" in keys
    want = _cpu.cqt_cpu(y, 1, octs, TAPS, 6, 12, "complex")
    assert rel_err(np.load(tmp_path / "c.npy"), want) <= 1e-4


def test_tables_follow_content_with_and_without_a_plan_key(rng):
    y = signal(rng, 1)
    a, n_bins = octave_plan(1, 256, seed=1)
    b, _ = octave_plan(1, 256, seed=2)
    frames = 20
    for octs in (a, b):
        got = _metal.cqt_staged(y, 1, octs, TAPS, n_bins=n_bins, frames=frames, output="complex")
        check(got, _cpu.cqt_cpu(y, 1, octs, TAPS, n_bins, frames, "complex"), octs, "complex")
    # Under one plan key too: each plan gets its own tables, before and after clear_tables.
    for octs in (a, b, a):
        got = _metal.cqt_staged(y, 1, octs, TAPS, "cqt-test-key", n_bins, frames, "complex")
        check(got, _cpu.cqt_cpu(y, 1, octs, TAPS, n_bins, frames, "complex"), octs, "complex")
    _metal.clear_tables()
    fresh = _metal.cqt_staged(y, 1, b, TAPS, "cqt-test-key", n_bins, frames, "complex")
    check(fresh, _cpu.cqt_cpu(y, 1, b, TAPS, n_bins, frames, "complex"), b, "complex")


@pytest.mark.parametrize("n_levels,octaves,frames,batch,output", [
    (0, [], 5, 2, "complex"),      # no level, no octave: every bin uncovered
    (0, [], 5, 2, "db"),
    (2, "plan", 0, 2, "power"),    # no frames
    (2, "plan", 7, 0, "magnitude"),  # no items
])
def test_empty_shapes_and_forms(rng, n_levels, octaves, frames, batch, output):
    octs, n_bins = octave_plan(2, 256) if octaves == "plan" else ([], 6)
    y = rng.standard_normal((batch, SAMPLES)).astype(np.float32)
    got = _metal.cqt_staged(y, n_levels, octs, TAPS, n_bins=n_bins, frames=frames, output=output)
    want = _cpu.cqt_cpu(y, n_levels, octs, TAPS, n_bins, frames, output)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert np.array_equal(got, want) if not np.any(want) else rel_err(got, want) <= 1e-4


def _bad(change):
    """(args for cqt_staged after y) with one change applied."""
    octs, n_bins = octave_plan(2, 256)
    args = dict(n_levels=2, octaves=octs, taps=TAPS, n_bins=n_bins, frames=10, output="power")
    lv, hop, n, lo, re, im = octs[0]
    fixes = {
        "n_levels<0": dict(n_levels=-1),
        "n_levels=0": dict(n_levels=0),
        "frames<0": dict(frames=-1),
        "level": dict(octaves=[(2, hop, n, lo, re, im)]),
        "n_fft": dict(octaves=[(lv, hop, 0, lo, re[:, :1], im[:, :1])]),
        "hop": dict(octaves=[(lv, 0, n, lo, re, im)]),
        "rows": dict(n_bins=lo + re.shape[0] - 1),
        "row_lo": dict(octaves=[(lv, hop, n, -1, re, im)]),
        "taps": dict(taps=TAPS[:63]),
        "shapes": dict(octaves=[(lv, hop, n, lo, re, im[:, :-1])]),
        "columns": dict(octaves=[(lv, hop, n, lo, re[:, :-1], im[:, :-1])]),
        "short": dict(octaves=[(lv, hop, n, lo, re)]),
        "level type": dict(octaves=[(1.5, hop, n, lo, re, im)]),
        "output": dict(output="Power"),
    }
    args.update(fixes[change])
    return args


@pytest.mark.parametrize("change,exc,text", [
    ("n_levels<0", ValueError, "cqt: n_levels must be non-negative, got -1"),
    ("n_levels=0", ValueError, "cqt: octave 0: level 0 is outside the pyramid of 0 levels"),
    ("frames<0", ValueError, "cqt: frames must be non-negative, got -1"),
    ("level", ValueError, "cqt: octave 0: level 2 is outside the pyramid of 2 levels"),
    ("n_fft", ValueError, "cqt: octave 0: n_fft must be positive"),
    ("hop", ValueError, "cqt: octave 0: hop must be positive"),
    ("rows", ValueError, "cqt: octave 0: bins [16, 28) lie outside [0, 27)"),
    ("row_lo", ValueError, "cqt: octave 0: bins [-1, 11) lie outside [0, 28)"),
    ("taps", ValueError, "cqt: the half-band taps need at least 64 values when n_levels > 1, got 63"),
    ("shapes", ValueError, "cqt: octave bases must be matching 2-D arrays"),
    ("columns", ValueError, "cqt: octave 0: bases of n_fft 256 need 129 columns, got 128"),
    ("short", ValueError, "cqt: octaves[0] has 5 items, needs 6: item 5 (basis_im) is missing"),
    ("level type", TypeError, "cqt: octaves[0] item 0 (level) must be an integer, got "),
    ("output", ValueError, "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Power'"),
])
def test_argument_errors_match_cpu(rng, change, exc, text):
    args = _bad(change)
    y = signal(rng, 1)
    cpu_args = dict(args)
    for fn in (lambda: _metal.cqt_staged(y, **args),
               lambda: _cpu.cqt_cpu(y, **cpu_args),
               lambda: resident(_metal.cqt_resident, y, np.zeros((1, 8, 10), np.float32), args["n_levels"],
                                args["octaves"], args["taps"], "", args["n_bins"], args["frames"], args["output"])):
        with pytest.raises(exc) as e:
            fn()
        assert text in str(e.value)


def test_entry_errors(rng):
    octs, n_bins = octave_plan(1, 256)
    with pytest.raises(ValueError, match=r"^cqt: expected a 2-D \(batch, samples\) array$"):
        _metal.cqt_staged(np.zeros(SAMPLES, np.float32), 1, octs, TAPS, n_bins=n_bins, frames=4, output="power")
    y = signal(rng, 1)
    want = np.zeros((1, n_bins, 4), np.float32)
    with pytest.raises(ValueError, match=r"cqt: y must be float32, got float64"):
        resident(_metal.cqt_resident, y.astype(np.float64), want, 1, octs, TAPS, "", n_bins, 4, "power")
    with pytest.raises(ValueError, match=r"^cqt: expected a 2-D \(batch, samples\) array$"):
        resident(_metal.cqt_resident, y, want, 1, octs, TAPS, "", n_bins, 4, "power", shape=[1, 1, SAMPLES])
    # The output must be of the form's type and of batch x n_bins x frames elements.
    for out, output in ((want, "complex"), (want.astype(np.complex64), "power"), (want[:, 1:], "power")):
        src, dst = DeviceTensor(y), DeviceTensor(out)
        try:
            with pytest.raises(ValueError, match="cqt: out must be"):
                _metal.cqt_resident(src.cap, dst.cap, 1, octs, TAPS, "", n_bins, 4, output)
            assert dst.untouched()
        finally:
            src.free()
            dst.free()
