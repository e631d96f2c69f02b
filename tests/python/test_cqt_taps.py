"""Which half-band taps the constant-Q family reads, in _cpu, _metal and the _graph_ffi targets: entry 32 and the
odd entries 1, 3, ..., 63. Every other entry (the even offsets from the centre, entry 64, anything past it) may
hold anything without changing a bit of the result; each read entry changes it. The taps are firwin(65, 0.4),
which is not half-band, so that the unread entries hold real values."""

import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run
from parity import metal, resident_many
from plan_tables import shared_row_octaves

from tonvik import _cpu

# The plan and sizes of the GPU adjoint and chroma tests, so that the GPU kernels are already built.
HOP, SAMPLES, N_LEVELS = 32, 1500, 3
FRAMES = SAMPLES // HOP + 5
OCTS, N_BINS = shared_row_octaves(N_LEVELS, HOP)
CLASSES = np.arange(N_BINS) % 12
READ = [32, *range(1, 64, 2)]
BASE = scipy.signal.firwin(65, 0.4)
_rng = np.random.default_rng(90)
Y = _rng.standard_normal((2, SAMPLES))
G = _rng.standard_normal((2, N_BINS, FRAMES)) + 1j * _rng.standard_normal((2, N_BINS, FRAMES))
Y32, G64 = Y.astype(np.float32), G.astype(np.complex64)


def unread_changed():
    """BASE with every unread entry replaced by noise, and 16 more entries past its end."""
    rng = np.random.default_rng(7)
    taps = np.concatenate([BASE, rng.standard_normal(16)])
    unread = [k for k in range(65) if k not in READ]
    taps[unread] = rng.standard_normal(len(unread))
    return taps


def read_changed(k):
    taps = BASE.copy()
    taps[k] += 0.1
    return taps


def ffi_key(taps):
    """A _graph_ffi plan key registered with these taps (a key keeps the taps it was first registered with)."""
    from tonvik import _graph_ffi

    key = "taps/" + taps.tobytes().hex()
    _graph_ffi.cqt_register(key, N_LEVELS, OCTS, taps)
    return key


def cqt_adjoint_resident(taps):
    """In the deterministic overlap-add mode: the atomic one may round differently from call to call."""
    metal().set_deterministic(True)
    try:
        return resident_many(metal().cqt_adjoint_resident, [G64, Y32], Y32, N_LEVELS, OCTS, taps, "", N_BINS,
                             FRAMES, "complex")
    finally:
        metal().set_deterministic(False)


# Each entry: taps -> result of one module's call; every one runs the half-band pyramid or its transpose.
CALLS = {
    "cpu-cqt": lambda t: _cpu.cqt_cpu(Y, N_LEVELS, OCTS, t, N_BINS, FRAMES, "complex"),
    "cpu-cqt-f32": lambda t: _cpu.cqt_cpu(Y32, N_LEVELS, OCTS, t, N_BINS, FRAMES, "power"),
    "cpu-cqt-adjoint": lambda t: _cpu.cqt_adjoint_cpu(G, Y, N_LEVELS, OCTS, t, N_BINS, FRAMES, "complex"),
    "cpu-icqt-cg": lambda t: _cpu.icqt_cg_cpu(G, Y, N_LEVELS, OCTS, t, N_BINS, FRAMES, 2),
    "cpu-chroma": lambda t: _cpu.chroma_cpu(Y, N_LEVELS, OCTS, t, CLASSES, N_BINS, 12, FRAMES),
    "metal-cqt": lambda t: metal().cqt_staged(Y32, N_LEVELS, OCTS, t, "", N_BINS, FRAMES, "complex"),
    "metal-cqt-adjoint": cqt_adjoint_resident,
    "ffi-cqt": lambda t: ffi_run("tonvik_cqt", ((2, N_BINS, FRAMES), np.complex128), Y, plan_key=ffi_key(t),
                                 n_bins=N_BINS, frames=FRAMES, output="complex", eps=1e-10),
    "ffi-cqt-f32": lambda t: ffi_run("tonvik_cqt", ((2, N_BINS, FRAMES), np.complex64), Y32, plan_key=ffi_key(t),
                                     n_bins=N_BINS, frames=FRAMES, output="complex", eps=1e-10),
    "ffi-cqt-adjoint": lambda t: ffi_run("tonvik_cqt_adjoint", ((2, SAMPLES), np.float64), G, Y,
                                         plan_key=ffi_key(t), n_bins=N_BINS, frames=FRAMES, output="complex",
                                         eps=1e-10),
}


def test_firwin_half_band_is_zero_at_even_offsets():
    """The README's design: firwin(65, 0.5) is zero to rounding at every even offset from entry 32 but 0."""
    taps = scipy.signal.firwin(65, 0.5)
    even = [k for k in range(0, 65, 2) if k != 32]
    assert np.abs(taps[even]).max() < 1e-16 and abs(taps[32] - 0.5) < 1e-3


@pytest.mark.parametrize("name", CALLS)
def test_unread_taps_change_nothing(name):
    call = CALLS[name]
    assert np.array_equal(call(unread_changed()), call(BASE))


@pytest.mark.parametrize("name", CALLS)
def test_every_read_tap_changes_the_result(name):
    call = CALLS[name]
    base = call(BASE)
    assert [k for k in READ if np.array_equal(call(read_changed(k)), base)] == []


@pytest.mark.parametrize("name", CALLS)
def test_64_entries_suffice_and_63_are_refused(name):
    import jax

    call = CALLS[name]
    assert np.array_equal(call(BASE[:64]), call(BASE))
    with pytest.raises((ValueError, jax.errors.JaxRuntimeError),
                       match="the half-band taps need at least 64 values when n_levels > 1, got 63"):
        call(BASE[:63])


def correlated_level(x, taps):
    """The README's rule in float64: level 1 at n is sum_k taps[32 + k] x[2n + k], k = 0 and odd k in [-31, 31],
    zero outside x."""
    half = (x.shape[1] + 1) // 2
    xp = np.pad(x, [(0, 0), (31, 32)])
    return sum(taps[32 + k] * xp[:, 31 + k : 31 + k + 2 * half : 2] for k in [0, *range(-31, 32, 2)])


def test_taps_are_applied_as_a_correlation():
    """An asymmetric filter is applied as written, not reversed: the level of _cpu's decimator is the correlation,
    and every module's CQT with those taps is _cpu's (the ffi bit for bit), not the CQT with the taps reversed."""
    from tonvik import _cpu_testing

    taps = np.random.default_rng(3).standard_normal(65)
    flipped = taps[::-1].copy()
    level = _cpu_testing.hb_decimate(Y, taps)
    assert np.abs(level - correlated_level(Y, taps)).max() < 1e-12
    assert np.abs(level - correlated_level(Y, flipped)).max() > 1
    want = _cpu.cqt_cpu(Y, N_LEVELS, OCTS, taps, N_BINS, FRAMES, "complex")
    assert np.array_equal(CALLS["ffi-cqt"](taps), want)
    cpu32 = _cpu.cqt_cpu(Y32, N_LEVELS, OCTS, taps, N_BINS, FRAMES, "complex")
    got = CALLS["metal-cqt"](taps)
    scale = np.abs(cpu32).max()
    assert np.abs(got - cpu32).max() < 1e-4 * scale
    assert np.abs(CALLS["metal-cqt"](flipped) - cpu32).max() > 1e-2 * scale
