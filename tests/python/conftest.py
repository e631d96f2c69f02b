import os

import numpy as np
import pytest

# GPU buffers end at an inaccessible page: a kernel indexing past one faults
# instead of passing silently. Set before any test imports _metal.
os.environ.setdefault("TONVIK_METAL_GUARD", "1")


@pytest.fixture
def rng():
    return np.random.default_rng(1234)
