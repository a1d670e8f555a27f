"""Fixtures of the helpers in support.py."""

import signal

import pytest
import support

import deravirazev

# A suite started in the background by a shell without job control inherits SIGINT ignored,
# and Python then sets up no KeyboardInterrupt; the Ctrl-C tests (and the children they start,
# which get the default disposition back at exec) need it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def run_python():
    return support.run_python


@pytest.fixture
def rendered_doc():
    return support.rendered_doc


@pytest.fixture
def data_files(tmp_path):
    return support.write_data_files(tmp_path)


@pytest.fixture
def flashcam_kwargs(data_files):
    return support.flashcam_kwargs(data_files)


@pytest.fixture
def make_flashcam(flashcam_kwargs):
    return lambda **overrides: deravirazev.FlashCam(**{**flashcam_kwargs, **overrides})


@pytest.fixture
def multipmt_kwargs(data_files):
    return support.multipmt_kwargs(data_files)


@pytest.fixture
def make_multipmt(multipmt_kwargs):
    return lambda **overrides: deravirazev.MultiPMT(**{**multipmt_kwargs, **overrides})


@pytest.fixture
def as_fields():
    return support.fields


@pytest.fixture
def spread_pes():
    return list(support.SPREAD_PES)
