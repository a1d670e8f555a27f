"""The compatibility contract: behaviour that pybind11 and libstdc++ give the module rather
than its own code, pinned because the module promises it as it is. A new version of either
library that changes one of these changes the module's interface, and must not pass
unnoticed.
"""

import copy
import pickle
import re

import pytest

import deravirazev as d

E = d.EarlyHandling
MEMBERS = [("IGNORE", 0), ("ZERO", 1), ("WARN", 2), ("THROW", 3)]
# Every bound vector type, as registered.
VECTORS = [item for item in vars(d).values() if isinstance(item, type) and item.__name__.endswith("Vector")]


# --- EarlyHandling: pybind11's enum ---------------------------------------------------------


def test_enum_docstring_lists_the_members():
    assert E.__doc__ == (
        "Members:\n\n"
        "  IGNORE : Ignore early triggers\n\n"
        "  ZERO : Clamp early triggers to zero\n\n"
        "  WARN : Warn and ignore early triggers\n\n"
        "  THROW : Throw on early triggers"
    )


def test_enum_text_forms():
    assert str(E.WARN) == "EarlyHandling.WARN"
    assert repr(E.THROW) == "<EarlyHandling.THROW: 3>"


def test_enum_default_in_the_signature():
    assert "early_handling: deravirazev.EarlyHandling = <EarlyHandling.WARN: 2>" in d.FlashCam.__init__.__doc__


@pytest.mark.parametrize("number", [-1, 4, 2**31 - 1, -(2**31)])
def test_any_32_bit_integer_builds_an_unnamed_value(number):
    value = E(number)
    assert value.name == "???" and int(value) == number
    assert str(value) == "EarlyHandling.???"
    assert value not in E.__members__.values()


@pytest.mark.parametrize("number", [2**31, -(2**31) - 1, 1.0, "WARN"])
def test_values_outside_int_are_refused(number):
    with pytest.raises(TypeError):
        E(number)


def test_comparison_within_the_enum_only():
    assert E.WARN == E.WARN and E.WARN != E.ZERO
    assert E.WARN != 2 and not (E.WARN == 2)
    assert 2 != E.WARN
    with pytest.raises(TypeError):
        _ = E.WARN < E.THROW


def test_pickling_stores_the_integer():
    assert E.ZERO.__getstate__() == 1
    for _, number in MEMBERS:
        assert pickle.loads(pickle.dumps(E(number))) == E(number)
    assert copy.copy(E.THROW) == E.THROW


# --- docstrings -----------------------------------------------------------------------------


@pytest.mark.parametrize("item", [d, d.FlashCam, d.MultiPMT, d.FlashCamTrigger, d.MultiPMTTrigger, *VECTORS])
def test_no_docstring(item):
    assert item.__doc__ is None


@pytest.mark.parametrize("cls", VECTORS)
def test_vector_constructors_document_the_copy_constructor(cls):
    assert "\n\nCopy constructor\n" in cls.__init__.__doc__


# --- text forms -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "vector, text",
    [
        (d.DoubleVector([1.0, 2.5, 1e-9, -0.125, 1234567.0]), "DoubleVector[1, 2.5, 1e-09, -0.125, 1.23457e+06]"),
        (d.DoubleVector(), "DoubleVector[]"),
        (d.IntVector([-3, 0, 12]), "IntVector[-3, 0, 12]"),
        (d.uint16Vector([65535, 0]), "uint16Vector[65535, 0]"),
    ],
)
def test_vector_repr(vector, text):
    assert repr(vector) == text


def test_default_repr_without_stream_output(make_flashcam, make_multipmt, spread_pes):
    records = make_flashcam().simulate(spread_pes)
    hits = make_multipmt(tot_noise=0.0).simulate([1e-6] * 5 + [2e-6] * 5)
    assert len(records) > 0 and len(hits) > 0
    for item in [d.PEListVector(), d.FlashCamTriggerVector(), d.MultiPMTTriggerVector(), records[0], hits[0]]:
        assert repr(item) == object.__repr__(item)


# --- libstdc++'s error text -----------------------------------------------------------------


@pytest.mark.parametrize("camera", ["flashcam", "multipmt"])
def test_length_error_of_a_burst_beyond_any_vector(make_flashcam, make_multipmt, camera):
    cam = make_flashcam() if camera == "flashcam" else make_multipmt()
    with pytest.raises(ValueError, match=re.escape("cannot create std::vector larger than max_size()")):
        cam.calibrate_delay(2**62, 1)
    assert len(cam.simulate([1e-6] * 3 + [2e-6] * 3)) >= 1
