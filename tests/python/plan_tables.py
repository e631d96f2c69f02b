"""Plan tables that the tests of several modules build alike: half-band taps and
constant-Q octave bases as a caller makes them, and a mel filterbank."""

import numpy as np
import scipy.signal


def halfband_taps():
    """A symmetric 65-tap half-band low-pass: zero at every even offset but the centre."""
    h = scipy.signal.firwin(65, 0.5)
    h[::2] = 0.0
    h[32] = 0.5
    return h


def make_octaves(n_levels, bins_per_octave=12, n_fft=256, hop=128, rng=None):
    """Log-spaced complex bases as a caller builds them: octave l analyses the top
    octave of level l (bins from 1/8 to 1/4 of its rate), the lowest octave first
    in bin order. Windowed complex exponentials of constant Q, taken to the
    frequency domain and thinned to their main lobes, so that rows have supports."""
    B = bins_per_octave
    q = 1.0 / (2 ** (1.0 / B) - 1)
    bins = n_fft // 2 + 1
    octaves = []
    for level in range(n_levels):
        re = np.zeros((B, bins))
        im = np.zeros((B, bins))
        for j in range(B):
            f = 0.125 * 2 ** (j / B)
            n = min(n_fft, int(np.ceil(q / f)))
            kernel = np.zeros(n_fft, complex)
            start = (n_fft - n) // 2
            t = np.arange(n) - n / 2
            kernel[start : start + n] = np.hanning(n) * np.exp(2j * np.pi * f * t) / n
            K = np.conj(np.fft.fft(kernel))[:bins] / n_fft
            K[np.abs(K) < 1e-3 * np.abs(K).max()] = 0
            re[j], im[j] = K.real, K.imag
        row_lo = (n_levels - 1 - level) * B
        octaves.append((level, max(1, hop >> level), n_fft, row_lo, re, im))
    return octaves


def shared_row_octaves(n_levels, hop, seed=0):
    """make_octaves(n_levels, n_fft=256) at one hop, one row up (row 0 uncovered), level 1 left out when there
    are three levels, and a second level-0 octave of 3 random sparse rows listed last whose first row is the top
    row of the first octave: two octaves write that bin. Returns (octaves, n_bins)."""
    octs = [(lv, hop, n, lo + 1, re, im) for lv, _, n, lo, re, im in make_octaves(n_levels, n_fft=256)
            if not (n_levels == 3 and lv == 1)]
    top = 12 * n_levels
    rng = np.random.default_rng(seed)
    extra = rng.standard_normal((2, 3, 129)) * (rng.random((2, 3, 129)) < 0.2)
    octs.append((0, hop, 256, top, extra[0], extra[1]))
    return octs, top + 3


def crossed_level_octaves(hop, seed=0):
    """Two levels of make_octaves(2, n_fft=256) at one hop, one row up (level 1 rows 1..12, level 0 rows 13..24),
    between two octaves of 3 random sparse rows: a level-1 one listed first on rows 12..14 and a level-0 one
    listed last on rows 0..2, so that bins 1, 2, 13 and 14 are written on both levels. Returns (octaves, 25)."""
    octs = [(lv, hop, n, lo + 1, re, im) for lv, _, n, lo, re, im in make_octaves(2, n_fft=256)]
    rng = np.random.default_rng(seed)
    e = rng.standard_normal((4, 3, 129)) * (rng.random((4, 3, 129)) < 0.2)
    return [(1, hop, 256, 12, e[0], e[1])] + octs + [(0, hop, 256, 0, e[2], e[3])], 25


def mel_filterbank(n_bands, n_fft, sr=16000.0, zero_rows=()):
    """Triangles evenly spaced on the mel scale, (n_bands, n_fft // 2 + 1)."""
    freqs = np.linspace(0.0, sr / 2, n_fft // 2 + 1)
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(0.0), mel(sr / 2), n_bands + 2))
    fb = np.zeros((n_bands, freqs.size))
    for j in range(n_bands):
        lo, mid, hi = edges[j : j + 3]
        fb[j] = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
    fb[list(zero_rows)] = 0.0
    return fb


def band_runs(fb):
    """The weights the forward's mel tables keep: each band's bins from its first non-zero weight to its last."""
    return sum(int(np.flatnonzero(r)[-1] - np.flatnonzero(r)[0] + 1) for r in fb if r.any())
