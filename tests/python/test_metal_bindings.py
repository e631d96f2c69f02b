"""The bindings of _metal: argument names, defaults and argument widths of the FFT, convolution, filter and
constant-Q families."""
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
    "cqt_staged": "(y: object, n_levels: int, octaves: list, taps: array, plan_key: str = '', n_bins: int, "
    "frames: int, output: str, eps: float = 1e-10)",
    "cqt_resident": "(in_cap: object, out_cap: object, n_levels: int, octaves: list, taps: array, plan_key: str = '', "
    "n_bins: int, frames: int, output: str, eps: float = 1e-10)",
    "cqt_adjoint_resident": "(g_cap: object, x_cap: object, gx_cap: object, n_levels: int, octaves: list, taps: array, "
    "plan_key: str = '', n_bins: int, frames: int, output: str, eps: float = 1e-10)",
    "chroma_staged": "(y: object, n_levels: int, octaves: list, taps: array, classes: object, plan_key: str = '', "
    "n_bins: int, n_chroma: int, frames: int)",
    "chroma_resident": "(in_cap: object, out_cap: object, n_levels: int, octaves: list, taps: array, classes: object, "
    "plan_key: str = '', n_bins: int, n_chroma: int, frames: int)",
    "chroma_adjoint_resident": "(g_cap: object, x_cap: object, gx_cap: object, n_levels: int, octaves: list, "
    "taps: array, classes: object, plan_key: str = '', n_bins: int, n_chroma: int, frames: int)",
    "icqt_cg_staged": "(C: object, y0: object, n_levels: int, octaves: list, taps: array, plan_key: str = '', "
    "n_bins: int, frames: int, n_iter: int)",
    "icqt_cg_resident": "(c_cap: object, y_cap: object, n_levels: int, octaves: list, taps: array, "
    "plan_key: str = '', n_bins: int, frames: int, n_iter: int)",
    "icqt_direct_resident": "(c_cap: object, y_cap: object, n_bins: int, hop: int, length: int, octaves: list, "
    "plan_key: str = '')",
    "icqt_direct_staged": "(C: object, length: int, n_bins: int, frames: int, hop: int, octaves: list, "
    "plan_key: str = '')",
}
# pybind11 spells its casters' Python types as the protocols they accept (integers: __index__ only).
SPELLED = {"typing.SupportsFloat | typing.SupportsIndex": "float", "typing.SupportsIndex": "int",
           "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]": "array"}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature(name):
    head = getattr(_metal, name).__doc__.splitlines()[0]
    for spelled, short in SPELLED.items():
        head = head.replace(spelled, short)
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


def test_cqt_family_call_forms(rng):
    """plan_key's default applies only when the later arguments are keywords; octaves must be a list."""
    from plan_tables import halfband_taps, make_octaves

    octs, taps = make_octaves(1, n_fft=256, hop=32), halfband_taps()  # kernels the CQT tests compile
    y = rng.standard_normal((1, 200)).astype(np.float32)
    with pytest.raises(TypeError):
        _metal.cqt_staged(y, 1, octs, taps, 12, 7, "magnitude")
    keyword = _metal.cqt_staged(y, 1, octs, taps, n_bins=12, frames=7, output="magnitude")
    assert np.array_equal(keyword, _metal.cqt_staged(y, 1, octs, taps, "", 12, 7, "magnitude"))
    for call in (lambda o: _metal.cqt_staged(y, 1, o, taps, "", 12, 7, "magnitude"),
                 lambda o: _metal.icqt_direct_staged(np.zeros((1, 12, 7), np.complex64), 200, 12, 7, 32, o)):
        with pytest.raises(TypeError):
            call(tuple(octs))
