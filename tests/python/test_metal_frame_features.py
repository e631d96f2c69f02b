"""GPU RMS, onset strength and tonnetz with their gradients against _cpu (staged and resident, float32 and half),
float64 numpy references and dot-product tests."""
import numpy as np
import pytest
from metal_helpers import DeviceTensor, resident, resident_many

from tonvik import _cpu, _metal


def on_device(fn, inputs, out_like, *args):
    """fn(*input caps, out_cap, *args) through resident_many."""
    return resident_many(fn, inputs, out_like, *args, offsets=[16 * (i + 1) for i in range(len(inputs))],
                         out_offset=32)


def rms_frames(y, frame_length, hop, center):
    return np.asarray(_cpu.rms_cpu(np.zeros_like(y), frame_length, hop, center)).shape[1]


def f64_rms(y, frame_length, hop, center):
    """float64 RMS with periodic reflection (no repeated edge sample); one sample reads itself everywhere."""
    y = np.asarray(y, np.float64)
    n = y.shape[1]
    frames = rms_frames(y.astype(np.float32), frame_length, hop, center)
    pad = frame_length // 2 if center else 0
    q = np.arange(frames)[:, None] * hop - pad + np.arange(frame_length)[None, :]
    if n == 1:
        q = np.zeros_like(q)
    else:
        period = 2 * n - 2
        q = q % period
        q = np.where(q < n, q, period - q)
    return np.sqrt((y[:, q] ** 2).mean(-1))


# (samples, frame_length, hop, center): centred and not, frame length 1, a frame far longer than the signal (the
# padding folds several times), a one-sample signal, hop 0 (one frame).
RMS_CASES = ((3000, 512, 128, True), (3000, 512, 128, False), (500, 1, 7, True), (300, 2048, 256, True),
             (1, 4, 1, True), (1000, 64, 0, True), (777, 300, 100, False))


@pytest.mark.parametrize("n,frame_length,hop,center", RMS_CASES)
def test_rms(rng, n, frame_length, hop, center):
    y = rng.uniform(-1, 1, (3, n)).astype(np.float32)
    y[1, : n // 2] = 0  # frames of silence pass no gradient
    want = np.asarray(_cpu.rms_cpu(y, frame_length, hop, center))
    got = _metal.rms_staged(y, frame_length, hop, center)
    frames = want.shape[1]
    assert got.shape == want.shape
    assert np.allclose(got, want, rtol=1e-5, atol=1e-7)
    assert np.allclose(got, f64_rms(y, frame_length, hop, center), rtol=1e-5, atol=1e-7)
    args = (3, n, frames, frame_length, hop, center)
    res = resident(lambda x, o, *a: _metal.rms_resident(x, o, *a), y, want, *args, in_offset=16, out_offset=48)
    assert np.allclose(res, want, rtol=1e-5, atol=1e-7)
    gy = rng.standard_normal(want.shape).astype(np.float32)
    gx = on_device(lambda x, r, g, o, *a: _metal.rms_adjoint_resident(x, r, g, o, *a), [y, got, gy], y, *args)
    gx_cpu = np.asarray(_cpu.rms_adjoint_cpu(y, got, gy, frame_length, hop, center))
    assert np.allclose(gx, gx_cpu, rtol=1e-5, atol=1e-5 * np.abs(gx_cpu).max())
    # Dot product against a float64 central difference of the RMS.
    dx = rng.standard_normal(y.shape)
    h = 1e-6
    jdx = (f64_rms(y + h * dx, frame_length, hop, center) - f64_rms(y - h * dx, frame_length, hop, center)) / (2 * h)
    live = want > 1e-3  # away from the kink at zero
    assert abs(np.sum(jdx * gy * live) - np.sum(dx * gx)) <= 1e-4 * np.sum(np.abs(jdx * gy))
    assert np.all(gx[1, : n // 2 - frame_length] == 0)


def test_rms_half(rng):
    y = rng.uniform(-1, 1, (2, 2000)).astype(np.float16)
    want = np.asarray(_cpu.rms_cpu(y.astype(np.float32), 256, 64, True))
    got = resident(lambda x, o, *a: _metal.rms_resident(x, o, *a), y, want.astype(np.float16), 2, 2000,
                   want.shape[1], 256, 64, True)
    assert got.dtype == np.float16 and np.abs(got - want).max() <= 1e-3


def spectrogram(rng, batch, bins, frames):
    S = rng.uniform(0, 1, (batch, bins, frames)).astype(np.float32)
    S[0, :, 3] = S[0, :, 2]  # equal neighbours: no rise, no gradient
    return S


@pytest.mark.parametrize("frames", [1, 9])
def test_onset_strength(rng, frames):
    S = spectrogram(rng, 2, 300, frames) if frames > 3 else rng.uniform(0, 1, (2, 300, frames)).astype(np.float32)
    want = np.asarray(_cpu.onset_strength_band_cpu(S))
    got = _metal.onset_strength_staged(S)
    assert got.shape == (2, frames) and np.allclose(got, want, rtol=1e-5, atol=1e-7)
    fm = np.ascontiguousarray(S.transpose(0, 2, 1))  # (batch, frames, bins) as the resident forms read it
    res = on_device(lambda m, o, *a: _metal.onset_strength_resident(m, o, *a), [fm], want, 2, frames, 300)
    assert np.allclose(res, np.asarray(_cpu.onset_strength_cpu(fm.reshape(-1, 300), 2, frames)).reshape(2, frames), rtol=1e-5)
    gy = rng.standard_normal((2, frames)).astype(np.float32)
    gm = on_device(lambda m, g, o, *a: _metal.onset_strength_adjoint_resident(m, g, o, *a), [fm, gy], fm, 2, frames,
                   300)
    want_g = np.asarray(_cpu.onset_strength_band_adjoint_cpu(S, gy)).transpose(0, 2, 1)
    assert np.allclose(gm, want_g, rtol=1e-5, atol=1e-7)
    if frames == 1:
        assert np.all(res == 0) and np.all(gm == 0)
    else:
        assert np.all(gm[0, 3][S[0, :, 4] <= S[0, :, 3]] == 0)
        # Dot product against the float64 flux, piecewise linear away from ties.
        dS = rng.standard_normal(fm.shape)
        dS[0, 2:4] = 0  # the flux has no derivative at the tie

        def flux(m):
            d = np.diff(np.asarray(m, np.float64), axis=1)
            return np.concatenate([np.zeros((2, 1)), np.maximum(d, 0).mean(-1)], axis=1)

        h = 1e-7
        jd = (flux(fm + h * dS) - flux(fm - h * dS)) / (2 * h)
        assert abs(np.sum(jd * gy) - np.sum(dS * gm)) <= 1e-4 * np.sum(np.abs(jd * gy))


def test_onset_strength_keeps_nan_as_the_cpu_does(rng):
    """A NaN bin spoils the rises into and out of its frame on both modules; no gradient reaches it."""
    S = rng.uniform(0, 1, (1, 300, 5)).astype(np.float32)
    S[0, 7, 2] = np.nan
    want = np.asarray(_cpu.onset_strength_band_cpu(S))
    assert np.array_equal(np.isnan(want), [[False, False, True, True, False]])
    np.testing.assert_allclose(_metal.onset_strength_staged(S), want, rtol=1e-5)
    fm = np.ascontiguousarray(S.transpose(0, 2, 1))
    got = on_device(lambda m, o, *a: _metal.onset_strength_resident(m, o, *a), [fm], want, 1, 5, 300)
    np.testing.assert_allclose(got, want, rtol=1e-5)
    gy = rng.standard_normal((1, 5)).astype(np.float32)
    gm = on_device(lambda m, g, o, *a: _metal.onset_strength_adjoint_resident(m, g, o, *a), [fm, gy], fm, 1, 5, 300)
    want_g = np.asarray(_cpu.onset_strength_band_adjoint_cpu(S, gy)).transpose(0, 2, 1)
    assert not np.isnan(want_g).any() and want_g[0, 2, 7] == 0
    np.testing.assert_allclose(gm, want_g, rtol=1e-5, atol=1e-7)


def test_onset_half(rng):
    fm = rng.uniform(0, 1, (1, 6, 100)).astype(np.float16)
    want = np.asarray(_cpu.onset_strength_cpu(fm.astype(np.float32).reshape(6, 100), 1, 6)).reshape(1, 6)
    got = on_device(lambda m, o, *a: _metal.onset_strength_resident(m, o, *a), [fm], want.astype(np.float16), 1, 6,
                    100)
    assert got.dtype == np.float16 and np.abs(got - want).max() <= 1e-3


def basis64():
    """The 6 x 12 basis in float64, its zeros exact."""
    rows = []
    for a, r in ((7 * np.pi / 6, 1.0), (3 * np.pi / 2, 1.0), (2 * np.pi / 3, 0.5)):
        p = np.arange(12)
        rows += [r * np.sin(p * a), r * np.cos(p * a)]
    b = np.array(rows)
    return np.where(np.abs(b) < 1e-12, 0.0, b)


def test_tonnetz(rng):
    C = rng.uniform(0, 1, (2, 12, 7)).astype(np.float32)
    C[0, :, 1] = 0  # silence
    C[0, :, 2] = 0
    C[0, 4, 2] = 0.7  # one class
    C[1, :, 3] = rng.uniform(-1, 0.1, 12)  # a sum at or below 0 is silence too
    C[1, :, 3] -= max(C[1, :, 3].sum(), 0) / 12 + 1e-3
    want = np.asarray(_cpu.tonnetz_band_cpu(C))
    got = _metal.tonnetz_staged(C)
    assert got.shape == (2, 6, 7) and np.allclose(got, want, rtol=1e-5, atol=1e-6)
    S = C.sum(1, dtype=np.float64)
    ref = np.einsum("dp,bpt->bdt", basis64(), C.astype(np.float64)) / np.where(S > 0, S, 1)[:, None]
    assert np.allclose(got, np.where(S[:, None] > 0, ref, 0), atol=2e-6)
    assert np.all(got[0, :, 1] == 0) and np.all(got[1, :, 3] == 0)
    # One class: the basis column itself, exactly as float32.
    assert np.array_equal(got[0, :, 2], basis64()[:, 4].astype(np.float32))
    rows = np.ascontiguousarray(C.transpose(0, 2, 1)).reshape(14, 12)
    res = on_device(lambda c, o, *a: _metal.tonnetz_resident(c, o, *a), [rows], np.zeros((14, 6), np.float32), 14)
    assert np.allclose(res, got.transpose(0, 2, 1).reshape(14, 6), rtol=1e-6, atol=1e-7)
    gy = rng.standard_normal((14, 6)).astype(np.float32)
    gc = on_device(lambda c, g, o, *a: _metal.tonnetz_adjoint_resident(c, g, o, *a), [rows, gy], rows, 14)
    gy_band = np.ascontiguousarray(gy.reshape(2, 7, 6).transpose(0, 2, 1))
    want_g = np.asarray(_cpu.tonnetz_band_adjoint_cpu(C, gy_band)).transpose(0, 2, 1).reshape(14, 12)
    assert np.allclose(gc, want_g, rtol=1e-5, atol=1e-6)
    assert np.all(gc[1] == 0)  # silence
    # Dot product with the exact float64 derivative (B - y) / S on frames of positive sum.
    dc = rng.standard_normal(rows.shape)
    r64 = rows.astype(np.float64)
    s = r64.sum(1)
    live = s > 0
    y = r64 @ basis64().T / np.where(live, s, 1)[:, None]
    jd = ((dc @ basis64().T) - y * dc.sum(1)[:, None]) / np.where(live, s, 1)[:, None]
    assert abs(np.sum(jd[live] * gy[live]) - np.sum(dc * gc)) <= 1e-5 * np.sum(np.abs(jd[live] * gy[live]))


def test_tonnetz_half(rng):
    rows = rng.uniform(0, 1, (5, 12)).astype(np.float16)
    want = np.asarray(_cpu.tonnetz_band_cpu(rows.astype(np.float32).T[None]))[0].T
    got = on_device(lambda c, o, *a: _metal.tonnetz_resident(c, o, *a), [rows], np.zeros((5, 6), np.float16), 5)
    assert got.dtype == np.float16 and np.abs(got - want).max() <= 2e-3


def test_positional_only_and_errors():
    x = DeviceTensor(np.zeros((2, 100), np.float32))
    small = DeviceTensor(np.zeros(4, np.float32))
    half = DeviceTensor(np.zeros((2, 100), np.float16))
    chroma = DeviceTensor(np.zeros((10, 12), np.float32))
    plane = DeviceTensor(np.zeros((1, 3, 40), np.float32))
    past_64_bits = DeviceTensor(np.zeros((2, 100), np.float32), shape=[2 ** 62, 8])
    calls = [
        (_metal.rms_staged, dict(y=np.zeros((1, 10)), frame_length=4, hop=2, center=True)),
        (_metal.rms_resident, dict(x_cap=None)),
        (_metal.rms_adjoint_resident, dict(x_cap=None)),
        (_metal.onset_strength_staged, dict(S=np.zeros((1, 2, 3)))),
        (_metal.onset_strength_resident, dict(m_cap=None)),
        (_metal.onset_strength_adjoint_resident, dict(m_cap=None)),
        (_metal.tonnetz_staged, dict(chroma=np.zeros((1, 12, 3)))),
        (_metal.tonnetz_resident, dict(c_cap=None)),
        (_metal.tonnetz_adjoint_resident, dict(c_cap=None)),
    ]
    for fn, kw in calls:
        with pytest.raises(TypeError):
            fn(**kw)
    cases = [
        (lambda: _metal.rms_staged(np.zeros(10), 4, 2, True), "rms: expected a 2-D (batch, samples) array"),
        (lambda: _metal.rms_staged(np.zeros((1, 10)), 0, 2, True), "rms: frame_length must be positive"),
        (lambda: _metal.rms_staged(np.zeros((1, 10)), 4, -1, True), "rms: hop must not be negative"),
        (lambda: _metal.onset_strength_staged(np.zeros((2, 3))), "onset_strength: expected a 3-D (batch, bins, frames) array"),
        (lambda: _metal.tonnetz_staged(np.zeros((1, 13, 3))), "tonnetz: chroma must be (batch, 12, frames), got (1, 13, 3)"),
        (lambda: _metal.tonnetz_staged(np.zeros((12, 3))),
         "tonnetz: chroma must be (batch, 12, frames), got (12, 3)"),
        (lambda: _metal.rms_resident(x.cap, small.cap, 2, 100, 51, 4, 2, True), "holds"),
        (lambda: _metal.rms_resident(x.cap, x.cap, 3, 100, 51, 4, 2, True), "holds"),
        (lambda: _metal.rms_resident(half.cap, x.cap, 2, 100, 51, 4, 2, True), "rms: out must have the input's"),
        (lambda: _metal.rms_resident(x.cap, x.cap, -1, 100, 5, 4, 2, True), "rms: sizes must not be negative"),
        (lambda: _metal.rms_adjoint_resident(half.cap, x.cap, x.cap, x.cap, 2, 100, 51, 4, 2, True),
         "rms_adjoint: x must be float32"),
        (lambda: _metal.rms_adjoint_resident(x.cap, x.cap, small.cap, x.cap, 2, 100, 51, 4, 2, True), "holds"),
        (lambda: _metal.onset_strength_resident(x.cap, small.cap, 2, 10, 10, ), "holds"),
        (lambda: _metal.onset_strength_resident(x.cap, x.cap, 2, 10, 11), "holds"),
        (lambda: _metal.onset_strength_adjoint_resident(x.cap, small.cap, x.cap, 2, 10, 10), "holds"),
        (lambda: _metal.tonnetz_resident(x.cap, small.cap, 10), "holds"),
        (lambda: _metal.tonnetz_resident(x.cap, x.cap, 17), "holds"),
        # An input read by the sizes given holds exactly their elements: a longer one would be read at their strides.
        (lambda: _metal.rms_resident(x.cap, x.cap, 2, 99, 50, 4, 2, True),
         "rms: x holds 200 elements, the sizes given read 198"),
        (lambda: _metal.rms_adjoint_resident(x.cap, small.cap, small.cap, x.cap, 2, 100, 51, 4, 2, True),
         "rms_adjoint: rms holds 4 elements, the sizes given read 102"),
        # Only the frame count the framing makes.
        (lambda: _metal.rms_resident(x.cap, x.cap, 2, 100, 5, 4, 2, True),
         "rms: frames must be 51 (length 100, frame_length 4, hop 2, centred), got 5"),
        (lambda: _metal.onset_strength_resident(x.cap, x.cap, 2, 10, 9), "onset_strength: m holds 200 elements"),
        (lambda: _metal.onset_strength_adjoint_resident(plane.cap, small.cap, plane.cap, 1, 3, 40),
         "onset_strength_adjoint: gy holds 4 elements, the sizes given read 3"),
        (lambda: _metal.tonnetz_resident(x.cap, x.cap, 16),
         "tonnetz: chroma holds 200 elements, the sizes given read 192"),
        (lambda: _metal.tonnetz_adjoint_resident(chroma.cap, x.cap, chroma.cap, 10),
         "tonnetz_adjoint: gy holds 200 elements, the sizes given read 60"),
        (lambda: _metal.tonnetz_adjoint_resident(chroma.cap, half.cap, x.cap, 10),
         "tonnetz_adjoint: gy must be float32"),
        # A declared count past 64 bits is named as such, not as the saturated count.
        (lambda: _metal.rms_resident(past_64_bits.cap, x.cap, 2, 100, 51, 4, 2, True),
         "rms: x holds 2^64 or more elements, the sizes given read 200"),
    ]
    try:
        for call, text in cases:
            with pytest.raises(ValueError) as info:
                call()
            assert text in str(info.value)
    finally:
        for t in (x, small, half, chroma, plane, past_64_bits):
            t.free()


def test_empty_inputs():
    assert _metal.rms_staged(np.zeros((0, 3000), np.float32), 512, 128, True).shape == (0, 3000 // 128 + 1)
    assert _metal.onset_strength_staged(np.zeros((0, 300, 9), np.float32)).shape == (0, 9)
    assert _metal.tonnetz_staged(np.zeros((2, 12, 0), np.float32)).shape == (2, 6, 0)
