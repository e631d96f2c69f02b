"""The FFT, convolution and IIR targets of _graph_ffi, called from jax.jit."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.signal
from conftest import assert_close, central_difference, ffi_run, register_ffi_targets

from tonvik import _cpu

C = {np.float32: np.complex64, np.float64: np.complex128}
RTOL = {np.float32: 2e-6, np.float64: 1e-12}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(1,), (17,), (3, 1), (4, 17), (2, 3, 1024)])
def test_transforms_match_numpy(rng, dtype, shape):
    n = shape[-1]
    x = rng.standard_normal(shape).astype(dtype)
    z = (x + 1j * rng.standard_normal(shape)).astype(C[dtype])
    half = shape[:-1] + (n // 2 + 1,)
    X = np.fft.rfft(x.astype(np.float64)).astype(C[dtype])

    assert_close(ffi_run("tonvik_fft", (shape, C[dtype]), z, inverse=0), np.fft.fft(z.astype(np.complex128)), RTOL[dtype])
    assert_close(ffi_run("tonvik_fft", (shape, C[dtype]), z, inverse=1), np.fft.ifft(z.astype(np.complex128)), RTOL[dtype])
    assert_close(ffi_run("tonvik_rfft", (half, C[dtype]), x), np.fft.rfft(x.astype(np.float64)), RTOL[dtype])
    assert_close(ffi_run("tonvik_irfft", (shape, dtype), X, n=n), np.fft.irfft(X.astype(np.complex128), n), RTOL[dtype])


def conv_operands(rng, dtype, rows_a, rows_b, la, lb):
    a = rng.standard_normal((rows_a, la))
    b = rng.standard_normal((rows_b, lb))
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * rng.standard_normal(a.shape)
        b = b + 1j * rng.standard_normal(b.shape)
    return a.astype(dtype), b.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("rows_b", [1, 3])
def test_conv_direct_is_the_cpu_function(rng, dtype, rows_b):
    a, b = conv_operands(rng, dtype, 3, rows_b, 50, 7)
    got = ffi_run("tonvik_conv_direct", ((3, 40), dtype), a, b, start=5)
    assert np.array_equal(got, _cpu.conv_direct_cpu(a, b, 5, 40))


@pytest.mark.parametrize("dtype, rows_b", [(np.float32, 1), (np.float64, 3), (np.complex64, 3), (np.complex128, 1)])
def test_conv_fft_is_the_cpu_function(rng, dtype, rows_b):
    a, b = conv_operands(rng, dtype, 3, rows_b, 200, 33)
    got = ffi_run("tonvik_conv_fft", ((3, 180), dtype), a, b, nf=256, start=20)
    cpu = _cpu.conv_cplx_cpu if np.issubdtype(dtype, np.complexfloating) else _cpu.conv_fft_cpu
    assert np.array_equal(got, cpu(a, b, 256, 20, 180))


@pytest.mark.parametrize("dtype", [np.float64, np.complex64])
def test_conv_fft_kernel_spectra_are_kept_by_value(rng, dtype):
    # One-row kernel spectra outlive the call: kernels of one shape that differ
    # in a value, even in its last bit, must each give their own convolution.
    a, b = conv_operands(rng, dtype, 2, 1, 90, 17)
    kernels = [b, np.flip(b, axis=1).copy(), b.copy()]
    kernels[2].real[0, 5] = np.nextafter(b.real[0, 5], np.inf)
    cpu = _cpu.conv_cplx_cpu if np.issubdtype(dtype, np.complexfloating) else _cpu.conv_fft_cpu
    for k in kernels * 2:
        got = ffi_run("tonvik_conv_fft", ((2, 106), dtype), a, k, nf=128, start=0)
        want = scipy.signal.fftconvolve(a.astype(np.complex128), k.astype(np.complex128), axes=1)
        assert_close(got, want if np.iscomplexobj(a) else want.real, 1e-5)
        assert np.array_equal(got, cpu(a, k, 128, 0, 106))


@pytest.mark.parametrize("dtype, rows_w, sum_rows", [(np.float32, 3, 0), (np.float64, 1, 1), (np.complex64, 1, 1),
                                                     (np.complex128, 3, 0)])
def test_conv_adjoint_is_the_cpu_function(rng, dtype, rows_w, sum_rows):
    gy, w = conv_operands(rng, dtype, 3, rows_w, 60, 9)
    out_rows = 1 if sum_rows else 3
    got = ffi_run("tonvik_conv_adjoint", ((out_rows, 50), dtype), gy, w, nf=128, off=2, sl_start=8, sum_rows=sum_rows)
    assert np.array_equal(got, _cpu.conv_adjoint_cpu(gy, w, 128, 2, 8, 50, bool(sum_rows)))


def conv_vjp_pair(nf):
    """Full linear convolution of (rows, la) with one kernel row, differentiated through tonvik_conv_adjoint."""
    def forward(a, b):
        L = a.shape[1] + b.shape[1] - 1
        out = jax.ShapeDtypeStruct((a.shape[0], L), a.dtype)
        return jax.ffi.ffi_call("tonvik_conv_fft", out)(a, b, nf=nf, start=0)

    @jax.custom_vjp
    def conv(a, b):
        return forward(a, b)

    def conv_fwd(a, b):
        return forward(a, b), (a, b)

    def conv_bwd(res, gy):
        a, b = res
        la, lb = a.shape[1], b.shape[1]
        ga = jax.ffi.ffi_call("tonvik_conv_adjoint", jax.ShapeDtypeStruct(a.shape, a.dtype))(
            gy, b, nf=nf, off=0, sl_start=lb - 1, sum_rows=0)
        gb = jax.ffi.ffi_call("tonvik_conv_adjoint", jax.ShapeDtypeStruct(b.shape, b.dtype))(
            gy, a, nf=nf, off=0, sl_start=la - 1, sum_rows=1)
        return ga, gb

    conv.defvjp(conv_fwd, conv_bwd)
    return lambda a, b, weights: jnp.sum(conv(a, b) * weights)


def test_grad_through_conv_fft_matches_finite_differences(rng):
    a = rng.standard_normal((2, 12))
    b = rng.standard_normal((1, 5))
    weights = rng.standard_normal((2, 16))
    loss = conv_vjp_pair(nf=32)
    with jax.enable_x64(True):
        ga, gb = jax.jit(jax.grad(loss, argnums=(0, 1)))(a, b, weights)
    # The loss is linear in each operand, so numpy's convolution is an exact oracle for the differences.
    full = lambda a, b: sum(np.convolve(a[r], b[0]) @ weights[r] for r in range(a.shape[0]))
    np.testing.assert_allclose(ga, central_difference(lambda m: full(m, b), a), rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(gb, central_difference(lambda m: full(a, m), b), rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("na", [0, 2, 6])
def test_lfilter_matches_scipy(rng, dtype, na):
    b = np.array([0.2, -0.1, 0.05, 0.3])
    a = np.poly(0.8 * np.exp(1j * np.linspace(0.3, 2.5, na))).real if na else np.ones(1)
    x = rng.standard_normal((2, 3, 40))
    y_past = rng.standard_normal((2, 3, na))  # y(-1), y(-2), ... y(-na): most recent first
    x_past = rng.standard_normal((2, 3, 3))  # x(-3), x(-2), x(-1): time order
    args = [v.astype(dtype) for v in (x, b, a[1:], np.zeros(1), x_past, y_past)]
    # From rest, xh and yh are not read.
    got = ffi_run("tonvik_lfilter", (x.shape, dtype), *args, hzi=0)
    assert_close(got, scipy.signal.lfilter(b, a, x), RTOL[dtype])
    want = np.empty_like(x)
    for i in np.ndindex(x.shape[:2]):
        zi = scipy.signal.lfiltic(b, a, y_past[i], x_past[i][::-1])
        want[i] = scipy.signal.lfilter(b, a, x[i], zi=zi)[0]
    got = ffi_run("tonvik_lfilter", (x.shape, dtype), *args, hzi=1)
    assert_close(got, want, RTOL[dtype])


def z(shape, dtype=np.complex64):
    return np.zeros(shape, dtype)


f32, f64, c64, c128 = np.float32, np.float64, np.complex64, np.complex128

ERRORS = [
    ("tonvik_fft", ((3, 8), f32), [z((3, 8), f32)], dict(inverse=2),
     "fft: expected matching complex64 or complex128 buffers"),
    ("tonvik_fft", ((3, 8), c128), [z((3, 8))], dict(inverse=0),
     "fft: expected matching complex64 or complex128 buffers"),
    ("tonvik_fft", ((3, 4), c64), [z((3, 8))], dict(inverse=0), "fft: input and output shapes must match"),
    ("tonvik_fft", ((), c64), [z(())], dict(inverse=0), "fft: buffers must have rank >= 1"),
    ("tonvik_rfft", ((2, 4), c64), [z((2, 5), f32)], {}, r"rfft: output shape must be \[..., n/2\+1\]"),
    ("tonvik_rfft", ((3, 3), c64), [z((2, 5), f32)], {}, r"rfft: output shape must be \[..., n/2\+1\]"),
    ("tonvik_rfft", ((2, 3), c128), [z((2, 5), f32)], {},
     "rfft: expected float32/complex64 or float64/complex128 buffers"),
    ("tonvik_irfft", ((2, 7), f32), [z((2, 4))], dict(n=0), r"irfft: n must be in \[1, 2147483647\], got 0"),
    ("tonvik_irfft", ((2, 7), f32), [z((2, 4))], dict(n=2**31),
     r"irfft: n must be in \[1, 2147483647\], got 2147483648"),
    ("tonvik_irfft", ((2, 7), f32), [z((2, 3))], dict(n=7),
     r"irfft: input/output shapes must be \[..., n/2\+1\] and \[..., n\]"),
    ("tonvik_irfft", ((2, 7), f64), [z((2, 4))], dict(n=7),
     "irfft: expected complex64/float32 or complex128/float64 buffers"),
    ("tonvik_conv_direct", ((2, 6), f32), [z((2, 4), f32), z((6,), f32)], dict(start=0),
     "conv_direct: buffers must be rank-2 rows"),
    ("tonvik_conv_direct", ((3, 2), f32), [z((3, 4), f32), z((2, 3), f32)], dict(start=0),
     "conv_direct: kernel rows must be one or match the signal rows"),
    ("tonvik_conv_direct", ((2, 6), f32), [z((3, 4), f32), z((1, 3), f32)], dict(start=0),
     "conv_direct: the result must have a row per signal row"),
    # Any window of the response is taken (zeros outside the convolution), short of leaving 64 bits.
    ("tonvik_conv_direct", ((1, 2), f32), [z((1, 4), f32), z((1, 3), f32)], dict(start=2**63 - 1),
     "conv_direct: start \\+ outlen = 9223372036854775807 \\+ 2 exceeds the 64-bit range"),
    ("tonvik_conv_direct", ((1, 6), f32), [z((1, 4), f32), z((1, 3), f64)], dict(start=0),
     "conv_direct: expected matching float32 or float64 buffers"),
    ("tonvik_conv_fft", ((1, 6), f32), [z((1, 4), f32), z((1, 3), f32)], dict(nf=5, start=0),
     r"conv_fft: the window \[start, start \+ outlen\) = \[0, 0 \+ 6\) is outside \[0, nf = 5\)"),
    ("tonvik_conv_fft", ((1, 6), f32), [z((1, 4), f32), z((1, 3), f32)], dict(nf=0, start=0),
     r"conv_fft: nf must be in \[1, 2147483647\], got 0"),
    ("tonvik_conv_fft", ((2, 6), f32), [z((2, 4), f32), z((3, 3), f32)], dict(nf=8, start=0),
     "conv_fft: b rows must be one or match a rows"),
    ("tonvik_conv_fft", ((3, 6), f32), [z((2, 4), f32), z((1, 3), f32)], dict(nf=8, start=0),
     "conv_fft: the result must have a row per row of a"),
    ("tonvik_conv_fft", ((1, 6), c64), [z((1, 4)), z((1, 3), f32)], dict(nf=8, start=0),
     "conv_fft: expected matching float32/64 or complex64/128 buffers"),
    ("tonvik_conv_adjoint", ((2, 4), f32), [z((2, 6), f32), z((1, 3), f32)],
     dict(nf=8, off=0, sl_start=2, sum_rows=1), "conv_adjoint: the result must have one row, got 2"),
    ("tonvik_conv_adjoint", ((2, 4), f32), [z((2, 6), f32), z((1, 3), f32)],
     dict(nf=5, off=0, sl_start=2, sum_rows=0), "conv_adjoint: gy rows of 6 samples at offset 0 do not fit nf = 5"),
    ("tonvik_conv_adjoint", ((2, 4), c128), [z((2, 6), c128), z((1, 3))],
     dict(nf=8, off=0, sl_start=2, sum_rows=0), "conv_adjoint: expected matching float32/64 or complex64/128"),
    # lfilter: x, b, a, (unread), xh, yh.
    ("tonvik_lfilter", ((2, 9), f32), [z((2, 8), f32), z(3, f32), z(2, f32), z(1, f32), z(4, f32), z(4, f32)],
     dict(hzi=0), "lfilter: y must have the shape of x"),
    ("tonvik_lfilter", ((2, 8), f32), [z((2, 8), f32), z(3, f64), z(2, f32), z(1, f32), z(4, f32), z(4, f32)],
     dict(hzi=0), "lfilter: every buffer must have the element type of x"),
    ("tonvik_lfilter", ((2, 8), c64), [z((2, 8)), z(3), z(2), z(1), z(4), z(4)],
     dict(hzi=0), "lfilter: x must be float32 or float64"),
    ("tonvik_lfilter", ((2, 8), f32), [z((2, 8), f32), z(3, f32), z(2, f32), z(1, f32), z(3, f32), z(4, f32)],
     dict(hzi=1), r"lfilter: xh must hold rows x \(nb - 1\) values"),
    ("tonvik_lfilter", ((2, 8), f32), [z((2, 8), f32), z(3, f32), z(2, f32), z(1, f32), z(4, f32), z(3, f32)],
     dict(hzi=1), "lfilter: yh must hold rows x na values"),
    ("tonvik_lfilter", ((2, 8), f32), [z((2, 8), f32), z(3, f32), z(2, f32), z(1, f32), z(4, f32), z(4, f64)],
     dict(hzi=1), "lfilter: every buffer must have the element type of x"),
    ("tonvik_lfilter", ((2, 8), f32), [z((2, 8), f32), z((2, 3), f32), z(2, f32), z(1, f32), z(4, f32), z(4, f32)],
     dict(hzi=0), "lfilter: coefficients must be 1-D, got b of rank 2 and a of rank 1"),
    ("tonvik_lfilter", ((2, 8), f32), [z((2, 8), f32), z(3, f32), z((1, 2), f32), z(1, f32), z(4, f32), z(4, f32)],
     dict(hzi=0), "lfilter: coefficients must be 1-D, got b of rank 1 and a of rank 2"),
]


@pytest.mark.parametrize("target, result, operands, attrs, text", ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_argument_errors(target, result, operands, attrs, text):
    with pytest.raises(jax.errors.JaxRuntimeError, match="INVALID_ARGUMENT: " + text):
        ffi_run(target, result, *operands, **attrs)


@pytest.mark.parametrize(
    "attrs, text",
    [
        ({}, "Wrong number of attributes"),
        (dict(inverse=0, extra=1), "Wrong number of attributes"),
        (dict(invert=0), "inverse"),
        (dict(inverse=True), "Wrong scalar data type"),
        (dict(inverse=np.int32(0)), "Wrong scalar data type"),
        (dict(inverse=0.0), "Wrong scalar data type"),
    ],
)
def test_binding_mismatches_are_errors(attrs, text):
    with pytest.raises(jax.errors.JaxRuntimeError, match=text):
        ffi_run("tonvik_fft", ((2, 8), c64), z((2, 8)), **attrs)
    # The process lives on and the target still works.
    x = np.arange(8, dtype=c64)
    assert np.allclose(ffi_run("tonvik_fft", ((8,), c64), x, inverse=0), np.fft.fft(x), atol=1e-4)


@pytest.mark.parametrize("vmap_method", ["broadcast_all", "expand_dims"])
def test_lfilter_under_vmap_refuses_batched_coefficients(rng, vmap_method):
    # Batching hands b and a over with a batch axis: refused, not read as one long filter.
    register_ffi_targets()
    x = rng.standard_normal((3, 2, 50))
    b, a = np.array([0.2, -0.1, 0.05]), np.array([-0.5, 0.1])
    call = jax.ffi.ffi_call("tonvik_lfilter", jax.ShapeDtypeStruct((2, 50), jnp.float64), vmap_method=vmap_method)
    with jax.enable_x64(True), pytest.raises(jax.errors.JaxRuntimeError,
                                             match="INVALID_ARGUMENT: lfilter: coefficients must be 1-D"):
        jax.block_until_ready(jax.vmap(lambda x: call(x, b, a, jnp.zeros(1), jnp.zeros(2), jnp.zeros(2), hzi=0))(x))


def test_lfilter_from_rest_reads_no_history(rng):
    x = rng.standard_normal((2, 30))
    b, a = np.array([0.5, 0.25]), np.array([-0.5, 0.1])
    runs = [ffi_run("tonvik_lfilter", (x.shape, f64), x, b, a, z(1, f64), h, h, hzi=0)
            for h in (z(0, f64), rng.standard_normal(7))]
    assert np.array_equal(runs[0], runs[1])


def column_major_read_as_rows(a):
    """The memory of a 2-D a stored column-major, read as rows of a's shape: what a target sees of an operand
    declared with input_layouts (1, 0)."""
    return np.ascontiguousarray(a.T).reshape(a.shape)


_RNG = np.random.default_rng(21)
_X, _Y = _RNG.standard_normal((4, 16)), _RNG.standard_normal((4, 64))
_LF = dict(b=np.array([0.5, 0.25]), a=np.array([-0.5, 0.1]))
# (target, result, operands, attributes): each with its first operand, and where marked its result, 2-D.
DECLARED = [
    ("tonvik_fft", ((4, 16), c128), [_X + 1j * _X[::-1]], dict(inverse=0), True),
    ("tonvik_rfft", ((4, 9), c128), [_X], {}, True),
    ("tonvik_irfft", ((4, 16), f64), [np.fft.rfft(_X)], dict(n=16), False),
    ("tonvik_conv_direct", ((4, 18), f64), [_X, _X[:1, :3]], dict(start=0), True),
    ("tonvik_conv_fft", ((4, 18), f64), [_X, _X[:1, :3]], dict(nf=32, start=0), False),
    ("tonvik_conv_adjoint", ((4, 16), f64), [_RNG.standard_normal((4, 18)), _X[:1, :3]],
     dict(nf=32, off=0, sl_start=2, sum_rows=0), False),
    ("tonvik_lfilter", ((4, 16), f64), [_X, _LF["b"], _LF["a"], z(1, f64), z((4, 1), f64), z((4, 2), f64)],
     dict(hzi=0), True),
    ("tonvik_rms", ((4, 17), f64), [_Y], dict(frame_length=16, hop=4, center=1), True),
    ("tonvik_stft", ((4, 17, 9), f64), [_Y, np.hanning(16)],
     dict(n_fft=16, hop=4, center=1, win_kind=0, output="power", eps=1e-10), False),
]


@pytest.mark.parametrize("target, result, operands, attrs, out_2d", DECLARED, ids=[c[0] for c in DECLARED])
def test_no_target_sees_a_declared_layout(target, result, operands, attrs, out_2d):
    """A column-major declaration is honoured by XLA and not seen by the target, which reads and writes row-major
    memory: the values are those of the memory read as rows, not the right ones."""
    plain = ffi_run(target, result, *operands, **attrs)
    got = ffi_run(target, result, *operands, input_layouts=[(1, 0)] + [None] * (len(operands) - 1), **attrs)
    assert np.array_equal(got, ffi_run(target, result, column_major_read_as_rows(operands[0]), *operands[1:], **attrs))
    assert not np.allclose(got, plain)
    if out_2d:
        got = ffi_run(target, result, *operands, output_layouts=(1, 0), **attrs)
        assert np.array_equal(got, plain.reshape(plain.shape[::-1]).T)
