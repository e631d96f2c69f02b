"""The _metal module's runtime: device queries, buffer pool, caches, submission, torch bridge, DLPack."""

import ctypes
import gc
import json
import shutil
from pathlib import Path

import numpy as np
import pytest
from plan_tables import halfband_taps, make_octaves

import tonvik
from tonvik import _cpu, _metal

T = _metal._testing

PROBE = (
    "#include <metal_stdlib>\nusing namespace metal;\n"
    "kernel void tonvik_probe(device uint* out [[buffer(0)]], uint tid [[thread_index_in_threadgroup]]) {\n"
    "  out[tid] = 0x70b3u + tid;\n}\n"
)


# Every name of the module, in the order the module body registers them: module-level functions, then the binders'
# rows (the RMS, onset-strength and tonnetz functions after the spectral ones), DLPack, routes, the test hooks.
MODULE_ORDER = [
    "abi_version", "available", "set_deterministic", "drain_pool", "clear_tables", "device_count", "device_name",
    "device_arch",
    "fft_staged", "fft_resident", "rfft_resident", "irfft_resident", "rfft_staged", "irfft_staged",
    "stft_staged", "stft_resident", "stft_adjoint_resident", "stft_adjoint_mode_resident",
    "istft_staged", "istft_resident", "istft_adjoint_resident", "griffinlim_staged", "griffinlim_resident",
    "mel_staged", "mel_resident", "mel_adjoint_resident",
    "spectral_staged", "spectral_reduce_resident", "spectral_signal_resident", "spectral_adjoint_resident",
    "contrast_staged", "contrast_reduce_resident", "contrast_signal_resident", "contrast_adjoint_resident",
    "rms_resident", "rms_adjoint_resident", "onset_strength_resident", "onset_strength_adjoint_resident",
    "tonnetz_resident", "tonnetz_adjoint_resident", "rms_staged", "onset_strength_staged", "tonnetz_staged",
    "db_resident", "db_inv_resident", "db_adjoint_resident",
    "inverse_mel_scale_staged", "inverse_mel_scale_resident", "inverse_mel_scale_adjoint_resident",
    "cepstra_staged", "cepstra_resident", "cepstra_adjoint_resident",
    "cqt_staged", "cqt_resident", "cqt_adjoint_resident", "chroma_staged", "chroma_resident",
    "chroma_adjoint_resident", "icqt_cg_staged", "icqt_cg_resident", "icqt_direct_resident", "icqt_direct_staged",
    "conv_fft_staged", "conv_fft_resident", "conv_cplx_resident", "conv_cplx_staged", "conv_direct_staged",
    "conv_direct_resident", "conv_adjoint_resident", "lfilter_pack_resident", "lfilter_staged", "lfilter_resident",
    "make_mps_dlpack", "route_explain", "_testing",
]


def test_module_functions_and_order():
    assert _metal.__doc__ == "tonvik Metal runtime for numpy arrays (metal-cpp + runtime MSL compile)"
    assert _metal.abi_version() == 3
    assert _metal.available() is True
    assert _metal.device_count() == 1
    for dev in (0, 3, -5):
        assert _metal.device_name(dev) == "tonvik CPU stand-in"
        assert _metal.device_arch(dev=dev) == "apple7"
    names = [k for k in vars(_metal) if not k.startswith("__")]
    assert names == MODULE_ORDER
    _metal.set_deterministic(2)
    _metal.set_deterministic(0)
    with pytest.raises(TypeError):
        _metal.device_name("x")


def test_without_a_device(run_python):
    code = (
        "import json; from tonvik import _metal\n"
        "answers = [[_metal.available(), _metal.device_count(), _metal.device_name(), _metal.device_arch()]"
        " for _ in range(2)]\n"
        "errors = []\n"
        "for f in (lambda: _metal._testing.pool_alloc(16), _metal._testing.submit_probe):\n"
        "    try: f()\n"
        "    except RuntimeError as e: errors.append(str(e))\n"
        "print(json.dumps([answers, errors]))\n"
    )
    answers, errors = json.loads(run_python(code, TONVIK_METAL_NO_DEVICE="1"))
    assert answers == [[False, 0, "", ""]] * 2
    assert errors == ["metal: buffer allocation failed", "no Metal device available"]


def test_pool_files_and_reuses_buffers():
    _metal.drain_pool()
    a = T.pool_alloc(1000)
    T.pool_release(a)
    assert T.pool_cached_bytes() == 1000
    assert T.pool_alloc(600) == a
    b = T.pool_alloc(100)
    assert T.length(b) == 256
    T.pool_release(a)
    T.pool_release(b)
    assert T.pool_cached_bytes() == 1256
    _metal.drain_pool()
    assert T.pool_cached_bytes() == 0


def test_pool_ignores_a_second_release():
    _metal.drain_pool()
    a = T.pool_alloc(4096)
    T.pool_release(a)
    T.pool_release(a)
    assert T.pool_cached_bytes() == 4096
    b, c = T.pool_alloc(4096), T.pool_alloc(4096)
    assert b == a and c != a
    T.pool_release(b)
    T.pool_release(c)
    _metal.drain_pool()


def fnv1a(data):
    h = 1469598103934665603
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) % 2**64
    return h


def test_table_cache(rng):
    data = rng.standard_normal(37).astype(np.float32).tobytes()
    assert T.table_key(data, "mel", "") == f"mel{fnv1a(data)}_{len(data)}"
    assert T.table_key(b"abc", "t", "") == "t16242233503745875709_3"
    assert T.table_key(b"", "t", "") == "t1469598103934665603_0"
    assert T.table_key(data, "mel", "k") == f"melk_{len(data)}"

    _metal.clear_tables()
    first = T.table_buffer(data, "mel", "")
    assert T.table_buffer(data, "mel", "") == first
    assert T.read(first, 0, len(data)) == data
    other = bytes(reversed(data))
    assert T.table_buffer(other, "mel", "") != first
    # A tag names the table, the bytes confirm it: another table under the tag gets its own copy.
    tagged = T.table_buffer(data, "mel", "k")
    assert T.table_buffer(data, "mel", "k") == tagged
    assert T.read(T.table_buffer(other, "mel", "k"), 0, len(other)) == other
    assert T.table_buffer(data, "mel", "k") == tagged
    assert T.length(T.table_buffer(b"", "empty", "")) == 16
    _metal.clear_tables()
    again = T.table_buffer(data, "mel", "")
    assert T.read(again, 0, len(data)) == data
    _metal.clear_tables()


def test_pipeline_cache():
    calls = []

    def source():
        calls.append(1)
        return PROBE

    p = T.pipeline("py_probe", source, "tonvik_probe")
    assert T.pipeline("py_probe", source, "tonvik_probe") == p
    assert len(calls) == 1
    assert "py_probe#tonvik_probe" in T.pipeline_keys()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^missing kernel tonvik_nope$"):
            T.pipeline("py_probe", source, "tonvik_nope")
    with pytest.raises(RuntimeError, match="(?s)^tonvik metal library compile failed: .*'double' is not supported"):
        T.pipeline("py_bad", PROBE.replace("out[tid] =", "double x = 1; out[tid] ="), "tonvik_probe")
    assert len(calls) == 3
    assert "py_probe#tonvik_nope" not in T.pipeline_keys()


def test_submission_and_failed_command_buffers():
    assert T.submit_probe() is True
    assert T.submit_probe(torch=True) is True  # no bridge beside the installed module
    T.fail_dispatches("tonvik_probe")
    try:
        with pytest.raises(RuntimeError, match="^metal: command buffer failed: kernel tonvik_probe"):
            T.submit_probe()
    finally:
        T.fail_dispatches("")
    assert T.submit_probe() is True


def test_a_batch_that_fails_while_encoding_runs_none_of_its_work():
    out = T.buffer(16)
    try:
        with pytest.raises(RuntimeError, match="^batch_probe: failed while encoding$"):
            T.batch_probe(out, fail=True)
        assert T.read(out, 0, 16) == bytes(16)  # the dispatch encoded before the failure did not run
        T.batch_probe(out)
        assert np.array_equal(np.frombuffer(T.read(out, 0, 16), np.uint32), 0x70B3 + np.arange(4))
        assert T.submit_probe() is True
    finally:
        T.free(out)


def batched_calls():
    """Each staged entry that gathers its work into one batch, on small inputs, and a kernel it dispatches."""
    rng = np.random.default_rng(5)
    taps = halfband_taps()
    octs = [(lv, 32, n, lo, re, im) for lv, _, n, lo, re, im in make_octaves(1, n_fft=256)]
    y = rng.standard_normal((1, 2000)).astype(np.float32)
    S = rng.uniform(0, 1, (1, 8, 257)).astype(np.float32)
    ang = np.exp(2j * np.pi * rng.uniform(size=S.shape)).astype(np.complex64)
    C = _cpu.cqt_cpu(y, 1, octs, taps, 12, 9, "complex").astype(np.complex64)
    direct = [(0, 16, 0, 3, rng.standard_normal((3, 9)) + 1j * rng.standard_normal((3, 9)))]
    Cd = (rng.standard_normal((1, 3, 5)) + 1j * rng.standard_normal((1, 3, 5))).astype(np.complex64)
    return {
        "griffinlim": (lambda: _metal.griffinlim_staged(S, ang, "hann", 512, 128, True, 1, 0.0, -1), "tonvik_gl_step"),
        "cqt": (lambda: _metal.cqt_staged(y, 1, octs, taps, n_bins=12, frames=9, output="complex"), "tonvik_cqtf"),
        "chroma": (lambda: _metal.chroma_staged(y, 1, octs, taps, np.arange(12), "", 12, 12, 9), "tonvik_chroma"),
        "icqt_cg": (lambda: _metal.icqt_cg_staged(C, y, 1, octs, taps, n_bins=12, frames=9, n_iter=1), "tonvik_cgbeta"),
        "icqt_direct": (lambda: _metal.icqt_direct_staged(Cd, 80, 3, 5, 16, direct), "tonvik_icqtola"),
    }


@pytest.mark.parametrize("entry", ["griffinlim", "cqt", "chroma", "icqt_cg", "icqt_direct"])
def test_a_failed_dispatch_in_a_batch_is_the_calls_error(entry):
    call, kernel = batched_calls()[entry]
    _metal.set_deterministic(True)
    try:
        want = call()
        T.fail_dispatches(kernel)
        try:
            with pytest.raises(RuntimeError, match=f"^metal: command buffer failed: kernel {kernel}"):
                call()
        finally:
            T.fail_dispatches("")
        assert np.array_equal(call(), want)  # the next call starts clean
    finally:
        _metal.set_deterministic(False)


@pytest.fixture(scope="module")
def bridged_module(tmp_path_factory):
    """A copy of _metal with the test bridge beside it, as torch's bridge would be."""
    package = Path(tonvik.__file__).parent
    bridges = list((package / "_test_bridge").glob("_tonvik_torch_mps*"))
    assert len(bridges) == 1, "the test bridge is built with TONVIK_BUILD_TESTING_MODULE"
    metal = Path(_metal.__file__)
    root = tmp_path_factory.mktemp("bridge")
    for folder in (root / "plain", root / "two_metal.dir"):
        folder.mkdir()
        shutil.copy(metal, folder / metal.name)
        shutil.copy(bridges[0], folder / metal.name.replace("_metal.", "_tonvik_torch_mps.", 1))
    return root, metal.name


BRIDGE_PROBE = (
    "import importlib.util, json, sys\n"
    "spec = importlib.util.spec_from_file_location('_metal', sys.argv[1])\n"
    "m = importlib.util.module_from_spec(spec)\n"
    "spec.loader.exec_module(m)\n"
    "print(json.dumps({mode: m._testing.bridge_probe(mode) for mode in ('stream', 'no_stream', 'null_cb')}))\n"
)

USED = {
    "stream": {"queue": 2, "command_buffer": 1, "commit": 2, "ok": True},
    "no_stream": {"queue": 2, "command_buffer": 1, "commit": 2, "ok": True},
    "null_cb": {"queue": 2, "command_buffer": 1, "commit": 1, "ok": True},
}
UNUSED = {mode: {"queue": 0, "command_buffer": 0, "commit": 0, "ok": True} for mode in USED}


@pytest.mark.parametrize("folder, queue_env, expected", [
    ("plain", None, USED),
    ("plain", "1", USED),
    ("plain", "", USED),
    ("plain", "0", UNUSED),
    ("plain", "00", UNUSED),
    ("plain", "0abc", UNUSED),
    ("two_metal.dir", None, UNUSED),  # only the folder's "_metal." is replaced: no such file
])
def test_torch_bridge(run_python, bridged_module, folder, queue_env, expected):
    root, name = bridged_module
    path = str(root / folder / name)
    assert json.loads(run_python(BRIDGE_PROBE, path, TONVIK_MPS_TORCH_QUEUE=queue_env)) == expected


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int), ("device_id", ctypes.c_int)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int), ("dtype", DLDataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


DELETER = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_set_name = ctypes.pythonapi.PyCapsule_SetName
_set_name.argtypes = [ctypes.py_object, ctypes.c_char_p]
USED_NAME = ctypes.create_string_buffer(b"used_dltensor")  # a consumer's name, alive as long as the module


def managed(capsule):
    return DLManagedTensor.from_address(_get_pointer(capsule, b"dltensor"))


@pytest.fixture
def buffer():
    addr = T.buffer(4096)
    yield addr
    T.free(addr)


def test_borrow_reads_the_tensor(buffer):
    five = T.capsule(buffer, 64, [2, 3, 4, 5, 6], 2, 32)
    assert T.borrow(five) == (buffer, 64, (2, 3, 4), 5, 2, 32)
    assert T.borrow(T.capsule(buffer, 0, [1000], 5, 64)) == (buffer, 0, (1000, 0, 0), 1, 5, 64)
    # Compact strides are accepted, an extent of 1 with any stride among them.
    assert T.borrow(T.capsule(buffer, 0, [2, 1, 3], 2, 32, strides=[3, 7, 1]))[2] == (2, 1, 3)
    # Borrowing neither consumes nor renames the capsule.
    assert T.borrow(five) == T.borrow(five)


def test_borrow_refusals(buffer):
    dead = T.buffer(64)
    T.free(dead)
    consumed = T.capsule(buffer, 0, [4], 2, 32)
    _set_name(consumed, ctypes.cast(USED_NAME, ctypes.c_char_p))
    cases = [
        (np.zeros(4, np.float32), "expected a DLPack 'dltensor' capsule"),
        (None, "expected a DLPack 'dltensor' capsule"),
        (consumed, "expected a DLPack 'dltensor' capsule"),
        (np.zeros(4, np.float32).__dlpack__(), "resident metal path requires an mps tensor"),
        (T.capsule(buffer, 0, [4], 2, 32, device=1), "resident metal path requires an mps tensor"),
        (T.capsule(dead, 0, [4], 2, 32), "resident metal path: tensor data is not a live Metal buffer"),
        (T.capsule(12345, 0, [4], 2, 32), "resident metal path: tensor data is not a live Metal buffer"),
        (T.capsule(buffer, 0, [4, -1], 2, 32), "resident metal path: bad tensor shape"),
        (T.capsule(buffer, 0, [2, 3], 2, 32, strides=[1, 2]), "resident metal path requires a contiguous tensor"),
    ]
    for obj, message in cases:
        with pytest.raises(ValueError, match=f"^{message}$"):
            T.borrow(obj)
    # The consumer owns the renamed capsule's tensor and ends it.
    tensor = DLManagedTensor.from_address(_get_pointer(consumed, USED_NAME.value))
    DELETER(tensor.deleter)(ctypes.addressof(tensor))


def test_made_capsule_describes_the_buffer(buffer):
    cap = _metal.make_mps_dlpack(buffer, 16, [3, 5], 5, 64)
    t = managed(cap).dl_tensor
    assert (t.data, t.device.device_type, t.device.device_id, t.ndim) == (buffer, 8, 0, 2)
    assert (t.dtype.code, t.dtype.bits, t.dtype.lanes, t.byte_offset) == (5, 64, 1, 16)
    assert [t.shape[0], t.shape[1]] == [3, 5]
    assert not t.strides
    assert T.borrow(cap) == (buffer, 16, (3, 5, 0), 2, 5, 64)
    assert T.borrow(_metal.make_mps_dlpack(buffer, 0, [], 2, 32))[2:4] == ((0, 0, 0), 0)
    for bad in [(-1, 0, [1], 2, 32), (buffer, 0, [1], 256, 32)]:
        with pytest.raises(TypeError):
            _metal.make_mps_dlpack(*bad)


def count_deletes(cap, calls):
    """Makes cap's deleter record each call before ending the tensor."""
    m = managed(cap)
    original = DELETER(m.deleter)

    def deleter(p):
        calls.append(p)
        original(p)

    hook = DELETER(deleter)
    m.deleter = ctypes.cast(hook, ctypes.c_void_p).value
    return hook, original


def test_dropped_capsule_ends_its_tensor_once_unless_consumed(buffer):
    calls = []
    cap = _metal.make_mps_dlpack(buffer, 0, [4], 2, 32)
    hook, _ = count_deletes(cap, calls)
    del cap
    gc.collect()
    assert len(calls) == 1

    kept = []
    cap = _metal.make_mps_dlpack(buffer, 0, [4], 2, 32)
    hook2, original = count_deletes(cap, kept)
    address = _get_pointer(cap, b"dltensor")
    _set_name(cap, ctypes.cast(USED_NAME, ctypes.c_char_p))
    del cap
    gc.collect()
    assert kept == []
    original(address)  # the consumer's part
    del hook, hook2
