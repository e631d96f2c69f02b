"""GPU cepstra: cepstra_staged and cepstra_resident against a float64 numpy reference and _cpu.cepstra_cpu on the
fused road (no floor, power-of-two lengths) and the general road (floors, other lengths, staged mel), and
cepstra_adjoint_resident by dot products against the float64 derivative and against _cpu.cepstra_adjoint_cpu chained
into _cpu.mel_adjoint_cpu; n_out edge cases and the argument errors."""
import numpy as np
import pytest
from metal_helpers import (FILTERBANKS, DeviceTensor, filterbank, mel_linearised, ref_spectrum, rel_err, resident,
                           resident_many)
from plan_tables import mel_filterbank

from tonvik import _cpu, _metal

T = _metal._testing
N_MELS = 20
LENGTH = 3000
DB = 10 / np.log(10)


def signal(rng, batch, n=LENGTH):
    """A loud tone over a quiet stretch and noise: the peak is unique and a 40 dB floor bites."""
    t = np.arange(n)
    tone = np.sin(2 * np.pi * 0.0371 * t) * (t < n // 2)
    return (tone + 1e-2 * rng.standard_normal((batch, n))).astype(np.float32)


def dct_rows(n_out, n_mels, lifter):
    """Orthonormal DCT-II rows k < n_out over n_mels points, liftered."""
    k, m = np.arange(n_out)[:, None], np.arange(n_mels)[None, :]
    D = np.cos(np.pi * k * (2 * m + 1) / (2 * n_mels)) * np.where(k == 0, np.sqrt(1 / n_mels), np.sqrt(2 / n_mels))
    if lifter > 0:
        D *= 1 + lifter / 2 * np.sin(np.pi * (k + 1) / lifter)
    return D


def ref_db_mel(y, fb, n_fft, hop, eps=1e-10):
    """float64 (batch, n_mels, frames) dB power mel plane."""
    return 10 * np.log10(np.einsum("mk,btk->bmt", fb, np.abs(ref_spectrum(y, n_fft, hop)) ** 2) + eps)


def ref_cepstra(y, fb, n_fft, hop, n_out, lifter, top_db):
    M = ref_db_mel(y, fb, n_fft, hop)
    if top_db >= 0:
        M = np.maximum(M, M.max(axis=(1, 2), keepdims=True) - top_db)
    return np.einsum("km,bmt->bkt", dct_rows(n_out, fb.shape[0], lifter), M)


def assert_cepstra(got, want):
    assert got.shape == want.shape
    assert np.abs(got - want).max() <= 1e-4 * np.abs(want).max() + 1e-3


# (n_fft, hop, top_db, n_out, lifter): 512 and 2048 fused; floors 0 and 40, 1000 and 34 (staged mel) on the
# general road; as many coefficients as bands on both.
CASES = [
    (512, 128, -1.0, 13, 0.0),
    (512, 128, -1.0, 13, 22.0),
    (2048, 512, -1.0, 20, 22.0),
    (512, 128, 0.0, 13, 22.0),
    (512, 128, 40.0, 13, 22.0),
    (1000, 250, -1.0, 13, 0.0),
    (34, 8, 40.0, 20, 0.0),
]


@pytest.mark.parametrize("n_fft,hop,top_db,n_out,lifter", CASES)
def test_staged_and_resident(rng, n_fft, hop, top_db, n_out, lifter):
    y = signal(rng, 2)
    fb = mel_filterbank(N_MELS, n_fft)
    got = _metal.cepstra_staged(y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db)
    assert_cepstra(got, ref_cepstra(y, fb, n_fft, hop, n_out, lifter, top_db))
    assert_cepstra(got, _cpu.cepstra_cpu(y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db))
    out = np.zeros((2, got.shape[2], n_out), np.float32)
    res = resident(_metal.cepstra_resident, y, out, "hann", fb, n_fft, hop, True, n_out, lifter, top_db,
                   in_offset=16, out_offset=48)
    assert np.array_equal(res, got.transpose(0, 2, 1))


def test_roads(rng):
    y = signal(rng, 1)
    for n_fft, hop, top_db, n_out, lifter in CASES:
        _metal.cepstra_staged(y, "hann", mel_filterbank(N_MELS, n_fft), n_fft, hop, True, n_out, lifter, top_db)
    keys = [k.split("#")[0] for k in T.pipeline_keys()]
    fused = [k for k in keys if k.startswith("np_cepf_")]
    assert any(k.startswith("np_cepf_512_128_20_13_1_256_") for k in fused)
    assert any(k.startswith("np_cepf_2048_512_20_20_1_1024_") for k in fused)
    assert not any(k.startswith(("np_cepf_1000", "np_cepf_34")) for k in fused)
    assert "chain_cepmax_1" in keys
    assert any(k.startswith("chain_cepstra_20_13_1_c_l") for k in keys)
    assert any(k.startswith("chain_cepstra_20_13_1_l") for k in keys)


def test_floor_is_per_item_and_zero_flattens_it(rng):
    y = signal(rng, 2)
    y[1] *= 1e-2  # 40 dB quieter: its own floor, not the first item's
    fb = mel_filterbank(N_MELS, 512)
    got = _metal.cepstra_staged(y, "hann", fb, 512, 128, True, 13, 0.0, 40.0)
    assert_cepstra(got, ref_cepstra(y, fb, 512, 128, 13, 0.0, 40.0))
    flat = _metal.cepstra_staged(y, "hann", fb, 512, 128, True, 13, 0.0, 0.0)
    assert np.allclose(flat, flat[:, :, :1], atol=1e-4 * np.abs(flat).max())


def test_no_coefficients(rng):
    y = signal(rng, 2)
    fb = mel_filterbank(N_MELS, 512)
    got = _metal.cepstra_staged(y, "hann", fb, 512, 128, True, 0, 0.0, -1.0)
    assert got.shape == (2, 0, 24)
    cap = DeviceTensor(y)
    out = DeviceTensor(np.zeros((2, 24, 0), np.float32))
    _metal.cepstra_resident(cap.cap, out.cap, "hann", fb, 512, 128, True, 0, 0.0, -1.0)
    assert out.untouched()
    cap.free()
    out.free()


# -- the gradient ------------------------------------------------------------------------------------------------


def cepstra_adjoint(gc, x, fb, n_fft, hop, n_out, lifter, top_db):
    return resident_many(_metal.cepstra_adjoint_resident, [gc, x], x, "hann", fb, n_fft, hop, True, n_out, lifter,
                         top_db, offsets=[8, 16], out_offset=24)


def ref_cepstra_linearised(x, v, fb, n_fft, hop, n_out, lifter, top_db):
    """The float64 derivative of the cepstra at x in the direction v: a floored element follows the item's peak."""
    X = ref_spectrum(x, n_fft, hop)
    dM = mel_linearised(X, ref_spectrum(v, n_fft, hop), fb, 2, "db", 1e-10)
    if top_db >= 0:
        M = ref_db_mel(x, fb, n_fft, hop)
        for b in range(M.shape[0]):
            peak = np.unravel_index(np.argmax(M[b]), M[b].shape)
            dM[b] = np.where(M[b] >= M[b][peak] - top_db, dM[b], dM[b][peak])
    return np.einsum("km,bmt->bkt", dct_rows(n_out, fb.shape[0], lifter), dM)


ADJ_CASES = [(512, 128, -1.0, 13), (512, 128, 40.0, 13), (512, 128, 0.0, 13), (34, 8, 40.0, 20)]


@pytest.mark.parametrize("n_fft,hop,top_db,n_out", ADJ_CASES)
def test_adjoint(rng, n_fft, hop, top_db, n_out):
    x = signal(rng, 2)
    fb = mel_filterbank(N_MELS, n_fft)
    gc = rng.standard_normal((2, n_out, 1 + LENGTH // hop)).astype(np.float32)
    gx = cepstra_adjoint(gc, x, fb, n_fft, hop, n_out, 22.0, top_db)
    v = rng.standard_normal(x.shape)
    lhs = np.sum(ref_cepstra_linearised(x, v, fb, n_fft, hop, n_out, 22.0, top_db) * gc)
    assert abs(lhs - np.dot(v.ravel(), gx.ravel().astype(np.float64))) <= 1e-4 * np.linalg.norm(v) * np.linalg.norm(gx)
    gm = _cpu.cepstra_adjoint_cpu(gc, x, "hann", fb, n_fft, hop, True, n_out, 22.0, top_db)
    assert rel_err(gx, _cpu.mel_adjoint_cpu(gm, x, "hann", fb, n_fft, hop, True, 2.0, "db")) <= 1e-4


@pytest.mark.parametrize("n_fft,hop,n", [(512, 128, LENGTH), (34, 8, 400)])
@pytest.mark.parametrize("bank", FILTERBANKS)
def test_adjoint_of_any_filterbank(rng, bank, n_fft, hop, n):
    """However many bands weight a bin: the float64 derivative and _cpu's chain, with a floor."""
    x = signal(rng, 2, n)
    fb = filterbank(bank, N_MELS, n_fft)
    n_out = min(13, len(fb))
    gc = rng.standard_normal((2, n_out, 1 + n // hop)).astype(np.float32)
    gx = cepstra_adjoint(gc, x, fb, n_fft, hop, n_out, 22.0, 40.0)
    v = rng.standard_normal(x.shape)
    lhs = np.sum(ref_cepstra_linearised(x, v, fb, n_fft, hop, n_out, 22.0, 40.0) * gc)
    assert abs(lhs - np.dot(v.ravel(), gx.ravel().astype(np.float64))) <= 1e-4 * np.linalg.norm(v) * np.linalg.norm(gx)
    gm = _cpu.cepstra_adjoint_cpu(gc, x, "hann", fb, n_fft, hop, True, n_out, 22.0, 40.0)
    assert rel_err(gx, _cpu.mel_adjoint_cpu(gm, x, "hann", fb, n_fft, hop, True, 2.0, "db")) <= 1e-4


def test_adjoint_lifter_changes_only_the_table(rng):
    x = signal(rng, 1)
    fb = mel_filterbank(N_MELS, 512)
    gc = rng.standard_normal((1, 13, 24)).astype(np.float32)
    cepstra_adjoint(gc, x, fb, 512, 128, 13, 22.0, 40.0)
    before = T.pipeline_keys()
    gx = cepstra_adjoint(gc, x, fb, 512, 128, 13, 5.0, 40.0)
    assert T.pipeline_keys() == before
    gm = _cpu.cepstra_adjoint_cpu(gc, x, "hann", fb, 512, 128, True, 13, 5.0, 40.0)
    assert rel_err(gx, _cpu.mel_adjoint_cpu(gm, x, "hann", fb, 512, 128, True, 2.0, "db")) <= 1e-4


def test_adjoint_of_no_coefficients_is_zero(rng):
    x = signal(rng, 2)
    gx = cepstra_adjoint(np.zeros((2, 0, 24), np.float32), x, mel_filterbank(N_MELS, 512), 512, 128, 0, 0.0, -1.0)
    assert np.array_equal(gx, np.zeros_like(gx))


# -- errors ------------------------------------------------------------------------------------------------------


def F(*shape, dtype=np.float32):
    return np.zeros(shape, dtype)


FB = mel_filterbank(N_MELS, 512)
Y = F(2, 3000)


def staged(t, y=Y, fb=FB, n_fft=512, hop=128, n_out=13, eps=1e-10):
    _metal.cepstra_staged(y, "hann", fb, n_fft, hop, True, n_out, 0.0, -1.0, eps)


def res(t, y=Y, out=F(2, 24, 13), fb=FB, n_fft=512, hop=128, n_out=13, eps=1e-10):
    _metal.cepstra_resident(t(y), t(out), "hann", fb, n_fft, hop, True, n_out, 0.0, -1.0, eps)


def adj(t, gc=F(2, 13, 24), x=Y, gx=Y, fb=FB, n_fft=512, hop=128, n_out=13, eps=1e-10):
    _metal.cepstra_adjoint_resident(t(gc), t(x), t(gx), "hann", fb, n_fft, hop, True, n_out, 0.0, 40.0, eps)


def cpu(t, n_out=13):
    _cpu.cepstra_cpu(Y, "hann", FB, 512, 128, True, n_out, 0.0, -1.0)


def cpu_adj(t, n_out=13):
    _cpu.cepstra_adjoint_cpu(F(2, n_out, 24), Y, "hann", FB, 512, 128, True, n_out, 0.0, 40.0)


ERRORS = [
    (staged, dict(hop=0), ValueError, r"^cepstra: hop must be positive$"),
    (staged, dict(n_out=-1), ValueError, r"^cepstra: n_out must not be negative, got -1$"),
    (staged, dict(y=F(3000)), ValueError, r"^cepstra: expected a 2-D \(batch, samples\) array$"),
    (staged, dict(fb=FB[:, 1:]), ValueError, r"^cepstra: filterbank has 256 bins; expected n_fft/2\+1 = 257$"),
    (staged, dict(fb=FB[0]), ValueError, r"cepstra: filterbank must be 2-D \(n_mels, n_fft/2\+1\), got 1-D"),
    (staged, dict(y=F(2, 200)), ValueError, r"^cepstra"),  # shorter than the reflect padding
    (res, dict(n_fft=0), ValueError, r"^cepstra: n_fft must be positive, got 0$"),
    (res, dict(n_out=-2), ValueError, r"^cepstra: n_out must not be negative, got -2$"),
    (res, dict(y=F(2, 3000, dtype=np.float16)), ValueError, r"^cepstra: y must be float32$"),
    (res, dict(y=F(6000)), ValueError, r"^cepstra: expected a 2-D \(batch, samples\) array$"),
    (res, dict(out=F(2, 24, 12)), ValueError, r"^cepstra: out must be float32 of shape \(2, 24, 13\) or \(624,\), got float32 of shape \(2, 24, 12\)$"),
    (res, dict(out=F(2, 24, 13, dtype=np.float16)), ValueError, r"^cepstra: out must be float32 of shape"),
    (adj, dict(hop=-1), ValueError, r"^cepstra_adjoint: hop must be positive$"),
    (adj, dict(n_out=-1), ValueError, r"^cepstra_adjoint: n_out must not be negative, got -1$"),
    (adj, dict(gc=F(2, 13, 24, dtype=np.float16)), ValueError,
     r"^cepstra_adjoint: gc and x must be float32 \(half gradients compute in f32 - upcast the tensors\)$"),
    (adj, dict(x=F(6000)), ValueError, r"^cepstra_adjoint: expected a 2-D \(batch, samples\) array$"),
    (adj, dict(fb=FB[:, 1:]), ValueError, r"^cepstra_adjoint: filterbank has 256 bins; expected n_fft/2\+1 = 257$"),
    (adj, dict(gc=F(2, 24, 13)), ValueError, r"^cepstra_adjoint: gc must be \(batch, n_out, frames of x\)$"),
    (adj, dict(gc=F(2, 13, 23)), ValueError, r"^cepstra_adjoint: gc must be"),
    (adj, dict(gx=F(2, 2999)), ValueError, r"^cepstra_adjoint: gx must be float32 of shape \(2, 3000\) or \(6000,\)"),
    # Rows past the band count would alias lower ones: both modules refuse them.
    *[(entry, dict(n_out=21), ValueError, rf"^{op}: n_out \(21\) must not exceed the band count \(20\)$")
      for entry, op in ((staged, "cepstra"), (res, "cepstra"), (adj, "cepstra_adjoint"), (cpu, "cepstra"),
                        (cpu_adj, "cepstra_adjoint"))],
    # eps is written into the dB kernels' text.
    (staged, dict(eps=np.nan), ValueError, r"^cepstra: eps must be finite, got nan$"),
    (res, dict(eps=np.inf), ValueError, r"^cepstra: eps must be finite, got inf$"),
    (adj, dict(eps=-np.inf), ValueError, r"^cepstra_adjoint: eps must be finite, got -inf$"),
]


@pytest.mark.parametrize("entry,kwargs,exc,message", ERRORS)
def test_errors(tensors, entry, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        entry(tensors, **kwargs)


def test_entries_need_a_device(run_python):
    code = (
        "import numpy as np\n"
        "from tonvik import _metal\n"
        "for f in (lambda: _metal.cepstra_staged(np.zeros((1, 3000), np.float32), 'hann', np.zeros((20, 257)), 512,\n"
        "                                          128, True, 13, 0.0, -1.0),\n"
        "          lambda: _metal.cepstra_resident(None, None, 'hann', None, 512, 128, True, 13, 0.0, -1.0),\n"
        "          lambda: _metal.cepstra_adjoint_resident(None, None, None, 'hann', None, 512, 128, True, 13, 0.0,\n"
        "                                                  -1.0),\n"
        "          lambda: _metal.mel_adjoint_resident(None, None, None, 'hann', None, 512, 128, True, 'db', 1e-10, 2,\n"
        "                                              3000)):\n"
        "    try:\n"
        "        f()\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
    )
    lines = run_python(code, TONVIK_METAL_NO_DEVICE="1").splitlines()
    assert lines == ["no Metal device available"] * 4
