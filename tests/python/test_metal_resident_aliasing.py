"""Every resident entry of _metal against what a caller may hand it beside well-formed tensors: an output over its
own input (exactly in place, shifted into it, ending inside it) or over a second input, which gives the result of
separate buffers or is refused before a byte is written; any tensor over one that the entry reads and overwrites;
tensors declared with extents other than those the entry reads; capsules whose elements are vectors (DLPack lanes
other than 1); and an argument whose conversion frees the output, which ends in an error, not in a write to freed
memory (in a child process, where a crash cannot take the test run with it)."""

import json
import os
import re
from dataclasses import dataclass

import numpy as np
import pytest
from metal_helpers import CANARY, DL_TYPES, T, DeviceTensor
from plan_tables import halfband_taps, make_octaves, mel_filterbank

from tonvik import _cpu, _metal

F32, C64 = np.float32, np.complex64
N_FFT, HOP, LENGTH = 16, 4, 64
BINS = N_FFT // 2 + 1
FRAMES = LENGTH // HOP + 1  # centred
CQT_HOP, CQT_SAMPLES = 32, 600
CQT_FRAMES = CQT_SAMPLES // CQT_HOP + 1
OCTS = [(lv, CQT_HOP, n, lo + 1, re, im) for lv, _, n, lo, re, im in make_octaves(1, n_fft=256)]
CQT_BINS = 13  # row 0 uncovered
TAPS = halfband_taps()
FB = mel_filterbank(5, N_FFT)


def rand(shape, dtype=F32, seed=0, positive=False):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "c":
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)
    x = rng.standard_normal(shape)
    return (np.abs(x) + 0.1 if positive else x).astype(dtype)


@dataclass
class Entry:
    """caps: (name, array, role) in call order, role "in", "out" (its array gives the shape and type) or "inout"
    (read as a starting point and overwritten);
    args: the arguments after the capsules; convert: the index in args of an argument the entry converts, or None."""

    caps: list
    args: tuple
    convert: int = None

    @property
    def outputs(self):
        return [c for c in self.caps if c[2] != "in"]

    @property
    def inputs(self):
        return [c for c in self.caps if c[2] == "in"]


def zeros(shape, dtype=F32):
    return np.zeros(shape, dtype)


def entries():
    """One call of every resident entry on tiny tensors, at sizes the other resident tests compile."""
    x = rand((2, LENGTH), seed=1)
    spec = rand((2, BINS, FRAMES), C64, seed=2)
    plane = rand((6, 40), positive=True)
    bt, bq = np.array([0, 10, 20, 40], np.int32), np.array([2, 3, 4], np.int32)
    S = rand((1, FRAMES, BINS), positive=True)
    ang = np.exp(1j * rand(S.shape, seed=3)).astype(C64)
    y_cqt = rand((2, CQT_SAMPLES), seed=4)
    classes = np.arange(CQT_BINS) % 12
    direct_octs = [(0, 16, 0, 3, rand((3, 9), C64, seed=5))]
    P = rand((9, 4), seed=6, positive=True)
    db_in = rand((2, 5), positive=True)
    return {
        "fft_resident": Entry([("in", rand((2, 64), C64), "in"), ("out", zeros((2, 64), C64), "out")], (False, 1), 1),
        "rfft_resident": Entry([("in", rand((2, 32)), "in"), ("out", zeros((2, 17), C64), "out")], ()),
        "irfft_resident": Entry([("in", rand((2, 17), C64), "in"), ("out", zeros((2, 32)), "out")], (32,), 0),
        "conv_fft_resident": Entry([("a", rand((3, 46)), "in"), ("b", rand((1, 7), seed=1), "in"),
                                    ("y", zeros((3, 48)), "out")], (48, 0, 48), 0),
        "conv_cplx_resident": Entry([("a", rand((3, 46), C64), "in"), ("b", rand((1, 7), C64, seed=1), "in"),
                                     ("y", zeros((3, 48), C64), "out")], (48, 0, 48), 0),
        "conv_direct_resident": Entry([("a", rand((3, 40)), "in"), ("b", rand((3, 5), seed=1), "in"),
                                       ("y", zeros((3, 44)), "out")], (0, 44), 0),
        "conv_adjoint_resident": Entry([("gy", rand((3, 48)), "in"), ("w", rand((1, 7), seed=1), "in"),
                                        ("out", zeros((3, 40)), "out")], (48, 0, 6, 40, False), 0),
        "lfilter_pack_resident": Entry([("b", rand(3), "in"), ("a", np.array([0.5, 0.1], F32), "in"),
                                        ("cf", zeros(37), "out")], (2, 3), 0),
        "lfilter_resident": Entry([("x", x, "in"), ("y", zeros(x.shape), "out")],
                                  (np.array([1.0, 0.5, 0.25], F32), 0, 3), 0),
        "lfilter_resident cf": Entry([("x", x, "in"), ("y", zeros(x.shape), "out"),
                                      ("cf", np.array([1.0, 0.5, 0.25], F32), "in")], (0, 3), 0),
        "stft_resident": Entry([("in", x, "in"), ("out", zeros((2, FRAMES, BINS)), "out")],
                               ("hann", N_FFT, HOP, True, "power", 1e-10, False), 0),
        "stft_adjoint_resident": Entry([("gX", spec, "in"), ("gx", zeros((2, LENGTH)), "out")],
                                       ("hann", N_FFT, HOP, True, LENGTH), 0),
        "stft_adjoint_mode_resident": Entry([("gS", rand((2, BINS, FRAMES)), "in"), ("x", x, "in"),
                                             ("gx", zeros((2, LENGTH)), "out")],
                                            ("hann", N_FFT, HOP, True, "power", 1e-10, LENGTH), 0),
        "istft_resident": Entry([("in", spec, "in"), ("out", zeros((2, LENGTH)), "out")],
                                ("hann", N_FFT, HOP, True, LENGTH), 0),
        "istft_adjoint_resident": Entry([("gy", x, "in"), ("gZ", zeros((2, FRAMES, BINS), C64), "out")],
                                        ("hann", N_FFT, HOP, True, FRAMES), 0),
        "griffinlim_resident": Entry([("s", S, "in"), ("ang", ang, "inout"), ("y", zeros((1, LENGTH)), "out")],
                                     ("hann", N_FFT, HOP, True, 1, 0.0, -1), 0),
        "mel_resident": Entry([("in", x, "in"), ("out", zeros((2, FRAMES, 5)), "out")],
                              ("hann", FB, N_FFT, HOP, True, 2.0, "power", 1e-10, False), 1),
        "mel_adjoint_resident": Entry([("gM", rand((2, 5, FRAMES)), "in"), ("x", x, "in"),
                                       ("gx", zeros((2, LENGTH)), "out")],
                                      ("hann", FB, N_FFT, HOP, True, "power", 1e-10, 2, LENGTH), 1),
        "cepstra_resident": Entry([("y", x, "in"), ("out", zeros((2, FRAMES, 4)), "out")],
                                  ("hann", FB, N_FFT, HOP, True, 4, 0.0, 80.0), 1),
        "cepstra_adjoint_resident": Entry([("gc", rand((2, 4, FRAMES)), "in"), ("x", x, "in"),
                                           ("gx", zeros((2, LENGTH)), "out")],
                                          ("hann", FB, N_FFT, HOP, True, 4, 0.0, 80.0), 1),
        "inverse_mel_scale_resident": Entry([("m", rand((5, 4)), "in"), ("out", zeros((5, 9)), "out")],
                                            (P, False), 0),
        "inverse_mel_scale_adjoint_resident": Entry([("m", rand((5, 4)), "in"), ("g", rand((5, 9), seed=1), "in"),
                                                     ("gm", zeros((5, 4)), "out")], (P, True), 0),
        "db_resident": Entry([("s", db_in, "in"), ("out", zeros((2, 5)), "out")],
                             (2, 5, 10.0, 1e-10, 0.0, 20.0, True), 2),
        "db_inv_resident": Entry([("d", rand((2, 5)), "in"), ("out", zeros((2, 5)), "out")], (10, 10.0, 1.0), 1),
        "db_adjoint_resident": Entry([("s", db_in, "in"), ("g", rand((2, 5), seed=1), "in"),
                                      ("gs", zeros((2, 5)), "out")], (2, 5, 10.0, 1e-10, 20.0, True), 2),
        "spectral_reduce_resident": Entry([("m", plane, "in"), ("out", zeros(6), "out")], (0, 1.0, 2.0, 1e-10, 0.85),
                                          1),
        "spectral_signal_resident": Entry([("x", x, "in"), ("out", zeros((2, FRAMES)), "out")],
                                          ("hann", N_FFT, HOP, True, 0, 1.0, 2.0, 1e-10, 0.85), 0),
        "spectral_adjoint_resident": Entry([("m", plane, "in"), ("gy", rand(6, seed=1), "in"),
                                            ("gm", zeros((6, 40)), "out")], (0, 1.0, 2.0, 1e-10), 1),
        "contrast_reduce_resident": Entry([("m", plane, "in"), ("out", zeros((6, 3)), "out")],
                                          (bt, bq, 1e-10, True), 0),
        "contrast_signal_resident": Entry([("x", x, "in"), ("out", zeros((2, FRAMES, 3)), "out")],
                                          ("hann", N_FFT, HOP, True, np.array([0, 2, 4, 9], np.int32),
                                           np.array([1, 1, 2], np.int32), 1e-10, True), 0),
        "contrast_adjoint_resident": Entry([("m", plane, "in"), ("gy", rand((6, 3), seed=1), "in"),
                                            ("gm", zeros((6, 40)), "out")], (bt, bq, 1e-10, True), 0),
        "rms_resident": Entry([("x", rand((2, 40)), "in"), ("out", zeros((2, 5)), "out")],
                              (2, 40, 5, 16, 5, False), 0),
        "rms_adjoint_resident": Entry([("x", rand((2, 40)), "in"), ("rms", rand((2, 5), seed=1, positive=True), "in"),
                                       ("gy", rand((2, 5), seed=2), "in"), ("gx", zeros((2, 40)), "out")],
                                      (2, 40, 5, 16, 5, False), 0),
        "onset_strength_resident": Entry([("m", rand((2, 6, 7), positive=True), "in"), ("out", zeros((2, 6)), "out")],
                                         (2, 6, 7), 0),
        "onset_strength_adjoint_resident": Entry([("m", rand((2, 6, 7), positive=True), "in"),
                                                  ("gy", rand((2, 6), seed=1), "in"), ("gm", zeros((2, 6, 7)), "out")],
                                                 (2, 6, 7), 0),
        "tonnetz_resident": Entry([("c", rand((10, 12), positive=True), "in"), ("out", zeros((10, 6)), "out")], (10,),
                                  0),
        "tonnetz_adjoint_resident": Entry([("c", rand((10, 12), positive=True), "in"),
                                           ("gy", rand((10, 6), seed=1), "in"), ("gc", zeros((10, 12)), "out")],
                                          (10,), 0),
        "cqt_resident": Entry([("in", y_cqt, "in"), ("out", zeros((2, CQT_BINS, CQT_FRAMES)), "out")],
                              (1, OCTS, TAPS, "", CQT_BINS, CQT_FRAMES, "magnitude"), 1),
        "cqt_adjoint_resident": Entry([("g", rand((2, CQT_BINS, CQT_FRAMES)), "in"), ("x", y_cqt, "in"),
                                       ("gx", zeros((2, CQT_SAMPLES)), "out")],
                                      (1, OCTS, TAPS, "", CQT_BINS, CQT_FRAMES, "magnitude"), 1),
        "chroma_resident": Entry([("in", y_cqt, "in"), ("out", zeros((2, 12, CQT_FRAMES)), "out")],
                                 (1, OCTS, TAPS, classes, "", CQT_BINS, 12, CQT_FRAMES), 3),
        "chroma_adjoint_resident": Entry([("g", rand((2, 12, CQT_FRAMES)), "in"), ("x", y_cqt, "in"),
                                          ("gx", zeros((2, CQT_SAMPLES)), "out")],
                                         (1, OCTS, TAPS, classes, "", CQT_BINS, 12, CQT_FRAMES), 3),
        "icqt_cg_resident": Entry([("c", rand((2, CQT_BINS, CQT_FRAMES), C64), "in"),
                                   ("y", rand((2, CQT_SAMPLES), seed=1), "inout")],
                                  (1, OCTS, TAPS, "", CQT_BINS, CQT_FRAMES, 1), 1),
        "icqt_direct_resident": Entry([("c", rand((2, 3, 5), C64), "in"), ("y", zeros((2, 80)), "out")],
                                      (3, 16, 80, direct_octs), 3),
    }


def function(name):
    return getattr(_metal, name.split()[0])


def test_the_table_holds_every_resident_entry():
    names = {n for n in dir(_metal) if n.endswith("_resident")}
    assert names == {name.split()[0] for name in entries()}


# ---- outputs over inputs


class Arena:
    """One device buffer holding several tensors at byte offsets chosen by the caller, CANARY bytes around them."""

    def __init__(self, nbytes):
        self.nbytes = nbytes
        self.addr = T.buffer(nbytes)
        T.write(self.addr, 0, (CANARY * (nbytes // len(CANARY) + 1))[:nbytes])

    def place(self, a, offset, write=True):
        a = np.ascontiguousarray(a)
        if write:
            T.write(self.addr, offset, a.tobytes())
        code, bits = DL_TYPES[a.dtype]
        return _metal.make_mps_dlpack(self.addr, offset, list(a.shape), code, bits)

    def read(self, like, offset):
        return np.frombuffer(T.read(self.addr, offset, like.nbytes), like.dtype).reshape(like.shape).copy()

    def bytes(self):
        return T.read(self.addr, 0, self.nbytes)

    def free(self):
        T.free(self.addr)


def separate(entry, name, offset=16):
    """The entry on a buffer of its own per tensor, at the byte offset given: its outputs."""
    tensors = [DeviceTensor(a if role != "out" else np.full_like(a, 7), offset) for _, a, role in entry.caps]
    try:
        function(name)(*[t.cap for t in tensors], *entry.args)
        return [t.read().copy() for t, (_, _, role) in zip(tensors, entry.caps) if role != "in"]
    finally:
        for t in tensors:
            t.free()


# The placements of the (first) output: over all of the first input's bytes from its start, shifted into it by 16
# bytes, its last 16 bytes over the input's first, and from the start of the last input (a kernel, a filterbank, a
# gradient beside its plane) where there are two.
PLACEMENTS = ["exactly in place", "shifted into the input", "ending inside the input", "over the second input"]
# The entries that take an output exactly over an input (README, GPU backend): the dB kernels read each element
# before the thread that writes it writes it, and every FFT route reads its whole input before it writes out.
IN_PLACE = {("fft_resident", "in"), ("db_resident", "s"), ("db_inv_resident", "d"), ("db_adjoint_resident", "s"), ("db_adjoint_resident", "g")}


def overlaid(entry, name, mover, target, placement):
    """The entry with the tensor named mover placed over the one named target, every other tensor in a place of its
    own: (outputs, None) or (None, the ValueError), whether the buffer was left as it was and the names of all the
    tensors the mover meets."""
    moved = next(a for c, a, _ in entry.caps if c == mover)
    pad = 64
    offsets, at = {}, pad + max(moved.nbytes, 16)
    for cname, a, role in entry.caps:
        if cname != mover:
            offsets[cname] = at
            at += a.nbytes + pad
    shift = {"exactly in place": 0, "shifted into the input": 16,
             "ending inside the input": 16 - moved.nbytes, "over the second input": 0}[placement]
    offsets[mover] = offsets[target] + shift
    lo, hi = offsets[mover], offsets[mover] + moved.nbytes
    met = {c for c, a, role in entry.caps if c != mover and offsets[c] < hi and lo < offsets[c] + a.nbytes}
    arena = Arena(at + moved.nbytes + pad)
    try:
        caps = {}
        for cname, a, role in entry.caps:
            if cname != mover:
                caps[cname] = arena.place(a, offsets[cname])
        # Written after the others, as the caller's data: an input or an in-out tensor holds its values.
        caps[mover] = arena.place(moved, offsets[mover], write=dict((c, r) for c, _, r in entry.caps)[mover] != "out")
        before = arena.bytes()
        try:
            function(name)(*[caps[c] for c, _, _ in entry.caps], *entry.args)
        except ValueError as err:
            return None, err, arena.bytes() == before, met
        return [arena.read(a, offsets[c]) for c, a, role in entry.caps if role != "in"], None, True, met
    finally:
        arena.free()


def aliased(entry, name, placement):
    """The entry with its (last) output placed over an input: overlaid's outcome and the input aimed at."""
    target = entry.inputs[-1] if placement == "over the second input" else entry.inputs[0]
    got, err, untouched, met = overlaid(entry, name, entry.outputs[-1][0], target[0], placement)
    return got, err, untouched, target[0], met


CASES = [(name, placement) for name in entries() for placement in PLACEMENTS
         if placement != "over the second input" or len(entries()[name].inputs) > 1]


@pytest.fixture(scope="module")
def table():
    return entries()


@pytest.mark.parametrize("name,placement", CASES, ids=[f"{n}-{p}" for n, p in CASES])
def test_an_output_over_an_input_gives_the_separate_result_or_is_refused(table, name, placement):
    entry = table[name]
    got, err, untouched, target, met = aliased(entry, name, placement)
    out_name = entry.outputs[-1][0]
    exact = placement in ("exactly in place", "over the second input")
    if exact and (name, target) in IN_PLACE:
        assert err is None, err
        want = separate(entry, name)
        assert all(np.array_equal(g, w, equal_nan=True) for g, w in zip(got, want))
        return
    assert err is not None, "written over an input without a refusal"
    named = re.match(rf"^[\w ]+: (\w+) and {out_name} overlap; ", str(err))
    assert named and named.group(1) in met, str(err)
    assert untouched, "refused after writing"


# Each tensor that an entry reads as a starting point and overwrites, with every other tensor of the call placed over
# it: the in-out tensor is an output too, so no placement is taken.
INOUT_CASES = [(name, inout, other, placement) for name, entry in entries().items()
               for inout, _, role in entry.caps if role == "inout"
               for other, _, _ in entry.caps if other != inout for placement in PLACEMENTS[:3]]


@pytest.mark.parametrize("name,inout,other,placement", INOUT_CASES,
                         ids=[f"{n}-{o} over {t}-{p}" for n, t, o, p in INOUT_CASES])
def test_a_tensor_over_an_in_out_tensor_is_refused(table, name, inout, other, placement):
    got, err, untouched, met = overlaid(table[name], name, other, inout, placement)
    assert err is not None, "an in-out tensor shared with another without a refusal"
    named = re.match(r"^\w+: (\w+) and (\w+) overlap; writing over an input is not supported, give (\w+) its own "
                     r"buffer$", str(err))
    assert named and named.group(2) == named.group(3), str(err)
    pair = {named.group(1), named.group(2)}
    assert other in pair and pair - {other} <= met, str(err)
    assert untouched, "refused after writing"


def on_device(arrays, call):
    """call(*capsules) on device copies of the arrays; returns the copies as they end."""
    tensors = [DeviceTensor(a, 16) for a in arrays]
    try:
        call(*[t.cap for t in tensors])
        assert all(t.untouched() for t in tensors)
        return [t.read().copy() for t in tensors]
    finally:
        for t in tensors:
            t.free()


@pytest.fixture
def deterministic_runs():
    _metal.set_deterministic(True)
    yield
    _metal.set_deterministic(False)


@pytest.mark.parametrize("momentum", [0.0, 0.99])
def test_griffinlim_leaves_its_final_phases_in_ang(table, deterministic_runs, momentum):
    """ang ends with the phase factors of y (y is the inverse STFT of S times them), and a second call continues
    from them: without momentum, which has no state but ang, two calls of 2 iterations are one call of 4, bit for
    bit; with it, the second call is the CPU's run from the first call's phases."""
    S, ang, y = (a for _, a, _ in table["griffinlim_resident"].caps)
    stft = ("hann", N_FFT, HOP, True)

    def run(start, n_iter):
        def call(s, a, o):
            _metal.griffinlim_resident(s, a, o, *stft, n_iter, momentum, -1)

        return on_device([S, start, y], call)

    _, once_ang, once_y = run(ang, 4)
    _, first_ang, _ = run(ang, 2)
    _, second_ang, second_y = run(first_ang, 2)
    of_phases = _cpu.istft_cpu(S * once_ang.astype(np.complex128), *stft, length=LENGTH)
    assert np.abs(once_y - of_phases).max() <= 1e-5 * np.abs(once_y).max()
    start = ang.copy()
    assert np.array_equal(_metal.griffinlim_staged(S, ang, *stft, 4, momentum, -1), once_y)
    assert np.array_equal(ang, start)  # the staged form works on its own copy
    if momentum == 0:
        assert np.array_equal(second_ang, once_ang) and np.array_equal(second_y, once_y)
    else:
        want = _cpu.griffinlim_cpu(S, first_ang, *stft, 2, momentum)
        assert np.abs(second_y - want).max() <= 1e-4 * np.abs(want).max()


def test_icqt_cg_continues_from_its_y(table, deterministic_runs):
    """A second call starts from the first call's solution, as the CPU's solve from it does."""
    C, y0 = (a for _, a, _ in table["icqt_cg_resident"].caps)
    n_levels, octs, taps, _, n_bins, frames, _ = table["icqt_cg_resident"].args

    def call(c, y):
        _metal.icqt_cg_resident(c, y, n_levels, octs, taps, "", n_bins, frames, 2)

    _, first = on_device([C, y0], call)
    _, second = on_device([C, first], call)
    want = _cpu.icqt_cg_cpu(C.astype(np.complex128), first.astype(np.float64), n_levels, octs, taps, n_bins, frames, 2)
    assert np.linalg.norm(second - want) <= 1e-4 * np.linalg.norm(want)
    assert np.linalg.norm(second - first) > 1e-2 * np.linalg.norm(first)


@pytest.mark.parametrize("name", list(entries()))
def test_an_entry_writes_only_its_outputs(table, deterministic_runs, name):
    """What the table marks: no input changes, and an output (not in-out) gives the same values whatever it held
    before, so every tensor that an entry reads and overwrites is marked in-out (and refused under another)."""
    entry = table[name]
    runs = []
    for fill in (7.0, -3.0):
        arrays = [a if role != "out" else np.full_like(a, fill) for _, a, role in entry.caps]
        runs.append(on_device(arrays, lambda *caps: function(name)(*caps, *entry.args)))
    for (cname, a, role), first, second in zip(entry.caps, *runs):
        if role == "in":
            assert np.array_equal(first, a, equal_nan=True), f"{cname} written"
        if role == "out":
            assert np.array_equal(first, second, equal_nan=True), f"{cname} read before it is written"


# ---- declared extents


# (entry, tensor) whose last extent sets a size that the entry then reads (samples, taps, bins of a plane, frames of
# a spectrum): one more there is another call, not a wrong declaration.
LAST_EXTENT_SETS_A_SIZE = {
    ("rfft_resident", "in"), ("conv_fft_resident", "a"), ("conv_fft_resident", "b"), ("conv_cplx_resident", "a"),
    ("conv_cplx_resident", "b"), ("conv_direct_resident", "a"), ("conv_direct_resident", "b"),
    ("conv_adjoint_resident", "w"), ("stft_resident", "in"), ("istft_resident", "in"),
    ("istft_adjoint_resident", "gy"), ("mel_resident", "in"), ("cepstra_resident", "y"),
    ("spectral_reduce_resident", "m"), ("spectral_signal_resident", "x"), ("contrast_reduce_resident", "m"),
    ("contrast_signal_resident", "x"), ("cqt_resident", "in"), ("chroma_resident", "in"),
    ("icqt_cg_resident", "y"), ("icqt_direct_resident", "c")}
# db_inv reads each value alone: (items, n) of any split of its total.
ANY_SPLIT = {("db_inv_resident", "d"), ("db_inv_resident", "out")}
# A coefficient block 1-D and longer than p and m1 ask (one built for a higher order): the values past it are not
# read, as in the array form; its buffer still holds all it declares.
LONGER_TAKEN = {("lfilter_resident cf", "cf")}


def wrong_extents(name, cname, a):
    """Declarations of the tensor a that differ from what the entry reads (1-D of its count is not one), on a buffer
    that holds three times its values and CANARY after them."""
    shape, n = a.shape, a.size
    held = 3 * n + len(CANARY) // a.itemsize
    wrong = {"(2**40,)": [2 ** 40], "1-D past its buffer": [held + 1], "a trailing 1": [*shape, 1],
             "a leading 1": [1, *shape]}
    if (name, cname) not in LONGER_TAKEN:
        wrong.update({"one more, 1-D": [n + 1], "first extent + 1": [shape[0] + 1, *shape[1:]]})
        if (name, cname) not in LAST_EXTENT_SETS_A_SIZE:
            wrong["last extent + 1"] = [*shape[:-1], shape[-1] + 1]
    if len(shape) > 1 and list(shape[::-1]) != list(shape) and (name, cname) not in ANY_SPLIT:
        wrong["reversed"] = list(shape[::-1])
    return wrong


@pytest.mark.parametrize("name", list(entries()))
def test_a_tensor_declared_with_other_extents_is_refused(table, name):
    """Each tensor of the call in turn declared as it is not read: refused before a byte is written (a capsule cf of
    lfilter_resident among them)."""
    entry = table[name]
    taken = []
    for k, (cname, a, role) in enumerate(entry.caps):
        for what, declared in wrong_extents(name, cname, a).items():
            arrays = [x if r != "out" else np.full_like(x, 7) for _, x, r in entry.caps]
            arrays[k] = np.concatenate([a.ravel(), np.zeros(2 * a.size, a.dtype)])
            tensors = [DeviceTensor(x, 16) for x in arrays]
            try:
                caps = [t.cap for t in tensors]
                caps[k] = _metal.make_mps_dlpack(tensors[k].addr, 16, declared, *DL_TYPES[a.dtype])
                try:
                    function(name)(*caps, *entry.args)
                    taken.append(f"{cname} declared {what}")
                except ValueError:
                    for t, x in zip(tensors, arrays):
                        assert t.untouched() and np.array_equal(t.read(), x, equal_nan=True), (cname, what)
            finally:
                for t in tensors:
                    t.free()
    assert not taken, taken


@pytest.mark.parametrize("n", [64, 17], ids=["factored", "Bluestein"])
def test_fft_exactly_in_place_on_every_route(n):
    """Both complex64 routes (the native-half core has its own test) read the whole input before they write."""
    x = rand((3, n), C64, seed=n)
    want = separate(Entry([("in", x, "in"), ("out", x, "out")], (False,)), "fft_resident", 0)[0]
    t = DeviceTensor(x)  # Bluestein takes base-offset tensors only
    try:
        _metal.fft_resident(t.cap, t.cap, False)
        assert t.untouched() and np.array_equal(t.read(), want)
    finally:
        t.free()


# ---- vector elements


@pytest.mark.parametrize("name", list(entries()))
def test_capsules_of_vector_elements_are_refused(table, name):
    """lanes 0, 2 or 4 on any one tensor, input or output, with the others well formed: refused before a byte is
    written, as a tensor of the wrong type."""
    entry = table[name]
    for lanes in (0, 2, 4):
        for k, (cname, _, _) in enumerate(entry.caps):
            tensors = [DeviceTensor(a, 8) for _, a, _ in entry.caps]
            try:
                caps = [t.cap for t in tensors]
                code, bits = DL_TYPES[tensors[k].dtype]
                caps[k] = T.capsule(tensors[k].addr, 8, list(tensors[k].shape), code, bits, lanes=lanes)
                with pytest.raises(ValueError, match=f"DLPack lanes 1.*got lanes {lanes}"):
                    function(name)(*caps, *entry.args)
                for t, (_, a, _) in zip(tensors, entry.caps):
                    assert t.untouched() and np.array_equal(t.read(), a, equal_nan=True), (lanes, cname)
            finally:
                for t in tensors:
                    t.free()


# ---- an argument whose conversion frees the output


class Freeing:
    """Stands for value; converting it (as an array, a float or an index) first frees a device tensor, as a caller's
    __array__ or __float__ may."""

    def __init__(self, value, tensor):
        self.value, self.tensor = value, tensor

    def _free(self):
        if not getattr(self.tensor, "freed", True):
            self.tensor.free()
            self.tensor.freed = True

    def __array__(self, dtype=None, copy=None):
        self._free()
        return np.asarray(self.value, dtype=dtype)

    def __float__(self):
        self._free()
        return float(self.value)

    def __index__(self):
        self._free()
        return int(self.value)


def freeing_args(entry, out):
    """entry.args with its converted argument standing for itself and freeing out when converted; in an octave
    list, the first octave's basis does it."""
    args = list(entry.args)
    value = args[entry.convert]
    if isinstance(value, str):  # a window name: its samples stand for it
        value = np.hanning(N_FFT + 1)[:-1]
    if isinstance(value, list):
        first = list(value[0])
        first[-1] = Freeing(first[-1], out)
        args[entry.convert] = [tuple(first)] + value[1:]
    else:
        args[entry.convert] = Freeing(value, out)
    return args


def run_freeing_cases():
    """In the child: each entry whose converted argument frees its output; prints one JSON line per entry."""
    for name, entry in entries().items():
        if entry.convert is None:
            continue
        tensors = [DeviceTensor(a, 8) for _, a, _ in entry.caps]
        for t in tensors:
            t.freed = False
        out = next(t for t, (_, _, role) in zip(tensors, entry.caps) if role != "in")
        print(json.dumps({"start": name}), flush=True)
        try:
            function(name)(*[t.cap for t in tensors], *freeing_args(entry, out))
            outcome = "returned"
        except Exception as err:  # reported to the parent
            outcome = f"{type(err).__name__}: {err}"
        print(json.dumps({"name": name, "outcome": outcome}), flush=True)
        for t in tensors:
            if not t.freed:
                t.free()


CHILD = """
import faulthandler, sys
faulthandler.enable()
sys.path.insert(0, sys.argv[1])
import test_metal_resident_aliasing as m
m.run_freeing_cases()
"""


def test_an_argument_that_frees_the_output_ends_in_an_error(run_python):
    """Every entry that converts an argument, with one that frees the output tensor when converted: the entry
    refuses the dead tensor (it borrows the tensors after converting every argument)."""
    lines = [json.loads(line) for line in run_python(CHILD, os.path.dirname(__file__)).splitlines()]
    outcomes = {d["name"]: d["outcome"] for d in lines if "name" in d}
    want = {name for name, e in entries().items() if e.convert is not None}
    assert set(outcomes) == want
    for name, outcome in outcomes.items():
        assert outcome.startswith("ValueError") and "not a live Metal buffer" in outcome, (name, outcome)
