"""The STFT, inverse STFT, Griffin-Lim and inverse mel targets of _graph_ffi, called from jax.jit."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.signal
from conftest import assert_close, central_difference, ffi_run, register_ffi_targets

from tonvik import _cpu

f32, f64, c64, c128 = np.float32, np.float64, np.complex64, np.complex128
C = {f32: c64, f64: c128}
RTOL = {f32: 1e-6, f64: 1e-12}

# (n_fft, hop, center): odd and even n_fft, hop below and above n_fft/2, centred and not.
GEOMETRY = [(16, 4, 1), (16, 11, 0), (15, 4, 0), (15, 9, 1)]


def hann(n_fft, dtype=f64):
    return scipy.signal.get_window("hann", n_fft).astype(dtype)


def frames_of(samples, n_fft, hop, center):
    return (samples - n_fft % 2) // hop + 1 if center else (samples - n_fft) // hop + 1


def bins_of(n_fft):
    return n_fft // 2 + 1


def stft(y, w, n_fft, hop, center, output="complex", eps=1e-10, win_kind=0):
    """tonvik_stft as (batch, frames, bins)."""
    shape = (y.shape[0], frames_of(y.shape[1], n_fft, hop, center), bins_of(n_fft))
    dtype = C[y.dtype.type] if output == "complex" else y.dtype
    return ffi_run("tonvik_stft", (shape, dtype), y, w, n_fft=n_fft, hop=hop, center=center, win_kind=win_kind,
                   output=output, eps=eps)


def stft_reference(y, w, n_fft, hop, center):
    """The complex STFT in float64 numpy, (batch, frames, bins)."""
    pad = n_fft // 2 if center else 0
    padded = np.pad(y.astype(f64), ((0, 0), (pad, pad)), mode="reflect")
    starts = np.arange(frames_of(y.shape[1], n_fft, hop, center)) * hop
    return np.fft.rfft(padded[:, starts[:, None] + np.arange(n_fft)] * w, axis=-1)


def crandn(rng, shape, dtype=c128):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


# ---- tonvik_stft, tonvik_stft_adjoint, tonvik_stft_adjoint_mode ----


@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("n_fft, hop, center", GEOMETRY)
def test_stft_and_its_adjoints_are_the_cpu_functions(rng, dtype, n_fft, hop, center):
    y = rng.standard_normal((2, 50)).astype(dtype)
    w = hann(n_fft)
    for output in ("complex", "magnitude", "power", "db"):
        want = _cpu.stft_cpu(y, w, n_fft, hop, bool(center), output)
        assert np.array_equal(stft(y, w, n_fft, hop, center, output), want.transpose(0, 2, 1))
    assert_close(stft(y, w, n_fft, hop, center), stft_reference(y, w, n_fft, hop, center), RTOL[dtype])

    shape = (2, bins_of(n_fft), frames_of(50, n_fft, hop, center))
    geometry = dict(n_fft=n_fft, hop=hop, center=center)
    gX = crandn(rng, shape, C[dtype])
    got = ffi_run("tonvik_stft_adjoint", (y.shape, dtype), gX, w, length=50, **geometry)
    assert np.array_equal(got, _cpu.stft_adjoint_cpu(gX, w, n_fft, hop, bool(center), 50, band_major=True))
    gS = rng.standard_normal(shape).astype(dtype)
    for output in ("magnitude", "power", "db"):
        got = ffi_run("tonvik_stft_adjoint_mode", (y.shape, dtype), gS, y, w, output=output, eps=1e-3, **geometry)
        want = _cpu.stft_adjoint_mode_cpu(gS, y, w, n_fft, hop, bool(center), output, 1e-3, band_major=True)
        assert np.array_equal(got, want)


@pytest.mark.parametrize("n_fft, hop, center", GEOMETRY)
def test_stft_adjoint_is_the_transpose(rng, n_fft, hop, center):
    y = rng.standard_normal((2, 50))
    w = hann(n_fft)
    X = stft(y, w, n_fft, hop, center)
    G = crandn(rng, X.shape)
    back = ffi_run("tonvik_stft_adjoint", (y.shape, f64), G.transpose(0, 2, 1).copy(), w, n_fft=n_fft, hop=hop,
                   center=center, length=50)
    np.testing.assert_allclose(np.sum(y * back), np.sum((np.conj(G) * X).real), rtol=1e-12)


def test_stft_declared_band_major_through_its_layout(rng):
    y = rng.standard_normal((2, 40))
    w = hann(16)
    register_ffi_targets()
    with jax.enable_x64(True):
        # Logical (batch, bins, frames) over frame-major memory: frames before bins, major to minor.
        call = jax.ffi.ffi_call("tonvik_stft", jax.ShapeDtypeStruct((2, 9, 11), f64), output_layouts=(0, 2, 1))
        got = jax.jit(lambda y: call(y, w, n_fft=16, hop=4, center=1, win_kind=0, output="power", eps=1e-10))(y)
    assert np.array_equal(np.asarray(got), _cpu.stft_cpu(y, w, 16, 4, True, "power"))


def test_stft_forms_window_and_attributes(rng):
    y = rng.standard_normal((2, 40))
    w = hann(16)
    run = lambda *args, **kw: stft(y, w, 16, 4, 1, *args, **kw)
    X, power = run(), run("power")
    np.testing.assert_allclose(power, np.abs(X) ** 2, rtol=1e-12)
    np.testing.assert_allclose(run("magnitude"), np.abs(X), rtol=1e-12)
    np.testing.assert_allclose(run("db", eps=1e-3), 10 * np.log10(power + 1e-3), rtol=1e-12)
    # win_kind is not read, eps only by db.
    for output in ("complex", "magnitude", "power"):
        assert np.array_equal(run(output, eps=0.5, win_kind=3), run(output))
    # A float64 window is rounded for a float32 signal, a float32 one widened for a float64 signal.
    y32 = y.astype(f32)
    assert np.array_equal(stft(y32, w, 16, 4, 1), stft(y32, w.astype(f32), 16, 4, 1))
    assert np.array_equal(stft(y, w.astype(f32), 16, 4, 1), stft(y, w.astype(f32).astype(f64), 16, 4, 1))


def test_stft_adjoint_edge_cases(rng):
    w = hann(16)
    geometry = dict(n_fft=16, hop=11, center=0)
    frames = frames_of(50, 16, 11, 0)  # 4 frames span P = 49 samples
    G = np.zeros((2, 9, frames), c128)
    G[:, 0], G[:, 8] = 1j, -2j
    # Only the real parts of bins 0 and n_fft/2 count.
    assert not ffi_run("tonvik_stft_adjoint", ((2, 50), f64), G, w, length=50, **geometry).any()
    G = crandn(rng, G.shape)
    out = ffi_run("tonvik_stft_adjoint", ((2, 60), f64), G, w, length=60, **geometry)
    assert not out[:, 49:].any() and out[:, 1:49].all()  # hann is 0 at sample 0
    # At X = 0 magnitude passes no gradient (no 0/0).
    x = rng.standard_normal((2, 50))
    gS = rng.standard_normal((2, 9, frames))
    mode = lambda x, output: ffi_run("tonvik_stft_adjoint_mode", ((2, 50), f64), gS, x, w, output=output, eps=1e-10,
                                     **geometry)
    assert not mode(np.zeros_like(x), "magnitude").any()


# ---- tonvik_istft, tonvik_istft_adjoint ----


def istft(Z, w, n_fft, hop, center, out_len):
    dtype = f64 if Z.dtype == c128 else f32
    return ffi_run("tonvik_istft", ((Z.shape[0], max(out_len, 0)), dtype), Z, w, n_fft=n_fft, hop=hop, center=center,
                   out_len=out_len)


def istft_adjoint(gy, w, n_fft, hop, center, nf):
    shape = (gy.shape[0], nf, bins_of(n_fft))
    return ffi_run("tonvik_istft_adjoint", (shape, C[gy.dtype.type]), gy, w, n_fft=n_fft, hop=hop, center=center, nf=nf)


@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("n_fft, hop, center", GEOMETRY)
def test_istft_and_its_adjoint_are_the_cpu_functions(rng, dtype, n_fft, hop, center):
    w = hann(n_fft)
    Z = crandn(rng, (2, bins_of(n_fft), 6), C[dtype])
    want = _cpu.istft_cpu(Z, w, n_fft, hop, bool(center), 40, band_major=True)
    assert np.array_equal(istft(Z, w, n_fft, hop, center, 40), want)
    gy = rng.standard_normal((2, 40)).astype(dtype)
    want = _cpu.istft_adjoint_cpu(gy, w, n_fft, hop, bool(center), 6)
    assert np.array_equal(istft_adjoint(gy, w, n_fft, hop, center, 6), want.transpose(0, 2, 1))


@pytest.mark.parametrize("n_fft, hop, center", GEOMETRY)
def test_istft_adjoint_is_the_transpose(rng, n_fft, hop, center):
    w = hann(n_fft)
    Z = crandn(rng, (2, bins_of(n_fft), 6))
    gy = rng.standard_normal((2, 45))
    back = istft_adjoint(gy, w, n_fft, hop, center, 6).transpose(0, 2, 1)
    # The imaginary parts of bin 0 and of an even n_fft's bin n_fft/2 are not read.
    Zr = Z.copy()
    Zr[:, 0] = Zr[:, 0].real
    if n_fft % 2 == 0:
        Zr[:, -1] = Zr[:, -1].real
    np.testing.assert_allclose(np.sum(gy * istft(Z, w, n_fft, hop, center, 45)), np.sum((np.conj(back) * Zr).real),
                               rtol=1e-12)


@pytest.mark.parametrize("n_fft, hop", [(16, 4), (15, 5), (16, 8)])
def test_istft_inverts_stft(rng, n_fft, hop):
    y = rng.standard_normal((3, 61))
    w = hann(n_fft)
    Z = stft(y, w, n_fft, hop, 1).transpose(0, 2, 1).copy()
    np.testing.assert_allclose(istft(Z, w, n_fft, hop, 1, 61), y, rtol=0, atol=1e-12)


def test_istft_edge_cases(rng):
    w = hann(16)
    Z = crandn(rng, (2, 9, 5))
    full = istft(Z, w, 16, 4, 1, 200)  # P - pad = 16 + 4 * 4 - 8 = 24 samples are covered
    assert not full[:, 24:].any() and full[:, :24].all()
    assert np.array_equal(istft(Z, w, 16, 4, 1, 10), full[:, :10])
    for out_len in (0, -5):
        assert istft(Z, w, 16, 4, 1, out_len).shape == (2, 0)
    # The imaginary parts of bins 0 and n_fft/2 are ignored.
    odd = Z.copy()
    odd[:, 0] += 5j
    odd[:, 8] -= 1j
    assert np.array_equal(istft(odd, w, 16, 4, 1, 24), full[:, :24])


# ---- tonvik_griffinlim ----


def griffinlim(S, ang, w, n_fft, hop, center, n_iter, momentum, length, samples):
    return ffi_run("tonvik_griffinlim", ((S.shape[0], samples), S.dtype), S, ang, w, n_fft=n_fft, hop=hop,
                   center=center, n_iter=n_iter, momentum=momentum, length=length)


def natural_length(frames, n_fft, hop, center):
    return hop * (frames - 1) + (n_fft % 2 if center else n_fft)


@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("n_fft, hop, center", [(16, 4, 1), (15, 9, 0)])
@pytest.mark.parametrize("n_iter, momentum", [(0, 0.0), (1, 0.0), (4, 0.0), (4, 0.99)])
def test_griffinlim_is_the_cpu_function(rng, dtype, n_fft, hop, center, n_iter, momentum):
    w = hann(n_fft)
    S = np.abs(rng.standard_normal((2, 7, bins_of(n_fft)))).astype(dtype)
    ang = np.exp(2j * np.pi * rng.random(S.shape)).astype(C[dtype])
    L = natural_length(7, n_fft, hop, center)
    got = griffinlim(S, ang, w, n_fft, hop, center, n_iter, momentum, -1, L)
    assert np.array_equal(got, _cpu.griffinlim_cpu(S, ang, w, n_fft, hop, bool(center), n_iter, momentum))


def test_griffinlim_lengths_and_start(rng):
    w = hann(16)
    S = np.abs(rng.standard_normal((2, 7, 9)))
    ang = 2.5 * np.exp(2j * np.pi * rng.random(S.shape))
    run = lambda length, samples, n_iter=2: griffinlim(S, ang, w, 16, 4, 1, n_iter, 0.5, length, samples)
    natural = run(-1, 24)  # hop (frames - 1) + n_fft mod 2 with center
    assert np.array_equal(run(-3, 24), natural)
    assert np.array_equal(run(5, 5), natural[:, :5])
    # Any length is given exactly: zeros past the last sample a frame covers (P - pad = 32).
    longest = run(40, 40)
    assert np.array_equal(longest, _cpu.griffinlim_cpu(S, ang, w, 16, 4, True, 2, 0.5, 40))
    assert np.array_equal(longest[:, :24], natural) and not longest[:, 32:].any()
    # No iteration: the inverse STFT of S ang, ang not normalised; a wide negative count runs none either.
    first = run(-1, 24, n_iter=0)
    np.testing.assert_allclose(first, istft((S * ang).transpose(0, 2, 1).copy(), w, 16, 4, 1, 24), rtol=1e-12)
    assert np.array_equal(run(-1, 24, n_iter=-(2**32) + 1), first)


# ---- tonvik_inverse_mel, tonvik_inverse_mel_adjoint ----


def inverse_mel(M, P, clamp):
    shape = (M.shape[0], P.shape[0], M.shape[2])
    return ffi_run("tonvik_inverse_mel", (shape, M.dtype), M, P, clamp=clamp)


def inverse_mel_adjoint(g, M, P, clamp):
    return ffi_run("tonvik_inverse_mel_adjoint", (M.shape, M.dtype), g, M, P, clamp=clamp)


@pytest.mark.parametrize("dtype", [f32, f64])
@pytest.mark.parametrize("clamp", [0, 1])
def test_inverse_mel_is_the_cpu_function(rng, dtype, clamp):
    B, n_mels, frames, n_bins = 2, 5, 13, 10
    M = rng.standard_normal((B, n_mels, frames)).astype(dtype)
    P = rng.standard_normal((n_bins, n_mels)).astype(dtype)
    g = rng.standard_normal((B, n_bins, frames)).astype(dtype)
    got = inverse_mel(M, P, clamp)
    assert np.array_equal(got, _cpu.inverse_mel_scale_plane_cpu(M, P, bool(clamp)))
    linear = np.einsum("km,bmt->bkt", P.astype(f64), M.astype(f64))
    assert_close(got, np.maximum(linear, 0) if clamp else linear, RTOL[dtype])

    # _cpu's adjoint takes frame rows: (frames, n_mels) and (frames, n_bins).
    rows = lambda a: a.transpose(0, 2, 1).reshape(-1, a.shape[1])
    want = _cpu.inverse_mel_scale_adjoint_cpu(rows(M), P, rows(g), bool(clamp)).reshape(B, frames, n_mels)
    got = inverse_mel_adjoint(g, M, P, clamp)
    assert_close(got, want.transpose(0, 2, 1), RTOL[dtype])
    passed = g.astype(f64) * (linear >= 0) if clamp else g.astype(f64)
    assert_close(got, np.einsum("km,bkt->bmt", P.astype(f64), passed), RTOL[dtype])


def test_inverse_mel_clamp_at_zero_and_nan():
    # One band through bins of weight 1 and -1: at M = 1 the second bin is
    # negative, at M = 0 both are exactly 0, at NaN both are NaN.
    M = np.array([[[1.0, 0.0, np.nan]]])
    P = np.array([[1.0], [-1.0]])
    g = np.array([[[2.0, 3.0, 5.0], [7.0, 11.0, 13.0]]])
    assert np.array_equal(inverse_mel(M, P, 1), [[[1.0, 0.0, np.nan], [0.0, 0.0, np.nan]]], equal_nan=True)
    assert np.array_equal(inverse_mel_adjoint(g, M, P, 1), [[[2.0, 3.0 - 11.0, 0.0]]])
    # Without clamp the gradient is P^T g whatever M holds.
    assert np.array_equal(inverse_mel_adjoint(g, M, P, 0), [[[2.0 - 7.0, 3.0 - 11.0, 5.0 - 13.0]]])


def test_inverse_mel_empty_table(rng):
    M = rng.standard_normal((2, 3, 4))
    P = np.zeros((0, 3))
    assert inverse_mel(M, P, 1).shape == (2, 0, 4)
    assert np.array_equal(inverse_mel_adjoint(np.zeros((2, 0, 4)), M, P, 1), np.zeros_like(M))


# ---- gradients through custom_vjp pairs ----


def vjp_pair(forward, backward):
    """A custom_vjp op of one differentiable operand; backward(x, ct) -> gradient."""
    op = jax.custom_vjp(forward)
    op.defvjp(lambda x: (forward(x), x), lambda x, ct: (backward(x, ct),))
    return op


def stft_op(w, n_fft, hop, center, output, eps=1e-10):
    def forward(y):
        shape = (y.shape[0], frames_of(y.shape[1], n_fft, hop, center), bins_of(n_fft))
        dtype = jnp.complex128 if output == "complex" else y.dtype
        return jax.ffi.ffi_call("tonvik_stft", jax.ShapeDtypeStruct(shape, dtype))(
            y, w, n_fft=n_fft, hop=hop, center=center, win_kind=0, output=output, eps=eps)

    def backward(y, ct):
        band_major = jnp.swapaxes(ct, 1, 2)
        result = jax.ShapeDtypeStruct(y.shape, y.dtype)
        if output == "complex":
            # JAX's cotangent of a complex output is conj(dL/dRe + i dL/dIm).
            return jax.ffi.ffi_call("tonvik_stft_adjoint", result)(
                jnp.conj(band_major), w, n_fft=n_fft, hop=hop, center=center, length=y.shape[1])
        return jax.ffi.ffi_call("tonvik_stft_adjoint_mode", result)(
            band_major, y, w, n_fft=n_fft, hop=hop, center=center, output=output, eps=eps)

    return vjp_pair(forward, backward)


def grad_of(loss, x):
    register_ffi_targets()
    with jax.enable_x64(True):
        return np.asarray(jax.jit(jax.grad(loss))(x))


@pytest.mark.parametrize("output", ["magnitude", "power", "db", "complex"])
@pytest.mark.parametrize("n_fft, hop, center", [(16, 4, 1), (15, 9, 0)])
def test_grad_through_stft(rng, output, n_fft, hop, center):
    y = rng.standard_normal((2, 40))
    w = hann(n_fft)
    shape = (2, frames_of(40, n_fft, hop, center), bins_of(n_fft))
    A, B = rng.standard_normal(shape), rng.standard_normal(shape)
    op = stft_op(w, n_fft, hop, center, output)
    if output == "complex":
        def loss(y):
            X = op(y)
            return jnp.sum(A * jnp.real(X) + B * jnp.imag(X))

        def plain(y):
            X = stft_reference(y, w, n_fft, hop, center)
            return np.sum(A * X.real + B * X.imag)
    else:
        loss = lambda y: jnp.sum(A * op(y))
        plain = lambda y: np.sum(A * _cpu.stft_cpu(y, w, n_fft, hop, bool(center), output).transpose(0, 2, 1))
    np.testing.assert_allclose(grad_of(loss, y), central_difference(plain, y), rtol=1e-6, atol=1e-7)


def test_grad_through_istft(rng):
    w = hann(16)
    weights = rng.standard_normal((2, 30))

    def forward(Z):
        return jax.ffi.ffi_call("tonvik_istft", jax.ShapeDtypeStruct((2, 30), jnp.float64))(
            Z, w, n_fft=16, hop=4, center=1, out_len=30)

    def backward(Z, gy):
        g = jax.ffi.ffi_call("tonvik_istft_adjoint", jax.ShapeDtypeStruct((2, Z.shape[2], 9), jnp.complex128))(
            gy, w, n_fft=16, hop=4, center=1, nf=Z.shape[2])
        # JAX wants a complex operand's gradient as conj(dL/dRe + i dL/dIm).
        return jnp.conj(jnp.swapaxes(g, 1, 2))

    op = vjp_pair(forward, backward)
    Z = crandn(rng, (2, 9, 6))
    plain = lambda Z: np.sum(weights * _cpu.istft_cpu(Z, w, 16, 4, True, 30, band_major=True))
    d_re = central_difference(lambda re: plain(re + 1j * Z.imag), Z.real.copy())
    d_im = central_difference(lambda im: plain(Z.real + 1j * im), Z.imag.copy())
    got = grad_of(lambda Z: jnp.sum(weights * op(Z)), Z)
    np.testing.assert_allclose(got, d_re - 1j * d_im, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("clamp", [0, 1])
def test_grad_through_inverse_mel(rng, clamp):
    M = rng.standard_normal((2, 4, 5))
    P = rng.standard_normal((6, 4))
    weights = rng.standard_normal((2, 6, 5))

    def forward(M):
        return jax.ffi.ffi_call("tonvik_inverse_mel", jax.ShapeDtypeStruct((2, 6, 5), M.dtype))(M, P, clamp=clamp)

    def backward(M, g):
        return jax.ffi.ffi_call("tonvik_inverse_mel_adjoint", jax.ShapeDtypeStruct(M.shape, M.dtype))(
            g, M, P, clamp=clamp)

    op = vjp_pair(forward, backward)
    plain = lambda M: np.sum(weights * _cpu.inverse_mel_scale_plane_cpu(M, P, bool(clamp)))
    np.testing.assert_allclose(grad_of(lambda M: jnp.sum(weights * op(M)), M), central_difference(plain, M),
                               rtol=1e-6, atol=1e-8)


# ---- refusals ----


def z(shape, dtype=f32):
    return np.zeros(shape, dtype)


STFT = dict(n_fft=16, hop=4, center=1, win_kind=0, output="power", eps=1e-10)
ADJ = dict(n_fft=16, hop=4, center=1, length=20)
MODE = dict(n_fft=16, hop=4, center=1, output="power", eps=1e-10)
ISTFT = dict(n_fft=16, hop=4, center=1, out_len=20)
IADJ = dict(n_fft=16, hop=4, center=1, nf=5)
GL = dict(n_fft=16, hop=4, center=1, n_iter=1, momentum=0.0, length=-1)
W = z(16)

ERRORS = [
    # tonvik_stft: y (2, 20) gives 6 frames of 9 bins with center.
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), z((1, 16))], STFT,
     r"stft: expected y \(batch, samples\) and a 1-D window"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20), c64), W], STFT, "stft: expected float32 or float64 y and window"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), z(16, c64)], STFT,
     "stft: expected float32 or float64 y and window"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), W], {**STFT, "output": "Magnitude"},
     r"stft: output must be one of \('complex', 'magnitude', 'power', 'db'\); got 'Magnitude'"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), W], {**STFT, "n_fft": 0},
     r"stft: n_fft must be in \[1, 2147483647\]"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), W], {**STFT, "n_fft": 2**32 + 16},
     r"stft: n_fft must be in \[1, 2147483647\]"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), W], {**STFT, "hop": 0}, r"stft: hop must be in \[1, 2147483647\]"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), W], {**STFT, "hop": -(2**32) + 4},
     r"stft: hop must be in \[1, 2147483647\]"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), z(15)], STFT,
     r"stft: window must have n_fft \(16\) samples, got 15"),
    # The frame-major plane is (2, 6, 9), or (2, 9, 6) laid out frame by frame; as many values in another
    # shape would be read in the wrong places.
    *[("tonvik_stft", (shape, f32), [z((2, 20)), W], STFT, r"stft: the result must have shape \(2, 6, 9\), or")
      for shape in [(108,), (6, 2, 9), (2, 3, 18), (1, 12, 9)]],
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), z(19)], STFT,
     r"stft: window must have n_fft \(16\) samples, got 19"),
    ("tonvik_stft", ((2, 1, 9), f32), [z((2, 10)), W], {**STFT, "center": 0},
     "stft: input of 10 samples is shorter than n_fft with center=False"),
    ("tonvik_stft", ((2, 1, 9), f32), [z((2, 0)), W], STFT,
     "stft: reflect padding of 8 samples needs a longer signal, got 0"),
    ("tonvik_stft", ((2, 6, 9), c64), [z((2, 20)), W], STFT,
     "stft: result must hold 108 float32 values, got 108 complex64"),
    ("tonvik_stft", ((2, 6, 8), f32), [z((2, 20)), W], STFT, "stft: result must hold 108 float32 values, got 96"),
    ("tonvik_stft", ((2, 6, 9), f32), [z((2, 20)), W], {**STFT, "output": "complex"},
     "stft: result must hold 108 complex64 values, got 108 float32"),
    # tonvik_stft_adjoint: gX (batch, bins, frames).
    ("tonvik_stft_adjoint", ((2, 20), f32), [z((2, 9), c64), W], ADJ,
     r"stft_adjoint: expected gX \(batch, bins, frames\) and a 1-D window"),
    ("tonvik_stft_adjoint", ((2, 20), f32), [z((2, 9, 6)), W], ADJ,
     "stft_adjoint: expected complex64 or complex128 gX and a float32 or float64 window"),
    ("tonvik_stft_adjoint", ((2, 20), f32), [z((2, 5, 6), c64), W], ADJ,
     r"stft_adjoint: gX must have n_fft/2 \+ 1 \(9\) bins, got 5"),
    ("tonvik_stft_adjoint", ((2, 20), f32), [z((2, 12, 6), c64), W], ADJ,
     r"stft_adjoint: gX must have n_fft/2 \+ 1 \(9\) bins, got 12"),
    # XLA runs no call whose result is empty: the results below hold a value.
    ("tonvik_stft_adjoint", ((2, 1), f32), [z((2, 9, 6), c64), W], {**ADJ, "length": 0},
     "stft_adjoint: reflect padding of 8 samples needs a longer signal, got 0"),
    ("tonvik_stft_adjoint", ((2, 20), f32), [z((2, 9, 6), c64), W], {**ADJ, "hop": 0},
     r"stft_adjoint: hop must be in \[1, 2147483647\]"),
    ("tonvik_stft_adjoint", ((2, 20), f32), [z((2, 9, 6), c64), W], {**ADJ, "length": -5},
     "stft_adjoint: length must be non-negative, got -5"),
    # Sizes beyond 64 bits are argument problems too.
    ("tonvik_stft_adjoint", ((2, 20), f32), [z((2, 9, 6), c64), W], {**ADJ, "length": 2**62},
     "stft_adjoint: result size 2 x 4611686018427387904 is not a 64-bit element count"),
    ("tonvik_stft_adjoint", ((2, 20), f64), [z((2, 9, 6), c64), W], ADJ,
     "stft_adjoint: result must hold 40 float32 values, got 40 float64"),
    ("tonvik_stft_adjoint", ((3, 20), f32), [z((2, 9, 6), c64), W], ADJ,
     "stft_adjoint: result must hold 40 float32 values, got 60 float32"),
    # tonvik_stft_adjoint_mode: gS (batch, bins, frames), x (batch, samples).
    ("tonvik_stft_adjoint_mode", ((2, 20), f32), [z((2, 9, 6)), z((2, 20), f64), W], MODE,
     "stft_adjoint_mode: expected gS and x of one type, float32 or float64, and a float32 or float64 window"),
    ("tonvik_stft_adjoint_mode", ((2, 20), f32), [z((2, 6, 6)), z((2, 20)), W], MODE,
     r"stft_adjoint_mode: gS must have n_fft/2 \+ 1 \(9\) bins, got 6"),
    ("tonvik_stft_adjoint_mode", ((2, 20), f32), [z((2, 9, 7)), z((2, 20)), W], MODE,
     r"stft_adjoint_mode: gradient frames must equal the frame count of x \(6\), got 7"),
    ("tonvik_stft_adjoint_mode", ((2, 20), f32), [z((2, 9, 6)), z((2, 20)), W], {**MODE, "output": "complex"},
     "stft_adjoint_mode: output 'complex' has no real-valued adjoint; use stft_adjoint"),
    ("tonvik_stft_adjoint_mode", ((2, 20), f32), [z((1, 9, 6)), z((2, 20)), W], MODE,
     r"stft_adjoint_mode: gradient batch must equal the batch of x \(2\), got 1"),
    ("tonvik_stft_adjoint_mode", ((2, 19), f32), [z((2, 9, 6)), z((2, 20)), W], MODE,
     "stft_adjoint_mode: result must hold 40 float32 values, got 38 float32"),
    # tonvik_istft: Z (batch, bins, frames).
    ("tonvik_istft", ((2, 20), f32), [z((2, 9, 5), f32), W], ISTFT,
     "istft: expected complex64 or complex128 Z and a float32 or float64 window"),
    ("tonvik_istft", ((2, 20), f32), [z((2, 8, 5), c64), W], ISTFT,
     r"istft: spectrum has 8 bins; expected n_fft/2\+1 = 9"),
    ("tonvik_istft", ((2, 20), f32), [z((2, 10, 5), c64), W], ISTFT,
     r"istft: spectrum has 10 bins; expected n_fft/2\+1 = 9"),
    ("tonvik_istft", ((2, 20), f32), [z((2, 9, 5), c64), W], {**ISTFT, "hop": 17},
     r"istft: hop must be in \[1, n_fft\]"),
    ("tonvik_istft", ((2, 20), f32), [z((2, 9, 5), c64), W], {**ISTFT, "hop": 0},
     r"istft: hop must be in \[1, n_fft\]"),
    ("tonvik_istft", ((2, 20), f32), [z((2, 9, 5), c64), z(8)], ISTFT,
     r"istft: window must have n_fft \(16\) samples, got 8"),
    ("tonvik_istft", ((2, 21), f32), [z((2, 9, 5), c64), W], ISTFT,
     "istft: result must hold 40 float32 values, got 42"),
    # Results of one layout are checked by their shape, not their count alone.
    ("tonvik_istft", ((4, 10), f32), [z((2, 9, 5), c64), W], ISTFT,
     r"istft: the result must have shape \(2, 20\), got \(4, 10\)"),
    ("tonvik_istft_adjoint", ((2, 9, 5), c64), [z((2, 20)), W], IADJ,
     r"istft_adjoint: the result must have shape \(2, 5, 9\), got \(2, 9, 5\)"),
    ("tonvik_stft_adjoint", ((20, 2), f32), [z((2, 9, 6), c64), W], ADJ,
     r"stft_adjoint: the result must have shape \(2, 20\), got \(20, 2\)"),
    # A negative out_len asks for the natural length: hop (frames - 1) with center.
    ("tonvik_istft", ((2, 1), f32), [z((2, 9, 5), c64), W], {**ISTFT, "out_len": -1},
     "istft: result must hold 32 float32 values, got 2"),
    ("tonvik_istft", ((2, 20), f32), [z((2, 9, 5), c64), W], {**ISTFT, "out_len": 2**62},
     "istft: result size 2 x 4611686018427387904 is not a 64-bit element count"),
    # tonvik_istft_adjoint: result (batch, nf, bins).
    ("tonvik_istft_adjoint", ((2, 5, 9), c64), [z((2, 20, 1)), W], IADJ,
     r"istft_adjoint: expected a 2-D \(batch, samples\) array"),
    ("tonvik_istft_adjoint", ((2, 5, 9), c64), [z((2, 20)), W], {**IADJ, "nf": -1}, "istft_adjoint: nf must be non-negative"),
    ("tonvik_istft_adjoint", ((2, 5, 9), c64), [z((2, 20)), W], {**IADJ, "n_fft": -16},
     r"istft_adjoint: n_fft must be in \[1, 2147483647\]"),
    ("tonvik_istft_adjoint", ((2, 5, 9), c64), [z((2, 20)), W], {**IADJ, "nf": 2**62},
     "istft_adjoint: result size 2 x 4611686018427387904 x 9 is not a 64-bit element count"),
    ("tonvik_istft_adjoint", ((2, 5, 9), c128), [z((2, 20)), W], IADJ,
     "istft_adjoint: result must hold 90 complex64 values, got 90 complex128"),
    # tonvik_griffinlim: S and ang (batch, frames, bins).
    ("tonvik_griffinlim", ((2, 20), f32), [z((2, 6, 9)), z((2, 6, 9), c128), W], GL,
     "griffinlim: expected float32 S with complex64 ang or float64 S with complex128 ang"),
    ("tonvik_griffinlim", ((2, 20), f32), [z((2, 6, 8)), z((2, 6, 8), c64), W], GL,
     r"griffinlim: S has 8 bins; expected n_fft/2\+1 = 9"),
    ("tonvik_griffinlim", ((2, 20), f32), [z((2, 6, 9)), z((2, 5, 9), c64), W], GL,
     r"griffinlim: ang must have S's shape \(2, 6, 9\), got \(2, 5, 9\)"),
    ("tonvik_griffinlim", ((2, 20), f32), [z((2, 6, 9)), z((2, 6, 9), c64), W], {**GL, "hop": 20},
     r"griffinlim: hop must be in \[1, n_fft\]"),
    ("tonvik_griffinlim", ((2, 20), f32), [z((2, 6, 9)), z((2, 6, 9), c64), W], {**GL, "n_iter": 2**31},
     "griffinlim: n_iter must be at most 2147483647"),
    ("tonvik_griffinlim", ((2, 20), f32), [z((2, 6, 9)), z((2, 6, 9), c64), W], {**GL, "momentum": -1.0},
     "griffinlim: momentum must be finite and other than -1"),
    ("tonvik_griffinlim", ((2, 1), f32), [z((2, 1, 9)), z((2, 1, 9), c64), W], GL,
     r"griffinlim: 1 frame\(s\) with center=True span 0 samples; nothing to re-analyse"),
    ("tonvik_griffinlim", ((2, 21), f32), [z((2, 6, 9)), z((2, 6, 9), c64), W], GL,
     "griffinlim: result must hold 40 float32 values, got 42"),
    # tonvik_inverse_mel and its adjoint: M (B, n_mels, frames), P (n_bins, n_mels).
    ("tonvik_inverse_mel", ((2, 6, 5), f32), [z((3, 5)), z((6, 3))], dict(clamp=0),
     "inverse_mel_scale: expected rank-3 plane and rank-2 table"),
    ("tonvik_inverse_mel", ((2, 7, 5), f32), [z((2, 3, 5)), z((6, 3))], dict(clamp=0),
     r"inverse_mel_scale: the result must have shape \(2, 6, 5\), got \(2, 7, 5\)"),
    ("tonvik_inverse_mel", ((2, 6, 5), f32), [z((2, 3, 5)), z((6, 4))], dict(clamp=0),
     r"inverse_mel_scale: P must have a column per mel band of M \(3\), got 4"),
    ("tonvik_inverse_mel", ((2, 6, 5), f32), [z((2, 3, 5)), z((6, 3), f64)], dict(clamp=0),
     "inverse_mel_scale: expected matching float32 or float64 buffers"),
    ("tonvik_inverse_mel_adjoint", ((2, 6, 5), f32), [z((2, 6, 5)), z((2, 3, 5)), z((6, 3))], dict(clamp=1),
     r"inverse_mel_scale_adjoint: the result must have shape \(2, 3, 5\), got \(2, 6, 5\)"),
    ("tonvik_inverse_mel_adjoint", ((2, 3, 5), f64), [z((2, 6, 5)), z((2, 3, 5), f64), z((6, 3), f64)],
     dict(clamp=1), "inverse_mel_scale_adjoint: g must have shape .* and M's type"),
    ("tonvik_inverse_mel_adjoint", ((2, 3, 5), f32), [z((2, 6, 4)), z((2, 3, 5)), z((6, 3))], dict(clamp=0),
     r"inverse_mel_scale_adjoint: g must have shape \(batch, n_bins, frames\) = \(2, 6, 5\) and M's type, "
     r"got \(2, 6, 4\)"),
]


@pytest.mark.parametrize("target, result, operands, attrs, text", ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_argument_errors(target, result, operands, attrs, text):
    with pytest.raises(jax.errors.JaxRuntimeError, match="INVALID_ARGUMENT: " + text):
        ffi_run(target, result, *operands, **attrs)


def test_targets_work_after_refusals(rng):
    y = rng.standard_normal((1, 32))
    np.testing.assert_allclose(stft(y, hann(16), 16, 4, 1), stft_reference(y, hann(16), 16, 4, 1), atol=1e-12)
