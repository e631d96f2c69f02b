"""Shared by the _metal test files: GPU-resident tensors with canary bytes around them."""
import numpy as np
import pytest

from tonvik import _metal

T = _metal._testing

CANARY = bytes(range(0xA0, 0xB0)) * 4  # 64 bytes, no float or complex of them is 0
# DLPack (code, bits) of the numpy dtypes the resident entries see.
DL_TYPES = {np.dtype(np.float16): (2, 16), np.dtype(np.float32): (2, 32), np.dtype(np.float64): (2, 64),
            np.dtype(np.complex64): (5, 64), np.dtype(np.complex128): (5, 128)}


class DeviceTensor:
    """A test buffer holding offset canary bytes, the tensor, and CANARY; the capsule describes the tensor at its
    byte offset."""

    def __init__(self, data, offset=0, shape=None, dl=None, maker="make_mps_dlpack"):
        data = np.ascontiguousarray(data)
        self.nbytes = data.nbytes
        self.offset = offset
        self.addr = T.buffer(self.offset + self.nbytes + len(CANARY))
        self.dtype = data.dtype
        T.write(self.addr, 0, self._head() + data.tobytes() + CANARY)
        shape = list(data.shape if shape is None else shape)
        code, bits = dl or DL_TYPES[data.dtype]
        make = _metal.make_mps_dlpack if maker == "make_mps_dlpack" else T.capsule
        self.cap = make(self.addr, self.offset, shape, code, bits)
        self.shape = data.shape

    def _head(self):
        return (CANARY * (self.offset // len(CANARY) + 1))[: self.offset]

    def read(self):
        return np.frombuffer(T.read(self.addr, self.offset, self.nbytes), self.dtype).reshape(self.shape)

    def untouched(self):
        """True while the bytes around the tensor are as written."""
        head = T.read(self.addr, 0, self.offset)
        return head == self._head() and T.read(self.addr, self.offset + self.nbytes, len(CANARY)) == CANARY

    def free(self):
        T.free(self.addr)


def resident(fn, x, out_like, *args, in_offset=0, out_offset=0, maker="make_mps_dlpack", shape=None, dl=None):
    """fn(in_cap, out_cap, *args) on device copies of x and of an output shaped as out_like (both described with
    shape and dl when given); returns the output, having checked that neither call touched a byte outside its
    tensors and that the input is unchanged."""
    src = DeviceTensor(x, in_offset, shape=shape, dl=dl, maker=maker)
    dst = DeviceTensor(np.full_like(out_like, 7), out_offset, shape=shape, dl=dl, maker=maker)
    try:
        fn(src.cap, dst.cap, *args)
        assert src.untouched() and dst.untouched()
        assert np.array_equal(src.read(), np.ascontiguousarray(x), equal_nan=True)
        return dst.read().copy()
    finally:
        src.free()
        dst.free()


def resident_many(fn, inputs, out_like, *args, offsets=None, out_offset=0):
    """fn(*input caps, out_cap, *args) on device copies of the inputs (at the byte offsets given) and of an output
    shaped as out_like; returns the output, having checked that no byte outside the tensors changed and that the
    inputs are unchanged."""
    offsets = offsets or [0] * len(inputs)
    srcs = [DeviceTensor(x, off) for x, off in zip(inputs, offsets)]
    dst = DeviceTensor(np.full_like(out_like, 7), out_offset)
    try:
        fn(*[s.cap for s in srcs], dst.cap, *args)
        for s, x in zip(srcs, inputs):
            assert s.untouched() and np.array_equal(s.read(), np.ascontiguousarray(x), equal_nan=True)
        assert dst.untouched()
        return dst.read().copy()
    finally:
        for t in srcs + [dst]:
            t.free()


def check_errors(cases, tensors):
    """Each (call, exception type, text) case raises that type with the text in its message; the device tensors
    are freed however the cases end."""
    try:
        for call, err, text in cases:
            with pytest.raises(err) as info:
                call()
            assert text in str(info.value)
    finally:
        for t in tensors:
            t.free()


def complex32(rng, rows, n):
    """(rows, n, 2) float16 values uniform in [-1, 1]: rows of complex32 elements."""
    return rng.uniform(-1, 1, (rows, n, 2)).astype(np.float16)


def rel_err(got, want):
    return np.linalg.norm(got - want) / np.linalg.norm(want)


def crandn(rng, *shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def ref_spectrum(y, n_fft, hop, window="hann"):
    """float64 (batch, frames, n_fft // 2 + 1): reflect-padded (centred) frames times the periodic window, rfft."""
    y = np.pad(np.asarray(y, np.float64), ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    count = (y.shape[1] - n_fft) // hop + 1
    frames = y[:, np.arange(count)[:, None] * hop + np.arange(n_fft)[None, :]]
    import scipy.signal

    return np.fft.rfft(frames * scipy.signal.get_window(window, n_fft, fftbins=True), axis=-1)


def mel_linearised(X, dX, fb, power, output, eps):
    """The float64 derivative (batch, n_mels, frames) of the mel spectrogram at spectrum X in the direction dX:
    band sums of |X| (power 1) or |X|^2, in dB (10 log10(sum + eps)) for output "db"."""
    re = (np.conj(X) * dX).real
    dP = re / np.maximum(np.abs(X), 1e-300) if power == 1 else 2 * re
    dM = np.einsum("mk,btk->bmt", fb, dP)
    if output != "db":
        return dM
    M = np.einsum("mk,btk->bmt", fb, np.abs(X) if power == 1 else np.abs(X) ** 2)
    return 10 / np.log(10) * dM / (M + eps)


def crowded(fb):
    """A copy of the filterbank with a third band weighting a bin two bands already share."""
    fb = fb.copy()
    k = int(np.flatnonzero(np.count_nonzero(fb, axis=0) == 2)[0])
    fb[np.flatnonzero(fb[:, k] == 0)[0], k] = 0.5
    return fb


FILTERBANKS = ["triangles", "librosa", "crowded", "three", "five", "dense", "single", "empty_bins"]


def filterbank(kind, n_mels, n_fft):
    """A (bands, n_fft // 2 + 1) filterbank of the kind: triangles on the mel scale, librosa's (Slaney), one bin
    with a third band, every bin weighted by 3 or 5 bands at random (runs with zeros inside), all bands on every
    bin, a single band, or triangles with every third bin and two bands empty."""
    import warnings

    from plan_tables import mel_filterbank

    nb = n_fft // 2 + 1
    rng = np.random.default_rng([n_mels, n_fft])
    if kind in ("three", "five"):
        fb = np.zeros((n_mels, nb))
        c = 3 if kind == "three" else 5
        for k in range(nb):
            fb[rng.choice(n_mels, c, replace=False), k] = rng.uniform(0.1, 1, c)
        return fb
    if kind == "librosa":
        import librosa

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # empty filters at small n_fft
            return librosa.filters.mel(sr=16000, n_fft=n_fft, n_mels=n_mels).astype(np.float64)
    if kind == "dense":
        return rng.uniform(0.1, 1, (n_mels, nb))
    if kind == "single":
        return rng.uniform(0.1, 1, (1, nb))
    fb = mel_filterbank(n_mels, n_fft)
    if kind == "crowded":
        return crowded(fb)
    if kind == "empty_bins":
        fb[:, ::3] = 0
        fb[[2, n_mels // 2]] = 0
    return fb


def ref_istft(Z, window, n_fft, hop, center, length):
    """float64 weighted overlap-add: irfft, window, sum, divide by the squared-window envelope (0 at or below 1e-8)."""
    import scipy.signal

    w = scipy.signal.get_window(window, n_fft, fftbins=True) if isinstance(window, str) else np.asarray(window)
    batch, frames, _ = Z.shape
    out_len = (frames - 1) * hop + n_fft
    y = np.zeros((batch, out_len))
    env = np.zeros(out_len)
    fr = np.fft.irfft(Z.astype(np.complex128), n_fft, axis=-1) * w
    for t in range(frames):
        y[:, t * hop:t * hop + n_fft] += fr[:, t]
        env[t * hop:t * hop + n_fft] += w * w
    y = np.where(env > 1e-8, y / np.where(env > 1e-8, env, 1), 0)
    pad = n_fft // 2 if center else 0
    L = min(length if length >= 0 else out_len - 2 * pad, out_len - pad)
    return y[:, pad:pad + L]


def ref_contrast(m, bt, bq, amin, linear):
    """float64 contrast of every row of m (rows, bins) by an exact sort (NaN sorts last): (rows, n_bands)."""
    m = np.asarray(m, np.float64)
    out = np.zeros((m.shape[0], len(bq)))
    for i, q in enumerate(bq):
        s = np.sort(m[:, bt[i]:bt[i + 1]], axis=1)
        vv, pv = s[:, :q].mean(1), s[:, -q:].mean(1)
        db = 10 / np.log(10) * (np.log(np.maximum(pv, amin)) - np.log(np.maximum(vv, amin)))
        out[:, i] = pv - vv if linear else db
    return out
