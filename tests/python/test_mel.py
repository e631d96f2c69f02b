"""mel_cpu and mel_adjoint_cpu against fb @ |X|^p from a float64 numpy STFT."""

import re

import numpy as np
import pytest

from test_stft import frame_error, reference_stft
from tonvik import _cpu


def message(text):
    return "^" + re.escape(text) + "$"


def mel_filterbank(n_mels, n_fft, sr=22050.0):
    """Triangular bands equally spaced on the HTK mel scale, area-normalised."""
    bins = n_fft // 2 + 1
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(0.0), mel(sr / 2), n_mels + 2))
    freqs = np.linspace(0.0, sr / 2, bins)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    tri = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
    return tri * (2.0 / (hi - lo))


def filterbank(kind, n_fft, rng):
    bins = n_fft // 2 + 1
    if kind == "triangular":
        return mel_filterbank(24, n_fft)
    if kind == "empty rows":
        fb = mel_filterbank(12, n_fft)
        fb[[0, 5, 11]] = 0.0
        fb[3] = -0.0
        return fb
    if kind == "full band":
        fb = mel_filterbank(6, n_fft)
        fb[2] = rng.uniform(0.5, 1.5, bins)  # every bin, ends included
        fb[4, 1:-1] = 0.0
        fb[4, [0, -1]] = [0.3, 0.7]  # first and last bin, zeros between
        return fb
    raise ValueError(kind)


def reference_mel(y, window, fb, n_fft, hop, center, pad_mode, power, output, eps=1e-10):
    """(batch, n_mels, frames) in float64."""
    X = reference_stft(y, window, n_fft, hop, center, pad_mode)
    S = np.abs(X) if power == 1.0 else np.abs(X) ** 2
    M = np.einsum("mk,bkt->bmt", fb, S)
    return 10 * np.log10(M + eps) if output == "db" else M


def check_mel(got, want, dtype, output):
    assert got.shape == want.shape and got.dtype == dtype
    if output == "db":
        tol = 1e-9 if dtype == np.float64 else 2e-3
        assert np.abs(got - want).max() < tol
    else:
        assert frame_error(got, want) < (1e-11 if dtype == np.float64 else 2e-5)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("output", ["power", "db"])
@pytest.mark.parametrize("power", [1.0, 2.0])
@pytest.mark.parametrize("kind", ["triangular", "empty rows", "full band"])
@pytest.mark.parametrize("n_fft, hop", [(512, 128), (130, 33), (2048, 512), (31, 7)])
def test_against_numpy(rng, n_fft, hop, kind, power, output, dtype):
    fb = filterbank(kind, n_fft, rng)
    y = rng.standard_normal((3, 4 * n_fft + 17))
    got = _cpu.mel_cpu(y.astype(dtype), "hann", fb, n_fft, hop, True, power, output)
    check_mel(got, reference_mel(y, "hann", fb, n_fft, hop, True, "reflect", power, output), dtype, output)
    n_mels, frames = fb.shape[0], got.shape[2]
    item = got.dtype.itemsize
    assert got.strides == (n_mels * frames * item, item, n_mels * item)  # each frame's mels contiguous


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("center, pad_mode", [(True, "constant"), (False, "reflect")])
def test_framing_and_window_array(rng, center, pad_mode, dtype):
    n_fft, hop = 256, 100
    fb = mel_filterbank(20, n_fft)
    win = rng.uniform(0.2, 1.0, n_fft)
    y = rng.standard_normal((2, 3000))
    got = _cpu.mel_cpu(y.astype(dtype), win, fb, n_fft, hop, center, 2.0, "power", pad_mode)
    check_mel(got, reference_mel(y, win, fb, n_fft, hop, center, pad_mode, 2.0, "power"), dtype, "power")


def test_power_selects_magnitude_only_at_one(rng):
    y = rng.standard_normal((1, 2048))
    fb = mel_filterbank(10, 256)
    mel = lambda p: _cpu.mel_cpu(y, "hann", fb, 256, 64, True, p, "power")
    assert np.array_equal(mel(0.5), mel(2.0))
    assert np.array_equal(mel(3.0), mel(2.0))
    np.testing.assert_allclose(mel(1.0), reference_mel(y, "hann", fb, 256, 64, True, "reflect", 1.0, "power"),
                               rtol=1e-10)
    # dB is 10 log10 for magnitudes too, not 20 log10.
    np.testing.assert_allclose(_cpu.mel_cpu(y, "hann", fb, 256, 64, True, 1.0, "db", eps=1e-6),
                               10 * np.log10(mel(1.0) + 1e-6), rtol=1e-12, atol=1e-10)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_empty_band_gives_zero_or_eps(dtype):
    y = np.ones((1, 512), dtype=dtype)
    fb = np.zeros((3, 129))
    fb[1, 4] = 1.0
    power = _cpu.mel_cpu(y, "hann", fb, 256, 64, True, 2.0, "power")
    db = _cpu.mel_cpu(y, "hann", fb, 256, 64, True, 2.0, "db", eps=1e-10)
    assert np.all(power[:, [0, 2]] == 0)
    np.testing.assert_allclose(db[:, [0, 2]], -100.0, rtol=1e-6)


@pytest.mark.parametrize("y, dtype", [
    (np.zeros((2, 300)), np.float64),
    (np.zeros((2, 300), dtype=np.float32), np.float32),
    (np.zeros((2, 300), dtype=np.int16), np.float32),
    ([[0.0] * 300] * 2, np.float64),
])
def test_precision_choice(y, dtype):
    got = _cpu.mel_cpu(y, "hann", np.zeros((4, 33)), 64, 16, True, 2.0, "power")
    assert got.dtype == dtype and got.shape == (2, 4, 19)


@pytest.mark.parametrize("shape", [(0, 400), (3, 400)])
def test_no_mels_or_no_items(shape):
    fb = np.zeros((0, 33)) if shape[0] else mel_filterbank(5, 64)
    got = _cpu.mel_cpu(np.zeros(shape), "hann", fb, 64, 16, True, 2.0, "db")
    assert got.shape == (shape[0], fb.shape[0], 26)


@pytest.mark.parametrize("n_fft", [130, 2048])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_thread_count_does_not_change_bits(rng, n_fft, dtype):
    y = rng.standard_normal((3, 3 * n_fft + 5)).astype(dtype)
    fb = mel_filterbank(40, n_fft)
    try:
        results = []
        for threads in [1, 0, 3]:
            _cpu.set_num_threads(threads)
            results.append([_cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, 2.0, "db") for hop in [7, n_fft // 4]])
    finally:
        _cpu.set_num_threads(0)
    for other in results[1:]:
        assert all(np.array_equal(a, b) for a, b in zip(results[0], other))


class TestPlanCache:
    def test_keyed_plans_are_counted_cleared_and_shared(self, rng):
        y = rng.standard_normal((1, 1024))
        fb = mel_filterbank(16, 256)
        _cpu.clear_plans()
        fresh = _cpu.mel_cpu(y, "hann", fb, 256, 64, True, 2.0, "db")
        base = _cpu.plan_cache_size()  # the hann window's table only
        assert base == 1
        _cpu.mel_cpu(y, "hann", fb, 256, 64, True, 2.0, "db", plan_key="")
        assert _cpu.plan_cache_size() == base
        cached = _cpu.mel_cpu(y, "hann", fb, 256, 64, True, 2.0, "db", plan_key="k")
        assert _cpu.plan_cache_size() == base + 1
        assert np.array_equal(cached, fresh)
        _cpu.mel_cpu(y.astype(np.float32), "hann", fb, 256, 64, True, 2.0, "db", plan_key="k")
        assert _cpu.plan_cache_size() == base + 3  # a float plan and the float hann table
        _cpu.clear_plans()
        assert _cpu.plan_cache_size() == 0

    def test_key_stands_for_its_first_filterbank(self, rng):
        y = rng.standard_normal((1, 1024))
        fb = mel_filterbank(16, 256)
        _cpu.clear_plans()
        first = _cpu.mel_cpu(y, "hann", fb, 256, 64, True, 2.0, "power", plan_key="same-shape")
        again = _cpu.mel_cpu(y, "hann", 2 * fb, 256, 64, True, 2.0, "power", plan_key="same-shape")
        assert np.array_equal(first, again)
        _cpu.clear_plans()

    @pytest.mark.parametrize("n_mels, n_fft", [(10, 256), (16, 512), (20, 256)])
    def test_key_reused_with_another_shape_is_refused(self, rng, n_mels, n_fft):
        y = rng.standard_normal((1, 1024))
        _cpu.clear_plans()
        _cpu.mel_cpu(y, "hann", mel_filterbank(16, 256), 256, 64, True, 2.0, "power", plan_key="shape")
        with pytest.raises(ValueError, match="^mel: plan_key 'shape' holds a plan of 16 mels and n_fft 256"):
            _cpu.mel_cpu(y, "hann", mel_filterbank(n_mels, n_fft), n_fft, 64, True, 2.0, "power", plan_key="shape")
        _cpu.clear_plans()


Y = np.zeros((2, 64))
FB = np.zeros((4, 9))
WINDOW_ERROR = ("window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', "
                "'boxcar') or a float array; got 'x'")
ERRORS = [
    ({"window": "x", "output": "magnitude", "pad_mode": "x"}, ValueError, "mel: " + WINDOW_ERROR),
    ({"output": "magnitude", "pad_mode": "x"}, ValueError, "mel: pad_mode must be 'constant' or 'reflect'; got 'x'"),
    ({"output": "magnitude"}, ValueError, "mel: mel output must be 'power' or 'db'"),
    ({"output": "complex"}, ValueError, "mel: mel output must be 'power' or 'db'"),
    ({"output": "dB"}, ValueError, "mel: output must be one of ('complex', 'magnitude', 'power', 'db'); got 'dB'"),
    ({"fb": np.zeros(9)}, ValueError, "mel: filterbank must be 2-D (n_mels, n_fft/2+1), got 1-D"),
    ({"fb": np.zeros((1, 4, 9))}, ValueError, "mel: filterbank must be 2-D (n_mels, n_fft/2+1), got 3-D"),
    ({"y": Y.astype(np.float16)}, TypeError, "float16 input is not supported here; cast to float32"),
    ({"y": np.zeros(64)}, ValueError, "mel: expected a 2-D (batch, samples) array"),
    ({"n_fft": 512, "fb": np.zeros((4, 256))}, ValueError, "mel: filterbank has 256 bins; expected n_fft/2+1 = 257"),
    ({"n_fft": 511, "fb": np.zeros((4, 257))}, ValueError, "mel: filterbank has 257 bins; expected n_fft/2+1 = 256"),
    ({"y": np.zeros((2, 10)), "center": False}, ValueError,
     "mel: input of 10 samples is shorter than n_fft with center=False"),
    ({"hop": 0}, ValueError, "mel: hop must be positive"),
    ({"hop": -2, "y": np.zeros((2, 10)), "center": False}, ValueError, "mel: hop must be positive"),
    ({"y": np.zeros((2, 0))}, ValueError, "mel: reflect padding of 8 samples needs a longer signal, got 0"),
    ({"window": np.ones(10)}, ValueError, "mel: window array must have win_length (16) samples, got 10"),
]


@pytest.mark.parametrize("change, error, text", ERRORS, ids=[str(i) for i in range(len(ERRORS))])
def test_errors(change, error, text):
    args = {"y": Y, "window": "hann", "fb": FB, "n_fft": 16, "hop": 4, "center": True, "power": 2.0,
            "output": "power", "pad_mode": "reflect"} | change
    with pytest.raises(error, match=message(text)):
        _cpu.mel_cpu(**args)


def test_empty_signal_with_constant_padding():
    got = _cpu.mel_cpu(np.zeros((2, 0)), "hann", FB, 16, 4, True, 2.0, "power", "constant")
    assert got.shape == (2, 4, 1) and np.all(got == 0)


def loss(y, gM, fb, n_fft, hop, center, pad_mode, power, output, eps=1e-10):
    """sum(gM * mel(y)) with gM in (batch, frames, mels), in float64."""
    M = reference_mel(y, "hann", fb, n_fft, hop, center, pad_mode, power, output, eps)
    return np.sum(gM * M.transpose(0, 2, 1))


def numeric_gradient(y, f, h=1e-6):
    out = np.zeros_like(y)
    for idx in np.ndindex(y.shape):
        up, down = y.copy(), y.copy()
        up[idx] += h
        down[idx] -= h
        out[idx] = (f(up) - f(down)) / (2 * h)
    return out


class TestAdjoint:
    @pytest.mark.parametrize("center, pad_mode", [(True, "reflect"), (True, "constant"), (False, "reflect")])
    @pytest.mark.parametrize("output", ["power", "db"])
    @pytest.mark.parametrize("power", [1.0, 2.0])
    def test_against_finite_differences(self, rng, power, output, center, pad_mode):
        n_fft, hop = 16, 3
        fb = mel_filterbank(5, n_fft)
        fb[2] = 0.0  # an empty band
        y = rng.standard_normal((2, 41))
        frames = _cpu.mel_cpu(y, "hann", fb, n_fft, hop, center, power, output, pad_mode).shape[2]
        gM = rng.standard_normal((2, frames, 5))
        got = _cpu.mel_adjoint_cpu(gM, y, "hann", fb, n_fft, hop, center, power, output, pad_mode=pad_mode)
        want = numeric_gradient(y, lambda v: loss(v, gM, fb, n_fft, hop, center, pad_mode, power, output))
        assert got.shape == y.shape and got.dtype == np.float64
        assert np.abs(got - want).max() < 1e-6 * np.abs(want).max()
        # float computes the same gradient to float rounding.
        got32 = _cpu.mel_adjoint_cpu(gM.astype(np.float32), y.astype(np.float32), "hann", fb, n_fft, hop, center,
                                     power, output, pad_mode=pad_mode)
        assert got32.dtype == np.float32
        assert np.abs(got32 - got).max() < 1e-4 * np.abs(got).max()

    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    @pytest.mark.parametrize("output", ["power", "db"])
    @pytest.mark.parametrize("power", [1.0, 2.0])
    @pytest.mark.parametrize("n_fft, hop", [(512, 128), (130, 40), (2048, 512)])
    def test_directional_derivative(self, rng, n_fft, hop, power, output, dtype):
        fb = mel_filterbank(32, n_fft)
        y = rng.standard_normal((2, 3 * n_fft + 7))
        frames = _cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, power, output).shape[2]
        gM = rng.standard_normal((2, frames, 32))
        v = rng.standard_normal(y.shape)
        f = lambda t: loss(y + t * v, gM, fb, n_fft, hop, True, "reflect", power, output)
        h = 1e-5
        want = (f(h) - f(-h)) / (2 * h)
        got = _cpu.mel_adjoint_cpu(gM.astype(dtype), y.astype(dtype), "hann", fb, n_fft, hop, True, power, output)
        assert got.dtype == dtype
        scale = np.abs(got.astype(np.float64)).ravel() @ np.abs(v).ravel()
        assert abs(np.vdot(got.astype(np.float64), v) - want) < (1e-8 if dtype == np.float64 else 1e-4) * scale

    @pytest.mark.parametrize("power", [1.0, 2.0])
    def test_zero_spectrum_gives_zero_gradient(self, rng, power):
        y = np.zeros((1, 256))
        y[0, 200:] = rng.standard_normal(56)
        fb = mel_filterbank(8, 64)
        gM = rng.standard_normal((1, 17, 8))
        got = _cpu.mel_adjoint_cpu(gM, y, "hann", fb, 64, 16, True, power, "power", pad_mode="constant")
        assert np.all(np.isfinite(got)) and np.all(got[0, :100] == 0)  # frames over zeros only
        assert np.any(got[0, 200:] != 0)

    @pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
    def test_short_signals(self, rng, pad_mode):
        # 1 to 2 n_fft samples, the reflect mirror repeated as np.pad repeats
        # it: mel_cpu against the numpy reference, mel_adjoint_cpu against its
        # finite differences.
        n_fft, hop = 8, 3
        fb = mel_filterbank(3, n_fft)
        for samples in range(1, 2 * n_fft + 1):
            y = rng.standard_normal((1, samples))
            got = _cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, 2.0, "power", pad_mode)
            check_mel(got, reference_mel(y, "hann", fb, n_fft, hop, True, pad_mode, 2.0, "power"), np.float64,
                      "power")
            gM = rng.standard_normal((1, got.shape[2], 3))
            grad = _cpu.mel_adjoint_cpu(gM, y, "hann", fb, n_fft, hop, True, 2.0, "power", pad_mode=pad_mode)
            want = numeric_gradient(y, lambda v: loss(v, gM, fb, n_fft, hop, True, pad_mode, 2.0, "power"))
            assert np.abs(grad - want).max() < 1e-6 * np.abs(want).max(), samples

    def test_band_major_layout_and_mixed_precision(self, rng):
        fb = mel_filterbank(10, 128)
        y = rng.standard_normal((2, 700))
        gM = rng.standard_normal((2, 22, 10))
        a = _cpu.mel_adjoint_cpu(gM, y, "hann", fb, 128, 32, True, 2.0, "db")
        b = _cpu.mel_adjoint_cpu(np.ascontiguousarray(gM.transpose(0, 2, 1)), y, "hann", fb, 128, 32, True, 2.0,
                                 "db", band_major=True)
        assert np.array_equal(a, b)
        c = _cpu.mel_adjoint_cpu(gM.astype(np.float32), y, "hann", fb, 128, 32, True, 2.0, "db")
        assert c.dtype == np.float64
        np.testing.assert_allclose(c, _cpu.mel_adjoint_cpu(gM.astype(np.float32).astype(np.float64), y, "hann", fb,
                                                           128, 32, True, 2.0, "db"), rtol=0, atol=0)

    def test_shares_the_forward_plan_cache(self, rng):
        fb = mel_filterbank(10, 128)
        y = rng.standard_normal((1, 700))
        _cpu.clear_plans()
        _cpu.mel_cpu(y, "hann", fb, 128, 32, True, 2.0, "db", plan_key="both")
        size = _cpu.plan_cache_size()
        gM = rng.standard_normal((1, 22, 10))
        want = _cpu.mel_adjoint_cpu(gM, y, "hann", fb, 128, 32, True, 2.0, "db")
        assert np.array_equal(_cpu.mel_adjoint_cpu(gM, y, "hann", 3 * fb, 128, 32, True, 2.0, "db",
                                                   plan_key="both"), want)
        assert _cpu.plan_cache_size() == size
        with pytest.raises(ValueError, match="^mel_adjoint: plan_key 'both' holds a plan of 10 mels"):
            _cpu.mel_adjoint_cpu(gM[:, :, :4], y, "hann", fb[:4], 128, 32, True, 2.0, "db", plan_key="both")
        _cpu.clear_plans()


GM = np.zeros((2, 17, 4))
ADJOINT_ERRORS = [
    ({"window": "x", "output": "magnitude"}, ValueError, "mel_adjoint: " + WINDOW_ERROR),
    ({"output": "magnitude", "pad_mode": "x"}, ValueError, "mel_adjoint: pad_mode must be 'constant' or 'reflect'; got 'x'"),
    ({"output": "magnitude"}, ValueError, "mel_adjoint: mel output must be 'power' or 'db'"),
    ({"fb": np.zeros(9)}, ValueError, "mel_adjoint: filterbank must be 2-D (n_mels, n_fft/2+1), got 1-D"),
    ({"x": Y.astype(np.float16)}, TypeError, "float16 input is not supported here; cast to float32"),
    ({"gM": np.zeros((2, 17))}, ValueError, "mel_adjoint: expected gM (batch, frames, mels) and x (batch, samples)"),
    ({"x": np.zeros(64)}, ValueError, "mel_adjoint: expected a 2-D (batch, samples) array"),
    ({"gM": np.zeros((3, 17, 4))}, ValueError, "mel_adjoint: gM has a batch of 3, x of 2"),
    ({"gM": np.zeros((1, 17, 4))}, ValueError, "mel_adjoint: gM has a batch of 1, x of 2"),
    ({"gM": np.zeros((2, 17, 5))}, ValueError, "mel_adjoint: gM must have the filterbank's 4 bands, got 5"),
    ({"fb": np.zeros((4, 8))}, ValueError, "mel_adjoint: filterbank has 8 bins; expected n_fft/2+1 = 9"),
    ({"gM": np.zeros((2, 4, 17)), "band_major": True, "fb": np.zeros((4, 9))}, None, None),
    ({"hop": 0}, ValueError, "mel_adjoint: hop must be positive"),
    ({"x": np.zeros((2, 0))}, ValueError, "mel_adjoint: reflect padding of 8 samples needs a longer signal, got 0"),
    ({"gM": np.zeros((2, 16, 4))}, ValueError, "mel_adjoint: gradient frames must equal the frame count of x (17), got 16"),
    ({"gM": np.zeros((2, 1000, 4))}, ValueError, "mel_adjoint: gradient frames must equal the frame count of x (17), got 1000"),
    ({"gM": np.zeros((2, 4, 18)), "band_major": True}, ValueError,
     "mel_adjoint: gradient frames must equal the frame count of x (17), got 18"),
]


@pytest.mark.parametrize("change, error, text", ADJOINT_ERRORS, ids=[str(i) for i in range(len(ADJOINT_ERRORS))])
def test_adjoint_errors(change, error, text):
    args = {"gM": GM, "x": Y, "window": "hann", "fb": FB, "n_fft": 16, "hop": 4, "center": True, "power": 2.0,
            "output": "power"} | change
    if error is None:
        assert _cpu.mel_adjoint_cpu(**args).shape == Y.shape
        return
    with pytest.raises(error, match=message(text)):
        _cpu.mel_adjoint_cpu(**args)


def test_adjoint_of_an_empty_signal_with_constant_padding():
    got = _cpu.mel_adjoint_cpu(np.ones((2, 1, 4)), np.zeros((2, 0)), "hann", FB, 16, 4, True, 2.0, "db",
                               pad_mode="constant")
    assert got.shape == (2, 0)
