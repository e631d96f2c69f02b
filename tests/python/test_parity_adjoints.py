"""One rule per argument for the adjoints, the resident tensors and the convolutions: each row gives _cpu, _metal
(staged and resident) and _graph_ffi, where they have the operation, the same arguments, and they must agree on
the values or on the refusal (parity.py). Then the GPU convolution at transform lengths whose halves hold a prime
of 17 or more, against numpy."""

import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run
from parity import check, row
from plan_tables import halfband_taps, make_octaves, mel_filterbank

from tonvik import _cpu

F32, C64 = np.float32, np.complex64
TAPS = halfband_taps()
HOP = 32
SAMPLES = 600
FRAMES = SAMPLES // HOP + 1
SHAPE = r"must (be|have)|shape|expected"


def metal():
    from tonvik import _metal

    return _metal


def on_gpu(fn, inputs, out_like, *args, **offsets):
    """fn(*input caps, out cap, *args) on device copies (at the byte offsets given); the output as numpy."""
    from metal_helpers import resident_many

    return resident_many(fn, inputs, out_like, *args, **offsets)


def rand(shape, dtype=F32, seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "c":
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)
    return rng.standard_normal(shape).astype(dtype)


def grown(shape, axis, by):
    """shape with `by` more along axis (by may be negative)."""
    shape = list(shape)
    shape[axis] += by
    return tuple(shape)


# ---- resident tensors read at the strides of their full shape


OCTS = [(lv, HOP, n, lo + 1, re, im) for lv, _, n, lo, re, im in make_octaves(1, n_fft=256)]
N_BINS = 13  # row 0 uncovered
CLASSES = np.arange(N_BINS) % 12
X = rand((2, SAMPLES))


def cqt_adjoint(g_shape, output="magnitude"):
    g = rand(g_shape, C64 if output == "complex" else F32)
    return lambda: {
        "cpu": lambda: _cpu.cqt_adjoint_cpu(g, X, 1, OCTS, TAPS, N_BINS, FRAMES, output),
        "metal": lambda: on_gpu(metal().cqt_adjoint_resident, [g, X], X, 1, OCTS, TAPS, "", N_BINS, FRAMES, output),
    }


def chroma_adjoint(g_shape):
    g = rand(g_shape)
    return lambda: {
        "cpu": lambda: _cpu.chroma_adjoint_cpu(g, X, 1, OCTS, TAPS, CLASSES, N_BINS, 12, FRAMES),
        "metal": lambda: on_gpu(metal().chroma_adjoint_resident, [g, X], X, 1, OCTS, TAPS, CLASSES, "", N_BINS, 12,
                                FRAMES),
    }


PLANE = np.abs(rand((6, 40))) + 0.1
BT, BQ = np.array([0, 10, 20, 40], np.int32), np.array([2, 3, 4], np.int32)


def contrast_adjoint(gy_shape):
    gy = rand(gy_shape)
    return lambda: {
        "cpu": lambda: _cpu.contrast_adjoint_cpu(PLANE, gy, BT, BQ, 1e-10, True),
        "metal": lambda: on_gpu(metal().contrast_adjoint_resident, [PLANE, gy], PLANE, BT, BQ, 1e-10, True),
    }


def spectral_adjoint(gy_shape):
    gy = rand(gy_shape)
    return lambda: {
        "cpu": lambda: _cpu.spectral_adjoint_cpu(PLANE, gy, 0, 1.0, 2.0, 1e-10),
        "metal": lambda: on_gpu(metal().spectral_adjoint_resident, [PLANE, gy], PLANE, 0, 1.0, 2.0, 1e-10),
    }


N_FFT, STFT_HOP, LENGTH = 16, 4, 64
BINS = N_FFT // 2 + 1
HANN = scipy.signal.get_window("hann", N_FFT).astype(np.float64)


def stft_frames(length=LENGTH, center=True):
    return (length if center else length - N_FFT) // STFT_HOP + 1


def stft_adjoint_mode(x_shape, gs_shape=None):
    x = rand(x_shape, seed=1)
    gS = rand(gs_shape or (2, BINS, stft_frames()))
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_mode_cpu(gS, x, "hann", N_FFT, STFT_HOP, True, "power", band_major=True),
        "metal": lambda: on_gpu(metal().stft_adjoint_mode_resident, [gS, x], np.zeros((2, LENGTH), F32), "hann",
                                N_FFT, STFT_HOP, True, "power", 1e-10, LENGTH),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint_mode", (x.shape, F32), gS, x, HANN.astype(F32), n_fft=N_FFT,
                               hop=STFT_HOP, center=1, output="power", eps=1e-10),
    }


MEL_FB = np.abs(rand((5, BINS), np.float64))


def mel_adjoint(x_shape, gm_shape=None):
    x = rand(x_shape, seed=1)
    gM = rand(gm_shape or (2, 5, stft_frames()))
    return lambda: {
        "cpu": lambda: _cpu.mel_adjoint_cpu(gM, x, "hann", MEL_FB, N_FFT, STFT_HOP, True, 2.0, "power",
                                            band_major=True),
        "metal": lambda: on_gpu(metal().mel_adjoint_resident, [gM, x], np.zeros((2, LENGTH), F32), "hann", MEL_FB,
                                N_FFT, STFT_HOP, True, "power", 1e-10, 2, LENGTH),
    }


def griffinlim(ang_shape):
    S = np.abs(rand((1, stft_frames(), BINS)))
    ang = np.exp(1j * rand(ang_shape, seed=2)).astype(C64)
    return lambda: {
        "cpu": lambda: _cpu.griffinlim_cpu(S, ang, "hann", N_FFT, STFT_HOP, True, 1, 0.0),
        "metal": lambda: on_gpu(metal().griffinlim_resident, [S, ang], np.zeros((1, LENGTH), F32), "hann", N_FFT,
                                STFT_HOP, True, 1, 0.0, -1),
    }


G_CQT = (2, N_BINS, FRAMES)
G_CHROMA = (2, 12, FRAMES)
GY_CONTRAST = (6, 3)
X_STFT = (2, LENGTH)

SHAPE_ROWS = [
    *[row("cqt_adjoint", "g", f"{name}{by:+d}", cqt_adjoint(grown(G_CQT, axis, by), output), refusal=r"cqt.*\bg\b")
      for output in ("magnitude", "complex") for name, axis in (("batch", 0), ("bins", 1), ("frames", 2))
      for by in (1, -1)],
    row("cqt_adjoint", "g", "2-D", cqt_adjoint((2, N_BINS * FRAMES)), refusal=r"cqt.*\bg\b"),
    *[row("chroma_adjoint", "g", f"{name}{by:+d}", chroma_adjoint(grown(G_CHROMA, axis, by)),
          refusal=r"chroma_adjoint: g must")
      for name, axis in (("batch", 0), ("chroma", 1), ("frames", 2)) for by in (1, -1)],
    # As many values as (batch, n_chroma, frames), in another shape: read at the wrong strides.
    row("chroma_adjoint", "g", "frame-major", chroma_adjoint((2, FRAMES, 12)), refusal=r"chroma_adjoint: g must"),
    *[row("contrast_adjoint", "gy", f"{name}{by:+d}", contrast_adjoint(grown(GY_CONTRAST, axis, by)),
          refusal=r"^contrast_adjoint: .*\bgy\b")
      for name, axis in (("rows", 0), ("bands", 1)) for by in (1, -1)],
    row("contrast_adjoint", "gy", "1-D", contrast_adjoint((18,)), refusal=r"^contrast_adjoint: .*\bgy\b"),
    row("spectral_adjoint", "gy", "rows+1", spectral_adjoint((7,)), refusal=r"^spectral_adjoint: .*\bgy\b"),
    row("spectral_adjoint", "gy", "rows-1", spectral_adjoint((5,)), refusal=r"^spectral_adjoint: .*\bgy\b"),
    row("spectral_adjoint", "gy", "(rows, 1)", spectral_adjoint((6, 1)), refusal=r"^spectral_adjoint: .*\bgy\b"),
    row("stft_adjoint_mode", "x", "batch+1", stft_adjoint_mode((3, LENGTH)), refusal=r"\bx\b"),
    row("stft_adjoint_mode", "x", "3-D", stft_adjoint_mode((2, 1, LENGTH)), refusal=SHAPE),
    row("mel_adjoint", "x", "batch+1", mel_adjoint((3, LENGTH)), refusal=r"\bx\b"),
    # The batch is x's: a gradient of another batch is the tensor refused.
    row("stft_adjoint_mode", "gS", "batch+1", stft_adjoint_mode(X_STFT, (3, BINS, stft_frames())),
        refusal=r"^(INVALID_ARGUMENT: )?stft.*gradient.*batch"),
    row("mel_adjoint", "gM", "batch+1", mel_adjoint(X_STFT, (3, 5, stft_frames())), refusal=r"^mel_adjoint: gM\b"),
    row("griffinlim", "ang", "frames+1", griffinlim((1, stft_frames() + 1, BINS)), refusal=r"griffinlim: ang must"),
    row("griffinlim", "ang", "bins-1", griffinlim((1, stft_frames(), BINS - 1)), refusal=r"griffinlim: ang must"),
]


@pytest.mark.parametrize("calls, refusal, tol", SHAPE_ROWS)
def test_resident_shapes(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- resident entries that take their sizes as arguments: each tensor, read or written, has the extents the
# sizes give in the entry's layout, or is 1-D of their count; the same count in another layout is refused.


def laid(a, shape):
    """a's values in the given shape: its own layout, flat, or (a transposed copy) another layout of the count."""
    if np.prod(shape) == a.size and shape not in (a.shape, (a.size,)):
        return np.ascontiguousarray(a.reshape(shape[::-1]).T) if len(shape) == 2 else \
            np.ascontiguousarray(np.swapaxes(a.reshape(shape[0], shape[2], shape[1]), 1, 2))
    return a.reshape(shape)


def sized(metal_call, want_shape, cpu_call=None):
    """The _metal call (its output read back in want_shape) beside the _cpu twin, where the row has one."""
    calls = {"cpu": cpu_call} if cpu_call else {}
    calls["metal"] = lambda: metal_call().reshape(want_shape)
    return lambda: calls


P_DB = np.abs(rand((3, 5))) ** 4 + 1e-3  # (items, n)
G_DB = rand((3, 5), seed=1)
DB_ARGS = (10.0, 1e-10, 1.0, 40.0, True)


def db(s=(3, 5), out=(3, 5), cpu=True):
    return sized(lambda: on_gpu(metal().db_resident, [laid(P_DB, s)], np.zeros(out, F32), 3, 5, *DB_ARGS), (3, 5),
                 (lambda: _cpu.db_cpu(P_DB, *DB_ARGS)) if cpu else None)


def db_adjoint(s=(3, 5), g=(3, 5), gs=(3, 5), cpu=True):
    args = (10.0, 1e-10, 40.0, True)
    return sized(lambda: on_gpu(metal().db_adjoint_resident, [laid(P_DB, s), laid(G_DB, g)], np.zeros(gs, F32), 3,
                                5, *args), (3, 5), (lambda: _cpu.db_adjoint_cpu(P_DB, G_DB, *args)) if cpu else None)


D_DB = rand((6,), seed=2)


def db_inv(d=(6,), out=(6,), cpu=True):
    return sized(lambda: on_gpu(metal().db_inv_resident, [D_DB.reshape(d)], np.zeros(out, F32), 6, 10.0, 1.0), (6,),
                 (lambda: np.asarray(_cpu.db_inv_cpu(D_DB[None], 10.0, 1.0))[0]) if cpu else None)


X_RMS = rand((2, 40), seed=3)  # (rows, length); frame 16, hop 5, uncentred: 5 frames
R_RMS = np.asarray(_cpu.rms_cpu(X_RMS, 16, 5, False), F32)
G_RMS = rand((2, 5), seed=4)


def rms(x=(2, 40), out=(2, 5), cpu=True):
    return sized(lambda: on_gpu(metal().rms_resident, [laid(X_RMS, x)], np.zeros(out, F32), 2, 40, 5, 16, 5, False),
                 (2, 5), (lambda: _cpu.rms_cpu(X_RMS, 16, 5, False)) if cpu else None)


def rms_adjoint(x=(2, 40), r=(2, 5), gy=(2, 5), gx=(2, 40), cpu=True):
    return sized(lambda: on_gpu(metal().rms_adjoint_resident, [laid(X_RMS, x), laid(R_RMS, r), laid(G_RMS, gy)],
                                np.zeros(gx, F32), 2, 40, 5, 16, 5, False), (2, 40),
                 (lambda: _cpu.rms_adjoint_cpu(X_RMS, R_RMS, G_RMS, 16, 5, False)) if cpu else None)


M_ONSET = np.abs(rand((2, 6, 7), seed=5))  # (batch, frames, bins)
G_ONSET = rand((2, 6), seed=6)


def onset(m=(2, 6, 7), out=(2, 6), cpu=True):
    return sized(lambda: on_gpu(metal().onset_strength_resident, [laid(M_ONSET, m)], np.zeros(out, F32), 2, 6, 7),
                 (2, 6), (lambda: _cpu.onset_strength_cpu(M_ONSET.reshape(12, 7), 2, 6)) if cpu else None)


def onset_adjoint(m=(2, 6, 7), gy=(2, 6), gm=(2, 6, 7), cpu=True):
    band = np.ascontiguousarray(M_ONSET.transpose(0, 2, 1))
    return sized(lambda: on_gpu(metal().onset_strength_adjoint_resident, [laid(M_ONSET, m), laid(G_ONSET, gy)],
                                np.zeros(gm, F32), 2, 6, 7), (2, 6, 7),
                 (lambda: np.asarray(_cpu.onset_strength_band_adjoint_cpu(band, G_ONSET)).transpose(0, 2, 1))
                 if cpu else None)


C_TONNETZ = np.abs(rand((10, 12), seed=7)) + 0.1  # (rows, 12)
G_TONNETZ = rand((10, 6), seed=8)


def tonnetz(c=(10, 12), out=(10, 6), cpu=True):
    return sized(lambda: on_gpu(metal().tonnetz_resident, [laid(C_TONNETZ, c)], np.zeros(out, F32), 10), (10, 6),
                 (lambda: _cpu.tonnetz_cpu(C_TONNETZ)) if cpu else None)


def tonnetz_adjoint(c=(10, 12), gy=(10, 6), gc=(10, 12), cpu=True):
    return sized(lambda: on_gpu(metal().tonnetz_adjoint_resident, [laid(C_TONNETZ, c), laid(G_TONNETZ, gy)],
                                np.zeros(gc, F32), 10), (10, 12),
                 (lambda: np.asarray(_cpu.tonnetz_band_adjoint_cpu(C_TONNETZ.T[None].copy(),
                                                                   G_TONNETZ.T[None].copy()))[0].T) if cpu else None)


B_LF, A_LF = np.array([0.3, -0.4, -0.9], F32), np.array([-0.5, 0.1], F32)


def lfilter_pack(b=(3,), a=(2,)):
    """Both modules take the coefficients as they are given: 2-D ones are refused by each."""
    return lambda: {
        "cpu": lambda: np.asarray(_cpu.companion_pack(B_LF.astype(np.float64).reshape(b),
                                                      A_LF.astype(np.float64).reshape(a), 16, 8), F32),
        "metal": lambda: on_gpu(lambda bc, ac, cc: metal().lfilter_pack_resident(bc, ac, cc, 2, 3),
                                [B_LF.reshape(b), A_LF.reshape(a)], np.zeros(37, F32)),
    }


FLAT = {
    "db": dict(s=(15,), out=(15,)), "db_adjoint": dict(s=(15,), g=(15,), gs=(15,)),
    "rms": dict(x=(80,), out=(10,)), "rms_adjoint": dict(x=(80,), r=(10,), gy=(10,), gx=(80,)),
    "onset_strength": dict(m=(84,), out=(12,)), "onset_strength_adjoint": dict(m=(84,), gy=(12,), gm=(84,)),
    "tonnetz": dict(c=(120,), out=(60,)), "tonnetz_adjoint": dict(c=(120,), gy=(60,), gc=(120,)),
}
MAKE = {"db": db, "db_adjoint": db_adjoint, "db_inv": db_inv, "rms": rms, "rms_adjoint": rms_adjoint,
        "onset_strength": onset, "onset_strength_adjoint": onset_adjoint, "tonnetz": tonnetz,
        "tonnetz_adjoint": tonnetz_adjoint}
# (entry, tensor, shape of the right count in another layout); the message names the entry as it does.
WRONG = [
    ("db", "S", "s", (5, 3)), ("db", "out", "out", (5, 3)), ("db", "S", "s", (1, 3, 5)),
    ("db_adjoint", "S", "s", (5, 3)), ("db_adjoint", "g", "g", (5, 3)), ("db_adjoint", "gS", "gs", (5, 3)),
    ("db_inv", "D", "d", (1, 2, 3)), ("db_inv", "out", "out", (3, 1, 2)),
    ("rms", "x", "x", (40, 2)), ("rms", "out", "out", (5, 2)),
    ("rms_adjoint", "x", "x", (40, 2)), ("rms_adjoint", "rms", "r", (5, 2)), ("rms_adjoint", "gy", "gy", (5, 2)),
    ("rms_adjoint", "gx", "gx", (40, 2)),
    ("onset_strength", "m", "m", (2, 7, 6)), ("onset_strength", "m", "m", (12, 7)),
    ("onset_strength", "out", "out", (6, 2)),
    ("onset_strength_adjoint", "m", "m", (2, 7, 6)), ("onset_strength_adjoint", "gy", "gy", (6, 2)),
    ("onset_strength_adjoint", "gm", "gm", (2, 7, 6)),
    ("tonnetz", "chroma", "c", (12, 10)), ("tonnetz", "out", "out", (6, 10)),
    ("tonnetz_adjoint", "chroma", "c", (12, 10)), ("tonnetz_adjoint", "gy", "gy", (6, 10)),
    ("tonnetz_adjoint", "gc", "gc", (12, 10)),
]
MAKE.update({"db_inv": db_inv, "rms_adjoint": rms_adjoint})


def refused(op, tensor):
    return rf"^{op}: {tensor} holds \d+ elements, the sizes given read \d+: of shape"


SIZED_ROWS = [
    *[row(op, "all", "exact", MAKE[op](), tol=1e-4) for op in FLAT],
    *[row(op, "all", "flat", MAKE[op](**shapes), tol=1e-4) for op, shapes in FLAT.items()],
    row("db_inv", "all", "flat", db_inv(), tol=1e-4),
    row("db_inv", "all", "(items, n)", db_inv(d=(2, 3), out=(3, 2)), tol=1e-4),
    # No _cpu twin takes the sizes apart from the tensor: the entry refuses alone.
    *[row(op, tensor, "x".join(map(str, shape)), MAKE[op](**{arg: shape}, cpu=False), refusal=refused(op, tensor))
      for op, tensor, arg, shape in WRONG],
    row("lfilter_pack", "all", "1-D", lfilter_pack(), tol=1e-4),
    row("lfilter_pack", "b", "(1, 3)", lfilter_pack(b=(1, 3)), refusal=r"\b1-D\b"),
    row("lfilter_pack", "a", "(1, 2)", lfilter_pack(a=(1, 2)), refusal=r"\b1-D\b"),
]


@pytest.mark.parametrize("calls, refusal, tol", SIZED_ROWS)
def test_sized_resident_layouts(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- gradients with more frames than the forward makes


def stft_adjoint(frames, center=True, length=LENGTH):
    gX = rand((2, BINS, frames), C64, seed=3)
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_cpu(gX, "hann", N_FFT, STFT_HOP, center, length, band_major=True),
        "metal": lambda: on_gpu(metal().stft_adjoint_resident, [gX], np.zeros((2, length), F32), "hann", N_FFT,
                                STFT_HOP, center, length),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint", ((2, length), F32), gX, HANN.astype(F32), n_fft=N_FFT,
                               hop=STFT_HOP, center=int(center), length=length),
    }


def istft_adjoint(length, frames=stft_frames(), window="hann", n_fft=N_FFT, hop=STFT_HOP, center=True, ffi=True):
    gy = rand((1, length), seed=4)
    out = np.zeros((1, frames, n_fft // 2 + 1), C64)
    samples = scipy.signal.get_window(window, n_fft).astype(F32)
    calls = {
        # _cpu's gradient is (batch, bins, frames), the others frame-major.
        "cpu": lambda: np.asarray(_cpu.istft_adjoint_cpu(gy, window, n_fft, hop, center, frames)).transpose(0, 2, 1),
        "metal": lambda: on_gpu(metal().istft_adjoint_resident, [gy], out, window, n_fft, hop, center, frames),
        "ffi": lambda: ffi_run("tonvik_istft_adjoint", (out.shape, C64), gy, samples, n_fft=n_fft, hop=hop,
                               center=int(center), nf=frames),
    }
    return lambda: {k: v for k, v in calls.items() if ffi or k != "ffi"}


MORE_FRAMES = r"stft_adjoint: gX has \d+ frames, more than"
FRAME_ROWS = [
    *[row("stft_adjoint", "gX", f"frames{by:+d}-center{int(center)}", stft_adjoint(stft_frames(center=center) + by,
                                                                                 center),
          refusal=MORE_FRAMES if by > 0 else None, tol=1e-4)
      for center in (True, False) for by in (1, 2, 0, -1)],
    row("stft_adjoint", "gX", "frames+1-short", stft_adjoint(stft_frames(17) + 1, length=17), refusal=MORE_FRAMES),
    *[row("stft_adjoint_mode", "gS", f"frames{by:+d}", stft_adjoint_mode(X_STFT, (2, BINS, stft_frames() + by)),
          refusal=r"frames")
      for by in (1, -1)],
    *[row("mel_adjoint", "gM", f"frames{by:+d}", mel_adjoint(X_STFT, (2, 5, stft_frames() + by)), refusal=r"frames")
      for by in (1, -1)],
    # The inverse takes any length (cut or padded with zeros), so every gradient length is a cotangent.
    *[row("istft_adjoint", "gy", f"length{by:+d}", istft_adjoint(LENGTH + by), tol=1e-4) for by in (1, 0, -1)],
    row("istft_adjoint", "window", "blackman-128-hop-128-uncentred",
        istft_adjoint(512, 4, "blackman", 128, 128, False, ffi=False), refusal=r"NOLA"),
]


@pytest.mark.parametrize("calls, refusal, tol", FRAME_ROWS)
def test_adjoint_frames(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- convolution: kernel rows, empty operands, transform lengths


def conv(rows_b, len_a=20, len_b=5, nf=24, start=0, outlen=24, complex_=False):
    dt = C64 if complex_ else F32
    a, b = rand((4, len_a), dt, seed=5), rand((rows_b, len_b), dt, seed=6)
    form = "cplx" if complex_ else "fft"
    out = np.zeros((4, outlen), dt)
    return lambda: {
        "cpu": lambda: getattr(_cpu, f"conv_{form}_cpu")(a, b, nf, start, outlen),
        "staged": lambda: getattr(metal(), f"conv_{form}_staged")(a, b, nf, start, outlen),
        "resident": lambda: on_gpu(getattr(metal(), f"conv_{form}_resident"), [a, b], out, nf, start, outlen),
        "ffi": lambda: ffi_run("tonvik_conv_fft", ((4, outlen), dt), a, b, nf=nf, start=start),
    }


def conv_direct(rows_b, len_a=20, len_b=5, start=0, outlen=24):
    a, b = rand((4, len_a), seed=5), rand((rows_b, len_b), seed=6)
    return lambda: {
        "cpu": lambda: _cpu.conv_direct_cpu(a, b, start, outlen),
        "staged": lambda: metal().conv_direct_staged(a, b, start, outlen),
        "resident": lambda: on_gpu(metal().conv_direct_resident, [a, b], np.zeros((4, outlen), F32), start, outlen),
        "ffi": lambda: ffi_run("tonvik_conv_direct", ((4, outlen), F32), a, b, start=start),
    }


def conv_adjoint(rows_w, len_gy=24, len_w=5, nf=32, off=0, sl_start=4, sl_len=20, sum_rows=False, complex_=False,
                 rows_gy=4):
    dt = C64 if complex_ else F32
    gy, w = rand((rows_gy, len_gy), dt, seed=7), rand((rows_w, len_w), dt, seed=8)
    out_rows = 1 if sum_rows else rows_gy
    return lambda: {
        "cpu": lambda: _cpu.conv_adjoint_cpu(gy, w, nf, off, sl_start, sl_len, sum_rows),
        "resident": lambda: on_gpu(metal().conv_adjoint_resident, [gy, w], np.zeros((out_rows, sl_len), dt), nf, off,
                                   sl_start, sl_len, sum_rows),
        "ffi": lambda: ffi_run("tonvik_conv_adjoint", ((out_rows, sl_len), dt), gy, w, nf=nf, off=off,
                               sl_start=sl_start, sum_rows=int(sum_rows)),
    }


KERNEL_ROWS = r"b rows must be (1|one) or match a"
W_ROWS = r"conv_adjoint: (w must have one row|incompatible row counts)"
CONV_ROWS = [
    *[row("conv_fft", "b", f"{rows_b}-rows-for-4{'-complex' if c else ''}", conv(rows_b, complex_=c),
          refusal=None if rows_b in (1, 4) else KERNEL_ROWS)
      for c in (False, True) for rows_b in (1, 3, 4, 5)],
    *[row("conv_direct", "b", f"{rows_b}-rows-for-4", conv_direct(rows_b),
          refusal=None if rows_b in (1, 4) else r"b rows must be 1 or match a|kernel rows must be one or match")
      for rows_b in (1, 3, 4, 5)],
    *[row("conv_adjoint", "w", f"{rows_w}-rows-for-4{'-sum' if s else ''}", conv_adjoint(rows_w, sum_rows=s),
          refusal=None if rows_w in (1, 4) else W_ROWS)
      for s in (False, True) for rows_w in (1, 3, 4, 5)],
    *[row("conv_adjoint", "w", f"{rows_w}-rows-for-4-complex", conv_adjoint(rows_w, complex_=True),
          refusal=None if rows_w == 4 else W_ROWS)
      for rows_w in (4, 5)],
    # Empty operand rows convolve to zeros, whatever the window.
    row("conv_fft", "a", "0-samples", conv(1, len_a=0, outlen=4)),
    row("conv_fft", "b", "0-samples", conv(1, len_b=0, outlen=8)),
    row("conv_fft", "a", "0-samples-complex", conv(1, len_a=0, outlen=4, complex_=True)),
    row("conv_direct", "a", "0-samples", conv_direct(1, len_a=0, outlen=4)),
    row("conv_direct", "b", "0-samples", conv_direct(4, len_b=0, outlen=8)),
    row("conv_adjoint", "w", "0-samples", conv_adjoint(1, len_w=0)),
    row("conv_adjoint", "gy", "0-samples", conv_adjoint(1, len_gy=0, sum_rows=True)),
    row("conv_fft", "a-and-b", "0-samples", conv(1, len_a=0, len_b=0, outlen=8)),
    row("conv_fft", "a", "0-samples-window-past-b", conv(4, len_a=0, start=2, outlen=4)),
    row("conv_direct", "a-and-b", "0-samples", conv_direct(4, len_a=0, len_b=0, outlen=3)),
    row("conv_adjoint", "gy", "0-rows-summed", conv_adjoint(1, rows_gy=0, sum_rows=True)),
    row("conv_adjoint", "gy", "0-rows-summed-complex", conv_adjoint(1, rows_gy=0, sum_rows=True, complex_=True)),
]


@pytest.mark.parametrize("calls, refusal, tol", CONV_ROWS)
def test_conv_rows(calls, refusal, tol):
    check(calls, refusal, tol)


# Transform lengths: even ones whose halves hold the primes 17, 23, 37 and 47 * 11 (the factored transforms
# split none of them), their odd neighbours, and 48, which splits.
NF_REAL = [33, 34, 35, 46, 74, 1034, 48]
NF_COMPLEX = [34, 46, 74, 1034]


@pytest.mark.parametrize("nf", NF_REAL)
def test_conv_nf_real(nf):
    check(conv(1, len_a=nf - 4, len_b=5, nf=nf, outlen=nf), None, 1e-5)


@pytest.mark.parametrize("nf", NF_COMPLEX)
def test_conv_nf_complex(nf):
    check(conv(4, len_a=nf - 4, len_b=5, nf=nf, outlen=nf, complex_=True), None, 1e-5)


@pytest.mark.parametrize("nf, complex_", [(34, False), (35, False), (1034, False), (34, True), (46, True)])
def test_conv_adjoint_nf(nf, complex_):
    check(conv_adjoint(1, len_gy=nf - 6, len_w=5, nf=nf, off=2, sl_start=3, sl_len=nf - 3, sum_rows=True,
                       complex_=complex_), None, 1e-5)


def circular(x, k, nf):
    """The nf-point circular convolution of each row of x with k's row (one or per row), in float64."""
    wide = np.complex128 if np.iscomplexobj(x) else np.float64
    full = scipy.signal.fftconvolve(x.astype(wide), np.broadcast_to(k, (x.shape[0], k.shape[1])).astype(wide), axes=1)
    out = np.zeros((x.shape[0], nf), wide)
    np.add.at(out.T, np.arange(full.shape[1]) % nf, full.T)
    return out


GPU_LENGTHS = [(nf, False) for nf in NF_REAL if nf != 48] + [(nf, True) for nf in NF_COMPLEX]


@pytest.mark.parametrize("nf, complex_", GPU_LENGTHS)
def test_gpu_conv_lengths_against_numpy(nf, complex_):
    """Rows of nf - 2 samples and a 7-tap kernel: the circular transform wraps the convolution's last 4 samples
    onto its start."""
    dt = C64 if complex_ else F32
    a, b = rand((3, nf - 2), dt, seed=9), rand((1, 7), dt, seed=10)
    want = circular(a, b, nf)
    staged = (metal().conv_cplx_staged if complex_ else metal().conv_fft_staged)(a, b, nf, 0, nf)
    scale = np.abs(want).max()
    assert np.abs(staged - want).max() <= 1e-5 * scale
    resident = on_gpu(metal().conv_cplx_resident if complex_ else metal().conv_fft_resident, [a, b], staged, nf, 0, nf,
                      offsets=[16, 40], out_offset=24)
    assert np.array_equal(resident, staged)
    # The adjoint with respect to a signal short enough for the gradient's window to fit in nf, checked by
    # <gy, conv(da)> = <conv_adjoint(gy), da>.
    da = rand((3, nf - 8), dt, seed=12)
    gy = rand((3, nf), dt, seed=11)
    ga = on_gpu(metal().conv_adjoint_resident, [gy, b], np.zeros(da.shape, dt), nf, 0, b.shape[1] - 1, da.shape[1],
                False, offsets=[8, 24], out_offset=16)
    y = circular(da, b, nf)
    lhs = np.vdot(gy.astype(np.complex128), y)
    rhs = np.vdot(ga.astype(np.complex128), da.astype(np.complex128))
    assert abs(lhs - rhs) <= 1e-5 * np.linalg.norm(gy) * np.linalg.norm(y)


# ---- outputs: written only inside the tensor given, whatever its buffer holds past it


def output_cases():
    gy = rand((1, LENGTH))
    Z = rand((1, BINS, stft_frames()), C64)
    S = np.abs(rand((1, stft_frames(), BINS)))
    ang = np.exp(1j * rand(S.shape)).astype(C64)
    m = metal()
    return {
        "istft": (m.istft_resident, [Z], (1, LENGTH), F32, ("hann", N_FFT, STFT_HOP, True, -1)),
        "istft_adjoint": (m.istft_adjoint_resident, [gy], (1, stft_frames(), BINS), C64,
                          ("hann", N_FFT, STFT_HOP, True, stft_frames())),
        "griffinlim": (m.griffinlim_resident, [S, ang], (1, LENGTH), F32, ("hann", N_FFT, STFT_HOP, True, 1, 0.0, -1)),
        "rfft": (m.rfft_resident, [rand((2, 32))], (2, 17), C64, ()),
    }


@pytest.mark.parametrize("name", ["istft", "istft_adjoint", "griffinlim", "rfft"])
@pytest.mark.parametrize("described", ["one row short", "with two leading 1s, one row short"])
def test_outputs_too_small_by_their_extents(name, described):
    """An output tensor described one row short of the result, at the start of a buffer that holds the whole result,
    is refused and its buffer left as it was."""
    from metal_helpers import DeviceTensor

    fn, inputs, shape, dt, args = output_cases()[name]
    short = (shape[0], shape[1] - 1, *shape[2:])
    if described.startswith("with"):
        short = (1, 1, *short)  # past the three extents a view records
    srcs = [DeviceTensor(x) for x in inputs]
    out = DeviceTensor(np.full(shape, 7, dt), shape=short)
    try:
        with pytest.raises(ValueError):
            fn(*[s.cap for s in srcs], out.cap, *args)
        assert np.all(out.read() == 7)
    finally:
        for t in srcs + [out]:
            t.free()


# ---- gradients at frames and rows that hold NaN, inf or zeros: every GPU adjoint gives _cpu's values there, NaN
# and inf where _cpu puts them. Each row spoils its primal input (a sample, an element, or for "zero" a whole item or
# row) and, elsewhere, its cotangent.

KINDS = ("nan", "inf", "zero")
SPOILT = {"nan": np.nan, "inf": np.inf, "zero": 0.0}


def spoil(a, kind, at, whole=None):
    """A copy of a with the place at (or, for "zero", the place whole when given) set to the kind's value."""
    a = a.copy()
    a[whole if kind == "zero" and whole is not None else at] = SPOILT[kind]
    return a


def spoilt_signal(x, kind):
    """One sample of item 0 not finite, or all of item 0 silent."""
    return spoil(x, kind, (0, x.shape[1] // 2), whole=0)


def spoilt_frames(g, kind):
    """Frame 5 of item 1 of a (batch, rows, frames) cotangent."""
    return spoil(g, kind, (1, slice(None), 5))


def stft_edge(kind):
    gX = spoilt_frames(rand((2, BINS, stft_frames()), C64, seed=3), kind)
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_cpu(gX, "hann", N_FFT, STFT_HOP, True, LENGTH, band_major=True),
        "metal": lambda: on_gpu(metal().stft_adjoint_resident, [gX], np.zeros((2, LENGTH), F32), "hann", N_FFT,
                                STFT_HOP, True, LENGTH),
    }


# The fused kernels at N_FFT; the staged road at 34, whose half holds 17 (as in test_metal_mel_adjoint).
ROADS = {"fused": (N_FFT, STFT_HOP, LENGTH), "staged": (34, 8, 200)}
MEL_BANDS = 20


def stft_mode_edge(road, output, kind):
    n_fft, hop, length = ROADS[road]
    x = spoilt_signal(rand((2, length), seed=1), kind)
    gS = spoilt_frames(rand((2, n_fft // 2 + 1, length // hop + 1), seed=2), kind)
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_mode_cpu(gS, x, "hann", n_fft, hop, True, output, 1e-10, band_major=True),
        "metal": lambda: on_gpu(metal().stft_adjoint_mode_resident, [gS, x], x, "hann", n_fft, hop, True, output,
                                1e-10, length),
    }


def mel_edge(road, power, output, kind):
    n_fft, hop, length = ROADS[road]
    fb = mel_filterbank(MEL_BANDS, n_fft)
    x = spoilt_signal(rand((2, length), seed=1), kind)
    gM = spoilt_frames(rand((2, MEL_BANDS, length // hop + 1), seed=2), kind)
    return lambda: {
        "cpu": lambda: _cpu.mel_adjoint_cpu(gM, x, "hann", fb, n_fft, hop, True, float(power), output, 1e-10,
                                            band_major=True),
        "metal": lambda: on_gpu(metal().mel_adjoint_resident, [gM, x], x, "hann", fb, n_fft, hop, True, output,
                                1e-10, power, length),
    }


def cepstra_edge(top_db, kind):
    """As test_metal_cepstra's gradient: 20 bands at n_fft 512, 13 coefficients; _cpu's is the chain of its cepstra
    and mel adjoints."""
    fb = mel_filterbank(MEL_BANDS, 512)
    x = spoilt_signal(rand((2, 3000), seed=1), kind)
    gc = spoilt_frames(rand((2, 13, 24), seed=2), kind)

    def cpu():
        gm = _cpu.cepstra_adjoint_cpu(gc, x, "hann", fb, 512, 128, True, 13, 22.0, top_db)
        return _cpu.mel_adjoint_cpu(gm, x, "hann", fb, 512, 128, True, 2.0, "db")

    return lambda: {"cpu": cpu, "metal": lambda: on_gpu(metal().cepstra_adjoint_resident, [gc, x], x, "hann", fb, 512,
                                                        128, True, 13, 22.0, top_db)}


def istft_edge(kind):
    gy = spoil(rand((1, LENGTH), seed=4), kind, (0, 30), whole=(0, slice(8, 56)))
    out = np.zeros((1, stft_frames(), BINS), C64)
    return lambda: {
        "cpu": lambda: np.asarray(_cpu.istft_adjoint_cpu(gy, "hann", N_FFT, STFT_HOP, True,
                                                         stft_frames())).transpose(0, 2, 1),
        "metal": lambda: on_gpu(metal().istft_adjoint_resident, [gy], out, "hann", N_FFT, STFT_HOP, True,
                                stft_frames()),
    }


def spoilt_rows(a, kind):
    """Row 1 of a plane all of the kind, and one element of row 3 too (but for "zero")."""
    a = spoil(a, kind, (1, slice(None)))
    return a if kind == "zero" else spoil(a, kind, (3, 2))


def db_edge(hastop, kind):
    S = spoilt_rows(np.abs(rand((5, 7), seed=5)) + 1e-3, kind)
    g = spoil(rand((5, 7), seed=6), kind, (4, 1))
    args = (10.0, 1e-10, 40.0, hastop)
    return lambda: {"cpu": lambda: _cpu.db_adjoint_cpu(S, g, *args),
                    "metal": lambda: on_gpu(metal().db_adjoint_resident, [S, g], S, 5, 7, *args)}


def inverse_mel_edge(clamp, kind):
    P = rand((9, 5), np.float64, seed=7)
    M = spoilt_rows(np.abs(rand((5, 5), seed=8)), kind)
    g = spoil(rand((5, 9), seed=9), kind, (4, 1))
    return lambda: {"cpu": lambda: _cpu.inverse_mel_scale_adjoint_cpu(M, P, g, clamp),
                    "metal": lambda: on_gpu(metal().inverse_mel_scale_adjoint_resident, [M, g], M, P, clamp)}


def cqt_edge(output, kind):
    x = spoilt_signal(X, kind)
    g = spoilt_frames(rand(G_CQT, C64 if output == "complex" else F32, seed=10), kind)
    return lambda: {
        "cpu": lambda: _cpu.cqt_adjoint_cpu(g, x, 1, OCTS, TAPS, N_BINS, FRAMES, output),
        "metal": lambda: on_gpu(metal().cqt_adjoint_resident, [g, x], x, 1, OCTS, TAPS, "", N_BINS, FRAMES, output),
    }


def chroma_edge(kind):
    x = spoilt_signal(X, kind)
    g = spoilt_frames(rand(G_CHROMA, seed=11), kind)
    return lambda: {
        "cpu": lambda: _cpu.chroma_adjoint_cpu(g, x, 1, OCTS, TAPS, CLASSES, N_BINS, 12, FRAMES),
        "metal": lambda: on_gpu(metal().chroma_adjoint_resident, [g, x], x, 1, OCTS, TAPS, CLASSES, "", N_BINS, 12,
                                FRAMES),
    }


def rms_edge(kind):
    """The RMS handed to both is the forward's own of the spoilt signal."""
    x = spoil(X_RMS, kind, (0, 12), whole=(0, slice(None)))
    r = np.asarray(_cpu.rms_cpu(x, 16, 5, False), F32)
    g = spoil(G_RMS, kind, (1, 2))
    return lambda: {"cpu": lambda: _cpu.rms_adjoint_cpu(x, r, g, 16, 5, False),
                    "metal": lambda: on_gpu(metal().rms_adjoint_resident, [x, r, g], x, 2, 40, 5, 16, 5, False)}


def onset_edge(kind):
    m = spoil(M_ONSET, kind, (0, 2, 3), whole=(0, 2, slice(None)))  # (batch, frames, bins): a frame, or one bin
    g = spoil(G_ONSET, kind, (1, 4))
    band = np.ascontiguousarray(m.transpose(0, 2, 1))
    return lambda: {
        "cpu": lambda: np.asarray(_cpu.onset_strength_band_adjoint_cpu(band, g)).transpose(0, 2, 1),
        "metal": lambda: on_gpu(metal().onset_strength_adjoint_resident, [m, g], m, 2, 6, 7),
    }


def tonnetz_edge(kind):
    c = spoilt_rows(C_TONNETZ, kind)
    g = spoil(G_TONNETZ, kind, (6, 1))
    return lambda: {
        "cpu": lambda: np.asarray(_cpu.tonnetz_band_adjoint_cpu(c.T[None].copy(), g.T[None].copy()))[0].T,
        "metal": lambda: on_gpu(metal().tonnetz_adjoint_resident, [c, g], c, 10),
    }


def spectral_edge(stat, p, kind):
    m = spoilt_rows(PLANE, kind)
    g = spoil(rand((6,), seed=12), kind, 4)
    return lambda: {"cpu": lambda: _cpu.spectral_adjoint_cpu(m, g, stat, 1.0, p, 1e-10),
                    "metal": lambda: on_gpu(metal().spectral_adjoint_resident, [m, g], m, stat, 1.0, p, 1e-10)}


# A band of 3000 bins takes the histogram road (as in test_metal_contrast), PLANE's bands the sort; one value in each
# of its fine bins, where the histogram's gradient is the exact one.
WIDE = (np.stack([np.random.default_rng(r).permutation(np.linspace(0.5, 3.5, 3000)) for r in range(6)]).astype(F32),
        np.array([0, 3000], np.int32), np.array([40], np.int32))


def contrast_edge(road, linear, kind):
    plane, bt, bq = (PLANE, BT, BQ) if road == "sorted" else WIDE
    m = spoilt_rows(plane, kind)
    g = spoil(rand((6, len(bq)), seed=14), kind, (4, 0))
    return lambda: {"cpu": lambda: _cpu.contrast_adjoint_cpu(m, g, bt, bq, 1e-10, linear),
                    "metal": lambda: on_gpu(metal().contrast_adjoint_resident, [m, g], m, bt, bq, 1e-10, linear)}


def conv_edge(dtype, kind):
    gy = spoilt_rows(rand((4, 24), dtype, seed=7), kind)
    w = spoil(rand((4, 5), dtype, seed=8), kind, (2, 1))
    return lambda: {
        "cpu": lambda: _cpu.conv_adjoint_cpu(gy, w, 32, 0, 4, 20, False),
        "metal": lambda: on_gpu(metal().conv_adjoint_resident, [gy, w], np.zeros((4, 20), dtype), 32, 0, 4, 20, False),
    }


def finite_rule_kinds(follows_transform):
    """An infinite sample leaves the spectra of its frames a mix of inf and NaN parts that each transform makes its
    own way (_cpu keeps a few inf parts where the GPU's staged transforms give NaN). Where that mix is the result
    (the inverse STFT's gradient, a spectrum) or decides it (the magnitude forms pass nothing through a NaN bin and NaN
    through an infinite one), an infinity follows the transform, not a rule that two transforms can share."""
    return ("nan", "zero") if follows_transform else KINDS


MEL_FORMS = [(2, "power"), (1, "power"), (2, "db"), (1, "db")]
EDGE_ROWS = [
    *[row("stft_adjoint", "gX", kind, stft_edge(kind), tol=1e-4) for kind in KINDS],
    *[row("stft_adjoint_mode", f"x-{road}-{output}", kind, stft_mode_edge(road, output, kind), tol=1e-4)
      for road in ROADS for output in ("magnitude", "power", "db")
      for kind in finite_rule_kinds(output == "magnitude")],
    *[row("mel_adjoint", f"x-{road}-p{power}-{output}", kind, mel_edge(road, power, output, kind), tol=1e-4)
      for road in ROADS for power, output in MEL_FORMS for kind in finite_rule_kinds(power == 1)],
    *[row("cepstra_adjoint", f"x-top_db{top_db:g}", kind, cepstra_edge(top_db, kind), tol=1e-4)
      for top_db in (-1.0, 40.0) for kind in KINDS],
    *[row("istft_adjoint", "gy", kind, istft_edge(kind), tol=1e-4) for kind in finite_rule_kinds(True)],
    *[row("db_adjoint", f"S-hastop{int(hastop)}", kind, db_edge(hastop, kind), tol=1e-4)
      for hastop in (False, True) for kind in KINDS],
    *[row("inverse_mel_scale_adjoint", f"M-clamp{int(clamp)}", kind, inverse_mel_edge(clamp, kind), tol=1e-4)
      for clamp in (False, True) for kind in KINDS],
    *[row("cqt_adjoint", f"x-{output}", kind, cqt_edge(output, kind), tol=1e-4)
      for output in ("complex", "magnitude", "power", "db") for kind in KINDS],
    *[row("chroma_adjoint", "x", kind, chroma_edge(kind), tol=1e-4) for kind in KINDS],
    *[row("rms_adjoint", "x", kind, rms_edge(kind), tol=1e-4) for kind in KINDS],
    *[row("onset_strength_adjoint", "m", kind, onset_edge(kind), tol=1e-4) for kind in KINDS],
    *[row("tonnetz_adjoint", "chroma", kind, tonnetz_edge(kind), tol=1e-4) for kind in KINDS],
    *[row("spectral_adjoint", f"m-stat{stat}-p{p:g}", kind, spectral_edge(stat, p, kind), tol=1e-4)
      for stat, p in ((0, 2.0), (1, 1.0), (1, 2.0), (2, 2.0)) for kind in KINDS],
    # The histogram road gives equal values equal shares (README), where a sort takes ties by bin: a silent band's
    # linear gradient is 0 there, +-g / q on the first and last q bins in _cpu.
    *[row("contrast_adjoint", f"m-{road}-{'linear' if linear else 'db'}", kind, contrast_edge(road, linear, kind),
          tol=1e-4)
      for road in ("sorted", "histogram") for linear in (True, False) for kind in KINDS
      if not (road == "histogram" and linear and kind == "zero")],
    *[row("conv_adjoint", f"gy-{np.dtype(dt).name}", kind, conv_edge(dt, kind), tol=1e-4)
      for dt in (F32, C64) for kind in KINDS],
]


@pytest.mark.parametrize("calls, refusal, tol", EDGE_ROWS)
def test_gradients_of_non_finite_and_silent_frames(calls, refusal, tol):
    check(calls, refusal, tol)
