"""Non-finite and overflowing scalars and table values through every module that has the operation (parity.py):
the powers of an unstable filter's companion matrix, the scalars of the dB functions, the eps of the dB forms, NaN and
inf in filter taps and convolution operands."""

import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run
from parity import check, row
from plan_tables import mel_filterbank

from tonvik import _cpu

F32 = np.float32
BAD = [np.inf, -np.inf, np.nan]


def metal():
    from tonvik import _metal

    return _metal


def resident_many(fn, inputs, out_like, *args):
    from metal_helpers import resident_many as run

    return run(fn, inputs, out_like, *args)


# ---- the companion matrix's powers: each the exact power rounded, an overflowing one the infinity of its sign ----


def pack(b, a):
    b, a = np.array(b, F32), np.array(a, F32)
    p, m1 = len(a), len(b)

    def gpu():
        return resident_many(lambda bc, ac, cc: metal().lfilter_pack_resident(bc, ac, cc, p, m1), [b, a],
                             np.zeros(m1 + p + 8 * p * p, F32))

    def cpu():
        with np.errstate(over="ignore"):  # powers past float32's range round to inf
            return np.asarray(_cpu.companion_pack(b, a, 16, 8)).astype(F32)

    return lambda: {"cpu": cpu, "metal": gpu}


PACK_ROWS = [
    # a pole at -1.95: powers past A^128 overflow float32, with signs that alternate
    row("companion_pack", "a", "unstable-2.0-0.1", pack([1.0, 0.5, 0.25], [2.0, 0.1])),
    row("companion_pack", "a", "unstable--2.0-0.1", pack([1.0, 0.5, 0.25], [-2.0, 0.1])),
    row("companion_pack", "a", "unstable-1.5", pack([1.0], [1.5])),
    # a pole at -4 beside one at 0: M^64's first column overflows, (-4)^63 below it does not, the zero column
    # stays 0 (inf x 0 in a squaring)
    row("companion_pack", "a", "4-0", pack([1.0, 0.5, 0.25], [4.0, 0.0])),
]


@pytest.mark.parametrize("calls, refusal, tol", PACK_ROWS)
def test_pack_agrees(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- the dB functions: every scalar finite in the precision the values are computed in ----

S = np.abs(np.random.default_rng(0).standard_normal((2, 6))).astype(F32)
G = np.random.default_rng(1).standard_normal((2, 6)).astype(F32)
D = np.array([[-np.inf, 0.0, 3.0, -20.0, 40.0, 1.0]], F32)
DB_ARGS = dict(mul=10.0, amin=1e-10, cref=0.0, topdb=80.0)


def db(arg, value):
    a = {**DB_ARGS, arg: value}
    args = (a["mul"], a["amin"], a["cref"], a["topdb"], True)
    return lambda: {"cpu": lambda: _cpu.db_cpu(S, *args),
                    "resident": lambda: resident_many(metal().db_resident, [S], np.zeros_like(S), 2, 6, *args)}


def db_adjoint(arg, value):
    a = {**DB_ARGS, arg: value}
    args = (a["mul"], a["amin"], a["topdb"], True)
    return lambda: {"cpu": lambda: _cpu.db_adjoint_cpu(S, G, *args),
                    "resident": lambda: resident_many(metal().db_adjoint_resident, [S, G], np.zeros_like(S), 2, 6,
                                                      *args)}


def db_inv(arg, value):
    a = {"mul": 10.0, "ref": 1.0, arg: value}
    return lambda: {"cpu": lambda: _cpu.db_inv_cpu(D, a["mul"], a["ref"]),
                    "resident": lambda: resident_many(metal().db_inv_resident, [D], np.zeros_like(D), 6, a["mul"],
                                                      a["ref"])}


DB_ROWS = [
    # (-inf is a negative topdb, refused as such)
    *[row("db", arg, v, db(arg, v), refusal=rf"^db: {arg} must be (finite|non-negative)")
      for arg in ("mul", "amin", "cref", "topdb") for v in [*BAD, 1e39]],
    *[row("db_adjoint", arg, v, db_adjoint(arg, v), refusal=rf"^db_adjoint: {arg} must be (finite|non-negative)")
      for arg in ("mul", "amin", "topdb") for v in [*BAD, 1e39]],
    *[row("db_inv", arg, v, db_inv(arg, v), refusal=rf"^db_inv: {arg} must be finite")
      for arg in ("mul", "ref") for v in [*BAD, 1e39]],
    # finite neighbours are values, alike in both modules
    *[row("db", arg, v, db(arg, v)) for arg, v in [("amin", 0.0), ("amin", -1.0), ("mul", -10.0), ("topdb", 0.0),
                                                    ("cref", 1e30)]],
    *[row("db_adjoint", arg, v, db_adjoint(arg, v)) for arg, v in [("amin", 0.0), ("mul", -10.0), ("topdb", 0.0)]],
    row("db_inv", "ref", 0.0, db_inv("ref", 0.0)),
]


@pytest.mark.parametrize("calls, refusal, tol", DB_ROWS)
def test_db_agrees(calls, refusal, tol):
    check(calls, refusal, tol)


# mul near float32's limit: the result is finite where |mul log10(S) - cref| is, and the gradient where
# |g mul / (ln 10 S)| is; no intermediate (mul ln S, g mul) overflows first. float64 references, rounded to float32.
S_BIG = np.array([[0.1257, 0.5357, 1.304, 0.0413, 10.0, 100.0]], F32)
G_BIG = np.array([[2.0, -3.0, 1.0, 0.5, 2.0, -3.0]], F32)


def db_big(mul, hastop):
    args = (mul, 1e-10, 0.0, 1e38, hastop)

    def exact():
        with np.errstate(over="ignore"):
            return (mul * np.log10(S_BIG.astype(np.float64))).astype(F32)

    calls = {"cpu": lambda: _cpu.db_cpu(S_BIG, *args),
             "resident": lambda: resident_many(metal().db_resident, [S_BIG], np.zeros_like(S_BIG), 1, 6, *args)}
    return lambda: ({"float64": exact} if not hastop else {}) | calls


def db_adjoint_big(mul, hastop):
    args = (mul, 1e-10, 1e38, hastop)

    def exact():
        with np.errstate(over="ignore"):
            return (G_BIG.astype(np.float64) / S_BIG * (mul / np.log(10))).astype(F32)

    calls = {"cpu": lambda: _cpu.db_adjoint_cpu(S_BIG, G_BIG, *args),
             "resident": lambda: resident_many(metal().db_adjoint_resident, [S_BIG, G_BIG], np.zeros_like(S_BIG), 1,
                                               6, *args)}
    return lambda: ({"float64": exact} if not hastop else {}) | calls


DB_ROWS += [
    *[row("db", "mul", f"{mul:g}{'-top' if top else ''}", db_big(mul, top), tol=1e-6)
      for mul in (3e38, -1.5e38, 3.4e38) for top in (False, True)],
    *[row("db_adjoint", "mul", f"{mul:g}{'-top' if top else ''}", db_adjoint_big(mul, top), tol=1e-6)
      for mul in (3e38, -1.5e38, 1e-30) for top in (False, True)],
]


D_SMALL = np.array([[0.0, -1e-39, 1e-40, -3e-39, 0.0, 2e-39]], F32)


def db_inv_subnormal_mul():
    """mul 1e-39 is finite in float32: ln 10 / mul overflows, D / mul does not."""
    return lambda: {"float64": lambda: np.exp(D_SMALL.astype(np.float64) / np.float64(F32(1e-39)) * np.log(10)),
                    "cpu": lambda: _cpu.db_inv_cpu(D_SMALL, 1e-39, 1.0),
                    "resident": lambda: resident_many(metal().db_inv_resident, [D_SMALL], np.zeros_like(D_SMALL), 6,
                                                      1e-39, 1.0)}


DB_ROWS.append(row("db_inv", "mul", "1e-39", db_inv_subnormal_mul(), tol=1e-5))


def test_db_float64_has_no_intermediate_overflow():
    """The same reordering in float64: mul 1e308 of S = 0.1 is -1e308, g mul / (ln 10 S) of S = 10 is 8.7e306."""
    S64 = np.array([[0.1, 10.0, 0.5]])
    g64 = np.array([[1.0, 2.0, -1.0]])
    assert np.allclose(_cpu.db_cpu(S64, 1e308, 0.0, 0.0, 80.0, False), 1e308 * np.log10(S64), rtol=1e-12)
    with np.errstate(over="ignore"):  # 1e308 / (ln 10 x 0.1) is past float64's range
        want = g64 / S64 * (1e308 / np.log(10))
    assert np.allclose(_cpu.db_adjoint_cpu(S64, g64, 1e308, 0.0, 80.0, False), want, rtol=1e-12)


def test_db_takes_float32_overflow_in_float64():
    """1e39 is finite in float64: the float64 path computes with it."""
    S64 = S.astype(np.float64)
    got = _cpu.db_cpu(S64, 10.0, 1e-10, 1e39, 80.0, True)
    assert np.allclose(got, 10 * np.log10(np.maximum(S64, 1e-10)) - 1e39)


# ---- eps of the dB forms: finite in every module (it is written into the GPU's dB kernels) ----

MEL_FB = mel_filterbank(40, 512)
MEL_KEY, CEPSTRA_KEY = "parity-values/mel", "parity-values/cepstra"
Y = np.random.default_rng(8).uniform(-1, 1, (2, 3000)).astype(F32)
HANN = scipy.signal.get_window("hann", 512, fftbins=True).astype(F32)
FRAMES = 12
FM = (0, 2, 1)


def ffi_plans():
    from conftest import register_ffi_targets

    from tonvik import _graph_ffi

    register_ffi_targets()
    _graph_ffi.mel_register(MEL_KEY, MEL_FB)
    _graph_ffi.cepstra_register(CEPSTRA_KEY, MEL_KEY, 13, 22.0)


def mel(eps):
    args = ("hann", MEL_FB, 512, 256, True, 2.0, "db")

    def ffi():
        ffi_plans()
        return ffi_run("tonvik_mel", ((2, 40, FRAMES), F32), Y, HANN, output_layouts=FM, plan_key=MEL_KEY, n_fft=512,
                       hop=256, center=1, win_kind=0, output="db", power=2.0, eps=eps)

    return lambda: {"cpu": lambda: _cpu.mel_cpu(Y, *args, eps=eps), "metal": lambda: metal().mel_staged(Y, *args, eps),
                    "ffi": ffi}


def mel_adjoint(eps):
    g = np.ones((2, FRAMES, 40), F32)
    return lambda: {
        "cpu": lambda: _cpu.mel_adjoint_cpu(g, Y, "hann", MEL_FB, 512, 256, True, 2.0, "db", eps),
        "ffi": lambda: (ffi_plans(), ffi_run("tonvik_mel_adjoint", (Y.shape, F32), np.ascontiguousarray(
            g.transpose(0, 2, 1)), Y, HANN, plan_key=MEL_KEY, n_fft=512, hop=256, center=1, win_kind=0, output="db",
            power=2.0, eps=eps))[1],
    }


def cepstra(eps):
    args = ("hann", MEL_FB, 512, 256, True, 13, 22.0, 80.0)

    def ffi():
        ffi_plans()
        return ffi_run("tonvik_cepstra", ((2, 13, FRAMES), F32), Y, HANN, output_layouts=FM, plan_key=CEPSTRA_KEY,
                       n_fft=512, hop=256, center=1, win_kind=0, top_db=80.0, eps=eps)

    return lambda: {"cpu": lambda: _cpu.cepstra_cpu(Y, *args, eps=eps),
                    "metal": lambda: metal().cepstra_staged(Y, *args, eps), "ffi": ffi}


def cepstra_scalars(lifter, top_db):
    """lifter reaches the FFI through the plan's registration, top_db as an attribute."""
    args = ("hann", MEL_FB, 512, 256, True, 13, lifter, top_db)
    key = f"parity-values/cepstra-{lifter}"

    def ffi():
        from conftest import register_ffi_targets

        from tonvik import _graph_ffi

        register_ffi_targets()
        _graph_ffi.mel_register(MEL_KEY, MEL_FB)
        _graph_ffi.cepstra_register(key, MEL_KEY, 13, lifter)
        return ffi_run("tonvik_cepstra", ((2, 13, FRAMES), F32), Y, HANN, output_layouts=FM, plan_key=key, n_fft=512,
                       hop=256, center=1, win_kind=0, top_db=top_db, eps=1e-10)

    return lambda: {"cpu": lambda: _cpu.cepstra_cpu(Y, *args),
                    "metal": lambda: metal().cepstra_staged(Y, *args), "ffi": ffi}


def stft(eps):
    return lambda: {
        "cpu": lambda: _cpu.stft_cpu(Y, "hann", 512, 256, True, "db", eps=eps),
        "metal": lambda: metal().stft_staged(Y, "hann", 512, 256, True, "db", eps),
        "ffi": lambda: ffi_run("tonvik_stft", ((2, FRAMES, 257), F32), Y, HANN, n_fft=512, hop=256, center=1,
                               win_kind=0, output="db", eps=eps),
    }


CQT_KEY, N_LEVELS, CQT_BINS, CQT_FRAMES = "parity-values/cqt", 2, 24, 19
Y_CQT = np.random.default_rng(7).standard_normal((2, 300)).astype(F32)


def cqt_tables():
    from plan_tables import halfband_taps, make_octaves

    return make_octaves(N_LEVELS, bins_per_octave=12, n_fft=64, hop=16), halfband_taps()


def cqt(eps):
    octaves, taps = cqt_tables()

    def ffi():
        from conftest import register_ffi_targets

        from tonvik import _graph_ffi

        register_ffi_targets()
        _graph_ffi.cqt_register(CQT_KEY, N_LEVELS, octaves, taps)
        return ffi_run("tonvik_cqt", ((2, CQT_BINS, CQT_FRAMES), F32), Y_CQT, plan_key=CQT_KEY, n_bins=CQT_BINS,
                       frames=CQT_FRAMES, output="db", eps=eps)

    return lambda: {
        "cpu": lambda: _cpu.cqt_cpu(Y_CQT, N_LEVELS, octaves, taps, CQT_BINS, CQT_FRAMES, "db", eps),
        "metal": lambda: metal().cqt_staged(Y_CQT, N_LEVELS, octaves, taps, "", CQT_BINS, CQT_FRAMES, "db", eps),
        "ffi": ffi,
    }


def cqt_adjoint(eps):
    octaves, taps = cqt_tables()
    g = np.ones((2, CQT_BINS, CQT_FRAMES), F32)
    return lambda: {
        "cpu": lambda: _cpu.cqt_adjoint_cpu(g, Y_CQT, N_LEVELS, octaves, taps, CQT_BINS, CQT_FRAMES, "db", eps),
        "resident": lambda: resident_many(
            lambda gc, xc, oc: metal().cqt_adjoint_resident(gc, xc, oc, N_LEVELS, octaves, taps, "", CQT_BINS,
                                                            CQT_FRAMES, "db", eps), [g, Y_CQT], np.zeros_like(Y_CQT)),
    }


def mel_adjoint_resident(eps):
    g = np.ones((2, 40, FRAMES), F32)
    return lambda: {"resident": lambda: resident_many(metal().mel_adjoint_resident, [g, Y], np.zeros_like(Y), "hann",
                                                      MEL_FB, 512, 256, True, "db", eps, 2.0, Y.shape[1])}


def cepstra_adjoint(eps):
    g = np.ones((2, 13, FRAMES), F32)
    args = ("hann", MEL_FB, 512, 256, True, 13, 22.0, 80.0, eps)
    return lambda: {
        "cpu": lambda: _cpu.cepstra_adjoint_cpu(g, Y, *args),
        "resident": lambda: resident_many(metal().cepstra_adjoint_resident, [g, Y], np.zeros_like(Y), *args),
        "ffi": lambda: (ffi_plans(), ffi_run("tonvik_cepstra_adjoint", (Y.shape, F32), g, Y, HANN,
                                             plan_key=CEPSTRA_KEY, n_fft=512, hop=256, center=1, win_kind=0,
                                             top_db=80.0, eps=eps))[1],
    }


def stft_adjoint_mode(eps):
    g = np.ones((2, 257, FRAMES), F32)
    return lambda: {
        "cpu": lambda: _cpu.stft_adjoint_mode_cpu(g, Y, "hann", 512, 256, True, "db", eps, band_major=True),
        "resident": lambda: resident_many(metal().stft_adjoint_mode_resident, [g, Y], np.zeros_like(Y), "hann", 512,
                                          256, True, "db", eps, Y.shape[1]),
        "ffi": lambda: ffi_run("tonvik_stft_adjoint_mode", (Y.shape, F32), g, Y, HANN, n_fft=512, hop=256, center=1,
                               output="db", eps=eps),
    }


# eps is refused where it is not finite in the values' precision: 1e39 with float32 data, and always on the GPU
EPS_ROWS = [
    *[row(op, "eps", v, make(v), refusal=rf"^(INVALID_ARGUMENT: )?{op}: eps must be finite")
      for op, make in [("cqt", cqt), ("cqt_adjoint", cqt_adjoint)] for v in [*BAD, 1e39]],
    *[row(op, "eps", v, make(v), refusal=rf"^(INVALID_ARGUMENT: )?{op}: eps must be finite")
      for op, make in [("mel", mel), ("cepstra", cepstra), ("stft", stft)] for v in [*BAD, 1e39]],
    *[row("mel_adjoint", "eps", v, mel_adjoint(v), refusal=r"^(INVALID_ARGUMENT: )?mel(_adjoint)?: eps must be finite")
      for v in BAD],
    *[row(op, "eps", v, make(v), refusal=rf"^(INVALID_ARGUMENT: )?{op.split('_')[0]}(_adjoint(_mode)?)?: eps must be "
          "finite( in float32)?, got")
      for op, make in [("mel_adjoint", lambda v: lambda: mel_adjoint(v)() | mel_adjoint_resident(v)()),
                       ("cepstra_adjoint", cepstra_adjoint), ("stft_adjoint_mode", stft_adjoint_mode)]
      for v in [1e39, -3.5e38, np.nan]],
]


def test_eps_past_float32_in_float64():
    """1e39 is finite in float64: the float64 paths compute with it (every value 10 log10(1e39) = 390 dB)."""
    y64 = Y.astype(np.float64)
    assert np.allclose(_cpu.stft_cpu(y64, "hann", 512, 256, True, "db", eps=1e39), 390.0)
    assert np.allclose(_cpu.mel_cpu(y64, "hann", MEL_FB, 512, 256, True, 2.0, "db", eps=1e39), 390.0)


# lifter: L > 0 lifters, any other (zero, negative, NaN) none, +inf gives 1 + inf x 0; top_db: negative or NaN is no
# floor, +inf floors nothing. The same values in every module.
def no_floor_or_lifter(calls, lifter, top_db):
    return lambda: {"cpu, as written out": lambda: _cpu.cepstra_cpu(Y, "hann", MEL_FB, 512, 256, True, 13, lifter,
                                                                     top_db), **calls()}


CEPSTRA_ROWS = [
    *[row("cepstra", "top_db", v, no_floor_or_lifter(cepstra_scalars(22.0, v), 22.0, -1.0), tol=1e-4)
      for v in (np.nan, np.inf, -np.inf)],
    *[row("cepstra", "lifter", v, no_floor_or_lifter(cepstra_scalars(v, 80.0), 0.0, 80.0), tol=1e-4)
      for v in (np.nan, -np.inf, -1.0)],
    row("cepstra", "lifter", "inf", cepstra_scalars(np.inf, 80.0), tol=1e-4),
]
EPS_ROWS += CEPSTRA_ROWS


@pytest.mark.parametrize("calls, refusal, tol", EPS_ROWS)
def test_eps_agrees(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- the IIR filter: a NaN or infinite feedback tap is refused; NaN and inf in b reach the rows as in scipy ----

X = np.random.default_rng(2).standard_normal((2, 300)).astype(F32)


def lfilter(b, a):
    b, a = np.array(b, F32), np.array(a, F32)
    p, m1 = len(a), len(b)

    def block():
        # The GPU filters read b and a of a block alone: a non-finite a, which companion_pack refuses, goes in as
        # given, for their own refusal.
        if not np.isfinite(a).all():
            return np.r_[b, a, np.zeros(8 * p * p, F32)]
        with np.errstate(all="ignore"):
            return np.asarray(_cpu.companion_pack(b, a, 16, 8)).astype(F32)

    def resident():
        from metal_helpers import resident as run

        return run(lambda xc, yc: metal().lfilter_resident(xc, yc, block(), p, m1, None, None), X, X)

    def scipy_rows():
        with np.errstate(all="ignore"):
            return scipy.signal.lfilter(b.astype(np.float64), np.r_[1.0, a.astype(np.float64)], X.astype(np.float64))

    return lambda: {
        "scipy": scipy_rows,
        "cpu": lambda: _cpu.lfilter_cpu(X, b, a, None, None),
        "metal staged": lambda: metal().lfilter_staged(X, block(), p, m1),
        "metal resident": resident,
        "ffi": lambda: ffi_run("tonvik_lfilter", (X.shape, F32), X, b, a, np.zeros(1, F32), np.zeros(1, F32),
                               np.zeros(1, F32), hzi=0),
    }


def refused_by_all(calls):
    """scipy filters anything; the row asks the modules alone."""
    return lambda: {name: call for name, call in calls().items() if name != "scipy"}


def finite_where(calls):
    """Where each result is finite: past an infinite tap inf + -inf meet in each module's order of summation, so
    which of the non-finite samples are inf and which NaN is the module's own."""
    return lambda: {name: (lambda call=call: np.isfinite(call()).astype(F32)) for name, call in calls().items()}


LFILTER_ROWS = [
    *[row("lfilter", "a", label, refused_by_all(lfilter([1.0, 0.5, 0.25], a)), refusal=r"lfilter: a must be finite")
      for label, a in [("inf", [np.inf, 0.1]), ("NaN", [0.5, np.nan]), ("-inf", [-np.inf, 0.1])]],
    row("lfilter", "b", "NaN", lfilter([np.nan, 0.5, 0.25], [-0.5, 0.1]), tol=1e-4),
    *[row("lfilter", "b", label, finite_where(lfilter(b, [-0.5, 0.1])))
      for label, b in [("inf", [1.0, np.inf, 0.25]), ("-inf", [1.0, 0.5, -np.inf])]],
]


def lfilter_history(which, value):
    """Continuing from history: NaN or inf in the inputs xh or the outputs zy before sample 0."""
    b, a = np.array([1.0, 0.5, 0.25], F32), np.array([-0.5, 0.1], F32)
    xh, zy = np.ones((2, 2), F32), np.zeros((2, 2), F32)
    (xh if which == "xh" else zy)[0, 1] = value
    cf = np.asarray(_cpu.companion_pack(b, a, 16, 8)).astype(F32)

    def resident():
        from metal_helpers import resident as run

        return run(lambda xc, yc: metal().lfilter_resident(xc, yc, cf, 2, 3, xh, zy), X, X)

    return lambda: {
        "cpu": lambda: _cpu.lfilter_cpu(X, b, a, xh, zy),
        "metal staged": lambda: metal().lfilter_staged(X, cf, 2, 3, xh, zy),
        "metal resident": resident,
        "ffi": lambda: ffi_run("tonvik_lfilter", (X.shape, F32), X, b, a, np.zeros(1, F32), xh, zy, hzi=1),
    }


LFILTER_ROWS += [
    *[row("lfilter", which, "NaN", lfilter_history(which, np.nan), tol=1e-4) for which in ("xh", "zy")],
    *[row("lfilter", which, "inf", finite_where(lfilter_history(which, np.inf))) for which in ("xh", "zy")],
]


@pytest.mark.parametrize("calls, refusal, tol", LFILTER_ROWS)
def test_lfilter_agrees(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- convolution: the direct forms put NaN and inf where numpy.convolve puts them; the FFT forms spread a
# non-finite sample over its whole row as NaN ----


def operands(where, value, rows_b=1, len_a=1000, len_b=25):
    rng = np.random.default_rng(3)
    a, b = rng.standard_normal((3, len_a)).astype(F32), rng.standard_normal((rows_b, len_b)).astype(F32)
    (a if where == "a" else b)[(1, 7) if where == "a" or rows_b > 1 else (0, 7)] = value
    return a, b


def numpy_full(a, b):
    with np.errstate(all="ignore"):
        return np.stack([np.convolve(a[r].astype(np.float64), b[r % len(b)].astype(np.float64)) for r in range(len(a))])


def conv_direct(where, value, rows_b):
    a, b = operands(where, value, rows_b, 40, 9)
    return lambda: {
        "numpy": lambda: numpy_full(a, b),
        "cpu": lambda: _cpu.conv_direct_cpu(a, b, 0, 48),
        "metal": lambda: metal().conv_direct_staged(a, b, 0, 48),
        "resident": lambda: resident_many(metal().conv_direct_resident, [a, b], np.zeros((3, 48), F32), 0, 48),
        "ffi": lambda: ffi_run("tonvik_conv_direct", ((3, 48), F32), a, b, start=0),
    }


def conv_fft(where, value, rows_b):
    a, b = operands(where, value, rows_b)

    def rule():
        y = np.zeros((3, 1024))
        y[:, :1024] = numpy_full(a, b)[:, :1024]
        bad = ~np.isfinite(a).all(axis=1) | ~np.isfinite(b).all(axis=1)
        y[bad] = np.nan
        return y

    return lambda: {
        "numpy, row NaN": rule,
        "cpu": lambda: _cpu.conv_fft_cpu(a, b, 1024, 0, 1024),
        "metal": lambda: metal().conv_fft_staged(a, b, 1024, 0, 1024),
        "resident": lambda: resident_many(metal().conv_fft_resident, [a, b], np.zeros((3, 1024), F32), 1024, 0, 1024),
        "ffi": lambda: ffi_run("tonvik_conv_fft", ((3, 1024), F32), a, b, nf=1024, start=0),
        "cpu complex": lambda: _cpu.conv_cplx_cpu(a.astype(np.complex64), b.astype(np.complex64), 1024, 0, 1024).real,
        "metal complex": lambda: metal().conv_cplx_staged(a.astype(np.complex64), b.astype(np.complex64), 1024, 0,
                                                          1024).real,
    }


CONV_ROWS = [
    *[row(op, where, f"{value}-{rows_b}-kernel-rows", make(where, value, rows_b), tol=1e-4)
      for op, make in [("conv_direct", conv_direct), ("conv_fft", conv_fft)]
      for where, value, rows_b in [("a", np.nan, 1), ("a", np.inf, 1), ("a", -np.inf, 3), ("b", np.nan, 3),
                                   ("b", np.inf, 1)]],
]


@pytest.mark.parametrize("calls, refusal, tol", CONV_ROWS)
def test_conv_agrees(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- tables with NaN and inf: the filterbank of mel, the inverse mel matrix; numpy's products place them ----


def mel_table(value, output):
    fb = MEL_FB.copy()
    fb[3, 10] = value
    fb[5, 40:60] = value
    key = f"parity-values/mel-{value}"
    args = ("hann", fb, 512, 256, True, 2.0, output)

    def ffi():
        from conftest import register_ffi_targets

        from tonvik import _graph_ffi

        register_ffi_targets()
        _graph_ffi.mel_register(key, fb)
        return ffi_run("tonvik_mel", ((2, 40, FRAMES), F32), Y, HANN, output_layouts=FM, plan_key=key, n_fft=512,
                       hop=256, center=1, win_kind=0, output=output, power=2.0, eps=1e-10)

    def numpy():
        from metal_helpers import ref_spectrum

        S = np.abs(ref_spectrum(Y, 512, 256)) ** 2  # (batch, frames, bins)
        with np.errstate(invalid="ignore"):
            M = np.einsum("mk,btk->bmt", fb.astype(np.float64), S)
            return 10 * np.log10(M + 1e-10) if output == "db" else M

    return lambda: {"numpy": numpy, "cpu": lambda: _cpu.mel_cpu(Y, *args),
                    "metal": lambda: metal().mel_staged(Y, *args), "ffi": ffi}


def inverse_mel_table(value, clamp):
    rng = np.random.default_rng(6)
    M = rng.uniform(0, 1, (1, 4, 5)).astype(F32)  # (batch, n_mels, frames)
    P = rng.uniform(-1, 1, (9, 4)).astype(F32)
    P[2, 1] = value
    P[4] = value
    rows = np.ascontiguousarray(M[0].T)

    def numpy():
        with np.errstate(invalid="ignore"):
            y = np.einsum("km,bmt->bkt", P.astype(np.float64), M.astype(np.float64))
        return np.maximum(y, 0) if clamp else y

    def resident():
        from metal_helpers import resident as run

        return run(metal().inverse_mel_scale_resident, rows, np.zeros((5, 9), F32), P, clamp).T[None]

    return lambda: {
        "numpy": numpy,
        "cpu": lambda: _cpu.inverse_mel_scale_plane_cpu(M, P, clamp),
        "metal": lambda: metal().inverse_mel_scale_staged(rows, P, clamp).T[None],
        "resident": resident,
        "ffi": lambda: ffi_run("tonvik_inverse_mel", ((1, 9, 5), F32), M, P, clamp=int(clamp)),
    }


TABLE_ROWS = [
    *[row("mel", "fb", f"{v}-{output}", mel_table(v, output), tol=1e-4)
      for v in BAD for output in ("power", "db")],
    *[row("inverse_mel_scale", "P", f"{v}{'-clamp' if clamp else ''}", inverse_mel_table(v, clamp))
      for v in BAD for clamp in (True, False)],
]


@pytest.mark.parametrize("calls, refusal, tol", TABLE_ROWS)
def test_tables_agree(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- power of the mel adjoint: a float in every module, exactly 1 the magnitude and any other its square ----

# The sizes of test_metal_mel_adjoint.py's n_fft 34, hop 8 power rows, whose kernels the suite compiles.
X_MEL = np.random.default_rng(4).standard_normal((2, 2000)).astype(F32)
FB_SMALL = mel_filterbank(20, 34)
G_MEL = np.random.default_rng(6).standard_normal((2, 20, 1 + 2000 // 8)).astype(F32)


def mel_adjoint_power(power):
    def cpu(p):
        return lambda: _cpu.mel_adjoint_cpu(G_MEL, X_MEL, "hann", FB_SMALL, 34, 8, True, p, "power", band_major=True)

    return lambda: {
        "cpu": cpu(power),
        "cpu, power 2": cpu(2.0),
        "resident": lambda: resident_many(metal().mel_adjoint_resident, [G_MEL, X_MEL], np.zeros_like(X_MEL), "hann",
                                          FB_SMALL, 34, 8, True, "power", 1e-6, power, 2000),
    }


@pytest.mark.parametrize("calls, refusal, tol", [row("mel_adjoint", "power", v, mel_adjoint_power(v), tol=1e-5)
                                                 for v in (1.5, np.nan, 3.0)])
def test_mel_adjoint_power_agrees(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- a floored dB value's own derivative is 0, also where the slope is infinite (power 0 with amin or eps 0) ----

S_FLOOR = np.array([[0.0, 1.0, 0.5], [0.0, 0.0, 2.0]], F32)
G_FLOOR = np.array([[1.0, 1.0, -2.0], [0.0, -1.0, 1.0]], F32)


def db_adjoint_floored(hastop):
    args = (10.0, 0.0, 80.0, hastop)

    def exact():
        S64 = S_FLOOR.astype(np.float64)
        if hastop:  # the floored zeros pass 0 and hand their gradient to the row's peak
            peak = S64 == S64.max(axis=1, keepdims=True)
            g = G_FLOOR + np.where(peak, np.where(S64 == 0, G_FLOOR, 0.0).sum(axis=1, keepdims=True), 0.0)
        else:  # a zero is infinitely steep: inf times its gradient, 0 for a zero gradient
            g = G_FLOOR.astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            slope = 10 / (np.log(10) * S64)
            return np.where(g == 0, 0.0, g * slope) if not hastop else np.where(S64 > 0, g * slope, 0.0)

    return lambda: {"float64": exact,
                    "cpu": lambda: _cpu.db_adjoint_cpu(S_FLOOR, G_FLOOR, *args),
                    "cpu float64": lambda: _cpu.db_adjoint_cpu(S_FLOOR.astype(np.float64),
                                                               G_FLOOR.astype(np.float64), *args),
                    "resident": lambda: resident_many(metal().db_adjoint_resident, [S_FLOOR, G_FLOOR],
                                                      np.zeros_like(S_FLOOR), 2, 3, *args)}


@pytest.mark.parametrize("calls, refusal, tol", [row("db_adjoint", "amin", f"0-top-{top}", db_adjoint_floored(top))
                                                 for top in (True, False)])
def test_db_adjoint_floored_agrees(calls, refusal, tol):
    check(calls, refusal, tol)


# A second item silent for its first half: its frames there are floored (cepstra) or -inf (eps 0) in the forward.
Y_SILENT = Y.copy()
Y_SILENT[1, :1500] = 0
Y_CQT_SILENT = Y_CQT.copy()
Y_CQT_SILENT[1, :150] = 0


def floored_forward(op):
    """(forward of float64 y, cotangent shape, adjoint by module) for op's dB form with eps 0."""
    if op == "cepstra":
        args = ("hann", MEL_FB, 512, 256, True, 13, 22.0, 80.0)
        fwd = lambda y: _cpu.cepstra_cpu(y, *args, eps=0.0)  # noqa: E731
        # _cpu's cepstra adjoint gives the band dB gradient: the mel dB adjoint carries it to the signal
        adj = {"cpu": lambda g, y: _cpu.mel_adjoint_cpu(_cpu.cepstra_adjoint_cpu(g, y, *args, 0.0), y, "hann", MEL_FB,
                                                        512, 256, True, 2.0, "db", 0.0),
               "resident": lambda g, y: resident_many(metal().cepstra_adjoint_resident, [g, y], np.zeros_like(y),
                                                      *args, 0.0),
               "ffi": lambda g, y: (ffi_plans(), ffi_run("tonvik_cepstra_adjoint", (y.shape, F32), g, y, HANN,
                                                         plan_key=CEPSTRA_KEY, n_fft=512, hop=256, center=1,
                                                         win_kind=0, top_db=80.0, eps=0.0))[1]}
        return fwd, Y_SILENT, adj
    if op == "mel":
        args = ("hann", MEL_FB, 512, 256, True, 2.0, "db")
        fwd = lambda y: _cpu.mel_cpu(y, *args, eps=0.0)  # noqa: E731
        adj = {"cpu": lambda g, y: _cpu.mel_adjoint_cpu(g, y, *args, 0.0, band_major=True),
               "resident": lambda g, y: resident_many(metal().mel_adjoint_resident, [g, y], np.zeros_like(y),
                                                      "hann", MEL_FB, 512, 256, True, "db", 0.0, 2.0, y.shape[1])}
        return fwd, Y_SILENT, adj
    if op == "stft":
        fwd = lambda y: _cpu.stft_cpu(y, "hann", 512, 256, True, "db", eps=0.0)  # noqa: E731
        adj = {"cpu": lambda g, y: _cpu.stft_adjoint_mode_cpu(g, y, "hann", 512, 256, True, "db", 0.0,
                                                              band_major=True),
               "ffi": lambda g, y: ffi_run("tonvik_stft_adjoint_mode", (y.shape, F32), g, y, HANN, n_fft=512,
                                           hop=256, center=1, output="db", eps=0.0)}
        return fwd, Y_SILENT, adj
    octaves, taps = cqt_tables()
    fwd = lambda y: _cpu.cqt_cpu(y, N_LEVELS, octaves, taps, CQT_BINS, CQT_FRAMES, "db", 0.0)  # noqa: E731
    adj = {"cpu": lambda g, y: _cpu.cqt_adjoint_cpu(g, y, N_LEVELS, octaves, taps, CQT_BINS, CQT_FRAMES, "db", 0.0),
           "resident": lambda g, y: resident_many(
               lambda gc, xc, oc: metal().cqt_adjoint_resident(gc, xc, oc, N_LEVELS, octaves, taps, "", CQT_BINS,
                                                               CQT_FRAMES, "db", 0.0), [g, y], np.zeros_like(y))}
    return fwd, Y_CQT_SILENT, adj


@pytest.mark.parametrize("op", ["cepstra", "mel", "stft", "cqt"])
def test_floored_db_adjoint_dot(op):
    """<J dy, g> = <dy, J^T g> by central differences of the float64 forward, with eps 0 on a half-silent item:
    g is 0 where the forward is -inf (an infinitely steep, or floored, entry), and the gradient finite everywhere,
    in every module that has the adjoint."""
    fwd, y, adjoints = floored_forward(op)
    y64 = y.astype(np.float64)
    with np.errstate(divide="ignore"):
        F0 = fwd(y64)
    g = np.random.default_rng(3).standard_normal(F0.shape)
    g[~np.isfinite(F0)] = 0
    g = g.astype(F32)
    dy = np.random.default_rng(1).standard_normal(y.shape) * 1e-6
    dy[y == 0] = 0  # silent samples stay silent: the forward is -inf there for every small step
    with np.errstate(divide="ignore", invalid="ignore"):
        dF = (fwd(y64 + dy) - fwd(y64 - dy)) / 2
    lhs = float(np.sum(np.where(g != 0, g * dF, 0.0)))
    for name, adj in adjoints.items():
        gy = np.asarray(adj(g, y), np.float64)
        assert np.isfinite(gy).all(), f"{name}: {int((~np.isfinite(gy)).sum())} non-finite"
        rhs = float(np.sum(gy * dy))
        assert abs(lhs - rhs) <= 1e-3 * abs(lhs), f"{name}: {lhs} vs {rhs}"


# ---- db_inv: ref 10^(D/mul) finite wherever the result is, though 10^(D/mul) alone is not ----


@pytest.mark.parametrize("D, ref", [([400.0, 390.0, -400.0, -460.0, 0.0, np.nan], 1e-38),
                                    ([-400.0, -420.0, -460.0, 30.0, -np.inf, 100.0], 3e38)])
def test_db_inv_no_intermediate_range(D, ref):
    D = np.array([D], F32)
    with np.errstate(over="ignore", under="ignore"):
        want = (np.float64(F32(ref)) * 10 ** (D.astype(np.float64) / 10)).astype(F32)
    for name, got in (("cpu", _cpu.db_inv_cpu(D, 10.0, ref)),
                      ("resident", resident_many(metal().db_inv_resident, [D], np.zeros_like(D), D.size, 10.0, ref))):
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=0, err_msg=name)


@pytest.mark.parametrize("D, ref, want", [([3100.0, 3000.0, 10.0], 1e-300, [1e10, 1.0, 1e-299]),
                                          ([-3300.0, -3000.0, 100.0], 1e300, [1e-30, 1.0, np.inf])])
def test_db_inv_float64_no_intermediate_range(D, ref, want):
    np.testing.assert_allclose(_cpu.db_inv_cpu(np.array([D]), 10.0, ref), [want], rtol=1e-12)


# ---- chroma classes: one 1-D array of n_bins integer values, in every module ----

CHROMA_KEY = "parity-values/chroma-"
CHROMA_FRAMES = CQT_FRAMES


def chroma_classes(label, classes):
    octaves, taps = cqt_tables()
    args = (N_LEVELS, octaves, taps)
    g = np.ones((2, 12, CHROMA_FRAMES), F32)

    def ffi():
        from conftest import register_ffi_targets

        from tonvik import _graph_ffi

        register_ffi_targets()
        _graph_ffi.cqt_register(CHROMA_KEY + label, N_LEVELS, octaves, taps, classes=classes, n_chroma=12)
        return ffi_run("tonvik_chroma", ((2, 12, CHROMA_FRAMES), F32), Y_CQT, plan_key=CHROMA_KEY + label,
                       n_bins=CQT_BINS, n_chroma=12, frames=CHROMA_FRAMES)

    return lambda: {
        "cpu": lambda: _cpu.chroma_cpu(Y_CQT, *args, classes, CQT_BINS, 12, CHROMA_FRAMES),
        "cpu adjoint": lambda: _cpu.chroma_adjoint_cpu(g, Y_CQT, *args, classes, CQT_BINS, 12, CHROMA_FRAMES),
        "staged": lambda: metal().chroma_staged(Y_CQT, *args, classes, "", CQT_BINS, 12, CHROMA_FRAMES),
        "resident": lambda: resident_many(metal().chroma_resident, [Y_CQT], np.zeros((2, 12, CHROMA_FRAMES), F32),
                                          *args, classes, "", CQT_BINS, 12, CHROMA_FRAMES),
        "resident adjoint": lambda: resident_many(metal().chroma_adjoint_resident, [g, Y_CQT], Y_CQT, *args, classes,
                                                  "", CQT_BINS, 12, CHROMA_FRAMES),
        "ffi": ffi,
    }


BASE_CLASSES = np.arange(CQT_BINS) % 12
# Each entry names itself: the adjoints, and the FFI's registration that reads the classes first.
CHROMA_OP = r"^(INVALID_ARGUMENT: )?(chroma|chroma_adjoint|cqt): "
CHROMA_ROWS = [
    row("chroma", "classes", "1.5", chroma_classes("frac", np.r_[BASE_CLASSES[:-1], 1.5]),
        refusal=CHROMA_OP + r"class 1\.5 of bin 23 is not an integer"),
    row("chroma", "classes", "NaN", chroma_classes("nan", np.r_[BASE_CLASSES[:-1], np.nan]),
        refusal=CHROMA_OP + r"class nan of bin 23 is not an integer"),
    row("chroma", "classes", "inf", chroma_classes("inf", np.r_[BASE_CLASSES[:-1], np.inf]),
        refusal=CHROMA_OP + r"class inf of bin 23 is not an integer"),
    row("chroma", "classes", "strings", chroma_classes("str", BASE_CLASSES.astype(str)),
        refusal=CHROMA_OP + r"classes must be integers, got an array of dtype <U"),
    row("chroma", "classes", "n_bins+1", chroma_classes("long", np.r_[BASE_CLASSES, 0]),
        refusal=CHROMA_OP + r"classes holds 25 values, but n_bins is 24"),
    row("chroma", "classes", "2-D", chroma_classes("2d", BASE_CLASSES.reshape(2, 12)),
        refusal=CHROMA_OP + r"classes must be a 1-D array, got shape \(2, 12\)"),
    row("chroma", "classes", "12", chroma_classes("twelve", np.r_[BASE_CLASSES[:-1], 12]),
        refusal=CHROMA_OP + r"class 12 of bin 23 is outside \[0, n_chroma\)"),
    # Classes are whole numbers that int64 holds, read before any cast: a cast wrapped 2**64 - 1 to -1 and
    # clamped 1e300 and 2**63, and named those values.
    row("chroma", "classes", "uint64 2**64-1",
        chroma_classes("u64", np.array([*BASE_CLASSES[:-1], 2**64 - 1], np.uint64)),
        refusal=CHROMA_OP + r"class 18446744073709551615 of bin 23 is outside the int64 range$"),
    row("chroma", "classes", "1e300", chroma_classes("1e300", np.r_[BASE_CLASSES[:-1], 1e300]),
        refusal=CHROMA_OP + r"class 1e\+300 of bin 23 is outside the int64 range$"),
    row("chroma", "classes", "2.0**63", chroma_classes("2**63", np.r_[BASE_CLASSES[:-1], 2.0**63]),
        refusal=CHROMA_OP + r"class 9\.223372036854776e\+18 of bin 23 is outside the int64 range$"),
]


@pytest.mark.parametrize("calls, refusal, tol", CHROMA_ROWS)
def test_chroma_classes_agree(calls, refusal, tol):
    check(calls, refusal, tol)
