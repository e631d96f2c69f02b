"""The Python types each kind of _graph_ffi attribute takes: an integer attribute a Python int or np.int64, a float
attribute a Python float or np.float64, a string attribute str, np.str_, bytes or np.bytes_; every other type is
refused, not converted. And JAX's op-by-op cache, which reuses a call compiled for attributes that compare equal (True == 1,
0 == 0.0), where jax.jit does not. Each process starts fresh, so no earlier call leaves a compiled one behind."""

import json

import pytest

# tonvik_stft with one attribute replaced; prints [[label, "ok" | error text], ...]. A taken value must give the
# bits of the all-right call; jit runs a fresh function per call, "eager" calls the target outside jax.jit.
CHILD = r"""
import json, sys
import numpy as np, jax, jax.numpy as jnp
from tonvik import _cpu, _graph_ffi
for name, platforms in _graph_ffi.handlers().items():
    jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(platforms["cpu"]), platform="cpu")
jax.config.update("jax_enable_x64", sys.argv[1] == "1")
y = np.random.default_rng(0).standard_normal((1, 1000)).astype(np.float32)
win = np.hanning(256).astype(np.float32)
RIGHT = dict(n_fft=256, hop=128, center=1, win_kind=0, output="power", eps=1e-10)

def stft(**attrs):
    out = jax.ShapeDtypeStruct((1, 8, 129), jnp.float32)
    return jax.ffi.ffi_call("tonvik_stft", out)(y, win, **(RIGHT | attrs))

want = _cpu.stft_cpu(y, win, 256, 128, True, "power").transpose(0, 2, 1)
seen = []
for step in json.loads(sys.argv[2]):
    if step == "clear":
        jax.clear_caches()
        continue
    how, attrs = step.split(" ", 1)
    kw = eval(f"dict({attrs})")
    try:
        got = np.asarray(stft(**kw) if how == "eager" else jax.jit(lambda: stft(**kw))())
        seen.append([step, "ok" if np.array_equal(got, want) else "other values"])
    except jax.errors.JaxRuntimeError as e:
        seen.append([step, str(e)])
print(json.dumps(seen))
"""

DECODE = "INVALID_ARGUMENT: [execute] Failed to decode all FFI handler operands (bad operands at: {})"
# Operand positions (2 buffers, then n_fft, hop, center, ...) and the type each attribute expects.
CENTER, EPS = (5, "S64"), (8, "F64")

TAKEN = ["center=1", "center=np.int64(1)", "n_fft=np.int64(256)", "eps=1e-10", "eps=np.float64(1e-10)",
         "output='power'", "output=np.str_('power')", "output=b'power'", "output=np.bytes_(b'power')"]
REFUSED = [("center=True", CENTER, "PRED"), ("center=np.bool_(True)", CENTER, "PRED"),
           ("center=np.int32(1)", CENTER, "S32"), ("center=np.int16(1)", CENTER, "S16"),
           ("center=np.uint64(1)", CENTER, "U64"), ("center=1.0", CENTER, "F64"),
           ("eps=np.float32(1e-10)", EPS, "F32"), ("eps=0", EPS, "S64"), ("eps=np.int64(0)", EPS, "S64"),
           ("eps=False", EPS, "PRED")]


def run_steps(run_python, steps, x64=False):
    """[(step, "ok" or the error text)] of the steps run in order in one fresh process."""
    return json.loads(run_python(CHILD, "1" if x64 else "0", json.dumps(steps)))


@pytest.mark.parametrize("x64", [False, True], ids=["x32", "x64"])
def test_attribute_types_taken_and_refused(run_python, x64):
    # Every refusal comes before the taken calls of equal value: under jax.jit a refused call leaves nothing behind.
    steps = [f"jit {attrs}" for attrs, _, _ in REFUSED] + [f"jit {attrs}" for attrs in TAKEN]
    got = dict(run_steps(run_python, steps, x64))
    for attrs in TAKEN:
        assert got[f"jit {attrs}"] == "ok", attrs
    for attrs, (at, expected), kind in REFUSED:
        text = got[f"jit {attrs}"]
        assert text.startswith(DECODE.format(at)), (attrs, text)
        assert text.rstrip().endswith(f"Wrong scalar data type: expected {expected} but got {kind}"), (attrs, text)


def test_eager_calls_reuse_a_call_of_equal_attributes(run_python):
    steps = ["eager center=True", "eager center=1", "eager center=np.int64(1)", "jit center=1", "clear",
             "eager center=1", "eager center=True", "eager center=np.int32(1)", "eager eps=0.0", "eager eps=0"]
    refused = DECODE.format(CENTER[0])
    outcomes = ["ok" if text == "ok" else "refused" if text.startswith(refused) else text
                for _, text in run_steps(run_python, steps)]
    assert outcomes == [
        "refused", "refused", "refused",   # the first call, of the wrong type, is reused for 1 on these shapes
        "ok",                              # a jitted function lowers its own call
        "ok", "ok", "ok",                  # after jax.clear_caches() the right call is kept, and reused for True
        "ok", "ok"]                        # 0 == 0.0 likewise
