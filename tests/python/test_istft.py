"""istft_cpu against a float64 overlap-add reference written in numpy."""

import numpy as np
import pytest
import scipy.signal

from tonvik import _cpu


def window_samples(window, n_fft):
    if isinstance(window, str):
        return scipy.signal.get_window("boxcar" if window == "rect" else window, n_fft, fftbins=True)
    return np.asarray(window, dtype=np.float64)


def natural_length(frames, n_fft, hop, center):
    return hop * (frames - 1) + (n_fft % 2 if center else n_fft)


def ola_envelope(w, frames, hop):
    """E(p) over the padded signal, by its definition."""
    n_fft = len(w)
    env = np.zeros((frames - 1) * hop + n_fft)
    for t in range(frames):
        env[t * hop:t * hop + n_fft] += w * w
    return env


def reference_istft(Z, window, n_fft, hop, center, length=-1):
    """(batch, length) float64 from Z (batch, frames, bins); also the divisor of each output sample."""
    Z = np.asarray(Z, dtype=np.complex128).copy()
    batch, frames, _ = Z.shape
    w = window_samples(window, n_fft)
    # The self-conjugate bins keep only their real parts.
    Z[..., 0] = Z[..., 0].real
    if n_fft % 2 == 0:
        Z[..., -1] = Z[..., -1].real
    frames_t = np.fft.irfft(Z, n=n_fft, axis=-1) * w
    L_pad = (frames - 1) * hop + n_fft
    acc = np.zeros((batch, L_pad))
    for t in range(frames):
        acc[:, t * hop:t * hop + n_fft] += frames_t[:, t]
    env = ola_envelope(w, frames, hop)
    env = np.where(env > np.finfo(np.float64).tiny, env, 1.0)
    pad = n_fft // 2 if center else 0
    if length < 0:
        length = natural_length(frames, n_fft, hop, center)
    covered = max(min(L_pad - pad, length), 0)
    out = np.zeros((batch, length))
    divisor = np.ones(length)
    out[:, :covered] = (acc / env)[:, pad:pad + covered]
    divisor[:covered] = env[pad:pad + covered]
    return out, divisor


def random_spectrum(rng, batch, frames, n_fft, dtype=np.complex128):
    bins = n_fft // 2 + 1
    Z = rng.standard_normal((batch, frames, bins)) + 1j * rng.standard_normal((batch, frames, bins))
    return Z.astype(dtype)


def check_against_reference(got, Z, window, n_fft, hop, center, length, tol):
    want, divisor = reference_istft(Z, window, n_fft, hop, center, length)
    assert got.shape == want.shape
    # Compared before the division by the envelope, where rounding is not
    # amplified by small envelope values near the edges.
    err = np.abs(got.astype(np.float64) - want) * divisor
    scale = max(np.abs(want * divisor).max(initial=0.0), 1e-300)
    assert err.max(initial=0.0) <= tol * scale


TOL = {np.float64: 1e-12, np.float32: 2e-6}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    "window,n_fft,hop",
    [
        ("hann", 512, 128),
        ("hann", 512, 100),  # hop not dividing n_fft
        ("hamming", 1000, 333),
        ("blackman", 7, 3),
        ("bartlett", 16, 5),
        ("boxcar", 130, 130),
        ("nuttall", 2062, 515),  # not an even-path length
        ("blackmanharris", 33, 1),
        ("array", 24, 7),
    ],
)
@pytest.mark.parametrize("center", [True, False])
def test_matches_reference(rng, dtype, window, n_fft, hop, center):
    if window == "array":
        window = rng.uniform(0.2, 1.0, n_fft)
    frames = 9
    cdtype = np.complex128 if dtype == np.float64 else np.complex64
    Z = random_spectrum(rng, 3, frames, n_fft, cdtype)
    natural = natural_length(frames, n_fft, hop, center)
    for length in (-1, 0, natural // 2, natural + n_fft + 5):
        got = _cpu.istft_cpu(Z, window, n_fft, hop, center, length)
        assert got.dtype == dtype
        check_against_reference(got, Z, window, n_fft, hop, center, length, TOL[dtype])


def stft_recovers(y, window, n_fft, hop, center, dtype, length):
    """istft(stft(y)) and the samples where inversion is well conditioned."""
    Z = _cpu.stft_cpu(y.astype(dtype), window, n_fft, hop, center, "complex")  # (batch, bins, frames)
    got = _cpu.istft_cpu(Z, window, n_fft, hop, center, length, band_major=True)
    w = window_samples(window, n_fft)
    env = ola_envelope(w, Z.shape[2], hop)
    pad = n_fft // 2 if center else 0
    n = min(got.shape[1], y.shape[1], len(env) - pad)
    good = env[pad:pad + n] > 1e-3 * env.max()
    return got, n, good


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-11), (np.float32, 1e-5)])
@pytest.mark.parametrize(
    "window,n_fft,hop",
    [("hann", 512, 128), ("hann", 512, 200), ("hamming", 255, 64), ("boxcar", 64, 64), ("blackman", 4096, 1000),
     ("array", 100, 30)],
)
@pytest.mark.parametrize("center", [True, False])
def test_roundtrip(rng, dtype, tol, window, n_fft, hop, center):
    if window == "array":
        window = rng.uniform(0.5, 1.0, n_fft)
    samples = 40000  # several overlap-add blocks per row
    y = rng.standard_normal((2, samples))
    natural = natural_length((samples - (n_fft % 2 if center else n_fft)) // hop + 1, n_fft, hop, center)
    for length in (-1, samples, natural - 3 * hop - 1, samples + n_fft):
        got, n, good = stft_recovers(y, window, n_fft, hop, center, dtype, length)
        assert got.shape[1] == (natural if length < 0 else length)
        assert good.sum() > 0.9 * min(n, samples - 2 * n_fft)
        assert np.abs(got[:, :n][:, good] - y[:, :n][:, good]).max() < tol * np.abs(y).max()


def test_natural_lengths_and_tails(rng):
    Z = random_spectrum(rng, 2, 10, 512)
    assert _cpu.istft_cpu(Z, "hann", 512, 128, True).shape == (2, 1152)
    assert _cpu.istft_cpu(Z, "hann", 512, 128, False).shape == (2, 1664)
    full = _cpu.istft_cpu(Z, "hann", 512, 128, True)
    np.testing.assert_array_equal(_cpu.istft_cpu(Z, "hann", 512, 128, True, 700), full[:, :700])
    # With center the right padding region (up to L_pad - n_fft/2 = 1408) is
    # overlap-added too; past it, zeros.
    longer = _cpu.istft_cpu(Z, "hann", 512, 128, True, 1600)
    assert np.abs(longer[:, 1152:1408]).max() > 0
    assert not longer[:, 1408:].any()
    longer = _cpu.istft_cpu(Z, "hann", 512, 128, False, 2000)
    assert not longer[:, 1664:].any()
    # A hann frame's first sample has no weight: envelope 0, divided by 1.
    first = _cpu.istft_cpu(Z, "hann", 512, 128, False)[:, 0]
    np.testing.assert_array_equal(first, 0.0)


def test_empty_shapes(rng):
    Z = random_spectrum(rng, 2, 4, 16)
    assert _cpu.istft_cpu(Z, "hann", 16, 4, True, 0).shape == (2, 0)
    assert _cpu.istft_cpu(Z[:0], "hann", 16, 4, True, 33).shape == (0, 33)
    # Zero frames: n_fft - hop zeros without center, a negative length with it.
    none = np.zeros((2, 0, 9), np.complex128)
    out = _cpu.istft_cpu(none, "hann", 16, 4, False)
    assert out.shape == (2, 12) and not out.any()
    with pytest.raises(ValueError, match="^istft: a spectrum without frames needs a length$"):
        _cpu.istft_cpu(none, "hann", 16, 4, True)


def test_layouts_and_ignored_imaginary_parts(rng):
    Z = random_spectrum(rng, 2, 11, 64)
    base = _cpu.istft_cpu(Z, "hann", 64, 16, True)
    np.testing.assert_array_equal(_cpu.istft_cpu(np.ascontiguousarray(Z.transpose(0, 2, 1)), "hann", 64, 16, True,
                                                 band_major=True), base)
    Z2 = Z.copy()
    Z2[..., 0] += 5j
    Z2[..., -1] -= 3j
    np.testing.assert_array_equal(_cpu.istft_cpu(Z2, "hann", 64, 16, True), base)
    # A real spectrum reads as zero imaginary parts.
    np.testing.assert_array_equal(_cpu.istft_cpu(Z.real.copy(), "hann", 64, 16, True),
                                  _cpu.istft_cpu(Z.real + 0j, "hann", 64, 16, True))


@pytest.mark.parametrize("n_fft,hop", [(512, 128), (130, 33), (255, 64), (7, 3), (2062, 515)])
def test_same_bits_at_every_thread_count(rng, n_fft, hop):
    # Off the even path the engine pairs rows, so the frames' grouping must
    # not follow the block size, which shrinks with more threads.
    Z = random_spectrum(rng, 3, 2000, n_fft)
    results = []
    try:
        for threads in (1, 2, 3, 7):
            _cpu.set_num_threads(threads)
            results.append(_cpu.istft_cpu(Z, "hann", n_fft, hop, True))
    finally:
        _cpu.set_num_threads(0)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_nola():
    Z = np.zeros((1, 3, 9), np.complex128)
    with pytest.raises(ValueError, match="^istft: window/hop combination violates NOLA$"):
        _cpu.istft_cpu(Z, "hann", 16, 16, True)
    _cpu.istft_cpu(Z, "hann", 16, 8, True)
    _cpu.istft_cpu(Z, "boxcar", 16, 16, True)
    with pytest.raises(ValueError, match="NOLA"):
        _cpu.istft_cpu(Z, np.r_[1.0, np.zeros(15)], 16, 2, True)
    for hop in (0, -1, 17):
        with pytest.raises(ValueError, match=r"^istft: hop must be in \[1, n_fft\]$"):
            _cpu.istft_cpu(Z, "hann", 16, hop, True)


@pytest.mark.parametrize(
    "args,error,text",
    [
        ((np.zeros((3, 9)), "hann", 16, 4, True), ValueError, r"^istft: expected a 3-D \(batch, frames, bins\) array$"),
        ((np.zeros((1, 3, 8), np.complex128), "hann", 16, 4, True), ValueError,
         r"^istft: spectrum has 8 bins; expected n_fft/2\+1 = 9$"),
        ((np.zeros((1, 3, 9), np.float16), "hann", 16, 4, True), TypeError, "float16 input is not supported"),
        ((np.zeros((1, 3, 9)), "hanning", 16, 4, True), ValueError, "window must be one of"),
        ((np.zeros((1, 3, 9)), np.ones((4, 4)), 16, 4, True), ValueError, "window must be a name or a 1-D"),
        ((np.zeros((1, 3, 9)), np.ones(15), 16, 4, True), ValueError,
         r"istft: window array must have win_length \(16\) samples, got 15"),
        ((np.zeros((1, 3, 1)), "hann", 0, 4, True), ValueError, r"^istft: n_fft must be positive, got 0$"),
    ],
)
def test_errors(args, error, text):
    with pytest.raises(error, match=text):
        _cpu.istft_cpu(*args)


def test_plan_cache(rng):
    Z = random_spectrum(rng, 1, 6, 32)
    w1, w2 = rng.uniform(0.5, 1, 32), rng.uniform(0.5, 1, 32)
    _cpu.clear_plans()
    base = _cpu.plan_cache_size()
    _cpu.istft_cpu(Z, w1, 32, 8, True)
    assert _cpu.plan_cache_size() == base  # an array window without a key is not cached
    first = _cpu.istft_cpu(Z, w1, 32, 8, True, plan_key="istft-test-w")
    # The key alone names the plan: the second window is not looked at.
    np.testing.assert_array_equal(_cpu.istft_cpu(Z, w2, 32, 8, True, plan_key="istft-test-w"), first)
    with pytest.raises(ValueError, match="^istft: plan_key 'istft-test-w' holds a plan of n_fft 32 and hop 8; "
                                         "this call has n_fft 32 and hop 4$"):
        _cpu.istft_cpu(Z, w1, 32, 4, True, plan_key="istft-test-w")
    Z64 = random_spectrum(rng, 1, 6, 64)
    with pytest.raises(ValueError, match="holds a plan of n_fft 32 and hop 8; this call has n_fft 64 "):
        _cpu.istft_cpu(Z64, w1, 64, 8, True, plan_key="istft-test-w")
    size = _cpu.plan_cache_size()
    _cpu.istft_cpu(Z, "hann", 32, 8, True)
    _cpu.istft_cpu(Z, "hann", 32, 8, True)
    assert _cpu.plan_cache_size() > size
    _cpu.clear_plans()
    assert _cpu.plan_cache_size() == 0


# ---- istft_adjoint_cpu


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 2e-5)])
@pytest.mark.parametrize(
    "window,n_fft,hop",
    [("hann", 512, 128), ("hann", 64, 20), ("hamming", 7, 3), ("boxcar", 16, 16), ("blackman", 255, 64),
     ("array", 2062, 515), ("boxcar", 1, 1), ("hamming", 2, 1)],
)
@pytest.mark.parametrize("center", [True, False])
def test_adjoint_dot_product(rng, dtype, tol, window, n_fft, hop, center):
    """<istft(Z), gy> = sum(Re Z Re G + Im Z Im G), G = istft_adjoint(gy)."""
    if window == "array":
        window = rng.uniform(0.2, 1.0, n_fft)
    frames = 12
    natural = natural_length(frames, n_fft, hop, center)
    cdtype = np.complex128 if dtype == np.float64 else np.complex64
    for samples in (natural, natural // 2, natural + n_fft + 3):
        Z = random_spectrum(rng, 2, frames, n_fft, cdtype)
        gy = rng.standard_normal((2, samples)).astype(dtype)
        y = _cpu.istft_cpu(Z, window, n_fft, hop, center, samples)
        G = _cpu.istft_adjoint_cpu(gy, window, n_fft, hop, center, frames)
        assert G.shape == (2, n_fft // 2 + 1, frames) and G.dtype == cdtype
        G = G.transpose(0, 2, 1).astype(np.complex128)
        Z = Z.astype(np.complex128)
        lhs = np.sum(y.astype(np.float64) * gy)
        rhs = np.sum(Z.real * G.real + Z.imag * G.imag)
        scale = np.linalg.norm(y) * np.linalg.norm(gy) + np.linalg.norm(Z) * np.linalg.norm(G)
        assert abs(lhs - rhs) <= tol * scale
        # The self-conjugate bins carry no imaginary part.
        assert not G[..., 0].imag.any()
        if n_fft % 2 == 0:
            assert not G[..., -1].imag.any()


def test_adjoint_layout_and_edges(rng):
    gy = rng.standard_normal((3, 300))
    G = _cpu.istft_adjoint_cpu(gy, "hann", 64, 16, True, 18)
    item = G.dtype.itemsize
    assert G.strides == (33 * 18 * item, item, 33 * item)  # each frame's bins contiguous
    # Samples past the frames' reach are ignored; a shorter gradient is a
    # zero-padded one.
    covered = 17 * 16 + 64 - 32
    np.testing.assert_array_equal(_cpu.istft_adjoint_cpu(gy[:, :covered], "hann", 64, 16, True, 18), G)
    short = _cpu.istft_adjoint_cpu(gy[:, :100], "hann", 64, 16, True, 18)
    padded = np.concatenate([gy[:, :100], np.zeros((3, 200))], axis=1)
    np.testing.assert_array_equal(short, _cpu.istft_adjoint_cpu(padded, "hann", 64, 16, True, 18))
    assert _cpu.istft_adjoint_cpu(gy, "hann", 64, 16, True, 0).shape == (3, 33, 0)
    assert _cpu.istft_adjoint_cpu(gy[:0], "hann", 64, 16, True, 5).shape == (0, 33, 5)
    assert np.isfinite(_cpu.istft_adjoint_cpu(gy, "hann", 64, 16, False, 18)).all()


@pytest.mark.parametrize("n_fft,hop", [(512, 128), (255, 64), (7, 3)])
def test_adjoint_same_bits_at_every_thread_count(rng, n_fft, hop):
    gy = rng.standard_normal((3, 100000))
    frames = (100000 - n_fft % 2) // hop + 1
    results = []
    try:
        for threads in (1, 2, 3, 7):
            _cpu.set_num_threads(threads)
            results.append(_cpu.istft_adjoint_cpu(gy, "hann", n_fft, hop, True, frames))
    finally:
        _cpu.set_num_threads(0)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


@pytest.mark.parametrize(
    "args,error,text",
    [
        ((np.zeros((1, 3, 9)), "hann", 16, 4, True, 3), ValueError, r"^istft_adjoint: expected a 2-D \(batch, samples\) array$"),
        ((np.zeros((1, 30), np.float16), "hann", 16, 4, True, 3), TypeError, "float16 input is not supported"),
        ((np.zeros((1, 30)), "hann", 16, 16, True, 3), ValueError, "^istft_adjoint: window/hop combination violates NOLA$"),
        ((np.zeros((1, 30)), "hann", 16, 0, True, 3), ValueError, r"^istft_adjoint: hop must be in \[1, n_fft\]$"),
        ((np.zeros((1, 30)), "hann", 16, 4, True, -1), ValueError,
         "^istft_adjoint: n_frames must be non-negative, got -1$"),
    ],
)
def test_adjoint_errors(args, error, text):
    with pytest.raises(error, match=text):
        _cpu.istft_adjoint_cpu(*args)


# ---- griffinlim_cpu


def reference_stft(y, window, n_fft, hop, center):
    """(batch, frames, bins) float64, reflect padding with center."""
    pad = n_fft // 2 if center else 0
    yp = np.pad(y, [(0, 0), (pad, pad)], mode="reflect") if pad else y
    frames = (yp.shape[1] - n_fft) // hop + 1
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)
    return np.fft.rfft(yp[:, idx] * window_samples(window, n_fft), axis=-1)


def reference_griffinlim(S, ang, window, n_fft, hop, center, n_iter, momentum, length=-1):
    """The iteration written plainly in float64."""
    natural = natural_length(S.shape[1], n_fft, hop, center)
    a = momentum / (momentum + 1)
    A, R_prev = ang, None
    for i in range(n_iter):
        y, _ = reference_istft(S * A, window, n_fft, hop, center, natural)
        R = reference_stft(y, window, n_fft, hop, center)
        D = R - a * R_prev if i > 0 and momentum != 0 else R
        A = D / (np.abs(D) + 1e-16)
        R_prev = R
    return reference_istft(S * A, window, n_fft, hop, center, length)[0]


def random_magnitudes(rng, batch, frames, n_fft, dtype=np.float64):
    bins = n_fft // 2 + 1
    S = np.abs(rng.standard_normal((batch, frames, bins))).astype(dtype)
    ang = np.exp(2j * np.pi * rng.uniform(size=S.shape))
    return S, ang.astype(np.complex128 if dtype == np.float64 else np.complex64)


@pytest.mark.parametrize(
    "window,n_fft,hop,center",
    [("hann", 64, 16, True), ("hann", 64, 16, False), ("hamming", 33, 10, True), ("boxcar", 16, 16, True),
     ("blackman", 130, 40, False)],
)
@pytest.mark.parametrize("momentum", [0.0, 0.99, -0.3])
def test_griffinlim_matches_reference(rng, window, n_fft, hop, center, momentum):
    S, ang = random_magnitudes(rng, 2, 14, n_fft)
    for n_iter in (1, 2, 4):
        got = _cpu.griffinlim_cpu(S, ang, window, n_fft, hop, center, n_iter, momentum)
        want = reference_griffinlim(S, ang, window, n_fft, hop, center, n_iter, momentum)
        assert got.shape == want.shape
        assert np.abs(got - want).max() <= 1e-9 * np.abs(want).max()
    got = _cpu.griffinlim_cpu(S.astype(np.float32), ang.astype(np.complex64), window, n_fft, hop, center, 2,
                              momentum)
    assert got.dtype == np.float32
    want = reference_griffinlim(S, ang, window, n_fft, hop, center, 2, momentum)
    assert np.abs(got - want).max() <= 1e-3 * np.abs(want).max()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_griffinlim_without_iterations_is_istft(rng, dtype):
    S, ang = random_magnitudes(rng, 2, 10, 512, dtype)
    for n_iter in (0, -3):
        for length in (-1, 900, 1500):
            got = _cpu.griffinlim_cpu(S, ang, "hann", 512, 128, True, n_iter, 0.99, length)
            np.testing.assert_array_equal(got, _cpu.istft_cpu(S * ang, "hann", 512, 128, True, length))
    # The phase factors are used as given, not normalised.
    np.testing.assert_array_equal(_cpu.griffinlim_cpu(S, 2 * ang, "hann", 512, 128, True, 0, 0.0),
                                  2 * _cpu.griffinlim_cpu(S, ang, "hann", 512, 128, True, 0, 0.0))


def test_griffinlim_momentum_starts_at_the_second_iteration(rng):
    S, ang = random_magnitudes(rng, 2, 10, 128)
    classic = _cpu.griffinlim_cpu(S, ang, "hann", 128, 32, True, 1, 0.0)
    np.testing.assert_array_equal(_cpu.griffinlim_cpu(S, ang, "hann", 128, 32, True, 1, 0.99), classic)
    assert not np.array_equal(_cpu.griffinlim_cpu(S, ang, "hann", 128, 32, True, 2, 0.99),
                              _cpu.griffinlim_cpu(S, ang, "hann", 128, 32, True, 2, 0.0))


def test_griffinlim_lengths(rng):
    S, ang = random_magnitudes(rng, 2, 10, 512)
    natural = _cpu.griffinlim_cpu(S, ang, "hann", 512, 128, True, 3, 0.5)
    assert natural.shape == (2, 1152)
    np.testing.assert_array_equal(_cpu.griffinlim_cpu(S, ang, "hann", 512, 128, True, 3, 0.5, 1000),
                                  natural[:, :1000])
    longer = _cpu.griffinlim_cpu(S, ang, "hann", 512, 128, True, 3, 0.5, 1600)
    np.testing.assert_array_equal(longer[:, :1152], natural)
    assert not longer[:, 1408:].any()
    # A silent spectrogram: every phase factor is 0 / eps = 0, never NaN.
    silent = _cpu.griffinlim_cpu(np.zeros_like(S), ang, "hann", 512, 128, True, 3, 0.5)
    np.testing.assert_array_equal(silent, 0.0)
    # One frame with an odd n_fft leaves one sample to re-analyse.
    S1, ang1 = random_magnitudes(rng, 1, 1, 33)
    assert np.isfinite(_cpu.griffinlim_cpu(S1, ang1, "hann", 33, 8, True, 2, 0.5)).all()


def test_griffinlim_huge_magnitudes(rng):
    # Squares of these overflow: the phase factors must still have modulus 1.
    S, ang = random_magnitudes(rng, 2, 10, 64)
    base = _cpu.griffinlim_cpu(S, ang, "hann", 64, 16, True, 3, 0.9)
    huge = _cpu.griffinlim_cpu(S * 1e200, ang, "hann", 64, 16, True, 3, 0.9)
    assert np.abs(huge / 1e200 - base).max() <= 1e-9 * np.abs(base).max()


def spectral_convergence(y, S, n_fft, hop):
    got = np.abs(reference_stft(y, "hann", n_fft, hop, True))
    return np.linalg.norm(got - S) / np.linalg.norm(S)


@pytest.mark.parametrize("momentum", [0.0, 0.99])
def test_griffinlim_converges_on_a_chirp(rng, momentum):
    n_fft, hop, sr = 512, 128, 8000
    t = np.arange(2 * sr) / sr
    y = scipy.signal.chirp(t, f0=100, t1=t[-1], f1=3000, method="logarithmic")[None]
    S = np.abs(reference_stft(y, "hann", n_fft, hop, True))
    ang = np.exp(2j * np.pi * rng.uniform(size=S.shape))
    sc = [spectral_convergence(_cpu.griffinlim_cpu(S, ang, "hann", n_fft, hop, True, n, momentum), S, n_fft, hop)
          for n in (1, 4, 16, 64)]
    assert all(b < a for a, b in zip(sc, sc[1:])), sc
    assert sc[-1] < 0.5 * sc[0], sc


@pytest.mark.parametrize(
    "args,error,text",
    [
        ((np.ones((2, 9)), np.ones((2, 9)), "hann", 16, 4, True, 2, 0.0), ValueError,
         r"^griffinlim: expected a 3-D \(batch, frames, bins\) plane$"),
        ((np.ones((1, 3, 8)), np.ones((1, 3, 8)), "hann", 16, 4, True, 2, 0.0), ValueError,
         r"^griffinlim: S has 8 bins; expected n_fft/2\+1 = 9$"),
        ((np.ones((1, 3, 9), np.float16), np.ones((1, 3, 9)), "hann", 16, 4, True, 2, 0.0), TypeError,
         "float16 input is not supported"),
        ((np.ones((1, 3, 9)), np.ones((1, 2, 9)), "hann", 16, 4, True, 2, 0.0), ValueError,
         r"^griffinlim: ang must have S's shape \(1, 3, 9\), got \(1, 2, 9\)$"),
        ((np.ones((1, 3, 9)), np.ones(27), "hann", 16, 4, True, 2, 0.0), ValueError,
         r"^griffinlim: ang must have S's shape \(1, 3, 9\), got \(27,\)$"),
        ((np.ones((1, 3, 9)), np.ones((1, 3, 9)), "hann", 16, 16, True, 2, 0.0), ValueError,
         "^griffinlim: window/hop combination violates NOLA$"),
        # One frame, center, even n_fft: the re-analysed signal would be empty.
        ((np.ones((1, 1, 9)), np.ones((1, 1, 9)), "hann", 16, 4, True, 1, 0.0), ValueError,
         r"^griffinlim: 1 frame\(s\) with center=True span 0 samples; nothing to re-analyse$"),
        # No frames, centred: no natural length (test_parity_empty.py has the rest).
        ((np.ones((1, 0, 9)), np.ones((1, 0, 9)), "hann", 16, 4, True, 1, 0.0), ValueError,
         "^griffinlim: a spectrum without frames needs a length$"),
        ((np.ones((1, 0, 9)), np.ones((1, 0, 9)), "hann", 16, 4, True, 0, 0.0), ValueError,
         "^griffinlim: a spectrum without frames needs a length$"),
    ],
)
def test_griffinlim_errors(args, error, text):
    with pytest.raises(error, match=text):
        _cpu.griffinlim_cpu(*args)


def test_griffinlim_degenerate_inputs_without_iterations(rng):
    # Without iterations nothing is re-analysed: one centred frame is fine.
    S, ang = random_magnitudes(rng, 1, 1, 16)
    np.testing.assert_array_equal(_cpu.griffinlim_cpu(S, ang, "hann", 16, 4, True, 0, 0.0, 8),
                                  _cpu.istft_cpu(S * ang, "hann", 16, 4, True, 8))


@pytest.mark.parametrize("dtype,first,ends,inner", [(np.float64, 20.0, 1e-8, 1e-9), (np.float32, 1e10, 4.0, 1e-2)])
def test_uncentred_ends_of_a_window_starting_near_zero(dtype, first, ends, inner):
    """blackman's w[0] is -1.4e-17: uncentred, the first sample is divided by w[0]^2, 2e-34, and is rounding noise,
    as in librosa's istft with center=False; in float32 so are the samples at either end where the window is under
    1e-4 (n_fft / 200 or so); the samples between come back. Errors over the signal's largest |value|."""
    librosa = pytest.importorskip("librosa")
    assert window_samples("blackman", 1024)[0] ** 2 < 1e-33
    worst = {"tonvik": [0.0, 0.0], "librosa": [0.0, 0.0]}
    for seed, (n_fft, hop) in enumerate([(256, 64), (1024, 256), (1024, 512), (2048, 512), (4096, 1024),
                                         (8192, 2048), (8192, 4096)]):
        t = np.arange(16384) / 22050   # noise, and a square wave, whose steps ring at every size
        y = np.stack([np.random.default_rng(seed).standard_normal(16384),
                      0.7 * np.sign(np.sin(2 * np.pi * 441 * t))]).astype(dtype)
        w = window_samples("blackman", n_fft)
        low = np.zeros(y.shape[1], bool)   # where one frame alone covers a sample, its window under 1e-4
        low[:hop] |= np.abs(w[:hop]) < 1e-4
        low[-hop:] |= np.abs(w[-hop:]) < 1e-4
        assert low[1:].sum() > (dtype == np.float32) * n_fft // 400
        X = _cpu.stft_cpu(y, "blackman", n_fft, hop, False, "complex")
        for name, got in [("tonvik", _cpu.istft_cpu(X, "blackman", n_fft, hop, False, band_major=True)),
                          ("librosa", librosa.istft(librosa.stft(y, n_fft=n_fft, hop_length=hop, window="blackman",
                                                                 center=False),
                                                    n_fft=n_fft, hop_length=hop, window="blackman", center=False))]:
            assert got.shape == y.shape
            err = (np.abs(got - y) / np.abs(y).max(axis=1, keepdims=True)).max(axis=0)
            assert err[~low].max() < inner, (name, n_fft, hop)
            worst[name] = [max(worst[name][0], err[0]), max(worst[name][1], err[1:][low[1:]].max())]
    # Noise of the order the README states, in both libraries: nowhere near the signal's first sample.
    for name, (at_0, at_ends) in worst.items():
        assert first / 100 < at_0 <= first and at_ends <= ends, (name, at_0, at_ends)
