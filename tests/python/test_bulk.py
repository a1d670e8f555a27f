"""Whole arrays in and out: record vectors as NumPy structured arrays, PEs as a channel
array and a time array."""

import array
import re

import numpy as np
import pytest

import deravirazev as d


def bad_time(where):
    return "^" + re.escape(f"Time is not finite or too large for the time grid: {where}.") + "$"


FLASHCAM_DTYPE = [
    ("channel", "<i4"),
    ("trigger_time_s", "<u4"),
    ("trigger_time_ticks", "<u4"),
    ("baseline", "<f4"),
    ("intsum", "<f4"),
]
MULTIPMT_DTYPE = [("time", "<f8"), ("channel", "<i4"), ("time_over_threshold", "<f8"), ("adc_sample", "<u2")]


def flashcam_dtype(k):
    return np.dtype([*FLASHCAM_DTYPE, ("waveform", "<u2", (k,))])


def rows(table):
    """The rows of a record array as the tuples conftest's fields() makes of records."""
    out = []
    for row in table.tolist():
        row = list(row)
        if len(row) == 6:
            row[5] = tuple(int(x) for x in row[5])
        out.append(tuple(row))
    return out


# --- to_numpy --------------------------------------------------------------------------------


@pytest.fixture
def flashcam_records(make_flashcam):
    rng = np.random.default_rng(3)
    pes = np.concatenate([rng.uniform(0.0, 20e-6, 300), [5e-6] * 8, [12e-6] * 3])
    records = make_flashcam().simulate(pes, channel=-12)
    assert len(records) >= 3
    return records


@pytest.fixture
def multipmt_records(make_multipmt):
    rng = np.random.default_rng(4)
    records = make_multipmt().simulate(rng.uniform(0.0, 20e-6, 400), channel=2**31 - 1)
    assert len(records) >= 3
    return records


def test_flashcam_records_to_numpy(flashcam_records, as_fields):
    table = flashcam_records.to_numpy()
    k = len(flashcam_records[0].waveform)
    assert table.dtype == flashcam_dtype(k) and table.dtype.itemsize == 20 + 2 * k
    assert table.shape == (len(flashcam_records),)
    assert rows(table) == as_fields(flashcam_records)


def test_multipmt_records_to_numpy(multipmt_records, as_fields):
    table = multipmt_records.to_numpy()
    assert table.dtype == np.dtype(MULTIPMT_DTYPE) and table.dtype.itemsize == 22
    assert rows(table) == as_fields(multipmt_records)


def test_extreme_field_values_survive(flashcam_records, multipmt_records, as_fields):
    r = flashcam_records[1]
    r.channel, r.trigger_time_s, r.trigger_time_ticks = -(2**31), 2**32 - 1, 2**31 + 5
    r.baseline, r.intsum = -0.0, float("inf")
    r.waveform = [65535] + [0] * (len(r.waveform) - 1)
    m = multipmt_records[0]
    m.time, m.channel, m.time_over_threshold, m.adc_sample = float("nan"), -(2**31), -1e-300, 65535
    for records in (flashcam_records, multipmt_records):
        table = records.to_numpy()
        assert table.tobytes() == records.to_numpy().tobytes()
        assert str(rows(table)) == str(as_fields(records))  # NaN and -0.0 compared by their text


def test_array_is_a_copy(flashcam_records):
    table = flashcam_records.to_numpy()
    before = (flashcam_records[0].intsum, list(flashcam_records[0].waveform))
    table["intsum"] = 0.0
    table["waveform"] = 1
    assert (flashcam_records[0].intsum, list(flashcam_records[0].waveform)) == before
    flashcam_records[0].intsum = 7.5
    assert table["intsum"][0] == 0.0
    assert table.flags.owndata and table.flags.writeable


@pytest.mark.parametrize(
    "vector, dtype",
    [(d.FlashCamTriggerVector(), flashcam_dtype(0)), (d.MultiPMTTriggerVector(), np.dtype(MULTIPMT_DTYPE))],
    ids=["flashcam", "multipmt"],
)
def test_empty_vector_gives_empty_array(vector, dtype):
    table = vector.to_numpy()
    assert table.shape == (0,) and table.dtype == dtype


def test_edited_waveform_lengths(flashcam_records):
    flashcam_records[2].waveform.pop()
    k = len(flashcam_records[0].waveform)
    message = f"records have waveforms of different lengths ({k} and {k - 1}); to_numpy() needs one length."
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        flashcam_records.to_numpy()
    # One common length, whatever it is, is fine; none at all too.
    for record in flashcam_records:
        record.waveform = [7]
    assert flashcam_records.to_numpy()["waveform"].tolist() == [[7]] * len(flashcam_records)
    for record in flashcam_records:
        record.waveform = []
    table = flashcam_records.to_numpy()
    assert table.dtype == flashcam_dtype(0) and len(table) == len(flashcam_records)


# --- simulate_pe_arrays: the records of the grouped PE list --------------------------------

SIGNED = [3, -1, 3, 7, 0, -1, 3, 7, 2**31 - 1, -(2**31), 0, 3, 7, 7]
SMALL = [3, 1, 3, 7, 0, 1, 3, 7, 0, 3, 127, 1, 7, 7]  # fits every integer dtype


def pe_times(n):
    # Unsorted, with a repeated time, spread so that every channel sees separate pulses.
    times = np.random.default_rng(7).permutation(np.arange(n) * 1.7e-6 + 0.5e-6)
    times[-1] = times[0]
    return times


def grouped(channels, times):
    """The PE list of the arrays: one entry per channel in order of first appearance."""
    entries = {}
    for channel, time in zip(channels, times, strict=True):
        entries.setdefault(int(channel), []).append(float(time))
    return d.PEListVector(list(entries.items()))


T = pe_times(len(SIGNED))

# name: (channels, times, the channel and time values they stand for)
FORMS = {
    "lists": (SIGNED, T.tolist(), SIGNED, T),
    "tuples": (tuple(SIGNED), tuple(T), SIGNED, T),
    "int64 and float64": (np.array(SIGNED), T, SIGNED, T),
    "int32 and float32": (np.array(SIGNED, np.int32), T.astype(np.float32), SIGNED, T.astype(np.float32)),
    "int8": (np.array(SMALL, np.int8), T, SMALL, T),
    "int16": (np.array(SMALL, np.int16), T, SMALL, T),
    "uint8": (np.array(SMALL, np.uint8), T, SMALL, T),
    "uint16": (np.array(SMALL, np.uint16), T, SMALL, T),
    "uint32": (np.array(SMALL, np.uint32), T, SMALL, T),
    "uint64": (np.array(SMALL, np.uint64), T, SMALL, T),
    "big-endian": (np.array(SIGNED, ">i8"), T.astype(">f8"), SIGNED, T),
    "strided": (np.repeat(SIGNED, 3)[::3], np.repeat(T, 2)[::2], SIGNED, T),
    "reversed": (np.array(SIGNED[::-1])[::-1], T[::-1].copy()[::-1], SIGNED, T),
    "object array": (np.array(SIGNED, dtype=object), T.astype(object), SIGNED, T),
    "numpy scalars in a list": ([np.int16(c) for c in SMALL], [np.float32(t) for t in T], SMALL, T.astype(np.float32)),
    "buffers": (array.array("i", SIGNED), array.array("d", T), SIGNED, T),
}


@pytest.mark.parametrize("camera", ["make_flashcam", "make_multipmt"])
@pytest.mark.parametrize("form", FORMS)
def test_records_of_the_grouped_pe_list(request, camera, form, as_fields):
    make = request.getfixturevalue(camera)
    channels, times, channel_values, time_values = FORMS[form]
    records = make().simulate_pe_arrays(channels, times)
    expected = make().simulate_pe_list(grouped(channel_values, time_values))
    assert type(records) is type(expected) and len(expected) > 0
    assert as_fields(records) == as_fields(expected)


def test_order_of_first_appearance_decides(make_flashcam, as_fields):
    # The same PEs with channel 1 seen first: other draws go to other PEs.
    channels, times = np.array([0, 1, 0, 1]), np.array([1e-6, 2e-6, 3e-6, 4e-6])
    a = make_flashcam().simulate_pe_arrays(channels, times)
    b = make_flashcam().simulate_pe_arrays(channels[[1, 0, 3, 2]], times[[1, 0, 3, 2]])
    assert as_fields(b) == as_fields(make_flashcam().simulate_pe_list(grouped([1, 0, 1, 0], [2e-6, 1e-6, 4e-6, 3e-6])))
    assert sorted(as_fields(a)) != sorted(as_fields(b))


def test_one_channel_is_simulate(make_multipmt, as_fields):
    times = pe_times(20)
    assert as_fields(make_multipmt().simulate_pe_arrays([9] * 20, times)) == as_fields(
        make_multipmt().simulate(times, channel=9)
    )


@pytest.mark.parametrize("empty", [([], []), (np.empty(0, np.int32), np.empty(0)), ((), np.empty(0, np.float32))])
def test_no_pes_no_records_no_draws(make_flashcam, as_fields, spread_pes, empty):
    cam = make_flashcam()
    records = cam.simulate_pe_arrays(*empty)
    assert type(records) is d.FlashCamTriggerVector and len(records) == 0
    assert as_fields(cam.simulate(spread_pes)) == as_fields(make_flashcam().simulate(spread_pes))


def test_keywords_and_inputs_left_alone(make_flashcam):
    channels, times = np.array([2, 1, 2]), np.array([3e-6, 1e-6, 2e-6])
    make_flashcam().simulate_pe_arrays(times=times, channels=channels)
    assert channels.tolist() == [2, 1, 2] and times.tolist() == [3e-6, 1e-6, 2e-6]


# --- bad input: refused before anything is drawn -----------------------------------------

GOOD = ([4, 2, 4], [1e-6, 2e-6, 3e-6])

BAD = {
    "lengths differ": ([0, 1], [1e-6], ValueError, r"^channels and times must have the same length \(got 2 and 1\)\.$"),
    "float channels": (np.array([0.0, 1.0]), [1e-6, 2e-6], TypeError, r"channels must be integers.*float64"),
    "empty float channels": (np.array([]), [], TypeError, r"channels must be integers"),
    "float in a list": ([0, 1.0], [1e-6, 2e-6], TypeError, r"channels must be integers \(got float at index 1\)"),
    "bool array": (np.array([True, False]), [1e-6, 2e-6], TypeError, r"channels must be integers.*bool"),
    "bool in a list": ([1, True], [1e-6, 2e-6], TypeError, r"got bool at index 1"),
    "string in a list": (["1"], [1e-6], TypeError, r"got str at index 0"),
    "None": (None, [1e-6], TypeError, r"channels must be integers \(got NoneType\)"),
    "strings in times": ([1], ["x"], TypeError, r"times must be numbers \(got str at index 0\)"),
    "above int32 in a list": ([2**31], [1e-6], OverflowError, r"^channel 2147483648 does not fit"),
    "below int32 in a list": ([-(2**31) - 1], [1e-6], OverflowError, r"^channel -2147483649 does not fit"),
    "far beyond int64": ([0, 2**70], [1e-6, 2e-6], OverflowError, r"^channel 1180591620717411303424 does not fit"),
    "int64 above int32": (np.array([1, 2**31]), [1e-6, 2e-6], OverflowError, r"^channel 2147483648 does not fit"),
    "uint32 above int32": (np.array([2**32 - 1], np.uint32), [1e-6], OverflowError, r"^channel 4294967295 does not"),
    "uint64 above int32": (np.array([2**64 - 1], np.uint64), [1e-6], OverflowError, r"channel 18446744073709551615"),
    "2-d channels": (np.zeros((2, 1), np.int32), [1e-6, 2e-6], ValueError, r"channels must be one-dimensional"),
    "0-d channels": (np.int32(3), [1e-6], ValueError, r"channels must be one-dimensional \(got 0 dimensions\)"),
    "nested list": ([[0], [1]], [1e-6, 2e-6], ValueError, r"channels must be one-dimensional"),
    "2-d times": ([0, 1], np.zeros((2, 1)), ValueError, r"times must be one-dimensional \(got 2 dimensions\)"),
    "nested times": ([0, 1], [[1e-6], [2e-6]], ValueError, r"times must be one-dimensional"),
    "0-d times": ([0], np.float64(1e-6), ValueError, r"times must be one-dimensional"),
    "nan in a later channel": ([0, 0, 1], [1e-6, 2e-6, float("nan")], ValueError, bad_time("nan at position 2")),
    "inf": ([0, 1], np.array([1e-6, np.inf]), ValueError, bad_time("inf at position 1")),
    "1e300": ([1, 0], [1e-6, 1e300], ValueError, bad_time(f"{1e300:.6f}s at position 1")),
}


@pytest.mark.parametrize("camera", ["make_flashcam", "make_multipmt"])
@pytest.mark.parametrize("case", BAD)
def test_bad_input_leaves_the_engine_untouched(request, camera, case, as_fields):
    make = request.getfixturevalue(camera)
    channels, times, error, message = BAD[case]
    cam = make()
    # A valid call first, so that a later draw of the failing one would show.
    cam.simulate_pe_arrays(*GOOD)
    with pytest.raises(error, match=message):
        cam.simulate_pe_arrays(channels, times)
    twin = make()
    twin.simulate_pe_arrays(*GOOD)
    assert as_fields(cam.simulate_pe_arrays(*GOOD)) == as_fields(twin.simulate_pe_arrays(*GOOD))


@pytest.mark.parametrize("cls", [d.FlashCam, d.MultiPMT])
def test_new_methods_come_after_the_existing_ones(cls):
    later = {d.FlashCam: ["settings", "simulate_events"], d.MultiPMT: ["settings"]}[cls]
    assert [name for name in vars(cls) if not name.startswith("_")][-2 - len(later) :] == [
        "simulate_pe_list",
        "simulate_pe_arrays",
        *later,
    ]
    for vector in (d.FlashCamTriggerVector, d.MultiPMTTriggerVector):
        assert list(vars(vector))[-1] == "to_numpy"


# The fields that the arrays of records hold, with their units and what intsum sums.
@pytest.mark.parametrize(
    "vector, described",
    [
        (
            d.FlashCamTriggerVector,
            [
                "baseline (float32, LSB)",
                "intsum (float32, LSB: the sum over the waveform of each sample minus the baseline)",
                "waveform (uint16, ADC samples in LSB",
            ],
        ),
        (
            d.MultiPMTTriggerVector,
            ["time (float64, seconds)", "time_over_threshold (float64, seconds)", "adc_sample (uint16, LSB)"],
        ),
    ],
)
def test_to_numpy_documents_units(vector, described):
    for text in described:
        assert text in vector.to_numpy.__doc__
