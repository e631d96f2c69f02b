"""The README's librosa table, row by row against librosa.

The rows below are the table: each row's librosa call and `_cpu` call run in the names the README's blocks
define, over a pairwise covering array of the settings the README names (rates, frame sizes and overlaps, signals,
batches and precisions), and must hold the closeness or the difference the row states at every one. The README's
table must read exactly as these rows, so neither can change alone. Run as a script, this file measures the rows
over the full product of the settings, where the figures come from.
"""

import collections
import concurrent.futures
import contextlib
import functools
import importlib
import itertools
import multiprocessing
import os
import pathlib
import re
import warnings
from typing import NamedTuple

import numpy as np
import pytest

librosa = pytest.importorskip("librosa")
import scipy.fft  # noqa: E402
import scipy.signal  # noqa: E402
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

# The settings the README names: every rate a librosa user meets, frames of 256 to 8192 samples at 75% and 50%
# overlap, signals of speech, music and percussion, batches of a signal with a quieter copy, of two channels and
# with a silent item among them, in either precision.
SRS = (8000, 11025, 16000, 22050, 32000, 44100, 48000)
N_FFTS = (256, 512, 1024, 2048, 4096, 8192)
OVERLAPS = (4, 2)                  # hop = n_fft // overlap
SIGNALS = ("chirp", "speech", "music", "clicks", "noise")
BATCHES = ("quiet", "stereo", "silence")
DTYPES = (np.float64, np.float32)
SAMPLES = 8192                     # or four frames, if longer: librosa's delta wants 9 frames
# The onset row shifts by n_fft // (2 hop) frames, 2 and 1 above: it runs at hop n_fft / 8 as well, a shift of 4.
RATIO = 8
# librosa's Griffin-Lim, NNLS and CQT cost tenths of a second a call: their rows run on shorter signals.
SHORT_SAMPLES = 2048               # or half a frame, if longer
CQT_SAMPLES = 4096                 # or four hops, if longer
# librosa refuses its CQT's 84 bins from C1 at 8000 Hz and its six contrast bands below 16000 Hz (past Nyquist).
CQT_MIN_SR = 11025
CONTRAST_MIN_SR = 16000
SETTINGS_LINE = "sr, n_fft, hop = 22050, 2048, 512\n"
# icqt on noise of 12000 samples: the last hop of samples, where librosa's resampling ends each octave, is
# farther from the frame-by-frame synthesis than the rest.
ICQT_TAIL = 0.7


def pairs():
    """The grid: each rate with each n_fft, the overlap, signal, batch and precision so chosen that any two values
    of any two of the six meet in some setting (a pairwise covering array, 42 settings)."""
    return [(sr, n_fft, n_fft // OVERLAPS[(i + j) % 2], SIGNALS[(i + 2 * j) % 5], BATCHES[(i + j) % 3],
             DTYPES[(i // 2 + j) % 2]) for i, sr in enumerate(SRS) for j, n_fft in enumerate(N_FFTS)]


class Setting(NamedTuple):
    sr: int
    n_fft: int
    hop: int
    signal: str
    dtype: type
    samples: int = SAMPLES
    cqt: bool = False              # with the CQT rows' names
    batch: str = "quiet"


def product():
    """Every combination of the settings' values, 2520: the figures are the largest and the spans seen over these,
    which the sweep at the end of this file measures."""
    return [(sr, n_fft, n_fft // overlap, sig, batch, dtype) for sr, n_fft, overlap, sig, batch, dtype
            in itertools.product(SRS, N_FFTS, OVERLAPS, SIGNALS, BATCHES, DTYPES)]


def settings(grid, points=None):
    """The settings of a grid at the points (the pairwise grid by default): "full" at SAMPLES, "ratios" the same at
    hop n_fft / 8, "short" at SHORT_SAMPLES, "cqt" at CQT_SAMPLES from CQT_MIN_SR."""
    out = []
    for sr, n_fft, hop, sig, batch, dtype in pairs() if points is None else points:
        if grid == "cqt" and sr < CQT_MIN_SR:
            continue
        samples = {"full": max(SAMPLES, 4 * n_fft), "ratios": max(SAMPLES, 4 * n_fft),
                   "short": max(SHORT_SAMPLES, n_fft // 2), "cqt": max(CQT_SAMPLES, 4 * hop)}[grid]
        hop = n_fft // RATIO if grid == "ratios" else hop
        out.append(Setting(sr, n_fft, hop, sig, dtype, samples, grid == "cqt", batch))
    return out


class Close(NamedTuple):
    """At most this far apart (the largest |difference| over librosa's largest |value|), per precision."""
    f64: float
    f32: float

    def texts(self):
        return [figure(self.f64), "float32 " + (percent(self.f32) if self.f32 > 0.05 else figure(self.f32))]

    def holds(self, err, dtype):
        return err <= (self.f64 if dtype == np.float64 else self.f32)


class Differs(NamedTuple):
    """This far apart: the difference the row states holds, neither vanishing nor growing."""
    lo: float
    hi: float

    def texts(self):
        return [f"{percent(self.lo)} to {percent(self.hi)}"]

    def holds(self, err, dtype):
        return self.lo <= err <= self.hi


class UpTo(NamedTuple):
    """At most this far apart, where the difference vanishes at some settings; in float32 hi32 if given."""
    hi: float
    hi32: float = 0.0

    def texts(self):
        return [f"up to {percent(self.hi)}"] + ([f"float32 {percent(self.hi32)}"] if self.hi32 else [])

    def holds(self, err, dtype):
        return err <= (self.hi32 if self.hi32 and dtype == np.float32 else self.hi)


class Check(NamedTuple):
    librosa: str                   # a librosa call, without the "librosa." prefix
    tonvik: str                    # the expression that stands for it
    bound: object                  # Close, Differs or UpTo
    signals: tuple = SIGNALS
    grid: str = "full"
    overlap: int = 0               # at this overlap only (0: at each)
    min_sr: int = 0                # below, librosa refuses the call
    batches: tuple = BATCHES
    in_row: bool = True            # its figure stated in the row, else below the table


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
ICQT = "_cpu.icqt_direct_cpu(C, hop * (frames - 1), 84, frames, hop, syn84)"
CHROMA = "_cpu.chroma_cpu(y, n252, oct252, taps, classes, 252, 12, frames)"
SPECTRAL = "_cpu.spectral_reduce_band_cpu(M, {stat}, sr / n_fft, 2.0, 1e-10, 0.85)"
SPECTRAL_SIGNAL = '_cpu.spectral_cpu(y, "hann", n_fft, hop, True, {stat}, sr / n_fft, 2.0, 1e-10, 0.85)'
CONTRAST = "_cpu.contrast_reduce_band_cpu(M, bt, bq, 1e-10, {linear})"
TONES = ("chirp", "speech", "music", "noise")   # a click's contrast is rounding: its bands' bins are all alike
ONSET = "np.pad(_cpu.onset_strength_band_cpu(D), ((0, 0), (n_fft // (2 * hop), 0)))[:, :frames]"
DELTA = "_cpu.delta_cpu(F.reshape(-1, frames), 9, {order}).reshape(F.shape)"


# At hop n_fft / 2 librosa's reflect-padded stft pads its last frame apart (the griffinlim row): the calls that
# reflect give librosa's result but there, where float64 comes this close (float32 keeps the row's figure).
LAST_FRAME = 4e-6                  # librosa's last frame from np.pad's framing, which stft_cpu follows this close
FRAMING = 2e-15
REFLECT_TAIL = {"centroid": 3e-6, "bandwidth": 1e-5, "flatness": 2e-3, "rolloff": 0.0, "contrast": 2e-2}


# Where float32 rounding ties two bins at the rolloff, librosa and spectral_reduce_band_cpu pick neighbours: in
# at most this many frames of 5 minutes of noise at sr 16000, n_fft 1024, hop 256 (3 here), this far apart.
ROLLOFF_TIES = 10
ROLLOFF_TIE = 3e-3


QUIET_FRAME = "a frame whose magnitudes sum under `amin` 1e-10 is divided by `amin`, where librosa divides by the sum"


def spectral_row(name, stat, text, bound, *variants, sr=True):
    call = f"feature.{name}(y=y{', sr=sr' if sr else ''}, **kw)"
    reflect = call[:-1] + ', pad_mode="reflect")'
    at_tail = REFLECT_TAIL[name.split("_")[1]]
    tail = Close(at_tail, max(bound.f32, at_tail))
    return row(call, SPECTRAL.format(stat=stat), text, bound,
               Check(reflect, SPECTRAL_SIGNAL.format(stat=stat), bound, overlap=4),
               Check(reflect, SPECTRAL_SIGNAL.format(stat=stat), tail, overlap=2, in_row=False), *variants)


ROWS = [
    row("stft(y, **kw)", STFT, "2e-15, float32 1e-6", Close(2e-15, 1e-6)),
    row("istft(X, **kw)", '_cpu.istft_cpu(X, "hann", n_fft, hop, True, band_major=True)', "2e-15, float32 1e-6",
        Close(2e-15, 1e-6)),
    row("griffinlim(M, rng=0, **kw)", GRIFFINLIM,
        'differs, its re-analyses pad by reflection: up to 200%; librosa\'s `pad_mode="reflect"`: 4e-10, '
        "float32 3e-2 at hop n_fft / 4; at hop n_fft / 2, on a signal that hop divides, librosa's reflect-padded "
        "`stft` reflects its "
        f"last frame's padding from a segment one sample too short (up to {figure(LAST_FRAME)} off framing "
        f"`np.pad(y, mode=\"reflect\")`, which `stft_cpu` follows to {figure(FRAMING)}), and Griffin-Lim analyses "
        "such a signal at every iteration: up to 20%",
        UpTo(2.0),
        Check('griffinlim(M, rng=0, pad_mode="reflect", **kw)', GRIFFINLIM, Close(4e-10, 3e-2), grid="short",
              overlap=4),
        Check('griffinlim(M, rng=0, pad_mode="reflect", **kw)', GRIFFINLIM, UpTo(0.2), grid="short",
              overlap=2),
        grid="short"),
    row("feature.melspectrogram(y=y, sr=sr, **kw)",
        '_cpu.mel_cpu(y, "hann", fb, n_fft, hop, True, 2.0, "power", pad_mode="constant")',
        "2e-15, float32 2e-6", Close(2e-15, 2e-6)),
    row("feature.mfcc(y=y, sr=sr, **kw)", MFCC.format(y="y"),
        "the logarithm adds `eps` 1e-10 to the mel power where librosa clamps it at 1e-10, moving a dB value by "
        "10 log10(1 + 1e-10 / mel), 3 dB at most: 3e-2, float32 3e-2; with `y / 100` or `y / 1e4` as `y`: up to 3%; "
        "`eps=0.0` takes a mel power under 1e-10 down to the floor, 80 dB below the item's largest, where librosa "
        "clamps it at 1e-10, above the floor when the largest is under 1e-2: up to 120% (a silent item: -inf and NaN)",
        Close(3e-2, 3e-2),
        *[Check(f"feature.mfcc(y={quiet}, sr=sr, **kw)", MFCC.format(y=quiet), UpTo(0.03))
          for quiet in ("y / 100", "y / 1e4")],
        *[Check(f"feature.mfcc(y={y}, sr=sr, **kw)", MFCC.format(y=y).replace("80.0,", "80.0, eps=0.0,"), UpTo(1.2),
                batches=("quiet", "stereo")) for y in ("y", "y / 100", "y / 1e4")]),
    row("power_to_db(P)", "_cpu.db_cpu(P.reshape(len(P), -1), 10.0, 1e-10, 0.0, 80.0, True).reshape(P.shape)",
        "1e-15, float32 1e-6", Close(1e-15, 1e-6)),
    row("amplitude_to_db(M)", "_cpu.db_cpu(M.reshape(len(M), -1), 20.0, 1e-5, 0.0, 80.0, True).reshape(M.shape)",
        "1e-15, float32 1e-6", Close(1e-15, 1e-6)),
    row("db_to_power(D)", "_cpu.db_inv_cpu(D.reshape(len(D), -1), 10.0, 1.0).reshape(D.shape)",
        "5e-15, float32 2e-6", Close(5e-15, 2e-6)),
    row("feature.inverse.mel_to_stft(P, sr=sr, n_fft=n_fft)",
        "np.sqrt(_cpu.inverse_mel_scale_plane_cpu(P, np.linalg.pinv(fb, rcond=1e-6), True))",
        "differs, least squares clamped at 0 where librosa solves non-negative least squares: up to 100%",
        UpTo(1.0), grid="short"),
    row("cqt(y, sr=sr, hop_length=hop)", CQT,
        "differs by the halving filter (librosa's soxr_hq): 0.15% to 4.5%; librosa's `res_type=\"polyphase\"`: "
        "1e-14, float32 1e-6",
        Differs(0.0015, 0.045),
        Check('cqt(y, sr=sr, hop_length=hop, res_type="polyphase")', CQT, Close(1e-14, 1e-6), grid="cqt"), grid="cqt"),
    row("icqt(C, sr=sr, hop_length=hop)", ICQT,
        "differs, each octave returns to the full rate frame by frame (zero-padded spectra) where librosa resamples "
        "the octave's signal: 0.9% to 10% but in the last hop of samples, where librosa's resampling ends each "
        f"octave: there up to 30% (on noise of 12000 samples, {percent(ICQT_TAIL)})",
        UpTo(0.3),
        Check("icqt(C, sr=sr, hop_length=hop)[..., :-hop]", ICQT + "[..., :-hop]", Differs(0.009, 0.1), grid="cqt"),
        grid="cqt"),
    row("feature.chroma_cqt(y=y, sr=sr, hop_length=hop)", CHROMA,
        "differs by the halving filter: 0.05% to 2%; from librosa's `res_type=\"polyphase\"` CQT: 3e-11, "
        "float32 1e-6",
        Differs(0.0005, 0.02),
        Check('feature.chroma_cqt(C=np.abs(librosa.cqt(y, sr=sr, hop_length=hop, n_bins=252, bins_per_octave=36, '
              'tuning=tuning, res_type="polyphase")), sr=sr)', CHROMA, Close(3e-11, 1e-6), grid="cqt"), grid="cqt"),
    spectral_row("spectral_centroid", 0, f"6e-14, float32 5e-5; {QUIET_FRAME}", Close(6e-14, 5e-5)),
    spectral_row("spectral_bandwidth", 1, f"3e-14, float32 8e-5; {QUIET_FRAME}", Close(3e-14, 8e-5)),
    spectral_row("spectral_flatness", 2,
                 "2e-12, float32 7e-4: its geometric mean takes the logarithm of powers near `amin` 1e-10, which "
                 "float32 rounds (against librosa on the float64 signal, float32 4e-4)",
                 Close(2e-12, 7e-4),
                 Check("feature.spectral_flatness(y=y.astype(np.float64), **kw)", SPECTRAL.format(stat=2),
                       Close(2e-12, 4e-4)), sr=False),
    spectral_row("spectral_rolloff", 3, f"0 (the same bins), float32 1e-3: a bin apart where float32 rounding ties "
                 f"two bins, rarely (at most {ROLLOFF_TIES} of the 18,751 frames of 5 minutes of noise at sr 16000, "
                 f"{figure(ROLLOFF_TIE)} there)", Close(0.0, 1e-3)),
    Row("feature.spectral_contrast(y=y, sr=sr, **kw)", CONTRAST.format(linear="False"),
        "differs, librosa floors peaks and valleys 80 dB below the item's largest (`top_db`): up to 60%, "
        "float32 120%; `top_db=None`: 4e-7, float32 110%, where a band's valley lies near `amin` 1e-10 (float32: "
        "near its rounding) and the two FFTs' rounding shows in its dB; `linear=True` (`linear` True): 1e-15, "
        "float32 1e-6; a click's flat spectrum has no contrast to compare",
        (Check("feature.spectral_contrast(y=y, sr=sr, **kw)", CONTRAST.format(linear="False"), UpTo(0.6, 1.2),
               signals=TONES, min_sr=CONTRAST_MIN_SR),
         Check("feature.spectral_contrast(y=y, sr=sr, top_db=None, **kw)", CONTRAST.format(linear="False"),
               Close(4e-7, 1.1), signals=TONES, min_sr=CONTRAST_MIN_SR),
         Check("feature.spectral_contrast(y=y, sr=sr, linear=True, **kw)", CONTRAST.format(linear="True"),
               Close(1e-15, 1e-6), signals=TONES, min_sr=CONTRAST_MIN_SR),
         Check('feature.spectral_contrast(y=y, sr=sr, top_db=None, pad_mode="reflect", **kw)',
               '_cpu.contrast_cpu(y, "hann", n_fft, hop, True, bt, bq, 1e-10, False)', Close(4e-7, 1.1),
               overlap=4, signals=TONES, min_sr=CONTRAST_MIN_SR),
         Check('feature.spectral_contrast(y=y, sr=sr, top_db=None, pad_mode="reflect", **kw)',
               '_cpu.contrast_cpu(y, "hann", n_fft, hop, True, bt, bq, 1e-10, False)',
               Close(REFLECT_TAIL["contrast"], 1.1), overlap=2, signals=TONES, min_sr=CONTRAST_MIN_SR, in_row=False))),
    row("feature.rms(y=y, frame_length=n_fft, hop_length=hop)",
        "_cpu.rms_cpu(np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2))), n_fft, hop, False)",
        "3e-7 (librosa sums in float32), float32 3e-6", Close(3e-7, 3e-6),
        Check('feature.rms(y=y, frame_length=n_fft, hop_length=hop, pad_mode="reflect")',
              "_cpu.rms_cpu(y, n_fft, hop, True)", Close(3e-7, 3e-6))),
    row("onset.onset_strength(y=y, sr=sr, **kw)", ONSET, "2e-13, float32 4e-5", Close(2e-13, 4e-5),
        Check("onset.onset_strength(y=y, sr=sr, **kw)", ONSET, Close(2e-13, 4e-5), grid="ratios")),
    row("feature.tonnetz(y=y, sr=sr, hop_length=hop)", "_cpu.tonnetz_band_cpu(c)",
        "differs as chroma_cqt's row: 0.02% to 8% (a click train at sr 44100 or 48000); given `chroma=c`: 1e-13, "
        "float32 2e-6",
        Differs(0.0002, 0.08),
        Check("feature.tonnetz(chroma=c)", "_cpu.tonnetz_band_cpu(c)", Close(1e-13, 2e-6), grid="cqt"), grid="cqt"),
    row("feature.delta(F)", DELTA.format(order=1),
        'differs, the edge frames are repeated, librosa\'s `mode="nearest"` (1e-14, float32 1e-6), not '
        "interpolated: up to 1500%; `order=2` is not `delta_cpu`'s order 2, the delta of the delta: 50% to 200%",
        UpTo(15.0),
        Check('feature.delta(F, mode="nearest")', DELTA.format(order=1), Close(1e-14, 1e-6)),
        Check("feature.delta(F, order=2)", DELTA.format(order=2), Differs(0.5, 2.0))),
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
        for check in filter(lambda c: c.in_row, r.checks):
            for figure_text in check.bound.texts():
                assert figure_text in r.text, (r.librosa, figure_text)


def test_readme_names_the_settings():
    def listed(items):
        return ", ".join(map(str, items[:-1])) + " and " + str(items[-1])

    text = " ".join(section().split())
    assert SETTINGS_LINE in blocks()[0]
    below_cqt = max(sr for sr in SRS if sr < CQT_MIN_SR)
    for words in (f"over {len(product())} settings", f"at {len(pairs())} of them", f"each sr of {listed(SRS)}",
                  f"each n_fft of {listed(N_FFTS)}",
                  " or ".join(f"n_fft / {o}" for o in OVERLAPS), "`np.r_[s, s / 100]`", "`np.r_[s, 0 * s, s / 100]`",
                  "pairwise covering array", f"{SAMPLES} samples long", f"`mel_to_stft` {SHORT_SAMPLES}",
                  f"the CQT rows {CQT_SAMPLES}", f"below sr {CONTRAST_MIN_SR}", f"at sr {below_cqt}",
                  f"hop n_fft / {RATIO}", "float64 or float32",
                  listed([f"{name} {figure(x)}" for name, x in REFLECT_TAIL.items()])):
        assert words in text, words


def test_grid_is_pairwise():
    """Any two values of any two settings meet in some setting of the grid, and only its values are used."""
    values = (SRS, N_FFTS, OVERLAPS, SIGNALS, BATCHES, DTYPES)
    grid = [(sr, n_fft, n_fft // hop, sig, batch, dtype) for sr, n_fft, hop, sig, batch, dtype in pairs()]
    assert all(v in vals for g in grid for v, vals in zip(g, values))
    for a, b in itertools.combinations(range(len(values)), 2):
        assert {(g[a], g[b]) for g in grid} == set(itertools.product(values[a], values[b])), (a, b)


def test_librosa_refuses_the_settings_rows_skip():
    """Below CONTRAST_MIN_SR librosa's six contrast bands start past Nyquist, below CQT_MIN_SR its CQT's 84 bins from
    C1 end past it: librosa refuses both, as the README's contrast bands do."""
    ns = names(Setting(22050, 2048, 512, "noise", np.float64))
    y = ns["y"]
    sr = max(sr for sr in SRS if sr < CONTRAST_MIN_SR)
    with pytest.raises(librosa.util.exceptions.ParameterError, match="Nyquist"):
        librosa.feature.spectral_contrast(y=y, sr=sr, n_fft=2048, hop_length=512)
    with pytest.raises(ValueError, match="a band starts past Nyquist: librosa refuses these bands"):
        ns["contrast_bands"](sr, 2048)
    ns["contrast_bands"](CONTRAST_MIN_SR, 256)
    with pytest.raises(librosa.util.exceptions.ParameterError, match="Nyquist"):
        librosa.cqt(y, sr=max(sr for sr in SRS if sr < CQT_MIN_SR), hop_length=512)


def test_librosa_reflect_pads_the_last_frame_apart():
    """The griffinlim row's cause: at hop n_fft / 2, on a signal that hop divides, librosa's reflect-padded stft
    pads its last frame from a segment one sample too short for the reflection, unlike np.pad's reflection of the
    whole signal, which stft_cpu frames; at hop n_fft / 4 librosa frames it too."""
    last, ours = [], []
    for s in settings("full"):
        y = names(s)["y"].astype(np.float64)
        assert y.shape[1] % s.hop == 0
        padded = np.pad(y, ((0, 0), (s.n_fft // 2, s.n_fft // 2)), mode="reflect")
        frames = np.lib.stride_tricks.sliding_window_view(padded, s.n_fft, axis=1)[:, ::s.hop]
        ref = np.fft.rfft(frames * scipy.signal.get_window("hann", s.n_fft), axis=2).transpose(0, 2, 1)
        scale = np.abs(ref).max()
        got = _cpu.stft_cpu(y, "hann", s.n_fft, s.hop, True, "complex")
        ours.append(np.abs(got - ref).max() / scale)
        lib = librosa.stft(y, n_fft=s.n_fft, hop_length=s.hop, pad_mode="reflect")
        assert np.abs(lib[..., :-1] - ref[..., :-1]).max() <= 1e-15 * scale, s
        err = np.abs(lib[..., -1] - ref[..., -1]).max() / scale
        if s.n_fft // s.hop == 2:
            last.append(err)
        else:
            assert err <= 1e-15, s
    assert max(ours) <= FRAMING and LAST_FRAME / 10 < max(last) <= LAST_FRAME


CHORDS = ((261.63, 329.63, 392.0), (220.0, 261.63, 329.63), (174.61, 220.0, 261.63), (196.0, 246.94, 293.66))
# An "ai": the first three formants from "a" to "i" and back twice a second, Hz, and their widths.
FORMANTS = ((700.0, 300.0, 80.0), (1220.0, 2300.0, 120.0), (2600.0, 3000.0, 160.0))


def resonate(x, f, width, block=32):
    """x through a two-pole resonance at f (cycles a sample, varying), width wide: coefficients held a block."""
    r = np.exp(-np.pi * width)
    out, zi = np.empty_like(x), np.zeros(2)
    for i in range(0, len(x), block):
        out[i:i + block], zi = scipy.signal.lfilter([1.0], [1.0, -2 * r * np.cos(2 * np.pi * f[i]), r * r],
                                                    x[i:i + block], zi=zi)
    return out / np.abs(out).max()


@functools.lru_cache(maxsize=None)
def source(name, sr, n):
    """One item of a signal, (1, n): the README's chirp with a tone, a spoken diphthong with breaths of noise,
    struck chords over a drum kit, a click train or white noise."""
    t = np.arange(n) / sr
    rng = np.random.default_rng(94)
    s = np.zeros(n)
    if name == "chirp":
        ns = {}
        sig = blocks()[0]
        assert "np.arange(8192)" in sig
        exec(sig.replace(SETTINGS_LINE, f"sr, n_fft, hop = {sr}, 2048, 512\n").replace("8192", str(n)), ns)
        return ns["y"]
    if name == "speech":           # glottal pulses of a pitch gliding about 120 Hz through sweeping formants
        pulses = np.cumsum(120 + 30 * np.sin(2 * np.pi * 3 * t)) / sr % 1.0 - 0.5
        pulses += 0.05 * rng.standard_normal(n)
        sweep = 0.5 - 0.5 * np.cos(2 * np.pi * 2 * t)
        for a, b, width in FORMANTS:
            s += resonate(pulses, np.minimum(a + (b - a) * sweep, 0.45 * sr) / sr, width / sr)
        for start in (n // 5, 3 * n // 5):
            s[start:start + sr // 40] += 0.5 * rng.standard_normal(len(s[start:start + sr // 40]))
    elif name == "music":          # chords with vibrato struck at their onsets, a kick and a hi-hat every 125 ms
        vibrato = np.cumsum(1 + 0.01 * np.sin(2 * np.pi * 5.5 * t)) / sr
        for c, notes in enumerate(CHORDS):
            start = c * n // len(CHORDS)
            decay = np.exp(-(t[start:] - t[start]) / 0.3)
            for f in notes:
                for k in range(1, 8):
                    if k * f < sr / 2:
                        s[start:] += decay / k * np.sin(2 * np.pi * k * f * (vibrato[start:] - vibrato[start]))
        for start in range(sr // 50, n, sr // 8):
            u = t[:min(n - start, sr // 20)]
            hit = 0.5 * rng.standard_normal(len(u)) + 2.0 * np.sin(2 * np.pi * 60 * u)
            s[start:start + len(u)] += np.exp(-u / 0.008) * hit
    elif name == "clicks":         # 20 clicks a second
        s[::int(round(sr / 20))] = 1.0
    else:
        s = rng.standard_normal(n)
    s = s / np.abs(s).max()
    s.flags.writeable = False
    return s[None]


def signal(name, batch, sr, n):
    """The batch of a signal: with a copy 40 dB quieter, as two channels (the second 5 ms later and softer),
    or with a silent item between the two of the first."""
    s = source(name, sr, n)
    if batch == "quiet":
        return np.r_[s, s / 100]
    if batch == "stereo":
        d = sr // 200
        return np.r_[s, np.pad(0.8 * s[:, :-d], ((0, 0), (d, 0)))]
    return np.r_[s, np.zeros_like(s), s / 100]


# The octaves depend on the rate, the hop and the tuning only, librosa's windows and CQT filters on their
# arguments only: each built once for every signal, precision and call.
_memo = {}


def hashable(v):
    return (v.dtype.str, v.shape, v.tobytes()) if isinstance(v, np.ndarray) else v


def cached(fn, copy=False):
    """fn, its results kept; with copy, each call gets copies of the arrays (librosa's callers write into them)."""
    @functools.wraps(fn)
    def call(*args, **kwargs):
        key = (fn.__name__,) + tuple(map(hashable, args)) + tuple((k, hashable(v)) for k, v in sorted(kwargs.items()))
        if key not in _memo:
            _memo[key] = fn(*args, **kwargs)
        if not copy:
            return _memo[key]
        return tuple(a.copy() for a in _memo[key]) if isinstance(_memo[key], tuple) else _memo[key].copy()
    return call


@contextlib.contextmanager
def librosa_filters_kept():
    """librosa builds its CQT filters anew at every call, most of the CQT rows' time, and its window and the
    inverse's window sum at each of Griffin-Lim's 64 transforms; its chroma_cqt estimates the tuning the README's
    block estimates, and tonnetz computes the chroma_cqt of the row above."""
    spectrum = importlib.import_module("librosa.core.spectrum")
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(librosa.filters, "wavelet", cached(librosa.filters.wavelet, copy=True))
        for name in ("get_window", "window_sumsquare"):
            mp.setattr(spectrum, name, cached(getattr(spectrum, name), copy=True))
        tuning = cached(librosa.estimate_tuning)
        for module in (librosa, importlib.import_module("librosa.core.constantq")):
            mp.setattr(module, "estimate_tuning", tuning)
        chroma = cached(librosa.feature.chroma_cqt, copy=True)
        for module in (librosa.feature, importlib.import_module("librosa.feature.spectral")):
            mp.setattr(module, "chroma_cqt", chroma)
        yield


@pytest.fixture(scope="module", autouse=True)
def librosa_filters():
    with librosa_filters_kept():
        yield


_names = {}


def names(s):
    """The names the README's blocks define at a setting."""
    if s not in _names:
        _names[s] = names_of(signal(s.signal, s.batch, s.sr, s.samples).astype(s.dtype), s.sr, s.n_fft, s.hop, s.cqt)
    return _names[s]


def names_of(y, sr, n_fft, hop, cqt=False):
    """The names the README's blocks define with y as the signal."""
    sig, helpers, stft_names, cqt_names = blocks()
    ns = {}
    exec(sig.replace(SETTINGS_LINE, f"sr, n_fft, hop = {sr}, {n_fft}, {hop}\n"), ns)
    ns["y"] = y
    exec(helpers, ns)
    ns["cqt_octaves"], ns["icqt_octaves"] = cached(ns["cqt_octaves"]), cached(ns["icqt_octaves"])
    try:
        exec(stft_names, ns)
    except ValueError as e:        # the contrast bands, the block's last line, below 16000 Hz
        assert "librosa refuses" in str(e) and sr < 16000, e
    if cqt:
        exec(cqt_names, ns)
    return ns


def measure(check, ns):
    """The largest |tonvik - librosa| over librosa's largest |value| (or the largest |tonvik| where librosa's
    result is 0, as the onset strength of clicks a hop apart)."""
    ref = np.asarray(eval("librosa." + check.librosa, ns))
    got = np.asarray(eval(check.tonvik, ns))
    assert got.size == ref.size, (got.shape, ref.shape)
    return float(np.max(np.abs(got.reshape(ref.shape) - ref)) / (np.max(np.abs(ref)) or 1.0))


def runs(check, s):
    return (s.signal in check.signals and s.batch in check.batches and s.sr >= check.min_sr
            and check.overlap in (0, s.n_fft // s.hop))


def sweep(points):
    """(row, check, setting, error) of every check at the points, the settings' names dropped after each."""
    out = []
    # librosa's NNLS runs small BLAS calls by the thousand: with a BLAS thread per core they take seconds
    # on a busy machine instead of tenths. Limited here, where scipy.optimize has loaded every BLAS library.
    with warnings.catch_warnings(), threadpool_limits(1), librosa_filters_kept():
        warnings.simplefilter("ignore")   # the warnings pytestmark filters, in a worker
        for point in points:
            for i, r in enumerate(ROWS):
                for j, check in enumerate(r.checks):
                    out += [(i, j, s, measure(check, names(s))) for s in settings(check.grid, [point])
                            if runs(check, s)]
            _names.clear()
        _memo.clear()
    return out


def measure_all(points):
    """sweep() at the points, a process a core: librosa's Griffin-Lim, NNLS and CQT take a minute on one core
    at the 42 settings of the grid. Fresh processes, not forks of one that may run threads."""
    groups = collections.defaultdict(list)   # a group shares its CQT octaves and librosa's windows
    for point in points:
        groups[point[:3]].append(point)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(len(os.sched_getaffinity(0)), mp_context=context) as pool:
        return list(itertools.chain.from_iterable(pool.map(sweep, groups.values())))


@pytest.fixture(scope="module")
def measured():
    """(check, setting, error) of every check of every row at the grid's settings, by row."""
    out = collections.defaultdict(list)
    for i, j, s, err in measure_all(pairs()):
        out[i].append((ROWS[i].checks[j], s, err))
    return out


@pytest.mark.parametrize("i", range(len(ROWS)), ids=[r.librosa.split("(")[0] for r in ROWS])
def test_row(i, measured):
    assert {check for check, _, _ in measured[i]} == set(ROWS[i].checks)
    misses = [(check.librosa, s[:4], s.batch, np.dtype(s.dtype).name, err) for check, s, err in measured[i]
              if not check.bound.holds(err, s.dtype)]
    assert not misses


# Where librosa divides the rate by 4 or more in one resampling before its first octave, the README's octaves
# start as many halvings by the taps down: this far from librosa's polyphase CQT, each signal of the batch.
EARLY_HALVINGS = Differs(0.00005, 0.006)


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
    y = np.concatenate([signal(s, "quiet", sr, SHORT_SAMPLES) for s in SIGNALS])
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
                                                        (48000, 4096, 1024, "clicks", np.float32)])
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


def test_centroid_and_bandwidth_divide_a_quiet_frame_by_amin():
    """The centroid and bandwidth rows' quiet frames: where a frame's magnitudes sum under amin, its weights are
    the magnitudes over amin, where librosa's are over their sum; elsewhere the rows' figures hold."""
    sr, n_fft, hop = 22050, 256, 64
    y = np.random.default_rng(5).standard_normal((1, 4096))
    y[0, :2048] *= 1e-15
    M = np.abs(_cpu.stft_cpu(y, "hann", n_fft, hop, True, "complex", pad_mode="constant"))[0]
    total = M.sum(axis=0)
    quiet = total < 1e-10
    assert 10 < quiet.sum() < len(quiet) - 10
    f = np.arange(len(M)) * sr / n_fft
    centroid = f @ M / np.maximum(total, 1e-10)
    bandwidth = np.sqrt(((f[:, None] - centroid) ** 2 * M).sum(axis=0) / np.maximum(total, 1e-10))
    for stat, name, floored in ((0, "centroid", centroid), (1, "bandwidth", bandwidth)):
        got = _cpu.spectral_reduce_band_cpu(M[None], stat, sr / n_fft, 2.0, 1e-10, 0.85)[0]
        ref = getattr(librosa.feature, "spectral_" + name)(y=y, sr=sr, n_fft=n_fft, hop_length=hop)[0, 0]
        np.testing.assert_allclose(got, floored, rtol=1e-12)
        assert np.abs(got - ref)[~quiet].max() <= 6e-14 * np.abs(ref).max()
        assert np.all(got[quiet] < ref[quiet] / 4)


@pytest.mark.parametrize("call, sr, n_fft, hop, dtype, level, scale", [
    ("onset.onset_strength(y=y, sr=sr, **kw)", 44100, 512, 256, np.float32, 0.9, "np.abs(D).max()"),
    ("feature.spectral_bandwidth(y=y, sr=sr, **kw)", 48000, 8192, 4096, np.float32, 0.9, "sr / 2"),
    ('feature.delta(F, mode="nearest")', 48000, 256, 128, np.float64, 0.0, "np.abs(F).max()")])
def test_rounding_shows_against_a_small_result(call, sr, n_fft, hop, dtype, level, scale):
    """A row that gives librosa's result holds its figure as rounding over librosa's largest |value|: a result
    small beside what it comes from (the onset strength of a steady tone over a DC offset beside its dB values,
    its bandwidth beside the frequencies, the delta of a steady hush beside its coefficients) shows that rounding
    as a larger ratio, and within the figure over the scale it comes from."""
    check = next(c for r in ROWS for c in r.checks if c.librosa == call)
    n = max(SAMPLES, 4 * n_fft)
    if level:                      # a tone over a DC offset
        s = level + 0.05 * np.sin(2 * np.pi * 1000 * np.arange(n) / sr)
    else:                          # a hush of noise, 120 dB down
        s = 1e-6 * np.random.default_rng(7).standard_normal(n)
    ns = names_of(np.stack([s, s / 100]).astype(dtype), sr, n_fft, hop)
    err = measure(check, ns)
    assert not check.bound.holds(err, dtype)
    assert check.bound.holds(err * np.abs(eval("librosa." + call, ns)).max() / eval(scale, ns), dtype)
    assert "a result small beside the values it comes from" in " ".join(section().split())


def test_rolloff_ties_in_float32():
    """The rolloff row's float32 ties, rare: the same bins in every frame of 5 minutes of noise but a few."""
    sr, n_fft, hop = 16000, 1024, 256
    y = np.random.default_rng(2).standard_normal((1, 300 * sr)).astype(np.float32)
    M = np.abs(_cpu.stft_cpu(y, "hann", n_fft, hop, True, "complex", pad_mode="constant"))
    got = _cpu.spectral_reduce_band_cpu(M, 3, sr / n_fft, 2.0, 1e-10, 0.85)
    ref = librosa.feature.spectral_rolloff(y=y, sr=sr, n_fft=n_fft, hop_length=hop)[:, 0]
    assert got.shape == (1, 18751)
    apart = np.flatnonzero(got[0] != ref[0])
    assert len(apart) <= ROLLOFF_TIES and np.all(np.abs(got - ref)[0, apart] == sr / n_fft)
    assert np.abs(got - ref).max() / np.abs(ref).max() <= ROLLOFF_TIE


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


if __name__ == "__main__":
    # The figures over the full product (minutes on every core): python tests/python/test_librosa_table.py
    seen = {}
    for i, j, s, err in measure_all(product()):
        seen.setdefault((i, j, np.dtype(s.dtype).name), []).append((err, s))
    for (i, j, dtype), errs in sorted(seen.items()):
        check = ROWS[i].checks[j]
        (lo, s_lo), (hi, s_hi) = min(errs, key=lambda e: e[0]), max(errs, key=lambda e: e[0])
        misses = sum(not check.bound.holds(err, np.dtype(dtype).type) for err, _ in errs)
        print(f"{check.librosa[:60]:60} {dtype:8} {lo:9.2e} {hi:9.2e} misses {misses:4}/{len(errs)} "
              f"at {tuple(s_hi[:4]) + (s_hi.batch,)} (lowest at {tuple(s_lo[:4]) + (s_lo.batch,)})")
