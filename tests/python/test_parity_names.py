"""Sizes given beside a tensor, empty plans and the words of a refusal, through every module that has the
operation (parity.py). A tensor is checked for its full shape, never only its element count; an adjoint refuses
in its own name ("stft_adjoint: ..."), whichever module runs it; a short uncentred signal gets one text. Every
refusal is a host-side check: no row compiles a kernel."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, metal, resident_many, row
from plan_tables import mel_filterbank

from tonvik import _cpu
from tonvik import _graph_ffi as g

f32, c64 = np.float32, np.complex64
N_FFT, HOP = 64, 16
BINS = N_FFT // 2 + 1
HANN = g.resolve_window("hann", N_FFT).astype(f32)
SHORT = np.random.default_rng(0).standard_normal((2, 40)).astype(f32)  # shorter than n_fft
Y = np.random.default_rng(1).standard_normal((2, 256)).astype(f32)
FRAMES = 256 // HOP + 1  # centred
FFI = r"^(INVALID_ARGUMENT: )?"


# ---- icqt_direct: C of (batch, n_bins, frames), not a C of as many values ----

def icqt_direct_swapped():
    rng = np.random.default_rng(2)
    basis = (rng.standard_normal((4, 33)) + 1j * rng.standard_normal((4, 33))) / 64
    direct = [(0, 64, 0, 4, basis.conj())]
    C = (rng.standard_normal((2, 16, 4)) + 1j * rng.standard_normal((2, 16, 4))).astype(c64)  # bins and frames swapped
    return lambda: {
        "cpu": lambda: _cpu.icqt_direct_cpu(C, 100, 4, 16, 16, direct),
        "metal": lambda: metal().icqt_direct_staged(C, 100, 4, 16, 16, direct),
        "resident": lambda: resident_many(metal().icqt_direct_resident, [C], np.zeros((2, 100), f32), 4, 16, 100,
                                          direct),
    }


def icqt_cg_batch():
    """y0 of another batch than C: y0 is the argument at fault."""
    from plan_tables import halfband_taps, make_octaves

    octaves, n_bins = make_octaves(1, 12, 64, 16), 12
    taps = halfband_taps()
    C = np.zeros((2, n_bins, 5), c64)
    y0 = np.zeros((3, 64), f32)
    args = (1, octaves, taps)
    return lambda: {
        "cpu": lambda: _cpu.icqt_cg_cpu(C, y0, *args, n_bins, 5, 1),
        "metal": lambda: metal().icqt_cg_staged(C, y0, *args, "", n_bins, 5, 1),
    }


SHAPE_ROWS = [
    # The resident entry takes its frame count from C.
    row("icqt_direct", "C", "bins and frames swapped", icqt_direct_swapped(),
        refusal=r"^icqt_direct: C must have shape \(batch, n_bins, frames\) = \(2, 4, (16|4)\), got \(2, 16, 4\)$"),
    row("icqt_cg", "y0", "batch+1", icqt_cg_batch(), refusal=r"^icqt_cg: y0 must have C's batch \(2\), got 3$"),
]


# ---- empty plans: a filterbank of no bands, cepstra of no coefficients ----

def mel_no_bands():
    fb0 = np.zeros((0, BINS), f32)
    return lambda: {"cpu": lambda: _cpu.mel_cpu(Y, "hann", fb0, N_FFT, HOP, True, 2.0, "power"),
                    "metal": lambda: metal().mel_staged(Y, "hann", fb0, N_FFT, HOP, True, 2.0, "power")}


def mel_ffi_no_bands():
    """The registry keeps no plan of no bands: the key then has none, and the target says so."""
    def run():
        g.mel_register("parity-names/mel0", np.zeros((0, BINS)))
        return ffi_run("tonvik_mel", ((2, 0, FRAMES), f32), Y, HANN, has_side_effect=True,
                       plan_key="parity-names/mel0", n_fft=N_FFT, hop=HOP, center=1, win_kind=0, output="power",
                       power=2.0, eps=1e-10)
    return lambda: {"ffi": run}


def cepstra_register_none():
    def run():
        g.mel_register("parity-names/mel8", mel_filterbank(8, N_FFT))
        return g.cepstra_register("parity-names/cep0", "parity-names/mel8", 0, 22.0)
    return lambda: {"ffi": run}


EMPTY_PLAN_ROWS = [
    row("mel", "fb", "0 bands", mel_no_bands()),
    row("mel", "plan_key", "0 bands registered", mel_ffi_no_bands(),
        refusal=FFI + r"mel: no filterbank is registered under this plan_key"),
    row("cepstra_register", "n_out", 0, cepstra_register_none(), refusal=r"^cepstra: n_out must be in \[1, n_bands\]$"),
]


# ---- n_iter below 0 runs none, as 0 does ----

def griffinlim_n_iter(n_iter):
    rng = np.random.default_rng(3)
    S = np.abs(rng.standard_normal((2, 5, BINS))).astype(f32)
    ang = np.exp(2j * np.pi * rng.random((2, 5, BINS))).astype(c64)
    args = ("hann", N_FFT, HOP, False, n_iter, 0.5, -1)
    return lambda: {
        "cpu n_iter 0": lambda: _cpu.griffinlim_cpu(S, ang, *args[:4], 0, *args[5:]),
        "cpu": lambda: _cpu.griffinlim_cpu(S, ang, *args),
        "ffi": lambda: ffi_run("tonvik_griffinlim", ((2, 4 * HOP + N_FFT), f32), S, ang, HANN, n_fft=N_FFT, hop=HOP,
                               center=0, n_iter=n_iter, momentum=0.5, length=-1),
    }


def icqt_cg_n_iter(n_iter):
    from plan_tables import halfband_taps, make_octaves

    octaves, n_bins = make_octaves(1, 12, 64, 16), 12
    C = np.ones((2, n_bins, 5), c64)
    y0 = np.random.default_rng(4).standard_normal((2, 64)).astype(f32)
    return lambda: {"y0": lambda: y0,
                    "cpu": lambda: _cpu.icqt_cg_cpu(C, y0, 1, octaves, halfband_taps(), n_bins, 5, n_iter)}


N_ITER_ROWS = [
    row("griffinlim", "n_iter", -2, griffinlim_n_iter(-2), tol=1e-5),
    row("icqt_cg", "n_iter", -1, icqt_cg_n_iter(-1), tol=0),
]


# ---- one text for a short uncentred signal; rms names frame_length ----

def short_uncentred(op):
    fb = mel_filterbank(8, N_FFT)
    bt, bq = np.array([0, 10, 20, 33], np.int32), np.array([2, 3, 4], np.int32)
    geometry = ("hann", N_FFT, HOP, False)
    calls = {
        "stft": {"cpu": lambda: _cpu.stft_cpu(SHORT, *geometry, "power"),
                 "metal": lambda: metal().stft_staged(SHORT, *geometry, "power")},
        "mel": {"cpu": lambda: _cpu.mel_cpu(SHORT, "hann", fb, N_FFT, HOP, False, 2.0, "power"),
                "metal": lambda: metal().mel_staged(SHORT, "hann", fb, N_FFT, HOP, False, 2.0, "power")},
        "cepstra": {"cpu": lambda: _cpu.cepstra_cpu(SHORT, "hann", fb, N_FFT, HOP, False, 4, 22.0, -1.0),
                    "metal": lambda: metal().cepstra_staged(SHORT, "hann", fb, N_FFT, HOP, False, 4, 22.0, -1.0)},
        "spectral": {"cpu": lambda: _cpu.spectral_cpu(SHORT, *geometry, 0, 1.0, 2.0, 1e-10, 0.85),
                     "metal": lambda: metal().spectral_staged(SHORT, *geometry, 0, 1.0, 2.0, 1e-10, 0.85)},
        "contrast": {"cpu": lambda: _cpu.contrast_cpu(SHORT, *geometry, bt, bq, 1e-10, True),
                     "metal": lambda: metal().contrast_staged(SHORT, *geometry, bt, bq, 1e-10, True)},
        "rms": {"cpu": lambda: _cpu.rms_cpu(SHORT, N_FFT, HOP, False),
                "metal": lambda: metal().rms_staged(SHORT, N_FFT, HOP, False),
                "resident": lambda: resident_many(metal().rms_resident, [SHORT], np.zeros((2, 1), f32), 2, 40, 1,
                                                  N_FFT, HOP, False),
                "ffi": lambda: ffi_run("tonvik_rms", ((2, 1), f32), SHORT, frame_length=N_FFT, hop=HOP, center=0)},
        "rms_adjoint": {
            "cpu": lambda: _cpu.rms_adjoint_cpu(SHORT, np.zeros((2, 1), f32), np.zeros((2, 1), f32), N_FFT, HOP, False),
            "resident": lambda: resident_many(metal().rms_adjoint_resident, [SHORT, np.zeros((2, 1), f32),
                                              np.zeros((2, 1), f32)], SHORT, 2, 40, 1, N_FFT, HOP, False),
            "ffi": lambda: ffi_run("tonvik_rms_adjoint", ((2, 40), f32), SHORT, np.zeros((2, 1), f32),
                                   np.zeros((2, 1), f32), frame_length=N_FFT, hop=HOP, center=0)},
    }[op]
    return lambda: calls


SHORT_ROWS = [
    row(op, "y", "short uncentred", short_uncentred(op),
        refusal=FFI + rf"{op}: input of 40 samples is shorter than {'frame_length' if op.startswith('rms') else 'n_fft'} "
                      r"with center=False$")
    for op in ("stft", "mel", "cepstra", "spectral", "contrast", "rms", "rms_adjoint")
]


# ---- an adjoint refuses in its own name ----

def stft_adjoint_hop0():
    gX = np.zeros((2, BINS, FRAMES), c64)
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_cpu(gX, "hann", N_FFT, 0, True, 256, band_major=True),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint", ((2, 256), f32), gX, HANN, n_fft=N_FFT, hop=0, center=1,
                               length=256),
    }


def stft_adjoint_mode_complex():
    gS = np.zeros((2, BINS, FRAMES), f32)
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_mode_cpu(gS, Y, "hann", N_FFT, HOP, True, "complex", band_major=True),
        "resident": lambda: resident_many(metal().stft_adjoint_mode_resident, [gS, Y], Y, "hann", N_FFT, HOP, True,
                                          "complex", 1e-10, 256),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint_mode", (Y.shape, f32), gS, Y, HANN, n_fft=N_FFT, hop=HOP,
                               center=1, output="complex", eps=1e-10),
    }


def mel_adjoint_frames():
    fb = mel_filterbank(8, N_FFT)
    gM = np.zeros((2, 8, FRAMES + 1), f32)

    def ffi():
        g.mel_register("parity-names/mel8", fb)
        return ffi_run("tonvik_mel_adjoint", (Y.shape, f32), gM, Y, HANN, plan_key="parity-names/mel8", n_fft=N_FFT,
                       hop=HOP, center=1, win_kind=0, output="power", power=2.0, eps=1e-10)
    return lambda: {
        "cpu": lambda: _cpu.mel_adjoint_cpu(gM, Y, "hann", fb, N_FFT, HOP, True, 2.0, "power", band_major=True),
        "resident": lambda: resident_many(metal().mel_adjoint_resident, [gM, Y], Y, "hann", fb, N_FFT, HOP, True,
                                          "power", 1e-10, 2, 256),
        "ffi": ffi,
    }


def mel_adjoint_bands():
    """One band more than the filterbank has: the gradient is at fault, not the filterbank."""
    fb = mel_filterbank(8, N_FFT)
    gM = np.zeros((2, 9, FRAMES), f32)
    return lambda: {
        "cpu": lambda: _cpu.mel_adjoint_cpu(gM, Y, "hann", fb, N_FFT, HOP, True, 2.0, "power", band_major=True),
        "resident": lambda: resident_many(metal().mel_adjoint_resident, [gM, Y], Y, "hann", fb, N_FFT, HOP, True,
                                          "power", 1e-10, 2, 256),
    }


def onset_adjoint_gy():
    S = np.zeros((2, 5, 4), f32)
    gy = np.zeros((2, 5), f32)
    return lambda: {
        "cpu": lambda: _cpu.onset_strength_band_adjoint_cpu(S, gy),
        "ffi": lambda: ffi_run("tonvik_onset_strength_adjoint", (S.shape, f32), gy, S),
    }


def istft_adjoint_result():
    gy = np.zeros((2, 100), f32)
    return lambda: {"ffi": lambda: ffi_run("tonvik_istft_adjoint", ((2, 5, BINS), c64), gy, HANN, n_fft=N_FFT,
                                           hop=HOP, center=1, nf=4)}


def db_adjoint_shapes():
    return lambda: {"cpu": lambda: _cpu.db_adjoint_cpu(np.ones((2, 5), f32), np.ones((2, 4), f32), 10.0, 1e-10,
                                                       80.0, False)}


def onset_rows():
    return lambda: {"cpu": lambda: _cpu.onset_strength_cpu(np.zeros((3, 4), f32), 2, 2)}


ADJOINT_ROWS = [
    row("stft_adjoint", "hop", 0, stft_adjoint_hop0(), refusal=FFI + r"stft_adjoint: hop must be"),
    row("stft_adjoint_mode", "output", "complex", stft_adjoint_mode_complex(),
        refusal=FFI + r"stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint for complex "
                      r"gradients$"),
    row("mel_adjoint", "gM", "frames+1", mel_adjoint_frames(),
        refusal=FFI + r"mel_adjoint: (gradient frames must equal the frame count of x \(17\), got 18|g must have shape)"),
    row("mel_adjoint", "gM", "bands+1", mel_adjoint_bands(),
        refusal=r"^mel_adjoint: gM must have the filterbank's 8 bands, got 9$"),
    row("onset_strength_adjoint", "gy", "frames+1", onset_adjoint_gy(),
        refusal=FFI + r"onset_strength_adjoint: (gy|S) must be"),
    row("istft_adjoint", "result", "nf+1", istft_adjoint_result(), refusal=FFI + r"istft_adjoint: "),
    row("db_adjoint", "g", "n-1", db_adjoint_shapes(),
        refusal=r"^db_adjoint: S and g must be 2-D \(items, n\) arrays of one shape$"),
    row("onset_strength", "S", "rows", onset_rows(),
        refusal=r"^onset_strength: S must be 2-D with batch x frames = 2 x 2 rows, got \(3, 4\)$"),
]


@pytest.mark.parametrize("calls, refusal, tol",
                         SHAPE_ROWS + EMPTY_PLAN_ROWS + N_ITER_ROWS + SHORT_ROWS + ADJOINT_ROWS)
def test_sizes_plans_and_names(calls, refusal, tol):
    check(calls, refusal, tol)
