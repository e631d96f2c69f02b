"""One rule per argument with the XLA FFI targets in the table: each row calls _cpu, _metal (staged, where
the operation has such an entry) and the _graph_ffi target with the same arguments, and they agree on the
values or on the refusal (parity.py). A target whose declared result is empty is called with
has_side_effect=True: XLA drops a side-effect-free call with an empty result before the target runs."""

import numpy as np
import pytest
from conftest import ffi_run
from parity import check, row
from plan_tables import halfband_taps, make_octaves

from tonvik import _cpu
from tonvik import _graph_ffi as g

f32, c64 = np.float32, np.complex64
FM = (0, 2, 1)  # a (batch, rows, frames) plane stored frame-major
N_FFT, HOP = 16, 4
BINS = N_FFT // 2 + 1
X = np.random.default_rng(0).standard_normal((2, 64)).astype(f32)
FRAMES = 64 // HOP + 1  # centred
HANN = g.resolve_window("hann", N_FFT).astype(f32)
BLACKMAN = g.resolve_window("blackman", N_FFT).astype(f32)
FB = np.random.default_rng(1).random((4, BINS)).astype(f32)
MEL_KEY, CEP_KEY, N_OUT = "parity-ffi/mel", "parity-ffi/cepstra", 3
CQT_KEY, N_LEVELS, CQT_BINS, CQT_FRAMES = "parity-ffi/cqt", 2, 24, 19
OCTAVES, TAPS = make_octaves(N_LEVELS, bins_per_octave=12, n_fft=64, hop=16), halfband_taps()
CLASSES = np.arange(CQT_BINS) % 12
# The synthesis rows of the inverse: the conjugate analysis rows.
INVERSE = [(level, n_fft, row_lo, re.shape[0], (re + 1j * im).astype(np.complex128))
           for level, _, n_fft, row_lo, re, im in OCTAVES]
Y = np.random.default_rng(7).standard_normal((2, 300)).astype(f32)


def metal():
    from tonvik import _metal

    return _metal


@pytest.fixture(scope="module", autouse=True)
def plans():
    g.mel_register(MEL_KEY, FB)
    g.cepstra_register(CEP_KEY, MEL_KEY, N_OUT, 0.0)
    g.cqt_register(CQT_KEY, N_LEVELS, OCTAVES, TAPS, classes=CLASSES, n_chroma=12)
    g.icqt_register(CQT_KEY, INVERSE)


def window_of(name_or_array):
    """The FFI targets take the window's samples; the Python entries take its name too."""
    return g.resolve_window(name_or_array, N_FFT).astype(f32) if isinstance(name_or_array, str) else name_or_array


def frames_of(samples, center, n_fft=N_FFT, hop=HOP):
    return (samples - n_fft % 2) // hop + 1 if center else max((samples - n_fft) // hop + 1, 0)


def frame_major(frames):
    """The layout of a declared plane; an empty one keeps the default (XLA's compiler dies of a division by zero
    on a side-effecting call whose empty result has another layout)."""
    return FM if frames else None


# ---- STFT ----

def stft(window=HANN, x=X, hop=HOP, center=True, output="power"):
    frames = frames_of(x.shape[-1], center, hop=max(hop, 1)) if x.ndim == 2 else 1
    kind = c64 if output == "complex" else f32
    return lambda: {
        "cpu": lambda: _cpu.stft_cpu(x, window, N_FFT, hop, center, output),
        "metal": lambda: metal().stft_staged(x, window, N_FFT, hop, center, output),
        "ffi": lambda: ffi_run("tonvik_stft", ((len(x), BINS, frames), kind), x, window_of(window),
                               output_layouts=frame_major(frames), has_side_effect=True, n_fft=N_FFT, hop=hop,
                               center=int(center), win_kind=0, output=output, eps=1e-10),
    }


def stft_adjoint_mode(gS, output="power"):
    """_cpu reads gS band-major with band_major=True, as the target does."""
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_mode_cpu(gS, X, HANN, N_FFT, HOP, True, output, band_major=True),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint_mode", (X.shape, f32), gS, X, HANN, n_fft=N_FFT, hop=HOP,
                               center=1, output=output, eps=1e-10),
    }


def stft_adjoint(length, center):
    gX = np.ones((2, BINS, 1), c64)
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_cpu(gX, HANN, N_FFT, HOP, center, length, band_major=True),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint", ((2, length), f32), gX, HANN, n_fft=N_FFT, hop=HOP,
                               center=int(center), length=length),
    }


def only(module, calls):
    """One module's call of a row: for a text that the other modules word their own way."""
    return lambda: {module: calls()[module]}


def stft_empty_window():
    """_cpu and _metal read an empty window array as hann; the targets, which take samples only, refuse it."""
    empty = np.zeros(0, f32)
    return lambda: {
        "cpu": lambda: _cpu.stft_cpu(X, empty, N_FFT, HOP, True, "power"),
        "metal": lambda: metal().stft_staged(X, empty, N_FFT, HOP, True, "power"),
        "cpu hann": lambda: _cpu.stft_cpu(X, "hann", N_FFT, HOP, True, "power"),
    }


def plane(*shape, seed=2):
    return np.random.default_rng(seed).standard_normal(shape).astype(f32)


NAN_WINDOW = np.full(N_FFT, np.nan, f32)
SHORT = r"^(INVALID_ARGUMENT: )?{}: input of 10 samples is shorter than {} with center=False$"
WRONG_WINDOW = r"window.* \(16\) samples, got {}"

STFT_ROWS = [
    row("stft", "window", "n_fft", stft(HANN), tol=1e-4),
    row("stft", "window", "n_fft-1", stft(HANN[:-1]), refusal=WRONG_WINDOW.format(15)),
    row("stft", "window", "n_fft+1", stft(np.append(HANN, 1.0).astype(f32)), refusal=WRONG_WINDOW.format(17)),
    row("stft", "window", "empty", stft_empty_window(), tol=1e-4),
    row("stft", "window", "empty target", lambda: {"ffi": stft(np.zeros(0, f32))()["ffi"]},
        refusal=WRONG_WINDOW.format(0)),
    row("stft", "window", "zero", stft(np.zeros(N_FFT, f32))),
    row("stft", "window", "nan", stft(NAN_WINDOW)),
    row("stft", "window", "2-D", stft(HANN[None]), refusal="1-D"),
    row("stft", "y", "1-D", stft(x=X[0]), refusal=r"\(batch, samples\)"),
    row("stft", "hop", 0, stft(hop=0), refusal=r"stft: .*hop must be"),
    # A boolean attribute is true when nonzero, as Python reads the flag of the other modules.
    row("stft", "center", 2, stft(center=2), tol=1e-4),
    row("stft", "hop", "n_fft+4", stft(hop=N_FFT + 4), tol=1e-4),
    row("stft", "output", "bogus", stft(output="bogus"), refusal="output must be one of .*; got 'bogus'"),
    # Uncentred, a signal shorter than n_fft has no frame: refused, never a plane of none.
    row("stft", "y", "short uncentred", stft(x=X[:, :10], center=False),
        refusal=SHORT.format("stft", "n_fft")),
    row("stft", "y", "n_fft uncentred", stft(x=X[:, :N_FFT], center=False), tol=1e-4),
    row("stft_adjoint", "length", "short uncentred", stft_adjoint(10, False),
        refusal=r"^(INVALID_ARGUMENT: )?stft_adjoint: input of 10 samples is shorter than n_fft with center=False$"),
    row("stft_adjoint_mode", "output", "complex", stft_adjoint_mode(plane(2, BINS, FRAMES), "complex"),
        refusal=r"^(INVALID_ARGUMENT: )?stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint "
                r"for complex gradients$"),
    row("stft_adjoint_mode", "output", "magnitude", stft_adjoint_mode(plane(2, BINS, FRAMES), "magnitude")),
    row("stft_adjoint_mode", "gS", "frames+1", stft_adjoint_mode(plane(2, BINS, FRAMES + 1)),
        refusal=r"stft.*: gradient frames must equal the frame count of x \(17\), got 18"),
    row("stft_adjoint_mode", "gS", "frames-1", stft_adjoint_mode(plane(2, BINS, FRAMES - 1)),
        refusal=r"stft.*: gradient frames must equal the frame count of x \(17\), got 16"),
    row("stft_adjoint_mode", "gS", "bins+1", stft_adjoint_mode(plane(2, BINS + 1, FRAMES)),
        refusal=r"stft.*n_fft/2 ?\+ ?1 \(9\)"),
]


# ---- inverse STFT and Griffin-Lim ----

Z = (plane(2, 5, BINS, seed=3) + 1j * plane(2, 5, BINS, seed=4)).astype(c64)  # (batch, frames, bins)


def natural_length(frames, hop=HOP, center=True):
    """The samples of frames overlap-added, the centre padding cut (n_fft is even)."""
    return (frames - 1) * hop + (0 if center else N_FFT)


def istft(window="hann", Zf=Z, hop=HOP, center=True, length=24):
    Zb = np.ascontiguousarray(Zf.transpose(0, 2, 1))
    samples = length if length >= 0 else natural_length(Zf.shape[1], hop, center)
    return lambda: {
        "cpu": lambda: _cpu.istft_cpu(Zf, window, N_FFT, hop, center, length),
        "metal": lambda: metal().istft_staged(Zf, window, N_FFT, hop, center, length),
        "ffi": lambda: ffi_run("tonvik_istft", ((len(Zf), samples), f32), Zb, window_of(window), has_side_effect=True,
                               n_fft=N_FFT, hop=hop, center=int(center), out_len=length),
    }


def istft_adjoint(window="hann", nf=5):
    gy = plane(2, 32, seed=5)
    return lambda: {
        "cpu": lambda: _cpu.istft_adjoint_cpu(gy, window, N_FFT, HOP, True, nf),
        "ffi": lambda: ffi_run("tonvik_istft_adjoint", ((2, nf, BINS), c64), gy, window_of(window), n_fft=N_FFT,
                               hop=HOP, center=1, nf=nf),
    }


def griffinlim(window="hann", hop=HOP, center=True, length=-1, modules=("cpu", "metal", "ffi")):
    S = np.abs(Z)
    ang = np.exp(1j * np.angle(Z)).astype(c64)
    samples = length if length >= 0 else natural_length(5, hop, center)
    calls = {
        "cpu": lambda: _cpu.griffinlim_cpu(S, ang, window, N_FFT, hop, center, 2, 0.5, length),
        "metal": lambda: metal().griffinlim_staged(S, ang, window, N_FFT, hop, center, 2, 0.5, length),
        "ffi": lambda: ffi_run("tonvik_griffinlim", ((2, samples), f32), S, ang, window_of(window),
                               has_side_effect=True, n_fft=N_FFT, hop=hop, center=int(center), n_iter=2, momentum=0.5,
                               length=length),
    }
    return lambda: {name: calls[name] for name in modules}


NOLA = "window/hop combination violates NOLA"
ISTFT_ROWS = [
    row("istft", "window", "hann", istft(), tol=1e-4),
    # Past the samples the frames cover: zeros.
    row("istft", "length", "past the frames", istft(length=32), tol=1e-4),
    # Negative: the natural length; 0: no samples.
    row("istft", "length", -1, istft(length=-1), tol=1e-4),
    row("istft", "length", 0, istft(length=0)),
    row("istft", "center", 2, istft(center=2), tol=1e-4),
    row("istft", "window", "zero", istft(np.zeros(N_FFT, f32)), refusal=NOLA),
    row("istft", "window", "nan", istft(NAN_WINDOW), refusal=NOLA),
    row("istft", "window", "blackman at hop n_fft", istft("blackman", hop=N_FFT, center=False), refusal=NOLA),
    row("istft", "window", "n_fft+1", istft(np.append(HANN, 1.0).astype(f32)), refusal=WRONG_WINDOW.format(17)),
    row("istft", "window", "n_fft-1", istft(HANN[:-1]), refusal=WRONG_WINDOW.format(15)),
    row("istft", "Z", "bins+1", istft(Zf=np.pad(Z, ((0, 0), (0, 0), (0, 1)))), refusal=r"n_fft/2 ?\+ ?1"),
    row("istft", "Z", "bins-1", istft(Zf=Z[:, :, :-1]), refusal=r"n_fft/2 ?\+ ?1"),
    row("istft", "hop", "n_fft+1", istft(hop=N_FFT + 1), refusal=r"istft: hop must be in \[1, n_fft\]"),
    row("istft", "hop", 0, istft(hop=0), refusal=r"istft: hop must be in \[1, n_fft\]"),
    row("istft_adjoint", "window", "zero", istft_adjoint(np.zeros(N_FFT, f32)), refusal=NOLA),
    row("istft_adjoint", "window", "n_fft+1", istft_adjoint(np.append(HANN, 1.0).astype(f32)),
        refusal=WRONG_WINDOW.format(17)),
    # Any length >= 0 is given exactly: cut short, or zeros past the last sample a frame covers (28).
    row("griffinlim", "length", "past the frames", griffinlim(length=40), tol=1e-4),
    row("griffinlim", "length", 5, griffinlim(length=5), tol=1e-4),
    row("griffinlim", "length", 0, griffinlim(length=0)),
    row("griffinlim", "center", 2, griffinlim(center=2), tol=1e-4),
    row("griffinlim", "window", "zero", griffinlim(np.zeros(N_FFT, f32)), refusal=NOLA),
    row("griffinlim", "window", "blackman at hop n_fft", griffinlim("blackman", hop=N_FFT, center=False),
        refusal=NOLA),
    row("griffinlim", "window", "n_fft+1", griffinlim(np.append(HANN, 1.0).astype(f32)),
        refusal=WRONG_WINDOW.format(17)),
]


# ---- mel and cepstra ----

def mel(output="power", window=HANN, x=X, hop=HOP, center=True, fb=FB):
    frames = frames_of(x.shape[-1], center, hop=max(hop, 1))
    return lambda: {
        "cpu": lambda: _cpu.mel_cpu(x, window, fb, N_FFT, hop, center, 2.0, output),
        "metal": lambda: metal().mel_staged(x, window, fb, N_FFT, hop, center, 2.0, output),
        "ffi": lambda: ffi_run("tonvik_mel", ((len(x), len(FB), frames), f32), x, window_of(window),
                               output_layouts=frame_major(frames), has_side_effect=True, plan_key=MEL_KEY,
                               n_fft=N_FFT, hop=hop, center=int(center), win_kind=0, output=output, power=2.0,
                               eps=1e-10),
    }


def mel_adjoint(frames=FRAMES, bands=len(FB)):
    gm = plane(2, bands, frames, seed=6)
    return lambda: {
        "cpu": lambda: _cpu.mel_adjoint_cpu(gm, X, HANN, FB, N_FFT, HOP, True, 2.0, "power", band_major=True),
        "ffi": lambda: ffi_run("tonvik_mel_adjoint", (X.shape, f32), gm, X, HANN, plan_key=MEL_KEY, n_fft=N_FFT,
                               hop=HOP, center=1, win_kind=0, output="power", power=2.0, eps=1e-10),
    }


def cepstra(window=HANN, x=X, center=True):
    """window_of: the target takes the window's samples, of either precision."""
    frames = frames_of(x.shape[-1], center)
    return lambda: {
        "cpu": lambda: _cpu.cepstra_cpu(x, window, FB, N_FFT, HOP, center, N_OUT, 0.0, 80.0),
        "metal": lambda: metal().cepstra_staged(x, window, FB, N_FFT, HOP, center, N_OUT, 0.0, 80.0),
        "ffi": lambda: ffi_run("tonvik_cepstra", ((len(x), N_OUT, frames), f32), x, window,
                               output_layouts=frame_major(frames), has_side_effect=True, plan_key=CEP_KEY,
                               n_fft=N_FFT, hop=HOP, center=int(center), win_kind=0, top_db=80.0, eps=1e-10),
    }


def filterbank_1d(op):
    fb = FB[0]
    if op == "mel":
        return lambda: {"cpu": lambda: _cpu.mel_cpu(X, HANN, fb, N_FFT, HOP, True, 2.0, "power"),
                        "metal": lambda: metal().mel_staged(X, HANN, fb, N_FFT, HOP, True, 2.0, "power")}
    return lambda: {"cpu": lambda: _cpu.cepstra_cpu(X, HANN, fb, N_FFT, HOP, True, N_OUT, 0.0, 80.0),
                    "metal": lambda: metal().cepstra_staged(X, HANN, fb, N_FFT, HOP, True, N_OUT, 0.0, 80.0)}


MEL_ROWS = [
    row("mel", "output", "power", mel(), tol=1e-4),
    row("mel", "output", "db", mel("db"), tol=1e-4),
    # A mel plane sums powers or their dB: the other forms are refused, never computed as power.
    row("mel", "output", "magnitude", mel("magnitude"), refusal="output must be 'power' or 'db'"),
    row("mel", "output", "complex", mel("complex"), refusal="output must be 'power' or 'db'"),
    row("mel", "output", "bogus", mel("bogus"), refusal="output must be one of .*; got 'bogus'"),
    row("mel", "window", "n_fft+1", mel(window=np.append(HANN, 1.0).astype(f32)), refusal=WRONG_WINDOW.format(17)),
    row("mel", "window", "n_fft-1", mel(window=HANN[:-1]), refusal=WRONG_WINDOW.format(15)),
    row("mel", "hop", 0, mel(hop=0), refusal="mel: .*hop must be"),
    row("mel", "center", 2, mel(center=2), tol=1e-4),
    row("mel", "y", "short uncentred", mel(x=X[:, :10], center=False), refusal=SHORT.format("mel", "n_fft")),
    row("mel", "filterbank", "1-D", filterbank_1d("mel"), refusal="filterbank must be 2-D"),
    row("mel_adjoint", "g", "frames+1", mel_adjoint(FRAMES + 1), refusal=r"^(INVALID_ARGUMENT: )?mel_adjoint: .*frames"),
    row("mel_adjoint", "g", "frames-1", mel_adjoint(FRAMES - 1), refusal=r"^(INVALID_ARGUMENT: )?mel_adjoint: .*frames"),
    # The filterbank sets the band count: the gradient is the argument at fault.
    row("mel_adjoint", "g", "bands+1", mel_adjoint(bands=len(FB) + 1),
        refusal=r"^(INVALID_ARGUMENT: )?mel_adjoint: (gM must have the filterbank's 4 bands, got 5|"
                r"g must have shape \(batch, n_mels, frames\) = \(2, 4, 17\), got \(2, 5, 17\))"),
    row("cepstra", "window", "hann", cepstra(), tol=1e-3),
    row("cepstra", "window", "float64", cepstra(HANN.astype(np.float64)), tol=1e-3),
    row("cepstra", "center", 2, cepstra(center=2), tol=1e-3),
    row("cepstra", "window", "n_fft+1", cepstra(np.append(HANN, 1.0).astype(f32)), refusal=WRONG_WINDOW.format(17)),
    row("cepstra", "y", "short uncentred", cepstra(x=X[:, :10], center=False), refusal=SHORT.format("cepstra", "n_fft")),
    row("cepstra", "filterbank", "1-D", filterbank_1d("cepstra"), refusal="filterbank must be 2-D"),
]


# ---- RMS ----

def rms(x=X, frame_length=N_FFT, hop=HOP, center=True):
    frames = 1 if hop == 0 else frames_of(x.shape[-1], center, max(frame_length, 1), max(hop, 1))
    return lambda: {
        "cpu": lambda: _cpu.rms_cpu(x, frame_length, hop, center),
        "metal": lambda: metal().rms_staged(x, frame_length, hop, center),
        "ffi": lambda: ffi_run("tonvik_rms", ((len(x), frames), f32), x, has_side_effect=True,
                               frame_length=frame_length, hop=hop, center=int(center)),
    }


def rms_adjoint(hop):
    r = _cpu.rms_cpu(X, N_FFT, hop, True)
    gy = np.ones_like(r)
    return lambda: {
        "cpu": lambda: _cpu.rms_adjoint_cpu(X, r, gy, N_FFT, hop, True),
        "ffi": lambda: ffi_run("tonvik_rms_adjoint", (X.shape, f32), X, r, gy, frame_length=N_FFT, hop=hop,
                               center=1),
    }


RMS_ROWS = [
    # hop 0 is the grid of one frame.
    row("rms", "hop", 0, rms(hop=0), tol=1e-4),
    row("rms", "hop", "0 uncentred", rms(hop=0, center=False), tol=1e-4),
    row("rms", "hop", "frame_length+4", rms(hop=N_FFT + 4), tol=1e-4),
    # Centred frames fold a signal shorter than half a frame again and again.
    row("rms", "y", "short centred", rms(x=X[:, :5]), tol=1e-4),
    row("rms", "y", "half a frame centred", rms(x=X[:, :N_FFT // 2]), tol=1e-4),
    row("rms", "y", "short uncentred", rms(x=X[:, :10], center=False), refusal=SHORT.format("rms", "frame_length")),
    row("rms", "hop", -1, rms(hop=-1), refusal="rms: hop must"),
    row("rms", "center", 2, rms(center=2), tol=1e-4),
    row("rms", "frame_length", 0, rms(frame_length=0), refusal="rms: frame_length must"),
    row("rms_adjoint", "hop", 0, rms_adjoint(0), tol=1e-4),
]


# ---- convolution and the inverse real FFT ----

def conv_direct(start, outlen):
    a, b = X, X[:1, :5]
    return lambda: {
        "cpu": lambda: _cpu.conv_direct_cpu(a, b, start, outlen),
        "metal": lambda: metal().conv_direct_staged(a, b, start, outlen),
        "ffi": lambda: ffi_run("tonvik_conv_direct", ((2, outlen), f32), a, b, start=start),
    }


def conv_fft(nf, start, outlen):
    a, b = X, X[:1, :5]
    return lambda: {
        "cpu": lambda: _cpu.conv_fft_cpu(a, b, nf, start, outlen),
        "metal": lambda: metal().conv_fft_staged(a, b, nf, start, outlen),
        "ffi": lambda: ffi_run("tonvik_conv_fft", ((2, outlen), f32), a, b, nf=nf, start=start),
    }


def conv_adjoint(nf, sl_start, sl_len):
    gy, w = X[:, :40], X[:1, :5]
    return lambda: {
        "cpu": lambda: _cpu.conv_adjoint_cpu(gy, w, nf, 0, sl_start, sl_len, False),
        "ffi": lambda: ffi_run("tonvik_conv_adjoint", ((2, sl_len), f32), gy, w, nf=nf, off=0, sl_start=sl_start,
                               sum_rows=0),
    }


def conv_outlen(op):
    a, b = X, X[:1, :5]
    if op == "conv_direct":
        return lambda: {"cpu": lambda: _cpu.conv_direct_cpu(a, b, 0, -1),
                        "metal": lambda: metal().conv_direct_staged(a, b, 0, -1)}
    return lambda: {"cpu": lambda: _cpu.conv_fft_cpu(a, b, 128, 0, -1),
                    "metal": lambda: metal().conv_fft_staged(a, b, 128, 0, -1)}


def conv_adjoint_rows_1d():
    gy = X[:, :8]
    return lambda: {
        "cpu": lambda: _cpu.conv_adjoint_cpu(gy, X[0, :5], 16, 0, 4, 8, False),
        "ffi": lambda: ffi_run("tonvik_conv_adjoint", ((2, 8), f32), gy, X[0, :5], nf=16, off=0, sl_start=4,
                               sum_rows=0),
    }


def fft_inverse(inverse):
    Xf = (plane(2, 8, seed=8) + 1j * plane(2, 8, seed=9)).astype(c64)
    return lambda: {
        "cpu": lambda: _cpu.fft_cpu(Xf, inverse),
        "metal": lambda: metal().fft_staged(Xf, inverse),
        "ffi": lambda: ffi_run("tonvik_fft", (Xf.shape, c64), Xf, inverse=inverse),
    }


def conv_adjoint_summed(sum_rows):
    gy, w = X[:, :40], X[:1, :5]
    return lambda: {
        "cpu": lambda: _cpu.conv_adjoint_cpu(gy, w, 64, 0, 4, 8, sum_rows),
        "ffi": lambda: ffi_run("tonvik_conv_adjoint", ((1, 8), f32), gy, w, nf=64, off=0, sl_start=4,
                               sum_rows=sum_rows),
    }


def lfilter(a):
    b = np.array([0.5, 0.25], f32)
    return lambda: {
        "cpu": lambda: _cpu.lfilter_cpu(X, b, a, None, None),
        "ffi": lambda: ffi_run("tonvik_lfilter", (X.shape, f32), X, b, a, np.zeros(1, f32), np.zeros(1, f32),
                               np.zeros(1, f32), hzi=0),
    }


def irfft(n, bins):
    Xf = np.ones((2, bins), c64)
    return lambda: {
        "cpu": lambda: _cpu.irfft_cpu(Xf, n),
        "metal": lambda: metal().irfft_staged(Xf, n),
        "ffi": lambda: ffi_run("tonvik_irfft", ((2, max(n, 0)), f32), Xf, has_side_effect=True, n=n),
    }


CONV_ROWS = [
    # Any window of the response: zeros outside the convolution.
    row("conv_direct", "start", "past the full convolution", conv_direct(70, 5)),
    row("conv_direct", "start", "negative", conv_direct(-3, 5)),
    row("conv_direct", "outlen", "past the full convolution", conv_direct(60, 20), tol=1e-4),
    # The FFT entries wrap the tail onto the start when nf is shorter than the convolution.
    row("conv_fft", "nf", "shorter than the convolution", conv_fft(66, 0, 66), tol=1e-4),
    row("conv_fft", "nf", "shorter than a", conv_fft(48, 0, 48),
        refusal="a rows of 64 samples at offset 0 do not fit nf = 48"),
    row("conv_fft", "outlen", "past the convolution within nf", conv_fft(80, 60, 20), tol=1e-4),
    row("conv_fft", "outlen", "past nf", conv_fft(80, 70, 20),
        refusal=r"conv.*: the window .* is outside \[0, nf = 80\)"),
    row("conv_adjoint", "nf", "shorter than the convolution", conv_adjoint(40, 4, 30), tol=1e-4),
    row("conv_adjoint", "sl_len", "past nf", conv_adjoint(40, 20, 30),
        refusal=r"conv_adjoint: the window .* is outside"),
    row("conv_direct", "outlen", -1, conv_outlen("conv_direct"), refusal="conv_direct: outlen must be non-negative"),
    row("conv_fft", "outlen", -1, conv_outlen("conv_fft"), refusal="conv: outlen must be non-negative"),
    row("conv_adjoint", "w", "1-D", conv_adjoint_rows_1d(), refusal=r"conv_adjoint: .*(2-D|rank-2)"),
    row("fft", "inverse", 2, fft_inverse(2), tol=1e-5),
    row("conv_adjoint", "sum_rows", 2, conv_adjoint_summed(2), tol=1e-4),
    row("lfilter", "a", "0-D", lfilter(np.array(1.0, f32)), refusal="lfilter: coefficients must be 1-D"),
    row("lfilter", "a", "2-D", lfilter(np.ones((1, 1), f32)), refusal="lfilter: coefficients must be 1-D"),
    row("irfft", "n", -2, irfft(-2, 0), refusal="irfft: n must be"),
    row("irfft", "n", 0, irfft(0, 1), refusal="irfft: n must be"),
    row("irfft", "n", 4, irfft(4, 3)),
]


# ---- constant-Q and chroma: the declared plane is empty wherever an attribute is negative ----

def cqt(n_bins=CQT_BINS, frames=CQT_FRAMES, output="magnitude"):
    shape = (2, max(n_bins, 0), max(frames, 0))
    return lambda: {
        "cpu": lambda: _cpu.cqt_cpu(Y, N_LEVELS, OCTAVES, TAPS, n_bins, frames, output),
        "metal": lambda: metal().cqt_staged(Y, N_LEVELS, OCTAVES, TAPS, "", n_bins, frames, output),
        "ffi": lambda: ffi_run("tonvik_cqt", (shape, f32), Y, has_side_effect=True, plan_key=CQT_KEY, n_bins=n_bins,
                               frames=frames, output=output, eps=1e-10),
    }


def chroma(n_bins=CQT_BINS, frames=CQT_FRAMES):
    shape = (2, 12, max(frames, 0))
    return lambda: {
        "cpu": lambda: _cpu.chroma_cpu(Y, N_LEVELS, OCTAVES, TAPS, CLASSES, n_bins, 12, frames),
        "metal": lambda: metal().chroma_staged(Y, N_LEVELS, OCTAVES, TAPS, CLASSES, "", n_bins, 12, frames),
        "ffi": lambda: ffi_run("tonvik_chroma", (shape, f32), Y, has_side_effect=True, plan_key=CQT_KEY,
                               n_bins=n_bins, n_chroma=12, frames=frames),
    }


def cqt_adjoint(shape):
    gc = plane(*shape, seed=10)
    return lambda: {
        "cpu": lambda: _cpu.cqt_adjoint_cpu(gc, Y, N_LEVELS, OCTAVES, TAPS, CQT_BINS, CQT_FRAMES, "magnitude"),
        "ffi": lambda: ffi_run("tonvik_cqt_adjoint", (Y.shape, f32), gc, Y, plan_key=CQT_KEY, n_bins=CQT_BINS,
                               frames=CQT_FRAMES, output="magnitude", eps=1e-10),
    }


def chroma_adjoint(shape):
    gc = plane(*shape, seed=11)
    return lambda: {
        "cpu": lambda: _cpu.chroma_adjoint_cpu(gc, Y, N_LEVELS, OCTAVES, TAPS, CLASSES, CQT_BINS, 12, CQT_FRAMES),
        "ffi": lambda: ffi_run("tonvik_chroma_adjoint", (Y.shape, f32), gc, Y, plan_key=CQT_KEY, n_bins=CQT_BINS,
                               n_chroma=12, frames=CQT_FRAMES),
    }


C = (plane(2, CQT_BINS, CQT_FRAMES, seed=12) + 1j * plane(2, CQT_BINS, CQT_FRAMES, seed=13)).astype(c64)


def icqt_direct(length):
    return lambda: {
        "cpu": lambda: _cpu.icqt_direct_cpu(C, length, CQT_BINS, CQT_FRAMES, 16, INVERSE),
        "metal": lambda: metal().icqt_direct_staged(C, length, CQT_BINS, CQT_FRAMES, 16, INVERSE),
        "ffi": lambda: ffi_run("tonvik_icqt_direct", ((2, max(length, 0)), f32), C, has_side_effect=True,
                               plan_key=CQT_KEY, hop=16, length=length),
    }


def icqt_cg(Cb):
    y0 = Y
    return lambda: {
        "cpu": lambda: _cpu.icqt_cg_cpu(Cb, y0, N_LEVELS, OCTAVES, TAPS, Cb.shape[1], Cb.shape[2], 1),
        "metal": lambda: metal().icqt_cg_staged(Cb, y0, N_LEVELS, OCTAVES, TAPS, "", Cb.shape[1], Cb.shape[2], 1),
        "ffi": lambda: ffi_run("tonvik_icqt_cg", (y0.shape, f32), Cb, y0, plan_key=CQT_KEY, n_iter=1),
    }


G_SHAPE = r"g must have shape \(2, {}, 19\)"

CQT_ROWS = [
    row("cqt", "n_bins", CQT_BINS, cqt(), tol=1e-4),
    row("cqt", "n_bins", -5, cqt(n_bins=-5), refusal="cqt: .*n_bins"),
    row("cqt", "frames", -7, cqt(frames=-7), refusal="cqt: frames must be non-negative, got -7"),
    row("cqt", "frames", 0, cqt(frames=0)),
    row("cqt", "output", "bogus", cqt(frames=0, output="bogus"), refusal="output must be one of .*; got 'bogus'"),
    row("chroma", "frames", -7, chroma(frames=-7), refusal="frames must be non-negative, got -7"),
    # A gradient plane is read at the strides of its full shape: as many values in another one are refused.
    row("cqt_adjoint", "g", "right", cqt_adjoint((2, CQT_BINS, CQT_FRAMES)), tol=1e-4),
    *[row("cqt_adjoint", "g", str(shape), cqt_adjoint(shape), refusal="cqt_adjoint: " + G_SHAPE.format(CQT_BINS))
      for shape in [(2, CQT_FRAMES, CQT_BINS), (1, 2 * CQT_BINS, CQT_FRAMES), (2, CQT_BINS // 2, 2 * CQT_FRAMES),
                    (2, CQT_BINS, CQT_FRAMES + 1), (2, CQT_BINS + 1, CQT_FRAMES), (3, CQT_BINS, CQT_FRAMES),
                    (2 * CQT_BINS * CQT_FRAMES,)]],
    row("chroma_adjoint", "g", "right", chroma_adjoint((2, 12, CQT_FRAMES)), tol=1e-4),
    *[row("chroma_adjoint", "g", str(shape), chroma_adjoint(shape), refusal="chroma_adjoint: " + G_SHAPE.format(12))
      for shape in [(2, CQT_FRAMES, 12), (1, 24, CQT_FRAMES), (2, 12, CQT_FRAMES - 1)]],
    row("icqt_direct", "length", -1, icqt_direct(-1), refusal="icqt_direct: .*length must be"),
    row("icqt_direct", "length", 0, icqt_direct(0)),
    # Bins the octaves do not fit: _cpu and _metal name the shared forward check.
    row("icqt_cg", "C", "bins-1", icqt_cg(C[:, :-1]), refusal=r"octave 0: bins \[12, 24\) lie outside \[0, 23\)$"),
    row("icqt_cg", "C", "bins-1, named", only("ffi", icqt_cg(C[:, :-1])), refusal="icqt_cg: octave 0: bins"),
    row("chroma", "n_bins", -5, chroma(n_bins=-5), refusal="n_bins"),
]


# ---- onset strength and tonnetz: no frames is an empty result (no bins has no onset) ----

def onset(S):
    return lambda: {
        "cpu": lambda: _cpu.onset_strength_band_cpu(S),
        "metal": lambda: metal().onset_strength_staged(S),
        "ffi": lambda: ffi_run("tonvik_onset_strength", ((S.shape[0], S.shape[2]), f32), S,
                               input_layouts=[frame_major(S.shape[2])], has_side_effect=True),
    }


def onset_adjoint(S):
    gy = np.ones((S.shape[0], S.shape[2]), f32)
    return lambda: {
        "cpu": lambda: _cpu.onset_strength_band_adjoint_cpu(S, gy),
        "ffi": lambda: ffi_run("tonvik_onset_strength_adjoint", (S.shape, f32), gy, S,
                               input_layouts=[None, frame_major(S.shape[2])], output_layouts=frame_major(S.shape[2]),
                               has_side_effect=True),
    }


def tonnetz(chroma):
    frames = chroma.shape[2]
    return lambda: {
        "cpu": lambda: _cpu.tonnetz_band_cpu(chroma),
        "metal": lambda: metal().tonnetz_staged(chroma),
        "ffi": lambda: ffi_run("tonvik_tonnetz", ((len(chroma), 6, frames), f32), chroma,
                               input_layouts=[frame_major(frames)], output_layouts=frame_major(frames),
                               has_side_effect=True),
    }


def tonnetz_adjoint(chroma):
    frames = chroma.shape[2]
    gy = plane(len(chroma), 6, frames, seed=14)
    return lambda: {
        "cpu": lambda: _cpu.tonnetz_band_adjoint_cpu(chroma, gy),
        "ffi": lambda: ffi_run("tonvik_tonnetz_adjoint", (chroma.shape, f32), gy, chroma,
                               input_layouts=[frame_major(frames)] * 2, output_layouts=frame_major(frames),
                               has_side_effect=True),
    }


def contrast_adjoint(bands=3, batch=2):
    """_cpu takes rows (batch x frames, bins); the target the same memory as a frame-major plane."""
    frames, bt, bq = 3, np.array([0, 2, 5, 9], np.int32), np.array([1, 2, 3], np.int32)
    M = np.abs(plane(2, BINS, frames, seed=17)) + 0.1
    gy = plane(batch, bands, frames, seed=18)
    rows = lambda p: np.ascontiguousarray(p.transpose(0, 2, 1)).reshape(-1, p.shape[1])
    return lambda: {
        "cpu": lambda: _cpu.contrast_adjoint_cpu(rows(M), rows(gy), bt, bq, 1e-10, True),
        "ffi": lambda: rows(ffi_run("tonvik_contrast_plane_adjoint", (M.shape, f32), gy, M, bt, bq,
                                    input_layouts=[FM, FM, None, None], output_layouts=FM, maxpad=0, amin=1e-10,
                                    linear=1)),
    }


def spectral_adjoint(gy_rows):
    """gy_rows: _cpu's gradient, one value per frame row; the target takes it as (batch, frames) or the shape
    given."""
    M = np.abs(plane(2, BINS, 3, seed=21)) + 0.1
    rows = np.ascontiguousarray(M.transpose(0, 2, 1)).reshape(6, BINS)
    gy_plane = gy_rows.reshape(2, 3) if gy_rows.shape == (6,) else gy_rows.reshape((2, -1) + gy_rows.shape[1:])
    back = lambda p: np.ascontiguousarray(p.transpose(0, 2, 1)).reshape(6, BINS)
    return lambda: {
        "cpu": lambda: _cpu.spectral_adjoint_cpu(rows, gy_rows, 0, 1.0, 2.0, 1e-10),
        "ffi": lambda: back(ffi_run("tonvik_spectral_plane_adjoint", (M.shape, f32), gy_plane, M,
                                    input_layouts=[None, FM], output_layouts=FM, stat=0, fstep=1.0, p=2.0,
                                    amin=1e-10)),
    }


def inverse_mel_adjoint(bins=BINS, frames=5):
    """_cpu takes one item's (frames, rows) planes; the target (1, rows, frames)."""
    M = plane(1, 4, 5, seed=19)
    g = plane(1, bins, frames, seed=20)
    return lambda: {
        "cpu": lambda: _cpu.inverse_mel_scale_adjoint_cpu(M[0].T.copy(), FB.T.copy(), g[0].T.copy(), True).T[None],
        "ffi": lambda: ffi_run("tonvik_inverse_mel_adjoint", (M.shape, f32), g, M, FB.T.copy(), clamp=1),
    }


MAGNITUDE = np.abs(plane(2, BINS, 6, seed=15))
CHROMA = np.abs(plane(2, 12, 6, seed=16))

FEATURE_ROWS = [
    row("onset_strength", "S", "6 frames", onset(MAGNITUDE), tol=1e-4),
    row("onset_strength", "S", "0 frames", onset(MAGNITUDE[:, :, :0])),
    row("onset_strength_adjoint", "S", "6 frames", onset_adjoint(MAGNITUDE), tol=1e-4),
    row("onset_strength_adjoint", "S", "0 frames", onset_adjoint(MAGNITUDE[:, :, :0])),
    row("tonnetz", "chroma", "6 frames", tonnetz(CHROMA), tol=1e-4),
    row("tonnetz", "chroma", "0 frames", tonnetz(CHROMA[:, :, :0])),
    row("tonnetz_adjoint", "chroma", "6 frames", tonnetz_adjoint(CHROMA), tol=1e-4),
    row("tonnetz_adjoint", "chroma", "0 frames", tonnetz_adjoint(CHROMA[:, :, :0])),
    # A gradient of the wrong shape is refused naming it.
    row("contrast_adjoint", "gy", "right", contrast_adjoint(), tol=1e-4),
    row("contrast_adjoint", "gy", "bands+1", contrast_adjoint(bands=4), refusal=r"\bgy\b"),
    row("contrast_adjoint", "gy", "bands-1", contrast_adjoint(bands=2), refusal=r"\bgy\b"),
    row("spectral_adjoint", "gy", "right", spectral_adjoint(plane(6, seed=22)), tol=1e-4),
    row("spectral_adjoint", "gy", "frames+1", spectral_adjoint(plane(8, seed=22)), refusal=r"\bgy\b"),
    row("spectral_adjoint", "gy", "2-D", spectral_adjoint(plane(6, 1, seed=22)), refusal=r"\bgy\b"),
    row("inverse_mel_adjoint", "g", "right", inverse_mel_adjoint(), tol=1e-4),
    row("inverse_mel_adjoint", "g", "bins+1", inverse_mel_adjoint(bins=BINS + 1), refusal=r"\bg\b"),
    row("inverse_mel_adjoint", "g", "frames-1", inverse_mel_adjoint(frames=4), refusal=r"\bg\b"),
]


@pytest.mark.parametrize("calls, refusal, tol",
                         STFT_ROWS + ISTFT_ROWS + MEL_ROWS + RMS_ROWS + CONV_ROWS + CQT_ROWS + FEATURE_ROWS)
def test_modules_agree(calls, refusal, tol):
    check(calls, refusal, tol)
