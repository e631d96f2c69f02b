"""The limits and layouts the README states for _metal, each measured: the convolution lengths past the FFT limit,
the IIR orders past the threadgroup memory, counts past 2^31 - 1 (refused before numpy copies an array), the layout
each resident entry reads and writes against its _cpu twin's, and how the FFT entries of every module take a 0-d
array, a list and a numpy scalar. Every refusal's text is the README's. The tensor types the resident entries refuse
are in test_parity_texts."""
import pathlib
import re

import numpy as np
import pytest
from metal_helpers import DeviceTensor
from plan_tables import halfband_taps, make_octaves, mel_filterbank

from tonvik import _cpu, _metal

T = _metal._testing
f32, f64, c64, c128 = np.float32, np.float64, np.complex64, np.complex128
README = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
TOO_LONG = "metal fft: n too large for the device's threadgroup memory"


def stated(text):
    """The README quotes the text a call raises (line breaks read as spaces)."""
    assert f'"{text}' in README, f"the README does not state {text!r}"


def on_device(fn, arrays, *args, shapes=None):
    """fn(*caps, *args) on device tensors holding the arrays (described with the shapes given, else their own)."""
    shapes = shapes or [None] * len(arrays)
    ts = [DeviceTensor(a, shape=s) for a, s in zip(arrays, shapes)]
    try:
        return fn(*[t.cap for t in ts], *args)
    finally:
        for t in ts:
            t.free()


def refuses(call, exc, text):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value).startswith(text), str(err.value)
    stated(text)


# ---- convolution lengths past the FFT limit: real rows as rfft takes nf, complex rows as fft ----

A, B = np.ones((2, 8), f32), np.ones((1, 3), f32)
NF_REFUSED = [(2 ** 24, False), (7_372_801 * 2 + 2, False), (2 ** 23, True), (7_372_801, True)]


@pytest.mark.parametrize("nf,complex_", NF_REFUSED)
def test_conv_lengths_past_the_fft_limit(nf, complex_):
    """Each refused nf is one the FFT of the same rows refuses; nothing is encoded, so no kernel compiles."""
    dt = c64 if complex_ else f32
    a, b, y = A.astype(dt), B.astype(dt), np.zeros((2, 8), dt)
    form = "cplx" if complex_ else "fft"
    assert _metal.route_explain("fft" if complex_ else "rfft", nf)["refused"] == TOO_LONG
    before = T.standin_counters()["cold_compiles"]
    for call in (lambda: getattr(_metal, f"conv_{form}_staged")(a, b, nf, 0, 8),
                 lambda: on_device(getattr(_metal, f"conv_{form}_resident"), [a, b, y], nf, 0, 8),
                 lambda: on_device(_metal.conv_adjoint_resident, [y, b, a], nf, 0, 2, 8, False)):
        refuses(call, RuntimeError, TOO_LONG)
    assert T.standin_counters()["cold_compiles"] == before
    assert "exceeds the threadgroup limit" not in README


# ---- IIR feedback orders: 32 at most on the GPU, any on _cpu ----

def test_iir_order_past_the_threadgroup_memory(rng):
    p, m1 = 33, 2
    b64, a64 = np.array([1.0, 0.5]), np.r_[1.0, 0.5 ** np.arange(1, p + 1) / p]  # stable: sum |a[1:]| < 1
    x = rng.standard_normal((2, 300))
    want = _cpu.lfilter_cpu(x, b64, a64[1:])  # _cpu filters the order (a without its leading 1)
    import scipy.signal
    assert np.abs(want - scipy.signal.lfilter(b64, a64, x)).max() < 1e-9
    cf = np.zeros(m1 + p + 8 * p * p, f32)
    text = "lfilter: p = 33 needs 33792 bytes of threadgroup memory, the device has 32768"
    x32, y32 = x.astype(f32), np.zeros((2, 300), f32)
    refuses(lambda: _metal.lfilter_staged(x32, cf, p, m1), ValueError, text)
    refuses(lambda: on_device(_metal.lfilter_resident, [x32, y32], cf, p, m1), ValueError, text)
    refuses(lambda: on_device(_metal.lfilter_pack_resident, [b64.astype(f32), a64[1:].astype(f32), cf], p, m1),
            ValueError, text)


# ---- counts past 2^31 - 1 ----

def wide(dtype, n=2 ** 31):
    """A (1, n) view of one element: numpy would copy 8n or 16n bytes to make it contiguous."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(1, n), strides=(0, 0))


LONG_ROWS = [
    ("fft_staged", lambda: _metal.fft_staged(wide(c128), False), "fft: n above 2147483647"),
    ("rfft_staged", lambda: _metal.rfft_staged(wide(f64)), "rfft: n above 2147483647"),
    ("irfft_staged", lambda: _metal.irfft_staged(wide(c128, 2 ** 30 + 2), 2 ** 31 - 1),
     "irfft: expected (rows, n/2+1)"),
    ("conv_fft_staged", lambda: _metal.conv_fft_staged(wide(f64), B, 2 ** 20, 0, 8), "conv:"),
    ("conv_cplx_staged", lambda: _metal.conv_cplx_staged(wide(c128), B, 2 ** 20, 0, 8), "conv:"),
    ("conv_direct_staged", lambda: _metal.conv_direct_staged(wide(f64), np.ones((3, 2)), 0, 8), "conv:"),
]


def test_long_rows_are_refused_before_any_copy(run_python):
    """Under a 3 GiB address-space cap a copy of the strided view (8 or 16 GiB) raised MemoryError first."""
    rows = "\n".join(f"    ({name!r}, {text!r})," for name, _, text in LONG_ROWS)
    code = (
        "import resource, sys, numpy as np\n"
        f"sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\n"
        "import test_metal_limits as t\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))\n"
        "for name, call, text in t.LONG_ROWS:\n"
        "    try:\n"
        "        call(); print(name, 'returned')\n"
        "    except Exception as e:\n"
        "        print(name, type(e).__name__, str(e).startswith(text), str(e)[:80])\n"
    )
    lines = run_python(code).splitlines()
    assert all(line.split()[1:3] in (["ValueError", "True"],) for line in lines), lines
    assert len(lines) == len(LONG_ROWS)
    stated("fft: n above 2147483647")


@pytest.mark.parametrize("entry,dtype,out_shape,args,text", [
    (_metal.fft_resident, c64, (1, 2 ** 31), (False,), "fft: n above 2147483647"),
    (_metal.rfft_resident, f32, (1, 2 ** 30 + 1), (), "rfft: n above 2147483647"),
])
def test_long_resident_rows(entry, dtype, out_shape, args, text):
    """Tensors described as (1, 2^31) over a small buffer: refused on their extents, before their buffers."""
    x = np.zeros((1, 4), dtype)
    refuses(lambda: on_device(entry, [x, np.zeros((1, 4), c64)], *args, shapes=[(1, 2 ** 31), out_shape]),
            ValueError, text)


@pytest.mark.parametrize("op", ["fft", "rfft"])
def test_route_explain_past_the_int_range(op):
    assert _metal.route_explain(op, 2 ** 31)["refused"] == f"{op}: n above 2147483647"
    assert _metal.route_explain(op, 2 ** 31 - 1)["refused"] == TOO_LONG  # a prime: no split, no padded length
    with pytest.raises(ValueError, match="route_explain: n_fft above 2147483647"):
        _metal.route_explain("stft", 2 ** 31)
    stated("route_explain: n_fft above 2147483647")
    stated("irfft: n above 2147483647")  # irfft_resident's n: test_metal_rfft


# ---- sizes of the layout tables ----

N_FFT, HOP, LEN = 64, 16, 256
BINS, FRAMES = N_FFT // 2 + 1, LEN // HOP + 1  # 33 bins, 17 frames: a transposition shows
FB = np.asarray(mel_filterbank(8, N_FFT), f32)


# ---- layouts: what each resident entry reads and writes against its _cpu twin, with bins != frames ----

def takes(call):
    """True when call returns, False when it refuses with ValueError."""
    try:
        call()
        return True
    except ValueError:
        return False


def twin_call(name, shape):
    """The _cpu twin given its tensor (batch 0: the shapes are checked, no kernel runs) in shape."""
    x = np.zeros((0, LEN))
    g = np.zeros(shape)
    fb = FB.astype(f64)
    return {
        "istft_resident": lambda: _cpu.istft_cpu(g.astype(c128), "hann", N_FFT, HOP, True, LEN),
        "stft_adjoint_resident": lambda: _cpu.stft_adjoint_cpu(g.astype(c128), "hann", N_FFT, HOP, True, LEN),
        "stft_adjoint_mode_resident": lambda: _cpu.stft_adjoint_mode_cpu(g, x, "hann", N_FFT, HOP, True, "power"),
        "mel_adjoint_resident": lambda: _cpu.mel_adjoint_cpu(g, x, "hann", fb, N_FFT, HOP, True, 2.0, "power"),
        "cepstra_adjoint_resident": lambda: _cpu.cepstra_adjoint_cpu(g, x, "hann", fb, N_FFT, HOP, True, 4, 0.0,
                                                                     80.0),
        "griffinlim_resident": lambda: _cpu.griffinlim_cpu(g, g.astype(c128), "hann", N_FFT, HOP, True, 1, 0.0, LEN),
        "cqt_adjoint_resident": lambda: _cpu.cqt_adjoint_cpu(g, np.zeros((0, 64)), *CQT, "magnitude"),
        "icqt_cg_resident": lambda: _cpu.icqt_cg_cpu(g.astype(c128), np.zeros((0, 64)), *CQT, 1),
    }[name]


def resident_call(name, shape):
    """The resident entry given the tensor (batch 0: the shapes are checked, no kernel runs) in shape."""
    x, out, x64 = np.zeros((0, LEN), f32), np.zeros((0, LEN), f32), np.zeros((0, 64), f32)
    g, z = np.zeros(shape, f32), np.zeros(shape, c64)
    return {
        "istft_resident": lambda: on_device(_metal.istft_resident, [z, out], "hann", N_FFT, HOP, True, LEN),
        "stft_adjoint_resident": lambda: on_device(_metal.stft_adjoint_resident, [z, out], "hann", N_FFT, HOP, True,
                                                   LEN),
        "stft_adjoint_mode_resident": lambda: on_device(_metal.stft_adjoint_mode_resident, [g, x, out], "hann",
                                                        N_FFT, HOP, True, "power", 1e-10, LEN),
        "mel_adjoint_resident": lambda: on_device(_metal.mel_adjoint_resident, [g, x, out], "hann", FB, N_FFT, HOP,
                                                  True, "power", 1e-10, 2.0, LEN),
        "cepstra_adjoint_resident": lambda: on_device(_metal.cepstra_adjoint_resident, [g, x, out], "hann", FB,
                                                      N_FFT, HOP, True, 4, 0.0, 80.0),
        "griffinlim_resident": lambda: on_device(_metal.griffinlim_resident, [g, z, out], "hann", N_FFT, HOP, True,
                                                 1, 0.0, LEN),
        "onset_strength_resident": lambda: on_device(_metal.onset_strength_resident, [g, np.zeros((0, FRAMES), f32)],
                                                     0, FRAMES, BINS),
        "onset_strength_adjoint_resident": lambda: on_device(_metal.onset_strength_adjoint_resident,
                                                             [g, np.zeros((0, FRAMES), f32), np.zeros(shape, f32)],
                                                             0, FRAMES, BINS),
        "cqt_adjoint_resident": lambda: on_device(_metal.cqt_adjoint_resident, [g, x64, x64], *CQT[:3], "", *CQT[3:],
                                                  "magnitude"),
        "icqt_cg_resident": lambda: on_device(_metal.icqt_cg_resident, [z, x64], *CQT[:3], "", *CQT[3:], 1),
        "stft_resident": lambda: on_device(_metal.stft_resident, [x, g], "hann", N_FFT, HOP, True, "power", 1e-10),
        "mel_resident": lambda: on_device(_metal.mel_resident, [x, g], "hann", FB, N_FFT, HOP, True, 2.0, "power",
                                          1e-10),
        "cepstra_resident": lambda: on_device(_metal.cepstra_resident, [x, g], "hann", FB, N_FFT, HOP, True, 4, 0.0,
                                              80.0),
    }[name]


# One octave of 12 bins over 64 samples, hop 16: 5 frames.
CQT = (1, make_octaves(1, 12, 64, 16), halfband_taps(), 12, 5)

# Tensors read: (entry, tensor, the twin's layout, the entry's), batch first.
FK, KF, MF, FM, CF, FC = ((0, FRAMES, BINS), (0, BINS, FRAMES), (0, 8, FRAMES), (0, FRAMES, 8), (0, 4, FRAMES),
                          (0, FRAMES, 4))
READS = [
    ("istft_resident", "Z", FK, KF),
    ("stft_adjoint_resident", "gX", FK, KF),
    ("stft_adjoint_mode_resident", "gS", FK, KF),
    ("mel_adjoint_resident", "gM", FM, MF),
    ("cepstra_adjoint_resident", "gc", CF, CF),
    ("griffinlim_resident", "S and ang", FK, FK),
    # onset_strength_band_cpu takes any (batch, bins, frames): it has no sizes to check a shape against.
    ("onset_strength_resident", "S", KF, FK),
    ("onset_strength_adjoint_resident", "S", KF, FK),
    ("cqt_adjoint_resident", "g", (0, 12, 5), (0, 12, 5)),
    ("icqt_cg_resident", "C", (0, 12, 5), (0, 12, 5)),
]


def swapped(shape):
    return shape[0], shape[2], shape[1]


@pytest.mark.parametrize("name,tensor,twin,own", READS, ids=[r[0] for r in READS])
def test_resident_layouts_against_the_twin(name, tensor, twin, own):
    """Each side takes its own layout and refuses the other; an entry whose layout is not its twin's is named in
    the README's list of those."""
    if not name.startswith("onset_strength"):
        assert takes(twin_call(name, twin)) and not takes(twin_call(name, swapped(twin)))
    assert takes(resident_call(name, own)) and not takes(resident_call(name, swapped(own)))
    listed = re.search(r"except where the entry's layout differs from its twin's: (.*?)\. Where bins", README)
    assert listed, "the README's list of resident layouts is gone"
    assert (f"`{name}`" in listed.group(1)) == (own != twin), listed.group(1)


# Outputs: the twin returns (batch, bands, frames) views of frame-major memory; the entry writes that memory as
# (batch, frames, bands), the README's output layout.
WRITES = [
    ("stft_resident", lambda: _cpu.stft_cpu(np.zeros((0, LEN)), "hann", N_FFT, HOP, True, "power"), FK),
    ("mel_resident", lambda: _cpu.mel_cpu(np.zeros((0, LEN)), "hann", FB.astype(f64), N_FFT, HOP, True, 2.0, "power"),
     FM),
    ("cepstra_resident", lambda: _cpu.cepstra_cpu(np.zeros((0, LEN)), "hann", FB.astype(f64), N_FFT, HOP, True, 4,
                                                  0.0, 80.0), FC),
]


@pytest.mark.parametrize("name,twin,own", WRITES, ids=[r[0] for r in WRITES])
def test_resident_outputs_against_the_twin(name, twin, own):
    got = twin()
    assert got.shape == swapped(own) and got.transpose(0, 2, 1).flags.c_contiguous
    assert takes(resident_call(name, own)) and not takes(resident_call(name, swapped(own)))
    shape = {FK: "(batch, frames, bins)", FM: "(batch, frames, n_mels)", FC: "(batch, frames, n_out)"}[own]
    assert f"`{name}` {shape}" in README


# ---- 0-d arrays, lists and numpy scalars through the FFT entries of every module ----

def ffi(target, result, operand, **attrs):
    from conftest import ffi_run

    return ffi_run(target, result, operand, **attrs)


ZERO_D = [
    ("_cpu.fft_cpu", lambda x: _cpu.fft_cpu(x, False), "fft: x must have shape (..., N)"),
    ("_cpu.rfft_cpu", lambda x: _cpu.rfft_cpu(x), "rfft: x must have shape (..., n)"),
    ("_cpu.irfft_cpu", lambda x: _cpu.irfft_cpu(x, 2), "irfft: X must have shape (..., n // 2 + 1)"),
    ("_metal.fft_staged", lambda x: _metal.fft_staged(x, False), "fft: expected (rows, n)"),
    ("_metal.rfft_staged", lambda x: _metal.rfft_staged(x), "rfft: expected (rows, n)"),
    ("_metal.irfft_staged", lambda x: _metal.irfft_staged(x, 2), "irfft: expected (rows, n/2+1)"),
    ("_metal.fft_resident", lambda x: on_device(_metal.fft_resident, [x.astype(c64), np.zeros(1, c64)], False),
     "fft: expected (rows, n)"),
    ("_metal.rfft_resident", lambda x: on_device(_metal.rfft_resident, [x.astype(f32), np.zeros(1, c64)]),
     "rfft: expected (rows, n)"),
    ("_metal.irfft_resident", lambda x: on_device(_metal.irfft_resident, [x.astype(c64), np.zeros(1, f32)], 2),
     "irfft: expected (rows, n/2+1)"),
    ("tonvik_fft", lambda x: ffi("tonvik_fft", ((), c128), x.astype(c128), inverse=0),
     "fft: buffers must have rank >= 1"),
    ("tonvik_rfft", lambda x: ffi("tonvik_rfft", ((), c128), x.astype(f64)), "rfft: buffers must have rank >= 1"),
    ("tonvik_irfft", lambda x: ffi("tonvik_irfft", ((), f64), x.astype(c128), n=1),
     "irfft: buffers must have rank >= 1"),
]


@pytest.mark.parametrize("name,call,text", ZERO_D, ids=[r[0] for r in ZERO_D])
def test_a_0d_array_is_refused_with_the_shape_text(name, call, text):
    """ValueError (INVALID_ARGUMENT from an FFI target) with the entry's shape text, in every module."""
    with pytest.raises(Exception) as err:
        call(np.array(1.0 + 0j))
    assert type(err.value).__name__ in ("ValueError", "JaxRuntimeError"), err.value
    assert text in str(err.value)
    if name.startswith("tonvik_"):
        assert "INVALID_ARGUMENT" in str(err.value)
    assert "A 0-d array is refused with ValueError" in README


LISTS = [
    ("_cpu.fft_cpu", lambda x: _cpu.fft_cpu(x, False), lambda x: np.fft.fft(x)),
    ("_cpu.rfft_cpu", lambda x: _cpu.rfft_cpu(x), lambda x: np.fft.rfft(x)),
    ("_cpu.irfft_cpu", lambda x: _cpu.irfft_cpu(x, 4), lambda x: np.fft.irfft(x, 4)),
    ("_metal.fft_staged", lambda x: _metal.fft_staged(x, False), lambda x: np.fft.fft(x)),
    ("_metal.rfft_staged", lambda x: _metal.rfft_staged(x), lambda x: np.fft.rfft(x)),
    ("_metal.irfft_staged", lambda x: _metal.irfft_staged(x, 4), lambda x: np.fft.irfft(x, 4)),
]


@pytest.mark.parametrize("name,call,want", LISTS, ids=[r[0] for r in LISTS])
def test_lists_and_scalars(name, call, want):
    """_cpu's FFT functions take numpy arrays only (TypeError for a list or a numpy scalar, as pybind11 matches
    arguments); the _metal entries convert both as numpy does, a scalar being 0-d."""
    rows = [[1.0, 2.0, 0.5]] if "irfft" in name else [[1.0, 2.0, 0.5, -1.0]]
    if name.startswith("_cpu"):
        for given in (rows, np.float64(1.0)):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                call(given)
        np.testing.assert_allclose(call(np.array(rows)), want(np.array(rows)), atol=1e-12)
    else:
        np.testing.assert_allclose(call(rows), want(np.array(rows)), atol=1e-5)
        with pytest.raises(ValueError, match="expected"):
            call(np.float64(1.0))
    assert "take numpy arrays only" in README
