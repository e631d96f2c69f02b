"""The FFT, convolution and filter bindings of _metal: argument names, defaults and argument widths."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, resident

from tonvik import _metal

SIGNATURES = {
    "fft_staged": "(x: object, inverse: bool)",
    "fft_resident": "(in_cap: object, out_cap: object, inverse: bool, prec: int = 1)",
    "rfft_resident": "(in_cap: object, out_cap: object)",
    "irfft_resident": "(in_cap: object, out_cap: object, n: int)",
    "rfft_staged": "(x: object)",
    "irfft_staged": "(X: object, n: int)",
    "conv_fft_staged": "(a: object, b: object, nf: int, start: int, outlen: int)",
    "conv_fft_resident": "(a_cap: object, b_cap: object, y_cap: object, nf: int, start: int, outlen: int)",
    "conv_cplx_resident": "(a_cap: object, b_cap: object, y_cap: object, nf: int, start: int, outlen: int)",
    "conv_cplx_staged": "(a: object, b: object, nf: int, start: int, outlen: int)",
    "conv_direct_staged": "(a: object, b: object, start: int, outlen: int)",
    "conv_direct_resident": "(a_cap: object, b_cap: object, y_cap: object, start: int, outlen: int)",
    "conv_adjoint_resident": "(gy_cap: object, w_cap: object, out_cap: object, nf: int, off: int, sl_start: int, "
    "sl_len: int, sum_rows: bool)",
    "lfilter_pack_resident": "(b_cap: object, a_cap: object, cf_cap: object, p: int, m1: int)",
    "lfilter_staged": "(x: object, cf: object, p: int, m1: int, xh: object = None, zy: object = None)",
    "lfilter_resident": "(x_cap: object, y_cap: object, cf: object, p: int, m1: int, xh: object = None, "
    "zy: object = None)",
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature(name):
    # pybind11 spells its int caster's Python type as the protocols it accepts.
    head = getattr(_metal, name).__doc__.splitlines()[0].replace("typing.SupportsInt | typing.SupportsIndex", "int")
    assert head.startswith(name + SIGNATURES[name] + " -> ")


def test_fft_resident_takes_prec_1_by_default(rng):
    x = (rng.standard_normal((2, 512, 2))).astype(np.float16)
    # complex32 runs only with prec 3: three arguments must mean prec 1.
    with pytest.raises(ValueError, match="metal fft: no native-half core for this length"):
        resident(_metal.fft_resident, x, x, False, dl=(5, 32), shape=(2, 512))
    y = rng.standard_normal((2, 64)).astype(np.complex64)
    assert np.array_equal(resident(_metal.fft_resident, y, y, False), resident(_metal.fft_resident, y, y, False, 1))


def test_lfilter_staged_with_four_arguments_starts_at_rest(rng):
    cf = np.zeros(1 + 1 + 8, np.float32)
    cf[0], cf[1] = 1.0, -0.5
    x = rng.standard_normal((2, 40)).astype(np.float32)
    assert np.array_equal(_metal.lfilter_staged(x, cf, 1, 1), _metal.lfilter_staged(x, cf, 1, 1, None, None))


def test_irfft_n_widths():
    bins = np.zeros((2, 5), np.complex64)
    with pytest.raises(TypeError):
        _metal.irfft_staged(bins, 2**31)
    src, dst = DeviceTensor(bins), DeviceTensor(np.zeros((2, 8), np.float32))
    try:
        # A 64-bit argument: the native shape check answers.
        with pytest.raises(ValueError, match=r"irfft: expected \(rows, n/2\+1\)"):
            _metal.irfft_resident(src.cap, dst.cap, 2**31)
    finally:
        src.free()
        dst.free()


def test_numpy_array_in_a_capsule_slot():
    x = np.zeros((2, 8), np.float32)
    with pytest.raises(ValueError, match="expected a DLPack 'dltensor' capsule"):
        _metal.conv_direct_resident(x, x, x, 0, 8)
