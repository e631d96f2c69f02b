"""The constant-Q family against float64 references written with numpy and scipy.signal."""

import numpy as np
import pytest
import scipy.signal

from tonvik import _cpu, _cpu_testing


def halfband_taps():
    """A symmetric 65-tap half-band low-pass: zero at every even offset but the centre."""
    h = scipy.signal.firwin(65, 0.5)
    h[::2] = 0.0
    h[32] = 0.5
    return h


def reference_pyramid(y, n_levels, h):
    """Level i + 1 = level i filtered by h and decimated by two, aligned on the centre tap."""
    levels = [np.asarray(y, dtype=np.float64)]
    for _ in range(n_levels - 1):
        x = levels[-1]
        half = (x.shape[1] + 1) // 2
        levels.append(scipy.signal.upfirdn(h, x, down=2, axis=1)[:, 16 : 16 + half])
    return levels


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_pyramid_matches_upfirdn(rng, dtype):
    h = halfband_taps()
    y = rng.standard_normal((2, 3001))
    want = reference_pyramid(y, 6, h)
    level = y.astype(dtype)
    for i in range(1, 6):
        level = _cpu_testing.hb_decimate(level, h)
        assert level.dtype == dtype and level.shape == want[i].shape
        tol = 1e-12 if dtype == np.float64 else 3e-6
        assert np.abs(level - want[i]).max() < tol, i
