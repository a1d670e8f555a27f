import copy
import pickle

import pytest

import deravirazev as d

E = d.EarlyHandling
MEMBERS = [("IGNORE", 0), ("ZERO", 1), ("WARN", 2), ("THROW", 3)]


def test_values_names_and_module_exports():
    assert [(name, value.value) for name, value in E.__members__.items()] == MEMBERS
    for name, number in MEMBERS:
        value = getattr(E, name)
        assert getattr(d, name) is value
        assert value.name == name and value.value == number and int(value) == number
        assert hash(value) == number
        assert E(number) == value


def test_module_scope_not_nested_in_flashcam():
    assert E.__name__ == "EarlyHandling" and vars(d)["EarlyHandling"] is E
    assert "EarlyHandling" not in vars(d.FlashCam)


def test_docstring_lists_the_members():
    assert E.__doc__ == (
        "Members:\n\n"
        "  IGNORE : Ignore early triggers\n\n"
        "  ZERO : Clamp early triggers to zero\n\n"
        "  WARN : Warn and ignore early triggers\n\n"
        "  THROW : Throw on early triggers"
    )


def test_text_forms():
    assert str(E.WARN) == "EarlyHandling.WARN"
    assert repr(E.THROW) == "<EarlyHandling.THROW: 3>"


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
        E.WARN < E.THROW


def test_pickling_stores_the_integer():
    assert E.ZERO.__getstate__() == 1
    for _, number in MEMBERS:
        assert pickle.loads(pickle.dumps(E(number))) == E(number)
    assert copy.copy(E.THROW) == E.THROW
