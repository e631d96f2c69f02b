"""Hostile inputs to the _cpu functions: misaligned and byte-swapped arrays, values that
once gave garbage instead of an error, errors of the wrong kind, and refusals that must
come before any costly work. Oracles: numpy.fft, librosa's conventions written in numpy,
and the same call on a well-formed copy of the input."""

import resource

import numpy as np
import pytest

from tonvik import _cpu

N_FFT, HOP, SAMPLES, FRAMES = 16, 4, 64, 17  # centred framing: 64 / 4 + 1 frames
BINS = N_FFT // 2 + 1
N_BINS, CQT_FRAMES = 6, 8  # two octaves of three rows


def arrays():
    """Valid arguments for every array that a _cpu function reads, by name."""
    rng = np.random.default_rng(7)
    r = lambda *shape: rng.standard_normal(shape)
    c = lambda *shape: r(*shape) + 1j * r(*shape)
    pos = lambda *shape: rng.uniform(0.1, 1.0, shape)
    return dict(
        x=c(3, 8), xr=r(3, 10), X=c(3, 5), y=r(2, SAMPLES), window=pos(N_FFT), gX=c(2, FRAMES, BINS),
        gS=r(2, FRAMES, BINS), Z=c(2, FRAMES, BINS), gy=r(2, SAMPLES), S=pos(2, FRAMES, BINS),
        ang=np.exp(1j * r(2, FRAMES, BINS)), fb=pos(5, BINS), gM=r(2, FRAMES, 5), S2=pos(3, 10), g2=r(3, 10),
        D=r(3, 10), M3=pos(2, 5, 7), P=pos(9, 5), M2=pos(7, 5), gP=r(7, 9), gC=r(2, 4, FRAMES),
        taps=r(65), re0=r(3, BINS), im0=r(3, BINS), re1=r(3, BINS), im1=r(3, BINS),
        gQ=c(2, N_BINS, CQT_FRAMES), C=c(2, N_BINS, CQT_FRAMES), y0=r(2, SAMPLES), b0=c(3, BINS), b1=c(3, BINS),
        classes=np.array([0, 1, 2, 0, 1, 2], np.int64), gK=r(2, 3, CQT_FRAMES),
        ka=r(3, 20), kb=r(1, 5), kc=c(3, 20), kg=r(3, 24), F=r(4, 30), rms=pos(2, FRAMES), grms=r(2, FRAMES),
        Sf=pos(2 * FRAMES, BINS), Sb=pos(2, BINS, FRAMES), go=r(2, FRAMES), K=pos(2 * FRAMES, 12),
        Kb=pos(2, 12, FRAMES), gT=r(2, 6, FRAMES), gs=r(2 * FRAMES),
        fb_b=r(3), fa=np.array([-0.5, 0.06]), xh=r(2, 2), yh=r(2, 2), B=r(2, 3),
        bt=np.array([0, 2, BINS], np.int32), bq=np.array([1, 3], np.int32), gc=r(2 * FRAMES, 2),
    )


def octaves(a):
    return [(0, HOP, N_FFT, 0, a["re0"], a["im0"]), (1, HOP, N_FFT, 3, a["re1"], a["im1"])]


CQT = dict(n_levels=2, n_bins=N_BINS, frames=CQT_FRAMES)

# Every _cpu function with array arguments: (the arrays it reads, the call on such a dict).
CALLS = {
    "fft_cpu": (["x"], lambda a: _cpu.fft_cpu(a["x"], False)),
    "rfft_cpu": (["xr"], lambda a: _cpu.rfft_cpu(a["xr"])),
    "irfft_cpu": (["X"], lambda a: _cpu.irfft_cpu(a["X"], 8)),
    "stft_cpu": (["y", "window"], lambda a: _cpu.stft_cpu(a["y"], a["window"], N_FFT, HOP, True, "complex")),
    "stft_adjoint_cpu": (["gX", "window"],
                         lambda a: _cpu.stft_adjoint_cpu(a["gX"], a["window"], N_FFT, HOP, True, SAMPLES)),
    "stft_adjoint_mode_cpu": (["gS", "y", "window"], lambda a: _cpu.stft_adjoint_mode_cpu(
        a["gS"], a["y"], a["window"], N_FFT, HOP, True, "magnitude")),
    "istft_cpu": (["Z", "window"], lambda a: _cpu.istft_cpu(a["Z"], a["window"], N_FFT, HOP, True)),
    "istft_adjoint_cpu": (["gy", "window"],
                          lambda a: _cpu.istft_adjoint_cpu(a["gy"], a["window"], N_FFT, HOP, True, FRAMES)),
    "griffinlim_cpu": (["S", "ang", "window"], lambda a: _cpu.griffinlim_cpu(
        a["S"], a["ang"], a["window"], N_FFT, HOP, True, 2, 0.5)),
    "mel_cpu": (["y", "window", "fb"],
                lambda a: _cpu.mel_cpu(a["y"], a["window"], a["fb"], N_FFT, HOP, True, 2.0, "db")),
    "mel_adjoint_cpu": (["gM", "y", "window", "fb"], lambda a: _cpu.mel_adjoint_cpu(
        a["gM"], a["y"], a["window"], a["fb"], N_FFT, HOP, True, 2.0, "db")),
    "db_cpu": (["S2"], lambda a: _cpu.db_cpu(a["S2"], 10.0, 1e-10, 0.0, 80.0, True)),
    "db_adjoint_cpu": (["S2", "g2"], lambda a: _cpu.db_adjoint_cpu(a["S2"], a["g2"], 10.0, 1e-10, 80.0, True)),
    "db_inv_cpu": (["D"], lambda a: _cpu.db_inv_cpu(a["D"], 10.0, 1.0)),
    "inverse_mel_scale_plane_cpu": (["M3", "P"], lambda a: _cpu.inverse_mel_scale_plane_cpu(a["M3"], a["P"], True)),
    "inverse_mel_scale_adjoint_cpu": (["M2", "P", "gP"], lambda a: _cpu.inverse_mel_scale_adjoint_cpu(
        a["M2"], a["P"], a["gP"], True)),
    "cepstra_cpu": (["y", "window", "fb"], lambda a: _cpu.cepstra_cpu(
        a["y"], a["window"], a["fb"], N_FFT, HOP, True, 4, 22.0, 80.0)),
    "cepstra_adjoint_cpu": (["gC", "y", "window", "fb"], lambda a: _cpu.cepstra_adjoint_cpu(
        a["gC"], a["y"], a["window"], a["fb"], N_FFT, HOP, True, 4, 22.0, 80.0)),
    "cqt_cpu": (["y", "taps", "re0", "im0", "re1", "im1"],
                lambda a: _cpu.cqt_cpu(a["y"], octaves=octaves(a), taps=a["taps"], output="complex", **CQT)),
    "cqt_adjoint_cpu": (["gQ", "y", "taps", "re0", "im0", "re1", "im1"], lambda a: _cpu.cqt_adjoint_cpu(
        a["gQ"], a["y"], octaves=octaves(a), taps=a["taps"], output="complex", **CQT)),
    "icqt_cg_cpu": (["C", "y0", "taps", "re0", "im0", "re1", "im1"], lambda a: _cpu.icqt_cg_cpu(
        a["C"], a["y0"], octaves=octaves(a), taps=a["taps"], n_iter=2, **CQT)),
    "icqt_direct_cpu": (["C", "b0", "b1"], lambda a: _cpu.icqt_direct_cpu(
        a["C"], SAMPLES, N_BINS, CQT_FRAMES, 8, [(0, N_FFT, 0, 3, a["b0"]), (1, N_FFT, 3, 3, a["b1"])])),
    "chroma_cpu": (["y", "taps", "classes", "re0", "im0", "re1", "im1"], lambda a: _cpu.chroma_cpu(
        a["y"], octaves=octaves(a), taps=a["taps"], classes=a["classes"], n_chroma=3, **CQT)),
    "chroma_adjoint_cpu": (["gK", "y", "taps", "classes", "re0", "im0", "re1", "im1"],
                           lambda a: _cpu.chroma_adjoint_cpu(a["gK"], a["y"], octaves=octaves(a), taps=a["taps"],
                                                             classes=a["classes"], n_chroma=3, **CQT)),
    "conv_direct_cpu": (["ka", "kb"], lambda a: _cpu.conv_direct_cpu(a["ka"], a["kb"], 0, 24)),
    "conv_fft_cpu": (["ka", "kb"], lambda a: _cpu.conv_fft_cpu(a["ka"], a["kb"], 32, 0, 24)),
    "conv_cplx_cpu": (["kc", "kb"], lambda a: _cpu.conv_cplx_cpu(a["kc"], a["kb"], 32, 0, 24)),
    "conv_adjoint_cpu": (["kg", "kb"], lambda a: _cpu.conv_adjoint_cpu(a["kg"], a["kb"], 32, 0, 4, 20, False)),
    "delta_cpu": (["F"], lambda a: _cpu.delta_cpu(a["F"], 5, 2)),
    "rms_cpu": (["y"], lambda a: _cpu.rms_cpu(a["y"], N_FFT, HOP, True)),
    "rms_adjoint_cpu": (["y", "rms", "grms"],
                        lambda a: _cpu.rms_adjoint_cpu(a["y"], a["rms"], a["grms"], N_FFT, HOP, True)),
    "onset_strength_cpu": (["Sf"], lambda a: _cpu.onset_strength_cpu(a["Sf"], 2, FRAMES)),
    "onset_strength_band_cpu": (["Sb"], lambda a: _cpu.onset_strength_band_cpu(a["Sb"])),
    "onset_strength_band_adjoint_cpu": (["Sb", "go"],
                                        lambda a: _cpu.onset_strength_band_adjoint_cpu(a["Sb"], a["go"])),
    "tonnetz_cpu": (["K"], lambda a: _cpu.tonnetz_cpu(a["K"])),
    "tonnetz_band_cpu": (["Kb"], lambda a: _cpu.tonnetz_band_cpu(a["Kb"])),
    "tonnetz_band_adjoint_cpu": (["Kb", "gT"], lambda a: _cpu.tonnetz_band_adjoint_cpu(a["Kb"], a["gT"])),
    "lfilter_cpu": (["y", "fb_b", "fa", "xh", "yh"],
                    lambda a: _cpu.lfilter_cpu(a["y"], a["fb_b"], a["fa"], a["xh"], a["yh"])),
    "pinv_fat": (["B"], lambda a: _cpu.pinv_fat(a["B"])),
    "companion_pack": (["fb_b", "fa"], lambda a: _cpu.companion_pack(a["fb_b"], a["fa"], 3, 2)),
    "spectral_cpu": (["y", "window"], lambda a: _cpu.spectral_cpu(
        a["y"], a["window"], N_FFT, HOP, True, 1, 100.0, 2.0, 1e-10, 0.85)),
    "spectral_reduce_cpu": (["Sf"], lambda a: _cpu.spectral_reduce_cpu(a["Sf"], 2, 100.0, 2.0, 1e-10, 0.85)),
    "spectral_reduce_band_cpu": (["Sb"],
                                 lambda a: _cpu.spectral_reduce_band_cpu(a["Sb"], 3, 100.0, 2.0, 1e-10, 0.85)),
    "spectral_adjoint_cpu": (["Sf", "gs"],
                             lambda a: _cpu.spectral_adjoint_cpu(a["Sf"], a["gs"], 1, 100.0, 1.5, 1e-10)),
    "contrast_cpu": (["y", "window", "bt", "bq"], lambda a: _cpu.contrast_cpu(
        a["y"], a["window"], N_FFT, HOP, True, a["bt"], a["bq"], 1e-10, False)),
    "contrast_reduce_cpu": (["Sf", "bt", "bq"],
                            lambda a: _cpu.contrast_reduce_cpu(a["Sf"], a["bt"], a["bq"], 1e-10, True)),
    "contrast_reduce_band_cpu": (["Sb", "bt", "bq"],
                                 lambda a: _cpu.contrast_reduce_band_cpu(a["Sb"], a["bt"], a["bq"], 1e-10, False)),
    "contrast_adjoint_cpu": (["Sf", "gc", "bt", "bq"],
                             lambda a: _cpu.contrast_adjoint_cpu(a["Sf"], a["gc"], a["bt"], a["bq"], 1e-10, False)),
}
ARGUMENTS = [(name, key) for name, (keys, _) in CALLS.items() for key in keys]


def misaligned(a):
    """A copy of `a` whose data starts one byte past an aligned address."""
    buf = np.empty(a.nbytes + 1, np.uint8)
    view = np.frombuffer(buf.data, a.dtype, a.size, 1).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize("name, key", ARGUMENTS, ids=[f"{n}-{k}" for n, k in ARGUMENTS])
def test_misaligned_array_reads_as_its_aligned_copy(name, key):
    a = arrays()
    call = CALLS[name][1]
    want = call(a)
    a[key] = misaligned(a[key])
    np.testing.assert_array_equal(call(a), want, strict=True)


def test_misaligned_fft_out_is_refused():
    x = arrays()["x"]
    out = misaligned(np.zeros_like(x))
    with pytest.raises(ValueError, match="fft: out must be a C-contiguous, aligned complex128 array"):
        _cpu.fft_cpu(x, False, out=out)
    assert not out.any()


# Precision follows the value: double for float64, complex128 and wider, whatever the byte
# order or kind; numpy's transforms in float64 are the oracle.
@pytest.mark.parametrize("call, x, want_dtype, want", [
    (lambda x: _cpu.irfft_cpu(x, 8), np.arange(15.0).reshape(3, 5), np.float64, lambda x: np.fft.irfft(x, 8)),
    (lambda x: _cpu.fft_cpu(x, False), (np.arange(24.0) * (1 + 0.3j)).reshape(3, 8).astype(">c16"),
     np.complex128, np.fft.fft),
    (lambda x: _cpu.fft_cpu(x, True), (np.arange(24.0) * (1 - 2j)).reshape(3, 8).astype(np.clongdouble),
     np.complex128, lambda x: np.fft.ifft(x.astype(np.complex128))),
    (lambda x: _cpu.rfft_cpu(x), np.sin(np.arange(30.0)).reshape(3, 10).astype(">f8"), np.complex128, np.fft.rfft),
    (lambda x: _cpu.rfft_cpu(x), np.sin(np.arange(30.0)).reshape(3, 10).astype(np.longdouble), np.complex128,
     lambda x: np.fft.rfft(x.astype(np.float64))),
    (lambda x: _cpu.stft_cpu(x, "boxcar", 8, 8, False, "complex"),
     np.sin(np.arange(32.0)).reshape(1, 32).astype(np.longdouble), np.complex128,
     lambda x: np.fft.rfft(x.astype(np.float64).reshape(4, 8), axis=1).T[None]),
])
def test_precision_follows_the_value(call, x, want_dtype, want):
    got = call(x)
    assert got.dtype == want_dtype
    expected = want(x)
    assert np.abs(got - expected).max() <= 1e-13 * np.abs(expected).max()


def test_db_of_zeros_with_amin_zero_is_minus_infinity():
    # log10(0) is -inf, and a floor below -inf is -inf: librosa's power_to_db with amin 0.
    S = np.array([[0.0, 0.0, 0.0], [0.0, 1.0, 1e-12]])
    for dtype in (np.float64, np.float32):
        got = _cpu.db_cpu(S.astype(dtype), 10.0, 0.0, 0.0, 80.0, True)
        np.testing.assert_array_equal(got, np.array([[-np.inf] * 3, [-80.0, 0.0, -80.0]], dtype), strict=True)


def octave_entry(level=0, hop=HOP, n_fft=N_FFT, row_lo=0):
    a = arrays()
    return (level, hop, n_fft, row_lo, a["re0"], a["im0"])


def cqt(entries):
    a = arrays()
    return _cpu.cqt_cpu(a["y"], 1, entries, a["taps"], 3, CQT_FRAMES, "complex")


REFUSALS = [
    # Values that gave garbage.
    (lambda: _cpu.cepstra_cpu(arrays()["y"], "hann", arrays()["fb"], N_FFT, HOP, True, 6, 0.0, -1.0), ValueError,
     r"^cepstra: n_out \(6\) must not exceed the band count \(5\)$"),
    (lambda: _cpu.cepstra_adjoint_cpu(np.zeros((2, 6, FRAMES)), arrays()["y"], "hann", arrays()["fb"], N_FFT, HOP,
                                      True, 6, 0.0, -1.0), ValueError, r"n_out \(6\) must not exceed"),
    (lambda: _cpu.db_cpu(np.ones((2, 3)), 10.0, 1e-10, 0.0, -5.0, True), ValueError,
     r"^db: topdb must be non-negative when hastop is set, got -5$"),
    (lambda: _cpu.db_adjoint_cpu(np.ones((2, 3)), np.ones((2, 3)), 10.0, 1e-10, -0.5, True), ValueError,
     r"^db_adjoint: topdb must be non-negative when hastop is set, got -0.5$"),
    *[(lambda m=m: _cpu.griffinlim_cpu(arrays()["S"], arrays()["ang"], "hann", N_FFT, HOP, True, 2, m), ValueError,
       rf"^griffinlim: momentum must be finite and other than -1, got {text}$")
      for m, text in [(-1.0, "-1"), (np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")]],
    # Errors of the wrong kind or text.
    (lambda: _cpu.stft_cpu(np.zeros((1, 64)), "hann", 0, HOP, True, "power"), ValueError,
     r"^stft: n_fft must be positive, got 0$"),
    (lambda: _cpu.mel_cpu(np.zeros((1, 64)), "hann", np.ones((2, 1)), 0, HOP, True, 2.0, "power"), ValueError,
     r"^mel: n_fft must be positive, got 0$"),
    (lambda: cqt([octave_entry(), (1, HOP, N_FFT)]), ValueError,
     r"^cqt: octaves\[1\] has 3 items, needs 6: item 3 \(row_lo\) is missing$"),
    (lambda: cqt([octave_entry()[:5]]), ValueError, r"octaves\[0\] has 5 items, needs 6: item 5 \(basis_im\)"),
    (lambda: cqt([octave_entry(hop=4.0)]), TypeError, r"^cqt: octaves\[0\] item 1 \(hop\) must be an integer, got 4.0$"),
    (lambda: cqt([octave_entry(n_fft="16")]), TypeError, r"octaves\[0\] item 2 \(n_fft\) must be an integer, got '16'"),
    (lambda: cqt([octave_entry(row_lo=2**40)]), ValueError, r"octaves\[0\] item 3 \(row_lo\) is out of the int range"),
    (lambda: cqt([7]), TypeError, r"^cqt: octaves\[0\] must be a sequence of 6 items, got int$"),
    (lambda: _cpu.icqt_direct_cpu(np.zeros((1, 3, 2), complex), 16, 3, 2, 8, [(0, 8.5, 0, 3, np.zeros((3, 5)))]),
     TypeError, r"^icqt_direct: octaves\[0\] item 1 \(n_fft\) must be an integer, got "),
    (lambda: _cpu.icqt_direct_cpu(np.zeros((1, 3, 2), complex), 16, 3, 2, 8, [[0, 8, 0, 3]]), ValueError,
     r"^icqt_direct: octaves\[0\] has 4 items, needs 5: item 4 \(basis\) is missing$"),
    # An array that cannot be converted reports why, not a shape.
    (lambda: _cpu.stft_cpu(np.array([["a", "b"]]), "hann", N_FFT, HOP, True, "power"), ValueError,
     "could not convert string to float"),
    (lambda: _cpu.fft_cpu(np.array(["1+x"]), False), ValueError, "complex"),
    (lambda: _cpu.stft_cpu(np.broadcast_to(np.zeros(1), (1 << 20, 1 << 38)), "hann", N_FFT, HOP, True, "power"),
     MemoryError, "Unable to allocate"),
    (lambda: _cpu.istft_cpu(np.array([[["z"]]]), "hann", N_FFT, HOP, True), ValueError, "complex"),
]


@pytest.mark.parametrize("call, error, match", REFUSALS, ids=[f"{i}-{e.__name__}" for i, (_, e, _) in
                                                           enumerate(REFUSALS)])
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_octave_items_take_integer_like_values():
    want = cqt([octave_entry()])
    np.testing.assert_array_equal(cqt([list(octave_entry(np.int32(0), np.int64(HOP), np.uint16(N_FFT)))]), want)


# With n_fft 2**27 a window alone is 1 GiB in float64: a call refused for another argument
# must not build (or cache) it first. Zero frames or mel bands keep the arrays empty.
BIG = 2**27
BIG_BINS = BIG // 2 + 1
Y = np.zeros((1, 100))
EARLY_REFUSALS = {
    "stft_cpu": lambda: _cpu.stft_cpu(Y, "hann", BIG, 0, True, "power"),
    "stft_cpu output": lambda: _cpu.stft_cpu(Y, "hann", BIG, HOP, True, "powers"),
    "stft_adjoint_cpu": lambda: _cpu.stft_adjoint_cpu(np.zeros((1, 0, BIG_BINS), complex), "hann", BIG, 0, True, 100),
    "stft_adjoint_mode_cpu": lambda: _cpu.stft_adjoint_mode_cpu(np.zeros((1, 0, BIG_BINS)), Y, "hann", BIG, 0, True,
                                                                "magnitude"),
    "istft_cpu": lambda: _cpu.istft_cpu(np.zeros((1, 0, BIG_BINS), complex), "hann", BIG, 0, True),
    "istft_adjoint_cpu": lambda: _cpu.istft_adjoint_cpu(Y, "hann", BIG, 0, True, 0),
    "griffinlim_cpu": lambda: _cpu.griffinlim_cpu(np.zeros((1, 0, BIG_BINS)), np.zeros((1, 0, BIG_BINS), complex),
                                                  "hann", BIG, 0, True, 1, 0.0),
    "griffinlim_cpu momentum": lambda: _cpu.griffinlim_cpu(np.zeros((1, 0, BIG_BINS)),
                                                           np.zeros((1, 0, BIG_BINS), complex), "hann", BIG, HOP,
                                                           True, 1, -1.0),
    "mel_cpu": lambda: _cpu.mel_cpu(Y, "hann", np.zeros((0, BIG_BINS)), BIG, 0, True, 2.0, "power"),
    "mel_adjoint_cpu": lambda: _cpu.mel_adjoint_cpu(np.zeros((1, 0, 0)), Y, "hann", np.zeros((0, BIG_BINS)), BIG, 0,
                                                    True, 2.0, "power"),
    "cepstra_cpu": lambda: _cpu.cepstra_cpu(Y, "hann", np.zeros((0, BIG_BINS)), BIG, 0, True, 0, 0.0, -1.0),
    "cepstra_adjoint_cpu": lambda: _cpu.cepstra_adjoint_cpu(np.zeros((1, 0, 0)), Y, "hann", np.zeros((0, BIG_BINS)),
                                                            BIG, 0, True, 0, 0.0, -1.0),
    "contrast_cpu": lambda: _cpu.contrast_cpu(Y, "hann", BIG, 0, True, [0], np.zeros(0, np.int32), 1e-10, True),
    "contrast_cpu bands": lambda: _cpu.contrast_cpu(Y, "hann", BIG, HOP, True, [0, BIG_BINS + 1], [1], 1e-10, True),
}


@pytest.mark.parametrize("name", EARLY_REFUSALS)
def test_refusal_comes_before_the_window(name):
    _cpu.clear_plans()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    with pytest.raises(ValueError):
        EARLY_REFUSALS[name]()
    assert _cpu.plan_cache_size() == 0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 256 * 1024
