# make demo   set up (Debian packages, .venv, PyPI packages), build, run the demonstration (writes build/spectrogram.png)
# make test   set up, build, run every test: C++ (optimised, scalar SIMD fallback, sanitized) and Python
# make bench  the C++ micro-benchmarks, then the Python benchmarks of bench/ (tonvik against numpy, scipy, pyFFTW)
SHELL := /bin/bash
PY := .venv/bin/python
JOBS ?= $(shell nproc)
CMAKE := .venv/bin/cmake
CPP_CONFIG = -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja -DTONVIK_BUILD_PYTHON=OFF -DTONVIK_BUILD_CPP_TESTS=ON \
    -DPython_EXECUTABLE=$(CURDIR)/$(PY)

.PHONY: demo test setup build test-cpp test-scalar test-sanitize test-python bench clean

demo: build
	$(PY) -m pip install -q -r requirements-demo.txt
	$(PY) demo/demo.py

test: test-cpp test-scalar test-sanitize test-python

setup:
	@bash scripts/bootstrap.sh

build: setup
	$(PY) -m pip install -q --no-build-isolation \
	    -C cmake.define.TONVIK_BUILD_TESTING_MODULE=ON -C build.verbose=false .

test-cpp: setup
	$(CMAKE) -S . -B build/cpp $(CPP_CONFIG) -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build build/cpp -j $(JOBS)
	cd build/cpp && ../../.venv/bin/ctest --output-on-failure -j $(JOBS)

# The engine once more on the scalar fallback of its SIMD layer.
test-scalar: setup
	$(CMAKE) -S . -B build/scalar $(CPP_CONFIG) -DCMAKE_BUILD_TYPE=Release -DTONVIK_SIMD_SCALAR=ON >/dev/null
	$(CMAKE) --build build/scalar -j $(JOBS)
	cd build/scalar && ../../.venv/bin/ctest --output-on-failure

# Also builds the _cpu module sanitized, for the Python tests of its array readers.
test-sanitize: setup
	$(CMAKE) -S . -B build/sanitize $(CPP_CONFIG) -DCMAKE_BUILD_TYPE=Debug -DTONVIK_SANITIZE=ON \
	    -DTONVIK_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	    -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" >/dev/null
	$(CMAKE) --build build/sanitize -j $(JOBS)
	cd build/sanitize && UBSAN_OPTIONS=print_stacktrace=1 \
	    ../../.venv/bin/ctest --output-on-failure -j $(JOBS)

bench: setup
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
	    -DTONVIK_BUILD_PYTHON=OFF -DTONVIK_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build build/bench -j $(JOBS)
	build/bench/row_fft_bench
	build/bench/engine_bench
	build/bench/plane_roof
	build/bench/metal_platform_bench
	build/bench/metal_runtime_bench
	$(PY) -m pip install -q -r requirements-bench.txt
	$(PY) bench/fft.py
	$(PY) bench/stft.py
	$(PY) bench/cqt.py
	$(PY) bench/features.py
	$(PY) bench/conv.py
	$(PY) bench/spectral.py
	$(PY) bench/lfilter.py
	$(PY) bench/metal_fft.py
	$(PY) bench/ffi.py

test-python: build
	$(PY) -m pytest -q

clean:
	rm -rf build
