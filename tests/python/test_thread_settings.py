"""Every thread setting that set_num_threads accepts must be safe to compute
with: worker counts are multiplied by small factors all over the engine and
the kernels, and near INT_MAX those products must not wrap.

Each setting runs in a child process, so that a crash (SIGFPE from a division
by a wrapped zero) fails the case instead of the whole session.
"""

import subprocess
import sys
import textwrap

import pytest

# The engine's paths (driver, n, rows, dtype), named by the path they take, and
# the framed kernels over them. Each result is checked against numpy and must
# equal the one computed on one thread bit for bit: no path splits its rows
# differently for another worker count.
CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from tonvik import _cpu

    setting = int(sys.argv[1])
    rng = np.random.default_rng(7)

    def signal(shape, dtype):
        x = rng.standard_normal(shape)
        if np.dtype(dtype).kind == "c":
            x = x + 1j * rng.standard_normal(shape)
        return x.astype(dtype)

    FFT = [  # (name, driver, n, rows, dtype)
        ("fft row", "fft", 1024, 3, np.complex128),
        ("fft tile", "fft", 60, 40, np.complex64),
        ("fft rader", "fft", 41, 40, np.complex128),
        ("fft bluestein", "fft", 47, 3, np.complex64),
        ("fft shared row passes", "fft", 1 << 16, 1, np.complex64),
        ("fft four-step tiles double", "fft", 1 << 16, 1, np.complex128),
        ("fft four-step tiles", "fft", 1 << 17, 1, np.complex128),
        ("fft four-step rows", "fft", 1 << 19, 1, np.complex64),
        ("rfft even", "rfft", 1024, 5, np.float32),
        ("rfft even shared row passes", "rfft", 1 << 16, 1, np.float64),
        ("rfft even four-step", "rfft", 1 << 18, 2, np.float64),
        ("rfft bluestein", "rfft", 94, 3, np.float64),
        ("rfft row", "rfft", 625, 5, np.float32),
        ("rfft paired tile", "rfft", 81, 7, np.float64),
        ("rfft half tile", "rfft", 30, 5, np.float32),
        ("irfft even", "irfft", 1024, 5, np.complex128),
        ("irfft even four-step", "irfft", 1 << 18, 2, np.complex64),
        ("irfft bluestein", "irfft", 94, 3, np.complex64),
        ("irfft row", "irfft", 625, 5, np.complex128),
        ("irfft paired tile", "irfft", 81, 7, np.complex64),
        ("irfft half tile", "irfft", 30, 5, np.complex128),
    ]

    def engine(driver, n, x):
        if driver == "fft":
            return _cpu.fft_cpu(x, inverse=False), np.fft.fft(x.astype(np.complex128))
        if driver == "rfft":
            return _cpu.rfft_cpu(x), np.fft.rfft(x.astype(np.float64))
        return _cpu.irfft_cpu(x, n), np.fft.irfft(x.astype(np.complex128), n)

    y = signal((2, 6000), np.float32)
    fb = np.abs(signal((20, 257), np.float32))
    gX = _cpu.stft_cpu(y, "hann", 1023, 128, True, "complex")
    Z = _cpu.stft_cpu(y, "hann", 512, 128, True, "complex")
    Zt = np.ascontiguousarray(Z.transpose(0, 2, 1))
    KERNELS = [
        ("stft even", lambda: _cpu.stft_cpu(y, "hann", 512, 128, True, "power")),
        ("stft odd", lambda: _cpu.stft_cpu(y, "hann", 1023, 128, True, "complex")),
        ("stft adjoint", lambda: _cpu.stft_adjoint_cpu(gX, "hann", 1023, 128, True, 6000, band_major=True)),
        ("stft adjoint mode", lambda: _cpu.stft_adjoint_mode_cpu(
            np.abs(Z), y, "hann", 512, 128, True, "magnitude", band_major=True)),
        ("istft", lambda: _cpu.istft_cpu(Z, "hann", 512, 128, True, 6000, band_major=True)),
        ("istft adjoint", lambda: _cpu.istft_adjoint_cpu(y, "hann", 512, 128, True, Z.shape[2])),
        ("griffinlim", lambda: _cpu.griffinlim_cpu(np.abs(Zt), Zt / np.maximum(np.abs(Zt), 1e-9), "hann", 512, 128, True, 2, 0.99, 6000)),
        ("mel", lambda: _cpu.mel_cpu(y, "hann", fb, 512, 128, True, 2.0, "power")),
        ("cepstra", lambda: _cpu.cepstra_cpu(y, "hann", fb, 512, 128, True, 13, 22.0, 80.0)),
    ]

    _cpu.set_num_threads(1)
    inputs = {}
    one = {}
    for name, driver, n, rows, dtype in FFT:
        x = signal((rows, n // 2 + 1 if driver == "irfft" else n), dtype)
        inputs[name] = x
        one[name] = engine(driver, n, x)[0]
    for name, fn in KERNELS:
        one[name] = fn()

    _cpu.set_num_threads(setting)
    for name, driver, n, rows, dtype in FFT:
        got, want = engine(driver, n, inputs[name])
        tol = 1e-9 if got.dtype in (np.float64, np.complex128) else 2e-4
        scale = max(np.abs(want).max(), 1e-30)
        assert np.abs(got - want).max() <= tol * scale, name
        assert np.array_equal(got, one[name]), name
    for name, fn in KERNELS:
        np.testing.assert_allclose(fn(), one[name], rtol=1e-5, atol=1e-5, err_msg=name)
    print("ok")
""")


@pytest.mark.parametrize("setting", [2**30, 2**31 - 1])
def test_every_path_runs_at_huge_thread_settings(setting):
    done = subprocess.run([sys.executable, "-c", CHILD, str(setting)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
