"""The same call through every module that has the operation: the same values, or the same refusal.

A row is one (operation, argument, value) with one call per module. Either every module returns and
the values agree, or every module refuses with the same kind of error (ValueError in Python,
INVALID_ARGUMENT from an XLA FFI target) and a text that names the operation and the argument.
Calls are built lazily, so collecting a table imports neither jax nor _metal.
"""

import re

import numpy as np
import pytest

# The kind of a refusal, whichever module raised it.
_FFI_KINDS = {"INVALID_ARGUMENT": "ValueError", "RESOURCE_EXHAUSTED": "MemoryError", "UNIMPLEMENTED": "NotImplementedError"}


# The GPU module and its resident-tensor helpers, imported on the first call.
def metal():
    from tonvik import _metal

    return _metal


def resident(fn, *args, **kwargs):
    from metal_helpers import resident as run

    return run(fn, *args, **kwargs)


def resident_many(fn, inputs, out_like, *args):
    from metal_helpers import resident_many as run

    return run(fn, inputs, out_like, *args)


def kind(err):
    """ValueError, MemoryError, ...: the Python error kind, with an FFI status read as the kind it maps to."""
    import jax

    if isinstance(err, jax.errors.JaxRuntimeError):
        m = re.search(r"\b([A-Z][A-Z_]+): ", str(err))
        return _FFI_KINDS.get(m.group(1), m.group(1)) if m else type(err).__name__
    return type(err).__name__


def row(op, arg, value, calls, refusal=None, tol=1e-5):
    """One table row. calls: () -> {module label: () -> result}; refusal: None where every module must
    return values within tol (of the largest magnitude) of the first module's, else a regular expression
    that every refusal's text must match."""
    return pytest.param(calls, refusal, tol, id=f"{op}-{arg}-{value}")


def _outcome(call):
    try:
        return np.asarray(call()), None
    except Exception as err:  # sorted into kinds by the caller
        return None, err


def check(calls, refusal, tol):
    """Runs every module's call and asserts one rule over them (see row)."""
    results = {name: _outcome(call) for name, call in calls().items()}
    refused = {name: err for name, (_, err) in results.items() if err is not None}
    if refusal is None:
        assert not refused, {name: f"{type(e).__name__}: {e}" for name, e in refused.items()}
        (first, (want, _)), *rest = results.items()
        for name, (got, _) in rest:
            assert got.shape == want.shape, f"{name} {got.shape} vs {first} {want.shape}"
            # Infinities and NaN stand where they stand; the finite values agree within tol.
            finite = np.isfinite(want)
            assert np.array_equal(got[~finite], want[~finite], equal_nan=True) and np.isfinite(got[finite]).all(), \
                f"{name}: its infinities or NaN differ from {first}'s"
            scale = max(float(np.max(np.abs(want[finite]), initial=0.0)), np.finfo(np.float32).tiny)
            err = float(np.max(np.abs(got[finite] - want[finite]), initial=0.0)) / scale
            assert err <= tol, f"{name} is {err:.2e} of the largest value from {first}"
        return
    assert set(refused) == set(results), f"refused by {sorted(refused)}; returned by {sorted(set(results) - set(refused))}"
    kinds = {name: kind(err) for name, err in refused.items()}
    assert len(set(kinds.values())) == 1, kinds
    for name, err in refused.items():
        assert re.search(refusal, str(err)), f"{name}: {err}"
