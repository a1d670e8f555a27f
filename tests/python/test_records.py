import copy
import pickle
import struct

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
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()
    assert cls.__bases__ == d.DoubleVector.__bases__


def test_seconds_per_tick_is_a_read_only_class_constant():
    assert d.FlashCamTrigger.SECONDS_PER_TICK == 4e-9
    assert type(d.FlashCamTrigger.SECONDS_PER_TICK) is float
    assert vars(d.FlashCamTrigger)["SECONDS_PER_TICK"].__doc__ == "Number of seconds per tick (4ns)"
    with pytest.raises(AttributeError):
        d.FlashCamTrigger.SECONDS_PER_TICK = 1.0
    assert d.FlashCamTrigger.SECONDS_PER_TICK == 4e-9


@pytest.fixture
def records(make_flashcam, spread_pes):
    return make_flashcam().simulate(spread_pes)


@pytest.fixture
def multipmt_records(make_multipmt):
    records = make_multipmt(tot_noise=0.0).simulate([1e-6] * 5 + [2e-6] * 5)
    assert len(records) > 0
    return records


def test_field_types(records, multipmt_records):
    r = records[0]
    assert [type(getattr(r, name)) for name in FLASHCAM_FIELDS] == [int, int, int, float, float, d.uint16Vector]
    m = multipmt_records[0]
    assert [type(getattr(m, name)) for name in MULTIPMT_FIELDS] == [float, int, float, int]


def test_seconds_per_tick_through_an_instance(records):
    r = records[0]
    assert r.SECONDS_PER_TICK == 4e-9
    with pytest.raises(AttributeError):
        r.SECONDS_PER_TICK = 1.0
    assert d.FlashCamTrigger.SECONDS_PER_TICK == 4e-9


@pytest.mark.parametrize(
    "name, bad",
    [
        ("trigger_time_s", -1),
        ("trigger_time_s", 2**32),
        ("trigger_time_s", 1.0),
        ("trigger_time_ticks", -1),
        ("channel", 2**31),
        ("channel", 1.5),
        ("channel", "1"),
        ("baseline", "1.0"),
        ("waveform", [70000]),
        ("waveform", [-1]),
        ("waveform", (1, 2)),
    ],
)
def test_refused_writes_leave_the_record_unchanged(records, name, bad):
    r = records[0]
    before = getattr(r, name)
    before = list(before) if name == "waveform" else before
    with pytest.raises(TypeError):
        setattr(r, name, bad)
    after = getattr(r, name)
    assert (list(after) if name == "waveform" else after) == before


@pytest.mark.parametrize("name, bad", [("adc_sample", 65536), ("adc_sample", -1), ("adc_sample", 1.0), ("time", "0")])
def test_refused_multipmt_writes(multipmt_records, name, bad):
    m = multipmt_records[0]
    before = getattr(m, name)
    with pytest.raises(TypeError):
        setattr(m, name, bad)
    assert getattr(m, name) == before


def test_writes_change_the_stored_record(records, multipmt_records):
    r = records[1]
    r.channel, r.trigger_time_s, r.trigger_time_ticks = -3, 2**32 - 1, 7
    r.intsum = 12.5
    stored = records[1]
    assert (stored.channel, stored.trigger_time_s, stored.trigger_time_ticks, stored.intsum) == (
        -3,
        2**32 - 1,
        7,
        12.5,
    )
    m = multipmt_records[0]
    m.time, m.channel, m.time_over_threshold, m.adc_sample = 1.25, 9, 2e-9, 65535
    assert (multipmt_records[0].time, multipmt_records[0].channel) == (1.25, 9)
    assert (multipmt_records[0].time_over_threshold, multipmt_records[0].adc_sample) == (2e-9, 65535)


def test_single_precision_fields_round(records):
    r = records[0]
    single = struct.unpack("f", struct.pack("f", 0.1))[0]
    r.baseline = 0.1
    r.intsum = 0.1
    assert r.baseline == single != 0.1
    assert r.intsum == single


def test_waveform_is_a_view_of_the_record(records):
    r = records[0]
    w = r.waveform
    assert type(w) is d.uint16Vector
    w.append(7)
    assert r.waveform[-1] == 7 and records[0].waveform[-1] == 7
    w[0] = 65535
    assert r.waveform[0] == 65535
    r.waveform = [1, 2, 3]
    assert len(r.waveform) == 3 and list(w) == [1, 2, 3]
    r.waveform = d.uint16Vector([4])
    assert list(records[0].waveform) == [4]
    r.waveform = r.waveform
    assert list(r.waveform) == [4]


def test_records_have_no_equality_copy_or_pickling(records, multipmt_records):
    for r in [records[0], multipmt_records[0]]:
        assert r == r and r != (records[1] if r is records[0] else multipmt_records.pop())
        for operation in [copy.copy, copy.deepcopy, pickle.dumps]:
            with pytest.raises(TypeError):
                operation(r)
        with pytest.raises(AttributeError):
            r.note = 1


def test_waveform_view_keeps_the_record_alive(run_python, flashcam_kwargs, spread_pes):
    run_python(
        f"""
        import gc
        import deravirazev as d
        cam = d.FlashCam(**{flashcam_kwargs!r})
        records = cam.simulate({spread_pes!r})
        expected = list(records[2].waveform)
        view = records[2].waveform
        del records
        gc.collect()
        junk = [cam.simulate({spread_pes!r}) for _ in range(5)]
        assert list(view) == expected
        view.append(1)
        assert list(view)[-1] == 1
        """
    )
