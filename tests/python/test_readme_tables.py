"""The README's reference table of `_cpu` against the module itself, and its "Conventions" measured on every
function: shapes, which results are frame-major views, and what each input dtype computes in."""

import ast
import pathlib
import re

import numpy as np
import pytest
import scipy.signal

from plan_tables import halfband_taps, make_octaves, mel_filterbank
from tonvik import _cpu, _graph_ffi

README = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
PUBLIC = sorted(name for name in dir(_cpu) if not name.startswith("_"))


def section(title):
    """The README's text from the heading "## title" to the next heading of that level."""
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end]


def table_rows():
    """{name: (signature as written, target cell)} of every row of the table of `_cpu` functions."""
    rows = {}
    for line in section("The `_cpu` functions").splitlines():
        m = re.match(r"\| `(\w+\(.*?\))` \|.*\|(.*)\|\s*$", line)
        if m:
            name = m.group(1).split("(")[0]
            assert name not in rows, f"two rows for {name}"
            rows[name] = (m.group(1), m.group(2))
    return rows


def parameters(signature):
    """[(name, default or a marker for none, positional only)] of a signature 'f(a, b=1, /)' or of pybind11's
    'f(a: int, b: str = 'x') -> T'."""
    fn = ast.parse(f"def {signature.strip()}: pass").body[0]
    args = fn.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs), signature
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    return [(a.arg, "none" if d is None else ast.literal_eval(d), i < len(args.posonlyargs))
            for i, (a, d) in enumerate(zip(positional, defaults))]


def documented(name):
    """The parameters of the function's own signature, the first line of its docstring."""
    return parameters(getattr(_cpu, name).__doc__.strip().splitlines()[0])


def test_the_table_has_one_row_for_every_public_function():
    rows = table_rows()
    assert sorted(rows) == PUBLIC, (set(PUBLIC) - set(rows), set(rows) - set(PUBLIC))


@pytest.mark.parametrize("name", PUBLIC)
def test_a_row_shows_the_function_signature(name):
    """Names in order and defaults of the same value and type; a function bound without argument names (its
    docstring says arg0, arg1, ...) is written positional-only, with the names of its own arguments."""
    written = parameters(table_rows()[name][0])
    real = documented(name)
    assert len(written) == len(real), (written, real)
    for (w_name, w_default, w_positional), (r_name, r_default, _) in zip(written, real):
        unnamed = re.fullmatch(r"arg\d+", r_name) is not None
        assert w_positional == unnamed, (name, w_name)
        assert unnamed or w_name == r_name, (name, w_name, r_name)
        assert type(w_default) is type(r_default) and w_default == r_default, (name, w_name, w_default, r_default)


def test_the_target_column_names_every_ffi_target():
    named = [t for _, cell in table_rows().values() for t in re.findall(r"`(tonvik_\w+)`", cell)]
    assert set(named) == set(_graph_ffi.handlers()), set(named) ^ set(_graph_ffi.handlers())


def test_set_blue_mult_moves_a_length_to_bluestein():
    """The row's rule: a length whose largest prime factor passes m log2(2n) takes Bluestein's method."""
    try:
        assert not _cpu.route_explain("fft", 37)["bluestein"]  # 37 <= 6 log2(74) = 37.3
        _cpu.set_blue_mult(37 / np.log2(74) - 1e-9)
        assert _cpu.route_explain("fft", 37)["bluestein"]
    finally:
        _cpu.set_blue_mult(6.0)


# ---- Conventions ----

def cast(a, bits):
    """a at 32 or 64 bits, real staying real and complex complex."""
    complex_ = np.iscomplexobj(a)
    return a.astype({(32, False): np.float32, (64, False): np.float64, (32, True): np.complex64,
                     (64, True): np.complex128}[bits, complex_])


RNG = np.random.default_rng(94)
# Integer-valued data, so that an integer array holds the same values as a float one.
SIG = RNG.integers(-4, 5, (2, 300)).astype(np.float64)
DATA = {}


def POS(*shape):
    """Non-negative integer values of that shape, the same at every call."""
    return DATA.setdefault(("pos", shape), RNG.integers(0, 6, shape).astype(np.float64))


def ZS(*shape):
    """Complex integer values of that shape, the same at every call."""
    return DATA.setdefault(("z", shape), RNG.integers(-3, 4, shape) + 1j * RNG.integers(-3, 4, shape))


FB = mel_filterbank(6, 64)
TAPS = halfband_taps()
OCTS = make_octaves(2, n_fft=64, hop=16)
DIRECT = [(lv, nf, lo, re.shape[0], re - 1j * im) for lv, _, nf, lo, re, im in OCTS]
BT, BQ = np.array([0, 5, 12, 33], np.int32), np.array([1, 2, 3], np.int32)
CLASSES = np.arange(24) % 12
B, A = scipy.signal.butter(3, 0.2)
FRAMES = 300 // 16 + 1  # centred, hop 16

# name -> (deciding array, call(d, o)): d is the deciding array as given, o(a) converts another array.
CALLS = {
    "fft_cpu": (ZS(2, 16), lambda d, o: _cpu.fft_cpu(d, False)),
    "rfft_cpu": (SIG, lambda d, o: _cpu.rfft_cpu(d)),
    "irfft_cpu": (ZS(2, 9), lambda d, o: _cpu.irfft_cpu(d, 16)),
    "stft_cpu": (SIG, lambda d, o: _cpu.stft_cpu(d, o(np.hanning(64)), 64, 16, True, "complex")),
    "stft_adjoint_cpu": (ZS(2, FRAMES, 33), lambda d, o: _cpu.stft_adjoint_cpu(d, "hann", 64, 16, True, 300)),
    "stft_adjoint_mode_cpu": (SIG, lambda d, o: _cpu.stft_adjoint_mode_cpu(o(POS(2, FRAMES, 33)), d, "hann", 64, 16,
                                                                           True, "power")),
    "istft_cpu": (ZS(2, FRAMES, 33), lambda d, o: _cpu.istft_cpu(d, "hann", 64, 16, True)),
    "istft_adjoint_cpu": (SIG, lambda d, o: _cpu.istft_adjoint_cpu(d, "hann", 64, 16, True, FRAMES)),
    "griffinlim_cpu": (POS(2, FRAMES, 33), lambda d, o: _cpu.griffinlim_cpu(d, o(np.ones((2, FRAMES, 33), complex)),
                                                                            "hann", 64, 16, True, 2, 0.99)),
    "mel_cpu": (SIG, lambda d, o: _cpu.mel_cpu(d, "hann", o(FB), 64, 16, True, 2.0, "power")),
    "mel_adjoint_cpu": (SIG, lambda d, o: _cpu.mel_adjoint_cpu(o(POS(2, FRAMES, 6)), d, "hann", o(FB), 64, 16, True,
                                                               2.0, "power")),
    "cepstra_cpu": (SIG, lambda d, o: _cpu.cepstra_cpu(d, "hann", o(FB), 64, 16, True, 4, 22.0, 80.0)),
    "cepstra_adjoint_cpu": (SIG, lambda d, o: _cpu.cepstra_adjoint_cpu(o(POS(2, 4, FRAMES)), d, "hann", o(FB), 64,
                                                                       16, True, 4, 22.0, 80.0)),
    "db_cpu": (POS(3, 40), lambda d, o: _cpu.db_cpu(d, 10.0, 1e-10, 0.0, 80.0, True)),
    "db_adjoint_cpu": (POS(3, 40), lambda d, o: _cpu.db_adjoint_cpu(d, o(POS(3, 40)), 10.0, 1e-10, 80.0, True)),
    "db_inv_cpu": (SIG[:, :40], lambda d, o: _cpu.db_inv_cpu(d, 10.0, 1.0)),
    "inverse_mel_scale_plane_cpu": (POS(2, 6, 5), lambda d, o: _cpu.inverse_mel_scale_plane_cpu(d, o(FB.T), True)),
    "inverse_mel_scale_adjoint_cpu": (POS(5, 6), lambda d, o: _cpu.inverse_mel_scale_adjoint_cpu(
        d, o(FB.T), o(POS(5, 33)), True)),
    "cqt_cpu": (SIG, lambda d, o: _cpu.cqt_cpu(d, 2, OCTS, o(TAPS), 24, FRAMES, "complex")),
    "cqt_adjoint_cpu": (SIG, lambda d, o: _cpu.cqt_adjoint_cpu(o(ZS(2, 24, FRAMES)), d, 2, OCTS, o(TAPS), 24, FRAMES,
                                                               "complex")),
    "icqt_cg_cpu": (SIG, lambda d, o: _cpu.icqt_cg_cpu(o(ZS(2, 24, FRAMES)), d, 2, OCTS, o(TAPS), 24, FRAMES, 2)),
    "icqt_direct_cpu": (ZS(2, 24, FRAMES), lambda d, o: _cpu.icqt_direct_cpu(d, 300, 24, FRAMES, 16, DIRECT)),
    "chroma_cpu": (SIG, lambda d, o: _cpu.chroma_cpu(d, 2, OCTS, o(TAPS), CLASSES, 24, 12, FRAMES)),
    "chroma_adjoint_cpu": (SIG, lambda d, o: _cpu.chroma_adjoint_cpu(o(POS(2, 12, FRAMES)), d, 2, OCTS, o(TAPS),
                                                                     CLASSES, 24, 12, FRAMES)),
    "delta_cpu": (POS(4, 30), lambda d, o: _cpu.delta_cpu(d, 5, 2)),
    "rms_cpu": (SIG, lambda d, o: _cpu.rms_cpu(d, 64, 16, True)),
    "rms_adjoint_cpu": (SIG, lambda d, o: _cpu.rms_adjoint_cpu(d, o(POS(2, FRAMES) + 1), o(POS(2, FRAMES)), 64, 16,
                                                               True)),
    "onset_strength_cpu": (POS(2 * 7, 33), lambda d, o: _cpu.onset_strength_cpu(d, 2, 7)),
    "onset_strength_band_cpu": (POS(2, 33, 7), lambda d, o: _cpu.onset_strength_band_cpu(d)),
    "onset_strength_band_adjoint_cpu": (POS(2, 33, 7), lambda d, o: _cpu.onset_strength_band_adjoint_cpu(
        d, o(POS(2, 7)))),
    "tonnetz_cpu": (POS(7, 12), lambda d, o: _cpu.tonnetz_cpu(d)),
    "tonnetz_band_cpu": (POS(2, 12, 7), lambda d, o: _cpu.tonnetz_band_cpu(d)),
    "tonnetz_band_adjoint_cpu": (POS(2, 12, 7), lambda d, o: _cpu.tonnetz_band_adjoint_cpu(d, o(POS(2, 6, 7)))),
    "conv_direct_cpu": (SIG, lambda d, o: _cpu.conv_direct_cpu(d, o(POS(1, 9)), 3, 200)),
    "conv_fft_cpu": (SIG, lambda d, o: _cpu.conv_fft_cpu(d, o(POS(1, 9)), 320, 3, 200)),
    "conv_cplx_cpu": (ZS(2, 300), lambda d, o: _cpu.conv_cplx_cpu(d, o(ZS(1, 9)), 320, 3, 200)),
    "conv_adjoint_cpu": (SIG, lambda d, o: _cpu.conv_adjoint_cpu(d, o(POS(1, 9)), 320, 0, 5, 250, False)),
    "spectral_cpu": (SIG, lambda d, o: _cpu.spectral_cpu(d, "hann", 64, 16, True, 1, 10.0, 2.0, 1e-10, 0.85)),
    "spectral_reduce_cpu": (POS(14, 33), lambda d, o: _cpu.spectral_reduce_cpu(d, 0, 10.0, 2.0, 1e-10, 0.85)),
    "spectral_reduce_band_cpu": (POS(2, 33, 7), lambda d, o: _cpu.spectral_reduce_band_cpu(d, 2, 10.0, 2.0, 1e-10,
                                                                                            0.85)),
    "spectral_adjoint_cpu": (POS(14, 33), lambda d, o: _cpu.spectral_adjoint_cpu(d, o(POS(14)), 0, 10.0, 2.0, 1e-10)),
    "contrast_cpu": (SIG, lambda d, o: _cpu.contrast_cpu(d, "hann", 64, 16, True, BT, BQ, 1e-10, False)),
    "contrast_reduce_cpu": (POS(14, 33), lambda d, o: _cpu.contrast_reduce_cpu(d, BT, BQ, 1e-10, True)),
    "contrast_reduce_band_cpu": (POS(2, 33, 7), lambda d, o: _cpu.contrast_reduce_band_cpu(d, BT, BQ, 1e-10, True)),
    "contrast_adjoint_cpu": (POS(14, 33), lambda d, o: _cpu.contrast_adjoint_cpu(d, o(POS(14, 3)), BT, BQ, 1e-10,
                                                                                 True)),
    "lfilter_cpu": (SIG, lambda d, o: _cpu.lfilter_cpu(d, o(B), o(A[1:]), o(POS(2, 3)), o(POS(2, 3)))),
}
FFT = {"fft_cpu", "rfft_cpu", "irfft_cpu"}
FRAME_MAJOR = {"stft_cpu", "mel_cpu", "cepstra_cpu", "contrast_cpu", "istft_adjoint_cpu"}
ALWAYS_DOUBLE = {"pinv_fat": lambda d: _cpu.pinv_fat(d),
                 "companion_pack": lambda d: _cpu.companion_pack(d[0], d[1, :2] / 8, 16, 2)}


def run(name, d, other_bits):
    given, call = CALLS[name]
    return call(d, lambda a: cast(a, other_bits))


def test_every_function_with_an_array_result_is_measured():
    utilities = {"abi_version", "set_num_threads", "get_num_threads", "plan_cache_size", "clear_plans",
                 "drain_pool", "set_blue_mult", "blue_mult", "route_explain"}
    assert set(CALLS) | set(ALWAYS_DOUBLE) | utilities == set(PUBLIC)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_precision_follows_one_array(name):
    """The deciding array's precision sets the result's, whatever the other arrays are; integer and bool arrays
    compute in single precision, longer floats in double; float16 is cast by the FFT functions, else refused."""
    given = CALLS[name][0]
    single, double = run(name, cast(given, 32), 64), run(name, cast(given, 64), 32)
    assert single.dtype in (np.float32, np.complex64) and double.dtype in (np.float64, np.complex128)
    assert single.dtype.kind == double.dtype.kind and single.shape == double.shape
    wide = given.astype(np.clongdouble if np.iscomplexobj(given) else np.longdouble)
    assert np.array_equal(run(name, wide, 32), double, equal_nan=True)
    integers = given.real if np.iscomplexobj(given) else given
    as_single = run(name, cast(integers, 32), 32)
    for other in (integers.astype(np.int64), integers.astype(np.int16), integers > 0):
        want = as_single if other.dtype != bool else run(name, cast(other.astype(np.float64), 32), 32)
        assert np.array_equal(run(name, other, 32), want, equal_nan=True), other.dtype
    half = integers.astype(np.float16)
    if name in FFT:
        assert np.array_equal(run(name, half, 32), as_single)
    else:
        with pytest.raises(TypeError, match="^float16 input is not supported here; cast to float32$"):
            run(name, half, 32)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_float16_array_that_does_not_decide_is_converted(name):
    given, call = CALLS[name]
    got = call(cast(given, 32), lambda a: cast(a, 32) if np.iscomplexobj(a) else a.astype(np.float16))
    assert got.dtype == run(name, cast(given, 32), 32).dtype


@pytest.mark.parametrize("name", sorted(CALLS))
def test_results_are_frame_major_views_or_c_ordered(name):
    got = run(name, cast(CALLS[name][0], 64), 64)
    if name in FRAME_MAJOR:
        assert got.ndim == 3 and got.transpose(0, 2, 1).flags.c_contiguous and not got.flags.c_contiguous
    else:
        assert got.flags.c_contiguous


@pytest.mark.parametrize("name", sorted(ALWAYS_DOUBLE))
def test_dense_helpers_compute_in_double(name):
    B3 = RNG.standard_normal((3, 8))
    for given in (B3.astype(np.float32), B3.astype(np.int64) + 1, B3):
        got = ALWAYS_DOUBLE[name](given)
        assert got.dtype == np.float64
        assert np.array_equal(got, ALWAYS_DOUBLE[name](given.astype(np.float64)))


# The functions that read a signal and nothing else of the batch's size.
ONE_SIGNAL = {
    "stft_cpu": lambda y: _cpu.stft_cpu(y, "hann", 64, 16, True, "complex"),
    "mel_cpu": lambda y: _cpu.mel_cpu(y, "hann", FB, 64, 16, True, 2.0, "db"),
    "cepstra_cpu": lambda y: _cpu.cepstra_cpu(y, "hann", FB, 64, 16, True, 4, 22.0, 80.0),
    "spectral_cpu": lambda y: _cpu.spectral_cpu(y, "hann", 64, 16, True, 0, 10.0, 2.0, 1e-10, 0.85),
    "contrast_cpu": lambda y: _cpu.contrast_cpu(y, "hann", 64, 16, True, BT, BQ, 1e-10, False),
    "rms_cpu": lambda y: _cpu.rms_cpu(y, 64, 16, True),
    "cqt_cpu": lambda y: _cpu.cqt_cpu(y, 2, OCTS, TAPS, 24, FRAMES, "complex"),
    "chroma_cpu": lambda y: _cpu.chroma_cpu(y, 2, OCTS, TAPS, CLASSES, 24, 12, FRAMES),
    "conv_direct_cpu": lambda y: _cpu.conv_direct_cpu(y, POS(1, 9), 0, 308),
    "conv_fft_cpu": lambda y: _cpu.conv_fft_cpu(y, POS(1, 9), 320, 0, 308),
    "lfilter_cpu": lambda y: _cpu.lfilter_cpu(y, B, A[1:]),
    "delta_cpu": lambda y: _cpu.delta_cpu(y, 5, 1),
}


@pytest.mark.parametrize("name", sorted(ONE_SIGNAL))
def test_a_single_signal_goes_in_as_a_batch_of_one(name):
    """x[None] gives the batch's row with a batch axis of 1; a 1-D signal is refused."""
    batch = ONE_SIGNAL[name](SIG)
    one = ONE_SIGNAL[name](SIG[1][None])
    assert one.shape == (1,) + batch.shape[1:]
    np.testing.assert_allclose(one[0], batch[1], rtol=1e-12, atol=1e-12 * np.abs(batch).max())
    for wrong_rank in (SIG[1], SIG[None]):
        with pytest.raises(ValueError):
            ONE_SIGNAL[name](wrong_rank)


def test_the_fft_functions_take_any_leading_axes():
    x = RNG.standard_normal((2, 3, 16))
    assert np.allclose(_cpu.rfft_cpu(x), np.fft.rfft(x))
    assert np.allclose(_cpu.irfft_cpu(np.fft.rfft(x), 16), x)
    assert np.allclose(_cpu.fft_cpu(x[0, 0] + 0j, True), np.fft.ifft(x[0, 0]))


def test_a_list_is_converted_as_numpy_converts_it():
    """Python ints make an int64 array, which computes in float32; Python floats make float64."""
    ints, floats = [list(range(-150, 150))], [[v / 2 for v in range(-150, 150)]]
    for call in (lambda y: _cpu.stft_cpu(y, "hann", 64, 16, True, "power"), lambda y: _cpu.rms_cpu(y, 64, 16, True),
                 lambda y: _cpu.lfilter_cpu(y, B, A[1:])):
        assert call(ints).dtype == np.float32 and call(floats).dtype == np.float64
        assert np.array_equal(call(ints), call(np.array(ints, np.float32)))
    for fft in (_cpu.rfft_cpu, lambda y: _cpu.fft_cpu(y, False)):
        with pytest.raises(TypeError):
            fft(floats)
