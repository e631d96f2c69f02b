"""The GPU mel spectrogram: mel_staged and mel_resident against a float64 numpy mel spectrogram and _cpu.mel_cpu, on
the fused kernel (power-of-two, mixed and odd lengths) and the staged roads, with the dispatch cache, the filterbank
tables and the argument errors."""
import os
import re

import numpy as np
import pytest
import scipy.signal
from metal_helpers import DeviceTensor, rel_err
from plan_tables import mel_filterbank

from tonvik import _cpu, _metal

T = _metal._testing
N_MELS = 20


def signal(rng, batch, n, amp=1.0):
    return (amp * rng.uniform(-1, 1, (batch, n))).astype(np.float32)


def ref_mel(y, fb, n_fft, hop, power, output, eps=1e-10):
    """float64 (batch, n_mels, frames): reflect-padded hann frames, rfft, |X| or |X|^2, band sums."""
    y = np.pad(np.asarray(y, np.float64), ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    count = (y.shape[1] - n_fft) // hop + 1
    fr = y[:, np.arange(count)[:, None] * hop + np.arange(n_fft)[None, :]]
    X = np.abs(np.fft.rfft(fr * scipy.signal.get_window("hann", n_fft, fftbins=True), axis=-1))
    bands = np.einsum("mk,btk->bmt", fb, X if power == 1 else X**2)
    return 10 * np.log10(bands + eps) if output == "db" else bands


def check(got, want, output):
    if output == "db":
        power = 10 ** (want / 10)
        keep = power > 1e-6 * power.max()
        assert np.max(np.abs(got - want)[keep]) <= 2e-3
    else:
        assert rel_err(got, want) <= 2e-5


# Fused: 512 (warp core), 2048 (ept16), 1000 (mixed), 45 (odd, frame pairs; 273 frames leave the last pair half
# empty); staged: 34 (its half, 17, has no two-pass split).
LENGTHS = [(512, 128), (2048, 512), (1000, 250), (45, 11), (34, 8)]


@pytest.mark.parametrize("n_fft,hop", LENGTHS)
@pytest.mark.parametrize("power,output", [(1.0, "power"), (2.0, "power"), (2.0, "db")])
def test_staged_matches_references(rng, n_fft, hop, power, output):
    y = signal(rng, 2, 3000)
    fb = mel_filterbank(N_MELS, n_fft)
    got = _metal.mel_staged(y, "hann", fb, n_fft, hop, True, power, output)
    assert got.shape == (2, N_MELS, 1 + 3000 // hop)
    check(got, ref_mel(y, fb, n_fft, hop, power, output), output)
    check(got, _cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, power, output), output)


def test_routes(rng):
    y = signal(rng, 1, 3000)
    for n_fft, hop in LENGTHS:
        _metal.mel_staged(y, "hann", mel_filterbank(N_MELS, n_fft), n_fft, hop, True, 2.0, "power")
    keys = [k.split("#")[0] for k in T.pipeline_keys()]
    assert "np_mel_512_128_2_20_2_1_256_8_c1_i1" in keys
    assert any(k.startswith("np_mel_2048_512_2_20_2_") for k in keys)
    assert any(k.startswith("np_mel_1000_250_2_20_2_") for k in keys)
    assert any(k.startswith("np_mel_45_11_2_20_2_") for k in keys)
    assert not any(k.startswith("np_mel_34_") for k in keys)
    assert "msgmelred_34_8_17_1_20" in keys and "msgsplit_34_8_17_1_m2_o1" in keys


@pytest.mark.parametrize("output,text", [
    ("complex", "mel: mel output must be 'power' or 'db'"),
    ("magnitude", "mel: mel output must be 'power' or 'db'"),
    ("anything", "mel: output must be one of ('complex', 'magnitude', 'power', 'db'); got 'anything'"),
])
def test_other_output_names_are_refused_as_on_the_cpu(tensors, output, text):
    y, fb = np.zeros((1, 1000), np.float32), mel_filterbank(N_MELS, 64)
    lookups = T.pipeline_lookups()
    for call in (lambda: _cpu.mel_cpu(y, "hann", fb, 64, 16, True, 2.0, output),
                 lambda: _metal.mel_staged(y, "hann", fb, 64, 16, True, 2.0, output),
                 lambda: _metal.mel_resident(tensors(y), tensors(np.zeros((1, 63, N_MELS), np.float32)), "hann", fb,
                                             64, 16, True, 2.0, output)):
        with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
            call()
    assert T.pipeline_lookups() == lookups  # refused before any kernel is looked up


@pytest.mark.parametrize("n_fft,hop", LENGTHS)
def test_power_other_than_one_squares_on_every_road(rng, n_fft, hop):
    """Only a power of exactly 1 is the magnitude, on the fused kernels and the staged road as on the CPU."""
    y = signal(rng, 1, 3000)
    fb = mel_filterbank(N_MELS, n_fft)
    got = _metal.mel_staged(y, "hann", fb, n_fft, hop, True, 1.5, "power")
    check(got, ref_mel(y, fb, n_fft, hop, 2.0, "power"), "power")
    check(got, _cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, 1.5, "power"), "power")


def test_small_threadgroup_memory_takes_the_staged_roads(run_python, rng, tmp_path):
    """1024 no longer fits: its half splits into two passes in one command buffer, then the band reduction; the
    result agrees with the fused kernel's."""
    y = signal(rng, 2, 6000)
    np.save(tmp_path / "y.npy", y)
    code = (
        "import sys, numpy as np\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "from plan_tables import mel_filterbank\n"
        "from tonvik import _metal\n"
        "y = np.load(sys.argv[1] + '/y.npy')\n"
        "for n in (1024,):\n"
        "    np.save(sys.argv[1] + f'/{n}.npy', _metal.mel_staged(y, 'hann', mel_filterbank(20, n), n, n // 4, True, 2.0,"
        " 'power'))\n"
        "print(sorted(k.split('#')[0] for k in _metal._testing.pipeline_keys() if 'mel' in k or 'mfs' in k and '_1024_' in k))\n"
    )
    keys = run_python(code, str(tmp_path), os.path.dirname(__file__), TONVIK_METAL_TG_MEMORY="4096")
    assert keys == str(["mfsframes_1024_256_512_1", "mfssplit_1024_256_512_1_m2_o1", "msgmelred_1024_256_512_1_20"])
    for n in (1024,):
        fb = mel_filterbank(N_MELS, n)
        staged = np.load(tmp_path / f"{n}.npy")
        check(staged, ref_mel(y, fb, n, n // 4, 2.0, "power"), "power")
        assert rel_err(staged, _metal.mel_staged(y, "hann", fb, n, n // 4, True, 2.0, "power")) <= 2e-5


def test_dispatch_cache_serves_another_batch(rng):
    fb = mel_filterbank(N_MELS, 512)
    _metal.mel_staged(signal(rng, 2, 3000), "hann", fb, 512, 128, True, 2.0, "power")
    before = T.pipeline_lookups()
    y = signal(rng, 3, 3000)
    got = _metal.mel_staged(y, "hann", fb, 512, 128, True, 2.0, "power")
    assert T.pipeline_lookups() == before
    check(got, ref_mel(y, fb, 512, 128, 2.0, "power"), "power")


def test_filterbanks_differing_where_the_hash_does_not_look(rng):
    """The table cache samples the filterbank; a weight it skips must still reach the bands."""
    y = signal(rng, 1, 3000)
    a = mel_filterbank(40, 512)
    b = a.copy()
    b.flat[20 * 257 + 3] += 0.5  # past the first 4096 bytes and off the 20-element sampling stride
    for fb in (a, b, a):
        check(_metal.mel_staged(y, "hann", fb, 512, 128, True, 2.0, "power"), ref_mel(y, fb, 512, 128, 2.0, "power"),
              "power")


def resident_mel(x, fb, n_fft, hop, offset=0, half_native=False, out_dtype=None, frames=None, **kw):
    frames = 1 + x.shape[1] // hop if frames is None else frames
    src = DeviceTensor(x, offset)
    dst = DeviceTensor(np.full((x.shape[0], frames, fb.shape[0]), 7, out_dtype or x.dtype), offset)
    try:
        _metal.mel_resident(src.cap, dst.cap, "hann", fb, n_fft, hop, True, 2.0, kw.get("output", "power"), 1e-10,
                            half_native)
        assert src.untouched() and dst.untouched()
        return dst.read().astype(np.float32).transpose(0, 2, 1)
    finally:
        src.free()
        dst.free()


@pytest.mark.parametrize("n_fft,hop", [(1000, 250), (34, 8)])
def test_resident_float32_at_an_offset(rng, n_fft, hop):
    y = signal(rng, 2, 3000)
    fb = mel_filterbank(N_MELS, n_fft)
    check(resident_mel(y, fb, n_fft, hop, offset=48), ref_mel(y, fb, n_fft, hop, 2.0, "power"), "power")


@pytest.mark.parametrize("half_native", [True, False])
def test_resident_half(rng, half_native):
    y16 = signal(rng, 2, 3000, amp=0.05).astype(np.float16)
    fb = mel_filterbank(N_MELS, 512)
    got = resident_mel(y16, fb, 512, 128, half_native=half_native)
    want = _cpu.mel_cpu(y16.astype(np.float32), "hann", fb, 512, 128, True, 2.0, "power")
    assert rel_err(got, want) <= (3e-2 if half_native else 2e-3)
    key = "np_mel_512_128_2_20_2_1_256_"
    assert any(k.startswith(key) and k.split("#")[0].endswith("_c0_i0" if half_native else "_c1_i0")
               for k in T.pipeline_keys())


ORDER_CODE = """
import sys, numpy as np
sys.path.insert(0, sys.argv[1])
from metal_helpers import DeviceTensor, rel_err
from plan_tables import mel_filterbank
from tonvik import _cpu, _metal
y16 = np.random.default_rng(3).uniform(-1, 1, (2, 400)).astype(np.float16)
y = y16.astype(np.float32)
fb = mel_filterbank(20, 34)
def stft():
    src, dst = DeviceTensor(y16), DeviceTensor(np.zeros((2, 51, 18), np.float16))
    _metal.stft_resident(src.cap, dst.cap, "hann", 34, 8, True, "power")
    return rel_err(dst.read().astype(np.float32).transpose(0, 2, 1), _cpu.stft_cpu(y, "hann", 34, 8, True, "power"))
def mel():
    src, dst = DeviceTensor(y16), DeviceTensor(np.zeros((2, 51, 20), np.float16))
    _metal.mel_resident(src.cap, dst.cap, "hann", fb, 34, 8, True, 2.0, "power")
    return rel_err(dst.read().astype(np.float32).transpose(0, 2, 1),
                   _cpu.mel_cpu(y, "hann", fb, 34, 8, True, 2.0, "power"))
first, second = (stft, mel) if sys.argv[2] == "stft" else (mel, stft)
print(first() <= 2e-3, second() <= 2e-3)
"""


@pytest.mark.parametrize("first", ["stft", "mel"])
def test_half_stft_and_mel_share_a_process(run_python, first):
    """Both staged roads write their spectrum with one set of kernels; the mel's is float, the STFT's half."""
    assert run_python(ORDER_CODE, os.path.dirname(__file__), first) == "True True"


def test_errors(tensors):
    fb = mel_filterbank(N_MELS, 64)
    y = np.zeros((1, 1000), np.float32)
    cases = [
        (lambda: _metal.mel_staged(y[0], "hann", fb, 64, 16, True, 2.0, "power"), ValueError,
         "expected a 2-D (batch, samples) array"),
        (lambda: _metal.mel_staged(y, "hann", fb, 62, 16, True, 2.0, "power"), ValueError,
         "mel: filterbank has 33 bins; expected n_fft/2+1 = 32"),
        (lambda: _metal.mel_staged(y, "hann", fb[0], 64, 16, True, 2.0, "power"), ValueError,
         "mel: filterbank must be 2-D (n_mels, n_fft/2+1), got 1-D"),
        (lambda: _metal.mel_staged(y, "hann", np.zeros((10**7, 33, 0)), 64, 16, True, 2.0, "power"), ValueError,
         "mel: filterbank must be 2-D (n_mels, n_fft/2+1), got 3-D"),
        (lambda: _metal.mel_staged(y, "hann", fb, 64, 0, True, 2.0, "power"), ValueError,
         "mel: hop must be positive"),
        (lambda: _metal.mel_staged(y, "hann", fb, -2, 16, True, 2.0, "power"), ValueError,
         "mel: n_fft must be positive, got -2"),
        (lambda: _metal.mel_staged(y[:, :40], "hann", fb, 64, 16, False, 2.0, "power"), ValueError,
         "mel: input of 40 samples is shorter than n_fft with center=False"),
        (lambda: _metal.mel_staged(y[:, :20], "hann", fb, 64, 16, True, 2.0, "power"), ValueError,
         "mel: signal length must exceed pad for reflect padding"),
        # eps is written into the dB kernels' text.
        (lambda: _metal.mel_staged(y, "hann", fb, 64, 16, True, 2.0, "db", np.nan), ValueError,
         "mel: eps must be finite, got nan"),
        (lambda: _metal.mel_resident(tensors(y), tensors(np.zeros((1, 63, N_MELS), np.float32)), "hann", fb, 64, 16,
                                     True, 2.0, "db", -np.inf), ValueError, "mel: eps must be finite, got -inf"),
    ]
    for fn, exc, text in cases:
        with pytest.raises(exc, match=re.escape(text)):
            fn()


@pytest.mark.parametrize(
    "x,out,exc,text",
    [
        (np.zeros((1, 1000)), np.zeros((1, 63, 20), np.float32), ValueError,
         "mel: y must be float32 or float16"),
        (np.zeros(1000, np.float32), np.zeros((1, 63, 20), np.float32), ValueError,
         "mel: expected a 2-D (batch, samples) array"),
        (np.zeros((1, 1000), np.float32), np.zeros((1, 63, 19), np.float32), ValueError, "mel: out must be float32 of shape (1, 63, 20) or (1260,)"),
        (np.zeros((1, 1000), np.float32), np.zeros((1, 62, 20), np.float32), ValueError, "mel: out must be float32 of shape (1, 63, 20) or (1260,)"),
        (np.zeros((1, 1000), np.float32), np.zeros((2, 63, 20), np.float32), ValueError, "mel: out must be float32 of shape (1, 63, 20) or (1260,)"),
        (np.zeros((1, 1000), np.float32), np.zeros((1, 63, 20), np.float16), ValueError, "mel: out must be float32 of shape (1, 63, 20) or (1260,)"),
    ],
)
def test_resident_errors(x, out, exc, text):
    src, dst = DeviceTensor(x), DeviceTensor(out)
    try:
        with pytest.raises(exc, match=re.escape(text)):
            _metal.mel_resident(src.cap, dst.cap, "hann", mel_filterbank(N_MELS, 64), 64, 16, True, 2.0, "power")
        assert not np.any(dst.read())
    finally:
        src.free()
        dst.free()
