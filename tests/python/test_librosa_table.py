"""The README's librosa table, row by row against librosa.

The rows below are the table: each row's librosa call and `_cpu` call run in the names the README's blocks
define, over the settings the README names (three rates, three frame sizes, a batch of a loud and a quiet copy
of a chirp, of noise and of a click, float64 and float32), and must hold the closeness or the difference the
row states at every one. The README's table must read exactly as these rows, so neither can change alone.
"""

import functools
import itertools
import pathlib
import re
from typing import NamedTuple

import numpy as np
import pytest

librosa = pytest.importorskip("librosa")
import scipy.fft  # noqa: E402
import scipy.optimize  # noqa: E402,F401  (librosa's NNLS: loaded before the BLAS threads are limited)
from threadpoolctl import threadpool_limits  # noqa: E402  (scikit-learn's, which librosa needs)
from tonvik import _cpu  # noqa: E402

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# librosa's CQT frames its lowest octaves, a few hundred samples long here, with longer FFTs; its 128 mel
# bands leave some empty at n_fft 512; a click has no pitch to tune to. It says so each time.
pytestmark = [pytest.mark.filterwarnings("ignore:n_fft=.* is too large for input signal:UserWarning"),
              pytest.mark.filterwarnings("ignore:Empty filters detected:UserWarning"),
              pytest.mark.filterwarnings("ignore:Trying to estimate tuning from empty frequency set:UserWarning")]

# The librosa calls a user of this library reaches for; the table has one row for each.
LIBROSA_CALLS = [
    "stft", "istft", "griffinlim", "feature.melspectrogram", "feature.mfcc", "power_to_db", "amplitude_to_db",
    "db_to_power", "feature.inverse.mel_to_stft", "cqt", "icqt", "feature.chroma_cqt", "feature.spectral_centroid",
    "feature.spectral_bandwidth", "feature.spectral_flatness", "feature.spectral_rolloff",
    "feature.spectral_contrast", "feature.rms", "onset.onset_strength", "feature.tonnetz", "feature.delta",
]

# The settings the README names. Each signal goes in as the batch of itself and a copy 40 dB quieter.
SRS = (16000, 22050, 44100)
SIZES = ((512, 128), (2048, 512), (4096, 1024))
# The onset row shifts by n_fft // (2 hop) frames, 2 at every size above: it runs at two other ratios as well.
RATIO_SIZES = ((4096, 512), (2048, 1024))
SIGNALS = ("chirp", "noise", "click")
DTYPES = (np.float64, np.float32)
SAMPLES = 8192
# librosa's Griffin-Lim, NNLS and CQT cost tenths of a second a call: their rows run on shorter signals at
# nine settings, each rate, size and signal meeting each other once; the CQT's at the two rates where the
# README's octaves follow librosa at every hop (at 44100 librosa resamples before its first octave).
SHORT_SAMPLES = 4096
CQT_SRS = (16000, 22050)
SETTINGS_LINE = "sr, n_fft, hop = 22050, 2048, 512\n"
# icqt on noise of 12000 samples: the last hop of samples, where librosa's resampling ends each octave, is
# farther from the frame-by-frame synthesis than the rest.
ICQT_TAIL = 0.7


class Setting(NamedTuple):
    sr: int
    n_fft: int
    hop: int
    signal: str
    dtype: type
    samples: int = SAMPLES
    cqt: bool = False              # with the CQT rows' names


def settings(grid):
    """The settings of a grid: "full" and "ratios", every combination; "pairs" and "cqt", nine."""
    if grid in ("full", "ratios"):
        return [Setting(sr, n_fft, hop, sig, dtype) for sr, (n_fft, hop), sig, dtype
                in itertools.product(SRS, SIZES if grid == "full" else RATIO_SIZES, SIGNALS, DTYPES)]
    srs = CQT_SRS if grid == "cqt" else SRS
    return [Setting(srs[(i + j) % len(srs)], n_fft, hop, sig, dtype, SHORT_SAMPLES, grid == "cqt")
            for i, (n_fft, hop) in enumerate(SIZES) for j, sig in enumerate(SIGNALS) for dtype in DTYPES]


class Close(NamedTuple):
    """At most this far apart (the largest |difference| over librosa's largest |value|), per precision."""
    f64: float
    f32: float

    def texts(self):
        return [figure(self.f64), "float32 " + figure(self.f32)]

    def holds(self, err, dtype):
        return err <= (self.f64 if dtype == np.float64 else self.f32)


class Differs(NamedTuple):
    """This far apart, in float64: the difference the row states holds, neither vanishing nor growing."""
    lo: float
    hi: float

    def texts(self):
        return [f"{percent(self.lo)} to {percent(self.hi)}"]

    def holds(self, err, dtype):
        return dtype != np.float64 or self.lo <= err <= self.hi


class UpTo(NamedTuple):
    """At most this far apart, in float64, where the difference vanishes at some settings."""
    hi: float

    def texts(self):
        return [f"up to {percent(self.hi)}"]

    def holds(self, err, dtype):
        return dtype != np.float64 or err <= self.hi


class Check(NamedTuple):
    librosa: str                   # a librosa call, without the "librosa." prefix
    tonvik: str                    # the expression that stands for it
    bound: object                  # Close, Differs or UpTo
    signals: tuple = SIGNALS
    grid: str = "full"


class Row(NamedTuple):
    librosa: str
    tonvik: str
    text: str                      # the closeness column; it states the figure of every check
    checks: tuple                  # the row's own calls first, then the variants its text states


def figure(x):
    return "0" if x == 0 else re.sub(r"e-0*", "e-", f"{x:.0e}")


def percent(x):
    return f"{x * 100:g}%"


def row(librosa_call, tonvik, text, bound, *variants, grid="full"):
    return Row(librosa_call, tonvik, text, (Check(librosa_call, tonvik, bound, grid=grid),) + variants)


STFT = '_cpu.stft_cpu(y, "hann", n_fft, hop, True, "complex", pad_mode="constant")'
GRIFFINLIM = ('_cpu.griffinlim_cpu(M.transpose(0, 2, 1), A.transpose(0, 2, 1), "hann", n_fft, hop, True, 32, '
              "0.99)")
MFCC = '_cpu.cepstra_cpu({y}, "hann", fb, n_fft, hop, True, 20, 0.0, 80.0, pad_mode="constant")'
CQT = '_cpu.cqt_cpu(y, n84, oct84, taps, 84, frames, "complex")'
CHROMA = "_cpu.chroma_cpu(y, n252, oct252, taps, classes, 252, 12, frames)"
SPECTRAL = "_cpu.spectral_reduce_band_cpu(M, {stat}, sr / n_fft, 2.0, 1e-10, 0.85)"
SPECTRAL_SIGNAL = '_cpu.spectral_cpu(y, "hann", n_fft, hop, True, {stat}, sr / n_fft, 2.0, 1e-10, 0.85)'
CONTRAST = "_cpu.contrast_reduce_band_cpu(M, bt, bq, 1e-10, {linear})"
ONSET = "np.pad(_cpu.onset_strength_band_cpu(D), ((0, 0), (n_fft // (2 * hop), 0)))[:, :frames]"
DELTA = "_cpu.delta_cpu(F.reshape(-1, frames), 9, {order}).reshape(F.shape)"


def spectral_row(name, stat, text, bound, *variants, sr=True):
    call = f"feature.{name}(y=y{', sr=sr' if sr else ''}, **kw)"
    reflect = call[:-1] + ', pad_mode="reflect")'
    return row(call, SPECTRAL.format(stat=stat), text, bound,
               Check(reflect, SPECTRAL_SIGNAL.format(stat=stat), bound), *variants)


ROWS = [
    row("stft(y, **kw)", STFT, "2e-15, float32 1e-6", Close(2e-15, 1e-6)),
    row("istft(X, **kw)", '_cpu.istft_cpu(X, "hann", n_fft, hop, True, band_major=True)', "2e-15, float32 1e-6",
        Close(2e-15, 1e-6)),
    row("griffinlim(M, rng=0, **kw)", GRIFFINLIM,
        'differs, its re-analyses pad by reflection: up to 200%; librosa\'s `pad_mode="reflect"`: 2e-12, '
        "float32 5e-3",
        UpTo(2.0),
        Check('griffinlim(M, rng=0, pad_mode="reflect", **kw)', GRIFFINLIM, Close(2e-12, 5e-3), grid="pairs"),
        grid="pairs"),
    row("feature.melspectrogram(y=y, sr=sr, **kw)",
        '_cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, 2.0, "power", pad_mode="constant")',
        "2e-15, float32 1e-6", Close(2e-15, 1e-6)),
    row("feature.mfcc(y=y, sr=sr, **kw)", MFCC.format(y="y"),
        "the logarithm adds `eps` 1e-10 to the mel power where librosa clamps it at 1e-10, moving a dB value by "
        "10 log10(1 + 1e-10 / mel), 3 dB at most: 2e-3, float32 2e-3; with `y / 100` or `y / 1e4` as `y`: up to 3%",
        Close(2e-3, 2e-3),
        *[Check(f"feature.mfcc(y={quiet}, sr=sr, **kw)", MFCC.format(y=quiet), UpTo(0.03))
          for quiet in ("y / 100", "y / 1e4")]),
    row("power_to_db(P)", "_cpu.db_cpu(P.reshape(len(P), -1), 10.0, 1e-10, 0.0, 80.0, True).reshape(P.shape)",
        "1e-15, float32 1e-6", Close(1e-15, 1e-6)),
    row("amplitude_to_db(M)", "_cpu.db_cpu(M.reshape(len(M), -1), 20.0, 1e-5, 0.0, 80.0, True).reshape(M.shape)",
        "1e-15, float32 1e-6", Close(1e-15, 1e-6)),
    row("db_to_power(D)", "_cpu.db_inv_cpu(D.reshape(len(D), -1), 10.0, 1.0).reshape(D.shape)",
        "5e-15, float32 2e-6", Close(5e-15, 2e-6)),
    row("feature.inverse.mel_to_stft(P, sr=sr, n_fft=n_fft)",
        "np.sqrt(_cpu.inverse_mel_scale_plane_cpu(P, np.linalg.pinv(fb, rcond=1e-6), True))",
        "differs, least squares clamped at 0 where librosa solves non-negative least squares: up to 80%",
        UpTo(0.8), grid="pairs"),
    row("cqt(y, sr=sr, hop_length=hop)", CQT,
        "differs by the halving filter (librosa's soxr_hq): 0.2% to 2%; librosa's `res_type=\"polyphase\"`: 1e-14, "
        "float32 1e-6",
        Differs(0.002, 0.02),
        Check('cqt(y, sr=sr, hop_length=hop, res_type="polyphase")', CQT, Close(1e-14, 1e-6), grid="cqt"), grid="cqt"),
    row("icqt(C, sr=sr, hop_length=hop)", "_cpu.icqt_direct_cpu(C, hop * (frames - 1), 84, frames, hop, syn84)",
        "differs, each octave returns to the full rate frame by frame (zero-padded spectra) where librosa resamples "
        f"the octave's signal: 0.07% to 8% (on noise of other lengths, up to {percent(ICQT_TAIL)} in the last hop "
        "of samples)",
        Differs(0.0007, 0.08), grid="cqt"),
    row("feature.chroma_cqt(y=y, sr=sr, hop_length=hop)", CHROMA,
        "differs by the halving filter: 0.3% to 1.2%; from librosa's `res_type=\"polyphase\"` CQT: 5e-14, "
        "float32 1e-6",
        Differs(0.003, 0.012),
        Check('feature.chroma_cqt(C=np.abs(librosa.cqt(y, sr=sr, hop_length=hop, n_bins=252, bins_per_octave=36, '
              'tuning=tuning, res_type="polyphase")), sr=sr)', CHROMA, Close(5e-14, 1e-6), grid="cqt"), grid="cqt"),
    spectral_row("spectral_centroid", 0, "5e-14, float32 5e-5", Close(5e-14, 5e-5)),
    spectral_row("spectral_bandwidth", 1, "3e-14, float32 5e-5", Close(3e-14, 5e-5)),
    spectral_row("spectral_flatness", 2,
                 "1e-12, float32 5e-4, librosa's float32 rounding on the click (against librosa on the float64 "
                 "signal, float32 5e-5)",
                 Close(1e-12, 5e-4),
                 Check("feature.spectral_flatness(y=y.astype(np.float64), **kw)", SPECTRAL.format(stat=2),
                       Close(1e-12, 5e-5)), sr=False),
    spectral_row("spectral_rolloff", 3, "0, float32 0 (the same bins)", Close(0.0, 0.0)),
    Row("feature.spectral_contrast(y=y, sr=sr, **kw)", CONTRAST.format(linear="False"),
        "noise 2e-14, float32 1e-5; librosa floors peaks and valleys 80 dB below their largest (`power_to_db`'s "
        "`top_db`), which moves the chirp's values by 10% to 50%; `linear=True` (`linear` True): 1e-15, float32 1e-6; "
        "a click's flat spectrum has no contrast to compare",
        (Check("feature.spectral_contrast(y=y, sr=sr, **kw)", CONTRAST.format(linear="False"), Close(2e-14, 1e-5),
               ("noise",)),
         Check("feature.spectral_contrast(y=y, sr=sr, **kw)", CONTRAST.format(linear="False"), Differs(0.1, 0.5),
               ("chirp",)),
         Check("feature.spectral_contrast(y=y, sr=sr, linear=True, **kw)", CONTRAST.format(linear="True"),
               Close(1e-15, 1e-6), ("chirp", "noise")),
         Check('feature.spectral_contrast(y=y, sr=sr, pad_mode="reflect", **kw)',
               '_cpu.contrast_cpu(y, "hann", n_fft, hop, True, bt, bq, 1e-10, False)', Close(2e-14, 1e-5),
               ("noise",)))),
    row("feature.rms(y=y, frame_length=n_fft, hop_length=hop)",
        "_cpu.rms_cpu(np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2))), n_fft, hop, False)",
        "3e-7 (librosa sums in float32), float32 2e-6", Close(3e-7, 2e-6),
        Check('feature.rms(y=y, frame_length=n_fft, hop_length=hop, pad_mode="reflect")',
              "_cpu.rms_cpu(y, n_fft, hop, True)", Close(3e-7, 2e-6))),
    row("onset.onset_strength(y=y, sr=sr, **kw)", ONSET, "1e-13, float32 3e-5", Close(1e-13, 3e-5),
        Check("onset.onset_strength(y=y, sr=sr, **kw)", ONSET, Close(1e-13, 3e-5), grid="ratios")),
    row("feature.tonnetz(y=y, sr=sr, hop_length=hop)", "_cpu.tonnetz_band_cpu(c)",
        "differs as chroma_cqt's row: 0.4% to 3.5%; given `chroma=c`: 1e-13, float32 2e-6",
        Differs(0.004, 0.035),
        Check("feature.tonnetz(chroma=c)", "_cpu.tonnetz_band_cpu(c)", Close(1e-13, 2e-6), grid="cqt"), grid="cqt"),
    row("feature.delta(F)", DELTA.format(order=1),
        'differs, the edge frames are repeated, librosa\'s `mode="nearest"` (2e-15, float32 1e-6), not '
        "interpolated: up to 700%; `order=2` is not `delta_cpu`'s order 2, the delta of the delta: 60% to 120%",
        UpTo(7.0),
        Check('feature.delta(F, mode="nearest")', DELTA.format(order=1), Close(2e-15, 1e-6)),
        Check("feature.delta(F, order=2)", DELTA.format(order=2), Differs(0.6, 1.2))),
]


def section():
    text = README.read_text()
    start = text.index("\n## From librosa\n")
    return text[start:text.index("\n## ", start + 1)]


def table_rows():
    """(librosa call, _cpu call, closeness) of every row of the README's librosa table."""
    return [m.groups() for m in re.finditer(r"^\| `(.+?)` \| `(.+?)` \| (.+) \|$", section(), re.M)]


def blocks():
    """The signal, the helpers, the STFT names and the CQT names."""
    return re.findall(r"^```python\n(.*?)^```$", section(), re.M | re.S)


def test_readme_table_is_the_rows():
    assert table_rows() == [(r.librosa, r.tonvik, r.text) for r in ROWS]
    assert [r.librosa.split("(")[0] for r in ROWS] == LIBROSA_CALLS
    for r in ROWS:
        for check in r.checks:
            for figure_text in check.bound.texts():
                assert figure_text in r.text, (r.librosa, figure_text)


def test_readme_names_the_settings():
    def listed(items):
        return ", ".join(items[:-1]) + " and " + items[-1]

    text = " ".join(section().split())
    assert SETTINGS_LINE in blocks()[0]
    srs, cqt_srs = (listed([str(sr) for sr in s]) for s in (SRS, CQT_SRS))
    sizes, ratios = (listed([f"{n_fft} / {hop}" for n_fft, hop in s]) for s in (SIZES, RATIO_SIZES))
    for words in (f"sr {srs}", f"n_fft / hop {sizes}", "`np.r_[s, s / 100]`", f"{SAMPLES} samples each",
                  f"at {SHORT_SAMPLES} samples (the CQT's at sr {cqt_srs})", f"the onset row also at {ratios}"):
        assert words in text, words


def signal(name, sr, n):
    """The batch of a signal and its copy 40 dB quieter."""
    if name == "chirp":
        ns = {}
        exec(blocks()[0].replace(SETTINGS_LINE, f"sr, n_fft, hop = {sr}, 2048, 512\n"), ns)
        s = ns["y"][:, :n]
    elif name == "noise":
        s = np.random.default_rng(94).standard_normal((1, n))
    else:
        s = np.zeros((1, n))
        s[0, n // 3] = 1.0
    return np.r_[s, s / 100]


# The octaves depend on the rate, the hop and the tuning only: built once for every signal and precision.
_octaves = {}


def cached(fn):
    @functools.wraps(fn)
    def call(*args):
        key = (fn.__name__,) + args
        if key not in _octaves:
            _octaves[key] = fn(*args)
        return _octaves[key]
    return call


_names = {}


def names(s):
    """The names the README's blocks define at a setting."""
    if s not in _names:
        sig, helpers, stft_names, cqt_names = blocks()
        ns = {}
        exec(sig.replace(SETTINGS_LINE, f"sr, n_fft, hop = {s.sr}, {s.n_fft}, {s.hop}\n"), ns)
        ns["y"] = signal(s.signal, s.sr, s.samples).astype(s.dtype)
        exec(helpers, ns)
        ns["cqt_octaves"], ns["icqt_octaves"] = cached(ns["cqt_octaves"]), cached(ns["icqt_octaves"])
        exec(stft_names, ns)
        if s.cqt:
            exec(cqt_names, ns)
        _names[s] = ns
    return _names[s]


def measure(check, ns):
    """The largest |tonvik - librosa| over librosa's largest |value|."""
    ref = np.asarray(eval("librosa." + check.librosa, ns))
    got = np.asarray(eval(check.tonvik, ns))
    assert got.size == ref.size, (got.shape, ref.shape)
    return float(np.max(np.abs(got.reshape(ref.shape) - ref)) / np.max(np.abs(ref)))


def outcomes(r):
    """(check, setting, error) of every check of a row at every setting it runs at."""
    # librosa's NNLS runs small BLAS calls by the thousand: with a BLAS thread per core they take seconds
    # on a busy machine instead of tenths. Limited here, where scipy.optimize has loaded every BLAS library.
    with threadpool_limits(1):
        for check in r.checks:
            for s in settings(check.grid):
                if s.signal in check.signals and (s.dtype == np.float64 or isinstance(check.bound, Close)):
                    yield check, s, measure(check, names(s))


@pytest.mark.parametrize("r", ROWS, ids=[r.librosa.split("(")[0] for r in ROWS])
def test_row(r):
    misses = [(check.librosa, s[:4], np.dtype(s.dtype).name, err) for check, s, err in outcomes(r)
              if not check.bound.holds(err, s.dtype)]
    assert not misses


# Where librosa divides the rate by 4 or more in one resampling before its first octave, the README's octaves
# start as many halvings by the taps down: this far from librosa's polyphase CQT, each signal of the batch.
EARLY_HALVINGS = Differs(0.0002, 0.004)


def cqt_row(name):
    return next(r for r in ROWS if r.librosa.startswith(name + "("))


@pytest.mark.parametrize("sr, hop, n_bins, level", [
    (22050, 96, 72, 0),   # the filters leave room, the hop's factors 2 do not
    (44100, 128, 84, 1), (48000, 512, 84, 1), (44100, 128, 72, 2), (96000, 256, 84, 2), (44100, 1024, 60, 3)])
def test_cqt_octaves_follow_librosa_early_resampling(sr, hop, n_bins, level):
    """Before its first octave librosa divides the rate by 2^level, the largest level for which its highest filter
    ends below sr / 2^(level + 2) and 2^(octaves + level - 1) divides hop; the README's octaves start at that
    level. Level 1 is librosa's polyphase halving exactly (the cqt row's figure), a deeper level stands as many
    halvings by the taps for its one resampling; librosa's default CQT is as far as the cqt row says."""
    ns = names(Setting(22050, 2048, 512, "chirp", np.float64, SHORT_SAMPLES, True))
    n_levels, octaves = ns["cqt_octaves"](sr, hop, librosa.note_to_hz("C1"), n_bins)
    assert octaves[0][0] == level
    y = np.concatenate([signal(s, sr, SHORT_SAMPLES) for s in SIGNALS])
    C = _cpu.cqt_cpu(y, n_levels, octaves, ns["taps"], n_bins, y.shape[1] // hop + 1, "complex")
    soxr, polyphase = cqt_row("cqt").checks
    bounds = {"polyphase": polyphase.bound if level < 2 else EARLY_HALVINGS}
    if level:  # hop 96 is off the rows' grid: the cqt row does not bound librosa's default there
        bounds["soxr_hq"] = soxr.bound
    for res_type, bound in bounds.items():
        ref = librosa.cqt(y, sr=sr, hop_length=hop, n_bins=n_bins, res_type=res_type)
        for i in range(0, len(y), 2):  # each signal with its quiet copy, as the rows measure
            err = np.abs(C[i:i + 2] - ref[i:i + 2]).max() / np.abs(ref[i:i + 2]).max()
            assert bound.holds(err, np.float64), (res_type, SIGNALS[i // 2], err)
    assert f"{EARLY_HALVINGS.texts()[0]} from librosa's `res_type=\"polyphase\"`" in " ".join(section().split())


@pytest.mark.parametrize("sr, n_fft, hop, sig, dtype", [(44100, 512, 128, "noise", np.float64),
                                                        (48000, 4096, 1024, "click", np.float32)])
def test_chroma_rows_hold_where_librosa_halves_before_its_first_octave(sr, n_fft, hop, sig, dtype):
    """At sr 44100 and 48000, with hops that 128 divides, librosa halves the signal before the first octave of
    chroma_cqt's 252 bins too: the README's octaves start at level 1 and the chroma_cqt and tonnetz rows hold."""
    ns = names(Setting(sr, n_fft, hop, sig, dtype, SHORT_SAMPLES, True))
    assert ns["oct252"][0][0] == 1
    checks = cqt_row("feature.chroma_cqt").checks + cqt_row("feature.tonnetz").checks
    misses = [(check.librosa, err) for check in checks for err in [measure(check, ns)]
              if not check.bound.holds(err, dtype)]
    assert not misses


@pytest.mark.parametrize("sr, n_fft", [(16000, 512), (44100, 4096), (48000, 2048)])
def test_contrast_bands_follow_librosa(sr, n_fft):
    """The README's bands at other rates and sizes than the table's: librosa's contrast, linear (no dB floor)."""
    ns = names(Setting(22050, 2048, 512, "noise", np.float64))
    bt, bq = ns["contrast_bands"](sr, n_fft)
    M = np.abs(librosa.stft(ns["y"], n_fft=n_fft, hop_length=n_fft // 4))
    ref = librosa.feature.spectral_contrast(S=M, sr=sr, n_fft=n_fft, linear=True)
    got = _cpu.contrast_reduce_band_cpu(M, bt, bq, 1e-10, True)
    assert np.abs(got - ref).max() <= 1e-15 * np.abs(ref).max()


@pytest.mark.parametrize("n_bins", [80, 85, 90])
def test_cqt_octaves_group_as_librosa(n_bins):
    """Past whole octaves librosa's cqt groups its bins in octaves from the highest down, its icqt from the
    lowest up: the README's octaves follow both. On noise of 12000 samples the synthesis keeps the icqt row's
    figure but in the last hop of samples, which the row bounds apart."""
    ns = names(Setting(22050, 2048, 512, "chirp", np.float64, SHORT_SAMPLES, True))
    sr, hop, c1 = 22050, 512, librosa.note_to_hz("C1")
    n_levels, octaves = ns["cqt_octaves"](sr, hop, c1, n_bins)
    y = np.random.default_rng(1).standard_normal((2, 12000))
    frames = y.shape[1] // hop + 1
    C = _cpu.cqt_cpu(y, n_levels, octaves, ns["taps"], n_bins, frames, "complex")
    ref = librosa.cqt(y, sr=sr, hop_length=hop, n_bins=n_bins, res_type="polyphase")
    assert np.abs(C - ref).max() <= 1e-14 * np.abs(ref).max()
    got = _cpu.icqt_direct_cpu(C, hop * (frames - 1), n_bins, frames, hop, ns["icqt_octaves"](sr, hop, c1, n_bins))
    ref = librosa.icqt(C, sr=sr, hop_length=hop)
    err = np.abs(got - ref) / np.abs(ref).max()
    icqt_row = next(r for r in ROWS if r.librosa.startswith("icqt("))
    assert err[:, :-hop].max() <= icqt_row.checks[0].bound.hi and err.max() <= ICQT_TAIL


@pytest.mark.filterwarnings("ignore:Mean of empty slice:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("sr, n_fft, fmin", [(48000, 128, 200.0), (48000, 512, 50.0)])
def test_contrast_bands_refuse_a_first_band_of_bin_0_alone(sr, n_fft, fmin):
    """Where bins lie farther apart than fmin, librosa's first band sorts no bin and its contrast is NaN there,
    a band `_cpu` refuses: the README's bands refuse it first, saying why."""
    ns = names(Setting(22050, 2048, 512, "noise", np.float64))
    M = np.abs(librosa.stft(ns["y"], n_fft=n_fft, hop_length=n_fft // 4))
    assert np.isnan(librosa.feature.spectral_contrast(S=M, sr=sr, n_fft=n_fft, fmin=fmin, linear=True)[:, 0]).all()
    with pytest.raises(ValueError, match="the first band holds bin 0 alone: librosa's contrast is NaN there"):
        ns["contrast_bands"](sr, n_fft, fmin)


def test_mfcc_differs_by_eps_in_the_logarithm():
    """The mfcc row's cause, on the dB mel values cepstra_cpu transforms (all 128 coefficients, back through the
    inverse DCT), at a level that takes mel powers through 1e-10: librosa's power_to_db values moved by
    10 log10(1 + 1e-10 / mel) where neither is floored, and by 3 dB at most."""
    ns = names(Setting(22050, 2048, 512, "chirp", np.float64))
    y, P = ns["y"] / 1e4, ns["P"] / 1e8
    C = _cpu.cepstra_cpu(y, "hann", ns["fb"], 2048, 512, True, 128, 0.0, 80.0, pad_mode="constant")
    got = scipy.fft.idct(C, axis=1, norm="ortho")
    ref = librosa.power_to_db(P)
    free = (P > 1e-10) & (got > got.min(axis=(1, 2), keepdims=True)) & (ref > ref.min(axis=(1, 2), keepdims=True))
    assert free.sum() > 100 and (P <= 1e-10).any()
    np.testing.assert_allclose((got - ref)[free], 10 * np.log10(1 + 1e-10 / P[free]), rtol=1e-6, atol=1e-9)
    assert np.abs(got - ref).max() <= 10 * np.log10(2) + 1e-9


def test_mel_to_stft_needs_the_cut_off():
    """librosa's 128 mels leave bands empty at n_fft 512: pinv's default cut-off keeps them and blows up."""
    ns = names(Setting(22050, 512, 128, "noise", np.float64))
    check = next(r for r in ROWS if r.librosa.startswith("feature.inverse")).checks[0]
    assert measure(check._replace(tonvik=check.tonvik.replace(", rcond=1e-6", "")), ns) > 1.0


def test_contrast_bands_refuse_overlapping_bands():
    """At 100 Hz a bin, the edges 200, 400, ... fall on bins, which librosa puts in two bands at once."""
    with pytest.raises(ValueError, match="bands overlap"):
        names(Setting(22050, 2048, 512, "noise", np.float64))["contrast_bands"](25600, 256)
