import pytest

import deravirazev as d

FLASHCAM_FIELDS = {
    "channel": "Channel number",
    "trigger_time_s": "Seconds since run start",
    "trigger_time_ticks": "Ticks since last full second (tick = 4ns)",
    "baseline": "Baseline in LSB",
    "intsum": "Waveform sum in LSB",
    "waveform": "ADC samples in LSB",
}
MULTIPMT_FIELDS = {
    "time": "Trigger time in seconds",
    "channel": "Channel number",
    "time_over_threshold": "Time over threshold in seconds",
    "adc_sample": "ADC sample in LSB",
}


@pytest.mark.parametrize(
    "cls, fields, extra",
    [
        (d.FlashCamTrigger, FLASHCAM_FIELDS, ["SECONDS_PER_TICK"]),
        (d.MultiPMTTrigger, MULTIPMT_FIELDS, []),
    ],
)
def test_attributes_in_order_with_docstrings(cls, fields, extra):
    names = [name for name in vars(cls) if not name.startswith("_")]
    assert names == list(fields) + extra
    for name, doc in fields.items():
        attribute = vars(cls)[name]
        assert isinstance(attribute, property)
        assert attribute.__doc__ == doc
        assert attribute.fset is not None


@pytest.mark.parametrize("cls", [d.FlashCamTrigger, d.MultiPMTTrigger])
def test_no_constructor_and_no_docstring(cls):
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__ is None
    assert cls.__bases__ == d.DoubleVector.__bases__


def test_seconds_per_tick_is_a_read_only_class_constant():
    assert d.FlashCamTrigger.SECONDS_PER_TICK == 4e-9
    assert type(d.FlashCamTrigger.SECONDS_PER_TICK) is float
    assert vars(d.FlashCamTrigger)["SECONDS_PER_TICK"].__doc__ == "Number of seconds per tick (4ns)"
    with pytest.raises(AttributeError):
        d.FlashCamTrigger.SECONDS_PER_TICK = 1.0
    assert d.FlashCamTrigger.SECONDS_PER_TICK == 4e-9
