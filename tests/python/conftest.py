import os
import subprocess
import sys

import numpy as np
import pytest

# GPU buffers end at an inaccessible page: a kernel indexing past one faults
# instead of passing silently. Set before any test imports _metal.
os.environ.setdefault("TONVIK_METAL_GUARD", "1")


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter with arguments and environment changes (None unsets); returns its output."""

    def run(code, *args, **env):
        full_env = dict(os.environ)
        for key, value in env.items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        out = subprocess.run([sys.executable, "-c", code, *args], env=full_env, capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    return run
