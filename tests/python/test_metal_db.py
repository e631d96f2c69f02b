"""The GPU dB kernels and the inverse mel scale on resident tensors (and the staged product) against _cpu's db_cpu,
db_adjoint_cpu, db_inv_cpu, inverse_mel_scale_plane_cpu and inverse_mel_scale_adjoint_cpu, float64 numpy products and
dot-product tests."""
import re

import numpy as np
import pytest
from metal_helpers import DeviceTensor, rel_err, resident, resident_many

from tonvik import _cpu, _metal


def run(fn, inputs, out_like, *args):
    return resident_many(fn, [np.ascontiguousarray(x, np.float32) for x in inputs], np.zeros(out_like, np.float32),
                         *args)


def db_rows(rng, items, n):
    """Powers over 100 dB with a two-way tie at each row's peak, one value exactly at amin and one just below."""
    S = (10.0 ** rng.uniform(-9, 1, (items, n))).astype(np.float32)
    S[:, 3] = S[:, 7] = S.max(axis=1) * 2
    S[:, 1] = 1e-10
    S[:, 2] = np.nextafter(np.float32(1e-10), np.float32(0))
    return S


def ref_db(S, mul, amin, cref, topdb, hastop):
    d = mul * np.log10(np.maximum(S.astype(np.float64), amin)) - cref
    return np.maximum(d, d.max(axis=1, keepdims=True) - topdb) if hastop else d


@pytest.mark.parametrize("hastop,topdb", [(False, 80.0), (True, 80.0), (True, 0.0)])
@pytest.mark.parametrize("items,n", [(3, 300), (2, 37)])
def test_db_forward_and_adjoint(rng, hastop, topdb, items, n):
    S = db_rows(rng, items, n)
    want = _cpu.db_cpu(S, 10.0, 1e-10, 1.5, topdb, hastop)
    got = run(_metal.db_resident, [S], S.shape, items, n, 10.0, 1e-10, 1.5, topdb, hastop)
    np.testing.assert_allclose(got, want, atol=1e-5 * max(1.0, np.abs(want).max()), rtol=0)
    np.testing.assert_allclose(got, ref_db(S, 10.0, 1e-10, 1.5, topdb, hastop), atol=1e-4, rtol=0)
    g = rng.standard_normal(S.shape).astype(np.float32)
    want_g = _cpu.db_adjoint_cpu(S, g, 10.0, 1e-10, topdb, hastop)
    got_g = run(_metal.db_adjoint_resident, [S, g], S.shape, items, n, 10.0, 1e-10, topdb, hastop)
    np.testing.assert_allclose(got_g, want_g, atol=1e-4 * np.abs(want_g).max(), rtol=1e-4)
    assert np.all(got_g[:, 2] == 0)  # below amin the forward is constant


# One rule in both modules: a floor below the peak needs a non-negative range; without the floor topdb is not read.
@pytest.mark.parametrize("topdb,hastop,refused", [(-5.0, True, "-5"), (-0.5, True, "-0.5"), (-5.0, False, None)])
def test_negative_topdb_as_on_the_cpu(rng, topdb, hastop, refused):
    S = db_rows(rng, 2, 37)
    g = rng.standard_normal(S.shape).astype(np.float32)
    calls = {
        "cpu": lambda: _cpu.db_cpu(S, 10.0, 1e-10, 1.5, topdb, hastop),
        "cpu adjoint": lambda: _cpu.db_adjoint_cpu(S, g, 10.0, 1e-10, topdb, hastop),
        "metal": lambda: run(_metal.db_resident, [S], S.shape, 2, 37, 10.0, 1e-10, 1.5, topdb, hastop),
        "metal adjoint": lambda: run(_metal.db_adjoint_resident, [S, g], S.shape, 2, 37, 10.0, 1e-10, topdb, hastop),
    }
    if refused:
        for name, call in calls.items():
            op = "db_adjoint" if "adjoint" in name else "db"
            with pytest.raises(ValueError, match=f"^{op}: topdb must be non-negative when hastop is set, got {refused}$"):
                call()
        return
    got = {name: call() for name, call in calls.items()}
    np.testing.assert_allclose(got["metal"], got["cpu"], atol=1e-5 * np.abs(got["cpu"]).max(), rtol=0)
    np.testing.assert_allclose(got["metal adjoint"], got["cpu adjoint"], rtol=1e-4,
                               atol=1e-4 * np.abs(got["cpu adjoint"]).max())


def test_db_element_on_the_floor_keeps_half_its_gradient():
    # topdb is the peak's own float32 dB value, so the floor is exactly 0 dB, where S = 1 sits; 0.001 lies below it.
    S = np.array([[10.0, 1.0, 0.001, 3.0]], np.float32)
    g = np.array([[1.0, 2.0, 4.0, 8.0]], np.float32)
    topdb = float(run(_metal.db_resident, [S], S.shape, 1, 4, 10.0, 1e-10, 0.0, 0.0, False)[0, 0])
    got = run(_metal.db_adjoint_resident, [S, g], S.shape, 1, 4, 10.0, 1e-10, topdb, True)
    scale = 10 / np.log(10)
    np.testing.assert_allclose(got[0], [(1 + 4 + 1) * scale / 10, 1 * scale, 0, 8 * scale / 3], rtol=1e-5)
    floored = run(_metal.db_resident, [S], S.shape, 1, 4, 10.0, 1e-10, 0.0, topdb, True)
    assert floored[0, 1] == 0 and floored[0, 2] == 0


def test_db_adjoint_dot_product_without_floor(rng):
    """<J dS, g> against the float64 derivative of 10 log10(S)."""
    S = db_rows(rng, 2, 300)[:, 3:]
    g = rng.standard_normal(S.shape)
    gS = run(_metal.db_adjoint_resident, [S, g], S.shape, 2, S.shape[1], 10.0, 1e-10, 0.0, False)
    dS = rng.standard_normal(S.shape) * S
    jdS = 10 / np.log(10) * dS / S.astype(np.float64)
    assert np.sum(jdS * g) == pytest.approx(np.sum(dS * gS), rel=1e-4)


@pytest.mark.parametrize("total", [1, 256, 700])
def test_db_inverse(rng, total):
    D = rng.uniform(-90, 20, total).astype(np.float32)
    got = run(_metal.db_inv_resident, [D], (total,), total, 10.0, 2.0)
    want = _cpu.db_inv_cpu(D[None], 10.0, 2.0)[0]
    np.testing.assert_allclose(got, want, rtol=1e-5)
    np.testing.assert_allclose(got, 2.0 * 10.0 ** (D.astype(np.float64) / 10), rtol=1e-5)


@pytest.mark.parametrize(
    "call",
    [  # each reads and writes 600 elements
        lambda s, o: _metal.db_resident(s, o, 2, 300, 10.0, 1e-10, 0.0, 80.0, True),
        lambda s, o: _metal.db_inv_resident(s, o, 600, 10.0, 1.0),
        lambda s, o: _metal.db_adjoint_resident(s, s, o, 2, 300, 10.0, 1e-10, 80.0, True),
    ],
)
@pytest.mark.parametrize("short", ["in", "long", "out", "half"])
def test_db_refuses_tensors_smaller_than_the_counts(call, short):
    size = {"in": 599, "long": 601}.get(short, 600)
    a = DeviceTensor(np.ones(size, np.float16 if short == "half" else np.float32))
    b = DeviceTensor(np.zeros(599 if short == "out" else 600, np.float32))
    try:
        # Inputs and outputs hold exactly the elements the sizes read or write.
        text = {"in": "holds 599 elements, the sizes given read 600",
                "long": "holds 601 elements, the sizes given read 600",
                "out": "holds 599 elements, the sizes given read 600", "half": "must be float32"}[short]
        with pytest.raises(ValueError, match=text):
            call(a.cap, b.cap)
        assert not np.any(b.read())
    finally:
        a.free()
        b.free()


# ---- inverse mel scale ----


def plane(rng, n_out, n_in):
    return rng.uniform(-0.5, 1, (n_out, n_in))


@pytest.mark.parametrize("clamp", [False, True])
def test_inverse_mel_scale_forward(rng, clamp):
    M = rng.uniform(-1, 1, (37, 16)).astype(np.float32)  # 37 x 33 outputs: not a multiple of 256
    P = plane(rng, 33, 16)
    want = M.astype(np.float64) @ P.T
    if clamp:
        want = np.maximum(want, 0)
    staged = _metal.inverse_mel_scale_staged(M, P, clamp)
    assert staged.shape == (37, 33) and staged.dtype == np.float32
    assert rel_err(staged, want) <= 2e-6
    cpu = _cpu.inverse_mel_scale_plane_cpu(M.T[None].copy(), P, clamp)[0].T
    np.testing.assert_allclose(staged, cpu, rtol=1e-5, atol=1e-6)
    assert np.array_equal(run(_metal.inverse_mel_scale_resident, [M], (37, 33), P, clamp), staged)


def test_inverse_mel_scale_adjoint_dot_product(rng):
    M = rng.uniform(-1, 1, (9, 16)).astype(np.float32)
    P = plane(rng, 33, 16)
    g = rng.standard_normal((9, 33)).astype(np.float32)
    gM = run(_metal.inverse_mel_scale_adjoint_resident, [M, g], (9, 16), P, False)
    x = rng.standard_normal(M.shape)
    assert np.sum((x @ P.T) * g) == pytest.approx(np.sum(x * gM), rel=1e-5)
    want = _cpu.inverse_mel_scale_adjoint_cpu(M, P, g, False)
    np.testing.assert_allclose(gM, want, rtol=1e-5, atol=1e-5)


def test_inverse_mel_scale_adjoint_with_clamp(rng):
    """Outputs with a negative product get no gradient; a product of exactly 0 passes it."""
    P = np.array([[1.0, -1.0], [1.0, 0.0], [-1.0, 0.0]])
    M = np.array([[2.0, 2.0], [1.0, 3.0], [-1.0, 0.0]], np.float32)  # products: [0, 2, -2], [-2, 1, -1], [-1, -1, 1]
    g = np.arange(1, 10, dtype=np.float32).reshape(3, 3)
    gM = run(_metal.inverse_mel_scale_adjoint_resident, [M, g], (3, 2), P, True)
    mask = (M.astype(np.float64) @ P.T) >= 0
    np.testing.assert_allclose(gM, (g * mask) @ P, rtol=1e-6)
    want = _cpu.inverse_mel_scale_adjoint_cpu(M, P, g, True)
    np.testing.assert_allclose(gM, want, rtol=1e-6)


def test_inverse_mel_scale_errors(rng):
    M = np.zeros((4, 16), np.float32)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: P columns must match M's n_in")):
        _metal.inverse_mel_scale_staged(M, np.zeros((33, 15)), False)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: P must be 2-D (n_out, n_in)")):
        _metal.inverse_mel_scale_staged(M, np.zeros(16), False)
    # Extents that name values the array does not hold.
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: P must be 2-D (n_out, n_in)")):
        _metal.inverse_mel_scale_staged(M, np.zeros((10**8, 16, 0)), False)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: expected a 2-D (rows, n_in) array")):
        _metal.inverse_mel_scale_staged(M[0], np.zeros((33, 16)), False)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: P must be 2-D (n_out, n_in)")):
        resident(_metal.inverse_mel_scale_resident, M, np.zeros((4, 33), np.float32), np.zeros(16), False)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: P columns must match M's n_in")):
        resident(_metal.inverse_mel_scale_resident, M, np.zeros((4, 33), np.float32), np.zeros((33, 15)), False)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: M must be float32")):
        resident(_metal.inverse_mel_scale_resident, M.astype(np.float16), np.zeros((4, 33), np.float16),
                 np.zeros((33, 16)), False)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: expected a 2-D (rows, n_in) tensor")):
        resident(_metal.inverse_mel_scale_resident, M[0], np.zeros(33, np.float32), np.zeros((33, 16)), False)
    with pytest.raises(ValueError, match=re.escape("inverse_mel_scale: out must be float32 of shape (4, 33) or (132,)")):
        resident(_metal.inverse_mel_scale_resident, M, np.zeros((4, 32), np.float32), np.zeros((33, 16)), False)


@pytest.mark.parametrize(
    "m,g,gm,exc",
    [
        ((4, 16), (4, 33), (4, 15), ValueError),  # gm too small
        ((4, 16), (4, 32), (4, 16), ValueError),  # g not rows x n_out
        ((4, 15), (4, 33), (4, 16), ValueError),  # m not rows x n_in
    ],
)
def test_inverse_mel_scale_adjoint_checks_its_tensors(m, g, gm, exc):
    ts = [DeviceTensor(np.ones(s, np.float32)) for s in (m, g)] + [DeviceTensor(np.zeros(gm, np.float32))]
    try:
        with pytest.raises(exc):
            _metal.inverse_mel_scale_adjoint_resident(*[t.cap for t in ts], np.ones((33, 16)), True)
        assert not np.any(ts[2].read())
    finally:
        for t in ts:
            t.free()


def test_inverse_mel_scale_adjoint_needs_float32():
    ts = [DeviceTensor(np.ones((4, 16), np.float16)), DeviceTensor(np.ones((4, 33), np.float32)),
          DeviceTensor(np.zeros((4, 16), np.float32))]
    try:
        with pytest.raises(ValueError, match="inverse_mel_scale_adjoint: m and g must be float32"):
            _metal.inverse_mel_scale_adjoint_resident(*[t.cap for t in ts], np.ones((33, 16)), False)
    finally:
        for t in ts:
            t.free()


def test_entries_need_a_device(run_python):
    """Every mel, dB and inverse-mel entry asks for the device before reading its arguments."""
    code = (
        "import numpy as np\n"
        "from tonvik import _metal\n"
        "y, fb = np.zeros((1, 64), np.float32), np.zeros((4, 9))\n"
        "calls = [lambda: _metal.mel_staged(y, 'hann', fb, 16, 4, True, 2.0, 'power'),\n"
        "         lambda: _metal.mel_resident(None, None, 'hann', fb, 16, 4, True, 2.0, 'power'),\n"
        "         lambda: _metal.db_resident(None, None, 1, 1, 10.0, 1e-10, 0.0, 80.0, True),\n"
        "         lambda: _metal.db_inv_resident(None, None, 1, 10.0, 1.0),\n"
        "         lambda: _metal.db_adjoint_resident(None, None, None, 1, 1, 10.0, 1e-10, 80.0, True),\n"
        "         lambda: _metal.inverse_mel_scale_staged(fb, fb, False),\n"
        "         lambda: _metal.inverse_mel_scale_resident(None, None, fb, False),\n"
        "         lambda: _metal.inverse_mel_scale_adjoint_resident(None, None, None, fb, False)]\n"
        "for c in calls:\n"
        "    try: c()\n"
        "    except RuntimeError as e: print(e)\n"
    )
    assert run_python(code, TONVIK_METAL_NO_DEVICE="1").splitlines() == ["no Metal device available"] * 8


def test_db_resident_keeps_a_nan_in_place_as_db_cpu_does():
    """Its row maximum ignores NaN, as _cpu's: the rest of the row is floored as without it."""
    S = np.array([[1.0, np.nan, 1e-12, 0.5, 3e-9], [1e-9, 1.0, 2.0, 1e-12, 0.25]], np.float32)
    got = run(_metal.db_resident, [S], S.shape, 2, 5, 10.0, 1e-10, 0.0, 80.0, True)
    want = _cpu.db_cpu(S, 10.0, 1e-10, 0.0, 80.0, True)
    assert np.isnan(got[0, 1]) and np.allclose(got, want, equal_nan=True, atol=1e-4, rtol=0)
