"""Per-PE weights of simulate_pe_arrays and simulate_events: each drawn amplitude times its
weight, the draws untouched; the forms weights may take and the ones that are refused."""

import array

import numpy as np
import pytest
from support import ADC_STEP

import deravirazev as dz

CHANNELS = np.array([3, 1, 3, 7, 0, 1, 3, 7, 0, 3], dtype=np.int32)
TIMES = np.random.default_rng(7).permutation(np.arange(len(CHANNELS)) * 1.7e-6 + 0.5e-6)
# Exactly representable in float32, so every form below stands for the same float64 values.
WEIGHTS = [2.0, 0.5, 1.0, 3.0, 0.0, 1.25, 4.0, 0.75, 1.5, 2.0]


@pytest.fixture(params=["make_flashcam", "make_multipmt"])
def make(request):
    return request.getfixturevalue(request.param)


def flashcam_events(camera, channels, times, **weights):
    trigger = dz.PatchTrigger([[0, 1], [3, 7]], pixel_clip=4095.0, threshold=8.0)
    records, triggers = camera.simulate_events(channels, times, trigger, 8, **weights)
    return records, triggers.tolist()


def test_no_weights_and_ones_give_the_same_records(make, as_fields):
    ones = np.ones(len(TIMES))
    expected = as_fields(make().simulate_pe_arrays(CHANNELS, TIMES))
    assert len(expected) > 0
    for weights in (None, ones, [1] * len(TIMES), ones.astype(np.float32)):
        assert as_fields(make().simulate_pe_arrays(CHANNELS, TIMES, weights)) == expected
    assert as_fields(make().simulate_pe_arrays(CHANNELS, TIMES, weights=None)) == expected


def test_events_with_no_weights_and_ones_are_the_same(make_flashcam, as_fields):
    records, triggers = flashcam_events(make_flashcam(), CHANNELS, TIMES)
    assert triggers
    ones_records, ones_triggers = flashcam_events(make_flashcam(), CHANNELS, TIMES, weights=np.ones(len(TIMES)))
    assert ones_triggers == triggers and as_fields(ones_records) == as_fields(records)


# name: weights in one form; each must give the records of WEIGHTS as float64.
FORMS = {
    "list": WEIGHTS,
    "tuple": tuple(WEIGHTS),
    "float32": np.array(WEIGHTS, np.float32),
    "big-endian": np.array(WEIGHTS, ">f8"),
    "strided": np.repeat(WEIGHTS, 2)[::2],
    "reversed": np.array(WEIGHTS[::-1])[::-1],
    "integers where whole": [int(w) if w == int(w) else w for w in WEIGHTS],
    "numpy scalars in a list": [np.float32(w) for w in WEIGHTS],
    "buffer": array.array("d", WEIGHTS),
}


@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_the_weights_gives_the_same_records(make, as_fields, form):
    expected = as_fields(make().simulate_pe_arrays(CHANNELS, TIMES, np.array(WEIGHTS)))
    assert as_fields(make().simulate_pe_arrays(CHANNELS, TIMES, FORMS[form])) == expected


def test_weights_change_the_amplitudes_only(make_flashcam, as_fields):
    """Zero weights on channel 3: its records change, and as the draws do not depend on the
    weights, the other channels keep theirs."""
    weights = np.where(CHANNELS == 3, 0.0, 1.0)
    plain = as_fields(make_flashcam().simulate_pe_arrays(CHANNELS, TIMES))
    zeroed = as_fields(make_flashcam().simulate_pe_arrays(CHANNELS, TIMES, weights))
    assert [r for r in zeroed if r[0] != 3] == [r for r in plain if r[0] != 3]
    assert [r for r in zeroed if r[0] == 3] != [r for r in plain if r[0] == 3]


def test_weights_scale_the_samples(make_flashcam, data_files):
    """No noise, amplitudes within 0.1 % of 1, gain 100: one PE of weight w at 4q ns gives
    the samples 400 + 80 w and 400 + 40 w at the ADC indices q + 1 and q + 2, both inside the
    window (the step from the absent samples to the offset triggers every pixel)."""
    camera = make_flashcam(
        amplitude_spectrum=str(data_files["narrow"]),
        jitter=0,
        noise=0.0,
        gain=100.0,
        trigger_kernel=[1],
        trigger_norm=1,
    )
    weights = [1.0, 2.0, 0.5, 3.0, 0.0, 0.8]
    records = camera.simulate_pe_arrays(np.arange(6), np.full(6, 250 * ADC_STEP), weights).to_numpy()
    assert records["channel"].tolist() == list(range(6))
    assert records["intsum"].tolist() == [120.0 * w for w in weights]


def bad_weight(text):
    return rf"^Weight {text} is not a finite number of at least 0\.$"


GOOD_WEIGHTS = [1.0, 2.0, 1.0, 1.0]
# name: (weights for 4 PEs, error, message)
BAD = {
    "negative": ([1.0, 2.0, -0.5, 1.0], ValueError, bad_weight(r"-0\.5 at position 2")),
    "nan": ([1.0, float("nan"), 1.0, 1.0], ValueError, bad_weight("nan at position 1")),
    "inf": (np.array([np.inf, 1.0, 1.0, 1.0]), ValueError, bad_weight("inf at position 0")),
    "-inf in float32": (np.array([1, 1, 1, -np.inf], np.float32), ValueError, bad_weight("-inf at position 3")),
    "first bad one": ([1.0, 1.0, -1.0, float("nan")], ValueError, bad_weight("-1 at position 2")),
    "too short": ([1.0, 1.0, 1.0], ValueError, r"^weights must have the same length as times \(got 3 and 4\)\.$"),
    "too long": (np.ones(5), ValueError, r"^weights must have the same length as times \(got 5 and 4\)\.$"),
    "empty": ([], ValueError, r"^weights must have the same length as times \(got 0 and 4\)\.$"),
    "2-d": (np.ones((4, 1)), ValueError, r"^weights must be one-dimensional \(got 2 dimensions\)\.$"),
    "0-d": (np.float64(1.0), ValueError, r"^weights must be one-dimensional \(got 0 dimensions\)\.$"),
    "string in a list": ([1.0, "x", 1.0, 1.0], TypeError, r"^weights must be numbers \(got str at index 1\)\.$"),
}
PES = (np.array([4, 2, 4, 0], np.int32), np.array([1e-6, 2e-6, 3e-6, 4e-6]))


@pytest.mark.parametrize("case", BAD)
def test_bad_weights_leave_the_engine_untouched(make, as_fields, case):
    weights, error, message = BAD[case]
    camera, twin = make(), make()
    with pytest.raises(error, match=message):
        camera.simulate_pe_arrays(*PES, weights)
    assert as_fields(camera.simulate_pe_arrays(*PES, GOOD_WEIGHTS)) == as_fields(
        twin.simulate_pe_arrays(*PES, GOOD_WEIGHTS)
    )


@pytest.mark.parametrize("case", ["negative", "nan", "too short", "2-d"])
def test_events_refuse_bad_weights(make_flashcam, as_fields, case):
    weights, error, message = BAD[case]
    camera, twin = make_flashcam(), make_flashcam()
    with pytest.raises(error, match=message):
        flashcam_events(camera, *PES, weights=weights)
    assert as_fields(camera.simulate(TIMES)) == as_fields(twin.simulate(TIMES))
