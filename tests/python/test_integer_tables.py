"""Integer tables as every entry of _cpu, _metal and _graph_ffi takes them: any array-like whose values are whole
numbers that the table's type holds (int32 for contrast's band tables bt and bq, int64 for chroma classes), read
before anything is cast. numpy's cast to int32 read an edge of 2.9 as 2 and wrapped 2**32 + 2 into range; such a
table is refused with ValueError naming the table, the entry and the value as Python prints it. A table of whole
numbers in another dtype (floats, other integers, bools as 0 and 1, objects of any of these or Fractions and Decimals,
a masked array's data) gives the bits of its integer copy. The contrast sizes are those of
test_parity_texts.py, the chroma sizes those of test_cqt_plan_keys.py, whose kernels these share; the classes'
refusals in numeric dtypes are rows of test_parity_values.py, and the _graph_ffi contrast targets take only int32
buffers."""

from decimal import Decimal
from fractions import Fraction

import numpy as np
import numpy.ma as ma
import pytest
from conftest import ffi_run
from parity import metal, resident, resident_many
from plan_tables import halfband_taps, shared_row_octaves

from tonvik import _cpu

f32 = np.float32
N_FFT, HOP = 16, 4
BINS, FRAMES = N_FFT // 2 + 1, 64 // HOP + 1
_rng = np.random.default_rng(0)
X = _rng.standard_normal((2, 64)).astype(f32)
M = np.abs(_rng.standard_normal((20, BINS))).astype(f32)
GY = _rng.standard_normal((20, 3)).astype(f32)
BT, BQ = np.array([0, 3, 6, BINS], np.int32), np.array([1, 1, 2], np.int32)


def objects(*values):
    return np.array(values, dtype=object)


# Each contrast entry on (bt, bq), and the name its refusals start with.
ENTRIES = {
    "contrast_cpu": ("contrast", lambda bt, bq: _cpu.contrast_cpu(X, "hann", N_FFT, HOP, True, bt, bq, 1e-10, False)),
    "contrast_reduce_cpu": ("contrast", lambda bt, bq: _cpu.contrast_reduce_cpu(M, bt, bq, 1e-10, True)),
    "contrast_reduce_band_cpu": ("contrast", lambda bt, bq: _cpu.contrast_reduce_band_cpu(
        np.ascontiguousarray(M.T)[None], bt, bq, 1e-10, False)),
    "contrast_adjoint_cpu": ("contrast_adjoint", lambda bt, bq: _cpu.contrast_adjoint_cpu(M, GY, bt, bq, 1e-10, True)),
    "contrast_staged": ("contrast", lambda bt, bq: metal().contrast_staged(X, "hann", N_FFT, HOP, True, bt, bq, 1e-10,
                                                                           False)),
    "contrast_reduce_resident": ("contrast", lambda bt, bq: resident(
        metal().contrast_reduce_resident, M, np.zeros((20, 3), f32), bt, bq, 1e-10, True)),
    "contrast_signal_resident": ("contrast", lambda bt, bq: resident(
        metal().contrast_signal_resident, X, np.zeros((2, FRAMES, 3), f32), "hann", N_FFT, HOP, True, bt, bq, 1e-10,
        False)),
    "contrast_adjoint_resident": ("contrast_adjoint", lambda bt, bq: resident_many(
        metal().contrast_adjoint_resident, [M, GY], M, bt, bq, 1e-10, True)),
}

# Tables that are refused: (bt, bq, the refusal after "<op>: ").
REFUSED = {
    "edge 2.9": ([0, 2.9, 6, BINS], BQ, r"bt\[1\] = 2\.9 is not an integer"),
    "float32 edge 3.5": (np.array([0, 3.5, 6, BINS], f32), BQ, r"bt\[1\] = 3\.5 is not an integer"),
    "edge NaN": ([0, np.nan, 6, BINS], BQ, r"bt\[1\] = nan is not an integer"),
    "edge inf": ([0, 3, 6, np.inf], BQ, r"bt\[3\] = inf is not an integer"),
    "edge 2**32 + 3": (np.array([0, 2**32 + 3, 6, BINS]), BQ, r"bt\[1\] = 4294967299 is outside the int32 range"),
    "edge -2**32 + 3": (np.array([-2**32 + 3, 3, 6, BINS]), BQ, r"bt\[0\] = -4294967293 is outside the int32 range"),
    "k 2**32 + 1": (BT, np.array([1, 2**32 + 1, 2]), r"bq\[1\] = 4294967297 is outside the int32 range"),
    "k 2**32 + 1.0": (BT, np.array([1, 1, 2**32 + 1.0]), r"bq\[2\] = 4294967297\.0 is outside the int32 range"),
    "uint64 k 2**64 - 1": (BT, np.array([1, 2**64 - 1, 2], np.uint64),
                           r"bq\[1\] = 18446744073709551615 is outside the int32 range"),
    "strings": (BT.astype(str), BQ, r"bt must be integers, got an array of dtype <U\d+"),
    "complex": (BT, BQ + 0j, r"bq must be integers, got an array of dtype complex128"),
    # None is an object array of no dimensions, as 5 is an int one.
    "None": (None, BQ, r"band tables must be 1-D"),
    # Object arrays, and lists that numpy makes into one: each value read, and named as Python prints it.
    "list with 2**64": ([0, 3, 6, 2**64], BQ, r"bt\[3\] = 18446744073709551616 is outside the int32 range"),
    "list with 1.5 and 2**64": ([0, 1.5, 6, 2**64], BQ, r"bt\[1\] = 1\.5 is not an integer"),
    "object 2**31": (objects(0, 3, 6, 2**31), BQ, r"bt\[3\] = 2147483648 is outside the int32 range"),
    "object -2**31 - 1": (BT, objects(1, -2**31 - 1, 2), r"bq\[1\] = -2147483649 is outside the int32 range"),
    "object int of 5000 digits": (objects(0, 10**5000, 6, BINS), BQ,
                                  r"bt\[1\] = <an int of 16610 bits> is outside the int32 range"),
    "object 'a'": (objects(0, "a", 6, BINS), BQ, r"bt\[1\] = 'a' is not an integer"),
    "object np.str_ '3'": (objects(0, np.str_("3"), 6, BINS), BQ, r"bt\[1\] = '3' is not an integer"),
    "object None": (objects(0, None, 6, BINS), BQ, r"bt\[1\] = None is not an integer"),
    "object list": (objects(0, [3], 6, BINS), BQ, r"bt\[1\] = \[3\] is not an integer"),
    "object complex": (objects(0, 3 + 0j, 6, BINS), BQ, r"bt\[1\] = \(3\+0j\) is not an integer"),
    "object nan": (objects(0, 3, float("nan"), BINS), BQ, r"bt\[2\] = nan is not an integer"),
    "object float32 3.5": (objects(0, np.float32(3.5), 6, BINS), BQ, r"bt\[1\] = 3\.5 is not an integer"),
    "object int64 2**40": (objects(np.int64(2**40), 3, 6, BINS), BQ,
                           r"bt\[0\] = 1099511627776 is outside the int32 range"),
    "object Fraction 7/2": (objects(0, Fraction(7, 2), 6, BINS), BQ, r"bt\[1\] = Fraction\(7, 2\) is not an integer"),
    "object Decimal 3.5": (objects(0, Decimal("3.5"), 6, BINS), BQ, r"bt\[1\] = Decimal\('3\.5'\) is not an integer"),
    "object Decimal NaN": (BT, objects(1, Decimal("NaN"), 2), r"bq\[1\] = Decimal\('NaN'\) is not an integer"),
    "object Decimal 1E+999999": (BT, objects(1, 1, Decimal("1E+999999")),
                                 r"bq\[2\] = Decimal\('1E\+999999'\) is outside the int32 range"),
    # A masked array is read as np.asarray reads it, its data whatever the mask: the value is named, not "--".
    "masked 3.5": (ma.masked_array([0, 3.5, 6, BINS], mask=[0, 1, 0, 0]), BQ, r"bt\[1\] = 3\.5 is not an integer"),
    "masked 2**32 + 3": (ma.masked_array([0, 3, 6, 2**32 + 3], mask=[0, 0, 0, 1]), BQ,
                         r"bt\[3\] = 4294967299 is outside the int32 range"),
}


@pytest.mark.parametrize("case", REFUSED)
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_table_of_other_values_is_refused_by_name(entry, case):
    op, call = ENTRIES[entry]
    bt, bq, text = REFUSED[case]
    with pytest.raises(ValueError, match=f"^{op}: {text}$"):
        call(bt, bq)


# Tables of whole numbers that int32 holds, in other forms: each gives what its int32 copy gives.
TAKEN = {
    "float64": (BT.astype(float), BQ.astype(float)),
    "float32 with -0.0": (np.array([-0.0, 3, 6, BINS], np.float32), BQ.astype(np.float32)),
    "int64 and uint64": (BT.astype(np.int64), BQ.astype(np.uint64)),
    "int16 and uint8": (BT.astype(np.int16), BQ.astype(np.uint8)),
    "big-endian int64": (BT.astype(">i8"), BQ.astype(">f8")),
    "bool k": (BT, np.array([True, True, True])),
    "lists": (BT.tolist(), BQ.tolist()),
    "strided": (np.repeat(BT, 2)[::2], np.repeat(BQ, 3)[::3]),
    "object ints": (BT.astype(object), BQ.astype(object)),
    "object numbers": (objects(np.int16(0), 3.0, Fraction(12, 2), np.uint64(BINS)),
                       objects(np.True_, Decimal("1.0"), np.float32(2))),
    "object floats and exact numbers": (objects(np.longdouble(-0.0), np.float16(3), Decimal("6"), Fraction(BINS)),
                                        objects(True, Fraction(3, 3), Decimal("2E+0"))),
    "masked objects": (ma.masked_array(BT.astype(object), mask=[0, 1, 0, 0]),
                       ma.masked_array(BQ.astype(object), mask=[1, 0, 0])),
}


@pytest.mark.parametrize("case", TAKEN)
@pytest.mark.parametrize("entry", ENTRIES)
def test_whole_numbers_in_any_dtype_give_the_int32_result(entry, case):
    _, call = ENTRIES[entry]
    bt, bq = TAKEN[case]
    want = call(BT, BQ if case != "bool k" else np.ones(3, np.int32))
    assert np.array_equal(call(bt, bq), want)


HOP_Q, SAMPLES_Q, N_LEVELS = 32, 1500, 3
FRAMES_Q = SAMPLES_Q // HOP_Q + 5
OCTS, N_BINS = shared_row_octaves(N_LEVELS, HOP_Q)
TAPS = halfband_taps()
CLASSES = np.arange(N_BINS) % 12
YQ = _rng.standard_normal((2, SAMPLES_Q)).astype(f32)
GC = _rng.standard_normal((2, 12, FRAMES_Q)).astype(f32)
CQT = (N_LEVELS, OCTS, TAPS)


def ffi_chroma(classes, key):
    from tonvik import _graph_ffi

    _graph_ffi.cqt_register(key, *CQT, classes=classes, n_chroma=12)
    return ffi_run("tonvik_chroma", ((2, 12, FRAMES_Q), f32), YQ, plan_key=key, n_bins=N_BINS, n_chroma=12,
                   frames=FRAMES_Q)


def deterministic(call):
    """The GPU gradient's overlap-add in a fixed order, so that two runs compare bit for bit."""
    metal().set_deterministic(1)
    try:
        return call()
    finally:
        metal().set_deterministic(0)


# Each chroma entry on (classes, a key of its own for the registry).
CHROMA = {
    "chroma_cpu": lambda c, key: _cpu.chroma_cpu(YQ, *CQT, c, N_BINS, 12, FRAMES_Q),
    "chroma_adjoint_cpu": lambda c, key: _cpu.chroma_adjoint_cpu(GC, YQ, *CQT, c, N_BINS, 12, FRAMES_Q),
    "chroma_staged": lambda c, key: metal().chroma_staged(YQ, *CQT, c, "", N_BINS, 12, FRAMES_Q),
    "chroma_resident": lambda c, key: resident(metal().chroma_resident, YQ, GC, *CQT, c, "", N_BINS, 12, FRAMES_Q),
    "chroma_adjoint_resident": lambda c, key: deterministic(lambda: resident_many(
        metal().chroma_adjoint_resident, [GC, YQ], YQ, *CQT, c, "", N_BINS, 12, FRAMES_Q)),
    "tonvik_chroma": ffi_chroma,
}

# Classes of whole numbers in other forms, and the int64 classes they stand for.
CLASS_FORMS = {
    "float64": (CLASSES.astype(float), CLASSES),
    "float32": (CLASSES.astype(f32), CLASSES),
    "uint64": (CLASSES.astype(np.uint64), CLASSES),
    "big-endian int16": (CLASSES.astype(">i2"), CLASSES),
    "bools": (CLASSES % 2 == 1, CLASSES % 2),
    "list": (CLASSES.tolist(), CLASSES),
    "object ints": (CLASSES.astype(object), CLASSES),
    "object numbers": (objects(*(form(c) for form, c in zip(
        [int, np.int8, float, np.float32, Fraction, Decimal] * N_BINS, CLASSES.tolist()))), CLASSES),
    "masked objects": (ma.masked_array(CLASSES.astype(object), mask=CLASSES % 2 == 0), CLASSES),
}


@pytest.mark.parametrize("form", CLASS_FORMS)
@pytest.mark.parametrize("entry", CHROMA)
def test_whole_classes_in_any_dtype_give_the_int64_result(entry, form):
    call = CHROMA[entry]
    classes, want = CLASS_FORMS[form]
    key = f"integer-tables/{entry}/{form}"
    assert np.array_equal(call(classes, key), call(want, key + "/int64"))


LAST = N_BINS - 1


def last_class(value):
    return objects(*CLASSES[:-1].tolist(), value)


# Classes refused: the classes, and the refusal after the entry's name.
CLASSES_REFUSED = {
    "list with 2**64": ([*CLASSES[:-1].tolist(), 2**64],
                        f"class 18446744073709551616 of bin {LAST} is outside the int64 range"),
    "object 2**63": (last_class(2**63), f"class 9223372036854775808 of bin {LAST} is outside the int64 range"),
    "object Decimal 1E+30": (last_class(Decimal("1E+30")),
                             rf"class Decimal\('1E\+30'\) of bin {LAST} is outside the int64 range"),
    "object 'a'": (last_class("a"), f"class 'a' of bin {LAST} is not an integer"),
    "object Fraction 1/2": (last_class(Fraction(1, 2)), rf"class Fraction\(1, 2\) of bin {LAST} is not an integer"),
    "masked 1.5": (ma.masked_array(np.r_[CLASSES[:-1], 1.5], mask=CLASSES == CLASSES[-1]),
                   rf"class 1\.5 of bin {LAST} is not an integer"),
}


@pytest.mark.parametrize("case", CLASSES_REFUSED)
@pytest.mark.parametrize("entry", CHROMA)
def test_classes_of_other_values_are_refused_by_name(entry, case):
    classes, text = CLASSES_REFUSED[case]
    with pytest.raises(ValueError, match=f"^(chroma|chroma_adjoint|cqt): {text}$"):
        CHROMA[entry](classes, f"integer-tables/refused/{entry}/{case}")
