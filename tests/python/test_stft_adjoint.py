"""stft_adjoint_cpu and stft_adjoint_mode_cpu: dot-product tests against stft_cpu,
central finite differences in float64, the transposed Jacobian of a numpy STFT,
bits and memory under the block budget, and the argument errors."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from test_stft import reference_stft
from tonvik import _cpu


def frame_count(samples, n_fft, hop, center):
    return int((samples - n_fft % 2) / hop) + 1 if center else (samples - n_fft) // hop + 1


def random_gradient(rng, shape, dtype):
    g = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    return g.astype(np.complex128 if dtype == np.float64 else np.complex64)


def dot_gap(y, gX, adj, X):
    """|<stft(y), gX> - <y, adj(gX)>| relative to the larger side; X is (batch, bins, frames)."""
    lhs = np.sum(np.real(np.conj(gX.astype(np.complex128)) * X.transpose(0, 2, 1).astype(np.complex128)))
    rhs = np.sum(y.astype(np.float64) * adj.astype(np.float64))
    return abs(lhs - rhs) / max(abs(lhs), abs(rhs), 1e-300)


# Odd, short, non-even-path (130, 1026) and even-path lengths.
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("band_major", [False, True])
@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("n_fft", [7, 16, 130, 512, 1026])
def test_dot_product(rng, n_fft, center, pad_mode, band_major, dtype):
    tol = 1e-11 if dtype == np.float64 else 1e-4
    y = rng.standard_normal((2, 9 * n_fft + 5)).astype(dtype)
    for hop in sorted({max(1, n_fft // 3), n_fft + 3}):
        X = _cpu.stft_cpu(y, "hann", n_fft, hop, center, "complex", pad_mode)
        gX = random_gradient(rng, (2, X.shape[2], X.shape[1]), dtype)
        arg = np.ascontiguousarray(gX.transpose(0, 2, 1)) if band_major else gX
        adj = _cpu.stft_adjoint_cpu(arg, "hann", n_fft, hop, center, y.shape[1], pad_mode, band_major)
        assert adj.shape == y.shape and adj.dtype == dtype
        assert dot_gap(y, gX, adj, X) < tol, hop


def test_band_major_is_the_swapped_layout(rng):
    gX = random_gradient(rng, (3, 40, 65), np.float64)
    a = _cpu.stft_adjoint_cpu(gX, "hamming", 128, 32, True, 1300)
    b = _cpu.stft_adjoint_cpu(np.ascontiguousarray(gX.transpose(0, 2, 1)), "hamming", 128, 32, True, 1300,
                              band_major=True)
    np.testing.assert_array_equal(a, b)
    # The frame-major stft_cpu output, viewed (batch, frames, bins), is taken as it is.
    X = _cpu.stft_cpu(rng.standard_normal((3, 1300)), "hamming", 128, 32, True, "complex")
    c = _cpu.stft_adjoint_cpu(X.transpose(0, 2, 1), "hamming", 128, 32, True, 1300)
    d = _cpu.stft_adjoint_cpu(np.ascontiguousarray(X), "hamming", 128, 32, True, 1300, band_major=True)
    np.testing.assert_array_equal(c, d)


@pytest.mark.parametrize("n_fft", [16, 17, 512])
def test_gradients_without_effect_give_zeros(rng, n_fft):
    bins, length = n_fft // 2 + 1, 7 * n_fft
    frames = length // (n_fft // 4) + 1  # the forward's count
    zero = _cpu.stft_adjoint_cpu(np.zeros((2, frames, bins), np.complex128), "hann", n_fft, n_fft // 4, True, length)
    assert not zero.any()
    # Im X of bin 0 (and of n_fft/2 for even n_fft) is always zero.
    g = np.zeros((2, frames, bins), np.complex128)
    g[:, :, 0] = 1j * rng.standard_normal((2, frames))
    if n_fft % 2 == 0:
        g[:, :, -1] = 1j * rng.standard_normal((2, frames))
    assert not _cpu.stft_adjoint_cpu(g, "hann", n_fft, n_fft // 4, True, length).any()


def test_samples_past_the_last_frame_are_zero(rng):
    # Frames of a 600-sample signal, gradient for 1000 samples.
    n_fft, hop = 64, 16
    frames = frame_count(600, n_fft, hop, False)
    adj = _cpu.stft_adjoint_cpu(random_gradient(rng, (2, frames, 33), np.float64), "hann", n_fft, hop, False, 1000)
    covered = (frames - 1) * hop + n_fft
    assert adj[:, :covered].any() and not adj[:, covered:].any()


def test_dtypes_and_empty_batch(rng):
    g = rng.standard_normal((2, 11, 9))
    real = _cpu.stft_adjoint_cpu(g, "hann", 16, 4, True, 40)
    assert real.dtype == np.float64
    np.testing.assert_array_equal(real, _cpu.stft_adjoint_cpu(g.astype(np.complex128), "hann", 16, 4, True, 40))
    assert _cpu.stft_adjoint_cpu(g.astype(np.complex64), "hann", 16, 4, True, 40).dtype == np.float32
    assert _cpu.stft_adjoint_cpu(g.astype(np.float32), "hann", 16, 4, True, 40).dtype == np.float32
    empty = _cpu.stft_adjoint_cpu(np.zeros((0, 11, 9), np.complex128), "hann", 16, 4, True, 40)
    assert empty.shape == (0, 40) and empty.dtype == np.float64

    x32 = rng.standard_normal((2, 40)).astype(np.float32)
    assert _cpu.stft_adjoint_mode_cpu(g, x32, "hann", 16, 4, True, "power").dtype == np.float32
    assert _cpu.stft_adjoint_mode_cpu(g.astype(np.float32), x32.astype(np.float64), "hann", 16, 4, True,
                                      "power").dtype == np.float64


def loss(y, gS, window, n_fft, hop, center, output, eps, pad_mode):
    S = _cpu.stft_cpu(y, window, n_fft, hop, center, output, pad_mode, eps)
    return float(np.sum(gS * S.transpose(0, 2, 1)))


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("n_fft", [16, 17])
def test_mode_matches_finite_differences(rng, n_fft, center, pad_mode, output):
    hop, eps, h = 5, 1e-10, 1e-6
    y = rng.standard_normal((2, 47))
    frames = frame_count(y.shape[1], n_fft, hop, center)
    gS = rng.standard_normal((2, frames, n_fft // 2 + 1))
    win = rng.uniform(0.2, 1.0, n_fft)
    S = _cpu.stft_cpu(y, win, n_fft, hop, center, "power", pad_mode)
    assert S.min() > 1e-6 * S.max()  # away from zero bins, where |X| and dB bend sharply
    grad = _cpu.stft_adjoint_mode_cpu(gS, y, win, n_fft, hop, center, output, eps, pad_mode)
    fd = np.empty_like(y)
    for idx in np.ndindex(y.shape):
        e = np.zeros_like(y)
        e[idx] = h
        fd[idx] = (loss(y + e, gS, win, n_fft, hop, center, output, eps, pad_mode)
                   - loss(y - e, gS, win, n_fft, hop, center, output, eps, pad_mode)) / (2 * h)
    np.testing.assert_allclose(grad, fd, rtol=0, atol=1e-6 * np.abs(fd).max())

    # float32: the same gradient to float rounding (the dB factor in float).
    g32 = _cpu.stft_adjoint_mode_cpu(gS, y.astype(np.float32), win, n_fft, hop, center, output, eps, pad_mode)
    assert g32.dtype == np.float32
    np.testing.assert_allclose(g32, grad, rtol=0, atol=3e-4 * np.abs(grad).max())


@pytest.mark.parametrize("band_major", [False, True])
@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_power_is_the_adjoint_of_two_g_x(rng, dtype, pad_mode, band_major):
    # re = (2 g) Re X, im = (2 g) Im X: exactly the complex adjoint of 2 g X.
    n_fft, hop = 512, 128
    y = rng.standard_normal((2, 6000)).astype(dtype)
    X = _cpu.stft_cpu(y, "hann", n_fft, hop, True, "complex", pad_mode).transpose(0, 2, 1)
    gS = rng.standard_normal(X.shape).astype(dtype)
    gX = ((2 * gS) * X).astype(X.dtype)
    if band_major:
        gS, gX = np.ascontiguousarray(gS.transpose(0, 2, 1)), np.ascontiguousarray(gX.transpose(0, 2, 1))
    got = _cpu.stft_adjoint_mode_cpu(gS, y, "hann", n_fft, hop, True, "power", pad_mode=pad_mode,
                                     band_major=band_major)
    want = _cpu.stft_adjoint_cpu(gX, "hann", n_fft, hop, True, y.shape[1], pad_mode, band_major)
    np.testing.assert_array_equal(got, want)


def test_zero_bins(rng):
    y = np.zeros((1, 64))
    gS = rng.standard_normal((1, frame_count(64, 16, 4, True), 9))
    mag = _cpu.stft_adjoint_mode_cpu(gS, y, "hann", 16, 4, True, "magnitude")
    assert np.isfinite(mag).all() and not mag.any()
    assert np.isfinite(_cpu.stft_adjoint_mode_cpu(gS, y, "hann", 16, 4, True, "db")).all()
    assert np.isnan(_cpu.stft_adjoint_mode_cpu(gS, y, "hann", 16, 4, True, "db", eps=0.0)).any()


@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
@pytest.mark.parametrize("n_fft", [7, 8, 16])
def test_short_signals_against_the_numpy_jacobian(rng, n_fft, pad_mode):
    # Signals of 1 to 2 n_fft samples: the reflect mirror repeats as np.pad's
    # does. J[i] = the float64 STFT of the unit signal e_i; the complex
    # adjoint is Re <J[i], g>, the power one 2 Re <X, g J[i]>.
    hop = 3
    for samples in range(1, 2 * n_fft + 1):
        J = reference_stft(np.eye(samples), "hann", n_fft, hop, True, pad_mode)  # (samples, bins, frames)
        gX = random_gradient(rng, (1, J.shape[2], J.shape[1]), np.float64)
        got = _cpu.stft_adjoint_cpu(gX, "hann", n_fft, hop, True, samples, pad_mode)
        want = np.real(np.einsum("ikf,fk->i", np.conj(J), gX[0]))
        np.testing.assert_allclose(got[0], want, rtol=0, atol=1e-13 * np.abs(gX).sum(), err_msg=str(samples))

        y = rng.standard_normal((1, samples))
        X = np.einsum("i,ikf->kf", y[0], J)
        gS = rng.standard_normal((1, J.shape[2], J.shape[1]))
        got = _cpu.stft_adjoint_mode_cpu(gS, y, "hann", n_fft, hop, True, "power", pad_mode=pad_mode)
        want = 2 * np.real(np.einsum("kf,fk,ikf->i", np.conj(X), gS[0], J))
        np.testing.assert_allclose(got[0], want, rtol=0, atol=1e-12 * np.abs(want).max(initial=1.0),
                                   err_msg=str(samples))


# Runs every signal adjoint at 1, 3 and 8 threads in a process of its own (the
# block budget is read once per process) and saves the results.
BITS_SCRIPT = """
import json, sys
import numpy as np
from tonvik import _cpu
cases, save_to = json.loads(sys.argv[1]), sys.argv[2]
out = {}
for n_fft, hop in cases:
    rng = np.random.default_rng(n_fft)
    y64 = rng.standard_normal((3, 20000 + n_fft))
    frames = _cpu.stft_cpu(y64, "hann", n_fft, hop, True, "power").shape[2]
    bins = n_fft // 2 + 1
    g64 = rng.standard_normal((3, frames, bins)) + 1j * rng.standard_normal((3, frames, bins))
    gS64 = rng.standard_normal((3, frames, bins))
    fb = np.abs(rng.standard_normal((12, bins)))
    gM64 = rng.standard_normal((3, frames, 12))
    for dt, ct in [(np.float64, np.complex128), (np.float32, np.complex64)]:
        y, gX, gS, gM = y64.astype(dt), g64.astype(ct), gS64.astype(dt), gM64.astype(dt)
        calls = {
            "complex": lambda: _cpu.stft_adjoint_cpu(gX, "hann", n_fft, hop, True, y.shape[1]),
            "magnitude": lambda: _cpu.stft_adjoint_mode_cpu(gS, y, "hann", n_fft, hop, True, "magnitude"),
            "db": lambda: _cpu.stft_adjoint_mode_cpu(gS, y, "hann", n_fft, hop, True, "db", pad_mode="constant"),
            "mel": lambda: _cpu.mel_adjoint_cpu(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db"),
        }
        for threads in (1, 3, 8):
            _cpu.set_num_threads(threads)
            for name, call in calls.items():
                out[f"{n_fft} {hop} {np.dtype(dt).name} {name} {threads}"] = call()
np.savez(save_to, **out)
"""
# Off the even path (7, 31, 130, 1026) the engine pairs and tiles the rows of a
# call; 512 is on it. Small budgets cut a 1026 frame chain the halo cannot hold.
BITS_CASES = [(7, 2), (31, 5), (130, 20), (1026, 100), (512, 128)]


@pytest.fixture(scope="module")
def adjoints_by_budget(tmp_path_factory):
    runs = {}
    for block_kb in (16, 4096):
        path = tmp_path_factory.mktemp("bits") / f"{block_kb}.npz"
        env = dict(os.environ, TONVIK_BLOCK_KB=str(block_kb))
        subprocess.run([sys.executable, "-c", BITS_SCRIPT, json.dumps(BITS_CASES), str(path)], env=env, check=True)
        with np.load(path) as f:
            runs[block_kb] = {k: f[k] for k in f.files}
    return runs


@pytest.mark.parametrize("n_fft,hop", BITS_CASES)
def test_block_budget_and_threads_keep_the_bits(adjoints_by_budget, n_fft, hop):
    base = adjoints_by_budget[16]
    keys = [k for k in base if k.startswith(f"{n_fft} {hop} ") and k.endswith(" 1")]
    assert len(keys) == 8  # two precisions, four adjoints
    for key in keys:
        for block_kb, threads in [(16, 3), (16, 8), (4096, 1), (4096, 8)]:
            other = adjoints_by_budget[block_kb][key[:-1] + str(threads)]
            assert np.array_equal(other, base[key]), (key, block_kb, threads)


# The peak resident memory of one call with a hop far above n_fft, in KiB,
# measured after a warm-up call has started the threads.
MEMORY_SCRIPT = """
import resource, sys
import numpy as np
from tonvik import _cpu
hop = 10 ** 6
x = np.ones((1, 3 * hop + 1))
fb = np.ones((4, 5))
calls = {
    "reflect": lambda: _cpu.stft_adjoint_cpu(np.ones((1, 4, 5), complex), "hann", 8, hop, True, 3 * hop + 1),
    "constant": lambda: _cpu.stft_adjoint_cpu(np.ones((1, 4, 5), complex), "hann", 8, hop, True, 3 * hop + 1,
                                              "constant"),
    "mode": lambda: _cpu.stft_adjoint_mode_cpu(np.ones((1, 4, 5)), x, "hann", 8, hop, True, "power"),
    "mel": lambda: _cpu.mel_adjoint_cpu(np.ones((1, 4, 4)), x, "hann", fb, 8, hop, True, 2.0, "power"),
}
_cpu.stft_adjoint_cpu(np.ones((4, 100, 5), complex), "hann", 8, 4, True, 400)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
calls[sys.argv[1]]()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("call", ["reflect", "constant", "mode", "mel"])
def test_large_hops_take_no_memory_for_the_gaps(call):
    # The frames cover 8 samples of every 10^6: only those are accumulated.
    # Each call returns 24 MiB for its 3 * 10^6-sample signal.
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, call], check=True, capture_output=True, text=True)
    assert int(run.stdout) < 64 * 1024, call


GX = np.zeros((1, 5, 9), np.complex128)
GS = np.zeros((1, 13, 9))
X1 = np.zeros((1, 48))


def adjoint_call(**kw):
    args = dict(gX=GX, window="hann", n_fft=16, hop=4, center=True, length=16)
    args.update(kw)
    return lambda: _cpu.stft_adjoint_cpu(**args)


def mode_call(**kw):
    args = dict(gS=GS, x=X1, window="hann", n_fft=16, hop=4, center=True, output="power")
    args.update(kw)
    return lambda: _cpu.stft_adjoint_mode_cpu(**args)


@pytest.mark.parametrize("call,error,message", [
    (adjoint_call(window="hannn"), ValueError, "stft_adjoint: window must be one of ('hann', 'hamming', 'blackman', "
     "'blackmanharris', 'nuttall', 'bartlett', 'boxcar') or a float array; got 'hannn'"),
    (adjoint_call(window=np.ones((2, 16))), ValueError, "stft_adjoint: window must be a name or a 1-D float array"),
    (adjoint_call(pad_mode="edge"), ValueError, "stft_adjoint: pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    (adjoint_call(gX=np.zeros(GX.shape, np.float16)), TypeError, "float16 input is not supported here; cast to float32"),
    (adjoint_call(gX=GX[0]), ValueError, "stft_adjoint: expected a 3-D (batch, frames, bins) array"),
    (adjoint_call(gX=np.zeros((1, 5, 10), np.complex128)), ValueError, "stft_adjoint: gradient bins must be n_fft/2+1"),
    (adjoint_call(gX=GX, band_major=True), ValueError, "stft_adjoint: gradient bins must be n_fft/2+1"),
    (adjoint_call(gX=np.zeros((1, 5, 1)), n_fft=0), ValueError, "stft_adjoint: n_fft must be positive, got 0"),
    (adjoint_call(window=np.ones(15)), ValueError, "stft_adjoint: window array must have win_length (16) samples, got 15"),
    (adjoint_call(length=-1), ValueError, "stft_adjoint: length must be non-negative, got -1"),
    (adjoint_call(hop=0), ValueError, "stft_adjoint: hop must be positive"),
    (adjoint_call(length=0), ValueError, "stft_adjoint: reflect padding of 8 samples needs a longer signal, got 0"),
    (adjoint_call(length=10, center=False, pad_mode="constant"), ValueError,
     "stft_adjoint: input of 10 samples is shorter than n_fft with center=False"),
    (mode_call(output="cplx"), ValueError,
     "stft_adjoint_mode: output must be one of ('complex', 'magnitude', 'power', 'db'); got 'cplx'"),
    (mode_call(output="complex", pad_mode="edge"), ValueError, "stft_adjoint_mode: pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    (mode_call(output="complex"), ValueError, "stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint for complex gradients"),
    (mode_call(x=X1.astype(np.float16)), TypeError, "float16 input is not supported here; cast to float32"),
    (mode_call(x=X1[0]), ValueError, "stft_adjoint_mode: expected a 2-D (batch, samples) array"),
    (mode_call(gS=GS[0]), ValueError, "stft_adjoint_mode: expected gS (batch, frames, bins) and x (batch, samples)"),
    (mode_call(gS=np.zeros((1, 13, 8))), ValueError, "stft_adjoint_mode: gradient bins must be n_fft/2+1 (9), got 8"),
    (mode_call(window=np.ones(17)), ValueError, "stft_adjoint_mode: window array must have win_length (16) samples, got 17"),
    (mode_call(hop=-2), ValueError, "stft_adjoint_mode: hop must be positive"),
    (mode_call(x=np.zeros((1, 0))), ValueError, "stft_adjoint_mode: reflect padding of 8 samples needs a longer signal, got 0"),
    (mode_call(gS=np.zeros((2, 13, 9))), ValueError, "stft_adjoint_mode: gradient batch must equal the batch of x (1), got 2"),
    (mode_call(gS=np.zeros((1, 12, 9))), ValueError, "stft_adjoint_mode: gradient frames must equal the frame count of x (13), got 12"),
])
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
