"""Record vectors as NumPy structured arrays."""

import re

import numpy as np
import pytest

import deravirazev as d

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
