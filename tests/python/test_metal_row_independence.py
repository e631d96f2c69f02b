"""Every GPU route transforms each batch row and each frame on its own, odd lengths included: a NaN stays in its row
or frame, and a row or frame 1e6 times louder than its neighbours changes theirs by no more than their own float32
rounding. Units (rows, or frames of one signal) 0 .. 4 are quiet, loud, quiet, NaN, quiet: a transform shared by two
neighbours puts the loud unit's rounding into unit 0 and the NaN into unit 2. Each unit is checked against a float64
reference (numpy, or _cpu for Griffin-Lim) on its own scale; staged and resident entries alike.

Odd lengths: 15 and 45 (one radix stage, and two) take the registers kernels of the real FFT, 33 and 1001 the
threadgroup kernels; the STFT family runs 15 and 1001 through its fused odd kernels. nf 45 and 77 send the FFT
convolution through the same real FFTs."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, resident

from tonvik import _cpu, _metal

LOUD, NAN_UNIT, UNITS = 1, 3, 5
TOL = 1e-5  # a shared transform leaks 1e-3 .. 1e-1 of the loud unit's scale


def units(n, seed):
    """(UNITS, n) float32: standard normal rows, row LOUD 1e6 louder, row NAN_UNIT with one NaN."""
    x = np.random.default_rng(seed).standard_normal((UNITS, n))
    x[LOUD] *= 1e6
    x[NAN_UNIT, n // 2] = np.nan
    return x.astype(np.float32)


def spectra(n, seed):
    """(UNITS, n//2 + 1) complex64 spectra of real rows, row LOUD 1e6 louder, row NAN_UNIT with one NaN bin."""
    x = units(n, seed).astype(np.float64)
    x[NAN_UNIT] = np.nan_to_num(x[NAN_UNIT])
    X = np.fft.rfft(x, axis=-1)
    X[NAN_UNIT, 1] = np.nan
    return X.astype(np.complex64)


def check_units(got, want):
    """Unit by unit (axis 0): the NaN unit holds a NaN, every other one is finite and within TOL of its own norm."""
    assert got.shape == want.shape
    assert np.isnan(got[NAN_UNIT]).any()
    for u in range(UNITS):
        if u == NAN_UNIT:
            continue
        assert np.isfinite(got[u]).all(), u
        err = np.linalg.norm(got[u] - want[u]) / np.linalg.norm(want[u])
        assert err < TOL, (u, err)


# ---- real FFTs: units are batch rows ----

RFFT_LENGTHS = [15, 45, 33, 1001]


@pytest.mark.parametrize("n", RFFT_LENGTHS)
def test_rfft_rows(n):
    x = units(n, n)
    want = np.fft.rfft(x.astype(np.float64), axis=-1)
    check_units(_metal.rfft_staged(x), want)
    check_units(resident(_metal.rfft_resident, x, np.zeros(want.shape, np.complex64)), want)


@pytest.mark.parametrize("n", RFFT_LENGTHS)
def test_irfft_rows(n):
    X = spectra(n, n)
    want = np.fft.irfft(X.astype(np.complex128), n, axis=-1)
    check_units(_metal.irfft_staged(X, n), want)
    check_units(resident(_metal.irfft_resident, X, np.zeros((UNITS, n), np.float32), n), want)


# ---- the FFT convolution: units are signal rows beside one shared kernel row; the resident entries and the
# adjoint take even nf only ----

LEN_W, START = 5, 2


def conv_matrix(w, len_a, outlen):
    """float64 (outlen, len_a): y = M a is the linear convolution of a with w from sample START on."""
    M = np.zeros((outlen, len_a))
    for i in range(outlen):
        for j in range(len_a):
            if 0 <= START + i - j < len(w):
                M[i, j] = w[START + i - j]
    return M


@pytest.mark.parametrize("nf", [45, 77])
def test_conv_fft_rows(nf):
    len_a = nf - LEN_W + 1  # nf is the whole linear convolution
    outlen = len_a - 2
    a = units(len_a, nf)
    w = np.random.default_rng(1).standard_normal((1, LEN_W)).astype(np.float32)
    want = a.astype(np.float64) @ conv_matrix(w[0].astype(np.float64), len_a, outlen).T
    check_units(_metal.conv_fft_staged(a, w, nf, START, outlen), want)


# ---- the STFT family: units are the frames of one signal (boxcar window, hop n_fft, no padding) ----

STFT_LENGTHS = [15, 1001]


def frames_of(n_fft):
    """The signal (1, UNITS * n_fft) whose frame u is unit u."""
    return units(n_fft, n_fft + 2).reshape(1, -1)


@pytest.mark.parametrize("n_fft", STFT_LENGTHS)
def test_stft_frames(n_fft):
    y = frames_of(n_fft)
    want = np.fft.rfft(y.reshape(UNITS, n_fft).astype(np.float64), axis=-1)
    args = ("boxcar", n_fft, n_fft, False, "complex")
    check_units(_metal.stft_staged(y, *args)[0].T, want)
    like = np.zeros((1, UNITS, n_fft // 2 + 1), np.complex64)  # the resident output is frame-major
    check_units(resident(_metal.stft_resident, y, like, *args)[0], want)


@pytest.mark.parametrize("n_fft", STFT_LENGTHS)
def test_mel_frames(n_fft):
    y = frames_of(n_fft)
    fb = np.abs(np.random.default_rng(3).standard_normal((4, n_fft // 2 + 1))).astype(np.float32)
    power = np.abs(np.fft.rfft(y.reshape(UNITS, n_fft).astype(np.float64), axis=-1)) ** 2
    want = power @ fb.astype(np.float64).T
    args = ("boxcar", fb, n_fft, n_fft, False, 2.0, "power")
    check_units(_metal.mel_staged(y, *args)[0].T, want)
    like = np.zeros((1, UNITS, 4), np.float32)
    check_units(resident(_metal.mel_resident, y, like, *args)[0], want)


@pytest.mark.parametrize("n_fft", STFT_LENGTHS)
def test_istft_frames(n_fft):
    Z = spectra(n_fft, n_fft + 3)[None]  # (1, frames, bins)
    want = np.fft.irfft(Z[0].astype(np.complex128), n_fft, axis=-1)  # the boxcar envelope is 1
    check_units(_metal.istft_staged(Z, "boxcar", n_fft, n_fft, False).reshape(UNITS, n_fft), want)
    Zb = np.ascontiguousarray(Z.transpose(0, 2, 1))
    got = resident(_metal.istft_resident, Zb, np.zeros((1, UNITS * n_fft), np.float32), "boxcar", n_fft, n_fft,
                   False, -1)
    check_units(got.reshape(UNITS, n_fft), want)


def test_griffinlim_frames():
    """Frames that do not overlap iterate on their own; the reference is _cpu's in float64."""
    n_fft = 15
    S = np.abs(spectra(n_fft, 4))[None]
    ang = np.exp(2j * np.pi * np.random.default_rng(5).uniform(size=S.shape)).astype(np.complex64)
    args = ("boxcar", n_fft, n_fft, False, 2, 0.99, -1)
    want = np.asarray(_cpu.griffinlim_cpu(S.astype(np.float64), ang.astype(np.complex128), *args))
    want = want.reshape(UNITS, n_fft)
    check_units(_metal.griffinlim_staged(S, ang, *args).reshape(UNITS, n_fft), want)
    s, a, y = DeviceTensor(S), DeviceTensor(ang), DeviceTensor(np.zeros((1, UNITS * n_fft), np.float32))
    try:
        _metal.griffinlim_resident(s.cap, a.cap, y.cap, *args)
        check_units(y.read().reshape(UNITS, n_fft), want)
    finally:
        for t in (s, a, y):
            t.free()
