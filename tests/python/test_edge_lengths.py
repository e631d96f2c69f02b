"""Edge lengths through every module (parity.py): windows of one sample and the STFT at n_fft 1 against numpy and
scipy, empty and short signals under every framing that takes a signal with `center`, and what `route_explain` says
of the lengths the transforms refuse."""
import numpy as np
import pytest
import scipy.signal
from conftest import ffi_run
from parity import check, metal, resident, resident_many, row

from tonvik import _cpu, _cpu_testing

NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]
FM = (0, 2, 1)  # an FFI (batch, bins, frames) operand stored frame-major


def scipy_window(name, n):
    return scipy.signal.get_window(name, n, fftbins=True)


def ffi_window(name, n):
    from tonvik import _graph_ffi

    return _graph_ffi.resolve_window(name, n).astype(np.float32)


# ---- windows of one sample and more: scipy's, in every module's tables ----


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8, 17])
@pytest.mark.parametrize("name", NAMES)
def test_named_windows_are_scipys(name, n):
    """A window of one sample was 0 for hann, bartlett and blackman, 0.08 for hamming: scipy's is 1."""
    from tonvik import _graph_ffi

    want = scipy_window(name, n)
    np.testing.assert_allclose(_graph_ffi.resolve_window(name, n), want, rtol=0, atol=1e-15)
    np.testing.assert_allclose(_cpu_testing.make_window(name, n, n, True), want, rtol=0, atol=1e-15)
    np.testing.assert_allclose(_cpu_testing.make_window(name, n, n, False), want, rtol=0, atol=2e-7)
    _, samples = metal()._testing.window_samples(name, n)
    np.testing.assert_allclose(samples, want, rtol=0, atol=2e-7)


# ---- the STFT, its inverse and mel at n_fft 1: frame t is sample t, its one bin the sample itself ----

X1 = np.random.default_rng(0).standard_normal((2, 9)).astype(np.float32)


def stft_n_fft_1(name, output):
    want = X1[:, None, :] if output == "complex" else X1[:, None, :] ** 2
    bins_first = (2, 1, 9)
    calls = {
        "numpy": lambda: want,
        "cpu": lambda: _cpu.stft_cpu(X1, name, 1, 1, True, output),
        "metal": lambda: metal().stft_staged(X1, name, 1, 1, True, output),
        "resident": lambda: resident(metal().stft_resident, X1,
                                     np.zeros((2, 9, 1), np.complex64 if output == "complex" else np.float32),
                                     name, 1, 1, True, output).transpose(0, 2, 1),
        "ffi": lambda: ffi_run("tonvik_stft", (bins_first, np.complex64 if output == "complex" else np.float32), X1,
                               ffi_window(name, 1), output_layouts=FM, n_fft=1, hop=1, center=1, win_kind=0,
                               output=output, eps=1e-10),
    }
    return lambda: calls


def istft_n_fft_1(name):
    """The inverse of the spectrum above: the signal (a window of 0 failed NOLA)."""
    Z = X1[:, :, None].astype(np.complex64)
    return lambda: {
        "numpy": lambda: X1,
        "cpu": lambda: _cpu.istft_cpu(Z, name, 1, 1, True),
        "metal": lambda: metal().istft_staged(Z, name, 1, 1, True),
        "resident": lambda: resident(metal().istft_resident, Z.transpose(0, 2, 1), X1, name, 1, 1, True, 9),
        "ffi": lambda: ffi_run("tonvik_istft", (X1.shape, np.float32), np.ascontiguousarray(Z.transpose(0, 2, 1)),
                               ffi_window(name, 1), n_fft=1, hop=1, center=1, out_len=-1),
    }


def mel_n_fft_1(name):
    fb = np.array([[0.5], [2.0]], np.float32)
    args = (name, fb, 1, 1, True, 2.0, "power")
    return lambda: {"numpy": lambda: fb[None, :, :] * X1[:, None, :] ** 2,
                    "cpu": lambda: _cpu.mel_cpu(X1, *args),
                    "metal": lambda: metal().mel_staged(X1, *args)}


N_FFT_1_ROWS = [
    *[row("stft", "n_fft 1", f"{name}-{output}", stft_n_fft_1(name, output))
      for name in NAMES for output in ("complex", "power")],
    *[row("istft", "n_fft 1", name, istft_n_fft_1(name)) for name in NAMES],
    *[row("mel", "n_fft 1", name, mel_n_fft_1(name)) for name in ("hann", "hamming", "bartlett")],
]


@pytest.mark.parametrize("calls, refusal, tol", N_FFT_1_ROWS)
def test_n_fft_1_is_the_signal(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- empty and short signals under every framing with `center` ----

NO_FRAME = "input of 0 samples has no frame with center=True"


def hann(n):
    return scipy_window("hann", n).astype(np.float32)


def frames_of(samples, n_fft, hop, center):
    padded = samples + 2 * (n_fft // 2) if center else samples
    return (padded - n_fft) // hop + 1


def framed_calls(op, samples, n_fft, hop, center):
    """op's calls in every module on a (2, samples) signal; the gradients take ones of the forward's shape."""
    y = np.random.default_rng(samples).standard_normal((2, samples)).astype(np.float32)
    bins = n_fft // 2 + 1
    nf = max(frames_of(samples, n_fft, hop, center), 0)
    fb = np.linspace(0.5, 1.5, 2 * bins).reshape(2, bins).astype(np.float32)
    if op == "stft":
        return {
            "cpu": lambda: _cpu.stft_cpu(y, "hann", n_fft, hop, center, "power"),
            "metal": lambda: metal().stft_staged(y, "hann", n_fft, hop, center, "power"),
            "resident": lambda: resident(metal().stft_resident, y, np.zeros((2, nf, bins), np.float32), "hann",
                                         n_fft, hop, center, "power").transpose(0, 2, 1),
            # Declared frame-major without a layout: XLA's layout of a (2, bins, 0) result stops the process.
            "ffi": lambda: ffi_run("tonvik_stft", ((2, nf, bins), np.float32), y, hann(n_fft), has_side_effect=True,
                                   n_fft=n_fft, hop=hop, center=int(center), win_kind=0, output="power",
                                   eps=1e-10).transpose(0, 2, 1),
        }
    if op == "stft_adjoint":
        gX = np.ones((2, bins, nf), np.complex64)
        return {
            "cpu": lambda: _cpu.stft_adjoint_cpu(gX, "hann", n_fft, hop, center, samples, band_major=True),
            "resident": lambda: resident(metal().stft_adjoint_resident, gX, y, "hann", n_fft, hop, center, samples),
            "ffi": lambda: ffi_run("tonvik_stft_adjoint", (y.shape, np.float32), gX, hann(n_fft), has_side_effect=True, n_fft=n_fft,
                                   hop=hop, center=int(center), length=samples),
        }
    if op == "stft_adjoint_mode":
        gS = np.ones((2, bins, nf), np.float32)
        return {
            "cpu": lambda: _cpu.stft_adjoint_mode_cpu(gS, y, "hann", n_fft, hop, center, "power", band_major=True),
            "resident": lambda: resident_many(metal().stft_adjoint_mode_resident, [gS, y], y, "hann", n_fft, hop,
                                              center, "power", 1e-10, samples),
            "ffi": lambda: ffi_run("tonvik_stft_adjoint_mode", (y.shape, np.float32), gS, y, hann(n_fft), has_side_effect=True,
                                   n_fft=n_fft, hop=hop, center=int(center), output="power", eps=1e-10),
        }
    if op == "mel":
        args = ("hann", fb, n_fft, hop, center, 2.0, "power")
        return {
            "cpu": lambda: _cpu.mel_cpu(y, *args),
            "metal": lambda: metal().mel_staged(y, *args),
            "resident": lambda: resident(metal().mel_resident, y, np.zeros((2, nf, 2), np.float32),
                                         *args).transpose(0, 2, 1),
        }
    if op == "mel_adjoint":
        gM = np.ones((2, 2, nf), np.float32)
        return {
            "cpu": lambda: _cpu.mel_adjoint_cpu(gM, y, "hann", fb, n_fft, hop, center, 2.0, "power", band_major=True),
            "resident": lambda: resident_many(metal().mel_adjoint_resident, [gM, y], y, "hann", fb, n_fft, hop,
                                              center, "power", 1e-10, 2.0, samples),
        }
    if op == "cepstra":
        args = ("hann", fb, n_fft, hop, center, 2, 0.0, -1.0)
        return {"cpu": lambda: _cpu.cepstra_cpu(y, *args), "metal": lambda: metal().cepstra_staged(y, *args)}
    if op == "spectral":
        args = ("hann", n_fft, hop, center, 0, 1.0, 2.0, 1e-10, 0.85)
        return {"cpu": lambda: _cpu.spectral_cpu(y, *args), "metal": lambda: metal().spectral_staged(y, *args)}
    if op == "contrast":
        bt, bq = np.array([0, bins], np.int32), np.array([1], np.int32)
        args = ("hann", n_fft, hop, center, bt, bq, 1e-10, True)
        return {"cpu": lambda: _cpu.contrast_cpu(y, *args), "metal": lambda: metal().contrast_staged(y, *args)}
    if op == "rms":
        return {
            "cpu": lambda: _cpu.rms_cpu(y, n_fft, hop, center),
            "metal": lambda: metal().rms_staged(y, n_fft, hop, center),
            "resident": lambda: resident(metal().rms_resident, y, np.zeros((2, nf), np.float32), 2, samples, nf,
                                         n_fft, hop, center),
            "ffi": lambda: ffi_run("tonvik_rms", ((2, nf), np.float32), y, has_side_effect=True, frame_length=n_fft, hop=hop,
                                   center=int(center)),
        }
    assert op == "rms_adjoint"
    r, gy = np.ones((2, nf), np.float32), np.ones((2, nf), np.float32)
    return {
        "cpu": lambda: _cpu.rms_adjoint_cpu(y, r, gy, n_fft, hop, center),
        "resident": lambda: resident_many(metal().rms_adjoint_resident, [y, r, gy], y, 2, samples, nf, n_fft, hop,
                                          center),
        "ffi": lambda: ffi_run("tonvik_rms_adjoint", (y.shape, np.float32), y, r, gy, has_side_effect=True, frame_length=n_fft, hop=hop,
                               center=int(center)),
    }


def signal_entries(op, samples, n_fft, hop):
    """The fused signal entries, centred: they refuse what stft refuses before deciding whether they run."""
    y = np.zeros((2, samples), np.float32)
    if op == "spectral":
        return {"resident": lambda: resident(metal().spectral_signal_resident, y, np.zeros((2, 1), np.float32),
                                             "hann", n_fft, hop, True, 0, 1.0, 2.0, 1e-10, 0.85)}
    bins = n_fft // 2 + 1
    return {"resident": lambda: resident(metal().contrast_signal_resident, y, np.zeros((2, 1, 1), np.float32),
                                         "hann", n_fft, hop, True, np.array([0, bins], np.int32),
                                         np.array([1], np.int32), 1e-10, True)}


FRAMED = ["stft", "stft_adjoint", "stft_adjoint_mode", "mel", "mel_adjoint", "cepstra", "spectral", "contrast",
          "rms", "rms_adjoint"]
REFLECTED = "reflect padding of {} samples needs a longer signal, got 0"  # the pad: n_fft // 2


def outcome(op, samples, n_fft, center):
    """The refusal every module gives, or None where they all frame the signal."""
    name = rf"^(INVALID_ARGUMENT: )?{op}(_signal)?: "
    if not center and samples < n_fft:
        return name + f"input of {samples} samples is shorter than (n_fft|frame_length) with center=False$"
    if center and samples == 0 and n_fft == 1:
        return name + NO_FRAME + "$"  # no padding: no frame, whatever the padding would read
    if center and samples == 0 and not op.startswith("rms"):
        return name + REFLECTED.format(n_fft // 2) + "$"  # nothing to reflect; rms reads an empty signal as zeros
    return None


def framed_row(op, samples, n_fft, hop, center):
    refusal = outcome(op, samples, n_fft, center)
    # `_metal` refuses a centred signal not longer than its pad, which `_cpu` folds: compared where both frame it.
    agree = refusal is not None or not center or samples > n_fft // 2 or op.startswith("rms")
    calls = framed_calls(op, samples, n_fft, hop, center)
    if not agree:
        calls = {k: v for k, v in calls.items() if k not in ("metal", "resident")}
    label = f"{samples} samples-n_fft {n_fft}-hop {hop}-{'centred' if center else 'uncentred'}"
    return row(op, "y", label, lambda: calls, refusal=refusal, tol=1e-4)


def framed_rows():
    """Refusals at n_fft 1 to 4; values (which compile kernels) at n_fft 1 and 2; hop 2 at n_fft 1, where the frame
    count of an empty signal depended on it (0 frames at hop 1, 1 at hop 2)."""
    for op in FRAMED:
        for n_fft in (1, 2, 3, 4):
            for samples in (0, 1, 3):
                for center in (True, False):
                    for hop in ((1, 2) if n_fft == 1 else (1,)):
                        if outcome(op, samples, n_fft, center) is None and n_fft > 2:
                            continue
                        yield framed_row(op, samples, n_fft, hop, center)


FRAMED_ROWS = list(framed_rows()) + [
    row(op, "y", f"0 samples-n_fft {n_fft}-centred", lambda op=op, n_fft=n_fft: signal_entries(op, 0, n_fft, 1),
        refusal=rf"^{op}_signal: " + (NO_FRAME if n_fft == 1 else REFLECTED.format(n_fft // 2)) + "$")
    for op in ("spectral", "contrast") for n_fft in (1, 2, 4)
]


@pytest.mark.parametrize("calls, refusal, tol", FRAMED_ROWS)
def test_empty_and_short_signals(calls, refusal, tol):
    check(calls, refusal, tol)


# ---- route_explain's "refused": the text the call raises, None where it takes the length ----


def call_at(module, op, n):
    """op's call at length n in module, with every other argument one that it takes."""
    name = module.__name__.split(".")[-1]
    bins = max(n // 2 + 1, 0)
    y = np.zeros((1, 8), np.float32)
    if op in ("fft", "rfft"):
        if n >= 1:
            x = np.zeros((1, n), np.complex64 if op == "fft" else np.float32)
        else:
            x = np.zeros((1, 0), np.complex64 if op == "fft" else np.float32)  # a row of no points: n below 1
        if name == "_cpu":
            return (_cpu.fft_cpu(x, False) if op == "fft" else _cpu.rfft_cpu(x))
        return module.fft_staged(x, False) if op == "fft" else module.rfft_staged(x)
    hop = max(n // 4, 1)
    if op == "stft":
        fn = _cpu.stft_cpu if name == "_cpu" else module.stft_staged
        return fn(np.zeros((1, max(n, 8)), np.float32), "hann", n, hop, True, "power")
    if op == "mel":
        fn = _cpu.mel_cpu if name == "_cpu" else module.mel_staged
        return fn(np.zeros((1, max(n, 8)), np.float32), "hann", np.zeros((1, bins), np.float32), n, hop, True, 2.0,
                  "power")
    fn = _cpu.istft_cpu if name == "_cpu" else module.istft_staged
    return fn(np.zeros((1, 1, bins), np.complex64), "hann", n, hop, True, 0)


OPS = ["fft", "rfft", "stft", "mel", "istft"]


@pytest.mark.parametrize("n", [0, -5, -2, 1, 2, 2**24, 2**23 * 3 + 1])
@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("module", ["_cpu", "_metal"])
def test_route_explain_refused_is_the_calls_text(module, op, n):
    """Lengths below 1 were described as a length of 1 taken ("refused" None in `_metal`, no key in `_cpu`). Every
    call here is refused or takes a few samples: the big lengths only where the device refuses them (n is 2^24 or
    past 2^24 odd and prime-rich), and `_cpu` is called below 2 only."""
    import importlib

    mod = importlib.import_module(f"tonvik.{module}")
    refused = mod.route_explain(op, n)["refused"]
    if module == "_cpu" and n > 2:
        assert refused is None  # _cpu transforms every length; the call would take seconds at 2^24
        return
    if refused is None:
        assert n in (1, 2), "a length the device takes is called only where it is small"
        call_at(mod, op, n)
        return
    with pytest.raises((ValueError, RuntimeError)) as err:
        call_at(mod, op, n)
    assert str(err.value) == refused


@pytest.mark.parametrize("n", [2**31, -(2**31) - 1, 2**40])
@pytest.mark.parametrize("op", ["stft", "mel", "istft"])
@pytest.mark.parametrize("module", ["_cpu", "_metal"])
def test_route_explain_outside_the_int_range(module, op, n):
    """The STFT family takes n_fft as a C int, so pybind11 refuses a length outside its range with TypeError before
    the entry runs. route_explain raised ValueError above the range and said "n_fft must be positive" below it."""
    import importlib

    mod = importlib.import_module(f"tonvik.{module}")
    got = mod.route_explain(op, n)
    assert got["n_fft"] == n
    assert got["refused"] == (f"{op}: n_fft outside the 32-bit int range (the call raises TypeError: incompatible "
                              "function arguments)")
    y, fb, Z = np.zeros((1, 8), np.float32), np.zeros((1, 5), np.float32), np.zeros((1, 1, 5), np.complex64)
    cpu = module == "_cpu"
    calls = {
        "stft": lambda: (_cpu.stft_cpu if cpu else mod.stft_staged)(y, "hann", n, 1, True, "power"),
        "mel": lambda: (_cpu.mel_cpu if cpu else mod.mel_staged)(y, "hann", fb, n, 1, True, 2.0, "power"),
        "istft": lambda: (_cpu.istft_cpu if cpu else mod.istft_staged)(Z, "hann", n, 1, True),
    }
    with pytest.raises(TypeError, match="incompatible function arguments"):
        calls[op]()
