"""The _graph_ffi feature targets (spectral statistics, contrast, RMS, onset strength, tonnetz and their
gradients) called from jax.jit: planes are frame-major, so each result is compared with the _cpu function
on the same logical (B, bins, frames) array; gradients through custom_vjp pairs against central
differences of the forward target; the edge cases and the refusals."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from conftest import assert_close, central_difference, ffi_run, register_ffi_targets

from tonvik import _cpu

f32, f64 = np.float32, np.float64
RTOL = {f32: 1e-5, f64: 1e-12}
FM = (0, 2, 1)  # (B, bins, frames) stored as [B][frames][bins]

SPECTRAL = dict(fstep=10.7666, p=2.0, amin=1e-10, roll=0.85)
# Band 1 takes the slot network (k <= 16), band 2 the selection (k > 16).
BT = np.array([0, 6, 20, 60], np.int32)
BQ = np.array([2, 5, 18], np.int32)
BINS = 61


@pytest.fixture(scope="module", autouse=True)
def targets():
    register_ffi_targets()


def rows_of(plane):
    """The frame-major rows (B * frames, bins) of a (B, bins, frames) plane."""
    return np.ascontiguousarray(plane.transpose(0, 2, 1)).reshape(-1, plane.shape[1])


def plane_of(rows, batch):
    """rows_of undone."""
    return rows.reshape(batch, -1, rows.shape[1]).transpose(0, 2, 1)


# ---- every target against its _cpu function ----

@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("stat, p", [(0, 2.0), (1, 2.0), (1, 1.5), (2, 2.0), (3, 2.0)])
def test_spectral_plane_targets_are_the_cpu_functions(rng, dtype, stat, p):
    M = rng.random((2, 33, 20)).astype(dtype)
    attrs = {**SPECTRAL, "p": p}
    got = ffi_run("tonvik_spectral_plane", ((2, 20), dtype), M, input_layouts=[FM], stat=stat, **attrs)
    assert_close(got, _cpu.spectral_reduce_band_cpu(M, stat, **attrs), RTOL[dtype])
    if stat == 3:
        return
    del attrs["roll"]
    gy = rng.standard_normal((2, 20)).astype(dtype)
    got = ffi_run("tonvik_spectral_plane_adjoint", (M.shape, dtype), gy, M, input_layouts=[None, FM],
                  output_layouts=FM, stat=stat, **attrs)
    # The same row kernel on the same rows.
    assert np.array_equal(got, plane_of(_cpu.spectral_adjoint_cpu(rows_of(M), gy.ravel(), stat, **attrs), 2))


@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("linear", [0, 1])
def test_contrast_plane_targets_are_the_cpu_functions(rng, dtype, linear):
    M = rng.random((2, BINS, 12)).astype(dtype)
    attrs = dict(amin=1e-10, linear=linear)
    call = dict(input_layouts=[FM, None, None], output_layouts=FM, **attrs)
    got = ffi_run("tonvik_contrast_plane", ((2, 3, 12), dtype), M, BT, BQ, maxpad=0, **call)
    assert_close(got, _cpu.contrast_reduce_band_cpu(M, BT, BQ, **attrs), RTOL[dtype])
    # maxpad is never read.
    assert np.array_equal(ffi_run("tonvik_contrast_plane", ((2, 3, 12), dtype), M, BT, BQ, maxpad=-7, **call), got)

    gy = rng.standard_normal((2, 3, 12)).astype(dtype)
    got = ffi_run("tonvik_contrast_plane_adjoint", (M.shape, dtype), gy, M, BT, BQ, maxpad=3,
                  input_layouts=[FM, FM, None, None], output_layouts=FM, **attrs)
    want = _cpu.contrast_adjoint_cpu(rows_of(M), rows_of(gy), BT, BQ, **attrs)
    assert np.array_equal(got, plane_of(want, 2))


@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("samples, frame_length, hop, center", [(300, 64, 16, 0), (300, 64, 16, 1), (5, 8, 2, 1)])
def test_rms_targets_are_the_cpu_functions(rng, dtype, samples, frame_length, hop, center):
    y = rng.standard_normal((2, samples)).astype(dtype)
    framing = (frame_length, hop, bool(center))
    frames = 1 + (samples if center else samples - frame_length) // hop
    attrs = dict(frame_length=frame_length, hop=hop, center=center)
    rms = ffi_run("tonvik_rms", ((2, frames), dtype), y, **attrs)
    assert_close(rms, _cpu.rms_cpu(y, *framing), RTOL[dtype])

    gy = rng.standard_normal((2, frames)).astype(dtype)
    got = ffi_run("tonvik_rms_adjoint", (y.shape, dtype), y, rms, gy, **attrs)
    assert_close(got, _cpu.rms_adjoint_cpu(y, rms, gy, *framing), RTOL[dtype])


@pytest.mark.parametrize("dtype", [f32, f64])
def test_onset_strength_targets_are_the_cpu_functions(rng, dtype):
    S = rng.random((2, 9, 15)).astype(dtype)
    S[:, :3] = 0.5  # bins that never rise
    got = ffi_run("tonvik_onset_strength", ((2, 15), dtype), S, input_layouts=[FM])
    assert_close(got, _cpu.onset_strength_band_cpu(S), RTOL[dtype])

    gy = rng.standard_normal((2, 15)).astype(dtype)
    got = ffi_run("tonvik_onset_strength_adjoint", (S.shape, dtype), gy, S, input_layouts=[None, FM],
                  output_layouts=FM)
    assert_close(got, _cpu.onset_strength_band_adjoint_cpu(S, gy), RTOL[dtype])


@pytest.mark.parametrize("dtype", [f32, f64])
def test_tonnetz_targets_are_the_cpu_functions(rng, dtype):
    chroma = rng.random((2, 12, 15)).astype(dtype)
    got = ffi_run("tonvik_tonnetz", ((2, 6, 15), dtype), chroma, input_layouts=[FM], output_layouts=FM)
    assert_close(got, _cpu.tonnetz_band_cpu(chroma), RTOL[dtype])

    gy = rng.standard_normal((2, 6, 15)).astype(dtype)
    got = ffi_run("tonvik_tonnetz_adjoint", (chroma.shape, dtype), gy, chroma, input_layouts=[FM, FM],
                  output_layouts=FM)
    assert_close(got, _cpu.tonnetz_band_adjoint_cpu(chroma, gy), RTOL[dtype])


# ---- gradients through custom_vjp pairs ----

def feature_vjp(forward, result, layout, result_layout, aux, attrs, forward_attrs):
    """(run, f): run(x) is the forward target's result (shape `result`); f is run differentiated by the
    target forward + "_adjoint" on (gy, x, *aux), or for rms on (x, rms, gy). layout and result_layout are
    the storage of x and of the result (None: row-major); aux operands are row-major constants;
    forward_attrs are the attributes that only the forward target takes."""
    rest = [None] * len(aux)

    def run(x):
        out = jax.ShapeDtypeStruct(result, x.dtype)
        return jax.ffi.ffi_call(forward, out, input_layouts=[layout, *rest], output_layouts=result_layout)(
            x, *aux, **attrs, **forward_attrs)

    def bwd(res, gy):
        x, y = res
        if forward == "tonvik_rms":
            operands, layouts = (x, y, gy), [layout, result_layout, result_layout]
        else:
            operands, layouts = (gy, x, *aux), [result_layout, layout, *rest]
        out = jax.ShapeDtypeStruct(x.shape, x.dtype)
        call = jax.ffi.ffi_call(forward + "_adjoint", out, input_layouts=layouts, output_layouts=layout)
        return (call(*operands, **attrs),)

    def fwd(x):
        y = run(x)
        return y, (x, y)

    f = jax.custom_vjp(run)
    f.defvjp(fwd, bwd)
    return run, f


def stat(code, p=2.0):
    return dict(stat=code, fstep=3.0, p=p, amin=1e-10)


SMALL_BANDS = (np.array([0, 6, 24], np.int32), np.array([2, 17], np.int32))  # slots, then selection
GRADIENTS = [
    ("centroid", "tonvik_spectral_plane", (1, 8, 5), (1, 5), FM, None, (), stat(0)),
    ("bandwidth", "tonvik_spectral_plane", (1, 8, 5), (1, 5), FM, None, (), stat(1)),
    ("bandwidth p=1.5", "tonvik_spectral_plane", (1, 8, 5), (1, 5), FM, None, (), stat(1, p=1.5)),
    ("flatness", "tonvik_spectral_plane", (1, 8, 5), (1, 5), FM, None, (), stat(2)),
    ("contrast dB", "tonvik_contrast_plane", (1, 24, 3), (1, 2, 3), FM, FM, SMALL_BANDS,
     dict(maxpad=0, amin=1e-10, linear=0)),
    ("contrast linear", "tonvik_contrast_plane", (1, 24, 3), (1, 2, 3), FM, FM, SMALL_BANDS,
     dict(maxpad=0, amin=1e-10, linear=1)),
    ("rms", "tonvik_rms", (1, 40), (1, 6), None, None, (), dict(frame_length=8, hop=6, center=0)),
    ("rms centred", "tonvik_rms", (1, 40), (1, 7), None, None, (), dict(frame_length=8, hop=6, center=1)),
    ("onset strength", "tonvik_onset_strength", (1, 6, 5), (1, 5), FM, None, (), {}),
    ("tonnetz", "tonvik_tonnetz", (1, 12, 4), (1, 6, 4), FM, FM, (), {}),
]


@pytest.mark.parametrize("forward, x_shape, result, layout, result_layout, aux, attrs",
                         [case[1:] for case in GRADIENTS], ids=[case[0] for case in GRADIENTS])
def test_gradients_match_finite_differences(rng, forward, x_shape, result, layout, result_layout, aux, attrs):
    forward_attrs = {"roll": 0.85} if forward == "tonvik_spectral_plane" else {}
    run, f = feature_vjp(forward, result, layout, result_layout, aux, attrs, forward_attrs)
    # Signals for rms; positive planes elsewhere (no zero-energy frames, and random data has no ties).
    x = rng.standard_normal(x_shape) if forward == "tonvik_rms" else rng.random(x_shape) + 0.1
    weights = rng.standard_normal(result)
    with jax.enable_x64(True):
        got = np.asarray(jax.grad(jax.jit(lambda x: jnp.sum(weights * f(x))))(x))
        value = jax.jit(lambda x: jnp.sum(weights * run(x)))
        want = central_difference(lambda m: float(value(m)), x)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6 * np.abs(want).max())


# ---- edge cases ----

@pytest.mark.parametrize("dtype", [f32, f64])
def test_onset_adjoint_passes_only_strict_rises(dtype):
    # Bin 0 rises from 1 to 2, bin 1 stays at 3: only bin 0 takes gy[1] = 7, scaled by 1/bins.
    S = np.array([[[1, 2], [3, 3]]], dtype)
    gy = np.array([[5, 7]], dtype)
    got = ffi_run("tonvik_onset_strength_adjoint", (S.shape, dtype), gy, S, input_layouts=[None, FM],
                  output_layouts=FM)
    assert np.array_equal(got, np.array([[[-3.5, 3.5], [0, 0]]], dtype))
    one_frame = np.full((2, 3, 1), np.nan, dtype)
    got = ffi_run("tonvik_onset_strength_adjoint", (one_frame.shape, dtype), np.ones((2, 1), dtype), one_frame)
    assert np.array_equal(got, np.zeros_like(one_frame))


@pytest.mark.parametrize("dtype", [f32, f64])
def test_tonnetz_of_chroma_without_a_positive_sum_is_zero(rng, dtype):
    chroma = rng.random((1, 12, 4)).astype(dtype)
    chroma[0, :, 0] = 0
    chroma[0, :, 1] = -chroma[0, :, 1]
    chroma[0, 5, 2] = np.nan
    gy = rng.standard_normal((1, 6, 4)).astype(dtype)
    z = ffi_run("tonvik_tonnetz", ((1, 6, 4), dtype), chroma, input_layouts=[FM], output_layouts=FM)
    gx = ffi_run("tonvik_tonnetz_adjoint", (chroma.shape, dtype), gy, chroma, input_layouts=[FM, FM],
                 output_layouts=FM)
    assert np.array_equal(z[..., :3], np.zeros((1, 6, 3), dtype))
    assert np.array_equal(gx[..., :3], np.zeros((1, 12, 3), dtype))
    assert np.all(gx[..., 3] != 0)


# ---- refusals ----

def z(shape, dtype=f32):
    return np.zeros(shape, dtype)


M, ROWS = z((2, 9, 10)), ((2, 10), f32)
SPEC = dict(stat=0, fstep=1.0, p=2.0, amin=1e-10)
SPEC_FWD = {**SPEC, "roll": 0.85}
CON = dict(maxpad=0, amin=1e-10, linear=0)
BT3, BQ3 = np.array([0, 2, 5, 9], np.int32), np.array([1, 2, 3], np.int32)
CPLANE = ((2, 3, 10), f32)
RMS = dict(frame_length=8, hop=4, center=1)
SIG = z((2, 40))
CHROMA = z((2, 12, 10))


def with_(attrs, **changes):
    return {**attrs, **changes}


ERRORS = [
    # spectral statistics
    ("tonvik_spectral_plane", ROWS, [z((2, 9))], SPEC_FWD, r"spectral: M must be \(batch, bins, frames\)"),
    ("tonvik_spectral_plane", ((2, 11), f32), [M], SPEC_FWD,
     r"spectral: the result must have shape \(batch, frames\) = \(2, 10\), got \(2, 11\)"),
    ("tonvik_spectral_plane", ((2, 10, 1), f32), [M], SPEC_FWD, "spectral: the result must have shape"),
    ("tonvik_spectral_plane", ((2, 10), f64), [M], SPEC_FWD, "spectral: expected matching float32 or float64"),
    ("tonvik_spectral_plane", ((2, 10), np.int32), [M.astype(np.int32)], SPEC_FWD, "spectral: expected matching"),
    ("tonvik_spectral_plane", ROWS, [M], with_(SPEC_FWD, stat=4), "spectral: stat must be in \\[0,3\\]"),
    ("tonvik_spectral_plane", ROWS, [M], with_(SPEC_FWD, stat=-1), "spectral: stat must be in \\[0,3\\]"),
    ("tonvik_spectral_plane_adjoint", (M.shape, f32), [z((2, 9)), M], SPEC,
     r"spectral_adjoint: gy must have shape \(batch, frames\) = \(2, 10\), got \(2, 9\)"),
    ("tonvik_spectral_plane_adjoint", (M.shape, f32), [z((2, 10), f64), M], SPEC,
     "spectral_adjoint: expected matching"),
    ("tonvik_spectral_plane_adjoint", (M.shape, f64), [z((2, 10)), M], SPEC,
     "spectral_adjoint: output must match the magnitude plane"),
    ("tonvik_spectral_plane_adjoint", ((2, 10, 9), f32), [z((2, 10)), M], SPEC, "spectral_adjoint: output must match"),
    ("tonvik_spectral_plane_adjoint", (M.shape, f32), [z((2, 10)), M], with_(SPEC, stat=3),
     "spectral_adjoint: stat must be in \\[0,2\\]"),
    # contrast: shapes, types, then the tables' contents against the plane's bins
    ("tonvik_contrast_plane", CPLANE, [M, BT3[:3], BQ3], CON,
     "contrast: the band tables bt and bq must be 1-D, bt one edge longer than bq"),
    ("tonvik_contrast_plane", CPLANE, [z((2, 10)), BT3, BQ3], CON, r"contrast: M must be \(batch, bins, frames\)"),
    ("tonvik_contrast_plane", ((2, 2, 10), f32), [M, BT3, BQ3], CON,
     r"contrast: the result must have shape \(batch, n_bands, frames\) = \(2, 3, 10\), got \(2, 2, 10\)"),
    ("tonvik_contrast_plane", ((2, 3, 9), f32), [M, BT3, BQ3], CON, "contrast: the result must have shape"),
    ("tonvik_contrast_plane", CPLANE, [M, BT3.astype(np.int64), BQ3], CON,
     "contrast: expected float32/64 planes and int32 band tables"),
    ("tonvik_contrast_plane", ((2, 3, 10), f64), [M, BT3, BQ3], CON, "contrast: expected float32/64 planes"),
    ("tonvik_contrast_plane", CPLANE, [M, np.array([0, 2, 5, 10], np.int32), BQ3], CON,
     "contrast: band edges must rise within \\[0, bins\\]"),
    ("tonvik_contrast_plane", CPLANE, [M, np.array([0, 5, 2, 9], np.int32), BQ3], CON,
     "contrast: band edges must rise within \\[0, bins\\]"),
    ("tonvik_contrast_plane", CPLANE, [M, np.array([-1, 2, 5, 9], np.int32), BQ3], CON,
     "contrast: band edges must rise within \\[0, bins\\]"),
    ("tonvik_contrast_plane", CPLANE, [M, BT3, np.array([1, 0, 3], np.int32)], CON,
     "contrast: band k must be in \\[1, band width\\]"),
    ("tonvik_contrast_plane", CPLANE, [M, BT3, np.array([1, 2, 5], np.int32)], CON,
     "contrast: band k must be in \\[1, band width\\]"),
    ("tonvik_contrast_plane_adjoint", (M.shape, f32), [z((2, 3, 9)), M, BT3, BQ3], CON,
     r"contrast_adjoint: gy must have shape \(batch, n_bands, frames\) = \(2, 3, 10\), got \(2, 3, 9\)"),
    ("tonvik_contrast_plane_adjoint", (M.shape, f32), [z((2, 3, 10), f64), M, BT3, BQ3], CON,
     "contrast_adjoint: expected float32/64 planes"),
    ("tonvik_contrast_plane_adjoint", (M.shape, f32), [z((2, 3, 10)), M, BT3, np.array([1, 4, 3], np.int32)], CON,
     "contrast_adjoint: band k must be in \\[1, band width\\]"),
    ("tonvik_contrast_plane_adjoint", (M.shape, f64), [z((2, 3, 10)), M, BT3, BQ3], CON,
     "contrast_adjoint: output must match the magnitude plane"),
    ("tonvik_contrast_plane_adjoint", ((2, 10, 9), f32), [z((2, 3, 10)), M, BT3, BQ3], CON,
     "contrast_adjoint: output must match"),
    # rms: the framing attributes first, then the buffers, then the grid
    ("tonvik_rms", ((2, 11), f32), [SIG], with_(RMS, hop=-1), r"rms: hop must be in \[0, 2147483647\], got -1"),
    ("tonvik_rms", ((2, 11), f32), [SIG], with_(RMS, frame_length=0),
     r"rms: frame_length must be in \[1, 2147483647\], got 0"),
    ("tonvik_rms", ((2, 11), f32), [SIG], with_(RMS, hop=2**31), r"rms: hop must be in \[0, 2147483647\]"),
    ("tonvik_rms", ((2, 11), f32), [SIG], with_(RMS, frame_length=2**32 + 8), "rms: frame_length must be in"),
    ("tonvik_rms", ((2, 11), f32), [z(40)], RMS, r"rms: expected a 2-D \(batch, samples\) array"),
    ("tonvik_rms", ((3, 11), f32), [SIG], RMS, "rms: y must be \\(batch, samples\\)"),
    ("tonvik_rms", ((2, 11), f64), [SIG], RMS, "rms: y must be \\(batch, samples\\)"),
    ("tonvik_rms", ((2, 1), f32), [z((2, 7))], with_(RMS, center=0),
     "rms: input of 7 samples is shorter than frame_length with center=False"),
    ("tonvik_rms", ((2, 10), f32), [SIG], RMS, "rms: output frame count does not match framing"),
    ("tonvik_rms_adjoint", (SIG.shape, f32), [SIG, z((2, 11)), z((2, 11))], with_(RMS, hop=-1),
     "rms_adjoint: hop must be in"),
    ("tonvik_rms_adjoint", (SIG.shape, f32), [SIG, z((2, 11)), z((2, 11))], with_(RMS, frame_length=2**31),
     "rms_adjoint: frame_length must be in"),
    ("tonvik_rms_adjoint", (SIG.shape, f32), [SIG, z((2, 11)), z((2, 10))], RMS,
     "rms_adjoint: x must be \\(batch, samples\\), rms and gy"),
    ("tonvik_rms_adjoint", (SIG.shape, f32), [SIG, z((1, 11)), z((1, 11))], RMS, "rms_adjoint: x must be"),
    ("tonvik_rms_adjoint", ((2, 41), f32), [SIG, z((2, 11)), z((2, 11))], RMS, "rms_adjoint: x must be"),
    ("tonvik_rms_adjoint", (SIG.shape, f32), [SIG, z((2, 11)), z((2, 11), f64)], RMS,
     "rms_adjoint: x must be"),
    ("tonvik_rms_adjoint", (SIG.shape, f64), [SIG, z((2, 11)), z((2, 11))], RMS, "rms_adjoint: x must be"),
    ("tonvik_rms_adjoint", ((2, 7), f32), [z((2, 7)), z((2, 1)), z((2, 1))], with_(RMS, center=0),
     "rms_adjoint: input of 7 samples is shorter than frame_length with center=False"),
    ("tonvik_rms_adjoint", (SIG.shape, f32), [SIG, z((2, 12)), z((2, 12))], RMS,
     "rms_adjoint: rms and gy frame count does not match framing"),
    # onset strength: a plane without bins has no onset (no frames is an empty result)
    ("tonvik_onset_strength", ROWS, [z((2, 0, 10))], {},
     r"onset_strength: S must be \(batch, bins, frames\), bins >= 1, the result \(batch, frames\)"),
    ("tonvik_onset_strength", ((2, 11), f32), [M], {}, "onset_strength: S must be"),
    ("tonvik_onset_strength", ((2, 10), f64), [M], {}, "onset_strength: S must be"),
    ("tonvik_onset_strength", ROWS, [z((2, 90))], {}, "onset_strength: S must be"),
    ("tonvik_onset_strength_adjoint", (M.shape, f32), [z((2, 11)), M], {}, "onset_strength_adjoint: S must be"),
    ("tonvik_onset_strength_adjoint", (M.shape, f64), [z((2, 10)), M], {}, "onset_strength_adjoint: S must be"),
    ("tonvik_onset_strength_adjoint", ((2, 10, 9), f32), [z((2, 10)), M], {}, "onset_strength_adjoint: S must be"),
    # tonnetz
    ("tonvik_tonnetz", ((2, 6, 10), f32), [z((2, 11, 10))], {},
     r"tonnetz: chroma must be \(batch, 12, frames\), the result \(batch, 6, frames\)"),
    ("tonvik_tonnetz", ((2, 6, 9), f32), [CHROMA], {}, "tonnetz: chroma must be"),
    ("tonvik_tonnetz", ((2, 6, 10), f64), [CHROMA], {}, "tonnetz: chroma must be"),
    ("tonvik_tonnetz_adjoint", (CHROMA.shape, f32), [z((2, 5, 10)), CHROMA], {},
     "tonnetz_adjoint: chroma must be \\(batch, 12, frames\\), gy \\(batch, 6, frames\\)"),
    ("tonvik_tonnetz_adjoint", ((2, 6, 10), f32), [z((2, 6, 10)), CHROMA], {}, "tonnetz_adjoint: chroma must be"),
    ("tonvik_tonnetz_adjoint", (CHROMA.shape, f64), [z((2, 6, 10)), CHROMA], {}, "tonnetz_adjoint: chroma must be"),
]


@pytest.mark.parametrize("target, result, operands, attrs, text", ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_argument_errors(target, result, operands, attrs, text):
    with pytest.raises(jax.errors.JaxRuntimeError, match="INVALID_ARGUMENT: " + text):
        ffi_run(target, result, *operands, **attrs)
