"""stft_cpu against a float64 reference written with numpy.pad, scipy windows and numpy.fft."""

import re
import warnings

import numpy as np
import pytest
import scipy.signal

from tonvik import _cpu

WINDOW_NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]
OUTPUTS = ["complex", "magnitude", "power", "db"]
# Odd, short, non-even-path (130 = 2 * 65, 1026 = 2 * 513, 2062 = 2 * 1031) and
# even-path lengths, where frames inside the signal are windowed in place.
N_FFTS = [7, 16, 130, 512, 1000, 1026, 2048, 2062, 4096]


def window_samples(window, n_fft):
    if isinstance(window, str):
        return scipy.signal.get_window("boxcar" if window == "rect" else window, n_fft, fftbins=True)
    return np.asarray(window, dtype=np.float64)


def reference_stft(y, window, n_fft, hop, center, pad_mode):
    """Complex (batch, bins, frames) in float64; C truncation of the frame count."""
    y = np.asarray(y, dtype=np.float64)
    samples = y.shape[1]
    if center:
        frames = int((samples - n_fft % 2) / hop) + 1
        pad = n_fft // 2
        ext = max(0, (frames - 1) * hop + n_fft - samples - pad)  # room for the last frame
        y = np.pad(y, [(0, 0), (pad, ext)], mode=pad_mode)
    else:
        frames = (samples - n_fft) // hop + 1
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    X = np.fft.rfft(y[:, idx] * window_samples(window, n_fft), axis=-1)
    return X.transpose(0, 2, 1)


def frame_error(got, want):
    """Largest error of a frame relative to that frame's largest value."""
    err = np.abs(got.astype(want.dtype) - want).max(axis=1)
    scale = np.maximum(np.abs(want).max(axis=1), 1e-300)
    return (err / scale).max() if err.size else 0.0


def check_all_outputs(y, window, n_fft, hop, center, pad_mode, dtype):
    X = reference_stft(y, window, n_fft, hop, center, pad_mode)
    P = np.abs(X) ** 2
    tol = 1e-10 if dtype == np.float64 else 3e-5
    bins, frames = X.shape[1], X.shape[2]
    for output in OUTPUTS:
        got = _cpu.stft_cpu(y.astype(dtype), window, n_fft, hop, center, output, pad_mode)
        assert got.shape == X.shape, output
        item = got.dtype.itemsize
        assert got.strides == (bins * frames * item, item, bins * item), output
        if output == "complex":
            assert got.dtype == (np.complex128 if dtype == np.float64 else np.complex64)
            assert frame_error(got, X) < tol
        elif output == "magnitude":
            assert got.dtype == dtype
            assert frame_error(got, np.abs(X)) < tol
        elif output == "power":
            assert frame_error(got, P) < 2 * tol
        else:
            shown = P > 1e-4 * P.max(axis=1, keepdims=True)
            want = 10 * np.log10(P + 1e-10)
            assert np.abs(got[shown] - want[shown]).max() < (1e-8 if dtype == np.float64 else 2e-3)


def hops_for(n_fft):
    hops = {max(1, n_fft // 3), n_fft, n_fft + 3}
    if n_fft <= 130:
        hops.add(1)  # every frame of the first n_fft / 2 is an edge frame
    return sorted(hops)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("n_fft", N_FFTS)
def test_against_numpy(rng, n_fft, center, pad_mode, dtype):
    y = rng.standard_normal((3, 3 * n_fft + 11))
    for hop in hops_for(n_fft):
        check_all_outputs(y, "hann", n_fft, hop, center, pad_mode, dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("window", WINDOW_NAMES + ["rect", "array"])
@pytest.mark.parametrize("n_fft", [130, 512])
def test_windows(rng, n_fft, window, dtype):
    # A float64 window array is converted to float32 for the float kernel.
    win = rng.uniform(0.1, 1.0, n_fft) if window == "array" else window
    y = rng.standard_normal((1, 5 * n_fft))
    check_all_outputs(y, win, n_fft, n_fft // 4, True, "reflect", dtype)


@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
@pytest.mark.parametrize("n_fft", [7, 8, 16, 17, 64])
def test_short_signals(rng, n_fft, pad_mode):
    # Up to twice n_fft: the reflect mirror repeats as np.pad's does when the
    # pad is longer than the signal (one sample: repeated).
    for samples in range(1, 2 * n_fft + 1):
        y = rng.standard_normal((2, samples))
        for hop in [1, 5]:
            check_all_outputs(y, "hann", n_fft, hop, True, pad_mode, np.float64)


def test_reflect_mirrors_without_the_edge_sample():
    # Frame 0 of n_fft 8 reads positions -4 .. 3 as samples 4, 3, 2, 1, 0, 1, 2, 3.
    y = np.array([[1.0, 10.0, 100.0, 1000.0, 10000.0]])
    got = _cpu.stft_cpu(y, "boxcar", 8, 4, True, "complex")
    frame = y[0, [4, 3, 2, 1, 0, 1, 2, 3]]
    np.testing.assert_allclose(got[0, :, 0], np.fft.rfft(frame), rtol=1e-13, atol=1e-12)


@pytest.mark.parametrize("n_fft, hop, frames", [(8, 3, 1), (7, 1, 0), (7, 2, 1), (1, 1, None), (1, 3, None)])
def test_empty_signal_constant_pad(n_fft, hop, frames):
    # (0 - n_fft % 2) / hop + 1 frames, truncating toward zero, all zero; n_fft 1 pads nothing, so there is no frame
    # at any hop (0 at hop 1 and 1 at hop 3 before).
    if frames is None:
        with pytest.raises(ValueError, match="^stft: input of 0 samples has no frame with center=True$"):
            _cpu.stft_cpu(np.zeros((2, 0)), "hann", n_fft, hop, True, "magnitude", "constant")
        return
    got = _cpu.stft_cpu(np.zeros((2, 0)), "hann", n_fft, hop, True, "magnitude", "constant")
    assert got.shape == (2, n_fft // 2 + 1, frames)
    assert np.all(got == 0)


@pytest.mark.parametrize("output, dtype", [(o, d) for o in OUTPUTS for d in ["float64", "float32"]])
def test_empty_batch(output, dtype):
    got = _cpu.stft_cpu(np.zeros((0, 100), dtype=dtype), "hann", 16, 4, True, output)
    assert got.shape == (0, 9, 26)


@pytest.mark.parametrize(
    "y, dtype",
    [
        (np.arange(64, dtype=np.float64), np.float64),
        (np.arange(64, dtype=np.float32), np.float32),
        (np.arange(64, dtype=np.int32), np.float32),
        (np.arange(64, dtype=np.int64), np.float32),
        (np.arange(64) + 3j, np.float64),
        ([float(v) for v in range(64)], np.float64),
    ],
    ids=["float64", "float32", "int32", "int64", "complex128", "list"],
)
def test_precision_choice(y, dtype):
    y2 = np.stack([np.asarray(y)] * 2) if isinstance(y, np.ndarray) else [y, y]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        mag = _cpu.stft_cpu(y2, "hann", 16, 4, True, "magnitude")
        cpx = _cpu.stft_cpu(y2, "hann", 16, 4, True, "complex")
    assert mag.dtype == dtype and cpx.dtype == np.result_type(dtype, np.complex64)
    want = np.abs(reference_stft(np.real(np.asarray(y2)), "hann", 16, 4, True, "reflect"))
    assert frame_error(mag, want) < (1e-12 if dtype == np.float64 else 1e-6)


@pytest.mark.parametrize("n_fft", [7, 130, 512, 1026, 2062])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_thread_count_does_not_change_bits(rng, n_fft, dtype):
    # Short hops make groups break between edge and interior frames, and groups span items.
    y = rng.standard_normal((3, 2 * n_fft + 5)).astype(dtype)
    short = 1 if n_fft <= 512 else 7
    try:
        results = []
        for threads in [1, 0, 3]:
            _cpu.set_num_threads(threads)
            results.append([_cpu.stft_cpu(y, "hann", n_fft, hop, True, out, mode)
                            for hop in [short, n_fft // 2] for out in ["complex", "db"] for mode in ["reflect", "constant"]])
    finally:
        _cpu.set_num_threads(0)
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b)


@pytest.mark.parametrize("output, dtype", [("complex", np.float32), ("complex", np.float64), ("power", np.float32),
                                           ("magnitude", np.float32), ("db", np.float32)])
def test_large_outputs_keep_their_bits(rng, output, dtype):
    # From 64 MiB on the rows are finished in staging and streamed out: two
    # items of ~40 MB each give the same bits together as alone.
    elem = np.dtype(dtype).itemsize * (2 if output == "complex" else 1)
    frames = int(40e6 / (2049 * elem))
    y = rng.standard_normal((2, 32 * (frames - 1))).astype(dtype)
    both = _cpu.stft_cpu(y, "hann", 4096, 32, True, output)
    assert both.nbytes >= 64 << 20
    for b in range(2):
        assert np.array_equal(both[b], _cpu.stft_cpu(y[b : b + 1], "hann", 4096, 32, True, output)[0])


class TestDb:
    @pytest.mark.parametrize("n_fft", [16, 30, 512])  # bins 9, 16, 257: lanes and the tail of a row
    def test_float_db_is_log10f_of_float_power(self, rng, n_fft):
        y = rng.standard_normal((2, 8 * n_fft)).astype(np.float32)
        for eps in [1e-10, 1e-3, 0.0]:
            p = _cpu.stft_cpu(y, "hann", n_fft, 5, True, "power", eps=eps)
            db = _cpu.stft_cpu(y, "hann", n_fft, 5, True, "db", eps=eps)
            want = np.float32(10) * np.log10(p + np.float32(eps))
            assert db.dtype == np.float32
            np.testing.assert_allclose(db, want, rtol=3e-6, atol=2e-5)

    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_zero_power_with_zero_eps(self, dtype):
        got = _cpu.stft_cpu(np.zeros((1, 64), dtype=dtype), "hann", 32, 8, True, "db", "constant", eps=0.0)
        assert np.all(got == -np.inf)

    @pytest.mark.parametrize("value", [np.inf, np.nan])
    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_non_finite_input(self, dtype, value):
        y = np.zeros((1, 256), dtype=dtype)
        y[0, 128] = value
        got = _cpu.stft_cpu(y, "boxcar", 32, 32, False, "db", eps=0.0)
        # Frame 4 holds the value; the other frames see zeros only.
        assert not np.isfinite(got[0, :, 4]).any()
        if np.isnan(value):
            assert np.isnan(got[0, :, 4]).all()
        assert np.all(np.delete(got[0], 4, axis=1) == -np.inf)

    @pytest.mark.parametrize("dtype", [np.float64, np.float32])
    def test_eps_floor(self, dtype):
        got = _cpu.stft_cpu(np.zeros((1, 64), dtype=dtype), "hann", 32, 8, True, "db", "constant", eps=1e-3)
        np.testing.assert_allclose(got, 10 * np.log10(dtype(1e-3)), rtol=1e-6)


def message(text):
    return "^" + re.escape(text) + "$"


Y = np.zeros((2, 64))
ERRORS = [
    ({"window": "hannn"}, ValueError,
     "stft: window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', 'boxcar') "
     "or a float array; got 'hannn'"),
    ({"window": np.ones((2, 16))}, ValueError, "stft: window must be a name or a 1-D float array"),
    ({"window": object()}, ValueError, "stft: window must be a name or a 1-D float array"),
    ({"output": "mag"}, ValueError, "stft: output must be one of ('complex', 'magnitude', 'power', 'db'); got 'mag'"),
    ({"output": "DB"}, ValueError, "stft: output must be one of ('complex', 'magnitude', 'power', 'db'); got 'DB'"),
    ({"pad_mode": "edge"}, ValueError, "stft: pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    ({"y": Y.astype(np.float16)}, TypeError, "float16 input is not supported here; cast to float32"),
    ({"y": np.zeros(64)}, ValueError, "stft: expected a 2-D (batch, samples) array"),
    ({"y": np.zeros((1, 2, 64))}, ValueError, "stft: expected a 2-D (batch, samples) array"),
    ({"y": np.zeros((2, 10)), "center": False}, ValueError,
     "stft: input of 10 samples is shorter than n_fft with center=False"),
    ({"n_fft": 0}, ValueError, "stft: n_fft must be positive, got 0"),
    ({"n_fft": -4}, ValueError, "stft: n_fft must be positive, got -4"),
    ({"window": np.ones(10)}, ValueError, "stft: window array must have win_length (16) samples, got 10"),
    ({"hop": 0}, ValueError, "stft: hop must be positive"),
    ({"hop": -3}, ValueError, "stft: hop must be positive"),
    ({"y": np.zeros((2, 0))}, ValueError, "stft: reflect padding of 8 samples needs a longer signal, got 0"),
    # Order of the checks: the first failing step names the error.
    ({"window": "x", "output": "x"}, ValueError,
     "stft: window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', 'bartlett', 'boxcar') "
     "or a float array; got 'x'"),
    ({"output": "x", "y": Y.astype(np.float16)}, ValueError,
     "stft: output must be one of ('complex', 'magnitude', 'power', 'db'); got 'x'"),
    ({"y": np.zeros(64, dtype=np.float16)}, TypeError, "float16 input is not supported here; cast to float32"),
    ({"hop": 0, "y": np.zeros((2, 10)), "center": False}, ValueError, "stft: hop must be positive"),
    ({"n_fft": 0, "y": np.zeros((2, 0))}, ValueError, "stft: n_fft must be positive, got 0"),
]


@pytest.mark.parametrize("change, error, text", ERRORS, ids=[str(i) for i in range(len(ERRORS))])
def test_errors(change, error, text):
    args = {"y": Y, "window": "hann", "n_fft": 16, "hop": 4, "center": True, "output": "power",
            "pad_mode": "reflect"} | change
    with pytest.raises(error, match=message(text)):
        _cpu.stft_cpu(**args)
