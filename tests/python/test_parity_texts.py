"""Refusals that name the operation and the argument, in every module that has the operation (parity.py): a
window of an unknown name, of two dimensions or of n_fft +- 1 samples, an unknown pad_mode or output form, a hop
of 0. Each text starts with the operation ("stft: window ..."), an adjoint's with its own name ("mel_adjoint:
window ..."). Every refusal is a host-side check: no row compiles a kernel."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, row
from plan_tables import halfband_taps, make_octaves

from tonvik import _cpu
from tonvik import _graph_ffi as g

f32, c64 = np.float32, np.complex64
N_FFT, HOP = 16, 4
BINS = N_FFT // 2 + 1
X = np.random.default_rng(0).standard_normal((2, 64)).astype(f32)
FRAMES = 64 // HOP + 1  # centred
NF = 5  # frames of the inverse rows
FB = np.random.default_rng(1).random((4, BINS)).astype(f32)
N_OUT = 3
MEL_KEY, CEP_KEY = "parity-texts/mel", "parity-texts/cepstra"
HANN = g.resolve_window("hann", N_FFT).astype(f32)
BAD_WINDOWS = {"unknown name": "hanning", "2-D": np.ones((2, N_FFT), f32), "n_fft-1": HANN[:-1],
               "n_fft+1": np.append(HANN, 1.0).astype(f32)}


def metal():
    from tonvik import _metal

    return _metal


def resident(fn, inputs, out_like, *args):
    from metal_helpers import resident_many

    return resident_many(fn, inputs, out_like, *args)


@pytest.fixture(scope="module", autouse=True)
def plans():
    g.mel_register(MEL_KEY, FB)
    g.cepstra_register(CEP_KEY, MEL_KEY, N_OUT, 0.0)
    g.cqt_register(CQT_KEY, *CQT[:3], classes=CLASSES, n_chroma=12)
    g.mel_register(MEL10_KEY, FB10)
    g.cepstra_register(CEP10_KEY, MEL10_KEY, N_OUT, 0.0)


def plane(*shape, dtype=f32):
    return np.ones(shape, dtype)


# ---- one call per module of each windowed operation: op -> (op pattern, window -> {module: call}) ----

def ffi_window(window):
    """The targets take samples only: a name has no call there."""
    return None if isinstance(window, str) else window


def stft(w, output="power"):
    return {
        "cpu": lambda: _cpu.stft_cpu(X, w, N_FFT, HOP, True, output),
        "metal": lambda: metal().stft_staged(X, w, N_FFT, HOP, True, output),
        "resident": lambda: resident(metal().stft_resident, [X], plane(2, FRAMES, BINS), w, N_FFT, HOP, True, output),
        "ffi": lambda: ffi_run("tonvik_stft", ((2, FRAMES, BINS), f32), X, ffi_window(w), n_fft=N_FFT, hop=HOP,
                               center=1, win_kind=0, output=output, eps=1e-10),
    }


def stft_adjoint(w):
    gX = plane(2, BINS, FRAMES, dtype=c64)
    return {
        "cpu": lambda: _cpu.stft_adjoint_cpu(gX, w, N_FFT, HOP, True, X.shape[1], band_major=True),
        "resident": lambda: resident(metal().stft_adjoint_resident, [gX], X, w, N_FFT, HOP, True, X.shape[1]),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint", (X.shape, f32), gX, ffi_window(w), n_fft=N_FFT, hop=HOP,
                               center=1, length=X.shape[1]),
    }


def stft_adjoint_mode(w, output="power"):
    gS = plane(2, BINS, FRAMES)
    return {
        "cpu": lambda: _cpu.stft_adjoint_mode_cpu(gS, X, w, N_FFT, HOP, True, output, band_major=True),
        "resident": lambda: resident(metal().stft_adjoint_mode_resident, [gS, X], X, w, N_FFT, HOP, True, output,
                                     1e-10, X.shape[1]),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint_mode", (X.shape, f32), gS, X, ffi_window(w), n_fft=N_FFT,
                               hop=HOP, center=1, output=output, eps=1e-10),
    }


Z = plane(2, NF, BINS, dtype=c64)
ZB = plane(2, BINS, NF, dtype=c64)
ISTFT_LEN = HOP * (NF - 1)


def istft(w):
    return {
        "cpu": lambda: _cpu.istft_cpu(Z, w, N_FFT, HOP, True),
        "metal": lambda: metal().istft_staged(Z, w, N_FFT, HOP, True),
        "resident": lambda: resident(metal().istft_resident, [ZB], plane(2, ISTFT_LEN), w, N_FFT, HOP, True, -1),
        "ffi": lambda: ffi_run("tonvik_istft", ((2, ISTFT_LEN), f32), ZB, ffi_window(w), n_fft=N_FFT, hop=HOP,
                               center=1, out_len=-1),
    }


def istft_adjoint(w):
    gy = plane(2, ISTFT_LEN)
    return {
        "cpu": lambda: _cpu.istft_adjoint_cpu(gy, w, N_FFT, HOP, True, NF),
        "resident": lambda: resident(metal().istft_adjoint_resident, [gy], ZB, w, N_FFT, HOP, True, NF),
        "ffi": lambda: ffi_run("tonvik_istft_adjoint", ((2, NF, BINS), c64), gy, ffi_window(w), n_fft=N_FFT,
                               hop=HOP, center=1, nf=NF),
    }


def griffinlim(w):
    S, ang = plane(2, NF, BINS), plane(2, NF, BINS, dtype=c64)
    return {
        "cpu": lambda: _cpu.griffinlim_cpu(S, ang, w, N_FFT, HOP, True, 2, 0.5, -1),
        "metal": lambda: metal().griffinlim_staged(S, ang, w, N_FFT, HOP, True, 2, 0.5, -1),
        "resident": lambda: resident(metal().griffinlim_resident, [S, ang], plane(2, ISTFT_LEN), w, N_FFT, HOP, True,
                                     2, 0.5, -1),
        "ffi": lambda: ffi_run("tonvik_griffinlim", ((2, ISTFT_LEN), f32), S, ang, ffi_window(w),
                               has_side_effect=True, n_fft=N_FFT, hop=HOP, center=1, n_iter=2, momentum=0.5, length=-1),
    }


def mel(w, output="power"):
    return {
        "cpu": lambda: _cpu.mel_cpu(X, w, FB, N_FFT, HOP, True, 2.0, output),
        "metal": lambda: metal().mel_staged(X, w, FB, N_FFT, HOP, True, 2.0, output),
        "resident": lambda: resident(metal().mel_resident, [X], plane(2, FRAMES, len(FB)), w, FB, N_FFT, HOP, True,
                                     2.0, output),
        "ffi": lambda: ffi_run("tonvik_mel", ((2, len(FB), FRAMES), f32), X, ffi_window(w), plan_key=MEL_KEY,
                               n_fft=N_FFT, hop=HOP, center=1, win_kind=0, output=output, power=2.0, eps=1e-10),
    }


def mel_adjoint(w, output="power"):
    gm = plane(2, len(FB), FRAMES)
    return {
        "cpu": lambda: _cpu.mel_adjoint_cpu(gm, X, w, FB, N_FFT, HOP, True, 2.0, output, band_major=True),
        "resident": lambda: resident(metal().mel_adjoint_resident, [gm, X], X, w, FB, N_FFT, HOP, True, output, 1e-10,
                                     2, X.shape[1]),
        "ffi": lambda: ffi_run("tonvik_mel_adjoint", (X.shape, f32), gm, X, ffi_window(w), plan_key=MEL_KEY,
                               n_fft=N_FFT, hop=HOP, center=1, win_kind=0, output=output, power=2.0, eps=1e-10),
    }


def cepstra(w):
    return {
        "cpu": lambda: _cpu.cepstra_cpu(X, w, FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
        "metal": lambda: metal().cepstra_staged(X, w, FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
        "resident": lambda: resident(metal().cepstra_resident, [X], plane(2, N_OUT, FRAMES), w, FB, N_FFT, HOP, True,
                                     N_OUT, 0.0, 80.0),
        "ffi": lambda: ffi_run("tonvik_cepstra", ((2, N_OUT, FRAMES), f32), X, ffi_window(w), plan_key=CEP_KEY,
                               n_fft=N_FFT, hop=HOP, center=1, win_kind=0, top_db=80.0, eps=1e-10),
    }


def cepstra_adjoint(w):
    gc = plane(2, N_OUT, FRAMES)
    return {
        "cpu": lambda: _cpu.cepstra_adjoint_cpu(gc, X, w, FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
        "resident": lambda: resident(metal().cepstra_adjoint_resident, [gc, X], X, w, FB, N_FFT, HOP, True, N_OUT,
                                     0.0, 80.0),
    }


BT, BQ = np.array([0, 3, 6, BINS], np.int32), np.array([1, 1, 1], np.int32)


def spectral(w, hop=HOP):
    return {
        "cpu": lambda: _cpu.spectral_cpu(X, w, N_FFT, hop, True, 0, 1.0, 2.0, 1e-10, 0.85),
        "metal": lambda: metal().spectral_staged(X, w, N_FFT, hop, True, 0, 1.0, 2.0, 1e-10, 0.85),
        "resident": lambda: resident(metal().spectral_signal_resident, [X], plane(2, FRAMES), w, N_FFT, hop, True, 0,
                                     1.0, 2.0, 1e-10, 0.85),
    }


def contrast(w, hop=HOP):
    return {
        "cpu": lambda: _cpu.contrast_cpu(X, w, N_FFT, hop, True, BT, BQ, 1e-10, False),
        "metal": lambda: metal().contrast_staged(X, w, N_FFT, hop, True, BT, BQ, 1e-10, False),
        "resident": lambda: resident(metal().contrast_signal_resident, [X], plane(2, FRAMES, len(BQ)), w, N_FFT, hop,
                                     True, BT, BQ, 1e-10, False),
    }


# Each windowed operation's refusals name it.
WINDOWED = {fn.__name__: (fn.__name__, fn) for fn in (stft, stft_adjoint, stft_adjoint_mode, istft, istft_adjoint,
                                                      griffinlim, mel, mel_adjoint, cepstra, cepstra_adjoint,
                                                      spectral, contrast)}


def named(op_pattern, arg):
    """The refusal's text starts with the operation, a colon, and names the argument (after an FFI status)."""
    return rf"^(INVALID_ARGUMENT: )?{op_pattern}: .*\b{arg}\b"


def calls_of(make, window, *args):
    """Lazily: the module calls of one row; a window name has no FFI call."""
    def build():
        calls = make(window, *args)
        if isinstance(window, str):
            calls.pop("ffi", None)
        return calls

    return build


WINDOW_ROWS = [row(op, "window", value, calls_of(make, w), refusal=named(pattern, "window"))
               for op, (pattern, make) in WINDOWED.items() for value, w in BAD_WINDOWS.items()]


# ---- arguments of one module only, or of some operations: pad_mode, output, hop ----

def cpu_pad_mode(op):
    gX, gS, gm, gc = plane(2, FRAMES, BINS, dtype=c64), plane(2, FRAMES, BINS), plane(2, FRAMES, len(FB)), \
        plane(2, N_OUT, FRAMES)
    calls = {
        "stft": lambda: _cpu.stft_cpu(X, "hann", N_FFT, HOP, True, "power", "edge"),
        "stft_adjoint": lambda: _cpu.stft_adjoint_cpu(gX, "hann", N_FFT, HOP, True, X.shape[1], "edge"),
        "stft_adjoint_mode": lambda: _cpu.stft_adjoint_mode_cpu(gS, X, "hann", N_FFT, HOP, True, "power",
                                                                pad_mode="edge"),
        "mel": lambda: _cpu.mel_cpu(X, "hann", FB, N_FFT, HOP, True, 2.0, "power", "edge"),
        "mel_adjoint": lambda: _cpu.mel_adjoint_cpu(gm, X, "hann", FB, N_FFT, HOP, True, 2.0, "power",
                                                    pad_mode="edge"),
        "cepstra": lambda: _cpu.cepstra_cpu(X, "hann", FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0, pad_mode="edge"),
        "cepstra_adjoint": lambda: _cpu.cepstra_adjoint_cpu(gc, X, "hann", FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0,
                                                            pad_mode="edge"),
    }
    return lambda: {"cpu": calls[op]}


PAD_MODE_ROWS = [row(op, "pad_mode", "edge", cpu_pad_mode(op), refusal=named(op, "pad_mode"))
                 for op in ("stft", "stft_adjoint", "stft_adjoint_mode", "mel", "mel_adjoint", "cepstra",
                            "cepstra_adjoint")]

OUTPUT_ROWS = [
    row("stft", "output", "bogus", calls_of(stft, HANN, "bogus"), refusal=named("stft", "output")),
    row("stft_adjoint_mode", "output", "bogus", calls_of(stft_adjoint_mode, HANN, "bogus"),
        refusal=named("stft_adjoint_mode", "output")),
    row("mel", "output", "bogus", calls_of(mel, HANN, "bogus"), refusal=named("mel", "output")),
    row("mel", "output", "magnitude", calls_of(mel, HANN, "magnitude"), refusal=named("mel", "output")),
    row("mel", "output", "complex", calls_of(mel, HANN, "complex"), refusal=named("mel", "output")),
    row("mel_adjoint", "output", "magnitude", calls_of(mel_adjoint, HANN, "magnitude"),
        refusal=named("mel_adjoint", "output")),
]

# _metal named the framing of spectral and contrast "stft".
HOP_ROWS = [row(op, "hop", 0, calls_of(make, "hann", 0), refusal=named(op, "hop"))
            for op, make in (("spectral", spectral), ("contrast", contrast))]


# ---- the rank of the other arrays: "<op>: expected a N-D (<axes>) array", or the shapes asked for and given ----

V = np.zeros(8, f32)
FIXED_ROWS = [
    row("delta", "data", "1-D", lambda: {"cpu": lambda: _cpu.delta_cpu(V, 3, 1)},
        refusal=r"^delta: expected a 2-D \(rows, time\) array$"),
    row("delta", "width", 2, lambda: {"cpu": lambda: _cpu.delta_cpu(np.zeros((2, 8)), 2, 1)},
        refusal=r"^delta: width must be odd and at least 3, got 2$"),
    row("delta", "order", 0, lambda: {"cpu": lambda: _cpu.delta_cpu(np.zeros((2, 8)), 3, 0)},
        refusal=r"^delta: order must be at least 1, got 0$"),
    row("rms_adjoint", "rms", "(2, 3)", lambda: {"cpu": lambda: _cpu.rms_adjoint_cpu(X, V[:6].reshape(2, 3),
                                                                                     V[:6].reshape(2, 3), 4, 2, True)},
        refusal=r"^rms_adjoint: rms and gy must be \(batch, frames\) = \(2, 33\) for x of shape \(2, 64\), "
                r"got \(2, 3\) and \(2, 3\)$"),
    row("onset_strength", "S", "2-D", lambda: {"cpu": lambda: _cpu.onset_strength_band_cpu(np.zeros((2, 3), f32)),
                                               "metal": lambda: metal().onset_strength_staged(np.zeros((2, 3), f32))},
        refusal=r"^onset_strength: expected a 3-D \(batch, bins, frames\) array$"),
    row("onset_strength", "S", "rows", lambda: {"cpu": lambda: _cpu.onset_strength_cpu(np.zeros((3, 4), f32), 2, 2)},
        refusal=r"^onset_strength: S must be 2-D with batch x frames = 2 x 2 rows, got \(3, 4\)$"),
    row("tonnetz_adjoint", "gy", "1-D", lambda: {"cpu": lambda: _cpu.tonnetz_band_adjoint_cpu(np.zeros((1, 12, 3)),
                                                                                            V)},
        refusal=r"^tonnetz_adjoint: expected chroma \(batch, 12, frames\) and gy \(batch, 6, frames\), "
                r"got \(1, 12, 3\) and \(8,\)$"),
]

# _graph_ffi's helper that turns a window argument into the samples a target takes.
RESOLVE_ROWS = [row("resolve_window", arg, value, lambda w=w, n=n: {"ffi": lambda: g.resolve_window(w, n)},
                    refusal=named("resolve_window", arg))
                for arg, value, w, n in (("window", "unknown name", "hanning", N_FFT),
                                         ("window", "2-D", BAD_WINDOWS["2-D"], N_FFT),
                                         ("window", "n_fft-1", HANN[:-1], N_FFT), ("n_fft", 0, "hann", 0))]


# ---- a resident entry given something other than a GPU tensor names itself and the tensor ----

OCTS, TAPS = [(lv, 32, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(1, n_fft=256)], halfband_taps()
IOCTS = [(lv, n, lo, re.shape[0], (re + 1j * im).astype(np.complex128)) for lv, _, n, lo, re, im in OCTS]
CQT = (1, OCTS, TAPS, "")
BANDS = (np.array([0, 3, 9], np.int32), np.array([1, 1], np.int32))
# op: (the tensor named, call with capsules c)
RESIDENT = {
    "fft": ("in", lambda c: metal().fft_resident(c, c, False)),
    "rfft": ("in", lambda c: metal().rfft_resident(c, c)),
    "irfft": ("in", lambda c: metal().irfft_resident(c, c, 16)),
    "stft": ("in", lambda c: metal().stft_resident(c, c, "hann", N_FFT, HOP, True, "power")),
    "stft_adjoint": ("gX", lambda c: metal().stft_adjoint_resident(c, c, "hann", N_FFT, HOP, True, 64)),
    "stft_adjoint_mode": ("gS", lambda c: metal().stft_adjoint_mode_resident(c, c, c, "hann", N_FFT, HOP, True,
                                                                            "power", 1e-10, 64)),
    "istft": ("in", lambda c: metal().istft_resident(c, c, "hann", N_FFT, HOP, True, -1)),
    "istft_adjoint": ("gy", lambda c: metal().istft_adjoint_resident(c, c, "hann", N_FFT, HOP, True, NF)),
    "griffinlim": ("s", lambda c: metal().griffinlim_resident(c, c, c, "hann", N_FFT, HOP, True, 2, 0.5, -1)),
    "mel": ("in", lambda c: metal().mel_resident(c, c, "hann", FB, N_FFT, HOP, True, 2.0, "power")),
    "mel_adjoint": ("gM", lambda c: metal().mel_adjoint_resident(c, c, c, "hann", FB, N_FFT, HOP, True, "power",
                                                                 1e-10, 2, 64)),
    "cepstra": ("y", lambda c: metal().cepstra_resident(c, c, "hann", FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0)),
    "cepstra_adjoint": ("gc", lambda c: metal().cepstra_adjoint_resident(c, c, c, "hann", FB, N_FFT, HOP, True,
                                                                         N_OUT, 0.0, 80.0)),
    "inverse_mel_scale": ("m", lambda c: metal().inverse_mel_scale_resident(c, c, FB.T.copy(), False)),
    "inverse_mel_scale_adjoint": ("m", lambda c: metal().inverse_mel_scale_adjoint_resident(c, c, c, FB.T.copy(),
                                                                                            False)),
    "spectral_reduce": ("m", lambda c: metal().spectral_reduce_resident(c, c, 0, 1.0, 2.0, 1e-10, 0.85)),
    "spectral_signal": ("x", lambda c: metal().spectral_signal_resident(c, c, "hann", N_FFT, HOP, True, 0, 1.0, 2.0,
                                                                        1e-10, 0.85)),
    "spectral_adjoint": ("m", lambda c: metal().spectral_adjoint_resident(c, c, c, 0, 1.0, 2.0, 1e-10)),
    "contrast_reduce": ("m", lambda c: metal().contrast_reduce_resident(c, c, *BANDS, 1e-10, False)),
    "contrast_signal": ("x", lambda c: metal().contrast_signal_resident(c, c, "hann", N_FFT, HOP, True, *BANDS,
                                                                        1e-10, False)),
    "contrast_adjoint": ("m", lambda c: metal().contrast_adjoint_resident(c, c, c, *BANDS, 1e-10, False)),
    "rms": ("x", lambda c: metal().rms_resident(c, c, 2, 64, FRAMES, N_FFT, HOP, True)),
    "rms_adjoint": ("x", lambda c: metal().rms_adjoint_resident(c, c, c, c, 2, 64, FRAMES, N_FFT, HOP, True)),
    "onset_strength": ("m", lambda c: metal().onset_strength_resident(c, c, 2, FRAMES, BINS)),
    "onset_strength_adjoint": ("m", lambda c: metal().onset_strength_adjoint_resident(c, c, c, 2, FRAMES, BINS)),
    "tonnetz": ("c", lambda c: metal().tonnetz_resident(c, c, FRAMES)),
    "tonnetz_adjoint": ("c", lambda c: metal().tonnetz_adjoint_resident(c, c, c, FRAMES)),
    "db": ("s", lambda c: metal().db_resident(c, c, 2, 8, 10.0, 1e-10, 1.0, 80.0, True)),
    "db_inv": ("d", lambda c: metal().db_inv_resident(c, c, 16, 10.0, 1.0)),
    "db_adjoint": ("s", lambda c: metal().db_adjoint_resident(c, c, c, 2, 8, 10.0, 1e-10, 80.0, True)),
    "conv": ("a", lambda c: metal().conv_fft_resident(c, c, c, 16, 0, 8)),
    "conv_direct": ("a", lambda c: metal().conv_direct_resident(c, c, c, 0, 8)),
    "conv_adjoint": ("gy", lambda c: metal().conv_adjoint_resident(c, c, c, 16, 0, 0, 8, False)),
    "lfilter": ("x", lambda c: metal().lfilter_resident(c, c, np.zeros(32, f32), 1, 2)),
    "lfilter_pack": ("b", lambda c: metal().lfilter_pack_resident(c, c, c, 1, 2)),
    "cqt": ("in", lambda c: metal().cqt_resident(c, c, *CQT, 12, 7, "magnitude")),
    "cqt_adjoint": ("g", lambda c: metal().cqt_adjoint_resident(c, c, c, *CQT, 12, 7, "magnitude")),
    "chroma": ("in", lambda c: metal().chroma_resident(c, c, *CQT[:3], np.arange(12) % 12, "", 12, 12, 7)),
    "chroma_adjoint": ("g", lambda c: metal().chroma_adjoint_resident(c, c, c, *CQT[:3], np.arange(12) % 12, "", 12,
                                                                      12, 7)),
    "icqt_cg": ("c", lambda c: metal().icqt_cg_resident(c, c, *CQT, 12, 7, 2)),
    "icqt_direct": ("c", lambda c: metal().icqt_direct_resident(c, c, 12, 32, 200, IOCTS)),
}


def host_capsule():
    """A tensor in host memory: a capsule, but of no GPU buffer."""
    return np.zeros(4, f32).__dlpack__()


CAPSULE_ROWS = [row(op, tensor, value, lambda call=call, make=make: {"resident": lambda: call(make())},
                    refusal=rf"^{op}: {tensor}: (expected a DLPack|resident metal path requires an mps tensor)")
                for op, (tensor, call) in RESIDENT.items()
                for value, make in (("None", lambda: None), ("host tensor", host_capsule))]


@pytest.mark.parametrize("calls, refusal, tol",
                         WINDOW_ROWS + PAD_MODE_ROWS + OUTPUT_ROWS + HOP_ROWS + FIXED_ROWS + RESOLVE_ROWS
                         + CAPSULE_ROWS)
def test_refusals_name_the_operation_and_the_argument(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- a signal of another rank: every entry that takes a (batch, samples) signal, in every module that has it ----

CQT_KEY = "parity-texts/cqt"
CLASSES = np.arange(12) % 12
CQT_FRAMES = 3
G = plane(2, 12, CQT_FRAMES)


def on_resident(name, inputs, out_like, *args):
    """The resident entry `name` on device copies of the inputs and of an output like out_like."""
    return lambda: resident(getattr(metal(), name), inputs, out_like, *args)


def ffi_call(target, result, *operands, **attrs):
    return lambda: ffi_run(target, result, *operands, **attrs)


STFT_FFI = dict(n_fft=N_FFT, hop=HOP, center=1)
MEL_FFI = dict(STFT_FFI, plan_key=MEL_KEY, win_kind=0, output="power", power=2.0, eps=1e-10)
CEP_FFI = dict(STFT_FFI, plan_key=CEP_KEY, win_kind=0, top_db=80.0, eps=1e-10)
RMS_FFI = dict(frame_length=4, hop=2, center=1)


def signal_entries(y):
    """op -> {module: call} of every entry that takes a (batch, samples) signal, given the signal y (the resident
    and FFI entries of other names are rows of their own)."""
    m = metal
    gS, gm, gc = plane(2, BINS, FRAMES), plane(2, len(FB), FRAMES), plane(2, N_OUT, FRAMES)
    r2 = plane(2, 33)
    C = plane(2, 12, CQT_FRAMES, dtype=c64)
    return {
        "stft": {"cpu": lambda: _cpu.stft_cpu(y, "hann", N_FFT, HOP, True, "power"),
                 "metal": lambda: m().stft_staged(y, "hann", N_FFT, HOP, True, "power"),
                 "resident": on_resident("stft_resident", [y], plane(2, FRAMES, BINS), "hann", N_FFT, HOP, True,
                                         "power"),
                 "ffi": ffi_call("tonvik_stft", ((2, FRAMES, BINS), f32), y, HANN, **STFT_FFI, win_kind=0,
                                 output="power", eps=1e-10)},
        "stft_adjoint_mode": {
            "cpu": lambda: _cpu.stft_adjoint_mode_cpu(gS, y, "hann", N_FFT, HOP, True, "power", band_major=True),
            "ffi": ffi_call("tonvik_stft_adjoint_mode", (X.shape, f32), gS, y, HANN, **STFT_FFI, output="power",
                            eps=1e-10)},
        "istft_adjoint": {"cpu": lambda: _cpu.istft_adjoint_cpu(y, "hann", N_FFT, HOP, True, NF),
                          "resident": on_resident("istft_adjoint_resident", [y], ZB, "hann", N_FFT, HOP, True, NF),
                          "ffi": ffi_call("tonvik_istft_adjoint", ((2, NF, BINS), c64), y, HANN, **STFT_FFI, nf=NF)},
        "mel": {"cpu": lambda: _cpu.mel_cpu(y, "hann", FB, N_FFT, HOP, True, 2.0, "power"),
                "metal": lambda: m().mel_staged(y, "hann", FB, N_FFT, HOP, True, 2.0, "power"),
                "resident": on_resident("mel_resident", [y], plane(2, FRAMES, len(FB)), "hann", FB, N_FFT, HOP,
                                        True, 2.0, "power"),
                "ffi": ffi_call("tonvik_mel", ((2, len(FB), FRAMES), f32), y, HANN, **MEL_FFI)},
        "mel_adjoint": {"cpu": lambda: _cpu.mel_adjoint_cpu(gm, y, "hann", FB, N_FFT, HOP, True, 2.0, "power",
                                                            band_major=True),
                        "ffi": ffi_call("tonvik_mel_adjoint", (X.shape, f32), gm, y, HANN, **MEL_FFI)},
        "cepstra": {"cpu": lambda: _cpu.cepstra_cpu(y, "hann", FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
                    "metal": lambda: m().cepstra_staged(y, "hann", FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
                    "resident": on_resident("cepstra_resident", [y], plane(2, FRAMES, N_OUT), "hann", FB, N_FFT,
                                            HOP, True, N_OUT, 0.0, 80.0),
                    "ffi": ffi_call("tonvik_cepstra", ((2, N_OUT, FRAMES), f32), y, HANN, **CEP_FFI)},
        "cepstra_adjoint": {
            "cpu": lambda: _cpu.cepstra_adjoint_cpu(gc, y, "hann", FB, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
            "resident": on_resident("cepstra_adjoint_resident", [gc, y], X, "hann", FB, N_FFT, HOP, True, N_OUT,
                                    0.0, 80.0),
            "ffi": ffi_call("tonvik_cepstra_adjoint", (X.shape, f32), gc, y, HANN, **CEP_FFI)},
        "spectral": {"cpu": lambda: _cpu.spectral_cpu(y, "hann", N_FFT, HOP, True, 0, 1.0, 2.0, 1e-10, 0.85),
                     "metal": lambda: m().spectral_staged(y, "hann", N_FFT, HOP, True, 0, 1.0, 2.0, 1e-10, 0.85)},
        "spectral_signal": {"resident": on_resident("spectral_signal_resident", [y], plane(2, FRAMES), "hann",
                                                    N_FFT, HOP, True, 0, 1.0, 2.0, 1e-10, 0.85)},
        "contrast": {"cpu": lambda: _cpu.contrast_cpu(y, "hann", N_FFT, HOP, True, BT, BQ, 1e-10, False),
                     "metal": lambda: m().contrast_staged(y, "hann", N_FFT, HOP, True, BT, BQ, 1e-10, False)},
        "contrast_signal": {"resident": on_resident("contrast_signal_resident", [y], plane(2, FRAMES, len(BQ)),
                                                    "hann", N_FFT, HOP, True, BT, BQ, 1e-10, False)},
        "rms": {"cpu": lambda: _cpu.rms_cpu(y, 4, 2, True), "metal": lambda: m().rms_staged(y, 4, 2, True),
                "ffi": ffi_call("tonvik_rms", ((2, 33), f32), y, **RMS_FFI)},
        "rms_adjoint": {"cpu": lambda: _cpu.rms_adjoint_cpu(y, r2, r2, 4, 2, True),
                        "ffi": ffi_call("tonvik_rms_adjoint", (X.shape, f32), y, r2, r2, **RMS_FFI)},
        "cqt": {"cpu": lambda: _cpu.cqt_cpu(y, 1, OCTS, TAPS, 12, CQT_FRAMES, "magnitude"),
                "metal": lambda: m().cqt_staged(y, 1, OCTS, TAPS, "", 12, CQT_FRAMES, "magnitude"),
                "resident": on_resident("cqt_resident", [y], G, *CQT, 12, CQT_FRAMES, "magnitude"),
                "ffi": ffi_call("tonvik_cqt", (G.shape, f32), y, plan_key=CQT_KEY, n_bins=12, frames=CQT_FRAMES,
                                output="magnitude", eps=1e-10)},
        "cqt_adjoint": {"cpu": lambda: _cpu.cqt_adjoint_cpu(G, y, 1, OCTS, TAPS, 12, CQT_FRAMES, "magnitude"),
                        "resident": on_resident("cqt_adjoint_resident", [G, y], X, *CQT, 12, CQT_FRAMES,
                                                "magnitude"),
                        "ffi": ffi_call("tonvik_cqt_adjoint", (X.shape, f32), G, y, plan_key=CQT_KEY, n_bins=12,
                                        frames=CQT_FRAMES, output="magnitude", eps=1e-10)},
        "chroma": {"cpu": lambda: _cpu.chroma_cpu(y, 1, OCTS, TAPS, CLASSES, 12, 12, CQT_FRAMES),
                   "metal": lambda: m().chroma_staged(y, 1, OCTS, TAPS, CLASSES, "", 12, 12, CQT_FRAMES),
                   "resident": on_resident("chroma_resident", [y], G, *CQT[:3], CLASSES, "", 12, 12, CQT_FRAMES),
                   "ffi": ffi_call("tonvik_chroma", (G.shape, f32), y, plan_key=CQT_KEY, n_bins=12, n_chroma=12,
                                   frames=CQT_FRAMES)},
        "chroma_adjoint": {
            "cpu": lambda: _cpu.chroma_adjoint_cpu(G, y, 1, OCTS, TAPS, CLASSES, 12, 12, CQT_FRAMES),
            "resident": on_resident("chroma_adjoint_resident", [G, y], X, *CQT[:3], CLASSES, "", 12, 12,
                                    CQT_FRAMES),
            "ffi": ffi_call("tonvik_chroma_adjoint", (X.shape, f32), G, y, plan_key=CQT_KEY, n_bins=12, n_chroma=12,
                            frames=CQT_FRAMES)},
        "icqt_cg": {"cpu": lambda: _cpu.icqt_cg_cpu(C, y, 1, OCTS, TAPS, 12, CQT_FRAMES, 2),
                    "metal": lambda: m().icqt_cg_staged(C, y, 1, OCTS, TAPS, "", 12, CQT_FRAMES, 2),
                    "resident": on_resident("icqt_cg_resident", [C], y, *CQT, 12, CQT_FRAMES, 2),
                    "ffi": ffi_call("tonvik_icqt_cg", (X.shape, f32), C, y, plan_key=CQT_KEY, n_iter=2)},
    }


SIGNAL_OPS = ["stft", "stft_adjoint_mode", "istft_adjoint", "mel", "mel_adjoint", "cepstra", "cepstra_adjoint",
              "spectral", "spectral_signal", "contrast", "contrast_signal", "rms", "rms_adjoint", "cqt", "cqt_adjoint",
              "chroma", "chroma_adjoint", "icqt_cg"]
SIGNAL_RANK_ROWS = [row(op, "signal", name, lambda op=op, y=y: signal_entries(y)[op],
                        refusal=rf"^(INVALID_ARGUMENT: )?{op}: expected a 2-D \(batch, samples\) array(\n|$)")
                    for op in SIGNAL_OPS for name, y in (("1-D", X[0]), ("3-D", X[None]))]


@pytest.mark.parametrize("calls, refusal, tol", SIGNAL_RANK_ROWS)
def test_a_signal_of_another_rank_is_refused_in_one_text(calls, refusal, tol):
    """The Conventions' text, under the entry's own name, in every module; nothing compiles."""
    before = metal()._testing.standin_counters()["cold_compiles"]
    check(calls, refusal, tol)
    assert metal()._testing.standin_counters()["cold_compiles"] == before


def test_the_signal_walk_covers_every_signal_entry():
    """Every public entry that takes a (batch, samples) signal has its row above (a new one needs its own)."""
    import re

    want = {"stft", "stft_adjoint_mode", "istft_adjoint", "mel", "mel_adjoint", "cepstra", "cepstra_adjoint",
            "spectral", "contrast", "rms", "rms_adjoint", "cqt", "cqt_adjoint", "chroma", "chroma_adjoint", "icqt_cg"}
    cpu = {n.removesuffix("_cpu") for n in dir(_cpu) if n.endswith("_cpu")}
    entries = signal_entries(X)
    assert want <= cpu and set(entries) == set(SIGNAL_OPS)
    assert {re.sub("_signal$", "", op) for op in SIGNAL_OPS} == want
    for op in want:
        assert "cpu" in entries[op], op
    for op in want & {n.removesuffix("_staged") for n in dir(metal()) if n.endswith("_staged")}:
        assert "metal" in entries[op], op


# ---- a refusal that several modules share reads the same in each, word for word, with the values given ----

FB10 = np.ones((4, BINS + 1), f32)  # a filterbank of one bin more than n_fft 16 gives
MEL10_KEY, CEP10_KEY = "parity-texts/mel10", "parity-texts/cepstra10"
BINS_TEXT = "filterbank has 10 bins; expected n_fft/2+1 = 9"


def shared_texts():
    """(case, {module: call}, the one text), the FFI's after its status."""
    m, gm, gc = metal, plane(2, len(FB), FRAMES), plane(2, N_OUT, FRAMES)
    fb1 = FB[0]
    return [
        ("mel bins", {"cpu": lambda: _cpu.mel_cpu(X, "hann", FB10, N_FFT, HOP, True, 2.0, "power"),
                      "metal": lambda: m().mel_staged(X, "hann", FB10, N_FFT, HOP, True, 2.0, "power"),
                      "resident": on_resident("mel_resident", [X], plane(2, FRAMES, 4), "hann", FB10, N_FFT, HOP,
                                              True, 2.0, "power"),
                      "ffi": ffi_call("tonvik_mel", ((2, 4, FRAMES), f32), X, HANN, **dict(MEL_FFI,
                                                                                             plan_key=MEL10_KEY))},
         "mel: " + BINS_TEXT),
        ("mel_adjoint bins", {
            "cpu": lambda: _cpu.mel_adjoint_cpu(gm, X, "hann", FB10, N_FFT, HOP, True, 2.0, "power", band_major=True),
            "resident": on_resident("mel_adjoint_resident", [gm, X], X, "hann", FB10, N_FFT, HOP, True, "power",
                                    1e-10, 2, X.shape[1]),
            "ffi": ffi_call("tonvik_mel_adjoint", (X.shape, f32), gm, X, HANN, **dict(MEL_FFI, plan_key=MEL10_KEY))},
         "mel_adjoint: " + BINS_TEXT),
        ("cepstra bins", {
            "cpu": lambda: _cpu.cepstra_cpu(X, "hann", FB10, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
            "metal": lambda: m().cepstra_staged(X, "hann", FB10, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
            "resident": on_resident("cepstra_resident", [X], plane(2, FRAMES, N_OUT), "hann", FB10, N_FFT, HOP, True,
                                    N_OUT, 0.0, 80.0),
            "ffi": ffi_call("tonvik_cepstra", ((2, N_OUT, FRAMES), f32), X, HANN, **dict(CEP_FFI,
                                                                                         plan_key=CEP10_KEY))},
         "cepstra: " + BINS_TEXT),
        ("cepstra_adjoint bins", {
            "cpu": lambda: _cpu.cepstra_adjoint_cpu(gc, X, "hann", FB10, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
            "resident": on_resident("cepstra_adjoint_resident", [gc, X], X, "hann", FB10, N_FFT, HOP, True, N_OUT,
                                    0.0, 80.0),
            "ffi": ffi_call("tonvik_cepstra_adjoint", (X.shape, f32), gc, X, HANN, **dict(CEP_FFI,
                                                                                          plan_key=CEP10_KEY))},
         "cepstra_adjoint: " + BINS_TEXT),
        ("mel 1-D filterbank", {
            "cpu": lambda: _cpu.mel_cpu(X, "hann", fb1, N_FFT, HOP, True, 2.0, "power"),
            "metal": lambda: m().mel_staged(X, "hann", fb1, N_FFT, HOP, True, 2.0, "power"),
            "resident": on_resident("mel_resident", [X], plane(2, FRAMES, 4), "hann", fb1, N_FFT, HOP, True, 2.0,
                                    "power")},
         "mel: filterbank must be 2-D (n_mels, n_fft/2+1), got 1-D"),
        ("mel_adjoint 1-D filterbank", {
            "cpu": lambda: _cpu.mel_adjoint_cpu(gm, X, "hann", fb1, N_FFT, HOP, True, 2.0, "power", band_major=True),
            "resident": on_resident("mel_adjoint_resident", [gm, X], X, "hann", fb1, N_FFT, HOP, True, "power",
                                    1e-10, 2, X.shape[1])},
         "mel_adjoint: filterbank must be 2-D (n_mels, n_fft/2+1), got 1-D"),
        ("cepstra 1-D filterbank", {
            "cpu": lambda: _cpu.cepstra_cpu(X, "hann", fb1, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
            "metal": lambda: m().cepstra_staged(X, "hann", fb1, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
            "resident": on_resident("cepstra_resident", [X], plane(2, FRAMES, N_OUT), "hann", fb1, N_FFT, HOP, True,
                                    N_OUT, 0.0, 80.0)},
         "cepstra: filterbank must be 2-D (n_mels, n_fft/2+1), got 1-D"),
        ("cepstra_adjoint 1-D filterbank", {
            "cpu": lambda: _cpu.cepstra_adjoint_cpu(gc, X, "hann", fb1, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
            "resident": on_resident("cepstra_adjoint_resident", [gc, X], X, "hann", fb1, N_FFT, HOP, True, N_OUT,
                                    0.0, 80.0)},
         "cepstra_adjoint: filterbank must be 2-D (n_mels, n_fft/2+1), got 1-D"),
        ("cepstra n_out -1", {
            "cpu": lambda: _cpu.cepstra_cpu(X, "hann", FB, N_FFT, HOP, True, -1, 0.0, 80.0),
            "metal": lambda: m().cepstra_staged(X, "hann", FB, N_FFT, HOP, True, -1, 0.0, 80.0),
            "resident": on_resident("cepstra_resident", [X], plane(2, FRAMES, 1), "hann", FB, N_FFT, HOP, True, -1,
                                    0.0, 80.0)},
         "cepstra: n_out must not be negative, got -1"),
        ("cepstra_adjoint n_out -1", {
            "cpu": lambda: _cpu.cepstra_adjoint_cpu(gc, X, "hann", FB, N_FFT, HOP, True, -1, 0.0, 80.0),
            "resident": on_resident("cepstra_adjoint_resident", [gc, X], X, "hann", FB, N_FFT, HOP, True, -1, 0.0,
                                    80.0)},
         "cepstra_adjoint: n_out must not be negative, got -1"),
        ("istft bins", {"cpu": lambda: _cpu.istft_cpu(Z[..., :-1], "hann", N_FFT, HOP, True),
                        "metal": lambda: m().istft_staged(Z[..., :-1], "hann", N_FFT, HOP, True),
                        "ffi": ffi_call("tonvik_istft", ((2, ISTFT_LEN), f32), ZB[:, :-1], HANN, **STFT_FFI,
                                        out_len=-1)},
         "istft: spectrum has 8 bins; expected n_fft/2+1 = 9"),
        ("griffinlim bins", {
            "cpu": lambda: _cpu.griffinlim_cpu(S8, A8, "hann", N_FFT, HOP, True, 2, 0.5, -1),
            "metal": lambda: m().griffinlim_staged(S8, A8, "hann", N_FFT, HOP, True, 2, 0.5, -1),
            "ffi": ffi_call("tonvik_griffinlim", ((2, ISTFT_LEN), f32), S8, A8, HANN, has_side_effect=True,
                            **STFT_FFI, n_iter=2, momentum=0.5, length=-1)},
         "griffinlim: S has 8 bins; expected n_fft/2+1 = 9"),
        ("griffinlim ang", {
            "cpu": lambda: _cpu.griffinlim_cpu(S9, A8, "hann", N_FFT, HOP, True, 2, 0.5, -1),
            "metal": lambda: m().griffinlim_staged(S9, A8, "hann", N_FFT, HOP, True, 2, 0.5, -1)},
         "griffinlim: ang must have S's shape (2, 5, 9), got (2, 5, 8)"),
        ("istft 2-D", {"cpu": lambda: _cpu.istft_cpu(Z[0], "hann", N_FFT, HOP, True),
                       "metal": lambda: m().istft_staged(Z[0], "hann", N_FFT, HOP, True)},
         "istft: expected a 3-D (batch, frames, bins) array"),
        ("griffinlim 2-D", {"cpu": lambda: _cpu.griffinlim_cpu(S9[0], A8[0], "hann", N_FFT, HOP, True, 2, 0.5, -1),
                            "metal": lambda: m().griffinlim_staged(S9[0], A8[0], "hann", N_FFT, HOP, True, 2, 0.5,
                                                                   -1)},
         "griffinlim: expected a 3-D (batch, frames, bins) plane"),
    ]


S8, A8, S9 = plane(2, NF, BINS - 1), plane(2, NF, BINS - 1, dtype=c64), plane(2, NF, BINS)


SHARED = shared_texts()


def refusal_text(call):
    """The refusal's type and text; an FFI status's prefix and the lines after its first dropped."""
    with pytest.raises(Exception) as err:
        call()
    text = str(err.value).split("\n")[0].removeprefix("INVALID_ARGUMENT: ")
    kind = "ValueError" if type(err.value).__name__ == "JaxRuntimeError" else type(err.value).__name__
    return kind, text


@pytest.mark.parametrize("calls, text", [c[1:] for c in SHARED], ids=[c[0] for c in SHARED])
def test_a_refusal_the_modules_share_reads_the_same(calls, text):
    got = {name: refusal_text(call) for name, call in calls.items()}
    assert got == {name: ("ValueError", text) for name in calls}


# Every resident entry computes in float32: a float64 or complex128 tensor is refused by its type, before anything
# compiles, in the entry's name and naming the type it takes.
DOUBLE_ROWS = list(RESIDENT.items()) + [("conv", ("a", lambda c: metal().conv_cplx_resident(c, c, c, 16, 0, 8)))]


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("op, entry", DOUBLE_ROWS, ids=[op for op, _ in DOUBLE_ROWS[:-1]] + ["conv_cplx"])
def test_resident_entries_refuse_double_tensors(op, entry, dtype):
    import pathlib

    from metal_helpers import DeviceTensor

    t = DeviceTensor(np.zeros((2, 8), dtype))
    before = metal()._testing.standin_counters()["cold_compiles"]
    try:
        # The family's name at least: "spectral: M ..." for spectral_reduce, "lfilter pack: ..." for lfilter_pack.
        with pytest.raises(ValueError, match=rf"^{op.split('_')[0]}[ _a-z]*: .*(float32|complex64)"):
            entry[1](t.cap)
    finally:
        t.free()
    assert metal()._testing.standin_counters()["cold_compiles"] == before
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert "refuse float64 and complex128 tensors with ValueError" in readme


# ---- refusals that name the shape and the type asked for: the ones a caller can act on ----

def on_device(call, *arrays):
    from metal_helpers import DeviceTensor

    ts = [DeviceTensor(a) for a in arrays]
    try:
        return call(*[t.cap for t in ts])
    finally:
        for t in ts:
            t.free()


LONG = 1000
LONG_FRAMES = LONG // HOP + 1
X_T = np.zeros((LONG, 2), f32)  # a (batch, samples) signal given transposed
C64, C128, Y32, Y64 = (np.zeros((1, 12, 7), c64), np.zeros((1, 12, 7), np.complex128), np.zeros((1, 200), f32),
                       np.zeros((1, 200)))
# (case, call, the exact text)
NAMED_TEXTS = [
    ("stft_adjoint_mode x transposed",
     lambda: on_device(lambda g, x, gx: metal().stft_adjoint_mode_resident(g, x, gx, "hann", N_FFT, HOP, True, "power",
                                                                          1e-10, LONG),
                       np.zeros((2, BINS, LONG_FRAMES), f32), X_T, np.zeros((2, LONG), f32)),
     "stft_adjoint_mode: x must be float32 of shape (2, 1000), got float32 of shape (1000, 2)"),
    ("mel_adjoint x transposed",
     lambda: on_device(lambda g, x, gx: metal().mel_adjoint_resident(g, x, gx, "hann", FB, N_FFT, HOP, True, "power",
                                                                     1e-10, 2, LONG),
                       np.zeros((2, FB.shape[0], LONG_FRAMES), f32), X_T, np.zeros((2, LONG), f32)),
     "mel_adjoint: x must be float32 of shape (2, 1000), got float32 of shape (1000, 2)"),
    ("cqt float64", lambda: on_device(lambda y, o: metal().cqt_resident(y, o, *CQT, 12, 7, "magnitude"), Y64,
                                      np.zeros((1, 7, 12), f32)),
     "cqt: y must be float32, got float64"),
    ("chroma float64", lambda: on_device(lambda y, o: metal().chroma_resident(y, o, *CQT[:3], np.arange(12) % 12, "",
                                                                              12, 12, 7), Y64,
                                         np.zeros((1, 7, 12), f32)),
     "chroma: y must be float32, got float64"),
    ("icqt_cg y float64", lambda: on_device(lambda c, y: metal().icqt_cg_resident(c, y, *CQT, 12, 7, 2), C64, Y64),
     "icqt_cg: y must be float32, got float64"),
    ("icqt_cg C complex128", lambda: on_device(lambda c, y: metal().icqt_cg_resident(c, y, *CQT, 12, 7, 2), C128, Y32),
     "icqt_cg: C must be complex64, got complex128"),
    ("icqt_direct C complex128",
     lambda: on_device(lambda c, y: metal().icqt_direct_resident(c, y, 12, 32, 200, IOCTS), C128, Y32),
     "icqt_direct: C must be complex64, got complex128"),
    ("icqt_direct y float64",
     lambda: on_device(lambda c, y: metal().icqt_direct_resident(c, y, 12, 32, 200, IOCTS), C64, Y64),
     "icqt_direct: y must be float32, got float64"),
    ("conv b float64", lambda: on_device(lambda a, b, y: metal().conv_fft_resident(a, b, y, 16, 0, 8),
                                         np.zeros((1, 8), f32), np.zeros((1, 3)), np.zeros((1, 8), f32)),
     "conv: b must have a's element type (float32), got float64"),
    ("conv_direct b complex64", lambda: on_device(lambda a, b, y: metal().conv_direct_resident(a, b, y, 0, 8),
                                                  np.zeros((1, 8), f32), np.zeros((1, 3), c64), np.zeros((1, 8), f32)),
     "conv_direct: b must have a's element type (float32), got complex64"),
    ("spectral out 2-D", lambda: on_device(lambda m, o: metal().spectral_reduce_resident(m, o, 0, 1.0, 2.0, 1e-10,
                                                                                          0.85),
                                           np.zeros((33, BINS), f32), np.zeros((33, 1), f32)),
     "spectral: out must be float32 of shape (33,), got float32 of shape (33, 1)"),
]


@pytest.mark.parametrize("call, text", [r[1:] for r in NAMED_TEXTS], ids=[r[0] for r in NAMED_TEXTS])
def test_refusals_name_the_shape_and_type_asked_for(call, text):
    """The shape asked for is the one the other arguments give (x's batch read from the gradient when x is not
    (rows, length)); a type refusal names the type given, not a hint about half precision; a 1-D shape is named
    once. Nothing compiles."""
    before = metal()._testing.standin_counters()["cold_compiles"]
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == text
    assert metal()._testing.standin_counters()["cold_compiles"] == before
