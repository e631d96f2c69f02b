"""inverse_mel_scale_plane_cpu and its adjoint against float64 numpy matrix products."""

import numpy as np
import pytest

from tonvik import _cpu

TOL = {np.float64: 1e-12, np.float32: 2e-5}


def reference_plane(M, P, clamp):
    out = np.einsum("km,bmt->bkt", P.astype(np.float64), M.astype(np.float64))
    return np.maximum(out, 0.0) if clamp else out


def rel_error(got, want):
    scale = max(np.abs(want).max(initial=0.0), 1e-300)
    return np.abs(got.astype(np.float64) - want).max(initial=0.0) / scale


# n_bins 5 and 7 end in a short block; frames 3 (double) and 7 (float) have no
# full frame tile; n_mels 0 sums nothing.
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("clamp", [False, True])
@pytest.mark.parametrize(
    "batch,n_mels,frames,n_bins",
    [(1, 13, 9, 5), (2, 40, 3, 4), (5, 8, 7, 7), (3, 1, 1, 1), (2, 0, 6, 5), (1, 24, 33, 129), (4, 16, 17, 0)],
)
def test_plane_matches_matrix_product(rng, dtype, clamp, batch, n_mels, frames, n_bins):
    M = rng.standard_normal((batch, n_mels, frames)).astype(dtype)
    P = rng.standard_normal((n_bins, n_mels))
    got = _cpu.inverse_mel_scale_plane_cpu(M, P, clamp)
    assert got.dtype == dtype and got.shape == (batch, n_bins, frames)
    assert got.flags.c_contiguous
    want = reference_plane(M, P.astype(dtype), clamp)
    assert rel_error(got, want) < TOL[dtype]
    if clamp:
        assert (got >= 0).all()


def test_plane_is_the_same_sum_on_every_path(rng):
    # Full blocks, short blocks and the per-frame tail all sum over m in order
    # with fused multiply-adds: row k of a 5-row P gives the bits of the same
    # row alone.
    M = rng.standard_normal((2, 11, 13))
    P = rng.standard_normal((5, 11))
    full = _cpu.inverse_mel_scale_plane_cpu(M, P, False)
    for k in range(5):
        alone = _cpu.inverse_mel_scale_plane_cpu(M, P[k : k + 1], False)
        np.testing.assert_array_equal(full[:, k : k + 1], alone)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("frames,n_mels,n_bins", [(70, 12, 9), (3, 5, 0), (130, 1, 33)])
def test_adjoint_dot_product_without_clamp(rng, dtype, frames, n_mels, n_bins):
    M = rng.standard_normal((frames, n_mels)).astype(dtype)
    P = rng.standard_normal((n_bins, n_mels))
    g = rng.standard_normal((frames, n_bins)).astype(dtype)
    gM = _cpu.inverse_mel_scale_adjoint_cpu(M, P, g, False)
    assert gM.dtype == dtype and gM.shape == (frames, n_mels)
    x = rng.standard_normal((frames, n_mels))
    y = _cpu.inverse_mel_scale_plane_cpu(x.T[None].copy(), P, False)[0].T  # (frames, n_bins)
    lhs = np.vdot(y, g.astype(np.float64))
    rhs = np.vdot(x, gM.astype(np.float64))
    scale = np.vdot(np.abs(y), np.abs(g.astype(np.float64))) + 1e-300
    assert abs(lhs - rhs) <= 10 * TOL[dtype] * scale
    if n_bins == 0:
        assert not gM.any()


def test_adjoint_with_clamp_matches_finite_differences(rng):
    frames, n_mels, n_bins = 6, 7, 10
    M = rng.standard_normal((frames, n_mels))
    P = rng.standard_normal((n_bins, n_mels))
    g = rng.standard_normal((frames, n_bins))
    y = M @ P.T
    assert np.abs(y).min() > 1e-3  # away from the kinks of the clamp

    def loss(m):
        out = _cpu.inverse_mel_scale_plane_cpu(m.T[None].copy(), P, True)[0].T
        return np.vdot(out, g)

    gM = _cpu.inverse_mel_scale_adjoint_cpu(M, P, g, True)
    h = 1e-6
    fd = np.empty_like(M)
    for idx in np.ndindex(M.shape):
        e = np.zeros_like(M)
        e[idx] = h
        fd[idx] = (loss(M + e) - loss(M - e)) / (2 * h)
    np.testing.assert_allclose(gM, fd, rtol=1e-6, atol=1e-7)
    # The mask blocks exactly the negative sums.
    np.testing.assert_allclose(gM, (g * (y >= 0)) @ P, rtol=1e-12, atol=1e-12)


def test_adjoint_clamp_passes_gradient_at_zero():
    M = np.array([[1.0, -1.0], [2.0, 1.0]])
    P = np.array([[1.0, 1.0], [1.0, -1.0], [-1.0, 0.0]])  # row 0 sums to exactly 0 for M[0]
    g = np.ones((2, 3))
    gM = _cpu.inverse_mel_scale_adjoint_cpu(M, P, g, True)
    want = (g * (M @ P.T >= 0)) @ P
    np.testing.assert_array_equal(gM, want)
    np.testing.assert_array_equal(gM[0], [2.0, 0.0])


def test_float_plan_flushes_subnormal_weights():
    M = np.full((1, 1, 4), 1e30)
    P = np.array([[1e-40]])
    assert _cpu.inverse_mel_scale_plane_cpu(M, P, False)[0, 0, 0] == pytest.approx(1e-10)
    assert not _cpu.inverse_mel_scale_plane_cpu(M.astype(np.float32), P, False).any()


def test_dtypes():
    M = np.ones((1, 2, 3), dtype=np.int32)
    assert _cpu.inverse_mel_scale_plane_cpu(M, np.ones((4, 2)), False).dtype == np.float32
    assert _cpu.inverse_mel_scale_plane_cpu(M.astype(np.float64), np.ones((4, 2), np.float32), False).dtype == np.float64
    with pytest.raises(TypeError, match="float16 input is not supported here"):
        _cpu.inverse_mel_scale_plane_cpu(M.astype(np.float16), np.ones((4, 2)), False)
    # M decides; g follows it.
    gM = _cpu.inverse_mel_scale_adjoint_cpu(np.ones((3, 2), np.float32), np.ones((4, 2)), np.ones((3, 4)), False)
    assert gM.dtype == np.float32


PLANE_MSG = r"inverse_mel_scale: expected M \(batch, n_mels, frames\) and P \(n_bins, n_mels\)"
ADJ_MSG = r"inverse_mel_scale_adjoint: expected M \(frames, n_mels\), P \(n_bins, n_mels\) and g \(frames, n_bins\)"


@pytest.mark.parametrize(
    "M,P",
    [
        (np.ones((2, 40, 10)), np.ones((513, 64))),
        (np.ones((40, 10)), np.ones((5, 40))),
        (np.ones((2, 4, 3)), np.ones((5, 4, 1))),
        (np.ones((2, 4, 3)), np.ones(4)),
    ],
)
def test_plane_shape_errors(M, P):
    with pytest.raises(ValueError, match=PLANE_MSG):
        _cpu.inverse_mel_scale_plane_cpu(M, P, False)


@pytest.mark.parametrize(
    "M,P,g,error",
    [
        (np.ones((3, 2, 1)), np.ones((4, 2)), np.ones((3, 4)), ValueError),
        (np.ones((3, 2)), np.ones((4, 2)), np.ones((2, 4)), ValueError),
        (np.ones((3, 2)), np.float64(1.0), np.ones((3, 4)), ValueError),
        (np.ones((3, 2)), np.ones((5, 2)), np.ones((3, 4)), ValueError),
        (np.ones((3, 2)), np.ones(4), np.ones((3, 4)), ValueError),
        (np.ones((3, 2)), np.ones((4, 3)), np.ones((3, 4)), ValueError),
        (np.ones((3, 2)), np.ones((4, 2, 1)), np.ones((3, 4)), ValueError),
    ],
)
def test_adjoint_shape_errors(M, P, g, error):
    with pytest.raises(error, match=ADJ_MSG):
        _cpu.inverse_mel_scale_adjoint_cpu(M, P, g, False)


def test_plan_key_caches_one_plan_per_dtype(rng):
    _cpu.clear_plans()
    base = _cpu.plan_cache_size()
    M = rng.standard_normal((1, 3, 5))
    P1, P2 = rng.standard_normal((4, 3)), rng.standard_normal((4, 3))
    first = _cpu.inverse_mel_scale_plane_cpu(M, P1, False, plan_key="invmel-a")
    assert _cpu.plan_cache_size() == base + 1
    # The key stands for the first P; the adjoint shares the plan.
    np.testing.assert_array_equal(_cpu.inverse_mel_scale_plane_cpu(M, P2, False, plan_key="invmel-a"), first)
    g = rng.standard_normal((5, 4))
    np.testing.assert_array_equal(
        _cpu.inverse_mel_scale_adjoint_cpu(M[0].T.copy(), P2, g, False, plan_key="invmel-a"),
        _cpu.inverse_mel_scale_adjoint_cpu(M[0].T.copy(), P1, g, False),
    )
    assert _cpu.plan_cache_size() == base + 1
    _cpu.inverse_mel_scale_plane_cpu(M.astype(np.float32), P1, False, plan_key="invmel-a")
    assert _cpu.plan_cache_size() == base + 2
    _cpu.inverse_mel_scale_plane_cpu(M, P1, False)
    assert _cpu.plan_cache_size() == base + 2
    _cpu.clear_plans()
    assert _cpu.plan_cache_size() == 0


def test_plan_key_reused_with_another_shape_is_refused(rng):
    _cpu.clear_plans()
    M = rng.standard_normal((1, 3, 5))
    _cpu.inverse_mel_scale_plane_cpu(M, np.ones((4, 3)), False, plan_key="invmel-b")
    held = "plan_key 'invmel-b' holds a plan of 4 bins and 3 mels; this call has {} bins and {} mels"
    with pytest.raises(ValueError, match="^inverse_mel_scale: " + held.format(9, 3)):
        _cpu.inverse_mel_scale_plane_cpu(M, np.ones((9, 3)), False, plan_key="invmel-b")
    with pytest.raises(ValueError, match="^inverse_mel_scale: " + held.format(4, 2)):
        _cpu.inverse_mel_scale_plane_cpu(np.ones((1, 2, 5)), np.ones((4, 2)), False, plan_key="invmel-b")
    with pytest.raises(ValueError, match="^inverse_mel_scale_adjoint: " + held.format(9, 2)):
        _cpu.inverse_mel_scale_adjoint_cpu(np.ones((5, 2)), np.ones((9, 2)), np.ones((5, 9)), False,
                                           plan_key="invmel-b")
    _cpu.clear_plans()
