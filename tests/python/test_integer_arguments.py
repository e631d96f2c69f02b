"""Integer arguments take what operator.index takes (int, bool, numpy integers, anything with __index__) and refuse
anything else with TypeError "<function>: <argument> must be an integer, got <repr>", in every function of every
module: a walk over the signatures the modules publish, so an entry added later is walked too. A refused argument
stops the call before the function runs, so the other arguments are placeholders of their types."""

import ctypes
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from tonvik import _cpu, _graph_ffi, _metal

MODULES = {"_cpu": _cpu, "_graph_ffi": _graph_ffi, "_metal": _metal}
INTEGER = "typing.SupportsIndex"
# pybind11's own integer reading, which also takes anything with __int__; no signature may show it.
INT_READ = "typing.SupportsInt | typing.SupportsIndex"


def capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.c_void_p(8), b"placeholder", None)


# A value each published argument type loads, and one it refuses (None where nothing is refused).
PLACEHOLDERS = {
    INTEGER: (1, 2.5),
    INT_READ: (1, 2.5),
    f"{INTEGER} | None": (None, 2.5),
    "typing.SupportsFloat | typing.SupportsIndex": (0.5, "x"),
    "typing.SupportsFloat | typing.SupportsIndex | None": (None, "x"),
    "bool": (False, "x"),
    "str": ("x", 5),
    "str | None": (None, 5),
    "object": (None, None),
    "typing.Any": (None, None),
    "capsule": (capsule(), 5),
    "types.CapsuleType": (capsule(), 5),
    "list": ([], 5),
    f"collections.abc.Sequence[{INTEGER}]": ([1], 5),
}
ARRAY = (np.zeros(2, np.float32), "x")


def split_top(text):
    """text split at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def signatures(fn):
    """[(name, annotation)] of each signature in fn's docstring (one per overload)."""
    found = []
    for line in (fn.__doc__ or "").splitlines():
        m = re.match(rf"^(?:\d+\. )?{fn.__name__}\((.*)\) -> ", line.strip())
        if m:
            params = []
            for p in split_top(m.group(1)):
                name, _, rest = p.partition(": ")
                params.append((name, rest.split(" = ")[0]))
            found.append(params)
    return found


def placeholder(annotation):
    if annotation.startswith(("numpy.ndarray", "numpy.typing.NDArray", "typing.Annotated[numpy")):
        return ARRAY
    return PLACEHOLDERS[annotation]


def walk():
    """(function's qualified name, function, its parameters, index of an integer parameter) for every integer
    parameter of every single-signature function of the modules."""
    for mod_name, mod in MODULES.items():
        for name in sorted(dir(mod)):
            fn = getattr(mod, name)
            if not callable(fn) or isinstance(fn, type) or not fn.__doc__:
                continue
            sigs = signatures(fn)
            if len(sigs) != 1 or any(n.startswith("*") for n, _ in sigs[0]):
                continue
            for i, (_, annotation) in enumerate(sigs[0]):
                if annotation in (INTEGER, f"{INTEGER} | None", INT_READ):
                    yield f"{mod_name}.{name}", fn, sigs[0], i


CASES = list(walk())
NOT_INTEGERS = [2.5, 512.0, np.float32(512.9), np.float64(3.0), Fraction(1025, 2), Decimal("8.7"), "3", 1j,
                np.array(3.0), [3], None]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Failing:
    """An __index__ that raises: operator.index takes no integer from it."""

    def __index__(self):
        raise ValueError("no index")

    def __repr__(self):
        return "Failing()"


def test_the_walk_finds_every_module_and_known_types():
    # Every argument of every walked function has a placeholder (a new type must be added above), and the walk
    # sees the integer arguments the modules are known to have.
    names = {(qual, params[i][0]) for qual, _, params, i in CASES}
    assert not [qual for qual, _, params, i in CASES if params[i][1] == INT_READ]
    for qual, _, params, _ in CASES:
        for _, annotation in params:
            placeholder(annotation)
    for known in [("_cpu.stft_cpu", "n_fft"), ("_cpu.stft_cpu", "hop"), ("_cpu.istft_cpu", "length"),
                  ("_cpu.griffinlim_cpu", "n_iter"), ("_metal.stft_staged", "n_fft"),
                  ("_graph_ffi.cepstra_register", "n_out"), ("_graph_ffi.cqt_register", "n_levels"),
                  ("_cpu.companion_pack", "seq")]:
        assert known in names, known
    assert {qual.split(".")[0] for qual in {q for q, _, _, _ in CASES}} == set(MODULES)


def call_args(params, at, value):
    return [value if k == at else placeholder(a)[0] for k, (_, a) in enumerate(params)]


@pytest.mark.parametrize("qual, fn, params, at", CASES, ids=[f"{c[0]}-{c[2][c[3]][0]}" for c in CASES])
def test_non_integers_are_refused_by_name(qual, fn, params, at):
    for value in NOT_INTEGERS + [Failing()]:
        with pytest.raises(TypeError) as e:
            fn(*call_args(params, at, value))
        assert str(e.value) == f"{fn.__name__}: {params[at][0]} must be an integer, got {value!r}", value


@pytest.mark.parametrize("qual, fn, params, at", CASES, ids=[f"{c[0]}-{c[2][c[3]][0]}" for c in CASES])
def test_what_operator_index_takes_is_taken(qual, fn, params, at):
    # A later argument that its type refuses stops the call once this one has loaded: the refusal names it,
    # or is pybind11's own for a non-integer argument.
    later = [k for k in range(at + 1, len(params)) if placeholder(params[k][1])[1] is not None]
    if not later:
        pytest.skip("no later argument to stop the call at")
    stop = later[0]
    for value in [np.int64(3), np.int32(3), np.uint8(3), True, Index(3)]:
        args = call_args(params, at, value)
        args[stop] = placeholder(params[stop][1])[1]
        with pytest.raises(TypeError) as e:
            fn(*args)
        text = str(e.value)
        assert f" {params[at][0]} must be an integer" not in text, (value, text)
        if placeholder(params[stop][1])[0] == 1:
            assert text.startswith(f"{fn.__name__}: {params[stop][0]} must be an integer"), (value, text)


@pytest.mark.parametrize("mod", [_cpu, _metal], ids=["_cpu", "_metal"])
def test_route_explain_follows_the_rule(mod):
    want = mod.route_explain("stft", 512)
    for value in [np.int64(512), np.uint16(512), Index(512)]:
        assert mod.route_explain("stft", value) == want
    for value in [np.float32(512.0), np.float64(512.0), 512.0, Fraction(1024, 2), Decimal("512"), Failing()]:
        with pytest.raises(TypeError) as e:
            mod.route_explain("stft", value)
        assert str(e.value) == f"route_explain: n_fft must be an integer, got {value!r}"


def test_octave_items_and_table_values_follow_the_rule():
    # An integer inside an octave list is named with its value; a table value whose __index__ fails is no integer.
    y = np.zeros((1, 64))
    base = np.zeros((1, 5))
    with pytest.raises(TypeError, match=r"^cqt: octaves\[0\] item 1 \(hop\) must be an integer, got 8.0$"):
        _cpu.cqt_cpu(y, 1, [(0, 8.0, 8, 0, base, base)], np.zeros(1), 1, 9, "complex")
    M = np.ones((2, 9))
    with pytest.raises(ValueError, match=r"^contrast: bq\[1\] = Failing\(\) is not an integer$"):
        _cpu.contrast_reduce_cpu(M, [0, 3, 8], np.array([1, Failing()], dtype=object), 1e-10, True)


def test_integer_values_give_the_int_result():
    # The calls of the report that ran on truncated values now refuse them, and integer types give the int's bits.
    y = np.random.default_rng(3).standard_normal((2, 4000)).astype(np.float32)
    want = _cpu.stft_cpu(y, "hann", 512, 128, True, "power")
    for n_fft, hop in [(np.int64(512), np.int16(128)), (Index(512), True * 128), (np.uint32(512), Index(128))]:
        assert np.array_equal(_cpu.stft_cpu(y, "hann", n_fft, hop, True, "power"), want)
    for n_fft, hop, bad in [(np.float32(512.9), 128, "n_fft"), (512, np.float32(4.7), "hop"),
                            (Fraction(1025, 2), 128, "n_fft"), (np.float32(512.0), 128, "n_fft")]:
        with pytest.raises(TypeError, match=f"^stft_cpu: {bad} must be an integer, got "):
            _cpu.stft_cpu(y, "hann", n_fft, hop, True, "power")
    Z = _cpu.stft_cpu(y, "hann", 16, 4, True, "complex").transpose(0, 2, 1)
    with pytest.raises(TypeError, match=r"^istft_cpu: length must be an integer, got Decimal\('8.7'\)$"):
        _cpu.istft_cpu(Z, "hann", 16, 4, True, Decimal("8.7"))
