"""Pooled outputs, windows, argument helpers and DCT rows, against numpy and scipy."""

import gc

import numpy as np
import pytest
import scipy.fft
import scipy.signal

from tonvik import _cpu_testing as t

WINDOW_NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]


class TestPooledArrays:
    def setup_method(self):
        gc.collect()  # blocks of earlier tests' arrays go back before the drain
        t.drain_pool()

    def test_c_order_array_returns_its_block(self):
        a = t.pooled_array([2, 3], "float32", False)
        assert a.shape == (2, 3) and a.dtype == np.float32
        assert a.flags.c_contiguous and a.flags.writeable and not a.flags.owndata
        assert type(a.base).__name__ == "PyCapsule"
        assert a.ctypes.data % 64 == 0
        a[:] = 1.5
        assert t.host_cached_bytes() == 0
        del a
        gc.collect()
        assert t.host_cached_bytes() == 64  # 24 bytes asked, one 64-byte block

    @pytest.mark.parametrize("dtype, itemsize", [("float32", 4), ("float64", 8), ("complex64", 8), ("complex128", 16)])
    def test_frame_major_strides(self, dtype, itemsize):
        a = t.pooled_array([2, 3, 4], dtype, True)
        assert a.shape == (2, 3, 4) and a.dtype == np.dtype(dtype)
        assert a.strides == (12 * itemsize, itemsize, 3 * itemsize)
        # Memory order is [batch][frame][bin]: frame k of item i is one contiguous run.
        a[...] = np.arange(24).reshape(2, 3, 4)
        flat = np.lib.stride_tricks.as_strided(a, shape=(24,), strides=(itemsize,))
        expect = np.transpose(np.arange(24).reshape(2, 3, 4), (0, 2, 1)).ravel()
        np.testing.assert_array_equal(flat, expect)

    def test_empty_and_invalid_shapes(self):
        e = t.pooled_array([2, 0, 5], "float64", False)
        assert e.shape == (2, 0, 5) and e.size == 0
        with pytest.raises(ValueError, match="array dimension must be non-negative"):
            t.pooled_array([0, -1], "float64", False)
        with pytest.raises(OverflowError, match="array size overflows"):
            t.pooled_array([2**32, 2**32], "float32", False)
        with pytest.raises(OverflowError, match="array size overflows"):
            t.pooled_array([2**61, 1], "complex128", False)  # count fits, bytes do not
        assert t.host_cached_bytes() == 0

    def test_views_keep_the_block_alive(self):
        a = t.pooled_array([1000], "float64", False)
        a[:] = np.arange(1000)
        view = a[10:20]
        del a
        gc.collect()
        assert t.host_cached_bytes() == 0
        filler = [np.ones(1000) for _ in range(10)]  # would reuse a freed block
        np.testing.assert_array_equal(view, np.arange(10, 20))
        del view, filler
        gc.collect()
        assert t.host_cached_bytes() == 8000


class TestWindows:
    @pytest.mark.parametrize("name", WINDOW_NAMES)
    @pytest.mark.parametrize("n", [2, 7, 64, 400, 1023])  # length 1: scipy special-cases it
    @pytest.mark.parametrize("double", [True, False])
    def test_named_window_matches_scipy_periodic(self, name, n, double):
        got = t.make_window(name, n, n, double)
        want = scipy.signal.get_window(name, n, fftbins=True)
        tol = 1e-15 if double else 1e-7
        np.testing.assert_allclose(got, want, rtol=0, atol=tol)
        assert got.dtype == (np.float64 if double else np.float32)

    @pytest.mark.parametrize("name", WINDOW_NAMES)
    @pytest.mark.parametrize("win_length, n_fft", [(3, 6), (5, 8), (400, 512), (511, 512)])
    def test_window_is_centred_in_the_frame(self, name, win_length, n_fft):
        got = t.make_window(name, win_length, n_fft, True)
        offset = (n_fft - win_length) // 2
        want = np.zeros(n_fft)
        want[offset:offset + win_length] = scipy.signal.get_window(name, win_length, fftbins=True)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)

    def test_rect_is_boxcar(self):
        np.testing.assert_array_equal(t.make_window("rect", 5, 5, True), np.ones(5))

    @pytest.mark.parametrize("samples", [[1, 2, 3], (0.5, 0.25, 1.0), np.arange(3, dtype=np.int32),
                                         np.array([0.1, 0.2, 0.3], dtype=np.float32)])
    def test_array_windows_are_converted(self, samples):
        got = t.make_window(samples, 3, 5, True)
        want = np.zeros(5)
        want[1:4] = np.asarray(samples, dtype=np.float64)
        np.testing.assert_array_equal(got, want)

    def test_empty_array_is_hann(self):
        np.testing.assert_array_equal(t.make_window(np.zeros(0), 8, 8, True), t.make_window("hann", 8, 8, True))

    @pytest.mark.parametrize("bad, message", [
        ("Hann", "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
                 "'bartlett', 'boxcar') or a float array; got 'Hann'"),
        (np.ones((2, 2)), "window must be a name or a 1-D float array"),
        (object(), "window must be a name or a 1-D float array"),
        (None, "window must be a name or a 1-D float array"),
    ])
    def test_bad_window_arguments(self, bad, message):
        with pytest.raises(ValueError) as info:
            t.make_window(bad, 4, 4, True)
        assert str(info.value) == message

    @pytest.mark.parametrize("window, win_length, n_fft, message", [
        ("hann", 0, 4, "win_length must be in [1, n_fft], got 0"),
        ("hann", 5, 4, "win_length must be in [1, n_fft], got 5"),
        (np.ones(5), 4, 4, "window array must have win_length (4) samples, got 5"),
    ])
    def test_bad_lengths(self, window, win_length, n_fft, message):
        with pytest.raises(ValueError) as info:
            t.make_window(window, win_length, n_fft, False)
        assert str(info.value) == message

    def test_named_tables_are_cached_and_counted(self):
        t.clear_plans()
        table, addr = t.typed_window("hann", 256, True)
        np.testing.assert_allclose(table, scipy.signal.get_window("hann", 256), atol=1e-15)
        assert t.typed_window("hann", 256, True)[1] == addr
        t.typed_window("hann", 256, False)
        t.typed_window("hamming", 256, False)
        assert t.plan_cache_size() == 3
        t.typed_window(np.ones(256), 256, True)
        assert t.plan_cache_size() == 3  # array windows are not cached
        t.clear_plans()
        assert t.plan_cache_size() == 0

    def test_window_cache_capacity(self):
        t.clear_plans()
        for n in range(16, 16 + 40):
            t.typed_window("blackman", n, True)
        assert t.plan_cache_size() == 32
        t.clear_plans()


class TestArgumentHelpers:
    @pytest.mark.parametrize("value, expected", [
        (np.zeros(3), True), (np.zeros(3, np.complex128), True), (1.5, True), ([1.0, 2.0], True),
        (np.zeros(3, np.float32), False), (np.zeros(3, np.complex64), False), (np.zeros(3, np.int64), False),
        (3, False), (None, False), (np.zeros(2, bool), False), (1j, True),
    ])
    def test_wants_double(self, value, expected):
        assert t.wants_double(value) is expected

    def test_wants_double_refuses_float16(self):
        with pytest.raises(TypeError, match="float16 input is not supported here; cast to float32"):
            t.wants_double(np.zeros(4, np.float16))

    def test_wants_double_quietly_picks_float_for_unconvertible_input(self):
        class Weird:
            def __array__(self, *args, **kwargs):
                raise RuntimeError("no")
        assert t.wants_double(Weird()) is False

    @pytest.mark.parametrize("mode, code", [("constant", 0), ("reflect", 1)])
    def test_pad_modes(self, mode, code):
        assert t.parse_pad_mode(mode) == code

    @pytest.mark.parametrize("mode", ["Reflect", "CONSTANT", "edge", ""])
    def test_bad_pad_modes(self, mode):
        with pytest.raises(ValueError) as info:
            t.parse_pad_mode(mode)
        assert str(info.value) == f"pad_mode must be 'constant' or 'reflect'; got '{mode}'"

    @pytest.mark.parametrize("output, code", [("complex", 0), ("magnitude", 1), ("power", 2), ("db", 3)])
    def test_outputs(self, output, code):
        assert t.parse_output(output) == code

    def test_bad_output(self):
        with pytest.raises(ValueError) as info:
            t.parse_output("dB")
        assert str(info.value) == "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'dB'"

    @pytest.mark.parametrize("samples", [0, 1, 5, 100, 1023, 22050])
    @pytest.mark.parametrize("n_fft, hop", [(4, 1), (5, 1), (5, 2), (512, 128), (1024, 256), (1023, 100)])
    def test_frame_count_with_center_matches_padding(self, samples, n_fft, hop):
        # Oracle: frames of the signal padded by n_fft // 2 on each side.
        padded = samples + 2 * (n_fft // 2)
        want = max(0, (padded - n_fft) // hop + 1) if padded >= n_fft else 0
        got = t.stft_frame_count(samples, n_fft, hop, True)
        if padded >= n_fft:
            assert got == want
        else:
            assert got in (0, 1)  # truncation toward zero for the one-sample shortfall of odd n_fft

    def test_frame_count_without_center(self):
        assert t.stft_frame_count(1024, 1024, 256, False) == 1
        assert t.stft_frame_count(5000, 1024, 256, False) == (5000 - 1024) // 256 + 1
        with pytest.raises(ValueError, match="input of 1023 samples is shorter than n_fft with center=False"):
            t.stft_frame_count(1023, 1024, 256, False)


class TestDctRows:
    @pytest.mark.parametrize("n_out, n_in", [(1, 4), (2, 2), (13, 40), (20, 20), (30, 12)])
    @pytest.mark.parametrize("double", [True, False])
    def test_rows_match_scipy_orthonormal_dct(self, n_out, n_in, double):
        got = t.dct_rows(n_out, n_in, 0.0, double).reshape(n_out, n_in)
        k = np.arange(n_out)[:, None]
        j = np.arange(n_in)[None, :]
        # Further rows past n_in follow the same cosine formula.
        want = np.sqrt(2.0 / n_in) * np.cos(np.pi * k * (2 * j + 1) / (2 * n_in))
        want[0] = np.sqrt(1.0 / n_in)
        basis = scipy.fft.dct(np.eye(n_in), norm="ortho", axis=0)
        want[:min(n_out, n_in)] = basis[:min(n_out, n_in)]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-14 if double else 1e-6)

    def test_lifter(self):
        plain = t.dct_rows(13, 40, 0.0, True).reshape(13, 40)
        lifted = t.dct_rows(13, 40, 22.0, True).reshape(13, 40)
        weights = 1 + 11 * np.sin(np.pi * np.arange(1, 14) / 22)
        np.testing.assert_allclose(lifted, plain * weights[:, None], rtol=1e-13, atol=1e-15)

    @pytest.mark.parametrize("lifter", [0.0, -3.0, float("nan")])
    def test_no_lifter(self, lifter):
        np.testing.assert_array_equal(t.dct_rows(5, 8, lifter, True), t.dct_rows(5, 8, 0.0, True))

    @pytest.mark.parametrize("n_out, n_in", [(0, 4), (3, 0), (-2, 5), (5, -2), (-3, -4)])
    def test_empty(self, n_out, n_in):
        assert t.dct_rows(n_out, n_in, 0.0, True).size == 0
