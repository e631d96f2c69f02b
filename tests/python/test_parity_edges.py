"""Degenerate values through every module that has the operation (parity.py): lengths of none, transforms of no
points, planes of no bins, NaN and log10(0). Where numpy has a rule it is one more module of the row, so a row also
checks the values against numpy or a float64 reference."""

import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run
from parity import check, metal, resident, resident_many, row
from plan_tables import mel_filterbank

from tonvik import _cpu

FM = (0, 2, 1)  # an FFI (batch, bins, frames) operand stored frame-major


def hann(n):
    return scipy.signal.get_window("hann", n, fftbins=True).astype(np.float32)


def spectrum(n_fft=64, frames=5, seed=0):
    """(2, frames, bins) complex64 whose edge bins are real."""
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((2, frames, n_fft // 2 + 1)) + 1j * rng.standard_normal((2, frames, n_fft // 2 + 1))
    Z[..., 0] = Z[..., 0].real
    Z[..., -1] = Z[..., -1].real
    return Z.astype(np.complex64)


# ---- istft and Griffin-Lim: length -1 is the natural length, 0 no samples ----

N_FFT, HOP = 64, 16
NATURAL = HOP * (5 - 1)  # centred, n_fft even


def istft(length):
    Z = spectrum()
    Zb = np.ascontiguousarray(Z.transpose(0, 2, 1))
    samples = NATURAL if length < 0 else length
    calls = {
        "cpu": lambda: _cpu.istft_cpu(Z, "hann", N_FFT, HOP, True, length),
        "metal": lambda: metal().istft_staged(Z, "hann", N_FFT, HOP, True, length),
        "resident": lambda: resident(metal().istft_resident, Zb, np.zeros((2, samples), np.float32), "hann", N_FFT,
                                     HOP, True, length),
    }
    calls["ffi"] = lambda: ffi_run("tonvik_istft", ((2, samples), np.float32), Zb, hann(N_FFT), n_fft=N_FFT, hop=HOP,
                                   center=1, out_len=length)
    return lambda: calls


def griffinlim_resident(S, ang, samples, *args):
    from metal_helpers import DeviceTensor

    s, a, y = DeviceTensor(S), DeviceTensor(ang), DeviceTensor(np.zeros((len(S), samples), np.float32))
    try:
        metal().griffinlim_resident(s.cap, a.cap, y.cap, *args)
        return y.read().copy()
    finally:
        for t in (s, a, y):
            t.free()


def griffinlim(length):
    Z = spectrum()
    S, ang = np.abs(Z), np.exp(1j * np.angle(Z)).astype(np.complex64)
    samples = NATURAL if length < 0 else length
    args = ("hann", N_FFT, HOP, True, 2, 0.5, length)
    return lambda: {
        "cpu": lambda: _cpu.griffinlim_cpu(S, ang, *args),
        "metal": lambda: metal().griffinlim_staged(S, ang, *args),
        "resident": lambda: griffinlim_resident(S, ang, samples, *args),
        "ffi": lambda: ffi_run("tonvik_griffinlim", ((2, samples), np.float32), S, ang, hann(N_FFT), n_fft=N_FFT,
                               hop=HOP, center=1, n_iter=2, momentum=0.5, length=length),
    }


# ---- transforms of no points and planes of no bins: refused, as numpy refuses them ----


def fft_empty():
    z = np.zeros((2, 0), np.complex64)
    # XLA runs a call whose result is empty only when it has a side effect.
    return lambda: {
        "numpy": lambda: np.fft.fft(z),
        "cpu": lambda: _cpu.fft_cpu(z, False),
        "metal": lambda: metal().fft_staged(z, False),
        "resident": lambda: resident(metal().fft_resident, z, z, False),
        "ffi": lambda: ffi_run("tonvik_fft", ((2, 0), np.complex64), z, has_side_effect=True, inverse=0),
    }


def rfft_empty():
    x = np.zeros((2, 0), np.float32)
    X = np.zeros((2, 1), np.complex64)
    return lambda: {
        "numpy": lambda: np.fft.rfft(x),
        "cpu": lambda: _cpu.rfft_cpu(x),
        "metal": lambda: metal().rfft_staged(x),
        "resident": lambda: resident(metal().rfft_resident, x, X),
        "ffi": lambda: ffi_run("tonvik_rfft", ((2, 1), np.complex64), x),
    }


def irfft_empty(bins=1):
    """n 0 is refused before the spectrum's width is compared with n/2+1."""
    X = np.zeros((2, bins), np.complex64)
    return lambda: {
        "numpy": lambda: np.fft.irfft(X, 0),
        "cpu": lambda: _cpu.irfft_cpu(X, 0),
        "metal": lambda: metal().irfft_staged(X, 0),
        "resident": lambda: resident(metal().irfft_resident, X, np.zeros((2, 0), np.float32), 0),
        "ffi": lambda: ffi_run("tonvik_irfft", ((2, 0), np.float32), X, has_side_effect=True, n=0),
    }


NO_POINTS = (r"^(r|ir)?fft: (n|N) must|^INVALID_ARGUMENT: (r|ir)?fft: (n must|transform length)"
             r"|^Invalid number of FFT data points")


def onset_empty():
    S = np.zeros((2, 0, 5), np.float32)  # (batch, bins, frames); empty, so any layout
    fm = np.zeros((2, 5, 0), np.float32)  # frame-major
    return lambda: {
        "cpu": lambda: _cpu.onset_strength_band_cpu(S),
        "cpu rows": lambda: _cpu.onset_strength_cpu(fm.reshape(10, 0), 2, 5),
        "metal": lambda: metal().onset_strength_staged(S),
        "resident": lambda: resident_many(metal().onset_strength_resident, [fm], np.zeros((2, 5), np.float32), 2, 5,
                                          0),
        "ffi": lambda: ffi_run("tonvik_onset_strength", ((2, 5), np.float32), S),
    }


def onset_adjoint_empty():
    S, gy = np.zeros((2, 0, 5), np.float32), np.ones((2, 5), np.float32)
    fm = np.zeros((2, 5, 0), np.float32)
    return lambda: {
        "cpu": lambda: _cpu.onset_strength_band_adjoint_cpu(S, gy),
        "resident": lambda: resident_many(metal().onset_strength_adjoint_resident, [fm, gy], fm, 2, 5, 0),
        "ffi": lambda: ffi_run("tonvik_onset_strength_adjoint", (S.shape, np.float32), gy, S, has_side_effect=True),
    }


# ---- NaN in, NaN out; log10(0) is -inf ----


def nan_signal():
    y = np.random.default_rng(3).uniform(-1, 1, (2, 3000)).astype(np.float32)
    y[0, 1500] = np.nan
    return y


CONTRAST_BANDS = np.array([0, 3, 30, 257], np.int32), np.array([1, 4, 30], np.int32)


def contrast_signal(linear):
    y = nan_signal()
    bt, bq = CONTRAST_BANDS
    args = ("hann", 512, 256, True, bt, bq, 1e-10, linear)

    def reference():
        from metal_helpers import ref_contrast, ref_spectrum

        m = np.abs(ref_spectrum(y, 512, 256))  # (batch, frames, bins)
        return ref_contrast(m.reshape(-1, 257), bt, bq, 1e-10, linear).reshape(2, -1, 3).transpose(0, 2, 1)

    def signal_resident():
        out = resident(metal().contrast_signal_resident, y, np.zeros((2, 12, 3), np.float32), *args)
        return out.transpose(0, 2, 1)

    return lambda: {
        "float64": reference,
        "cpu": lambda: _cpu.contrast_cpu(y, *args),
        "metal": lambda: metal().contrast_staged(y, *args),
        "resident": signal_resident,
    }


def nan_plane(bins):
    """Rows of a magnitude plane: clean, a NaN in every band, all NaN, a NaN in the first band only."""
    m = np.random.default_rng(5).uniform(0.5, 3.0, (4, bins)).astype(np.float32)
    m[1, [1, 10, 40, bins * 5 // 7, bins - 3]] = np.nan
    m[2] = np.nan
    m[3, 0] = np.nan
    return m


def inf_plane(bins):
    """Rows of a plane: +inf in every band, all +inf (inf - inf where k is 1), +inf in the first band only, +inf
    and -inf in every band."""
    m = np.random.default_rng(8).uniform(0.5, 3.0, (4, bins)).astype(np.float32)
    spots = np.array([1, 10, 40, bins * 5 // 7, bins - 3])
    m[0, spots] = np.inf
    m[1] = np.inf
    m[2, 0] = np.inf
    m[3, spots] = np.inf
    m[3, spots + 1] = -np.inf
    return m


PLANES = {"NaN": nan_plane, "inf": inf_plane}


# Bands for every selection: k 1 and 4 (the slot exchanges and merges), 30 and 20 (partial sorts on the CPU), a
# 4037-bin band sorted whole on the GPU; a 4097-bin band takes the GPU's histogram search.
PLANE_BANDS = {
    "sorted": (np.array([0, 3, 20, 60, 4097, 4200], np.int32), np.array([1, 4, 30, 20, 10], np.int32)),
    "histogram": (np.array([0, 4097, 4200], np.int32), np.array([20, 10], np.int32)),
}


def contrast_plane(bands, linear, plane="NaN"):
    bt, bq = PLANE_BANDS[bands]
    m = PLANES[plane](4200)
    n = len(bq)
    band_major = np.ascontiguousarray(m.T[None])  # (1, bins, rows)
    return lambda: {
        "float64": lambda: ref_contrast_rows(m, bt, bq, linear),
        "cpu": lambda: _cpu.contrast_reduce_cpu(m, bt, bq, 1e-10, linear),
        "cpu band-major": lambda: np.asarray(_cpu.contrast_reduce_band_cpu(band_major, bt, bq, 1e-10, linear))[0].T,
        "resident": lambda: resident(metal().contrast_reduce_resident, m, np.zeros((4, n), np.float32), bt, bq, 1e-10,
                                     linear),
        "ffi": lambda: ffi_run("tonvik_contrast_plane", ((1, n, 4), np.float32), band_major, bt, bq,
                               input_layouts=[FM, None, None], output_layouts=FM, maxpad=0, amin=1e-10,
                               linear=int(linear))[0].T,
    }


def ref_contrast_rows(m, bt, bq, linear):
    from metal_helpers import ref_contrast

    with np.errstate(invalid="ignore"):  # inf - inf is the NaN wanted
        return ref_contrast(m, bt, bq, 1e-10, linear)


def big_sample_signal():
    """A sample of 3e38: the frames over it overflow to inf (and inf - inf) in float32."""
    y = np.random.default_rng(1).uniform(-1, 1, (2, 3000)).astype(np.float32)
    y[0, 1500] = 3e38
    return y


def contrast_big_sample(linear):
    y = big_sample_signal()
    bt, bq = CONTRAST_BANDS
    args = ("hann", 512, 256, True, bt, bq, 1e-10, linear)
    return lambda: {
        "cpu": lambda: _cpu.contrast_cpu(y, *args),
        "metal": lambda: metal().contrast_staged(y, *args),
        "resident": lambda: resident(metal().contrast_signal_resident, y, np.zeros((2, 12, 3), np.float32),
                                     *args).transpose(0, 2, 1),
    }


def ref_contrast_adjoint(m, gy, bt, bq, amin, linear):
    """float64 gradient of contrast: a stable sort (NaN last, ties by bin) picks the valley's first k bins and the
    peak's last k; each takes its mean's slope / k, a dB mean below amin (or NaN) none."""
    m, g = np.asarray(m, np.float64), np.zeros(m.shape)
    for r in range(m.shape[0]):
        for i, k in enumerate(bq):
            x = m[r, bt[i]:bt[i + 1]]
            order = np.argsort(x, kind="stable")
            low, high = order[:k], order[len(x) - k:]
            valley, peak = x[low].mean(), x[high].mean()
            gp, gv = gy[r, i], -gy[r, i]
            if not linear:
                db = 10 / np.log(10)
                gp = db * gy[r, i] / peak if peak >= amin else 0.0
                gv = -db * gy[r, i] / valley if valley >= amin else 0.0
            np.add.at(g[r], bt[i] + low, gv / k)
            np.add.at(g[r], bt[i] + high, gp / k)
    return g


# Narrow enough for the GPU's sorting adjoint (k 1, 4, 30 of 40 and 10), and wide enough for its histogram search.
ADJOINT_BANDS = {
    "sorted": (np.array([0, 3, 20, 60, 200], np.int32), np.array([1, 4, 30, 10], np.int32)),
    "histogram": (np.array([0, 2500, 4200], np.int32), np.array([20, 10], np.int32)),
}


def contrast_adjoint_plane(plane, linear, bands):
    bt, bq = ADJOINT_BANDS[bands]
    bins = int(bt[-1])
    m = PLANES[plane](bins)
    gy = np.random.default_rng(9).standard_normal((4, len(bq))).astype(np.float32)
    return lambda: {
        "float64": lambda: ref_contrast_adjoint(m, gy, bt, bq, 1e-10, linear),
        "cpu": lambda: _cpu.contrast_adjoint_cpu(m, gy, bt, bq, 1e-10, linear),
        "resident": lambda: resident_many(metal().contrast_adjoint_resident, [m, gy], np.zeros_like(m), bt, bq, 1e-10,
                                          linear),
        "ffi": lambda: ffi_run("tonvik_contrast_plane_adjoint", ((1, bins, 4), np.float32),
                               np.ascontiguousarray(gy.T[None]), np.ascontiguousarray(m.T[None]), bt, bq,
                               input_layouts=[FM, FM, None, None], output_layouts=FM, maxpad=0, amin=1e-10,
                               linear=int(linear))[0].T,
    }


def inverse_mel_nan(clamp):
    rng = np.random.default_rng(6)
    M = rng.uniform(0, 1, (1, 4, 5)).astype(np.float32)  # (batch, n_mels, frames)
    M[0, 1, 2] = np.nan
    P = rng.uniform(-1, 1, (9, 4)).astype(np.float32)
    rows = np.ascontiguousarray(M[0].T)  # (frames, n_mels)
    plain = lambda: np.einsum("km,bmt->bkt", P.astype(np.float64), M.astype(np.float64))
    return lambda: {
        "numpy": lambda: np.maximum(plain(), 0) if clamp else plain(),
        "cpu": lambda: _cpu.inverse_mel_scale_plane_cpu(M, P, clamp),
        "metal": lambda: metal().inverse_mel_scale_staged(rows, P, clamp).T[None],
        "resident": lambda: resident(metal().inverse_mel_scale_resident, rows, np.zeros((5, 9), np.float32), P,
                                     clamp).T[None],
        "ffi": lambda: ffi_run("tonvik_inverse_mel", ((1, 9, 5), np.float32), M, P, clamp=int(clamp)),
    }


def db_zeros(hastop):
    S = np.zeros((2, 5), np.float32)
    S[1] = [0, 1, 2, 0, 3]

    def numpy():
        with np.errstate(divide="ignore"):
            d = 10 * np.log10(S.astype(np.float64))
        return np.maximum(d, d.max(axis=1, keepdims=True) - 80) if hastop else d

    return lambda: {
        "numpy": numpy,
        "cpu": lambda: _cpu.db_cpu(S, 10.0, 0.0, 0.0, 80.0, hastop),
        "resident": lambda: resident_many(metal().db_resident, [S], np.zeros_like(S), 2, 5, 10.0, 0.0, 0.0, 80.0,
                                          hastop),
    }


def db_adjoint_zeros(hastop):
    S = np.zeros((2, 5), np.float32)
    S[1] = [0, 1, 2, 0, 3]
    g = np.ones_like(S)
    return lambda: {
        "cpu": lambda: _cpu.db_adjoint_cpu(S, g, 10.0, 0.0, 80.0, hastop),
        "resident": lambda: resident_many(metal().db_adjoint_resident, [S, g], np.zeros_like(S), 2, 5, 10.0, 0.0,
                                          80.0, hastop),
    }


def db_inv_infinite():
    D = np.array([[-np.inf, np.nan, 0.0, 3.0]], np.float32)
    return lambda: {
        "numpy": lambda: 10.0 ** (D.astype(np.float64) / 10),
        "cpu": lambda: _cpu.db_inv_cpu(D, 10.0, 1.0),
        "resident": lambda: resident_many(metal().db_inv_resident, [D], np.zeros_like(D), 4, 10.0, 1.0),
    }


def spectral_nan(stat):
    y = nan_signal()
    args = ("hann", 512, 256, True, stat, 1.0, 2.0, 1e-10, 0.85)
    return lambda: {"cpu": lambda: _cpu.spectral_cpu(y, *args), "metal": lambda: metal().spectral_staged(y, *args)}


def spectral_plane_nan(stat):
    m = nan_plane(300)  # frame-major rows
    band_major = np.ascontiguousarray(m.T[None])
    args = (stat, 1.0, 2.0, 1e-10, 0.85)
    return lambda: {
        "cpu": lambda: _cpu.spectral_reduce_cpu(m, *args),
        "cpu band-major": lambda: np.asarray(_cpu.spectral_reduce_band_cpu(band_major, *args))[0],
        "resident": lambda: resident(metal().spectral_reduce_resident, m, np.zeros(4, np.float32), *args),
        "ffi": lambda: ffi_run("tonvik_spectral_plane", ((1, 4), np.float32), band_major, input_layouts=[FM],
                               stat=stat, fstep=1.0, p=2.0, amin=1e-10, roll=0.85)[0],
    }


MEL_FB = mel_filterbank(40, 512)
MEL_KEY, CEPSTRA_KEY = "parity-edges/mel", "parity-edges/cepstra"
FRAMES = 12  # of the 3000-sample signal at hop 256, centred


def ffi_plans():
    """The mel and cepstra plans of the FFI rows (the first registration of a key stands)."""
    from conftest import register_ffi_targets

    from tonvik import _graph_ffi

    register_ffi_targets()
    _graph_ffi.mel_register(MEL_KEY, MEL_FB)
    _graph_ffi.cepstra_register(CEPSTRA_KEY, MEL_KEY, 13, 22.0)


def silence():
    """A silent item beside a noisy one: log10(0) at eps 0."""
    y = np.zeros((2, 3000), np.float32)
    y[1] = np.random.default_rng(4).uniform(-1, 1, 3000)
    return y


def mel_db(y, output, eps=1e-10):
    args = ("hann", MEL_FB, 512, 256, True, 2.0, output)

    def ffi():
        ffi_plans()
        return ffi_run("tonvik_mel", ((2, 40, FRAMES), np.float32), y, hann(512), output_layouts=FM, plan_key=MEL_KEY,
                       n_fft=512, hop=256, center=1, win_kind=0, output=output, power=2.0, eps=eps)

    return lambda: {"cpu": lambda: _cpu.mel_cpu(y, *args, eps=eps), "metal": lambda: metal().mel_staged(y, *args, eps),
                    "ffi": ffi}


def cepstra(y, top_db, eps=1e-10):
    args = ("hann", MEL_FB, 512, 256, True, 13, 22.0, top_db)

    def ffi():
        ffi_plans()
        return ffi_run("tonvik_cepstra", ((2, 13, FRAMES), np.float32), y, hann(512), output_layouts=FM,
                       plan_key=CEPSTRA_KEY, n_fft=512, hop=256, center=1, win_kind=0, top_db=top_db, eps=eps)

    return lambda: {"cpu": lambda: _cpu.cepstra_cpu(y, *args, eps=eps),
                    "metal": lambda: metal().cepstra_staged(y, *args, eps), "ffi": ffi}


ROWS = [
    row("istft", "length", 0, istft(0)),
    row("istft", "length", -1, istft(-1)),
    row("griffinlim", "length", 0, griffinlim(0), tol=1e-4),
    row("griffinlim", "length", -1, griffinlim(-1), tol=1e-4),
    row("fft", "n", 0, fft_empty(), refusal=NO_POINTS),
    row("rfft", "n", 0, rfft_empty(), refusal=NO_POINTS),
    row("irfft", "n", 0, irfft_empty(), refusal=NO_POINTS),
    row("irfft", "n", "0-2-bins", irfft_empty(2), refusal=NO_POINTS),
    row("onset_strength", "bins", 0, onset_empty(), refusal=r"^(INVALID_ARGUMENT: )?onset_strength: .*bins"),
    row("onset_strength_adjoint", "bins", 0, onset_adjoint_empty(), refusal=r"^(INVALID_ARGUMENT: )?onset_strength_adjoint: .*bins"),
    row("contrast", "y", "NaN-linear", contrast_signal(True), tol=1e-4),
    row("contrast", "y", "NaN-db", contrast_signal(False), tol=1e-4),
    *[row("contrast_reduce", "M", f"{plane}-{bands}-{'linear' if linear else 'db'}",
          contrast_plane(bands, linear, plane), tol=1e-4 if bands == "sorted" else 2e-3)
      for plane in PLANES for bands in PLANE_BANDS for linear in (True, False)],
    row("contrast", "y", "3e38-linear", contrast_big_sample(True), tol=1e-4),
    row("contrast", "y", "3e38-db", contrast_big_sample(False), tol=1e-4),
    *[row("contrast_adjoint", "M", f"{plane}-{bands}-{'linear' if linear else 'db'}",
          contrast_adjoint_plane(plane, linear, bands), tol=1e-5 if bands == "sorted" else 1e-4)
      for plane in PLANES for bands in ADJOINT_BANDS for linear in (True, False)],
    row("inverse_mel_scale", "M", "NaN-clamp", inverse_mel_nan(True)),
    row("inverse_mel_scale", "M", "NaN", inverse_mel_nan(False)),
    row("db", "S", "zeros-amin-0-top_db", db_zeros(True)),
    row("db", "S", "zeros-amin-0", db_zeros(False)),
    row("db_adjoint", "S", "zeros-amin-0-top_db", db_adjoint_zeros(True)),
    row("db_adjoint", "S", "zeros-amin-0", db_adjoint_zeros(False)),
    row("db_inv", "D", "-inf-NaN", db_inv_infinite()),
    *[row("spectral", "y", f"NaN-stat-{stat}", spectral_nan(stat), tol=1e-4) for stat in range(4)],
    *[row("spectral_reduce", "M", f"NaN-stat-{stat}", spectral_plane_nan(stat), tol=1e-4) for stat in range(4)],
    row("mel", "y", "NaN-power", mel_db(nan_signal(), "power"), tol=1e-4),
    row("mel", "y", "NaN-db", mel_db(nan_signal(), "db"), tol=1e-4),
    row("mel", "eps", "0-silence-db", mel_db(silence(), "db", eps=0.0), tol=1e-4),
    row("cepstra", "y", "NaN", cepstra(nan_signal(), -1.0), tol=1e-4),
    row("cepstra", "y", "NaN-top_db", cepstra(nan_signal(), 80.0), tol=1e-4),
    row("cepstra", "eps", "0-silence", cepstra(silence(), -1.0, eps=0.0), tol=1e-4),
    row("cepstra", "eps", "0-silence-top_db", cepstra(silence(), 80.0, eps=0.0), tol=1e-4),
]


@pytest.mark.parametrize("calls, refusal, tol", ROWS)
def test_modules_agree(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- lengths past the frames, frame counts the framing does not make, n_bins, texts naming the operation ----

PAST = NATURAL + 37  # past the last frame's end: zeros after it


def without_ffi(calls):
    return lambda: {name: call for name, call in calls().items() if name != "ffi"}


def rms_frames(frames):
    """rms of (1, 20) at frame_length 8, hop 4, centred (6 frames) written into `frames` frames."""
    y = np.random.default_rng(5).standard_normal((1, 20)).astype(np.float32)
    calls = {
        "resident": lambda: resident(metal().rms_resident, y, np.zeros((1, frames), np.float32), 1, 20, frames, 8, 4,
                                     True),
        "ffi": lambda: ffi_run("tonvik_rms", ((1, frames), np.float32), y, frame_length=8, hop=4, center=1),
    }
    if frames == 6:
        calls["cpu"] = lambda: _cpu.rms_cpu(y, 8, 4, True)
    return lambda: calls


def rms_adjoint_frames(frames):
    rng = np.random.default_rng(6)
    y = rng.standard_normal((1, 20)).astype(np.float32)
    r, gy = np.abs(rng.standard_normal((2, 1, frames))).astype(np.float32)
    return lambda: {
        "cpu": lambda: _cpu.rms_adjoint_cpu(y, r, gy, 8, 4, True),
        "resident": lambda: resident_many(metal().rms_adjoint_resident, [y, r, gy], y, 1, 20, frames, 8, 4, True),
        "ffi": lambda: ffi_run("tonvik_rms_adjoint", (y.shape, np.float32), y, r, gy, frame_length=8, hop=4,
                               center=1),
    }



def chroma(n_bins):
    from plan_tables import halfband_taps, make_octaves

    octs = [(lv, 32, n, lo + 1, re, im) for lv, _, n, lo, re, im in make_octaves(1, n_fft=256)]
    taps = halfband_taps()
    y = np.random.default_rng(7).standard_normal((2, 600)).astype(np.float32)
    classes = np.arange(13) % 12
    frames = 600 // 32 + 1
    args = (1, octs, taps, classes)
    return lambda: {
        "cpu": lambda: _cpu.chroma_cpu(y, *args, n_bins, 12, frames),
        "metal": lambda: metal().chroma_staged(y, *args, "", n_bins, 12, frames),
        "resident": lambda: resident(metal().chroma_resident, y, np.zeros((2, 12, frames), np.float32), *args, "",
                                     n_bins, 12, frames),
    }


def mel_eps_signal():
    return np.random.default_rng(8).uniform(-1, 1, (2, 3000)).astype(np.float32)


EDGE_ROWS = [
    row("istft", "length", "past the frames", istft(PAST), tol=1e-4),
    row("griffinlim", "length", "past the frames", without_ffi(griffinlim(PAST)), tol=1e-4),
    *[row("rms", "frames", f, rms_frames(f), refusal=r"^(INVALID_ARGUMENT: )?rms: .*frame") for f in (5, 7, 40)],
    row("rms", "frames", 6, rms_frames(6)),
    *[row("rms_adjoint", "frames", f, rms_adjoint_frames(f), refusal=r"^(INVALID_ARGUMENT: )?rms.*frame") for f in (5, 7)],
    *[row("chroma", "n_bins", n, chroma(n), refusal=r"^(chroma|cqt): .*n_bins") for n in (-5, 0, 12, 14)],
    row("chroma", "n_bins", 13, chroma(13), tol=1e-4),
    row("mel", "eps", "-1-db", mel_db(mel_eps_signal(), "db", eps=-1.0), tol=1e-3),
    row("mel", "eps", "0-db", mel_db(mel_eps_signal(), "db", eps=0.0), tol=1e-4),
]


@pytest.mark.parametrize("calls, refusal, tol", EDGE_ROWS)
def test_edges_agree(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- resident outputs: the result's shape, or 1-D of its element count; nothing else ----


def output_entries():
    """name -> (call(out_like) -> output read back, the result's shape, dtype). One signal of 256 samples at n_fft 64,
    hop 16, centred: 17 frames of 33 bins."""
    m = metal()
    x = np.random.default_rng(9).standard_normal((2, 256)).astype(np.float32)
    fb = mel_filterbank(8, 64)
    bt, bq = np.array([0, 10, 20, 33], np.int32), np.array([2, 3, 4], np.int32)
    Z = spectrum()
    Zb = np.ascontiguousarray(Z.transpose(0, 2, 1))
    return {
        "stft": (lambda out: resident(m.stft_resident, x, out, "hann", 64, 16, True, "power", 1e-10, False),
                 (2, 17, 33), np.float32),
        "mel": (lambda out: resident(m.mel_resident, x, out, "hann", fb, 64, 16, True, 2.0, "power", 1e-10, False),
                (2, 17, 8), np.float32),
        "contrast_signal": (lambda out: resident(m.contrast_signal_resident, x, out, "hann", 64, 16, True, bt, bq,
                                                 1e-10, True), (2, 17, 3), np.float32),
        "spectral_signal": (lambda out: resident(m.spectral_signal_resident, x, out, "hann", 64, 16, True, 0, 1.0, 2.0,
                                                 1e-10, 0.85), (2, 17), np.float32),
        "istft": (lambda out: resident(m.istft_resident, Zb, out, "hann", N_FFT, HOP, True, -1), (2, NATURAL),
                  np.float32),
        "rfft": (lambda out: resident(m.rfft_resident, x, out), (2, 129), np.complex64),
    }


def variants(shape):
    """(label, output shape, accepted) around the result's shape."""
    n = int(np.prod(shape))
    return [("exact", shape, True), ("flat", (n,), True), ("flat+1", (n + 1,), False),
            ("last+1", (*shape[:-1], shape[-1] + 1), False), ("first+1", (shape[0] + 1, *shape[1:]), False),
            ("leading 1", (1, *shape), False), ("same count, other rank", (shape[0], n // shape[0], 1), False)]


@pytest.mark.parametrize("name", ["stft", "mel", "contrast_signal", "spectral_signal", "istft", "rfft"])
def test_resident_outputs_one_rule(name):
    """Each resident output of the result's rank has its exact extents; a 1-D one holds exactly its element count and
    gets the same values; anything else is refused naming the operation and the output."""
    call, shape, dt = output_entries()[name]
    want = call(np.zeros(shape, dt))
    for label, out_shape, accepted in variants(shape):
        if accepted:
            # The overlap-add sums in no fixed order: the same values within rounding.
            got = call(np.zeros(out_shape, dt)).reshape(shape)
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-6 * np.abs(want).max(), err_msg=label)
            continue
        with pytest.raises(ValueError, match=rf"^{name}: (out|y)\b") as info:
            call(np.zeros(out_shape, dt))
        assert "shape" in str(info.value), label


# ---- refusals name the operation: "<op>: " before the text, whichever module refuses ----


def framed(op, y, window="hann", n_fft=64, hop=16, center=False, output="power"):
    """op's staged and _cpu calls on signal y (None where the module lacks the call)."""
    m = lambda: metal()  # noqa: E731
    fb = mel_filterbank(8, n_fft)
    bt, bq = np.array([0, 10, 20, 33], np.int32), np.array([2, 3, 4], np.int32)
    table = {
        "stft": (lambda: _cpu.stft_cpu(y, window, n_fft, hop, center, output),
                 lambda: m().stft_staged(y, window, n_fft, hop, center, output)),
        "mel": (lambda: _cpu.mel_cpu(y, window, fb, n_fft, hop, center, 2.0, output),
                lambda: m().mel_staged(y, window, fb, n_fft, hop, center, 2.0, output)),
        "cepstra": (lambda: _cpu.cepstra_cpu(y, window, fb, n_fft, hop, center, 5, 22.0, -1.0),
                    lambda: m().cepstra_staged(y, window, fb, n_fft, hop, center, 5, 22.0, -1.0)),
        "spectral": (lambda: _cpu.spectral_cpu(y, window, n_fft, hop, center, 0, 1.0, 2.0, 1e-10, 0.85),
                     lambda: m().spectral_staged(y, window, n_fft, hop, center, 0, 1.0, 2.0, 1e-10, 0.85)),
        "contrast": (lambda: _cpu.contrast_cpu(y, window, n_fft, hop, center, bt, bq, 1e-10, True),
                     lambda: m().contrast_staged(y, window, n_fft, hop, center, bt, bq, 1e-10, True)),
    }
    cpu, gpu = table[op]
    return lambda: {"cpu": cpu, "metal": gpu}


SIGNAL = np.random.default_rng(10).standard_normal((2, 256)).astype(np.float32)
FRAMED_OPS = ["stft", "mel", "cepstra", "spectral", "contrast"]


def istft_no_frames():
    Z = np.zeros((2, 0, N_FFT // 2 + 1), np.complex64)
    return lambda: {"cpu": lambda: _cpu.istft_cpu(Z, "hann", N_FFT, HOP, True, -1),
                    "metal": lambda: metal().istft_staged(Z, "hann", N_FFT, HOP, True, -1)}


def griffinlim_nola():
    """blackman at hop n_fft: the window's edges are 0, so no frame covers them."""
    S = np.abs(spectrum())
    ang = np.ones(S.shape, np.complex64)
    args = ("blackman", N_FFT, N_FFT, False, 1, 0.0, -1)
    return lambda: {"cpu": lambda: _cpu.griffinlim_cpu(S, ang, *args),
                    "metal": lambda: metal().griffinlim_staged(S, ang, *args)}


def stft_adjoint_bins():
    gX = np.zeros((2, N_FFT // 2 + 2, 5), np.complex64)
    return lambda: {"cpu": lambda: _cpu.stft_adjoint_cpu(gX, "hann", N_FFT, HOP, True, NATURAL, band_major=True),
                    "resident": lambda: resident(metal().stft_adjoint_resident, gX,
                                                 np.zeros((2, NATURAL), np.float32), "hann", N_FFT, HOP, True,
                                                 NATURAL)}


def tonnetz_chroma(shape):
    C = np.zeros(shape, np.float32)
    calls = {"cpu": lambda: _cpu.tonnetz_band_cpu(C), "metal": lambda: metal().tonnetz_staged(C)}
    if len(shape) == 3:
        calls["ffi"] = lambda: ffi_run("tonvik_tonnetz", ((shape[0], 6, shape[2]), np.float32), C)
    return lambda: calls


def onset_adjoint_shapes(s_shape, gy_shape):
    S, gy = np.ones(s_shape, np.float32), np.ones(gy_shape, np.float32)
    calls = {"cpu": lambda: _cpu.onset_strength_band_adjoint_cpu(S, gy)}
    if len(s_shape) == 3:
        calls["ffi"] = lambda: ffi_run("tonvik_onset_strength_adjoint", (S.shape, np.float32), gy, S,
                                       has_side_effect=True)
    return lambda: calls


TEXT_ROWS = [
    row("tonnetz", "chroma", "13 pitch classes", tonnetz_chroma((1, 13, 3)),
        refusal=r"tonnetz: chroma must be \(batch, 12, frames\)"),
    row("tonnetz", "chroma", "11 pitch classes", tonnetz_chroma((2, 11, 3)),
        refusal=r"tonnetz: chroma must be \(batch, 12, frames\)"),
    row("tonnetz", "chroma", "2-D", tonnetz_chroma((12, 3)), refusal=r"tonnetz: chroma must be \(batch, 12, frames\)"),
    row("onset_strength_adjoint", "gy", "frames+1", onset_adjoint_shapes((2, 3, 4), (2, 5)),
        refusal=r"onset_strength_adjoint: .*gy"),
    row("onset_strength_adjoint", "gy", "batch+1", onset_adjoint_shapes((2, 3, 4), (3, 4)),
        refusal=r"onset_strength_adjoint: .*gy"),
    row("onset_strength_adjoint", "gy", "3-D", onset_adjoint_shapes((2, 3, 4), (2, 1, 4)),
        refusal=r"onset_strength_adjoint: .*gy"),
    row("onset_strength_adjoint", "S", "2-D", onset_adjoint_shapes((2, 4), (2, 4)),
        refusal=r"onset_strength_adjoint: S must be \(batch, bins, frames\)"),
    *[row(op, "y", "shorter than n_fft", framed(op, SIGNAL[:, :40]), refusal=rf"^{op}: .*short.*n_fft")
      for op in FRAMED_OPS],
    *[row(op, "hop", f"{hop}", framed(op, SIGNAL, n_fft=n_fft, hop=hop), refusal=rf"^{op}: hop must be positive$")
      for op in FRAMED_OPS for n_fft, hop in ((64, 0), (-2, -1))],
    *[row(op, "n_fft", f"{n_fft}", framed(op, SIGNAL, n_fft=n_fft),
          refusal=rf"^{op}: n_fft must be positive, got {n_fft}$") for op in FRAMED_OPS for n_fft in (0, -2)],
    *[row(op, "output", "bogus", framed(op, SIGNAL, output="bogus"), refusal=rf"^{op}: output must be")
      for op in ("stft", "mel")],
    row("istft", "Z", "no frames, natural length", istft_no_frames(), refusal=r"^istft: .*without frames.*length"),
    row("griffinlim", "window", "NOLA", griffinlim_nola(), refusal=r"^griffinlim: .*NOLA"),
    row("stft_adjoint", "gX", "bins+1", stft_adjoint_bins(), refusal=r"^stft_adjoint: .*(gX|gradient)"),
]


@pytest.mark.parametrize("calls, refusal, tol", TEXT_ROWS)
def test_refusals_name_the_operation(calls, refusal, tol):
    check(calls, refusal, tol)
