"""What a constant-Q plan key answers for. In _cpu a key keeps the tables that first built it, for calls whose
octave list and taps have its shapes; a call of other shapes is refused, a refused call caches nothing, and the
taps are checked on every call. A _graph_ffi registration refuses what every call on its key would refuse, with the
call's text, and leaves the key free for a right one. _metal keeps no tables under a key: every call runs its own."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import metal, resident_many
from plan_tables import halfband_taps, shared_row_octaves

from tonvik import _cpu

# The sizes of the taps tests, so that the GPU kernels are already built.
HOP, SAMPLES, N_LEVELS = 32, 1500, 3
FRAMES = SAMPLES // HOP + 5
OCTS, N_BINS = shared_row_octaves(N_LEVELS, HOP)
TAPS = halfband_taps()
CLASSES = np.arange(N_BINS) % 12
_rng = np.random.default_rng(91)
Y = _rng.standard_normal((2, SAMPLES))
G = _rng.standard_normal((2, N_BINS, FRAMES)) + 1j * _rng.standard_normal((2, N_BINS, FRAMES))
GC = _rng.standard_normal((2, 12, FRAMES))
Y32 = Y.astype(np.float32)

# Each entry: (octaves, taps, plan_key, n_levels, n_bins) -> the result of one _cpu call over a CQT plan.
ENTRIES = {
    "cqt": lambda o, t, k, nl, nb: _cpu.cqt_cpu(Y, nl, o, t, nb, FRAMES, "complex", plan_key=k),
    "cqt-f32": lambda o, t, k, nl, nb: _cpu.cqt_cpu(Y32, nl, o, t, nb, FRAMES, "power", plan_key=k),
    "cqt_adjoint": lambda o, t, k, nl, nb: _cpu.cqt_adjoint_cpu(G[:, :nb], Y, nl, o, t, nb, FRAMES, "complex",
                                                                plan_key=k),
    "icqt_cg": lambda o, t, k, nl, nb: _cpu.icqt_cg_cpu(G[:, :nb], Y, nl, o, t, nb, FRAMES, 2, plan_key=k),
    "chroma": lambda o, t, k, nl, nb: _cpu.chroma_cpu(Y, nl, o, t, CLASSES[:nb], nb, 12, FRAMES, plan_key=k),
    "chroma_adjoint": lambda o, t, k, nl, nb: _cpu.chroma_adjoint_cpu(GC, Y, nl, o, t, CLASSES[:nb], nb, 12, FRAMES,
                                                                      plan_key=k),
}

# Refused calls: (taps, n_levels, n_bins, text).
REFUSALS = {
    "63 taps": (TAPS[:63], N_LEVELS, N_BINS, "the half-band taps need at least 64 values when n_levels > 1, got 63"),
    "rows past n_bins": (TAPS, N_LEVELS, N_BINS - 1, None),
    "level past n_levels": (TAPS, 2, N_BINS, None),
}


@pytest.mark.parametrize("refusal", REFUSALS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_refused_call_caches_nothing(entry, refusal):
    call = ENTRIES[entry]
    taps, n_levels, n_bins, text = REFUSALS[refusal]
    _cpu.clear_plans()
    for _ in range(2):
        with pytest.raises(ValueError, match=text):
            call(OCTS, taps, "refused", n_levels, n_bins)
    assert _cpu.plan_cache_size() == 0
    # The key is still free: the right call builds from its own arguments.
    assert np.array_equal(call(OCTS, TAPS, "refused", N_LEVELS, N_BINS), call(OCTS, TAPS, "", N_LEVELS, N_BINS))
    assert _cpu.plan_cache_size() == 1
    _cpu.clear_plans()


@pytest.mark.parametrize("entry", ENTRIES)
def test_taps_are_checked_on_every_call(entry):
    call = ENTRIES[entry]
    _cpu.clear_plans()
    call(OCTS, TAPS, "taps", N_LEVELS, N_BINS)
    for n in (10, 63):
        with pytest.raises(ValueError, match=f"need at least 64 values when n_levels > 1, got {n}$"):
            call(OCTS, TAPS[:n], "taps", N_LEVELS, N_BINS)
    _cpu.clear_plans()


def octave_changed(index, **fields):
    """OCTS with octave index's fields replaced (n_fft cuts or pads its bases to n_fft/2 + 1 columns, rows keeps
    the first rows)."""
    names = ["level", "hop", "n_fft", "row_lo"]

    def change(octaves):
        out = list(octaves)
        level, hop, n_fft, row_lo, re, im = out[index]
        o = dict(zip(names, (level, hop, n_fft, row_lo))) | {k: v for k, v in fields.items() if k in names}
        rows = fields.get("rows", re.shape[0])
        cols = o["n_fft"] // 2 + 1
        re, im = (np.pad(b, [(0, 0), (0, max(0, cols - b.shape[1]))])[:rows, :cols] for b in (re, im))
        out[index] = (*o.values(), re, im)
        return out

    return change


# A list of other shapes than OCTS (every one within N_BINS and N_LEVELS), and its taps.
SHAPE_CHANGES = {
    "n_fft": (octave_changed(0, n_fft=128), TAPS),
    "hop": (octave_changed(0, hop=2 * HOP), TAPS),
    "row_lo": (octave_changed(-1, row_lo=N_BINS - 4), TAPS),
    "rows": (octave_changed(0, rows=11), TAPS),
    "level": (octave_changed(-1, level=1), TAPS),
    "octave count": (lambda octaves: octaves[:-1], TAPS),
    "tap count": (lambda octaves: octaves, np.concatenate([TAPS, np.zeros(15)])),
}


@pytest.mark.parametrize("change", SHAPE_CHANGES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_key_refuses_other_shapes_and_keeps_its_tables_for_the_same(entry, change):
    call = ENTRIES[entry]
    reshape, taps = SHAPE_CHANGES[change]
    _cpu.clear_plans()
    first = call(OCTS, TAPS, "shapes", N_LEVELS, N_BINS)
    with pytest.raises(ValueError, match="plan_key 'shapes' holds a plan of .*; this call has"):
        call(reshape(OCTS), taps, "shapes", N_LEVELS, N_BINS)
    # Other tables of the same shapes: the key's own stay.
    other = [(lv, hop, n, lo, 2 * re, -im) for lv, hop, n, lo, re, im in OCTS]
    assert np.array_equal(call(other, 1.5 * TAPS, "shapes", N_LEVELS, N_BINS), first)
    _cpu.clear_plans()
    assert np.array_equal(call(reshape(OCTS), taps, "shapes", N_LEVELS, N_BINS),
                          call(reshape(OCTS), taps, "", N_LEVELS, N_BINS))
    _cpu.clear_plans()


DIRECT = [(lv, n, lo, re.shape[0], re - 1j * im) for lv, _, n, lo, re, im in OCTS]
C = G.astype(np.complex64)


def direct_changed(index, **fields):
    def change(octaves):
        out = list(octaves)
        level, n_fft, row_lo, rows, basis = out[index]
        o = dict(level=level, n_fft=n_fft, row_lo=row_lo, rows=rows) | fields
        cols = o["n_fft"] // 2 + 1
        out[index] = (*o.values(), np.pad(basis, [(0, 0), (0, max(0, cols - basis.shape[1]))])[:, :cols])
        return out

    return change


DIRECT_CHANGES = {
    "n_fft": direct_changed(0, n_fft=128),
    "level": direct_changed(-1, level=1),
    "row_lo": direct_changed(-1, row_lo=N_BINS - 4),
    "rows": direct_changed(0, rows=11),
}


@pytest.mark.parametrize("change", DIRECT_CHANGES)
def test_icqt_direct_key_refuses_other_shapes(change):
    call = lambda octaves, key: _cpu.icqt_direct_cpu(C, SAMPLES, N_BINS, FRAMES, HOP, octaves, key)
    _cpu.clear_plans()
    first = call(DIRECT, "direct")
    with pytest.raises(ValueError, match="icqt_direct: plan_key 'direct' holds a plan of .*; this call has"):
        call(DIRECT_CHANGES[change](DIRECT), "direct")
    assert np.array_equal(call([(*o[:4], 3 * o[4]) for o in DIRECT], "direct"), first)
    _cpu.clear_plans()


def test_icqt_direct_key_runs_its_stored_rows_for_an_empty_list():
    _cpu.clear_plans()
    first = _cpu.icqt_direct_cpu(C, SAMPLES, N_BINS, FRAMES, HOP, DIRECT, "direct")
    assert np.array_equal(_cpu.icqt_direct_cpu(C, SAMPLES, N_BINS, FRAMES, HOP, [], "direct"), first)
    _cpu.clear_plans()


def test_a_refused_icqt_direct_call_caches_nothing():
    _cpu.clear_plans()
    with pytest.raises(ValueError, match="must lie within n_bins"):
        _cpu.icqt_direct_cpu(C[:, :-1], SAMPLES, N_BINS - 1, FRAMES, HOP, DIRECT, "refused")
    assert _cpu.plan_cache_size() == 0


def cpu_refusal(n_levels, octaves, taps):
    with pytest.raises(ValueError) as err:
        _cpu.cqt_cpu(Y, n_levels, octaves, taps, N_BINS, FRAMES, "complex")
    return str(err.value)


def ffi_cqt(key, n_bins=N_BINS):
    return ffi_run("tonvik_cqt", ((2, n_bins, FRAMES), np.complex128), Y, plan_key=key, n_bins=n_bins,
                   frames=FRAMES, output="complex", eps=1e-10)


CPU_CQT = _cpu.cqt_cpu(Y, N_LEVELS, OCTS, TAPS, N_BINS, FRAMES, "complex")


def with_octave(**fields):
    level, hop, n_fft, row_lo, re, im = OCTS[0]
    o = dict(level=level, hop=hop, n_fft=n_fft, row_lo=row_lo) | fields
    return [(*o.values(), re[:, : o["n_fft"] // 2 + 1], im[:, : o["n_fft"] // 2 + 1]), *OCTS[1:]]


# What every call on a key refuses, whatever its n_bins and frames: (n_levels, octaves, taps).
REGISTER_REFUSALS = {
    "63 taps": (N_LEVELS, OCTS, TAPS[:63]),
    "taps None": (N_LEVELS, OCTS, None),
    "0-d taps": (N_LEVELS, OCTS, np.float64(0.5)),
    "empty taps": (2, OCTS[:1], np.zeros(0)),
    "negative n_levels": (-1, OCTS, TAPS),
    "level past n_levels": (2, OCTS, TAPS),
    "hop 0": (N_LEVELS, with_octave(hop=0), TAPS),
    "n_fft 0": (N_LEVELS, with_octave(n_fft=0), TAPS),
}


@pytest.mark.parametrize("case", REGISTER_REFUSALS)
def test_cqt_register_refuses_what_every_call_refuses(case):
    from tonvik import _graph_ffi

    n_levels, octaves, taps = REGISTER_REFUSALS[case]
    key = f"plan-keys/register/{case}"
    before = _graph_ffi.cache_info()["cqt_plans"]
    with pytest.raises(ValueError) as err:
        _graph_ffi.cqt_register(key, n_levels, octaves, taps)
    assert str(err.value) == cpu_refusal(n_levels, octaves, taps)
    assert _graph_ffi.cache_info()["cqt_plans"] == before
    # The key is still free for a right registration.
    _graph_ffi.cqt_register(key, N_LEVELS, OCTS, TAPS)
    assert np.array_equal(ffi_cqt(key), CPU_CQT)


# Registrations that give no forward part, (n_levels, octaves, taps, classes or None) each: an empty list, whose
# calls would give zeros, and n_levels 0, whose list and taps are not read (bad ones included).
NO_FORWARD = {
    "no levels": (0, OCTS, TAPS[:3], None),
    "empty list, 1 level, taps None": (1, [], None, None),
    "empty list, 3 levels": (N_LEVELS, [], TAPS, None),
    "empty list with classes": (N_LEVELS, [], TAPS, CLASSES),
    "no levels, bases not matching": (0, [(0, 128, 256, 0, np.zeros((12, 129)), np.zeros((12, 5)))], None,
                                      CLASSES),
    "no levels, an entry not a sequence": (0, [5], None, CLASSES),
    "no levels, an entry of 2 items": (0, [(0, 128)], None, CLASSES),
    "no levels, taps not numbers": (0, OCTS, "taps", CLASSES),
}


@pytest.mark.parametrize("case", NO_FORWARD)
def test_a_registration_without_a_forward_part_leaves_it_free(case):
    """The CQT targets refuse the key until octaves are registered, which are then taken; classes given with no
    forward part are kept."""
    from tonvik import _graph_ffi

    n_levels, octaves, taps, classes = NO_FORWARD[case]
    key = f"plan-keys/register/{case}"
    _graph_ffi.cqt_register(key, n_levels, octaves, taps, classes=classes, n_chroma=12)
    with pytest.raises(Exception, match="no forward part is registered under this plan_key"):
        ffi_cqt(key)
    _graph_ffi.cqt_register(key, N_LEVELS, OCTS, TAPS)
    assert np.array_equal(ffi_cqt(key), CPU_CQT)
    if classes is not None:
        assert np.array_equal(ffi_chroma(key), cpu_chroma())


@pytest.mark.parametrize("level", [-1, 31])
def test_icqt_register_refuses_a_level_every_call_refuses(level):
    from tonvik import _graph_ffi

    octaves = [(level, 16, 0, 1, np.ones((1, 9), complex))]
    key = f"plan-keys/icqt-register/{level}"
    with pytest.raises(ValueError) as err:
        _graph_ffi.icqt_register(key, octaves)
    with pytest.raises(ValueError) as want:
        _cpu.icqt_direct_cpu(C, SAMPLES, N_BINS, FRAMES, HOP, octaves)
    assert str(err.value) == str(want.value)
    _graph_ffi.icqt_register(key, DIRECT)
    got = ffi_run("tonvik_icqt_direct", ((2, SAMPLES), np.float32), C, plan_key=key, hop=HOP, length=SAMPLES)
    assert np.array_equal(got, _cpu.icqt_direct_cpu(C, SAMPLES, N_BINS, FRAMES, HOP, DIRECT))


def test_metal_runs_every_call_on_its_own_tables():
    """A _metal plan_key names cached copies of the call's tables, compared on every call: a key first used with
    other taps or octaves, or none, changes nothing."""
    m = metal()
    other = np.random.default_rng(5).standard_normal(65)
    m.cqt_staged(Y32, N_LEVELS, OCTS, TAPS, "metal-key", N_BINS, FRAMES, "complex")
    assert np.array_equal(m.cqt_staged(Y32, N_LEVELS, OCTS, other, "metal-key", N_BINS, FRAMES, "complex"),
                          m.cqt_staged(Y32, N_LEVELS, OCTS, other, "", N_BINS, FRAMES, "complex"))
    twelve = OCTS[:-1]
    assert np.array_equal(m.cqt_staged(Y32, N_LEVELS, twelve, TAPS, "metal-key", N_BINS, FRAMES, "complex"),
                          m.cqt_staged(Y32, N_LEVELS, twelve, TAPS, "", N_BINS, FRAMES, "complex"))
    m.icqt_direct_staged(C, SAMPLES, N_BINS, FRAMES, HOP, DIRECT, "metal-key")
    assert not m.icqt_direct_staged(C, SAMPLES, N_BINS, FRAMES, HOP, [], "metal-key").any()


def test_metal_gradients_are_bitwise_repeatable_under_set_deterministic():
    """set_deterministic(1) covers the CQT adjoints, the chroma adjoint and icqt_cg (they run the STFT adjoint's
    overlap-add), and Griffin-Lim and the cepstra adjoint (the inverse STFT's and the mel adjoint's); the STFT
    adjoints, the inverse STFT and the mel adjoint have their own rows in their files. Sizes of those files."""
    from plan_tables import mel_filterbank

    m = metal()
    C64 = G.astype(np.complex64)
    x = np.random.default_rng(4).standard_normal((1, 3000)).astype(np.float32)
    S = np.abs(_cpu.stft_cpu(x, "hann", 512, 128, True, "complex")).transpose(0, 2, 1).astype(np.float32)
    ang = np.exp(2j * np.pi * np.random.default_rng(2).uniform(size=S.shape)).astype(np.complex64)
    gc = np.random.default_rng(3).standard_normal((1, 13, 24)).astype(np.float32)
    runs = {
        "griffinlim": lambda: m.griffinlim_staged(S, ang, "hann", 512, 128, True, 3, 0.99, -1),
        "cepstra_adjoint": lambda: resident_many(m.cepstra_adjoint_resident, [gc, x], x, "hann",
                                                 mel_filterbank(20, 512), 512, 128, True, 13, 22.0, 40.0),
        "cqt_adjoint": lambda: resident_many(m.cqt_adjoint_resident, [C64, Y32], Y32, N_LEVELS, OCTS, TAPS, "",
                                             N_BINS, FRAMES, "complex"),
        "chroma_adjoint": lambda: resident_many(m.chroma_adjoint_resident, [GC.astype(np.float32), Y32], Y32,
                                                N_LEVELS, OCTS, TAPS, CLASSES, "", N_BINS, 12, FRAMES),
        "icqt_cg": lambda: m.icqt_cg_staged(C64, Y32, N_LEVELS, OCTS, TAPS, "", N_BINS, FRAMES, 2),
    }
    m.set_deterministic(1)
    try:
        assert [name for name, run in runs.items() if not np.array_equal(run(), run())] == []
    finally:
        m.set_deterministic(0)


def cpu_chroma_refusal(classes, n_chroma):
    with pytest.raises(ValueError) as err:
        _cpu.chroma_cpu(Y, N_LEVELS, OCTS, TAPS, classes, N_BINS, n_chroma, FRAMES)
    return str(err.value)


def register_refusal(classes, n_chroma):
    """The chroma call's refusal as cqt_register gives it: under the registration's one name, "cqt"."""
    text = cpu_chroma_refusal(classes, n_chroma)
    assert text.startswith("chroma: ")
    return "cqt: " + text.removeprefix("chroma: ")


def ffi_chroma(key, n_chroma=12):
    return ffi_run("tonvik_chroma", ((2, n_chroma, FRAMES), np.float64), Y, plan_key=key, n_bins=N_BINS,
                   n_chroma=n_chroma, frames=FRAMES)


def cpu_chroma(classes=CLASSES, n_chroma=12):
    return _cpu.chroma_cpu(Y, N_LEVELS, OCTS, TAPS, classes, N_BINS, n_chroma, FRAMES)


# Classes that every chroma call refuses, whatever its n_bins: (classes, n_chroma).
CHROMA_REFUSALS = {
    "n_chroma -3": (CLASSES, -3),
    "n_chroma 0": (CLASSES, 0),
    "class 12": (np.r_[CLASSES[:-1], 12], 12),
    "class -1": (np.r_[-1, CLASSES[1:]], 12),
    "fewer classes than the octaves' bins": (CLASSES[:-4], 12),
}


@pytest.mark.parametrize("forward_first", [False, True], ids=["together", "forward first"])
@pytest.mark.parametrize("case", CHROMA_REFUSALS)
def test_cqt_register_refuses_classes_every_chroma_call_refuses(case, forward_first):
    """With the chroma call's words and the caller's values, and the chroma part left free for right classes."""
    from tonvik import _graph_ffi

    classes, n_chroma = CHROMA_REFUSALS[case]
    key = f"plan-keys/chroma-register/{case}/{forward_first}"
    if forward_first:
        _graph_ffi.cqt_register(key, N_LEVELS, OCTS, TAPS)
    with pytest.raises(ValueError) as err:
        _graph_ffi.cqt_register(key, N_LEVELS, OCTS, TAPS, classes=classes, n_chroma=n_chroma)
    assert str(err.value) == register_refusal(classes, n_chroma)
    _graph_ffi.cqt_register(key, N_LEVELS, OCTS, TAPS, classes=CLASSES, n_chroma=12)
    assert np.array_equal(ffi_chroma(key), cpu_chroma())


# Ways to give a key its forward part and its classes: the registrations in order, (n_levels, octaves, taps,
# classes or None, n_chroma) each.
CHROMA_ORDERS = {
    "classes alone first": [(0, [], None, CLASSES, 12), (N_LEVELS, OCTS, TAPS, None, 0)],
    "classes with no levels first": [(0, OCTS, TAPS[:3], CLASSES, 12), (N_LEVELS, OCTS, TAPS, None, 0)],
    "forward first": [(N_LEVELS, OCTS, TAPS, None, 0), (N_LEVELS, OCTS, TAPS, CLASSES, 12)],
    "first classes kept": [(0, [], None, CLASSES, 12), (N_LEVELS, OCTS, TAPS, (CLASSES + 1) % 12, 12)],
}


@pytest.mark.parametrize("order", CHROMA_ORDERS)
def test_a_key_keeps_the_classes_it_was_given(order):
    """Each part (forward, classes) is kept from the first registration that gives it, whichever comes first."""
    from tonvik import _graph_ffi

    key = f"plan-keys/chroma-order/{order}"
    for n_levels, octaves, taps, classes, n_chroma in CHROMA_ORDERS[order]:
        _graph_ffi.cqt_register(key, n_levels, octaves, taps, classes=classes, n_chroma=n_chroma)
    assert np.array_equal(ffi_chroma(key), cpu_chroma())


@pytest.mark.parametrize("n_levels", [0, N_LEVELS], ids=["no levels", "an empty list"])
def test_classes_and_octaves_registered_apart_must_agree(n_levels):
    """Classes registered alone (with no levels or an empty octave list) bind the octaves registered later, and
    the other way round."""
    from tonvik import _graph_ffi

    short = CLASSES[:-4]
    key = f"plan-keys/apart/{n_levels}"
    want = register_refusal(short, 12)
    _graph_ffi.cqt_register(key, n_levels, [], TAPS, classes=short, n_chroma=12)
    with pytest.raises(ValueError) as err:
        _graph_ffi.cqt_register(key, N_LEVELS, OCTS, TAPS)
    assert str(err.value) == want
    # Octaves within the classes' bins are taken.
    within = [o for o in OCTS if o[3] + o[4].shape[0] <= len(short)]
    _graph_ffi.cqt_register(key, N_LEVELS, within, TAPS)
    got = ffi_run("tonvik_chroma", ((2, 12, FRAMES), np.float64), Y, plan_key=key, n_bins=len(short),
                  n_chroma=12, frames=FRAMES)
    assert np.array_equal(got, _cpu.chroma_cpu(Y, N_LEVELS, within, TAPS, short, len(short), 12, FRAMES))


# Octave rows that no n_bins holds: (the forward list, the direct list, the rows' text).
ROWS_NO_BINS = {
    "row_lo -1": (with_octave(row_lo=-1), [(0, 256, -1, 12, DIRECT[0][4])], "[-1, 11)"),
    "past the int range": (with_octave(row_lo=2**31 - 5), [(0, 256, 2**31 - 5, 12, DIRECT[0][4])],
                           "[2147483643, 2147483655)"),
}


@pytest.mark.parametrize("case", ROWS_NO_BINS)
def test_registered_rows_that_no_n_bins_holds_are_refused_without_an_n_bins(case):
    """A registration has no n_bins: its refusal names none, where a call names the call's."""
    from tonvik import _graph_ffi

    forward, direct, rows = ROWS_NO_BINS[case]
    with pytest.raises(ValueError) as err:
        _graph_ffi.cqt_register(f"plan-keys/rows/{case}", N_LEVELS, forward, TAPS)
    assert str(err.value) == f"cqt: octave 0: bins {rows} lie outside [0, n_bins) for every n_bins"
    with pytest.raises(ValueError) as err:
        _graph_ffi.icqt_register(f"plan-keys/rows/{case}", direct)
    assert str(err.value) == f"icqt_direct: octave 0: rows {rows} lie outside [0, n_bins) for every n_bins"
    assert cpu_refusal(N_LEVELS, forward, TAPS) == f"cqt: octave 0: bins {rows} lie outside [0, {N_BINS})"


# A CQT call at n_bins in each module (the key registered by the test for the FFI target).
CQT_CALLS = {
    "_cpu": lambda nb: _cpu.cqt_cpu(Y, N_LEVELS, OCTS, TAPS, nb, FRAMES, "complex"),
    "_metal": lambda nb: metal().cqt_staged(Y32, N_LEVELS, OCTS, TAPS, "", nb, FRAMES, "complex"),
    "_graph_ffi": lambda nb: ffi_cqt("plan-keys/rows", nb),
}


# A call's n_bins and the text that names what is wrong with it.
CALL_BINS = {
    "rows past n_bins": (N_BINS - 1, f"cqt: octave {len(OCTS) - 1}: bins [{N_BINS - 3}, {N_BINS}) lie outside "
                                     f"[0, {N_BINS - 1})"),
    "negative n_bins": (-5, "cqt: n_bins must be non-negative, got -5"),
}


# The FFI target refuses a negative n_bins in words of its own, before it reads the octaves.
@pytest.mark.parametrize("module,case", [(m, c) for m in CQT_CALLS for c in CALL_BINS
                                         if (m, c) != ("_graph_ffi", "negative n_bins")])
def test_a_call_names_its_own_n_bins(module, case):
    from tonvik import _graph_ffi

    n_bins, text = CALL_BINS[case]
    _graph_ffi.cqt_register("plan-keys/rows", N_LEVELS, OCTS, TAPS)
    with pytest.raises(Exception) as err:
        CQT_CALLS[module](n_bins)
    assert text in str(err.value)


def test_mel_register_refuses_a_filterbank_no_n_fft_fits():
    from tonvik import _graph_ffi

    with pytest.raises(ValueError, match=r"^mel: filterbank has 0 bins; expected n_fft/2\+1 for some n_fft$"):
        _graph_ffi.mel_register("plan-keys/mel/no bins", np.ones((3, 0)))
    _graph_ffi.mel_register("plan-keys/mel/no bins", np.ones((3, 9)))
    x = Y[:, :200]
    got = ffi_run("tonvik_mel", ((2, 51, 3), np.float64), x, np.hanning(16), plan_key="plan-keys/mel/no bins",
                  n_fft=16, hop=4, center=1, win_kind=0, output="power", power=2.0, eps=1e-10)
    want = _cpu.mel_cpu(x, np.hanning(16), np.ones((3, 9)), 16, 4, True, 2.0, "power")
    assert np.array_equal(got, want.transpose(0, 2, 1))


SIG = np.random.default_rng(3).standard_normal((2, 600))
FB = np.abs(np.random.default_rng(4).standard_normal((5, 33)))
MEL_FRAMES = 600 // 16 + 1

# _cpu calls on a key with empty tables (a list of no octaves, a filterbank of no bands, an empty P), then on the
# same key with tables: (empty call, call with tables), each of the key.
EMPTY_THEN_TABLES = {
    **{name: (lambda k, call=call: call([], TAPS, k, N_LEVELS, N_BINS),
              lambda k, call=call: call(OCTS, TAPS, k, N_LEVELS, N_BINS)) for name, call in ENTRIES.items()},
    "icqt_direct": (lambda k: _cpu.icqt_direct_cpu(C, SAMPLES, N_BINS, FRAMES, HOP, [], k),
                    lambda k: _cpu.icqt_direct_cpu(C, SAMPLES, N_BINS, FRAMES, HOP, DIRECT, k)),
    "mel": (lambda k: _cpu.mel_cpu(SIG, "hann", FB[:0], 64, 16, True, 2.0, "power", plan_key=k),
            lambda k: _cpu.mel_cpu(SIG, "hann", FB, 64, 16, True, 2.0, "power", plan_key=k)),
    "mel_adjoint": (lambda k: _cpu.mel_adjoint_cpu(np.ones((2, MEL_FRAMES, 0)), SIG, "hann", FB[:0], 64, 16, True,
                                                   2.0, "power", plan_key=k),
                    lambda k: _cpu.mel_adjoint_cpu(np.ones((2, MEL_FRAMES, 5)), SIG, "hann", FB, 64, 16, True, 2.0,
                                                   "power", plan_key=k)),
    "cepstra": (lambda k: _cpu.cepstra_cpu(SIG, "hann", FB[:0], 64, 16, True, 0, 22.0, 80.0, plan_key=k),
                lambda k: _cpu.cepstra_cpu(SIG, "hann", FB, 64, 16, True, 4, 22.0, 80.0, plan_key=k)),
    "inverse_mel": (lambda k: _cpu.inverse_mel_scale_plane_cpu(np.ones((2, 0, 7)), FB.T[:, :0], True, plan_key=k),
                    lambda k: _cpu.inverse_mel_scale_plane_cpu(np.ones((2, 5, 7)), FB.T, True, plan_key=k)),
    "inverse_mel no bins": (
        lambda k: _cpu.inverse_mel_scale_plane_cpu(np.ones((2, 5, 7)), FB.T[:0], True, plan_key=k),
        lambda k: _cpu.inverse_mel_scale_plane_cpu(np.ones((2, 5, 7)), FB.T, True, plan_key=k)),
}


@pytest.mark.parametrize("entry", EMPTY_THEN_TABLES)
def test_a_call_of_empty_tables_keeps_nothing(entry):
    """It gives what it gives without a key (zeros, its start or an empty plane) and keeps nothing under the key,
    which stays free for the tables of later calls."""
    empty, full = EMPTY_THEN_TABLES[entry]
    _cpu.clear_plans()
    want = empty("")
    held = _cpu.plan_cache_size()  # window tables, kept by content
    assert np.array_equal(empty("empty"), want)
    assert _cpu.plan_cache_size() == held
    assert np.array_equal(full("empty"), full(""))
    _cpu.clear_plans()
