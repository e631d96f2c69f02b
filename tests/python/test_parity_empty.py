"""Empty sizes through every module that has the operation (parity.py): spectra of no frames, batches of none, empty
signals. An inverse of no frames is all zeros, `length` samples or its natural length hop (frames - 1) + n_fft
uncentred; centred that is negative, so it needs a length. A gradient of no frames is empty; an empty signal has
nothing to reflect."""

import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run
from parity import check, row
from plan_tables import mel_filterbank

from tonvik import _cpu

N_FFT, HOP = 64, 16
BINS = N_FFT // 2 + 1
FM = (0, 2, 1)  # an FFI (batch, bins, frames) operand stored frame-major


def metal():
    from tonvik import _metal

    return _metal


def resident(fn, *args):
    from metal_helpers import resident as run

    return run(fn, *args)


def resident_many(fn, inputs, out_like, *args):
    from metal_helpers import resident_many as run

    return run(fn, inputs, out_like, *args)


def hann(n):
    return scipy.signal.get_window("hann", n, fftbins=True).astype(np.float32)


def natural(center):
    """The natural length of no frames, or None where there is none."""
    n = -HOP + (N_FFT % 2 if center else N_FFT)
    return n if n >= 0 else None


NEEDS_LENGTH = r"^(INVALID_ARGUMENT: )?(istft|griffinlim): a spectrum without frames needs a length"


def samples_of(center, length):
    return length if length >= 0 else natural(center) or 0


# ---- istft and Griffin-Lim of no frames: zeros, of the natural length or the one asked for ----


def istft(center, length, batch=2):
    Z = np.zeros((batch, 0, BINS), np.complex64)
    Zb = np.zeros((batch, BINS, 0), np.complex64)
    out = np.zeros((batch, samples_of(center, length)), np.float32)
    calls = {
        "zeros": lambda: out,
        "cpu": lambda: _cpu.istft_cpu(Z, "hann", N_FFT, HOP, center, length),
        "cpu band-major": lambda: _cpu.istft_cpu(Zb, "hann", N_FFT, HOP, center, length, band_major=True),
        "metal": lambda: metal().istft_staged(Z, "hann", N_FFT, HOP, center, length),
        "resident": lambda: resident(metal().istft_resident, Zb, out, "hann", N_FFT, HOP, center, length),
        # XLA runs a call whose result is empty only when it has a side effect.
        "ffi": lambda: ffi_run("tonvik_istft", (out.shape, np.float32), Zb, hann(N_FFT), has_side_effect=True,
                               n_fft=N_FFT, hop=HOP, center=int(center), out_len=length),
    }
    if length < 0 and natural(center) is None:
        del calls["zeros"]
    return lambda: calls


def griffinlim(center, length, batch=2, n_iter=2):
    S = np.zeros((batch, 0, BINS), np.float32)
    ang = np.zeros((batch, 0, BINS), np.complex64)
    out = np.zeros((batch, samples_of(center, length)), np.float32)
    args = ("hann", N_FFT, HOP, center, n_iter, 0.5, length)
    calls = {
        "zeros": lambda: out,
        "cpu": lambda: _cpu.griffinlim_cpu(S, ang, *args),
        "metal": lambda: metal().griffinlim_staged(S, ang, *args),
        "resident": lambda: resident_many(metal().griffinlim_resident, [S, ang], out, *args),
        "ffi": lambda: ffi_run("tonvik_griffinlim", (out.shape, np.float32), S, ang, hann(N_FFT),
                               has_side_effect=True, n_fft=N_FFT, hop=HOP, center=int(center), n_iter=n_iter,
                               momentum=0.5, length=length),
    }
    if length < 0 and natural(center) is None:
        del calls["zeros"]
    return lambda: calls


def griffinlim_hop(center):
    """hop past n_fft is refused before the length of no frames is worked out."""
    S, ang = np.zeros((2, 0, BINS), np.float32), np.zeros((2, 0, BINS), np.complex64)
    args = ("hann", N_FFT, N_FFT + 1, center, 2, 0.5, -1)
    return lambda: {"cpu": lambda: _cpu.griffinlim_cpu(S, ang, *args),
                    "metal": lambda: metal().griffinlim_staged(S, ang, *args)}


def istft_hop0():
    """hop 0 with an empty batch: refused as hop, before the output (which no length fits) is compared."""
    Z = np.zeros((0, 5, BINS), np.complex64)
    return lambda: {
        "cpu": lambda: _cpu.istft_cpu(Z, "hann", N_FFT, 0, True, -1),
        "metal": lambda: metal().istft_staged(Z, "hann", N_FFT, 0, True, -1),
        "resident": lambda: resident(metal().istft_resident, Z.transpose(0, 2, 1), np.zeros((0, N_FFT), np.float32),
                                     "hann", N_FFT, 0, True, -1)}


def nola(op):
    """hann at hop n_fft leaves samples uncovered: refused with no frames too."""
    Zb = np.zeros((2, BINS, 0), np.complex64)
    S, ang = np.zeros((2, 0, BINS), np.float32), np.zeros((2, 0, BINS), np.complex64)
    out = np.zeros((2, 40), np.float32)
    if op == "istft":
        return lambda: {
            "cpu": lambda: _cpu.istft_cpu(Zb, "hann", N_FFT, N_FFT, False, 40, band_major=True),
            "metal": lambda: metal().istft_staged(Zb.transpose(0, 2, 1), "hann", N_FFT, N_FFT, False, 40),
            "resident": lambda: resident(metal().istft_resident, Zb, out, "hann", N_FFT, N_FFT, False, 40),
            "ffi": lambda: ffi_run("tonvik_istft", (out.shape, np.float32), Zb, hann(N_FFT), n_fft=N_FFT, hop=N_FFT,
                                   center=0, out_len=40)}
    args = ("hann", N_FFT, N_FFT, False, 2, 0.5, 40)
    return lambda: {
        "cpu": lambda: _cpu.griffinlim_cpu(S, ang, *args),
        "metal": lambda: metal().griffinlim_staged(S, ang, *args),
        "resident": lambda: resident_many(metal().griffinlim_resident, [S, ang], out, *args),
        "ffi": lambda: ffi_run("tonvik_griffinlim", (out.shape, np.float32), S, ang, hann(N_FFT), n_fft=N_FFT,
                               hop=N_FFT, center=0, n_iter=2, momentum=0.5, length=40)}


def istft_adjoint(nf, batch=2):
    """The gradient of the inverse with respect to nf frames: (batch, nf, bins), _cpu's stored frame-major."""
    gy = np.random.default_rng(1).standard_normal((batch, 100)).astype(np.float32)
    out = np.zeros((batch, nf, BINS), np.complex64)
    return lambda: {
        "cpu": lambda: np.asarray(_cpu.istft_adjoint_cpu(gy, "hann", N_FFT, HOP, True, nf)).transpose(0, 2, 1),
        "resident": lambda: resident(metal().istft_adjoint_resident, gy, out, "hann", N_FFT, HOP, True, nf),
        "ffi": lambda: ffi_run("tonvik_istft_adjoint", (out.shape, np.complex64), gy, hann(N_FFT),
                               has_side_effect=True, n_fft=N_FFT, hop=HOP, center=1, nf=nf),
    }


LENGTHS = (-1, 0, 40)

INVERSE_ROWS = [
    *[row("istft", "Z", f"no frames-{'centred' if c else 'uncentred'}-length {n}", istft(c, n),
          refusal=NEEDS_LENGTH if n < 0 and natural(c) is None else None)
      for c in (True, False) for n in LENGTHS],
    *[row("griffinlim", "S", f"no frames-{'centred' if c else 'uncentred'}-length {n}", griffinlim(c, n),
          refusal=NEEDS_LENGTH if n < 0 and natural(c) is None else None)
      for c in (True, False) for n in LENGTHS],
    row("griffinlim", "S", "no frames-no iterations", griffinlim(False, -1, n_iter=0)),
    row("istft", "Z", "no frames, batch 0", istft(False, -1, batch=0)),
    row("griffinlim", "S", "no frames, batch 0", griffinlim(False, -1, batch=0)),
    *[row("griffinlim", "hop", f"n_fft+1-no frames-{'centred' if c else 'uncentred'}", griffinlim_hop(c),
          refusal=r"^griffinlim: (hop must be in \[1, n_fft\]|n_fft and hop must be at least 1)") for c in (True, False)],
    *[row(op, "window", "NOLA-no frames", nola(op), refusal=rf"^(INVALID_ARGUMENT: )?{op}: .*NOLA")
      for op in ("istft", "griffinlim")],
    row("istft", "hop", "0-batch 0", istft_hop0(), refusal=r"^istft: hop must be in \[1, n_fft\]"),
    row("istft_adjoint", "nf", 0, istft_adjoint(0)),
    row("istft_adjoint", "gy", "batch 0", istft_adjoint(5, batch=0)),
]


@pytest.mark.parametrize("calls, refusal, tol", INVERSE_ROWS)
def test_inverses_of_no_frames(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- an empty signal, centred: nothing to reflect, refused as stft refuses it ----

BANDS = np.array([0, 10, 20, 33], np.int32), np.array([2, 3, 4], np.int32)


def empty_signal(op):
    y = np.zeros((2, 0), np.float32)
    bt, bq = BANDS
    if op == "spectral":
        args = ("hann", N_FFT, HOP, True, 0, 1.0, 2.0, 1e-10, 0.85)
        return lambda: {"cpu": lambda: _cpu.spectral_cpu(y, *args), "metal": lambda: metal().spectral_staged(y, *args),
                        "resident": lambda: resident(metal().spectral_signal_resident, y, np.zeros((2, 1), np.float32),
                                                     *args)}
    if op == "contrast":
        args = ("hann", N_FFT, HOP, True, bt, bq, 1e-10, True)
        return lambda: {"cpu": lambda: _cpu.contrast_cpu(y, *args), "metal": lambda: metal().contrast_staged(y, *args),
                        "resident": lambda: resident(metal().contrast_signal_resident, y,
                                                     np.zeros((2, 1, 3), np.float32), *args)}
    return lambda: {"cpu": lambda: _cpu.stft_cpu(y, "hann", N_FFT, HOP, True, "power"),
                    "metal": lambda: metal().stft_staged(y, "hann", N_FFT, HOP, True, "power"),
                    "ffi": lambda: ffi_run("tonvik_stft", ((2, 1, BINS), np.float32), y, hann(N_FFT), n_fft=N_FFT,
                                           hop=HOP, center=1, win_kind=0, output="power", eps=1e-10)}


SIGNAL_ROWS = [
    row(op, "y", "empty, centred", empty_signal(op), refusal=rf"^(INVALID_ARGUMENT: )?{op}(_signal)?: .*reflect padding")
    for op in ("stft", "spectral", "contrast")
]


@pytest.mark.parametrize("calls, refusal, tol", SIGNAL_ROWS)
def test_empty_signals(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- batches of none and planes of no frames: empty results of the right shape ----


def framed_batch0(op):
    """op of a batch of no signals of 256 samples, centred: 17 frames; every result as (batch, rows, frames)."""
    y = np.zeros((0, 256), np.float32)
    bt, bq = BANDS
    geometry = ("hann", N_FFT, HOP, True)
    if op == "stft":
        return lambda: {"cpu": lambda: _cpu.stft_cpu(y, *geometry, "power"),
                        "metal": lambda: metal().stft_staged(y, *geometry, "power"),
                        "resident": lambda: resident(metal().stft_resident, y, np.zeros((0, 17, BINS), np.float32),
                                                     *geometry, "power", 1e-10, False).transpose(0, 2, 1),
                        "ffi": lambda: ffi_run("tonvik_stft", ((0, 17, BINS), np.float32), y, hann(N_FFT),
                                               has_side_effect=True, n_fft=N_FFT, hop=HOP, center=1, win_kind=0,
                                               output="power", eps=1e-10).transpose(0, 2, 1)}
    if op == "contrast":
        args = (*geometry, bt, bq, 1e-10, True)
        return lambda: {"cpu": lambda: _cpu.contrast_cpu(y, *args), "metal": lambda: metal().contrast_staged(y, *args),
                        "resident": lambda: resident(metal().contrast_signal_resident, y,
                                                     np.zeros((0, 17, 3), np.float32), *args).transpose(0, 2, 1)}
    return lambda: {"cpu": lambda: _cpu.rms_cpu(y, N_FFT, HOP, True), "metal": lambda: metal().rms_staged(y, N_FFT, HOP, True),
                    "ffi": lambda: ffi_run("tonvik_rms", ((0, 17), np.float32), y, has_side_effect=True,
                                           frame_length=N_FFT, hop=HOP, center=1)}


def plane_no_frames(op):
    """op of a (2, rows, 0) plane: (2, 0) per-frame rows or a (2, rows', 0) plane."""
    S = np.zeros((2, BINS, 0), np.float32)
    fm = np.zeros((2, 0, BINS), np.float32)
    bt, bq = BANDS
    if op == "onset_strength":
        return lambda: {"cpu": lambda: _cpu.onset_strength_band_cpu(S), "metal": lambda: metal().onset_strength_staged(S),
                        "resident": lambda: resident_many(metal().onset_strength_resident, [fm],
                                                          np.zeros((2, 0), np.float32), 2, 0, BINS),
                        "ffi": lambda: ffi_run("tonvik_onset_strength", ((2, 0), np.float32), S, has_side_effect=True)}
    if op == "spectral_reduce":
        args = (0, 1.0, 2.0, 1e-10, 0.85)
        return lambda: {"cpu": lambda: _cpu.spectral_reduce_band_cpu(S, *args),
                        "resident": lambda: resident(metal().spectral_reduce_resident, fm.reshape(0, BINS),
                                                     np.zeros(0, np.float32), *args).reshape(2, 0),
                        "ffi": lambda: ffi_run("tonvik_spectral_plane", ((2, 0), np.float32), S, input_layouts=[FM],
                                               has_side_effect=True, stat=0, fstep=1.0, p=2.0, amin=1e-10, roll=0.85)}
    if op == "contrast_reduce":
        return lambda: {"cpu": lambda: _cpu.contrast_reduce_band_cpu(S, bt, bq, 1e-10, True),
                        "resident": lambda: resident(metal().contrast_reduce_resident, fm.reshape(0, BINS),
                                                     np.zeros((0, 3), np.float32), bt, bq, 1e-10,
                                                     True).reshape(2, 0, 3).transpose(0, 2, 1),
                        "ffi": lambda: ffi_run("tonvik_contrast_plane", ((2, 3, 0), np.float32), S, bt, bq,
                                               input_layouts=[FM, None, None], has_side_effect=True, maxpad=0,
                                               amin=1e-10, linear=1)}
    C = np.zeros((2, 12, 0), np.float32)
    return lambda: {"cpu": lambda: _cpu.tonnetz_band_cpu(C), "metal": lambda: metal().tonnetz_staged(C),
                    "resident": lambda: resident_many(metal().tonnetz_resident, [np.zeros((0, 12), np.float32)],
                                                      np.zeros((0, 6), np.float32), 0).reshape(2, 0, 6).transpose(0, 2, 1),
                    "ffi": lambda: ffi_run("tonvik_tonnetz", ((2, 6, 0), np.float32), C, has_side_effect=True)}


EMPTY_ROWS = [
    *[row(op, "y", "batch 0", framed_batch0(op)) for op in ("stft", "contrast", "rms")],
    *[row(op, "M", "no frames", plane_no_frames(op))
      for op in ("onset_strength", "spectral_reduce", "contrast_reduce", "tonnetz")],
]


@pytest.mark.parametrize("calls, refusal, tol", EMPTY_ROWS)
def test_empty_results(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- nothing to compute: the window is checked all the same ----

SHORT_WINDOW = np.ones(N_FFT - 1, np.float32)
BAD_WINDOW = r"^(INVALID_ARGUMENT: )?[a-z_]+: (window array must have win_length \(64\) samples, got 63|window must have n_fft \(64\) " \
             r"samples, got 63|window must be one of)"


def unused_window(op, window, batch=0):
    """op at batch 0 (or, where said, with no outputs) of 256-sample signals at n_fft 64, hop 16, centred."""
    y = np.zeros((batch, 256), np.float32)
    fb = mel_filterbank(8, N_FFT)
    geometry = (window, N_FFT, HOP, True)
    zeros = np.zeros
    table = {
        "stft": {"cpu": lambda: _cpu.stft_cpu(y, *geometry, "power"),
                 "metal": lambda: metal().stft_staged(y, *geometry, "power"),
                 "resident": lambda: resident(metal().stft_resident, y, zeros((batch, 17, BINS), np.float32), *geometry,
                                              "power", 1e-10, False)},
        "mel": {"cpu": lambda: _cpu.mel_cpu(y, window, fb, N_FFT, HOP, True, 2.0, "power"),
                "metal": lambda: metal().mel_staged(y, window, fb, N_FFT, HOP, True, 2.0, "power")},
        "cepstra": {"cpu": lambda: _cpu.cepstra_cpu(y, window, fb, N_FFT, HOP, True, 0, 22.0, -1.0),
                    "metal": lambda: metal().cepstra_staged(y, window, fb, N_FFT, HOP, True, 0, 22.0, -1.0),
                    "resident": lambda: resident(metal().cepstra_resident, y, zeros((batch, 17, 0), np.float32), window,
                                                 fb, N_FFT, HOP, True, 0, 22.0, -1.0)},
        "stft_adjoint": {"cpu": lambda: _cpu.stft_adjoint_cpu(zeros((batch, BINS, 0), np.complex64), *geometry, 256,
                                                              band_major=True),
                         "resident": lambda: resident(metal().stft_adjoint_resident, zeros((batch, BINS, 0), np.complex64),
                                                      zeros((batch, 256), np.float32), *geometry, 256)},
        "stft_adjoint_mode": {
            "cpu": lambda: _cpu.stft_adjoint_mode_cpu(zeros((batch, BINS, 17), np.float32), y, *geometry, "power",
                                                      band_major=True),
            "resident": lambda: resident_many(metal().stft_adjoint_mode_resident, [zeros((batch, BINS, 17), np.float32), y],
                                              y, *geometry, "power", 1e-10, 256)},
        "mel_adjoint": {
            "cpu": lambda: _cpu.mel_adjoint_cpu(zeros((batch, 8, 17), np.float32), y, window, fb, N_FFT, HOP, True, 2.0,
                                                "power", band_major=True),
            "resident": lambda: resident_many(metal().mel_adjoint_resident, [zeros((batch, 8, 17), np.float32), y], y,
                                              window, fb, N_FFT, HOP, True, "power", 1e-10, 2, 256)},
        "cepstra_adjoint": {
            "cpu": lambda: _cpu.cepstra_adjoint_cpu(zeros((batch, 0, 17), np.float32), y, window, fb, N_FFT, HOP, True,
                                                    0, 22.0, -1.0),
            "resident": lambda: resident_many(metal().cepstra_adjoint_resident, [zeros((batch, 0, 17), np.float32), y],
                                              y, window, fb, N_FFT, HOP, True, 0, 22.0, -1.0)},
    }
    calls = table[op]
    if op == "stft" and not isinstance(window, str):
        calls["ffi"] = lambda: ffi_run("tonvik_stft", ((batch, 17, BINS), np.float32), y, window, has_side_effect=True,
                                       n_fft=N_FFT, hop=HOP, center=1, win_kind=0, output="power", eps=1e-10)
    return lambda: calls


UNUSED_OPS = {"stft": 0, "mel": 0, "cepstra": 2, "stft_adjoint": 2, "stft_adjoint_mode": 0, "mel_adjoint": 0,
              "cepstra_adjoint": 2}  # the batch: 2 where no outputs (n_out 0, no frames) leave nothing to compute

WINDOW_ROWS = [
    row(op, "window", f"{label}-{'batch 0' if batch == 0 else 'no outputs'}", unused_window(op, window, batch),
        refusal=BAD_WINDOW)
    for op, batch in UNUSED_OPS.items() for label, window in (("63 samples", SHORT_WINDOW), ("bogus", "bogus"))
]


@pytest.mark.parametrize("calls, refusal, tol", WINDOW_ROWS)
def test_unused_windows_are_checked(calls, refusal, tol):
    check(calls, refusal, tol)
