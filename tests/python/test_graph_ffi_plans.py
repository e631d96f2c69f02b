"""The _graph_ffi targets on registered plans (mel, cepstra, constant-Q, chroma), called from jax.jit:
each against its _cpu function on the same tables, gradients through custom_vjp pairs against
central differences of the forward target, and the refusals."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.signal
from conftest import assert_close, central_difference, ffi_run, register_ffi_targets
from plan_tables import halfband_taps, make_octaves, mel_filterbank

from tonvik import _cpu
from tonvik import _graph_ffi as g

f32, f64, c64, c128 = np.float32, np.float64, np.complex64, np.complex128
C = {f32: c64, f64: c128}
RTOL = {f32: 1e-5, f64: 1e-12}
FRAME_MAJOR = (0, 2, 1)  # (B, bins, frames) stored as [B][frames][bins]

N_FFT, HOP, N_MELS = 128, 32, 12
WINDOW = scipy.signal.get_window("hann", N_FFT)
FB = mel_filterbank(N_MELS, N_FFT)
MEL = "plans/mel"
CEPSTRA = {0.0: "plans/cepstra/0", 22.0: "plans/cepstra/22"}
N_OUT = 8

N_LEVELS, BINS_PER_OCTAVE, CQT_FFT, CQT_HOP = 2, 24, 64, 16
OCTAVES = make_octaves(N_LEVELS, bins_per_octave=BINS_PER_OCTAVE, n_fft=CQT_FFT, hop=CQT_HOP)
N_BINS = N_LEVELS * BINS_PER_OCTAVE
TAPS = halfband_taps()
N_CHROMA = 24
CLASSES = np.arange(N_BINS) % N_CHROMA
INVERSE = [(level, n_fft, row_lo, re.shape[0], re + 1j * im) for level, _, n_fft, row_lo, re, im in OCTAVES]
CQT = "plans/cqt"
ONLY_INVERSE = "plans/cqt/inverse-only"
NO_CLASSES = "plans/cqt/no-classes"


@pytest.fixture(scope="module", autouse=True)
def plans():
    register_ffi_targets()
    g.mel_register(MEL, FB)
    for lifter, key in CEPSTRA.items():
        g.cepstra_register(key, MEL, N_OUT, lifter)
    g.cqt_register(CQT, N_LEVELS, OCTAVES, TAPS, classes=CLASSES, n_chroma=N_CHROMA)
    g.icqt_register(CQT, INVERSE)
    g.icqt_register(ONLY_INVERSE, INVERSE)
    g.cqt_register(NO_CLASSES, N_LEVELS, OCTAVES, TAPS)


def frames_of(samples, center=True, n_fft=N_FFT, hop=HOP):
    return 1 + (samples if center else samples - n_fft) // hop


def mel_attrs(output, power, center=True, key=MEL, n_fft=N_FFT, hop=HOP):
    return dict(plan_key=key, n_fft=n_fft, hop=hop, center=int(center), win_kind=0, output=output,
                power=power, eps=1e-10)


# ---- mel ----

@pytest.mark.parametrize("dtype, window_dtype", [(f32, f64), (f64, f32)])
@pytest.mark.parametrize("power, output, center", [(1.0, "power", True), (2.0, "power", False),
                                                   (1.0, "db", True), (2.0, "db", False)])
def test_mel_targets_are_the_cpu_functions(rng, dtype, window_dtype, power, output, center):
    x = rng.standard_normal((2, 700)).astype(dtype)
    window = WINDOW.astype(window_dtype)
    frames = frames_of(700, center)
    attrs = mel_attrs(output, power, center)

    got = ffi_run("tonvik_mel", ((2, N_MELS, frames), dtype), x, window, output_layouts=FRAME_MAJOR, **attrs)
    assert_close(got, _cpu.mel_cpu(x, window, FB, N_FFT, HOP, center, power, output), RTOL[dtype])

    gm = rng.standard_normal((2, N_MELS, frames)).astype(dtype)
    got = ffi_run("tonvik_mel_adjoint", ((2, 700), dtype), gm, x, window, **attrs)
    want = _cpu.mel_adjoint_cpu(gm, x, window, FB, N_FFT, HOP, center, power, output, band_major=True)
    assert_close(got, want, RTOL[dtype])


@pytest.mark.parametrize("dtype", [f32, f64])
def test_mel_plane_given_in_its_own_layout_is_mel_cpus_array(rng, dtype):
    # A jitted function that returns the plane frame-major gives XLA's buffer as the target wrote it (no
    # transposing copy): the same bits in the same storage order as mel_cpu's array.
    from jax.experimental.layout import Format, Layout

    x = rng.standard_normal((2, 700)).astype(dtype)
    out = jax.ShapeDtypeStruct((2, N_MELS, frames_of(700)), dtype)
    call = jax.ffi.ffi_call("tonvik_mel", out, output_layouts=FRAME_MAJOR)
    fmt = Format(Layout(major_to_minor=FRAME_MAJOR), jax.sharding.make_single_device_sharding(jax.devices()[0]))
    with jax.enable_x64(True):
        got = jax.jit(lambda x, w: call(x, w, **mel_attrs("power", 2.0)), out_shardings=fmt)(x, WINDOW.astype(dtype))
        view = np.from_dlpack(got)
    want = _cpu.mel_cpu(x, WINDOW, FB, N_FFT, HOP, True, 2.0, "power")
    assert view.strides == want.strides
    assert np.array_equal(view, want)


# ---- cepstra ----

@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("top_db, lifter", [(-1.0, 0.0), (0.0, 22.0), (80.0, 0.0), (80.0, 22.0), (-1.0, 22.0),
                                            (0.0, 0.0)])
def test_cepstra_targets_are_the_cpu_functions(rng, dtype, top_db, lifter):
    x = rng.standard_normal((2, 600)).astype(dtype)
    window = WINDOW.astype(dtype)
    frames = frames_of(600)
    attrs = dict(plan_key=CEPSTRA[lifter], n_fft=N_FFT, hop=HOP, center=1, win_kind=0, top_db=top_db, eps=1e-10)

    got = ffi_run("tonvik_cepstra", ((2, N_OUT, frames), dtype), x, window, output_layouts=FRAME_MAJOR, **attrs)
    assert_close(got, _cpu.cepstra_cpu(x, window, FB, N_FFT, HOP, True, N_OUT, lifter, top_db), RTOL[dtype])

    # _cpu splits the adjoint in two: the band dB gradient, then the mel adjoint in dB form on powers.
    gC = rng.standard_normal((2, N_OUT, frames)).astype(dtype)
    got = ffi_run("tonvik_cepstra_adjoint", ((2, 600), dtype), gC, x, window, **attrs)
    gm = _cpu.cepstra_adjoint_cpu(gC, x, window, FB, N_FFT, HOP, True, N_OUT, lifter, top_db)
    want = _cpu.mel_adjoint_cpu(gm, x, window, FB, N_FFT, HOP, True, 2.0, "db")
    assert_close(got, want, RTOL[dtype])


# ---- constant-Q ----

def cqt_frames(samples):
    return 1 + samples // CQT_HOP


@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("output", ["complex", "magnitude", "power", "db"])
def test_cqt_targets_are_the_cpu_functions(rng, dtype, output):
    y = rng.standard_normal((2, 500)).astype(dtype)
    frames = cqt_frames(500)
    plane = C[dtype] if output == "complex" else dtype
    attrs = dict(plan_key=CQT, n_bins=N_BINS, frames=frames, output=output, eps=1e-10)

    got = ffi_run("tonvik_cqt", ((2, N_BINS, frames), plane), y, **attrs)
    assert_close(got, _cpu.cqt_cpu(y, N_LEVELS, OCTAVES, TAPS, N_BINS, frames, output), RTOL[dtype])

    gY = rng.standard_normal((2, N_BINS, frames))
    if output == "complex":
        gY = gY + 1j * rng.standard_normal(gY.shape)
    gY = gY.astype(plane)
    got = ffi_run("tonvik_cqt_adjoint", ((2, 500), dtype), gY, y, **attrs)
    assert_close(got, _cpu.cqt_adjoint_cpu(gY, y, N_LEVELS, OCTAVES, TAPS, N_BINS, frames, output), RTOL[dtype])


@pytest.mark.parametrize("dtype", [f32, f64])
def test_inverse_cqt_targets_are_the_cpu_functions(rng, dtype):
    frames = cqt_frames(400)
    Y = _cpu.cqt_cpu(rng.standard_normal((2, 400)).astype(dtype), N_LEVELS, OCTAVES, TAPS, N_BINS, frames, "complex")
    y0 = rng.standard_normal((2, 400)).astype(dtype)
    for n_iter in (0, 3):
        got = ffi_run("tonvik_icqt_cg", ((2, 400), dtype), Y, y0, plan_key=CQT, n_iter=n_iter)
        want = _cpu.icqt_cg_cpu(Y, y0, N_LEVELS, OCTAVES, TAPS, N_BINS, frames, n_iter)
        assert_close(got, want, RTOL[dtype])

    got = ffi_run("tonvik_icqt_direct", ((2, 390), dtype), Y, plan_key=CQT, hop=CQT_HOP, length=390)
    assert_close(got, _cpu.icqt_direct_cpu(Y, 390, N_BINS, frames, CQT_HOP, INVERSE), RTOL[dtype])


def test_icqt_cg_without_steps_returns_y0(rng):
    Y = np.ones((1, N_BINS, 5), c128)
    y0 = rng.standard_normal((1, 64))
    assert np.array_equal(ffi_run("tonvik_icqt_cg", ((1, 64), f64), Y, y0, plan_key=CQT, n_iter=0), y0)


def test_icqt_direct_without_an_inverse_part_is_silence():
    Y = np.ones((2, N_BINS, 5), c64)
    got = ffi_run("tonvik_icqt_direct", ((2, 77), f32), Y, plan_key=NO_CLASSES, hop=CQT_HOP, length=77)
    assert np.array_equal(got, np.zeros((2, 77), f32))


@pytest.mark.parametrize("dtype", [f32, f64])
def test_chroma_targets_are_the_cpu_functions(rng, dtype):
    y = rng.standard_normal((2, 500)).astype(dtype)
    frames = cqt_frames(500)
    # The registered 24 classes size the plane, whatever the call's n_chroma says.
    attrs = dict(plan_key=CQT, n_bins=N_BINS, n_chroma=12, frames=frames)
    got = ffi_run("tonvik_chroma", ((2, N_CHROMA, frames), dtype), y, **attrs)
    assert_close(got, _cpu.chroma_cpu(y, N_LEVELS, OCTAVES, TAPS, CLASSES, N_BINS, N_CHROMA, frames), RTOL[dtype])

    gz = rng.standard_normal((2, N_CHROMA, frames)).astype(dtype)
    got = ffi_run("tonvik_chroma_adjoint", ((2, 500), dtype), gz, y, **attrs)
    want = _cpu.chroma_adjoint_cpu(gz, y, N_LEVELS, OCTAVES, TAPS, CLASSES, N_BINS, N_CHROMA, frames)
    assert_close(got, want, RTOL[dtype])


# ---- gradients through custom_vjp pairs ----

def vjp_pair(forward, adjoint, result, aux=(), layouts=None, **attrs):
    """x -> the forward target's plane of shape `result`, differentiated by the adjoint target, which
    reads the cotangent row-major; aux are the constant operands after x (the window)."""
    def run(x):
        out = jax.ShapeDtypeStruct(result, x.dtype)
        return jax.ffi.ffi_call(forward, out, output_layouts=layouts)(x, *aux, **attrs)

    @jax.custom_vjp
    def f(x):
        return run(x)

    def bwd(x, gy):
        return (jax.ffi.ffi_call(adjoint, jax.ShapeDtypeStruct(x.shape, x.dtype))(gy, x, *aux, **attrs),)

    f.defvjp(lambda x: (run(x), x), bwd)
    return f


def check_grad(f, x, weights, oracle=None):
    """jax.grad of sum(weights * f(x)) against central differences of oracle (by default that sum)."""
    with jax.enable_x64(True):
        loss = jax.jit(lambda x: jnp.sum(weights * f(x)))
        got = np.asarray(jax.grad(loss)(x))
        want = central_difference(oracle or (lambda m: float(loss(m))), x)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6 * np.abs(want).max())


SMALL_FB = mel_filterbank(6, 32)
SMALL_FRAMES = frames_of(64, True, 32, 8)
SMALL_WINDOW = scipy.signal.get_window("hann", 32)
SMALL_CQT = make_octaves(2, bins_per_octave=6, n_fft=32, hop=16)


def test_mel_db_gradient_matches_finite_differences(rng):
    g.mel_register("plans/mel/small", SMALL_FB)
    attrs = mel_attrs("db", 2.0, key="plans/mel/small", n_fft=32, hop=8)
    mel = vjp_pair("tonvik_mel", "tonvik_mel_adjoint", (2, 6, SMALL_FRAMES), (SMALL_WINDOW,), FRAME_MAJOR, **attrs)
    check_grad(mel, rng.standard_normal((2, 64)), rng.standard_normal((2, 6, SMALL_FRAMES)))


def test_cepstra_gradient_matches_finite_differences(rng):
    g.mel_register("plans/mel/small", SMALL_FB)
    g.cepstra_register("plans/cepstra/small", "plans/mel/small", 4, 22.0)
    # A floor of 10 dB binds on noise, and random data keeps the maxima apart.
    attrs = dict(plan_key="plans/cepstra/small", n_fft=32, hop=8, center=1, win_kind=0, top_db=10.0, eps=1e-10)
    cep = vjp_pair("tonvik_cepstra", "tonvik_cepstra_adjoint", (2, 4, SMALL_FRAMES), (SMALL_WINDOW,), FRAME_MAJOR,
                   **attrs)
    check_grad(cep, rng.standard_normal((2, 64)), rng.standard_normal((2, 4, SMALL_FRAMES)))


def test_cqt_magnitude_gradient_matches_finite_differences(rng):
    g.cqt_register("plans/cqt/small", 2, SMALL_CQT, TAPS)
    attrs = dict(plan_key="plans/cqt/small", n_bins=12, frames=7, output="magnitude", eps=1e-10)
    cqt = vjp_pair("tonvik_cqt", "tonvik_cqt_adjoint", (1, 12, 7), **attrs)
    check_grad(cqt, rng.standard_normal((1, 96)), rng.standard_normal((1, 12, 7)))


def test_chroma_gradient_matches_finite_differences(rng):
    classes = np.arange(12) % 4
    g.cqt_register("plans/cqt/small-chroma", 2, SMALL_CQT, TAPS, classes=classes, n_chroma=4)
    attrs = dict(plan_key="plans/cqt/small-chroma", n_bins=12, n_chroma=4, frames=7)
    chroma = vjp_pair("tonvik_chroma", "tonvik_chroma_adjoint", (1, 4, 7), **attrs)
    y = rng.standard_normal((1, 96))
    weights = rng.standard_normal((1, 4, 7))

    # The adjoint holds each frame's largest class sum constant: differences of the class sums of
    # CQT magnitudes over the maxima at y.
    with jax.enable_x64(True):
        magnitude = jax.jit(lambda m: jax.ffi.ffi_call("tonvik_cqt", jax.ShapeDtypeStruct((1, 12, 7), m.dtype))(
            m, plan_key="plans/cqt/small-chroma", n_bins=12, frames=7, output="magnitude", eps=0.0))

    def class_sums(m):
        with jax.enable_x64(True):
            mag = np.asarray(magnitude(m))
        sums = np.zeros((1, 4, 7))
        np.add.at(sums, (slice(None), classes), mag)
        return sums

    peak = np.maximum(class_sums(y).max(axis=1, keepdims=True), 1e-30)
    check_grad(chroma, y, weights, lambda m: float(np.sum(weights * class_sums(m) / peak)))


# ---- refusals ----

def z(shape, dtype=f32):
    return np.zeros(shape, dtype)


X, W = z((2, 300)), z(N_FFT)
MEL_PLANE = ((2, N_MELS, 10), f32)
MEL_OK = mel_attrs("power", 2.0)
CEP_OK = dict(plan_key=CEPSTRA[0.0], n_fft=N_FFT, hop=HOP, center=1, win_kind=0, top_db=-1.0, eps=1e-10)
CEP_PLANE = ((2, N_OUT, 10), f32)
CQT_OK = dict(plan_key=CQT, n_bins=N_BINS, frames=19, output="power", eps=1e-10)
CQT_PLANE = ((2, N_BINS, 19), f32)
CHROMA_OK = dict(plan_key=CQT, n_bins=N_BINS, n_chroma=N_CHROMA, frames=19)
CHROMA_PLANE = ((2, N_CHROMA, 19), f32)
Y = z((2, N_BINS, 19), c64)
SHORT = "input of 100 samples is shorter than n_fft with center=False"


def missing(op, key):
    return f"{op}: no plan registered under key {key}(\n|$)"  # the key whole


def with_(attrs, **changes):
    return {**attrs, **changes}


ERRORS = [
    # Unregistered keys, in every target, named with the operation; a mel key is no cepstra key.
    ("tonvik_mel", MEL_PLANE, [X, W], with_(MEL_OK, plan_key="nowhere"), missing("mel", "nowhere")),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z(MEL_PLANE[0]), X, W], with_(MEL_OK, plan_key="7"), missing("mel_adjoint", "7")),
    ("tonvik_cepstra", CEP_PLANE, [X, W], with_(CEP_OK, plan_key="nowhere"), missing("cepstra", "nowhere")),
    ("tonvik_cepstra", CEP_PLANE, [X, W], with_(CEP_OK, plan_key=MEL), missing("cepstra", MEL)),
    ("tonvik_cepstra_adjoint", ((2, 300), f32), [z(CEP_PLANE[0]), X, W], with_(CEP_OK, plan_key="nowhere"),
     missing("cepstra_adjoint", "nowhere")),
    ("tonvik_cqt", CQT_PLANE, [X], with_(CQT_OK, plan_key="nowhere"), missing("cqt", "nowhere")),
    ("tonvik_cqt_adjoint", ((2, 300), f32), [z(CQT_PLANE[0]), X], with_(CQT_OK, plan_key="nowhere"),
     missing("cqt_adjoint", "nowhere")),
    ("tonvik_icqt_direct", ((2, 300), f32), [Y], dict(plan_key="nowhere", hop=16, length=300),
     missing("icqt_direct", "nowhere")),
    ("tonvik_icqt_cg", ((2, 300), f32), [Y, X], dict(plan_key=MEL, n_iter=1), missing("icqt_cg", MEL)),
    ("tonvik_chroma", CHROMA_PLANE, [X], with_(CHROMA_OK, plan_key="nowhere"), missing("chroma", "nowhere")),
    ("tonvik_chroma_adjoint", ((2, 300), f32), [z(CHROMA_PLANE[0]), X], with_(CHROMA_OK, plan_key="nowhere"),
     missing("chroma_adjoint", "nowhere")),
    # The output form is read before the plan.
    ("tonvik_cqt", CQT_PLANE, [X], with_(CQT_OK, plan_key="nowhere", output="Power"),
     "cqt: output must be one of \\('complex', 'magnitude', 'power', 'db'\\); got 'Power'"),
    ("tonvik_cqt_adjoint", ((2, 300), f32), [z(CQT_PLANE[0]), X], with_(CQT_OK, plan_key="nowhere", output="mag"),
     "cqt_adjoint: output must be one of .*; got 'mag'"),
    ("tonvik_mel", MEL_PLANE, [X, W], with_(MEL_OK, plan_key="nowhere", output="dB"),
     "mel: output must be one of .*; got 'dB'"),
    # mel
    ("tonvik_mel", MEL_PLANE, [X, z(2 * N_FFT)], with_(MEL_OK, n_fft=2 * N_FFT),
     "mel: filterbank has 65 bins; expected n_fft/2\\+1 = 129"),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z(MEL_PLANE[0]), X, z(2 * N_FFT)], with_(MEL_OK, n_fft=2 * N_FFT),
     "mel_adjoint: filterbank has 65 bins; expected n_fft/2\\+1 = 129"),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z((2, N_MELS + 1, 10)), X, W], MEL_OK,
     r"mel_adjoint: g must have shape \(batch, n_mels, frames\) = \(2, 12, 10\), got \(2, 13, 10\)"),
    ("tonvik_mel", MEL_PLANE, [z((2, 100)), W], with_(MEL_OK, center=0), "mel: " + SHORT),
    ("tonvik_mel_adjoint", ((2, 100), f32), [z((2, N_MELS, 1)), z((2, 100)), W], with_(MEL_OK, center=0),
     "mel_adjoint: " + SHORT),
    # A mel plane sums powers or their dB: the other forms are refused, not computed as power.
    ("tonvik_mel", MEL_PLANE, [X, W], with_(MEL_OK, output="magnitude"),
     "mel: output must be 'power' or 'db', got 'magnitude'"),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z(MEL_PLANE[0]), X, W], with_(MEL_OK, output="complex"),
     "mel_adjoint: output must be 'power' or 'db', got 'complex'"),
    ("tonvik_mel", MEL_PLANE, [z(300), W], MEL_OK, "mel: expected a 2-D \\(batch, samples\\) array"),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z((2, N_MELS * 10)), X, W], MEL_OK, "mel_adjoint: g must be"),
    ("tonvik_mel", MEL_PLANE, [X, W], with_(MEL_OK, n_fft=0), "mel: n_fft and hop must be in \\[1, 2\\^31-1\\]"),
    ("tonvik_mel", MEL_PLANE, [X, W], with_(MEL_OK, hop=2**31), "mel: n_fft and hop must be in"),
    ("tonvik_mel", MEL_PLANE, [X.astype(c64), W], MEL_OK, "mel: x and window must be float32 or float64"),
    ("tonvik_mel", MEL_PLANE, [X, z(N_FFT - 1)], MEL_OK, "mel: window must have n_fft \\(128\\) samples, got 127"),
    # A window of two rows holds n_fft values in its first one, which would be read as the window.
    ("tonvik_mel", MEL_PLANE, [X, z((2, N_FFT))], MEL_OK, "mel: window must be 1-D"),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z(MEL_PLANE[0]), X, z((2, N_FFT))], MEL_OK, "mel_adjoint: window must be 1-D"),
    ("tonvik_mel", MEL_PLANE, [X, z((N_FFT, 1))], MEL_OK, "mel: window must be 1-D"),
    ("tonvik_mel", ((2, N_MELS, 11), f32), [X, W], MEL_OK, "mel: result must hold"),
    ("tonvik_mel", ((2, N_MELS, 10), f64), [X, W], MEL_OK, "mel: result must hold"),
    *[("tonvik_mel", (shape, f32), [X, W], MEL_OK, r"mel: the result must have shape \(2, 10, N\), or".replace("N", str(N_MELS)))
      for shape in [(2 * N_MELS * 10,), (N_MELS, 2, 10), (4, N_MELS, 5)]],
    ("tonvik_mel_adjoint", ((2, 300), f32), [z((3, N_MELS, 10)), X, W], MEL_OK, "mel_adjoint: g must have shape .*got \\(3,"),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z((2, N_MELS, 9)), X, W], MEL_OK, "mel_adjoint: g must have shape .*, 9\\)"),
    ("tonvik_mel_adjoint", ((2, 300), f32), [z((2, N_MELS, 10), f64), X, W], MEL_OK, "mel_adjoint: g, x and the result"),
    ("tonvik_mel_adjoint", ((2, 299), f32), [z(MEL_PLANE[0]), X, W], MEL_OK,
     r"mel_adjoint: the result must have x's shape \(batch, samples\)"),
    # cepstra
    ("tonvik_cepstra", CEP_PLANE, [X, z((1, N_FFT))], CEP_OK, "cepstra: window must be 1-D"),
    ("tonvik_cepstra", CEP_PLANE, [X, W], with_(CEP_OK, hop=0), r"cepstra: n_fft and hop must be in \[1, 2\^31-1\]"),
    ("tonvik_cepstra", CEP_PLANE, [X, W], with_(CEP_OK, hop=2**31),
     r"cepstra: n_fft and hop must be in \[1, 2\^31-1\]"),
    ("tonvik_cepstra", CEP_PLANE, [z((2, 100)), W], with_(CEP_OK, center=0), "cepstra: " + SHORT),
    ("tonvik_cepstra", CEP_PLANE, [X, z(N_FFT + 1)], CEP_OK,
     r"cepstra: window must have n_fft \(128\) samples, got 129"),
    ("tonvik_cepstra", ((2, N_OUT + 1, 10), f32), [X, W], CEP_OK,
     r"cepstra: the plane \(result or gC\) must be \(batch, n_out, frames of x\)"),
    ("tonvik_cepstra", ((2, N_OUT, 11), f32), [X, W], CEP_OK,
     r"cepstra: the plane \(result or gC\) must be \(batch, n_out, frames of x\)"),
    ("tonvik_cepstra", ((2, N_OUT, 5), f32), [X, z(2 * N_FFT)], with_(CEP_OK, n_fft=2 * N_FFT, hop=64),
     "cepstra: filterbank has 65 bins; expected n_fft/2\\+1 = 129"),
    ("tonvik_cepstra", CEP_PLANE, [X, W.astype(c64)], CEP_OK, "cepstra: expected float32 or float64 x and window"),
    ("tonvik_cepstra_adjoint", ((2, 300), f32), [z((2, N_OUT, 9)), X, W], CEP_OK,
     r"cepstra_adjoint: the plane \(result or gC\) must be \(batch, n_out, frames of x\)"),
    ("tonvik_cepstra_adjoint", ((2, 301), f32), [z(CEP_PLANE[0]), X, W], CEP_OK,
     "cepstra_adjoint: cepstra adjoint: output must match the signal"),
    ("tonvik_cepstra_adjoint", ((2, 300), f64), [z(CEP_PLANE[0]), X, W], CEP_OK,
     "cepstra_adjoint: cepstra adjoint: output must match the signal"),
    # constant-Q: missing parts first, then the buffers, then the plan against the call.
    ("tonvik_cqt", CQT_PLANE, [X], with_(CQT_OK, plan_key=ONLY_INVERSE), "cqt: no forward part is registered"),
    ("tonvik_cqt_adjoint", ((2, 300), f32), [z(CQT_PLANE[0]), X], with_(CQT_OK, plan_key=ONLY_INVERSE),
     "cqt_adjoint: no forward part is registered"),
    ("tonvik_icqt_cg", ((2, 300), f32), [Y, X], dict(plan_key=ONLY_INVERSE, n_iter=1),
     "icqt_cg: no forward part is registered"),
    ("tonvik_chroma", CHROMA_PLANE, [X], with_(CHROMA_OK, plan_key=ONLY_INVERSE),
     "chroma: no forward part is registered"),
    ("tonvik_chroma_adjoint", ((2, 300), f32), [z(CHROMA_PLANE[0]), X], with_(CHROMA_OK, plan_key=NO_CLASSES),
     "chroma_adjoint: no chroma classes are registered"),
    ("tonvik_cqt", CQT_PLANE, [z((2, 1, 300))], CQT_OK, "cqt: expected a 2-D \\(batch, samples\\) array"),
    ("tonvik_cqt", CQT_PLANE, [X.astype(c64)], CQT_OK, "cqt: y must be a float32 or float64"),
    ("tonvik_cqt", CQT_PLANE, [X], with_(CQT_OK, n_bins=2**31), "cqt: n_bins must be in"),
    ("tonvik_cqt", ((2, N_BINS - 1, 19), f32), [X], with_(CQT_OK, n_bins=N_BINS - 1), "cqt: octave 0: bins"),
    ("tonvik_cqt", CQT_PLANE, [X], with_(CQT_OK, frames=-1), "cqt: frames must be non-negative"),
    ("tonvik_cqt", ((2, N_BINS, 20), f32), [X], CQT_OK, "cqt: the result must hold batch x n_bins x frames"),
    ("tonvik_cqt", CQT_PLANE, [X], with_(CQT_OK, output="complex"), "cqt: the result must hold"),
    ("tonvik_cqt", ((2, 19, N_BINS), f32), [X], CQT_OK, "cqt: the result must hold batch x n_bins x frames"),
    ("tonvik_cqt_adjoint", ((300, 2), f32), [z(CQT_PLANE[0]), X], CQT_OK, "cqt_adjoint: the result must hold batch x samples"),
    ("tonvik_icqt_direct", ((1, 600), f32), [Y], dict(plan_key=CQT, hop=16, length=300),
     "icqt_direct: the result must hold batch x length"),
    ("tonvik_cqt_adjoint", ((2, 300), f32), [z(CQT_PLANE[0], c64), X], CQT_OK, "cqt_adjoint: g must be float32, got complex64"),
    ("tonvik_cqt_adjoint", ((2, 300), f32), [z((2, N_BINS * 19)), X], CQT_OK,
     r"cqt_adjoint: g must have shape \(2, 48, 19\), got \(2, 912\)"),
    ("tonvik_cqt_adjoint", ((2, 300), f64), [z(CQT_PLANE[0]), X], CQT_OK, "cqt_adjoint: the result must hold batch x samples"),
    ("tonvik_icqt_direct", ((2, 300), f32), [z((2, N_BINS * 19), c64)], dict(plan_key=CQT, hop=16, length=300),
     "icqt_direct: C must be a complex64 or complex128"),
    ("tonvik_icqt_direct", ((2, 300), f32), [Y], dict(plan_key=CQT, hop=0, length=300),
     "icqt_direct: hop must be in \\[1, 2\\^31-1\\]"),
    ("tonvik_icqt_direct", ((2, 300), f64), [Y], dict(plan_key=CQT, hop=16, length=300),
     "icqt_direct: the result must hold batch x length"),
    ("tonvik_icqt_direct", ((2, 299), f32), [Y], dict(plan_key=CQT, hop=16, length=300), "icqt_direct: the result must hold"),
    ("tonvik_icqt_direct", ((2, 300), f32), [z((2, N_BINS - 1, 19), c64)], dict(plan_key=CQT, hop=16, length=300),
     "icqt_direct: octave 0: rows \\[24, 48\\) must lie within n_bins"),
    ("tonvik_icqt_cg", ((2, 300), f32), [Y, z((3, 300))], dict(plan_key=CQT, n_iter=1), "icqt_cg: y0 must be"),
    ("tonvik_icqt_cg", ((2, 300), f32), [Y, z((2, 300), f64)], dict(plan_key=CQT, n_iter=1), "icqt_cg: y0 must be"),
    ("tonvik_icqt_cg", ((2, 301), f32), [Y, X], dict(plan_key=CQT, n_iter=1),
     "icqt_cg: the result must have the shape and type of y0"),
    ("tonvik_icqt_cg", ((2, 300), f32), [Y, X], dict(plan_key=CQT, n_iter=2**31), "icqt_cg: n_iter must be at most"),
    ("tonvik_icqt_cg", ((2, 300), f32), [z((2, N_BINS - 1, 19), c64), X], dict(plan_key=CQT, n_iter=1),
     "icqt_cg: octave 0: bins"),
    ("tonvik_chroma", ((2, 12, 19), f32), [X], with_(CHROMA_OK, n_chroma=12),
     "chroma: the result must hold batch x n_chroma x frames"),
    ("tonvik_chroma_adjoint", ((2, 300), f32), [z((2, 12, 19)), X], CHROMA_OK,
     r"chroma_adjoint: g must have shape \(2, 24, 19\), got \(2, 12, 19\)"),
    ("tonvik_chroma_adjoint", ((2, 299), f32), [z(CHROMA_PLANE[0]), X], CHROMA_OK,
     "chroma_adjoint: the result must hold"),
]


@pytest.mark.parametrize("target, result, operands, attrs, text", ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_argument_errors(target, result, operands, attrs, text):
    with pytest.raises(jax.errors.JaxRuntimeError, match="INVALID_ARGUMENT: " + text):
        ffi_run(target, result, *operands, **attrs)


def test_chroma_classes_outside_the_registered_count_are_refused():
    """At the registration, which every chroma call on the key would refuse in these words."""
    text = "^cqt: class 24 of bin 47 is outside \\[0, n_chroma\\) = \\[0, 24\\)$"
    with pytest.raises(ValueError, match=text):
        g.cqt_register("plans/cqt/bad-classes", N_LEVELS, OCTAVES, TAPS, classes=CLASSES + 1, n_chroma=N_CHROMA)
    with pytest.raises(jax.errors.JaxRuntimeError, match="no plan registered under key plans/cqt/bad-classes"):
        ffi_run("tonvik_chroma", CHROMA_PLANE, X, **with_(CHROMA_OK, plan_key="plans/cqt/bad-classes"))


# ---- each registration refuses under one name, whichever argument is wrong, with ValueError ----

def oct_with(**change):
    level, hop, n_fft, row_lo, re, im = OCTAVES[0]
    fields = {**dict(level=level, hop=hop, n_fft=n_fft, row_lo=row_lo, re=re, im=im), **change}
    return [tuple(fields[k] for k in ("level", "hop", "n_fft", "row_lo", "re", "im"))] + OCTAVES[1:]


# (registration, its one name, call(key))
REGISTER_NAMES = [
    ("mel_register 1-D", "mel", lambda k: g.mel_register(k, np.ones(5))),
    ("mel_register 0 bins", "mel", lambda k: g.mel_register(k, np.ones((3, 0)))),
    ("cepstra_register n_out 0", "cepstra", lambda k: g.cepstra_register(k, MEL, 0, 0.0)),
    ("cepstra_register n_out past the bands", "cepstra", lambda k: g.cepstra_register(k, MEL, N_MELS + 1, 0.0)),
    ("cepstra_register mel key never registered", "cepstra", lambda k: g.cepstra_register(k, k + "/mel", 2, 0.0)),
    ("cqt_register hop 0", "cqt", lambda k: g.cqt_register(k, N_LEVELS, oct_with(hop=0), TAPS)),
    ("cqt_register level past n_levels", "cqt", lambda k: g.cqt_register(k, N_LEVELS, oct_with(level=5), TAPS)),
    ("cqt_register a class past n_chroma", "cqt",
     lambda k: g.cqt_register(k, N_LEVELS, OCTAVES, TAPS, classes=CLASSES + 1, n_chroma=N_CHROMA)),
    ("cqt_register a negative n_chroma", "cqt",
     lambda k: g.cqt_register(k, 0, [], None, classes=CLASSES, n_chroma=-1)),
    ("cqt_register fewer classes than bins", "cqt",
     lambda k: g.cqt_register(k, N_LEVELS, OCTAVES, TAPS, classes=CLASSES[:5], n_chroma=N_CHROMA)),
    ("cqt_register a fractional class", "cqt",
     lambda k: g.cqt_register(k, N_LEVELS, OCTAVES, TAPS, classes=CLASSES + 0.5, n_chroma=N_CHROMA)),
    ("cqt_register 2-D classes", "cqt",
     lambda k: g.cqt_register(k, N_LEVELS, OCTAVES, TAPS, classes=CLASSES.reshape(2, -1), n_chroma=N_CHROMA)),
    ("icqt_register an entry of 2 items", "icqt_direct", lambda k: g.icqt_register(k, [(0, 64)])),
    ("icqt_register level -1", "icqt_direct",
     lambda k: g.icqt_register(k, [(-1, 64, 0, 3, np.ones((3, 33), np.complex128))])),
]


@pytest.mark.parametrize("call, name", [(c, n) for _, n, c in REGISTER_NAMES], ids=[r[0] for r in REGISTER_NAMES])
def test_a_registration_refuses_under_one_name(request, call, name):
    """And keeps nothing: the key is neither counted nor taken."""
    key = "plans/names/" + request.node.callspec.id
    before = g.cache_info()
    with pytest.raises(ValueError, match=f"^{name}: "):
        call(key)
    assert g.cache_info() == before


# Registrations that keep nothing, and then one that keeps a table: (counter, keeps nothing, keeps).
KEEP_NOTHING = {
    "mel of 0 bands": ("mel_plans", lambda k: g.mel_register(k, np.ones((0, 5))),
                       lambda k: g.mel_register(k, np.ones((2, 5)))),
    "cqt of 0 levels": ("cqt_plans", lambda k: g.cqt_register(k, 0, [], None),
                        lambda k: g.cqt_register(k, N_LEVELS, OCTAVES, TAPS)),
    "cqt of no octaves": ("cqt_plans", lambda k: g.cqt_register(k, N_LEVELS, [], TAPS, classes=[], n_chroma=12),
                          lambda k: g.cqt_register(k, 0, [], None, classes=CLASSES, n_chroma=N_CHROMA)),
    "icqt of no octaves": ("cqt_plans", lambda k: g.icqt_register(k, []), lambda k: g.icqt_register(k, INVERSE)),
}


@pytest.mark.parametrize("case", KEEP_NOTHING)
def test_cache_info_counts_the_keys_that_hold_a_table(case):
    counter, nothing, something = KEEP_NOTHING[case]
    key = "plans/count/" + case
    before = g.cache_info()[counter]
    nothing(key)
    assert g.cache_info()[counter] == before
    something(key)
    assert g.cache_info()[counter] == before + 1
    something(key)  # kept from the first registration that kept it
    assert g.cache_info()[counter] == before + 1
