"""Every _metal entry that takes a window, called with a window and an n_fft and compared with _cpu: the cache tests
run sequences of these in one process (test_metal_cache_identity.py)."""
import numpy as np
from metal_helpers import DeviceTensor, rel_err, resident_many
from plan_tables import mel_filterbank

from tonvik import _cpu, _metal

LENGTH = 700
N_MELS = 8


def signal(seed=0):
    return np.random.default_rng(seed).uniform(-1, 1, (1, LENGTH)).astype(np.float32)


def hop_of(n_fft):
    return max(n_fft // 4, 1)


def spectrum(window, n_fft):
    """A spectrum with a reachable signal: (1, frames, bins) complex64."""
    Z = _cpu.stft_cpu(signal(1).astype(np.float64), window, n_fft, hop_of(n_fft), True, "complex")
    return np.ascontiguousarray(np.asarray(Z).transpose(0, 2, 1)).astype(np.complex64)


def stft(window, n_fft):
    y, hop = signal(), hop_of(n_fft)
    got = _metal.stft_staged(y, window, n_fft, hop, True, "complex")
    return rel_err(got, _cpu.stft_cpu(y.astype(np.float64), window, n_fft, hop, True, "complex"))


def stft_adjoint(window, n_fft):
    hop, bins = hop_of(n_fft), n_fft // 2 + 1
    gX = np.random.default_rng(2).standard_normal((1, bins, 1 + LENGTH // hop, 2)).astype(np.float32)
    gX = np.ascontiguousarray(gX[..., 0] + 1j * gX[..., 1]).astype(np.complex64)
    g = DeviceTensor(gX, 8)
    gx = DeviceTensor(np.full((1, LENGTH), 7, np.float32), 24)
    try:
        _metal.stft_adjoint_resident(g.cap, gx.cap, window, n_fft, hop, True, LENGTH)
        assert g.untouched() and gx.untouched()
        got = gx.read().copy()
    finally:
        g.free()
        gx.free()
    return rel_err(got, _cpu.stft_adjoint_cpu(gX, window, n_fft, hop, True, LENGTH, band_major=True))


def istft(window, n_fft):
    Z = spectrum(window, n_fft)
    got = _metal.istft_staged(Z, window, n_fft, hop_of(n_fft), True)
    return rel_err(got, _cpu.istft_cpu(Z, window, n_fft, hop_of(n_fft), True))


def griffinlim(window, n_fft):
    S = np.abs(spectrum(window, n_fft)).astype(np.float32)
    ang = np.exp(2j * np.pi * np.random.default_rng(3).uniform(size=S.shape)).astype(np.complex64)
    got = _metal.griffinlim_staged(S, ang, window, n_fft, hop_of(n_fft), True, 1, 0.0, -1)
    return rel_err(got, _cpu.griffinlim_cpu(S, ang, window, n_fft, hop_of(n_fft), True, 1, 0.0))


def mel(window, n_fft):
    y, fb = signal(), mel_filterbank(N_MELS, n_fft)
    got = _metal.mel_staged(y, window, fb, n_fft, hop_of(n_fft), True, 2.0, "power")
    return rel_err(got, _cpu.mel_cpu(y, window, fb, n_fft, hop_of(n_fft), True, 2.0, "power"))


def mel_adjoint(window, n_fft):
    x, fb, hop = signal(), mel_filterbank(N_MELS, n_fft), hop_of(n_fft)
    gM = np.random.default_rng(4).standard_normal((1, N_MELS, 1 + LENGTH // hop)).astype(np.float32)
    got = resident_many(_metal.mel_adjoint_resident, [gM, x], x, window, fb, n_fft, hop, True, "power", 1e-10, 2,
                        LENGTH, offsets=[8, 16], out_offset=24)
    want = _cpu.mel_adjoint_cpu(gM, x, window, fb, n_fft, hop, True, 2.0, "power", 1e-10, band_major=True)
    return rel_err(got, want)


def cepstra(window, n_fft):
    y, fb = signal(), mel_filterbank(N_MELS, n_fft)
    args = (window, fb, n_fft, hop_of(n_fft), True, 6, 0.0, -1.0)
    return rel_err(_metal.cepstra_staged(y, *args), _cpu.cepstra_cpu(y, *args))


def spectral(window, n_fft):
    y = signal()
    args = (window, n_fft, hop_of(n_fft), True, 0, 10.0, 2.0, 1e-10, 0.85)  # the centroid
    return rel_err(_metal.spectral_staged(y, *args), _cpu.spectral_cpu(y, *args))


def contrast(window, n_fft):
    y, bins = signal(), n_fft // 2 + 1
    bt = np.array([0, bins // 4, bins // 2, bins], np.int32)
    bq = np.array([1, 2, 2], np.int32)
    args = (window, n_fft, hop_of(n_fft), True, bt, bq, 1e-10, True)
    return rel_err(_metal.contrast_staged(y, *args), np.asarray(_cpu.contrast_cpu(y, *args)))


FAMILIES = {f.__name__: f for f in (stft, stft_adjoint, istft, griffinlim, mel, mel_adjoint, cepstra, spectral,
                                     contrast)}


def run(calls):
    """The relative error against _cpu of each (window, n_fft) call through every family, in order, one line each:
    the window caches are shared, so the first family meets each pair in the order given."""
    for family in FAMILIES:
        for window, n_fft in calls:
            print(f"{family} {window} {n_fft} {FAMILIES[family](window, n_fft):.3g}", flush=True)
