"""_metal.route_explain: the GPU route of a length, read from the planners without running anything."""

import json
import math

import numpy as np
import pytest

from tonvik import _cpu, _metal

T = _metal._testing
INT_MAX = 2**31 - 1


def fft_dict(op, n_fft, frame_len, schedule, rader_prime, bluestein, smem, core, staged, split=None, cap=32768):
    d = {"op": op, "n_fft": n_fft, "odd": n_fft % 2 == 1, "pow2": n_fft > 1 and n_fft & (n_fft - 1) == 0,
         "frame_len": frame_len, "schedule": schedule, "rader_prime": rader_prime, "bluestein": bluestein,
         "smem": smem, "smem_cap": cap}
    if split:
        d["n1"], d["n2"] = split
    d.update(core=core, staged=staged, refused=None)
    return d


def stft_dict(n_fft, frame_len, schedule, rader_prime, bluestein, smem, core, staged, two_for_one, split=None):
    d = fft_dict("stft", n_fft, frame_len, schedule, rader_prime, bluestein, smem, core, staged)
    del d["refused"]
    d["two_for_one"] = two_for_one
    if split is not None:
        d["n1"], d["n2"] = split
    d["refused"] = None
    return d


EXPECTED = [
    fft_dict("fft", 1024, 1024, [16, 8, 8], 0, False, 8192, "cooley_tukey", False),
    # 8 * (1088 + 64 * 17 + 64): the Rader scratch of 17 counts; Bluestein needs no four-step test.
    fft_dict("fft", 1088, 1088, [16, 4, 17], 17, True, 17920, "bluestein", False),
    fft_dict("fft", 1000, 1000, [8, 5, 5, 5], 0, False, 8000, "mixed", False),
    fft_dict("rfft", 1024, 512, [8, 8, 8], 0, False, 4096, "cooley_tukey", False),
    fft_dict("rfft", 1023, 1023, [11, 3, 31], 31, True, 8 * (1023 + 33 * 31 + 33), "bluestein", False),
    # A length below 1 is described as 1, refused as the transforms refuse it.
    {**fft_dict("fft", 0, 1, [], 0, False, 8, "mixed", False), "refused": "fft: n must be positive"},
    fft_dict("fft", 1, 1, [], 0, False, 8, "mixed", False),
    fft_dict("rfft", 1, 1, [], 0, False, 8, "mixed", False),
    fft_dict("rfft", 2, 1, [], 0, False, 8, "cooley_tukey", False),
    stft_dict(45, 45, [9, 5], 0, False, 360, "mixed", False, False),
    # 51 = 3 * 17 leaves a cofactor: staged, yet an odd frame has no half to split.
    stft_dict(51, 51, [3, 17], 17, True, 8 * (51 + 3 * 17 + 3), "four_step", True, False),
    stft_dict(646, 323, [323], 0, True, 2584, "four_step", True, False, (0, 0)),
    stft_dict(1000, 500, [5, 5, 5, 4], 0, False, 4000, "mixed", False, False),
    stft_dict(512, 256, [16, 16], 0, False, 2048, "warp", False, False),
    stft_dict(1024, 512, [8, 8, 8], 0, False, 4096, "cooley_tukey", False, False),
    stft_dict(2048, 1024, [16, 8, 8], 0, False, 8192, "ept16", False, False),
    # The STFT operations run 1 through the odd kernel, as they do.
    stft_dict(1, 1, [], 0, False, 8, "mixed", False, False),
    # factorize(0) leaves 0: the staging test asks for staged kernels, whose split does not exist.
    {**stft_dict(0, 1, [], 0, False, 8, "four_step", True, False, (0, 0)), "refused": "stft: n_fft must be positive, got 0"},
]


@pytest.mark.parametrize("want", EXPECTED, ids=lambda d: f"{d['op']}-{d['n_fft']}")
def test_whole_dicts_in_key_order(want):
    got = _metal.route_explain(want["op"], want["n_fft"])
    assert list(got.items()) == list(want.items())
    for op in ("mel", "istft") if want["op"] == "stft" else ():
        refused = want["refused"] and want["refused"].replace("stft", op, 1)
        assert list(_metal.route_explain(op, want["n_fft"]).items()) == list({**want, "op": op, "refused": refused}.items())


@pytest.mark.parametrize(
    "op, n_fft, want",
    [
        # 8192 bytes no longer fit: the 32 x 32 split of the factored FFT.
        ("fft", 1024, fft_dict("fft", 1024, 1024, [16, 8, 8], 0, False, 8192, "four_step", True, (32, 32), 4096)),
        # A cofactor keeps the Bluestein route at any size.
        ("fft", 1088, fft_dict("fft", 1088, 1088, [16, 4, 17], 17, True, 17920, "bluestein", False, None, 4096)),
        ("rfft", 1024, fft_dict("rfft", 1024, 512, [8, 8, 8], 0, False, 4096, "cooley_tukey", False, None, 4096)),
    ],
)
def test_small_threadgroup_memory_picks_the_four_step_split(monkeypatch, op, n_fft, want):
    monkeypatch.setenv("TONVIK_METAL_TG_MEMORY", "4096")
    assert list(_metal.route_explain(op, n_fft).items()) == list(want.items())


def test_small_threadgroup_memory_stages_stft_lengths(monkeypatch):
    monkeypatch.setenv("TONVIK_METAL_TG_MEMORY", "4096")
    # 8 * 1024 bytes exceed 4096: staged through the 16 x 32 split of the 512-point transform.
    d = _metal.route_explain("stft", 1024)
    assert list(d.items())[-6:] == [("core", "four_step"), ("staged", True), ("two_for_one", False),
                                    ("n1", 16), ("n2", 32), ("refused", None)]
    assert _metal.route_explain("stft", 512)["core"] == "warp"


def is_prime(x):
    return x >= 2 and all(x % d for d in range(2, math.isqrt(x) + 1))


def smooth13(x):
    for p in (2, 3, 5, 7, 11, 13):
        while x % p == 0:
            x //= p
    return x == 1


LENGTHS = [0, 1, 2, 3, 15, 16, 17, 34, 45, 51, 97, 128, 255, 256, 289, 441, 646, 961, 999, 1000, 1023, 1024,
           1088, 2047, 2048, 4096, 4097, 6000, 8191, 16384, 40000, 65536, 65537, 102400]


@pytest.mark.parametrize("op", ["fft", "rfft", "stft", "mel", "istft"])
def test_schedule_and_memory_agree_with_the_length(op):
    for n in LENGTHS:
        d = _metal.route_explain(op, n)
        L = d["frame_len"]
        assert L == max(n if op == "fft" or n % 2 else n // 2, 1)
        assert math.prod(d["schedule"]) == L
        assert d["bluestein"] == (not smooth13(L))
        assert all(r in (16, 13, 11, 9, 8, 7, 5, 4, 3, 2) for r in d["schedule"][: len(d["schedule"]) - d["bluestein"]])
        p = next((f for f in d["schedule"] if f > 13 and is_prime(f)), 0)
        assert d["rader_prime"] == p
        assert d["smem"] == 8 * (L + (L // p * p + L // p if p else 0))
        if "n1" in d and d["n1"]:
            assert d["n1"] * d["n2"] == (L if op in ("fft", "rfft") else n // 2)
            assert smooth13(d["n1"]) and smooth13(d["n2"])
        # Both backends read the same factorisation.
        cpu = _cpu.route_explain(op, n)
        assert (d["frame_len"], d["rader_prime"]) == (cpu["frame_len"], cpu["rader_prime"])


TOO_LONG = "metal fft: n too large for the device's threadgroup memory"
# With 32 KiB of threadgroup memory a factor of the two-pass FFT holds at most 3855 points: every length up to
# 7372800 goes (a split, or Bluestein's method over a padded 5-smooth split of at most 3840^2 points); past it only
# products of two 13-smooth factors that fit, the last 3850^2. 2^23 = 2048 x 4096 has none; 2^22 = 2048^2 does.
FFT_LENGTHS = [(2**22, None), (7372800, None), (7372800 + 37, TOO_LONG), (2**23, TOO_LONG), (3840 * 3850, None),
               (3850**2, None), (3850**2 + 1, TOO_LONG), (3850 * 3852, TOO_LONG), (INT_MAX, TOO_LONG)]


@pytest.mark.parametrize("n, refused", FFT_LENGTHS)
def test_refused_lengths_are_named_and_raise_what_they_say(n, refused):
    """fft: the length itself; rfft: its half where that splits, else the whole; the STFT family: the frames'
    transform (the half of an even n_fft, the whole of an odd one). 7372837 is prime."""
    assert _metal.route_explain("fft", n)["refused"] == refused
    for op in ("rfft", "stft", "mel", "istft"):
        if 2 * n <= INT_MAX:
            assert _metal.route_explain(op, 2 * n)["refused"] == refused
        if n % 2 and op != "rfft":
            assert _metal.route_explain(op, n)["refused"] == refused
    if refused and n < 2**24:
        with pytest.raises(RuntimeError) as info:
            _metal.fft_staged(np.zeros((1, n), np.complex64), False)
        assert str(info.value) == refused
        with pytest.raises(RuntimeError) as info:
            _metal.rfft_staged(np.zeros((1, 2 * n), np.float32))
        assert str(info.value) == refused


def test_refusal_of_a_staged_stft_length(run_python):
    """The STFT of 2^24 points: its 2^23-point halves neither split nor pad, and the call raises what route_explain
    says, before its work buffers are taken. In a child: the window table of 2^24 points stays for the process."""
    out = run_python(
        "import numpy as np; from tonvik import _metal\n"
        "print(_metal.route_explain('stft', 2**24)['refused'])\n"
        "try: _metal.stft_staged(np.zeros((1, 2**23 + 1), np.float32), 'hann', 2**24, 2**22, True, 'magnitude')\n"
        "except RuntimeError as e: print(e)\n"
    )
    assert out.splitlines() == [TOO_LONG, TOO_LONG]


@pytest.mark.parametrize("op", ["fft", "rfft"])
def test_largest_int_answers_with_its_prime(op):
    d = _metal.route_explain(op, INT_MAX)
    assert d["schedule"] == [INT_MAX] and d["rader_prime"] == INT_MAX
    assert d["smem"] == 8 * (INT_MAX + INT_MAX + 1) and d["core"] == "bluestein"


def test_prec_is_ignored_and_ops_are_case_sensitive():
    for op, n in [("fft", 1000), ("rfft", 1023), ("stft", 646), ("mel", 45), ("istft", 2048)]:
        assert list(_metal.route_explain(op, n, 0).items()) == list(_metal.route_explain(op, n, prec=1).items())
    for op in ("STFT", "Fft", "", "cqt"):
        with pytest.raises(ValueError) as info:
            _metal.route_explain(op, 1024)
        assert str(info.value) == "route_explain: unknown op " + op


def test_nothing_is_compiled():
    keys, counters = T.pipeline_keys(), T.standin_counters()
    for op in ("fft", "rfft", "stft", "mel", "istft"):
        for n in (45, 646, 1024, 4096):
            _metal.route_explain(op, n)
    assert T.pipeline_keys() == keys and T.standin_counters() == counters


def test_without_a_device_every_op_reports_it(run_python):
    code = (
        "import json; from tonvik import _metal\n"
        "errors = []\n"
        "for op in ('fft', 'rfft', 'stft', 'mel', 'istft', 'STFT'):\n"
        "    try: _metal.route_explain(op, 1024)\n"
        "    except RuntimeError as e: errors.append(str(e))\n"
        "print(json.dumps(errors))\n"
    )
    assert json.loads(run_python(code, TONVIK_METAL_NO_DEVICE="1")) == ["no Metal device available"] * 6
