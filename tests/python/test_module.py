"""The _cpu module's own functions, import and environment handling."""

import importlib
import math
import os
import sys

import pytest

from tonvik import _cpu


def test_module_basics():
    assert _cpu.abi_version() == 3
    assert _cpu.__doc__ == "tonvik CPU backend (SIMD transforms, numpy in/out)"
    names = ["abi_version", "set_num_threads", "get_num_threads", "drain_pool", "clear_plans",
             "plan_cache_size", "set_blue_mult", "blue_mult"]
    for name in names:
        assert callable(getattr(_cpu, name))


def test_fresh_process_state(run_python):
    code = "from tonvik import _cpu; print(_cpu.blue_mult(), _cpu.plan_cache_size())"
    assert run_python(code) == "6.0 0"


@pytest.mark.parametrize("n, stored", [(-5, 0), (0, 0), (1, 1), (7, 7), (100000, 100000)])
def test_set_num_threads(n, stored):
    try:
        _cpu.set_num_threads(n)
        assert _cpu.get_num_threads() == stored
    finally:
        _cpu.set_num_threads(0)


@pytest.mark.parametrize("value", [2.5, -1.0, 0.0, math.inf])
def test_blue_mult_stores_anything(value):
    try:
        _cpu.set_blue_mult(value)
        assert _cpu.blue_mult() == value
    finally:
        _cpu.set_blue_mult(6.0)


def test_blue_mult_nan():
    try:
        _cpu.set_blue_mult(float("nan"))
        assert math.isnan(_cpu.blue_mult())
    finally:
        _cpu.set_blue_mult(6.0)


def test_wrong_argument_type():
    with pytest.raises(TypeError):
        _cpu.set_num_threads("four")
    with pytest.raises(TypeError):
        _cpu.set_blue_mult("x")


def test_reimport_yields_the_same_populated_module():
    before = _cpu.abi_version
    del sys.modules["tonvik._cpu"]
    again = importlib.import_module("tonvik._cpu")
    assert again is _cpu
    assert again.abi_version is before


def test_plan_cache_functions():
    _cpu.clear_plans()
    assert _cpu.plan_cache_size() == 0
    _cpu.drain_pool()


@pytest.mark.parametrize(
    "tonvik_env, omp_env, expected",
    [
        (None, None, 0),
        ("4", None, 4),
        ("0", "3", 0),  # automatic, and OMP_NUM_THREADS is not consulted
        ("8threads", None, 8),
        (" 12", None, 12),
        ("4096", None, 4096),
        ("4097", "3", 3),
        ("-1", "3", 3),
        ("abc", "3", 3),
        (None, "0", 0),
        (None, "4,2", 4),
        (None, "5000", 0),
    ],
)
def test_thread_setting_from_environment(run_python, tonvik_env, omp_env, expected):
    code = "from tonvik import _cpu; print(_cpu.get_num_threads())"
    assert run_python(code, TONVIK_NUM_THREADS=tonvik_env, OMP_NUM_THREADS=omp_env) == str(expected)


def test_environment_is_read_once_at_import(run_python):
    code = ("import os; from tonvik import _cpu; os.environ['TONVIK_NUM_THREADS'] = '9';"
            "import importlib, sys; del sys.modules['tonvik._cpu'];"
            "print(importlib.import_module('tonvik._cpu').get_num_threads())")
    assert run_python(code, TONVIK_NUM_THREADS="3") == "3"
