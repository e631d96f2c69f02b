"""delta, RMS, onset strength and tonnetz against librosa, scipy and float64 numpy references."""

import re

import librosa
import numpy as np
import pytest
import scipy.signal

from tonvik import _cpu


def message(text):
    return "^" + re.escape(text) + "$"


def central_difference(f, x, gy, h=1e-6):
    """d/dx of sum(gy * f(x)), one element at a time."""
    g = np.zeros_like(x)
    for i in np.ndindex(x.shape):
        xp, xm = x.copy(), x.copy()
        xp[i] += h
        xm[i] -= h
        g[i] = np.sum(gy * (f(xp) - f(xm))) / (2 * h)
    return g


# ---------------------------------------------------------------- delta

@pytest.mark.parametrize("width", [3, 5, 9])
@pytest.mark.parametrize("time", [4, 7, 60])
def test_delta_matches_librosa_and_savgol(rng, width, time):
    x = rng.standard_normal((3, time))
    d = _cpu.delta_cpu(x, width, 1)
    assert d.dtype == np.float64
    np.testing.assert_allclose(d, librosa.feature.delta(x, width=width, order=1, mode="nearest"),
                               rtol=0, atol=1e-12)
    np.testing.assert_allclose(d, scipy.signal.savgol_filter(x, width, 1, deriv=1, mode="nearest"),
                               rtol=0, atol=1e-12)


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize("order", [1, 2, 3, 4])
def test_delta_order_repeats_first_order(rng, dtype, tol, order):
    x = rng.standard_normal((5, 41))
    ref = x
    for _ in range(order):
        ref = scipy.signal.savgol_filter(ref, 5, 1, deriv=1, mode="nearest")
    d = _cpu.delta_cpu(x.astype(dtype), 5, order)
    assert d.dtype == dtype
    np.testing.assert_allclose(d, ref, rtol=0, atol=tol * max(1.0, np.abs(ref).max()))


def test_delta_edges_constant_rows_and_single_samples():
    x = np.array([[1.0, 4.0, 9.0, 16.0, 25.0]])
    np.testing.assert_array_equal(_cpu.delta_cpu(x, 3, 1), [[1.5, 4.0, 6.0, 8.0, 4.5]])
    assert not _cpu.delta_cpu(np.full((2, 30), 3.25), 9, 3).any()
    np.testing.assert_array_equal(_cpu.delta_cpu(np.array([[7.0], [-2.0]]), 5, 2), [[0.0], [0.0]])
    assert _cpu.delta_cpu(np.zeros((0, 5)), 3, 2).shape == (0, 5)
    assert _cpu.delta_cpu(np.zeros((3, 0)), 3, 2).shape == (3, 0)


@pytest.mark.parametrize("data,dtype", [
    (np.zeros((2, 8), np.float32), np.float32),
    (np.zeros((2, 8), np.int64), np.float32),
    ([[1, 2, 3], [4, 5, 6]], np.float32),
    (np.zeros((2, 8), np.float64), np.float64),
])
def test_delta_output_dtype(data, dtype):
    assert _cpu.delta_cpu(data, 3, 1).dtype == dtype


@pytest.mark.parametrize("data,width,order,text", [
    (np.zeros(8), 3, 1, "delta: expected a 2-D (rows, time) array"),
    (np.zeros((1, 2, 8)), 3, 1, "delta: expected a 2-D (rows, time) array"),
    (np.zeros((2, 8)), 4, 1, "delta: width must be odd and at least 3, got 4"),
    (np.zeros((2, 8)), 1, 1, "delta: width must be odd and at least 3, got 1"),
    (np.zeros((2, 8)), -3, 1, "delta: width must be odd and at least 3, got -3"),
    (np.zeros((2, 8)), 3, 0, "delta: order must be at least 1, got 0"),
])
def test_delta_refusals(data, width, order, text):
    with pytest.raises(ValueError, match=message(text)):
        _cpu.delta_cpu(data, width, order)


def test_delta_keywords_and_float16():
    x = np.ones((1, 4))
    np.testing.assert_array_equal(_cpu.delta_cpu(data=x, width=3, order=1), np.zeros((1, 4)))
    with pytest.raises(TypeError, match="float16"):
        _cpu.delta_cpu(x.astype(np.float16), 3, 1)


# ---------------------------------------------------------------- RMS

def librosa_rms(y, frame_length, hop, center):
    return librosa.feature.rms(y=y, frame_length=frame_length, hop_length=hop, center=center,
                               pad_mode="reflect", dtype=np.float64)[:, 0]


@pytest.mark.parametrize("samples,frame_length,hop,center", [
    (1000, 16, 4, True), (1000, 16, 24, True), (1000, 15, 4, True), (1000, 15, 24, False),
    (1000, 16, 4, False), (999, 15, 15, True), (3000, 100, 37, True), (3000, 1000, 250, False),
    # centred signals shorter than the half frame keep folding
    (1, 16, 4, True), (3, 16, 4, True), (5, 16, 4, True), (5, 16, 32, True),
])
def test_rms_matches_librosa(rng, samples, frame_length, hop, center):
    y = rng.standard_normal((2, samples))
    ref = librosa_rms(y, frame_length, hop, center)
    got = _cpu.rms_cpu(y, frame_length, hop, center)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=0)
    got32 = _cpu.rms_cpu(y.astype(np.float32), frame_length, hop, center)
    assert got32.dtype == np.float32
    np.testing.assert_allclose(got32, ref, rtol=1e-5, atol=0)


@pytest.mark.parametrize("center", [True, False])
def test_rms_hop_zero_is_the_first_frame(rng, center):
    y = rng.standard_normal((3, 100))
    got = _cpu.rms_cpu(y, 32, 0, center)
    assert got.shape == (3, 1)
    np.testing.assert_array_equal(got, _cpu.rms_cpu(y, 32, 7, center)[:, :1])


def test_rms_small_cases():
    y = np.arange(1.0, 9.0)[None]
    # four-sample frames every two samples; centred ones read 2, 1, 0, 1 first
    np.testing.assert_allclose(_cpu.rms_cpu(y, 4, 2, False)[0],
                               [np.sqrt(np.mean(y[0, 2 * t:2 * t + 4] ** 2)) for t in range(3)], rtol=1e-15)
    y5 = np.array([[1.0, 2.0, 3.0, 4.0, 5.0]])
    assert _cpu.rms_cpu(y5, 4, 2, True)[0, 0] == pytest.approx(np.sqrt((9 + 4 + 1 + 4) / 4), rel=1e-15)
    np.testing.assert_allclose(_cpu.rms_cpu(np.array([[-1.5]]), 8, 3, True), [[1.5]], rtol=1e-15)
    np.testing.assert_allclose(_cpu.rms_cpu(np.full((1, 40), -0.75), 8, 3, True), np.full((1, 14), 0.75),
                               rtol=1e-15)


@pytest.mark.parametrize("samples,frame_length,hop,center", [
    (40, 8, 3, True), (40, 9, 4, False), (41, 8, 8, True), (40, 8, 0, True),
    (1, 8, 2, True), (2, 8, 2, True), (3, 8, 2, True), (5, 16, 3, True),
])
def test_rms_adjoint_matches_finite_differences(rng, samples, frame_length, hop, center):
    x = rng.standard_normal((2, samples))
    frames = _cpu.rms_cpu(x, frame_length, hop, center).shape[1]
    gy = rng.standard_normal((2, frames))
    gx = _cpu.rms_adjoint_cpu(x, _cpu.rms_cpu(x, frame_length, hop, center), gy, frame_length, hop, center)
    ref = central_difference(lambda v: _cpu.rms_cpu(v, frame_length, hop, center), x, gy)
    np.testing.assert_allclose(gx, ref, rtol=1e-7, atol=1e-7 * np.abs(ref).max())


def test_rms_adjoint_silent_frames_pass_nothing(rng):
    x = rng.standard_normal((1, 64))
    x[0, 16:48] = 0.0
    r = _cpu.rms_cpu(x, 8, 8, False)
    assert not r[0, 2:6].any()
    gy = np.zeros_like(r)
    gy[0, 2:6] = 1.0  # only silent frames carry gradient
    gx = _cpu.rms_adjoint_cpu(x, r, gy, 8, 8, False)
    np.testing.assert_array_equal(gx, np.zeros_like(x))
    gx32 = _cpu.rms_adjoint_cpu(x.astype(np.float32), r, np.ones_like(r), 8, 8, False)
    assert gx32.dtype == np.float32 and np.isfinite(gx32).all()


SHORT = "input of 3 samples is shorter than frame_length with center=False"
RMS_ADJ = "rms_adjoint: rms and gy must be (batch, frames) = ({}) for x of shape ({}), got ({}) and ({})"


@pytest.mark.parametrize("args,text", [
    ((np.zeros(8), 4, 2, True), "rms: expected a 2-D (batch, samples) array"),
    ((np.zeros((1, 1, 8)), 4, 2, True), "rms: expected a 2-D (batch, samples) array"),
    ((np.zeros((1, 3)), 4, 2, False), "rms: " + SHORT),
    ((np.zeros((1, 8)), 0, 2, True), "rms: frame_length must be positive"),
    ((np.zeros((1, 8)), 4, -1, True), "rms: hop must not be negative"),
])
def test_rms_refusals(args, text):
    with pytest.raises(ValueError, match=message(text)):
        _cpu.rms_cpu(*args)


@pytest.mark.parametrize("x,rms,gy,framing,text", [
    (np.zeros(8), np.zeros((1, 3)), np.zeros((1, 3)), (4, 2, False),
     "rms_adjoint: expected a 2-D (batch, samples) array"),
    (np.zeros((1, 8)), np.zeros((1, 3)), np.zeros((1, 2)), (4, 2, False), RMS_ADJ.format("1, 3", "1, 8", "1, 3", "1, 2")),
    (np.zeros((2, 8)), np.zeros((1, 3)), np.zeros((1, 3)), (4, 2, False), RMS_ADJ.format("2, 3", "2, 8", "1, 3", "1, 3")),
    (np.zeros((1, 8)), np.zeros(3), np.zeros(3), (4, 2, False), RMS_ADJ.format("1, 3", "1, 8", "3,", "3,")),
    # frame counts other than the grid's would be read out of bounds
    (np.zeros((1, 8)), np.zeros((1, 2)), np.zeros((1, 2)), (4, 2, False), RMS_ADJ.format("1, 3", "1, 8", "1, 2", "1, 2")),
    (np.zeros((1, 8)), np.zeros((1, 4)), np.zeros((1, 4)), (4, 2, False), RMS_ADJ.format("1, 3", "1, 8", "1, 4", "1, 4")),
    (np.zeros((1, 3)), np.zeros((1, 1)), np.zeros((1, 1)), (4, 2, False), "rms_adjoint: " + SHORT),
    (np.zeros((1, 8)), np.zeros((1, 1)), np.zeros((1, 1)), (0, 2, True), "rms_adjoint: frame_length must be positive"),
    (np.zeros((1, 8)), np.zeros((1, 1)), np.zeros((1, 1)), (4, -2, True), "rms_adjoint: hop must not be negative"),
])
def test_rms_adjoint_refusals(x, rms, gy, framing, text):
    with pytest.raises(ValueError, match=message(text)):
        _cpu.rms_adjoint_cpu(x, rms, gy, *framing)


def test_rms_positional_only():
    with pytest.raises(TypeError):
        _cpu.rms_cpu(y=np.zeros((1, 8)), frame_length=4, hop=2, center=True)


# ---------------------------------------------------------------- onset strength

def test_onset_band_matches_librosa(rng):
    S = rng.random((2, 7, 30))
    ref = librosa.onset.onset_strength(S=S, lag=1, max_size=1, detrend=False, center=False,
                                       aggregate=np.mean)
    got = _cpu.onset_strength_band_cpu(S)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-15)
    got32 = _cpu.onset_strength_band_cpu(S.astype(np.float32))
    assert got32.dtype == np.float32
    np.testing.assert_allclose(got32, ref, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-14), (np.float32, 1e-6)])
@pytest.mark.parametrize("bins", [1, 5, 8, 13])
def test_onset_frame_major_agrees_with_band_major(rng, dtype, tol, bins):
    S = rng.random((3, bins, 17)).astype(dtype)
    rows = np.ascontiguousarray(S.transpose(0, 2, 1)).reshape(-1, bins)
    np.testing.assert_allclose(_cpu.onset_strength_cpu(rows, 3, 17), _cpu.onset_strength_band_cpu(S),
                               rtol=tol, atol=tol)


def test_onset_simple_planes():
    falling = np.linspace(5, 1, 12).reshape(1, 1, 12).repeat(4, axis=1)
    assert not _cpu.onset_strength_band_cpu(falling).any()
    step = np.zeros((1, 6, 5))
    step[:, :, 3:] = 0.25  # every bin rises by 0.25 into frame 3
    np.testing.assert_array_equal(_cpu.onset_strength_band_cpu(step), [[0, 0, 0, 0.25, 0]])
    one = np.ones((2, 3, 1))
    np.testing.assert_array_equal(_cpu.onset_strength_band_cpu(one), np.zeros((2, 1)))
    np.testing.assert_array_equal(_cpu.onset_strength_cpu(one.reshape(2, 3), 2, 1), np.zeros((2, 1)))
    np.testing.assert_array_equal(_cpu.onset_strength_band_adjoint_cpu(one, np.ones((2, 1))), np.zeros_like(one))


def test_onset_adjoint_dot_product(rng):
    # distinct values: no ties, so onset strength is linear near S
    S = rng.random((2, 6, 25))
    V = rng.standard_normal(S.shape)
    gy = rng.standard_normal((2, 25))
    eps = 1e-7
    jv = (_cpu.onset_strength_band_cpu(S + eps * V) - _cpu.onset_strength_band_cpu(S - eps * V)) / (2 * eps)
    gS = _cpu.onset_strength_band_adjoint_cpu(S, gy)
    assert np.sum(jv * gy) == pytest.approx(np.sum(V * gS), rel=1e-8)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("frames", [2, 3, 9])
def test_onset_adjoint_rising_bins(dtype, frames):
    bins = 4
    S = (np.arange(frames)[None, None, :] + np.arange(bins)[None, :, None]).astype(dtype).repeat(2, axis=0)
    gS = _cpu.onset_strength_band_adjoint_cpu(S, np.ones((2, frames)))
    w = dtype(1) / dtype(bins)
    expect = np.zeros_like(S)
    expect[:, :, 0] = -w
    expect[:, :, -1] = w
    np.testing.assert_array_equal(gS, expect)


def test_onset_adjoint_passes_nothing_through_ties():
    S = np.array([[[1.0, 3.0], [3.0, 3.0]]])  # bin 0 rises by 1, bin 1 stays
    gS = _cpu.onset_strength_band_adjoint_cpu(S, np.array([[5.0, 7.0]]))
    np.testing.assert_array_equal(gS, [[[-3.5, 3.5], [0.0, 0.0]]])


ONSET_ROWS = "onset_strength: S must be 2-D with batch x frames = "
ONSET_ADJ_GY = "onset_strength_adjoint: gy must be (batch, frames) = (2, 4), got "


@pytest.mark.parametrize("call,text", [
    (lambda: _cpu.onset_strength_cpu(np.zeros((6, 4)), 2, 2), ONSET_ROWS + "2 x 2 rows, got (6, 4)"),
    (lambda: _cpu.onset_strength_cpu(np.zeros((6, 4, 1)), 2, 3), ONSET_ROWS + "2 x 3 rows, got (6, 4, 1)"),
    (lambda: _cpu.onset_strength_cpu(np.zeros(6), 2, 3), ONSET_ROWS + "2 x 3 rows, got (6,)"),
    (lambda: _cpu.onset_strength_cpu(np.zeros((6, 4)), -2, -3), ONSET_ROWS + "-2 x -3 rows, got (6, 4)"),
    (lambda: _cpu.onset_strength_cpu(np.zeros((0, 4)), -1, 0), ONSET_ROWS + "-1 x 0 rows, got (0, 4)"),
    # a product that wraps 64 bits to the row count
    (lambda: _cpu.onset_strength_cpu(np.zeros((0, 4)), 2 ** 32, 2 ** 32),
     ONSET_ROWS + "4294967296 x 4294967296 rows, got (0, 4)"),
    (lambda: _cpu.onset_strength_band_cpu(np.zeros((6, 4))),
     "onset_strength: expected a 3-D (batch, bins, frames) array"),
    (lambda: _cpu.onset_strength_band_adjoint_cpu(np.zeros((2, 4)), np.zeros((2, 4))),
     "onset_strength_adjoint: S must be (batch, bins, frames), got (2, 4)"),
    (lambda: _cpu.onset_strength_band_adjoint_cpu(np.zeros((2, 3, 4)), np.zeros((2, 3))), ONSET_ADJ_GY + "(2, 3)"),
    (lambda: _cpu.onset_strength_band_adjoint_cpu(np.zeros((2, 3, 4)), np.zeros((1, 4))), ONSET_ADJ_GY + "(1, 4)"),
    (lambda: _cpu.onset_strength_band_adjoint_cpu(np.zeros((2, 3, 4)), np.zeros((2, 1, 4))),
     ONSET_ADJ_GY + "(2, 1, 4)"),
])
def test_onset_refusals(call, text):
    with pytest.raises(ValueError, match=message(text)):
        call()


# ---------------------------------------------------------------- tonnetz

def test_tonnetz_band_matches_librosa(rng):
    C = rng.random((2, 12, 20))
    C[1, :, 3] = 0.0  # a silent frame
    C[0, 5, :] = 0.0
    got = _cpu.tonnetz_band_cpu(C)
    assert got.dtype == np.float64
    for b in range(2):
        np.testing.assert_allclose(got[b], librosa.feature.tonnetz(chroma=C[b]), rtol=0, atol=1e-12)


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-14), (np.float32, 1e-6)])
def test_tonnetz_rows_agree_with_band_major(rng, dtype, tol):
    C = rng.random((3, 12, 11)).astype(dtype)
    C[2, :, 4] = -C[2, :, 4]  # a negative sum
    rows = np.ascontiguousarray(C.transpose(0, 2, 1)).reshape(-1, 12)
    got = _cpu.tonnetz_cpu(rows)
    assert got.dtype == dtype and got.shape == (33, 6)
    band = _cpu.tonnetz_band_cpu(C)
    np.testing.assert_allclose(got.reshape(3, 11, 6).transpose(0, 2, 1), band, rtol=tol, atol=tol)


def test_tonnetz_special_vectors():
    C = np.zeros((1, 12, 5))
    C[0, 6, 0] = 2.5                       # class 6 alone: exact zeros on the sine rows
    C[0, 3, 1] = 7.0                       # class 3 alone: the table's column
    C[0, :, 2] = 1.0                       # equal energy
    C[0, :, 3] = -np.linspace(0.1, 1, 12)  # negative sum; column 4 stays silent
    y = _cpu.tonnetz_band_cpu(C)
    np.testing.assert_array_equal(y[0, [0, 2, 4], 0], [0.0, 0.0, 0.0])
    np.testing.assert_allclose(y[0, :, 0], [0, -1, 0, -1, 0, 0.5], atol=1e-15)
    np.testing.assert_allclose(y[0, :, 1], [-1, 0, 1, 0, 0, 0.5], atol=1e-15)
    np.testing.assert_allclose(y[0, :, 2], 0, atol=1e-15)
    np.testing.assert_array_equal(y[0, :, 3:], 0)
    np.testing.assert_array_equal(_cpu.tonnetz_cpu(np.ascontiguousarray(C[0].T)), y[0].T)
    gx = _cpu.tonnetz_band_adjoint_cpu(C, np.ones((1, 6, 5)))
    np.testing.assert_array_equal(gx[0, :, 3:], 0)


def test_tonnetz_adjoint_matches_finite_differences(rng):
    C = rng.random((2, 12, 4)) + 0.1
    gy = rng.standard_normal((2, 6, 4))
    gx = _cpu.tonnetz_band_adjoint_cpu(C, gy)
    ref = central_difference(_cpu.tonnetz_band_cpu, C, gy)
    np.testing.assert_allclose(gx, ref, rtol=1e-7, atol=1e-9)
    # scaling a chroma vector leaves the tonnetz unchanged, so the gradient is orthogonal to it
    np.testing.assert_allclose(np.sum(gx * C, axis=1), 0, atol=1e-13)


def test_tonnetz_adjoint_precision_follows_chroma(rng):
    C = rng.random((1, 12, 3)).astype(np.float32)
    gy = rng.standard_normal((1, 6, 3))
    gx = _cpu.tonnetz_band_adjoint_cpu(C, gy)
    assert gx.dtype == np.float32
    np.testing.assert_allclose(gx, _cpu.tonnetz_band_adjoint_cpu(C.astype(np.float64), gy), rtol=1e-5, atol=1e-6)


TONNETZ_ADJ = "tonnetz_adjoint: expected chroma (batch, 12, frames) and gy (batch, 6, frames), got ({}) and ({})"


@pytest.mark.parametrize("call,text", [
    (lambda: _cpu.tonnetz_cpu(np.zeros((4, 11))), "tonnetz: chroma must be (frames, 12), got (4, 11)"),
    (lambda: _cpu.tonnetz_cpu(np.zeros((1, 4, 12))), "tonnetz: chroma must be (frames, 12), got (1, 4, 12)"),
    (lambda: _cpu.tonnetz_band_cpu(np.zeros((4, 12))), "tonnetz: chroma must be (batch, 12, frames), got (4, 12)"),
    (lambda: _cpu.tonnetz_band_cpu(np.zeros((1, 6, 12))),
     "tonnetz: chroma must be (batch, 12, frames), got (1, 6, 12)"),
    (lambda: _cpu.tonnetz_band_adjoint_cpu(np.zeros((1, 11, 3)), np.zeros((1, 6, 3))),
     TONNETZ_ADJ.format("1, 11, 3", "1, 6, 3")),
    (lambda: _cpu.tonnetz_band_adjoint_cpu(np.zeros((1, 12, 3)), np.zeros((1, 6, 2))),
     TONNETZ_ADJ.format("1, 12, 3", "1, 6, 2")),
    (lambda: _cpu.tonnetz_band_adjoint_cpu(np.zeros((1, 12, 3)), np.zeros((2, 6, 3))),
     TONNETZ_ADJ.format("1, 12, 3", "2, 6, 3")),
    (lambda: _cpu.tonnetz_band_adjoint_cpu(np.zeros((1, 12, 3)), np.zeros((1, 12, 3))),
     TONNETZ_ADJ.format("1, 12, 3", "1, 12, 3")),
    (lambda: _cpu.tonnetz_band_adjoint_cpu(np.zeros((1, 12, 3)), np.zeros((6, 3))),
     TONNETZ_ADJ.format("1, 12, 3", "6, 3")),
])
def test_tonnetz_refusals(call, text):
    with pytest.raises(ValueError, match=message(text)):
        call()


# ---------------------------------------------------------------- threads

def thread_cases(rng):
    y = rng.standard_normal((4, 3000))
    r = _cpu.rms_cpu(y, 64, 16, True)
    S = rng.random((3, 40, 300))
    C = rng.random((40, 12, 200))
    return {
        "delta": lambda: _cpu.delta_cpu(y, 9, 3),
        "rms": lambda: _cpu.rms_cpu(y.astype(np.float32), 64, 16, True),
        "rms_adjoint": lambda: _cpu.rms_adjoint_cpu(y, r, r, 64, 16, True),
        "onset": lambda: _cpu.onset_strength_cpu(S.reshape(-1, 300), 3, 40),
        "onset_band": lambda: _cpu.onset_strength_band_cpu(S),
        "onset_adjoint": lambda: _cpu.onset_strength_band_adjoint_cpu(S, S[:, 0]),
        "tonnetz": lambda: _cpu.tonnetz_cpu(C.reshape(-1, 12)),
        "tonnetz_band": lambda: _cpu.tonnetz_band_cpu(C),
        "tonnetz_adjoint": lambda: _cpu.tonnetz_band_adjoint_cpu(C, C[:, :6]),
    }


def test_results_do_not_depend_on_thread_count(rng):
    cases = thread_cases(rng)
    saved = _cpu.get_num_threads()
    try:
        _cpu.set_num_threads(1)
        one = {name: f() for name, f in cases.items()}
        for threads in (3, 8):
            _cpu.set_num_threads(threads)
            for name, f in cases.items():
                assert np.array_equal(f(), one[name]), (name, threads)
    finally:
        _cpu.set_num_threads(saved)
