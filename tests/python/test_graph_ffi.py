"""_graph_ffi's module functions and plan registries (the targets are in test_graph_ffi_targets.py)."""

import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run

from tonvik import _cpu
from tonvik import _graph_ffi as g

BUILT_TARGETS = [
    "tonvik_stft",
    "tonvik_stft_adjoint",
    "tonvik_stft_adjoint_mode",
    "tonvik_istft",
    "tonvik_istft_adjoint",
    "tonvik_mel",
    "tonvik_mel_adjoint",
    "tonvik_cepstra",
    "tonvik_cepstra_adjoint",
    "tonvik_fft",
    "tonvik_rfft",
    "tonvik_irfft",
    "tonvik_conv_direct",
    "tonvik_conv_fft",
    "tonvik_conv_adjoint",
    "tonvik_griffinlim",
    "tonvik_lfilter",
    "tonvik_cqt",
    "tonvik_cqt_adjoint",
    "tonvik_icqt_direct",
    "tonvik_icqt_cg",
    "tonvik_chroma",
    "tonvik_chroma_adjoint",
    "tonvik_spectral_plane",
    "tonvik_spectral_plane_adjoint",
    "tonvik_contrast_plane",
    "tonvik_contrast_plane_adjoint",
    "tonvik_inverse_mel",
    "tonvik_inverse_mel_adjoint",
    "tonvik_rms",
    "tonvik_rms_adjoint",
    "tonvik_onset_strength",
    "tonvik_onset_strength_adjoint",
    "tonvik_tonnetz",
    "tonvik_tonnetz_adjoint",
]


def test_module_functions():
    assert g.abi_version() == 3
    for flag in (True, False, None, np.bool_(True), [1]):
        assert g.set_deterministic(flag) is None
    with pytest.raises(TypeError):
        g.set_deterministic(flag=True)
    assert g.set_shape_hint(1, (2, 3), key="x") is None
    assert g.shape_hint_clear() is None


def test_handlers_in_table_order():
    first, second = g.handlers(), g.handlers()
    assert list(first) == BUILT_TARGETS
    for row in first.values():
        assert list(row) == ["cpu"] and isinstance(row["cpu"], int) and row["cpu"] > 0
    assert first == second and first is not second
    assert first["tonvik_fft"] is not second["tonvik_fft"]


@pytest.mark.parametrize("window", ["hamming", "blackman", "boxcar"])
def test_resolve_window_is_the_periodic_window(window):
    np.testing.assert_allclose(g.resolve_window(window, 12), scipy.signal.get_window(window, 12), atol=1e-15)


def test_resolve_window_hann_and_arrays():
    np.testing.assert_allclose(g.resolve_window("hann", 4), [0, 0.5, 1, 0.5], atol=1e-15)
    w = np.linspace(0.1, 1.0, 6)
    out = g.resolve_window(w, 6)
    assert out.dtype == np.float64 and np.array_equal(out, w)
    with pytest.raises(ValueError):
        g.resolve_window(w, 5)
    with pytest.raises(ValueError):
        g.resolve_window("hann", 0)


def test_mel_first_registration_wins_and_is_counted(request):
    key = request.node.name
    before = g.cache_info()["mel_plans"]
    g.mel_register(key, np.ones((3, 5)))
    g.mel_register(key, np.ones((1, 5)))
    info = g.cache_info()
    assert info == {"mel_plans": before + 1, "cqt_plans": info["cqt_plans"], "lifetime": "process"}
    # n_out 3 fits the first filterbank's three rows only.
    g.cepstra_register(key + "/c", key, 3, 0.0)
    with pytest.raises(ValueError, match=r"^mel: filterbank must be 2-D \(n_mels, n_fft/2\+1\), got 1-D$"):
        g.mel_register(key + "/1d", np.ones(5))
    # Sizes reach the kernels as ints: an empty array can still have too many rows.
    with pytest.raises(ValueError, match=r"^mel: filterbank rows must fit an int, got 2147483648$"):
        g.mel_register(key + "/wide", np.zeros((2**31, 0)))
    assert g.cache_info()["mel_plans"] == before + 1


def test_zero_row_filterbank_leaves_the_key_free(request):
    key = request.node.name
    g.mel_register(key, np.zeros((0, 5)))
    with pytest.raises(ValueError, match=r"^cepstra: n_out must be in \[1, n_bands = 0\] for mel key '.*', got 1$"):
        g.cepstra_register(key + "/c", key, 1, 0.0)
    g.mel_register(key, np.ones((2, 5)))
    g.cepstra_register(key + "/c", key, 2, 0.0)


@pytest.mark.parametrize(
    "mel_key, n_out, text",
    [
        ("known", 0, r"^cepstra: n_out must be in \[1, n_bands = 4\] for mel key '.*known', got 0$"),
        ("known", 5, r"^cepstra: n_out must be in \[1, n_bands = 4\] for mel key '.*known', got 5$"),
        # Refused as the targets refuse a key never registered: a wrong argument.
        ("never registered", 2, "^cepstra: no mel plan registered under key .*never registered$"),
    ],
)
def test_cepstra_register_errors(request, mel_key, n_out, text):
    """A new key refuses the arguments; a registered one keeps its plan and looks at no later registration's
    arguments, as the other registries do."""
    prefix = request.node.originalname
    g.mel_register(prefix + "known", np.eye(4, 9))
    g.mel_register(prefix + "two", np.eye(2, 9))
    g.cepstra_register(prefix + "registered", prefix + "two", 2, 22.0)
    with pytest.raises(ValueError, match=text):
        g.cepstra_register(prefix + "new", prefix + mel_key, n_out, 0.0)
    g.cepstra_register(prefix + "registered", prefix + mel_key, n_out, 0.0)
    # The key's own plan: 2 coefficients over the 2 bands of its mel key.
    x = np.random.default_rng(0).standard_normal((1, 64))
    got = ffi_run("tonvik_cepstra", ((1, 2, 17), np.float64), x, np.hanning(16), plan_key=prefix + "registered",
                  output_layouts=(0, 2, 1), n_fft=16, hop=4, center=1, win_kind=0, top_db=80.0, eps=1e-10)
    want = _cpu.cepstra_cpu(x, np.hanning(16), np.eye(2, 9), 16, 4, True, 2, 22.0, 80.0)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def cqt_octave(n_fft=16, rows=3, cols=None, im_shape=None, rng=np.random.default_rng(5)):
    cols = n_fft // 2 + 1 if cols is None else cols
    re = rng.standard_normal((rows, cols))
    im = rng.standard_normal(im_shape or (rows, cols))
    return (0, 4, n_fft, 0, re, im)


@pytest.mark.parametrize(
    "octave, error, text",
    [
        (cqt_octave(im_shape=(2, 9)), ValueError, "cqt: octave bases must be matching 2-D arrays"),
        (cqt_octave(im_shape=(3,)), ValueError, "cqt: octave bases must be matching 2-D arrays"),
        (cqt_octave(cols=8), ValueError, "need 9 columns, got 8"),
        ((0, 4, 16, 0, np.ones(9), np.ones(9)), ValueError, "matching 2-D arrays"),
        ((0, 4.5, 16, 0, np.ones((1, 9)), np.ones((1, 9))), TypeError, "hop"),
        ((0, 4, 2**31, 0, np.ones((1, 9)), np.ones((1, 9))), ValueError, "n_fft"),
    ],
)
def test_refused_cqt_register_leaves_the_key_free(request, octave, error, text):
    key = request.node.name
    before = g.cache_info()["cqt_plans"]
    taps = np.ones(64)
    for _ in range(2):
        with pytest.raises(error, match=text):
            g.cqt_register(key, 1, [octave], taps)
    assert g.cache_info()["cqt_plans"] == before
    g.cqt_register(key, 1, [cqt_octave()], taps, classes=np.arange(3), n_chroma=3)
    assert g.cache_info()["cqt_plans"] == before + 1
    # Registered: a later registration reads nothing and changes nothing.
    g.cqt_register(key, 1, [octave], taps)


def test_icqt_register(request):
    key = request.node.name
    before = g.cache_info()["cqt_plans"]
    short = (0, 16, 0, 3, np.ones(3 * 9 - 1, dtype=np.complex128))
    with pytest.raises(ValueError, match="^icqt_direct: "):
        g.icqt_register(key, [short])
    assert g.cache_info()["cqt_plans"] == before
    g.icqt_register(key, [])  # nothing to register: the entry exists, its part stays free and is not counted
    assert g.cache_info()["cqt_plans"] == before
    with pytest.raises(ValueError, match="^icqt_direct: "):
        g.icqt_register(key, [short])
    g.icqt_register(key, [(0, 16, 0, 3, np.ones((3, 9), dtype=np.complex128))])
    assert g.cache_info()["cqt_plans"] == before + 1
    g.icqt_register(key, [short])
    # The forward part of the same key is registered apart.
    g.cqt_register(key, 1, [cqt_octave()], np.ones(64))
    assert g.cache_info()["cqt_plans"] == before + 1
