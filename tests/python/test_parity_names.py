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
    row("cepstra_register", "n_out", 0, cepstra_register_none(),
        refusal=r"^cepstra: n_out must be in \[1, n_bands = 8\] for mel key 'parity-names/mel8', got 0$"),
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


# ---- an adjoint refuses in its own name, whichever shared check finds the fault ----

FB8 = mel_filterbank(8, N_FFT)


def cepstra_adjoint(gC=np.zeros((2, 4, FRAMES), f32), y=Y, window=HANN, hop=HOP, center=True, key="parity-names/cep4",
                    eps=1e-10):
    """cepstra_adjoint with one argument changed, through _cpu and the FFI target (which take the same
    arguments)."""
    def ffi():
        g.mel_register("parity-names/mel8", FB8)
        g.cepstra_register("parity-names/cep4", "parity-names/mel8", 4, 22.0)
        return ffi_run("tonvik_cepstra_adjoint", (y.shape, f32), gC, y, window, plan_key=key, n_fft=N_FFT, hop=hop,
                       center=int(center), win_kind=0, top_db=-1.0, eps=eps)
    calls = {"ffi": ffi}
    if key == "parity-names/cep4" and eps == 1e-10:
        calls["cpu"] = lambda: _cpu.cepstra_adjoint_cpu(gC, y, window, FB8, N_FFT, hop, center, 4, 22.0, -1.0)
    return lambda: calls


def mel_adjoint_hop0():
    gM = np.zeros((2, 8, FRAMES), f32)

    def ffi():
        g.mel_register("parity-names/mel8", FB8)
        return ffi_run("tonvik_mel_adjoint", (Y.shape, f32), gM, Y, HANN, plan_key="parity-names/mel8", n_fft=N_FFT,
                       hop=0, center=1, win_kind=0, output="power", power=2.0, eps=1e-10)
    return lambda: {
        "cpu": lambda: _cpu.mel_adjoint_cpu(gM, Y, "hann", FB8, N_FFT, 0, True, 2.0, "power", band_major=True),
        "resident": lambda: resident_many(metal().mel_adjoint_resident, [gM, Y], Y, "hann", FB8, N_FFT, 0, True,
                                          "power", 1e-10, 2, 256),
        "ffi": ffi,
    }


def cqt_family_adjoint(op, n_levels=1, frames=FRAMES, classes=np.arange(12), n_chroma=12, ffi=True):
    """cqt_adjoint or chroma_adjoint of one octave of 12 bins, with one argument changed."""
    from plan_tables import halfband_taps, make_octaves

    octaves, taps = make_octaves(1, 12, N_FFT, HOP), halfband_taps()
    rows = 12 if op == "cqt_adjoint" else n_chroma
    G = np.zeros((2, rows, max(frames, 0)), f32)

    def run_ffi():
        g.cqt_register("parity-names/cqt", 1, octaves, taps, classes=np.arange(12), n_chroma=12)
        attrs = dict(output="magnitude", eps=1e-10) if op == "cqt_adjoint" else dict(n_chroma=n_chroma)
        return ffi_run(f"tonvik_{op}", (Y.shape, f32), G, Y, plan_key="parity-names/cqt", n_bins=12, frames=frames,
                       **attrs)
    if op == "cqt_adjoint":
        calls = {"cpu": lambda: _cpu.cqt_adjoint_cpu(G, Y, n_levels, octaves, taps, 12, frames, "magnitude"),
                 "resident": lambda: resident_many(metal().cqt_adjoint_resident, [G, Y], Y, n_levels, octaves, taps,
                                                   "", 12, frames, "magnitude", 1e-10)}
    else:
        calls = {"cpu": lambda: _cpu.chroma_adjoint_cpu(G, Y, n_levels, octaves, taps, classes, 12, n_chroma, frames),
                 "resident": lambda: resident_many(metal().chroma_adjoint_resident, [G, Y], Y, n_levels, octaves,
                                                   taps, classes, "", 12, n_chroma, frames)}
    if ffi:
        calls["ffi"] = run_ffi
    return lambda: calls


# Magnitudes of (batch 2, 12 bins, 10 frames) as the FFI targets take them, and as the (rows, bins) rows of _cpu
# and the resident entries.
PLANE = np.abs(np.random.default_rng(5).standard_normal((2, 12, 10))).astype(f32)
ROWS = np.ascontiguousarray(PLANE.transpose(0, 2, 1)).reshape(20, 12)
FRAME_MAJOR = (0, 2, 1)
BT, BQ = np.array([0, 3, 6, 12], np.int32), np.array([1, 1, 2], np.int32)


def contrast_adjoint(bq=BQ, gy_rows=20, bt=BT):
    gy = np.zeros((gy_rows, 3), f32)
    gy_plane = np.zeros((2, 3, gy_rows // 2), f32)
    return lambda: {
        "cpu": lambda: _cpu.contrast_adjoint_cpu(ROWS, gy, bt, bq, 1e-10, False),
        "resident": lambda: resident_many(metal().contrast_adjoint_resident, [ROWS, gy], ROWS, bt, bq, 1e-10, False),
        "ffi": lambda: ffi_run("tonvik_contrast_plane_adjoint", (PLANE.shape, f32), gy_plane, PLANE, bt, bq,
                               maxpad=3, amin=1e-10, linear=0, input_layouts=[FRAME_MAJOR, FRAME_MAJOR, None, None],
                               output_layouts=FRAME_MAJOR),
    }


def spectral_adjoint(stat=0, gy_rows=20):
    gy, gy_plane = np.zeros(gy_rows, f32), np.zeros((2, gy_rows // 2), f32)
    return lambda: {
        "cpu": lambda: _cpu.spectral_adjoint_cpu(ROWS, gy, stat, 1.0, 2.0, 1e-10),
        "resident": lambda: resident_many(metal().spectral_adjoint_resident, [ROWS, gy], ROWS, stat, 1.0, 2.0, 1e-10),
        "ffi": lambda: ffi_run("tonvik_spectral_plane_adjoint", (PLANE.shape, f32), gy_plane, PLANE, stat=stat,
                               fstep=1.0, p=2.0, amin=1e-10, input_layouts=[None, FRAME_MAJOR],
                               output_layouts=FRAME_MAJOR),
    }


def tonnetz_adjoint_frames():
    """gy of one frame fewer than the chroma."""
    C = np.abs(np.random.default_rng(6).standard_normal((1, 12, 14))).astype(f32)
    gy = np.zeros((1, 6, 13), f32)
    C_rows, gy_rows = C[0].T.copy(), gy[0].T.copy()
    return lambda: {
        "cpu": lambda: _cpu.tonnetz_band_adjoint_cpu(C, gy),
        "resident": lambda: resident_many(lambda c, gg, o: metal().tonnetz_adjoint_resident(c, gg, o, 14),
                                          [C_rows, gy_rows], C_rows),
        "ffi": lambda: ffi_run("tonvik_tonnetz_adjoint", (C.shape, f32), gy, C),
    }


def inverse_mel_adjoint(P=np.ones((7, 5), f32), g_bins=7):
    """M of (18 rows, 5 bands), P of 7 bins, g with g_bins bins."""
    M_rows, g_rows = np.ones((18, 5), f32), np.ones((18, g_bins), f32)
    M_plane, g_plane = np.ones((2, 5, 9), f32), np.ones((2, g_bins, 9), f32)
    return lambda: {
        "cpu": lambda: _cpu.inverse_mel_scale_adjoint_cpu(M_rows, P, g_rows, False),
        "resident": lambda: resident_many(lambda m, gg, o: metal().inverse_mel_scale_adjoint_resident(m, gg, o, P,
                                                                                                      False),
                                          [M_rows, g_rows], M_rows),
        "ffi": lambda: ffi_run("tonvik_inverse_mel_adjoint", (M_plane.shape, f32), g_plane, M_plane, P, clamp=0),
    }


def istft_adjoint_zero_window():
    gy, zero = np.zeros((2, 20), f32), np.zeros(16, f32)
    return lambda: {
        "cpu": lambda: _cpu.istft_adjoint_cpu(gy, zero, 16, 4, True, 6),
        "resident": lambda: resident_many(metal().istft_adjoint_resident, [gy], np.zeros((2, 6, 9), c64), zero, 16,
                                          4, True, 6),
        "ffi": lambda: ffi_run("tonvik_istft_adjoint", ((2, 6, 9), c64), gy, zero, n_fft=16, hop=4, center=1, nf=6),
    }


OWN_NAME_ROWS = [
    row("cepstra_adjoint", "hop", 0, cepstra_adjoint(hop=0),
        refusal=FFI + r"cepstra_adjoint: (hop must be positive|n_fft and hop must be in \[1, 2\^31-1\])$"),
    row("cepstra_adjoint", "window", "n_fft-1", cepstra_adjoint(window=HANN[:-1]),
        refusal=FFI + r"cepstra_adjoint: window (array )?must have (n_fft|win_length) \(64\) samples, got 63$"),
    row("cepstra_adjoint", "eps", "NaN", cepstra_adjoint(eps=float("nan")), refusal=FFI + r"cepstra_adjoint: eps"),
    row("cepstra_adjoint", "plan_key", "unknown", cepstra_adjoint(key="parity-names/none"),
        refusal=FFI + r"cepstra_adjoint: "),
    row("cepstra_adjoint", "gC", "n_out+1", cepstra_adjoint(gC=np.zeros((2, 5, FRAMES), f32)),
        refusal=FFI + r"cepstra_adjoint: "),
    row("cepstra_adjoint", "y", "short uncentred", cepstra_adjoint(gC=np.zeros((2, 4, 1), f32), y=SHORT, center=False),
        refusal=FFI + r"cepstra_adjoint: input of 40 samples is shorter than n_fft with center=False$"),
    row("mel_adjoint", "hop", 0, mel_adjoint_hop0(),
        refusal=FFI + r"mel_adjoint: (hop must be positive|n_fft and hop must be in \[1, 2\^31-1\])$"),
    row("cqt_adjoint", "frames", -1, cqt_family_adjoint("cqt_adjoint", frames=-1),
        refusal=FFI + r"cqt_adjoint: frames must be non-negative, got -1$"),
    row("cqt_adjoint", "n_levels", 0, cqt_family_adjoint("cqt_adjoint", n_levels=0, ffi=False),
        refusal=r"^cqt_adjoint: octave 0: level 0 is outside the pyramid of 0 levels$"),
    row("chroma_adjoint", "frames", -1, cqt_family_adjoint("chroma_adjoint", frames=-1),
        refusal=FFI + r"chroma_adjoint: frames must be non-negative, got -1$"),
    row("chroma_adjoint", "n_chroma", 0, cqt_family_adjoint("chroma_adjoint", n_chroma=0, ffi=False),
        refusal=r"^chroma_adjoint: class 0 of bin 0 is outside \[0, n_chroma\) = \[0, 0\)$"),
    row("chroma_adjoint", "classes", "class 12", cqt_family_adjoint("chroma_adjoint", classes=np.arange(12) + 1,
                                                                     ffi=False),
        refusal=r"^chroma_adjoint: class 1 of bin 0 is outside \[0, n_chroma\) = \[0, 12\)$|"
                r"^chroma_adjoint: class 12 of bin 11 is outside \[0, n_chroma\) = \[0, 12\)$"),
    row("chroma_adjoint", "classes", "n_bins-1", cqt_family_adjoint("chroma_adjoint", classes=np.arange(11), ffi=False),
        refusal=r"^chroma_adjoint: octave 0 covers bins up to 12, but classes holds 11$"),
    row("contrast_adjoint", "bq", "k > band width", contrast_adjoint(bq=np.array([1, 4, 3], np.int32)),
        refusal=FFI + r"contrast_adjoint: band k must be in \[1, band width\]$"),
    row("contrast_adjoint", "gy", "frames-1", contrast_adjoint(gy_rows=18), refusal=FFI + r"contrast_adjoint: .*gy"),
    row("contrast_adjoint", "bt", "2-D", contrast_adjoint(bt=BT[None]), refusal=FFI + r"contrast_adjoint: .*band"),
    row("contrast_adjoint", "bt", "an edge too many", contrast_adjoint(bt=np.array([0, 3, 6, 9, 12], np.int32)),
        refusal=FFI + r"contrast_adjoint: .*(band|edges)"),
    row("spectral_adjoint", "stat", 3, spectral_adjoint(stat=3),
        refusal=FFI + r"spectral_adjoint: stat must be in \[0,2\]$"),
    row("spectral_adjoint", "gy", "frames-1", spectral_adjoint(gy_rows=18), refusal=FFI + r"spectral_adjoint: .*gy"),
    row("tonnetz_adjoint", "gy", "frames-1", tonnetz_adjoint_frames(), refusal=FFI + r"tonnetz_adjoint: "),
    row("inverse_mel_scale_adjoint", "g", "bins+1", inverse_mel_adjoint(g_bins=8),
        refusal=FFI + r"inverse_mel_scale_adjoint: "),
    row("inverse_mel_scale_adjoint", "P", "1-D", inverse_mel_adjoint(P=np.ones(35, f32)),
        refusal=FFI + r"inverse_mel_scale_adjoint: "),
    row("istft_adjoint", "window", "zeros", istft_adjoint_zero_window(),
        refusal=FFI + r"istft_adjoint: window/hop combination violates NOLA$"),
]


@pytest.mark.parametrize("calls, refusal, tol",
                         SHAPE_ROWS + EMPTY_PLAN_ROWS + N_ITER_ROWS + SHORT_ROWS + ADJOINT_ROWS +
                         OWN_NAME_ROWS)
def test_sizes_plans_and_names(calls, refusal, tol):
    check(calls, refusal, tol)
