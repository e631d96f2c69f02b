"""The limits and layouts the README states for _metal, each measured: the convolution lengths past the FFT limit,
the IIR orders past the threadgroup memory, counts past 2^31 - 1 (refused before numpy copies an array), the layout
each resident entry reads and writes against its _cpu twin's, and how the FFT entries of every module take a 0-d
array, a list and a numpy scalar. Every refusal's text is the README's. The tensor types the resident entries refuse
are in test_parity_texts."""
import pathlib
import re

import numpy as np
import pytest
from metal_helpers import DeviceTensor, resident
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


EXTENT = "resident metal path: tensor extent too large for the GPU kernels"
BIG = 2 ** 31 + 5


def huge(shape, dtype=f64):
    """A view of one element whose shape has an extent past 2^31 - 1: numpy's float32 (complex64) copy of it would
    take 4 (8) bytes per element, 8 GiB and up."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=shape, strides=(0,) * len(shape))


def staged_wide_rows():
    """Every staged entry given a signal or plane with one extent (rows, samples, frames) past the kernels' int,
    the other arguments ones it takes."""
    fb = np.asarray(mel_filterbank(8, 64), f32)
    octs, taps = make_octaves(1, 12, 64, 16), halfband_taps()
    classes = np.arange(12, dtype=np.int32)
    bt, bq = np.array([0, 8, 16, 33], np.int32), np.array([2, 2, 4], np.int32)
    y, c = huge((1, BIG)), huge((2 ** 31, 4), c128)
    return [
        ("fft_staged", lambda: _metal.fft_staged(c, False)),
        ("rfft_staged", lambda: _metal.rfft_staged(huge((2 ** 31, 4)))),
        ("irfft_staged", lambda: _metal.irfft_staged(huge((2 ** 31, 3), c128), 4)),
        ("conv_fft_staged", lambda: _metal.conv_fft_staged(huge((2 ** 31, 8)), B, 1024, 0, 8)),
        ("conv_cplx_staged", lambda: _metal.conv_cplx_staged(c, B.astype(c64), 1024, 0, 8)),
        ("conv_direct_staged", lambda: _metal.conv_direct_staged(y, B, 0, 8)),
        ("lfilter_staged", lambda: _metal.lfilter_staged(y, np.ones(1, f32), 0, 1)),
        ("stft_staged", lambda: _metal.stft_staged(y, "hann", 512, 128, True, "power")),
        ("istft_staged", lambda: _metal.istft_staged(huge((2 ** 31, 5, 33), c128), "hann", 64, 16, True)),
        ("griffinlim_staged", lambda: _metal.griffinlim_staged(huge((2 ** 31, 5, 33)), huge((2 ** 31, 5, 33), c128),
                                                               "hann", 64, 16, True, 1, 0.0, 64)),
        ("mel_staged", lambda: _metal.mel_staged(y, "hann", fb, 64, 16, True, 2.0, "power")),
        ("cepstra_staged", lambda: _metal.cepstra_staged(y, "hann", fb, 64, 16, True, 4, 0.0, 80.0)),
        ("inverse_mel_scale_staged", lambda: _metal.inverse_mel_scale_staged(huge((2 ** 31, 8)), fb.T, False)),
        ("spectral_staged", lambda: _metal.spectral_staged(y, "hann", 64, 16, True, 0, 1.0, 2.0, 1e-10, 0.85)),
        ("contrast_staged", lambda: _metal.contrast_staged(y, "hann", 64, 16, True, bt, bq, 1e-10, False)),
        ("rms_staged", lambda: _metal.rms_staged(y, 512, 128, True)),
        ("onset_strength_staged", lambda: _metal.onset_strength_staged(huge((1, 33, BIG)))),
        ("tonnetz_staged", lambda: _metal.tonnetz_staged(huge((1, 12, BIG)))),
        ("cqt_staged", lambda: _metal.cqt_staged(y, 1, octs, taps, "", 12, 5, "magnitude")),
        ("chroma_staged", lambda: _metal.chroma_staged(y, 1, octs, taps, classes, "", 12, 12, 5)),
        ("icqt_cg_staged", lambda: _metal.icqt_cg_staged(huge((1, 12, BIG), c128), np.zeros((1, 64), f32), 1, octs,
                                                         taps, "", 12, 5, 1)),
        ("icqt_direct_staged", lambda: _metal.icqt_direct_staged(huge((1, 12, BIG), c128), 64, 12, 5, 16, [])),
    ]


def test_every_staged_entry_refuses_a_wide_extent_before_any_copy(run_python):
    """Under a 3 GiB address-space cap each call raised MemoryError (numpy's float32 copy) or "metal: buffer
    allocation failed" before: the extents of the array as given are checked before it is converted."""
    code = (
        "import resource, sys, numpy as np\n"
        f"sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\n"
        "import test_metal_limits as t\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))\n"
        "for name, call in t.staged_wide_rows():\n"
        "    try:\n"
        "        call(); print(name, 'returned')\n"
        "    except Exception as e:\n"
        "        print(name, type(e).__name__, str(e) == t.EXTENT, str(e)[:80])\n"
    )
    lines = run_python(code).splitlines()
    names = [name for name, _ in staged_wide_rows()]
    assert [line.split()[0] for line in lines] == names
    assert len(set(names)) == 22 and "All 22 of them" in README
    bad = [line for line in lines if line.split()[1:3] != ["ValueError", "True"]]
    assert not bad, bad
    stated(EXTENT)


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
    assert _metal.route_explain("stft", 2 ** 31)["refused"] == OUTSIDE_INT.format("stft")
    stated("stft: n_fft outside the 32-bit int range (the call raises TypeError: incompatible function arguments)")
    stated("irfft: n above 2147483647")  # irfft_resident's n: test_metal_rfft


# Any Python int: a transform's length past the int range is answered with its entry's refusal, an STFT-family
# n_fft outside the int range with pybind11's TypeError named, any other length below 1 plans as 1 with the
# caller's value and parity reported and the transforms' refusal of it (test_edge_lengths checks that against the
# calls).
WIDE_N = [2 ** 31, 2 ** 40, 2 ** 63, 2 ** 64, 10 ** 30]
REFUSED_TEXT = {("_cpu", "fft"): "fft: N must fit a positive int", ("_cpu", "rfft"): "rfft: n must fit a positive int",
                ("_metal", "fft"): "fft: n above 2147483647", ("_metal", "rfft"): "rfft: n above 2147483647"}
OUTSIDE_INT = "{}: n_fft outside the 32-bit int range (the call raises TypeError: incompatible function arguments)"
BELOW_ONE = {**REFUSED_TEXT, ("_metal", "fft"): "fft: n must be positive", ("_metal", "rfft"): "rfft: n must be positive"}


@pytest.mark.parametrize("module", [_cpu, _metal], ids=["_cpu", "_metal"])
def test_route_explain_answers_any_python_int(module):
    name = module.__name__.split(".")[-1]
    for op in ("fft", "rfft"):
        for n in WIDE_N:
            assert module.route_explain(op, n) == {"op": op, "n_fft": n, "refused": REFUSED_TEXT[name, op]}
    for op in ("stft", "mel", "istft"):
        for n in WIDE_N + [-2 ** 31 - 1, -2 ** 63 - 1, -2 ** 64, -10 ** 30]:
            assert module.route_explain(op, n) == {"op": op, "n_fft": n, "refused": OUTSIDE_INT.format(op)}
    for op in ("fft", "rfft", "stft", "mel", "istft"):
        one = module.route_explain(op, 1)
        for n in (0, -1, -2, -2 ** 31) + ((-2 ** 31 - 1, -2 ** 63 - 1, -2 ** 64, -10 ** 30) if op in ("fft", "rfft")
                                         else ()):
            d = module.route_explain(op, n)
            assert (d["n_fft"], d["odd"], d["pow2"], d["frame_len"]) == (n, n % 2 == 1, False, 1), (op, n)
            # The transforms' routes are those of a length of 1 (as are _cpu's STFT ops'); _metal's STFT
            # planner takes n_fft below 1 as it comes (0 as a power of two), which no call reaches.
            if op in ("fft", "rfft") or module is _cpu:
                assert {k: v for k, v in d.items() if k not in ("n_fft", "odd", "refused")} == \
                    {k: v for k, v in one.items() if k not in ("n_fft", "odd", "refused")}, (op, n)
            assert one["refused"] is None
            assert d["refused"] == (BELOW_ONE[name, op] if op in ("fft", "rfft")
                                    else f"{op}: n_fft must be positive, got {n}"), (op, n)
    with pytest.raises(ValueError, match="unknown op"):
        module.route_explain("conv", 2 ** 64)
    with pytest.raises(TypeError):
        module.route_explain("fft", 1024.0)
    # _cpu's transforms refuse such a row with the text route_explain gives
    if module is _cpu:
        for op in ("fft", "rfft"):
            assert f'"{REFUSED_TEXT[name, op]}"' in README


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
    assert (f"`{name}`" in listed_layouts()) == (own != twin or name in OTHER_LAYOUTS)


def listed_layouts():
    listed = re.search(r"except where the entry's layout differs from its twin's: (.*?)\. Where bins", README)
    assert listed, "the README's list of resident layouts is gone"
    return listed.group(1)


# Entries whose twin reads another rank or returns another quantity: (twin in its layout, twin in the entry's,
# entry in its own, entry in the twin's). Batch 0 throughout: only the shapes are checked.
M2, M3 = np.zeros((0, 8), f32), np.zeros((0, 8, FRAMES), f32)
CEP_GC = np.zeros((0, 4, FRAMES))
OTHER_LAYOUTS = {
    "inverse_mel_scale_resident": (
        lambda: _cpu.inverse_mel_scale_plane_cpu(M3.astype(f64), FB.T.astype(f64), False),
        lambda: _cpu.inverse_mel_scale_plane_cpu(M2.astype(f64), FB.T.astype(f64), False),
        lambda: on_device(_metal.inverse_mel_scale_resident, [M2, np.zeros((0, BINS), f32)], FB.T, False),
        lambda: on_device(_metal.inverse_mel_scale_resident, [M3, np.zeros((0, BINS, FRAMES), f32)], FB.T, False)),
    "cepstra_adjoint_resident": (
        lambda: _cpu.cepstra_adjoint_cpu(CEP_GC, np.zeros((0, LEN)), "hann", FB.astype(f64), N_FFT, HOP, True, 4, 0.0,
                                         80.0).shape == (0, FRAMES, 8),
        lambda: _cpu.cepstra_adjoint_cpu(CEP_GC, np.zeros((0, LEN)), "hann", FB.astype(f64), N_FFT, HOP, True, 4, 0.0,
                                         80.0).shape == (0, LEN),
        lambda: on_device(_metal.cepstra_adjoint_resident, [CEP_GC.astype(f32), np.zeros((0, LEN), f32),
                                                             np.zeros((0, LEN), f32)], "hann", FB, N_FFT, HOP, True, 4,
                          0.0, 80.0),
        lambda: on_device(_metal.cepstra_adjoint_resident, [CEP_GC.astype(f32), np.zeros((0, LEN), f32),
                                                             np.zeros((0, FRAMES, 8), f32)], "hann", FB, N_FFT, HOP,
                          True, 4, 0.0, 80.0)),
}


@pytest.mark.parametrize("name", sorted(OTHER_LAYOUTS))
def test_resident_layouts_of_another_rank_or_quantity(name):
    """inverse_mel_scale_resident reads M as the staged form does, (rows, n_mels), where the _cpu twin reads
    (batch, n_mels, frames); cepstra_adjoint_resident writes the signal's gradient where the twin returns the dB mel
    values' gradient. Both are in the README's list."""
    twin_own, twin_other, own, other = OTHER_LAYOUTS[name]
    assert takes(twin_own) and (not takes(twin_other) or twin_other() is False)
    assert twin_own() is not False
    assert takes(own) and not takes(other)
    assert f"`{name}`" in listed_layouts()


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


WRONG_BINS = [
    ("_cpu.irfft_cpu", lambda X, n: _cpu.irfft_cpu(X, n), "irfft: X must have shape (..., n // 2 + 1)"),
    ("_metal.irfft_staged", lambda X, n: _metal.irfft_staged(X, n), "irfft: expected (rows, n/2+1)"),
    ("_metal.irfft_resident", lambda X, n: resident(_metal.irfft_resident, X.astype(c64), np.zeros((2, n), f32), n),
     "irfft: expected (rows, n/2+1)"),
    ("tonvik_irfft", lambda X, n: ffi("tonvik_irfft", ((2, n), f64), X, n=n),
     "irfft: input/output shapes must be [..., n/2+1] and [..., n]"),
]


@pytest.mark.parametrize("n", [14, 20])
@pytest.mark.parametrize("name,call,text", WRONG_BINS, ids=[r[0] for r in WRONG_BINS])
def test_irfft_refuses_a_spectrum_of_other_than_n_half_plus_one_bins(name, call, text, n):
    """9 bins for n 14 (8 bins) and n 20 (11): numpy crops or pads them; every module refuses them."""
    X = np.fft.rfft(np.random.default_rng(3).standard_normal((2, 16)))
    assert np.fft.irfft(X, n).shape == (2, n)
    with pytest.raises(Exception) as err:
        call(X, n)
    assert type(err.value).__name__ in ("ValueError", "JaxRuntimeError") and text in str(err.value)
    assert np.allclose(call(X, 16), np.fft.irfft(X, 16), atol=1e-5)
    stated("irfft: X must have shape (..., n // 2 + 1)")
    stated("irfft: expected (rows, n/2+1)")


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


# ---- a list holding complex numbers where a real signal is read ----

def real_signal_entries():
    """(name, call of y): every function and staged entry that reads a real signal, at the sizes of the tables
    above."""
    fb = np.asarray(mel_filterbank(8, 64), f32)
    octs, taps = make_octaves(1, 12, 64, 16), halfband_taps()
    bt, bq = np.array([0, 8, 16, 33], np.int32), np.array([2, 2, 4], np.int32)
    cls = np.arange(12, dtype=np.int32)
    rows = []
    for mod, sfx in ((_cpu, "cpu"), (_metal, "staged")):
        f = lambda name, mod=mod, sfx=sfx: getattr(mod, f"{name}_{sfx}")
        rows += [
            (f"rfft_{sfx}", lambda y, f=f: f("rfft")(y)),
            (f"conv_fft_{sfx}", lambda y, f=f: f("conv_fft")(y, B, 64, 0, 8)),
            (f"conv_direct_{sfx}", lambda y, f=f: f("conv_direct")(y, B, 0, 8)),
            (f"stft_{sfx}", lambda y, f=f: f("stft")(y, "hann", 64, 16, True, "power")),
            (f"mel_{sfx}", lambda y, f=f: f("mel")(y, "hann", fb, 64, 16, True, 2.0, "power")),
            (f"cepstra_{sfx}", lambda y, f=f: f("cepstra")(y, "hann", fb, 64, 16, True, 4, 0.0, 80.0)),
            (f"spectral_{sfx}", lambda y, f=f: f("spectral")(y, "hann", 64, 16, True, 0, 1.0, 2.0, 1e-10, 0.85)),
            (f"contrast_{sfx}", lambda y, f=f: f("contrast")(y, "hann", 64, 16, True, bt, bq, 1e-10, False)),
            (f"rms_{sfx}", lambda y, f=f: f("rms")(y, 64, 16, True)),
        ]
    rows += [
        ("lfilter_cpu", lambda y: _cpu.lfilter_cpu(y, np.ones(1), np.zeros(0))),
        ("lfilter_staged", lambda y: _metal.lfilter_staged(y, np.ones(1, f32), 0, 1)),
        ("cqt_cpu", lambda y: _cpu.cqt_cpu(y, 1, octs, taps, 12, 5, "magnitude")),
        ("cqt_staged", lambda y: _metal.cqt_staged(y, 1, octs, taps, "", 12, 5, "magnitude")),
        ("chroma_cpu", lambda y: _cpu.chroma_cpu(y, 1, octs, taps, cls, 12, 12, 5)),
        ("chroma_staged", lambda y: _metal.chroma_staged(y, 1, octs, taps, cls, "", 12, 12, 5)),
    ]
    return rows


@pytest.mark.parametrize("name,call", real_signal_entries(), ids=[r[0] for r in real_signal_entries()])
def test_a_list_of_complex_numbers_is_refused_where_a_real_signal_is_read(name, call):
    """numpy's conversion of such a list to a float type raises TypeError, before any kernel; a Python complex
    likewise. (A complex array is read as its real part: test_stft.)"""
    row = [[1.0 + 1.0j] + [0.5] * 63]
    before = T.standin_counters()["cold_compiles"]
    for given in (row, 1.0 + 2.0j):
        with pytest.raises(TypeError):
            call(given)
    assert T.standin_counters()["cold_compiles"] == before
    assert "a list holding complex numbers given where a real signal is read is refused with numpy's TypeError" \
        in README
