# Every target runs inside the Python 3.14 environment of tools/pyenv: the machine's own
# python3.14 when it has NumPy and pybind11 >= 3, otherwise a Debian sid root that is built
# once in ~/.cache/deravirazev (see README).
MODE := $(shell tools/pyenv mode)
BUILD_DIR ?= build/$(MODE)
PYENV := tools/pyenv run

.PHONY: all env build test test-cpp test-python test-env test-build check-stubs stubs check-install check-sanitize fuzz clean demo

all: build

env:
	@tools/pyenv ensure >/dev/null

build: env
	$(PYENV) tools/build $(BUILD_DIR)

test-cpp: build
	$(PYENV) ctest --test-dir $(BUILD_DIR) --output-on-failure

test-python: build
	$(PYENV) env PYTHONPATH=$(BUILD_DIR) python3.14 -m pytest -q tests/python

test: test-cpp test-python test-validation check-stubs test-env test-build

# Runs on the machine: a script in a temporary folder of the machine, run through tools/pyenv
# from the top folder and from its own, must leave its files on the machine.
test-env: env
	tools/test-env

# Runs on the machine: tools/build on a small project, whose changed -D options must reach
# an existing build folder.
test-build: env
	tools/test-build

# Physics validation (tests/validation): the records against what the example files imply,
# a table of measurement, expectation and tolerance per check. test-validation is the quick
# form; validate runs it with full statistics (a minute or two) and writes the table to
# $(BUILD_DIR)/validation.md, then draws the comparisons (tools/validation_figures.py) into
# $(BUILD_DIR)/validation/. VALIDATION_ARGS go to pytest (e.g. "--plant gain"), FIGURE_ARGS
# to the figures (e.g. "--docs docs" to refresh the README's copies, "--only nsb").
.PHONY: test-validation validate
test-validation: build
	$(PYENV) env PYTHONPATH=$(BUILD_DIR) python3.14 -m pytest -q -p no:cacheprovider tests/validation $(VALIDATION_ARGS)

validate: build
	$(PYENV) env PYTHONPATH=$(BUILD_DIR) VALIDATION_REPORT=$(BUILD_DIR)/validation.md \
		python3.14 -m pytest -q -p no:cacheprovider tests/validation --validation-full $(VALIDATION_ARGS)
	$(PYENV) env PYTHONPATH=$(BUILD_DIR) python3.14 tools/validation_figures.py --out $(BUILD_DIR)/validation $(FIGURE_ARGS)

# The type stub of the core: regenerated from the built package into the build folder, compared with the
# committed one, and used by mypy --strict on the examples (which also checks the stub
# itself). `make stubs` rewrites the committed stub after a change of the bindings.
STUB := python/deravirazev/_core.pyi
# The stubs of the modules that re-export a submodule of the core, written with it.
SUBMODULE_STUBS := python/deravirazev/sources.pyi python/deravirazev/coincidences.pyi

check-stubs: build
	$(PYENV) python3.14 tools/make_stubs.py $(BUILD_DIR) $(BUILD_DIR)/stubs/_core.pyi
	@for stub in $(STUB) $(SUBMODULE_STUBS); do \
		diff -u $$stub $(BUILD_DIR)/stubs/$$(basename $$stub) || { \
		echo "check-stubs: $$stub differs from the built core's stub; run make stubs" >&2; exit 1; }; done
	$(PYENV) env MYPYPATH=python python3.14 -m mypy --strict --cache-dir $(BUILD_DIR)/mypy-cache \
		python/deravirazev examples tools/make_stubs.py

stubs: build
	$(PYENV) python3.14 tools/make_stubs.py $(BUILD_DIR) $(STUB)

# `pip install .` into a new virtual environment of python3.14 (NumPy and the build
# requirements from the system, nothing downloaded): the module imports from there and its
# stub is installed next to it and found by mypy.
check-install: env
	$(PYENV) tools/check-install $(BUILD_DIR)

# The same suites against an AddressSanitizer + UndefinedBehaviorSanitizer build. The
# interpreter itself is not instrumented, so the ASan runtime is preloaded into it (with
# libstdc++, whose exception throwing ASan must intercept from the start) and leak
# detection, which would report the interpreter's own allocations, stays off there.
SAN_DIR ?= build/$(MODE)-sanitize
SAN_ENV := DERAVIRAZEV_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

check-sanitize: env
	$(PYENV) tools/build $(SAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDERAVIRAZEV_SANITIZE=ON
	$(PYENV) env ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(SAN_DIR) --output-on-failure
	$(PYENV) sh -c 'LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so.6)" $(SAN_ENV) \
		PYTHONPATH=$(SAN_DIR) python3.14 -m pytest -q -p no:cacheprovider tests/python'

# The C++ tests against a ThreadSanitizer build: cameras shared by threads, thread-local
# workspaces and interrupt hooks. The module is left out, as the interpreter is not
# instrumented.
.PHONY: check-tsan
TSAN_DIR ?= build/$(MODE)-tsan

check-tsan: env
	$(PYENV) tools/build $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDERAVIRAZEV_SANITIZE_THREAD=ON \
		-DDERAVIRAZEV_PYTHON=OFF
	$(PYENV) env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir $(TSAN_DIR) --output-on-failure

# The same suites against an unoptimised build with libstdc++'s assertions (checked
# indexing, distribution parameters and more), which optimised builds leave out.
.PHONY: check-debug
DEBUG_DIR ?= build/$(MODE)-debug

check-debug: env
	$(PYENV) tools/build $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS
	$(PYENV) ctest --test-dir $(DEBUG_DIR) --output-on-failure
	$(PYENV) env PYTHONPATH=$(DEBUG_DIR) python3.14 -m pytest -q -p no:cacheprovider tests/python

# The records on the standard library's own engine and distributions: a build with
# DERAVIRAZEV_STD_RANDOM=ON runs the C++ and Python tests, and its records, like those of the
# regular build (which draws with the project's types), must be the pinned ones.
.PHONY: check-std-random
STD_RANDOM_DIR ?= build/$(MODE)-std-random

check-std-random: build
	$(PYENV) tools/build $(STD_RANDOM_DIR) -DDERAVIRAZEV_STD_RANDOM=ON
	$(PYENV) ctest --test-dir $(STD_RANDOM_DIR) --output-on-failure
	$(PYENV) env PYTHONPATH=$(STD_RANDOM_DIR) python3.14 -m pytest -q -p no:cacheprovider tests/python
	$(PYENV) env PYTHONPATH=$(BUILD_DIR) python3.14 tools/records_fingerprint.py --check
	$(PYENV) env PYTHONPATH=$(STD_RANDOM_DIR) python3.14 tools/records_fingerprint.py --check

# Coverage-guided fuzzers (libFuzzer, clang) with both sanitizers, FUZZ_SECONDS each.
FUZZ_DIR ?= build/$(MODE)-fuzz
FUZZ_SECONDS ?= 60

fuzz: env
	$(PYENV) env CXX=clang++ tools/build $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DDERAVIRAZEV_FUZZ=ON -DDERAVIRAZEV_SANITIZE=ON -DDERAVIRAZEV_TESTS=OFF -DDERAVIRAZEV_PYTHON=OFF
	$(PYENV) tools/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build

# End-to-end demonstration: FlashCam camera and MultiPMT module, summary and figures
# (OUT=folder, default build/demo-output).
demo: build
	$(PYENV) env PYTHONPATH=$(BUILD_DIR) python3.14 examples/demo.py $(if $(OUT),--out $(OUT))

# Benchmarks (bench/run.py): the module against the floor of its random draws and against
# a dense NumPy implementation, in an optimised build of its own; BENCH_ARGS go to the
# driver (e.g. BENCH_ARGS="--workloads W1,W5"). bench-smoke runs one small workload once
# with the regular build, for CI; its timings are not checked.
.PHONY: bench bench-smoke
BENCH_DIR ?= build/$(MODE)-bench

bench: env
	$(PYENV) tools/build $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DDERAVIRAZEV_BENCH=ON -DDERAVIRAZEV_TESTS=OFF
	$(PYENV) python3.14 bench/run.py --build $(BENCH_DIR) $(BENCH_ARGS)

bench-smoke: build
	$(PYENV) cmake --build $(BUILD_DIR) --target deravirazev_floor
	$(PYENV) python3.14 bench/run.py --build $(BUILD_DIR) --smoke

# The random draws of Random.h against the standard library's. check-random runs the long
# forms of their tests (1e9 engine outputs, 1e8 draws of each distribution; about a minute);
# bench-random times one draw of each kind, std against Random.h, in the regular build
# folder (RANDOM_ARGS: repeats, then draws per run).
.PHONY: check-random bench-random

check-random: env
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || $(PYENV) tools/build $(BUILD_DIR)
	$(PYENV) cmake --build $(BUILD_DIR) --target deravirazev_tests
	$(PYENV) env DERAVIRAZEV_RANDOM_LONG=1 $(BUILD_DIR)/deravirazev_tests --gtest_filter='Random*'

bench-random: env
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || $(PYENV) tools/build $(BUILD_DIR)
	$(PYENV) cmake --build $(BUILD_DIR) --target deravirazev_random_draws
	$(PYENV) $(BUILD_DIR)/deravirazev_random_draws $(RANDOM_ARGS)

# Style and warnings: clang-format and ruff report what formatting would change, and a
# build with -Werror (C++ tests and the bench floor included) fails on any compiler warning.
# `make -k lint` runs all three parts even when one fails.
.PHONY: lint lint-cpp lint-python lint-werror
LINT_DIR ?= build/$(MODE)-lint
PY_SOURCES := python tests examples bench tools

lint: lint-cpp lint-python lint-werror

lint-cpp: env
	$(PYENV) sh -c '{ find include src tests -type f \( -name "*.h" -o -name "*.hpp" -o -name "*.cpp" \); \
		find bench -maxdepth 1 -type f -name "*.cpp"; } | sort | xargs clang-format --dry-run -Werror'

# The bench driver and its report are typed too (the numba and SciPy references are not:
# their libraries come without types).
BENCH_TYPED := bench/run.py bench/report.py bench/floor_program.py bench/workloads.py

lint-python: env
	$(PYENV) ruff check $(PY_SOURCES)
	$(PYENV) ruff format --check $(PY_SOURCES)
	$(PYENV) env MYPYPATH=python:bench python3.14 -m mypy --strict --follow-imports=silent \
		--cache-dir $(BUILD_DIR)/mypy-bench $(BENCH_TYPED)

lint-werror: env
	$(PYENV) tools/build $(LINT_DIR) -DDERAVIRAZEV_WERROR=ON -DDERAVIRAZEV_BENCH=ON -DDERAVIRAZEV_TESTS=ON
