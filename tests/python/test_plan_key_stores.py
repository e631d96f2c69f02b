"""The bounded stores behind `_cpu`'s plan keys: a key keeps its first tables while it is held; past the bound
the least recently used key is forgotten and its next call plans afresh from the tables it is given, of any
shape. Each store is filled with keys of its own and measured against a call with no key (a fresh plan)."""

import numpy as np
import pytest

from plan_tables import halfband_taps, make_octaves, mel_filterbank
from tonvik import _cpu

RNG = np.random.default_rng(95)
Y = RNG.standard_normal((1, 200))
C = RNG.standard_normal((1, 12, 13)) + 1j * RNG.standard_normal((1, 12, 13))
Z32 = np.fft.rfft(RNG.standard_normal((1, 9, 32)))  # (batch, frames, bins) at n_fft 32
Z64 = np.fft.rfft(RNG.standard_normal((1, 9, 64)))
M = RNG.random((1, 6, 5))
MT, GT = RNG.random((5, 6)), RNG.random((5, 33))  # the inverse mel adjoint's M (frames, n_mels) and g
TAPS = halfband_taps()
FB = {"a": mel_filterbank(6, 64), "b": mel_filterbank(6, 64)[::-1], "c": mel_filterbank(9, 64)}
WINDOWS = {"a": np.hanning(32), "b": np.hamming(32), "c": np.hanning(64)}


def octaves(t):
    """One level of constant-Q rows; "b" the same rows in reverse order, "c" half of them."""
    (lv, hop, nf, lo, re, im), = make_octaves(1, n_fft=64, hop=16)
    rows = {"a": slice(None), "b": slice(None, None, -1), "c": slice(6)}[t]
    return [(lv, hop, nf, lo, re[rows], im[rows])]


def direct(t):
    return [(lv, nf, lo, re.shape[0], re - 1j * im) for lv, _, nf, lo, re, im in octaves(t)]


def spectrum(t):
    return Z64 if t == "c" else Z32


def cast(a, dtype):
    """a in the precision of dtype, complex staying complex."""
    return a.astype({np.float32: np.complex64, np.float64: np.complex128}[dtype] if np.iscomplexobj(a) else dtype)


# Tables "a" and "b" of one shape, "c" of another; each entry: (bound, call(tables, plan_key, dtype)), the cast
# array being the one that sets the call's precision.
STORES = {
    "mel": (32, lambda t, k, d: _cpu.mel_cpu(cast(Y, d), "hann", FB[t], 64, 16, True, 2.0, "power", plan_key=k)),
    "mel_adjoint": (32, lambda t, k, d: _cpu.mel_adjoint_cpu(np.arange(13 * len(FB[t])).reshape(1, 13, -1), cast(Y, d), "hann", FB[t],
                                                             64, 16, True, 2.0, "db", plan_key=k)),
    "cepstra": (32, lambda t, k, d: _cpu.cepstra_cpu(cast(Y, d), "hann", FB[t], 64, 16, True, 4, 22.0, -1.0,
                                                     plan_key=k)),
    "inverse_mel": (32, lambda t, k, d: _cpu.inverse_mel_scale_plane_cpu(cast(M, d), FB[t].T,
                                                                         False, plan_key=k)
                    if t != "c" else _cpu.inverse_mel_scale_plane_cpu(cast(M, d), np.ones((7, 6)), False, plan_key=k)),
    "inverse_mel_adjoint": (32, lambda t, k, d: _cpu.inverse_mel_scale_adjoint_cpu(
        cast(MT, d), FB[t].T if t != "c" else np.ones((7, 6)), GT if t != "c" else GT[:, :7], False, plan_key=k)),
    "istft": (32, lambda t, k, d: _cpu.istft_cpu(cast(spectrum(t), d), WINDOWS[t], len(WINDOWS[t]), 8, True,
                                                 plan_key=k)),
    "griffinlim": (32, lambda t, k, d: _cpu.griffinlim_cpu(cast(np.abs(spectrum(t)), d), np.ones_like(spectrum(t)),
                                                           WINDOWS[t], len(WINDOWS[t]), 8, True, 1, 0.5, plan_key=k)),
    "cqt": (16, lambda t, k, d: _cpu.cqt_cpu(cast(Y, d), 1, octaves(t), TAPS, 12, 13, "complex", plan_key=k)),
    "chroma": (16, lambda t, k, d: _cpu.chroma_cpu(cast(Y, d), 1, octaves(t), TAPS, np.arange(12) % 12, 12, 12, 13,
                                                   plan_key=k)),
    "icqt_direct": (16, lambda t, k, d: _cpu.icqt_direct_cpu(cast(C[:, :6] if t == "c" else C, d), 200,
                                                             6 if t == "c" else 12, 13, 16, direct(t), plan_key=k)),
}


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_forgotten_key_plans_afresh(store, dtype):
    bound, call = STORES[store]
    fresh = {t: call(t, "", dtype) for t in "abc"}
    assert not np.allclose(fresh["a"], fresh["b"])
    try:
        _cpu.clear_plans()
        for i in range(bound):
            call("a", f"{store}{i}", dtype)
        # The store is full and holds every key: key 0 keeps its first tables (and becomes the most recent).
        assert np.array_equal(call("b", f"{store}0", dtype), fresh["a"])
        # One key more: key 1, now the least recently used, is forgotten; key 0 is still held.
        call("a", f"{store}{bound}", dtype)
        assert np.array_equal(call("b", f"{store}1", dtype), fresh["b"])
        assert np.array_equal(call("b", f"{store}0", dtype), fresh["a"])
        # Key 2 goes next: its next call plans afresh, from tables of another shape too.
        call("a", f"{store}{bound + 1}", dtype)
        assert np.array_equal(call("c", f"{store}2", dtype), fresh["c"])
        # The other precision has a store of its own, which holds none of these keys.
        other = np.float32 if dtype == np.float64 else np.float64
        assert np.array_equal(call("b", f"{store}0", other), call("b", "", other))
    finally:
        _cpu.clear_plans()


# The operation each store's calls name in their refusals.
STORE_OPS = {"mel": "mel", "mel_adjoint": "mel_adjoint", "cepstra": "cepstra", "inverse_mel": "inverse_mel_scale",
             "inverse_mel_adjoint": "inverse_mel_scale_adjoint", "istft": "istft", "griffinlim": "griffinlim",
             "cqt": "cqt", "chroma": "chroma", "icqt_direct": "icqt_direct"}


@pytest.mark.parametrize("store", sorted(STORES))
def test_a_key_held_with_other_shapes_is_refused_in_one_text(store):
    """The call's own operation, the key, the plan it holds and the call's: one form in every store."""
    _, call = STORES[store]
    assert set(STORE_OPS) == set(STORES)
    try:
        _cpu.clear_plans()
        call("a", "held", np.float64)
        with pytest.raises(ValueError, match=rf"^{STORE_OPS[store]}: plan_key 'held' holds a plan of [^;]+; "
                                             r"this call has [^;]+$"):
            call("c", "held", np.float64)
    finally:
        _cpu.clear_plans()


@pytest.mark.parametrize("store", sorted(STORES))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_key_is_held_apart_in_each_precision(store, dtype):
    """A key that calls of one precision hold is new to the other: a call there plans from its own tables, of
    other values or another shape, and the key keeps its first tables in the first precision."""
    _, call = STORES[store]
    other = np.float32 if dtype == np.float64 else np.float64
    try:
        _cpu.clear_plans()
        for t in "bc":
            call("a", f"{store}-{t}", dtype)
        for t in "bc":
            assert np.array_equal(call(t, f"{store}-{t}", other), call(t, "", other))
        assert np.array_equal(call("b", f"{store}-b", dtype), call("a", "", dtype))
    finally:
        _cpu.clear_plans()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_an_empty_icqt_direct_list_in_the_other_precision_gives_zeros(dtype):
    """Where only the first precision holds the key's synthesis rows, which its own empty list runs."""
    other = np.float32 if dtype == np.float64 else np.float64
    run = lambda d, octaves: _cpu.icqt_direct_cpu(cast(C, d), 200, 12, 13, 16, octaves, plan_key="direct")
    try:
        _cpu.clear_plans()
        held = run(dtype, direct("a"))
        assert held.any()
        zeros = run(other, [])
        assert zeros.dtype == other and zeros.shape == held.shape and not zeros.any()
        assert np.array_equal(run(dtype, []), held)
    finally:
        _cpu.clear_plans()
