"""GPU window arguments: identities, window codes, and the process-wide sample and buffer caches."""
import numpy as np
import pytest
import scipy.signal

from tonvik import _metal

T = _metal._testing

NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]
SCIPY = {"blackmanharris": "blackmanharris", "bartlett": "bartlett", "boxcar": "boxcar"}


def fnv64(data: bytes) -> int:
    h = 0x14650FB0739D0383
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


@pytest.mark.parametrize("name,ident", [*[(n, 1000 + k) for k, n in enumerate(NAMES)], ("rect", 1006)])
def test_window_id_of_names(name, ident):
    assert T.window_id(name) == ident


def test_window_id_of_arrays():
    assert T.window_id(np.zeros(0)) == 0x14650FB0739D0383
    want = fnv64(np.array([1.0, 2.0]).tobytes())
    for w in (np.array([1, 2]), np.array([1.0, 2.0]), np.array([1, 2], np.float32), [1, 2]):
        assert T.window_id(w) == want
    x = np.linspace(0.1, 1.0, 10)
    assert T.window_id(x[::2]) == fnv64(np.ascontiguousarray(x[::2]).tobytes())
    assert T.window_id(x) != T.window_id(x[::-1])


class Name(str):
    pass


def test_window_id_of_a_str_subclass():
    assert T.window_id(Name("hamming")) == 1001


@pytest.mark.parametrize("bad", [np.ones((2, 4)), np.float64(1.0), None, np.array(["a", "b"])])
def test_window_id_refuses_non_vectors(bad):
    with pytest.raises(ValueError, match=r"^window must be a name or a 1-D float array$"):
        T.window_id(bad)


def test_window_id_refuses_unknown_names():
    with pytest.raises(ValueError, match="window must be one of .*got 'hanning'"):
        T.window_id("hanning")


@pytest.mark.parametrize("w,code", [("hann", 1), ("hamming", 2), ("blackman", 3), ("blackmanharris", 0),
                                    ("nuttall", 0), ("bartlett", 0), ("boxcar", 0), (np.ones(4), 0)])
def test_win_code(w, code):
    assert T.win_code(w) == code


@pytest.mark.parametrize("name", ["hann", "hamming", "blackman", "blackmanharris", "bartlett", "boxcar"])
def test_named_samples_are_periodic_windows(name):
    _, got = T.window_samples(name, 512)
    want = scipy.signal.get_window(SCIPY.get(name, name), 512, fftbins=True)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-7)


def test_samples_are_cached_per_identity_and_length():
    a, _ = T.window_samples("hann", 256)
    b, _ = T.window_samples("hann", 256)
    c, _ = T.window_samples("hann", 128)
    assert a == b != c
    w = np.linspace(0.0, 1.0, 64)
    addr, got = T.window_samples(w, 64)
    assert T.window_samples(w.copy(), 64)[0] == addr
    assert np.array_equal(got, w.astype(np.float32))


def test_a_wrong_array_length_caches_nothing():
    w = np.linspace(0.5, 1.5, 511)
    before = T.window_cache_sizes()
    with pytest.raises(ValueError, match=r"^window array must have win_length \(512\) samples, got 511$"):
        T.window_samples(w, 512)
    with pytest.raises(ValueError, match=r"^window array must have win_length \(512\) samples, got 511$"):
        T.window_buffer(w, 512, False)
    assert T.window_cache_sizes() == before
    _, got = T.window_samples(w, 511)
    assert np.array_equal(got, w.astype(np.float32))
    assert T.window_cache_sizes()[0] == before[0] + 1


def test_float_and_half_buffers():
    _, samples = T.window_samples("blackman", 300)
    f_addr, f_bytes = T.window_buffer("blackman", 300, False)
    h_addr, h_bytes = T.window_buffer("blackman", 300, True)
    assert f_addr != h_addr
    assert f_bytes == samples.tobytes()
    assert h_bytes == samples.astype(np.float16).tobytes()
    assert T.window_buffer("blackman", 300, True)[0] == h_addr
    # Keyed by content: an array with the same float samples shares the buffer.
    assert T.window_buffer(samples.astype(np.float64), 300, False)[0] == f_addr
