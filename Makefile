# Every target runs inside the Python 3.14 environment of tools/pyenv: the machine's own
# python3.14 when it has NumPy and pybind11 >= 3, otherwise a Debian sid root that is built
# once in ~/.cache/deravirazev (see README).
MODE := $(shell tools/pyenv mode)
BUILD_DIR ?= build/$(MODE)
PYENV := tools/pyenv run

.PHONY: all env build test test-cpp test-python clean

all: build

env:
	@tools/pyenv ensure >/dev/null

build: env
	$(PYENV) tools/build $(BUILD_DIR)

test-cpp: build
	$(PYENV) ctest --test-dir $(BUILD_DIR) --output-on-failure

test-python: build
	$(PYENV) env PYTHONPATH=$(BUILD_DIR) python3.14 -m pytest -q tests/python

test: test-cpp test-python

clean:
	rm -rf build
