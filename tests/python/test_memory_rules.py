"""The memory rules of the README's "Size limits and memory" subsection, each measured as a user sees it: the peak
resident size of a child process above its size before the call, the call's kernels loaded by a first call whose
result is kept (so the call measured takes memory for its own), the window and chirp tables emptied (so it builds
them, as the first call of its lengths does) and the pool drained. One row a rule and route: the FFTs where the
length splits and where it takes Bluestein's method, the convolutions, the STFT family's fused and staged routes, the
inverse STFT on each of its routes (with what route_explain says of it), the gradients, the CQT's pyramid, the
inverse CQT's chirp tables, the mel entries' filterbank copies and tables (built, and found) and the gradients' column
form (after a forward, and without one). Griffin-Lim's rule and the iterative entries' are measured in
test_metal_spectrogram_memory.py and test_metal_iteration_memory.py."""
import bisect
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import MEMORY_PROBES
from plan_tables import band_runs, mel_filterbank

from tonvik import _metal

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 2**20

PRELUDE = f"""
import json, sys
sys.path.insert(0, {HERE!r})
import numpy as np
from metal_helpers import DeviceTensor
from tonvik import _metal
""" + MEMORY_PROBES + """
rng = np.random.default_rng(0)

def f32(*shape):
    return rng.uniform(-1, 1, shape).astype(np.float32)

def c64(*shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)
"""

MEASURE = """
keep = call()
_metal.clear_tables()
_metal.drain_pool()
base = rss()
reset_peak()
call()
print(json.dumps(peak() - base))
"""


def smooth5_lengths(limit=1 << 25):
    out, p2 = [], 1
    while p2 <= limit:
        p3 = p2
        while p3 <= limit:
            p5 = p3
            while p5 <= limit:
                out.append(p5)
                p5 *= 5
            p3 *= 3
        p2 *= 2
    return sorted(out)


SMOOTH5 = smooth5_lengths()


def padded(n):
    """Bluestein's M: the first even 5-smooth length from 2n - 1 with two factors of at most 3855."""
    factors = [a for a in SMOOTH5 if a <= 3855]
    i = bisect.bisect_left(SMOOTH5, 2 * n - 1)
    while SMOOTH5[i] % 2 or not any(SMOOTH5[i] % a == 0 and SMOOTH5[i] // a <= 3855 for a in factors):
        i += 1
    return SMOOTH5[i]


def bluestein(rows, n):
    """Two padded rows of M points a row, and the chirp tables of one direction."""
    M = padded(n)
    return 16 * rows * M + 16 * M + 8 * n


def bluestein_both(rows, n):
    """Two directions' tables, and 16M more while the first call builds the inverse's."""
    M = padded(n)
    return 16 * rows * M + 2 * (16 * M + 8 * n) + 16 * M


P = 1000003  # a prime: Bluestein's method over M = 2,025,000 points
Q = 250007  # a smaller one, for the convolutions' two transform directions
SPLIT = 3 * 5**8  # an odd length that splits (1875 x 625)


def conv(kind, Ra, Rb, la, lb, nf):
    """conv_fft_staged or conv_cplx_staged of full outputs; the rule as the README states it."""
    cplx = kind == "conv_cplx"
    esz = 8 if cplx else 4
    out = la + lb - 1
    make = "c64" if cplx else "f32"
    code = f"a, b = {make}({Ra}, {la}), {make}({Rb}, {lb})\ncall = lambda: _metal.{kind}_staged(a, b, {nf}, 0, {out})"
    rule = esz * (Ra * la + Rb * lb) + 2 * esz * Ra * out
    factored = (nf % 2 == 0 or cplx) and splits(nf if cplx else nf // 2)
    if factored:
        rule += (16 if cplx else 8) * nf * (Ra + Rb) + 8 * nf * max(Ra, Rb)
    else:
        rule += (16 if cplx else 8) * nf * (Ra + Rb) + bluestein_both(max(Ra, Rb), nf)
    return code, rule


def splits(n):
    return any(n % a == 0 and n // a <= 3855 and smooth13(a) and smooth13(n // a) for a in range(1, 3856))


def smooth13(x):
    for p in (2, 3, 5, 7, 11, 13):
        while x % p == 0:
            x //= p
    return x == 1


def stft_rows(B, N, n_fft, hop, output="magnitude"):
    F, K = N // hop + 1, n_fft // 2 + 1
    code = f"y = f32({B}, {N})\ncall = lambda: _metal.stft_staged(y, 'hann', {n_fft}, {hop}, True, {output!r})"
    per_bin = 8 if output == "complex" else 4
    rule = 4 * B * N + 2 * per_bin * B * F * K + 12 * n_fft  # the copy, the output twice, the window's tables
    if _metal.route_explain("stft", n_fft)["staged"]:
        row = 12 * n_fft  # a frame's work where n_fft/2 splits
        rule += max(1, 32 * MiB // row) * row
    return code, rule


def istft_rows(n_fft, hop, F, det=0, B=2):
    """The copy of Z, the output twice and the window's tables; the overlap-add sum or the frames' samples on the
    fused route, else the transform of every frame at once."""
    K = n_fft // 2 + 1
    L = (F - 1) * hop
    code = (f"_metal.set_deterministic({det})\nZ = c64({B}, {F}, {K})\n"
            f"call = lambda: _metal.istft_staged(Z, 'hann', {n_fft}, {hop}, True)")
    rule = 8 * B * F * K + 2 * 4 * B * L + 12 * n_fft
    if not _metal.route_explain("istft", n_fft)["staged"]:
        rule += 4 * B * F * n_fft if det else 4 * B * ((F - 1) * hop + n_fft)
    elif n_fft % 2 == 0 and splits(n_fft // 2):
        rule += 3 * 8 * B * F * K
    else:
        odd = n_fft % 2
        I = n_fft if odd else n_fft // 2
        rule += 16 * B * F * I + (4 * B * F * n_fft if odd else 0) + bluestein(B * F, I)
    return code, rule


def adjoint_rows(entry, n_fft, hop, N, per_frame):
    F, K = N // hop + 1, n_fft // 2 + 1
    if entry in ("mel", "cepstra"):
        rows = 64 if entry == "mel" else 20
        tail = "'power', 1e-10, 2" if entry == "mel" else "20, 0.0, 40.0, 1e-10"
        code = (f"from plan_tables import mel_filterbank\nfb, x = mel_filterbank(64, {n_fft}), f32(1, {N})\n"
                f"g, xs, gx = DeviceTensor(f32(1, {rows}, {F})), DeviceTensor(x), DeviceTensor(0 * x)\n"
                f"call = lambda: _metal.{entry}_adjoint_resident(g.cap, xs.cap, gx.cap, 'hann', fb, {n_fft}, {hop}, "
                f"True, {tail}{', ' + str(N) if entry == 'mel' else ''})")
    elif entry == "mode":
        code = (f"x = f32(1, {N})\ng, xs, gx = DeviceTensor(f32(1, {K}, {F})), DeviceTensor(x), DeviceTensor(0 * x)\n"
                f"call = lambda: _metal.stft_adjoint_mode_resident(g.cap, xs.cap, gx.cap, 'hann', {n_fft}, {hop}, "
                f"True, 'magnitude', 1e-10, {N})")
    else:
        code = (f"g, gx = DeviceTensor(c64(1, {K}, {F})), DeviceTensor(f32(1, {N}))\n"
                f"call = lambda: _metal.stft_adjoint_resident(g.cap, gx.cap, 'hann', {n_fft}, {hop}, True, {N})")
    return code, per_frame * n_fft * F


def cqt_rows(entry, levels, B=4, N=2**20, hop=128):
    """The copy, the output twice and the pyramid's levels; chroma also folds a CQT magnitude plane."""
    F, n_bins = N // hop + 1, 12 * levels
    code = (f"from plan_tables import halfband_taps, make_octaves\ny, octs = f32({B}, {N}), make_octaves({levels})\n")
    rule = 4 * B * N + 4 * B * N * (2 - 2 ** (1 - levels))
    if entry == "cqt":
        code += (f"call = lambda: _metal.cqt_staged(y, {levels}, octs, halfband_taps(), '', {n_bins}, {F}, "
                 f"'magnitude')")
        return code, rule + 2 * 4 * B * n_bins * F
    code += (f"classes = np.arange({n_bins}, dtype=np.int32) % 12\ncall = lambda: _metal.chroma_staged(y, {levels}, "
             f"octs, halfband_taps(), classes, '', {n_bins}, 12, {F})")
    return code, rule + 2 * 4 * B * 12 * F + 4 * B * F * n_bins


def icqt_direct_rows(N, rows, frames):
    """Frames of N samples one hop of N apart: C, the output twice, the synthesis rows (host and device), each
    frame's spectrum, samples and Bluestein rows (about 40 N), and the inverse's chirp tables, built."""
    length = frames * N
    code = (f"octs = [(0, {N}, 0, {rows}, rng.standard_normal(({rows}, {N} // 2 + 1)) + 0j)]\nC = c64(1, {rows}, "
            f"{frames})\ncall = lambda: _metal.icqt_direct_staged(C, {length}, {rows}, {frames}, {N}, octs)")
    M = padded(N)
    rule = 8 * rows * frames + 2 * 4 * length + 16 * rows * (N // 2 + 1) + frames * (8 * N + 16 * M)
    rule += 16 * M + 8 * N + 16 * M
    return code, rule


# id: (code defining call, the rule in bytes, the least share of it a measurement may fall to). Rules that count a
# buffer a call writes last (its output) beside the tables it builds first are bounds: 0.85.
CASES = {
    "fft split": (f"x = c64(2, 2**20)\ncall = lambda: _metal.fft_staged(x, False)", 32 * 2 * 2**20, 0.95),
    "fft bluestein": (f"x = c64(2, {Q})\ncall = lambda: _metal.fft_staged(x, False)", 48 * Q + bluestein(2, Q), 0.95),
    "rfft rows": ("x = f32(2, 2**20)\ncall = lambda: _metal.rfft_staged(x)", 20 * 2 * 2**20, 0.95),
    "rfft odd split": (f"x = f32(1, {SPLIT})\ncall = lambda: _metal.rfft_staged(x)", 28 * SPLIT, 0.95),
    "rfft bluestein": (f"x = f32(1, {P})\ncall = lambda: _metal.rfft_staged(x)", 20 * P + bluestein(1, P), 0.95),
    "irfft rows": ("X = c64(2, 2**19 + 1)\ncall = lambda: _metal.irfft_staged(X, 2**20)", 20 * 2 * 2**20, 0.95),
    "irfft bluestein": (f"X = c64(1, {P // 2 + 1})\ncall = lambda: _metal.irfft_staged(X, {P})",
                        20 * P + bluestein(1, P), 0.95),
    "conv_fft factored": (*conv("conv_fft", 2, 2, 2**19, 2**19, 2**20), 0.95),
    "conv_fft one kernel row": (*conv("conv_fft", 2, 1, 2**19, 2**19, 2**20), 0.95),
    "conv_fft bluestein": (*conv("conv_fft", 1, 1, Q, 1000, 2 * Q), 0.85),
    "conv_cplx factored": (*conv("conv_cplx", 2, 2, 2**19, 2**19, 2**20), 0.95),
    "conv_cplx bluestein": (*conv("conv_cplx", 1, 1, Q - 999, 1000, Q), 0.85),
    "conv_direct": ("a, b = f32(4, 2**20), f32(1, 64)\ncall = lambda: _metal.conv_direct_staged(a, b, 0, 2**20 + 63)",
                    4 * 4 * 2**20 + 4 * 64 + 8 * 4 * (2**20 + 63), 0.95),
    "lfilter": ("x = f32(4, 2**20)\ncf = np.zeros(10, np.float32)\ncf[:2] = 1, -0.5\n"
                "call = lambda: _metal.lfilter_staged(x, cf, 1, 1)", 12 * 4 * 2**20, 0.95),
    "stft fused": (*stft_rows(4, 2**20, 1024, 256), 0.95),
    "stft fused complex": (*stft_rows(4, 2**20, 1024, 256, "complex"), 0.95),
    "stft staged few frames": (*stft_rows(1, 2**21, 2**21, 2**20), 0.95),
    "spectral fused": ("y = f32(4, 2**20)\n"
                       "call = lambda: _metal.spectral_staged(y, 'hann', 1024, 256, True, 0, 1.0, 2.0, 1e-10, 0.85)",
                       4 * 4 * 2**20 + 2 * 4 * 4 * (2**12 + 1), 0.9),  # 0.947 to 0.96 measured, run to run
    "spectral magnitude plane": ("y = f32(2, 2**20)\ncall = lambda: _metal.spectral_staged(y, 'hann', 1000, 250, "
                                 "True, 0, 1.0, 2.0, 1e-10, 0.85)",
                                 4 * 2 * 2**20 + 2 * 4 * 2 * 4195 + 4 * 2 * 4195 * 501, 0.95),
    "mel fused": ("from plan_tables import mel_filterbank\ny, fb = f32(4, 2**20), mel_filterbank(64, 1024)\n"
                  "call = lambda: _metal.mel_staged(y, 'hann', fb, 1024, 256, True, 2.0, 'db')",
                  4 * 4 * 2**20 + 2 * 4 * 4 * 4097 * 64, 0.95),
    "cepstra fused": ("from plan_tables import mel_filterbank\ny, fb = f32(4, 2**20), mel_filterbank(64, 1024)\n"
                      "call = lambda: _metal.cepstra_staged(y, 'hann', fb, 1024, 256, True, 20, 0.0, -1.0)",
                      4 * 4 * 2**20 + 2 * 4 * 4 * 4097 * 20, 0.95),
    "cepstra dB mel plane": ("from plan_tables import mel_filterbank\ny, fb = f32(4, 2**20), mel_filterbank(64, 1024)\n"
                             "call = lambda: _metal.cepstra_staged(y, 'hann', fb, 1024, 128, True, 20, 0.0, 80.0)",
                             4 * 4 * 2**20 + 2 * 4 * 4 * 8193 * 20 + 4 * 4 * 8193 * 64, 0.9),
    "contrast fused": ("bt, bq = np.array([0, 4, 16, 64, 256, 513], np.int32), np.array([1, 2, 4, 8, 16], np.int32)\n"
                       "y = f32(4, 2**20)\n"
                       "call = lambda: _metal.contrast_staged(y, 'hann', 1024, 1024, True, bt, bq, 1e-10, False)",
                       4 * 4 * 2**20 + 2 * 4 * 4 * 1025 * 5, 0.9),  # 0.94 to 0.96 measured, run to run
    "inverse_mel_scale": ("M, P = f32(2**16, 64), f32(513, 64)\ncall = lambda: _metal.inverse_mel_scale_staged(M, P, True)",
                          4 * 2**16 * 64 + 4 * 513 * 64 + 2 * 4 * 2**16 * 513, 0.95),
    "onset_strength": ("S = f32(2, 513, 8192)\ncall = lambda: _metal.onset_strength_staged(S)",
                       4 * 2 * 513 * 8192 + 2 * 4 * 2 * 8192, 0.95),
    "tonnetz": ("c = f32(8, 12, 2**16)\ncall = lambda: _metal.tonnetz_staged(c)",
                4 * 8 * 12 * 2**16 + 2 * 4 * 8 * 6 * 2**16, 0.95),
    "rms": ("y = f32(4, 2**20)\ncall = lambda: _metal.rms_staged(y, 2048, 512, True)",
            4 * 4 * 2**20 + 8 * 4 * (2**11 + 1), 0.9),  # 0.949 to 0.96 measured, run to run
    "istft fused, atomic sum": (*istft_rows(8192, 2048, 512), 0.95),
    "istft fused, deterministic": (*istft_rows(2048, 512, 1000, det=1), 0.95),
    "istft staged, half splits": (*istft_rows(16384, 4096, 256), 0.95),
    "istft staged, bluestein half": (*istft_rows(646, 160, 1000), 0.95),
    "istft staged, odd": (*istft_rows(4097, 1024, 128), 0.95),
    "stft_adjoint_mode": (*adjoint_rows("mode", 8192, 256, 2**18, 36), 0.9),
    "stft_adjoint_mode bluestein": (*adjoint_rows("mode", 646, 64, 2**15, 80), 0.9),
    "stft_adjoint": (*adjoint_rows("plain", 8192, 256, 2**18, 28), 0.9),
    "stft_adjoint bluestein": (*adjoint_rows("plain", 646, 64, 2**15, 52), 0.9),
    "mel_adjoint": (*adjoint_rows("mel", 8192, 256, 2**18, 36), 0.9),
    "mel_adjoint bluestein": (*adjoint_rows("mel", 646, 64, 2**15, 61), 0.9),
    "cepstra_adjoint": (*adjoint_rows("cepstra", 8192, 256, 2**18, 40), 0.9),
    "cepstra_adjoint bluestein": (*adjoint_rows("cepstra", 646, 64, 2**15, 67), 0.9),
    "cqt": (*cqt_rows("cqt", 3), 0.95),
    "cqt one level": (*cqt_rows("cqt", 1), 0.95),
    "chroma": (*cqt_rows("chroma", 3), 0.95),
    "icqt_direct odd": (*icqt_direct_rows(P, 2, 2), 0.85),
}


@pytest.mark.parametrize("case", CASES)
def test_peak_follows_the_rule(run_python, case):
    code, rule, least = CASES[case]
    # A fixed mmap threshold: a large block the first call frees goes back to the system, not to a heap that the
    # call measured would reuse unseen.
    above = json.loads(run_python(PRELUDE + code + MEASURE, MALLOC_MMAP_THRESHOLD_="131072"))
    assert least * rule <= above <= 1.03 * rule + 4 * MiB, (above, rule, above / rule)


def mel_table_rows(entry, warm, f64=False, n_mels=512, n_fft=8192, hop=2048, N=2**15):
    """A filterbank of 8 MiB (512 bands of 4097 bins) given as float32: every call holds its float64 copy,
    8 n_mels K (none given C-contiguous float64); a call that builds the mel tables also the cache's copy, 8 n_mels
    K, and the bands' weights on the device, a weight from each band's first non-zero bin to its last (all n_mels K of
    the dense one here), and the gradient's the column form, each non-zero weight again with its band (8 bytes)."""
    K, F = n_fft // 2 + 1, N // hop + 1
    if entry.startswith("mel_adjoint"):
        # Triangles, whose runs are about 2K weights in all, or all bands on every bin.
        dense = entry == "mel_adjoint_dense"
        fb = np.abs(np.random.default_rng(0).uniform(-1, 1, (n_mels, K))) if dense else mel_filterbank(n_mels, n_fft)
        runs = band_runs(fb)
        make = f"np.abs(f32({n_mels}, {K}))" if dense else f"mel_filterbank({n_mels}, {n_fft}).astype(np.float32)"
        code = (f"from plan_tables import mel_filterbank\nfb, y = {make}, "
                f"f32(1, {N})\ng, xs, gx = DeviceTensor(f32(1, {n_mels}, {F})), DeviceTensor(y), DeviceTensor(0 * y)\n"
                f"call = lambda: _metal.mel_adjoint_resident(g.cap, xs.cap, gx.cap, 'hann', fb, {n_fft}, {hop}, "
                f"True, 'power', 1e-10, 2, {N})")
        tables = 8 * n_mels * K + 4 * runs + 8 * np.count_nonzero(fb) + 4 * K + 8 * n_mels
        return code, 8 * n_mels * K + (0 if warm else tables) + 36 * n_fft * F
    code = f"fb, y = np.abs(f32({n_mels}, {K})){'.astype(np.float64)' if f64 else ''}, f32(1, {N})\n"
    # The staged route's work: every frame in one piece, 12 n_fft bytes each.
    rule = (0 if f64 else 8 * n_mels * K) + (0 if warm else 8 * n_mels * K + 4 * n_mels * K + 12 * n_fft) + 12 * n_fft * F
    if entry == "mel_resident":
        code += (f"out = DeviceTensor(np.zeros((1, {F}, {n_mels}), np.float32))\nys = DeviceTensor(y)\n"
                 f"call = lambda: _metal.mel_resident(ys.cap, out.cap, 'hann', fb, {n_fft}, {hop}, True, 2.0, 'power')")
        return code, rule
    rows = 20 if entry == "cepstra" else n_mels
    tail = "20, 0.0, -1.0" if entry == "cepstra" else "2.0, 'power'"
    code += f"call = lambda: _metal.{entry}_staged(y, 'hann', fb, {n_fft}, {hop}, True, {tail})"
    return code, rule + 4 * N + 2 * 4 * F * rows


MEASURE_WARM = """
keep = call()
_metal.drain_pool()
base = rss()
reset_peak()
call()
print(json.dumps(peak() - base))
"""


@pytest.mark.parametrize("entry, warm, f64", [("mel", False, False), ("mel", True, False), ("mel", False, True),
                                              ("mel_resident", False, False), ("cepstra", False, False),
                                              ("mel_adjoint", False, False), ("mel_adjoint", True, False),
                                              ("mel_adjoint_dense", False, False)])
def test_mel_tables_follow_the_rule(run_python, entry, warm, f64):
    """The filterbank's copies and the mel tables, on a call that builds them (cold) and on one that finds them."""
    code, rule = mel_table_rows(entry, warm, f64)
    above = json.loads(run_python(PRELUDE + code + (MEASURE_WARM if warm else MEASURE), MALLOC_MMAP_THRESHOLD_="131072"))
    assert 0.9 * rule <= above <= 1.03 * rule + 4 * MiB, (above, rule, above / rule)


# The gradients' column form, measured in both orders: built by the gradient's first call with the filterbank (its
# mel tables too), or added to the tables a forward built (staged or resident), which the cepstra gradient's own
# forward does on every first call. One child measures every row, the kernels compiled once before the first.
COLUMN_CHILD = PRELUDE + """
from plan_tables import band_runs
n_mels, n_fft, hop, N, n_out = {n_mels}, {n_fft}, {hop}, {N}, {n_out}
K, F = n_fft // 2 + 1, N // hop + 1
banks = {{"dense float32": np.abs(f32(n_mels, K)),
         "half zero float64": (np.abs(f32(n_mels, K)) * (rng.uniform(size=(n_mels, K)) < 0.5)).astype(np.float64)}}
y = f32(1, N)
ys, gx = DeviceTensor(y), DeviceTensor(0 * y)
gm, gc = DeviceTensor(f32(1, n_mels, F)), DeviceTensor(f32(1, n_out, F))
mel_out, cep_out = DeviceTensor(np.zeros((1, F, n_mels), np.float32)), DeviceTensor(np.zeros((1, F, n_out), np.float32))
gradients = {{
    "mel": lambda fb: _metal.mel_adjoint_resident(gm.cap, ys.cap, gx.cap, 'hann', fb, n_fft, hop, True, 'power', 1e-10,
                                                  2, N),
    "cepstra": lambda fb: _metal.cepstra_adjoint_resident(gc.cap, ys.cap, gx.cap, 'hann', fb, n_fft, hop, True, n_out,
                                                          0.0, -1.0)}}
forwards = {{
    "mel staged": lambda fb: _metal.mel_staged(y, 'hann', fb, n_fft, hop, True, 2.0, 'power'),
    "mel resident": lambda fb: _metal.mel_resident(ys.cap, mel_out.cap, 'hann', fb, n_fft, hop, True, 2.0, 'power'),
    "cepstra staged": lambda fb: _metal.cepstra_staged(y, 'hann', fb, n_fft, hop, True, n_out, 0.0, -1.0),
    "cepstra resident": lambda fb: _metal.cepstra_resident(ys.cap, cep_out.cap, 'hann', fb, n_fft, hop, True, n_out,
                                                           0.0, -1.0)}}
keep = [call(banks["dense float32"]) for call in (*forwards.values(), *gradients.values())]
out = {{}}
for row in json.loads(sys.argv[1]):
    entry, first, bank = row
    _metal.clear_tables()
    _metal.drain_pool()
    if first:
        forwards[first](banks[bank])
        _metal.drain_pool()
    base = rss()
    reset_peak()
    gradients[entry](banks[bank])
    out["|".join(row)] = peak() - base
nonzero = {{name: int(np.count_nonzero(fb)) for name, fb in banks.items()}}
print(json.dumps({{"peaks": out, "nonzero": nonzero, "runs": {{name: band_runs(fb) for name, fb in banks.items()}}}}))
"""

COLUMN_GEOMETRY = dict(n_mels=512, n_fft=8192, hop=2048, N=2**13, n_out=20)
COLUMN_ROWS = [(entry, first, bank) for bank in ("dense float32", "half zero float64") for entry in ("mel", "cepstra")
               for first in ("", f"{entry} staged", f"{entry} resident")]


@pytest.fixture(scope="module")
def column_peaks():
    out = subprocess.run([sys.executable, "-c", COLUMN_CHILD.format(**COLUMN_GEOMETRY), json.dumps(COLUMN_ROWS)],
                         env={**os.environ, "MALLOC_MMAP_THRESHOLD_": "131072"}, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def column_rule(entry, first, bank, nonzero, runs):
    """The gradient's float64 copy of a float32 filterbank; its column form, each non-zero weight with its band (8
    bytes) and each bin's start; the staged route's work (36 and 40 n_fft bytes a frame); and where no forward built
    the mel tables, those too: the cache's copy, the bands' runs and the runs' starts."""
    g = COLUMN_GEOMETRY
    K, F = g["n_fft"] // 2 + 1, g["N"] // g["hop"] + 1
    rule = (0 if bank.endswith("float64") else 8 * g["n_mels"] * K) + 8 * nonzero + 4 * (K + 1)
    rule += (36 if entry == "mel" else 40) * g["n_fft"] * F
    return rule if first else rule + 8 * g["n_mels"] * K + 4 * runs + 8 * g["n_mels"] + 4


@pytest.mark.parametrize("row", COLUMN_ROWS, ids=["|".join(r) for r in COLUMN_ROWS])
def test_gradient_column_form_follows_the_rule_in_both_orders(column_peaks, row):
    bank = row[2]
    rule = column_rule(*row, column_peaks["nonzero"][bank], column_peaks["runs"][bank])
    above = column_peaks["peaks"]["|".join(row)]
    assert 0.9 * rule <= above <= 1.03 * rule + 4 * MiB, (above, rule, above / rule)


@pytest.mark.parametrize("n_fft, staged", [(4096, False), (6000, False), (8192, False), (8194, True), (16384, True),
                                           (4097, True), (4098, True), (4095, False), (646, True), (1088, True)])
def test_route_explain_says_whether_the_inverse_is_staged(n_fft, staged):
    """The inverse transforms every frame at once where its frames' transform (n_fft/2 of an even n_fft, n_fft of an
    odd one) does not fit one threadgroup or n_fft has a prime factor above 13, where "stft" and "mel" stage every
    n_fft above 4096 (6000, 8192). The istft rows above measure the routes this key names."""
    assert _metal.route_explain("istft", n_fft)["staged"] is staged
    if n_fft in (6000, 8192):
        assert _metal.route_explain("stft", n_fft)["staged"] and _metal.route_explain("mel", n_fft)["staged"]
