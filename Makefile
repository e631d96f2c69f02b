# make demo   set up (Debian packages, .venv, PyPI packages), build, run the demonstration (writes build/spectrogram.png)
# make test   set up, build, run every test: C++ (optimised, scalar SIMD fallback, sanitized) and Python
# make bench  set up, build, the C++ micro-benchmarks, then every Python benchmark of bench/ (tonvik against numpy, scipy, pyFFTW)
# make setup  install what is missing: Debian packages (as root), .venv, the PyPI packages of requirements-dev.txt
# make build  set up, build the package and pip-install it into .venv (JOBS=n parallel jobs, default every core)
# make test-cpp, test-scalar, test-sanitize, test-python   one part of make test each
# make clean  remove build/ (the build trees; .venv and the GPU kernel cache in ~/.cache/tonvik stay)
# make help   this list
SHELL := /bin/bash
PY := .venv/bin/python
JOBS ?= $(shell nproc)
CMAKE := .venv/bin/cmake
CTEST := $(CURDIR)/.venv/bin/ctest
CONFIG = -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY)
# One optimised tree builds the package, the C++ tests and the benchmarks: the
# kernels compile once for all three, and pip installs from it.
RELEASE := build/release
BENCH_FULL := features.py conv.py lfilter.py companion.py metal_fft.py metal_stft.py metal_mel.py metal_cepstra.py \
    metal_spectral.py metal_contrast.py metal_istft.py metal_cqt.py metal_cqt_adjoint.py metal_icqt.py
BENCH_QUICK := fft.py stft.py cqt.py spectral.py ffi.py ffi_floor.py loaded.py

.PHONY: demo help test setup build test-cpp test-scalar test-sanitize test-python bench clean

demo: build
	$(PY) -m pip install -q -r requirements-demo.txt
	$(PY) demo/demo.py

# The targets, from the list at the top of this file.
help:
	@sed -n 's/^# make /make /p' $(firstword $(MAKEFILE_LIST))

test: test-cpp test-scalar test-sanitize test-python

setup:
	@bash scripts/bootstrap.sh

build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation -C build-dir=$(RELEASE) \
	    -C cmake.define.TONVIK_BUILD_TESTING_MODULE=ON -C build.verbose=false .

test-cpp: build
	$(CMAKE) -S . -B $(RELEASE) -DTONVIK_BUILD_CPP_TESTS=ON >/dev/null
	$(CMAKE) --build $(RELEASE) -j $(JOBS)
	cd $(RELEASE) && $(CTEST) --output-on-failure -j $(JOBS)

# The FFT engine and the CPU kernels once more on the scalar fallback of their
# SIMD layer, with the C++ tests that include them (tests/cpp/CMakeLists.txt).
test-scalar: setup
	$(CMAKE) -S . -B build/scalar $(CONFIG) -DTONVIK_BUILD_PYTHON=OFF -DTONVIK_BUILD_CPP_TESTS=ON \
	    -DCMAKE_BUILD_TYPE=Release -DTONVIK_SIMD_SCALAR=ON >/dev/null
	$(CMAKE) --build build/scalar -j $(JOBS) --target tonvik_cpp_tests
	cd build/scalar && $(CTEST) --output-on-failure -j $(JOBS)

# The C++ tests and a sanitized _cpu module, for the Python tests of its array readers.
test-sanitize: setup
	$(CMAKE) -S . -B build/sanitize $(CONFIG) -DCMAKE_BUILD_TYPE=Debug -DTONVIK_SANITIZE=ON \
	    -DTONVIK_BUILD_CPP_TESTS=ON -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" >/dev/null
	$(CMAKE) --build build/sanitize -j $(JOBS) --target tonvik_cpp_tests tonvik_metal_tests _cpu
	cd build/sanitize && UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) --output-on-failure -j $(JOBS)

# Every benchmark of bench/, the long ones in their --quick form (bench/README.md
# says which); bench/ab.py compares the installed build with itself, which
# shows the spread an A/B of two builds has to beat.
bench: build
	$(CMAKE) -S . -B $(RELEASE) -DTONVIK_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build $(RELEASE) -j $(JOBS)
	$(RELEASE)/row_fft_bench
	$(RELEASE)/engine_bench
	$(RELEASE)/plane_roof
	$(RELEASE)/metal_platform_bench
	$(RELEASE)/metal_runtime_bench
	$(PY) -m pip install -q -r requirements-bench.txt
	set -e; for script in $(BENCH_FULL); do echo "== bench/$$script"; $(PY) bench/$$script; done
	set -e; for script in $(BENCH_QUICK); do echo "== bench/$$script --quick"; $(PY) bench/$$script --quick; done
	site=$$($(PY) -c 'import os, tonvik; print(os.path.dirname(os.path.dirname(tonvik.__file__)))'); \
	    echo "== bench/ab.py (this build against itself)"; $(PY) bench/ab.py $$site $$site --rounds 2

test-python: build
	$(PY) -m pytest -q

clean:
	rm -rf build
