"""The GPU mel gradient with respect to the signal: mel_adjoint_resident on the fused kernel and the staged road,
dot-product tests against the float64 derivative of the mel spectrogram and the GPU forward, _cpu.mel_adjoint_cpu,
filterbanks of any number of bands a bin, the deterministic overlap-add, the threadgroup-memory fallback and the
argument errors."""
import numpy as np
import pytest
from metal_helpers import FILTERBANKS, filterbank, mel_linearised, ref_spectrum, rel_err, resident_many
from plan_tables import mel_filterbank

from tonvik import _cpu, _metal

T = _metal._testing
N_MELS = 20
LENGTH = 2000


def signal(rng, batch, n):
    return rng.uniform(-1, 1, (batch, n)).astype(np.float32)


def mel_adjoint(gM, x, fb, n_fft, hop, output, power, eps=1e-10, window="hann"):
    return resident_many(_metal.mel_adjoint_resident, [gM, x], x, window, fb, n_fft, hop, True, output, eps, power,
                         x.shape[1], offsets=[8, 16], out_offset=24)


def frames_of(n_fft, hop, n=LENGTH):
    return 1 + n // hop


# 512: fused; 34: staged (17 has no split), twice with different hops in one process (the crop writes hop into its
# text).
CASES = [(512, 128), (34, 8), (34, 16)]
FORMS = [(1, "power"), (2, "power"), (2, "db"), (1, "db")]


@pytest.mark.parametrize("n_fft,hop", CASES)
@pytest.mark.parametrize("power,output", FORMS)
def test_dot_product_and_cpu(rng, n_fft, hop, power, output):
    x = signal(rng, 2, LENGTH)
    fb = mel_filterbank(N_MELS, n_fft)
    eps = 1e-6
    gM = rng.standard_normal((2, N_MELS, frames_of(n_fft, hop))).astype(np.float32)
    gx = mel_adjoint(gM, x, fb, n_fft, hop, output, power, eps)
    v = rng.standard_normal(x.shape)
    lhs = np.sum(mel_linearised(ref_spectrum(x, n_fft, hop), ref_spectrum(v, n_fft, hop), fb, power, output, eps) * gM)
    assert abs(lhs - np.dot(v.ravel(), gx.ravel().astype(np.float64))) <= 1e-4 * np.linalg.norm(v) * np.linalg.norm(gx)
    want = _cpu.mel_adjoint_cpu(gM, x, "hann", fb, n_fft, hop, True, float(power), output, eps, band_major=True)
    assert rel_err(gx, want) <= 1e-4


@pytest.mark.parametrize("n_fft,hop", [(512, 128), (34, 8)])
def test_silence_with_power_one_passes_nothing(rng, n_fft, hop):
    x = np.zeros((1, LENGTH), np.float32)
    gM = rng.standard_normal((1, N_MELS, frames_of(n_fft, hop))).astype(np.float32)
    gx = mel_adjoint(gM, x, mel_filterbank(N_MELS, n_fft), n_fft, hop, "power", 1)
    assert np.array_equal(gx, np.zeros_like(gx))


@pytest.mark.parametrize("n_fft,hop", [(512, 128), (34, 8)])
def test_deterministic_flag(rng, deterministic, n_fft, hop):
    x = signal(rng, 2, LENGTH)
    fb = mel_filterbank(N_MELS, n_fft)
    gM = rng.standard_normal((2, N_MELS, frames_of(n_fft, hop))).astype(np.float32)
    first = mel_adjoint(gM, x, fb, n_fft, hop, "db", 2)
    want = _cpu.mel_adjoint_cpu(gM, x, "hann", fb, n_fft, hop, True, 2.0, "db", band_major=True)
    assert rel_err(first, want) <= 1e-4
    if deterministic:
        assert np.array_equal(first, mel_adjoint(gM, x, fb, n_fft, hop, "db", 2))
    if n_fft == 512:
        keys = [k.split("#")[0] for k in T.pipeline_keys() if k.startswith("np_meladj_512_128_")]
        assert any(k.endswith("_1" if deterministic else "_0") for k in keys)


def test_fused_that_does_not_fit_falls_back(run_python):
    # 512 points fit the transform's 4096 bytes, but not with the bins and band coefficients beside them.
    code = (
        "import sys\n"
        "sys.path.insert(0, 'tests/python')\n"
        "import numpy as np\n"
        "from metal_helpers import DeviceTensor, rel_err\n"
        "from plan_tables import mel_filterbank\n"
        "from tonvik import _cpu, _metal\n"
        "rng = np.random.default_rng(3)\n"
        "x = rng.uniform(-1, 1, (2, 2000)).astype(np.float32)\n"
        "fb = mel_filterbank(20, 512)\n"
        "gM = rng.standard_normal((2, 20, 16)).astype(np.float32)\n"
        "g, xs, gx = DeviceTensor(gM), DeviceTensor(x), DeviceTensor(np.zeros_like(x))\n"
        "_metal.mel_adjoint_resident(g.cap, xs.cap, gx.cap, 'hann', fb, 512, 128, True, 'db', 1e-10, 2, 2000)\n"
        "want = _cpu.mel_adjoint_cpu(gM, x, 'hann', fb, 512, 128, True, 2.0, 'db', band_major=True)\n"
        "print(rel_err(gx.read(), want) <= 1e-4)\n"
        "gc = rng.standard_normal((2, 13, 16)).astype(np.float32)\n"
        "c, cx = DeviceTensor(gc), DeviceTensor(np.zeros_like(x))\n"
        "_metal.cepstra_adjoint_resident(c.cap, xs.cap, cx.cap, 'hann', fb, 512, 128, True, 13, 0.0, -1.0)\n"
        "gm = _cpu.cepstra_adjoint_cpu(gc, x, 'hann', fb, 512, 128, True, 13, 0.0, -1.0)\n"
        "want = _cpu.mel_adjoint_cpu(gm, x, 'hann', fb, 512, 128, True, 2.0, 'db')\n"
        "print(rel_err(cx.read(), want) <= 1e-4)\n"
        "keys = [k.split('#')[0] for k in _metal._testing.pipeline_keys()]\n"
        "print(any(k.startswith('mmadjcoef_512_128_m3_20_') for k in keys),\n"
        "      any(k.startswith(('np_meladj', 'chain_meladj')) for k in keys))\n"
    )
    assert run_python(code, TONVIK_METAL_TG_MEMORY="5000").splitlines() == ["True", "True", "True False"]


@pytest.mark.parametrize("n_fft,hop,n", [(512, 128, LENGTH), (34, 8, 400)])
@pytest.mark.parametrize("bank", FILTERBANKS)
def test_any_filterbank(rng, bank, n_fft, hop, n):
    """Every filterbank the forward takes, however many bands weight a bin (or none): _cpu's gradient on both roads,
    and a dot product with the GPU forward. The power mel is quadratic in x, so (mel(a) - mel(b)) / 2 with a, b =
    x +- v is its derivative at (a + b) / 2 along (a - b) / 2, float32 rounding aside."""
    fb = filterbank(bank, N_MELS, n_fft)
    x = signal(rng, 2, n)
    for power, output in ((1, "db"), (2, "power")):
        gM = rng.standard_normal((2, len(fb), frames_of(n_fft, hop, n))).astype(np.float32)
        gx = mel_adjoint(gM, x, fb, n_fft, hop, output, power, 1e-6)
        want = _cpu.mel_adjoint_cpu(gM, x, "hann", fb, n_fft, hop, True, float(power), output, 1e-6, band_major=True)
        assert rel_err(gx, want) <= 1e-4
    v = signal(rng, 2, n)
    a, b = x + v, x - v
    mel = lambda y: _metal.mel_staged(y, "hann", fb, n_fft, hop, True, 2.0, "power").astype(np.float64)
    dM = (mel(a) - mel(b)) / 2
    d = (a.astype(np.float64) - b) / 2  # v, as rounded in a and b
    assert abs(np.sum(dM * gM) - np.dot(d.ravel(), gx.ravel())) <= 1e-4 * np.sum(np.abs(dM * gM))


# -- errors ------------------------------------------------------------------------------------------------------


def F(*shape, dtype=np.float32):
    return np.zeros(shape, dtype)


FB = mel_filterbank(N_MELS, 512)
X = F(2, 2000)


def call(t, gM=None, x=X, gx=X, fb=FB, n_fft=512, hop=128, length=2000, output="db", eps=1e-10):
    gM = F(2, N_MELS, 16) if gM is None else gM
    _metal.mel_adjoint_resident(t(gM), t(x), t(gx), "hann", fb, n_fft, hop, True, output, eps, 2, length)


ERRORS = [
    (dict(hop=0), ValueError, r"^mel_adjoint: hop must be positive$"),
    (dict(n_fft=0), ValueError, r"^mel_adjoint: n_fft must be positive, got 0$"),
    (dict(gM=F(2, N_MELS, 16, dtype=np.float16)), ValueError, r"^mel_adjoint: expected float32 tensors$"),
    (dict(gx=F(2, 2000, dtype=np.float64)), ValueError, r"^mel_adjoint: expected float32 tensors$"),
    (dict(gM=F(2, N_MELS + 1, 16)), ValueError,
     rf"^mel_adjoint: gM must have the filterbank's {N_MELS} bands, got {N_MELS + 1}$"),
    (dict(fb=FB[:, :-1]), ValueError, r"^mel_adjoint: filterbank has \d+ bins; expected n_fft/2\+1 = \d+$"),
    (dict(fb=np.array(1.0)), ValueError, r"^mel_adjoint: filterbank must be 2-D \(n_mels, n_fft/2\+1\), got 0-D$"),
    (dict(fb=np.zeros((10**7, FB.shape[1], 0))), ValueError, r"^mel_adjoint: filterbank must be 2-D \(n_mels, n_fft/2\+1\), got 3-D$"),
    (dict(gM=F(2, N_MELS)), ValueError, r"^mel_adjoint: gM must be \(batch, n_mels, frames of x\)$"),
    # 2000 samples give 16 frames
    (dict(gM=F(2, N_MELS, 15)), ValueError, r"^mel_adjoint: gradient frames must equal the frame count of x \(16\), got 15$"),
    (dict(length=-1), ValueError, r"^mel_adjoint: length must be non-negative$"),
    (dict(length=100), ValueError, r"^mel_adjoint"),  # shorter than the reflect padding
    (dict(x=F(2, 1999)), ValueError, r"^mel_adjoint: x must be float32 of shape \(2, 2000\), got float32 of shape \(2, 1999\)$"),
    (dict(gx=F(1, 2000)), ValueError, r"^mel_adjoint: gx must be float32 of shape \(2, 2000\) or \(4000,\), got float32 of shape \(1, 2000\)$"),
    (dict(hop=1, length=2**31 + 600), ValueError, r"^mel_adjoint: 2147484249 frames exceed the limit of 2147483647$"),
    # The forms _cpu's mel adjoint takes, and an eps that can be written into the dB kernels' text.
    (dict(output="magnitude"), ValueError, r"^mel_adjoint: mel output must be 'power' or 'db'$"),
    (dict(output="bogus"), ValueError,
     r"^mel_adjoint: output must be one of \('complex', 'magnitude', 'power', 'db'\); got 'bogus'$"),
    (dict(eps=np.nan), ValueError, r"^mel_adjoint: eps must be finite, got nan$"),
]


@pytest.mark.parametrize("kwargs,exc,message", ERRORS)
def test_errors(tensors, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        call(tensors, **kwargs)
