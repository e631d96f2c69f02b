"""Chroma and the CQT adjoint on plans where two octaves write one bin, across _cpu, _metal and the _graph_ffi
targets (parity.py). The CQT keeps one value per bin (the octave visited last: levels upwards, list order within
a level); chroma sums those magnitudes, so the first entry of every row is the chroma of cqt_cpu's own magnitudes
(or, for the gradient, cqt_adjoint_cpu of the magnitudes under the held frame peaks). The dot-product tests take
each module's adjoint against the linearisation of that module's own forward."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, metal, resident, resident_many, row
from plan_tables import crossed_level_octaves, halfband_taps, shared_row_octaves

from tonvik import _cpu

HOP, SAMPLES = 32, 1500
FRAMES = SAMPLES // HOP + 5
TAPS = halfband_taps()
PLANS = {"shared-row-1": (1, lambda: shared_row_octaves(1, HOP)), "shared-row-3": (3, lambda: shared_row_octaves(3, HOP)),
         "crossed-levels-2": (2, lambda: crossed_level_octaves(HOP))}
OUTPUTS = ["complex", "magnitude", "power", "db"]


def case(plan, n_chroma):
    """(n_levels, octaves, n_bins, classes, y (float64), FFI plan key), the key registered with the class map."""
    from tonvik import _graph_ffi

    n_levels, make = PLANS[plan]
    octs, n_bins = make()
    classes = (np.arange(n_bins) * 7) % n_chroma
    y = np.random.default_rng(n_chroma).standard_normal((2, SAMPLES))
    key = f"parity-chroma/{plan}/{n_chroma}"
    _graph_ffi.cqt_register(key, n_levels, octs, TAPS, classes=classes, n_chroma=n_chroma)
    return n_levels, octs, n_bins, classes, y, key


def peaks(mag, classes, n_chroma):
    """Class sums of a (batch, n_bins, frames) magnitude plane and each frame's peak, floored at 1e-30."""
    sums = np.stack([mag[:, classes == k].sum(axis=1) for k in range(n_chroma)], axis=1)
    return sums, np.maximum(sums.max(axis=1), 1e-30)


def chroma(plan, n_chroma):
    def calls():
        n_levels, octs, n_bins, classes, y, key = case(plan, n_chroma)
        y32 = y.astype(np.float32)
        args = (n_levels, octs, TAPS, classes)

        def of_cqt():
            sums, m = peaks(_cpu.cqt_cpu(y, n_levels, octs, TAPS, n_bins, FRAMES, "magnitude"), classes, n_chroma)
            return sums / m[:, None]

        return {
            "cqt_cpu": of_cqt,
            "cpu": lambda: _cpu.chroma_cpu(y, *args, n_bins, n_chroma, FRAMES),
            "cpu32": lambda: _cpu.chroma_cpu(y32, *args, n_bins, n_chroma, FRAMES),
            "staged": lambda: metal().chroma_staged(y32, *args, "", n_bins, n_chroma, FRAMES),
            "resident": lambda: resident(metal().chroma_resident, y32, np.zeros((2, n_chroma, FRAMES), np.float32),
                                         *args, "", n_bins, n_chroma, FRAMES),
            "ffi": lambda: ffi_run("tonvik_chroma", ((2, n_chroma, FRAMES), np.float64), y, plan_key=key,
                                   n_bins=n_bins, n_chroma=n_chroma, frames=FRAMES),
        }

    return calls


def chroma_adjoint(plan, n_chroma):
    def calls():
        n_levels, octs, n_bins, classes, y, key = case(plan, n_chroma)
        g = np.random.default_rng(1).standard_normal((2, n_chroma, FRAMES))
        y32, g32 = y.astype(np.float32), g.astype(np.float32)
        args = (n_levels, octs, TAPS, classes)

        def of_cqt():
            _, m = peaks(_cpu.cqt_cpu(y, n_levels, octs, TAPS, n_bins, FRAMES, "magnitude"), classes, n_chroma)
            return _cpu.cqt_adjoint_cpu(g[:, classes] / m[:, None], y, n_levels, octs, TAPS, n_bins, FRAMES,
                                        "magnitude")

        return {
            "cqt_adjoint_cpu": of_cqt,
            "cpu": lambda: _cpu.chroma_adjoint_cpu(g, y, *args, n_bins, n_chroma, FRAMES),
            "cpu32": lambda: _cpu.chroma_adjoint_cpu(g32, y32, *args, n_bins, n_chroma, FRAMES),
            "resident": lambda: resident_many(metal().chroma_adjoint_resident, [g32, y32], y32, *args, "", n_bins,
                                              n_chroma, FRAMES),
            "ffi": lambda: ffi_run("tonvik_chroma_adjoint", (y.shape, np.float64), g, y, plan_key=key,
                                   n_bins=n_bins, n_chroma=n_chroma, frames=FRAMES),
        }

    return calls


ROWS = [
    *[row("chroma", "octaves", f"{plan}, {n} classes", chroma(plan, n)) for plan in PLANS for n in (12, 5)],
    *[row("chroma_adjoint", "octaves", f"{plan}, {n} classes", chroma_adjoint(plan, n), tol=1e-4)
      for plan in PLANS for n in (12, 5)],
]


@pytest.mark.parametrize("calls, refusal, tol", ROWS)
def test_row(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- dot-product tests: <J dx, g> = <dx, J^T g>, J the derivative of each module's own forward ----

def forward_cqt(module, n_levels, octs, n_bins, key):
    """x -> the complex CQT (float64) as the module computes it."""
    if module == "cpu":
        return lambda x: _cpu.cqt_cpu(x, n_levels, octs, TAPS, n_bins, FRAMES, "complex")
    if module == "metal":
        return lambda x: metal().cqt_staged(x.astype(np.float32), n_levels, octs, TAPS, "", n_bins, FRAMES,
                                            "complex").astype(np.complex128)
    return lambda x: ffi_run("tonvik_cqt", ((len(x), n_bins, FRAMES), np.complex128), x, plan_key=key,
                             n_bins=n_bins, frames=FRAMES, output="complex", eps=1e-10)


def cqt_adjoint_of(module, n_levels, octs, n_bins, key, output, eps):
    """(g, y) -> the module's CQT adjoint (float64)."""
    if module == "cpu":
        return lambda g, y: _cpu.cqt_adjoint_cpu(g, y, n_levels, octs, TAPS, n_bins, FRAMES, output, eps)
    if module == "metal":
        def on_gpu(g, y):
            g32 = g.astype(np.complex64 if output == "complex" else np.float32)
            y32 = y.astype(np.float32)
            return resident_many(metal().cqt_adjoint_resident, [g32, y32], y32, n_levels, octs, TAPS, "", n_bins,
                                 FRAMES, output, eps).astype(np.float64)
        return on_gpu
    return lambda g, y: ffi_run("tonvik_cqt_adjoint", (y.shape, np.float64), g, y, plan_key=key, n_bins=n_bins,
                                frames=FRAMES, output=output, eps=eps)


def chroma_adjoint_of(module, n_levels, octs, n_bins, classes, n_chroma, key):
    if module == "cpu":
        return lambda g, y: _cpu.chroma_adjoint_cpu(g, y, n_levels, octs, TAPS, classes, n_bins, n_chroma, FRAMES)
    if module == "metal":
        def on_gpu(g, y):
            g32, y32 = g.astype(np.float32), y.astype(np.float32)
            return resident_many(metal().chroma_adjoint_resident, [g32, y32], y32, n_levels, octs, TAPS, classes, "",
                                 n_bins, n_chroma, FRAMES).astype(np.float64)
        return on_gpu
    return lambda g, y: ffi_run("tonvik_chroma_adjoint", (y.shape, np.float64), g, y, plan_key=key, n_bins=n_bins,
                                n_chroma=n_chroma, frames=FRAMES)


MODULES = [("cpu", 1e-10), ("metal", 2e-4), ("ffi", 1e-10)]


@pytest.mark.parametrize("module, tol", MODULES)
@pytest.mark.parametrize("plan", PLANS)
def test_adjoints_are_transposes(plan, module, tol):
    """The CQT adjoint in every form, and chroma's with the frame peaks held: the derivative of each form at y
    along dx is linear in the module's complex CQT of dx, dC, through c = CQT(y): d|c| = Re(conj(c) dC) / |c|."""
    n_chroma = 5
    n_levels, octs, n_bins, classes, y, key = case(plan, n_chroma)
    rng = np.random.default_rng(2)
    dx = rng.standard_normal(y.shape)
    cqt = forward_cqt(module, n_levels, octs, n_bins, key)
    c, dc = cqt(y), cqt(dx)
    mag = np.abs(c)
    dmag = np.where(mag > 0, (np.conj(c) * dc).real / np.where(mag > 0, mag, 1), 0)
    dpow = 2 * (np.conj(c) * dc).real
    eps = 1e-3  # the dB gradient scales with 1 / (power + eps): a moderate eps keeps float32 rounding out of it
    derivative = {"complex": dc, "magnitude": dmag, "power": dpow, "db": 10 / np.log(10) * dpow / (mag ** 2 + eps)}
    for output in OUTPUTS:
        g = rng.standard_normal(c.shape) + (1j * rng.standard_normal(c.shape) if output == "complex" else 0)
        lhs = np.vdot(g, derivative[output]).real
        rhs = np.dot(cqt_adjoint_of(module, n_levels, octs, n_bins, key, output, eps)(g, y).ravel(), dx.ravel())
        assert abs(lhs - rhs) <= tol * np.linalg.norm(g) * np.linalg.norm(derivative[output]), output

    _, m = peaks(mag, classes, n_chroma)
    dchroma = peaks(dmag, classes, n_chroma)[0] / m[:, None]
    g = rng.standard_normal(dchroma.shape)
    rhs = np.dot(chroma_adjoint_of(module, n_levels, octs, n_bins, classes, n_chroma, key)(g, y).ravel(), dx.ravel())
    assert abs(np.vdot(g, dchroma) - rhs) <= tol * np.linalg.norm(g) * np.linalg.norm(dchroma)


class Classes:
    """A class map that counts its conversions and turns fractional after the first: a second conversion would run
    the caller's code again and read other values than the ones checked."""

    def __init__(self, classes):
        self.classes, self.calls = classes, 0

    def __array__(self, dtype=None, copy=None):
        self.calls += 1
        out = self.classes if self.calls == 1 else self.classes + 0.5
        return out if dtype is None else out.astype(dtype)


@pytest.mark.parametrize("entry", ["cpu", "staged", "resident", "cpu_adjoint", "resident_adjoint"])
def test_classes_are_converted_once(entry):
    n_levels, octs, n_bins, classes, y, _ = case("shared-row-1", 12)
    y32, given = y.astype(np.float32), Classes(classes.astype(np.float64))
    g32 = np.ones((2, 12, FRAMES), np.float32)
    want = {"cpu": lambda c: _cpu.chroma_cpu(y32, n_levels, octs, TAPS, c, n_bins, 12, FRAMES),
            "staged": lambda c: metal().chroma_staged(y32, n_levels, octs, TAPS, c, "", n_bins, 12, FRAMES),
            "resident": lambda c: resident(metal().chroma_resident, y32, np.zeros((2, 12, FRAMES), np.float32),
                                           n_levels, octs, TAPS, c, "", n_bins, 12, FRAMES),
            "cpu_adjoint": lambda c: _cpu.chroma_adjoint_cpu(g32, y32, n_levels, octs, TAPS, c, n_bins, 12, FRAMES),
            "resident_adjoint": lambda c: resident_many(metal().chroma_adjoint_resident, [g32, y32], y32, n_levels,
                                                        octs, TAPS, c, "", n_bins, 12, FRAMES)}[entry]
    metal().set_deterministic(True)
    try:
        got = want(given)
        assert given.calls == 1
        assert np.array_equal(got, want(classes))
    finally:
        metal().set_deterministic(False)
