"""_graph_ffi targets whose result is written over one of their operands (input_output_aliases): every
target where an operand has the result's shape and type, aliased and not, gives the same bits. The same calls
show every integer attribute read at its full 64 bits."""

import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run, register_ffi_targets
from plan_tables import halfband_taps, make_octaves, mel_filterbank

from tonvik import _graph_ffi as g

f32, f64, c128 = np.float32, np.float64, np.complex128
FM = (0, 2, 1)  # (B, bins, frames) stored as [B][frames][bins]
RNG = np.random.default_rng(67)

N_FFT, HOP, L = 32, 8, 72
FRAMES = 1 + L // HOP
WINDOW = scipy.signal.get_window("hann", N_FFT)
MEL, CEPSTRA, CQT = "aliasing/mel", "aliasing/cepstra", "aliasing/cqt"
N_MELS, N_OUT = 6, 4
CQT_BINS, CQT_FRAMES, CQT_L = 12, 7, 96
OCTAVES = make_octaves(2, bins_per_octave=6, n_fft=32, hop=16)
N_CHROMA = 4


@pytest.fixture(scope="module", autouse=True)
def plans():
    register_ffi_targets()
    g.mel_register(MEL, mel_filterbank(N_MELS, N_FFT))
    g.cepstra_register(CEPSTRA, MEL, N_OUT, 22.0)
    g.cqt_register(CQT, 2, OCTAVES, halfband_taps(), classes=np.arange(CQT_BINS) % N_CHROMA, n_chroma=N_CHROMA)


def r(*shape, dtype=f64):
    x = RNG.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        x = x + 1j * RNG.standard_normal(shape)
    return x.astype(dtype)


def pos(*shape, dtype=f64):
    return (RNG.random(shape) + 0.1).astype(dtype)


FRAMED = dict(n_fft=N_FFT, hop=HOP, center=1)
MEL_ATTRS = dict(plan_key=MEL, win_kind=0, output="db", power=2.0, eps=1e-10, **FRAMED)
CEP_ATTRS = dict(plan_key=CEPSTRA, win_kind=0, top_db=40.0, eps=1e-10, **FRAMED)
SPEC = dict(stat=1, fstep=10.0, p=2.0, amin=1e-10)
RMS = dict(frame_length=16, hop=4, center=1)
BT, BQ = np.array([0, 3, 7, 12], np.int32), np.array([1, 2, 2], np.int32)

# target, result (shape, dtype), operands, index of the operand the result is written over, call keywords
CASES = [
    ("tonvik_stft_adjoint_mode", ((2, L), f64), [r(2, 17, FRAMES), r(2, L), WINDOW], 1,
     dict(output="magnitude", eps=1e-10, **FRAMED)),
    ("tonvik_mel_adjoint", ((2, L), f64), [r(2, N_MELS, FRAMES), r(2, L), WINDOW], 1, MEL_ATTRS),
    ("tonvik_cepstra_adjoint", ((2, L), f32), [r(2, N_OUT, FRAMES, dtype=f32), r(2, L, dtype=f32),
                                               WINDOW.astype(f32)], 1, CEP_ATTRS),
    ("tonvik_fft", ((3, 24), c128), [r(3, 24, dtype=c128)], 0, dict(inverse=0)),
    ("tonvik_conv_direct", ((2, 40), f64), [r(2, 40), r(1, 7)], 0, dict(start=3)),
    ("tonvik_conv_fft", ((2, 40), f64), [r(2, 40), r(2, 7)], 0, dict(nf=64, start=3)),
    ("tonvik_conv_adjoint", ((2, 40), f64), [r(2, 40), r(1, 7)], 0, dict(nf=64, off=0, sl_start=6, sum_rows=0)),
    ("tonvik_lfilter", ((2, 3, 50), f64), [r(2, 3, 50), r(4), r(2) / 4, np.zeros(1), r(2, 3, 3), r(2, 3, 2)], 0,
     dict(hzi=1)),
    # A one-row signal as long as the numerator: the result written over the taps.
    ("tonvik_lfilter", ((6,), f32), [r(6, dtype=f32), r(6, dtype=f32), r(2, dtype=f32) / 4, np.zeros(1, f32),
                                     np.zeros(5, f32), np.zeros(2, f32)], 1, dict(hzi=0)),
    ("tonvik_cqt_adjoint", ((1, CQT_L), f64), [r(1, CQT_BINS, CQT_FRAMES), r(1, CQT_L)], 1,
     dict(plan_key=CQT, n_bins=CQT_BINS, frames=CQT_FRAMES, output="magnitude", eps=1e-10)),
    ("tonvik_icqt_cg", ((1, CQT_L), f64), [r(1, CQT_BINS, CQT_FRAMES, dtype=c128), r(1, CQT_L)], 1,
     dict(plan_key=CQT, n_iter=2)),
    ("tonvik_chroma_adjoint", ((1, CQT_L), f64), [r(1, N_CHROMA, CQT_FRAMES), r(1, CQT_L)], 1,
     dict(plan_key=CQT, n_bins=CQT_BINS, n_chroma=N_CHROMA, frames=CQT_FRAMES)),
    ("tonvik_spectral_plane_adjoint", ((2, 17, 9), f64), [r(2, 9), pos(2, 17, 9)], 1,
     dict(input_layouts=[None, FM], output_layouts=FM, **SPEC)),
    ("tonvik_contrast_plane_adjoint", ((2, 12, 9), f64), [r(2, 3, 9), pos(2, 12, 9), BT, BQ], 1,
     dict(input_layouts=[FM, FM, None, None], output_layouts=FM, maxpad=0, amin=1e-10, linear=0)),
    ("tonvik_inverse_mel", ((2, 5, 9), f64), [r(2, 5, 9), r(5, 5)], 0, dict(clamp=1)),
    ("tonvik_inverse_mel_adjoint", ((2, 5, 9), f64), [r(2, 5, 9), r(2, 5, 9), r(5, 5)], 1, dict(clamp=1)),
    ("tonvik_inverse_mel_adjoint", ((2, 5, 9), f64), [r(2, 5, 9), r(2, 5, 9), r(5, 5)], 0, dict(clamp=1)),
    # Frames of one sample at hop 1: as many frames as samples.
    ("tonvik_rms", ((2, 30), f64), [r(2, 30)], 0, dict(frame_length=1, hop=1, center=0)),
    ("tonvik_rms_adjoint", ((2, 40), f64), [r(2, 40), pos(2, 11), r(2, 11)], 0, RMS),
    ("tonvik_onset_strength_adjoint", ((2, 9, 15), f64), [r(2, 15), r(2, 9, 15)], 1,
     dict(input_layouts=[None, FM], output_layouts=FM)),
    ("tonvik_tonnetz_adjoint", ((2, 12, 15), f64), [r(2, 6, 15), pos(2, 12, 15)], 1,
     dict(input_layouts=[FM, FM], output_layouts=FM)),
]


@pytest.mark.parametrize("target, result, operands, alias, kwargs", CASES,
                         ids=[f"{c[0]}-{c[3]}" for c in CASES])
def test_result_over_an_operand_is_the_result_without_aliasing(target, result, operands, alias, kwargs):
    want = ffi_run(target, result, *operands, **kwargs)
    got = ffi_run(target, result, *operands, input_output_aliases={alias: 0}, **kwargs)
    assert np.array_equal(got, want, equal_nan=True)


@pytest.mark.parametrize("hzi", [0, 1])
def test_lfilter_in_place_matches_scipy(hzi):
    b, a = np.array([0.2, -0.1, 0.05, 0.3]), np.array([1.0, -0.9, 0.4])
    x = r(3, 200)
    x_past, y_past = r(3, 3), r(3, 2)  # inputs in time order, outputs most recent first
    got = ffi_run("tonvik_lfilter", (x.shape, f64), x, b, a[1:], np.zeros(1), x_past, y_past,
                  input_output_aliases={0: 0}, hzi=hzi)
    zi = [scipy.signal.lfiltic(b, a, y_past[i], x_past[i][::-1]) if hzi else np.zeros(3) for i in range(3)]
    want = np.stack([scipy.signal.lfilter(b, a, x[i], zi=zi[i])[0] for i in range(3)])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


FLAGS = {"center", "clamp", "hzi", "sum_rows", "inverse", "linear"}
UNREAD = {"win_kind", "maxpad", "n_chroma"}  # in the call's signature only: the buffers and the plan say it all


def outcome(target, result, operands, kwargs):
    """The call's result, or the text of its refusal."""
    try:
        return ffi_run(target, result, *operands, **kwargs)
    except Exception as e:  # jax's error for a refused call
        return str(e)


def same(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return isinstance(a, str) and isinstance(b, str) and a == b
    return np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("target, result, operands, alias, kwargs", CASES,
                         ids=[f"{c[0]}-{c[3]}" for c in CASES])
def test_integer_attributes_are_read_at_their_full_width(target, result, operands, alias, kwargs):
    # 2**32 more than a taken value is refused or read as what it is, never as its low 32 bits: a flag of
    # 2**32 is set, any other attribute is another value than the one taken.
    for attr, value in kwargs.items():
        if not isinstance(value, int) or isinstance(value, bool) or attr in UNREAD:
            continue
        wide = outcome(target, result, operands, kwargs | {attr: value + 2**32 if attr not in FLAGS else 2**32})
        if attr in FLAGS:
            assert isinstance(wide, str) or same(wide, outcome(target, result, operands, kwargs | {attr: 1})), attr
        else:
            assert not same(wide, outcome(target, result, operands, kwargs)), attr
