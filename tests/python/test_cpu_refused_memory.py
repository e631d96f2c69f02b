"""A `_cpu` call refused on an argument, or on a shape it reads from the caller's array, refuses before numpy copies
or casts that array: given a view that must be copied to be read (every other sample of untouched zero pages, 128 MiB
once copied; a stride-0 row of 2^31 points, 8 or 16 GiB), the peak resident size of the child (VmHWM) stays at its
baseline through the call, and the refusal is the one the call gives on a C-contiguous array of the same shape and
dtype (for the transforms' lengths, what `route_explain` says). One child takes every row, under a limit on its address
space that a whole-row copy would not fit."""
import json
import sys

import pytest
from conftest import MEMORY_PROBES

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

MiB = 2**20
# The peak a refusal may add: a few pages of texts and small tables, far below the 128 MiB of any row's copy.
SLACK = 8 * MiB

CHILD = """
import json, resource
import numpy as np
from tonvik import _cpu
""" + MEMORY_PROBES + """
F32, F64, C64 = np.float32, np.float64, np.complex64
base = np.zeros(2**26, F32)  # 256 MiB of untouched zero pages


def strided(shape, dtype):
    \"\"\"Every other element of the zero pages, in shape: 128 MiB when numpy copies it to read it.\"\"\"
    view = base.view(dtype)[::2][:int(np.prod(shape))].reshape(shape)
    assert np.may_share_memory(view, base) and not view.flags.c_contiguous and view.nbytes > 127 * 2**20
    return view


def contiguous(shape, dtype):
    return np.zeros(shape, dtype)


def rows(mk):
    \"\"\"Each entry, refused on an argument or a shape, with its large inputs made by mk (shape, dtype).\"\"\"
    c, nan, inf = _cpu, float("nan"), float("inf")
    n_fft, hop, bins = 1024, 256, 513
    y = mk((1, 2**25), F32)                   # a signal
    S = mk((1, 2**25 // bins, bins), F32)     # (batch, frames, bins) magnitudes
    Z = mk((1, 2**24 // bins, bins), C64)     # (batch, frames, bins) spectra
    M = mk((2**15, 2**10), F32)               # (rows, bins) planes
    Mc = mk((2**14, 2**10), C64)
    fb, wide = np.zeros((4, bins)), np.zeros((4, bins + 1))
    bq, past = np.array([1, 1]), np.array([0, 2, 70000])
    octs = [(0, hop, n_fft, 0, np.zeros((2, bins)), np.zeros((2, bins)))]
    taps, classes = np.zeros(65), np.array([0, 1])
    C = mk((1, 2, 2**23), C64)
    direct = [(0, 8, 0, 1, np.zeros((2, 5), np.complex128))]
    return {
        "fft_cpu out of another shape": lambda: c.fft_cpu(mk((1, 2**24), C64), False, np.zeros((1, 8), C64)),
        "irfft_cpu bins": lambda: c.irfft_cpu(mk((1, 2**24), C64), n_fft),
        "stft_cpu hop": lambda: c.stft_cpu(y, "hann", n_fft, 0, True, "power"),
        "stft_adjoint_cpu bins": lambda: c.stft_adjoint_cpu(Z, "hann", 2 * n_fft, hop, True, 4096),
        "stft_adjoint_mode_cpu bins": lambda: c.stft_adjoint_mode_cpu(S, y, "hann", 2 * n_fft, hop, True, "power"),
        "istft_cpu bins": lambda: c.istft_cpu(Z, "hann", 2 * n_fft, hop, True),
        "istft_adjoint_cpu n_frames": lambda: c.istft_adjoint_cpu(y, "hann", n_fft, hop, True, -1),
        "griffinlim_cpu momentum": lambda: c.griffinlim_cpu(S, np.zeros(S.shape, C64), "hann", n_fft, hop, True, 1,
                                                            nan),
        "mel_cpu filterbank bins": lambda: c.mel_cpu(y, "hann", wide, n_fft, hop, True, 2.0, "power"),
        "mel_adjoint_cpu filterbank bins": lambda: c.mel_adjoint_cpu(np.zeros((1, 3, 4), F32), y, "hann", wide,
                                                                     n_fft, hop, True, 2.0, "power"),
        "cepstra_cpu n_out": lambda: c.cepstra_cpu(y, "hann", fb, n_fft, hop, True, 5, 0.0, -1.0),
        "cepstra_adjoint_cpu n_out": lambda: c.cepstra_adjoint_cpu(np.zeros((1, 5, 3), F32), y, "hann", fb, n_fft,
                                                                   hop, True, 5, 0.0, -1.0),
        "inverse_mel_scale_plane_cpu n_mels": lambda: c.inverse_mel_scale_plane_cpu(mk((1, 64, 2**19), F32),
                                                                                    np.zeros((bins, 32)), False),
        "inverse_mel_scale_adjoint_cpu frames": lambda: c.inverse_mel_scale_adjoint_cpu(
            mk((2**19, 64), F32), np.zeros((bins, 64)), np.zeros((1, bins), F32), False),
        "spectral_cpu hop": lambda: c.spectral_cpu(y, "hann", n_fft, 0, True, 0, 1.0, 2.0, 1e-10, 0.85),
        "contrast_cpu band edges": lambda: c.contrast_cpu(y, "hann", n_fft, hop, True, past, bq, 1e-10, True),
        "spectral_reduce_cpu rank": lambda: c.spectral_reduce_cpu(S, 0, 1.0, 2.0, 1e-10, 0.85),
        "spectral_reduce_band_cpu rank": lambda: c.spectral_reduce_band_cpu(M, 0, 1.0, 2.0, 1e-10, 0.85),
        "spectral_adjoint_cpu stat": lambda: c.spectral_adjoint_cpu(M, np.zeros(2**15, F32), 5, 1.0, 2.0, 1e-10),
        "contrast_reduce_cpu band edges": lambda: c.contrast_reduce_cpu(M, past, bq, 1e-10, True),
        "contrast_reduce_band_cpu band edges": lambda: c.contrast_reduce_band_cpu(S, past, bq, 1e-10, True),
        "contrast_adjoint_cpu band edges": lambda: c.contrast_adjoint_cpu(M, np.zeros((2**15, 2), F32), past, bq,
                                                                          1e-10, True),
        "delta_cpu width": lambda: c.delta_cpu(M, 2, 1),
        "rms_cpu hop": lambda: c.rms_cpu(y, 2048, -1, True),
        "rms_adjoint_cpu shapes": lambda: c.rms_adjoint_cpu(y, np.zeros((1, 3), F32), np.zeros((1, 4), F32), 2048,
                                                            512, True),
        "onset_strength_cpu rows": lambda: c.onset_strength_cpu(M, 2, 5),
        "onset_strength_band_cpu rank": lambda: c.onset_strength_band_cpu(M),
        "onset_strength_band_adjoint_cpu gy": lambda: c.onset_strength_band_adjoint_cpu(S, np.zeros((1, 3), F32)),
        "tonnetz_cpu chroma": lambda: c.tonnetz_cpu(M),
        "tonnetz_band_cpu chroma": lambda: c.tonnetz_band_cpu(S),
        "tonnetz_band_adjoint_cpu gy": lambda: c.tonnetz_band_adjoint_cpu(S, np.zeros((1, 6, 3), F32)),
        "db_cpu amin": lambda: c.db_cpu(M, 10.0, nan, 1.0, 80.0, True),
        "db_adjoint_cpu mul": lambda: c.db_adjoint_cpu(M, M, inf, 1e-10, 80.0, True),
        "db_inv_cpu ref": lambda: c.db_inv_cpu(M, 10.0, nan),
        "conv_direct_cpu outlen": lambda: c.conv_direct_cpu(M, np.zeros((1, 4), F32), 0, -1),
        "conv_fft_cpu outlen": lambda: c.conv_fft_cpu(M, np.zeros((1, 4), F32), 2048, 0, -1),
        "conv_cplx_cpu outlen": lambda: c.conv_cplx_cpu(Mc, np.zeros((1, 4), C64), 2048, 0, -1),
        "conv_adjoint_cpu sl_len": lambda: c.conv_adjoint_cpu(M, np.zeros((1, 4), F32), 2048, 0, 0, -1, False),
        "lfilter_cpu a": lambda: c.lfilter_cpu(M, np.ones(1, F32), np.array([1.0, nan], F32)),
        "pinv_fat rows": lambda: c.pinv_fat(mk((2**13, 2**11), F64)),
        "cqt_cpu n_bins": lambda: c.cqt_cpu(y, 1, octs, taps, 1, 2, "complex"),
        "cqt_adjoint_cpu g": lambda: c.cqt_adjoint_cpu(np.zeros((1, 2, 3), C64), y, 1, octs, taps, 2, 2, "complex"),
        "chroma_cpu n_bins": lambda: c.chroma_cpu(y, 1, octs, taps, classes, 1, 2, 2),
        "chroma_adjoint_cpu g": lambda: c.chroma_adjoint_cpu(np.zeros((1, 2, 3), F32), y, 1, octs, taps, classes, 2,
                                                             2, 2),
        "icqt_cg_cpu C": lambda: c.icqt_cg_cpu(C, y, 1, octs, taps, 2, 2, 1),
        "icqt_direct_cpu C": lambda: c.icqt_direct_cpu(C, 20, 2, 3, 4, direct),
    }


def long_rows():
    \"\"\"Rows of 2^31 points that numpy would copy (stride 0) or cast whole: the transforms refuse the length.\"\"\"
    n = 2**31
    zero = lambda dtype: np.lib.stride_tricks.as_strided(np.zeros(1, dtype), (1, n), (0, 0))
    fft, rfft = _cpu.route_explain("fft", n)["refused"], _cpu.route_explain("rfft", n)["refused"]
    return {
        "fft_cpu stride-0 complex64": (lambda: _cpu.fft_cpu(zero(C64), False), fft),
        "fft_cpu stride-0 complex128": (lambda: _cpu.fft_cpu(zero(np.complex128), False), fft),
        "fft_cpu float32 cast": (lambda: _cpu.fft_cpu(np.broadcast_to(np.float32(1), (1, n)), True), fft),
        "rfft_cpu stride-0 float32": (lambda: _cpu.rfft_cpu(zero(F32)), rfft),
        "rfft_cpu stride-0 float64": (lambda: _cpu.rfft_cpu(zero(F64)), rfft),
        "rfft_cpu int16 cast": (lambda: _cpu.rfft_cpu(np.broadcast_to(np.int16(1), (1, n))), rfft),
    }


def refusal(call):
    try:
        call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return "returned"


# The refusals on C-contiguous arrays, which need no copy; then the workers started, and a limit set.
want = {name: refusal(call) for name, call in rows(contiguous).items()}
want.update({name: "ValueError: " + text for name, (_, text) in long_rows().items()})
_cpu.stft_cpu(np.zeros((1, 4096), F32), "hann", 512, 128, True, "power")
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
out = {}
measured = rows(strided)
measured.update({name: call for name, (call, _) in long_rows().items()})
for name, call in measured.items():
    _cpu.clear_plans()
    _cpu.drain_pool()
    start = rss()
    reset_peak()
    text = refusal(call)
    out[name] = (peak() - start, text, want[name])
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def measured(run_python):
    return json.loads(run_python(CHILD))


def test_refusals_come_before_the_copy(measured):
    """Each refused call's peak stays within SLACK of its baseline where numpy's copy of its input would have taken
    128 MiB (16 GiB for a long row), and it raises what the call raises on a C-contiguous array."""
    assert len(measured) == 52
    copied = {name: f"{grown / MiB:.0f} MiB" for name, (grown, _, _) in measured.items() if grown > SLACK}
    wrong = {name: (got, want) for name, (_, got, want) in measured.items()
             if got != want or not got.startswith("ValueError: ")}
    assert not copied, copied
    assert not wrong, wrong
