"""tonvik: audio spectral transforms with CPU, XLA FFI and Metal backends."""

from tonvik import _cpu

__all__ = ["_cpu"]
