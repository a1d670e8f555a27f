"""Fixtures of the helpers in support.py."""

import pytest
import support

import deravirazev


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
