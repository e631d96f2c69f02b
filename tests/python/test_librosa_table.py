"""The README's librosa table, row by row against librosa.

The rows below are the table: each row's librosa call and `_cpu` call run on the README's chirp and on
noise, float64 and float32, in the names the README's blocks define, and must hold the closeness or the
difference the row states. The README's table must read exactly as these rows, so neither can change alone.
"""

import pathlib
import re
from typing import NamedTuple

import numpy as np
import pytest

librosa = pytest.importorskip("librosa")
from threadpoolctl import threadpool_limits  # noqa: E402  (scikit-learn's, which librosa needs)
from tonvik import _cpu  # noqa: E402

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# librosa's CQT frames its lowest octaves, a few hundred samples long here, with longer FFTs, and says so.
pytestmark = pytest.mark.filterwarnings("ignore:n_fft=.* is too large for input signal:UserWarning")

# The librosa calls a user of this library reaches for; the table has one row for each.
LIBROSA_CALLS = [
    "stft", "istft", "griffinlim", "feature.melspectrogram", "feature.mfcc", "power_to_db", "amplitude_to_db",
    "db_to_power", "feature.inverse.mel_to_stft", "cqt", "icqt", "feature.chroma_cqt", "feature.spectral_centroid",
    "feature.spectral_bandwidth", "feature.spectral_flatness", "feature.spectral_rolloff",
    "feature.spectral_contrast", "feature.rms", "onset.onset_strength", "feature.tonnetz", "feature.delta",
]

SIGNALS = ("chirp", "noise")
DTYPES = (np.float64, np.float32)


class Close(NamedTuple):
    """At most this far apart (the largest |difference| over librosa's largest |value|), per precision."""
    f64: float
    f32: float

    def texts(self):
        return [figure(self.f64), "float32 " + figure(self.f32)]


class Differs(NamedTuple):
    """This far apart, in float64: the difference the row states holds, neither vanishing nor growing."""
    lo: float
    hi: float

    def texts(self):
        return [f"{percent(self.lo)} to {percent(self.hi)}"]


class Check(NamedTuple):
    librosa: str                   # a librosa call, without the "librosa." prefix
    tonvik: str                    # the expression that stands for it
    bound: object                  # Close or Differs
    signals: tuple = SIGNALS


class Row(NamedTuple):
    librosa: str
    tonvik: str
    text: str                      # the closeness column; it states the figure of every check
    checks: tuple                  # the row's own calls first, then the variants its text states


def figure(x):
    return "0" if x == 0 else re.sub(r"e-0*", "e-", f"{x:.0e}")


def percent(x):
    return f"{x * 100:g}%"


def row(librosa_call, tonvik, text, bound, *variants):
    return Row(librosa_call, tonvik, text, (Check(librosa_call, tonvik, bound),) + variants)


STFT = '_cpu.stft_cpu(y, "hann", 2048, 512, True, "complex", pad_mode="constant")'
GRIFFINLIM = '_cpu.griffinlim_cpu(M.transpose(0, 2, 1), A.transpose(0, 2, 1), "hann", 2048, 512, True, 32, 0.99)'
MFCC = '_cpu.cepstra_cpu({y}, "hann", fb, 2048, 512, True, 20, 0.0, 80.0, pad_mode="constant")'
CQT = '_cpu.cqt_cpu(y, n84, oct84, taps, 84, frames, "complex")'
CHROMA = "_cpu.chroma_cpu(y, n252, oct252, taps, classes, 252, 12, frames)"
SPECTRAL = "_cpu.spectral_reduce_band_cpu(M, {stat}, sr / 2048, 2.0, 1e-10, 0.85)"
SPECTRAL_SIGNAL = '_cpu.spectral_cpu(y, "hann", 2048, 512, True, {stat}, sr / 2048, 2.0, 1e-10, 0.85)'
CONTRAST = "_cpu.contrast_reduce_band_cpu(M, bt, bq, 1e-10, {linear})"
BATCH = "np.r_[y, y / 1e5]"


def spectral_row(name, stat, text, bound, sr=True):
    call = f"feature.{name}(y=y{', sr=sr' if sr else ''})"
    reflect = call[:-1] + ', pad_mode="reflect")'
    return row(call, SPECTRAL.format(stat=stat), text, bound,
               Check(reflect, SPECTRAL_SIGNAL.format(stat=stat), bound))


ROWS = [
    row("stft(y)", STFT, "2e-15, float32 1e-6", Close(2e-15, 1e-6)),
    row("istft(X)", '_cpu.istft_cpu(X, "hann", 2048, 512, True, band_major=True)', "2e-15, float32 1e-6",
        Close(2e-15, 1e-6)),
    row("griffinlim(M, rng=0)", GRIFFINLIM,
        'differs, its re-analyses pad by reflection: 80% to 150%; librosa\'s `pad_mode="reflect"`: 1e-12, '
        "float32 3e-4",
        Differs(0.8, 1.5),
        Check('griffinlim(M, rng=0, pad_mode="reflect")', GRIFFINLIM, Close(1e-12, 3e-4))),
    row("feature.melspectrogram(y=y, sr=sr)",
        '_cpu.mel_cpu(y, "hann", fb, 2048, 512, True, 2.0, "power", pad_mode="constant")',
        "2e-15, float32 1e-6", Close(2e-15, 1e-6)),
    row("feature.mfcc(y=y, sr=sr)", MFCC.format(y="y"),
        "1e-7 (`eps` 1e-10 enters the logarithm), float32 2e-6; the 80 dB floor is per signal, librosa's per "
        f"call: the batch `{BATCH}` 0.2% to 1%",
        Close(1e-7, 2e-6),
        Check(f"feature.mfcc(y={BATCH}, sr=sr)", MFCC.format(y=BATCH), Differs(0.002, 0.01))),
    row("power_to_db(P)", "_cpu.db_cpu(P.reshape(1, -1), 10.0, 1e-10, 0.0, 80.0, True).reshape(P.shape)",
        "1e-15, float32 1e-6", Close(1e-15, 1e-6)),
    row("amplitude_to_db(M)", "_cpu.db_cpu(M.reshape(1, -1), 20.0, 1e-5, 0.0, 80.0, True).reshape(M.shape)",
        "1e-15, float32 1e-6", Close(1e-15, 1e-6)),
    row("db_to_power(D)", "_cpu.db_inv_cpu(D[0], 10.0, 1.0)", "5e-15, float32 2e-6", Close(5e-15, 2e-6)),
    row("feature.inverse.mel_to_stft(P, sr=sr)",
        "np.sqrt(_cpu.inverse_mel_scale_plane_cpu(P, np.linalg.pinv(fb), True))",
        "differs, least squares clamped at 0 where librosa solves non-negative least squares: 20% to 60%",
        Differs(0.2, 0.6)),
    row("cqt(y, sr=sr)", CQT,
        "differs by the halving filter (librosa's soxr_hq): 0.5% to 2%; librosa's `res_type=\"polyphase\"`: 1e-14, "
        "float32 1e-6",
        Differs(0.005, 0.02),
        Check('cqt(y, sr=sr, res_type="polyphase")', CQT, Close(1e-14, 1e-6))),
    row("icqt(C, sr=sr)", "_cpu.icqt_direct_cpu(C, 512 * (frames - 1), 84, frames, 512, syn84)",
        "differs, each octave returns to the full rate frame by frame (zero-padded spectra) where librosa resamples "
        "the octave's signal: 1% to 8%",
        Differs(0.01, 0.08)),
    row("feature.chroma_cqt(y=y, sr=sr)", CHROMA,
        "differs by the halving filter: 0.2% to 1%; from librosa's `res_type=\"polyphase\"` CQT: 5e-14, "
        "float32 1e-6",
        Differs(0.002, 0.01),
        Check('feature.chroma_cqt(C=np.abs(librosa.cqt(y, sr=sr, n_bins=252, bins_per_octave=36, tuning=tuning, '
              'res_type="polyphase")), sr=sr)', CHROMA, Close(5e-14, 1e-6))),
    spectral_row("spectral_centroid", 0, "1e-14, float32 5e-6", Close(1e-14, 5e-6)),
    spectral_row("spectral_bandwidth", 1, "1e-14, float32 3e-5", Close(1e-14, 3e-5)),
    spectral_row("spectral_flatness", 2, "1e-14, float32 5e-6", Close(1e-14, 5e-6), sr=False),
    spectral_row("spectral_rolloff", 3, "0, float32 0 (the same bins)", Close(0.0, 0.0)),
    Row("feature.spectral_contrast(y=y, sr=sr)", CONTRAST.format(linear="False"),
        "noise 1e-14, float32 2e-6; librosa floors peaks and valleys 80 dB below their largest (`power_to_db`'s "
        "`top_db`), which moves the chirp's values by 20% to 30%; `linear=True` (`linear` True): 1e-15, float32 1e-6",
        (Check("feature.spectral_contrast(y=y, sr=sr)", CONTRAST.format(linear="False"), Close(1e-14, 2e-6),
               ("noise",)),
         Check("feature.spectral_contrast(y=y, sr=sr)", CONTRAST.format(linear="False"), Differs(0.2, 0.3),
               ("chirp",)),
         Check("feature.spectral_contrast(y=y, sr=sr, linear=True)", CONTRAST.format(linear="True"),
               Close(1e-15, 1e-6)),
         Check('feature.spectral_contrast(y=y, sr=sr, pad_mode="reflect")',
               '_cpu.contrast_cpu(y, "hann", 2048, 512, True, bt, bq, 1e-10, False)', Close(1e-14, 2e-6),
               ("noise",)))),
    row("feature.rms(y=y)", "_cpu.rms_cpu(np.pad(y, ((0, 0), (1024, 1024))), 2048, 512, False)",
        "3e-7 (librosa sums in float32), float32 2e-6", Close(3e-7, 2e-6),
        Check('feature.rms(y=y, pad_mode="reflect")', "_cpu.rms_cpu(y, 2048, 512, True)", Close(3e-7, 2e-6))),
    row("onset.onset_strength(y=y, sr=sr)", "np.pad(_cpu.onset_strength_band_cpu(D), ((0, 0), (2, 0)))[:, :-2]",
        "1e-14, float32 1e-5", Close(1e-14, 1e-5)),
    row("feature.tonnetz(y=y, sr=sr)", "_cpu.tonnetz_band_cpu(c)",
        "differs as chroma_cqt's row: 0.5% to 2%; given `chroma=c`: 5e-14, float32 1e-6",
        Differs(0.005, 0.02),
        Check("feature.tonnetz(chroma=c)", "_cpu.tonnetz_band_cpu(c)", Close(5e-14, 1e-6))),
    row("feature.delta(F)", "_cpu.delta_cpu(F[0], 9, 1)",
        'differs, the edge frames are repeated, librosa\'s `mode="nearest"` (2e-15, float32 1e-6), not '
        "interpolated: 50% to 200%; `order=2` is not `delta_cpu(F[0], 9, 2)`, the delta of the delta: 50% to 100%",
        Differs(0.5, 2.0),
        Check('feature.delta(F, mode="nearest")', "_cpu.delta_cpu(F[0], 9, 1)", Close(2e-15, 1e-6)),
        Check("feature.delta(F, order=2)", "_cpu.delta_cpu(F[0], 9, 2)", Differs(0.5, 1.0))),
]


def section():
    text = README.read_text()
    start = text.index("\n## From librosa\n")
    return text[start:text.index("\n## ", start + 1)]


def table_rows():
    """(librosa call, _cpu call, closeness) of every row of the README's librosa table."""
    return [m.groups() for m in re.finditer(r"^\| `(.+?)` \| `(.+?)` \| (.+) \|$", section(), re.M)]


def blocks():
    return re.findall(r"^```python\n(.*?)^```$", section(), re.M | re.S)


def test_readme_table_is_the_rows():
    assert table_rows() == [(r.librosa, r.tonvik, r.text) for r in ROWS]
    assert [r.librosa.split("(")[0] for r in ROWS] == LIBROSA_CALLS
    for r in ROWS:
        for check in r.checks:
            for figure_text in check.bound.texts():
                assert figure_text in r.text, (r.librosa, figure_text)


_names = {}


def names(sig, dtype):
    """The names the README's blocks define, for the README's chirp or for noise, in this precision."""
    key = (sig, np.dtype(dtype).name)
    if key not in _names:
        signal, table_names = blocks()
        ns = {}
        exec(signal, ns)
        if sig == "noise":
            ns["y"] = np.random.default_rng(94).standard_normal((1, 8192))
        ns["y"] = ns["y"].astype(dtype)
        exec(table_names, ns)
        _names[key] = ns
    return _names[key]


def measure(check, ns):
    """The largest |tonvik - librosa| over librosa's largest |value|."""
    # librosa's NNLS runs small BLAS calls by the thousand: with a BLAS thread per core they take seconds
    # on a busy machine instead of tenths. Limited here, once every BLAS library is loaded.
    with threadpool_limits(1):
        ref = np.asarray(eval("librosa." + check.librosa, ns))
        got = np.asarray(eval(check.tonvik, ns))
    assert got.size == ref.size, (got.shape, ref.shape)
    return float(np.max(np.abs(got.reshape(ref.shape) - ref)) / np.max(np.abs(ref)))


CASES = [(r, sig, dtype) for r in ROWS for sig in SIGNALS for dtype in DTYPES]


@pytest.mark.parametrize("r, sig, dtype", CASES,
                         ids=[f"{r.librosa.split('(')[0]}-{sig}-{np.dtype(d).name}" for r, sig, d in CASES])
def test_row(r, sig, dtype):
    ns = names(sig, dtype)
    for check in r.checks:
        if sig not in check.signals:
            continue
        if isinstance(check.bound, Close):
            bound = check.bound.f64 if dtype == np.float64 else check.bound.f32
            err = measure(check, ns)
            assert err <= bound, (check.librosa, err)
        elif dtype == np.float64:
            err = measure(check, ns)
            assert check.bound.lo <= err <= check.bound.hi, (check.librosa, err)


def test_cqt_octaves_refuse_librosa_early_resampling():
    """72 bins from C1 end below sr / 8: at hop 512 (2^6 divides it) librosa resamples the signal before its
    first octave, which the README's octaves cannot follow; at hop 96 it does not, and they give its CQT."""
    ns = names("chirp", np.float64)
    cqt_octaves, sr, y, taps, c1 = ns["cqt_octaves"], ns["sr"], ns["y"], ns["taps"], librosa.note_to_hz("C1")
    with pytest.raises(ValueError, match="librosa resamples before the first octave"):
        cqt_octaves(sr, 512, c1, 72)
    n_levels, octaves = cqt_octaves(sr, 96, c1, 72)
    got = _cpu.cqt_cpu(y, n_levels, octaves, taps, 72, y.shape[1] // 96 + 1, "complex")
    ref = librosa.cqt(y, sr=sr, hop_length=96, n_bins=72, res_type="polyphase")
    assert np.abs(got - ref).max() <= 1e-14 * np.abs(ref).max()


@pytest.mark.parametrize("sr, n_fft", [(16000, 512), (44100, 4096), (48000, 2048)])
def test_contrast_bands_follow_librosa(sr, n_fft):
    """The README's bands at other rates and sizes than the table's: librosa's contrast, linear (no dB floor)."""
    ns = names("noise", np.float64)
    bt, bq = ns["contrast_bands"](sr, n_fft)
    M = np.abs(librosa.stft(ns["y"], n_fft=n_fft, hop_length=n_fft // 4))
    ref = librosa.feature.spectral_contrast(S=M, sr=sr, n_fft=n_fft, linear=True)
    got = _cpu.contrast_reduce_band_cpu(M, bt, bq, 1e-10, True)
    assert np.abs(got - ref).max() <= 1e-15 * np.abs(ref).max()


def test_contrast_bands_refuse_overlapping_bands():
    """At 100 Hz a bin, the edges 200, 400, ... fall on bins, which librosa puts in two bands at once."""
    with pytest.raises(ValueError, match="bands overlap"):
        names("noise", np.float64)["contrast_bands"](25600, 256)
