"""Native-half complex FFT (fft_resident on complex32 tensors, prec 3) against numpy.fft and _cpu.fft_cpu, its
refusals, and the per-thread dispatch cache in front of it."""
import threading

import numpy as np
import pytest
from metal_helpers import DeviceTensor, complex32, rel_err, resident

from tonvik import _cpu, _metal

T = _metal._testing
LENGTHS = (512, 1024, 2048, 4096, 8192)  # every kernel of the module: ten, one per (n, direction)
NO_CORE = "^metal fft: no native-half core for this length$"


def half_fft(x, inverse, **kw):
    """fft_resident on x, (rows, n, 2) float16, as complex32 rows; the result as complex128."""
    rows, n, _ = x.shape
    y = resident(_metal.fft_resident, x, x, inverse, 3, shape=[rows, n], dl=(5, 32), **kw)
    return as_complex(y)


def as_complex(h):
    h = h.astype(np.float64)
    return h[..., 0] + 1j * h[..., 1]


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("rows, offsets", [(1, (0, 0)), (5, (24, 40))])
@pytest.mark.parametrize("n", LENGTHS)
def test_matches_numpy_and_cpu(rng, n, rows, offsets, inverse):
    x = complex32(rng, rows, n)
    got = half_fft(x, inverse, in_offset=offsets[0], out_offset=offsets[1])
    tol = 2e-3 * np.log2(n)
    xc = as_complex(x)
    assert rel_err(got, (np.fft.ifft if inverse else np.fft.fft)(xc, axis=-1)) <= tol
    assert rel_err(got, _cpu.fft_cpu(xc.astype(np.complex64), inverse)) <= tol


@pytest.mark.parametrize("n", LENGTHS)
def test_inverse_of_an_impulse_at_bin_zero_is_exactly_one_over_n(n):
    x = np.zeros((2, n, 2), np.float16)
    x[:, 0, 0] = 1
    got = half_fft(x, True)
    assert np.array_equal(got, np.full((2, n), 1 / n))


@pytest.mark.parametrize("n, inverse", [(512, True), (8192, False)])
def test_in_place_equals_out_of_place(rng, n, inverse):
    x = complex32(rng, 3, n)
    want = half_fft(x, inverse)
    t = DeviceTensor(x, 32, shape=[3, n], dl=(5, 32))
    try:
        _metal.fft_resident(t.cap, t.cap, inverse, 3)
        assert t.untouched()
        assert np.array_equal(as_complex(t.read()), want)
    finally:
        t.free()


def test_sums_past_the_half_range_overflow_to_infinity():
    x = np.zeros((2, 8192, 2), np.float16)
    x[..., 0] = 16  # bin 0 is 131072, above 65504
    got = half_fft(x, False)
    assert np.all(np.isposinf(got[:, 0].real))


def test_kernels_are_cached_under_length_and_direction(rng):
    half_fft(complex32(rng, 1, 512), False)
    half_fft(complex32(rng, 1, 8192), True)
    assert {"mffthalf_512_f#tonvik_fft", "mffthalf_8192_i#tonvik_fft"} <= set(T.pipeline_keys())


@pytest.mark.parametrize("n, prec", [(256, 3), (1000, 3), (16384, 3), (512, 1), (512, 2)])
def test_refusals_write_nothing(n, prec):
    x = np.ones((2, n, 2), np.float16)
    src = DeviceTensor(x, 16, shape=[2, n], dl=(5, 32))
    dst = DeviceTensor(np.zeros_like(x), 16, shape=[2, n], dl=(5, 32))
    try:
        with pytest.raises(ValueError, match=NO_CORE):
            _metal.fft_resident(src.cap, dst.cap, False, prec)
        assert src.untouched() and dst.untouched() and not dst.read().any()
    finally:
        src.free()
        dst.free()


@pytest.mark.parametrize("n", [1, 2, 3, 8, 256, 1000, 4097, 16384, 65536, *LENGTHS])
def test_route_explain_refused_is_the_calls_text(n):
    """route_explain("fft", n, 3) held None at every length, where the call refuses all but the kernels' lengths."""
    refused = _metal.route_explain("fft", n, 3)["refused"]
    assert _metal.route_explain("fft", n)["refused"] is None  # complex64 rows take every such length
    x = np.zeros((1, n, 2), np.float16)
    if n in LENGTHS:
        assert refused is None
        assert not half_fft(x, False).any()
        return
    with pytest.raises(ValueError) as err:
        half_fft(x, False)
    assert str(err.value) == refused


def test_declines_when_the_device_lacks_the_threadgroup_memory(rng, monkeypatch):
    x = complex32(rng, 1, 512)
    half_fft(x, False)  # cached on this thread
    monkeypatch.setenv("TONVIK_METAL_TG_MEMORY", "1136")  # 1152 needed
    with pytest.raises(ValueError, match=NO_CORE) as err:
        half_fft(x, False)
    assert _metal.route_explain("fft", 512, 3)["refused"] == str(err.value)
    monkeypatch.setenv("TONVIK_METAL_TG_MEMORY", "1152")
    assert rel_err(half_fft(x, False), np.fft.fft(as_complex(x), axis=-1)) <= 2e-3 * 9


def test_cache_keys_of_512_points():
    assert T.hash_combine(T.hash_combine(0xF17F, 512), 0) == 0xCD94BF3EBEA0A2EC
    assert T.hash_combine(T.hash_combine(0xF17F, 512), 1) == 0xCD94BF3EBEA0A2E3


def test_a_repeated_call_replays_with_its_own_buffers_offsets_and_rows(rng):
    half_fft(complex32(rng, 1, 1024), False)
    lookups = T.pipeline_lookups()
    x = complex32(rng, 7, 1024)
    got = half_fft(x, False, in_offset=48, out_offset=16)
    assert T.pipeline_lookups() == lookups
    assert rel_err(got, np.fft.fft(as_complex(x), axis=-1)) <= 2e-3 * 10


def test_another_thread_looks_the_pipeline_up_once_and_compiles_nothing(rng):
    x = complex32(rng, 2, 2048)
    want = half_fft(x, True)
    keys, lookups = set(T.pipeline_keys()), T.pipeline_lookups()
    got = []
    worker = threading.Thread(target=lambda: got.extend([half_fft(x, True), T.pipeline_lookups(), half_fft(x, True)]))
    worker.start()
    worker.join()
    assert got[1] == lookups + 1  # the miss
    assert T.pipeline_lookups() == lookups + 1  # then a hit on that thread
    assert set(T.pipeline_keys()) == keys
    assert np.array_equal(got[0], want) and np.array_equal(got[2], want)
