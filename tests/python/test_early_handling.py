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
