"""Floating-point scalar arguments of the frame features at their edges (inf, NaN, 0, negative, huge, tiny) through
every module that has the operation (parity.py). The statistics are taken in bins and scaled by fstep once at the
end, so a float64 reference in bins, scaled and rounded to float32, is one more module of each row."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, metal, resident, resident_many, row

from tonvik import _cpu

FM = (0, 2, 1)  # an FFI (batch, bins, frames) operand stored frame-major


def to_float32(x):
    """A float64 reference rounded as a float32 module stores it: past 3.4e38 is inf."""
    with np.errstate(over="ignore"):
        return np.asarray(x, np.float64).astype(np.float32)


def plane():
    """Frame-major rows of magnitudes: noise, silence (a centroid of bin 0), energy in one bin (no spread)."""
    m = np.random.default_rng(11).uniform(0.1, 2.0, (4, 300)).astype(np.float32)
    m[1] = 0
    m[2] = 0
    m[2, 37] = 1.5
    return m


def stat_in_bins(m, stat, fstep, p, amin, roll):
    """float64 statistic of each row: centroid and bandwidth in bins, scaled by fstep (|fstep|) at the end."""
    m = np.asarray(m, np.float64)
    k = np.arange(m.shape[1])
    s0 = np.maximum(m.sum(1), 1e-10)
    c = (m * k).sum(1) / s0
    fstep = float(np.float32(fstep))  # as the float32 modules read it
    with np.errstate(all="ignore"):
        if stat == 0:
            return fstep * c
        if stat == 1:
            return abs(fstep) * ((m * np.abs(k - c[:, None]) ** p).sum(1) / s0) ** np.divide(1.0, p)
        if stat == 2:
            pw = np.maximum(m * m, amin)
            return np.exp(np.log(pw).mean(1)) / pw.mean(1)
        run = np.cumsum(m, 1)
        hit = run >= roll * run[:, -1:]
        return fstep * np.where(hit.any(1), hit.argmax(1), m.shape[1] - 1)


def float64_row(reference, calls):
    """calls with the float64 reference as its first module, or without one (reference None)."""
    return lambda: ({"float64": reference} if reference else {}) | calls()


def tapered_plane():
    """Rows whose energy ends at bin 39 + 30 r, zeros above: a running sum summed in another order than its own
    total may never reach roll = 1 times that total."""
    rng = np.random.default_rng(1)
    m = np.zeros((8, 300), np.float32)
    for r in range(8):
        m[r, :40 + 30 * r] = rng.uniform(0.1, 2.0, 40 + 30 * r)
    return m


def loud_plane():
    """plane() with powers up to 3.2e38: each finite in float32, their sum not."""
    return plane() * np.float32(9e18)


def noise_plane():
    """Rows of noise in every bin: a spread summed apart from its total lands 1 ulp either side of it."""
    return np.random.default_rng(5).uniform(0.1, 2.0, (8, 300)).astype(np.float32)


def spectral_plane(stat, fstep, p=2.0, amin=1e-10, roll=0.85, reference=True, make=plane):
    m = make()
    rows = len(m)
    band_major = np.ascontiguousarray(m.T[None])
    args = (stat, fstep, p, amin, roll)
    return float64_row(reference and (lambda: to_float32(stat_in_bins(m, *args))), lambda: {
        "cpu": lambda: _cpu.spectral_reduce_cpu(m, *args),
        "cpu band-major": lambda: np.asarray(_cpu.spectral_reduce_band_cpu(band_major, *args))[0],
        "resident": lambda: resident(metal().spectral_reduce_resident, m, np.zeros(rows, np.float32), *args),
        "ffi": lambda: ffi_run("tonvik_spectral_plane", ((1, rows), np.float32), band_major, input_layouts=[FM],
                               stat=stat, fstep=float(fstep), p=float(p), amin=float(amin), roll=float(roll))[0],
    })


def signal():
    y = np.random.default_rng(12).uniform(-1, 1, (2, 3000)).astype(np.float32)
    y[1, :1200] = 0  # silent frames: a centroid of bin 0
    return y


def spectral_signal(stat, fstep, p=2.0, amin=1e-10, roll=0.85, reference=True):
    y = signal()
    args = ("hann", 512, 256, True, stat, fstep, p, amin, roll)

    def ref():
        from metal_helpers import ref_spectrum

        m = np.abs(ref_spectrum(y, 512, 256))  # (batch, frames, bins)
        return to_float32(stat_in_bins(m.reshape(-1, 257), stat, fstep, p, amin, roll).reshape(2, -1))

    return float64_row(reference and ref, lambda: {
        "cpu": lambda: _cpu.spectral_cpu(y, *args),
        "metal": lambda: metal().spectral_staged(y, *args),
        "resident": lambda: resident(metal().spectral_signal_resident, y, np.zeros((2, 12), np.float32), *args),
    })


def spectral_adjoint(stat, fstep, p=2.0, amin=1e-10, reference=True, make=plane):
    """The gradient is fstep (|fstep| for the bandwidth) times the gradient in bins: a float64 gradient at fstep 1,
    scaled by the float32 fstep and rounded to float32, is the reference. A row without spread (silence, one bin)
    passes no bandwidth gradient whatever fstep."""
    m = make()
    gy = np.resize(np.array([1.5, -2.0, 0.5, 1.0], np.float32), len(m))
    f32 = float(np.float32(fstep))
    scale = {0: f32, 1: abs(f32), 2: 1.0}[stat]

    def ref():
        g1 = np.asarray(_cpu.spectral_adjoint_cpu(m.astype(np.float64), gy.astype(np.float64), stat, 1.0, p, amin))
        with np.errstate(all="ignore"):
            g = g1 * scale
        if stat == 1 and p > 1:
            g[stat_in_bins(m, 1, 1.0, p, amin, 0.85) == 0] = 0
        return to_float32(g)

    args = (stat, fstep, p, amin)
    return float64_row(reference and ref, lambda: {
        "cpu": lambda: _cpu.spectral_adjoint_cpu(m, gy, *args),
        "resident": lambda: resident_many(metal().spectral_adjoint_resident, [m, gy], np.zeros_like(m), *args),
        "ffi": lambda: ffi_run("tonvik_spectral_plane_adjoint", ((1, 300, len(m)), np.float32), gy[None],
                               np.ascontiguousarray(m.T[None]), input_layouts=[None, FM], output_layouts=FM,
                               stat=stat, fstep=float(fstep), p=float(p), amin=float(amin))[0].T,
    })


FSTEPS = [np.inf, -np.inf, np.nan, 0.0, -3.5, 1e38, 3e38, 1e-45]
STATS = {0: "centroid", 1: "bandwidth", 3: "rolloff"}

FSTEP_ROWS = [
    *[row(f"spectral_reduce-{name}", "fstep", f, spectral_plane(stat, f), tol=1e-4)
      for stat, name in STATS.items() for f in FSTEPS],
    *[row(f"spectral-{name}", "fstep", f, spectral_signal(stat, f), tol=1e-4)
      for stat, name in STATS.items() for f in FSTEPS],
    *[row(f"spectral_adjoint-{name}", "fstep", f, spectral_adjoint(stat, f), tol=1e-4)
      for stat, name in {0: "centroid", 1: "bandwidth"}.items() for f in FSTEPS],
    row("spectral_adjoint-bandwidth-p-1.5", "fstep", 1e38, spectral_adjoint(1, 1e38, p=1.5), tol=1e-4),
    row("spectral_adjoint-bandwidth-p-1.5", "fstep", -np.inf, spectral_adjoint(1, -np.inf, p=1.5), tol=1e-4),
]


@pytest.mark.parametrize("calls, refusal, tol", FSTEP_ROWS)
def test_fstep(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- p, amin and roll: used as given, the same in every module; a NaN amin gives NaN, as numpy's maximum ----

# At p 1e-30 (and 0) every |k - c|^p rounds to 1: the bandwidth is one bin (fstep) and its gradient 0; at 1e-3 the
# bandwidth magnifies the rounding of its sums a thousandfold.
P_VALUES = [np.inf, -np.inf, np.nan, 0.0, -1.0, 0.5, 1e38, 1e-45, 1e-30, 1e-3]
# Near the float32 maximum the floored powers' sum overflows and is taken again scaled; at 1e-38 (subnormal) every
# power of a silent row is amin, each log near -87.
FLOAT32_MAX = float(np.finfo(np.float32).max)
AMINS = [np.inf, -np.inf, np.nan, 0.0, -1.0, 3e38, FLOAT32_MAX, 1e-38, 1e-45]
ROLLS = [np.inf, -np.inf, np.nan, 0.0, -0.5, 1.0, 1.5, 1e-45]

ARG_ROWS = [
    *[row("spectral_reduce-bandwidth", "p", p, spectral_plane(1, 2.0, p=p), tol=1e-4) for p in P_VALUES],
    *[row("spectral-bandwidth", "p", p, spectral_signal(1, 2.0, p=p), tol=1e-4) for p in P_VALUES],
    # A subnormal p: (1 - p) / p is inf in float32, not in float64.
    *[row("spectral_adjoint-bandwidth", "p", p, spectral_adjoint(1, 2.0, p=p, reference=p != 1e-45), tol=1e-4)
      for p in P_VALUES],
    *[row("spectral_adjoint-bandwidth-noise", "p", p, spectral_adjoint(1, 2.0, p=p, make=noise_plane), tol=1e-4)
      for p in (1e-30, 0.0)],
    *[row("spectral_reduce-flatness", "amin", a, spectral_plane(2, 2.0, amin=a), tol=1e-4) for a in AMINS],
    *[row("spectral-flatness", "amin", a, spectral_signal(2, 2.0, amin=a), tol=1e-4) for a in AMINS],
    *[row("spectral_adjoint-flatness", "amin", a, spectral_adjoint(2, 2.0, amin=a), tol=1e-4) for a in AMINS],
    # Powers whose sum overflows float32, forward and gradient.
    *[row("spectral_reduce-flatness-loud", "amin", a, spectral_plane(2, 2.0, amin=a, make=loud_plane), tol=1e-4)
      for a in (1e-10, 1e30)],
    row("spectral_adjoint-flatness-loud", "amin", 1e-10, spectral_adjoint(2, 2.0, make=loud_plane), tol=1e-4),
    *[row("spectral_reduce-rolloff", "roll", r, spectral_plane(3, 2.0, roll=r), tol=1e-4) for r in ROLLS],
    *[row("spectral-rolloff", "roll", r, spectral_signal(3, 2.0, roll=r), tol=1e-4) for r in ROLLS],
    # Each module compares its running sum with roll times that sum's own last value: roll = 1 stops at the last
    # bin with energy.
    *[row("spectral_reduce-rolloff-tapered", "roll", r, spectral_plane(3, 1.0, roll=r, make=tapered_plane), tol=0)
      for r in (1.0, 1 - 1e-7, 0.99)],
]


@pytest.mark.parametrize("calls, refusal, tol", ARG_ROWS)
def test_statistic_arguments(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- stat codes outside 0-3: _cpu reads them as the rolloff (a documented difference); the rest refuse alike ----


def spectral_stat(stat):
    m = plane()
    y = signal()
    args = (stat, 1.0, 2.0, 1e-10, 0.85)
    framing = ("hann", 512, 256, True)
    return lambda: {
        "resident": lambda: resident(metal().spectral_reduce_resident, m, np.zeros(4, np.float32), *args),
        "ffi": lambda: ffi_run("tonvik_spectral_plane", ((1, 4), np.float32), np.ascontiguousarray(m.T[None]),
                               input_layouts=[FM], stat=stat, fstep=1.0, p=2.0, amin=1e-10, roll=0.85),
        "metal": lambda: metal().spectral_staged(y, *framing, *args),
        "signal resident": lambda: resident(metal().spectral_signal_resident, y, np.zeros((2, 12), np.float32),
                                            *framing, *args),
    }


STAT_REFUSAL = r"^(INVALID_ARGUMENT: )?spectral: stat must be in \[0,3\]$"


@pytest.mark.parametrize("calls, refusal, tol", [
    row("spectral", "stat", stat, spectral_stat(stat), refusal=STAT_REFUSAL) for stat in (-1, 4)])
def test_stat_codes(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- contrast: amin floors the dB band means; linear contrast never reads it ----

BANDS = np.array([0, 3, 30, 257], np.int32), np.array([1, 4, 30], np.int32)


def contrast_planes():
    """Frame-major rows of 257 bins: noise, silence, one bin's energy, subnormal values."""
    m = np.random.default_rng(13).uniform(0.1, 2.0, (4, 257)).astype(np.float32)
    m[1] = 0
    m[2] = 0
    m[2, 37] = 1.5
    m[3] = 1e-44
    return m


def ref_contrast_rows(m, amin, linear):
    from metal_helpers import ref_contrast

    with np.errstate(all="ignore"):
        return to_float32(ref_contrast(m, *BANDS, float(np.float32(amin)), linear))


def contrast_plane(amin, linear, reference=True):
    m = contrast_planes()
    bt, bq = BANDS
    band_major = np.ascontiguousarray(m.T[None])
    return float64_row(reference and (lambda: ref_contrast_rows(m, amin, linear)), lambda: {
        "cpu": lambda: _cpu.contrast_reduce_cpu(m, bt, bq, amin, linear),
        "cpu band-major": lambda: np.asarray(_cpu.contrast_reduce_band_cpu(band_major, bt, bq, amin, linear))[0].T,
        "resident": lambda: resident(metal().contrast_reduce_resident, m, np.zeros((4, 3), np.float32), bt, bq, amin,
                                     linear),
        "ffi": lambda: ffi_run("tonvik_contrast_plane", ((1, 3, 4), np.float32), band_major, bt, bq,
                               input_layouts=[FM, None, None], output_layouts=FM, maxpad=0, amin=float(amin),
                               linear=int(linear))[0].T,
    })


def contrast_signal(amin, linear, reference=True):
    y = signal()
    bt, bq = BANDS
    args = ("hann", 512, 256, True, bt, bq, amin, linear)

    def ref():
        from metal_helpers import ref_spectrum

        m = np.abs(ref_spectrum(y, 512, 256))  # (batch, frames, bins)
        return ref_contrast_rows(m.reshape(-1, 257), amin, linear).reshape(2, -1, 3).transpose(0, 2, 1)

    return float64_row(reference and ref, lambda: {
        "cpu": lambda: _cpu.contrast_cpu(y, *args),
        "metal": lambda: metal().contrast_staged(y, *args),
        "resident": lambda: resident(metal().contrast_signal_resident, y, np.zeros((2, 12, 3), np.float32),
                                     *args).transpose(0, 2, 1),
    })


def contrast_adjoint(amin, linear):
    m = contrast_planes()
    bt, bq = BANDS
    gy = np.random.default_rng(14).standard_normal((4, 3)).astype(np.float32)
    return lambda: {
        "cpu": lambda: _cpu.contrast_adjoint_cpu(m, gy, bt, bq, amin, linear),
        "resident": lambda: resident_many(metal().contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, amin,
                                          linear),
        "ffi": lambda: ffi_run("tonvik_contrast_plane_adjoint", ((1, 257, 4), np.float32),
                               np.ascontiguousarray(gy.T[None]), np.ascontiguousarray(m.T[None]), bt, bq,
                               input_layouts=[FM, FM, None, None], output_layouts=FM, maxpad=0, amin=float(amin),
                               linear=int(linear))[0].T,
    }


CONTRAST_AMINS = [np.inf, -np.inf, np.nan, 0.0, -1.0, 3e38, 1e-45]

CONTRAST_ROWS = [
    *[row(f"contrast_reduce-{'linear' if linear else 'db'}", "amin", a, contrast_plane(a, linear), tol=1e-4)
      for linear in (False, True) for a in CONTRAST_AMINS],
    *[row("contrast-db", "amin", a, contrast_signal(a, False), tol=1e-4) for a in CONTRAST_AMINS],
    *[row("contrast_adjoint-db", "amin", a, contrast_adjoint(a, False), tol=1e-4) for a in CONTRAST_AMINS],
]


@pytest.mark.parametrize("calls, refusal, tol", CONTRAST_ROWS)
def test_contrast_amin(calls, refusal, tol):
    check(calls, refusal, tol)
