"""cepstra_cpu and cepstra_adjoint_cpu against float64 references: numpy framing and
rfft, scipy's orthonormal DCT-II, and the lifter and top-dB floor written out in numpy."""

import numpy as np
import pytest
import scipy.fft

from plan_tables import mel_filterbank
from test_stft import reference_stft
from tonvik import _cpu

N_FFT, HOP = 512, 128


def power_frames(y, window, n_fft, hop, center, pad_mode):
    """|rfft|^2 of every frame in float64, (batch, frames, bins)."""
    return np.abs(reference_stft(y, window, n_fft, hop, center, pad_mode).transpose(0, 2, 1)) ** 2


def band_db(y, fb, n_fft=N_FFT, hop=HOP, center=True, pad_mode="reflect", eps=1e-10, window="hann"):
    """L = 10 log10(band power + eps), (batch, frames, n_bands)."""
    return 10.0 * np.log10(power_frames(y, window, n_fft, hop, center, pad_mode) @ fb.T + eps)


def lifter_factors(n_out, lifter):
    k = np.arange(n_out)
    return 1.0 + (lifter / 2.0) * np.sin(np.pi * (k + 1) / lifter) if lifter > 0 else np.ones(n_out)


def dct_matrix(n_out, n_bands, lifter):
    """Rows of the orthonormal DCT-II, continued past n_bands, times the lifter."""
    k, j = np.arange(n_out)[:, None], np.arange(n_bands)[None, :]
    scale = np.where(k == 0, np.sqrt(1.0 / n_bands), np.sqrt(2.0 / n_bands))
    return scale * np.cos(np.pi * k * (2 * j + 1) / (2 * n_bands)) * lifter_factors(n_out, lifter)[:, None]


def floored(L, top_db):
    if not top_db >= 0:
        return L
    top = L.max(axis=(1, 2), keepdims=True)
    return np.maximum(L, top - top_db)


def reference_cepstra(L, n_out, lifter, top_db):
    """(batch, n_out, frames) from band dB values (batch, frames, n_bands)."""
    Lp = floored(L, top_db)
    n_bands = L.shape[2]
    if n_out <= n_bands:
        C = scipy.fft.dct(Lp, type=2, norm="ortho", axis=-1)[..., :n_out] * lifter_factors(n_out, lifter)
    else:
        C = Lp @ dct_matrix(n_out, n_bands, lifter).T
    return C.transpose(0, 2, 1)


def make_signal(rng, samples=4000):
    """A loud tone over a faint noise floor, and the same 60 dB quieter: band
    levels span more than 80 dB, and the items are floored at different levels."""
    t = np.arange(samples)
    loud = np.sin(2 * np.pi * 0.061 * t) + 1e-3 * rng.standard_normal(samples)
    quiet = 1e-3 * (np.sin(2 * np.pi * 0.17 * t) + 1e-3 * rng.standard_normal(samples))
    return np.stack([loud, quiet])


def max_rel_error(got, want):
    scale = max(np.abs(want).max(initial=0.0), 1e-300)
    return np.abs(got.astype(np.float64) - want).max(initial=0.0) / scale


TOL = {np.float64: 1e-11, np.float32: 1e-5}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("top_db", [-1.0, 0.0, 80.0])
@pytest.mark.parametrize("lifter", [0.0, 22.0])
@pytest.mark.parametrize("n_out", [13, 20])
def test_cepstra_matches_scipy_dct(rng, dtype, top_db, lifter, n_out):
    y = make_signal(rng).astype(dtype)
    fb = mel_filterbank(20, N_FFT, zero_rows=[0])  # one empty band: the folded constant term
    got = _cpu.cepstra_cpu(y, "hann", fb, N_FFT, HOP, True, n_out, lifter, top_db)
    want = reference_cepstra(band_db(y, fb), n_out, lifter, top_db)
    assert got.dtype == dtype and got.shape == want.shape
    assert max_rel_error(got, want) < TOL[dtype]


@pytest.mark.parametrize(
    "n_fft,hop,center,pad_mode,n_bands,n_out,zero_rows",
    [
        (512, 160, False, "reflect", 20, 20, ()),  # as many coefficients as bands
        (400, 100, True, "constant", 40, 13, (3, 39)),
        (513, 200, True, "reflect", 9, 9, ()),
        (256, 64, True, "reflect", 1, 1, ()),
        (256, 64, True, "reflect", 6, 6, range(6)),  # no active band at all
    ],
)
@pytest.mark.parametrize("top_db", [-1.0, 30.0])
def test_cepstra_framings_and_filterbanks(rng, n_fft, hop, center, pad_mode, n_bands, n_out, zero_rows, top_db):
    y = rng.standard_normal((3, 3001))
    fb = mel_filterbank(n_bands, n_fft, zero_rows=zero_rows)
    got = _cpu.cepstra_cpu(y, "hamming", fb, n_fft, hop, center, n_out, 22.0, top_db, pad_mode=pad_mode)
    L = band_db(y, fb, n_fft, hop, center, pad_mode, window="hamming")
    assert max_rel_error(got, reference_cepstra(L, n_out, 22.0, top_db)) < TOL[np.float64]


def test_cepstra_without_floor_on_both_paths(rng):
    y = make_signal(rng)
    fb = mel_filterbank(16, N_FFT, zero_rows=[5])
    args = (y, "hann", fb, N_FFT, HOP, True, 13, 22.0)
    one_pass = _cpu.cepstra_cpu(*args, -1.0)
    np.testing.assert_array_equal(_cpu.cepstra_cpu(*args, np.nan), one_pass)
    # An infinite top_db takes the two-pass path with a floor of -inf.
    np.testing.assert_array_equal(_cpu.cepstra_cpu(*args, np.inf), one_pass)


def test_top_db_zero_sets_every_band_to_the_item_maximum(rng):
    y = make_signal(rng)
    fb = mel_filterbank(12, N_FFT)
    C = _cpu.cepstra_cpu(y, "hann", fb, N_FFT, HOP, True, 12, 0.0, 0.0)
    top = band_db(y, fb).max(axis=(1, 2))
    np.testing.assert_allclose(C[:, 0, :], np.broadcast_to((top * np.sqrt(12))[:, None], C[:, 0].shape), rtol=1e-12)
    assert np.abs(C[:, 1:, :]).max() < 1e-11 * np.abs(top).max()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_eps_zero_gives_nan_only_with_an_empty_band(rng, dtype):
    y = rng.standard_normal((2, 2000)).astype(dtype)
    fb = mel_filterbank(10, N_FFT)
    for top_db in (-1.0, 40.0):
        got = _cpu.cepstra_cpu(y, "hann", fb, N_FFT, HOP, True, 10, 0.0, top_db, eps=0.0)
        assert np.isfinite(got).all()
        want = reference_cepstra(band_db(y, fb, eps=0.0), 10, 0.0, top_db)
        assert max_rel_error(got, want) < TOL[dtype]
    # An empty band's dB value is -inf: it may reach every coefficient.
    fb[4] = 0.0
    assert not np.isfinite(_cpu.cepstra_cpu(y, "hann", fb, N_FFT, HOP, True, 10, 0.0, -1.0, eps=0.0)).all()


@pytest.mark.parametrize("top_db", [-1.0, 60.0])
def test_cepstra_does_not_depend_on_the_thread_count(rng, top_db):
    y = rng.standard_normal((3, 20000))
    fb = mel_filterbank(40, N_FFT, zero_rows=[7])
    args = (y, "hann", fb, N_FFT, 64, True, 20, 22.0, top_db)
    try:
        _cpu.set_num_threads(1)
        one = _cpu.cepstra_cpu(*args)
        _cpu.set_num_threads(3)
        np.testing.assert_array_equal(_cpu.cepstra_cpu(*args), one)
    finally:
        _cpu.set_num_threads(0)


def test_output_layout_and_empty_shapes(rng):
    fb = mel_filterbank(10, 256)
    y = rng.standard_normal((2, 1000)).astype(np.float32)
    C = _cpu.cepstra_cpu(y, "hann", fb, 256, 100, True, 7, 0.0, -1.0)
    frames = 11
    assert C.shape == (2, 7, frames)
    assert C.strides == (frames * 7 * 4, 4, 7 * 4)
    assert _cpu.cepstra_cpu(y, "hann", fb, 256, 100, True, 0, 0.0, 80.0).shape == (2, 0, frames)
    assert _cpu.cepstra_cpu(y[:0], "hann", fb, 256, 100, True, 7, 0.0, 80.0).shape == (0, 7, frames)
    assert _cpu.cepstra_adjoint_cpu(np.zeros((0, 7, frames)), y[:0], "hann", fb, 256, 100, True, 7, 0.0,
                                    80.0).shape == (0, frames, 10)


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"fb": np.ones(257)}, ValueError, r"^cepstra: filterbank must be 2-D \(n_mels, n_fft/2\+1\), got 1-D$"),
        ({"fb": np.ones((2, 256))}, ValueError, "filterbank has 256 bins; expected n_fft/2\\+1 = 257"),
        ({"fb": np.ones((2, 256)), "n_fft": 513}, ValueError, "filterbank has 256 bins; expected n_fft/2\\+1 = 257"),
        ({"y": np.ones(900)}, ValueError, r"expected a 2-D \(batch, samples\) array"),
        ({"y": np.ones((1, 900), np.float16)}, TypeError, "float16 input is not supported here"),
        ({"hop": 0}, ValueError, "cepstra: hop must be positive"),
        ({"center": False, "y": np.ones((1, 100))}, ValueError, "shorter than n_fft with center=False"),
        ({"window": "hanning"}, ValueError, "window must be one of"),
        ({"pad_mode": "edge"}, ValueError, "pad_mode must be 'constant' or 'reflect'"),
        ({"window": np.ones(100)}, ValueError, "window array must have"),
        ({"n_out": -1}, ValueError, "n_out must not be negative"),
        ({"n_out": 4}, ValueError, r"cepstra: n_out \(4\) must not exceed the band count \(3\)"),
        ({"n_out": -1, "fb": np.ones((0, 257))}, ValueError, "cepstra: n_out must not be negative"),
    ],
)
def test_cepstra_errors(kwargs, error, message):
    args = dict(y=np.ones((1, 900)), window="hann", fb=np.ones((3, 257)), n_fft=512, hop=128, center=True,
                n_out=3, lifter=0.0, top_db=-1.0)
    args.update(kwargs)
    with pytest.raises(error, match=message):
        _cpu.cepstra_cpu(**args)


def test_plan_key(rng):
    y = rng.standard_normal((1, 2000))
    fb1, fb2 = mel_filterbank(10, 256), mel_filterbank(10, 256, zero_rows=[2])
    _cpu.clear_plans()
    for dtype in (np.float64, np.float32):  # the window tables are cached apart from the plans
        _cpu.cepstra_cpu(y.astype(dtype), "hann", fb1, 256, 64, True, 8, 22.0, -1.0)
    base = _cpu.plan_cache_size()
    first = _cpu.cepstra_cpu(y, "hann", fb1, 256, 64, True, 8, 22.0, -1.0, plan_key="cep-a")
    assert _cpu.plan_cache_size() == base + 1
    # The key stands for the first call's filterbank and lifter.
    np.testing.assert_array_equal(_cpu.cepstra_cpu(y, "hann", fb2, 256, 64, True, 8, 0.0, -1.0, plan_key="cep-a"),
                                  first)
    np.testing.assert_array_equal(_cpu.cepstra_cpu(y, "hann", fb1, 256, 64, True, 8, 22.0, -1.0), first)
    _cpu.cepstra_cpu(y.astype(np.float32), "hann", fb1, 256, 64, True, 8, 22.0, -1.0, plan_key="cep-a")
    assert _cpu.plan_cache_size() == base + 2
    # Reused with other shapes, the key is refused instead of read out of shape.
    for fb, n_fft, n_out in [(mel_filterbank(12, 256), 256, 8), (fb1, 256, 9), (mel_filterbank(10, 257), 257, 8)]:
        with pytest.raises(ValueError, match="plan_key 'cep-a'"):
            _cpu.cepstra_cpu(y, "hann", fb, n_fft, 64, True, n_out, 22.0, -1.0, plan_key="cep-a")
        gC = np.ones((1, n_out, 32))
        with pytest.raises(ValueError, match="plan_key 'cep-a'"):
            _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, n_fft, 64, True, n_out, 22.0, -1.0, plan_key="cep-a")
    _cpu.clear_plans()
    assert _cpu.plan_cache_size() == 0


# The adjoint, with respect to the band dB values L.

def floored_loss(L, gC, D, top_db):
    """sum gC C for C computed from L as the forward does (M over every band)."""
    Lp = L if not top_db >= 0 else np.maximum(L, L.max(axis=(1, 2), keepdims=True) - top_db)
    return np.sum(gC * (Lp @ D.T).transpose(0, 2, 1))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("lifter,n_out", [(0.0, 13), (22.0, 20), (22.0, 1)])
def test_adjoint_without_floor_is_the_transposed_dct(rng, dtype, lifter, n_out):
    # <gC, J dL> = <J^T gC, dL>, J the liftered orthonormal DCT-II of scipy over the bands.
    y = rng.standard_normal((2, 3000)).astype(dtype)
    fb = mel_filterbank(20, N_FFT, zero_rows=[4])
    frames = 24
    gC = rng.standard_normal((2, n_out, frames)).astype(dtype)
    gL = _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, N_FFT, HOP, True, n_out, lifter, -1.0)
    assert gL.dtype == dtype and gL.shape == (2, frames, 20) and gL.flags.c_contiguous
    dL = rng.standard_normal((2, frames, 20))
    JdL = reference_cepstra(dL, n_out, lifter, -1.0)
    lhs, rhs = np.vdot(gC.astype(np.float64), JdL), np.vdot(gL.astype(np.float64), dL)
    assert abs(lhs - rhs) <= 10 * TOL[dtype] * np.vdot(np.abs(gC), np.abs(JdL))
    # top_db NaN is no floor as well.
    np.testing.assert_array_equal(
        _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, N_FFT, HOP, True, n_out, lifter, np.nan), gL)


@pytest.mark.parametrize("top_db", [0.0, 25.0, 80.0])
def test_adjoint_with_floor_matches_finite_differences(rng, top_db):
    y = make_signal(rng, 1200)
    fb = mel_filterbank(8, N_FFT, zero_rows=[6])
    n_out = 6
    L = band_db(y, fb)
    gC = rng.standard_normal((2, n_out, L.shape[1]))
    D = dct_matrix(n_out, 8, 22.0)
    gL = _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, N_FFT, HOP, True, n_out, 22.0, top_db)
    h = 1e-6
    fd = np.empty_like(L)
    for idx in np.ndindex(L.shape):
        e = np.zeros_like(L)
        e[idx] = h
        fd[idx] = (floored_loss(L + e, gC, D, top_db) - floored_loss(L - e, gC, D, top_db)) / (2 * h)
    np.testing.assert_allclose(gL, fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max())


@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
def test_short_signals(rng, pad_mode):
    # 1 to 2 n_fft samples, the reflect mirror repeated as np.pad repeats it:
    # the forward against the reference, the floored adjoint against finite
    # differences of the reference loss.
    n_fft, hop, n_out, top_db = 16, 3, 4, 25.0
    fb = mel_filterbank(4, n_fft)
    D = dct_matrix(n_out, 4, 22.0)
    for samples in range(1, 2 * n_fft + 1):
        y = rng.standard_normal((1, samples))
        L = band_db(y, fb, n_fft, hop, True, pad_mode)
        got = _cpu.cepstra_cpu(y, "hann", fb, n_fft, hop, True, n_out, 22.0, top_db, pad_mode=pad_mode)
        assert max_rel_error(got, reference_cepstra(L, n_out, 22.0, top_db)) < TOL[np.float64], samples
        second, top = np.sort(L.ravel())[-2:]
        if top - second <= 1e-9 * abs(top):
            continue  # the mirror repeats frames: a maximum tied to rounding has no derivative
        gC = rng.standard_normal(got.shape)
        gL = _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, n_fft, hop, True, n_out, 22.0, top_db, pad_mode=pad_mode)
        fd = np.empty_like(L)
        for idx in np.ndindex(L.shape):
            e = np.zeros_like(L)
            e[idx] = 1e-6
            fd[idx] = (floored_loss(L + e, gC, D, top_db) - floored_loss(L - e, gC, D, top_db)) / 2e-6
        np.testing.assert_allclose(gL, fd, rtol=1e-6, atol=1e-6 * np.abs(fd).max(), err_msg=str(samples))


def test_adjoint_floor_ties_go_to_the_first_maximum(rng):
    # A signal of period hop without centring: every frame is the same, so each
    # item's maximum is tied across all frames.
    n_fft, hop, frames = 256, 64, 6
    y = np.tile(rng.standard_normal((1, hop)), (1, (frames - 1) + n_fft // hop))
    fb = mel_filterbank(10, n_fft)
    gC = rng.standard_normal((1, 10, frames))
    free = _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, n_fft, hop, False, 10, 0.0, -1.0)
    gL = _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, n_fft, hop, False, 10, 0.0, 0.0)
    L = band_db(y, fb, n_fft, hop, False)
    j = int(np.argmax(L[0, 0]))
    assert np.allclose(L[0, :, j], L[0, 0, j])
    want = np.zeros_like(free)
    want[0, :, j] = free[0, :, j]  # every tied maximum keeps its own gradient
    want[0, 0, j] += free.sum() - free[0, :, j].sum()  # the first one takes the floored rest
    np.testing.assert_allclose(gL, want, rtol=1e-9, atol=1e-12 * np.abs(free).sum())


@pytest.mark.parametrize(
    "gC_shape,fb,message",
    [
        ((1, 3, 9), np.ones((3, 257)), r"expected gC \(batch, n_out, frames\) and y \(batch, samples\)"),
        ((1, 3), np.ones((3, 257)), r"expected gC \(batch, n_out, frames\)"),
        ((2, 3, 8), np.ones((3, 257)), r"expected gC \(batch, n_out, frames\)"),
        ((1, 2, 8), np.ones((3, 257)), r"expected gC \(batch, n_out, frames\)"),
        ((1, 3, 8), np.ones((2, 257)), r"n_out \(3\) must not exceed the band count \(2\)"),
        ((1, 3, 8), np.ones((3, 256)), "filterbank has 256 bins; expected n_fft/2\\+1 = 257"),
        ((1, 3, 8), np.ones(3), r"^cepstra_adjoint: filterbank must be 2-D \(n_mels, n_fft/2\+1\), got 1-D$"),
        ((1, 3, 8), np.float64(1.0), r"^cepstra_adjoint: filterbank must be 2-D \(n_mels, n_fft/2\+1\), got 0-D$"),
    ],
)
def test_adjoint_shape_errors(gC_shape, fb, message):
    with pytest.raises(ValueError, match=message):
        _cpu.cepstra_adjoint_cpu(np.ones(gC_shape), np.ones((1, 1000)), "hann", fb, 512, 128, True, 3, 0.0, -1.0)


@pytest.mark.parametrize("top_db,center,pad_mode", [(-1.0, True, "reflect"), (40.0, True, "constant"),
                                                    (0.0, False, "reflect")])
def test_adjoint_chained_into_mel_adjoint_is_the_signal_gradient(rng, top_db, center, pad_mode):
    # L = 10 log10(mel power + eps) is mel_cpu's "db" output with power 2, so
    # mel_adjoint_cpu carries the band dB gradient on to the signal.
    n_fft, hop, n_out = 256, 64, 10
    t = np.arange(900)
    # Band levels span some 60 dB, every sample well above the step of the differences.
    y = np.stack([np.sin(0.4 * t), 0.1 * np.sin(1.3 * t)]) + 0.01 * rng.standard_normal((2, 900))
    fb = mel_filterbank(14, n_fft, zero_rows=[2])
    gC = rng.standard_normal(_cpu.cepstra_cpu(y, "hann", fb, n_fft, hop, center, n_out, 22.0, top_db,
                                              pad_mode=pad_mode).shape)
    gL = _cpu.cepstra_adjoint_cpu(gC, y, "hann", fb, n_fft, hop, center, n_out, 22.0, top_db, pad_mode=pad_mode)
    gy = _cpu.mel_adjoint_cpu(gL, y, "hann", fb, n_fft, hop, center, 2.0, "db", pad_mode=pad_mode)

    def loss(x):
        return np.vdot(gC, _cpu.cepstra_cpu(x, "hann", fb, n_fft, hop, center, n_out, 22.0, top_db,
                                            pad_mode=pad_mode))

    h = 1e-6
    for _ in range(4):
        v = rng.standard_normal(y.shape)
        fd = (loss(y + h * v) - loss(y - h * v)) / (2 * h)
        assert abs(np.vdot(gy, v) - fd) <= 1e-5 * max(abs(fd), np.abs(gy).sum() * 1e-3)
